"""The translation catalogues and the script that collects their texts."""

import importlib.util
import json
import os

import pytest

from qorvane.gui import i18n

_SCRIPT = os.path.join(os.path.dirname(__file__), os.pardir, "scripts", "extract_texts.py")
_spec = importlib.util.spec_from_file_location("extract_texts", _SCRIPT)
extract = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(extract)

CODES = [c for c, _name in i18n.LANGUAGES if c != "en"]


def test_collects_marked_literals_only():
    src = '''
from qorvane.gui.i18n import tr, trc, N_, NC_
A = N_("Plate")
B = NC_("sketch", "Dimension")
def f(x, n):
    tr("{n} cells").format(n=n)
    i18n.tr("Ready.")
    trc("model", "Dimension")
    tr(x)
    tr(f"{x} cells")
    tr("")
'''
    assert extract.texts_of(src) == {"Plate", "sketch|Dimension", "{n} cells", "Ready.",
                                     "model|Dimension"}


@pytest.mark.parametrize("catalogue, found", [
    ({"{n} cells": "{n} Zellen"}, []),
    ({"{n} cells": "{count} Zellen"}, ["fields"]),
    ({"Ready.": ""}, ["no translation"]),
    ({"Ready.": 3}, ["no translation"]),
    ({"Width {w:.1f} mm": "Breite {w:.2f} mm"}, []),
])
def test_problems(catalogue, found):
    got = extract.problems(catalogue)
    assert len(got) == len(found)
    for g, f in zip(got, found):
        assert f in g


@pytest.mark.parametrize("code", CODES)
def test_shipped_catalogue_is_sound(code):
    with open(os.path.join(i18n.LOCALE_DIR, code + ".json"), encoding="utf-8") as fh:
        cat = json.load(fh)
    assert isinstance(cat, dict)
    assert extract.problems(cat) == []


@pytest.fixture(scope="module")
def package_texts():
    return extract.all_texts()


def _table_texts(name):
    """The user texts of one table that the window shows through ``tr``."""
    from qorvane import geostore, materials, study, units
    from qorvane.gui import _sheettools, history, parameters
    every = materials.solids(include_custom=False) + materials.fluids(include_custom=False)
    return {
        "unit kinds": list(units.KIND_LABELS.values()),
        "unit presets": list(units.PRESET_LABELS.values()),
        "study examples": list(study.EXAMPLES),
        "whole body": [geostore.WHOLE_BODY],
        "material names": [m["name"] for m in every],
        "material notes": [m["note"] for m in every if m.get("note")],
        "sheet prompts": list(_sheettools.TOOL_PROMPTS.values()),
        "history tips": [tip for _icon, tip, _word in history.BUTTONS],
        "parameter columns": [c[1] for c in parameters.COLUMNS] + [parameters.EQUATION_TIP],
    }[name]


@pytest.mark.parametrize("name", ["unit kinds", "unit presets", "study examples", "whole body",
                                  "material names", "material notes", "sheet prompts",
                                  "history tips", "parameter columns"])
def test_shown_tables_are_collected(name, package_texts):
    texts = _table_texts(name)
    assert texts
    assert sorted(set(texts) - package_texts) == []


@pytest.mark.parametrize("key", [
    "Materials", "Loads",                               # ribbon group captions
    "Simple rectangle", "Build from shapes or import CAD",
    "Use an existing Gmsh mesh file (.msh)",                  # Geometry sources
    "First angle", "Third angle", "title block|Scale",  # title block of the drawing sheet
])
def test_texts_shown_through_variables_are_collected(package_texts, key):
    assert key in package_texts


@pytest.mark.parametrize("code", CODES)
def test_every_package_text_is_translated(code, package_texts):
    with open(os.path.join(i18n.LOCALE_DIR, code + ".json"), encoding="utf-8") as fh:
        cat = json.load(fh)
    missing = sorted(package_texts - set(cat))
    assert missing == [], (f"{code}.json lacks {len(missing)} texts; "
                           f"scripts/extract_texts.py --missing {code} lists them")


@pytest.fixture
def language():
    yield i18n.set_language
    i18n.set_language("en")


@pytest.mark.parametrize("code", CODES)
def test_mesh_count_problem_is_translated_whole(code, language, tmp_path):
    # the runner names a division count "Divisions " + axis, a label no literal holds
    from qorvane.gui import runner
    from qorvane.gui.project import new_project
    p = new_project("static", 2)
    p["geometry"]["simple"] = {"lx": 2, "ly": 1}
    p["mesh"].update(nx=20, ny=10 ** 30, element="quad4")
    language(code)
    with pytest.raises(ValueError) as err:
        runner.build_mesh(p, str(tmp_path))
    with open(os.path.join(i18n.LOCALE_DIR, code + ".json"), encoding="utf-8") as fh:
        cat = json.load(fh)
    assert str(err.value) == cat["{name}: must be at most {n}"].format(
        name=cat["Divisions y"], n=4294967295)


@pytest.mark.parametrize("code", CODES)
def test_dimension_without_context_is_a_drawn_measurement(code):
    # Plain "Dimension" heads the sketch inspector's group of a selected dimension; the
    # model's 2D/3D choice reads "Dimension" in the context "model".
    with open(os.path.join(i18n.LOCALE_DIR, code + ".json"), encoding="utf-8") as fh:
        cat = json.load(fh)
    assert cat["Dimension"] == cat["cad|Dimension"]
    assert cat["model|Dimension"] != cat["cad|Dimension"]
