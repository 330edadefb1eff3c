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

    shown, stuck, failed = [], [], []

    def start(seen=None, **settings):
        s = S.load()
        s.update(settings)
        S.save(s)
        if seen is not None:
            from qorvane.gui import welcomewin as W
            real_run = W.WelcomeWin.run

            def run(win):
                def look():
                    # the start window is closed whatever the look found: an error of
                    # it in a Tk callback, or a key the window did not get (a key goes to
                    # the window with the keyboard, which a loaded machine may not have
                    # given it yet), left the test waiting for ever
                    win.after(10000, still_open)
                    try:
                        _pump(win, 1.0)
                        seen(win)
                    except Exception as e:  # noqa: BLE001 - raised in the test below
                        failed.append(e)
                    shown.append(win)
                    win.focus_force()
                    win.event_generate("<Escape>")

                def still_open():
                    try:
                        if win.winfo_exists():
                            stuck.append(win)
                            win.destroy()
                    except tk.TclError:
                        pass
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
        if failed:
            raise failed[0]
        assert not stuck, "Escape did not close the start window"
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


def _press(app, button):
    button.event_generate("<Enter>", x=4, y=4)
    button.event_generate("<ButtonPress-1>", x=4, y=4)
    button.event_generate("<ButtonRelease-1>", x=4, y=4)
    _pump(app.root, 0.2)


def _screen_box(app, ax, x0, y0, x1, y1):
    """The screen box of the data box (x0, y0)-(x1, y1) of the 2D view's axes ``ax``."""
    widget = app.viewer.canvas.get_tk_widget()
    (a, b), (c, d) = ax.transData.transform([(x0, y0), (x1, y1)])
    h = widget.winfo_height()
    return (widget.winfo_rootx() + a, widget.winfo_rooty() + h - d,
            widget.winfo_rootx() + c, widget.winfo_rooty() + h - b)


def _apart(a, b):
    return a[2] <= b[0] or b[2] <= a[0] or a[3] <= b[1] or b[3] <= a[1]


def _waited(app, done, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end and not done():
        _pump(app.root, 0.2)
    _pump(app.root, 1.5)


@pytest.mark.parametrize("width, height", [(1024, 700), (1920, 1000)])
def test_the_tutorial_card_leaves_the_hole_the_inspector_and_the_legend_in_sight(
        launch, width, height):
    # at 1024 px the card at the window's bottom left lay over the hole it speaks of
    from tests.gui._appwin import menu_entry
    app = launch(start_window=False)
    _settle(app, width, height)
    menu_entry(app.root, ("File", "Tutorials", "2D"), "Mechanical: Stress round a hole")
    _pump(app.root, 1.0)
    card = app.examples.tutorial
    root = app.root

    def card_box():
        x, y = card.winfo_rootx(), card.winfo_rooty()
        return x, y, x + card.winfo_width(), y + card.winfo_height()

    def clear():
        box = card_box()
        hole = _screen_box(app, app.viewer.ax, 0.0, 0.0, 0.012, 0.012)
        assert root.winfo_rootx() < hole[0] < hole[2] < root.winfo_rootx() + width
        assert _apart(box, hole), (box, hole)
        # whole on the window, clear of the inspector
        assert root.winfo_rootx() <= box[0] and box[2] <= app.form.winfo_rootx()
        assert box[3] <= root.winfo_rooty() + height
        return box
    for _ in range(2):          # the study and the plate with its hole
        _press(app, card.do_btn)
        _pump(app.root, 2.0)
        _press(app, card.next)
    _press(app, card.do_btn)    # the mesh, fine at the hole
    _waited(app, lambda: app.mesh is not None)
    assert card.heading.cget("text") == "Mesh finely at the hole"
    clear()
    while card.heading.cget("text") != "Solve":
        _press(app, card.next)
        _press(app, card.do_btn)
        _pump(app.root, 1.0)
    _waited(app, lambda: app.result is not None and app.runs.proc is None)
    _press(app, card.next)
    _waited(app, lambda: app.step == "results", 10)
    assert card.heading.cget("text") == "Read the result"
    box = clear()
    legend = [a for a in app.viewer.fig.axes if a.get_label() == "<colorbar>"]
    assert legend
    for a in legend:
        (x0, y0), (x1, y1) = a.bbox.get_points()
        w = app.viewer.canvas.get_tk_widget()
        h = w.winfo_height()
        shown = (w.winfo_rootx() + x0, w.winfo_rooty() + h - y1,
                 w.winfo_rootx() + x1, w.winfo_rooty() + h - y0)
        assert _apart(box, shown), (box, shown)
    if width >= 1920:
        assert card.winfo_width() >= 400     # room enough: the card as it was
    # moved by the user, it stays where it is put, at the size it has
    size = card.winfo_width(), card.winfo_height()
    card.geometry("+300+200")
    _pump(app.root, 0.3)
    _press(app, card.back)
    _pump(app.root, 2.0)
    assert (card.winfo_rootx(), card.winfo_rooty()) == (300, 200)
    assert (card.winfo_width(), card.winfo_height()) == size
