import copy
import subprocess
import sys
import tkinter as tk

import pytest

from qorvane.gui import i18n, look, widgets
from qorvane.gui.look import apply_look, unit_system
from qorvane.gui.widgets import PAL, PX, make_palette
from qorvane.units import UnitSystem
from tests._support import ROOT

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture(autouse=True)
def english():
    yield
    i18n.set_language("en")


@pytest.fixture
def spy(monkeypatch):
    """Records the calls of the steps that ``apply_look`` makes, in order."""
    log = []
    for name in ("configure_matplotlib", "set_pixel_scale", "tk_font_family", "setup_style"):
        real = getattr(look, name)

        def record(*args, _real=real, _name=name):
            log.append((_name,) + args[1:] if _name != "configure_matplotlib" else (_name,) + args)
            return _real(*args)
        monkeypatch.setattr(look, name, record)
    return log


def test_empty_settings(root, spy):
    style = apply_look(root, {})
    assert i18n.language() == "en"
    assert PAL == make_palette("dark", "amber")
    assert widgets.units().is_si()
    family = i18n.tk_font_family(root, "en")
    assert spy == [("set_pixel_scale", 1.0), ("tk_font_family", "en"),
                   ("setup_style", 1.0, family)]
    assert style.lookup("Panel.TFrame", "background") == PAL["panel"]
    assert PX["f"] == 1.0


def test_palette_is_refilled_in_place(root):
    pal = widgets.PAL
    apply_look(root, {"theme": "light", "accent": "teal"})
    assert widgets.PAL is pal and look.PAL is pal
    assert pal == make_palette("light", "teal")
    apply_look(root, {"theme": "dark"})
    assert pal == make_palette("dark", "amber")


@pytest.mark.parametrize("theme, accent, shown", [
    ("nope", "teal", ("dark", "teal")),
    ("light", "nope", ("light", "amber")),
    ("Light", "amber", ("dark", "amber")),
])
def test_names_this_version_does_not_know_give_the_defaults(root, theme, accent, shown):
    # An unknown theme kept its name in the palette over dark colours: the start window
    # painted light cards under white titles.
    apply_look(root, {"theme": theme, "accent": accent})
    assert PAL == make_palette(*shown) and PAL["theme"] == shown[0]


@pytest.mark.parametrize("theme, accent", [("light", "blue"), ("contrast", "red"), ("dark", "amber")])
def test_option_database(root, theme, accent):
    apply_look(root, {"theme": theme, "accent": accent})
    menu, lb, text = tk.Menu(root), tk.Listbox(root), tk.Text(root)
    try:
        assert [str(menu.cget(o)) for o in ("background", "foreground", "activebackground",
                                            "activeforeground", "disabledforeground", "relief",
                                            "activeborderwidth", "borderwidth")] == [
            PAL["panel"], PAL["ink"], PAL["accent_soft"], PAL["ink"], PAL["muted"], "flat", "0", "1"]
        assert [lb.cget(o) for o in ("background", "foreground", "selectbackground",
                                     "selectforeground")] == [
            PAL["panel"], PAL["ink"], PAL["accent"], PAL["on_accent"]]
        assert [text.cget(o) for o in ("background", "foreground", "insertbackground")] == [
            PAL["panel"], PAL["ink"], PAL["ink"]]
    finally:
        for w in (menu, lb, text):
            w.destroy()


def test_matplotlib_fonts_only_when_asked(root, spy):
    apply_look(root, {"language": "fr"})
    assert [c for c in spy if c[0] == "configure_matplotlib"] == []
    del spy[:]
    apply_look(root, {"language": "fr"}, matplotlib=True)
    assert [c for c in spy if c[0] == "configure_matplotlib"] == [("configure_matplotlib", "fr")]
    assert i18n.language() == "fr"


def test_language_without_catalogue_chooses_the_english_font(root, spy):
    apply_look(root, {"language": "xx"}, matplotlib=True)
    assert ("configure_matplotlib", "en") in spy and ("tk_font_family", "en") in spy
    assert i18n.language() == "en"


@pytest.mark.parametrize("scale, passed", [(1.5, 1.5), (2, 2.0), ("1.25", 1.25), (True, 1.0)])
def test_interface_size(root, spy, scale, passed):
    apply_look(root, {"ui_scale": scale})
    calls = {c[0]: c[1:] for c in spy}
    assert calls["set_pixel_scale"] == (passed,) and calls["setup_style"][0] == passed
    assert all(isinstance(c[1], float) for c in spy if c[0] in ("set_pixel_scale", "setup_style"))


def test_bad_interface_size_fails_before_the_option_database(root, spy):
    before = root.option_get("background", "Menu")
    with pytest.raises(ValueError):
        apply_look(root, {"ui_scale": "big", "theme": "light", "language": "de",
                          "units": {"preset": "mm"}})
    assert i18n.language() == "de"
    assert PAL == make_palette("light", "amber")
    assert widgets.units().unit("length") == "mm"
    assert spy == []
    assert root.option_get("background", "Menu") == before


@pytest.mark.parametrize("settings, changed", [
    ({"units": {"preset": "custom", "custom": {"stress": "MPa"}}}, {"stress": "MPa"}),
    ({"units": {"preset": "mm", "custom": {"stress": "psi"}}}, dict(UnitSystem.preset("mm").units)),
    ({"units": {"preset": "custom"}}, {}),
    ({"units": {}}, {}),
    ({}, {}),
    ({"units": {"preset": "nonsense"}}, {}),
])
def test_unit_system(settings, changed):
    kept = copy.deepcopy(settings)
    system = unit_system(settings)
    assert system.units == dict(UnitSystem().units, **changed)
    assert settings == kept


def test_units_are_installed(root):
    apply_look(root, {"units": {"preset": "mm"}})
    assert widgets.units().unit("stress") == "MPa"
    assert widgets.to_display("0.012", "length") == "12"


def test_look_without_matplotlib_does_not_load_it():
    script = ("import sys, tkinter; from qorvane.gui.look import apply_look; r = tkinter.Tk(); "
              "apply_look(r, {}); print('matplotlib' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", script], cwd=ROOT, capture_output=True, text=True,
                         timeout=60)
    if out.returncode and "display" in out.stderr:
        pytest.skip("no display")
    assert out.stdout.split() == ["False"], out.stderr


@pytest.mark.parametrize("language, save", [("pt", "&Salvar"), ("de", "&Speichern"),
                                            ("zh", "&保存"), ("ja", "&Save"), ("en", "&Save")])
def test_tk_file_dialogs_speak_the_language(root, language, save):
    # the open and save dialogs are Tk's own, worded by its message catalogue
    before = root.tk.call("::msgcat::mclocale")
    try:
        apply_look(root, {"language": language})
        assert root.tk.eval("namespace eval ::tk {::msgcat::mc {&Save}}") == save
    finally:
        root.tk.call("::msgcat::mclocale", before)
