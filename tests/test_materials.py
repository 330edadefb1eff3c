import json
import math
import os

import pytest

from qorvane import materials as M


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    """Every test gets its own user data folder; the real home folder is never touched."""
    folder = tmp_path / "qhome"
    monkeypatch.setenv("QORVANE_HOME", str(folder))
    monkeypatch.setenv("HOME", str(tmp_path / "userhome"))
    return folder


def by_name(name):
    return next(m for m in M._SOLIDS + M._FLUIDS if m["name"] == name)


def write_file(home, text):
    home.mkdir(parents=True, exist_ok=True)
    (home / "materials.json").write_text(text, encoding="utf-8")


def read_file(home):
    return json.loads((home / "materials.json").read_text(encoding="utf-8"))


# --------------------------------------------------------------------------------------------
# Records

STEEL_ARGS = ("S", "steel", 7850, 200, 0.3, 400, 250, 20, 50, 470, 11, "src")


def test_solid_converts_units_and_estimates_hardening():
    m = M._solid(*STEEL_ARGS)
    assert list(m) == ["name", "category", "kind", *M.SOLID_KEYS, "source", "assumed", "note"]
    assert m["E"] == 2.0e11 and m["ultimate"] == 4.0e8 and m["yield_stress"] == 2.5e8
    assert m["elongation"] == 0.2 and m["thermal_expansion"] == pytest.approx(1.1e-5)
    assert m["density"] == 7850.0 and isinstance(m["density"], float)
    assert m["conductivity"] == 50 and isinstance(m["conductivity"], int)
    e_t = (4.0e8 - 2.5e8) / (0.2 - 2.5e8 / 2.0e11)
    assert e_t == pytest.approx(7.547e8, rel=1e-4)
    assert round(m["hardening"], 1) == 757575757.6
    assert m["assumed"] == ["hardening"] and m["note"] == "" and m["flexural_strength"] is None


def test_solid_without_estimate():
    m = M._solid(*STEEL_ARGS, estimate_hardening=False)
    assert m["hardening"] is None and m["assumed"] == []


@pytest.mark.parametrize("change", [{"ys_mpa": None}, {"elong_pct": None}, {"E_gpa": 0}])
def test_solid_missing_data_gives_no_estimate(change):
    names = ["name", "cat", "rho", "E_gpa", "nu", "uts_mpa", "ys_mpa", "elong_pct", "k", "cp",
             "alpha_um", "source"]
    kw = dict(zip(names, STEEL_ARGS), **change)
    m = M._solid(**kw)
    assert m["hardening"] is None and "hardening" not in m["assumed"]


def test_solid_assumed_is_a_new_list():
    given = ("nu",)
    m = M._solid(*STEEL_ARGS, assumed=given)
    assert m["assumed"] == ["nu", "hardening"] and given == ("nu",)


@pytest.mark.parametrize("args", [
    (2e11, 2.5e8, 2.5e8, 0.2),          # ultimate equal to yield
    (2e11, 2.5e8, 4e8, 2.5e8 / 2e11),   # elongation equal to the yield strain
    (1e9, 1e6, 1e9, 0.002),             # tangent modulus above E
    (None, 2.5e8, 4e8, 0.2),
    (2e11, 0, 4e8, 0.2),
    (2e11, 2.5e8, 4e8, -0.2),
    (math.nan, 2.5e8, 4e8, 0.2),        # not a number is not greater than zero
    (2e11, 2.5e8, math.nan, 0.2),
    (2e11, 2.5e8, 4e8, math.nan),
])
def test_bilinear_hardening_undefined(args):
    assert M.bilinear_hardening(*args) is None


def test_ply_record():
    m = M._ply("P", 1600, 181, 10.3, 0.28, 7.17, 1500, 1500, 40, 246, 68, 0.02, 22.5, 0.125,
               "src")
    keys = list(m)
    assert keys[0] == "density" and keys[11] == "name"
    assert keys == [*M.SOLID_KEYS, "name", "category", "kind", *M.COMPOSITE_KEYS,
                    "source", "assumed", "note"]
    assert m["category"] == "composite" and m["kind"] == "solid" and m["E"] is None
    assert m["density"] == 1600.0 and isinstance(m["density"], float)
    assert m["ply_thickness"] == pytest.approx(0.000125) and m["nu23"] == 0.4


