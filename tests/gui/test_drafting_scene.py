"""The Drawing workspace's retained drawing on the real drafting canvas: pans and zooms
keep the canvas items, a change makes only the items of what changed, undo snapshots
share the records, and a large addition is handed over in slices."""

import _tkinter
import json
import math
import time

import numpy as np
import pytest

from qorvane.draft import doc as Doc
from qorvane.draft import dxf
from qorvane.draft import plot as real_plot
from qorvane.gui import drafting as real_drafting
from qorvane.gui import widgets

from . import _sheet_stand_in as S
from . import test_sheetdesk as _sheetdesk_tests
from .test_sheetdesk import imported

pytestmark = pytest.mark.usefixtures("_restore_widget_state")

# The sheet desk tests' fixtures, asked for by name here.
make, r12, styled = _sheetdesk_tests.make, _sheetdesk_tests.r12, _sheetdesk_tests.styled



def sample_drawing(ents):
    """Append 96 records on a 12 x 8 grid to ``ents`` (lines, texts of one and two lines,
    polylines and a point, on four layers) with ids 1 to 96; returns the last id."""
    k = 0
    for i in range(12):
        for j in range(8):
            k += 1
            x, y = 10.0 * i, 10.0 * j
            if (i + j) % 5 == 0:
                e = {"type": "text", "p": [x, y], "text": "T%d" % k if k % 3 else "A\nB",
                     "h": 2.5, "layer": "Text"}
            elif (i + j) % 7 == 0:
                e = {"type": "pline", "pts": [[x, y], [x + 6, y], [x + 6, y + 4]],
                     "layer": "Hidden"}
            elif k == 40:
                e = {"type": "point", "p": [x, y], "layer": "0"}
            else:
                e = {"type": "line", "p1": [x, y], "p2": [x + 7, y + 5], "layer": "Outlines"}
            e["id"] = k
            ents.append(e)
    return k

@pytest.fixture
def ws(root, monkeypatch):  # noqa: F811
    """The stand-in workspace with the real surface on the real drafting canvas, in
    model space, holding a grid of lines, texts of one and of two lines, dashed
    polylines and a point (id 40), drawn once."""
    root.geometry("900x640+0+0")
    widgets.PX["f"] = 1.0
    monkeypatch.setattr(S, "DRAFTING", real_drafting)
    monkeypatch.setattr(S, "PLOT", real_plot)
    w = S.StandInSheet(root, S.App(root))
    w.pack(fill="both", expand=True)
    root.update()
    w.canvas.unbind("<Configure>")
    w.space = w.engine.space = "model"
    w.doc["next_id"] = sample_drawing(w.surface.entities()) + 1
    w.canvas.s, w.canvas.ox, w.canvas.oy = 4.0, 20.0, 600.0
    w.surface._fitted = ("model", "")
    w.surface.reindex()
    w.surface.draw()
    yield w
    w.destroy()


def flush(ws):
    """Run the redraw the surface asked for, at once."""
    sf = ws.surface
    if sf._redraw_job is not None:
        ws.after_cancel(sf._redraw_job)
        if getattr(sf, "_redraw_full", True):
            sf.draw()
        else:
            sf._refresh_view()


def look(ws):
    """What the drafted entities look like on the canvas, item by item in stacking order:
    (entity tag, type, coordinates, width, dash, font size)."""
    c = ws.canvas
    out = []
    for i in c.find_withtag("own"):
        tag = next(t for t in c.gettags(i) if t.startswith("e"))
        kind = c.type(i)
        width = dash = font = None
        if kind == "line":
            width = round(float(c.itemcget(i, "width")), 3)
            dash = c.itemcget(i, "dash")
        elif kind == "text":
            font = c.tk.call("font", "actual", c.itemcget(i, "font"), "-size")
        coords = tuple(c.coords(i))
        out.append((tag, kind, coords, width, dash, font))
    return out


def drawn(ws):
    """The entity tags of the drafted entities drawn."""
    c = ws.canvas
    return {t for i in c.find_withtag("own") for t in c.gettags(i) if t.startswith("e")}


def same(kept, fresh):
    """Whether two looks agree, coordinates to half a pixel."""
    if len(kept) != len(fresh):
        return False
    for a, b in zip(kept, fresh):
        if a[:2] + a[3:] != b[:2] + b[3:] or len(a[2]) != len(b[2]):
            return False
        if any(abs(u - v) > 0.5 for u, v in zip(a[2], b[2])):
            return False
    return True


def own_ids(ws):
    return set(ws.canvas.find_withtag("own"))


