"""Lettering metrics against the shipped font, read independently with fontTools."""

import json
import shutil
import subprocess
import sys

import pytest
from fontTools.ttLib import TTFont

from qorvane import letterface
from tests._support import ROOT


@pytest.fixture(scope="module")
def font():
    f = TTFont(letterface.FONT_PATH)
    upm = f["head"].unitsPerEm
    cmap = f.getBestCmap()
    hmtx = f["hmtx"]
    yield {"upm": upm, "cap": f["glyf"]["H"].yMax / upm, "family": f["name"].getDebugName(1),
           "adv": lambda ch: hmtx[cmap.get(ord(ch), ".notdef")][0] / upm,
           "cmap": cmap}
    f.close()


@pytest.fixture
def fresh_cache(monkeypatch):
    """Lets a test read the advance table afresh; the real table is read again after it."""
    letterface._advances.cache_clear()
    yield monkeypatch
    monkeypatch.undo()
    letterface._advances.cache_clear()


def run(script):
    out = subprocess.run([sys.executable, "-c", script], cwd=ROOT, capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_constants(font):
    assert letterface.CAP == font["cap"] == 755 / 1024
    # the family asked for is the one the file names, so that Matplotlib finds it once added
    assert letterface.FAMILY == font["family"] and letterface.available()
    assert letterface.em(3.5) == pytest.approx(4.747, abs=5e-4) and letterface.em(3.5) == 3.5 / letterface.CAP


@pytest.mark.parametrize("s", ["H", "ABCD", "Bolt M8 x 1.25", "i l|", "Ø25 ±0.1 °", "a\tb"])
def test_width_is_sum_of_advances(font, s):
    want = sum(font["adv"](ch) for ch in s) * letterface.em(5.0)
    assert letterface.width(s, 5.0) == pytest.approx(want, rel=1e-12)


def test_widths_of_lines_numbers_and_missing_glyphs(font):
    assert letterface.width("", 3.5) == 0.0 and letterface.text_width("", 3.5) == 0.0
    assert letterface.text_width("AB\nABCD", 2) == letterface.width("ABCD", 2)
    assert letterface.text_width("ABCD\n", 2) == letterface.width("ABCD", 2)
    assert letterface.width(12.5, 2) == letterface.width("12.5", 2)
    assert letterface.text_width(12.5, 2) == letterface.width("12.5", 2)
    missing = next(chr(c) for c in range(0x4E00, 0x9FFF) if c not in font["cmap"])
    table, notdef = letterface._advances()
    assert notdef == pytest.approx(font["adv"](missing))
    assert letterface.width("A" + missing, 1) == pytest.approx(
        letterface.width("A", 1) + notdef * letterface.em(1))


@pytest.mark.parametrize("s, tail", [("Bolt M8 x 1.25", ""), ("Bolt M8 x 1.25", "\u2026"),
                                     ("W" * 40, "\u2026"), ("", ""), ("iiii", "WW")])
@pytest.mark.parametrize("room", [0.0, 1.0, 7.5, 30.0, 1e9])
def test_fitting_prefix_is_the_longest_start_that_width_fits(s, tail, room):
    m = letterface.fitting_prefix(s, 2.5, room, tail)
    fits = [k for k in range(len(s) + 1) if letterface.width(s[:k] + tail, 2.5) <= room]
    assert m == (max(fits) if fits else -1)


@pytest.mark.parametrize("call", [lambda: letterface.em("3.5"), lambda: letterface.width("A", "3.5"),
                                  lambda: letterface.text_width("A\nB", None)])
def test_height_must_be_a_number(call):
    with pytest.raises(TypeError):
        call()


def test_estimates_without_fonttools():
    got = run("import sys, json\n"
              "sys.modules['fontTools'] = None\n"
              "from qorvane import letterface as lf\n"
              "print(json.dumps([lf._advances() is None, lf.width('Il1', 10), lf.width('i ,x²Ä', 0.72),"
              " lf.text_width('Il1\\nI', 10)]))")
    assert got[0] is True
    assert got[1] == pytest.approx((0.7 + 0.32 + 0.64) * 10 / 0.72, rel=1e-12)
    assert got[1] == pytest.approx(23.06, abs=5e-3)
    assert got[2] == pytest.approx(0.32 + 0.32 + 0.32 + 0.57 + 0.64 + 0.7, rel=1e-12)
    assert got[3] == got[1]


def test_font_is_read_once(fresh_cache):
    import fontTools.ttLib as ttlib

    opened = []
    real = ttlib.TTFont
    fresh_cache.setattr(ttlib, "TTFont", lambda *a, **k: opened.append(a) or real(*a, **k))
    for s in ("A", "BC", "D\nE"):
        letterface.text_width(s, 2.0)
    assert len(opened) == 1


def test_failure_is_kept(fresh_cache, tmp_path):
    import fontTools.ttLib as ttlib

    opened = []
    real = ttlib.TTFont
    fresh_cache.setattr(ttlib, "TTFont", lambda *a, **k: opened.append(a) or real(*a, **k))
    path = tmp_path / "osifont.ttf"
    fresh_cache.setattr(letterface, "FONT_PATH", str(path))
    assert letterface._advances() is None and not letterface.available()
    shutil.copy(ttlib.__file__, path)  # any file: the point is that it is not read again
    assert letterface._advances() is None
    assert letterface.width("I", 0.72) == pytest.approx(0.7)
    assert len(opened) == 1


def test_register_matplotlib_adds_the_font_once():
    got = run("import json\n"
              "from matplotlib import font_manager as fm\n"
              "from qorvane import letterface as lf\n"
              "fm.fontManager.ttflist[:] = [f for f in fm.fontManager.ttflist if f.name != 'osifont']\n"
              "count = lambda: sum(f.name == 'osifont' for f in fm.fontManager.ttflist)\n"
              "a = lf.register_matplotlib(); n1 = count()\n"
              "b = lf.register_matplotlib(); n2 = count()\n"
              "path = fm.findfont(fm.FontProperties(family='osifont'), fallback_to_default=False)\n"
              "print(json.dumps([a, b, n1, n2, path == lf.FONT_PATH]))")
    assert got == ["osifont", "osifont", 1, 1, True]


@pytest.mark.parametrize("setup", [
    "import sys\nsys.modules['matplotlib'] = None",
    "from matplotlib import font_manager as fm\n"
    "fm.fontManager.ttflist[:] = [f for f in fm.fontManager.ttflist if f.name != 'osifont']\n"
    "lf.FONT_PATH = '/nonexistent/osifont.ttf'",
])
def test_register_matplotlib_failure_falls_back(setup):
    got = run("import json\n"
              "from qorvane import letterface as lf\n"
              f"{setup}\n"
              "print(json.dumps(lf.register_matplotlib()))")
    assert got == "DejaVu Sans"


def test_drawing_text_in_other_scripts_takes_an_installed_font():
    # The lettering font has no CJK glyphs: a second family must draw them.
    got = run("import json\n"
              "import matplotlib\n"
              "matplotlib.use('Agg')\n"
              "from matplotlib import font_manager as fm\n"
              "from qorvane import letterface as lf\n"
              "fams = lf.matplotlib_families()\n"
              "cjk = [f for f in fams[1:] if any(ord('比') in fm.get_font(\n"
              "       fm.findfont(fm.FontProperties(family=f))).get_charmap() for _ in [0])]\n"
              "print(json.dumps([fams[0], len(set(fams)) == len(fams), bool(cjk)]))")
    assert got[:2] == ["osifont", True]
    if not got[2]:
        pytest.skip("no font for Chinese is installed")