def test_fluid_record_keeps_values():
    m = M._fluid("W", "water", 997, 1e-3, 0.6, 4180, None, 20, "src")
    assert list(m) == ["name", "category", "kind", *M.FLUID_KEYS, "source", "assumed", "note"]
    assert m["density"] == 997 and isinstance(m["density"], int) and m["assumed"] == []


@pytest.mark.parametrize("m, expected", [
    (None, False), ({}, False), ({"E1": None}, False), ({"E1": ""}, False),
    ({"E1": 0}, True), ({"name": "x", "kind": "solid"}, False),
])
def test_is_composite(m, expected):
    assert M.is_composite(m) is expected


# --------------------------------------------------------------------------------------------
# Built-in library

HARDENING = {
    "Structural steel (S275 / A36 type)": 7.576e8,
    "Carbon steel AISI 1020 (hot rolled)": 6.841e8,
    "Alloy steel AISI 4140 (quenched and tempered)": 5.832e8,
    "Stainless steel 304 (annealed)": 8.195e8,
    "Stainless steel 316 (annealed)": 7.960e8,
    "Aluminium alloy 6061-T6": 4.188e8,
    "Aluminium alloy 6063-T6": 2.818e8,
    "Aluminium alloy 2024-T3": 1.117e9,
    "Aluminium alloy 7075-T6": 1.127e9,
    "Aluminium alloy 5083-O": 9.663e8,
    "Cast aluminium A356.0-T6 (356.0-T6)": 2.025e9,
    "Titanium grade 2 (annealed)": 2.653e8,
    "Titanium alloy Ti-6Al-4V (annealed)": 8.919e8,
    "Copper C11000 (annealed)": 3.031e8,
    "Brass C36000 (free-cutting)": 1.695e9,
    "Nickel alloy 625 (grade 1, annealed)": 1.413e9,
    "Nickel alloy 718 (aged)": 1.156e9,
    "Magnesium alloy AZ31B": 1.275e9,
    "Ti-6Al-4V ELI (ASTM F136, annealed)": 7.030e8,
    "Stainless steel 316LVM (ASTM F138, annealed)": 7.548e8,
    "Cobalt-chromium-molybdenum, cast (ASTM F75)": 2.666e9,
    "Cobalt-chromium-molybdenum, wrought (ASTM F1537, annealed)": 1.941e9,
    "UHMWPE (ASTM F648, implant grade)": 8.436e6,
    "Cortical bone (human femur, along the shaft)": 9.036e8,
    "Polypropylene homopolymer (socket grade)": 1.354e6,
}


def test_library_counts_names_and_categories():
    assert all(m["category"] == "composite" for m in M._SOLIDS[-3:])
    names = [m["name"] for m in M._SOLIDS + M._FLUIDS]
    assert len(set(names)) == len(names)
    assert not set(M.ALIASES) & set(names) and set(M.ALIASES.values()) <= set(names)
    assert list(M.CATEGORY_LABEL) == [k for k, _ in M.SOLID_CATEGORIES + M.FLUID_CATEGORIES] \
        + ["custom"]
    counts = {}
    for m in M._SOLIDS + M._FLUIDS:
        counts[m["category"]] = counts.get(m["category"], 0) + 1
    assert counts == {"steel": 5, "aluminium": 6, "other_metal": 7, "polymer": 6,
                      "ceramic": 2, "construction": 1, "biomaterial": 11, "composite": 3,
                      "water": 5, "liquid": 3, "gas": 10}
    # Records of one category stand together, in the order of the category tables.
    order = [m["category"] for m in M._SOLIDS] + [m["category"] for m in M._FLUIDS]
    runs = [c for i, c in enumerate(order) if i == 0 or order[i - 1] != c]
    assert runs == [k for k, _ in M.SOLID_CATEGORIES + M.FLUID_CATEGORIES]
    for m in M._SOLIDS + M._FLUIDS:
        assert isinstance(m["source"], str) and m["source"]


