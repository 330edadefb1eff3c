"""The history bar: the marker from the rollback, tiles and their looks, the
buttons, dragging, clicks and the hover tip."""

from types import SimpleNamespace

import pytest

from qorvane.gui import history
from qorvane.gui.history import HistoryBar
from qorvane.gui.widgets import PAL, _mix, px, setup_style
from tests.gui._tk import pump

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture
def design(monkeypatch):
    """The feature icons and summaries that the history bar shows, stood in."""
    monkeypatch.setattr(history, "feature_icon", lambda f: f.get("kind", "geometry"))
    monkeypatch.setattr(history, "summary", lambda f: f.get("summary", ""))
    return history


class Workspace:
    def __init__(self, feats, rollback="absent"):
        self.p = {"geometry": {"features": feats}}
        if rollback != "absent":
            self.p["geometry"]["rollback"] = rollback
        self.app = SimpleNamespace(icons=None)
        self.calls = []
        self.sel = None
        self.error = None
        self.error_index = None

    @property
    def feats(self):
        return self.p["geometry"]["features"]

    def set_rollback(self, n):
        self.calls.append(("rollback", n))

    def selected_feature(self):
        return self.sel

    def select_feature(self, i):
        self.calls.append(("select", i))

    def edit_feature(self, i):
        self.calls.append(("edit", i))

    def feature_menu(self, menu, i):
        self.calls.append(("menu", i))


def boss(name="Boss", **kw):
    return dict({"name": name, "kind": "extrude"}, **kw)


@pytest.fixture
def bar(root, design):
    setup_style(root)
    made = []

    def make(feats, rollback="absent"):
        ws = Workspace(feats, rollback)
        b = HistoryBar(root, ws)
        b.pack(fill="x")
        pump(root)
        b.refresh()
        made.append(b)
        return b

    yield make
    for b in made:
        b.destroy()


def ev(bar, x, **kw):
    return SimpleNamespace(x=x - bar.canvas.canvasx(0), **kw)


@pytest.mark.parametrize("rollback, mark", [("absent", 3), (None, 3), (0, 0), (2.7, 2), (-1, 0),
                                            (9, 3)])
def test_marker_from_the_rollback(bar, rollback, mark):
    b = bar([boss(), boss(), boss()], rollback)
    assert b.marker() == mark
    lefts = [t[0] for t in b.tiles]
    # the marker's room (px 6 plus the gap) stands before tile `mark`
    expect = px(8)
    for i in range(3):
        if i == mark:
            expect += px(6) + px(6)
        assert lefts[i] == expect
        expect += px(30) + px(6)
    overlays = [i for i in b.canvas.find_all() if b.canvas.type(i) == "rectangle"]
    assert len(overlays) == 3 - mark
    assert b.ws.p["geometry"].get("rollback", "absent") == rollback


def test_empty_row(bar):
    b = bar([])
    assert b.marker() == 0 and b.tiles == [] and b._slot_at(500) == 0
    assert b._marker_x == px(8) + px(3)
    region = [float(v) for v in b.canvas.cget("scrollregion").split()]
    assert region[2] == px(8) + px(6) + px(6) + px(8)
    (hint,) = [i for i in b.canvas.find_all() if b.canvas.type(i) == "text"]
    assert b.canvas.coords(hint)[0] == px(14)
    b._drag = True
    b._release(ev(b, 50))
    assert b.ws.calls == [("rollback", None)]


@pytest.mark.parametrize("mark, d, asked", [(3, 1, None), (0, -1, 0), (2, 1, None), (2, -1, 1)])
def test_step_buttons(bar, mark, d, asked):
    b = bar([boss(), boss(), boss()], None if mark == 3 else mark)
    b.step(d)
    assert b.ws.calls == [("rollback", asked)]


def test_the_step_buttons_tell_and_do_what_they_say(bar, monkeypatch):
    real, tips = history.Tooltip, []

    def recorded(widget, text, **kw):
        tips.append((widget, text))
        return real(widget, text, **kw)
    monkeypatch.setattr(history, "Tooltip", recorded)
    b = bar([boss(), boss(), boss()], 1)
    buttons = [(w, text) for w, text in tips if w.winfo_class() == "TButton"]
    assert [text for _w, text in buttons] == ["Roll back to the start", "One feature back",
                                              "One feature forward", "Roll forward to the end"]
    for w, _text in buttons:
        w.invoke()
    assert b.ws.calls == [("rollback", 0), ("rollback", 0), ("rollback", 2), ("rollback", None)]


