import json
import re
import subprocess
import sys

import pytest

from qorvane.gui import widgets
from qorvane.gui.widgets import ACCENT_LABELS, ACCENTS, THEME_LABELS, _mix, make_palette
from tests._support import ROOT

COLOUR = re.compile(r"#[0-9A-F]{6}\Z")
BASE_KEYS = {"bg", "panel", "chrome", "nav", "sel", "fill", "fill_hover", "field", "field_focus",
             "switch_off", "segment_track", "segment_on", "ink", "muted", "line", "ok", "bad",
             "warn", "invalid", "tip_bg", "tip_fg"}
DERIVED = {"accent", "accent_soft", "accent_active", "on_accent", "switch_on", "search", "platter"}


@pytest.mark.parametrize("a, b, t, out", [
    ("#FFFFFF", "#B45A00", 0.14, "#F4E8DB"),   # 244.5 rounds to 244
    ("#B45A00", "#000000", 0.12, "#9E4F00"),
    ("#7656C2", "#000000", 0.25, "#584092"),   # 88.5 -> 88, 64.5 -> 64
    ("#FFFFFF", "#2F8A55", 0.25, "#CBE2D4"),   # 212.5 -> 212
    ("#abcdef", "#000000", 0, "#ABCDEF"),
    ("#abcdef", "#123456", 1, "#123456"),
    ("#000000", "#FFFFFF", 0.5, "#808080"),    # 127.5 -> 128
    ("#FFFFFFxyz", "#000000", 0, "#FFFFFF"),   # past the seventh character is ignored
    ("#000000", "#FFFFFF", 1.5, "#FFFFFF"),    # outside 0-1 clamps to a colour
    ("#FFFFFF", "#000000", -1, "#FFFFFF"),
])
def test_mix(a, b, t, out):
    assert _mix(a, b, t) == out
    assert _mix(a=a, b=b, t=t) == out


@pytest.mark.parametrize("a", ["#FFF", "#GG0000", "", "#12 456"])
def test_mix_refuses_what_is_no_colour(a):
    with pytest.raises(ValueError):
        _mix(a, "#000000", 0.5)


def test_default_palette():
    p = make_palette()
    assert p == make_palette("dark", "amber")
    assert set(p) == BASE_KEYS | DERIVED | {"theme"}
    assert {k: p[k] for k in ("accent", "accent_soft", "sel", "accent_active", "on_accent",
                              "switch_on", "search", "theme")} == {
        "accent": "#FFA746", "accent_soft": "#361D0A", "sel": "#361D0A",
        "accent_active": "#FFBC6E", "on_accent": "#080F1C", "switch_on": "#FFA746",
        "search": "#1D2433", "theme": "dark"}


def test_pal_holds_the_default_palette_at_load():
    out = subprocess.run([sys.executable, "-c",
                          "import json; from qorvane.gui import widgets; print(json.dumps(widgets.PAL))"],
                         cwd=ROOT, capture_output=True, text=True, check=True).stdout
    assert json.loads(out) == make_palette()


@pytest.mark.parametrize("theme, accent, expected", [
    ("light", "amber", {"accent": "#B45A00", "accent_soft": "#F4E8DB", "accent_active": "#9E4F00",
                        "sel": "#F7E3CC", "on_accent": "#FFFFFF", "search": "#E5E8EC"}),
    ("light", "blue", {"accent": "#1F7AE0", "accent_soft": "#E0ECFB", "accent_active": "#1B6BC5",
                       "on_accent": "#FFFFFF", "switch_on": "#3185E2", "sel": "#EFE6DC"}),
    ("dark", "blue", {"sel": "#173A66", "accent": "#62A2E9", "accent_soft": "#184070",
                      "accent_active": "#7AB0EC", "on_accent": "#111114", "switch_on": "#3A8AE4",
                      "search": "#1D2433"}),
    ("contrast", "blue", {"sel": "#D0D0D0", "on_accent": "#FFFFFF", "accent": "#175CA8",
                          "switch_on": "#175CA8", "search": "#F4F4F4"}),
    ("contrast", "purple", {"accent": "#584092"}),
    ("contrast", "green", {"accent_soft": "#CBE2D4"}),
    # unknown accents take amber's colour through the general rule of their theme
    ("dark", "mauve", {"accent": "#CA8C4C", "on_accent": "#111114"}),
    ("light", "mauve", {"accent": "#B45A00", "sel": "#F6E5D1"}),
    # unknown themes take the dark base colours with the general rule
    ("sepia", "amber", {"bg": "#050A15", "accent": "#B45A00", "search": "#0B1322", "theme": "sepia"}),
])
def test_palette_rules(theme, accent, expected):
    p = make_palette(theme=theme, accent=accent)
    assert {k: p[k] for k in expected} == expected


@pytest.mark.parametrize("theme", list(THEME_LABELS) + ["sepia"])
@pytest.mark.parametrize("accent", list(ACCENTS) + ["mauve"])
def test_every_palette_is_complete(theme, accent):
    p = make_palette(theme, accent)
    assert set(p) == BASE_KEYS | DERIVED | {"theme"}
    assert all(COLOUR.match(v) for k, v in p.items() if k != "theme")
    assert p["theme"] == theme
    # without the image theme the ribbon still finds its platter colour
    assert p["platter"] == p["chrome"]


def test_tables():
    assert set(ACCENT_LABELS) == set(ACCENTS)
    assert set(THEME_LABELS) == set(widgets._BASE)


def test_each_call_returns_a_new_palette():
    p = make_palette("light")
    p["bg"] = "#123456"
    assert make_palette("light")["bg"] == "#E6EAF0"
