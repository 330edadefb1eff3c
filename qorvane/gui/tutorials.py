"""Guided tutorials: seven examples rebuilt step by step beside the main window.

``TUTORIALS`` is the table of the tutorials, addressed everywhere by index
(the File menu's Tutorials submenu, the new-project dialog, the command
search, ``App.start_tutorial``). Each record names the example builder of
``qorvane.gui.templates`` that makes its final project and lists its steps;
a step tells the user what to do in one step of the main window and carries
the extras with which "Do this step for me" (``TutorialWindow.do_step``)
copies the matching sections of the final project into the open one:

- ``new`` (analysis, dim): start a new default project first;
- ``copy``: top-level project sections copied, in order;
- ``features`` N: the feature list cut to the final project's first N;
- ``no_didari``: the wind tunnel switched off, the body standing alone;
- ``view``: keys merged into the main window's result display choices;
- ``mesh`` / ``solve``: end by meshing or by starting the solver;
- ``open_drawing``: the step's design workspace shows its drawing sheet.

Titles, summaries and step texts are stored in English, marked with ``N_``,
and translated with ``tr`` when shown; they are the catalogue keys.
"""

import copy
import tkinter as tk
from tkinter import ttk

from qorvane.gui import templates
from qorvane.gui._keytexts import with_keys
from qorvane.gui._session import _key
from qorvane.gui.i18n import N_, tr
from qorvane.gui.project import new_project
from qorvane.gui.widgets import PAL, Tooltip, WrapLabel, laid_out_size, px

# Placement margins of the tutorial window, plain pixels: its bottom stays this
# far above the main window's bottom, its left edge this far inside at first.
BOTTOM_MARGIN = 40
LEFT_MARGIN = 24


def _s(step, title, text, **do):
    """One tutorial step: ``step``, ``title``, ``text``, then the extras ``do``
    in the order given (stored as they are, unchecked)."""
    return {"step": step, "title": title, "text": text, **do}


def tutorials_for(dim, category):
    """Indices of the tutorials of dimension ``dim`` and category key
    ``category``, ascending; plain equality, no conversion."""
    return [i for i, t in enumerate(TUTORIALS) if t["dim"] == dim and t["category"] == category]


def _tutorial(id, dim, category, template, title, summary, steps):
    return {"id": id, "dim": dim, "category": category, "template": template, "title": title,
            "summary": summary, "steps": steps}


_START = N_("Start the project")

_PLATE = [
    _s("analysis", _START, N_("In the Analysis step choose Static structural and 2D, plane "
                             "stress, with a thickness of 10 mm."),
       new=("static", 2), copy=["thickness", "model2d", "name"]),
    _s("geometry", N_("Draw the plate"),
       N_("Choose 'Build from shapes'. Add shape > Rectangle with its corner at (0, 0), "
          "width 100 mm and height 100 mm. Add shape > Disk with centre (0, 0), radius 10 mm, "
          "operation cut, named 'hole'. Only a quarter of the plate is modelled: the left and "
          "bottom edges are lines of symmetry."),
       copy=["geometry"]),
    _s("mesh", N_("Mesh finely at the hole"),
       N_("Element Quad9, size 6 mm. Under 'Refine near named boundaries' add 'hole' with "
          "0.8 mm over 30 mm. Then press Mesh ({mesh})."),
       copy=["mesh"], mesh=True),
    _s("material", N_("Choose steel"),
       N_("Press Library..., open Steels and pick Structural steel (S275 / A36 type)."),
       copy=["material"]),
    _s("loads", N_("Supports and load"),
       N_("left: displacement ux = 0. bottom: displacement uy = 0. right: traction "
          "tx = 100 MPa (1e8 Pa). Click a boundary in the list or in the view to set it."),
       copy=["bcs", "body"]),
    _s("solve", N_("Solve"), N_("Press Solve ({solve}); a 2D static run takes a second or two."),
       copy=["solver"], solve=True),
    _s("results", N_("Read the result"),
       N_("Show the von Mises stress. The largest value, at the top of the hole, is about "
          "3.08 times the 100 MPa applied: Kirsch's factor of 3 for an endless plate, raised "
          "a little by the plate's width."),
       view={"field": "von_mises"}),
]