def pan(ws, dx, dy):
    sf = ws.surface
    sf._press = {"kind": "pan", "x": 400.0, "y": 300.0}
    e = type("E", (), {"x": 400 + dx, "y": 300 + dy, "state": 0})()
    sf._motion(sf._tk_ev(e, 0))
    sf._release(sf._tk_ev(e, 2))
    flush(ws)


def wheel(ws, direction, x=300, y=250):
    e = type("E", (), {"x": x, "y": y, "state": 0})()
    ws.surface._wheel(e, direction)
    flush(ws)


def events_until(ws, done, timeout=30.0):
    """Run the window's events one at a time until ``done()`` holds: on a loaded machine
    one ``update()`` can run every slice of a take-in (each 1 ms timer already due), so a
    state between two slices is only met event by event."""
    deadline = time.monotonic() + timeout
    while not done() and time.monotonic() < deadline:
        if not ws.tk.dooneevent(_tkinter.DONT_WAIT):
            time.sleep(0.0005)
    assert done()


def drawn_out(ws, timeout=30.0):
    """Keep the window going until a full redraw has made its last slice."""
    deadline = time.monotonic() + timeout
    while ws.canvas.scene("own").pending and time.monotonic() < deadline:
        ws.update()
    assert not ws.canvas.scene("own").pending


def assert_kept_as_drawn_afresh(ws):
    """The items kept through the view's changes look as a full redraw draws them.
    Zoomed in, a full redraw draws only what is in view; the kept drawing holds those
    same items (and those drawn before that went out of view)."""
    kept = look(ws)
    ws.surface.draw()
    drawn_out(ws)
    fresh = look(ws)
    shown = {k[0] for k in fresh}
    assert same([k for k in kept if k[0] in shown], fresh)


def test_a_pan_with_everything_in_view_makes_and_deletes_no_item(ws):
    before = own_ids(ws)
    coords = {i: ws.canvas.coords(i) for i in before}
    pan(ws, 200, 0)
    assert own_ids(ws) == before
    i = next(iter(before))
    assert ws.canvas.coords(i)[0] == pytest.approx(coords[i][0] + 200)
    kept = look(ws)
    ws.surface.draw()
    assert same(kept, look(ws))


@pytest.mark.parametrize("steps, lettering", [
    ([1], True), ([-1], True), ([1, 1, 1, 1], True), ([-1, -1, 1, -1], True), ([1] * 12, True),
    ([-1] * 8, False), ([-1] * 8 + [1] * 8, False), ([1] * 28, False)])
def test_zoom_steps_keep_the_items_and_look_as_a_fresh_redraw(ws, steps, lettering):
    """Lineweights, dashes, lettering and point marks restyled by groups match a full
    redraw at the same view, in the same stacking order."""
    c = ws.canvas
    remade = set(c.find_withtag("e40"))
    if not lettering:
        # the steps take the texts to bars or outlines (or back): those are made again
        remade |= {i for e in ws.surface.entities() if e["type"] == "text"
                   for i in c.find_withtag("e%d" % e["id"])}
    before = own_ids(ws) - remade
    for d in steps:
        wheel(ws, d)
    # no item is made or deleted but the point's fixed-size mark
    assert before <= own_ids(ws)
    assert_kept_as_drawn_afresh(ws)


def test_what_comes_into_view_is_drawn_in_its_stacking_place(ws):
    for _ in range(12):
        wheel(ws, 1, x=60, y=560)
    n_in = len(drawn(ws))
    ws.surface.draw()
    n_view = len(drawn(ws))
    total = len(ws.surface.entities())
    # a full redraw draws what the view shows, not the whole list
    assert n_view < total / 4
    pan(ws, -300, 200)
    kept = look(ws)
    ws.surface.draw()
    fresh = look(ws)
    shown = {k[0] for k in fresh}
    assert same([k for k in kept if k[0] in shown], fresh)
    assert n_in >= n_view


def test_a_change_makes_only_the_items_of_what_changed(ws):
    sf, eng = ws.surface, ws.engine
    before = own_ids(ws)
    for t in ("l", "1,1", "30,2", "30,30", ""):
        sf.submit(t)
    made = own_ids(ws) - before
    assert not before - own_ids(ws) and len(made) == 2
    # an entity in the middle of the list replaced: its items in the same stacking place
    sf.before_change()
    rec = sf.find(20)
    rec["colour"] = 3
    sf.entities_changed()
    kept = look(ws)
    assert len(own_ids(ws) - before) == 3
    sf.draw()
    assert same(kept, look(ws))
    # undo and redo draw only what they bring back
    ids = own_ids(ws)
    sf.undo()
    assert len(ids - own_ids(ws)) == 1 and len(own_ids(ws) - ids) == 1
    assert eng.find(20).get("colour") is None


