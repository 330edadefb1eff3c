"""The drawing workspace: an engineering drawing sheet of the part, laid out by
:mod:`qorvane.drawing` (standard views with hidden lines, sections, dimensions, an ISO
title block), with 2D drafting on top of it and in a model space of its own.

The part's views are worked out in a background thread (meshing the part takes a
moment) and then drawn on the paper. Section views are added by clicking a view; view
dimensions by clicking two points of a view (or a circle) and then where the dimension
goes; detail views by drawing a circle, a rectangle or a freehand outline around part of
a view. A view dimension is selected by a click, moved by dragging it and removed with
Delete; a view is moved by dragging it, keeping projection with the front view.

Drafting (lines, circles, text, dimensions, hatching, trimming and the like) is done with
commands typed at the command line (LINE or L, TRIM or TR, and so on) or chosen in the
ribbon, with object snaps, ortho and polar tracking, on layers. What is drafted on the
sheet prints with it; the Model tab is a separate space for drawings that are not of the
part (and for DXF files brought in).
"""

import copy
import json
import math
import os
import queue
import tkinter as tk
from tkinter import filedialog, messagebox, ttk

from qorvane import drawing as D
from qorvane._sheetpaper import SHEETS
from qorvane.draft import commands as C
from qorvane.draft import doc as Doc
from qorvane.draft import dxf as DX
from qorvane.draft import plot as PL
from qorvane.gui.drafting import CommandLine, DraftCanvas, LayersPalette, PropertiesPalette, mix
from qorvane.gui._filenames import file_stem, fit_file_name, open_types
from qorvane.gui.i18n import N_, tr, trc
from qorvane.gui.widgets import (PAL, Form, ScrollFrame, Tooltip, WrapLabel, px, quoted,
                                 style_text)
from qorvane.letterface import one_line
# The section and detail tables and the model-space colour live with the part
# that uses them; the sheet module offers them under its own names.
from qorvane.gui._sheetcanvas import DETAIL_TOOLS, MODEL_BG, OSNAP_DEFAULT, VIEW_LABEL, SheetSurface
from qorvane.gui._exprtexts import reason
from qorvane.gui._sheetcanvas import _background, _fill
from qorvane.gui._sheettools import CUTTABLE, LETTERS, SheetTools
from qorvane.units import number_of

__all__ = ["VIEW_LABEL", "PROJECTIONS", "TITLE_FIELDS", "CUTTABLE", "DETAIL_TOOLS", "LETTERS",
           "OSNAP_DEFAULT", "MODEL_BG", "AIDS", "KEYWORD_NAMES", "spec_of", "DrawingSheet"]

#: Projection methods: (key, label).
PROJECTIONS = [("first", N_("First angle (ISO E)")), ("third", N_("Third angle (ISO A)"))]

#: Title block fields shown on the Sheet tab: (key, label).
TITLE_FIELDS = [
    ("title", N_("Title")),
    ("number", N_("Drawing number")),
    ("material", N_("Material")),
    ("drawn", N_("Drawn by")),
    ("date", N_("Date")),
    ("revision", N_("Revision")),
    ("tolerance", N_("General tolerances")),
]

#: Drawing aids of the status bar: (key, label, function key, tip).
AIDS = [
    ("grid", N_("GRID"), "F7", N_("Show the grid")),
    ("snap", N_("SNAP"), "F9", N_("Snap the pointer to the grid")),
    ("ortho", N_("ORTHO"), "F8", N_("Horizontal and vertical only")),
    ("polar", N_("POLAR"), "F10", N_("Track angles in steps (15° by default)")),
    ("osnap", N_("OSNAP"), "F3", N_("Snap to ends, middles, centres, intersections ...")),
    ("lwt", N_("LWT"), "", N_("Show lineweights")),
]

#: Prompt keywords of the drafting commands, for the translation catalogue.
KEYWORD_NAMES = [N_("Close"), N_("Undo"), N_("Centre"), N_("Right"), N_("Text"), N_("Pattern"),
                 N_("Scale"), N_("Select"), N_("Copy"), N_("Reference"), N_("Yes"), N_("No"),
                 N_("Radius"), N_("Distance"), N_("Rectangular"), N_("Polar"), N_("Object"),
                 N_("Diameter")]

_SPACES = [("sheet", N_("Sheet")), ("model", N_("Model"))]

_SHAPES = {"circle": N_("circle"), "rect": N_("rectangle"), "free": N_("freehand")}

_DIM_KINDS = {"diameter": N_("Diameter"), "radius": N_("Radius"), "note": N_("Note")}

_ANNOTATIONS = [("hidden", N_("Hidden lines (dashed)")), ("centre_lines", N_("Centre lines")),
                ("auto_dims", N_("Overall sizes and hole diameters"))]

_FORMATS = {".pdf": "PDF", ".dxf": "DXF", ".svg": "SVG", ".png": "PNG"}


def _save(path, doc, space, sheet, renamed=None):
    """Write ``space`` of drafting document ``doc`` to ``path``: on the sheet, the laid-out
    ``sheet`` under the drafting, in black on white (``renamed`` as ``plot.save``)."""
    on_sheet = space == "sheet"
    return PL.save(path, doc, space, sheet=sheet if on_sheet else None, mono=on_sheet,
                   renamed=renamed)


def renamed_note(renamed):
    """The sentence naming the layers a DXF file holds under other names, or ""."""
    if not renamed:
        return ""
    # each pair in the window's language, the drawing's layer name cut as a refusal
    # quotes a text (the name in the file is the writer's, short and Latin)
    return tr("Layers renamed in the file: {names}.").format(
        names=", ".join(tr("'{layer}' as {name}").format(layer=quoted(one_line(name)),
                                                         name=dxf_name)
                        for name, dxf_name in renamed))


