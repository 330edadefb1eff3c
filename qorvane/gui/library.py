"""Materials library window: browse, search and pick engineering materials, and keep your own.

:class:`LibraryDialog` lists the built-in and the user's own materials of
one kind (solid or fluid) by category and by search, shows the chosen one's
properties in the display units with its reference stress-strain curve,
and hands the choice back; custom materials are made, copied and deleted
there through :class:`CustomDialog`. :func:`apply_to` copies a chosen
material into a project's material or fluid entry. The window never
changes the project itself; custom materials are written only through the
material library's ``add_custom`` and ``remove_custom``.

Everything here runs on the Tk main thread.
"""

import math
import tkinter as tk
import tkinter.font as tkfont
from tkinter import messagebox, ttk

from qorvane import materials
from qorvane.gui import widgets
from qorvane.gui.i18n import N_, tr
from qorvane.gui.widgets import PAL, Form, WrapLabel, num_text, px, value_si

__all__ = ["SOLID_ROWS", "COMPOSITE_ROWS", "FLUID_ROWS", "CATEGORY_TEXT", "SECTIONS",
           "MATERIAL_TEXT", "rows_for", "show_value", "draw_curve", "LibraryDialog",
           "CustomDialog", "apply_to"]

#: (key, label, unit kind) of an isotropic solid.
SOLID_ROWS = [
    ("density", N_("Density"), "density"),
    ("E", N_("Young's modulus"), "modulus"),
    ("nu", N_("Poisson's ratio"), None),
    ("yield_stress", N_("Yield strength"), "stress"),
    ("ultimate", N_("Tensile strength"), "stress"),
    ("elongation", N_("Elongation at break"), "percent"),
    ("hardening", N_("Hardening modulus"), "stress"),
    ("conductivity", N_("Thermal conductivity"), "conductivity"),
    ("specific_heat", N_("Specific heat"), "specific_heat"),
    ("thermal_expansion", N_("Thermal expansion coefficient"), "expansion"),
    ("flexural_strength", N_("Flexural strength"), "stress"),
]

#: (key, label, unit kind) of a unidirectional ply.
COMPOSITE_ROWS = [
    ("E1", N_("Modulus along the fibres E1"), "modulus"),
    ("E2", N_("Modulus across the fibres E2"), "modulus"),
    ("nu12", N_("Poisson's ratio nu12"), None),
    ("G12", N_("In-plane shear modulus G12"), "modulus"),
    ("nu23", N_("Through-thickness Poisson's ratio nu23"), None),
    ("Xt", N_("Tensile strength along the fibres Xt"), "stress"),
    ("Xc", N_("Compressive strength along the fibres Xc"), "stress"),
    ("Yt", N_("Tensile strength across the fibres Yt"), "stress"),
    ("Yc", N_("Compressive strength across the fibres Yc"), "stress"),
    ("S", N_("In-plane shear strength S"), "stress"),
    ("alpha1", N_("Thermal expansion along the fibres"), "expansion"),
    ("alpha2", N_("Thermal expansion across the fibres"), "expansion"),
    ("ply_thickness", N_("Ply thickness"), "length"),
]

#: (key, label, unit kind) of a fluid.
FLUID_ROWS = [
    ("density", N_("Density"), "density"),
    ("viscosity", N_("Dynamic viscosity"), "viscosity"),
    ("conductivity", N_("Thermal conductivity"), "conductivity"),
    ("specific_heat", N_("Specific heat"), "specific_heat"),
    ("expansion", N_("Expansion coefficient"), "expansion"),
    ("reference_temperature", N_("Reference temperature"), "temperature"),
]

#: Category key -> heading of its group in the list.
CATEGORY_TEXT = {
    "steel": N_("Steels"),
    "aluminium": N_("Aluminium alloys"),
    "other_metal": N_("Titanium, copper, nickel and magnesium alloys"),
    "polymer": N_("Polymers"),
    "ceramic": N_("Ceramics and glass"),
    "construction": N_("Construction materials"),
    "biomaterial": N_("Biomaterials (prosthetics and implants)"),
    "composite": N_("Composites (unidirectional plies)"),
    "water": N_("Water and sea water"),
    "liquid": N_("Oils and other liquids"),
    "gas": N_("Air and gases"),
    "custom": N_("Custom materials"),
}