@pytest.mark.parametrize("m", M._SOLIDS, ids=lambda m: m["name"])
def test_hardening_follows_from_the_record(m):
    """Each solid's hardening is the bilinear fit of its own values, as the table states."""
    if m["name"] in HARDENING:
        assert m["hardening"] == pytest.approx(HARDENING[m["name"]], rel=5e-4)
        assert m["hardening"] == M.bilinear_hardening(m["E"], m["yield_stress"],
                                                      m["ultimate"], m["elongation"])
        assert m["assumed"][-1] == "hardening"
    else:
        assert m["hardening"] is None and "hardening" not in m["assumed"]


def test_telling_rows():
    steel = by_name("Structural steel (S275 / A36 type)")
    assert M.properties(steel) == {
        "density": 7850.0, "E": 2.0e11, "nu": 0.3, "yield_stress": 2.5e8, "ultimate": 4.0e8,
        "elongation": 0.2, "hardening": steel["hardening"], "conductivity": 50,
        "specific_heat": 470, "thermal_expansion": pytest.approx(1.1e-5),
        "flexural_strength": None}
    assert round(steel["hardening"], 1) == 757575757.6 and steel["assumed"] == ["hardening"]
    ply = by_name("Carbon/epoxy T300/5208 (UD ply)")
    expected = {"E1": 1.81e11, "E2": 1.03e10, "nu12": 0.28, "G12": 7.17e9, "nu23": 0.4,
                "alpha1": 2.0e-8, "alpha2": 2.25e-5, "Xt": 1.5e9, "Xc": 1.5e9, "Yt": 4.0e7,
                "Yc": 2.46e8, "S": 6.8e7, "ply_thickness": 1.25e-4}
    for k, v in expected.items():
        assert ply[k] == pytest.approx(v, rel=1e-12), k
    assert ply["density"] == 1600.0
    assert all(ply[k] is None for k in M.SOLID_KEYS if k != "density")
    assert ply["assumed"] == ["nu23", "density", "ply_thickness"]
    air = by_name("Air at 300 K")
    assert (air["density"], air["viscosity"], air["conductivity"], air["specific_heat"],
            air["expansion"], air["reference_temperature"], air["assumed"]) == \
        (1.1614, 1.846e-5, 0.0263, 1007.0, 1 / 300, 26.85, [])


@pytest.mark.parametrize("name, values", [
    ("UHMWPE (ASTM F648, implant grade)", {"assumed": ["nu", "hardening"]}),
    ("Cortical bone (human femur, along the shaft)",
     {"assumed": ["nu", "density", "hardening"]}),
    ("Polycarbonate (PC, unfilled)",
     {"yield_stress": 6.2e7, "ultimate": 6.6e7, "hardening": None, "assumed": []}),
    ("Nylon PA66 (unfilled, dry)",
     {"yield_stress": 8.2e7, "ultimate": None, "hardening": None, "assumed": ["nu"]}),
    ("PMMA bone cement (ISO 5833)", {"flexural_strength": 5.0e7, "yield_stress": None,
                                     "ultimate": None, "elongation": None}),
    ("Alumina 99.5 % (Al2O3)", {"flexural_strength": 3.3e8}),
    ("Silicone elastomer (Shore 40A, liners)",
     {"E": 1.6e6, "elongation": 5.0, "assumed": ["E", "density"]}),
    ("Nickel alloy 718 (aged)",
     {"conductivity": None, "specific_heat": None, "assumed": ["nu", "hardening"]}),
    ("Glass/epoxy Scotchply 1002 (UD ply)", {"ply_thickness": 2.5e-4, "nu23": 0.4,
                                             "E": None, "nu": None}),
    ("Nitrogen at 27 °C", {"expansion": 1 / 300.15}),
    ("Water at 7 °C", {"reference_temperature": 6.85}),
    ("Sea water (20 °C, salinity 35 g/kg)", {"conductivity": None, "expansion": None}),
])
def test_library_rows(name, values):
    m = by_name(name)
    for k, v in values.items():
        assert m[k] == (v if v is None or isinstance(v, list) else pytest.approx(v)), k


