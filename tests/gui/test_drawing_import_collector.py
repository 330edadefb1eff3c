"""A DXF import in the main window's Drawing workspace and the garbage collector: no
collection runs from the read to the change notice, what the import made stays out of
later collections while the drawing is open, and a drawing closed after imports, a
command, its undo and redo, a save and a reopening is freed, the collector as it was.
Everything is typed and pressed as keys in the window, with its own change notice."""

import copy
import gc
import sys
import time
import tracemalloc
import weakref

import pytest

from qorvane.gui import _background, start
from qorvane.gui import project as P
from tests.gui.test_drawing_change_cost import _model_space, pump, typed

sys.path.insert(0, "bench")
from bench_drafting import drawing, write_dxf  # noqa: E402

pytestmark = pytest.mark.usefixtures("home")


@pytest.fixture
def collector():
    """The collector with nothing frozen and no sheet of an earlier test waited for, and
    as it was after the test."""
    gc.unfreeze()
    assert gc.isenabled() and not _background._held
    _background._kept, _background._refreeze = None, False
    _background._keep_after = False
    _background._closing.clear()
    yield
    gc.unfreeze()
    gc.enable()


@pytest.fixture
def win(make_app, boxes, collector):
    """The main window showing the model space of a new drawing, and its dialogs' answers
    (the sheet is the window's to keep or drop: ``_sheet``)."""
    a = make_app()
    a.root.geometry("1600x1000+0+0")
    _model_space(a)
    return a, boxes


def _sheet(a):
    return a.workspaces.design.sheet


def _ctrl(a, keysym):
    """Ctrl+``keysym`` pressed on the canvas of the sheet shown."""
    c = _sheet(a).canvas
    c.focus_force()
    c.event_generate("<KeyPress>", keysym=keysym, state=4)
    del c
    pump(a)


def _settled(a, seconds=10.0):
    """Keep the window going until the collector has taken back what closed sheets kept."""
    t0 = time.monotonic()
    while (_background._closing or _background._refreeze) and time.monotonic() - t0 < seconds:
        a.root.update()
        time.sleep(0.01)
    pump(a)


def _dxfin(a, boxes, path, timeout=120.0):
    """DXFIN typed in the command line, the file dialog answered with ``path`` (or by
    calling it); the window kept going until the drawing is in."""
    boxes.answers["askopenfilename"] = path if callable(path) else str(path)
    boxes.calls.clear()
    ds = _sheet(a)
    typed(ds.canvas, "dxfin")
    t0 = time.monotonic()
    while (not any(c[0] == "askopenfilename" for c in boxes.calls)
           or ds._importing is not None):
        assert time.monotonic() - t0 < timeout
        a.root.update()
        time.sleep(0.002)
    pump(a)


def _model(a):
    return _sheet(a).surface.entities()


def test_an_import_runs_no_collection_and_keeps_what_it_made_out_of_later_ones(win, tmp_path):
    a, boxes = win
    path = tmp_path / "plan.dxf"
    write_dxf(path, drawing(2700, 300))
    frozen = gc.get_freeze_count()
    runs, asked = [], []

    def seen(phase, info):
        # from the file's choice until the hold ends with the change notice (the window's
        # own collections after it, more of them on a busy machine, are not the import's)
        if phase == "start" and asked and (_sheet(a)._importing is not None
                                           or _background._held):
            runs.append(info["generation"])

    def answer(*args, **kw):
        # collections while the window took the typing (more of them on a busy machine)
        # are not the import's: counted from the file's choice, the young generation empty
        gc.collect()
        asked.append(True)
        return str(path)
    gc.callbacks.append(seen)
    try:
        _dxfin(a, boxes, answer)
    finally:
        gc.callbacks.remove(seen)
    assert len(_model(a)) == 3000
    # the young collection of the read's start on the Tk thread, and none after it
    assert runs == [1]
    assert gc.isenabled() and not _background._held
    # the records, their pieces, boxes and canvas items' bookkeeping are out of the walks
    assert gc.get_freeze_count() - frozen > 3 * 3000


def _keys(a, steps):
    """Type the command line ``steps`` into the sheet shown (the first on its canvas)."""
    ds = _sheet(a)
    for k, t in enumerate(steps):
        typed(ds.canvas if k == 0 else ds.cmdline.entry, t)
    pump(a)


def _sheet_refs(a):
    """Weak references to the sheet shown, its surface and its drawn scene."""
    ds = _sheet(a)
    return [weakref.ref(x) for x in (ds, ds.surface, ds.canvas.scene("own"))]


@pytest.mark.parametrize("start_up_frozen", [False, True])
def test_a_drawing_imported_twice_edited_saved_and_reopened_then_closed(win, tmp_path,
                                                                       start_up_frozen):
    a, boxes = win
    if start_up_frozen:
        start._freeze_start_up()
    frozen = gc.get_freeze_count()
    path = tmp_path / "plan.dxf"
    write_dxf(path, drawing(450, 50))
    _dxfin(a, boxes, path)
    assert len(_model(a)) == 500 and gc.get_freeze_count() > frozen
    _keys(a, ("l", "10,10", "200,10", "200,150", ""))
    assert len(_model(a)) == 502
    _ctrl(a, "z")
    assert len(_model(a)) == 500
    _ctrl(a, "y")
    drawn = [dict(e) for e in _model(a)]
    assert len(drawn) == 502 and drawn[-1]["type"] == "line"
    # saved and opened again: the drawing as it was
    boxes.answers["asksaveasfilename"] = str(tmp_path / "plan.qorvane")
    _ctrl(a, "s")
    assert a.document.path == str(tmp_path / "plan.qorvane")
    boxes.answers["askopenfilename"] = a.document.path
    sheets = _sheet_refs(a)
    _ctrl(a, "o")
    a.switch_workspace("drawing")
    pump(a, 20)
    _sheet(a).set_space("model")
    pump(a)
    assert _model(a) == drawn
    # a second import over the first, then the drawing closed: a new one in its place
    _dxfin(a, boxes, path)
    assert len(_model(a)) == 1002 and _model(a)[:502] == drawn
    sheets += _sheet_refs(a)
    a.new_drawing()
    _settled(a)
    assert [r() for r in sheets] == [None] * 6
    assert gc.isenabled() and not _background._held and _background._kept is None
    assert not _background._refreeze
    if start_up_frozen:
        assert gc.get_freeze_count() > 0
    else:
        assert gc.get_freeze_count() == 0