#: The headed groups of a solid's property table: (title, keys).
SECTIONS = [
    (N_("Elastic"), ("density", "E", "nu")),
    (N_("Plastic"), ("yield_stress", "ultimate", "elongation", "hardening", "flexural_strength")),
    (N_("Thermal"), ("conductivity", "specific_heat", "thermal_expansion")),
]

#: Library names and notes, marked for the translation catalogues.
MATERIAL_TEXT = [
    N_("Carbon/epoxy T300/5208 (UD ply)"),
    N_("Glass/epoxy Scotchply 1002 (UD ply)"),
    N_("Boron/epoxy B(4)/5505 (UD ply)"),
    N_("Unidirectional ply: properties along the fibres (1) and across them (2). The through-thickness Poisson ratio nu23, the density and the ply thickness are typical values, not from the source."),
    N_("Structural steel (S275 / A36 type)"),
    N_("Carbon steel AISI 1020 (hot rolled)"),
    N_("Alloy steel AISI 4140 (quenched and tempered)"),
    N_("Stainless steel 304 (annealed)"),
    N_("Stainless steel 316 (annealed)"),
    N_("Aluminium alloy 6061-T6"),
    N_("Aluminium alloy 6063-T6"),
    N_("Aluminium alloy 2024-T3"),
    N_("Aluminium alloy 7075-T6"),
    N_("Aluminium alloy 5083-O"),
    N_("Cast aluminium A356.0-T6 (356.0-T6)"),
    N_("Titanium grade 2 (annealed)"),
    N_("Titanium alloy Ti-6Al-4V (annealed)"),
    N_("Copper C11000 (annealed)"),
    N_("Brass C36000 (free-cutting)"),
    N_("Nickel alloy 625 (grade 1, annealed)"),
    N_("Nickel alloy 718 (aged)"),
    N_("Magnesium alloy AZ31B"),
    N_("Polycarbonate (PC, unfilled)"),
    N_("PEEK (unfilled)"),
    N_("PLA (polylactic acid)"),
    N_("Nylon PA66 (unfilled, dry)"),
    N_("High-density polyethylene (HDPE)"),
    N_("PTFE (virgin)"),
    N_("Alumina 99.5 % (Al2O3)"),
    N_("Soda-lime glass"),
    N_("Concrete (normal weight)"),
    N_("Water at 300 K"),
    N_("Water at 7 °C"),
    N_("Water at 47 °C"),
    N_("Water at 87 °C"),
    N_("Sea water (20 °C, salinity 35 g/kg)"),
    N_("Engine oil (unused) at 20 °C"),
    N_("Ethylene glycol at 20 °C"),
    N_("Glycerin at 20 °C"),
    N_("Air at 250 K"),
    N_("Air at 300 K"),
    N_("Air at 350 K"),
    N_("Air at 400 K"),
    N_("Nitrogen at 27 °C"),
    N_("Oxygen at 27 °C"),
    N_("Hydrogen at 27 °C"),
    N_("Carbon dioxide at 27 °C"),
    N_("Methane at 50 °C"),
    N_("Steam at 50 °C (1 atm, ideal gas)"),
    N_("Brittle: compare the maximum principal stress with the flexural strength."),
    N_("Brittle; strength depends on surface flaws and treatment (the source gives 41 to 180 MPa)."),
    N_("Ideal gas: expansion coefficient 1/T."),
    N_("Linear elastic only; concrete cracks in tension at a few MPa."),
    N_("Minimum specified strengths, so plastic results are conservative."),
    N_("Strengths are mid-range over the tempers listed by the source: UTS 330 to 530 MPa, yield 140 to 260 MPa, elongation 5.8 to 23 %."),
    N_("Strengths are mid-range over the variants listed by the source: UTS 240 to 270 MPa, yield 120 to 180 MPa, elongation 5.6 to 12 %."),
    N_("The source gives no thermal conductivity or specific heat."),
    N_("The source gives no thermal conductivity."),
    N_("The source gives no thermal expansion coefficient."),
    N_("The sources give no thermal expansion coefficient."),
    N_("The thermal expansion coefficient is left out: the source's value has no units."),
    N_("Yield 80 to 85 MPa and elongation at break 20 to 50 % in the source; mid values shown."),
]


# ---------------------------------------------------------------------------
# Property rows and display values

