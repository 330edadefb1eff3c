"""Drafting commands run in the real Drawing workspace: typed at its command line and
picked with Tk pointer events on its canvas, in the model space. The background
layout of the sheet is replaced by a recorder, so no part is meshed."""

import tkinter as tk
from types import SimpleNamespace

import numpy as np
import pytest

from qorvane.draft import doc as Doc
from qorvane.gui import sheetdesk, widgets
from qorvane.gui._sheetcanvas import SheetSurface
from tests.gui._sheettools_host import App
from tests.gui._tk import pump

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture
def ds(root, monkeypatch):  # noqa: F811
    widgets.setup_style(root)
    monkeypatch.setattr(SheetSurface, "update_sheet", lambda self: None)
    top = tk.Toplevel(root)
    top.geometry("1200x800+0+0")
    ws = SimpleNamespace(app=App(root), bar=SimpleNamespace(press=lambda key: None))
    d = sheetdesk.DrawingSheet(top, ws)
    d.pack(fill="both", expand=True)
    pump(root, 0.05)
    d.set_space("model")
    yield d
    top.destroy()


def drawn(ds, ents):
    """Put ``ents`` in the model space and show them all."""
    for e in ents:
        Doc.add(ds.doc, "model", e)
    ds.surface.entities_changed()
    ds.canvas.fit(np.array([-40.0, -10.0]), np.array([140.0, 210.0]))
    ds.surface.reindex()
    ds.update()


def click(ds, q):
    """A left click of the pointer at drawing point ``q``, as Tk delivers it."""
    x, y = ds.canvas.to_screen(q)
    for seq in ("<Motion>", "<ButtonPress-1>", "<ButtonRelease-1>"):
        ds.canvas.event_generate(seq, x=int(round(x)), y=int(round(y)))
    ds.update()


def lines(ds):
    return sorted((e["p1"], e["p2"]) for e in ds.doc["spaces"]["model"] if e["type"] == "line")


def log(ds):
    return ds.cmdline.log.get("1.0", "end")


EDGES = [{"type": "line", "p1": [0.0, 0.0], "p2": [0.0, 200.0]},
         {"type": "line", "p1": [100.0, 0.0], "p2": [100.0, 200.0]}]


def test_trim_takes_both_overhangs_in_one_run(ds):
    drawn(ds, EDGES + [{"type": "line", "p1": [-30.0, 130.0], "p2": [130.0, 130.0]}])
    changes = ds.app.changes
    ds.surface.submit("tr")
    ds.surface.submit("")
    click(ds, (-20.0, 130.0))
    # the window shows and picks what the first pick left, while the command runs
    assert ds.engine.busy
    shown = {e["id"] for e in ds.surface._index.ents}
    assert shown == {e["id"] for e in ds.doc["spaces"]["model"]} == {1, 2, 4}
    c = ds.canvas
    assert not c.find_withtag("own&&e3") and c.find_withtag("own&&e4")
    assert len(c.find_withtag("own")) == 3
    click(ds, (120.0, 130.0))
    ds.surface.submit("")
    assert not ds.engine.busy
    assert lines(ds) == [([0.0, 0.0], [0.0, 200.0]), ([0.0, 130.0], [100.0, 130.0]),
                         ([100.0, 0.0], [100.0, 200.0])]
    assert "Nothing there" not in log(ds)
    # the window is told once, for the whole command: one undo state of the project
    assert ds.app.changes == changes + 1 and len(ds.surface._undo) == 1
    ds.surface.undo()
    assert lines(ds)[0] == ([-30.0, 130.0], [130.0, 130.0])


def test_offset_picks_the_copy_it_just_made(ds):
    drawn(ds, [{"type": "line", "p1": [0.0, 100.0], "p2": [100.0, 100.0]}])
    ds.surface.submit("o")
    ds.surface.submit("20")
    click(ds, (50.0, 100.0))
    click(ds, (50.0, 150.0))
    click(ds, (50.0, 120.0))
    click(ds, (50.0, 150.0))
    ds.surface.submit("")
    assert [p1[1] for p1, _p2 in lines(ds)] == [100.0, 120.0, 140.0]
    assert "Nothing there" not in log(ds)


def test_extend_draws_each_end_as_it_goes(ds):
    drawn(ds, EDGES + [{"type": "line", "p1": [20.0, 50.0], "p2": [80.0, 50.0]}])
    ds.surface.submit("ex")
    ds.surface.submit("")
    click(ds, (75.0, 50.0))
    moved = [e for e in ds.surface._index.ents if e["p1"] == [20.0, 50.0]]
    assert moved and moved[0]["p2"] == [100.0, 50.0]
    click(ds, (25.0, 50.0))
    ds.surface.submit("")
    assert lines(ds)[1] == ([0.0, 50.0], [100.0, 50.0])


@pytest.mark.parametrize("pointer", [False, True], ids=["no pointer", "pointer on the canvas"])
def test_typed_steps_of_one_burst_are_indexed_and_drawn_once(ds, root, monkeypatch,  # noqa: F811
                                                             pointer):
    drawn(ds, [])
    calls = []
    reindex = SheetSurface.reindex
    monkeypatch.setattr(SheetSurface, "reindex", lambda self: calls.append(1) or reindex(self))
    if pointer:     # the pointer over the canvas, still (the snaps held it at each step)
        x, y = ds.canvas.to_screen(np.array([60.0, 80.0]))
        ds.canvas.event_generate("<Motion>", x=int(round(x)), y=int(round(y)))
        ds.update()
        calls.clear()
    for t in ("l", "10,10", "200,10", "200,150", "150,150"):
        ds.surface.submit(t)
    assert calls == []  # the steps wait for the idle window
    pump(root, 0.05)
    assert calls == [1] and len(ds.surface._index.ents) == 3
    ds.surface.submit("")
    assert len(calls) == 2  # the end of the command: the window is told once