_CYLINDER = [
    _s("analysis", _START, N_("In the Analysis step choose Fluid flow (CFD) and 2D."),
       new=("cfd", 2), copy=["name"]),
    _s("geometry", N_("Draw the body"),
       N_("Choose 'Build from shapes'. Add shape > Disk with centre (0, 0), radius 0.5 m. "
          "This is the body, not the fluid: QorDidari puts the fluid round it."),
       copy=["geometry"], features=1, no_didari=True),
    _s("geometry", N_("Open QorDidari"),
       N_("Press QorDidari...: tick 'Put the body in QorDidari', 20 L in front, 40 L behind, "
          "20 L to the sides, speed 1 m/s, size at the body 0.02 m, growth over 6 L, wake "
          "size 0.05 m, wake length 4 L. Leave 'Set the boundary conditions' ticked."),
       copy=["geometry", "bcs"]),
    _s("material", N_("The fluid"),
       N_("Set density 1 kg/m\u00b3 and viscosity 0.05 Pa s: with the 1 m diameter and 1 m/s, the "
          "Reynolds number is 20."),
       copy=["fluid"]),
    _s("mesh", N_("Mesh"),
       N_("Element: quad-dominant, size 1 m (the far field). Press Mesh."),
       copy=["mesh"], mesh=True),
    _s("solve", N_("Solve"), N_("Tolerance 1e-7, then Solve (about half a minute)."),
       copy=["solver"], solve=True),
    _s("results", N_("Read the drag"),
       N_("The summary gives Cd, about 2.11, against 2.045 for a cylinder in open air "
          "(Dennis and Chang, Journal of Fluid Mechanics 42, 1970); the 2.4 % blockage of "
          "the tunnel accounts for most of the difference. Show the pressure coefficient Cp "
          "to see the stagnation point."),
       view={"field": "cp"}),
]

_FIN = [
    _s("analysis", _START, N_("In the Analysis step choose Steady thermal and 2D, thickness "
                             "1 m."),
       new=("thermal", 2), copy=["thickness", "name"]),
    _s("geometry", N_("The fin"), N_("Simple rectangle: length 50 mm, height 3 mm."),
       copy=["geometry"]),
    _s("mesh", N_("Mesh"), N_("Quad9 elements, 100 along x and 6 across. Press Mesh."),
       copy=["mesh"], mesh=True),
    _s("material", N_("Conductivity"),
       N_("Type a thermal conductivity of 205 W/(m K) (pure aluminium)."),
       copy=["material"]),
    _s("loads", N_("Base and air"),
       N_("left: temperature 100 \u00b0C. top, bottom and right: convection, "
          "h = 25 W/(m\u00b2 K), air at 20 \u00b0C."),
       copy=["bcs"]),
    _s("solve", N_("Solve"), N_("Press Solve."), copy=["solver"], solve=True),
    _s("results", N_("Compare"),
       N_("The summary gives the heat lost, about 192 W per metre of fin width, within 0.1 % "
          "of the one-dimensional fin solution with a convecting tip."),
       view={"field": "temperature"}),
]

_STEEL = N_("Steel")
_MESH_TET10 = N_("Tet10 elements, size 4 mm. Press Mesh.")
_STEEL_TEXT = N_("Library... > Structural steel.")
_SOLVE = N_("Solve")
_PRESS_SOLVE = N_("Press Solve.")
_SUPPORT_AND_LOAD = N_("Support and load")
_STATIC_3D = N_("Choose Static structural and 3D.")