def rows_for(kind, m=None):
    """The property rows that apply: a ply's (density, then the ply rows),
    an isotropic solid's, or a fluid's."""
    if kind == "solid" and materials.is_composite(m):
        return [r for r in SOLID_ROWS if r[0] == "density"] + list(COMPOSITE_ROWS)
    if kind == "solid":
        return SOLID_ROWS
    return FLUID_ROWS


def show_value(value, kind):
    """A property for the table, in the display units."""
    if value is None or value == "":
        return tr("not given")
    x = float(value)
    if kind == "percent":
        return format(x * 100, ".3g") + " %"
    if kind is None:
        return format(x, ".4g")
    system = widgets.units()
    if kind in ("modulus", "stress") and system.unit(kind) == "Pa":
        if kind == "modulus":
            return format(x / 1e9, ".4g") + " GPa"
        return format(x / 1e6, ".4g") + " MPa"
    return system.fmt(x, kind)


def _cell(value, kind):
    # A hand-edited custom record may hold text where a number belongs:
    # the table shows such a value as stored.
    try:
        return show_value(value, kind)
    except (TypeError, ValueError, OverflowError):  # a whole number beyond any float too
        return str(value)


def shown_text(value):
    """A record's name or note for the window: translated when it is a text; a
    hand-edited custom record may hold anything else there, shown as stored."""
    return tr(value) if isinstance(value, str) else str(value)


def material_name(name, kind="solid"):
    """The name of a project's material as the window shows it: "Custom values" for
    "Custom", a library material's name translated (a text of the catalogues), any
    other name as the user gave it; ``kind`` is "solid" or "fluid"."""
    if name == "Custom":
        return tr("Custom values")
    return tr(name) if materials.find(name, kind) is not None else name


def assumed_keys(m):
    """The property keys a record marks as assumed: the texts of its "assumed"
    list (a hand-edited custom record may hold anything else there)."""
    assumed = m.get("assumed")
    if not isinstance(assumed, (list, tuple)):
        return []
    return [k for k in assumed if isinstance(k, str)]


# ---------------------------------------------------------------------------
# Stress-strain curve

def draw_curve(c, m):
    """Draw the reference stress-strain curve of the material ``m`` on the
    canvas ``c`` (strain in %, stress in MPa), or one line of text where
    there is none; ``m`` None leaves the canvas empty."""
    c.delete("all")
    w, h = int(c.winfo_reqwidth()), int(c.winfo_reqheight())
    ink = PAL.get("ink", "#E9EFF6")
    muted = PAL.get("muted", "#97A6BB")
    line = PAL.get("line", "#222B3D")
    accent = PAL.get("accent", "#FFA746")
    font = ("TkDefaultFont", 8)
    if m is None:
        return

    def say(text):
        c.create_text(w / 2, h / 2, text=text, width=w - 20, fill=muted, font=font)

    if m.get("category") == materials.CUSTOM:
        say(tr("Custom material: no reference curve (its data are your own)."))
        return
    cv = materials.stress_strain(m)
    pts = [(e * 100, s / 1e6) for e, s in cv["points"]] if cv else []
    xmax = 1.08 * max((p[0] for p in pts), default=0.0)
    ymax = 1.15 * max((p[1] for p in pts), default=0.0)
    if not cv or not (xmax > 0 and ymax > 0):
        say(tr("No stress-strain curve: the data do not define one (see the note)."))
        return
    left, top, right, bottom = 46, 22, w - 12, h - 30

    def X(e):
        return left + (right - left) * e / xmax

    def Y(s):
        return bottom - (bottom - top) * s / ymax

    def nice(v):
        """A round step that gives about five divisions over v."""
        target = v / 5
        k = 10.0 ** math.floor(math.log10(target))
        for f in (1, 2, 2.5, 5, 10):
            if f * k >= target:
                return f * k
        return 10 * k

    sx, sy = nice(xmax), nice(ymax)
    i = 0
    while i * sx <= xmax + 1e-9:
        v = i * sx
        c.create_line(X(v), top, X(v), bottom, fill=line)
        c.create_text(X(v), bottom + 4, text=format(v, "g"), anchor="n", fill=muted, font=font)
        i += 1
    i = 0
    while i * sy <= ymax + 1e-9:
        v = i * sy
        c.create_line(left, Y(v), right, Y(v), fill=line)
        c.create_text(left - 4, Y(v), text=format(v, "g"), anchor="e", fill=muted, font=font)
        i += 1
    c.create_line(left, top, left, bottom, right, bottom, fill=muted)
    c.create_text(right, h - 2, text=tr("Strain (%)"), anchor="se", fill=muted, font=font)
    c.create_text(left, 4, text=tr("Stress (MPa)"), anchor="nw", fill=muted, font=font)
    c.create_line(*[coord for e, s in pts for coord in (X(e), Y(s))], fill=accent, width=2)
    if cv.get("yield") is not None:
        e, s = cv["yield"]
        x, y = X(e * 100), Y(s / 1e6)
        c.create_oval(x - 3, y - 3, x + 3, y + 3, outline=accent,
                      fill=PAL.get("panel", "#131C2C"))
        c.create_text(x + 8, y + 5, text=tr("yield {v} MPa").format(v=format(s / 1e6, ".4g")),
                      anchor="nw", fill=ink, font=font)
    e, s = cv["ultimate"]
    x, y = X(e * 100), Y(s / 1e6)
    c.create_oval(x - 3, y - 3, x + 3, y + 3, outline=accent, fill=accent)
    label = {"brittle": N_("fracture {v} MPa"),
             "no_yield": N_("tensile strength {v} MPa (no yield in the data)")}.get(
                 cv["kind"], N_("tensile strength {v} MPa"))
    c.create_text(x - 4, y - 6, text=tr(label).format(v=format(s / 1e6, ".4g")), anchor="se",
                  fill=ink, font=font)


