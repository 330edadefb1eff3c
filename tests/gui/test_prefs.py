"""The preferences dialog: the pages start from the working copy (also from
a hand-edited one), ``collect`` maps the widgets back into settings, the
unit system follows the per-kind units, the preview strip, and Apply, OK,
Restore defaults and Cancel."""

import copy
import types

import pytest

from qorvane.gui import i18n, prefs
from qorvane.gui import settings as settings_mod
from qorvane.gui.look import apply_look
from qorvane.gui.widgets import Icons
from qorvane.units import KINDS, PRESETS

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture
def make(root, monkeypatch, tmp_path):
    monkeypatch.setenv("QORVANE_HOME", str(tmp_path))
    made = []

    def make_(edit=None, theme="light"):
        s = copy.deepcopy(settings_mod.DEFAULTS)
        s["theme"] = theme
        apply_look(root, s)
        if edit:
            edit(s)
        handed = []

        def take(record, typed=True):
            # the window keeps the record it is handed as its settings (with no form
            # shown, none of it typed)
            handed.append(record)
            app.settings = record
        app = types.SimpleNamespace(root=root, settings=s, icons=Icons(root),
                                    live_settings=types.SimpleNamespace(apply=take),
                                    handed=handed)
        d = prefs.Preferences(app)
        made.append(d)
        root.update()
        return d
    yield make_
    for d in made:
        if d.winfo_exists():
            d.destroy()
    i18n.set_language("en")


def _set(**kw):
    def edit(s):
        for k, v in kw.items():
            if k.startswith("view_"):
                s["view"][k[5:]] = v
            else:
                s[k] = v
    return edit


# ---- pages from the working copy ---------------------------------------------------

def test_default_pages(make):
    d = make(theme="dark")
    assert (d.theme.get(), d.accent.get(), d.scale.get(), d.language.get()) == (
        "Dark", "amber", "100 %", "English (UK)")
    assert d.preset.get() == "SI (m, N, Pa)"
    assert [v.get() for v in d.kind_vars.values()] == [next(iter(t)) for t in KINDS.values()]
    assert (d.bg.get(), d.cmap.get(), d.bands.get(), d.style.get(), d.vectors.get()) == (
        "Theme colour", "Automatic", "Smooth", "Contours", "Automatic")
    assert (d.reverse.get(), d.overlay.get(), d.animate.get(), d.axes3d.get()) == (
        False, True, True, False)
    assert (d.density.get(), d.dot.get(), d.particles.get()) == ("600", "12", "400")
    assert d.nav.get().startswith("Qorvane") and d.proj.get().startswith("Orthographic")
    assert d.splash.get() and d.tips.get()
    assert [d.nb.tab(i, "text") for i in d.nb.tabs()] == [
        "Appearance", "Units", "View", "Mouse and 3D", "Start-up"]


@pytest.mark.parametrize("code, label", [
    ("de", "Größe der Bedienoberfläche"), ("fr", "Taille de l'interface"),
    ("es", "Tamaño de la interfaz"), ("it", "Dimensione dell'interfaccia"),
    ("pt", "Tamanho da interface"), ("hi", "इंटरफ़ेस का आकार"), ("kn", "ಇಂಟರ್ಫೇಸ್ ಗಾತ್ರ")])
def test_the_interface_size_row_names_the_window_not_a_physical_interface(make, code, label):
    d = make(lambda s: i18n.set_language(code))
    assert label in _label_texts(d)


def _label_texts(w):
    out = []
    for c in w.winfo_children():
        if c.winfo_class() == "TLabel":
            out.append(str(c.cget("text")))
        out.extend(_label_texts(c))
    return out


@pytest.mark.parametrize("ui_scale, label", [(None, "100 %"), (1.0, "100 %"), (1.2, "115 %"),
                                             (2.0, "150 %"), (0.5, "85 %"), ("big", "100 %"),
                                             (1.075, "100 %")])
def test_interface_size_nearest(make, ui_scale, label):
    def edit(s):
        if ui_scale is None:
            del s["ui_scale"]
        else:
            s["ui_scale"] = ui_scale
    assert make(edit).scale.get() == label