def test_a_layer_that_changes_its_look_redraws_its_entities_only(ws):
    sf = ws.surface
    c = ws.canvas
    texts = {"e%d" % e["id"] for e in sf.entities() if e["layer"] == "Text"}
    before = own_ids(ws)
    of_texts = {i for i in before if texts & set(c.gettags(i))}
    sf.before_change()
    Doc.layer(ws.doc, "Text")["colour"] = 1
    sf.layers_changed()
    after = own_ids(ws)
    assert before - after == of_texts
    assert {i for i in after - before if not texts & set(c.gettags(i))} == set()
    kept = look(ws)
    sf.draw()
    assert same(kept, look(ws))


@pytest.mark.parametrize("change", [{"ltscale": 0.5}, {"dimstyle": {"text_h": 5.0}}])
def test_a_change_of_the_document_style_draws_everything_again(ws, change):
    sf = ws.surface
    before = own_ids(ws)
    sf.before_change()
    ws.doc.update(change)
    sf.entities_changed()
    assert not before & own_ids(ws)
    kept = look(ws)
    sf.draw()
    assert same(kept, look(ws))


def test_undo_snapshots_copy_no_record(ws):
    sf = ws.surface
    ents = sf.entities()
    sf.before_change()
    snap = sf._undo[-1]
    assert all(a is b for a, b in zip(snap["spaces"]["model"], ents))
    assert snap["layers"] is not ws.doc["layers"]
    # an edit through the host's find changes a copy: the snapshot keeps the old record
    rec = sf.find(5)
    rec["p2"] = [99.0, 99.0]
    assert snap["spaces"]["model"][4]["p2"] == [7.0, 45.0] and ents[4] is rec
    sf.entities_changed()
    assert sf.find(5) is rec


def _edits(ws):
    """30 mixed edits through the window's paths: commands, palette-style edits through
    `find`, a grip, a drop of carried objects, a text edited in place, layer changes."""
    sf, eng = ws.surface, ws.engine

    def cmd(*lines):
        for t in lines:
            sf.submit(t)

    def prop(eid, **kw):
        sf.before_change()
        rec = sf.find(eid)
        rec.update(kw)
        sf.entities_changed()

    def layer(name, **kw):
        sf.before_change()
        Doc.layer(ws.doc, name).update(kw)
        sf.layers_changed()

    def grip(eid):
        e = sf.find(eid)
        sf._start_grip(eid, "p2", np.array(e["p2"], dtype=float))
        sf._end_grip(np.array([3.0, 77.0]))

    def drop(ids):
        sf._objdrag = {"ids": ids, "q": np.zeros(2), "x": 0, "y": 0, "moved": True,
                       "d": np.array([1.5, -2.0]), "px": (0.0, 0.0)}
        sf._drop_objects()

    def retext(eid):
        sf.before_change()
        sf.find(eid)["text"] = "edited %d" % eid
        sf.entities_changed()

    def select(ids):
        eng.selection = list(ids)

    steps = [
        lambda: cmd("l", "0,0", "5,5", "10,0", ""),
        lambda: prop(7, colour=2),
        lambda: (select([2, 3]), cmd("m", "0,0", "4,4")),
        lambda: grip(9),
        lambda: drop([10, 11]),
        lambda: retext(1),
        lambda: layer("Outlines", colour=5),
        lambda: cmd("c", "50,50", "8"),
        lambda: (select([12]), cmd("e")),
        lambda: prop(13, lineweight=0.7, linetype="Dashed"),
        lambda: layer("Hidden", on=False),
        lambda: cmd("pl", "1,1", "2,5", "7,3", ""),
        lambda: (select([14, 15, 16]), cmd("co", "0,0", "20,0", "")),
        lambda: grip(17),
        lambda: retext(6),
        lambda: layer("Hidden", on=True),
        lambda: (select([18]), cmd("ro", "0,0", "90")),
        lambda: prop(19, colour=None),
        lambda: drop([21]),
        lambda: cmd("l", "-5,-5", "-9,-1", ""),
        lambda: (select([22, 23]), cmd("e")),
        lambda: layer("Text", colour=6),
        lambda: cmd("dt", "3,3", "2.5", "0", "note"),
        lambda: grip(24),
        lambda: prop(26, layer="Hidden"),
        lambda: (select([27]), cmd("mi", "0,0", "0,10", "n")),
        lambda: drop([28, 29, 30]),
        lambda: retext(11),
        lambda: cmd("rec", "60,60", "70,65"),
        lambda: layer("0", colour=3),
    ]
    return steps


def _state(ws):
    return json.dumps(ws.doc, sort_keys=True, default=str)