# ---------------------------------------------------------------------------
# Library browser

def _fit(tree, texts, width, levels):
    """A column width for ``tree`` of at least ``width`` designed pixels in
    which every text of ``texts`` fits at ``levels`` of indentation."""
    font = tkfont.nametofont("TkDefaultFont", root=tree)
    indent = px(20)
    widest = max((font.measure(t) for t in texts), default=0)
    return max(px(width), widest + levels * indent + px(12))


def _pool_key(m):
    # a hand-edited custom record may hold anything as its name
    return repr(m.get("name")), m.get("kind"), m.get("category")


def _place(win, x, y):
    win.geometry("+%d+%d" % (max(0, x), max(0, y)))


def _modal(win):
    """Take the input grab and wait until ``win`` is destroyed."""
    try:
        win.wait_visibility()
    except tk.TclError:
        if not win.winfo_exists():
            return      # closed before it was shown
        raise
    win.grab_set()
    win.wait_window()


class LibraryDialog(tk.Toplevel):
    """Pick a material. `kind` is 'solid' or 'fluid'; `result` is the chosen material."""

    def __init__(self, parent, kind, current=None):
        super().__init__(parent)
        self.kind = kind
        self.title(tr("Materials library"))
        self.transient(parent)
        self.configure(background=PAL["panel"])
        self.result = None
        self.items = {}
        body = ttk.Frame(self, style="Panel.TFrame", padding=12)
        body.pack(fill="both", expand=True)
        row = ttk.Frame(body, style="Panel.TFrame")
        row.pack(fill="x")
        ttk.Label(row, text=tr("Search"), style="Panel.TLabel").pack(side="left")
        self.query = tk.StringVar(self)
        self.search = ttk.Entry(row, textvariable=self.query, width=30)
        self.search.pack(side="left", fill="x", expand=True, padx=(6, 0))
        self.query.trace_add("write", lambda *args: self.fill())

        bar = ttk.Frame(body, style="Panel.TFrame")
        bar.pack(side="bottom", fill="x", pady=(10, 0))
        ttk.Button(bar, text=tr("New custom material"), command=self.new_custom).pack(side="left")
        ttk.Button(bar, text=tr("Copy as custom"), command=self.copy_custom).pack(
            side="left", padx=(6, 0))
        self.del_btn = ttk.Button(bar, text=tr("Delete"), command=self.delete_custom)
        self.del_btn.pack(side="left", padx=(6, 0))
        ttk.Button(bar, text=tr("Cancel"), command=self.destroy).pack(side="right")
        ttk.Button(bar, text=tr("Use this material"), style="Primary.TButton",
                   command=self.use).pack(side="right", padx=(0, 6))

        pane = ttk.Panedwindow(body, orient="horizontal")
        pane.pack(fill="both", expand=True, pady=(8, 0))
        lside = ttk.Frame(pane, style="Panel.TFrame")
        dside = ttk.Frame(pane, style="Panel.TFrame", padding=(10, 0, 0, 0))
        pane.add(lside, weight=1)
        pane.add(dside, weight=1)
        self.tree = ttk.Treeview(lside, show="tree", selectmode="browse", height=18)
        names = [shown_text(m["name"]) for m in materials.search("", kind)]
        self.tree.column("#0", width=_fit(self.tree, names, 330, 2))
        sb = ttk.Scrollbar(lside, orient="vertical", command=self.tree.yview)
        self.tree.configure(yscrollcommand=sb.set)
        self.tree.pack(side="left", fill="both", expand=True)
        sb.pack(side="right", fill="y")
        self.tree.bind("<<TreeviewSelect>>", lambda e: self.show())
        self.tree.bind("<Double-1>", lambda e: self.use())

        self.name = WrapLabel(dside, text="", style="Heading.TLabel", wraplength=px(360),
                              justify="left")
        self.name.pack(anchor="w")
        height = len(rows_for(kind)) + (len(SECTIONS) if kind == "solid" else 0)
        self.props = ttk.Treeview(dside, columns=("value",), show="tree headings",
                                  selectmode="none", height=height)
        self.props.heading("#0", text=tr("Property"))
        self.props.heading("value", text=tr("Value"))
        labels = [tr(label) for _, label, _ in SOLID_ROWS + COMPOSITE_ROWS + FLUID_ROWS]
        self.props.column("#0", width=_fit(self.props, labels, 250, 2))
        self.props.column("value", width=px(180))
        self.props.pack(anchor="w", fill="x", pady=6)
        self.curve = None
        if kind == "solid":
            ttk.Label(dside, text=tr("Stress-strain curve (reference)"),
                      style="Panel.TLabel").pack(anchor="w")
            self.curve = tk.Canvas(dside, width=px(380), height=px(190),
                                   background=PAL["panel"], highlightthickness=0)
            self.curve.pack(anchor="w", pady=(2, 6))
        self.source = WrapLabel(dside, text="", style="Muted.TLabel", wraplength=px(360),
                                justify="left")
        self.source.pack(anchor="w", fill="x")
        self.note = WrapLabel(dside, text="", style="Panel.TLabel", wraplength=px(360),
                              justify="left")
        self.note.pack(anchor="w", fill="x", pady=(6, 0))

        self.bind("<Escape>", lambda e: self.destroy())
        # Return takes the material, or presses the button that has the keyboard
        widgets.return_presses(self, self.use)
        self.maxsize(self.winfo_screenwidth(), max(self.winfo_screenheight() - 80, 480))
        self.fill(select=current)
        self.search.focus_set()

    def _pool(self):
        """The materials the search keeps, in the library's order: those the library
        finds for the typed words, and those whose name and category heading as the
        list shows them (in the window's language) hold every word."""
        text = self.query.get()
        found = materials.search(text, self.kind)
        words = text.lower().split()
        if not words:
            return found
        known = {_pool_key(m) for m in found}
        out = []
        for m in materials.search("", self.kind):
            shown = " ".join((shown_text(m["name"]),
                              tr(CATEGORY_TEXT.get(m.get("category"), "")))).lower()
            if _pool_key(m) in known or all(w in shown for w in words):
                out.append(m)
        return out

    def _categories(self):
        cats = materials.SOLID_CATEGORIES if self.kind == "solid" else materials.FLUID_CATEGORIES
        return [key for key, _ in cats] + [materials.CUSTOM]

    def fill(self, select=None):
        """Rebuild the list from the search; select the material named
        ``select`` (None: the one selected now), else the first."""
        if select is None:
            m = self.selected()
            if m is not None:
                select = m.get("name")
        self.tree.delete(*self.tree.get_children())
        self.items.clear()
        pool = self._pool()
        want = materials.ALIASES.get(select, select) if select is not None else None
        first = None
        chosen = False
        for key in self._categories():
            group = [m for m in pool if m.get("category") == key]
            if not group:
                continue
            parent = self.tree.insert("", "end", text=tr(CATEGORY_TEXT.get(key, key)), open=True)
            for m in group:
                iid = self.tree.insert(parent, "end", text=shown_text(m["name"]))
                self.items[iid] = m
                if first is None:
                    first = iid
                if want is not None and m["name"] == want and not chosen:
                    self.tree.selection_set(iid)
                    chosen = True
        if not self.tree.selection() and first is not None:
            self.tree.selection_set(first)
        self.show()
        # after the details: they set the window's height and so the list's
        if self.tree.selection():
            self._see(self.tree.selection()[0])

    def _see(self, iid):
        """Scroll ``iid`` into view. A row within the list's first screen
        leaves the list at its top (its category row stays in view); a list
        not yet on the screen scrolls once it is shown."""
        rows = []
        for top in self.tree.get_children():
            rows.append(top)
            rows.extend(self.tree.get_children(top))
        if rows.index(iid) < int(self.tree.cget("height")):
            self.tree.yview_moveto(0)
            return

        def see(event=None):
            if event is not None:
                self.tree.unbind("<Map>")
            if self.tree.exists(iid):
                self.tree.see(iid)
        if self.tree.winfo_ismapped():
            self.update_idletasks()
            see()
        else:
            self.tree.bind("<Map>", lambda e: self.after_idle(see, e))

    def selected(self):
        """The record of the selected row; None for none or a category row."""
        sel = self.tree.selection()
        if not sel:
            return None
        return self.items.get(sel[0])

    def show(self):
        """Fill the detail area from the selected material."""
        m = self.selected()
        self.props.delete(*self.props.get_children())
        if m is None:
            if self.curve is not None:
                draw_curve(self.curve, None)
            self.name.configure(text=tr("No material matches the search."))
            self.source.configure(text="")
            self.note.configure(text="")
            self.del_btn.state(["disabled"])
            return
        self.name.configure(text=shown_text(m["name"]))
        assumed = set(assumed_keys(m))
        rows = {key: (label, unit) for key, label, unit in rows_for(self.kind, m)}

        def row(parent, key):
            label, unit = rows[key]
            value = m.get(key)
            if key == "flexural_strength" and value is None:
                return
            text = _cell(value, unit)
            if key in assumed and value is not None:
                text += "  " + (tr("(estimate)") if key == "hardening" else tr("(assumed)"))
            self.props.insert(parent, "end", text=tr(label), values=(text,))

        if self.kind == "solid" and not materials.is_composite(m):
            for title, keys in SECTIONS:
                group = self.props.insert("", "end", text=tr(title), values=("",), open=True)
                for key in keys:
                    row(group, key)
        else:
            for key in rows:
                row("", key)
        if self.curve is not None:
            draw_curve(self.curve, m)
        self.source.configure(text=tr("Source: {source}").format(source=m.get("source") or ""))
        notes = []
        if m.get("note"):
            notes.append(shown_text(m["note"]))
        if "hardening" in assumed and m.get("hardening") is not None:
            notes.append(tr("Hardening modulus estimated from yield, tensile strength and "
                            "elongation (bilinear fit); use a measured stress-strain curve "
                            "when plastic strains matter."))
        notes.append(tr("Typical values; use certified data for design."))
        self.note.configure(text="\n".join(notes))
        self.del_btn.state(["!disabled" if m.get("category") == materials.CUSTOM else "disabled"])

    def use(self):
        """Take the selected material and close the window."""
        m = self.selected()
        if m is None:
            return
        self.result = m
        self.destroy()

    def new_custom(self):
        self._edit({"name": "", "kind": self.kind})

    def copy_custom(self):
        m = self.selected()
        if m is None:
            return
        base = dict(m)
        base["name"] = tr("{name} (custom)").format(name=shown_text(m["name"]))
        self._edit(base)

    def _edit(self, base):
        editor = CustomDialog(self, self.kind, base)
        editor.run()
        if editor.result is not None:
            self.query.set("")
            self.fill(select=editor.result["name"])

    def delete_custom(self):
        m = self.selected()
        if m is None or m.get("category") != materials.CUSTOM:
            return
        if not messagebox.askyesno(tr("Delete material"),
                                   tr("Delete the custom material '{name}'?").format(
                                       name=m["name"]), parent=self):
            return
        materials.remove_custom(m["name"], m["kind"])
        self.fill()

    def run(self):
        """Place the window over its parent, wait modally until it closes and
        return the chosen material, or None."""
        self.update_idletasks()
        # The window keeps at least its first size: a material with shorter notes
        # would shrink it and move the buttons away from under the pointer.
        self.minsize(self.winfo_reqwidth(), self.winfo_reqheight())
        p = self.master
        x = p.winfo_rootx() + (p.winfo_width() - self.winfo_width()) // 2
        y = p.winfo_rooty() + (p.winfo_height() - self.winfo_height()) // 4
        _place(self, x, y)
        _modal(self)
        return self.result