def test_a_closed_drawing_of_22000_imported_objects_is_freed(win, tmp_path):
    a, boxes = win
    path = tmp_path / "plan.dxf"
    write_dxf(path, drawing(20_000, 2_000))
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        _dxfin(a, boxes, path)
        assert len(_model(a)) == 22_000
        held = tracemalloc.get_traced_memory()[0] - before
        a.new_drawing()
        _settled(a)
        left = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert held > 20e6
    assert left < 0.05 * held


def _walked(objs):
    """How many of ``objs`` a full collection would walk (those in no frozen generation)."""
    walked = {id(o) for o in gc.get_objects()}
    return sum(id(o) in walked for o in objs)


def _open_with_drawing(a, boxes, path, ents):
    """Ctrl+O of a project file ``path`` holding ``ents`` in its model space, shown in the
    Drawing workspace's model space."""
    p = copy.deepcopy(a.document.project)
    p["drawing"]["draft"]["spaces"]["model"] = ents
    p["drawing"]["draft"]["next_id"] = len(ents) + 1
    P.save(p, str(path))
    _open_shown(a, boxes, path)


def _open_shown(a, boxes, path):
    """Ctrl+O of the project file ``path``, shown in the Drawing workspace's model space."""
    boxes.answers["askopenfilename"] = str(path)
    _ctrl(a, "o")
    a.switch_workspace("drawing")
    pump(a, 20)
    _sheet(a).set_space("model")
    pump(a, 20)
    _settled(a)
    assert a.document.path == str(path), boxes.calls


def test_a_small_drawing_opened_and_made_again_keeps_nothing(win, tmp_path):
    # walked in a few ms: no keep, so that its sheet's close costs no full collection
    a, boxes = win
    _open_with_drawing(a, boxes, tmp_path / "plan.qorvane", drawing(900, 100))
    _keys(a, ("l", "10,10", "200,10", ""))
    a.undo()
    pump(a, 20)
    assert len(_model(a)) == 1000 and _background._kept is None
    assert gc.get_freeze_count() == 0


@pytest.mark.parametrize("then", ["new drawing", "another project"])
def test_a_large_drawing_opened_with_its_project_stays_out_of_the_walks_until_closed(
        win, tmp_path, then):
    a, boxes = win
    start._freeze_start_up()
    # a project holding a large drawing in its model space, as a save writes it
    p = copy.deepcopy(a.document.project)
    p["drawing"]["draft"]["spaces"]["model"] = drawing(9000, 1000)
    p["drawing"]["draft"]["next_id"] = 10_001
    P.save(p, str(tmp_path / "plan.qorvane"))
    small = copy.deepcopy(a.document.project)
    P.save(small, str(tmp_path / "other.qorvane"))
    del p
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        _open_shown(a, boxes, tmp_path / "plan.qorvane")
        recs = _model(a)
        assert len(recs) == 10_000
        held = tracemalloc.get_traced_memory()[0] - before
        # the records, their points and the scene's pieces made of them: none walked
        points = [e["p1"] for e in recs if e["type"] == "line"]
        pieces = list(_sheet(a).canvas.scene("own")._cache.values())
        assert len(pieces) == 10_000
        assert (_walked(recs), _walked(points), _walked(pieces)) == (0, 0, 0)
        # and a redraw (a resize asks for one) keeps it so
        _sheet(a).surface.draw()
        pump(a, 20)
        assert _walked(recs) == 0
        sheets = _sheet_refs(a)
        del recs, points, pieces
        if then == "new drawing":
            a.new_drawing()
        else:
            boxes.answers["askopenfilename"] = str(tmp_path / "other.qorvane")
            _ctrl(a, "o")
            a.switch_workspace("drawing")
            pump(a, 20)
        _settled(a)
        left = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert [r() for r in sheets] == [None] * 3
    assert gc.isenabled() and not _background._held and not _background._refreeze
    assert gc.get_freeze_count() > 0
    assert held > 5e6 and left < 0.25 * held


def test_a_large_drawing_undone_twice_at_once_stays_out_of_the_walks(win, tmp_path):
    # two undos taken before an idle turn (Ctrl+Z pressed again while the first one
    # runs) close two sheets; the drawing shown last and the start-up's freeze stay kept
    a, boxes = win
    start._freeze_start_up()
    _open_with_drawing(a, boxes, tmp_path / "plan.qorvane", drawing(9000, 1000))
    _keys(a, ("l", "10,10", "200,10", ""))
    _keys(a, ("l", "10,20", "200,20", ""))
    _settled(a)
    a.undo()
    a.undo()
    pump(a, 20)
    _settled(a)
    recs = _model(a)
    assert len(recs) == 10_000 and _walked(recs) == 0
    assert gc.get_freeze_count() > 0 and not _background._closing
    assert gc.isenabled() and not _background._held
