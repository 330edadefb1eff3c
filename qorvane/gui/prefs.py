"""The preferences dialog: five notebook pages (Appearance, Units, View,
Mouse and 3D, Start-up) over a private deep copy ``s`` of the main window's
settings record.

Apply and OK write the pages into ``s`` (``collect``) and hand a fresh deep
copy to the window's settings changes (``app.live_settings.apply``);
Restore defaults hands over the defaults with "recent", "geometry" and
"last_dir" kept and closes; Cancel and Escape only close. The dialog is
not modal and never writes the settings file.

Each choice row lists translated labels of a table; the labels shown are
kept with the row, and ``collect`` finds a key by the position of the shown
label in that kept list, so the dialog keeps working after an Apply that
switched the language. A stored value outside its table (a hand-edited
file) shows the row's default.
"""

import copy
import math
import tkinter as tk
from tkinter import ttk

from qorvane.gui import settings as settings_mod
from qorvane.gui._keytexts import tip as key_tip
from qorvane.gui._viewchoices import (BACKGROUNDS, BAND_CHOICES, COLOURMAPS, NAVIGATION_LABELS,
                                      ORBITS, PROJECTIONS, RENDERERS, STYLES, VECTORS)
from qorvane.gui.i18n import LANGUAGES, N_, available, tr
from qorvane.gui.look import unit_system
from qorvane.gui.widgets import (ACCENT_LABELS, ACCENTS, PAL, THEME_LABELS, Form, plain_number,
                                 wheel_scrolls)
from qorvane.units import KIND_LABELS, KINDS, PRESET_LABELS, PRESETS

__all__ = ["SCALES", "BANDS", "Preferences"]

#: Interface sizes offered (factors of the pixel scale).
SCALES = [0.85, 1.0, 1.15, 1.3, 1.5]
#: Colour-band counts offered; 0 is a smooth scale (the results panel's choices).
BANDS = BAND_CHOICES

# The counts typed on the View page: (view key, attribute, lowest, highest).
_COUNTS = tuple((key, name, *settings_mod.VIEW_RANGES[key]) for key, name in (
    ("arrow_density", "density"), ("dot_size", "dot"), ("particles", "particles")))
# Keys that Restore defaults keeps.
_KEPT = ("recent", "geometry", "last_dir")


def _scale_label(f):
    return "%d %%" % round(f * 100)


def _labels(table):
    """The translated labels of an ordered key -> label table."""
    return [tr(label) for label in table.values()]


def _known(value, table, default):
    """``value`` when it is a key of ``table``, else ``default``."""
    try:
        return value if value in table else default
    except TypeError:                   # an unhashable value from a damaged file
        return default


def _pick(text, shown, keys, what):
    """The key at the position of ``text`` among the ``shown`` labels."""
    try:
        return keys[shown.index(text)]
    except ValueError:
        raise ValueError(f"The {what} choice {text!r} is not one of the offered entries; "
                         "pick an entry from the list.") from None


def _write_changes(into, start, now):
    """Write into the record ``into`` each value of ``now`` that differs from ``start``
    (the keys of a part both hold as records one by one)."""
    for key, value in now.items():
        was = start.get(key, _MISSING)
        if isinstance(value, dict) and isinstance(was, dict) and isinstance(into.get(key), dict):
            _write_changes(into[key], was, value)
        elif was is _MISSING or was != value:
            into[key] = copy.deepcopy(value)


_MISSING = object()


