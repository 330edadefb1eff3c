"""Command search: folding and scores, ranking, collecting from a live window,
help topics from the guides, the field, the list and running a command."""

import tkinter as tk
from types import SimpleNamespace

import pytest

from qorvane.gui import palette
from qorvane.gui.palette import (ROWS, Command, CommandSearch, _elide, _topics, collect, fold,
                                 menu_commands, ranked, score)
from qorvane.gui.widgets import px, setup_style
from tests.gui._tk import pump

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


def cmd(label, path="", help=False, key=""):
    return Command(label, path, lambda: None, help=help, key=key)


# ---------------------------------------------------------------- matching


@pytest.mark.parametrize("text, folded", [
    ("Géométrie", "geometrie"), ("Save as ...", "save as"),
    ("Export results to VTK (ParaView) …", "export results to vtk (paraview)"),
    ("  ﬁle  ", "file"),
])
def test_fold(text, folded):
    assert fold(text) == folded


@pytest.mark.parametrize("label, path, query, expect", [
    ("Generate mesh", "", "gen", 9.87), ("Generate mesh", "", "mesh", 6.87),
    ("Generate mesh", "", "era", 4.87), ("Generate mesh", "", "gm", 5.87),
    ("Generate mesh", "", "gnrt", 2.42), ("Generate mesh", "", "gen mesh", 16.87),
    ("Generate mesh", "", "mesh gen", 16.87), ("Generate mesh", "", "mesh x", 0.0),
    ("Generate mesh", "", "GEN", 9.87), ("Géométrie", "", "geometrie", 9.91),
    ("Save", "", "save", 9.96), ("Save as ...", "", "save", 9.93), ("Save", "", "as", 0.0),
    ("Save as ...", "File", "file", 0.0), ("Save as ...", "File", "file save", 12.43),
    ("Save", "File", "file save", 12.46),
    ("Export results to VTK (ParaView) ...", "", "ertvp", 5.68),
    ("Export results to VTK (ParaView) ...", "", "para", 6.68),
    ("Anything", "", "   ", 1.0),
])
def test_score(label, path, query, expect):
    assert score(cmd(label, path), query) == pytest.approx(expect, abs=1e-9)


def test_letters_in_order_floor_and_zero_score():
    label = "a" + "x" * 17 + "b"                     # 17 gaps: the floor
    assert score(cmd(label), "ab") == pytest.approx(0.5 - 0.01 * len(label))
    label16 = "a" + "x" * 16 + "b"
    assert score(cmd(label16), "ab") == pytest.approx(0.6 - 0.01 * len(label16))
    assert ranked([cmd("a" + "x" * 48 + "b")], "ab") == []          # 50 characters: 0
    assert len(ranked([cmd("a" + "x" * 47 + "b")], "ab")) == 1


def test_ranking_of_commands_and_help():
    c1, c2 = cmd("Generate mesh"), cmd("Show mesh quality")
    h = cmd("Generate mesh", help=True)
    assert [c for _, c in ranked([h, c2, c1], "gen")] == [c1, h]
    assert ranked([h], "g") == []
    everything = ranked([c1, h, c2], "...")
    assert [c for _, c in everything] == [c1, c2, h] and everything[-1][0] == pytest.approx(0.3)
    assert [c for _, c in ranked([c1, h, c2], "")] == [c1, c2]
    assert 0.8 * 9.87 - 0.5 < 7.5


def test_keys_and_words():
    c = Command("Save", "File", lambda: None, words="ignored")
    assert c.key == "File|Save" and c.words == "save file"
    assert Command("Save", "File", lambda: None, key="k").key == "k"


# -------------------------------------------------------------- collection


class App:
    def __init__(self, root, theme=None):
        self.root = root
        self.settings = {} if theme is None else {"theme": theme}
        self.ribbon_contexts = SimpleNamespace(context=SimpleNamespace(entries=[]))
        self.icons = None
        self.themes = []
        self.logged = []
        self.live_settings = SimpleNamespace(set_theme=self.themes.append)
        self.help = SimpleNamespace(show_shortcuts=lambda: None, show_doc=self.show_doc)

    def show_doc(self, name, title, find):
        self.doc = (name, title, find)

    def log(self, msg, tag=None):
        self.logged.append((msg, tag))


@pytest.fixture
def menubar(root):
    bar = tk.Menu(root)
    file = tk.Menu(bar, tearoff=1)
    bar.add_cascade(label="File", menu=file)
    ran = []
    file.add_command(label="Save", accelerator="Ctrl+S", command=lambda: ran.append("save"))
    file.add_command(label="Greyed", state="disabled")
    file.add_separator()
    export = tk.Menu(file, tearoff=0)
    file.add_cascade(label="Export", menu=export, state="disabled")
    export.add_command(label="Export mesh (Gmsh or VTK) ...")
    dyn = tk.Menu(bar, tearoff=0)
    dyn.configure(postcommand=lambda: (dyn.delete(0, "end"), dyn.add_command(label="Recent a")))
    bar.add_cascade(label="Open recent", menu=dyn)
    file.add_command(label="  ")
    root.configure(menu=bar)
    yield SimpleNamespace(bar=bar, ran=ran)
    root.configure(menu="")
    bar.destroy()


