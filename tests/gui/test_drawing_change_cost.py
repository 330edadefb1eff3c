"""A change in the Drawing workspace of the main window costs what it changes: one
LINE, one undo and one redo on a drawing of 22,000 objects, typed and pressed as keys,
through the window's own change notice and project undo. Counted, not timed (the
times are the drafting bench's): no unchanged record is copied or keyed again, and the
project's undo states, change key and unsaved flag stay exact."""

import copy
import json
import sys
import time

import pytest

from qorvane.gui import _session, prefs, sheetdesk
from qorvane.gui.i18n import tr
from tests.gui.test_drafting_scene import sample_drawing

sys.path.insert(0, "bench")
from bench_drafting import drawing  # noqa: E402

pytestmark = pytest.mark.usefixtures("home")

KEYSYMS = {",": "comma", ".": "period", "-": "minus"}


class Counted(dict):
    """A drafted record that counts the walks over its items (a deep copy and a change
    key each take one)."""

    walks = 0

    def items(self):
        Counted.walks += 1
        return super().items()


def pump(a, n=10):
    for _ in range(n):
        a.root.update()


def typed(widget, text):
    """Type ``text`` and Enter into ``widget`` as key presses."""
    for ch in text:
        widget.focus_force()
        widget.event_generate("<KeyPress>", keysym=KEYSYMS.get(ch, ch))
    widget = widget.focus_get() or widget
    widget.event_generate("<KeyPress>", keysym="Return")


def _model_space(a):
    """The drawing sheet of a new drawing in window ``a``, showing model space."""
    a.new_drawing()
    pump(a)
    a.workspaces.design.cancel_plane()
    pump(a)
    a.switch_workspace("drawing")
    pump(a, 20)
    ds = a.workspaces.design.sheet
    ds.set_space("model")
    pump(a)
    return ds


@pytest.fixture
def sheet(make_app):
    a = make_app()
    a.root.geometry("1600x1000+0+0")
    ds = _model_space(a)
    ents = ds.surface.entities()
    ents.extend(Counted(e) for e in drawing(20_000, 2_000))
    ds.doc["next_id"] = len(ents) + 1
    ds.surface.refit()
    ds.surface.entities_changed()
    pump(a)
    return a, ds


def _state(project):
    return json.dumps(project, sort_keys=True, default=str)


def test_a_line_its_undo_and_redo_walk_no_unchanged_record(sheet):
    a, ds = sheet
    doc = a.document
    ents = ds.surface.entities()
    n = len(ents)
    before = _state(a.project)
    assert doc.snapshot_key == _session._key(a.project)
    c = ds.canvas
    walks = {}

    for name, act in [
            ("line", lambda: [typed(c if k == 0 else ds.cmdline.entry, t) for k, t in
                              enumerate(("l", "10,10", "200,10", "200,150", ""))]),
            ("undo", lambda: (c.focus_force(), c.event_generate("<Control-z>"))),
            ("redo", lambda: (c.focus_force(), c.event_generate("<Control-y>")))]:
        Counted.walks = 0
        act()
        pump(a)
        walks[name] = Counted.walks
        # the window's own change notice took an undo state with the key of the project
        assert doc.snapshot_key == _session._key(a.project)
        assert _state(doc.snapshot) == _state(a.project)
    assert walks == {"line": 0, "undo": 0, "redo": 0}
    lines = [e for e in ds.surface.entities() if e.get("type") == "line"]
    assert len(ds.surface.entities()) == n + 2 and len(lines) == 20_002
    # the project's undo states share the records and hold the drawings they had
    assert all(x is y for x, y in zip(doc.undo_stack[-1]["drawing"]["draft"]["spaces"]
                                      ["model"], ents))
    assert doc.dirty
    after = _state(a.project)
    a.undo()
    pump(a)
    assert _state(a.project) == before
    a.redo()
    pump(a)
    assert _state(a.project) == after
    assert doc.snapshot_key == _session._key(a.project)


