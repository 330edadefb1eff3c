"""The window as ``qorvane-gui --no-splash`` starts it, at 1024 x 700 and in
languages whose texts run longer than English: the step's main action stays in
the ribbon's sight, the "»" button at the row's end is whole, and the start
window's cards hold their titles."""

import time
import tkinter as tk

import pytest

from tests.acceptance._window import close
from tests.gui import _appwin

boxes, home = _appwin.boxes, _appwin.home  # the fixtures of the window tests


@pytest.fixture
def launch(home, monkeypatch, boxes):
    """``launch(**settings)``: the window as ``main`` builds it for a user with
    those settings (in a settings home of the test's own), handed to the test in
    place of the main loop; ``seen`` is called on the start window, when one
    shows, before Escape closes it. The language is English again afterwards."""
    from qorvane.gui import app as app_mod
    from qorvane.gui import settings as S
    made = []
    monkeypatch.setattr(tk.Misc, "mainloop", lambda root, n=0: None)
    real_init = app_mod.App.__init__

    def init(self, *a, **kw):
        real_init(self, *a, **kw)
        made.append(self)

    monkeypatch.setattr(app_mod.App, "__init__", init)

    shown = []

    def start(seen=None, **settings):
        s = S.load()
        s.update(settings)
        S.save(s)
        if seen is not None:
            from qorvane.gui import welcomewin as W
            real_run = W.WelcomeWin.run

            def run(win):
                def look():
                    _pump(win, 1.0)
                    seen(win)
                    shown.append(win)
                    win.event_generate("<Escape>")
                win.after(50, look)
                return real_run(win)
            monkeypatch.setattr(W.WelcomeWin, "run", run)
        from qorvane.gui.start import main
        assert main(["--no-splash"]) == 0
        app = made[-1]
        end = time.monotonic() + 30
        while time.monotonic() < end and seen is not None and not shown:
            _pump(app.root, 0.1)
        _pump(app.root, 1.0)
        return app

    yield start
    for app in made:
        close(app)
    from qorvane.gui import i18n
    i18n.set_language("en")


def _pump(w, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        w.update()
        time.sleep(0.005)


def _settle(app, width, height):
    app.root.geometry("%dx%d+0+0" % (width, height))
    end = time.monotonic() + 10
    while time.monotonic() < end:
        app.root.update()
        if app.root.winfo_width() == width:
            break
        time.sleep(0.005)
    _pump(app.root, 0.5)


def _in_sight(w, window):
    """``w`` is mapped, at its requested width, and inside the window's width."""
    x = w.winfo_rootx() - window.winfo_rootx()
    return (w.winfo_ismapped() and w.winfo_width() >= w.winfo_reqwidth()
            and x + w.winfo_width() <= window.winfo_width())


@pytest.mark.parametrize("language", ["en", "de"])
def test_at_1024_px_the_design_ribbon_keeps_simulate_in_sight_and_more_whole(
        launch, language):
    app = launch(start_window=False, language=language)
    _settle(app, 1024, 700)
    r = app.ribbon
    assert app.workspace() == "design" and r.compact and r.hidden
    # the way on to the simulation steps is in the row, not behind "»"
    assert _in_sight(r.widgets["simulate"], app.root)
    assert _in_sight(r._more, app.root)
    listed = [name for _heading, commands in r._more_groups for name, *_rest in commands]
    assert "simulate" not in listed and "measure" in listed
    # every platter of the tab is in sight or behind the button, in the tab's order
    shown = [w for tab, w, _kw in r._parts if tab == r.shown_tab]
    hidden = [w for w, _kw in r.hidden]
    assert all(w.winfo_ismapped() != (w in hidden) for w in shown)
    xs = [w.winfo_x() for w in shown if w.winfo_ismapped()]
    assert xs == sorted(xs)
    # a click on Simulate goes on to the simulation steps
    b = r.widgets["simulate"]
    b.event_generate("<Enter>", x=5, y=5)
    b.event_generate("<ButtonPress-1>", x=5, y=5)
    b.event_generate("<ButtonRelease-1>", x=5, y=5)
    _pump(app.root, 0.5)
    assert app.workspace() == "simulation"
    # wide again: every platter back, in order, and no "»"
    _settle(app, 1689, 956)
    app.switch_workspace("design")
    _pump(app.root, 0.5)
    r = app.ribbon
    assert not r.hidden and (r._more is None or not r._more.winfo_ismapped())
    xs = [w.winfo_x() for w in (w for tab, w, _kw in r._parts if tab == r.shown_tab)]
    assert xs == sorted(xs)


@pytest.mark.parametrize("language", ["fr", "kn", "en"])
def test_the_start_windows_cards_hold_their_titles_and_texts(launch, language):
    from qorvane.gui import welcomewin as W
    found = {}

    def seen(win):
        c = win.canvas
        _w, _h, pad, head_h, card_w, _ch, gap = W._layout(0)
        card_h = int(c["height"]) - head_h - W.px(22)
        out = []
        for i, (key, *_rest) in enumerate(W.CHOICES):
            x0 = pad + i * (card_w + gap)
            for item in c.find_withtag("card_" + key):
                if c.type(item) == "text":
                    bx0, by0, bx1, by1 = c.bbox(item)
                    if not (x0 <= bx0 and bx1 <= x0 + card_w and by1 <= head_h + card_h):
                        out.append((key, c.itemcget(item, "text"), (bx0, by1),
                                    (x0 + card_w, head_h + card_h)))
        found["out"] = out
        found["width"] = int(c["width"])

    launch(seen=seen, start_window=True, language=language)
    assert found["out"] == []
    assert found["width"] == 1026
