"""The new-project dialog: pick 2D or 3D and a kind of physics on the tiles,
then start a blank project of one analysis, a worked example or a tutorial.

``ProjectWizardDialog(app, first_run=False)`` builds the dialog on the last
dimension and category of the settings ("new_dim", "new_category"); ``run``
shows it modally over the main window and returns ("blank", analysis, dim),
("example", index in ``TEMPLATES``), ("tutorial", index in ``TUTORIALS``)
or None. Every way out but a refused example or tutorial writes "new_dim",
"new_category" and "start_window" into ``app.settings`` (in memory); the
caller saves. A stored value outside the tables opens on its default.
"""

import tkinter as tk
from tkinter import ttk

from qorvane.gui import project as P
from qorvane.gui.i18n import N_, tr
from qorvane.gui.widgets import (PAL, WrapLabel, keep_units, px, return_presses,
                                 scroll_when_needed)

try:
    import qorvane.gui.templates as T
except ModuleNotFoundError as e:        # a copy without the built-in examples
    if e.name != "qorvane.gui.templates":
        raise
    import types
    T = types.SimpleNamespace(TEMPLATES=[], templates_for=lambda dim, category: [])

try:
    from qorvane.gui.tutorials import TUTORIALS, tutorials_for
except ModuleNotFoundError as e:        # a copy without the tutorials
    if e.name != "qorvane.gui.tutorials":
        raise
    TUTORIALS = []

    def tutorials_for(dim, category):
        """No tutorials in this copy."""
        return []

__all__ = ["CATEGORIES", "ANALYSES", "ProjectWizardDialog"]

#: The tiles of each dimension: (key, label, icon name, description).
CATEGORIES = [
    ("mechanical", N_("Mechanical"), "static", N_("Stress, vibration and buckling of solids")),
    ("fluid", N_("Fluid"), "cfd", N_("Flow, pressure, heat in fluids, QorDidari")),
    ("thermal", N_("Thermal"), "thermal", N_("Conduction and convection in solids")),
    ("dynamics", N_("Dynamics (QorDyn)"), "modal",
     N_("Bodies in motion: collisions and dynamic stress")),
]

#: The analyses "Start blank" offers per category; the first is preselected.
ANALYSES = {
    "mechanical": ["static", "modal", "buckling", "transient"],
    "fluid": ["cfd"],
    "thermal": ["thermal"],
    "dynamics": ["dynamics"],
}


def _stored_dim(value):
    """The stored dimension as 2 or 3; anything else opens on 3."""
    try:
        dim = int(value)
    except (TypeError, ValueError, OverflowError):
        return 3
    return dim if dim in (2, 3) else 3


def _stored_category(value):
    return value if value in ANALYSES else "mechanical"


def _listbox(parent, height):
    return tk.Listbox(parent, height=height, activestyle="none", exportselection=False,
                      background=PAL["panel"], foreground=PAL["ink"],
                      selectbackground=PAL["accent"], selectforeground=PAL["on_accent"],
                      borderwidth=0)


def _list_holder(box):
    """A frame across ``box`` for one list and the scroll bar it shows while some of
    its lines are out of view."""
    holder = ttk.Frame(box, style="Panel.TFrame")
    holder.pack(fill="x")
    return holder


#: Room (plain pixels) the dialog leaves at the screen's bottom for a task bar.
SCREEN_MARGIN = 40