def test_the_change_key_is_the_whole_key_text(sheet):
    a, ds = sheet
    p = a.project
    spaces = p["drawing"]["draft"]["spaces"]
    assert _session.study_key(p) == _session._key(p)
    # a swapped record is keyed anew; an equal copy keys as the record it replaced
    k0 = _session.study_key(p)
    spaces["model"][5] = dict(spaces["model"][5], p1=[1.0, 2.0])
    k1 = _session.study_key(p)
    assert k1 != k0 and k1 == _session._key(p)
    spaces["model"][5] = copy.deepcopy(spaces["model"][5])
    assert _session.study_key(p) == k1
    # a text of the project that holds what stands for an entity list in the key
    p["name"] = "\x00entities 0 %s\x00" % _session._MARK_NONCE
    assert _session.study_key(p) == _session._key(p)


@pytest.fixture
def grid(make_app):
    """The main window's Drawing workspace in model space holding the drafting scene
    tests' grid of lines, texts, polylines and a point (ids 1-96), as one change."""
    a = make_app()
    ds = _model_space(a)
    ds.surface.before_change()
    ds.doc["next_id"] = sample_drawing(ds.surface.entities()) + 1
    ds.surface.entities_changed()
    pump(a)
    return a, ds


def test_thirty_mixed_edits_undone_and_redone_in_the_project(grid):
    """The drafting scene's 30 mixed edits in the main window: the project's own undo
    and redo (which share the drafted records) give back every state, and the unsaved
    flag follows the saved state."""
    from tests.gui.test_drafting_scene import _edits

    a, ds = grid
    doc = a.document
    doc.saved_key = doc.snapshot_key      # as if saved here
    doc.dirty = False
    states = [_state(a.project)]
    for step in _edits(ds):
        step()
        pump(a, 2)
        assert not ds.engine.busy
        states.append(_state(a.project))
        assert doc.snapshot_key == _session._key(a.project) and doc.dirty
    assert len(set(states)) == 31
    for k in range(30):
        a.undo()
        pump(a, 2)
        assert _state(a.project) == states[29 - k]
        assert doc.dirty == (k != 29)
    for k in range(30):
        a.redo()
        pump(a, 2)
        assert _state(a.project) == states[k + 1]
        assert doc.snapshot_key == _session._key(a.project)


def test_a_save_while_a_dxf_import_is_taken_in_leaves_nothing_unsaved(make_app, tmp_path,
                                                                    monkeypatch):
    """Ctrl+S while a DXF drawing is being taken in: the file holds the whole drawing, and
    the import's change notice at its end, of a change the file already holds, does not
    mark the window unsaved (the title showed "*" for a study equal to its file)."""
    from bench_drafting import write_dxf
    from qorvane.gui._sheetcanvas import SheetSurface

    monkeypatch.setattr(SheetSurface, "TAKE_IN_SLICE", 0.0)
    path = str(tmp_path / "drawing.dxf")
    write_dxf(path, drawing(900, 100))
    a = make_app()
    ds = _model_space(a)
    sf = ds.surface
    a.document.path = str(tmp_path / "study.qorvane")
    saved = []

    def step():
        if sf._taking is not None and sf._taking["upto"] >= 300 and not saved:
            saved.append(a.document.save())
        if ds._importing is not None:
            a.root.after(1, step)
    ds.import_dxf(path)
    a.root.after(1, step)
    deadline = time.monotonic() + 60
    while ds._importing is not None and time.monotonic() < deadline:
        a.root.update()
    pump(a)
    assert saved == [True] and len(sf.entities()) == 1000
    with open(a.document.path) as f:
        assert len(json.load(f)["drawing"]["draft"]["spaces"]["model"]) == 1000
    assert _session.study_key(a.document.project) == a.document.saved_key
    assert not a.document.dirty and "*" not in a.root.title()


