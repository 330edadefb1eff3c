"""The splash window (place, bar, rolling line, click and close, missing
pictures) and the credits roll (layout, ticks, wrap, wheel, Escape)."""


import pytest

from qorvane.gui import splash as splash_mod
from qorvane.gui.splash import CREDITS, OPENING, CreditsRoll, Splash
from tests.gui._tk import After

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture
def sp(root):
    s = Splash(root, "0.9.1", minimum=0.0)
    yield s
    s.close()


def test_place_and_pictures(sp):
    assert (sp.win.winfo_rootx(), sp.win.winfo_rooty()) == (660, 226)
    assert len(sp._imgs) == 2
    assert sp.canvas.itemcget(sp.status, "text") == "Starting ..."
    texts = [sp.canvas.itemcget(i, "text") for i in sp.canvas.find_all()
             if sp.canvas.type(i) == "text"]
    assert "Version 0.9.1" in texts and all(texts[:2]) and "Click to skip the wait" in texts


@pytest.mark.parametrize("percent, fx", [(15, 112.4), (40, 246.4), (60, 353.6), (75, 434),
                                         (100, 568), (150, 568), (-5, 32)])
def test_bar_fills_to(sp, percent, fx):
    sp.step("Loading ...", 10)
    sp.step("Stage", percent)
    assert len(sp.bar_items) == 60
    bands = [i for i in sp.canvas.find_all() if sp.canvas.type(i) == "rectangle"]
    assert len(bands) == 61                      # the trough and 60 bands
    x1 = sp.canvas.coords(sp.bar_items[-1])[2]
    assert x1 == pytest.approx(fx + 1)           # each band is one pixel wider than its share
    assert sp.canvas.itemcget(sp.status, "text") == "Stage"


def test_rolling_line(root):
    s = Splash(root, "1", minimum=0.0)
    after = After(s.win)
    shown = []
    for _ in range(7):
        after_calls = len(after.calls)
        s._roll()
        assert after.calls[after_calls][0] == 650
        shown.append(s.canvas.itemcget(s.credit, "text"))
    assert shown == [OPENING[i % 5] for i in range(1, 8)]
    del s.win.after
    s.close()


def test_click_skips_the_wait_and_close_only_fades(root, monkeypatch):
    s = Splash(root, "1", show_tip=False, minimum=60.0)
    s.canvas.event_generate("<Button-1>", x=5, y=5)
    s.win.update()
    assert s.skipped
    alphas = []
    real = s.win.attributes

    def attributes(*args):
        if args and args[0] == "-alpha" and len(args) == 2:
            alphas.append(args[1])
        return real(*args)

    monkeypatch.setattr(s.win, "attributes", attributes)
    s.close()
    assert alphas == [k / 6 for k in range(6, -1, -1)]
    assert not s.win.winfo_exists()
    s.close()                                   # a second close raises nothing


def test_missing_pictures(root, tmp_path, monkeypatch):
    monkeypatch.setattr(splash_mod, "ICON_DIR", str(tmp_path))
    s = Splash(root, "1", show_tip=False, minimum=0.0)
    words = [i for i in s.canvas.find_all() if s.canvas.type(i) == "text"
             and s.canvas.itemcget(i, "text") == "QORVANE"]
    assert s._imgs == [] and len(words) == 1
    assert s.canvas.coords(words[0]) == [30, 60]
    tips = [i for i in s.canvas.find_all() if s.canvas.type(i) == "text"
            and s.canvas.itemcget(i, "text") == "Tip"]
    assert tips == []
    s.close()


def test_credits_table():
    assert all(text for kind, text in CREDITS if kind != "gap")
    assert any("ಕನ್ನಡ" in text for _, text in CREDITS)


def test_credits_roll(private_root):
    w = CreditsRoll(private_root)
    # the window's own layout timer is called off: the test lays it out by hand
    for job in w.tk.splitlist(w.tk.call("after", "info")):
        w.after_cancel(job)
    after = After(w)
    w._layout()
    c = w.canvas
    title = c.find_all()[0]
    assert c.itemcget(title, "text") == "Qorvane" and len(c.find_all()) == 28
    y0 = c.coords(title)[1]
    last = c.find_all()[-1]
    assert c.itemcget(last, "text") == "Thank you for using Qorvane"
    assert c.coords(last)[1] - y0 == 870                # the roll's lines and gaps
    assert after.calls[-1][0] == 30
    w._tick()
    assert c.coords(title)[1] == y0 - 1
    w.update()
    c.focus_force()
    c.event_generate("<MouseWheel>", delta=120, when="now")
    assert c.coords(title)[1] == y0 - 1 + 30
    c.event_generate("<Button-5>")
    assert c.coords(title)[1] == y0 - 1 + 30 - 40
    w._move(c.bbox("all")[3] + 10)              # past the top
    w._tick()
    assert c.coords(title)[1] == pytest.approx(c.winfo_height() + 20)
    w.event_generate("<Escape>")
    assert not w.winfo_exists()
    w._tick()                                   # no error from a tick after Escape
