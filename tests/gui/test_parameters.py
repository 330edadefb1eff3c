"""The Parameters window: the table, adding, changing with renames, deleting,
moving, and Apply into the design."""

import copy

import pytest

from qorvane.cad import params
from qorvane.gui import widgets
from qorvane.gui._session import Session
from qorvane.gui._workspaces import Workspaces
from qorvane.gui.parameters import ParametersDialog, _rename, _text
from qorvane.gui.widgets import setup_style
from qorvane.units import UnitSystem

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


class Panel:
    def __init__(self):
        self.calls = []

    def save(self):
        self.calls.append("save")

    def refresh(self):
        self.calls.append("refresh")


class Workspace:
    def __init__(self, project, mode="model"):
        self.p = project
        self.mode = mode
        self.panel = Panel()
        self.panel.ws = self

    @property
    def feats(self):
        return self.p["geometry"]["features"]


class Document:
    def __init__(self, project):
        self.session = Session(project)

    @property
    def project(self):
        return self.session.project


class App:
    def __init__(self, root, project=None):
        self.root = root
        self.changes = 0
        self.panel = None
        self.workspaces = Workspaces(self)
        self.document = Document(project)

    def changed(self):
        self.changes += 1


def expr(text, unit="mm"):
    return {"text": text, "unit": unit}


def param(name, text, comment=""):
    return {"name": name, "expr": expr(text), "comment": comment}


def design(parameters=None, features=None):
    g = {"features": features or []}
    if parameters is not None:
        g["parameters"] = parameters
    return {"geometry": g}


@pytest.fixture
def window(root):
    setup_style(root)
    widgets.set_units(UnitSystem.preset("mm"))
    made = []

    def make(project, mode="model"):
        app = App(root, project)
        ws = Workspace(project, mode)
        app.panel = ws.panel
        d = ParametersDialog(app, ws)
        made.append(d)
        return d

    yield make
    for d in made:
        if d.winfo_exists():
            d.destroy()


def cells(d):
    return [[d.table.set(i, c) for c in ("name", "expr", "value", "comment")]
            for i in d.table.get_children()]


def select(d, k):
    d.table.selection_set(str(k))
    d._load_selected()


def type_row(d, name, eq, comment=""):
    d.v_name.set(name)
    d.v_expr.set(eq)
    d.v_comment.set(comment)


def test_empty_design_and_add(window):
    p = design()
    d = window(p)
    assert cells(d) == [] and d.msg.cget("text") == "" and d._sel() is None
    type_row(d, "  ", "10")
    d.add()
    assert d.msg.cget("text") == "Give a name and an equation" and d.rows == []
    type_row(d, " width ", " 40 mm ", " base ")
    d.add()
    assert d.rows == [{"name": "width", "expr": {"text": "40 mm", "unit": "mm"},
                       "comment": "base"}]
    assert d._sel() == 0 and d.msg.cget("text") == ""
    assert cells(d) == [["width", "40 mm", "40 mm", "base"]]
    type_row(d, "n", "6")                         # a bare number stays a number
    d.add()
    assert cells(d)[1] == ["n", "6", "6", ""] and d.rows[1]["expr"]["unit"] == "mm"
    type_row(d, "width", "1")
    d.add()
    assert d.msg.cget("text") == "two parameters have the same name" and len(d.rows) == 2
    assert d.v_name.get() == "width"
    d.destroy()
    assert p == design()


def test_unknown_name_shows_question_marks_until_added(window):
    d = window(design([param("a", "b * 2")]))
    assert cells(d)[0][2] == "?" and "unknown name" in d.msg.cget("text")
    type_row(d, "b", "5 mm")
    d.add()
    assert [c[2] for c in cells(d)] == ["10 mm", "5 mm"] and d.msg.cget("text") == ""


def test_plain_text_expression_is_shown():
    assert _text("12") == "12" and _text({"unit": "mm"}) == "" and _text(3.5) == "3.5"