@pytest.mark.parametrize("events, drawn", [
    (("undo",), 0),
    (("undo", "redo"), 96),
    (("theme",), 96),
])
def test_the_drawing_made_again_shows_the_model_space_it_showed(grid, events, drawn):
    """The toolbar's Undo and Redo (and a theme change) make the Drawing workspace again:
    in the model space, it came back on the sheet, where the undone drawing is not seen."""
    a, _ds = grid
    for event in events:
        if event == "theme":
            a.set_theme("dark" if a.settings.get("theme") != "dark" else "light")
        else:
            getattr(a, event)()
        pump(a, 20)
    ds = a.workspaces.design.sheet
    assert a.workspaces.current() == "drawing" and ds.space == "model"
    assert ds.engine.space == "model" and len(ds.surface.entities()) == drawn
    assert ds.canvas.cget("background") == sheetdesk.MODEL_BG


@pytest.mark.parametrize("event, text, redone", [
    ("undo", "old", "new"),        # the text typed is the change taken back
    ("theme", "new", None),        # a settings change makes the window again
    ("new, cancelled", "new", None),
])
def test_a_text_being_edited_in_place_is_kept_when_the_drawing_is_made_again(
        make_app, boxes, event, text, redone):
    # the box over the text went with the workspace made again: the text typed into it was
    # gone without a word (a click elsewhere or Enter keeps it)
    from qorvane.draft import doc as D
    a = make_app()
    a.root.geometry("1600x1000+0+0")
    ds = _model_space(a)
    sf = ds.surface
    sf.before_change()
    D.add(ds.doc, "model", {"type": "text", "p": [50.0, 50.0], "text": "old", "h": 5.0})
    sf.entities_changed()
    sf.refit()
    pump(a)
    x, y = sf.to_screen((51.0, 51.0))
    for _ in range(2):          # a double click
        ds.canvas.event_generate("<ButtonPress-1>", x=int(x), y=int(y))
        ds.canvas.event_generate("<ButtonRelease-1>", x=int(x), y=int(y))
    pump(a)
    box = sf._inplace
    box.delete(0, "end")
    box.insert(0, "new")
    box.focus_force()
    pump(a)
    if event == "undo":
        a.undo()
    elif event == "theme":
        a.set_theme("dark")
        a.live_settings.settle()
    else:
        boxes.answers["askyesnocancel"] = None
        a.new_drawing()
    pump(a, 20)

    def texts():
        return [e.get("text") for e in a.project["drawing"]["draft"]["spaces"]["model"]]
    assert texts() == [text]
    ds = a.workspaces.design.sheet
    assert [e.get("text") for e in ds.surface.entities()] == [text]
    if event.startswith("new"):
        assert boxes.titles("askyesnocancel") == ["Save changes?"]
    if redone is not None:
        a.redo()
        pump(a, 20)
        assert texts() == [redone]


def _keys(widget, text):
    """Type ``text`` into ``widget`` as key presses, without Enter."""
    widget.focus_force()
    for ch in text:
        widget.event_generate("<KeyPress>", keysym=KEYSYMS.get(ch, ch))
        widget.event_generate("<KeyRelease>", keysym=KEYSYMS.get(ch, ch))


def _make_again(a, event):
    """Make the Drawing workspace again as ``event`` does: "mesh ended" (the step shown anew
    as a finished mesh shows it), "theme" (every widget made again), "units" (the settings
    applied) or "preferences" (the theme applied in the Preferences dialog, which keeps the
    keyboard; it is returned, left open)."""
    dialog = None
    if event == "mesh ended":
        a.workspaces.show_step_anew("geometry")
    elif event == "theme":
        a.set_theme("dark")
        a.live_settings.settle()
    elif event == "units":
        a.apply_settings(dict(copy.deepcopy(a.settings), units={"preset": "us", "custom": {}}))
    else:
        a.preferences()
        pump(a)
        dialog = [w for w in a.root.winfo_children() if isinstance(w, prefs.Preferences)][0]
        dialog.focus_force()
        dialog.theme.set(tr(prefs.THEME_LABELS["dark"]))
        dialog.apply()
        a.live_settings.settle()
    pump(a, 20)
    return dialog