@pytest.mark.parametrize("edit, attr, shown", [
    (_set(theme="purple"), "theme", "Dark"),
    (_set(view_background="blue"), "bg", "Theme colour"),
    (_set(view_background="#1E1E1E"), "bg", "Custom colour"),
    (_set(view_cmap="nope"), "cmap", "Automatic"),
    (_set(view_bands="x"), "bands", "Smooth"),
    (_set(view_bands=7), "bands", "Smooth"),
    (_set(view_bands="12"), "bands", "12"),
    (_set(view_style=["list"]), "style", "Contours"),
    (_set(view_navigation="gamer"), "nav", "Qorvane: left turns, middle pans, right zooms"),
    (_set(view_renderer="vulkan"), "renderer",
     "Graphics card (OpenGL) where it works, else software"),
    (_set(view_projection="fisheye"), "proj", "Orthographic (parallel, as in drawings)"),
    (_set(units={"preset": "imperial"}), "preset", "SI (m, N, Pa)"),
    (_set(units="metric"), "preset", "SI (m, N, Pa)"),
    (_set(language="ja"), "language", "English (UK)"),
])
def test_values_outside_their_tables_show_the_default(make, monkeypatch, edit, attr, shown):
    monkeypatch.setattr(prefs, "available", lambda: [("en", "English (UK)"), ("fr", "Français")])
    d = make(edit)
    assert getattr(d, attr).get() == shown


def test_missing_view_keys(make):
    def edit(s):
        for k in ("reverse", "overlay", "animate", "axes3d"):
            del s["view"][k]
        del s["splash"], s["tips"]
    d = make(edit)
    assert (d.reverse.get(), d.overlay.get(), d.animate.get(), d.axes3d.get()) == (
        False, True, True, False)
    assert d.splash.get() and d.tips.get()


@pytest.mark.parametrize("installed, note", [
    ([("en", "English (UK)")],
     "Not installed: Français, Deutsch, Español, Italiano, Português, हिन्दी, ಕನ್ನಡ, 简体中文, 日本語"),
    (i18n.LANGUAGES, None),
])
def test_language_note(make, monkeypatch, installed, note):
    monkeypatch.setattr(prefs, "available", lambda: list(installed))
    d = make()
    page = d.nametowidget(d.nb.tabs()[0])
    texts = [w.cget("text") for w in page.winfo_children()[0].winfo_children()
             if w.winfo_class() == "TLabel"]
    notes = [t for t in texts if t.startswith("Not installed")]
    assert notes == ([note] if note else [])


def test_settings_path_note(make, tmp_path):
    d = make()
    page = d.nametowidget(d.nb.tabs()[4])
    texts = [w.cget("text") for w in page.winfo_children()[0].winfo_children()
             if w.winfo_class() == "TLabel"]
    assert texts == ["Preferences are kept in " + str(tmp_path / "settings.json")]


@pytest.mark.parametrize("attr, listed, stored, keys", [
    ("theme", ["Light", "Dark", "High contrast"], lambda s: s["theme"],
     ["light", "dark", "contrast"]),
    ("preset", ["SI (m, N, Pa)", "Engineering (mm, N, MPa)", "US customary (in, lbf, psi, °F)",
                "Custom"], lambda s: s["units"]["preset"], ["si", "mm", "us", "custom"]),
    ("bands", ["Smooth", "5", "6", "8", "10", "12", "16", "20"], lambda s: s["view"]["bands"],
     [0, 5, 6, 8, 10, 12, 16, 20]),
    ("bg", ["Theme colour", "White", "Light grey", "Mid grey", "Dark grey", "Black",
            "Gradient (blue to white)", "Mesh gradient (soft rainbow)", "Custom colour"],
     lambda s: s["view"]["background"],
     ["theme", "white", "light", "grey", "dark", "black", "gradient", "mesh", "#FFFFFF"]),
    ("cmap", ["Automatic", "viridis", "plasma", "inferno", "magma", "cividis", "turbo",
              "Rainbow (jet)", "coolwarm", "Red-blue (diverging)", "Spectral", "Greys"],
     lambda s: s["view"]["cmap"],
     ["auto", "viridis", "plasma", "inferno", "magma", "cividis", "turbo", "jet", "coolwarm",
      "RdBu_r", "Spectral_r", "Greys"]),
    ("style", ["Contours", "Dots", "Arrows", "Streamlines (2D)", "Moving particles (2D flow)"],
     lambda s: s["view"]["style"], ["contours", "dots", "arrows", "streamlines", "particles"]),
    ("nav", ["Qorvane: left turns, middle pans, right zooms",
             "Middle-button style: middle turns, Ctrl+middle pans, Shift+middle zooms",
             "Zoom-box style: middle turns, Ctrl+middle pans, right drags a zoom box"],
     lambda s: s["view"]["navigation"], ["qorvane", "middle", "zoombox"]),
])
def test_a_choice_field_offers_its_choices_in_order_and_stores_their_keys(
        make, attr, listed, stored, keys):
    d = make()
    var = getattr(d, attr)
    field, = [w for w in _descendants(d) if w.winfo_class() == "TCombobox"
              and str(w.cget("textvariable")) == str(var)]
    assert list(field.cget("values")) == listed
    assert [(var.set(t), stored(d.collect()))[1] for t in listed] == keys