def test_rename_whole_words_only():
    e = {"text": "h*2 + (h) + height + h2 + _h + 2 + h", "unit": "in"}
    out = _rename(e, "h", "k")
    assert out == {"text": "k*2 + (k) + height + h2 + _h + 2 + k", "unit": "in"}
    assert e["text"].startswith("h*2") and _rename("h*2", "h", "k") == "k*2"


@pytest.mark.parametrize("text, old, new, renamed", [
    ("2h + 3 h - 1.5h", "h", "k", "2k + 3 k - 1.5k"),       # a number times the name
    ("2.E+3 + 2.E*2 + 1E2 + 4E", "E", "Em", "2.E+3 + 2.Em*2 + 1E2 + 4Em"),  # exponents stay
    ("h2 + _h + 2_000", "h", "k", "h2 + _h + 2_000"),
    # a new name a number before it would take in (as an exponent, or as a digit group)
    ("2h + 2 h + 3.h - h", "h", "e5", "2*e5 + 2 *e5 + 3.*e5 - e5"),
    ("2h + 1E2 * h", "h", "_k", "2*_k + 1E2 * _k"),
])
def test_rename_keeps_the_value(text, old, new, renamed):
    assert _rename(text, old, new) == renamed
    values = {"h": params.Q(0.004, 1), "E": params.Q(5)}
    try:
        want = params.evaluate(text, values, 0.001).v
    except params.ParameterError:
        return
    values[new] = values.pop(old)
    assert params.evaluate(renamed, values, 0.001).v == want


def features():
    return [{"name": "boss", "kind": "extrude", "params": {"depth": 0.02},
             "expr": {"depth": expr("width / 2"), "other": expr("widths + width2")},
             },
            {"name": "sk", "kind": "extrude",
             "params": {"sketch": {"entities": [], "dims": [
                 {"type": "distance", "value": 0.04, "expr": expr("width")},
                 {"type": "distance", "value": 0.01, "expr": None}]}}}]


def test_rename_rewrites_uses_at_once_and_features_on_apply(window):
    p = design([param("width", "40"), param("half", "width / 2 + 3 mm"),
                param("widths", "1"), param("width2", "2")], features())
    d = window(p)
    select(d, 0)
    d.v_name.set("w")
    d.change()
    assert d.rows[1]["expr"]["text"] == "w / 2 + 3 mm" and d._sel() == 0
    assert d._renamed == [("width", "w")]
    assert p["geometry"]["parameters"][1]["expr"]["text"] == "width / 2 + 3 mm"
    assert d.apply()
    f = p["geometry"]["features"]
    assert f[0]["expr"] == {"depth": expr("w / 2"), "other": expr("widths + width2")}
    assert f[1]["params"]["sketch"]["dims"][0]["expr"] == expr("w")
    assert f[0]["params"]["depth"] == pytest.approx(0.02)     # worked in at once
    assert d.app.changes == 1 and d.ws.panel.calls == ["save", "refresh"]
    assert d._renamed == []


@pytest.mark.parametrize("stored, name, eq, comment, depth", [
    (expr("1 mm + 2", "in"), "k", "1 mm + 2", "", 0.0518),            # a rename
    (expr("1 mm + 2", "m"), "h", " 1 mm + 2 ", "base", 2.001),        # a comment
    (expr("1 mm + 2", "in"), "k", "1 mm + 3", "", 0.004),             # typed anew: mm
])
def test_a_change_that_leaves_the_equation_keeps_its_value(window, stored, name, eq, comment,
                                                           depth):
    """An equation typed in inches (or metres), in a window showing millimetres: renaming
    the parameter or giving it a comment wrote the window's unit beside the same text, so
    1 mm + 2 in became 1 mm + 2 mm, and the part built with it shrank."""
    feats = [{"name": "f", "kind": "extrude", "params": {}, "expr": {"depth": expr("h")}}]
    p = design([{"name": "h", "expr": stored, "comment": ""}], feats)
    d = window(p)
    select(d, 0)
    type_row(d, name, eq, comment)
    d.change()
    assert d.rows[0]["name"] == name and d.rows[0]["comment"] == comment
    assert d.apply()
    f = p["geometry"]["features"][0]
    assert f["expr"]["depth"]["text"] == name
    assert f["params"]["depth"] == pytest.approx(depth)