def test_thirty_undos_and_redos_give_back_the_same_states_as_deep_copies(ws):
    """The same edits on the deep-copy history the workspace kept before give the same
    document after every one of 30 undos and 30 redos."""
    sf = ws.surface
    states = [_state(ws)]
    for step in _edits(ws):
        step()
        assert not ws.engine.busy
        states.append(_state(ws))
    assert len(set(states)) == 31 and len(sf._undo) == 30
    for k in range(30):
        sf.undo()
        assert _state(ws) == states[29 - k]
    sf.undo()
    assert _state(ws) == states[0]
    for k in range(30):
        sf.redo()
        assert _state(ws) == states[k + 1]
    # and what is drawn is what a fresh redraw of the last state draws
    kept = look(ws)
    sf.draw()
    assert same(kept, look(ws))


def test_a_large_addition_is_handed_over_in_slices(ws, monkeypatch):
    sf = ws.surface
    monkeypatch.setattr(type(sf), "TAKE_IN_SLICE", 0.0)
    notes, changes = [], []
    real_changed = sf.entities_changed
    monkeypatch.setattr(sf, "entities_changed", lambda: (changes.append(1), real_changed()))
    sf.before_change()
    news = [{"type": "line", "p1": [i * 0.1, -5.0], "p2": [i * 0.1, -8.0]} for i in range(450)]
    n = dxf.add_drawing(ws.doc, "model", [dict(e, layer="0") for e in news], [])
    real_configure = ws.status.configure
    monkeypatch.setattr(ws.status, "configure",
                        lambda **kw: (notes.append(kw.get("text")), real_configure(**kw)))
    sf.take_in("model", n)
    deadline = time.monotonic() + 30
    while not changes and time.monotonic() < deadline:
        ws.update()
    # 100 records a slice at the least: five slices, four notes of the count done
    assert notes[:4] == ["Adding the drawing: %d of 450 objects ..." % k
                         for k in (100, 200, 300, 400)]
    assert changes == [1] and len(sf._undo) == 1
    scene = ws.canvas.scene("own")
    assert all(id(e) in scene._cache for e in sf.entities()[-450:])
    sf.undo()
    assert len(sf.entities()) == 96


@pytest.mark.parametrize("layers", ["same", "a new one", "a new one, off"])
def test_a_large_addition_taken_in_slices_is_drawn_and_indexed_as_afresh(ws, monkeypatch,
                                                                          layers):
    sf = ws.surface
    monkeypatch.setattr(type(sf), "TAKE_IN_SLICE", 0.0)
    layer = "0" if layers == "same" else "Walls"
    new_layers = [] if layers == "same" else [
        {"name": "Walls", "colour": 1, "linetype": "Dashed", "lineweight": 0.5,
         "on": layers != "a new one, off", "locked": False, "plot": True}]
    sf.before_change()
    news = [{"type": "line", "p1": [i * 0.2, -5.0], "p2": [i * 0.2 + 1, 30.0], "layer": layer}
            for i in range(350)]
    n = dxf.add_drawing(ws.doc, "model", news, new_layers)
    ended = []
    sf.take_in("model", n, ended.append)
    deadline = time.monotonic() + 30
    while not ended and time.monotonic() < deadline:
        ws.update()
    assert ended == [True]
    scene = ws.canvas.scene("own")
    assert len(scene.order) == len(sf.entities())
    assert all(a is b for a, b in zip(scene.order, sf.entities()))
    lo, hi = sf._index.lo.copy(), sf._index.hi.copy()
    assert_kept_as_drawn_afresh(ws)
    sf.reindex()
    assert np.array_equal(lo, sf._index.lo) and np.array_equal(hi, sf._index.hi)
    assert len(sf._index.ents) == 96 + (0 if layers == "a new one, off" else 350)