def test_the_unit_rows_name_the_quantities_in_order(make):
    d = make()
    kind_of = {str(v): k for k, v in d.kind_vars.items()}
    rows = []
    for box in _descendants(d):
        if box.winfo_class() == "TCombobox" and str(box.cget("textvariable")) in kind_of:
            label, = box.master.grid_slaves(row=int(box.grid_info()["row"]), column=0)
            rows.append(str(label.cget("text")))
    assert rows == [
        "Length", "Displacement", "Force", "Stress and traction", "Elastic modulus",
        "Fluid pressure", "Density", "Velocity", "Acceleration", "Viscosity",
        "Thermal conductivity", "Film coefficient", "Heat flux", "Heat source", "Heat flow",
        "Mass flow", "Specific heat", "Expansion coefficient", "Turbulent kinetic energy",
        "Time", "Temperature"]


def test_the_accent_buttons_offer_the_accents_in_order_and_store_their_keys(make):
    d = make()
    radios = [w for w in _descendants(d) if w.winfo_class() == "TRadiobutton"
              and str(w.cget("variable")) == str(d.accent)]
    assert [str(r.cget("text")) for r in radios] == [
        "Amber", "Blue", "Teal", "Green", "Purple", "Orange", "Red"]
    assert [(r.invoke(), d.collect()["accent"])[1] for r in radios] == [
        "amber", "blue", "teal", "green", "purple", "orange", "red"]


# ---- collect -------------------------------------------------------------------

@pytest.mark.parametrize("attr, text, where, key, value", [
    ("scale", "115 %", None, "ui_scale", 1.15),
    ("scale", "100 %", None, "ui_scale", 1.0),
    ("theme", "High contrast", None, "theme", "contrast"),
    ("bands", "Smooth", "view", "bands", 0),
    ("bands", "12", "view", "bands", 12),
    ("density", "0", "view", "arrow_density", 20),
    ("density", "99999", "view", "arrow_density", 5000),
    ("density", "250.9", "view", "arrow_density", 250),
    ("density", " 1e3 ", "view", "arrow_density", 1000),
    ("density", "inf", "view", "arrow_density", 5000),
    ("density", "abc", "view", "arrow_density", 600),
    ("density", "", "view", "arrow_density", 600),
    ("density", "nan", "view", "arrow_density", 600),
    ("dot", "0.5", "view", "dot_size", 1),
    ("particles", "-3", "view", "particles", 20),
    ("cmap", "Red-blue (diverging)", "view", "cmap", "RdBu_r"),
    ("proj", "Perspective", "view", "projection", "persp"),
])
def test_collect_values(make, attr, text, where, key, value):
    d = make()
    getattr(d, attr).set(text)
    s = d.collect()
    got = (s["view"] if where else s)[key]
    assert got == value and type(got) is type(value)
    assert s is d.s


@pytest.mark.parametrize("attr, text, key, value", [
    ("dot", "7,5", "dot_size", 7),
    ("particles", "1.000", "particles", 400),  # a thousand or one: refused, the count kept
    ("density", "1.500", "arrow_density", 600),
    ("density", "1.25e3", "arrow_density", 1250)])
def test_collect_counts_as_the_number_fields_read_them_in_german(make, attr, text, key, value):
    from qorvane.gui import i18n
    d = make()
    i18n.set_language("de")
    getattr(d, attr).set(text)
    assert d.collect()["view"][key] == value


@pytest.mark.parametrize("custom, stored", [("", "#FFFFFF"), ("#1A2B3C", "#1A2B3C")])
def test_custom_colour_background(make, custom, stored):
    d = make()
    d.bg.set("Custom colour")
    d.bg_custom = custom
    assert d.collect()["view"]["background"] == stored