# ---------------------------------------------------------------------------
# Custom material editor

def _field_text(v, scale=1.0):
    if v is None or v == "":
        return ""
    try:
        return num_text(float(v) * scale)
    except (TypeError, ValueError, OverflowError):
        # A hand-edited value that is no number is shown as stored; Save then
        # reports it.
        return str(v)


class CustomDialog(tk.Toplevel):
    """Create or edit a custom material (saved in ~/.qorvane/materials.json)."""

    def __init__(self, parent, kind, base):
        super().__init__(parent)
        self.kind = kind
        self.title(tr("Custom material"))
        self.transient(parent)
        self.configure(background=PAL["panel"])
        self.result = None
        frame = ttk.Frame(self, style="Panel.TFrame", padding=14)
        frame.pack(fill="both", expand=True)
        form = Form(frame, label_width=22).pack()
        self.name = tk.StringVar(self, value=base.get("name") or "")
        form.entry(tr("Name"), self.name, None, width=30)
        self.vars = {}
        self._kept = {}
        for key, label, unit in rows_for(kind):
            v = base.get(key)
            if unit == "percent":
                var = tk.StringVar(self, value=_field_text(v, 100.0))
                form.entry(tr(label), var, "%")
                try:
                    # left as shown, the field gives back the stored fraction: 0.029 shown
                    # as 2.9 came back as 0.028999999999999998
                    self._kept[key] = (var.get(), float(v))
                except (TypeError, ValueError, OverflowError):
                    pass
            else:
                var = tk.StringVar(self, value=_field_text(v))
                form.entry(tr(label), var, unit or "")
                if _field_text(v) and var.get() != str(v):
                    # a number shown in ten digits gives back all of its own when left as
                    # shown, so a Save of the material unchanged keeps it
                    try:
                        widgets.set_si(var, float(v))
                    except (TypeError, ValueError, OverflowError):
                        pass
            self.vars[key] = var
        form.note(tr("Leave a field blank if it is unknown; analyses that need it will ask "
                     "for it."))
        bar = ttk.Frame(frame, style="Panel.TFrame")
        bar.pack(fill="x", pady=(10, 0))
        ttk.Button(bar, text=tr("Cancel"), command=self.destroy).pack(side="right")
        ttk.Button(bar, text=tr("Save"), style="Primary.TButton", command=self.ok).pack(
            side="right", padx=(0, 6))
        self.bind("<Escape>", lambda e: self.destroy())

    def values(self):
        """The draft record in SI and the labels of the fields that hold no number."""
        draft = {"name": self.name.get().strip(), "kind": self.kind}
        bad = []
        for key, label, unit in rows_for(self.kind):
            var = self.vars[key]
            if not var.get().strip():
                draft[key] = None
                continue
            kept = self._kept.get(key)
            if kept is not None and var.get() == kept[0] and math.isfinite(kept[1]):
                draft[key] = kept[1]
                continue
            x = value_si(var)
            if not isinstance(x, float) or not math.isfinite(x):  # "inf", "1e400" too
                bad.append(tr(label))
                continue
            draft[key] = x / 100.0 if unit == "percent" else x
        return draft, bad

    def ok(self):
        draft, bad = self.values()
        if bad:
            messagebox.showerror(tr("Custom material"),
                                 tr("Not a number: {fields}").format(fields=", ".join(bad)),
                                 parent=self)
            return
        try:
            saved = materials.add_custom(draft)
        except (ValueError, OSError) as e:
            messagebox.showerror(tr("Custom material"), str(e), parent=self)
            return
        self.result = saved
        self.destroy()

    def run(self):
        """Place the editor over its parent and wait modally until it closes."""
        self.update_idletasks()
        p = self.master
        _place(self, p.winfo_rootx() + 40, p.winfo_rooty() + 40)
        _modal(self)


# ---------------------------------------------------------------------------
# Applying a material

def apply_to(target, m):
    """Copy a library material into a project's material or fluid entry."""
    if m.get("kind") == "solid":
        keys = materials.SOLID_KEYS + materials.COMPOSITE_KEYS
    else:
        keys = materials.FLUID_KEYS
    # a project names its material by a text
    target["name"] = m["name"] if isinstance(m["name"], str) else str(m["name"])
    for key in keys:
        target[key] = m.get(key)