_FLANGE = [
    _s("analysis", _START, _STATIC_3D, new=("static", 3), copy=["name"]),
    _s("geometry", N_("Extrude the flange"),
       N_("Choose 'Build from shapes': the feature tree appears in the navigator and the "
          "part's commands in the toolbar. Pick Top plane (XY) in the tree, then Extruded "
          "boss in the toolbar. In the sketch pick Circle, click the origin and then any "
          "point, pick Dimension, click the circle, place the size and type 100 mm. Leave "
          "the sketch with the green tick, set the depth to 10 mm and press OK."),
       copy=["geometry"], features=1),
    _s("geometry", N_("Add the hub"),
       N_("Extruded boss again, on the top face of the flange (press 'On a face ...' and "
          "click it, or keep Top plane with an offset of 10 mm): a circle of 56 mm diameter "
          "at the origin, depth 15 mm."),
       copy=["geometry"], features=2),
    _s("geometry", N_("Round the corner"),
       N_("Fillet in the toolbar, radius 3 mm: click the circle where the hub meets the "
          "flange in the view (it turns orange), then OK."),
       copy=["geometry"], features=3),
    _s("geometry", N_("Bore and bolt holes"),
       N_("Extruded cut 'bore': a circle of 40 mm diameter at the origin, Through all. A "
          "second Extruded cut 'bolt hole': a circle of 8 mm diameter 38 mm to the right of "
          "the origin, Through all. Then Circular pattern of 'bolt hole' about the z axis, "
          "6 instances over 360 degrees."),
       copy=["geometry"]),
    _s("mesh", N_("Mesh"), _MESH_TET10, copy=["mesh"], mesh=True),
    _s("material", _STEEL, _STEEL_TEXT, copy=["material"]),
    _s("loads", _SUPPORT_AND_LOAD,
       N_("bottom (the underside, z = 0): fixed. top (the top of the hub): force "
          "fz = -5000 N."),
       copy=["bcs"]),
    _s("solve", _SOLVE, _PRESS_SOLVE, copy=["solver"], solve=True),
    _s("results", N_("Look inside"),
       N_("Show the von Mises stress. Under 'Section plane' tick 'Cut the model with a "
          "plane', plane normal to y at 0, and 'Show the section flat': the fillet is seen "
          "carrying the load from the hub into the flange. Slide the plane to move through "
          "the part."),
       view={"field": "von_mises",
             "section": {"on": True, "axis": "y", "value": 0.0, "flat": True,
                         "arrows": False}}),
]

_BRACKET = [
    _s("analysis", _START, _STATIC_3D, new=("static", 3), copy=["name"]),
    _s("geometry", N_("Sketch and extrude the base"),
       N_("Choose 'Build from shapes'. Pick Top plane (XY) in the feature tree, then "
          "Extruded boss. Draw a rectangle from the origin. With Dimension, click the bottom "
          "line, place the size and type 80 mm, then the right-hand line, 50 mm. The sketch "
          "turns black: it is fully defined. Leave it with the green tick, depth 10 mm, OK."),
       copy=["geometry"], features=1),
    _s("geometry", N_("The upright"),
       N_("Extruded boss on the top face (press 'On a face ...' and click it): a rectangle "
          "80 x 10 mm along the back edge, so 40 mm from the front, depth 40 mm."),
       copy=["geometry"], features=2),
    _s("geometry", N_("Round the inner corner"),
       N_("Fillet, radius 5 mm: click the edge where the upright meets the base, then OK."),
       copy=["geometry"], features=3),
    _s("geometry", N_("A stiffening rib"),
       N_("Rib, sketched on the top face of the base: one line from the front edge to the "
          "upright, 40 mm from the left end. Thickness 6 mm on both sides of the line, "
          "depth 20 mm."),
       copy=["geometry"], features=4),
    _s("geometry", N_("Holes with the hole tool"),
       N_("Hole tool: Counterbored, M6, Through all; in its sketch put two points on the "
          "base, 15 mm and 65 mm from the left, 20 mm from the front. A second hole tool: "
          "Drilled, M8, Through all, on the back face of the upright, one point 40 mm along "
          "and 35 mm up."),
       copy=["geometry"], features=6),
    _s("geometry", N_("A drawing"),
       N_("Choose Drawing at the top of the navigator: front, top, right and isometric "
          "views are laid out on an A3 sheet. Press Section view and click the front view "
          "through the left hole for section A-A. Save the sheet as PDF or DXF from the "
          "toolbar."),
       copy=["drawing"], open_drawing=True),
    _s("mesh", N_("Mesh"), _MESH_TET10, copy=["mesh"], mesh=True),
    _s("material", _STEEL, _STEEL_TEXT, copy=["material"]),
    _s("loads", _SUPPORT_AND_LOAD,
       N_("mounting_holes: fixed. load_hole: force fz = -2000 N, a bolt pulling the upright "
          "down."),
       copy=["bcs"]),
    _s("solve", _SOLVE, _PRESS_SOLVE, copy=["solver"], solve=True),
    _s("results", N_("Where the stress goes"),
       N_("Show the von Mises stress: the fillet and the rib carry the bending of the "
          "upright into the base. The reactions at the mounting holes add up to the 2 kN "
          "load."),
       view={"field": "von_mises"}),
]