@pytest.mark.parametrize("returned, start, result", [
    (((26, 43, 60), "#1a2b3c"), "#FFFFFF", "#1A2B3C"),
    ((None, None), "#FFFFFF", ""),
])
def test_colour_chooser(make, monkeypatch, returned, start, result):
    from tkinter import colorchooser
    asked = []
    monkeypatch.setattr(colorchooser, "askcolor",
                        lambda color=None, **k: (asked.append(color), returned)[1])
    d = make(_set(view_background="white"))
    assert d.bg_custom == ""
    d.bg.set("Black")
    d._bg_changed()
    assert asked == []                                  # other backgrounds ask nothing
    d.bg.set("Custom colour")
    d._bg_changed()
    assert asked == [start] and d.bg_custom == result


def test_chooser_starts_from_stored_colour(make, monkeypatch):
    from tkinter import colorchooser
    asked = []
    monkeypatch.setattr(colorchooser, "askcolor",
                        lambda color=None, **k: (asked.append(color), (None, None))[1])
    d = make(_set(view_background="#1E1E1E"))
    d._bg_changed()
    assert asked == ["#1E1E1E"]


def test_collect_keeps_other_keys(make):
    d = make(_set(side_width=321, view_sketches=True, extra="kept"))
    s = d.collect()
    assert (s["side_width"], s["view"]["sketches"], s["extra"]) == (321, True, "kept")
    assert s["units"] == {"preset": "si", "custom": dict(PRESETS["si"])}


# ---- units page -------------------------------------------------------------------

def _pick_unit(d, kind, unit):
    d.kind_vars[kind].set(unit)
    d._custom()


@pytest.mark.parametrize("order", [
    ("length", "displacement", "stress", "modulus"),
    ("modulus", "stress", "displacement", "length"),
    ("stress", "length", "modulus", "displacement"),
])
def test_units_follow_preset(make, order):
    d = make()
    picks = {"length": "mm", "displacement": "mm", "stress": "MPa", "modulus": "GPa"}
    for i, kind in enumerate(order):
        _pick_unit(d, kind, picks[kind])
        assert d.preset.get() == ("Custom" if i < 3 else "Engineering (mm, N, MPa)")
    assert d.collect()["units"]["preset"] == "mm"


@pytest.mark.parametrize("label, key", [("Engineering (mm, N, MPa)", "mm"),
                                        ("US customary (in, lbf, psi, °F)", "us")])
def test_choosing_a_system_sets_every_unit(make, label, key):
    d = make()
    d.preset.set(label)
    d._preset_changed()
    assert {k: v.get() for k, v in d.kind_vars.items()} == PRESETS[key]
    assert d.preset.get() == label


def test_custom_system_keeps_units_and_stores_them(make):
    d = make(_set(units={"preset": "custom", "custom": {"length": "mm"}}))
    assert d.preset.get() == "Custom" and d.kind_vars["length"].get() == "mm"
    assert d.kind_vars["stress"].get() == "Pa"
    d._preset_changed()
    assert d.kind_vars["length"].get() == "mm"
    units = d.collect()["units"]
    assert units["preset"] == "custom" and units["custom"]["length"] == "mm"


def test_stored_custom_equal_to_si_shows_si_after_a_pick(make):
    d = make(_set(units={"preset": "custom", "custom": {}}))
    assert d.preset.get() == "Custom"
    _pick_unit(d, "force", "N")
    assert d.preset.get() == "SI (m, N, Pa)"


def test_unit_list_scrolls_to_last_row(make):
    d = make()
    d.nb.select(1)
    d.update()
    canvas = d._unit_canvas
    x0, y0, x1, y1 = (int(n) for n in str(canvas.cget("scrollregion")).split())
    assert int(canvas.cget("height")) == 300 and y1 > 300



@pytest.mark.parametrize("sequence, options", [("<Button-5>", {}),
                                               ("<MouseWheel>", {"delta": -120})])
def test_a_wheel_turn_over_a_unit_scrolls_the_list_and_keeps_the_unit(make, sequence, options):
    d = make()
    d.nb.select(1)
    d.update()
    canvas = d._unit_canvas
    field = next(w for w in _descendants(canvas) if w.winfo_class() == "TCombobox")
    unit, system = field.get(), d.preset.get()
    canvas.event_generate("<Enter>")
    x, y = field.winfo_rootx() + 5, field.winfo_rooty() + 5
    field.event_generate(sequence, rootx=x, rooty=y, x=5, y=5, **options)
    d.update()
    canvas.event_generate("<Leave>")
    assert (field.get(), d.preset.get()) == (unit, system)
    assert canvas.yview()[0] > 0