@pytest.mark.parametrize("moved", [False, True])
def test_a_resize_during_a_large_addition_keeps_its_slices_and_ends_fitted_to_it(
        ws, monkeypatch, moved):
    """The canvas is resized while an import into the model space is taken in: the
    redraw the resize asks for draws what is taken in so far and leaves the rest to the
    slices; once the drawing is in, the view is fitted to all of it (not when the user
    moved the view meanwhile) and looks as a fresh redraw draws it."""
    sf, c = ws.surface, ws.canvas
    monkeypatch.setattr(type(sf), "TAKE_IN_SLICE", 0.0)
    sf.bind_canvas()                     # the canvas's own resize binding
    sf.before_change()
    news = [{"type": "line", "p1": [300.0 + i * 0.2, -60.0], "p2": [300.0 + i * 0.2, 90.0],
             "layer": "0"}
            for i in range(2000)]
    n = dxf.add_drawing(ws.doc, "model", news, [])
    sf.refit()                           # as an import into the model space does
    notes, ended, made, draws = [], [], [], []
    real_configure, real_prepare = ws.status.configure, c._prepare_one
    monkeypatch.setattr(ws.status, "configure",
                        lambda **kw: (notes.append(kw.get("text")), real_configure(**kw)))
    # the slices wait from the first count on until the resize is drawn
    held, real_after = [], ws.after

    def after(ms, fn=None, *a):
        if notes and not draws and getattr(fn, "__name__", "") in ("step", "last"):
            held.append((ms, fn) + a)
            return None
        return real_after(ms, fn, *a)
    monkeypatch.setattr(ws, "after", after)
    monkeypatch.setattr(c, "_prepare_one", lambda ctx, e: (made.append(e), real_prepare(ctx, e))[1])
    real_draw = sf.painter.draw

    def draw():
        k = len(made)
        real_draw()
        draws.append(made[k:])
    monkeypatch.setattr(sf.painter, "draw", draw)
    sf.take_in("model", n, ended.append)
    deadline = time.monotonic() + 30
    while not notes and time.monotonic() < deadline:
        ws.update()
    size = c.size()
    ws.winfo_toplevel().geometry("900x560")
    while not draws and time.monotonic() < deadline:
        ws.update()
    assert c.size() != size and len(draws) == 1 and not ended and len(held) == 1
    # the redraw made no piece of a record the slices had still to take in
    assert draws[0] == []
    real_after(*held.pop())
    if moved:
        pan(ws, 40, 25)
    view = (c.s, c.ox, c.oy)
    while not ended and time.monotonic() < deadline:
        ws.update()
    assert ended == [True] and notes[-1] != notes[0]
    t0 = time.monotonic()
    while (time.monotonic() - t0 < 0.3 or c.scene("own").pending) and \
            time.monotonic() < deadline:
        ws.update()
    assert len(draws) == 1
    kept, kept_view = look(ws), (c.s, c.ox, c.oy)
    sf.refit()
    sf.draw()
    drawn_out(ws)
    fitted = (c.s, c.ox, c.oy)
    if moved:
        assert kept_view == view != fitted
    else:
        fresh = look(ws)
        assert kept_view == pytest.approx(fitted) and same(kept, fresh)
        assert len(drawn(ws)) == 96 + 2000


@pytest.mark.parametrize("moved", [False, True])
def test_an_import_into_the_model_space_ends_fitted_to_the_drawing(ws, monkeypatch, moved):
    """A DXF drawing imported into the model space, nothing redrawn meanwhile (no resize):
    once it is in, the view is fitted to all of it as a fresh fit draws it (it stayed
    where it was, the drawing running off the canvas); not when the user moved the view
    meanwhile."""
    sf, c = ws.surface, ws.canvas
    monkeypatch.setattr(type(sf), "TAKE_IN_SLICE", 0.0)
    sf.before_change()
    news = [{"type": "line", "p1": [300.0 + i * 0.2, -60.0], "p2": [300.0 + i * 0.2, 90.0],
             "layer": "0"} for i in range(1000)]
    n = dxf.add_drawing(ws.doc, "model", news, [])
    sf.refit()                           # as an import into the model space does
    ended, at_start = [], (c.s, c.ox, c.oy)
    sf.take_in("model", n, ended.append)
    deadline = time.monotonic() + 30
    if moved:
        events_until(ws, lambda: sf._taking is not None and sf._taking["upto"] >= 96 + 300)
        pan(ws, 40, 25)
    view = (c.s, c.ox, c.oy)
    while not ended and time.monotonic() < deadline:
        ws.update()
    assert ended == [True]
    t0 = time.monotonic()
    while (time.monotonic() - t0 < 0.3 or c.scene("own").pending) and \
            time.monotonic() < deadline:
        ws.update()
    kept, kept_view = look(ws), (c.s, c.ox, c.oy)
    sf.refit()
    sf.draw()
    drawn_out(ws)
    fitted = (c.s, c.ox, c.oy)
    assert fitted != pytest.approx(at_start)
    if moved:
        assert kept_view == view != fitted
    else:
        assert kept_view == pytest.approx(fitted) and same(kept, look(ws))
        assert len(drawn(ws)) == 96 + 1000