def test_only_two_records_have_a_flexural_strength():
    with_flex = [m["name"] for m in M._SOLIDS if m["flexural_strength"] is not None]
    assert with_flex == ["Alumina 99.5 % (Al2O3)", "PMMA bone cement (ISO 5833)"]


# --------------------------------------------------------------------------------------------
# Lookup and search

@pytest.mark.parametrize("name, kind, expected", [
    ("Stainless steel 304", None, "Stainless steel 304 (annealed)"),
    ("Titanium alloy Ti-6Al-4V", None, "Titanium alloy Ti-6Al-4V (annealed)"),
    ("stainless steel 304 (annealed)", None, None),
    ("Stainless steel 304  (annealed)", None, None),
    ("Water at 300 K", "solid", None),
    ("Water at 300 K", None, "Water at 300 K"),
    ("Water at 300 K", "fluid", "Water at 300 K"),
    ("Water at 300 K", "composite", "Water at 300 K"),
    ("Aluminium alloy 6061-T6", "fluid", None),
    ("Nothing of that name", None, None),
])
def test_find(name, kind, expected):
    m = M.find(name, kind)
    assert (m and m["name"]) == expected


def test_find_hands_out_copies():
    m = M.find("Aluminium alloy 6061-T6")
    m["E"] = 1.0
    m["assumed"].append("E")
    again = M.find("Aluminium alloy 6061-T6")
    assert again["E"] == 6.9e10 and again["assumed"] == ["hardening"]


def test_composite():
    assert M.composite("Carbon/epoxy T300/5208 (UD ply)")["E1"] == 1.81e11
    for name in ("Structural steel (S275 / A36 type)", "No such ply"):
        with pytest.raises(KeyError) as err:
            M.composite(name)
        assert err.value.args[0] == "no composite ply named '%s'" % name


def test_properties():
    ply = M.properties(M.composite("Boron/epoxy B(4)/5505 (UD ply)"))
    assert len(ply) == 24 and list(ply)[0] == "density" and list(ply)[-1] == "ply_thickness"
    assert M.properties({}) == dict.fromkeys(M.FLUID_KEYS)
    assert list(M.properties(M.find("Air at 300 K"))) == list(M.FLUID_KEYS)
    assert list(M.properties(M.find("PTFE (virgin)"))) == list(M.SOLID_KEYS)


def names(records):
    return [m["name"] for m in records]


def test_search_cases():
    M.add_custom({"name": "My steel", "kind": "solid", "E": 2e11})
    M.add_custom({"name": "My oil", "kind": "fluid", "density": 900.0})
    everything = names(M._SOLIDS) + ["My steel"] + names(M._FLUIDS) + ["My oil"]
    assert names(M.search("")) == everything
    assert names(M.search("  \t ")) == everything
    assert names(M.search("STEEL 304")) == ["Stainless steel 304 (annealed)"]
    alloys = [m["name"] for m in M._SOLIDS if m["category"] in ("aluminium", "other_metal")]
    assert names(M.search("alloys")) == alloys
    assert "Copper C11000 (annealed)" in alloys
    assert names(M.search("custom materials")) == ["My steel", "My oil"]
    assert all(m["kind"] == "fluid" for m in M.search("", kind="fluid"))
    assert names(M.search("at 27", kind="fluid"))[0] == "Nitrogen at 27 °C"
    assert names(M.search("astm f75")) == ["Cobalt-chromium-molybdenum, cast (ASTM F75)"]
    assert "My steel" in names(M.search("user-defined"))


def test_search_survives_a_record_with_a_non_text_name(home):
    write_file(home, json.dumps([{"name": 42, "kind": "solid", "source": 7},
                                 {"name": "Fine", "kind": "solid"}]))
    assert names(M.search("42")) == [42]
    assert names(M.search("fine")) == ["Fine"]
    assert M.find(42)["source"] == 7


