"""A user's session in the Drawing workspace, run as ``qorvane-gui --no-splash`` runs.

The window starts in this process with a settings folder of its own and its file
dialogs answered; the session then drives it through menus, buttons, keys and
pointer events only, waiting for each layout: the angle bracket example, its
drawing, a moved view, a section, a detail, a view dimension, a drafted line with
undo and redo, and the PDF and DXF files. Each step leaves a screenshot in the
output folder. Exit status 0 when every check holds.

``python3 tests/acceptance/drawing_session.py [output folder]`` (needs a display).
"""

import os
import subprocess
import sys
import tempfile
import time
import tkinter as tk
import traceback
from tkinter import filedialog, messagebox

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

import numpy as np  # noqa: E402

EXAMPLE = "Angle bracket from the design workspace (3D)"
LAYOUT_S = 120.0
BEAT_MS = 50


class Failed(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failed(what)
    print("  ok:", what, flush=True)


def walk(w):
    yield w
    for c in w.winfo_children():
        yield from walk(c)


def widget_with_text(root, text, kinds=None):
    for w in walk(root):
        if kinds and w.winfo_class() not in kinds:
            continue
        try:
            if str(w.cget("text")) == text and w.winfo_ismapped():
                return w
        except tk.TclError:
            continue
    return None


def menu_invoke(menu, path):
    """Invoke the entry at ``path`` (labels) of ``menu``, through its cascades."""
    for i, label in enumerate(path):
        last = menu.index("end")
        for j in range(last + 1):
            try:
                if menu.entrycget(j, "label") != label:
                    continue
            except tk.TclError:
                continue
            if i == len(path) - 1:
                menu.invoke(j)
                return
            menu = menu.nametowidget(menu.entrycget(j, "menu"))
            break
        else:
            raise Failed("no menu entry %r" % label)


class Session:
    def __init__(self, out):
        self.out = out
        self.app = None
        self.root = None
        self.beats = []
        self.failure = None
        self.shots = 0

    # ---- plumbing ------------------------------------------------------------------------

    def shot(self, name):
        self.root.update()
        try:
            from PIL import ImageGrab
            self.shots += 1
            ImageGrab.grab(xdisplay="").save(os.path.join(self.out, "%02d-%s.png" % (self.shots,
                                                                                  name)))
        except Exception as e:  # a screenshot is a help, not a check
            print("  (no screenshot: %s)" % e)

    def beat(self):
        # the Tk thread's CPU time: the loop's own work, whatever the machine's load
        self.beats.append(time.thread_time())
        self.root.after(BEAT_MS, self.beat)

    def run(self, gen):
        """Step the generator ``gen`` on the Tk loop: it yields milliseconds to wait or a
        (predicate, timeout s, what) to wait for."""
        def step(wait_for=None):
            try:
                if wait_for is not None:
                    pred, deadline, what = wait_for
                    if not pred():
                        if time.monotonic() > deadline:
                            raise Failed("timed out waiting for " + what)
                        self.root.after(50, lambda: step(wait_for))
                        return
                y = next(gen)
            except StopIteration:
                self.root.after(10, self.root.destroy)
                return
            except Exception as e:
                self.failure = e
                traceback.print_exc()
                self.root.after(10, self.root.destroy)
                return
            if isinstance(y, tuple):
                self.root.after(20, lambda: step((y[0], time.monotonic() + y[1], y[2])))
            else:
                self.root.after(int(y), step)
        self.root.after(200, step)

    # ---- the workspace ---------------------------------------------------------------------

    @property
    def ws(self):
        return getattr(self.app.panel, "ws", None)

    @property
    def ds(self):
        ws = self.ws
        return getattr(ws, "sheet", None) if ws is not None else None

    def laid_out(self):
        ds = self.ds
        return ds is not None and ds.sheet is not None and not ds.surface.busy and \
            str(ds.status.cget("text")).startswith(ds.sheet.size + ", ")

    def wait_layout(self, what):
        ds = self.ds
        old = ds.sheet if ds is not None else None
        return (lambda: self.laid_out() and self.ds.sheet is not old, LAYOUT_S, what)

    def screen(self, q):
        """Canvas pixel of sheet point q."""
        x, y = self.ds.canvas.to_screen(q)
        return int(round(x)), int(round(y))

    def pointer(self, kind, q, shift=False):
        c = self.ds.canvas
        x, y = self.screen(q)
        state = 1 if shift else 0
        if kind == "press":
            c.event_generate("<ButtonPress-1>", x=x, y=y, state=state)
        elif kind == "move":
            c.event_generate("<Motion>", x=x, y=y, state=state | (256 if self._down else 0))
        else:
            c.event_generate("<ButtonRelease-1>", x=x, y=y, state=state | 256)
        self.root.update()

    _down = False

    def click(self, q, shift=False):
        self.pointer("move", q, shift)
        self._down = True
        self.pointer("press", q, shift)
        self.pointer("release", q, shift)
        self._down = False

    def drag(self, a, b, shift=False, steps=8):
        self.pointer("move", a, shift)
        self._down = True
        self.pointer("press", a, shift)
        for t in np.linspace(0, 1, steps + 1)[1:]:
            self.pointer("move", a + t * (np.asarray(b) - a), shift)
        self.pointer("release", b, shift)
        self._down = False

    def ribbon(self, name):
        """Press ribbon command ``name``: its button, or its entry of a drop-down."""
        r = self.app.ribbon
        if name in r.widgets and r.widgets[name].winfo_class() != "TMenubutton":
            r.widgets[name].invoke()
        elif name in r.owner and r.owner[name] in r.widgets:
            mb = r.widgets[r.owner[name]]
            label = [e for e in r.entries if e[0] == name][0][1]
            m = mb.nametowidget(mb.cget("menu"))
            for j in range(m.index("end") + 1):
                if m.entrycget(j, "label").strip() == label:
                    m.invoke(j)
                    break
            else:
                raise Failed("no ribbon entry %r" % label)
        else:
            raise Failed("no ribbon command %r" % name)
        self.root.update()

    def view(self, name):
        return self.ds.sheet.views[name]

    def paper(self, name, p):
        v = self.view(name)
        return np.asarray(v["origin"], dtype=float) + np.asarray(p, dtype=float) * v["scale"]

    def centre(self, name):
        lo, hi = self.view(name)["projection"].bbox()
        return self.paper(name, (np.asarray(lo) + np.asarray(hi)) / 2)

    def key(self, keysym, **kw):
        """A key press to the widget with the keyboard focus."""
        w = self.root.focus_get() or self.ds.canvas
        w.event_generate("<KeyPress-%s>" % keysym, **kw)
        self.root.update()

    def type(self, text):
        for ch in text:
            ks = {",": "comma", "@": "at", ".": "period", "-": "minus", " ": "space"}.get(ch, ch)
            self.key(ks)

    # ---- the session ---------------------------------------------------------------------

    def steps(self):
        root, app = self.root, self.app
        print("1. the example, the Geometry step, the Drawing switch", flush=True)
        yield 800
        close = widget_with_text(root, "Close", ("TButton", "Button"))
        if close is not None:
            close.invoke()  # the start window
        menubar = root.nametowidget(root["menu"])
        menu_invoke(menubar, ["File", "Examples", "3D", "Mechanical", EXAMPLE])
        yield (lambda: getattr(app, "step", None) == "loads" and not app.busy(), 300,
               "the example's mesh")
        self.ribbon("model")
        yield (lambda: self.ws is not None, 60, "the Design workspace")
        yield 500
        t0, cpu0 = time.monotonic(), time.thread_time()
        self.beats = []
        self.beat()
        switch = [w for w in walk(root) if w.winfo_class() in ("TRadiobutton", "Radiobutton")
                  and str(w.cget("value")) == "drawing"]
        if not switch:
            raise Failed("no Drawing switch")
        switch[0].invoke()
        yield (self.laid_out, LAYOUT_S, "the first layout")
        print("  laid out in %.1f s" % (time.monotonic() - t0), flush=True)
        gaps = np.diff([cpu0] + self.beats)
        check(gaps.max() <= 0.5, "the loop held %.2f s of CPU between heartbeats, under 0.5 s"
              % gaps.max())
        ds = self.ds
        check(str(ds.status.cget("text")).startswith("A3, "), "status shows A3 and the scale")
        self.shot("drawing")

        print("2. Left view, the top view dragged down", flush=True)
        for nb in walk(ds.panel_parent):
            if nb.winfo_class() == "TNotebook":
                for tab in nb.tabs():
                    if nb.tab(tab, "text") == "Sheet":
                        nb.select(tab)
        yield 200
        left = widget_with_text(ds.panel_parent, "Left", ("TCheckbutton", "Checkbutton"))
        if left is None:
            raise Failed("no Left tick on the Sheet tab")
        left.invoke()
        yield self.wait_layout("the layout with the left view")
        check("left" in ds.sheet.views, "the left view is placed")
        s = ds.canvas.s
        a = self.centre("top")
        b = a - (0, 20 / s)
        self.drag(a, b)
        yield self.wait_layout("the layout after the drag")
        moves = ds.spec["moves"].get("top")
        check(moves == [0.0, round(-20 / s, 2)], "top view moves %r" % (moves,))
        check(abs(self.view("top")["origin"][0] - self.view("front")["origin"][0]) < 1e-6,
              "the top view keeps the front view's centre x")
        self.shot("moved")

        print("3. a section and a detail", flush=True)
        self.ribbon("section")
        self.click(self.centre("top"), shift=True)
        yield self.wait_layout("the layout with the section")
        sec = ds.spec["sections"][-1]
        check(sec["label"] == "B" and sec["axis"] == "h", "section %r" % (sec,))
        self.ribbon("detail_circle")
        circles = [c for c in self.view("top")["projection"].circles]
        check(bool(circles), "the top view shows holes")
        c, r = max(circles, key=lambda c: c[1])[:2]
        cq = self.paper("top", c)
        self.drag(cq, cq + (10.0, 0.0))
        yield self.wait_layout("the layout with the detail")
        det = ds.spec["details"][-1]
        check(det["label"] == "C" and det["mag"] == 2.5, "detail %r" % (det,))
        self.shot("section-detail")

        print("4. a view dimension", flush=True)
        self.ribbon("dimension")
        pts = np.asarray(self.view("front")["projection"].snap, dtype=float)
        low = pts[np.isclose(pts[:, 1], pts[:, 1].min())]
        p1, p2 = low[low[:, 0].argmin()], low[low[:, 0].argmax()]
        self.click(self.paper("front", p1))
        self.click(self.paper("front", p2))
        self.click(self.paper("front", (p1 + p2) / 2) - (0, 12))
        yield self.wait_layout("the layout with the dimension")
        d = ds.spec["dims"][-1]
        check(d["kind"] == "linear" and d["dir"] == "h" and
              np.allclose(d["p1"], p1) and np.allclose(d["p2"], p2), "dimension %r" % (d,))
        boxes = {}
        for name, v in ds.sheet.views.items():
            lo, hi = v["projection"].bbox()
            boxes[name] = (self.paper(name, lo), self.paper(name, hi))
        names = sorted(boxes)
        overlaps = [(a, b) for i, a in enumerate(names) for b in names[i + 1:]
                    if np.all(np.minimum(boxes[a][1], boxes[b][1]) -
                              np.maximum(boxes[a][0], boxes[b][0]) > 0.01)]
        check(overlaps == [], "no two views overlap %r" % (overlaps,))
        self.shot("dimension")

        print("5. a drafted line, undo and redo", flush=True)
        ds.canvas.focus_force()
        self.root.update()
        for text in ("L", "\r", "20,20", "\r", "@100,0", "\r", "\r"):
            if text == "\r":
                self.key("Return")
            else:
                self.type(text)
        yield 300

        def lines():
            return [e for e in ds.doc["spaces"]["sheet"] if e.get("type") == "line"]
        ls = lines()
        check(len(ls) == 1 and np.allclose(ls[0]["p1"], (20, 20)) and
              np.allclose(ls[0]["p2"], (120, 20)), "one line (20, 20)-(120, 20)")
        self.shot("line")
        ds.canvas.focus_force()
        self.root.update()
        self.key("z", state=4)
        check(lines() == [], "Ctrl+Z removes it")
        self.key("Z", state=5)
        check(len(lines()) == 1, "Ctrl+Shift+Z brings it back")

        print("6. PDF and DXF", flush=True)
        self.ribbon("pdf")
        yield (lambda: ds._saving is None, 60, "the PDF file")
        self.ribbon("dxf")
        yield (lambda: ds._saving is None, 60, "the DXF file")
        pdf, dxf = os.path.join(self.out, "drawing.pdf"), os.path.join(self.out, "drawing.dxf")
        info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True).stdout
        check("Pages:           1" in info and "1190.55 x 841.89 pts" in info, "one A3 page")
        text = subprocess.run(["pdftotext", pdf, "-"], capture_output=True, text=True).stdout
        for word in ("QV-BR-001", "SECTION A-A", "SECTION B-B", "DETAIL C"):
            check(word in text, "the PDF reads %r" % word)
        import ezdxf
        doc = ezdxf.readfile(dxf)
        check(doc.dxfversion == "AC1009", "DXF R12")
        check(not doc.audit().has_errors, "a clean audit")
        found = False
        for e in doc.modelspace():
            if e.dxftype() == "LINE":
                a, b = e.dxf.start, e.dxf.end
                if abs(a[0] - 20) < 1e-6 and abs(a[1] - 20) < 1e-6 and \
                        abs(b[0] - 120) < 1e-6 and abs(b[1] - 20) < 1e-6:
                    found = True
        check(found, "the drafted line in the DXF")
        import logging
        from ezdxf import bbox
        # ezdxf measures the texts with a TrueType stand-in for the R12 "txt" font;
        # Matplotlib logs a line per text while it falls back to its default font.
        logging.getLogger("matplotlib.font_manager").setLevel(logging.ERROR)
        ext = bbox.extents(doc.modelspace())
        check(ext.extmin[0] >= -1e-6 and ext.extmin[1] >= -1e-6 and
              ext.extmax[0] <= 420 + 1e-6 and ext.extmax[1] <= 297 + 1e-6,
              "every entity on the sheet")
        self.shot("files")