@pytest.mark.parametrize("then", ["undo", "undo, redo", "erase"])
def test_a_large_addition_undone_while_taken_in_stops_and_leaves_no_item_behind(
        ws, monkeypatch, then):
    """Ctrl+Z (or a change that rebuilds the space) while a large addition is taken in:
    its slices stop, and the canvas shows what the document holds, as a fresh redraw."""
    sf = ws.surface
    monkeypatch.setattr(type(sf), "TAKE_IN_SLICE", 0.0)
    before = [e["id"] for e in sf.entities()]
    sf.before_change()
    news = [{"type": "line", "p1": [i * 0.05, -5.0], "p2": [i * 0.05 + 1, 30.0], "layer": "0"}
            for i in range(2000)]
    n = dxf.add_drawing(ws.doc, "model", news, [])
    added = {e["id"] for e in sf.entities()[-n:]}
    ended = []

    def during():
        if then == "erase":
            ws.engine.selection = before[:5]
            sf.run("ERASE")
        else:
            sf.undo()
            if then == "undo, redo":
                sf.redo()
    sf.take_in("model", n, ended.append)
    # after the first slice, as a key pressed while the slices go on
    events_until(ws, lambda: sf._taking is not None and sf._taking["upto"] > 96)
    during()
    deadline = time.monotonic() + 30
    while not ended and time.monotonic() < deadline:
        ws.update()
    assert ended == [False]
    t0 = time.monotonic()
    while time.monotonic() - t0 < 0.2:
        ws.update()
    drawn_out(ws)
    ids = {e["id"] for e in sf.entities()}
    assert {int(t[1:]) for t in drawn(ws)} <= ids
    assert ws.status.cget("text") == "Model space"     # no count of a stopped addition
    if then == "undo":
        assert ids == set(before)
    elif then == "undo, redo":
        assert ids == set(before) | added
    else:
        assert ids == (set(before) - set(before[:5])) | added
    assert_kept_as_drawn_afresh(ws)


@pytest.mark.parametrize("act", ["a line typed", "a grip"])
def test_a_command_during_a_large_addition_is_drawn_at_once_and_the_slices_go_on(
        ws, monkeypatch, act):
    """A command ends while an import into the model space is taken in: what it drew
    shows at once, without working out the records the slices have still to take in
    (it worked out all of them in one callback: 0.48 s at 22,000); the slices go on,
    and at the end the drawing and the snap index are as afresh."""
    sf, c = ws.surface, ws.canvas
    monkeypatch.setattr(type(sf), "TAKE_IN_SLICE", 0.0)
    sf.before_change()
    news = [{"type": "line", "p1": [i * 0.05, -5.0], "p2": [i * 0.05 + 1, 30.0], "layer": "0"}
            for i in range(2000)]
    n = dxf.add_drawing(ws.doc, "model", news, [])
    added = list(sf.entities()[-n:])
    made, boxed, ended, notice = [], [], [], []
    real_prepare, real_box = c._prepare_one, sf.painter.box_of
    monkeypatch.setattr(c, "_prepare_one", lambda ctx, e: (made.append(e), real_prepare(ctx, e))[1])
    monkeypatch.setattr(sf.painter, "box_of", lambda e: (boxed.append(e), real_box(e))[1])
    sf.take_in("model", n, ended.append)
    events_until(ws, lambda: sf._taking is not None and sf._taking["upto"] >= 96 + 500)
    deadline = time.monotonic() + 30
    t = sf._taking
    assert t is not None and t["upto"] < 96 + n
    pending = {id(e) for e in added[t["upto"] - 96:]}
    k, b = len(made), len(boxed)
    if act == "a line typed":
        for text in ("l", "2,2", "60,40", ""):
            sf.submit(text)
        rec = sf.entities()[-1]
        assert rec["p1"] == [2.0, 2.0] and len(sf.entities()) == 96 + n + 1
    else:
        e = sf.find(10)
        sf._start_grip(10, "p2", np.array(e["p2"], dtype=float))
        sf._end_grip(np.array([3.0, 77.0]))
        rec = sf.find(10)
        assert rec["p2"] == [3.0, 77.0]
    assert not [e for e in made[k:] + boxed[b:] if id(e) in pending]
    assert "e%d" % rec["id"] in drawn(ws) and sf._taking is t
    assert sf._index.ents[-1] is rec if act == "a line typed" else \
        any(e is rec for e in sf._index.ents)
    real_changed = sf.entities_changed

    def changed():
        k, b = len(made), len(boxed)
        real_changed()
        notice.append(len(made) - k + len(boxed) - b)
    monkeypatch.setattr(sf, "entities_changed", changed)
    while not ended and time.monotonic() < deadline:
        ws.update()
    # the slices took the rest in: their change notice had nothing left to work out
    assert ended == [True] and notice == [0]
    scene = c.scene("own")
    assert len(scene.order) == len(sf.entities())
    assert all(a is b for a, b in zip(scene.order, sf.entities()))
    lo, hi = sf._index.lo.copy(), sf._index.hi.copy()
    assert_kept_as_drawn_afresh(ws)
    sf.reindex()
    assert np.array_equal(lo, sf._index.lo) and np.array_equal(hi, sf._index.hi)
    assert len(drawn(ws)) == len(sf.entities())


