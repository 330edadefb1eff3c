"""A stand-in for the main window as the sketch editor sees it: an icon set,
the settings record and a project, and helpers to drive an editor by events."""

from types import SimpleNamespace

from qorvane.gui import settings as settings_mod
from qorvane.gui.look import apply_look
from qorvane.gui.widgets import Icons


class App:
    """The application object of the sketch editor: `icons`, `settings` and the
    `document` holding the `project`."""

    def __init__(self, root, settings=None, project=None):
        self.root = root
        self.settings = dict(settings_mod.DEFAULTS) if settings is None else settings
        self.icons = Icons(root)
        self.document = SimpleNamespace(project=project if project is not None else {})


def light_mm(root):
    """Light theme, millimetres; returns the settings record used."""
    s = dict(settings_mod.DEFAULTS)
    s.update(theme="light", units={"preset": "mm", "custom": {}})
    apply_look(root, s)
    return s


def pump(root, n=3):
    for _ in range(n):
        root.update()


_clock = [10 ** 6]


def _time():
    """Event times a second apart: two clicks on one spot are no double-click."""
    _clock[0] += 1000
    return _clock[0]


def click(ed, uv, state=0, px=None):
    """Move to and press/release the left button at a sketch position (or pixels)."""
    x, y = px if px is not None else ed.to_screen(uv)
    x, y = int(round(x)), int(round(y))
    c = ed.canvas
    c.event_generate("<Motion>", x=x, y=y, state=state)
    c.update()
    t = _time()
    c.event_generate("<ButtonPress-1>", x=x, y=y, state=state, time=t)
    c.update()
    c.event_generate("<ButtonRelease-1>", x=x, y=y, state=state | 256, time=t + 50)
    c.update()
    return x, y


def key(ed, keysym, state=0):
    ed.canvas.focus_force()
    ed.canvas.update()
    ed.canvas.event_generate("<KeyPress-%s>" % keysym, state=state)
    ed.canvas.update()


def drag(ed, start_px, end_px, steps=8):
    c = ed.canvas
    x0, y0 = start_px
    x1, y1 = end_px
    c.event_generate("<Motion>", x=x0, y=y0)
    c.event_generate("<ButtonPress-1>", x=x0, y=y0, time=_time())
    c.update()
    for k in range(1, steps + 1):
        x = int(round(x0 + (x1 - x0) * k / steps))
        y = int(round(y0 + (y1 - y0) * k / steps))
        c.event_generate("<B1-Motion>", x=x, y=y, state=256)
        c.update()
    c.event_generate("<ButtonRelease-1>", x=x1, y=y1, state=256)
    c.update()


def editor_with_panel(root, **options):
    """A light mm sketch editor of a new sketch in a 1400 x 900 root with its
    400 px side panel refreshed at every change; returns (editor, panel, finished)
    where ``finished`` collects what OK hands back."""
    from tkinter import ttk

    from qorvane import sketch
    from qorvane.gui import planesketch as ps
    light_mm(root)
    root.geometry("1400x900+0+0")
    got = []
    holder = ttk.Frame(root, style="Panel.TFrame")
    holder.pack(fill="both", expand=True)
    panel = ttk.Frame(holder, style="Panel.TFrame", padding=10, width=400)
    panel.pack(side="right", fill="y")
    panel.pack_propagate(False)
    box = {}
    ed = ps.SketchEditor(holder, App(root), sketch.new(), title="Sketch1",
                         on_finish=got.append, on_change=lambda: box["ed"].build_panel(panel),
                         **options)
    box["ed"] = ed
    ed.pack(side="left", fill="both", expand=True)
    pump(root, 5)
    ed.build_panel(panel)
    return ed, panel, got