def test_swap_through_a_third_name(window):
    feats = [{"name": "f", "kind": "extrude", "params": {},
              "expr": {"depth": expr("a"), "width": expr("b")}}]
    p = design([param("a", "10"), param("b", "20")], feats)
    d = window(p)
    for k, new in ((0, "t"), (1, "a"), (0, "b")):
        select(d, k)
        d.v_name.set(new)
        d.change()
    assert d.apply()
    assert p["geometry"]["features"][0]["expr"] == {"depth": expr("b"), "width": expr("a")}
    assert p["geometry"]["features"][0]["params"] == {"depth": pytest.approx(0.01),
                                                      "width": pytest.approx(0.02)}


def test_refused_change_delete_and_moves(window):
    p = design([param("a", "10"), param("b", "a * 2"), param("c", "3")])
    d = window(p)
    select(d, 0)
    d.v_name.set("b")
    d.change()
    assert d.msg.cget("text") == "two parameters have the same name"
    assert d.rows[0]["name"] == "a" and d._renamed == []
    d.delete()
    assert d.msg.cget("text") == "Another parameter uses 'a'" and len(d.rows) == 3
    select(d, 2)
    d.move(1)
    assert d._sel() == 2
    d.move(-1)
    assert [r["name"] for r in d.rows] == ["a", "c", "b"] and d._sel() == 1
    before = [c[2] for c in cells(d)]
    select(d, 0)
    d.move(-1)
    assert [c[2] for c in cells(d)] == before
    select(d, 1)
    d.delete()
    assert [r["name"] for r in d.rows] == ["a", "b"] and d._sel() is None


def test_apply_without_edits_writes_nothing(window):
    p = design([param("a", "10")])
    kept = copy.deepcopy(p)
    d = window(p)
    assert d.apply()
    assert p == kept and d.app.changes == 0 and d.ws.panel.calls == []
    d.ok()
    assert not d.winfo_exists()


def test_ok_with_a_refused_list_stays_open(window):
    d = window(design([param("a", "b")]))
    d.ok()
    assert d.winfo_exists() and "unknown name" in d.msg.cget("text")


@pytest.mark.parametrize("key", ["<Return>", "<KP_Enter>"])
@pytest.mark.parametrize("good", [True, False])
def test_return_presses_ok(window, key, good):
    p = design([param("a", "10" if good else "b")])
    d = window(p)
    type_row(d, "w", "a / 2")
    d.add()
    field = next(w for w in d.winfo_children()[0].winfo_children()[2].winfo_children()
                 if w.winfo_class() == "TEntry")
    field.focus_force()
    d.update()
    field.event_generate(key)
    d.update()
    if good:                                            # applied and closed
        assert not d.winfo_exists() and [r["name"] for r in p["geometry"]["parameters"]] == \
            ["a", "w"]
    else:                                               # refused: open, with the reason
        assert d.winfo_exists() and "unknown name" in d.msg.cget("text")
        assert [r["name"] for r in p["geometry"]["parameters"]] == ["a"]


def test_return_on_the_focused_cancel_leaves_the_parameters(window):
    p = design([param("a", "10")])
    d = window(p)
    type_row(d, "w", "a / 2")
    d.add()
    cancel = next(w for w in d.winfo_children()[0].winfo_children()[-1].winfo_children()
                  if w.winfo_class() == "TButton" and w.cget("text") == "Cancel")
    cancel.focus_force()
    d.update()
    cancel.event_generate("<Return>")
    d.update()
    assert not d.winfo_exists() and [r["name"] for r in p["geometry"]["parameters"]] == ["a"]