def test_zoom_extents_moves_the_items_it_has(ws):
    wheel(ws, 1)
    wheel(ws, 1)
    before = own_ids(ws) - set(ws.canvas.find_withtag("e40"))
    ws.surface.zoom_extents()
    # only the point's fixed-size mark is made again
    assert before <= own_ids(ws)
    assert_kept_as_drawn_afresh(ws)
    assert math.isfinite(ws.canvas.s)


def test_a_dxf_import_goes_through_the_sliced_take_in(make, r12, monkeypatch):  # noqa: F811
    from qorvane.gui._sheetcanvas import SheetSurface

    got = []
    def take_in(self, space, n, ended):
        got.append((space, n))
        ended(False)
    monkeypatch.setattr(SheetSurface, "take_in", take_in)
    ds = make()
    imported(ds, str(r12))
    assert got == [("sheet", 5)] and len(ds.doc["spaces"]["sheet"]) == 5


def _solid_hatch_file(path):
    """A DXF file made by ezdxf: a solid hatch of a 60 mm square at (120, 80) with a
    round island of radius 10 in its middle."""
    import ezdxf

    doc = ezdxf.new("R2000")
    doc.header["$INSUNITS"] = 4     # mm
    h = doc.modelspace().add_hatch(color=3)
    h.set_solid_fill(color=3)
    h.paths.add_polyline_path([(120, 80), (180, 80), (180, 140), (120, 140)], is_closed=True,
                              flags=1)
    island = h.paths.add_edge_path(flags=16)
    island.add_arc((150, 110), 10, 0, 360)
    doc.saveas(path)


def _solids(path):
    """The SOLIDs of a DXF file as ezdxf reads them: each a polygon (corners 0, 1, 3, 2)."""
    import ezdxf

    doc = ezdxf.readfile(str(path))
    assert not doc.audit().has_errors
    return [np.array([tuple(s.dxf.get("vtx%d" % k))[:2] for k in (0, 1, 3, 2)])
            for s in doc.modelspace() if s.dxftype() == "SOLID"]


@pytest.mark.parametrize("source", ["drawn", "imported"])
def test_a_solid_hatch_leaves_its_islands_clear(ws, source, tmp_path):
    from qorvane.draft import annotate

    sf = ws.surface
    if source == "drawn":
        for line in (("rec", "120,80", "180,140"), ("c", "150,110", "10"),
                     ("h", "Pattern", "solid", "125,85")):
            for t in line:
                sf.submit(t)
    else:
        _solid_hatch_file(tmp_path / "in.dxf")
        ents, layers, _k = dxf.read(str(tmp_path / "in.dxf"))
        sf.before_change()
        dxf.add_drawing(ws.doc, "model", ents, layers)
        sf.entities_changed()
    ws.update()
    hatch = [e for e in sf.entities() if e["type"] == "hatch"]
    assert len(hatch) == 1 and hatch[0]["pattern"] == "solid" and len(hatch[0]["loops"]) == 2
    ring, island, outside = (125.0, 110.0), (150.0, 110.0), (190.0, 110.0)
    # on the canvas: the hatch's polygons cover the ring and leave the island
    c = ws.canvas
    tag = "e%d" % hatch[0]["id"]

    def covered(q):
        x, y = (int(round(v)) for v in sf.to_screen(q))
        return any(tag in c.gettags(i) and c.type(i) == "polygon"
                   for i in c.find_overlapping(x, y, x, y))
    assert covered(ring) and not covered(island) and not covered(outside)
    # in the DXF: SOLIDs over the ring, none over the island
    real_plot.save(str(tmp_path / "out.dxf"), ws.doc, "model")
    solids = _solids(tmp_path / "out.dxf")

    def in_solids(q):
        x, y = np.array([q[0]]), np.array([q[1]])
        return any(annotate._inside_count([s], x, y)[0] % 2 for s in solids)
    assert in_solids(ring) and not in_solids(island) and not in_solids(outside)
    # the SOLIDs fill the square less the island's polygon
    area = sum(0.5 * abs(float(np.dot(s[:, 0], np.roll(s[:, 1], -1))
                               - np.dot(s[:, 1], np.roll(s[:, 0], -1)))) for s in solids)
    assert area == pytest.approx(annotate.loops_area(hatch[0]["loops"]), rel=1e-9)
    assert 3600 - math.pi * 100 - 5 < area < 3600 - math.pi * 100 + 1


def test_a_wide_polyline_is_filled_in_the_drawing(ws):
    ents = ws.surface.entities()
    ents.append({"type": "pline", "pts": [[0, 0], [40, 0]], "width": 5.0, "layer": "0",
                 "id": 500})
    ws.surface.draw()
    band = [(kind, coords) for tag, kind, coords, *_ in look(ws) if tag == "e500"]
    assert len(band) == 1 and band[0][0] == "polygon"
    ys = band[0][1][1::2]
    assert max(ys) - min(ys) == pytest.approx(5.0 * ws.canvas.s)