def test_solids_and_fluids_lists():
    assert names(M.solids(include_custom=False)) == names(M._SOLIDS)
    assert names(M.fluids(False)) == names(M._FLUIDS)
    before = M.solids()
    M.add_custom({"name": "New solid", "kind": "solid"})
    after = M.solids()
    assert names(after) == names(before) + ["New solid"]
    assert after[-1]["category"] == "custom"
    assert names(M.fluids()) == names(M._FLUIDS)


# --------------------------------------------------------------------------------------------
# Custom materials file

def test_custom_path(home, tmp_path, monkeypatch):
    assert M.custom_path() == os.path.join(str(home), "materials.json")
    monkeypatch.setenv("QORVANE_HOME", "")
    assert M.custom_path() == os.path.join(str(tmp_path / "userhome"), ".qorvane",
                                           "materials.json")
    assert not (tmp_path / "userhome").exists()


def test_round_trip_and_file_format(home):
    saved = M.add_custom({"name": " Stahl für Träger ", "kind": "solid", "E": 2.1e11,
                          "nu": 0.3, "category": "steel", "assumed": ["nu"], "colour": "red",
                          "note": "mine"})
    assert saved == {"name": "Stahl für Träger", "kind": "solid", "E": 2.1e11, "nu": 0.3,
                     "note": "mine", "source": "User-defined", "category": "custom"}
    text = (home / "materials.json").read_text(encoding="utf-8")
    expected = [{k: v for k, v in saved.items() if k != "category"}]
    assert text == json.dumps(expected, indent=2, ensure_ascii=False)
    assert "für" in text
    assert not (home / "materials.json.tmp").exists()
    back = M.load_custom()
    assert back == [dict(saved, assumed=[])]
    assert M.find("Stahl für Träger")["E"] == 2.1e11


def test_load_custom_without_file(home):
    assert M.load_custom() == []
    assert M.remove_custom("anything", "solid") is False
    assert not home.exists()


DEEP = "[" * 100000 + "]" * 100000   # valid JSON, nested too deep to read


@pytest.mark.parametrize("text", ["{}", "3", "[1, 2", "\ufeff{}", "null",
                                  pytest.param(DEEP, id="deep")])
def test_damaged_file_reads_as_empty(home, text):
    write_file(home, text)
    assert M.load_custom() == []
    assert M.find("Structural steel (S275 / A36 type)") is not None


def test_a_file_saved_with_a_byte_order_mark_keeps_its_materials(home):
    """As Notepad saves a hand-edited file: its materials were gone from the library, and
    the next save moved the file aside and refused."""
    write_file(home, "\ufeff" + json.dumps([{"name": "Hand steel", "kind": "solid",
                                             "E": 2e11}]).replace(", ", ",\r\n"))
    assert [m["name"] for m in M.load_custom()] == ["Hand steel"]
    M.add_custom({"name": "B", "kind": "solid"})
    assert [m["name"] for m in read_file(home)] == ["Hand steel", "B"]
    assert not [p for p in home.iterdir() if ".damaged-" in p.name]


def test_invalid_utf8_reads_as_empty(home):
    home.mkdir()
    (home / "materials.json").write_bytes(b'[{"name": "\xff", "kind": "solid"}]')
    assert M.load_custom() == []


@pytest.mark.parametrize("text", ['{"name": "A", "kind": "solid"}', '[{"name": "A", "kind"',
                                  pytest.param(DEEP, id="deep")])
def test_save_over_a_damaged_file_keeps_a_backup(home, text):
    write_file(home, text)
    with pytest.raises(ValueError) as err:
        M.add_custom({"name": "B", "kind": "solid"})
    backups = [p for p in home.iterdir() if p.name.startswith("materials.json.damaged-")]
    assert len(backups) == 1 and backups[0].read_text(encoding="utf-8") == text
    message = str(err.value)
    assert str(home / "materials.json") in message and str(backups[0]) in message
    assert "nothing was saved" in message
    # The user was told; the next save starts a new file and the backup stays.
    M.add_custom({"name": "B", "kind": "solid"})
    assert [m["name"] for m in read_file(home)] == ["B"]
    assert backups[0].exists()