def test_menu_walk(root, menubar):
    out = []
    menu_commands(root, menubar.bar, [], out)
    rows = [(c.label, c.path, c.key, c.accel, c.icon) for c in out]
    assert rows == [("Save", "File", "File|Save", "Ctrl+S", "save"),
                    ("Export mesh (Gmsh or VTK) ...", "File > Export",
                     "File > Export|Export mesh (Gmsh or VTK) ...", "", "export"),
                    ("Recent a", "Open recent", "Open recent|Recent a", "", None)]
    out[0].run()
    assert menubar.ran == ["save"]


@pytest.mark.parametrize("theme, offered", [("dark", ["light", "contrast"]), (None, ["light", "contrast"]),
                                            ("light", ["dark", "contrast"]),
                                            ("odd", ["light", "dark", "contrast"])])
def test_collect_order_themes_and_ribbon(root, monkeypatch, theme, offered):
    app = App(root, theme)
    app.ribbon_contexts.context.entries = [("mesh", "Generate mesh", "mesh", lambda: None, ""),
                                       ("persp", "Perspective", "persp", lambda: None, "View")]
    monkeypatch.setattr(palette, "help_topics", lambda a: [cmd("Topic", help=True)])
    out = collect(app)
    assert [(c.path, c.key) for c in out[:2]] == [("Toolbar", "tool|mesh"),
                                                 ("Toolbar > View", "tool|persp")]
    assert [c.key for c in out[2:-1]] == ["theme|" + t for t in offered]
    out[2].run()
    assert app.themes == [offered[0]] and out[-1].label == "Topic"

    def broken(a):
        raise RuntimeError("no guides")
    monkeypatch.setattr(palette, "help_topics", broken)
    assert collect(app)[-1].key.startswith("theme|")


GUIDE = """# Guide
intro **Not a section title** here
## 3. Results
| Ability | Notes |
|---|---|
| :---: | --- |
| `Mesh` **quality** | yes |
- **Boundary layers.** More text
**ab** too short
```
## Hidden
| Hidden row | x |
```
### Deeper
 | indented | row |
"""


def test_topics_of_a_guide(monkeypatch):
    from qorvane import docs
    monkeypatch.setattr(docs, "_read", lambda name: GUIDE)
    assert _topics("CAPABILITIES.md") == [
        ("Results", "", "## 3. Results"),
        ("Mesh quality", "3. Results", " `Mesh` **quality** "),
        ("Boundary layers", "3. Results", "**Boundary layers"),
    ]


def test_help_topic_records(root, monkeypatch):
    from qorvane import docs
    from qorvane.gui import _commandtable, _keytexts
    monkeypatch.setattr(docs, "_read", lambda name: GUIDE if name == "CAPABILITIES.md" else "")
    monkeypatch.setattr(_commandtable, "SHORTCUTS", [("View", [("F, Home", "Fit the view")])])
    monkeypatch.setattr(_keytexts, "keys", lambda t: t.replace("Ctrl", "Strg"))
    app = App(root)
    topics = palette.help_topics(app)
    assert topics[0].key == "help|key|Fit the view" and topics[0].accel == "F, Home"
    guide = [t for t in topics if t.key.startswith("help|CAPABILITIES.md")]
    assert guide[0].path == "Help > Abilities and results"
    assert guide[1].path == "Help > Abilities and results > Results"
    assert guide[0].key == "help|CAPABILITIES.md|## 3. Results"
    guide[1].run()
    assert app.doc == ("CAPABILITIES.md", "Abilities and results", " `Mesh` **quality** ")
    assert all(t.help for t in topics)


# -------------------------------------------------------------- the field


@pytest.fixture
def search(root):
    setup_style(root)
    frame = tk.Frame(root)
    frame.pack()
    app = App(root)
    s = CommandSearch(app, frame)
    s.frame.pack()
    pump(root)
    yield s
    s.close()
    frame.destroy()


def test_field_at_rest(search):
    s = search
    assert s.query() == "" and s.hint_on and s.var.get() == "Search commands and help  Ctrl+K"
    assert px(210) <= s._width() <= px(340)
    key = s._pill_key
    s._layout()
    assert s._pill_key is key
    s.set_compact(3)
    assert s.var.get() == "Search" and s._width() == px(104)
    s.set_compact(9)
    assert s._width() == px(96)


def test_hint_does_not_touch_typed_text(search):
    s = search
    s._hint(False)
    s.var.set("  gen ")
    s._hint(True)
    assert s.var.get() == "  gen " and not s.hint_on and s.query() == "  gen "


def commands(n):
    return [cmd(f"Command {k}", key=f"k{k}") for k in range(n)]