@pytest.mark.parametrize("key", ["Escape", "Return"])
def test_the_window_opens_with_the_keyboard(root, window, key):
    # the keys went on to the main window behind: Return and Escape left it open
    root.focus_force()
    root.update()
    p = design([param("a", "10")])
    d = window(p)
    d.update()
    name = next(w for w in d.winfo_children()[0].winfo_children()[2].winfo_children()
                if w.winfo_class() == "TEntry" and w.cget("textvariable") == str(d.v_name))
    assert d.focus_get() is name
    for kind in ("KeyPress", "KeyRelease"):
        if d.winfo_exists():
            root.focus_get().event_generate("<%s>" % kind, keysym=key)
    d.update()
    assert not d.winfo_exists() and p == design([param("a", "10")])


@pytest.mark.parametrize("chosen, typed, rows", [
    (None, ("w", "a / 2"), [("a", "10"), ("w", "a / 2")]),     # a new parameter is added
    (0, ("a", "12"), [("a", "12")]),                           # the chosen one is changed
])
def test_return_in_a_field_takes_in_what_was_typed(window, chosen, typed, rows):
    # Enter pressed OK: the window closed and the parameter just typed was lost
    p = design([param("a", "10")])
    d = window(p)
    if chosen is not None:
        select(d, chosen)
        d.update()                                          # the table's own select event
    type_row(d, *typed)
    field = next(w for w in d.winfo_children()[0].winfo_children()[2].winfo_children()
                 if w.winfo_class() == "TEntry" and w.cget("textvariable") == str(d.v_expr))
    field.focus_force()
    d.update()
    field.event_generate("<Return>")
    d.update()
    assert d.winfo_exists()
    assert [(r["name"], r["expr"]["text"]) for r in d.rows] == rows
    assert p == design([param("a", "10")])                  # OK or Apply writes it


def _click_button(d, text):
    """Press and release the window's button ``text`` with the mouse."""
    def find(w):
        for c in w.winfo_children():
            if c.winfo_class() == "TButton" and str(c.cget("text")) == text:
                return c
            found = find(c)
            if found is not None:
                return found
        return None
    b = find(d)
    d.update()
    x, y = b.winfo_width() // 2, b.winfo_height() // 2
    b.event_generate("<Enter>", x=x, y=y)
    b.event_generate("<ButtonPress-1>", x=x, y=y)
    b.event_generate("<ButtonRelease-1>", x=x, y=y)
    if d.winfo_exists():
        d.update()


@pytest.mark.parametrize("button", ["OK", "Apply"])
@pytest.mark.parametrize("chosen, typed, stored, open_after", [
    # typed and OK or Apply pressed without Change or Add: the list was written without it
    (0, ("a", "12"), [("a", "12")], False),
    (None, ("w", "a / 2"), [("a", "10"), ("w", "a / 2")], False),
    # a refused one keeps the window open, saying why
    (None, ("w", "b * 2"), [("a", "10")], True),
    # fields left as the window filled them add nothing: the row deleted stays deleted
    ("deleted", None, [("a", "10")], False),
    (0, None, [("a", "10")], False),
])
def test_a_parameter_typed_then_ok_or_apply_pressed_is_the_parameter_stored(
        window, button, chosen, typed, stored, open_after):
    p = design([param("a", "10")] + ([param("w", "20")] if chosen == "deleted" else []))
    d = window(p)
    if chosen == "deleted":
        select(d, 1)
        d.update()
        d.delete()
        assert d.v_name.get() == "w"                        # the fields still show it
    elif chosen is not None:
        select(d, chosen)
        d.update()                                          # the table's own select event
    if typed is not None:
        type_row(d, *typed)
    _click_button(d, button)
    assert [(r["name"], r["expr"]["text"]) for r in p["geometry"]["parameters"]] == stored
    assert bool(d.winfo_exists()) is (open_after or button == "Apply")
    if open_after:
        assert "unknown name" in d.msg.cget("text")