class Preferences(tk.Toplevel):
    """The preferences window over ``app.root``; ``s`` is its working copy."""

    def __init__(self, app):
        super().__init__(app.root)
        self.app = app
        self.title(tr("Preferences"))
        self.transient(app.root)
        self.configure(background=PAL["panel"])
        self.s = copy.deepcopy(app.settings)
        self._shown = {}                # row name -> the labels it lists
        nb = ttk.Notebook(self)
        nb.pack(fill="both", expand=True, padx=10, pady=(10, 0))
        self.nb = nb
        self._appearance(nb)
        self._units(nb)
        self._view(nb)
        self._navigation(nb)
        self._startup(nb)
        # the record as the pages show it on opening (or as last handed over): what differs
        # from it is what this dialog changes (the unit rows list every quantity where the
        # record may list none)
        try:
            self._start = copy.deepcopy(self.collect())
        except ValueError:
            self._start = copy.deepcopy(self.s)
        row = ttk.Frame(self, style="Panel.TFrame", padding=10)
        row.pack(fill="x")
        ttk.Button(row, text=tr("Restore defaults"), command=self.defaults).pack(side="left")
        ttk.Button(row, text=tr("Cancel"), command=self.destroy).pack(side="right")
        ttk.Button(row, text=tr("Apply"), command=self.apply).pack(side="right", padx=(0, 6))
        ttk.Button(row, text=tr("OK"), style="Primary.TButton", command=self.ok).pack(
            side="right", padx=(0, 6))
        self.bind("<Escape>", lambda e: self.destroy())
        self.update_idletasks()
        root = app.root
        width = self.winfo_width() if self.winfo_width() > 1 else self.winfo_reqwidth()
        x = root.winfo_rootx() + (root.winfo_width() - width) // 2
        y = root.winfo_rooty() + 60
        self.geometry("+%d+%d" % (max(x, 0), max(y, 0)))

    def _page(self, nb, title):
        """A new padded panel page at the end of the notebook."""
        page = ttk.Frame(nb, style="Panel.TFrame", padding=14)
        nb.add(page, text=title)
        return page

    def _combo(self, form, name, label, var, shown, **kw):
        """A choice row listing ``shown``, kept as the row's labels."""
        self._shown[name] = list(shown)
        return form.combo(label, var, shown, **kw)

    # -- Appearance ---------------------------------------------------------

    def _appearance(self, nb):
        f = Form(self._page(nb, tr("Appearance"))).pack()
        s = self.s
        themes = _labels(THEME_LABELS)
        theme = _known(s.get("theme"), THEME_LABELS, settings_mod.DEFAULTS["theme"])
        self.theme = tk.StringVar(self, tr(THEME_LABELS[theme]))
        self._combo(f, "theme", tr("Theme"), self.theme, themes)
        f.note(tr("Accent colour"), style="Panel.TLabel")
        row = f.widget(ttk.Frame(f.frame, style="Panel.TFrame"))
        self.accent = tk.StringVar(self, s.get("accent"))
        for key, colour in ACCENTS.items():
            cell = ttk.Frame(row, style="Panel.TFrame")
            cell.pack(side="left", padx=(0, 10))
            tk.Canvas(cell, width=22, height=22, background=colour, highlightthickness=1,
                      highlightbackground=PAL["line"]).pack()
            ttk.Radiobutton(cell, text=tr(ACCENT_LABELS[key]), value=key,
                            variable=self.accent).pack()
        try:
            wanted = float(s.get("ui_scale", 1.0))
        except (TypeError, ValueError):
            wanted = 1.0
        if math.isnan(wanted):
            wanted = 1.0
        nearest = min(SCALES, key=lambda x: abs(x - wanted))
        sizes = [_scale_label(x) for x in SCALES]
        self.scale = tk.StringVar(self, _scale_label(nearest))
        self._combo(f, "scale", tr("Interface size"), self.scale, sizes,
                    tip=tr("Text and spacing; icons switch to the large set above 130 %."))
        self.langs = available()
        names = [name for _code, name in self.langs]
        code = s.get("language", "en")
        self.language = tk.StringVar(self, next(
            (name for c, name in self.langs if c == code), names[0]))
        f.combo(tr("Language"), self.language, names)
        missing = [name for code, name in LANGUAGES if (code, name) not in self.langs]
        if missing:
            f.note(tr("Not installed: {names}").replace("{names}", ", ".join(missing)))

    # -- Units --------------------------------------------------------------

    def _units(self, nb):
        page = self._page(nb, tr("Units"))
        f = Form(page).pack()
        units = self.s.get("units")
        units = units if isinstance(units, dict) else {}
        self.preset_keys = list(PRESET_LABELS) + ["custom"]
        names = _labels(PRESET_LABELS) + [tr("Custom")]
        preset = _known(units.get("preset", "si"), self.preset_keys, "si")
        self.preset = tk.StringVar(self, names[self.preset_keys.index(preset)])
        self._combo(f, "preset", tr("System"), self.preset, names, command=self._preset_changed)
        f.note(tr("Qorvane always calculates in SI; units only change what you type and read."))

        box = ttk.Frame(page, style="Panel.TFrame")
        box.pack(fill="both", expand=True, pady=(6, 0))
        canvas = tk.Canvas(box, background=PAL["panel"], highlightthickness=0, height=300)
        bar = ttk.Scrollbar(box, orient="vertical", command=canvas.yview)
        inner = ttk.Frame(canvas, style="Panel.TFrame")
        canvas.create_window(0, 0, window=inner, anchor="nw")
        inner.bind("<Configure>", lambda e: canvas.configure(scrollregion=canvas.bbox("all")))
        canvas.configure(yscrollcommand=bar.set)
        wheel_scrolls(canvas)
        canvas.pack(side="left", fill="both", expand=True)
        bar.pack(side="right", fill="y")
        self._unit_canvas = canvas
        rows = Form(inner).pack()
        try:
            system = unit_system({"units": units})
        except (TypeError, ValueError, AttributeError):
            system = unit_system({})
        self.kind_vars = {}
        for kind, table in KINDS.items():
            unit = system.unit(kind)
            var = tk.StringVar(self, unit if unit in table else next(iter(table)))
            self.kind_vars[kind] = var
            rows.combo(tr(KIND_LABELS[kind]), var, list(table), command=self._custom).configure(
                width=16)

    def _preset_changed(self):
        """Set every kind to the unit of the system just chosen."""
        key = _pick(self.preset.get(), self._shown["preset"], self.preset_keys, "unit system")
        if key == "custom":
            return
        for kind, var in self.kind_vars.items():
            var.set(PRESETS[key][kind])

    def _custom(self):
        """Show the first system that all the chosen units match, else
        "Custom"."""
        chosen = {kind: var.get() for kind, var in self.kind_vars.items()}
        for i, key in enumerate(PRESET_LABELS):
            if all(PRESETS[key][kind] == unit for kind, unit in chosen.items()):
                self.preset.set(self._shown["preset"][i])
                return
        self.preset.set(self._shown["preset"][-1])

    # -- View ---------------------------------------------------------------

    def _view(self, nb):
        f = Form(self._page(nb, tr("View"))).pack()
        v = self.s.get("view")
        v = v if isinstance(v, dict) else {}
        stored = v.get("background", "theme")
        custom = isinstance(stored, str) and stored.startswith("#")
        self.bg_custom = stored if custom else ""
        self.bg_keys = list(BACKGROUNDS) + ["custom"]
        bgs = _labels(BACKGROUNDS) + [tr("Custom colour")]
        key = "custom" if custom else _known(stored, BACKGROUNDS, "theme")
        self.bg = tk.StringVar(self, bgs[self.bg_keys.index(key)])
        self._combo(f, "bg", tr("Background"), self.bg, bgs, command=self._bg_changed)

        self.cmap_keys = list(COLOURMAPS)
        cmaps = _labels(COLOURMAPS)
        self.cmap = tk.StringVar(self, cmaps[self.cmap_keys.index(
            _known(v.get("cmap", "auto"), COLOURMAPS, "auto"))])
        self._combo(f, "cmap", tr("Colour scale"), self.cmap, cmaps, command=self._preview)
        self.strip = tk.Canvas(f.frame, height=18, background=PAL["panel"], highlightthickness=0)
        f.widget(self.strip)
        self.reverse = tk.BooleanVar(self, bool(v.get("reverse")))
        f.check(tr("Reverse the colour scale"), self.reverse, command=self._preview)
        bands = [tr("Smooth")] + [str(n) for n in BANDS[1:]]
        try:
            stored_bands = int(v.get("bands", 0))
        except (TypeError, ValueError, OverflowError):
            stored_bands = 0
        self.bands = tk.StringVar(self, bands[BANDS.index(stored_bands)
                                              if stored_bands in BANDS else 0])
        self._combo(f, "bands", tr("Colour bands"), self.bands, bands, command=self._preview)

        self.style_keys = list(STYLES)
        self.style = tk.StringVar(self, tr(STYLES[_known(v.get("style"), STYLES, "contours")]))
        self._combo(f, "style", tr("Display style"), self.style, _labels(STYLES))
        self.vec_keys = list(VECTORS)
        self.vectors = tk.StringVar(self, tr(VECTORS[_known(v.get("vectors"), VECTORS, "auto")]))
        self._combo(f, "vectors", tr("Arrows show"), self.vectors, _labels(VECTORS))
        self.overlay = tk.BooleanVar(self, bool(v.get("overlay", True)))
        f.check(tr("Draw arrows, dots and particles over the contours"), self.overlay)
        self.density = tk.StringVar(self, str(v.get("arrow_density", 600)))
        f.entry(tr("Number of arrows"), self.density)
        self.dot = tk.StringVar(self, str(v.get("dot_size", 12)))
        f.entry(tr("Dot size"), self.dot)
        self.particles = tk.StringVar(self, str(v.get("particles", 400)))
        f.entry(tr("Number of particles"), self.particles)
        self.after(50, self._preview)

    # -- Mouse and 3D -------------------------------------------------------

    def _navigation(self, nb):
        f = Form(self._page(nb, tr("Mouse and 3D"))).pack()
        v = self.s.get("view")
        v = v if isinstance(v, dict) else {}
        rows = (("nav", "navigation", NAVIGATION_LABELS, "qorvane", tr("Mouse buttons")),
                ("orbit", "orbit", ORBITS, "turntable", tr("Turning")),
                ("renderer", "renderer", RENDERERS, "auto", tr("3D drawing")))
        for name, key, table, default, label in rows:
            setattr(self, name + "_keys", list(table))
            var = tk.StringVar(self, tr(table[_known(v.get(key, default), table, default)]))
            setattr(self, name, var)
            self._combo(f, name, label, var, _labels(table))
        self.animate = tk.BooleanVar(self, bool(v.get("animate", True)))
        f.check(tr("Smooth transitions: panels slide, the 3D view turns into place"),
                self.animate)
        self.proj_keys = list(PROJECTIONS)
        self.proj = tk.StringVar(self, tr(PROJECTIONS[_known(v.get("projection", "ortho"),
                                                             PROJECTIONS, "ortho")]))
        self._combo(f, "proj", key_tip(N_("3D projection"), "projection"), self.proj,
                    _labels(PROJECTIONS))
        self.axes3d = tk.BooleanVar(self, bool(v.get("axes3d", False)))
        f.check(key_tip(N_("Show the axes and grid in 3D"), "axes"), self.axes3d)
        f.note(tr("In every style: scroll zooms at the pointer, double-click fits the model, "
                  "Alt with the turning button rolls, Shift+Left and Shift+Right roll by 10 "
                  "degrees. There is no limit on turning or zooming."))

    def _bg_changed(self):
        """Ask for the custom background colour when "Custom colour" is
        picked; a cancelled chooser changes nothing."""
        if self.bg.get() != self._shown["bg"][-1]:
            return
        from tkinter import colorchooser
        got = colorchooser.askcolor(color=self.bg_custom or "#FFFFFF", title=tr("Background"),
                                    parent=self)
        if got and got[1]:
            self.bg_custom = str(got[1]).upper()

    def _preview(self):
        """Paint the colour strip: 120 cells of the chosen scale, reversed
        and banded as chosen, at least 300 pixels wide."""
        from matplotlib import colormaps
        key = _pick(self.cmap.get(), self._shown["cmap"], self.cmap_keys, "colour scale")
        cm = colormaps["viridis" if key == "auto" else key]
        if self.reverse.get():
            cm = cm.reversed()
        n_bands = _pick(self.bands.get(), self._shown["bands"], BANDS, "colour band")
        if n_bands >= 2:
            cm = cm.resampled(n_bands)
        strip = self.strip
        strip.delete("all")
        w = max(strip.winfo_width(), 300)
        n = 120
        for i in range(n):
            r, g, b, _a = cm(i / (n - 1))
            colour = "#%02X%02X%02X" % (int(r * 255), int(g * 255), int(b * 255))
            strip.create_rectangle(i * w / n, 0, (i + 1) * w / n + 1, 18, fill=colour,
                                   outline="")

    # -- Start-up -----------------------------------------------------------

    def _startup(self, nb):
        f = Form(self._page(nb, tr("Start-up"))).pack()
        self.splash = tk.BooleanVar(self, bool(self.s.get("splash", True)))
        f.check(tr("Show the loading screen and opening credits"), self.splash)
        self.tips = tk.BooleanVar(self, bool(self.s.get("tips", True)))
        f.check(tr("Show a tip while loading"), self.tips)
        f.note(tr("Preferences are kept in {path}").replace("{path}", settings_mod.path()))

    # -- collect and the buttons -------------------------------------------

    def collect(self):
        """Write what the pages show into ``s`` and return ``s`` itself.

        Choices map back to keys by their position in the row's list; the
        three counts are parsed, clamped and cut to integers (a text that
        is no number keeps the old value)."""
        s, shown = self.s, self._shown
        s["theme"] = _pick(self.theme.get(), shown["theme"], list(THEME_LABELS), "theme")
        s["accent"] = self.accent.get()
        s["ui_scale"] = _pick(self.scale.get(), shown["scale"], SCALES, "interface size")
        s["language"] = next((code for code, name in self.langs if name == self.language.get()),
                             None)
        if s["language"] is None:
            raise ValueError(f"The language {self.language.get()!r} is not installed; "
                             "pick one from the list.")
        preset = self.preset.get()
        key = (self.preset_keys[shown["preset"].index(preset)]
               if preset in shown["preset"][:-1] else "custom")
        s["units"] = {"preset": key,
                      "custom": {kind: var.get() for kind, var in self.kind_vars.items()}}
        v = s.setdefault("view", {})
        bg = _pick(self.bg.get(), shown["bg"], self.bg_keys, "background")
        v["background"] = (self.bg_custom or "#FFFFFF") if bg == "custom" else bg
        v["cmap"] = _pick(self.cmap.get(), shown["cmap"], self.cmap_keys, "colour scale")
        v["reverse"] = bool(self.reverse.get())
        v["bands"] = _pick(self.bands.get(), shown["bands"], BANDS, "colour band")
        v["style"] = _pick(self.style.get(), shown["style"], self.style_keys, "display style")
        v["vectors"] = _pick(self.vectors.get(), shown["vectors"], self.vec_keys, "arrow")
        v["overlay"] = bool(self.overlay.get())
        for key, name, low, high in _COUNTS:
            try:
                # as the number fields read it: "12,5" in German; "1.000" refused there
                x = plain_number(getattr(self, name).get(), name)
            except ValueError:
                continue
            if math.isnan(x):
                continue
            v[key] = int(min(max(x, low), high))
        v["navigation"] = _pick(self.nav.get(), shown["nav"], self.nav_keys, "mouse button")
        v["orbit"] = _pick(self.orbit.get(), shown["orbit"], self.orbit_keys, "turning")
        v["renderer"] = _pick(self.renderer.get(), shown["renderer"], self.renderer_keys,
                              "3D drawing")
        v["animate"] = bool(self.animate.get())
        v["projection"] = _pick(self.proj.get(), shown["proj"], self.proj_keys, "projection")
        v["axes3d"] = bool(self.axes3d.get())
        s["splash"] = bool(self.splash.get())
        s["tips"] = bool(self.tips.get())
        return s

    def apply(self):
        """Hand the main window its settings as they are now with the values this
        dialog changed written over them. The window stays usable while the dialog
        is open: a project opened meanwhile is first in the recent files, and a
        language chosen in another Preferences window stays unless this one chose
        one too."""
        collected = self.collect()
        new = copy.deepcopy(self.app.settings)
        _write_changes(new, self._start, collected)
        self._start = copy.deepcopy(collected)
        self.app.live_settings.apply(new)

    def ok(self):
        """Apply, then close."""
        self.apply()
        self.destroy()

    def defaults(self):
        """Hand over the defaults, keeping the recent projects, the window
        geometry and the last folder, and close. A kept key the record lacks
        keeps its default."""
        # the window's own, as they are now (a project opened while the dialog was open)
        keep = {k: self.app.settings[k] for k in _KEPT if k in self.app.settings}
        self.s = copy.deepcopy(settings_mod.DEFAULTS)
        self.s.update(keep)
        self.app.live_settings.apply(copy.deepcopy(self.s), typed=False)
        self.destroy()