def tile_looks(b):
    polys = [i for i in b.canvas.find_all()
             if b.canvas.type(i) == "polygon" and "marker" not in b.canvas.gettags(i)]
    return [(b.canvas.itemcget(i, "fill"), b.canvas.itemcget(i, "outline"),
             float(b.canvas.itemcget(i, "width"))) for i in polys]


def test_tile_looks(bar):
    b = bar([boss(), boss(), boss(suppressed=True), boss()])
    b.ws.sel, b.ws.error_index = 0, 0
    b._hover = 1
    b.refresh()
    plain = _mix(PAL["chrome"], PAL["panel"], 0.6)
    bad = PAL.get("bad", "#D03030")
    assert tile_looks(b) == [(PAL["accent_soft"], bad, 2.0),
                             (plain, _mix(PAL["line"], PAL["accent"], 0.5), 2.0),
                             (plain, PAL["line"], 1.0), (plain, PAL["line"], 1.0)]
    strokes = [i for i in b.canvas.find_all() if b.canvas.type(i) == "line"
               and "marker" not in b.canvas.gettags(i)]
    assert len(strokes) == 1                       # only the suppressed tile
    b.ws.error_index, b._hover = None, 0
    b.refresh()
    assert tile_looks(b)[0] == (PAL["accent_soft"], PAL["accent"], 2.0)


def test_drag_marker_to_a_slot(bar):
    b = bar([boss(), boss(), boss()])
    mx = b._marker_x
    b._press(ev(b, mx + px(8)))                   # exactly px(8) away: no grab
    assert not b._drag
    b._press(ev(b, mx - 2))
    assert b._drag
    b._motion(ev(b, 40))
    assert len(b.canvas.find_withtag("ghost")) == 1
    left, right, _ = b.tiles[1]
    b._release(ev(b, (left + right) / 2))         # on the centre: before tile 1
    assert b.canvas.find_withtag("ghost") == ()
    assert b.ws.calls == [("rollback", 1)]
    assert b._slot_at(-50) == 0 and b._slot_at(10_000) == 3


def test_clicks_and_menu_on_tiles_only(bar):
    b = bar([boss(), boss()])
    left, right, _ = b.tiles[1]
    b._press(ev(b, left + 1))
    b._double(ev(b, right))
    gap = right + 2
    b._double(ev(b, gap))
    b._menu(ev(b, gap, x_root=0, y_root=0))
    assert b.ws.calls == [("select", 1), ("edit", 1)]


def test_hover_tip_texts(bar):
    b = bar([boss(summary="20 mm", suppressed=True), {"kind": "fillet"}, boss("Cut")])
    b.ws.error, b.ws.error_index = "the radius is too large", 2
    for i, text in ((0, "Boss · 20 mm (suppressed)"), (1, "fillet"),
                    (2, "Cut\nthe radius is too large")):
        b._set_hover(i)
        assert b.tip.text == text
    b.ws.error = ""
    b._set_hover(None)
    b._set_hover(2)
    assert b.tip.text == "Cut"
    b._set_hover(None)
    assert b.tip.text == "" and b.tip.job is None


def test_moving_within_a_tile_does_not_redraw(bar, monkeypatch):
    b = bar([boss(), boss()])
    left, right, _ = b.tiles[0]
    b._hover_at(ev(b, left + 2))
    calls = []
    monkeypatch.setattr(b, "refresh", lambda: calls.append(1))
    b._hover_at(ev(b, right - 2))
    assert calls == []
    b._hover_at(ev(b, b._marker_x))
    assert b.canvas.cget("cursor") == "sb_h_double_arrow"


def test_scroll_bar_shows_only_while_the_row_is_wider(bar):
    b = bar([boss()])
    b._scrolled("0", "1")
    assert not b.hbar.winfo_manager()
    b._scrolled("0", "0.5")
    assert b.hbar.winfo_manager() == "pack"
    b._scrolled("0.1", "0.6")
    assert b.hbar.get() == pytest.approx((0.1, 0.6))


def test_refresh_of_a_destroyed_canvas_is_quiet(bar):
    b = bar([boss()])
    tiles = list(b.tiles)
    b.canvas.destroy()
    b.refresh()
    assert b.tiles == tiles