_SPHERE = [
    _s("analysis", _START, N_("Choose Fluid flow (CFD) and 3D."), new=("cfd", 3), copy=["name"]),
    _s("geometry", N_("The body"),
       N_("Build from shapes: Add shape > Sphere, centre (0, 0, 0), radius 0.5 m."),
       copy=["geometry"], features=1, no_didari=True),
    _s("geometry", N_("QorDidari"),
       N_("QorDidari...: on, 5 L in front, 10 L behind, 5 L to the sides, speed 1 m/s, size "
          "at the body 0.08 m, growth over 2 L, wake size 0.2 m, wake length 3 L."),
       copy=["geometry", "bcs"]),
    _s("material", N_("The fluid"), N_("Density 1 kg/m\u00b3, viscosity 0.05 Pa s: Reynolds number 20."),
       copy=["fluid"]),
    _s("mesh", N_("Mesh"), N_("Tet4 elements, far-field size 1.5 m. Press Mesh."),
       copy=["mesh"], mesh=True),
    _s("solve", _SOLVE, N_("Tolerance 1e-6, then Solve (about 20 seconds)."),
       copy=["solver"], solve=True),
    _s("results", N_("Drag and wake"),
       N_("The summary gives Cd, about 2.70, within 1.5 % of 2.735 from the correlation of "
          "Clift, Grace and Weber (Bubbles, Drops and Particles, 1978). Show the velocity "
          "magnitude on a flat section normal to z at 0, with arrows, to see the wake."),
       view={"field": "speed",
             "section": {"on": True, "axis": "z", "value": 0.0, "flat": True,
                         "arrows": True}}),
]

_HEAT_SINK = [
    _s("analysis", _START, N_("Choose Steady thermal and 3D."), new=("thermal", 3),
       copy=["name"]),
    _s("geometry", N_("The base"),
       N_("Build from shapes. Pick Top plane (XY) in the feature tree, then Extruded boss: a "
          "60 x 40 mm rectangle from the origin, depth 5 mm."),
       copy=["geometry"], features=1),
    _s("geometry", N_("One fin, then eight"),
       N_("Extruded boss 'fin' on Top plane (XY) with an offset of 5 mm: a 2 x 40 mm "
          "rectangle from (1, 0) mm, depth 25 mm. Then Linear pattern of 'fin' along x: "
          "8 instances, 8 mm apart."),
       copy=["geometry"]),
    _s("mesh", N_("Mesh"), N_("Tet4 elements, size 3 mm. Press Mesh."), copy=["mesh"],
       mesh=True),
    _s("material", N_("Aluminium"), N_("Library... > Aluminium alloys > 6061-T6."),
       copy=["material"]),
    _s("loads", N_("Heat in, heat out"),
       N_("bottom (the underside): heat flux 20 000 W/m\u00b2, which is 48 W. Every other "
          "boundary, including 'boundary' (the fin faces): convection, h = 25 W/(m\u00b2 K), "
          "air at 20 \u00b0C."),
       copy=["bcs"]),
    _s("solve", _SOLVE, _PRESS_SOLVE, copy=["solver"], solve=True),
    _s("results", N_("Check the balance"),
       N_("The summary lists the 48 W put in and the heat lost from each boundary: they add "
          "up to the same 48 W. The base runs at about 119 \u00b0C. A flat section normal to "
          "x shows the heat spreading up the fins."),
       view={"field": "temperature",
             "section": {"on": True, "axis": "x", "value": 0.026, "flat": True,
                         "arrows": False}}),
]