def _descendants(w):
    for c in w.winfo_children():
        yield c
        yield from _descendants(c)

# ---- preview strip ----------------------------------------------------------------

def _cells(d):
    items = d.strip.find_all()
    return [d.strip.itemcget(i, "fill") for i in items], [d.strip.coords(i) for i in items]


@pytest.mark.parametrize("bands, blocks", [("5", 5), ("Smooth", None)])
def test_preview_bands(make, bands, blocks):
    d = make()
    d.bands.set(bands)
    d._preview()
    fills, coords = _cells(d)
    assert len(fills) == 120 and coords[0][0] == 0 and coords[-1][2] == pytest.approx(301)
    if blocks:
        runs = [fills[i:i + 24] for i in range(0, 120, 24)]
        assert all(len(set(r)) == 1 for r in runs) and len({r[0] for r in runs}) == 5
    else:
        assert len(set(fills)) > 60


def test_preview_reverse_swaps_ends(make):
    from matplotlib import colormaps
    d = make()
    d._preview()
    fills, _ = _cells(d)
    r, g, b, _a = colormaps["viridis"](0.0)
    assert fills[0] == "#%02X%02X%02X" % (int(r * 255), int(g * 255), int(b * 255))
    d.reverse.set(True)
    d._preview()
    back, _ = _cells(d)
    assert back[0] == fills[-1] and back[-1] == fills[0]


# ---- buttons -----------------------------------------------------------------------

def test_two_applies_hand_independent_copies(make):
    d = make()
    d.apply()
    d.density.set("700")
    d.apply()
    first, second = d.app.handed
    assert first is not second and first is not d.s and first["view"] is not second["view"]
    assert first["view"]["arrow_density"] == 600 and second["view"]["arrow_density"] == 700
    d.density.set("800")
    d.collect()
    assert second["view"]["arrow_density"] == 700
    # the live record untouched
    assert d.app.settings is second and d.app.settings["view"]["arrow_density"] == 700


def test_apply_after_language_change(make, monkeypatch):
    """Apply switches the language while the dialog stays open; the next
    Apply reads the choices by their place in the lists shown."""
    d = make()
    d.theme.set("Light")
    d.bands.set("8")
    monkeypatch.setattr(prefs, "tr", lambda t: "«" + t + "»")
    d.apply()
    d.ok()
    assert d.app.handed[-1]["theme"] == "light" and d.app.handed[-1]["view"]["bands"] == 8
    assert not d.winfo_exists()


def test_ok_closes_only_when_collect_succeeds(make):
    d = make()
    d.style.set("Nonsense")
    with pytest.raises(ValueError, match="display style"):
        d.ok()
    assert d.winfo_exists() and d.app.handed == []


@pytest.mark.parametrize("drop", [False, True])
def test_restore_defaults(make, drop):
    def edit(s):
        s.update(recent=["/p/a.qorvane"], geometry="900x700+5+5", last_dir="/p", theme="light",
                 side_width=999, start_window=False)
        if drop:
            del s["geometry"]
    d = make(edit)
    d.defaults()
    (got,) = d.app.handed
    want = copy.deepcopy(settings_mod.DEFAULTS)
    want.update(recent=["/p/a.qorvane"], last_dir="/p")
    if not drop:
        want["geometry"] = "900x700+5+5"
    assert got == want and got["geometry"] is not None
    assert not d.winfo_exists()


@pytest.mark.parametrize("how", ["Cancel", "<Escape>"])
def test_cancel_hands_nothing(make, how):
    d = make()
    d.apply()
    if how == "Cancel":
        row = d.winfo_children()[-1]
        [b for b in row.winfo_children() if b.cget("text") == "Cancel"][0].invoke()
    else:
        d.focus_force()
        d.update()
        d.event_generate("<Escape>")
        d.update()
    assert not d.winfo_exists() and len(d.app.handed) == 1


def test_button_row_order(make):
    d = make()
    row = d.winfo_children()[-1]
    d.update()
    buttons = sorted(row.winfo_children(), key=lambda b: b.winfo_x())
    assert [b.cget("text") for b in buttons] == ["Restore defaults", "OK", "Apply", "Cancel"]


