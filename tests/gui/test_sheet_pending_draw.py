"""The Drawing workspace of the main window while a full redraw of a large drawing (50,000
drafted lines on the bracket example's sheet) is still being made in slices: what the
window does meanwhile, by real events where a user makes them, ends as a redraw made at
once would, and nothing reaches Tk's callback reporter, also when the sheet goes."""

import ezdxf
import pytest

from qorvane.gui.templates import TEMPLATES
from tests.gui import _appwin
from tests.gui import test_random_sessions as _sessions
from tests.gui.test_random_sessions import _pump

from .test_drafting_scene import look, same

boxes, home = _appwin.boxes, _appwin.home  # the fixtures of the window tests
window = _sessions.window  # the window as the launcher starts it, Tk's errors collected

LINES = 50_000


def _drawing(app):
    app.examples.open_template(next(i for i, t in enumerate(TEMPLATES)
                                    if t[0].startswith("Angle bracket from the design")))
    assert _pump(app.root, lambda: app.mesh is not None and not app.meshing, 300)
    app.switch_workspace("drawing")
    ws = app.panel.ws

    def laid_out():
        ds = getattr(ws, "sheet", None)
        return ds is not None and ds.sheet is not None and not ds.surface.busy
    assert _pump(app.root, laid_out, 300)
    ds = ws.sheet
    ents = ds.surface.entities()
    for i in range(LINES):
        x, y = 10 + (i % 400) * 1.0, 10 + (i // 400) * 2.2
        ents.append({"id": i + 1, "type": "line", "p1": [x, y], "p2": [x + 0.8, y + 1.0],
                     "layer": "0"})
    ds.doc["next_id"] = LINES + 1
    ds.surface.reindex()
    ds.surface.draw()
    _finish(app, ds)
    return ds


def _scene(ds):
    return ds.canvas.scene("own")


def _finish(app, ds):
    assert _pump(app.root, lambda: not _scene(ds).pending and ds.surface._redraw_job is None,
                 120)
    _pump(app.root, lambda: False, 0.05)


def _pending_draw(app, ds):
    # Tk's idle work only (the repaint, the next slice asked for): a whole update runs the
    # slices' 1 ms timers too, which on a quiet machine can make the whole draw in it
    ds.surface.draw()
    app.root.update_idletasks()
    assert _scene(ds).pending


def _fresh(ds, monkeypatch):
    """The look of a full redraw made at once."""
    scene = _scene(ds)
    with monkeypatch.context() as m:
        m.setattr(type(scene), "DRAW_SLICE", 100.0)
        ds.surface.draw()
    assert not scene.pending
    return look(ds)


_clock = [1000]


def _click_at(app, ds, q, shift=False):
    c = ds.canvas
    x, y = (int(round(v)) for v in c.to_screen(q))
    state = 1 if shift else 0
    _clock[0] += 1000       # presses far enough apart to be no double click
    c.event_generate("<Motion>", x=x, y=y, state=state)
    c.event_generate("<ButtonPress-1>", x=x, y=y, state=state, time=_clock[0])
    c.event_generate("<ButtonRelease-1>", x=x, y=y, state=state, time=_clock[0] + 50)
    app.root.update()


def _zoom_extents(app, ds):
    ds.surface.zoom_extents()


def _layer_off(app, ds):
    sf = ds.surface
    sf.before_change()
    next(L for L in ds.doc["layers"] if L["name"] == "0")["on"] = False
    sf.layers_changed()


def _undo(app, ds):
    ds.canvas.focus_force()
    app.root.update()
    ds.canvas.event_generate("<Control-z>")
    app.root.update()


def _space(app, ds):
    ds.set_space("model")
    app.root.update()
    ds.set_space("sheet")


def _wheel_out(app, ds):
    c = ds.canvas
    c.event_generate("<Motion>", x=400, y=300)
    c.event_generate("<Button-5>", x=400, y=300)
    # the view's refresh 140 ms later makes the rest in slices too: the window answers (on a
    # quiet machine the slices may all be made by the time the refresh has run)
    assert _pump(app.root, lambda: ds.surface._redraw_job is None, 10)


def _pick_undrawn(app, ds):
    # the last line of the list is made last
    assert "e%d" % LINES not in {t for i in ds.canvas.find_withtag("own")
                                 for t in ds.canvas.gettags(i)}
    e = ds.surface.find(LINES)
    _click_at(app, ds, [(a + b) / 2 for a, b in zip(e["p1"], e["p2"])])
    assert list(ds.engine.selection) == [LINES]


def _key(app, ds, seq):
    ds.canvas.focus_force()
    app.root.update()
    ds.canvas.event_generate(seq)
    app.root.update()


def _delete_undrawn(app, ds):
    _pick_undrawn(app, ds)
    _key(app, ds, "<Delete>")
    assert ds.surface.find(LINES) is None


def _new_line(app, ds):
    # typed at the command line while the slices are made: it shows, once
    for text in ("LINE", "5,5", "@0,150", ""):
        ds.surface.submit(text)
    app.root.update()
    assert ds.surface.find(LINES + 1)["type"] == "line"


def _window_select(app, ds):
    c = ds.canvas
    # from the empty margin right of the lines, leftwards: what the window touches
    (x0, y0), (x1, y1) = (c.to_screen(q) for q in ((416.0, 4.0), (380.0, 20.0)))
    _clock[0] += 1000
    c.event_generate("<Motion>", x=int(x0), y=int(y0))
    c.event_generate("<ButtonPress-1>", x=int(x0), y=int(y0), time=_clock[0])
    for k in range(1, 6):
        c.event_generate("<B1-Motion>", x=int(x0 + (x1 - x0) * k / 5),
                         y=int(y0 + (y1 - y0) * k / 5), state=256)
    c.event_generate("<ButtonRelease-1>", x=int(x1), y=int(y1), time=_clock[0] + 300)
    app.root.update()
    assert len(ds.engine.selection) > 100


def _layer_colour(app, ds):
    sf = ds.surface
    sf.before_change()
    next(L for L in ds.doc["layers"] if L["name"] == "0")["colour"] = 1
    sf.layers_changed()


def _redo(app, ds):
    _undo(app, ds)
    _finish(app, ds)
    _pending_draw(app, ds)
    _key(app, ds, "<Control-y>")


def _resize(app, ds):
    w, h = app.root.winfo_width(), app.root.winfo_height()
    app.root.geometry("%dx%d" % (w - 200, h - 120))
    app.root.update()


@pytest.mark.parametrize("between", [_zoom_extents, _wheel_out, _layer_off, _undo, _space,
                                     _pick_undrawn, _delete_undrawn, _new_line,
                                     _window_select, _layer_colour, _redo, _resize])
def test_what_the_window_does_meanwhile_ends_as_a_redraw_at_once(window, monkeypatch,
                                                                 between):
    app = window
    ds = _drawing(app)
    sf = ds.surface
    sf.before_change()          # something to undo: the line of id 7 taken away
    ents = sf.entities()
    del ents[next(k for k, e in enumerate(ents) if e["id"] == 7)]
    sf.entities_changed()
    _finish(app, ds)
    _pending_draw(app, ds)
    between(app, ds)
    _finish(app, ds)
    kept = look(ds)
    assert not app.caught
    selection = [i for i in ds.canvas.find_withtag("selection")]
    fresh = _fresh(ds, monkeypatch)
    assert same(kept, fresh)
    assert len(ds.canvas.find_withtag("selection")) == len(selection)
    on = next(L for L in ds.doc["layers"] if L["name"] == "0").get("on", True)
    assert (len(kept) > 1000) == on


def _dxf_lines(path):
    return len([e for e in ezdxf.readfile(path).modelspace() if e.dxftype() == "LINE"])


def _svg_lines(path):
    import xml.etree.ElementTree as ET
    # each drafted line is one path of the picture (the sheet's frame and views add more)
    return sum(1 for el in ET.parse(path).iter() if el.tag.rsplit("}", 1)[-1] == "path")


@pytest.mark.parametrize("ext, count", [(".dxf", _dxf_lines), (".svg", _svg_lines)])
def test_an_export_meanwhile_writes_the_whole_drawing(window, tmp_path, boxes, ext, count):
    app = window
    ds = _drawing(app)
    path = str(tmp_path / ("sheet" + ext))
    boxes.answers["asksaveasfilename"] = lambda *a, **k: path
    _pending_draw(app, ds)
    ds.export(ext)
    assert _pump(app.root, lambda: ds._saving is None, 120)
    _finish(app, ds)
    assert not app.caught
    assert count(path) >= LINES


@pytest.mark.parametrize("leave", ["design workspace", "another example", "new drawing"])
def test_leaving_the_drawing_meanwhile_stops_the_slices_quietly(window, leave):
    app = window
    ds = _drawing(app)
    scene = _scene(ds)
    _pending_draw(app, ds)
    if leave == "design workspace":
        app.switch_workspace("design")
    elif leave == "another example":
        app.examples.open_template(next(i for i, t in enumerate(TEMPLATES)
                                        if t[0].startswith("Heat sink")))
    else:
        app.new_drawing()
    _pump(app.root, lambda: False, 1.0)
    assert not app.caught
    assert not scene.pending or not ds.winfo_exists()