TUTORIALS = [
    _tutorial("plate_hole", 2, "mechanical", templates.plate_with_hole_2d,
              N_("Stress round a hole in a plate (2D)"),
              N_("Sketch a plate with a hole, refine the mesh at the hole, and find the stress "
                 "concentration."), _PLATE),
    _tutorial("cylinder_didari", 2, "fluid", templates.cylinder_didari_2d,
              N_("Drag of a cylinder in QorDidari (2D)"),
              N_("Put a cylinder in a virtual wind tunnel and compare its drag with the "
                 "published value."), _CYLINDER),
    _tutorial("fin", 2, "thermal", templates.cooling_fin_2d,
              N_("Heat lost by a cooling fin (2D)"),
              N_("Conduction along a fin cooled by air, checked against the textbook fin "
                 "formula."), _FIN),
    _tutorial("flange", 3, "mechanical", templates.flange_features_3d,
              N_("Model a flange with sketch features (3D)"),
              N_("Extrude, fillet, cut and pattern like a CAD program, then load the part and "
                 "cut a section."), _FLANGE),
    _tutorial("bracket_design", 3, "mechanical", templates.bracket_design_3d,
              N_("Design a bracket in the CAD workspace (3D)"),
              N_("Fully defined sketches, a fillet, a rib and the hole tool, then a drawing "
                 "with a section, then the stress."), _BRACKET),
    _tutorial("sphere_didari", 3, "fluid", templates.sphere_didari_3d,
              N_("Drag of a sphere in QorDidari (3D)"),
              N_("A 3D wind tunnel run, checked against the standard drag curve, with a "
                 "section through the wake."), _SPHERE),
    _tutorial("heat_sink", 3, "thermal", templates.heat_sink_3d,
              N_("A finned heat sink (3D)"),
              N_("One fin drawn and patterned, 48 W through the base, cooled by air."),
              _HEAT_SINK),
]