@pytest.mark.parametrize("geometry, dx, dy", [("1000x700+40+30", None, 60), ("300x200+0+0", 0, 60)])
def test_placement(make, root, geometry, dx, dy):
    root.geometry(geometry)
    root.update()
    d = make()
    d.update()
    want_x = root.winfo_rootx() + (root.winfo_width() - d.winfo_width()) // 2
    assert d.winfo_rootx() == (max(want_x, 0) if dx is None else dx)
    assert d.winfo_rooty() == root.winfo_rooty() + dy
    root.geometry("200x100+0+0")


def test_two_dialogs_have_own_copies(make):
    a = make()
    b = prefs.Preferences(a.app)
    try:
        a.density.set("900")
        a.collect()
        assert b.s["view"]["arrow_density"] == 600 and a.app.settings["view"]["arrow_density"] == 600
    finally:
        b.destroy()


# ---- the dialog beside the window, which stays usable ------------------------------

def _prefs_of(app):
    return [w for w in app.root.winfo_children() if isinstance(w, prefs.Preferences)]


def _settle(app):
    for _n in range(200):
        app.root.update()
        if not app.live_settings.rebuilding:
            return
    raise AssertionError("the new settings were not applied")


def _button(d, text):
    row = d.winfo_children()[-1]
    return next(b for b in row.winfo_children() if b.cget("text") == text)


@pytest.mark.usefixtures("home", "boxes")
def test_ok_keeps_what_the_window_changed_while_the_dialog_was_open(make_app, tmp_path):
    # the dialog handed back the whole record it had copied when it opened: a project
    # saved meanwhile left the recent files, its folder the file dialogs' start
    from qorvane.gui import project as P
    a = make_app()
    a.preferences()
    (d,) = _prefs_of(a)
    path = str(tmp_path / "meanwhile.qorvane")
    P.save(P.new_project("static", 2), path)
    a.document.open(path)
    a.root.update()
    d.density.set("700")
    _button(d, "OK").invoke()
    _settle(a)
    assert a.settings["view"]["arrow_density"] == 700
    assert a.settings["recent"][0] == path and a.settings["last_dir"] == str(tmp_path)
    assert settings_mod.load()["recent"][0] == path


@pytest.mark.usefixtures("home", "boxes")
@pytest.mark.parametrize("second", ["OK", "Restore defaults"])
def test_a_dialog_opened_before_another_hands_only_its_own_changes(make_app, tmp_path, second):
    # two dialogs (Ctrl+, twice): the language chosen in the second went back to the
    # first one's English when the first was closed with OK
    a = make_app()
    a.preferences()
    a.preferences()
    first, other = _prefs_of(a)
    other.language.set(next(name for code, name in other.langs if code == "de"))
    _button(other, "OK").invoke()
    _settle(a)
    assert a.settings["language"] == "de" and first.winfo_exists()
    first.density.set("700")
    if second == "OK":
        _button(first, "OK").invoke()
    else:
        a.settings["recent"] = [str(tmp_path / "kept.qorvane")]
        first.defaults()
    _settle(a)
    if second == "OK":
        assert a.settings["language"] == "de" and a.settings["view"]["arrow_density"] == 700
    else:
        # the recent files are the window's, not those of the record the dialog copied
        assert a.settings["language"] == "en"
        assert a.settings["recent"] == [str(tmp_path / "kept.qorvane")]


@pytest.mark.usefixtures("home", "boxes")
@pytest.mark.parametrize("picks", [{"stress": "MPa"}, {"length": "mm", "temperature": "°C"}])
def test_a_dialog_left_untouched_keeps_the_units_another_one_chose(make_app, picks):
    # the first dialog's unit rows, never touched, list a unit for every quantity where
    # the record it copied listed none: its OK wrote them all over the other's choice
    from qorvane.gui.look import unit_system
    a = make_app()
    a.preferences()
    a.preferences()
    first, other = _prefs_of(a)
    for kind, unit in picks.items():
        _pick_unit(other, kind, unit)
    assert other.preset.get() == "Custom"
    _button(other, "OK").invoke()
    _settle(a)
    _button(first, "OK").invoke()
    _settle(a)
    system = unit_system(a.settings)
    assert {kind: system.unit(kind) for kind in picks} == picks