_HAND = json.dumps([{"name": "Stahl f\xfcr Wellen", "kind": "solid", "E": 2.1e11}], indent=1,
                   ensure_ascii=False)


@pytest.mark.parametrize("data, reason", [
    (_HAND.encode("utf-16"), "it is UTF-16 text, which is not read as a materials file"),
    (_HAND.encode("utf-16-le"), "it is UTF-16 text, which is not read as a materials file"),
    (__import__("gzip").compress(_HAND.encode(), mtime=0),
     "it is compressed with gzip, which is not read as a materials file"),
    (_HAND.encode("cp1252"),
     "its text holds a character that is not UTF-8 at line 3 column 19"),
], ids=["utf-16", "utf-16-le", "gzip", "cp1252"])
def test_a_save_over_a_file_in_another_encoding_says_what_it_is(home, data, reason):
    """The refusal gave the decoder's words ("'utf-8' codec can't decode byte 0xff in
    position 0: invalid start byte"; UTF-16 without its mark: "byte 0xfc in position 52")."""
    home.mkdir()
    (home / "materials.json").write_bytes(data)
    assert M.load_custom() == []
    with pytest.raises(ValueError) as err:
        M.add_custom({"name": "B", "kind": "solid"})
    assert "could not be read (" + reason + "), so nothing was saved" in str(err.value)


def test_backups_never_overwrite_each_other(home):
    for _ in range(2):
        write_file(home, "[oops")
        with pytest.raises(ValueError):
            M.add_custom({"name": "B", "kind": "solid"})
    assert len([p for p in home.iterdir() if ".damaged-" in p.name]) == 2


def test_unreadable_path_is_reported_not_replaced(home):
    (home / "materials.json").mkdir(parents=True)
    assert M.load_custom() == []
    with pytest.raises(OSError) as err:
        M.add_custom({"name": "B", "kind": "solid"})
    assert "could not be read" in str(err.value) and "nothing was saved" in str(err.value)
    assert (home / "materials.json").is_dir()


def test_unusable_elements_are_kept_through_saves(home):
    kept = [{"kind": "solid", "E": 1.0}, {"name": "", "kind": "solid"},
            {"name": "Hand made", "kind": "Solid"}, 5, "text"]
    write_file(home, json.dumps(kept + [{"name": "Old", "kind": "solid"}]))
    assert names(M.load_custom()) == ["Old"]
    M.add_custom({"name": "New", "kind": "fluid"})
    stored = read_file(home)
    assert stored[:5] == kept
    assert stored[5] == {"name": "Old", "kind": "solid", "source": "User-defined",
                         "assumed": [], "note": ""}
    assert stored[6] == {"name": "New", "kind": "fluid", "source": "User-defined"}
    assert M.remove_custom("Old", "solid") is True
    assert read_file(home)[:5] == kept


@pytest.mark.parametrize("material, message", [
    ({"kind": "solid"}, "a custom material needs a name"),
    ({"name": "   ", "kind": "solid"}, "a custom material needs a name"),
    ({"name": None, "kind": "solid"}, "a custom material needs a name"),
    ({"name": "X"}, "kind must be 'solid' or 'fluid'"),
    ({"name": "X", "kind": "ply"}, "kind must be 'solid' or 'fluid'"),
    ({"name": "Aluminium alloy 6061-T6", "kind": "solid"},
     "'Aluminium alloy 6061-T6' is a library material; choose another name"),
    ({"name": "Water at 300 K", "kind": "solid"},
     "'Water at 300 K' is a library material; choose another name"),
    ({"name": "Carbon/epoxy T300/5208 (UD ply)", "kind": "solid"},
     "'Carbon/epoxy T300/5208 (UD ply)' is a library material; choose another name"),
])
def test_add_custom_refuses(home, material, message):
    with pytest.raises(ValueError) as err:
        M.add_custom(material)
    assert str(err.value) == message
    assert not home.exists()