def _sliced(ws, monkeypatch, block=10):
    """Full draws made ``block`` records a slice, one slice a callback."""
    scene = ws.canvas.scene("own")
    monkeypatch.setattr(type(scene), "DRAW_SLICE", 0.0)
    monkeypatch.setattr(type(scene), "DRAW_BLOCK", block)
    return scene


def _finish(ws, scene):
    deadline = time.monotonic() + 30
    while scene.pending and time.monotonic() < deadline:
        ws.update()
    assert not scene.pending
    assert all(ws.canvas.itemcget(i, "state") == "" for i in ws.canvas.find_withtag("own"))


def test_a_full_draw_is_made_in_slices_that_end_as_one_draw_at_once(ws, monkeypatch):
    c = ws.canvas
    whole = look(ws)
    scene = _sliced(ws, monkeypatch)
    mark = c.create_line(0, 0, 5, 5, tags=("overlay",))
    ws.surface.draw()
    c.tag_raise(mark)
    # the first ten records at once, the rest on timers, each slice below the overlay
    assert 0 < len(drawn(ws)) <= 10 and scene.pending
    slices = 0
    while scene.pending:
        ws.update()
        slices += 1
    assert slices >= 9
    assert same(look(ws), whole)
    assert all(c.itemcget(i, "state") == "" for i in c.find_withtag("own"))
    assert c.find_all()[-1] == mark


def _edit(ws):
    sf = ws.surface
    sf.before_change()
    sf.find(20)["colour"] = 3
    sf.entities_changed()


def _delete(ws):
    sf = ws.surface
    sf.before_change()
    del sf.entities()[60]
    sf.entities_changed()


def _add(ws):
    for t in ("l", "1,1", "30,2", "30,30", ""):
        ws.surface.submit(t)


@pytest.mark.parametrize("between", [
    _edit, _delete, _add, lambda ws: pan(ws, 120, -40), lambda ws: wheel(ws, 1),
    lambda ws: ws.surface.draw(), lambda ws: ws.surface.undo() or _edit(ws)])
def test_what_comes_between_the_slices_leaves_the_drawing_as_drawn_afresh(ws, monkeypatch,
                                                                          between):
    scene = _sliced(ws, monkeypatch)
    _edit(ws)       # something to undo
    ws.surface.draw()
    ws.update()
    assert scene.pending
    between(ws)
    _finish(ws, scene)
    kept = look(ws)
    monkeypatch.setattr(type(scene), "DRAW_SLICE", 10.0)
    monkeypatch.setattr(type(scene), "DRAW_BLOCK", 500)
    ws.surface.draw()
    assert not scene.pending
    fresh = look(ws)
    shown = {k[0] for k in fresh}
    assert same([k for k in kept if k[0] in shown], fresh)


@pytest.mark.parametrize("view", [lambda ws: pan(ws, 120, -40), lambda ws: wheel(ws, -1)])
def test_a_pan_or_zoom_between_the_slices_makes_a_slice_at_once(ws, monkeypatch, view):
    """What is still missing after a pan or zoom is made in slices as the full draw's
    rest was (at 50,000 lines the view's refresh held the window half a second)."""
    scene = _sliced(ws, monkeypatch)
    ws.surface.draw()
    ws.update()
    before = len(drawn(ws))
    view(ws)
    assert scene.pending and len(drawn(ws)) <= before + 10
    _finish(ws, scene)


def test_slices_left_when_the_sheet_goes_do_nothing(ws, root, monkeypatch):
    scene = _sliced(ws, monkeypatch)
    ws.surface.draw()
    ws.surface._schedule(1)     # a resize's redraw asked for too
    root.update()
    assert scene.pending
    caught = []
    monkeypatch.setattr(root, "report_callback_exception", lambda *exc: caught.append(exc))
    ws.destroy()
    deadline = time.monotonic() + 0.3
    while time.monotonic() < deadline:
        root.update()
    assert caught == [] and not scene.pending


def test_a_full_draw_does_the_redraw_asked_for_before_it(ws, monkeypatch):
    """A resize's redraw still waiting when the window draws everything is not done a
    second time (at 50,000 lines that is half a second more)."""
    sf = ws.surface
    draws = []
    real = sf.painter.draw
    monkeypatch.setattr(sf.painter, "draw", lambda: (draws.append(1), real()))
    sf._schedule(30)
    sf.draw()
    deadline = time.monotonic() + 0.3
    while time.monotonic() < deadline:
        ws.update()
    assert draws == [1] and sf._redraw_job is None