@pytest.mark.parametrize("event, running, kept", [
    ("mesh ended", False, "circ"),      # the step shown anew as a finished mesh shows it
    ("theme", False, "circ"),           # every widget made again
    ("units", False, "circ"),
    ("theme", True, ""),                # typed for the LINE the rebuild ends: goes with it
])
def test_a_command_being_typed_is_kept_when_the_drawing_is_made_again(
        make_app, event, running, kept):
    # the command line made again came back empty: what was typed into it was gone
    a = make_app()
    a.root.geometry("1600x1000+0+0")
    ds = _model_space(a)
    if running:
        typed(ds.cmdline.entry, "line")
        typed(ds.cmdline.entry, "10,10")
        pump(a)
        assert ds.engine.busy
        _keys(ds.cmdline.entry, "100,50")
    else:
        _keys(ds.cmdline.entry, "circ")
    pump(a)
    ds.cmdline.entry.icursor(2)
    _make_again(a, event)
    ds = a.workspaces.design.sheet
    assert a.workspaces.current() == "drawing" and ds.space == "model"
    cl = ds.cmdline
    assert cl.var.get() == kept
    if not kept:
        return
    assert cl.entry.index("insert") == 2 and a.root.focus_get() is cl.entry
    cl.entry.icursor("end")
    typed(cl.entry, "le")
    pump(a)
    assert ds.engine.busy and ds.engine.name == "CIRCLE"


@pytest.mark.parametrize("text, downs, event, runs", [
    ("ci", 0, "mesh ended", "CIRCLE"),          # no command of that name: Enter takes the first
    ("dima", 1, "theme", "DIMANGULAR"),         # the second suggestion chosen with Down
    ("ci", 0, "preferences", None),             # the keyboard in Preferences: none over it
])
def test_the_suggestions_for_a_command_being_typed_stay_when_the_drawing_is_made_again(
        make_app, text, downs, event, runs):
    # the line came back without its suggestions: Enter then said the text was no command
    # (or ran the first suggestion, not the one chosen)
    a = make_app()
    a.root.geometry("1600x1000+0+0")
    ds = _model_space(a)
    _keys(ds.cmdline.entry, text)
    for _ in range(downs):
        ds.cmdline.entry.event_generate("<KeyPress>", keysym="Down")
    pump(a)
    assert ds.cmdline.popup is not None
    dialog = _make_again(a, event)
    ds = a.workspaces.design.sheet
    cl = ds.cmdline
    assert cl.var.get() == text
    if runs is None:
        assert cl.popup is None and a.root.focus_get() is not cl.entry
        dialog.destroy()
        return
    assert a.root.focus_get() is cl.entry
    assert cl.popup is not None and cl.popup.winfo_ismapped()
    # over the field, not where a window is first put
    assert abs(cl.popup.winfo_rootx() - cl.entry.winfo_rootx()) <= 2
    assert cl.popup.winfo_rooty() + cl.popup.winfo_height() <= cl.entry.winfo_rooty()
    cl.entry.event_generate("<KeyPress>", keysym="Return")
    pump(a)
    assert ds.engine.busy and ds.engine.name == runs
    assert cl.popup is None


@pytest.mark.parametrize("event, running", [
    ("theme", False),
    ("mesh ended", True),       # the point being typed goes with the LINE; the lines before stay
])
def test_the_lines_entered_are_recalled_after_the_drawing_is_made_again(
        make_app, event, running):
    # Up and Down found nothing after the command line was made again
    a = make_app()
    a.root.geometry("1600x1000+0+0")
    ds = _model_space(a)
    for text in ("line", "10,10", "50,50"):
        typed(ds.cmdline.entry, text)
    if not running:
        typed(ds.cmdline.entry, "")
    else:
        _keys(ds.cmdline.entry, "80")
    pump(a)
    assert ds.engine.busy == running
    _make_again(a, event)
    ds = a.workspaces.design.sheet
    cl = ds.cmdline
    assert cl.var.get() == "" and not ds.engine.busy
    cl.entry.focus_force()
    seen = []
    for _ in range(3):
        cl.entry.event_generate("<KeyPress>", keysym="Up")
        seen.append(cl.var.get())
    assert seen == ["50,50", "10,10", "line"]
    typed(cl.entry, "")
    pump(a)
    assert ds.engine.busy and ds.engine.name == "LINE"
