"""The loading window of the start-up and the credits roll.

``Splash`` is a borderless 600 x 400 window on near black: the brand mesh,
the wide logo, the version, a rolling line of opening credits, the loading
status over a bar painted with the brand ramp, and one random tip. A click
waives the rest of its minimum display time. ``CreditsRoll`` rolls
``CREDITS`` up its canvas like the end titles of a film until it is closed.
Everything here runs on the Tk main thread.
"""

import os
import random
import time
import tkinter as tk
from tkinter import font as tkfont
from tkinter import ttk

from qorvane.gui._keytexts import with_keys
from qorvane.gui.i18n import N_, tr
from qorvane.gui.widgets import ICON_DIR

AUTHOR = "The Qorvane developers"

TIPS = [
    N_("Double-click an example in the Analysis step to open it with its mesh ready."),
    N_("{import} imports a STEP, IGES, BREP or STL part."),
    N_("Scroll over the view to zoom, drag with the middle button to pan, and double-click to fit."),
    N_("Over a 3D view, press {view_iso}, {view_x}, {view_y} or {view_z} for an isometric "
       "view or a view along an axis."),
    N_("In the Loads and supports step, click a face in the view to select it."),
    N_("{undo} undoes the last change and {redo} redoes it."),
    N_("Change units at any time in Preferences: the model itself is always kept in SI."),
    N_("Quadratic elements (tri6, quad9, tet10) give much better stresses for the same number "
       "of nodes."),
    N_("Mapped and swept meshes make well-shaped hexahedra; free hexahedra are split "
       "tetrahedra."),
    N_("The mesh quality report flags cells below 0.2: refine near them or change the method."),
    N_("Name faces of an imported part from the list in the Geometry step; no new mesh is "
       "needed."),
    N_("In the Results step, arrows show displacement, flow or principal stress directions."),
    N_("Moving particles show how a 2D flow travels; press {particles} over the view to pause "
       "them."),
    N_("Save geometries as .qvgeo files: imported CAD parts are embedded, so one file carries "
       "everything."),
    N_("The Python tab at the bottom shares the model: try mesh.n_cells or result['values']."),
    N_("Stop keeps the partial CFD solution, so you can look at it before running further."),
    N_("Export results to VTK and open them in ParaView for slices and animations."),
    N_("Press {shortcuts} for every mouse and keyboard shortcut."),
    N_("Every example says which reference value it is checked against."),
    N_("Local mesh controls refine chosen faces, edges or points, or fix the number of elements "
       "on an edge."),
]

OPENING = [
    N_("A native C++ solver library at its core"),
    N_("Finite elements for structures and heat"),
    N_("Finite volumes for fluid flow"),
    N_("Meshing and CAD reading by Gmsh and OpenCASCADE"),
    N_("Plots by Matplotlib, numbers by NumPy"),
]

CREDITS = [
    ("title", "Qorvane"),
    ("text", N_("Structural, thermal and fluid simulation")),
    ("gap", ""),
    ("head", N_("Created by")),
    ("name", AUTHOR),
    ("gap", ""),
    ("head", N_("Built clean-room from the published literature")),
    ("text", N_("No code, manuals or file formats of commercial packages were used")),
    ("gap", ""),
    ("head", N_("Methods after")),
    ("text", N_("Patankar and Spalding (SIMPLE), Rhie and Chow (interpolation)")),
    ("text", N_("Van Doormaal and Raithby (SIMPLEC), Menter (k-omega SST)")),
    ("text", N_("Wilson and Taylor (incompatible modes), Newmark (time integration)")),
    ("text", N_("Bathe (subspace iteration), Simo and Hughes (plasticity)")),
    ("text", N_("Saad, Davis and Briggs (linear solvers and multigrid)")),
    ("gap", ""),
    ("head", N_("Benchmarks")),
    ("text", N_("Ghia, Ghia and Shin (1982); de Vahl Davis (1983)")),
    ("text", N_("Schäfer and Turek (1996); MacNeal and Harder (1999)")),
    ("text", N_("Timoshenko and Goodier; Roark; Johnson (contact)")),
    ("gap", ""),
    ("head", N_("Built with")),
    ("text", N_("C++20 with the CPython limited API, CMake and Ninja")),
    ("text", N_("Python 3 with NumPy, Matplotlib and Tcl/Tk")),
    ("text", N_("Gmsh by Christophe Geuzaine and Jean-François Remacle")),
    ("text", N_("the OpenCASCADE geometry kernel")),
    ("gap", ""),
    ("head", N_("Languages")),
    ("text", "English (UK), Français, Deutsch, Español, Italiano, Português"),
    ("text", "हिन्दी, ಕನ್ನಡ, 简体中文, 日本語"),
    ("text", N_("First translations; corrections from native speakers are welcome")),
    ("gap", ""),
    ("head", N_("Licence")),
    ("text", N_("Free software: use, study, share and improve it")),
    ("gap", ""),
    ("text", N_("Thank you for using Qorvane")),
]