def spec_of(p):
    """The project's drawing settings, made on first use."""
    spec = p.get("drawing")
    if not isinstance(spec, dict):
        spec = D.new_spec(p.get("name") or "")
        mat = p.get("material")
        spec["title"]["material"] = (mat.get("name") or "") if isinstance(mat, dict) else ""
        p["drawing"] = spec
    defaults = D.new_spec("")
    for key, value in defaults.items():
        if key not in spec:
            spec[key] = copy.deepcopy(value)
    title = spec["title"]
    if isinstance(title, dict):
        for key, value in defaults["title"].items():
            if key not in title:
                title[key] = value
    spec["draft"] = Doc.ensure(spec.get("draft"))
    return spec


def _scale_text(sc):
    """The Scale box's text of a stored scale: "Automatic", or a and b joined by ":"."""
    if sc == "auto" or sc is None or sc == "":
        return tr("Automatic")
    try:
        return "%s:%s" % (sc[0], sc[1])
    except (TypeError, IndexError, KeyError):
        return str(sc)


def _read_scale(text):
    """The stored scale of a Scale box text: "auto", or the list of its ":" pieces as
    numbers (whole numbers as int). Raises ValueError for a piece that is no positive
    finite number."""
    if text == tr("Automatic"):
        return "auto"
    out = []
    for piece in text.split(":"):
        try:
            x = int(piece)
        except ValueError:
            x = float(piece)
        if isinstance(x, int):
            if x <= 0:
                raise ValueError("scale piece %r" % piece)
            out.append(x)
            continue
        if not math.isfinite(x) or x <= 0:
            raise ValueError("scale piece %r" % piece)
        out.append(int(x) if x.is_integer() else x)
    return out


def _general(x):
    """A number in general notation ("%g"): 2.0 reads 2, 2.5 reads 2.5."""
    return "%g" % float(x)


def _file_stem(title):
    """The proposed file name of a title block: its number, else its title (the
    title of a project without a name as "Untitled" in the language of the moment),
    else "drawing"; path separators become "-", so the name never names a folder, and
    a long one is cut to fit a file name."""
    title = title if isinstance(title, dict) else {}
    named = title.get("title")
    if isinstance(named, str):
        named = file_stem({"name": named})
    value = title.get("number") or named or "drawing"
    value = str(value).strip() or "drawing"
    return fit_file_name(value.replace("/", "-").replace("\\", "-"), "drawing")


def _lists_group(ds, parent):
    """The Sheet tab's "Sections and dimensions" group, with its rows."""
    spec, v = ds.spec, ds.v
    group = ttk.Labelframe(parent, text=tr("Sections and dimensions"), padding=(10, 6))
    group.pack(fill="x", pady=(8, 0))
    sections = spec.get("sections") or []
    details = spec.get("details") or []
    dims = spec.get("dims") or []
    if not (sections or details or dims):
        WrapLabel(group, text=tr("Add them with Section view, Detail view and View dimension "
                                 "in the ribbon, then click or drag on the sheet. Click a "
                                 "dimension to select it: drag it to move it, Delete "
                                 "removes it."),
                  style="Muted.TLabel", wraplength=px(320), justify="left").pack(anchor="w")

    def view_text(name):
        label = VIEW_LABEL.get(name)
        return trc("view", label).lower() if label else ""

    def row(text):
        # the description is packed after the controls, so that a narrow panel wraps
        # the text rather than squeezing the buttons
        r = ttk.Frame(group, style="Panel.TFrame")
        r.pack(fill="x", pady=1)
        r.description = WrapLabel(r, text=text, style="Panel.TLabel", wraplength=px(170),
                                  justify="left")
        return r

    for i, s in enumerate(sections):
        lab = s.get("label", "A")
        r = row(tr("Section {label}-{label} of the {view} view").format(
            label=lab, view=view_text(s.get("view", "front"))))
        ttk.Button(r, text=tr("Remove"), width=0,
                   command=lambda i=i: ds.remove("sections", i)).pack(side="right")
        ttk.Button(r, text=tr("Flip"), width=0, command=lambda i=i: ds.tools.flip_section(i)).pack(
            side="right", padx=(0, px(4)))
        r.description.pack(side="left")
    for i, d in enumerate(details):
        name = str(d.get("view", "front"))
        if name.startswith("sec_"):
            where = tr("section {label}-{label}").format(label=name[4:])
        else:
            where = trc("view", VIEW_LABEL.get(name, name)).lower()
        shape = _SHAPES.get(d.get("shape", "circle"))
        r = row(tr("Detail {label} of the {view} view ({shape})").format(
            label=d.get("label", "B"), view=where, shape=tr(shape) if shape else ""))
        ttk.Button(r, text=tr("Remove"), width=0,
                   command=lambda i=i: ds.remove("details", i)).pack(side="right")
        var = tk.StringVar(ds, value=_general(d.get("mag", 2.0)) + "×")
        box = ttk.Combobox(r, textvariable=var, values=[_general(m) + "×"
                                                        for m in D.DETAIL_MAGS],
                           width=5, state="readonly")
        box.bind("<<ComboboxSelected>>",
                 lambda e, i=i, var=var: ds.tools.set_detail_mag(
                     i, number_of(var.get().rstrip("×"))))
        box.pack(side="right", padx=(0, px(4)))
        v["mag%d" % i] = var
        r.description.pack(side="left")
    for i, d in enumerate(dims):
        kind = tr(_DIM_KINDS.get(d.get("kind"), N_("Length")))
        name = str(d.get("view", "front"))
        if name.startswith("sec_"):
            where = tr("section {label}-{label}").format(label=name[4:])
        elif name.startswith("det_"):
            where = tr("detail {label}").format(label=name[4:])
        else:
            where = view_text(name)
        r = row(kind + " (" + where + ")")
        ttk.Button(r, text=tr("Remove"), width=0, command=lambda i=i: ds.remove("dims", i)).pack(
            side="right")
        r.description.pack(side="left")


class _PartName:
    """A name of `DrawingSheet` that one of its parts owns (``part``: the sheet's attribute
    holding it, ``cls``: its class): reading it on a sheet, or writing a state attribute,
    reaches the part's own attribute ``name`` (by default the same name). On the class it
    gives the part class's attribute, so a static method works without an instance."""

    def __init__(self, part, cls, name=None):
        self.part, self.cls, self.name = part, cls, name

    def __set_name__(self, owner, name):
        if self.name is None:
            self.name = name

    def __get__(self, obj, owner=None):
        if obj is None:
            return getattr(self.cls, self.name, self)
        return getattr(getattr(obj, self.part), self.name)

    def __set__(self, obj, value):
        setattr(getattr(obj, self.part), self.name, value)