def open_with(s, monkeypatch, records):
    monkeypatch.setattr(palette, "collect", lambda app: list(records))
    s.focus()


def test_recent_first_with_nothing_typed(search, monkeypatch):
    s = search
    recs = commands(4) + [cmd("Help topic", help=True, key="hk")]
    s.app.settings["palette_recent"] = ["hk", "gone", "k2"]
    open_with(s, monkeypatch, recs)
    assert [c.key for c in s.shown] == ["hk", "k2", "k0", "k1", "k3"]
    s.var.set("command 3")
    assert s.shown[0].key == "k3" and s.sel == 0


def test_moving_and_wheel(search, monkeypatch):
    s = search
    open_with(s, monkeypatch, commands(20))
    s.move(ROWS)
    assert (s.sel, s.top) == (9, 1)
    s.move(-ROWS)
    assert (s.sel, s.top) == (0, 0)
    s.move(-1)
    assert s.sel == 0
    for _ in range(15):
        s._wheel(SimpleNamespace(num=5, delta=0))
    assert s.top == 11 and s.sel == 11
    s._wheel(SimpleNamespace(delta=120))
    assert s.top == 10
    s.top = 3
    assert s._row_at(px(6)) == 3 and s._row_at(px(6) - 1) is None
    assert s._row_at(px(6) + ROWS * px(40)) is None


def test_list_geometry_and_empty_message(search, monkeypatch, root):
    s = search
    open_with(s, monkeypatch, commands(20))
    pump(root)
    assert s.pop.winfo_height() == ROWS * px(40) + px(12) + 2
    assert s.pop.winfo_width() == max(s.frame.winfo_width(), px(440))
    s.var.set("zzzz")
    pump(root)
    texts = [s.canvas.itemcget(i, "text") for i in s.canvas.find_all()
             if s.canvas.type(i) == "text"]
    assert texts == ["No command matches"]
    assert s.pop.winfo_height() == px(40) + px(12) + 2
    assert s.run_selected() == "break" and s.pop is not None


def test_running_records_recent_and_logs_tk_errors(search, monkeypatch, root):
    s = search
    ran = []

    def boom():
        raise tk.TclError("bad window")

    recs = [Command("Generate mesh", "", lambda: ran.append(1), key="gen"),
            Command("Broken", "", boom, key="broken")]
    s.app.settings["palette_recent"] = ["a", "b", "c", "gen", "d", "e"]
    open_with(s, monkeypatch, recs)
    s.var.set("gen")
    s.run_selected()
    assert s.pop is None and ran == []
    assert s.app.settings["palette_recent"] == ["gen", "a", "b", "c", "d", "e"]
    pump(root, 0.08)
    assert ran == [1]
    open_with(s, monkeypatch, recs)
    s.var.set("broken")
    s.run_selected()
    pump(root, 0.08)
    assert s.app.settings["palette_recent"][:2] == ["broken", "gen"]
    assert len(s.app.settings["palette_recent"]) == 6
    assert s.app.logged == [("Could not run 'Broken': bad window", "err")]


@pytest.mark.parametrize("room, text", [(50, "abcd..."), (10, "..."), (1000, "abcdefghij")])
def test_elide(room, text):
    font = SimpleNamespace(measure=lambda t: 7 * len(t))
    assert _elide("abcdefghij", font, room) == text
    assert _elide("ab    cdefghij", font, 8 * 7) == "ab..."


def test_escape_closes_and_stale_focus_in_is_ignored(private_root, monkeypatch):
    root = private_root
    setup_style(root)
    app = App(root)
    s = CommandSearch(app, root)
    s.frame.pack()
    pump(root)
    open_with(s, monkeypatch, commands(3))
    pump(root)
    assert s.pop is not None and s.focused
    s.entry.focus_force()
    pump(root)
    s.entry.event_generate("<Escape>")
    assert s.pop is None and s.hint_on
    s._focus_event()                     # within 0.5 s of the close
    assert s.pop is None
    s.close()
    s.frame.destroy()


def test_cascade_back_to_its_own_menu_is_walked_once(root):
    """Menus that lead back to one on the path end the walk there; a menu reached twice
    by separate paths is listed under both."""
    bar = tk.Menu(root)
    a, b, shared = tk.Menu(bar, tearoff=0), tk.Menu(bar, tearoff=0), tk.Menu(bar, tearoff=0)
    bar.add_cascade(label="A", menu=a)
    a.add_command(label="One")
    a.add_cascade(label="Again", menu=a)
    a.add_cascade(label="B", menu=b)
    b.add_command(label="Two")
    b.add_cascade(label="Up", menu=bar)
    shared.add_command(label="Three")
    a.add_cascade(label="S", menu=shared)
    b.add_cascade(label="S", menu=shared)
    out = []
    menu_commands(root, bar, [], out)
    assert [(c.label, c.path) for c in out] == [
        ("One", "A"), ("Two", "A > B"), ("Three", "A > B > S"), ("Three", "A > S")]
    bar.destroy()