class TutorialWindow(tk.Toplevel):
    """A small window that stays beside the main one and walks through the steps.

    Its close button (top right) and Esc close it, as Finish on the last step
    does; none of them changes the open project."""

    def __init__(self, app, index):
        super().__init__(app.root)
        self.app = app
        self.tut = TUTORIALS[index]
        self.final = self.tut["template"]()
        self.i = 0
        self.title(tr("Tutorial: {name}").format(name=tr(self.tut["title"])))
        self.transient(app.root)
        self.attributes("-topmost", True)
        self.configure(background=PAL["panel"])
        body = ttk.Frame(self, style="Panel.TFrame", padding=14)
        body.pack(fill="both", expand=True)
        wrap = px(380)
        top = ttk.Frame(body, style="Panel.TFrame")
        top.pack(fill="x")
        self.counter = ttk.Label(top, style="Muted.TLabel", text="")
        self.counter.pack(side="left", anchor="w")
        # the close of the inspector's cards: without a window manager (or with one that
        # draws no title bar) nothing else would close the card
        icons = getattr(app, "icons", None)
        try:
            image = icons.get("cancel") if icons is not None else None
        except tk.TclError:
            image = None
        kw = {"image": image} if image is not None else {"text": "\u2715"}
        self.close_btn = ttk.Button(top, style="Tool.TButton", command=self.destroy,
                                    takefocus=False, **kw)
        self.close_btn.pack(side="right")
        Tooltip(self.close_btn, tr("Close (Esc)"))
        self.bind("<Escape>", lambda e: self.destroy())
        # The texts sit in a box as large as the longest step needs, so the
        # card keeps one size and its buttons one place from step to step.
        self._texts = ttk.Frame(body, style="Panel.TFrame")
        self._texts.pack(anchor="w", fill="x")
        self.heading = WrapLabel(self._texts, style="Heading.TLabel", text="", wraplength=wrap,
                                 justify="left")
        self.heading.pack(anchor="w", pady=(2, 6))
        self.text = WrapLabel(self._texts, style="Panel.TLabel", text="", wraplength=wrap,
                              justify="left")
        self.text.pack(anchor="w", fill="x")
        self.done = WrapLabel(self._texts, style="Ok.TLabel", text="", wraplength=wrap,
                              justify="left")
        self.done.pack(anchor="w", pady=(6, 0))
        row = self._row = ttk.Frame(body, style="Panel.TFrame")
        row.pack(fill="x", pady=(12, 0))
        self.back = ttk.Button(row, text=tr("Back"), command=lambda: self.go(-1))
        # a step done waits for a Python tab run that lets the window handle events
        self.do_btn = ttk.Button(row, text=tr("Do this step for me"),
                                 command=lambda: self.app.console.after_run(self.do_step))
        self.next = ttk.Button(row, text=tr("Next"), style="Primary.TButton",
                               command=lambda: self.go(1))
        self._wrap = self._full_wrap = wrap
        self._narrow = None
        self._lay_buttons(False)
        self._placed = False
        # the last places the card put itself (content coordinates); none once moved
        self._auto = []
        # the view's canvas whose drawing refits the card, with its connection
        self._followed = (None, None)
        self._part_seen = None
        self._refit_job = None
        self.bind("<Destroy>", self._unfollow, add="+")
        # (step index, project key) of the project the last first step made
        self._made = None
        self._reserve(wrap)
        self.show()

    def _lay_buttons(self, narrow):
        """The buttons in one row, or narrow: "Do this step for me" across the card
        above Back and Next."""
        if narrow == self._narrow:
            return
        self._narrow = narrow
        for b in (self.back, self.do_btn, self.next):
            b.pack_forget()
        if narrow:
            self.do_btn.pack(side="top", fill="x", pady=(0, 6))
            self.back.pack(side="left")
        else:
            self.back.pack(side="left")
            self.do_btn.pack(side="left", padx=(6, 0))
        self.next.pack(side="right")

    def _rewrap(self, wrap, narrow):
        """Lay the card out at text width ``wrap``, its buttons as ``narrow`` says."""
        if wrap == self._wrap and narrow == self._narrow:
            return
        self._wrap = wrap
        for label in (self.heading, self.text, self.done):
            label.configure(wraplength=wrap)
        self._lay_buttons(narrow)
        shown = (self.heading.cget("text"), self.text.cget("text"), self.done.cget("text"))
        self._texts.pack_propagate(True)
        self._texts.configure(width=0, height=0)
        self._reserve(wrap)
        for label, text in zip((self.heading, self.text, self.done), shown):
            label.configure(text=text)

    def _reserve(self, wrap):
        """Fix the text box at the largest size any step needs, with the
        confirmation shown, so that no step moves the buttons."""
        done = tr("Done. Read what changed, then press Next.")
        w = h = 0
        for s in self.tut["steps"]:
            self.heading.configure(text=tr(s["title"]))
            self.text.configure(text=with_keys(s["text"]))
            self.done.configure(text=done)
            tw, th = laid_out_size(self._texts)
            w, h = max(w, tw), max(h, th)
        self._texts.configure(width=max(w, wrap), height=h)
        self._texts.pack_propagate(False)

    # -- walking the steps ------------------------------------------------------------------

    def show(self):
        """Show step ``i``: texts, buttons, placement, and the main window's step."""
        steps = self.tut["steps"]
        s, n = steps[self.i], len(steps)
        self.counter.configure(text=tr("Step {i} of {n}").format(i=self.i + 1, n=n))
        self.heading.configure(text=tr(s["title"]))
        self.text.configure(text=with_keys(s["text"]))
        self.done.configure(text="")
        self.back.state(["disabled"] if self.i == 0 else ["!disabled"])
        self.next.configure(text=tr("Finish") if self.i == n - 1 else tr("Next"))
        self._fit()
        if not s.get("new"):
            try:
                self.app.show_step(s["step"])
            except tk.TclError:
                pass

    def go(self, d):
        """Move ``d`` steps (Back -1, Next 1); past the last step the window closes. A
        sketch or feature being edited in the Design workspace, which the step shown anew
        drops, is asked about first, as a step chosen in the main window asks
        (`Document.leave_editing`); kept, the card stays on its step."""
        if self.i + d >= len(self.tut["steps"]):
            self.destroy()
            return
        i = max(0, self.i + d)
        if not self.tut["steps"][i].get("new") and not self.app.document.leave_editing():
            return
        self.i = i
        self.show()

    def _frame_offset(self):
        """(dx, dy) from the window's frame, which geometry requests place, to
        its content area, which the toolkit's root coordinates report (a
        title bar and borders under a window manager; nothing without one)."""
        try:
            _size, fx, fy = _split_geometry(self.wm_geometry())
        except ValueError:
            return 0, 0
        return self.winfo_rootx() - fx, self.winfo_rooty() - fy

    def _fit(self):
        """Start at the bottom left, over the foot of the browser, so the inspector on
        the right and the colour legend at the view's right edge stay in view. Where
        the card would cover the part drawn in the 2D view there (a narrow window), it
        narrows to the room left of the part, its texts wrapped shorter and its
        buttons in two rows, while that room holds it. A card the user moved stays
        where it is put, at the size it had, only lifted to stay above the window's
        foot."""
        root = self.app.root
        bottom = root.winfo_rooty() + root.winfo_height() - BOTTOM_MARGIN
        here = (self.winfo_rootx(), self.winfo_rooty())
        # a move asked for may not have reached the window yet: the place before it
        # counts as the card's own too
        auto = not self._placed or here in self._auto
        self._follow_view()
        if auto:
            self._narrow_to_part(bottom)
        # measured as Tk will lay the card out: no forced pass of the window's idle
        # work (the view's drawing) inside a step change
        w, h = laid_out_size(self)
        if auto:
            x = root.winfo_rootx() + LEFT_MARGIN
            y = bottom - h
            self._placed = True
        else:
            x = self.winfo_rootx()
            y = min(self.winfo_rooty(), bottom - h)
        # Work in content coordinates, then move the frame so that the content
        # lands there: a title bar never makes the window creep.
        dx, dy = self._frame_offset()
        x, y = x - dx, y - dy
        # Keep it on the screen; a main window whose middle lies past the
        # screen's far edge is on another monitor, and its own edges bound it.
        right = _far_edge(self.winfo_screenwidth(), root.winfo_rootx(), root.winfo_width())
        low = _far_edge(self.winfo_screenheight(), root.winfo_rooty(), root.winfo_height())
        x = max(0, min(x, right - w - dx))
        y = max(0, min(y, low - h - dy))
        self.geometry("+%d+%d" % (x, y))
        self._auto = (self._auto[-1:] + [(x + dx, y + dy)]) if auto else []

    def _narrow_to_part(self, bottom):
        """Give the card its full width, or the narrow one that keeps it left of the
        part drawn in the 2D view where the full card placed at the bottom left
        would cover it (and the room there holds the narrow card)."""
        full, narrow = self._full_wrap, False
        part = _part_box(self.app)
        if part is not None:
            left = self.app.root.winfo_rootx() + LEFT_MARGIN
            self._rewrap(full, False)
            w, h = laid_out_size(self)
            if left + w > part[0] and bottom - h < part[3] and bottom > part[1]:
                room = int(part[0] - px(8) - left)
                wrap = room - (w - self._texts.winfo_reqwidth())
                # a wrapped line may stand a little past its wrap length: narrowed again
                # by what the card still takes beyond the room, a few pixels at least (a
                # word that went on the next line may come back at a pixel less)
                for _again in range(4):
                    if wrap < px(120):
                        break
                    self._rewrap(wrap, True)
                    over = laid_out_size(self)[0] - room
                    if over <= 0:
                        full, narrow = wrap, True
                        break
                    wrap -= max(over, px(6))
        self._rewrap(full, narrow)

    def _follow_view(self):
        """Fit the card again whenever the 2D view has drawn a part of another place
        or size (a step's part is drawn at idle time, a result once the run ends)."""
        canvas = getattr(getattr(self.app, "viewer", None), "canvas", None)
        if canvas is None or canvas is self._followed[0]:
            return
        old, cid = self._followed
        if old is not None:
            old.mpl_disconnect(cid)
        self._followed = (canvas, canvas.mpl_connect("draw_event", self._view_drawn))

    def _view_drawn(self, _event=None):
        part = _part_box(self.app)
        if part == self._part_seen or self._refit_job is not None:
            return
        self._part_seen = part
        try:
            self._refit_job = self.after_idle(self._refit)
        except tk.TclError:
            pass

    def _refit(self):
        self._refit_job = None
        try:
            if self.winfo_exists():
                self._fit()
        except tk.TclError:
            pass

    def _unfollow(self, event):
        canvas, cid = self._followed
        if event.widget is self and canvas is not None:
            self._followed = (None, None)
            canvas.mpl_disconnect(cid)

    # -- "Do this step for me" -------------------------------------------------------------

    def do_step(self):
        """Carry out the current step on the open project. A first step, while a mesh is
        made, a file read or the solver runs, and a step that meshes or solves, when its
        mesh or run would be refused, change nothing and say why (`App.busy`); a sketch or
        feature being edited is asked about first, as in `go`."""
        s = self.tut["steps"][self.i]
        app = self.app
        # a first step done again on the project it made, unchanged since, asks nothing
        again = s.get("new") and self._made == (self.i, _key(app.document.project))
        if s.get("new") and not again:
            if app.busy() or not app.document.confirm_discard():
                return
            analysis, dim = s["new"]
            app.load_project(new_project(analysis, dim), None)
        elif (s.get("solve") or (s.get("mesh") and not app.runs.alive())) and app.busy():
            # the run, or the mesh (which may be made while a run goes on), would be
            # refused without a word under a "Done."
            return
        elif not s.get("new") and not app.document.leave_editing():
            # the step shown anew drops the sketch or feature being edited
            return
        p = app.document.project
        if app.panel is not None:
            try:
                app.panel.save()
            except tk.TclError:
                pass
        final = self.final
        for key in s.get("copy", ()):
            p[key] = copy.deepcopy(final[key])
        if "features" in s:
            p["geometry"]["features"] = copy.deepcopy(
                final["geometry"]["features"][:s["features"]])
        if s.get("no_didari"):
            p["geometry"]["didari"] = dict(p["geometry"]["didari"], on=False)
        if "view" in s:
            app.session.set_view(**copy.deepcopy(s["view"]))
        app.changed()
        if s.get("new"):
            self._made = (self.i, _key(p))
        self.done.configure(text=tr("Done. Read what changed, then press Next."))
        self._fit()
        app.show_step(s["step"], save=False)
        if s.get("mesh"):
            i = self.i
            app.mesher.generate(then=lambda: self._meshed(i))
        elif s.get("solve"):
            app.runs.start()
        elif s.get("open_drawing"):
            ws = app.workspaces.design
            if ws is not None:
                ws.tab_changed("drawing")

    def _meshed(self, i):
        """The mesh of step ``i`` is ready: back to that step's panel, but only
        while this window still shows that step and no feature or sketch is being edited
        in the Design workspace meanwhile (`Workspaces.editing`)."""
        try:
            if not self.winfo_exists() or self.i != i:
                return
        except tk.TclError:
            return
        if self.app.workspaces.editing():
            return
        self.app.show_step(self.tut["steps"][i]["step"])