def test_apply_uses_the_current_workspace_and_refuses_while_editing(window):
    p = design([param("a", "10")])
    d = window(p)
    type_row(d, "b", "2")
    d.add()
    newer = Workspace(p)
    d.app.workspaces.opened(newer)               # the step was shown again
    assert d.apply()
    assert newer.panel.calls == ["save", "refresh"] and d.ws.panel.calls == []
    type_row(d, "c", "3")
    d.add()
    newer.mode = "sketch"
    assert not d.apply()
    assert "Finish or cancel" in d.msg.cget("text")
    assert [r["name"] for r in p["geometry"]["parameters"]] == ["a", "b"]


@pytest.mark.parametrize("size, want", [(0.0024, 0.0032), (0.05, 0.0032), (0.001, 0.001)])
def test_the_mesh_size_follows_the_part(window, size, want):
    # a 60 mm leg, meshed at a 25th of it (or the new project's size, or a size of one's own)
    box = {"name": "Plate", "kind": "box", "op": "add",
           "params": {"x": 0.0, "y": 0.0, "z": 0.0, "dx": 0.06, "dy": 0.02, "dz": 0.01},
           "expr": {"dx": expr("leg")}}
    p = design([param("leg", "60")], [box])
    p["mesh"] = {"size": size}
    d = window(p)
    select(d, 0)
    d.v_expr.set("80")
    d.change()
    assert d.apply()
    assert box["params"]["dx"] == pytest.approx(0.08)
    assert p["mesh"]["size"] == pytest.approx(want)


def test_refusals_are_shown_in_the_window_language(window):
    from qorvane.gui import i18n
    i18n.set_language("de")
    try:
        d = window(design([param("a", "b * 2")]))
        assert d.msg.cget("text") == "Parameter „a“: unbekannter Name „b“"
        type_row(d, "a", "1")
        d.add()
        assert d.msg.cget("text") == "zwei Parameter haben denselben Namen"
    finally:
        i18n.set_language("en")


@pytest.mark.parametrize("language, typed, stored, value, message", [
    ("de", "2,5 mm", "2.5 mm", "2.5 mm", ""),
    ("fr", "max(1,5) + 0,5", "max(1,5) + 0.5", "5.5", ""),
    ("de", "1,000 mm", None, None,
     "w: in '1,000' the comma may be the decimal mark or separate the thousands: "
     "type 1 or 1000"),
    ("en", "2.5 mm", "2.5 mm", "2.5 mm", ""),
    # read as 2.5 mm, where the number fields refuse "2.500"
    ("de", "2.500", None, None, "w: in '2.500' the point may be the decimal mark or separate "
                                "the thousands: type 2,5 or 2500"),
    ("it", "3 * max(1.000 mm, 2)", None, None, "w: in '1.000' the point may be the decimal mark"
                                               " or separate the thousands: type 1 or 1000"),
    ("de", "2.125 + 0.5", "2.125 + 0.5", "2.625", ""),
    ("fr", "2.500", "2.500", "2.5", ""),
    ("en", "3 * 2.500", "3 * 2.500", "7.5", ""),
])
def test_a_decimal_comma_in_an_equation_is_stored_as_a_point(window, monkeypatch, language,
                                                              typed, stored, value, message):
    from qorvane.gui import i18n
    monkeypatch.setattr(i18n, "_language", language)
    d = window(design())
    type_row(d, "w", typed)
    d.add()
    assert d.msg.cget("text") == message
    if stored is None:
        assert d.rows == []
    else:
        assert d.rows[0]["expr"]["text"] == stored and cells(d)[0][2] == value