# kind -> (font size, bold, fill, advance in pixels); a gap draws nothing
STYLES = {
    "title": (28, True, "#FFFFFF", 46),
    "head": (9, True, "#FF9A4D", 26),
    "name": (16, True, "#FFFFFF", 34),
    "text": (11, False, "#D5DCE3", 24),
    "gap": (None, False, None, 22),
}


def _font(size, bold=False):
    """(family, size[, "bold"]) in the family of Tk's default font."""
    family = tkfont.nametofont("TkDefaultFont").actual("family")
    return (family, size, "bold") if bold else (family, size)


class Splash:
    """The loading window: ``step`` reports a stage, ``close`` fades it out
    once it has been up ``minimum`` seconds (at once after a click)."""

    NAVY = "#040304"
    SOFT = "#E6D3CB"
    PALE = "#B89A90"

    W, H = 600, 400

    def __init__(self, root, version, show_tip=True, minimum=0.9):
        # the splash shows before the window's modules load
        from qorvane.gui.toolbar import rainbow
        self.root = root
        self.t0 = time.monotonic()
        self.minimum = minimum
        self.skipped = False
        self._rainbow = rainbow
        W, H = self.W, self.H
        self.win = tk.Toplevel(root)
        self.win.overrideredirect(True)
        sw, sh = self.win.winfo_screenwidth(), self.win.winfo_screenheight()
        self.win.geometry("%dx%d+%d+%d" % (W, H, (sw - W) // 2, (sh - H) // 3))
        c = self.canvas = tk.Canvas(self.win, width=W, height=H, highlightthickness=0,
                                    background=self.NAVY)
        c.pack(fill="both", expand=True)
        self._imgs = []
        for name, xy in (("splash.png", (0, 0)), ("logo_wide_clear_dark.png", (30, 30))):
            try:
                img = tk.PhotoImage(master=self.win, file=os.path.join(ICON_DIR, name))
                c.create_image(*xy, image=img, anchor="nw")
                self._imgs.append(img)
            except tk.TclError:
                if name.startswith("logo"):
                    c.create_text(30, 60, text="QORVANE", anchor="w", fill="#FFFFFF",
                                  font=_font(30, True))
        c.create_text(W - 26, 34, text=tr("Version {v}").format(v=version), anchor="ne",
                      fill=self.SOFT, font=_font(9))
        c.create_text(32, 206, text=tr("Structural, thermal and fluid simulation"), anchor="w",
                      fill="#FFFFFF", font=_font(13, True))
        c.create_text(32, 230, text=tr("Made by {author}").format(author=AUTHOR), anchor="w",
                      fill=self.SOFT, font=_font(10))
        self.credit = c.create_text(32, 256, text="", anchor="w", fill=self.PALE,
                                    font=_font(10))
        self.status = c.create_text(32, 290, text=tr("Starting ..."), anchor="w",
                                    fill=self.SOFT, font=_font(9))
        self.bar_box = (32, 302, W - 32, 308)
        c.create_rectangle(*self.bar_box, fill="#2A1F1D", outline="")
        self.bar_items = []
        if show_tip:
            tip = with_keys(random.choice(TIPS))
            c.create_text(32, 330, text=tr("Tip"), anchor="nw", fill=rainbow(0.3),
                          font=_font(9, True))
            c.create_text(32, 348, text=tip, anchor="nw", fill="#FFFFFF", font=_font(9),
                          width=W * 0.55)
        c.create_text(W - 26, 52, text=tr("Click to skip the wait"), anchor="ne",
                      fill=self.PALE, font=_font(8))
        self.win.bind("<Button-1>", self._skip, add="+")
        c.bind("<Button-1>", self._skip, add="+")
        self._credit_i = 0
        self._roll()
        self.win.lift()
        self.win.update()

    def _roll(self):
        if not self.win.winfo_exists():
            return
        self.canvas.itemconfigure(self.credit, text=tr(OPENING[self._credit_i % len(OPENING)]))
        self._credit_i += 1
        self._job = self.win.after(650, self._roll)

    def step(self, text, percent):
        """Show ``text`` (already translated) and fill the bar to ``percent``."""
        try:
            c = self.canvas
            c.itemconfigure(self.status, text=text)
            for item in self.bar_items:
                c.delete(item)
            x0, y0, x1, y1 = self.bar_box
            p = max(min(percent, 100.0), 0.0)
            fx = x0 + (x1 - x0) * p / 100
            n = 60
            self.bar_items = [
                c.create_rectangle(x0 + (fx - x0) * i / n, y0, x0 + (fx - x0) * (i + 1) / n + 1,
                                   y1, fill=self._rainbow(i / (n - 1)), outline="")
                for i in range(n)]
            self.win.update()
        except tk.TclError:
            pass

    def _skip(self, e=None):
        self.skipped = True

    def close(self):
        """Wait out the minimum time unless clicked, fade out, destroy."""
        try:
            while not self.skipped and time.monotonic() - self.t0 < self.minimum:
                self.win.update()
                time.sleep(0.03)
            self.win.after_cancel(self._job)
            for k in range(6, -1, -1):
                self.win.attributes("-alpha", k / 6)
                self.win.update()
                time.sleep(0.016)
        except tk.TclError:
            pass
        try:
            self.win.destroy()
        except tk.TclError:
            pass


class CreditsRoll(tk.Toplevel):
    """The credits, rolling up slowly until the window is closed; the wheel
    moves them by hand."""

    def __init__(self, root):
        super().__init__(root)
        self.title(tr("Credits") + " - Qorvane")
        self.configure(background="#0E1318")
        self.geometry("640x520")
        self.canvas = tk.Canvas(self, background="#0E1318", highlightthickness=0)
        self.canvas.pack(fill="both", expand=True)
        bar = tk.Frame(self, background="#0E1318")
        bar.pack(fill="x")
        ttk.Button(bar, text=tr("Close"), command=self.destroy).pack(side="right", padx=10,
                                                                     pady=8)
        self.after(50, self._layout)
        self.canvas.bind("<MouseWheel>", lambda e: self._move(-e.delta / 4))
        self.canvas.bind("<Button-4>", lambda e: self._move(-40))
        self.canvas.bind("<Button-5>", lambda e: self._move(40))
        self.bind("<Escape>", lambda e: self.destroy())

    def _layout(self):
        c = self.canvas
        w = max(c.winfo_width(), 400)
        h = max(c.winfo_height(), 300)
        y = h + 20
        for kind, text in CREDITS:
            size, bold, fill, advance = STYLES[kind]
            if kind != "gap":
                c.create_text(w / 2, y, text=text if kind == "name" else tr(text), anchor="n",
                              justify="center", width=w - 60, font=_font(size, bold),
                              fill=fill)
            y += advance
        self._tick()

    def _move(self, dy):
        self.canvas.move("all", 0, -dy)

    def _tick(self):
        if not self.winfo_exists():
            return
        c = self.canvas
        box = c.bbox("all")
        if box and box[3] < 0:
            c.move("all", 0, c.winfo_height() - box[1] + 20)
        else:
            c.move("all", 0, -1)
        self.after(30, self._tick)