def _view_widget(app):
    """The main window's 2D view widget, or None (no view, a 3D view)."""
    viewer = getattr(app, "viewer", None)
    ax = getattr(viewer, "ax", None)
    if ax is None or getattr(ax, "name", "") == "3d":
        return None
    try:
        widget = viewer.canvas.get_tk_widget()
        return widget if widget.winfo_ismapped() else None
    except (AttributeError, tk.TclError):
        return None


def _part_box(app):
    """(x0, y0, x1, y1) on the screen of what the 2D view draws, within its
    axes, or None (nothing drawn, no 2D view)."""
    widget = _view_widget(app)
    if widget is None:
        return None
    ax = app.viewer.ax
    try:
        lim = ax.dataLim
        if not (lim.width > 0 and lim.height > 0):
            return None
        (ax0, ay0), (ax1, ay1) = ax.transData.transform([(lim.x0, lim.y0), (lim.x1, lim.y1)])
        frame = ax.bbox
        ax0, ax1 = max(min(ax0, ax1), frame.x0), min(max(ax0, ax1), frame.x1)
        ay0, ay1 = max(min(ay0, ay1), frame.y0), min(max(ay0, ay1), frame.y1)
    except (AttributeError, ValueError, TypeError):
        return None
    if ax1 <= ax0 or ay1 <= ay0:
        return None
    x, y, hgt = widget.winfo_rootx(), widget.winfo_rooty(), widget.winfo_height()
    return x + ax0, y + hgt - ay1, x + ax1, y + hgt - ay0


def _far_edge(screen, start, size):
    """The far edge of the room for the window along one axis: the screen's,
    or the main window's (``start``, ``size``) when its middle lies past it."""
    return max(screen, start + size) if start + size / 2 > screen else screen


def _split_geometry(text):
    """("WxH", x, y) of a Tk geometry text such as "300x200+10+-4"."""
    size, sep, rest = text.partition("+")
    if not sep:
        raise ValueError("no position in the geometry %r" % text)
    # Positions may be negative: "+-4"; a "-" form counts from the far edge
    # and is not produced for windows placed with "+x+y".
    xs, _, ys = rest.partition("+")
    return size, int(xs), int(ys)


def open_tutorial(app, index):
    """A new tutorial window for tutorial ``index`` beside ``app``'s window."""
    return TutorialWindow(app, index)