class ProjectWizardDialog(tk.Toplevel):
    """The modal new-project dialog over ``app.root``; its ``result`` is
    ("blank", analysis, dim), ("example", index), ("tutorial", index) or
    None."""

    def __init__(self, app, first_run=False):
        super().__init__(app.root)
        self.app = app
        self.title(tr("New project"))
        self.transient(app.root)
        self.configure(background=PAL["bg"])
        self.result = None
        s = app.settings
        self.dim = tk.IntVar(self, _stored_dim(s.get("new_dim", 3)))
        self.cat = tk.StringVar(self, _stored_category(s.get("new_category", "mechanical")))

        outer = ttk.Frame(self, padding=16)
        outer.pack(fill="both", expand=True)
        ttk.Label(outer, text=tr("What would you like to analyse?"), style="Heading.TLabel",
                  background=PAL["bg"]).pack(anchor="w")
        main = ttk.Frame(outer)
        main.pack(fill="both", expand=True, pady=(10, 0))
        left = ttk.Frame(main)
        left.pack(side="left", fill="y")
        self.tiles = {}
        self._tile_texts = []
        for dim in (2, 3):
            ttk.Label(left, text="%dD" % dim, style="Sub.TLabel", background=PAL["bg"]).pack(
                anchor="w", pady=(0, 4) if dim == 2 else (12, 4))
            for key, label, icon, text in CATEGORIES:
                self.tiles[(dim, key)] = self._tile(left, dim, key, tr(label), icon, tr(text))

        right = ttk.Frame(main, style="Panel.TFrame", padding=14)
        right.pack(side="left", fill="both", expand=True, padx=(14, 0))
        self.heading = ttk.Label(right, text="", style="Heading.TLabel")
        self.heading.pack(anchor="w")

        box = ttk.Labelframe(right, text=tr("Start blank"), padding=(10, 6))
        box.pack(fill="x", pady=(8, 4))
        self.analysis = tk.StringVar(self)
        self.blank_row = ttk.Frame(box, style="Panel.TFrame")
        self.blank_row.pack(fill="x")
        ttk.Button(box, text=tr("Create"), style="Primary.TButton",
                   command=self.blank).pack(anchor="e", pady=(6, 0))

        box = ttk.Labelframe(right, text=tr("Worked examples"), padding=(10, 6))
        box.pack(fill="both", expand=True, pady=(8, 4))
        self.examples = _listbox(_list_holder(box), 6)
        self.examples.pack(fill="x")
        scroll_when_needed(self.examples)
        self.examples.bind("<<ListboxSelect>>", lambda e: self._describe(
            self.examples, self.ex_idx, self.ex_text, True))
        self.examples.bind("<Double-1>", lambda e: self.example())
        self.ex_text = WrapLabel(box, text="", style="Muted.TLabel", wraplength=px(470),
                                 justify="left")
        self.ex_text.pack(anchor="w", fill="x", pady=(4, 0))
        ttk.Button(box, text=tr("Open example"), command=self.example).pack(anchor="e",
                                                                            pady=(6, 0))

        box = ttk.Labelframe(right, text=tr("Tutorials (step by step)"), padding=(10, 6))
        box.pack(fill="x", pady=(8, 4))
        self.tuts = _listbox(_list_holder(box), 2)
        self.tuts.pack(fill="x")
        scroll_when_needed(self.tuts)
        self.tuts.bind("<<ListboxSelect>>", lambda e: self._describe(
            self.tuts, self.tut_idx, self.tut_text, False))
        self.tuts.bind("<Double-1>", lambda e: self.tutorial())
        self.tut_text = WrapLabel(box, text="", style="Muted.TLabel", wraplength=px(470),
                                  justify="left")
        self.tut_text.pack(anchor="w", fill="x", pady=(4, 0))
        ttk.Button(box, text=tr("Start tutorial"), command=self.tutorial).pack(anchor="e",
                                                                              pady=(6, 0))

        bottom = ttk.Frame(outer)
        # packed ahead of the main row: a dialog cut to a short screen's height
        # shortens the panel, and the bottom row keeps its place
        bottom.pack(side="bottom", fill="x", pady=(10, 0), before=main)
        self.at_start = tk.BooleanVar(self, bool(s.get("start_window", True)))
        ttk.Checkbutton(bottom, text=tr("Show this window when Qorvane starts"),
                        variable=self.at_start, style="Bg.TCheckbutton").pack(side="left")
        ttk.Button(bottom, text=tr("Close") if first_run else tr("Cancel"),
                   command=self.close).pack(side="right")
        self.bind("<Escape>", lambda e: self.close())
        # Return presses Create, or the button that has the keyboard; in a list it
        # opens the entry chosen there.
        return_presses(self, self.blank)
        for key in ("<Return>", "<KP_Enter>"):
            self.examples.bind(key, lambda e: (self.example(), "break")[1])
            self.tuts.bind(key, lambda e: (self.tutorial(), "break")[1])
        self.protocol("WM_DELETE_WINDOW", self.close)
        self.select(int(self.dim.get()), self.cat.get())

    def _tile(self, parent, dim, key, label, icon, tip):
        """One category tile in ``parent``; a click anywhere on it selects
        (dim, key). Its highlight ring marks the shown selection."""
        frame = tk.Frame(parent, background=PAL["panel"], highlightthickness=2,
                         highlightbackground=PAL["bg"], cursor="hand2")
        frame.pack(fill="x", pady=2)
        img = self.app.icons.get(icon)
        pic = tk.Label(frame, background=PAL["panel"])
        if img is not None:
            pic.configure(image=img)
        pic.grid(row=0, column=0, rowspan=2, padx=(8, 8), pady=6)
        font = ttk.Style(self).lookup("Sub.TLabel", "font") or "TkDefaultFont"
        title = tk.Label(frame, text=label, background=PAL["panel"], foreground=PAL["ink"],
                         anchor="w", font=font)
        title.grid(row=0, column=1, sticky="w", padx=(0, 10), pady=(6, 0))
        text = tk.Label(frame, text=keep_units(tip), background=PAL["panel"],
                        foreground=PAL["muted"], anchor="w", wraplength=px(220), justify="left")
        text.grid(row=1, column=1, sticky="w", padx=(0, 10), pady=(0, 6))
        self._tile_texts.append(text)
        for w in (frame, pic, title, text):
            w.bind("<Button-1>", lambda e, d=dim, k=key: self.select(d, k))
        return frame

    def select(self, dim, cat):
        """Show the pair (dim, cat): ring its tile, name it, offer its
        analyses (the first chosen) and fill both lists, their first rows
        selected and described."""
        self.dim.set(dim)
        self.cat.set(cat)
        for pair, tile in self.tiles.items():
            tile.configure(highlightbackground=PAL["accent"] if pair == (dim, cat) else PAL["bg"])
        label = next((lab for key, lab, _i, _t in CATEGORIES if key == cat), cat)
        self.heading.configure(text="%s, %dD" % (tr(label), dim))
        for child in self.blank_row.winfo_children():
            child.destroy()
        choices = ANALYSES.get(cat, [])
        self.analysis.set(choices[0] if choices else "")
        for a in choices:
            ttk.Radiobutton(self.blank_row, text=tr(P.ANALYSIS_LABEL[a]), value=a,
                            variable=self.analysis).pack(anchor="w")
        self.ex_idx = list(T.templates_for(dim, cat))
        self.examples.delete(0, "end")
        for i in self.ex_idx:
            self.examples.insert("end", tr(T.TEMPLATES[i][0]))
        self.ex_text.configure(text="")
        self.tut_idx = list(tutorials_for(dim, cat))
        self.tuts.delete(0, "end")
        for i in self.tut_idx:
            self.tuts.insert("end", tr(TUTORIALS[i]["title"]))
        self.tut_text.configure(text="")
        if self.ex_idx:
            self.examples.selection_set(0)
            self._describe(self.examples, self.ex_idx, self.ex_text, True)
        if self.tut_idx:
            self.tuts.selection_set(0)
            self._describe(self.tuts, self.tut_idx, self.tut_text, False)

    def _describe(self, lb, idx, label, example):
        """Show in ``label`` the description of the row selected in ``lb``."""
        sel = lb.curselection()
        if not sel:
            return
        i = idx[sel[0]]
        label.configure(text=tr(T.TEMPLATES[i][3]) if example else tr(TUTORIALS[i]["summary"]))

    def _remember(self):
        s = self.app.settings
        s["new_dim"] = int(self.dim.get())
        s["new_category"] = self.cat.get()
        s["start_window"] = bool(self.at_start.get())

    def blank(self):
        """End with a blank project of the chosen analysis."""
        self._remember()
        self.result = ("blank", self.analysis.get(), int(self.dim.get()))
        self.destroy()

    def example(self):
        """End with the selected example; nothing happens without one."""
        sel = self.examples.curselection()
        if not sel:
            return
        self._remember()
        self.result = ("example", self.ex_idx[sel[0]])
        self.destroy()

    def tutorial(self):
        """End with the selected tutorial; nothing happens without one."""
        sel = self.tuts.curselection()
        if not sel:
            return
        self._remember()
        self.result = ("tutorial", self.tut_idx[sel[0]])
        self.destroy()

    def close(self):
        """End without a choice, remembering the shown selection."""
        self._remember()
        self.destroy()

    def run(self):
        """Place the dialog over its master (centred across, a third of the
        spare height down), hold the input until it closes, return the
        result. On a screen too short for it the tiles lose their second
        lines, and the dialog is kept on the screen, so that its bottom row
        (Close) stays in reach; on one too short even then, the dialog is as tall
        as the screen's room and the foot of its panel is cut."""
        self.update_idletasks()
        par = self.master
        # before its first map the dialog reports a size of 1 x 1: use the
        # size it asks for
        w = self.winfo_width() if self.winfo_width() > 1 else self.winfo_reqwidth()
        h = self.winfo_height() if self.winfo_height() > 1 else self.winfo_reqheight()
        screen = self.winfo_screenheight()
        if h > screen - px(SCREEN_MARGIN):
            for text in self._tile_texts:
                text.grid_remove()
            self.update_idletasks()
            h = self.winfo_reqheight()
        x = par.winfo_rootx() + max(0, (par.winfo_width() - w) // 2)
        room = screen - px(SCREEN_MARGIN)
        if h > room:
            # still too tall: the dialog is held to the screen's height, and the
            # panel's foot (the tutorials) is cut, not the bottom row with Close
            self.maxsize(self.winfo_screenwidth(), max(room, 1))
        y = par.winfo_rooty() + max(0, (par.winfo_height() - h) // 3)
        y = max(0, min(y, room - h))
        self.geometry("+%d+%d" % (x, y))
        try:
            self.grab_set()
        except tk.TclError:
            pass
        self.wait_window(self)
        return self.result