def test_add_custom_cases(home):
    M.add_custom({"name": "aluminium alloy 6061-t6", "kind": "solid"})
    M.add_custom({"name": "Twin", "kind": "solid", "E": 1.0})
    M.add_custom({"name": "Twin", "kind": "fluid", "density": 2.0})
    M.add_custom({"name": 42, "kind": "solid", "source": "Lab test 7"})
    M.add_custom({"name": "aluminium alloy 6061-t6", "kind": "solid", "E": 3.0})
    stored = read_file(home)
    assert [(m["name"], m["kind"]) for m in stored] == [
        ("Twin", "solid"), ("Twin", "fluid"), ("42", "solid"),
        ("aluminium alloy 6061-t6", "solid")]
    assert stored[2]["source"] == "Lab test 7" and stored[-1]["E"] == 3.0
    assert M.remove_custom("Twin", "solid") is True
    assert [(m["name"], m["kind"]) for m in M.load_custom()] == [
        ("Twin", "fluid"), ("42", "solid"), ("aluminium alloy 6061-t6", "solid")]
    assert M.remove_custom("Twin", "solid") is False


def test_text_the_platform_could_not_decode_is_saved(home):
    # A record whose source names a file with a path that is not UTF-8 holds
    # lone surrogates; later saves must keep it and still write UTF-8.
    write_file(home, '[{"name": "A", "kind": "solid", "source": "/data/caf\\udce9.csv"}]')
    M.add_custom({"name": "B", "kind": "solid", "note": "from caf\udce9"})
    (home / "materials.json").read_bytes().decode("utf-8")
    assert [(m["name"], m["source"], m["note"]) for m in M.load_custom()] == [
        ("A", "/data/caf\udce9.csv", ""), ("B", "User-defined", "from caf\udce9")]


def test_failed_write_leaves_the_old_file(home):
    M.add_custom({"name": "Keep", "kind": "solid"})
    before = (home / "materials.json").read_text(encoding="utf-8")
    with pytest.raises(TypeError):
        M.add_custom({"name": "Bad", "kind": "solid", "E": object()})
    assert (home / "materials.json").read_text(encoding="utf-8") == before
    M.add_custom({"name": "Next", "kind": "solid", "E": float("nan")})
    assert names(M.load_custom()) == ["Keep", "Next"]
    assert math.isnan(M.load_custom()[1]["E"])


def test_add_custom_does_not_change_its_argument():
    given = {"name": "  Mine ", "kind": "solid", "category": "steel"}
    M.add_custom(given)
    assert given == {"name": "  Mine ", "kind": "solid", "category": "steel"}


# --------------------------------------------------------------------------------------------
# Stress-strain curve

@pytest.mark.parametrize("name, kind, points", [
    ("Structural steel (S275 / A36 type)", "bilinear",
     [(0.0, 0.0), (0.00125, 2.5e8), (0.2, 4.0e8)]),
    ("Nylon PA66 (unfilled, dry)", "bilinear", [(0.0, 0.0), (0.026452, 8.2e7), (0.35, 8.2e7)]),
    ("PEEK (unfilled)", "no_yield", [(0.0, 0.0), (0.02425, 9.7e7), (0.43, 9.7e7)]),
    ("Carbon fibre/epoxy, quasi-isotropic laminate", "brittle", [(0.0, 0.0), (0.012, 6.0e8)]),
    ("Alumina 99.5 % (Al2O3)", "brittle", [(0.0, 0.0), (8.919e-4, 3.3e8)]),
    ("PMMA bone cement (ISO 5833)", "brittle", [(0.0, 0.0), (0.027778, 5.0e7)]),
    ("Polycarbonate (PC, unfilled)", "bilinear",
     [(0.0, 0.0), (6.2e7 / 2.3e9, 6.2e7), (1.1, 6.6e7)]),
    ("Soda-lime glass", None, None),
    ("Concrete (normal weight)", None, None),
    ("Silicone elastomer (Shore 40A, liners)", None, None),
])
def test_stress_strain_of_library_records(name, kind, points):
    c = M.stress_strain(by_name(name))
    if kind is None:
        assert c is None
        return
    assert list(c) == ["kind", "points", "yield", "ultimate"]
    assert c["kind"] == kind
    assert c["points"] == [pytest.approx(p, rel=1e-4) for p in points]
    assert c["ultimate"] == pytest.approx(points[-1], rel=1e-4)
    assert (c["yield"] is None) == (kind != "bilinear")
    if kind == "bilinear":
        assert c["yield"] == pytest.approx(points[1], rel=1e-4)


