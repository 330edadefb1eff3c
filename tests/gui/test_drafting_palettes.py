"""The drafting palettes driven by scripted Tk events with a recording host:
command line, layers, properties and tool palette."""

import copy
import math
import tkinter as tk

import pytest

from qorvane.draft import commands, doc as D
from qorvane.gui import drafting as G
from qorvane.gui import widgets
from qorvane.gui.widgets import px
from tests.gui._tk import After

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


class Host:
    """Keeps the document, records undo steps and messages, refreshes palettes."""

    def __init__(self, doc=None, space="sheet"):
        self.doc = doc if doc is not None else D.new_doc()
        self.space = space
        self.undo = []
        self.messages = []
        self.selection = []
        self.layers = None
        self.props = None

    def before_change(self):
        self.undo.append(copy.deepcopy(self.doc))

    def find(self, i):
        for e in self.doc["spaces"][self.space]:
            if e.get("id") == i:
                return e
        return None

    def entities_changed(self):
        self.selection = [i for i in self.selection if self.find(i) is not None]
        if self.layers is not None:
            self.layers.refresh()
        if self.props is not None:
            self.props.refresh([self.find(i) for i in self.selection])

    layers_changed = entities_changed

    def message(self, text, values=None, translated=False):
        self.messages.append(text)


@pytest.fixture
def win(private_root):  # noqa: F811
    # Keys go to the window with the keyboard focus: a display of our own
    # keeps other test processes from taking it.
    widgets.setup_style(private_root)
    top = tk.Toplevel(private_root)
    top.geometry("700x500+100+300")
    yield top
    top.destroy()


# --- command line -----------------------------------------------------------------------

@pytest.fixture
def cmd(win):
    got = {"submit": [], "keyword": [], "escape": 0}

    def esc():
        got["escape"] += 1

    c = G.CommandLine(win, got["submit"].append, got["keyword"].append, esc,
                      commands.command_list)
    c.pack(side="bottom", fill="x")
    win.update()
    c.got = got
    yield c
    c._hide_popup()


def prompt_text(c):
    return c.prompt.get("1.0", "end-1c")