@pytest.mark.parametrize("row, typed, comment, message, text", [
    (0, "2.500", "base", "", "2.500"),                  # a comment given to it
    (1, " h * 1.000 ", "", "", "h * 1.000"),            # entered again as it was
    (1, "h * 1.000 + 1", "", "k: in '1.000' the point may be the decimal mark", "h * 1.000"),
    (0, "2.500 mm", "", "h: in '2.500' the point may be the decimal mark", "2.500"),
])
def test_an_equation_typed_in_english_is_taken_as_it_is_in_german(window, monkeypatch, row,
                                                                 typed, comment, message, text):
    """The equations stored in English ("2.500" is 2.5 there) are changed in a German
    window only where they are typed anew."""
    from qorvane.gui import i18n
    monkeypatch.setattr(i18n, "_language", "de")
    monkeypatch.setattr(i18n, "_catalogue", {})    # the sentences as written
    p = design([param("h", "2.500"), param("k", "h * 1.000")])
    d = window(p)
    select(d, row)
    type_row(d, ("h", "k")[row], typed, comment)
    d.change()
    assert d.msg.cget("text").startswith(message), d.msg.cget("text")
    assert d.rows[row]["expr"]["text"] == text and d.rows[row]["comment"] == comment * (not message)
    assert [c[2] for c in cells(d)] == ["2.5", "2.5"]
    if message:
        # the refused text is still in the fields: Apply takes it in as Change did
        assert not d.apply() and d.msg.cget("text").startswith(message)
        assert d.rows[row]["expr"]["text"] == text
        return
    assert d.apply() and p["geometry"]["parameters"] == d.rows



@pytest.mark.parametrize("press, rows, message", [
    ("add", ["h", "k"], "w: in '2.500' the point may be the decimal mark"),
    ("enter", ["h", "k"], "w: in '2.500' the point may be the decimal mark"),
    ("change", ["w", "k"], ""),             # the stored parameter renamed keeps its text
])
def test_a_stored_equation_given_to_a_new_parameter_is_read_as_typed_anew(
        window, monkeypatch, press, rows, message):
    """In German, "2.500" is taken as it is only in the parameter that stores it: the same
    text in a new parameter, with another parameter selected, was read as 2.5 (where
    2500 may be meant)."""
    from qorvane.gui import i18n
    monkeypatch.setattr(i18n, "_language", "de")
    monkeypatch.setattr(i18n, "_catalogue", {})    # the sentences as written
    p = design([param("h", "2.500"), param("k", "h * 2")])
    d = window(p)
    select(d, 0)
    type_row(d, "w", "2.500")
    if press == "enter":
        d._enter_in_fields()
    else:
        getattr(d, press)()
    assert d.msg.cget("text").startswith(message), d.msg.cget("text")
    assert [r["name"] for r in d.rows] == rows
    assert d.rows[0]["expr"] == expr("2.500") and [c[2] for c in cells(d)] == ["2.5", "5"]


def names(p):
    return [r["name"] for r in p["geometry"].get("parameters") or []]


@pytest.mark.parametrize("edit_second", [True, False])
def test_a_second_window_does_not_write_over_the_first(window, edit_second):
    p = design([param("a", "10")])
    first, second = window(p), window(p)
    type_row(first, "b", "2")
    first.add()
    first.ok()
    assert not first.winfo_exists() and names(p) == ["a", "b"]
    if not edit_second:
        second.ok()                     # nothing typed there: the design keeps the first's list
        assert not second.winfo_exists() and names(p) == ["a", "b"]
        return
    type_row(second, "c", "3")
    second.add()
    second.ok()
    assert second.winfo_exists() and names(p) == ["a", "b"]
    assert "changed elsewhere" in second.msg.cget("text")
    second.ok()                         # asked again: its list goes in
    assert not second.winfo_exists() and names(p) == ["a", "c"]


def test_an_undo_after_opening_is_not_written_over_unasked(window):
    p = design([param("a", "10"), param("b", "2")])
    d = window(p)
    p["geometry"]["parameters"] = [param("a", "10")]     # the main window's undo
    select(d, 0)
    d.v_expr.set("12")
    d.change()
    assert not d.apply() and names(p) == ["a"]
    assert d.apply()
    assert [(r["name"], r["expr"]["text"]) for r in p["geometry"]["parameters"]] == [
        ("a", "12"), ("b", "2")]