def _surface(name=None):
    return _PartName("surface", SheetSurface, name)


def _tools(name=None):
    return _PartName("tools", SheetTools, name)


class DrawingSheet(ttk.Frame):
    def __init__(self, parent, ws):
        super().__init__(parent, style="Panel.TFrame")
        self.ws = ws
        self.app = ws.app
        self.spec = spec_of(self.app.document.project)
        self.doc = self.spec["draft"]
        self.sheet = None
        self.space = "sheet"
        # the path of a DXF drawing being read by import_dxf, or None
        self._importing = None
        # the path of a drawing file being written by export, or None
        self._saving = None
        # (path, drafting copy) of an export waiting for the layout that runs, or None
        self._export_waiting = None
        # the parts: the working surface (layout, drawing, input, engine bridge, undo)
        # and the sheet tools; each keeps its own state and reaches the other through
        # this sheet
        self.surface = SheetSurface(self)
        self.tools = SheetTools(self)
        body = ttk.Frame(self, style="Panel.TFrame")
        body.pack(fill="both", expand=True)
        self.canvas = DraftCanvas(body, self._frame_colour())
        self.canvas.pack(fill="both", expand=True)
        self._status_bar()
        ttk.Separator(self, orient="horizontal").pack(fill="x", side="bottom")
        shell = tk.Frame(body, highlightthickness=1,
                         highlightbackground=PAL.get("line", "#C8C8D0"),
                         highlightcolor=PAL.get("line", "#C8C8D0"),
                         background=PAL.get("panel", "#FFFFFF"))
        self.cmdline = CommandLine(shell, on_submit=self.surface.submit,
                                   on_keyword=self.surface.keyword,
                                   on_escape=lambda: self.surface.escape(),
                                   commands=C.command_list)
        self.cmdline.pack(fill="both", expand=True)
        shell.place(relx=0.5, rely=1.0, y=-px(10), anchor="s", relwidth=0.6)
        self.canvas.reserve = (px(28), px(84))
        self.palette = None
        self.engine = C.Engine(self.doc, self.space, self)
        self.aids = {"grid": False, "snap": False, "ortho": False, "polar": True, "osnap": True,
                     "lwt": True}
        self.polar_step = 15.0
        self.osnap_modes = list(OSNAP_DEFAULT)
        self.panel_parent = None
        self.surface.bind_canvas()
        self._refresh_aids()
        self.surface.prompt_changed()
        self.surface.keep_opened()

    # ---- tool palette ----------------------------------------------------------------

    def build_palette(self, parent):
        """The drafting tools, in the navigator."""
        # the drafting tools load with the first drawing (start-up time)
        from qorvane.gui.drafting import DraftPalette

        for w in parent.winfo_children():
            w.destroy()
        settings = self.app.settings
        folded = settings.get("draft_palette_folded")
        if folded is None:
            folded = {}
            settings["draft_palette_folded"] = folded
        sf = ScrollFrame(parent)
        sf.configure(style="Nav.TFrame")
        sf.canvas.configure(background=PAL.get("nav") or PAL.get("bg") or "#F2F2F6")
        sf.inner.configure(style="Nav.TFrame", padding=(px(6), 0, px(4), px(6)))
        sf.pack(fill="both", expand=True)
        self.palette = DraftPalette(sf.inner, self.app.icons, self.palette_tool, folded)
        self.palette.pack(fill="x")
        ttk.Label(sf.inner, text=tr("Or type a command: L, C, TR, DLI ..."),
                  style="PaletteHint.TLabel").pack(anchor="w", padx=px(2), pady=(px(8), 0))

    def palette_tool(self, key):
        """Run the tool of a palette button: a sheet tool, a layout update, zoom or a
        drafting command."""
        if key == "zoom":
            self.surface.zoom_extents()
        elif key == "sheet:section":
            self.tools.start_section()
        elif key == "sheet:dimension":
            self.tools.start_dimension()
        elif key == "sheet:update":
            self.surface.update_sheet()
        elif key.startswith("sheet:detail_"):
            self.tools.start_detail(key.split("_", 1)[1])
        else:
            self.surface.run(key)

    # ---- status bar and aids ---------------------------------------------------------

    def _frame_colour(self):
        """The desk colour round the paper: the palette's background 35 % towards grey."""
        return mix(PAL.get("bg", "#EDEDF2"), "#808890", 0.35)

    def _bg(self):
        """The colour under the drafting: the paper on the sheet, else the model colour."""
        return "#FFFFFF" if self.space == "sheet" else MODEL_BG

    def _status_bar(self):
        bar = ttk.Frame(self, style="Chrome.TFrame", padding=(px(6), px(2), px(6), px(2)))
        bar.pack(side="bottom", fill="x")
        self.tabs = {}
        for key, label in _SPACES:
            b = ttk.Button(bar, text=tr(label), style="Aid.TButton", width=-6, takefocus=False,
                           command=lambda k=key: self.set_space(k))
            b.pack(side="left", padx=(0, px(2)))
            self.tabs[key] = b
        ttk.Separator(bar, orient="vertical").pack(side="left", fill="y", padx=px(6))
        self.coords = ttk.Label(bar, text="", style="Coords.TLabel", width=23)
        self.coords.pack(side="left")
        self.aid_buttons = {}
        icons = getattr(self.app, "icons", None)
        for key, label, fkey, tip in reversed(AIDS):
            icon = icons.get(key) if icons is not None else None
            if icon is not None:
                b = ttk.Button(bar, image=icon, text="", style="Aid.TButton", takefocus=False,
                               command=lambda k=key: self.toggle(k))
            else:
                # At least six characters, as the space buttons, not the theme's eleven:
                # the six labels stay whole beside the read-out in a narrow window.
                b = ttk.Button(bar, text=tr(label), style="Aid.TButton", width=-6,
                               takefocus=False, command=lambda k=key: self.toggle(k))
            b.pack(side="right", padx=(px(2), 0))
            self.aid_buttons[key] = b
            text = tr(label) + ": " + tr(tip) + (" (" + fkey + ")" if fkey else "")
            b.tooltip = Tooltip(b, text)
        self.status = WrapLabel(bar, text="", style="ChromeHead.TLabel")
        self.status.pack(side="left", padx=(px(10), 0))
        status = self.status

        def wrap(_e=None):
            # A long status wraps in the room left of the aids, not under them.
            try:
                right = min(b.winfo_x() for b in self.aid_buttons.values())
                left = self.coords.winfo_x() + self.coords.winfo_width() + px(10)
            except (ValueError, tk.TclError):
                return
            room = right - left - px(6)
            if room > px(40) and str(status.cget("wraplength")) != str(room):
                status.configure(wraplength=room)
        for w in (bar, self.coords, *self.aid_buttons.values()):
            w.bind("<Configure>", wrap, add="+")

    def _refresh_aids(self):
        for key, b in self.aid_buttons.items():
            b.configure(style="AidOn.TButton" if self.aids.get(key) else "Aid.TButton")
        for key, b in self.tabs.items():
            b.configure(style="AidOn.TButton" if key == self.space else "Aid.TButton")
        self.canvas.grid_on = self.aids["grid"]
        self.canvas.lwt = self.aids["lwt"]

    def toggle(self, key):
        """Switch the drawing aid ``key`` over; ortho and polar are never on together."""
        self.aids[key] = not self.aids[key]
        if key == "ortho" and self.aids["ortho"]:
            self.aids["polar"] = False
        elif key == "polar" and self.aids["polar"]:
            self.aids["ortho"] = False
        self._refresh_aids()
        label = next(lab for k, lab, _f, _t in AIDS if k == key)
        text = tr("{aid} on") if self.aids[key] else tr("{aid} off")
        self.surface.message(text, {"aid": tr(label)}, translated=True)
        if key in ("grid", "lwt"):
            self.surface.draw()

    def set_space(self, key):
        """Show and draft in the space ``key``: "sheet" or "model"."""
        if key == self.space:
            return
        self.surface.escape(quiet=True)
        self.tools.cancel_tool(quiet=True)
        self.space = key
        self.engine.space = key
        self.engine.selection = []
        self.canvas.configure(background=self._frame_colour() if key == "sheet" else MODEL_BG)
        if key == "model" and not self.aids["grid"]:
            self.aids["grid"] = True
        self._refresh_aids()
        self.surface.refit()
        self.surface.reindex()
        self.surface.draw()
        self._refresh_palettes()
        self.surface.status_scale()
        if key == "model":
            self.cmdline.add(tr("Model space: drawings of their own, not printed on the sheet"))
        else:
            self.cmdline.add(tr("Sheet: drafting here prints with the part's views"))

    # ---- the Sheet tab into the settings ---------------------------------------------

    def save_spec(self):
        """Copy the panel's fields into the drawing settings.

        Each field is written in turn; one that cannot be read (a Tk error, a projection
        label or a scale text that does not read back) keeps its stored value, and the
        fields after it are written all the same."""
        if not hasattr(self, "v"):
            return
        spec, v = self.spec, self.v

        def step(f):
            try:
                f()
            except (tk.TclError, ValueError):
                pass

        def sheet():
            spec["sheet"] = v["sheet"].get()

        def projection():
            for key, label in PROJECTIONS:
                if tr(label) == v["projection"].get():
                    spec["projection"] = key
                    return

        def scale():
            typed = v["scale"].get()
            value = _read_scale(typed)
            if (isinstance(value, list) and len(value) == 2
                    and not all(isinstance(x, int) for x in value)):
                # a layout takes whole numbers: a fraction goes to the nearest ISO scale
                a, b = D._nearest_scale(float(value[0]) / float(value[1]))
                value = [a, b]
                v["scale"].set("%d:%d" % (a, b))
                self.surface.message(N_("The scale {typed} was rounded to the nearest standard "
                                "scale, {scale}"), {"typed": typed, "scale": "%d:%d" % (a, b)})
            spec["scale"] = value

        def views():
            before = {}
            for entry in spec.get("views") or []:
                before[D._view_name(entry)] = entry
            out = []
            for name in VIEW_LABEL:
                if not v["view_" + name].get():
                    continue
                prev = before.get(name)
                entry = dict(prev) if isinstance(prev, dict) else {"type": name}
                if name == "front":
                    entry["half_section"] = bool(v["half_front"].get())
                keep = len(entry) > 1 or entry.get("half_section")
                out.append(entry if keep else name)
            spec["views"] = out

        def notes():
            text = self.notes.get("1.0", "end-1c")
            spec["notes"] = [line for line in text.split("\n") if line.strip()]

        def flags():
            for key in ("hidden", "auto_dims", "centre_lines"):
                spec[key] = bool(v[key].get())

        def title():
            t = spec.get("title")
            if not isinstance(t, dict):
                t = spec["title"] = {}
            for key, _label in TITLE_FIELDS:
                t[key] = v["t_" + key].get()

        for f in (sheet, projection, scale, views, notes, flags, title):
            step(f)

    def changed(self, *_a):
        """Commit the Sheet tab: save it, tell the window, lay the drawing out again."""
        self.save_spec()
        self._committed = self._tab_state()
        self.app.changed()
        self.surface.update_sheet()

    def _tab_state(self):
        """What the Sheet tab's fields show, as one text."""
        try:
            shown = {key: var.get() for key, var in self.v.items()}
            shown["notes"] = self.notes.get("1.0", "end-1c")
        except (tk.TclError, AttributeError):
            return None
        return json.dumps(shown, sort_keys=True, default=str)

    def typed_taken(self):
        """Commit the Sheet tab when its fields show what was not committed: a title or
        a note typed and not left (a ribbon button or a key acts with the keyboard still
        in the field), or one a Save stored meanwhile without laying the sheet out."""
        self.save_spec()
        if self._tab_state() != getattr(self, "_committed", None):
            self.changed()

    # ---- inspector -------------------------------------------------------------------

    def build_panel(self, parent):
        """The inspector: the sheet's settings, the layers and the selection's
        properties, on tabs (0 Drafting, 1 Sheet); a rebuild keeps the tab shown."""
        shown = None
        book = getattr(self, "book", None)
        if book is not None:
            try:
                shown = book.index(book.select())
            except tk.TclError:
                shown = None
        for w in parent.winfo_children():
            w.destroy()
        self.panel_parent = parent
        head = ttk.Frame(parent, style="Panel.TFrame")
        head.pack(fill="x")
        icon = self.app.icons.get("drawing") if getattr(self.app, "icons", None) else None
        ttk.Label(head, text=" " + tr("Drawing"), image=icon or "", compound="left",
                  style="Heading.TLabel").pack(side="left")
        self.book = ttk.Notebook(parent)
        self.book.pack(fill="both", expand=True, pady=(px(6), 0))
        draft = ttk.Frame(self.book, style="Panel.TFrame", padding=(0, px(6)))
        sheet = ttk.Frame(self.book, style="Panel.TFrame", padding=(0, px(6)))
        self.book.add(draft, text=tr("Drafting"))
        self.book.add(sheet, text=tr("Sheet"))
        self._sheet_panel(sheet)
        self._draft_panel(draft)
        self._refresh_palettes()
        if shown is not None:
            try:
                self.book.select(shown)
            except tk.TclError:
                pass

    def _draft_panel(self, parent):
        """Layers (the current one, and the list) above the selection's properties."""
        icons = getattr(self.app, "icons", None)
        row = ttk.Frame(parent, style="Panel.TFrame")
        row.pack(fill="x")
        ttk.Label(row, text=tr("Layers"), image=(icons.get("layers") if icons else None) or "",
                  compound="left", style="Sub.TLabel").pack(side="left")
        self.cur_layer = ttk.Menubutton(parent, text="", compound="left", style="TMenubutton")
        self.cur_layer.pack(fill="x", pady=(px(4), px(2)))
        self._layer_menu = tk.Menu(self.cur_layer, tearoff=0, postcommand=self._fill_layer_menu)
        self.cur_layer.configure(menu=self._layer_menu)
        tog = ttk.Label(parent, text="", style="Muted.TLabel", cursor="hand2")
        tog.pack(anchor="w", pady=(px(2), px(2)))
        box = ttk.Frame(parent, style="Panel.TFrame")
        self.layers = LayersPalette(box, self)
        self.layers.pack(fill="both", expand=True)
        WrapLabel(box, text=tr("Click a dot to switch a layer on or off, lock it or leave it out "
                               "of printing; click its colour, linetype or weight to change it. "
                               "Double-click a name to rename. The part's own layers are "
                               "locked."),
                  style="Muted.TLabel", wraplength=px(320), justify="left").pack(
            anchor="w", pady=(px(4), 0))
        ttk.Separator(parent, orient="horizontal").pack(fill="x", pady=px(8))
        cls = type(self)

        def show():
            if getattr(cls, "_layer_list", False):
                box.pack(fill="both", after=tog)
                tog.configure(text="▾ " + tr("Hide the layer list"))
            else:
                box.pack_forget()
                tog.configure(text="▸ " + tr("Show the layer list"))

        def flip(e=None):
            cls._layer_list = not getattr(cls, "_layer_list", False)
            show()

        def show_layer_list():
            cls._layer_list = True
            show()

        self._show_layer_list = show_layer_list
        tog.bind("<Button-1>", flip)
        show()
        row = ttk.Frame(parent, style="Panel.TFrame")
        row.pack(fill="x")
        ttk.Label(row, text=tr("Properties"),
                  image=(icons.get("properties") if icons else None) or "",
                  compound="left", style="Sub.TLabel").pack(side="left")
        self.props = PropertiesPalette(parent, self)
        self.props.pack(fill="both", expand=True, pady=(px(4), 0))

    def _fill_layer_menu(self):
        m = self._layer_menu
        m.delete(0, "end")
        for lay in self.doc["layers"]:
            m.add_command(label="  " + lay["name"], image=self.layers._swatch(lay.get("colour", 7)),
                          compound="left",
                          command=lambda n=lay["name"]: self.set_current_layer(n))

    def set_current_layer(self, name):
        """Make ``name`` the layer that new drafted objects go on (one undo step)."""
        if self.doc.get("current") == name:
            return
        self.surface.before_change()
        self.doc["current"] = name
        self.surface.layers_changed()

    def _sheet_panel(self, parent):
        spec = self.spec
        self.v = v = {}
        WrapLabel(parent, text=tr("Views of the part on an ISO sheet, with drafting on top. Type "
                                  "a command (L for a line, C for a circle, TR to trim ...) or "
                                  "pick one in the ribbon."),
                  style="Muted.TLabel", wraplength=px(330), justify="left").pack(
            anchor="w", pady=(0, 6))
        v["sheet"] = tk.StringVar(self, value=spec.get("sheet", "A3"))
        proj = spec.get("projection", "first")
        v["projection"] = tk.StringVar(self, value=next(
            (tr(lab) for k, lab in PROJECTIONS if k == proj), proj))
        v["scale"] = tk.StringVar(self, value=_scale_text(spec.get("scale", "auto")))
        names = [D._view_name(e) for e in spec.get("views") or []]
        for name in VIEW_LABEL:
            v["view_" + name] = tk.BooleanVar(self, value=name in names)
        half = any(isinstance(e, dict) and D._view_name(e) == "front" and e.get("half_section")
                   for e in spec.get("views") or [])
        v["half_front"] = tk.BooleanVar(self, value=bool(half))
        for key, _label in _ANNOTATIONS:
            v[key] = tk.BooleanVar(self, value=bool(spec.get(key, True)))
        title = spec.get("title") if isinstance(spec.get("title"), dict) else {}
        for key, _label in TITLE_FIELDS:
            value = title.get(key)
            v["t_" + key] = tk.StringVar(self, value="" if value is None else str(value))

        group = ttk.Labelframe(parent, text=tr("Sheet"), padding=(10, 6))
        group.pack(fill="x")
        f = Form(group, 18).pack()
        f.combo(tr("Size"), v["sheet"], list(SHEETS), command=self.changed)
        f.combo(tr("Projection"), v["projection"], [tr(lab) for _k, lab in PROJECTIONS],
                command=self.changed)
        f.combo(tr("Scale"), v["scale"],
                [tr("Automatic")] + ["%d:%d" % (a, b) for a, b in D.SCALES], command=self.changed)

        group = ttk.Labelframe(parent, text=tr("Views"), padding=(10, 6))
        group.pack(fill="x", pady=(8, 0))
        grid = ttk.Frame(group, style="Panel.TFrame")
        grid.pack(fill="x")
        for i, (name, label) in enumerate(VIEW_LABEL.items()):
            ttk.Checkbutton(grid, text=trc("view", label), variable=v["view_" + name],
                            command=self.changed).grid(row=i // 3, column=i % 3, sticky="w",
                                                       padx=(0, 10))
        opts = Form(group, 18).pack(pady=(4, 0))
        opts.check(tr("Front view as a half section"), v["half_front"],
                   tr("The quarter nearest you above the middle is cut away and hatched, as for "
                      "parts turned on a lathe"), command=self.changed)
        hint = ttk.Frame(group, style="Panel.TFrame")
        hint.pack(fill="x", pady=(4, 0))
        WrapLabel(hint, text=tr("Drag a view, a label, a callout or a size on the sheet to move "
                                "it."),
                  style="Muted.TLabel", wraplength=px(220), justify="left").pack(side="left")
        if spec.get("moves") or spec.get("text_moves"):
            ttk.Button(hint, text=tr("Reset positions"), command=self.surface.reset_moves).pack(
                side="right")
        for key, label in _ANNOTATIONS:
            opts.check(tr(label), v[key], command=self.changed)

        group = ttk.Labelframe(parent, text=tr("Title block"), padding=(10, 6))
        group.pack(fill="x", pady=(8, 0))
        f = Form(group, 18).pack()
        for key, label in TITLE_FIELDS:
            ent = f.entry(tr(label), v["t_" + key], width=22)
            ent.bind("<Return>", self.changed)
            ent.bind("<FocusOut>", self._title_left)

        group = ttk.Labelframe(parent, text=tr("Notes (one per line)"), padding=(10, 6))
        group.pack(fill="x", pady=(8, 0))
        self.notes = tk.Text(group, height=5, width=40, wrap="none", relief="flat",
                             font="TkDefaultFont")
        style_text(self.notes)
        notes = spec.get("notes") or []
        if notes:
            self.notes.insert("1.0", "\n".join(str(n) for n in notes))
        self.notes.pack(fill="x")
        self.notes.bind("<FocusOut>", lambda e: self._notes_left())
        # what the fields show is what the drawing is laid out from
        self._committed = self._tab_state()

        _lists_group(self, parent)

    def _notes_left(self):
        self.typed_taken()

    def _title_left(self, e=None):
        self.typed_taken()

    def remove(self, what, i):
        """Remove entry ``i`` of the drawing's "sections", "details" or "dims"."""
        del self.spec[what][i]
        self.tools.select_dim(None)
        self.app.changed()
        if self.panel_parent is not None:
            self.build_panel(self.panel_parent)
        self.surface.update_sheet()

    def _refresh_palettes(self):
        cur = getattr(self, "cur_layer", None)
        layers = getattr(self, "layers", None)
        props = getattr(self, "props", None)
        if cur is not None:
            try:
                lay = Doc.layer(self.doc, self.doc.get("current", "0"))
                image = layers._swatch(lay.get("colour", 7)) if layers is not None else ""
                cur.configure(text="  " + tr("Current layer: {name}").format(name=lay["name"]),
                              image=image)
            except tk.TclError:
                pass
        if layers is not None:
            try:
                layers.refresh()
            except tk.TclError:
                pass
        if props is not None:
            try:
                ents = self.surface.find_all(self.engine.selection)
                props.refresh([e for e in ents if e is not None])
            except tk.TclError:
                pass

    # ---- drawing files ---------------------------------------------------------------

    def export(self, ext):
        """Ask for a file and write the space shown to it (the format by its extension).

        The file is written on a worker thread, from a copy of the drafting taken at the
        request and the sheet laid out then, while the command line says "Exporting
        {name} ..."; the log names the file once it is written, and a file that cannot
        be written is reported in a box. While the sheet is being laid out (after a
        change of the part or of the drawing) the file is written from the sheet that
        layout makes, once it is shown; a layout that fails writes nothing and says
        why. One export runs at a time: another one asked for meanwhile is refused with
        a message."""
        # a title or note typed and not left is on the sheet written, and names its file
        self.typed_taken()
        if self._saving is not None:
            self.surface.message(N_("Wait for the export of {name} to finish."),
                                 {"name": os.path.basename(self._saving)})
            return
        laying_out = self.space == "sheet" and (self.surface.busy or self.surface._again)
        if self.space == "sheet" and self.sheet is None and not laying_out:
            self.surface.message(N_("There is no sheet to export: the drawing could not be "
                                    "made from the part (the status bar says why)."))
            return
        name = _file_stem(self.spec.get("title"))
        if self.space == "model":
            name += "-model"
        path = filedialog.asksaveasfilename(
            parent=self.app.root, title=tr("Save the drawing"), defaultextension=ext,
            initialfile=name + ext, filetypes=[(_FORMATS[ext], "*" + ext)],
            initialdir=self.app.settings.get("last_dir") or None)
        if not path:
            return
        doc = copy.deepcopy(self.doc)
        self._saving = path
        if laying_out:
            self._export_waiting = (path, doc)
            self.surface.message(N_("Exporting {name} once the drawing is laid out ..."),
                                 {"name": os.path.basename(path)})
            return
        self._write_file(path, self.space, doc, self.sheet if self.space == "sheet" else None)

    def laid_out(self, result):
        """The surface's layouts asked for are done, the last one's ``result`` a Sheet or
        the exception of its failure: an export waiting for it is written from it."""
        waiting, self._export_waiting = self._export_waiting, None
        if waiting is None:
            return
        path, doc = waiting
        if isinstance(result, BaseException):
            self._saving = None
            messagebox.showerror(tr("Save the drawing"), _fill(
                tr("The drawing could not be made: {e}. {file} was not written."),
                {"e": reason(result).rstrip("."), "file": os.path.basename(path)}),
                parent=self.app.root)
            return
        self._write_file(path, "sheet", doc, result)

    def destroy(self):
        """Close the sheet; an export still waiting for its layout is said not written."""
        waiting, self._export_waiting = self._export_waiting, None
        if waiting is not None:
            self.app.log(tr("{file} was not written: the drawing was closed before it was "
                            "laid out.").format(file=os.path.basename(waiting[0])), "warn")
        super().destroy()

    def _write_file(self, path, space, doc, sheet):
        """Write ``doc``'s ``space`` (with the laid-out ``sheet``) to ``path`` on a worker
        thread; the log or a box tells how it went."""
        done = queue.Queue()
        renamed = []

        def write():  # worker thread
            try:
                _save(path, doc, space, sheet, renamed)
                done.put(None)
            except (OSError, ValueError) as e:
                done.put(e)
            except Exception as e:  # raised again on the Tk thread, for its reporter
                done.put((e,))

        def written():  # Tk thread
            try:
                got = done.get_nowait()
            except queue.Empty:
                try:
                    self.app.root.after(50, written)
                except tk.TclError:
                    self._saving = None
                return
            self._saving = None
            if isinstance(got, tuple):
                raise got[0]
            if got is not None:
                messagebox.showerror(tr("Save the drawing"), str(got), parent=self.app.root)
                return
            self.app.log(tr("Drawing saved: {path}").format(path=os.path.abspath(path)), "ok")
            note = renamed_note(renamed)
            if note:
                self.app.log(note, "warn")

        self._saving = path
        self.surface.message(N_("Exporting {name} ..."), {"name": os.path.basename(path)})
        _background(write)
        self.app.root.after(20, written)

    def save_file(self, path):
        """Write the space shown (the sheet with the part's views, or the model space)."""
        return _save(path, self.doc, self.space, self.sheet)

    def import_dxf(self, path=None):
        """Bring a DXF drawing into the space shown, as one undoable change.

        The file is read on a worker thread, so that a large drawing does not hold the
        window, while the command line says "Reading {file} ..."; what it holds is added
        on the Tk thread once it is read, to the space the import was asked for, and
        taken in by slices (`SheetSurface.take_in`). One import runs at a time, until
        its change notice: another one asked for meanwhile is refused with a
        message. A file that cannot be read leaves the document and its undo history
        as they were. From the read to the change notice automatic garbage collection
        stays off (a full collection set off by the objects the import makes would hold
        the window 0.1-0.3 s); what it made is then kept out of later collections until
        the sheet is closed (`SheetSurface.hold_collection`)."""
        if self._importing is not None:
            self.surface.message(N_("A DXF drawing is being read: wait until it is in."))
            return
        if path is None:
            path = filedialog.askopenfilename(
                parent=self.app.root, title=tr("Import a DXF drawing"),
                filetypes=open_types([("DXF", "*.dxf"), (tr("All files"), "*.*")]),
                initialdir=self.app.settings.get("last_dir") or None)
        if not path:
            return
        space = self.space
        done = queue.Queue()

        exploded, frozen, paper, cut, unit = {}, [], {}, [], []

        def read():  # worker thread
            left = {}
            try:
                done.put((DX.read(path, left_out=left, exploded=exploded, frozen=frozen,
                                  paper=paper, cut=cut, unit=unit), left))
            except (OSError, ValueError) as e:
                done.put((e, None))
            except Exception as e:  # raised again on the Tk thread, for its reporter
                done.put((e, "internal"))

        def look():  # Tk thread: the read drawing, once it is there
            try:
                alive = bool(self.winfo_exists())
            except tk.TclError:
                alive = False
            if not alive:  # the workspace was closed meanwhile: nothing to add to
                ended(False)
                return
            try:
                got, left = done.get_nowait()
            except queue.Empty:
                try:
                    self.after(50, take)
                except tk.TclError:
                    pass
                return
            if left == "internal" or isinstance(got, BaseException):
                ended(False)
            if left == "internal":
                self.surface.message(N_("{file} could not be read."),
                                     {"file": os.path.basename(path)})
                raise got
            if isinstance(got, BaseException):
                messagebox.showerror(tr("Import a DXF drawing"), str(got), parent=self.app.root)
                return
            entities, layers, _k = got
            self.surface.before_change()
            n = DX.add_drawing(self.doc, space, entities, layers, frozen=frozen)
            text = tr(N_("{n} objects brought in from {file}"))
            values = {"n": n, "file": os.path.basename(path)}
            dims, refs = exploded.get("DIMENSION", 0), exploded.get("INSERT", 0)
            parts = []
            if dims and refs:
                parts.append((tr(N_("{n} dimensions and {m} block references were exploded "
                                    "into lines and texts")), {"n": dims, "m": refs}))
            elif dims:
                parts.append((tr(N_("{n} dimensions were exploded into lines and texts")),
                              {"n": dims}))
            elif refs:
                parts.append((tr(N_("{n} block references were exploded into lines and "
                                    "texts")), {"n": refs}))
            if unit == [None]:
                parts.append((tr(N_("the drawing names no unit: its lengths were read as "
                                    "millimetres")), {}))
            elif unit == [0]:
                parts.append((tr(N_("the drawing names no unit but measures in imperial "
                                    "units: its lengths were read as millimetres, not "
                                    "inches")), {}))
            if frozen:
                parts.append((tr(N_("{n} frozen layers came in turned off")),
                              {"n": len(frozen)}))
            for what, count in left.items():
                if what == "pattern hatch":
                    parts.append((tr(N_("{n} pattern hatches left out")), {"n": count}))
                elif what == "mesh":
                    parts.append((tr(N_("{n} polygon meshes left out")), {"n": count}))
                else:
                    parts.append((tr(N_("{n} {type} entities left out")),
                                  {"n": count, "type": what}))
            for layout, count in paper.items():
                # the layout's name is the file's: cut as a refusal quotes a text
                parts.append((tr(N_("{n} objects of the paper-space layout \"{layout}\" left "
                                    "out")), {"n": count, "layout": quoted(one_line(layout))}))
            for section in cut:
                parts.append((tr(N_("the file ended early, inside its {section} section: what "
                                    "followed is missing")), {"section": section}))
            for j, (part, vals) in enumerate(parts):
                for key, v in vals.items():
                    part = part.replace("{%s}" % key, "{%s%d}" % (key, j))
                    values["%s%d" % (key, j)] = v
                text += "; " + part
            self.surface.message(text, values, translated=True)
            if space == "model" and self.space == "model":
                self.surface.refit()
            self.surface.take_in(space, n, ended)

        def ended(taken):  # Tk thread: the import is over, its records taken in or not
            self._importing = None
            self.surface.end_hold(taken)

        def take():  # Tk thread: an error ends the import
            try:
                look()
            except BaseException:
                ended(False)
                raise

        self._importing = path
        self.surface.message(N_("Reading {file} ..."), {"file": os.path.basename(path)})
        _background(read)
        # no automatic collection from the read to the change notice; what the import
        # made then stays out of the collector's walks while the sheet lives
        self.surface.hold_collection()
        self.after(20, take)

    # ---- names kept on the sheet for what its parts own ------------------------------
    # The sheet's own code and its parts call the owner; these one-line forwards keep
    # the sheet's interface for the window, the engine (the sheet is its DraftHost) and
    # the palettes (their host).

    # the surface: layout job, drawing, input, engine bridge, drafting undo
    PART_SLICE = _surface()
    results = _surface()
    busy = _surface()
    _again = _surface()
    _mm_cache = _surface()
    _fitted = _surface()
    _press = _surface()
    _drag = _surface()
    _objdrag = _surface()
    _annodrag = _surface()
    _part_prep = _surface()
    _slices = _surface()
    _grip = _surface()
    _ghosts = _surface()
    _part = _surface()
    _index = _surface()
    _q = _surface()
    _mouse = _surface()
    _undo = _surface()
    _redo = _surface()
    _redraw_job = _surface()
    update_sheet = _surface()
    _work = _surface()
    _poll = _surface()
    wait = _surface()
    entities = _surface()
    find = _surface()
    _draw_doc = _surface()
    _reindex = _surface("reindex")
    draw = _surface()
    _draw_part = _surface()
    _view_label = _surface()
    _view_menu = _surface()
    _redraw_own = _surface()
    _schedule = _surface()
    _draw_selection = _surface()
    _wheel = _surface()
    zoom_extents = _surface()
    _tk_ev = _surface()
    _rawq = _surface()
    _shift = _surface()
    _screen = _surface()
    to_screen = _surface()
    _aperture = _surface()
    _press_event = _surface()
    _motion = _surface()
    _release = _surface()
    _leave = _surface()
    _key = _surface()
    _double = _surface()
    _edit_in_place = _surface()
    _crosshair = _surface()
    _wants_pick = _surface()
    _coords = _surface()
    _effective = _surface()
    run = _surface()
    _submit = _surface("submit")
    _keyword = _surface("keyword")
    _command_click = _surface()
    _after_input = _surface()
    _command_preview = _surface()
    _prompt_text = _surface()
    before_change = _surface()
    message = _surface()
    prompt_changed = _surface()
    command_ended = _surface()
    action = _surface()
    _text_dialog = _surface()
    entities_changed = _surface()
    show_changes = _surface()
    layers_changed = _surface()
    selection_changed = _surface()
    undo = _surface()
    redo = _surface()
    leave_command = _surface()
    _restore = _surface()
    escape = _surface()
    _context_menu = _surface()
    _window_preview = _surface()
    _window_select = _surface()
    _touches_box = _surface()
    _grip_at = _surface()
    _start_grip = _surface()
    _grip_preview = _surface()
    _end_grip = _surface()
    _cancel_grip = _surface("cancel_grip")
    _hover = _surface()
    _movable = _surface()
    _group_at = _surface()
    _group_box = _surface()
    _carry = _surface()
    _cancel_carry = _surface()
    _drop_objects = _surface()
    _drop_annotation = _surface()
    _carried = _surface()
    _start_drag = _surface()
    _draw_drag = _surface()
    _drag_to = _surface()
    _end_drag = _surface()
    move_view = _surface()
    reset_moves = _surface()
    _view_at = _surface("view_at")
    _status_scale = _surface("status_scale")
    _clear_ghost = _surface("clear_preview")

    # the tools: section, view dimension and detail
    tool = _tools()
    clicks = _tools()
    _dimdrag = _tools()
    _shape = _tools()
    _sel = _tools()
    _radius = _tools()
    _used_letters = _tools()
    _next_label = _tools()
    _begin = _tools()
    _press_tool = _tools("press_tool")
    start_section = _tools()
    start_dimension = _tools()
    start_detail = _tools()
    cancel_tool = _tools()
    _ghost = _tools()
    _marker = _tools()
    _tool_preview = _tools("preview")
    click = _tools()
    _commit = _tools()
    flip_section = _tools()
    _pending_dim = _tools()
    _add_dim = _tools()
    _dim_at = _tools("dim_at")
    select_dim = _tools()
    _show_selection = _tools()
    delete_selected = _tools()
    _moved_dim = _tools()
    _dim_drag_to = _tools()
    _end_dim_drag = _tools()
    _detail_press = _tools()
    _shape_poly = _tools()
    _detail_drag = _tools()
    _detail_release = _tools()
    set_detail_mag = _tools()
    _snap = _tools()