def main(argv):
    out = argv[0] if argv else tempfile.mkdtemp(prefix="qv-drawing-")
    os.makedirs(out, exist_ok=True)
    os.environ["QORVANE_HOME"] = tempfile.mkdtemp(prefix="qv-home-")
    session = Session(out)

    def save_as(**kw):
        ext = kw.get("defaultextension") or ".pdf"
        return os.path.join(out, "drawing" + ext)

    filedialog.asksaveasfilename = save_as
    filedialog.askopenfilename = lambda **kw: ""
    for name in ("askyesno", "askokcancel"):
        setattr(messagebox, name, lambda *a, **k: True)
    messagebox.askyesnocancel = lambda *a, **k: False
    for name in ("showerror", "showwarning", "showinfo"):
        setattr(messagebox, name, lambda *a, **k: print("  message:", a, flush=True))

    from qorvane.gui import app as A
    from qorvane.gui import start
    init = A.App.__init__

    def capture(self, *a, **kw):
        init(self, *a, **kw)
        session.app = self

    A.App.__init__ = capture
    mainloop = tk.Misc.mainloop

    def drive(self, n=0):
        session.root = self
        self.after(100, lambda: session.run(session.steps()))
        mainloop(self, n)

    tk.Misc.mainloop = drive
    start.main(["--no-splash"])
    print("screenshots and files in", out)
    if session.failure is not None:
        print("FAILED:", session.failure)
        return 1
    print("the drawing session: OK")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