@pytest.mark.parametrize("undone, uses", [
    (2, {"depth": "a", "width": "c"}),      # both Applies undone: the list it opened on
    (1, {"depth": "b", "width": "c"}),      # the second undone: the first Apply's list
    (0, {"depth": "b", "width": "d"}),      # nothing undone
])
def test_a_list_put_back_after_an_undo_of_its_renames_keeps_the_features_built(
        window, undone, uses):
    """Renames applied, then undone in the main window (its parameters and features as
    they were), then a comment changed in the still open window and its list put in place
    of the undone one: the features kept the old names the list no longer has, and the
    part could not be built."""
    feats = [{"name": "f", "kind": "extrude", "params": {},
              "expr": {"depth": expr("a"), "width": expr("c")}}]
    p = design([param("a", "10"), param("c", "20")], feats)
    d = window(p)
    states = []
    for k, new in ((0, "b"), (1, "d")):
        states.append(copy.deepcopy(p["geometry"]))
        select(d, k)
        d.v_name.set(new)
        d.change()
        assert d.apply()
    if undone:
        p["geometry"].clear()
        p["geometry"].update(copy.deepcopy(states[2 - undone]))
    f = p["geometry"]["features"][0]
    assert {k: e["text"] for k, e in f["expr"].items()} == uses
    select(d, 0)
    d.v_comment.set("plate")
    d.change()
    assert d.apply() is not bool(undone)        # an undo is not written over unasked
    assert d.apply()
    assert names(p) == ["b", "d"] and p["geometry"]["parameters"][0]["comment"] == "plate"
    f = p["geometry"]["features"][0]
    assert {k: e["text"] for k, e in f["expr"].items()} == {"depth": "b", "width": "d"}
    assert f["params"] == {"depth": pytest.approx(0.01), "width": pytest.approx(0.02)}


@pytest.mark.parametrize("edited", [True, False])
def test_a_window_left_open_writes_nothing_into_the_next_project(window, edited):
    # the window of one design, the next project opened (or a new one): Apply refuses
    # there, asked once or twice, and undo states of the same project still apply
    p = design([param("a", "10")])
    d = window(p)
    p["geometry"]["parameters"] = [param("a", "11")]
    d.app.document.session.replace(p)             # an undo: the same study
    if edited:
        type_row(d, "b", "2")
        d.add()
    assert not d.apply() if edited else d.apply()
    other = design()
    d.app.document.session.load(other)
    d.ws.p = other
    type_row(d, "c", "3")
    d.add()
    for _ in range(2):
        assert not d.apply() and other["geometry"].get("parameters") is None
        assert "Another project was opened" in d.msg.cget("text")
    assert d.app.changes == 0
    d.ok()
    assert d.winfo_exists() and other["geometry"].get("parameters") is None


@pytest.mark.parametrize("suppressed, dx, size", [
    (True, 0.08, 0.0032),       # left out, its broken equation stops nothing
    (False, 0.06, 0.0024),      # built, it stops the build there: the plate is not reached
])
def test_a_broken_equation_in_a_feature_before_stops_what_the_build_stops(window, suppressed,
                                                                          dx, size):
    # the fin's parameter was deleted; the plate after it takes the new leg as the build does
    fin = {"name": "Fin", "kind": "box", "op": "add", "suppressed": suppressed,
           "params": {"x": 0.0, "y": 0.0, "z": 0.0, "dx": 0.01, "dy": 0.01, "dz": 0.01},
           "expr": {"dx": expr("gone * 2")}}
    box = {"name": "Plate", "kind": "box", "op": "add",
           "params": {"x": 0.0, "y": 0.0, "z": 0.0, "dx": 0.06, "dy": 0.02, "dz": 0.01},
           "expr": {"dx": expr("leg")}}
    p = design([param("leg", "60")], [fin, box])
    p["mesh"] = {"size": 0.0024}
    d = window(p)
    select(d, 0)
    d.v_expr.set("80")
    d.change()
    assert d.apply()
    assert box["params"]["dx"] == pytest.approx(dx)
    assert p["mesh"]["size"] == pytest.approx(size)
    built = copy.deepcopy(p["geometry"])
    if suppressed:
        from qorvane import geostore
        geostore._apply_parameters(built)
        assert built["features"][1]["params"] == box["params"]   # the part shown agrees