def test_no_curve_for_plies_and_fluids():
    assert all(M.stress_strain(m) is None for m in M._SOLIDS[-3:] + M._FLUIDS)


@pytest.mark.parametrize("m, kind, last", [
    ({"E": 1e7, "ultimate": 1e5}, "brittle", (0.01, 1e5)),
    ({"E": 1e9, "yield_stress": 1e7, "ultimate": 1e7, "elongation": 0.5}, "bilinear",
     (0.5, 1e7)),
    ({"E": 1e9, "ultimate": 1e7, "elongation": 1.05 * 1e7 / 1e9}, "brittle",
     (1.05 * 1e7 / 1e9, 1e7)),
    ({"E": 1e9, "ultimate": 1e7, "elongation": 1.06 * 1e7 / 1e9}, "no_yield",
     (1.06 * 1e7 / 1e9, 1e7)),
    ({"E": 1e9, "yield_stress": 1e7, "ultimate": 2e7, "elongation": 0.005}, "brittle",
     (0.005, 2e7)),
    ({"E": 1e9, "yield_stress": 3e7, "ultimate": 2e7}, "brittle", (0.02, 2e7)),
    ({"E": 9.99e6, "ultimate": 1e5}, None, None),
    ({"E": -1.0, "ultimate": 1e5}, None, None),
    ({"E": 1e9}, None, None),
])
def test_stress_strain_constructed(m, kind, last):
    c = M.stress_strain(m)
    if kind is None:
        assert c is None
    else:
        assert c["kind"] == kind and c["ultimate"] == pytest.approx(last)
        assert c["points"][-1] == c["ultimate"]


@pytest.mark.parametrize("values, field, shown", [
    ({"E": "200e9", "ultimate": 4e8}, "E", "the text '200e9'"),
    ({"E": 2e11, "yield_stress": "250 MPa", "elongation": 0.2}, "yield_stress",
     "the text '250 MPa'"),
    ({"E": 2e11, "ultimate": [4e8]}, "ultimate", "a value of type list"),
    ({"E": 2e11, "yield_stress": 2e8, "ultimate": 4e8, "elongation": {}}, "elongation",
     "a value of type dict"),
    ({"E": 2e11, "flexural_strength": "1e8"}, "flexural_strength", "the text '1e8'"),
])
def test_stress_strain_of_a_hand_edited_custom_record_names_the_material_and_field(
        home, values, field, shown):
    home.mkdir(parents=True)
    (home / "materials.json").write_text(json.dumps([dict(name="Edited", kind="solid",
                                                          **values)]))
    with pytest.raises(TypeError) as e:
        M.stress_strain(M.find("Edited", "solid"))
    assert str(e.value) == ("The material 'Edited' has %s as its %s, where a number belongs; "
                            "give %s a number in SI units, or leave it out." % (shown, field,
                                                                                 field))


def test_stress_strain_reads_the_flexural_strength_only_when_it_needs_it():
    c = M.stress_strain({"E": 2e11, "ultimate": 3e8, "flexural_strength": "x"})
    assert c["kind"] == "brittle"


def test_a_pipe_at_the_custom_path_neither_hangs_nor_is_replaced(home):
    home.mkdir(parents=True)
    os.mkfifo(home / "materials.json")
    assert M.load_custom() == []
    assert M.find("Aluminium alloy 6061-T6") is not None
    with pytest.raises(OSError, match="could not be read .*is not a regular file.*nothing was saved"):
        M.add_custom({"name": "Mine", "kind": "solid", "E": 1e9})
    assert (home / "materials.json").is_fifo()