def test_prompt_text_width_and_keyword_click(cmd):
    cmd.set_prompt("Next point, or Enter to finish", [("Undo", "Undo"), ("Close", "Close")], 10)
    assert prompt_text(cmd) == "Next point, or Enter to finish [Undo/Close] <10>:"
    assert int(cmd.prompt.cget("width")) == 50
    assert cmd.prompt.cget("state") == "disabled"
    first = cmd.prompt.tag_ranges("kw1")[0]
    cmd.update()
    x, y, _w, h = cmd.prompt.bbox(first)
    cmd.prompt.event_generate("<Motion>", x=x + 2, y=y + h // 2)
    cmd.prompt.event_generate("<Button-1>", x=x + 2, y=y + h // 2)
    assert cmd.prompt.cget("cursor") == "hand2"
    assert cmd.got["keyword"] == ["Close"]
    for text, width in (("Type a command", 16), ("", 4)):
        cmd.set_prompt(text)
        assert int(cmd.prompt.cget("width")) == width
    cmd.set_prompt("输入命令")          # wide characters: the whole prompt still shows
    cmd.update()
    x, _y, w, _h = cmd.prompt.bbox("end-2c")          # the closing colon
    assert x + w <= cmd.prompt.winfo_width()
    cmd.set_prompt("Radius", default=0)
    assert prompt_text(cmd) == "Radius <0>:"
    cmd.set_prompt("Radius", default="")
    assert prompt_text(cmd) == "Radius:"
    for sentence in ("Click the view to cut (hold Shift for a horizontal one).",
                     "单击要剖切的视图。"):
        cmd.set_prompt(sentence)
        assert prompt_text(cmd) == sentence
    cmd.set_prompt("Pick a view.", [("Undo", "Undo")])
    assert prompt_text(cmd) == "Pick a view. [Undo]:"


def test_a_prompt_longer_than_the_row_wraps_and_leaves_the_field_room(cmd):
    long = ("Click a front, top or side view where it should be cut (a vertical cut; "
            "hold Shift for a horizontal one)")
    cmd.set_prompt(long)
    cmd.update()
    p = cmd.prompt
    assert int(p.cget("height")) > 1 and p.cget("wrap") == "word"
    for index in ("1.0", "end-2c"):                    # first letter and the colon show
        box = p.bbox(index)
        assert box is not None and box[0] + box[2] <= p.winfo_width()
        assert box[1] + box[3] <= p.winfo_height()
    assert cmd.entry.winfo_width() >= px(160)
    assert cmd.entry.winfo_rootx() >= p.winfo_rootx() + p.winfo_width()
    # a wider row takes it back on one line, a narrower one wraps it again
    cmd.pack_forget()
    for width, lines in ((1600, 1), (700, 2)):
        cmd.place(x=0, y=0, width=width)
        cmd.update()
        assert (int(p.cget("height")) == 1) == (lines == 1)
        assert p.bbox("end-2c") is not None
    cmd.place_forget()
    cmd.pack(side="bottom", fill="x")
    cmd.set_prompt("Type a command")
    cmd.update()
    assert int(p.cget("height")) == 1 and int(p.cget("width")) == 16


@pytest.mark.parametrize("text", ["Escreva um comando", "Geben Sie einen Befehl ein",
                                  "输入命令"])
def test_a_prompt_in_a_narrow_row_keeps_its_words_whole_and_shows_them_all(cmd, text):
    # a narrow window leaves the sheet's command line a few letters for its prompt
    cmd.pack_forget()
    cmd.place(x=0, y=0, width=px(220))
    cmd.set_prompt(text)
    cmd.update()
    p = cmd.prompt
    start = 0
    for word in (text + ":").split(" "):
        first, last = p.bbox("1.0+%dc" % start), p.bbox("1.0+%dc" % (start + len(word) - 1))
        assert first is not None and last is not None, word
        if " " in text:
            assert first[1] == last[1], word                # one line per word
        assert last[0] + last[2] <= p.winfo_width()
        assert last[1] + last[3] <= p.winfo_height()
        start += len(word) + 1
    cmd.place_forget()
    cmd.pack(side="bottom", fill="x")


def test_log_keeps_200_lines_and_folds(cmd):
    jobs = After(cmd)
    cmd.after_cancel = lambda job: None
    for i in range(201):
        cmd.add("line %d" % i)
    assert cmd.log.get("1.0", "end-1c").splitlines() == ["line %d" % i for i in range(1, 201)]
    cmd.add("two\nlines", "cmd")
    lines = cmd.log.get("1.0", "end-1c").splitlines()
    assert len(lines) == 200 and lines[0] == "line 3"
    assert cmd._log_shown and jobs.calls[-1][0] == 7000
    # The field has the focus: the log stays and looks again in 3 s.
    cmd.focus_get = lambda: cmd.entry
    jobs.run()
    assert cmd._log_shown and jobs.calls[-1][0] == 3000
    cmd.focus_get = lambda: None
    jobs.run()
    assert not cmd._log_shown and not cmd.log.winfo_ismapped()


def test_escape_runs_once_and_breaks(cmd):
    calls = []
    cmd.winfo_toplevel().bind("<Escape>", lambda e: calls.append(e), add="+")
    cmd.entry.focus_force()
    cmd.update()
    cmd.entry.event_generate("<Escape>")
    assert cmd.got["escape"] == 1 and calls == []


@pytest.mark.parametrize("typed", ["5", "li", "12"])
def test_escape_empties_what_was_typed(cmd, typed):
    # a point half typed when a command is cancelled is not the start of the next line
    type_text(cmd, typed)
    assert cmd.var.get() == typed
    key(cmd, "Escape")
    assert cmd.var.get() == "" and cmd.popup is None and cmd.got["escape"] == 1
    type_text(cmd, "line")
    key(cmd, "Return")
    assert [t.lower() for t in cmd.got["submit"]] == ["line"]


def type_text(c, text):
    c.entry.focus_force()
    c.update()
    for ch in text:
        sym = "space" if ch == " " else ch
        c.entry.event_generate("<KeyPress>", keysym=sym)
        c.entry.event_generate("<KeyRelease>", keysym=sym)
    c.update()


def key(c, sym):
    c.entry.event_generate("<KeyPress>", keysym=sym)
    c.entry.event_generate("<KeyRelease>", keysym=sym)
    c.update()


def test_popup_rows_and_place(cmd):
    type_text(cmd, "l")
    assert cmd.popup is not None
    rows = cmd.list.get(0, "end")
    assert rows[0] == "  LINE         Line   (L)" and len(rows[0]) == 25
    assert 1 <= len(rows) <= 8
    names = [m[0] for m in cmd._ms]
    starts = [n.startswith("L") for n in names]
    assert starts == sorted(starts, reverse=True)
    cmd.popup.update()
    bottom = cmd.popup.winfo_rooty() + cmd.popup.winfo_height()
    assert bottom == cmd.entry.winfo_rooty() - 2
    assert cmd.popup.winfo_rootx() == cmd.entry.winfo_rootx()


@pytest.mark.parametrize("typed, sent", [("li", "LINE"), ("l", "l")])
def test_enter_with_popup(cmd, typed, sent):
    type_text(cmd, typed)
    assert cmd.popup is not None
    key(cmd, "Return")
    assert cmd.got["submit"] == [sent] and cmd.typed == [sent]
    assert cmd.popup is None and cmd.var.get() == ""


def test_history_up_and_down(cmd):
    cmd.busy = True
    for t in ("A", "B", "C"):
        type_text(cmd, t)
        key(cmd, "Return")
    assert cmd.typed == ["A", "B", "C"] and cmd.popup is None
    seen = []
    for sym in ("Up", "Up", "Up", "Up", "Down", "Down", "Down", "Down"):
        key(cmd, sym)
        seen.append(cmd.var.get())
    assert seen == ["C", "B", "A", "A", "B", "C", "", ""]
    type_text(cmd, "xy")
    key(cmd, "Return")
    key(cmd, "Down")
    assert cmd.var.get() == ""


def test_popup_navigation_tab_and_click(cmd):
    type_text(cmd, "d")
    n = cmd.list.size()
    assert n == 8
    key(cmd, "Up")
    assert cmd.list.curselection() == (0,)
    for _ in range(10):
        key(cmd, "Down")
    assert cmd.list.curselection() == (n - 1,) and cmd._hist_i is None
    key(cmd, "Tab")
    assert cmd.var.get() == cmd._ms[n - 1][0] and cmd.popup is not None
    assert cmd.focus_get() is cmd.entry
    type_text(cmd, "")
    cmd.var.set("")
    type_text(cmd, "ci")
    cmd.list.selection_clear(0, "end")
    cmd.list.selection_set(0)
    cmd.list.event_generate("<ButtonRelease-1>")
    assert cmd.got["submit"] == ["CIRCLE"] and cmd.typed == [] and cmd.popup is None


def test_no_popup_while_busy_and_space(cmd):
    cmd.busy = True
    type_text(cmd, "l")
    assert cmd.popup is None
    key(cmd, "space")
    assert cmd.got["submit"] == ["l"] and cmd.var.get() == ""
    cmd.text_mode = True
    type_text(cmd, "a b")
    assert cmd.var.get() == "a b" and cmd.got["submit"] == ["l"]
    assert cmd.matches("LINE") == []
    cmd.text_mode = False
    assert cmd.matches("  line") == cmd.matches("LiNe") and cmd.matches(" ") == []
    cmd._hide_popup()
    cmd._hide_popup()


def test_matches_alias_and_label_come_after_names(cmd):
    def fake():
        return [("XLONG", "Alpha", "", []), ("AB", "Beta", "", []), ("XB", "Abc", "", ["A"]),
                ("ABCD", "Gamma", "", []), ("ABC", "Delta", "", []), ("ABE", "Eps", "", [])]

    cmd.commands = fake
    assert [m[0] for m in cmd.matches("a")] == ["AB", "ABC", "ABE", "ABCD", "XB", "XLONG"]
    assert cmd.matches("a")[-2] == ("XB", "Abc", "A")
    cmd.commands = lambda: [("C%d" % i, "L", "", []) for i in range(12)]
    assert len(cmd.matches("c")) == 8


# --- layers -----------------------------------------------------------------------------

@pytest.fixture
def layers(win):
    d = D.new_doc()
    d["layers"] = d["layers"][:3]
    d["spaces"]["sheet"].append({"type": "line", "id": 1, "layer": d["layers"][1]["name"],
                                 "p1": [0, 0], "p2": [1, 1]})
    d["spaces"]["model"].append({"type": "line", "id": 2, "layer": d["layers"][1]["name"],
                                 "p1": [0, 0], "p2": [1, 1]})
    host = Host(d)
    lp = G.LayersPalette(win, host)
    lp.pack(fill="both", expand=True)
    host.layers = lp
    win.update()
    return lp


def click(lp, iid, col, dx=None, sym="<ButtonRelease-1>"):
    """A click (press and release), a double-click or a right click on a cell."""
    x, y, w, h = lp.tree.bbox(iid, col)
    at = {"x": x + (w // 2 if dx is None else dx), "y": y + h // 2}
    if sym == "<Button-3>":
        lp.tree.event_generate("<ButtonPress-3>", **at)
    else:
        for _ in range(2 if sym == "<Double-1>" else 1):
            lp.tree.event_generate("<ButtonPress-1>", **at)
            lp.tree.event_generate("<ButtonRelease-1>", **at)
    lp.update()


def test_layer_rows(layers):
    lay = layers.doc["layers"]
    t = layers.tree
    assert t.get_children() == ("0", "1", "2")
    assert t.item("0", "text") == " 0" and t.item("0", "values")[0] == "\u2713"
    assert t.item("1", "values")[4] == lay[1]["linetype"]
    layers.doc["layers"].append({"name": "bare"})
    layers.doc["layers"][0]["lineweight"] = 1
    layers.refresh()
    assert list(t.item("3", "values")) == ["", "\u25cf", "\u25a1", "\u25cf", "Continuous",
                                          "0.25"]
    assert t.item("0", "values")[5] == "1.00"


def test_switch_click_is_one_undo_step(layers):
    host = layers.host
    click(layers, "1", "on")
    assert len(host.undo) == 1 and layers.doc["layers"][1]["on"] is False
    assert host.undo[0]["layers"][1]["on"] is True
    click(layers, "2", "cur")
    assert layers.doc["current"] == layers.doc["layers"][2]["name"]
    assert layers.tree.item("2", "values")[0] == "\u2713"


def test_colour_cell_and_menu(layers, monkeypatch):
    posted = []
    monkeypatch.setattr(tk.Menu, "tk_popup", lambda m, x, y, entry="": posted.append(m))
    click(layers, "1", "#0", dx=widgets.px(46) + 4)
    assert posted == [] and layers.host.undo == []
    click(layers, "1", "#0", dx=10)
    m = posted[-1]
    assert m.index("end") == 11 and m.entrycget(0, "label") == "Red"
    m.invoke(0)
    assert layers.doc["layers"][1]["colour"] == 1 and len(layers.host.undo) == 1
    click(layers, "1", "lt")
    posted[-1].invoke(1)
    assert layers.doc["layers"][1]["linetype"] == "Dashed"
    click(layers, "1", "lw")
    assert posted[-1].entrycget(0, "label") == "0.00 mm"
    posted[-1].invoke(11)
    assert layers.doc["layers"][1]["lineweight"] == 2.0


def test_delete_refusals_and_delete(layers):
    host = layers.host
    layers.tree.selection_set("0")
    layers.delete_layer()
    assert host.messages == ["Layer 0 and the current layer cannot be deleted"]
    layers.tree.selection_set("1")
    layers.delete_layer()
    assert host.messages[-1] == "The layer has objects on it: move or erase them first"
    assert host.undo == []
    gone = layers.doc["layers"][2]["name"]
    layers.doc["layers"][2]["locked"] = True
    layers.tree.selection_set("2")
    layers.delete_layer()
    assert gone not in [la["name"] for la in layers.doc["layers"]]
    assert host.undo[0]["layers"][2]["name"] == gone


def test_new_layer_names(layers):
    layers.doc["layers"] = layers.doc["layers"][:1]
    layers.new()
    layers.new()
    assert [la["name"] for la in layers.doc["layers"]] == ["0", "Layer 1", "Layer 2"]
    assert layers.doc["current"] == "0" and layers.tree.selection() == ()
    layers.doc["layers"][1]["name"] = "Layer 7"
    layers.new()
    assert layers.doc["layers"][-1]["name"] == "Layer 1"


def test_rename_reaches_both_spaces(layers, monkeypatch):
    old = layers.doc["layers"][1]["name"]
    layers.doc["current"] = old
    answers = [layers.doc["layers"][2]["name"], "Walls "]
    monkeypatch.setattr(widgets, "ask_string", lambda *a, **k: answers.pop(0))
    click(layers, "1", "#0", sym="<Double-1>")
    assert layers.host.undo == [] and layers.doc["layers"][1]["name"] == old
    click(layers, "1", "#0", sym="<Double-1>")
    d = layers.doc
    assert d["layers"][1]["name"] == "Walls " and d["current"] == "Walls "
    assert [e["layer"] for s in ("sheet", "model") for e in d["spaces"][s]] == ["Walls "] * 2
    asked = []
    monkeypatch.setattr(widgets, "ask_string", lambda *a, **k: asked.append(a))
    click(layers, "0", "#0", sym="<Double-1>")
    assert asked == []


def test_right_click_menu(layers, monkeypatch):
    posted = []
    monkeypatch.setattr(tk.Menu, "tk_popup", lambda m, x, y, entry="": posted.append(m))
    layers.tree.selection_set("0")
    click(layers, "2", "lt", sym="<Button-3>")
    assert layers.tree.selection() == ("2",)
    m = posted[-1]
    subs = [m.nametowidget(m.entrycget(i, "menu")) for i in range(3)]
    assert [s.index("end") + 1 for s in subs] == [12, 8, 12]
    subs[2].invoke(0)
    assert layers.doc["layers"][2]["lineweight"] == 0.0
    x, y, w, h = layers.tree.bbox("2")
    layers.tree.event_generate("<Button-3>", x=10, y=y + 10 * h)
    assert len(posted) == 1


# --- properties -------------------------------------------------------------------------

@pytest.fixture
def props(win):
    host = Host()
    pp = G.PropertiesPalette(win, host)
    pp.pack(fill="both", expand=True)
    host.props = pp

    def select(*ents):
        host.doc["spaces"]["sheet"] = []
        stored = [D.add(host.doc, "sheet", e) for e in ents]
        host.selection = [e["id"] for e in stored]
        pp.refresh(stored)
        win.update()
        return stored

    pp.select = select
    return pp


def labels(w):
    out = []
    for c in w.winfo_children():
        if c.winfo_class() == "TLabel":
            out.append(c.cget("text"))
        out += labels(c)
    return out


def rows(pp):
    """Label text to its entry or box, of the geometry grid."""
    geo = pp.body.winfo_children()[-1]
    out = {}
    for lab in geo.winfo_children():
        if lab.winfo_class() == "TLabel":
            info = lab.grid_info()
            (w,) = geo.grid_slaves(row=info["row"], column=1)
            out[lab.cget("text")] = w
    return out


def commit(pp, label, text):
    e = rows(pp)[label]
    e.focus_force()
    pp.update()
    e.delete(0, "end")
    e.insert(0, text)
    e.event_generate("<Return>")
    pp.update()


LINE = {"type": "line", "p1": [0, 0], "p2": [3, 4]}
ARC = {"type": "arc", "c": [0, 0], "r": 1, "a0": 0, "a1": 90}


def test_empty_and_summaries(props):
    assert "Nothing selected" in labels(props.body)[0] and props._vars == []
    props.select(*([LINE] * 3 + [ARC] * 2))
    assert labels(props.body)[0] == "5 selected (Arc, Line)"
    assert len(props._vars) == 4 and len(props.body.winfo_children()) == 2
    props.select({"type": "pline", "pts": [[0, 0], [1, 0]]}, {"type": "point", "p": [0, 0]})
    assert labels(props.body)[0] == "2 selected (Polyline, Point)"


def test_line_length_and_angle(props):
    props.select(LINE)
    host = props.host
    assert rows(props)["Length"].get() == "5" and rows(props)["Angle (\u00b0)"].get() == "53.13"
    commit(props, "Length", "10")
    assert host.find(host.selection[0])["p2"] == pytest.approx([6, 8])
    commit(props, "Angle (\u00b0)", "90")
    assert rows(props)["End X"].get() == "6.123e-16"
    assert len(host.undo) == 2
    commit(props, "Start X", "abc")
    assert host.messages == ["Type a number"] and len(host.undo) == 2
    assert rows(props)["Start X"].get() == "abc"
    for bad in ("nan", "inf", "-Infinity", "1e999"):
        commit(props, "Start X", bad)
    assert host.messages == ["Type a number"] * 5 and len(host.undo) == 2


def test_unedited_rows_commit_nothing(props):
    stored = props.select({"type": "line", "p1": [12345.678, 0], "p2": [3, 4]})[0]
    e = rows(props)["Start X"]
    assert e.get() == "1.235e+04"
    e.focus_force()
    props.update()
    e.event_generate("<Return>")
    rows(props)["Start Y"].focus_force()
    props.update()
    assert stored["p1"] == [12345.678, 0] and props.host.undo == []


def test_common_rows(props):
    host = props.host
    host.doc["layers"][1]["part"] = True
    a, b = props.select(dict(LINE, colour=42), dict(LINE, colour="bylayer", layer="Text"))
    boxes = {lab: w for lab, w in zip(["Layer", "Colour", "Linetype", "Lineweight"],
                                      props.body.winfo_children()[1].grid_slaves(column=1)[::-1])}
    assert boxes["Layer"].get() == "*" and boxes["Colour"].get() == "*"
    assert host.doc["layers"][1]["name"] not in boxes["Layer"].cget("values")
    boxes["Colour"].set("By layer")
    boxes["Colour"].event_generate("<<ComboboxSelected>>")
    assert "colour" not in a and "colour" not in b and len(host.undo) == 1
    boxes = props.body.winfo_children()[1].grid_slaves(column=1)[::-1]
    boxes[3].set("0.00 mm")
    boxes[3].event_generate("<<ComboboxSelected>>")
    assert a["lineweight"] == 0.0 and b["lineweight"] == 0.0
    boxes = props.body.winfo_children()[1].grid_slaves(column=1)[::-1]
    assert boxes[3].get() == "0.00 mm" and boxes[2].get() == "By layer"
    assert boxes[0].get() == "*"


@pytest.mark.parametrize("row, listed, chosen, key, stored", [
    (1, ["By layer", "Red", "Yellow", "Green", "Cyan", "Blue", "Magenta", "White / black",
         "Dark grey", "Light grey", "Orange", "Sky blue", "Purple"], "Sky blue", "colour", 140),
    (2, ["By layer", "Continuous", "Dashed", "Hidden", "Centre", "Phantom", "Dotted",
         "Dash-dot", "Border"], "Dash-dot", "linetype", "Dash-dot"),
])
def test_a_common_row_offers_its_choices_in_order(props, row, listed, chosen, key, stored):
    a, = props.select(dict(LINE))
    box = props.body.winfo_children()[1].grid_slaves(column=1)[::-1][row]
    assert list(box.cget("values")) == listed
    box.set(chosen)
    box.event_generate("<<ComboboxSelected>>")
    assert a[key] == stored


@pytest.mark.parametrize("ent, label, text, key, value", [
    ({"type": "circle", "c": [0, 0], "r": 1}, "Diameter", "20", "r", 10),
    ({"type": "circle", "c": [0, 0], "r": 1}, "Radius", "-5", "r", 5),
    ({"type": "ellipse", "c": [0, 0], "major": [4, 0]}, "Ratio", "0", "ratio", 1e-6),
    ({"type": "ellipse", "c": [0, 0], "major": [4, 0]}, "Ratio", "2", "ratio", 1.0),
    ({"type": "text", "p": [0, 0], "text": "a"}, "Height", "-2.5", "h", 2.5),
    ({"type": "text", "p": [0, 0], "text": "a\nb"}, "Text", "a\\nc", "text", "a\nc"),
    ({"type": "text", "p": [1, 2], "text": "a"}, "X", "7", "p", [7, 2]),
    ({"type": "point", "p": [1, 2]}, "Y", "7", "p", [1, 7]),
    ({"type": "hatch", "loops": [[[0, 0], [1, 0], [1, 1]]]}, "Scale", "0", "scale", 1.0),
    ({"type": "hatch", "loops": [[[0, 0], [1, 0], [1, 1]]]}, "Scale", "-3", "scale", 3.0),
    ({"type": "dim", "kind": "linear", "p1": [0, 0], "p2": [5, 0], "pos": [2, 2],
      "text": "x"}, "Text (<> for the value)", " <> ", "text", None),
    ({"type": "dim", "kind": "linear", "p1": [0, 0], "p2": [5, 0], "pos": [2, 2]},
     "Text (<> for the value)", " R<> ", "text", " R<> "),
])
def test_geometry_edits(props, ent, label, text, key, value):
    (stored,) = props.select(ent)
    commit(props, label, text)
    assert stored.get(key) == (pytest.approx(value) if isinstance(value, (int, float, list))
                               else value)
    assert len(props.host.undo) == 1


def test_circle_arc_pline_rows(props):
    props.select({"type": "circle", "c": [0, 0], "r": 1})
    r = rows(props)
    assert (r["Area"].get(), r["Circumference"].get()) == ("3.142", "6.283")
    assert "readonly" in r["Area"].state()
    props.select(ARC)
    assert {"Start angle (\u00b0)", "End angle (\u00b0)", "Arc length"} <= set(rows(props))
    (pl,) = props.select({"type": "pline", "pts": [[0, 0], [2, 0], [2, 2], [0, 2], [0, 1]]})
    assert rows(props)["Vertices"].get() == "5" and "Area" not in rows(props)
    geo = props.body.winfo_children()[-1]
    (check,) = [w for w in geo.winfo_children() if w.winfo_class() == "TCheckbutton"]
    check.invoke()
    assert pl["closed"] is True and "Area" in rows(props)


def test_dimension_decimals_reach_the_drawing(props):
    props.host.doc["dimstyle"]["decimals"] = 3
    dim = {"type": "dim", "kind": "linear", "p1": [0, 0], "p2": [5.12345, 0], "pos": [2, 2]}
    (stored,) = props.select(dim)
    assert rows(props)["Decimals"].get() == "3"
    commit(props, "Decimals", "2.5")
    commit(props, "Decimals", "-1")
    assert props.host.messages == ["Type a number"] * 2 and props.host.undo == []
    commit(props, "Decimals", "1")
    assert stored["style"] == {"decimals": 1} and rows(props)["Decimals"].get() == "1"
    texts = [g[1]["text"] for g in G.annotate.graphics(stored, props.host.doc["dimstyle"])
             if g[0] == "text"]
    assert texts == ["5.1"]


def test_hatch_pattern_and_leader(props):
    (h,) = props.select({"type": "hatch", "loops": [[[0, 0], [4, 0], [4, 4], [0, 4]],
                                                     [[1, 1], [2, 1], [2, 2], [1, 2]]]})
    r = rows(props)
    assert r["Pattern"].get() == "lines" and r["Area"].get() == "15"
    r["Pattern"].set("cross")
    r["Pattern"].event_generate("<<ComboboxSelected>>")
    assert h["pattern"] == "cross"
    props.select({"type": "leader", "pts": [[0, 0], [1, 1]], "text": "A"})
    assert rows(props) == {} and len(props.body.winfo_children()) == 4


# --- tool palette -----------------------------------------------------------------------

@pytest.fixture
def tools(win):
    keys = []
    folded = {"Modify": True}
    icons = widgets.Icons(win)
    p = G.DraftPalette(win, icons, keys.append, folded)
    p.pack(fill="both", expand=True)
    win.update()
    p.keys, p.mapping = keys, folded
    return p


def sections(p):
    kids = p.winfo_children()
    return [(kids[i], kids[i + 1]) for i in range(0, len(kids), 2)]


def test_tool_sections(tools):
    assert len(tools.buttons) == 47
    counts = []
    for _head, body in sections(tools):
        large, small = body.winfo_children()
        counts.append((len(large.winfo_children()), len(small.winfo_children())))
    assert counts == [(5, 4), (5, 12), (4, 5), (4, 2), (0, 6)]
    modify = sections(tools)[1][1]
    assert [b.grid_info()["row"] for b in modify.winfo_children()[0].winfo_children()] == [
        0, 0, 0, 0, 1]
    assert not modify.winfo_ismapped()


@pytest.fixture(autouse=True)
def _tips(monkeypatch):
    made = widgets.Tooltip.__init__

    def init(self, widget, text, delay=500):
        made(self, widget, text, delay)
        widget._tip_text = text

    # Each button keeps its tip text for the tests.
    monkeypatch.setattr(widgets.Tooltip, "__init__", init)


def test_tool_tips_and_labels(tools):
    assert tools.buttons["ERASE"]._tip_text == "Erase: Remove objects  (ERASE, DELETE, E)"
    assert tools.buttons["ID"]._tip_text.endswith("  (ID)")
    assert tools.buttons["LAYERS"]._tip_text.startswith("Layers: The layers")
    assert tools.buttons["sheet:section"]._tip_text == (
        "Section view: Click a view where it should be cut (Shift for a horizontal cut)")
    assert tools.buttons["LINE"].cget("text") in ("Lin", "")
    assert str(tools.buttons["ID"].cget("image")) != ""


def test_fold_and_press(tools):
    head, body = sections(tools)[2]
    arrow, title = head.winfo_children()[:2]
    assert arrow.cget("text") == "\u25be"
    title.event_generate("<Button-1>")
    tools.update()
    assert tools.mapping["Annotate"] is True and not body.winfo_ismapped()
    assert arrow.cget("text") == "\u25b8"
    title.event_generate("<Button-1>")
    tools.update()
    assert tools.mapping["Annotate"] is False and body.winfo_ismapped()
    kids = tools.pack_slaves()
    assert kids.index(body) == kids.index(head) + 1
    tools.buttons["LINE"].invoke()
    other = []
    tools.on_tool = other.append
    tools.buttons["zoom"].invoke()
    assert tools.keys == ["LINE"] and other == ["zoom"]
    tools.press("LINE")
    assert [k for k, b in tools.buttons.items() if b.instate(["pressed"])] == ["LINE"]
    tools.press("sheet:section")
    assert [k for k, b in tools.buttons.items() if b.instate(["pressed"])] == ["sheet:section"]
    tools.press(None)
    assert not any(b.instate(["pressed"]) for b in tools.buttons.values())


def test_palette_without_mapping(win):
    p = G.DraftPalette(win, None, lambda k: None)
    assert p.folded == {}
    assert all(h.winfo_children()[0].cget("text") == "\u25be" for h, _b in sections(p))
    p.destroy()



def test_layer_columns_fit_their_widest_value_or_scroll(layers, win):
    import tkinter.font as tkfont
    from tkinter import ttk
    layers.doc["layers"][0]["lineweight"] = 0.25
    layers.doc["layers"][1]["lineweight"] = 0.18
    layers.doc["layers"][2]["linetype"] = "Dash-dot"
    layers.refresh()
    win.geometry("240x300")                 # narrower than the columns
    win.update()
    t = layers.tree
    font = tkfont.nametofont(ttk.Style(t).lookup("Treeview", "font") or "TkDefaultFont")
    for col, text in (("lw", "0.25"), ("lw", "0.18"), ("lt", "Dash-dot")):
        assert int(t.column(col, "width")) >= font.measure(text) + 4, col
    x, _y, w, _h = t.bbox("0", "lw")
    assert x + w > t.winfo_width()          # cut at this width: then the list scrolls
    assert str(t.cget("xscrollcommand")) and layers.xscroll.winfo_ismapped()
    t.xview_moveto(1.0)
    win.update()
    x, _y, w, _h = t.bbox("0", "lw")
    assert x + w <= t.winfo_width()


@pytest.mark.parametrize("language, typed, stored, message", [
    ("fr", "2,5", 2.5, None),
    ("de", "-0,75", -0.75, None),
    ("fr", "1,000", 3, "Valeur\u00a0: dans «\u00a01,000\u00a0», la virgule peut être le "
                       "séparateur décimal ou celui des milliers\u00a0: tapez 1 ou 1000"),
    ("fr", "inf", 3, "Type a number"),
    ("en", "2,5", 3, "Type a number"),
])
def test_a_geometry_row_reads_a_decimal_comma_where_the_language_writes_one(
        props, monkeypatch, language, typed, stored, message):
    from qorvane.gui import i18n
    i18n.set_language(language)
    try:
        (line,) = props.select(dict(LINE))
        commit(props, i18n.tr("End X"), typed)
    finally:
        i18n.set_language("en")
    assert line["p2"][0] == pytest.approx(stored)
    assert props.host.messages == ([] if message is None else [message])
    assert len(props.host.undo) == (1 if message is None else 0)


@pytest.mark.parametrize("ent, label, text", [
    ({"type": "line", "p1": [1e308, 0], "p2": [1.5e308, 0]}, "Length", "1e308"),
    ({"type": "circle", "c": [1e308, 0], "r": 1}, "Radius", "1e308"),
    ({"type": "ellipse", "c": [0, 0], "major": [1e308, 0]}, "Centre X", "1.7e308"),
    ({"type": "text", "p": [0, 0], "text": "Shaft", "h": 1}, "Height", "1e308"),
    ({"type": "text", "p": [0, 0], "text": "S", "h": 1e306}, "Text", "a" * 1000),
], ids=["line length", "radius", "ellipse centre", "text height", "text"])
def test_a_geometry_row_beyond_the_floats_is_refused(props, ent, label, text):
    # as a command refuses it: the record stays, no undo step, the command line says why
    (stored,) = props.select(ent)
    was = copy.deepcopy(stored)
    commit(props, label, text)
    assert stored == was and props.host.undo == []
    assert props.host.messages == [commands.TOO_FAR]


@pytest.mark.parametrize("ent, label, text, p2", [
    ({"type": "line", "p1": [-1.7e308, 0.0], "p2": [1.7e308, 0.0]}, "Length", "1e308",
     [-1.7e308 + 1e308, 0.0]),
    ({"type": "line", "p1": [-1e308, 0.0], "p2": [1e308, 0.0]}, "Angle (\u00b0)", "60",
     [0.0, 2 * (1e308 * math.sin(math.radians(60)))]),
], ids=["length", "angle"])
def test_a_line_longer_than_the_floats_takes_a_length_or_angle(props, ent, label, text, p2):
    # its length overflowed (inf): the direction came out nan and a length or an angle
    # that makes a finite line was refused as beyond the floats
    (line,) = props.select(ent)
    commit(props, label, text)
    assert props.host.messages == [] and len(props.host.undo) == 1
    assert line["p1"] == ent["p1"] and line["p2"] == pytest.approx(p2, rel=1e-12, abs=1e293)



@pytest.mark.parametrize("p2, typed, want", [
    ([3e-14, 4e-14], "10", [6.0, 8.0]),         # was [0.3, 0.4]: divided by 1e-12, not 5e-14
    ([0.0, -5e-320], "2", [0.0, -2.0]),
    ([3.0, 4.0], "10", [6.0, 8.0]),
    ([0.0, 0.0], "10", [0.0, 0.0]),             # no length, no direction: the end stays
])
def test_a_length_typed_for_a_short_line_is_its_length(props, p2, typed, want):
    (line,) = props.select({"type": "line", "p1": [0.0, 0.0], "p2": p2})
    commit(props, "Length", typed)
    assert line["p1"] == [0.0, 0.0] and line["p2"] == pytest.approx(want, rel=1e-12, abs=0)
    assert props.host.messages == []

@pytest.mark.parametrize("ent, which, value, shown", [
    (dict(LINE), 0, "Outlines", "Hidden"), (dict(LINE), 1, "Red", "By layer"),
    (dict(LINE, lineweight=0.5), 3, "0.00 mm", "0.50 mm"),
    ({"type": "hatch", "loops": [[[0, 0], [4, 0], [4, 4]]], "pattern": "lines"}, "Pattern",
     "cross", "lines"),
], ids=["layer", "colour", "lineweight", "hatch pattern"])
def test_a_choice_refused_on_a_locked_layer_shows_the_value_kept(props, ent, which, value,
                                                                 shown):
    # the box kept showing the refused choice ("Red") over the object's own colour until the
    # next refresh of the palette
    host = props.host
    (stored,) = props.select(dict(ent, layer="Hidden"))
    D.layer(host.doc, "Hidden")["locked"] = True
    props.refresh([stored])

    def box():
        if isinstance(which, int):
            return props.body.winfo_children()[1].grid_slaves(column=1)[::-1][which]
        geo = props.body.winfo_children()[-1]
        labels = [w.cget("text") for w in geo.grid_slaves(column=0)]
        return geo.grid_slaves(column=1)[labels.index("Pattern")]

    box().set(value)
    box().event_generate("<<ComboboxSelected>>")
    props.update()
    assert host.messages == [commands.LOCKED] and host.undo == []
    assert box().get() == shown


@pytest.mark.parametrize("pts, closed, ticked", [
    # closed, the curve through them swings beyond the floats (to 1.0048 x 1.79e308; one
    # through points 8e307 out stays within 8.04e307)
    ([[-1.79e308, 0.0], [0.0, 1.79e308], [1.79e308, 0.0]], False, False),
    ([[-5e307, 0.0], [0.0, 5e307], [5e307, 0.0]], True, True),
    # its blends between the knots overflowed: the tick was refused as beyond the floats
    ([[-8e307, 0.0], [0.0, 8e307], [8e307, 0.0]], True, True),
], ids=["refused", "closed", "closed near the end of the floats"])
@pytest.mark.filterwarnings("error::RuntimeWarning")   # its length, beyond the floats: inf
def test_the_closed_box_shows_what_the_spline_is(props, pts, closed, ticked):
    # a tick refused as beyond the floats stayed shown over the open spline
    host = props.host
    (spline,) = props.select({"type": "spline", "pts": pts, "closed": False})
    geo = props.body.winfo_children()[-1]
    (box,) = [w for w in geo.winfo_children() if w.winfo_class() == "TCheckbutton"]
    box.invoke()
    props.update()
    assert spline["closed"] is closed
    assert host.messages == ([] if closed else [commands.TOO_FAR])
    (box,) = [w for w in props.body.winfo_children()[-1].winfo_children()
              if w.winfo_class() == "TCheckbutton"]
    assert box.instate(["selected"]) is ticked


@pytest.mark.parametrize("edit", [
    ("row", "Start X", "7"), ("row", "Length", "20"), ("common", 0, "Outlines"),
    ("common", 1, "Red"), ("common", 3, "0.00 mm"),
], ids=["start x", "length", "layer", "colour", "lineweight"])
def test_an_object_whose_layer_was_locked_after_its_pick_keeps_its_properties(props, edit):
    # selected, then its layer locked in the layers palette: the palette still changed it
    # (a command leaves such an object as it is)
    host = props.host
    line, other = props.select(dict(LINE, layer="Hidden"), dict(LINE))
    D.layer(host.doc, "Hidden")["locked"] = True
    host.selection = [line["id"]]
    props.refresh([line])
    was, other_was = copy.deepcopy(line), copy.deepcopy(other)
    kind, which, value = edit
    if kind == "row":
        commit(props, which, value)
    else:
        box = props.body.winfo_children()[1].grid_slaves(column=1)[::-1][which]
        box.set(value)
        box.event_generate("<<ComboboxSelected>>")
    assert line == was and host.undo == [] and host.messages == [commands.LOCKED]
    if kind == "common":
        # with an unlocked one among the selection, that one alone changes
        host.messages.clear()
        host.selection = [line["id"], other["id"]]
        props.refresh([line, other])
        box = props.body.winfo_children()[1].grid_slaves(column=1)[::-1][which]
        box.set(value)
        box.event_generate("<<ComboboxSelected>>")
        assert line == was and other != other_was and len(host.undo) == 1 and host.messages == []
