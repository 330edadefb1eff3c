import copy
import errno
import json
import math
import os
import stat
import subprocess
import sys
from decimal import Decimal

import numpy as np
import pytest

from qorvane import didari, materials
from qorvane.gui import i18n
from qorvane.gui import project as P

STEEL = "Structural steel (S275 / A36 type)"
ALUMINIUM = "Aluminium alloy 6061-T6"
WATER = "Water at 300 K"
PLY = "Carbon/epoxy T300/5208 (UD ply)"
ANALYSES = ["static", "plastic", "modal", "buckling", "transient", "thermal", "cfd", "dynamics"]


def _library(kind, name):
    pool = materials.solids(False) if kind == "solid" else materials.fluids(False)
    rec = next(m for m in pool if m["name"] == name)
    out = {"name": name}
    out.update(materials.properties(rec))
    return out


# --- vocabulary ------------------------------------------------------------

def test_analyses_and_labels():
    assert [a[0] for a in P.ANALYSES] == ANALYSES
    assert list(P.ANALYSIS_LABEL) == ANALYSES
    icons = {a[0]: a[2] for a in P.ANALYSES}
    assert icons["plastic"] == "static"
    assert icons["transient"] == icons["dynamics"] == "modal"
    from qorvane.gui.widgets import ICON_DIR
    missing = [a for a, icon in icons.items()
               if not os.path.exists(os.path.join(ICON_DIR, icon + ".png"))]
    assert missing == []                           # every choice shows its icon
    assert "modal" in P.STRUCTURAL and "buckling" in P.STRUCTURAL
    assert not {"thermal", "cfd", "dynamics"} & set(P.STRUCTURAL)


def test_material_tables_follow_library():
    solids = materials.solids(False)
    assert list(P.SOLIDS) == [m["name"] for m in solids]
    assert P.SOLIDS[STEEL] == materials.properties(next(m for m in solids if m["name"] == STEEL))
    assert "name" not in P.SOLIDS[STEEL]
    assert list(P.FLUIDS) == [m["name"] for m in materials.fluids(False)]
    assert list(P.FLUIDS[WATER]) == ["density", "viscosity", "conductivity", "specific_heat",
                                     "expansion", "reference_temperature"]


def test_custom_solid_not_in_library_table(tmp_path):
    code = (
        "from qorvane import materials\n"
        "materials.add_custom({'name': 'My alloy', 'kind': 'solid', 'E': 1e9, 'nu': 0.3,"
        " 'density': 1000})\n"
        "assert any(m['name'] == 'My alloy' for m in materials.solids())\n"
        "from qorvane.gui import project\n"
        "assert 'My alloy' not in project.SOLIDS\n"
        "print('ok')\n")
    env = dict(os.environ, QORVANE_HOME=str(tmp_path))
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd=root,
                         capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "ok", out.stderr


def test_element_tables():
    assert ("fem", 2) not in P.ELEMENTS
    assert "quad_dominant" in P.ELEMENT_LABEL
    assert all("quad_dominant" not in v for v in P.ELEMENTS.values())
    assert set(P.ALGORITHMS) == {2, 3}
    only3 = set(P.ALGORITHMS[3]) - set(P.ALGORITHMS[2])
    only2 = set(P.ALGORITHMS[2]) - set(P.ALGORITHMS[3])
    assert only3 == {"frontal", "hxt"}
    assert only2 == {"frontal_delaunay", "meshadapt", "frontal_quads", "packing"}
    assert set(P.ALGORITHM_LABEL) == set(P.ALGORITHMS[2]) | set(P.ALGORITHMS[3])
    assert list(P.METHODS) == list(P.METHOD_TIPS) == ["free", "mapped", "swept"]


def test_shape_tables():
    assert list(P.SHAPES_2D) == ["rectangle", "disk", "ellipse", "polygon", "naca"]
    assert list(P.SHAPES_3D) == ["box", "cylinder", "cone", "sphere", "torus", "naca"]
    assert list(P.SHAPE_LABEL)[-2:] == ["cad", "stl"]
    assert set(P.SHAPE_LABEL) == set(P.SHAPES_2D) | set(P.SHAPES_3D) | {"cad", "stl"}
    cyl = {k: d for k, _label, d in P.SHAPES_3D["cylinder"]}
    assert cyl == {"x": 0.5, "y": 0.1, "z": -0.01, "ax": 0.0, "ay": 0.0, "az": 0.12, "r": 0.04}
    box = {k: d for k, _label, d in P.SHAPES_3D["box"]}
    # the new cylinder passes through the new box with 0.01 to spare on each face
    assert cyl["z"] < box["z"] and cyl["z"] + cyl["az"] > box["z"] + box["dz"]
    for table in (P.SHAPES_2D, P.SHAPES_3D):
        for fields in table.values():
            for key, _label, default in fields:
                if key in ("points", "code"):
                    assert isinstance(default, str)
                else:
                    assert type(default) is float
    assert dict((k, d) for k, _l, d in P.SHAPES_2D["naca"])["code"] == "2412"
    assert [f[0] for f in P.SHAPES_3D["naca"]] == ["code", "chord", "aoa", "x", "y", "z", "span"]
    assert {"radius", "r2"} == P.NON_NEGATIVE and "r1" in P.POSITIVE and "width" in P.POSITIVE
    everywhere = {k for t in (P.SHAPES_2D, P.SHAPES_3D) for f in t.values() for k, _l, _d in f}
    assert (P.POSITIVE | P.NON_NEGATIVE | P.TEXT_PARAMS | P.ANGLE_PARAMS) <= everywhere


def test_bc_tables():
    assert list(P.BC_TYPES) == ["structural", "modal", "thermal", "cfd", "dynamics"]
    assert list(P.BC_TYPES["structural"]) == ["free", "fixed", "displacement", "force",
                                              "traction", "pressure"]
    assert list(P.BC_TYPES["modal"]) == ["free", "fixed", "displacement"]
    assert P.BC_TYPES["modal"]["displacement"][0] == "Support in some directions (enter 0 to fix)"
    assert P.BC_TYPES["modal"]["displacement"][1] == P.BC_TYPES["structural"]["displacement"][1]
    inlet = P.BC_TYPES["cfd"]["inlet"][1]
    assert inlet[-1][2] == ""
    wall2d = [f[0] for f in P.BC_TYPES["cfd"]["wall"][1] if f[0] not in ("uz", "fz", "tz", "vz")]
    assert wall2d == ["vx", "vy", "t", "q"]
    edge_types = [k for k in P.BC_TYPES["structural"] if k not in P.FACE_ONLY]
    assert edge_types == ["free", "fixed", "displacement", "force"]
    assert list(P.INLET_PROFILES) == ["uniform", "parabolic"]
    # a new inlet as the tunnel writes it fits the inlet's fields
    bc = didari.boundary_conditions(didari.DEFAULTS, 3)["inlet"]
    assert list(bc)[1:-1] == [f[0] for f in inlet] and bc["profile"] in P.INLET_PROFILES


def test_labels_are_translated_only_when_shown(monkeypatch):
    before = dict(P.ANALYSIS_LABEL)
    monkeypatch.setattr(i18n, "_catalogue", {"Modal": "Modale"})
    assert i18n.tr(P.ANALYSIS_LABEL["modal"]) == "Modale"
    assert P.ANALYSIS_LABEL == before


# --- families and meshing choices -------------------------------------------

@pytest.mark.parametrize("analysis, family, efamily, bc", [
    ("static", "structural", "fem", "free"),
    ("plastic", "structural", "fem", "free"),
    ("modal", "modal", "fem", "free"),
    ("buckling", "structural", "fem", "free"),
    ("transient", "structural", "fem", "free"),
    ("thermal", "thermal", "fem", "insulated"),
    ("cfd", "cfd", "cfd", "wall"),
    ("dynamics", "dynamics", "dyn", "free"),
])
def test_families(analysis, family, efamily, bc):
    assert P.bc_family(analysis) == family
    assert P.element_family(analysis) == efamily
    assert P.default_bc(analysis) == {"type": bc}


def test_unknown_analysis_families():
    assert P.bc_family("foo") == "foo"
    assert P.element_family("foo") == "fem"
    with pytest.raises(KeyError):
        P.default_bc("foo")
    with pytest.raises(TypeError):
        P.element_family(["cfd"])


FEM2 = ["quad9", "quad4", "tri6", "tri3"]
FEM3 = ["tet10", "hex8", "tet4"]


@pytest.mark.parametrize("analysis, dim, source, method, expected", [
    ("static", 2, "simple", "free", FEM2),
    ("static", 2, "build", "swept", []),
    ("static", 2, "build", "mapped", FEM2),
    ("static", 2, "build", "free", FEM2),
    ("modal", 3, "simple", "free", FEM3),
    ("modal", 3, "build", "swept", ["hex8"]),
    ("modal", 3, "build", "mapped", ["hex8"]),
    ("modal", 3, "build", "free", FEM3),
    ("thermal", 3, "file", "swept", FEM3),
    ("cfd", 2, "simple", "free", ["quad4", "tri3"]),
    ("cfd", 2, "build", "swept", []),
    ("cfd", 2, "build", "mapped", ["quad4", "tri3"]),
    ("cfd", 2, "build", "free", ["quad_dominant", "quad4", "tri3"]),
    ("cfd", 3, "simple", "free", ["hex8", "tet4"]),
    ("cfd", 3, "build", "swept", ["hex8", "prism6"]),
    ("cfd", 3, "build", "mapped", ["hex8"]),
    ("cfd", 3, "build", "free", ["hex8", "tet4"]),
    ("cfd", 3, "build", "other", ["hex8", "tet4"]),
    ("dynamics", 2, "build", "swept", []),
    ("dynamics", 2, "build", "mapped", ["tri3"]),
    ("dynamics", 2, "build", "free", ["tri3"]),
    ("dynamics", 3, "simple", "free", ["tet4"]),
    ("dynamics", 3, "build", "mapped", []),
])
def test_element_choices(analysis, dim, source, method, expected):
    got = P.element_choices(analysis, dim, source, method)
    assert got == expected
    got.append("x")
    assert P.element_choices(analysis, dim, source, method) == expected


def test_element_choices_bad_dim():
    with pytest.raises(KeyError):
        P.element_choices("static", 4, "build")


def _geo_project(dim, source="build", **extrude):
    p = P.new_project("static", dim)
    p["geometry"]["source"] = source
    p["geometry"]["extrude"].update(extrude)
    return p


@pytest.mark.parametrize("dim, source, extrude, expected", [
    (2, "simple", {}, []),
    (3, "file", {"on": True, "layers": 4}, []),
    (2, "build", {"on": True, "layers": 4}, ["free", "mapped"]),
    (3, "build", {}, ["free", "mapped"]),
    (3, "build", {"on": True, "layers": 0}, ["free", "mapped", "swept"]),
    (3, "build", {"on": True, "layers": 4}, ["swept"]),
    (3, "build", {"on": True, "layers": "4"}, ["swept"]),
    (3, "build", {"on": True, "layers": "0.5"}, ["free", "mapped", "swept"]),
    (3, "build", {"on": True, "layers": -2}, ["free", "mapped", "swept"]),
    (3, "build", {"on": True, "layers": None}, ["free", "mapped", "swept"]),
])
def test_method_choices(dim, source, extrude, expected):
    assert P.method_choices(_geo_project(dim, source, **extrude)) == expected


def test_method_choices_without_extrude_and_errors():
    p = _geo_project(3)
    del p["geometry"]["extrude"]
    assert P.method_choices(p) == ["free", "mapped"]
    # element layers that are no number are the build's to refuse: the window lists the
    # methods of a hand-edited file without failing half way through opening it
    for layers in ("many", [2], "nan", "1e400"):
        p = _geo_project(3, on=True, layers=layers)
        assert P.method_choices(p) == ["free", "mapped", "swept"]
    with pytest.raises(KeyError):
        P.method_choices({"geometry": {}})


# --- default project ----------------------------------------------------------

SOLVER = {
    "method": "auto", "incompatible_modes": True, "bubble": False, "modes": 6, "steady": True,
    "scheme": "linear_upwind", "turbulence": "laminar", "wall_functions": False,
    "energy": False, "max_iter": 2000, "tol": 1e-6, "alpha_u": None, "dt": 0.01, "steps": 100,
    "max_outer": 20, "reference_velocity": 0.0, "plastic": False, "inelastic": "elastoplastic",
    "fatigue_approach": "stress", "fatigue_mean": "goodman", "fatigue_ratio": -1.0,
    "fatigue_cycles": 1000000.0, "fatigue_factor": 1.0, "creep_A": None, "creep_n": 5.0,
    "creep_m": 0.0, "creep_time": 3.6e7, "creep_steps": 12, "load_steps": 10,
    "large_deflection": False, "contact_on": False, "contact_slave": "", "contact_master": "",
    "friction": 0.0, "contact_steps": 1, "dyn_duration": 0.001, "dyn_frames": 60,
    "dyn_ground": True, "dyn_ground_level": 0.0, "dyn_friction": 0.3, "dyn_damping": 0.05,
    "contact_adjust": 0.0, "t_dt": 1e-4, "t_steps": 200, "rayleigh_a": 0.0, "rayleigh_b": 0.0,
    "load_history": "step", "load_time": 0.005,
}


def _expected(analysis, dim, source, element, simple, counts, material, up, gravity):
    geometry = {
        "source": source,
        "simple": dict(zip(("lx", "ly", "lz"), simple)),
        "features": [], "names": [], "auto_names": True, "separate_faces": "auto",
        "extrude": {"on": False, "depth": 0.1, "layers": 0},
        "entity_sets": True, "file": "",
        "didari": {"on": False, "upstream": 3.0, "downstream": 8.0, "side": 3.0,
                   "floor": False, "moving_floor": True, "speed": 10.0, "intensity": 0.01,
                   "body_size": 0.0, "wake_size": 0.0, "wake_length": 3.0, "grow": 2.0,
                   "area": 0.0},
    }
    if up:
        geometry["up"] = up
    return {
        "format": 3, "name": "Untitled", "analysis": analysis, "dim": dim,
        "model2d": "plane_stress", "thickness": 1.0, "material_angle": 0.0,
        "geometry": geometry,
        "mesh": {
            "element": element, "nx": counts[0], "ny": counts[1], "nz": counts[2],
            "grading": 0.0, "size": 0.05, "method": "free", "algorithm": "auto",
            "min_size": 0.0, "curvature": 0, "optimise": True, "refine": [], "boxes": [],
            "local": [],
            "layer": {"on": False, "name": "", "first": 0.001, "thickness": 0.01, "ratio": 1.15},
        },
        "material": _library("solid", material),
        "fluid": _library("fluid", WATER),
        "bcs": {}, "dyn_bodies": {},
        "body": {"gravity_on": False, "gravity": list(gravity), "heat_source": 0.0,
                 "thermal_on": False, "temperature": 20.0, "reference_temperature": 20.0},
        "solver": dict(SOLVER),
        "initial": {"velocity": [0.0, 0.0, 0.0], "temperature": None},
    }


G2, G3 = (0.0, -9.81, 0.0), (0.0, 0.0, -9.81)
PART, CFD_PART = ((1.0, 0.2, 0.1), (40, 8, 4)), ((1.0, 1.0, 1.0), (40, 40, 10))

DEFAULT_CASES = []
for _a in ["static", "plastic", "modal", "buckling", "transient", "thermal", "foo"]:
    _m = ALUMINIUM if _a == "thermal" else STEEL
    # down is minus the up axis: y in 2D, z in 3D
    for _d, _e, _g in ((2, "quad9", G2), (3, "tet10", G3)):
        DEFAULT_CASES.append((_a, _d, False, "simple", _e, *PART, _m, None, _g))
        DEFAULT_CASES.append((_a, _d, True, "build", _e, *PART, _m, None, _g))
DEFAULT_CASES += [
    ("cfd", 2, False, "simple", "quad4", *CFD_PART, STEEL, None, G2),
    ("cfd", 2, True, "build", "quad_dominant", *CFD_PART, STEEL, None, G2),
    ("cfd", 3, False, "simple", "hex8", *CFD_PART, STEEL, None, G3),
    ("cfd", 3, True, "build", "hex8", *CFD_PART, STEEL, None, G3),
    ("dynamics", 2, False, "build", "tri3", *PART, STEEL, None, G2),
    ("dynamics", 2, True, "build", "tri3", *PART, STEEL, None, G2),
    ("dynamics", 3, False, "build", "tet4", *PART, STEEL, "z", G3),
    ("dynamics", 3, True, "build", "tet4", *PART, STEEL, "z", G3),
]


@pytest.mark.parametrize(
    "analysis, dim, blank, source, element, simple, counts, material, up, gravity", DEFAULT_CASES)
def test_new_project_exact_record(analysis, dim, blank, source, element, simple, counts,
                                  material, up, gravity):
    p = P.new_project(analysis, dim, blank)
    want = _expected(analysis, dim, source, element, simple, counts, material, up, gravity)
    assert p == want
    # same key order at every depth, same number types
    assert json.dumps(p) == json.dumps(want)
    assert P.new_project(analysis=analysis, dim=dim, blank=blank) == want


def test_new_project_defaults_and_order():
    p = P.new_project()
    assert list(p) == ["format", "name", "analysis", "dim", "model2d", "thickness",
                       "material_angle", "geometry", "mesh", "material", "fluid", "bcs",
                       "dyn_bodies", "body", "solver", "initial"]
    assert list(p["solver"]) == list(SOLVER) and len(p["solver"]) == 48
    assert "up" not in p["geometry"]
    assert list(P.new_project("dynamics", 3)["geometry"])[-1] == "up"
    assert isinstance(p["mesh"]["nx"], int) and isinstance(p["thickness"], float)
    assert P.new_project(blank=[]) == p
    assert P.new_project(blank=[0])["geometry"]["source"] == "build"


def test_new_project_bad_dim():
    with pytest.raises(KeyError):
        P.new_project("static", 4)


def test_new_projects_share_nothing():
    tunnel, steel = copy.deepcopy(didari.DEFAULTS), dict(P.SOLIDS[STEEL])
    a, b = P.new_project(), P.new_project()
    a["geometry"]["features"].append({"kind": "box"})
    a["geometry"]["didari"]["speed"] = 99.0
    a["material"]["E"] = 1.0
    a["body"]["gravity"][1] = 0.0
    a["solver"]["modes"] = 1
    assert b == P.new_project()
    assert didari.DEFAULTS == tunnel and P.SOLIDS[STEEL] == steel


def test_default_round_trips_through_json():
    for analysis in ANALYSES:
        for dim in (2, 3):
            p = P.new_project(analysis, dim)
            assert json.loads(json.dumps(p)) == p


# --- project file ---------------------------------------------------------------

def _write(tmp_path, value, name="p.qorvane"):
    path = tmp_path / name
    path.write_text(value if isinstance(value, str) else json.dumps(value), encoding="utf-8")
    return str(path)


@pytest.mark.parametrize("analysis, dim", [(a, d) for a in ANALYSES for d in (2, 3)])
def test_save_load_round_trip(tmp_path, analysis, dim):
    p = P.new_project(analysis, dim)
    p["geometry"]["features"].append({"kind": "box", "params": {"dx": 1.0}})
    p["bcs"]["left"] = {"type": P.default_bc(analysis)["type"]}
    p["drawing"] = {"sheet": "A3", "views": [1, 2]}
    path = str(tmp_path / "r.qorvane")
    before = copy.deepcopy(p)
    P.save(p, path)
    assert p == before
    q = P.load(path)
    assert q == p and json.dumps(q) == json.dumps(p)


def test_file_text_form(tmp_path):
    p = {"analysis": "static", "name": "Pl\u00e4te 20 \u00b0C", "x": [], "y": {},
         "n": [0.05, 1e-06, 1000000.0, 3, True, None], "z": float("nan"),
         "w": float("inf"), "v": float("-inf")}
    path = str(tmp_path / "t.qorvane")
    P.save(p, path)
    raw = open(path, "rb").read()
    text = raw.decode("utf-8")
    if os.linesep == "\n":
        assert "\r" not in text
    text = text.replace(os.linesep, "\n")
    assert text == (
        '{\n  "analysis": "static",\n  "name": "Pl\u00e4te 20 \u00b0C",\n  "x": [],\n'
        '  "y": {},\n  "n": [\n    0.05,\n    1e-06,\n    1000000.0,\n    3,\n    true,\n'
        '    null\n  ],\n  "z": NaN,\n  "w": Infinity,\n  "v": -Infinity\n}')
    q = P.load(path)
    assert q["name"] == "Pl\u00e4te 20 \u00b0C" and math.isnan(q["z"]) and q["w"] == math.inf


def _drawn():
    from qorvane.draft import doc as Doc
    draft = Doc.new_doc()
    Doc.add(draft, "sheet", {"type": "line", "p1": [0.0, 0.0], "p2": [1.0, 0.0],
                             "colour": "#FF0000"})
    draft["layers"][1]["colour"] = "#00FF00"
    draft["spaces"]["layout"] = 5
    return {"scale": [1, 2], "title": {"material": "steel"}, "draft": draft}


@pytest.mark.parametrize("key, entry, problem", [
    ("refine", {"name": "hole", "size": 0.001, "distance": 0.01}, None),
    ("refine", {"size": 0.001, "distance": 0.01}, "entry 1 of 'mesh.refine' has the wrong form"),
    ("boxes", {"box": [0, 0, 0, 1, 1, 1], "size": 0.01}, None),
    ("boxes", {"size": 0.01}, "entry 1 of 'mesh.boxes' has the wrong form"),
    ("boxes", {"box": None, "size": 0.01}, "entry 1 of 'mesh.boxes' has the wrong form"),
    ("boxes", {"box": [0, 0, 1], "size": 0.01}, "entry 1 of 'mesh.boxes' has the wrong form"),
])
def test_a_refinement_the_mesh_cannot_read_is_a_form_problem(tmp_path, key, entry, problem):
    # these failed every mesh with KeyError 'name' or 'box', or a TypeError
    p = P.new_project("static", 3)
    p["mesh"][key] = [entry]
    path = tmp_path / "m.qorvane"
    P.save(p, str(path))
    assert P.form_problems(P.load(str(path))) == ([problem] if problem else [])


@pytest.mark.parametrize("text, problem", [
    ('"dim": 3', None), ('"dim": 2', None), ('"dim": 3.0', None),
    # the loader completes these, but the steps and the runs compare with the numbers
    ('"dim": "3"', "the entry 'dim' is not the number 2 or 3"),
    ('"dim": "2"', "the entry 'dim' is not the number 2 or 3"),
    ('"dim": 2.5', "the entry 'dim' is not the number 2 or 3"),
    ('"mesh": {"nx": NaN}', "the entry 'mesh.nx' is not a finite number"),
    ('"mesh": {"ny": -Infinity}', "the entry 'mesh.ny' is not a finite number"),
    pytest.param('"mesh": {"nz": 1' + "0" * 400 + "}", "the entry 'mesh.nz' is not a finite "
                 "number", id="count beyond the floats"),
    # what the mesh panel stores, and fractions, are the mesh check's (it truncates them)
    ('"mesh": {"nx": 40.0, "ny": "abc", "nz": 2.7}', None),
    ('"mesh": {"nx": "nan"}', None),
])
def test_a_dimension_or_division_count_the_steps_cannot_use_is_a_form_problem(
        tmp_path, text, problem):
    loaded = P.load(_write(tmp_path, '{"analysis": "static", ' + text + "}"))
    assert P.form_problems(loaded) == ([problem] if problem else [])


@pytest.mark.parametrize("text, problem", [
    ('"body": {"thermal_on": false}', None),
    ('"solver": {"steady": 0, "energy": 1, "plastic": null}', None),
    ('"geometry": {"separate_faces": "auto"}', None),
    # the truth value of any of these texts is true: each switched its setting on
    ('"body": {"thermal_on": "false"}', "the entry 'body.thermal_on' is not true or false"),
    ('"solver": {"steady": "no"}', "the entry 'solver.steady' is not true or false"),
    ('"mesh": {"layer": {"on": "off"}}', "the entry 'mesh.layer.on' is not true or false"),
    ('"geometry": {"didari": {"on": ""}}', "the entry 'geometry.didari.on' is not true or false"),
    ('"solver": {"contact_on": ["x"]}', "the entry 'solver.contact_on' is not a single value"),
    ('"body": {"thermal_on": [false]}', "the entry 'body.thermal_on' is not a single value"),
    ('"body": {"gravity_on": {"on": false}}', "the entry 'body.gravity_on' is not a single value"),
    # not the old elastoplastic switch of a static study, which made it a plastic analysis
    ('"solver": {"plastic": "false"}', "the entry 'solver.plastic' is not true or false"),
    # the truth value of NaN (which JSON readers take) and of the infinities is true too
    ('"body": {"thermal_on": NaN}', "the entry 'body.thermal_on' is not true or false"),
    ('"solver": {"large_deflection": Infinity}',
     "the entry 'solver.large_deflection' is not true or false"),
    ('"mesh": {"layer": {"on": -Infinity}}', "the entry 'mesh.layer.on' is not true or false"),
    ('"solver": {"plastic": NaN}', "the entry 'solver.plastic' is not true or false"),
    ('"solver": {"steady": 2.5, "energy": 1e308}', None),
])
def test_a_switch_holding_a_text_is_a_form_problem(tmp_path, text, problem):
    loaded = P.load(_write(tmp_path, '{"analysis": "static", "dim": 2, ' + text + "}"))
    assert P.form_problems(loaded) == ([problem] if problem else [])
    assert loaded["analysis"] == "static"
    # a list or a record as well: a study made from the record meets no form check, and the
    # truth value of [false] is true
    damage = None if problem is None else (
        "The project's setting '%s' is damaged: it is not true or false. Mend the file or set "
        "it again." % problem.split("'")[1])
    assert P.switch_damage(loaded) == damage
    # a study's check and the window's Solve say it before the run does
    assert (P.solve_problems(loaded)[:1] == [damage]) if damage else (
        not any("true or false" in m for m in P.solve_problems(loaded)))


@pytest.mark.parametrize("parameters, problem", [
    ([{"name": "h", "expr": "24 mm"}, {"expr": "1"}], None),   # the evaluation's own sentence
    ([{"name": "h", "expr": "24 mm"}, 3], "the geometry: parameter 2 is not a record with a "
                                          "text name"),
    ([{"name": 5, "expr": "1"}], "the geometry: parameter 1 is not a record with a text name"),
])
def test_a_parameter_list_the_design_cannot_read_is_a_form_problem(tmp_path, parameters,
                                                                   problem):
    # these stopped every build and the Parameters window with an AttributeError or TypeError
    from qorvane.cad.params import ParameterError, parameter_values
    p = P.new_project("static", 3)
    p["geometry"]["parameters"] = parameters
    path = tmp_path / "p.qorvane"
    P.save(p, str(path))
    loaded = P.load(str(path))
    assert P.form_problems(loaded) == ([problem] if problem else [])
    if problem is None:
        with pytest.raises(ParameterError, match="is not a valid parameter name"):
            parameter_values(loaded["geometry"])


@pytest.mark.parametrize("change, problem", [
    (lambda d: None, None),
    (lambda d: d.update(draft=7), None),            # not a document: the sheet starts a new one
    (lambda d: d["draft"].update(spaces=[]), "the entry 'drawing.draft.spaces' is not a record"),
    (lambda d: d["draft"].update(layers={}), "the entry 'drawing.draft.layers' is not a list"),
    (lambda d: d["draft"]["spaces"]["sheet"].append(3),
     "entry 2 of 'drawing.draft.spaces.sheet' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["model"].append({"p": [0, 0]}),
     "entry 1 of 'drawing.draft.spaces.model' has the wrong form"),
    (lambda d: d["draft"]["layers"][2].pop("name"),
     "entry 3 of 'drawing.draft.layers' has the wrong form"),
    (lambda d: d["draft"].update(current=["0"]), "the entry 'drawing.draft.current' is not text"),
    # the linetype scale: every redraw of a dashed line failed ("cannot convert float NaN
    # to integer", "could not convert string to float")
    (lambda d: d["draft"].update(ltscale=float("nan")),
     "the entry 'drawing.draft.ltscale' is not a finite number"),
    (lambda d: d["draft"].update(ltscale=float("inf")),
     "the entry 'drawing.draft.ltscale' is not a finite number"),
    (lambda d: d["draft"].update(ltscale="x"),
     "the entry 'drawing.draft.ltscale' is not a finite number"),
    (lambda d: d["draft"].update(ltscale=None),
     "the entry 'drawing.draft.ltscale' is not a finite number"),
    (lambda d: d["draft"].update(ltscale=2), None),
    # the document's other numbers: the sheet's drawing and export failed ("the dim (entity)
    # could not be written"), every entity added failed ("cannot convert float NaN to integer")
    (lambda d: d["draft"].update(text_h=float("nan")),
     "the entry 'drawing.draft.text_h' is not a finite number"),
    (lambda d: d["draft"].update(next_id=None),
     "the entry 'drawing.draft.next_id' is not a finite number"),
    (lambda d: d["draft"].update(next_id=float("inf")),
     "the entry 'drawing.draft.next_id' is not a finite number"),
    (lambda d: d["draft"].update(next_id=10 ** 400),
     "the entry 'drawing.draft.next_id' is not a finite number"),
    (lambda d: d["draft"]["dimstyle"].update(arrow="x"),
     "the entry 'drawing.draft.dimstyle.arrow' is not a finite number"),
    (lambda d: d["draft"]["dimstyle"].update(decimals=float("nan")),
     "the entry 'drawing.draft.dimstyle.decimals' is not a finite number"),
    (lambda d: d["draft"]["dimstyle"].update(ext_over=10 ** 400),
     "the entry 'drawing.draft.dimstyle.ext_over' is not a finite number"),
    (lambda d: d["draft"]["layers"][2].update(lineweight=None),
     "entry 3 of 'drawing.draft.layers' has the wrong form"),
    (lambda d: d["draft"]["layers"][1].update(lineweight="0.5"),
     "entry 2 of 'drawing.draft.layers' has the wrong form"),
    # ids: the next entity added took the id of one there, and an ERASE of it took both
    (lambda d: d["draft"].update(next_id=1),
     "entry 1 of 'drawing.draft.spaces.sheet' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["model"].append(dict(d["draft"]["spaces"]["sheet"][0])),
     "entry 1 of 'drawing.draft.spaces.model' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["sheet"][0].update(id="1"),
     "entry 1 of 'drawing.draft.spaces.sheet' has the wrong form"),
    (lambda d: d["draft"].update(next_id=1.5),      # handed out as 1, the line's id
     "entry 1 of 'drawing.draft.spaces.sheet' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["sheet"][0].pop("id"), None),
    (lambda d: (d["draft"].update(text_h=5, next_id=7.0), d["draft"]["dimstyle"].pop("gap")),
     None),
    # the styles an entity is drawn with: it was left out of the sheet, and its export failed
    # ("the line (entity 1 of the drawing) cannot be drawn"); a layer name that is a list
    # failed every redraw ("unhashable type: 'list'")
    (lambda d: d["draft"]["layers"][0].pop("lineweight"),
     "entry 1 of 'drawing.draft.layers' has the wrong form"),
    (lambda d: d["draft"]["layers"][2].pop("colour"),
     "entry 3 of 'drawing.draft.layers' has the wrong form"),
    (lambda d: d["draft"]["layers"][1].update(colour="#12"),
     "entry 2 of 'drawing.draft.layers' has the wrong form"),
    (lambda d: d["draft"]["layers"][1].update(linetype=["Dashed"]),
     "entry 2 of 'drawing.draft.layers' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["sheet"][0].update(layer=["0"]),
     "entry 1 of 'drawing.draft.spaces.sheet' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["sheet"][0].update(colour="#GGGGGG"),
     "entry 1 of 'drawing.draft.spaces.sheet' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["sheet"][0].update(lineweight="x"),
     "entry 1 of 'drawing.draft.spaces.sheet' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["sheet"][0].update(style=5),
     "entry 1 of 'drawing.draft.spaces.sheet' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["sheet"][0].update(style={"decimals": -1}),
     "entry 1 of 'drawing.draft.spaces.sheet' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["sheet"][0].update(style={"text_h": float("inf")}),
     "entry 1 of 'drawing.draft.spaces.sheet' has the wrong form"),
    # decimals as the Properties palette stores a typed whole number: the file it saved
    # did not open again
    (lambda d: (d["draft"]["spaces"]["sheet"][0].update(style={"decimals": 10 ** 301}),
                d["draft"]["dimstyle"].update(decimals=10 ** 302)), None),
    (lambda d: d["draft"]["spaces"]["sheet"][0].update(style={"decimals": 10 ** 400}),
     "entry 1 of 'drawing.draft.spaces.sheet' has the wrong form"),
    # an entity's geometry: left off the sheet, its export failed, and a MOVE of everything
    # raised ("could not convert string to float")
    (lambda d: d["draft"]["spaces"]["sheet"][0].update(p1=[float("nan"), 0.0]),
     "entry 1 of 'drawing.draft.spaces.sheet' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["sheet"][0].update(p1="ab"),
     "entry 1 of 'drawing.draft.spaces.sheet' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["sheet"][0].pop("p2"),
     "entry 1 of 'drawing.draft.spaces.sheet' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["model"].append({"type": "circle", "c": [0, 0]}),
     "entry 1 of 'drawing.draft.spaces.model' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["model"].append({"type": "text", "p": [0, 0], "h": "big"}),
     "entry 1 of 'drawing.draft.spaces.model' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["model"].append({"type": "hatch", "loops": [[[0, 0], [1]]]}),
     "entry 1 of 'drawing.draft.spaces.model' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["model"].append(
        {"type": "dim", "kind": "angular", "c": [0, 0], "p1": [1, 0], "pos": [1, 1]}),
     "entry 1 of 'drawing.draft.spaces.model' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["model"].append(
        {"type": "dim", "kind": "linear", "p1": [1.5e308, 0.0], "p2": [-1.5e308, 1.0],
         "pos": [0.0, 10.0], "dir": "h"}),
     "entry 1 of 'drawing.draft.spaces.model' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["model"].extend([
        {"type": "line", "p1": [-1.7e308, 0.0], "p2": [1.7e308, 0.0]}, {"type": "wibble"}, {"type": "text", "p": [0, 0]}, {"type": "point", "p": [1, 2]},
        {"type": "ellipse", "c": [0, 0], "major": [2, 0]},
        {"type": "dim", "kind": "diameter", "c": [0, 0], "r": 1, "pos": [2, 2], "style": {}},
        {"type": "hatch", "loops": [[[0, 0], [1, 0], [1, 1]]], "scale": 2}]), None),
    # a point of three numbers: MOVE raised out of the engine ("operands could not be
    # broadcast together"), the DXF export (and for a line, circle or text every export)
    # failed naming the entity
    (lambda d: d["draft"]["spaces"]["model"].append({"type": "point", "p": [1, 2, 0]}),
     "entry 1 of 'drawing.draft.spaces.model' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["model"].append(
        {"type": "pline", "pts": [[0, 0, 1], [1, 0], [1, 1]]}),
     "entry 1 of 'drawing.draft.spaces.model' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["sheet"][0].update(p2=[1.0, 0.0, "x"]),
     "entry 1 of 'drawing.draft.spaces.sheet' has the wrong form"),
    (lambda d: d["draft"]["dimstyle"].update(decimals=-2),
     "the entry 'drawing.draft.dimstyle.decimals' is not a whole number of 0 or more"),
    # a switch read by its truth value: a layer "on": "false" was shown, "plot": NaN printed,
    # a polyline "closed": "false" drawn and measured closed
    (lambda d: d["draft"]["layers"][1].update(on="false"),
     "entry 2 of 'drawing.draft.layers' has the wrong form"),
    (lambda d: d["draft"]["layers"][0].update(locked="no"),
     "entry 1 of 'drawing.draft.layers' has the wrong form"),
    (lambda d: d["draft"]["layers"][2].update(plot=float("nan")),
     "entry 3 of 'drawing.draft.layers' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["model"].append(
        {"type": "pline", "pts": [[0, 0], [1, 0], [1, 1]], "closed": "false"}),
     "entry 1 of 'drawing.draft.spaces.model' has the wrong form"),
    (lambda d: d["draft"]["spaces"]["model"].append(
        {"type": "spline", "pts": [[0, 0], [1, 0], [1, 1]], "closed": [False]}),
     "entry 1 of 'drawing.draft.spaces.model' has the wrong form"),
    (lambda d: (d["draft"]["layers"][1].update(on=0, locked=1, plot=None),
                d["draft"]["spaces"]["model"].append(
                    {"type": "pline", "pts": [[0, 0], [1, 0], [1, 1]], "closed": 1})), None),
    (lambda d: (d["draft"]["spaces"]["sheet"][0].update(
        layer="gone", colour=None, linetype="Zigzag", lineweight="bylayer", style={}),
        d["draft"]["layers"][2].update(colour=3, linetype=2, lineweight=0)), None),
    # the drawing settings: the layout failed with "'int' object has no attribute 'get'",
    # "unhashable type: 'list'" or "'int' object is not iterable"
    (lambda d: d.update(title=5), "the entry 'drawing.title' is not a record"),
    (lambda d: d.update(sheet=["A3"]), "the entry 'drawing.sheet' is not text"),
    (lambda d: d.update(views=[5]), "entry 1 of 'drawing.views' has the wrong form"),
    (lambda d: d.update(views=["front", {"type": 5}]),
     "entry 2 of 'drawing.views' has the wrong form"),
    (lambda d: d.update(views="front"), "the entry 'drawing.views' is not a list"),
    (lambda d: d.update(sections=[5]), "entry 1 of 'drawing.sections' has the wrong form"),
    (lambda d: d.update(details=[None]), "entry 1 of 'drawing.details' has the wrong form"),
    (lambda d: d.update(dims=["x"]), "entry 1 of 'drawing.dims' has the wrong form"),
    (lambda d: d.update(tables=[[1]]), "entry 1 of 'drawing.tables' has the wrong form"),
    (lambda d: d.update(notes=5), "the entry 'drawing.notes' is not a list"),
    (lambda d: d.update(views=["front", {"type": "top"}, {"scale": 2}], notes=[5]), None),
])
def test_a_drawing_document_the_sheet_cannot_open_is_a_form_problem(tmp_path, change, problem):
    # these failed the Drawing tab with a TypeError or a KeyError when it opened
    from qorvane.gui import sheetdesk
    p = P.new_project("static", 3)
    p["drawing"] = _drawn()
    change(p["drawing"])
    path = tmp_path / "d.qorvane"
    P.save(p, str(path))
    loaded = P.load(str(path))
    assert P.form_problems(loaded) == ([problem] if problem else [])
    if problem is None:
        assert sheetdesk.spec_of(loaded)["draft"]["spaces"]["sheet"][:1] == \
            (p["drawing"]["draft"]["spaces"]["sheet"][:1] if isinstance(p["drawing"]["draft"],
                                                                       dict) else [])


@pytest.mark.parametrize("next_id", [1e300, 1.7976931348623157e308])
def test_a_drawing_numbered_far_up_opens_again_once_drawn_on(tmp_path, next_id):
    # the next id's whole part numbers what is drawn: a file saved once a line and a circle
    # were added held ids beyond 1e300 and was refused on opening ("not a finite number")
    from qorvane.draft import commands as C
    p = P.new_project("static", 3)
    p["drawing"] = _drawn()
    p["drawing"]["draft"]["next_id"] = next_id
    path = str(tmp_path / "d.qorvane")
    P.save(p, path)
    loaded = P.load(path)
    assert P.form_problems(loaded) == []
    eng = C.Engine(loaded["drawing"]["draft"])
    for typed in ("LINE", "0,0", "10,0", "", "CIRCLE", "0,0", "5"):
        eng.input_text(typed)
    P.save(loaded, path)
    again = P.load(path)
    assert P.form_problems(again) == []
    first = int(next_id)
    eng = C.Engine(again["drawing"]["draft"])
    assert [e["id"] for e in eng.entities] == [1, first, first + 1]
    eng.selection = [first]
    eng.input_text("ERASE")
    eng.selection = [first + 1]
    for typed in ("MOVE", "0,0", "5,0"):
        eng.input_text(typed)
    assert [e["type"] for e in eng.entities] == ["line", "circle"]
    assert eng.entities[1]["c"] == [5.0, 0.0] and eng.doc["next_id"] == first + 2


@pytest.mark.parametrize("head, end", [(b"", "\r\n"), (b"\xef\xbb\xbf", "\n"),
                                       (b"\xef\xbb\xbf", "\r\n")])
def test_load_accepts_crlf_and_a_byte_order_mark(tmp_path, head, end):
    """A project edited in an editor that writes CRLF or a byte-order mark (Notepad on
    Windows): the mark was refused as damage "at line 1 column 1"."""
    text = json.dumps({"analysis": "modal", "dim": 3}, indent=2).replace("\n", end)
    path = tmp_path / "w.qorvane"
    path.write_bytes(head + text.encode("utf-8"))
    assert P.load(str(path)) == P.new_project("modal", 3)


def test_paths_the_platform_could_not_decode_are_saved(tmp_path):
    # A CAD file in a folder whose name is not UTF-8 reaches Python with lone
    # surrogates in its path; the project must still save and load it back.
    # (beside the project: a part elsewhere is no part chosen)
    p = P.new_project("static", 3, blank=True)
    p["geometry"]["features"].append(
        {"kind": "cad", "name": "part",
         "params": {"file": os.path.join(str(tmp_path), "caf\udce9 part.step")}})
    path = str(tmp_path / "s.qorvane")
    P.save(p, path)
    open(path, "rb").read().decode("utf-8")
    assert P.load(path) == p


def test_save_goes_through_temporary_file(tmp_path, monkeypatch):
    path = str(tmp_path / "a.qorvane")
    P.save({"analysis": "static", "v": 1}, path)
    os.chmod(path, 0o640)
    calls = []
    real = os.replace

    def spy(src, dst):
        calls.append((src, dst, open(src, encoding="utf-8").read()))
        real(src, dst)

    monkeypatch.setattr(os, "replace", spy)
    P.save({"analysis": "static", "v": 2}, path)
    (src, dst, text), = calls
    assert dst == path and os.path.dirname(src) == str(tmp_path) and src.endswith(".tmp")
    assert json.loads(text)["v"] == 2
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert os.listdir(tmp_path) == ["a.qorvane"]


def test_values_code_put_into_the_record_are_saved_as_their_values(tmp_path):
    # the writer refused them ("Object of type float32 is not JSON serializable"): the window
    # saved nothing of a project its Python tab had put them into
    from decimal import Decimal
    from fractions import Fraction

    import numpy as np
    p = P.new_project("static", 2)
    p["material"].update(E=Fraction(21, 100) * 10**12, nu=Decimal("0.3"),
                         density=np.float32(0.1))
    p["body"]["gravity"] = np.array([0, -9.81, 0])
    p["solver"].update(modes=np.int64(2**60 + 1), contact_on=np.bool_(True))
    p["bcs"] = {"right": {"type": "force", "fx": (np.float32(1.5), np.array(2.5)), "fy": ""}}
    path = str(tmp_path / "a.qorvane")
    P.save(p, path)
    q = P.load(path)
    assert (q["material"]["E"], q["material"]["nu"]) == (2.1e11, 0.3)
    assert repr(q["material"]["density"]) == repr(float(np.float32(0.1)))
    assert q["body"]["gravity"] == [0.0, -9.81, 0.0]
    assert q["solver"]["modes"] == 2**60 + 1 and q["solver"]["contact_on"] is True
    assert q["bcs"]["right"]["fx"] == [1.5, 2.5]
    # the record keeps what the code put there
    assert type(p["material"]["density"]) is np.float32 and isinstance(p["body"]["gravity"],
                                                                         np.ndarray)


def test_failed_save_keeps_previous_file(tmp_path, monkeypatch):
    path = str(tmp_path / "a.qorvane")
    P.save({"analysis": "static", "v": 1}, path)
    with pytest.raises(TypeError):
        P.save({"analysis": "static", "v": object()}, path)

    def broken(src, dst):
        raise OSError("disk gone")

    monkeypatch.setattr(os, "replace", broken)
    with pytest.raises(OSError):
        P.save({"analysis": "static", "v": 3}, path)
    assert json.loads(open(path, encoding="utf-8").read())["v"] == 1
    assert os.listdir(tmp_path) == ["a.qorvane"]


def test_a_save_into_a_folder_that_is_gone_says_so(tmp_path):
    # the window showed "[Errno 2] No such file or directory: '.../a.qorvane'"
    folder = tmp_path / "on a stick"
    path = str(folder / "a.qorvane")
    with pytest.raises(FileNotFoundError) as e:
        P.save(P.new_project(), path)
    assert str(e.value) == (f"{path} could not be written: its folder {folder} does not exist "
                            "(removed, renamed, or on a drive no longer there); nothing was "
                            "written")
    assert e.value.errno == errno.ENOENT and e.value.filename == path
    assert os.listdir(tmp_path) == []


def test_save_does_not_follow_planted_link(tmp_path, monkeypatch):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep")
    path = str(tmp_path / "a.qorvane")
    os.symlink(victim, path + ".tmp")
    P.save({"analysis": "static"}, path)
    assert victim.read_text() == "keep"
    assert json.loads(open(path, encoding="utf-8").read()) == {"analysis": "static"}


def test_minimal_file_is_completed(tmp_path):
    q = P.load(_write(tmp_path, {"analysis": "static"}))
    assert q == P.new_project()
    assert list(q) == ["analysis", "format", "name", "dim", "model2d", "thickness",
                       "material_angle", "geometry", "mesh", "material", "fluid", "bcs",
                       "dyn_bodies", "body", "solver", "initial"]


@pytest.mark.parametrize("extra, up", [
    ({}, "y"), ({"format": 2}, None), ({"format": "1"}, "y"), ({"format": 0}, "y"),
    ({"format": None}, "y"), ({"format": 1.9}, "y"), ({"format": 3}, None),
])
def test_format_upgrade_of_up_axis(tmp_path, extra, up):
    rec = {"analysis": "static", "dim": 3, "geometry": {"source": "build"}}
    rec.update(extra)
    q = P.load(_write(tmp_path, rec))
    assert q["geometry"].get("up") == up
    assert q["format"] == 3
    # a part standing on y falls along -y; any other 3D part along -z
    assert q["body"]["gravity"] == ([0.0, -9.81, 0.0] if up == "y" else [0.0, 0.0, -9.81])


def test_dynamics_3d_up_axis(tmp_path):
    current = P.load(_write(tmp_path, {"format": 2, "analysis": "dynamics", "dim": 3,
                                       "geometry": {}}))
    assert current["geometry"]["up"] == "z"
    old = P.load(_write(tmp_path, {"analysis": "dynamics", "dim": 3, "geometry": {}}))
    assert old["geometry"]["up"] == "y"


def test_old_plastic_switch(tmp_path):
    q = P.load(_write(tmp_path, {"analysis": "static", "solver": {"plastic": True,
                                                                  "load_steps": 5}}))
    assert q["analysis"] == "plastic"
    assert q["solver"]["inelastic"] == "elastoplastic" and q["solver"]["plastic"] is False
    assert q["solver"]["load_steps"] == 5
    assert set(q["solver"]) == set(SOLVER)


def test_upgrade_keeps_complete_record():
    p = P.new_project("cfd", 3)
    assert P.upgrade(copy.deepcopy(p)) == p
    q = P.new_project("static")
    q["solver"]["plastic"] = True
    assert P.upgrade(q)["analysis"] == "plastic"


def test_merge_rules(tmp_path):
    rec = {
        "analysis": "thermal", "dim": "3", "extra": {"keep": 1},
        "geometry": {"features": [], "didari": {"speed": 3.0}, "simple": {"lx": 2.0}},
        "mesh": "coarse",
        "material": {"name": "Mine", "E": 5.0},
        "bcs": {"left": {"type": "temperature"}},
        "body": {"gravity": [1.0]},
    }
    path = _write(tmp_path, rec)
    q = P.load(path)
    d3 = P.new_project("thermal", 3)
    assert q["dim"] == "3"
    assert q["geometry"]["features"] == []
    assert q["geometry"]["simple"] == {"lx": 2.0, "ly": 0.2, "lz": 0.1}
    assert q["geometry"]["didari"] == dict(didari.DEFAULTS, speed=3.0)
    assert q["mesh"] == "coarse"
    assert q["material"]["E"] == 5.0 and q["material"]["name"] == "Mine"
    assert q["material"]["flexural_strength"] == d3["material"]["flexural_strength"]
    assert q["material"]["conductivity"] == P.SOLIDS[ALUMINIUM]["conductivity"]
    assert q["bcs"] == {"left": {"type": "temperature"}}
    assert q["body"]["gravity"] == [1.0]
    assert q["extra"] == {"keep": 1}
    P.save(q, path)
    assert P.load(path) == q


def test_merge_directly():
    dst = {"b": {"x": 1}, "bcs": {"w": {"type": "wall"}}, "l": [], "t": "text", "z": 0}
    src = {"a": {"n": [1]}, "b": {"x": 2, "y": 3}, "bcs": {"w": {"vx": "1"}, "v": {}},
           "l": [1, 2], "t": {"k": 1}}
    P.merge(dst, src)
    assert dst == {"b": {"x": 1, "y": 3}, "bcs": {"w": {"type": "wall"}}, "l": [], "t": "text",
                   "z": 0, "a": {"n": [1]}}
    assert list(dst) == ["b", "bcs", "l", "t", "z", "a"]
    dst["a"]["n"].append(2)
    assert src["a"]["n"] == [1]


@pytest.mark.parametrize("value", ["[1, 2]", "3", '{"name": "x"}', '"static"', "null"])
def test_not_a_project_file(tmp_path, value):
    sub = tmp_path / "folder"
    sub.mkdir()
    with pytest.raises(ValueError) as err:
        P.load(_write(sub, value, "bad.qorvane"))
    assert str(err.value) == "bad.qorvane is not a Qorvane project file"


@pytest.mark.parametrize("analysis, shown", [
    ('"foo"', "foo"), ("3", "3"), ("null", "None"), ("[1]", "[1]"), ('{"a": 1}', "{'a': 1}"),
])
def test_unknown_analysis(tmp_path, analysis, shown):
    with pytest.raises(ValueError) as err:
        P.load(_write(tmp_path, '{"analysis": ' + analysis + "}"))
    assert str(err.value) == "unknown analysis type '" + shown + "'"


def test_load_messages_are_translated(tmp_path, monkeypatch):
    monkeypatch.setattr(i18n, "_catalogue", {
        "{file} is not a Qorvane project file": "{file} : pas un projet",
        "unknown analysis type '{name}'": "analyse inconnue '{name}'"})
    with pytest.raises(ValueError, match="^p.qorvane : pas un projet$"):
        P.load(_write(tmp_path, "[]"))
    with pytest.raises(ValueError, match="^analyse inconnue 'foo'$"):
        P.load(_write(tmp_path, {"analysis": "foo"}))


@pytest.mark.parametrize("code", [c for c, _name in i18n.LANGUAGES if c != "en"])
def test_a_packed_project_is_said_so_in_the_language_in_use(tmp_path, code):
    path = tmp_path / "p.qorvane"
    path.write_bytes(__import__("gzip").compress(b'{"analysis": "static"}'))
    key = ("{file} is compressed with gzip, which is not read as a project file: unpack it "
           "first (gunzip, or 7-Zip on Windows) and open the file it holds.")
    with open(os.path.join(i18n.LOCALE_DIR, code + ".json"), encoding="utf-8") as fh:
        said = json.load(fh)[key].format(file="p.qorvane")
    i18n.set_language(code)
    try:
        with pytest.raises(ValueError) as err:
            P.load(str(path))
    finally:
        i18n.set_language("en")
    assert str(err.value) == said


def test_unreadable_files(tmp_path):
    with pytest.raises(OSError):
        P.load(str(tmp_path / "missing.qorvane"))
    bad = tmp_path / "latin.qorvane"
    bad.write_bytes(b'{"analysis": "static", "name": "\xe9"}')
    with pytest.raises(UnicodeDecodeError):
        P.load(str(bad))
    with pytest.raises(json.JSONDecodeError, match="line 1 column"):
        P.load(_write(tmp_path, '{"analysis": '))


def _zipped(data):
    import io
    import zipfile
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr(zipfile.ZipInfo("p.qorvane", (2026, 1, 2, 0, 0, 0)), data)
    return out.getvalue()


_RECORD = '{\n "analysis": "static",\n "name": "Plate"\n}'
_UTF16 = ("p.qorvane is UTF-16 text, which is not read as a project file: save it again as "
          "UTF-8 text in its editor and open it again.")
_AGAIN = ": save it again as UTF-8 text in its editor and open it again."


@pytest.mark.parametrize("data, kind, message", [
    (b"", ValueError, "p.qorvane is empty: it holds no project"),
    (b" \n\t\n", ValueError, "p.qorvane is empty: it holds no project"),
    (b"\x89PNG\r\n\x1a\n\x00\x00", UnicodeDecodeError,
     "p.qorvane is not a Qorvane project file: its text is not UTF-8"),
    # packed or saved as UTF-16: these said "its text is not UTF-8", UTF-16 without its mark
    # "its text is damaged at line 1 column 2"
    (__import__("gzip").compress(_RECORD.encode(), mtime=0), ValueError,
     "p.qorvane is compressed with gzip, which is not read as a project file: unpack it "
     "first (gunzip, or 7-Zip on Windows) and open the file it holds."),
    (_zipped(_RECORD.encode()), ValueError,
     "p.qorvane is a ZIP archive, which is not read as a project file: unpack it first and "
     "open the file it holds."),
    (_RECORD.encode("utf-16"), ValueError, _UTF16),
    (_RECORD.encode("utf-16-le"), ValueError, _UTF16),
    (_RECORD.encode("utf-16-be"), ValueError, _UTF16),
    # a name edited by hand and saved as Windows-1252: the place of the byte, what to do
    (_RECORD.replace("Plate", "Tr\xe4ger").encode("cp1252"), UnicodeDecodeError,
     "p.qorvane holds a character that is not UTF-8 at line 3 column 13" + _AGAIN),
    (("\ufeff" + _RECORD.replace("\n", "\r\n")).replace("Plate", "\xdcber Tr\xe4ger").encode()
     .replace("\xe4".encode(), b"\xe4"), UnicodeDecodeError,
     "p.qorvane holds a character that is not UTF-8 at line 3 column 18" + _AGAIN),
    (b"\xef\xbb\xbf{\xab", UnicodeDecodeError,
     "p.qorvane holds a character that is not UTF-8 at line 1 column 2" + _AGAIN),
    (b'{"analysis": "static",\n "name": "pl', json.JSONDecodeError,
     "p.qorvane is not a whole project file: its text breaks off at line 2 column 10"),
    (b'{"analysis": "static"]\n\n', json.JSONDecodeError,
     "p.qorvane is not a whole project file: its text is damaged at line 1 column 22"),
    # a file of another kind opened as a project: no project at all, not a damaged one
    (b"ISO-10303-21;\r\nHEADER;\r\n", json.JSONDecodeError,
     "p.qorvane is not a Qorvane project file"),
    (b"\xef\xbb\xbf  \n$MeshFormat\n2.2 0 8\n", json.JSONDecodeError,
     "p.qorvane is not a Qorvane project file"),
    (b"[1, 2", json.JSONDecodeError, "p.qorvane is not a Qorvane project file"),
], ids=["empty", "blank", "png", "gzip", "zip", "utf-16", "utf-16-le", "utf-16-be", "cp1252",
        "bom crlf cp1252", "bom cp1252", "cut", "damaged", "step", "msh", "cut list"])
def test_empty_foreign_and_cut_files_are_said_in_a_sentence(tmp_path, data, kind, message):
    path = tmp_path / "p.qorvane"
    path.write_bytes(data)
    with pytest.raises(kind) as err:
        P.load(str(path))
    assert str(err.value) == message


# Damaged or hostile files: each either loads (and then every check gives
# messages, never an exception) or is refused with a sentence.
NOT_PROJECT = "p.qorvane is not a Qorvane project file"
REFUSED = [
    ('{"analysis": "static", "dim": 4}', "p.qorvane: the dimension '4' is not 2 or 3"),
    ('{"analysis": "static", "dim": "abc"}', "p.qorvane: the dimension 'abc' is not 2 or 3"),
    ('{"analysis": "static", "dim": "2.0"}', "p.qorvane: the dimension '2.0' is not 2 or 3"),
    ('{"analysis": "static", "dim": null}', "p.qorvane: the dimension 'None' is not 2 or 3"),
    ('{"analysis": "static", "dim": []}', "p.qorvane: the dimension '[]' is not 2 or 3"),
    ('{"analysis": "static", "dim": 1e400}', "p.qorvane: the dimension 'inf' is not 2 or 3"),
    ('{"analysis": "static", "dim": NaN}', "p.qorvane: the dimension 'nan' is not 2 or 3"),
    ('{"analysis": "static", "format": "abc"}', "p.qorvane: the format 'abc' is not a whole number"),
    ('{"analysis": "static", "format": [1]}', "p.qorvane: the format '[1]' is not a whole number"),
    ('{"analysis": "static", "format": {"a": 1}}',
     "p.qorvane: the format '{'a': 1}' is not a whole number"),
    ('{"analysis": "static", "format": Infinity}', "p.qorvane: the format 'inf' is not a whole number"),
    ("[" * 100000 + "]" * 100000, NOT_PROJECT),
    ('{"analysis": "static", "thickness": ' + "7" * 5000 + "}", "p.qorvane holds a number too long to read"),
    ('{"analysis": "static", "x": ' + "[" * 100000 + "]" * 100000 + "}", NOT_PROJECT),
]


@pytest.mark.parametrize("text, message", REFUSED, ids=range(len(REFUSED)))
def test_hostile_files_refused_with_sentence(tmp_path, text, message):
    with pytest.raises(ValueError) as err:
        P.load(_write(tmp_path, text))
    assert str(err.value) == message


LOADABLE = [
    ({"geometry": 5, "material": "x", "fluid": [1], "solver": [], "body": None, "bcs": [1]}, None),
    ({"geometry": [1, 2]}, ["Add at least one shape or import a CAD file"]),
    ({"geometry": {"source": None}}, ["Add at least one shape or import a CAD file"]),
    ({"geometry": {"source": "simple", "simple": "big"}},
     ["Length (x): enter a number", "Height (y): enter a number"]),
    ({"geometry": {"source": "build", "features": "abc"}},
     ["Add at least one shape or import a CAD file"]),
    ({"geometry": {"source": "build", "features": [1, "x", None, []]}},
     ["Add at least one shape or import a CAD file"]),
    ({"geometry": {"source": "build", "features": [{"kind": "cad", "name": [1], "params": 3}]}},
     ["The imported file for '[1]' was not found: "]),
    ({"geometry": {"source": "file", "file": 12}}, ["Choose an existing Gmsh .msh file"]),
    ({"geometry": {"source": "file", "file": ["x"]}}, ["Choose an existing Gmsh .msh file"]),
    ({"geometry": {"source": "simple", "simple": {"lx": 1e999, "ly": -1e999}}},
     ["Length (x): must be finite", "Height (y): must be finite"]),
    ({"geometry": {"source": "simple", "simple": {"lx": int("9" * 4000), "ly": [[[[1]]]]}}},
     ["Length (x): must be finite", "Height (y): '[[[[1]]]]' is not a number"]),
    ({"material": {"E": {"deep": [1, 2]}, "nu": "0.3"}},
     ["Young's modulus: '{'deep': [1, 2]}' is not a number"]),
    ({"thickness": "1e99999", "material": {"E": "NaN"}},
     ["Young's modulus: must be finite", "Thickness: must be finite"]),
    ({"solver": {"contact_on": True, "contact_slave": ["a"], "contact_master": {"b": 1}}},
     ["Contact: the mesh has no boundary named '['a']'"]),
    ({"bcs": {"left": 5, "right": [1]}},
     ["Loads and supports refer to boundaries that the current mesh does not have: "
      "left, right (open the Loads and supports step to review)"]),
    ({"geometry": {"simple": {"lx": "x" * 10000}}}, None),
]


@pytest.mark.parametrize("extra, messages", LOADABLE, ids=range(len(LOADABLE)))
def test_hostile_files_give_messages(tmp_path, extra, messages):
    rec = {"analysis": "static"}
    rec.update(extra)
    for analysis in ANALYSES:
        rec["analysis"] = analysis
        q = P.load(_write(tmp_path, rec))
        for sets in (None, [], ["left"], {"a", "b"}):
            out = P.check(q, sets)
            assert all(isinstance(m, str) for m in out)
    rec["analysis"] = "static"
    q = P.load(_write(tmp_path, rec))
    if messages is not None:
        assert P.check(q, ["a"]) == messages


# --- number fields -----------------------------------------------------------

@pytest.mark.parametrize("value, flags, result, message", [
    (None, {}, None, "L: enter a number"),
    ("", {}, None, "L: enter a number"),
    (" \t\u3000 ", {}, None, "L: enter a number"),
    (None, {"allow_blank": True}, None, None),
    ("  ", {"allow_blank": True}, None, None),
    ("abc", {"allow_blank": True}, None, "L: 'abc' is not a number"),
    ("  3.5 ", {}, 3.5, None),
    (" 3,5 ", {}, None, "L: ' 3,5 ' is not a number"),
    ("1_000", {}, 1000.0, None),
    ("1e1_0", {}, 1e10, None),
    # the field's rule (units.read_number): float() reads these, a field does not
    ("\uff11\uff12", {}, None, "L: '\uff11\uff12' is not a number"),
    ("1__000", {}, None, "L: '1__000' is not a number"),
    ("_1000", {}, None, "L: '_1000' is not a number"),
    ("1000_", {}, None, "L: '1000_' is not a number"),
    ("1_.5", {}, None, "L: '1_.5' is not a number"),
    ("0x10", {}, None, "L: '0x10' is not a number"),
    ("1 000", {}, None, "L: '1 000' is not a number"),
    ("5 mm", {}, None, "L: '5 mm' is not a number"),
    (".5", {}, 0.5, None),
    ("5.", {}, 5.0, None),
    ("1e3", {}, 1000.0, None),
    ("1E-3", {}, 0.001, None),
    ("+2", {}, 2.0, None),
    ("\u0661\u0662", {}, None, "L: '\u0661\u0662' is not a number"),
    ("inf", {}, None, "L: must be finite"),
    ("-Infinity", {"positive": True}, None, "L: must be finite"),
    ("NAN", {}, None, "L: must be finite"),
    ("1e999", {"positive": True}, None, "L: must be finite"),
    (float("nan"), {}, None, "L: must be finite"),
    (10 ** 400, {}, None, "L: must be finite"),
    (0, {"positive": True}, None, "L: must be greater than zero"),
    ("-0", {"positive": True}, None, "L: must be greater than zero"),
    (-0.0, {"positive": True}, None, "L: must be greater than zero"),
    (-2, {"positive": True}, None, "L: must be greater than zero"),
    ("1e-300", {"positive": True}, 1e-300, None),
    (0, {}, 0.0, None),
    (-2, {}, -2.0, None),
    (2, {}, 2.0, None),
    (True, {}, 1.0, None),
    (False, {"positive": True}, None, "L: must be greater than zero"),
    ([1], {}, None, "L: '[1]' is not a number"),
    ({"a": 1}, {}, None, "L: '{'a': 1}' is not a number"),
    # what code puts into a record, as save writes it ("'3' is not a number" before)
    (np.array(3), {}, 3.0, None),
    (np.array(" 4 "), {}, 4.0, None),
    (np.ma.masked_array(2.5, mask=False), {}, 2.5, None),
    (np.ma.masked_array(2.5, mask=True), {}, None, "L: '--' is not a number"),
    (np.array([3.0]), {}, None, "L: '[3.]' is not a number"),
    # a blank text held so is blank, as the file has it ("'' is not a number" before)
    (np.array(""), {"allow_blank": True}, None, None),
    (np.array("  "), {}, None, "L: enter a number"),
    (Decimal("-2.5"), {}, -2.5, None),
    (Decimal("sNaN"), {}, None, "L: must be finite"),
    (Decimal("0"), {"positive": True}, None, "L: must be greater than zero"),
    # NumPy's truth values as Python's, as save writes them ("'True' is not a number" before)
    (np.True_, {}, 1.0, None),
    (np.array(False), {"positive": True}, None, "L: must be greater than zero"),
])
def test_num(value, flags, result, message):
    problems = ["earlier"]
    got = P.num(value, "L", problems, **flags)
    assert got == result and (got is None or type(got) is float)
    assert problems == ["earlier"] + ([message] if message else [])


def test_num_by_keyword_and_translation(monkeypatch):
    monkeypatch.setattr(i18n, "_catalogue", {"Width": "Breite",
                                             "{name}: '{value}' is not a number":
                                             "{name}: '{value}' ist keine Zahl"})
    problems = []
    assert P.num(value="x{0}", name="Width", problems=problems, positive=True) is None
    assert problems == ["Breite: 'x{0}' ist keine Zahl"]


# --- project checks ------------------------------------------------------------

def _project(analysis="static", dim=2, blank=False, **changes):
    """A default project with changes given as "section__key"=value ("_del" removes)."""
    p = P.new_project(analysis, dim, blank)
    for path, value in changes.items():
        keys = path.split("__")
        target = p
        for k in keys[:-1]:
            target = target[k]
        if value == "_del":
            target.pop(keys[-1], None)
        else:
            target[keys[-1]] = value
    return p


def _ply(**changes):
    rec = _library("solid", PLY)
    rec.update(changes)
    return rec


def enter(label):
    return f"{label}: enter a number"


def gt0(label):
    return f"{label}: must be greater than zero"


def _cad(name, file, kind="cad", **extra):
    f = {"kind": kind, "name": name, "params": {"file": file}}
    f.update(extra)
    return f


GEOMETRY_CASES = [
    ({"geometry__simple": {"lx": 0, "ly": 0.2, "lz": ""}}, 2, [gt0("Length (x)")]),
    ({"geometry__simple": {"lx": 1.0, "ly": 0.2}}, 3, [enter("Depth (z)")]),
    ({"geometry__simple": {"lx": " 2.5 ", "ly": "0.2", "lz": 1}}, 3, []),
    ({"geometry__simple": {"lx": "2,5", "ly": 0.2}}, 2, ["Length (x): '2,5' is not a number"]),
    ({"geometry__simple": {"lx": None, "ly": -1, "lz": "inf"}}, 3,
     [enter("Length (x)"), gt0("Height (y)"), "Depth (z): must be finite"]),
    ({"geometry__source": "build"}, 2, ["Add at least one shape or import a CAD file"]),
    ({"geometry__source": "build",
      "geometry__features": [{"kind": "box", "op": "cut"}, {"kind": "box", "op": "new"}]}, 3,
     ["Add at least one shape or import a CAD file"]),
    ({"geometry__source": "build",
      "geometry__features": [{"kind": "box", "op": "cut"}, {"kind": "box", "suppressed": True}]},
     3, []),
    ({"geometry__source": "build",
      "geometry__features": [{"kind": "box"}, _cad("Part A", "/no/such/a.step"),
                             {"kind": "box", "params": {"file": "/no/such"}},
                             _cad("Scan", "/no/such/b.stl", "stl", op="cut"),
                             {"kind": "cad", "name": "Bare", "params": {}}]}, 3,
     ["The imported file for 'Part A' was not found: /no/such/a.step",
      "The imported file for 'Scan' was not found: /no/such/b.stl",
      "The imported file for 'Bare' was not found: "]),
    ({"geometry__source": "build", "geometry__features": [{"kind": "box"}],
      "geometry__extrude": {"on": True, "depth": ""}}, 3, [enter("Extrusion depth")]),
    ({"geometry__source": "build", "geometry__features": [{"kind": "box"}],
      "geometry__extrude": {"on": True, "depth": 0}}, 3, [gt0("Extrusion depth")]),
    ({"geometry__source": "build", "geometry__features": [{"kind": "box"}],
      "geometry__extrude": {"on": False, "depth": ""}}, 3, []),
    ({"geometry__source": "build", "geometry__features": [{"kind": "rectangle"}],
      "geometry__extrude": {"on": True, "depth": ""}}, 2, []),
    ({"geometry__source": "build", "geometry__features": [{"kind": "box"}],
      "geometry__extrude": "_del"}, 3, []),
    ({"geometry__source": "file"}, 3, ["Choose an existing Gmsh .msh file"]),
    ({"geometry__source": "file", "geometry__file": "_del"}, 3,
     ["Choose an existing Gmsh .msh file"]),
    ({"geometry__source": "other", "geometry__simple": {}}, 3, []),
]


@pytest.mark.parametrize("changes, dim, expected", GEOMETRY_CASES, ids=range(len(GEOMETRY_CASES)))
def test_geometry_stage(changes, dim, expected):
    p = _project("static", dim, **changes)
    before = copy.deepcopy(p)
    assert P.check_steps(p) == [("geometry", m) for m in expected]
    assert p == before


def test_geometry_files_on_disk(tmp_path):
    part = tmp_path / "part.weird"
    part.write_text("x")
    p = _project("static", 3, geometry__source="build",
                 geometry__features=[_cad("A", str(part)), _cad("B", str(tmp_path), "stl")])
    assert P.check(p) == [f"The imported file for 'B' was not found: {tmp_path}"]
    assert P.check(_project(geometry__source="file", geometry__file=str(part))) == []
    assert P.check(_project(geometry__source="file", geometry__file=str(tmp_path))) == \
        ["Choose an existing Gmsh .msh file"]


@pytest.mark.parametrize("sets, expected", [
    (None, []),
    (["a", "b"], ["c", "e"]),
    ({"b", "x"}, ["c", "e"]),
    ([], ["c", "b", "e"]),
    (("c", "b", "e"), []),
])
def test_loads_stage(sets, expected):
    p = _project(bcs={"c": {"type": "fixed"}, "b": {"type": "free"}, "e": {"type": "force"}})
    msgs = [("loads", "Loads and supports refer to boundaries that the current mesh does not "
             "have: " + ", ".join(expected) + " (open the Loads and supports step to review)")]
    assert P.check_steps(p, sets) == (msgs if expected else [])
    assert P.check_steps(_project(), []) == []


def _foreign(name, kind, analysis, choices):
    return ("loads", f"The condition on '{name}' is of the type '{kind}', which the analysis "
            f"'{P.ANALYSIS_LABEL[analysis]}' does not apply: choose one of {choices} (Loads and "
            "supports)")


_STRUCTURAL = "free, fixed, displacement, force, traction, pressure"


@pytest.mark.parametrize("analysis, bcs, expected", [
    # a run passed over these: a static study with a temperature on a face solved as if it
    # had none, a thermal one took a support for nothing
    ("static", {"a": {"type": "fixed"}, "b": {"type": "temperature", "t": "100"}},
     [_foreign("b", "temperature", "static", _STRUCTURAL)]),
    ("thermal", {"a": {"type": "temperature", "t": "1"}, "b": {"type": "fixed"}},
     [_foreign("b", "fixed", "thermal", "insulated, temperature, heat_flux, convection")]),
    ("cfd", {"a": {"type": "inlet"}, "b": {"type": "convection"}},
     [_foreign("b", "convection", "cfd", "wall, inlet, outlet, symmetry")]),
    ("static", {"a": {"type": "fixed"}, "b": {"type": "Force"}, "c": {"type": 3}},
     [_foreign("b", "Force", "static", _STRUCTURAL), _foreign("c", "3", "static", _STRUCTURAL)]),
    # a record without a type is the analysis's default condition; one that is no record
    # is the damage the run reports
    ("thermal", {"a": {"type": "temperature"}, "b": {}, "c": [1]}, []),
    # a modal run leaves the loads of the structural kinds out by design
    ("modal", {"a": {"type": "fixed"}, "b": {"type": "force"}}, []),
    ("plastic", {"a": {"type": "fixed"}, "b": {"type": "pressure"}}, []),
])
def test_a_condition_of_a_type_the_analysis_does_not_apply_is_refused(analysis, bcs, expected):
    p = _project(analysis, 3, bcs=bcs)
    assert [m for m in P.check_steps(p) if m[0] == "loads"] == expected


MATERIAL_CASES = [
    # dynamics: rules 1-5
    ("dynamics", {"material__nu": 0.5}, ["Poisson's ratio: must be between -1 and 0.5"]),
    ("dynamics", {"material__nu": -1}, ["Poisson's ratio: must be between -1 and 0.5"]),
    ("dynamics", {"material__nu": 0.4999}, []),
    ("dynamics", {"material__nu": "-0.999"}, []),
    ("dynamics", {"material__nu": ""}, [enter("Poisson's ratio")]),
    ("dynamics", {"solver__dyn_frames": 2000}, []),
    ("dynamics", {"solver__dyn_frames": 2000.0}, []),
    ("dynamics", {"solver__dyn_frames": 2001}, ["Frames: enter a whole number from 1 to 2000"]),
    ("dynamics", {"solver__dyn_frames": 60.5}, ["Frames: enter a whole number from 1 to 2000"]),
    ("dynamics", {"solver__dyn_frames": 0}, [gt0("Frames")]),
    ("dynamics", {"solver__dyn_frames": -3}, [gt0("Frames")]),
    ("dynamics", {"material": _ply()},
     [enter("Young's modulus"), enter("Poisson's ratio")]),
    ("dynamics", {"material__E": "_del", "material__density": 0, "solver__dyn_duration": ""},
     [enter("Young's modulus"), gt0("Density"), enter("Duration")]),
    # the run read these with float(): 'could not convert string to float', or a TypeError
    # with its traceback for a list or a record in a body's start or material
    ("dynamics", {"solver__dyn_friction": "high", "solver__dyn_damping": "1e999",
                  "solver__dyn_ground_level": [0]},
     ["Friction coefficient: 'high' is not a number", "Contact damping ratio: must be finite",
      "Floor level (z in 3D, y in 2D): '[0]' is not a number"]),
    # none, zero and an empty text are 0 in the run; text of blanks goes through float()
    ("dynamics", {"solver__dyn_friction": None, "solver__dyn_damping": " ",
                  "solver__dyn_ground_level": "x", "solver__dyn_ground": False},
     ["Contact damping ratio: enter a number"]),
    ("dynamics", {"dyn_bodies": {"ball": {"vx": "fast", "vy": [1], "vz": None, "spin": "nan",
                                          "material": ["Steel"]},
                                 "plate": {"vx": " ", "vy": 2, "vz": "", "spin": 0,
                                           "material": 12}, "other": "x"}},
     ["Velocity x of body 'ball': 'fast' is not a number",
      "Velocity y of body 'ball': '[1]' is not a number",
      "Spin (about z) of body 'ball': must be finite",
      "the entry 'dyn_bodies.ball.material' is not text",
      "Velocity x of body 'plate': enter a number"]),
    # as the saved file has them (a list): the check said ready, the run ended in NumPy's
    # "truth value of an array ... is ambiguous"
    ("dynamics", {"dyn_bodies": {"ball": {"material": np.array(["Steel", "Steel"])},
                                 "plate": {"material": ("Steel",)}}},
     ["the entry 'dyn_bodies.ball.material' is not text",
      "the entry 'dyn_bodies.plate.material' is not text"]),
    # texts in an array compared with "" are an array: its truth value was NumPy's error
    ("dynamics", {"dyn_bodies": {"ball": {"spin": np.array(["1", "2"]), "vx": np.array("")}}},
     ["Spin (about z) of body 'ball': '['1' '2']' is not a number"]),
    # plastic
    ("plastic", {"material": _ply()},
     ["Plastic deformation, fatigue and creep need an isotropic metal; the material is a "
      "composite ply", enter("Yield strength")]),
    ("plastic", {"material": _ply(), "solver__inelastic": "fatigue"},
     ["Plastic deformation, fatigue and creep need an isotropic metal; the material is a "
      "composite ply", enter("Tensile strength"), enter("Yield strength")]),
    ("plastic", {"material": _ply(G12=0), "solver__inelastic": "creep"},
     ["Plastic deformation, fatigue and creep need an isotropic metal; the material is a "
      "composite ply", gt0("In-plane shear modulus G12")]),
    ("plastic", {"material__hardening": None}, []),
    ("plastic", {"material__hardening": " "}, []),
    ("plastic", {"material__hardening": 0}, []),
    ("plastic", {"material__hardening": -5}, ["Hardening modulus: must be zero or more"]),
    ("plastic", {"solver__load_steps": 1000}, []),
    ("plastic", {"solver__load_steps": 1001}, ["Load steps: enter a whole number from 1 to 1000"]),
    ("plastic", {"solver__load_steps": 2.5}, ["Load steps: enter a whole number from 1 to 1000"]),
    ("plastic", {"solver__load_steps": 0}, [gt0("Load steps")]),
    ("plastic", {"solver__inelastic": "_del", "material__yield_stress": 0},
     [gt0("Yield strength")]),
    ("plastic", {"solver__inelastic": "other", "material__yield_stress": 0}, []),
    ("plastic", {"solver__inelastic": "fatigue", "material__ultimate": "", "material__E": 0},
     [enter("Tensile strength"), gt0("Young's modulus")]),
    # structural
    ("static", {"material__E1": ""}, []),
    ("static", {"material__E1": 0},
     [gt0("Modulus along the fibres E1"), enter("Modulus across the fibres E2"),
      enter("In-plane shear modulus G12"), enter("Poisson's ratio nu12")]),
    ("static", {"material": _ply(nu12=-7.0), "material_angle": -400.0}, []),
    ("static", {"material": _ply(), "material_angle": None}, [enter("Fibre angle")]),
    ("static", {"material": _ply(), "material_angle": "_del"}, []),
    ("static", {"material": _ply(), "body__thermal_on": True}, []),
    ("static", {"body__thermal_on": True, "material__thermal_expansion": None},
     [enter("Thermal expansion coefficient")]),
    ("buckling", {"body__thermal_on": True, "material__thermal_expansion": -1e-6}, []),
    # the fatigue run is a linear static one, which reads it; the elastoplastic one does not
    ("plastic", {"solver__inelastic": "fatigue", "body__thermal_on": True,
                 "material__thermal_expansion": None}, [enter("Thermal expansion coefficient")]),
    ("plastic", {"body__thermal_on": True, "material__thermal_expansion": None}, []),
    ("modal", {"body__thermal_on": True, "material__thermal_expansion": None}, []),
    ("modal", {"material__density": None, "material__nu": 0.5},
     ["Poisson's ratio: must be between -1 and 0.5", enter("Density")]),
    ("transient", {"material": _ply(density=0)}, [gt0("Density")]),
    ("buckling", {"material__density": None}, []),
    # thermal
    ("thermal", {"material__E": None, "material__density": None}, []),
    ("thermal", {"material": _ply()}, [enter("Thermal conductivity")]),
    ("thermal", {"material__conductivity": 0}, [gt0("Thermal conductivity")]),
    # flow
    ("cfd", {"fluid__conductivity": None, "fluid__expansion": None, "body__gravity_on": True}, []),
    ("cfd", {"fluid__density": 0, "fluid__viscosity": "x"},
     [gt0("Fluid density"), "Fluid viscosity: 'x' is not a number"]),
    ("cfd", {"solver__energy": True, "fluid__conductivity": None, "fluid__specific_heat": 0,
             "fluid__expansion": None},
     [enter("Fluid thermal conductivity"), gt0("Fluid specific heat")]),
    ("cfd", {"solver__energy": True, "body__gravity_on": True, "fluid__expansion": None},
     [enter("Expansion coefficient")]),
    ("cfd", {"solver__energy": True, "body__gravity_on": True, "fluid__expansion": -0.1}, []),
    ("foo", {"material": {}, "fluid": {}}, []),
]


@pytest.mark.parametrize("analysis, changes, expected", MATERIAL_CASES,
                         ids=range(len(MATERIAL_CASES)))
def test_material_stage(analysis, changes, expected):
    p = _project(analysis, 3, **changes)
    assert [m for s, m in P.check_steps(p) if s == "material"] == expected


def test_material_stage_twins_in_analysis_stage():
    p = _project("plastic", 3, material__hardening=-5, solver__load_steps=2.5)
    assert P.check_steps(p) == [
        ("material", "Hardening modulus: must be zero or more"),
        ("material", "Load steps: enter a whole number from 1 to 1000"),
        ("analysis", "Hardening modulus: must be zero or more"),
        ("analysis", "Load steps: enter a whole number from 1 to 1000"),
    ]


def test_a_solve_refuses_with_each_sentence_once():
    # the window's warning and a study's refusal said "Load steps: ..." twice
    p = _project("plastic", 3, material__hardening=-5, solver__load_steps=2.5)
    from qorvane.gui import runner

    assert runner.solve_problems(p) == ["Hardening modulus: must be zero or more",
                                        "Load steps: enter a whole number from 1 to 1000",
                                        "Add at least one support (fixed or prescribed "
                                        "displacement); otherwise the body is free to move "
                                        "and the solution is undefined"]


def _warm(**changes):
    return dict({"body__thermal_on": True, "body__temperature": 120.0}, **changes)


_NOT_IN = "thermal strain is available in linear static and buckling analyses, not in "


@pytest.mark.parametrize("analysis, changes, refused", [
    ("static", _warm(solver__large_deflection=True), "large-deformation analysis"),
    ("static", _warm(solver__plastic=True, solver__large_deflection=True), "plastic analysis"),
    ("static", _warm(solver__contact_on=True), "contact analysis"),
    ("static", _warm(solver__large_deflection=True, material=_ply()),
     "large-deformation analysis"),
    ("static", _warm(solver__large_deflection=True, body__temperature=math.nan),
     "large-deformation analysis"),
    ("static", _warm(), None),
    ("buckling", _warm(solver__large_deflection=True), None),
    ("static", _warm(solver__large_deflection=True, material__thermal_expansion=0.0), None),
    ("static", _warm(solver__large_deflection=True, body__temperature=20.0), None),
    ("static", _warm(solver__large_deflection=True, body__thermal_on=False), None),
    ("static", _warm(solver__large_deflection=True, material__thermal_expansion=""), None),
    # the runs of these analyses left the temperature out: solved without it, unsaid
    ("plastic", _warm(), "plastic analysis"),
    ("plastic", _warm(solver__inelastic="creep"), "creep analysis"),
    ("transient", _warm(), "transient analysis"),
    ("plastic", _warm(body__temperature=20.0), None),
    ("plastic", _warm(solver__inelastic="fatigue"), None),
    ("modal", _warm(), None),
])
def test_a_thermal_strain_the_run_refuses_is_found_before_the_solve(analysis, changes, refused):
    # the large-deflection, plastic and contact runs refused it only when solving
    found = [m for m in P.solve_problems(_project(analysis, 2, **changes))
             if m.startswith("thermal strain")]
    assert found == ([_NOT_IN + refused] if refused else [])


def test_a_thermal_strain_refused_in_a_static_study_with_the_plastic_switch_is_refused_opened(
        tmp_path):
    """Saved and opened, the study is a plastic analysis, whose run does not apply the
    temperature: it is refused as before the save, not solved without it."""
    p = _project("static", 2, **_warm(solver__plastic=True))
    path = str(tmp_path / "warm.qorvane")
    P.save(p, path)
    opened = P.load(path)
    assert opened["analysis"] == "plastic"
    for q in (p, opened):
        assert [m for m in P.solve_problems(q) if m.startswith("thermal strain")] == [
            _NOT_IN + "plastic analysis"]


@pytest.mark.parametrize("analysis, section", [
    ("static", "material"), ("static", "solver"), ("static", "body"), ("thermal", "solver"),
    ("cfd", "fluid"), ("dynamics", "material"),
])
def test_missing_section_is_an_error(analysis, section):
    p = _project(analysis, 3)
    del p[section]
    with pytest.raises(KeyError):
        P.check_steps(p)


RELAXATION = ("Velocity relaxation: enter a number above 0 and at most 1, or leave it blank "
              "for the adaptive relaxation")
ANALYSIS_CASES = [
    ("modal", 2, {"thickness": ""}, [enter("Thickness")]),
    # a number of modes below 1 ended the run with IndexError or OverflowError
    ("modal", 3, {"solver__modes": 0}, ["Number of modes: must be 1 or more"]),
    ("modal", 3, {"solver__modes": 0.5}, ["Number of modes: must be 1 or more"]),
    ("buckling", 3, {"solver__modes": -1}, ["Number of modes: must be 1 or more"]),
    ("buckling", 3, {"solver__modes": "abc"}, ["Number of modes: 'abc' is not a number"]),
    # an OverflowError 'int too big to convert' out of the solver
    ("buckling", 3, {"solver__modes": 2 ** 70}, ["Number of modes: must be at most 4294967295"]),
    ("modal", 3, {"solver__modes": 4294967295}, []),
    ("modal", 3, {"solver__modes": ""}, [enter("Number of modes")]),
    ("modal", 3, {"solver__modes": 2.5}, []),
    ("buckling", 3, {"solver__modes": "_del"}, []),
    ("static", 3, {"solver__modes": 0}, []),
    ("buckling", 2, {"thickness": 0}, [gt0("Thickness")]),
    ("dynamics", 2, {"thickness": None}, [enter("Thickness")]),
    ("thermal", 3, {"thickness": None}, []),
    ("cfd", 2, {"thickness": None}, []),
    ("cfd", 2, {"solver__t_dt": None, "solver__contact_on": True}, []),
    ("modal", 2, {"solver__contact_on": True, "solver__t_dt": None}, []),
    ("transient", 3, {"solver__t_steps": 1.5},
     ["Number of steps: enter a whole number from 1 to 1000000"]),
    ("transient", 3, {"solver__t_steps": 0}, [gt0("Number of steps")]),
    ("transient", 3, {"solver__t_steps": -3}, [gt0("Number of steps")]),
    ("transient", 3, {"solver__t_steps": 1}, []),
    ("transient", 3, {"solver__t_steps": "1e6"}, []),
    ("transient", 3, {"solver__t_steps": 1000001},
     ["Number of steps: enter a whole number from 1 to 1000000"]),
    ("transient", 3, {"solver__rayleigh_a": "", "solver__rayleigh_b": None}, []),
    ("transient", 3, {"solver__rayleigh_a": -1, "solver__rayleigh_b": -2, "solver__t_dt": 0},
     [gt0("Time step"), "Mass damping coefficient: must be zero or more",
      "Stiffness damping coefficient: must be zero or more"]),
    ("transient", 3, {"solver__load_history": "_del", "solver__load_time": ""}, []),
    ("transient", 3, {"solver__load_history": "ramp", "solver__load_time": ""},
     [enter("Ramp time or sine period")]),
    ("transient", 3, {"solver__load_history": "sine", "solver__load_time": 0},
     [gt0("Ramp time or sine period")]),
    ("transient", 3, {"solver__load_history": "odd", "solver__load_time": None},
     [enter("Ramp time or sine period")]),
    ("transient", 3, {"solver__load_history": None, "solver__load_time": None},
     [enter("Ramp time or sine period")]),
    ("plastic", 3, {"solver__inelastic": "_del", "material__hardening": -1},
     ["Hardening modulus: must be zero or more"]),
    ("plastic", 3, {"solver__inelastic": "unknown", "solver__load_steps": 0}, []),
    ("plastic", 3, {"solver__inelastic": "fatigue", "solver__fatigue_ratio": 1,
                    "solver__fatigue_factor": 1}, []),
    ("plastic", 3, {"solver__inelastic": "fatigue", "solver__fatigue_ratio": -1,
                    "solver__fatigue_cycles": 0.5}, []),
    ("plastic", 3, {"solver__inelastic": "fatigue", "solver__fatigue_ratio": 1.0001,
                    "solver__fatigue_cycles": 0, "solver__fatigue_factor": 1.2},
     ["Load ratio R: must be at most 1", gt0("Design life"),
      "Strength factor: must be from 0 to 1"]),
    ("plastic", 3, {"solver__inelastic": "fatigue", "solver__fatigue_factor": 0,
                    "solver__fatigue_ratio": ""},
     [enter("Load ratio R"), gt0("Strength factor")]),
    ("plastic", 3, {"solver__inelastic": "creep", "solver__creep_A": 1e-30,
                    "solver__creep_n": 1, "solver__creep_m": 0, "solver__creep_steps": 200}, []),
    ("plastic", 3, {"solver__inelastic": "creep", "solver__creep_A": 1e-30,
                    "solver__creep_m": -0.999}, []),
    ("plastic", 3, {"solver__inelastic": "creep"}, [enter("Creep coefficient A")]),
    ("plastic", 3, {"solver__inelastic": "creep", "solver__creep_A": 1e-30,
                    "solver__creep_n": 0.99, "solver__creep_m": -1, "solver__creep_time": 0,
                    "solver__creep_steps": 200.5},
     ["Creep exponent n: must be 1 or more", "Time exponent m: must be above -1 and at most 0",
      gt0("Creep time"), "Steps per decade of time: enter a whole number from 1 to 200"]),
    ("plastic", 3, {"solver__inelastic": "creep", "solver__creep_A": 1e-30,
                    "solver__creep_n": "", "solver__creep_m": 0.01},
     [enter("Creep exponent n"), "Time exponent m: must be above -1 and at most 0"]),
    ("plastic", 3, {"solver__inelastic": "creep", "solver__creep_A": 1e-30,
                    "solver__creep_m": None}, [enter("Time exponent m")]),
    # the flow solver's range, refused once its process had started; blank: adaptive
    ("cfd", 2, {"solver__alpha_u": 1.5}, [RELAXATION]),
    ("cfd", 3, {"solver__alpha_u": 0}, [RELAXATION]),
    ("cfd", 2, {"solver__alpha_u": "x"}, ["Velocity relaxation: 'x' is not a number"]),
    ("cfd", 3, {"solver__alpha_u": 1}, []),
    ("cfd", 2, {"solver__alpha_u": " "}, []),
    # another analysis does not read it
    ("thermal", 2, {"solver__alpha_u": 1.5}, []),
]


@pytest.mark.parametrize("analysis, dim, changes, expected", ANALYSIS_CASES,
                         ids=range(len(ANALYSIS_CASES)))
def test_analysis_stage(analysis, dim, changes, expected):
    p = _project(analysis, dim, **changes)
    assert [m for s, m in P.check_steps(p) if s == "analysis"] == expected


LINEAR = ("Contact is solved with linear elastic material and small displacements; switch the "
          "material behaviour to linear elastic")
CONTACT_CASES = [
    ({}, None, ["Contact: choose both contact faces"]),
    ({"solver__contact_slave": "a", "solver__contact_master": None}, ["a"],
     ["Contact: choose both contact faces"]),
    ({"solver__contact_slave": "a", "solver__contact_master": "a"}, [],
     ["Contact: the two contact faces must be different"]),
    ({"solver__contact_slave": "a", "solver__contact_master": "b"}, None, []),
    ({"solver__contact_slave": "a", "solver__contact_master": "b"}, ["a", "b"], []),
    ({"solver__contact_slave": "a", "solver__contact_master": "b"}, [],
     ["Contact: the mesh has no boundary named 'a'"]),
    ({"solver__contact_slave": "a", "solver__contact_master": "b"}, ["a"],
     ["Contact: the mesh has no boundary named 'b'"]),
    ({"solver__contact_adjust": "", "solver__friction": None}, None,
     ["Contact: choose both contact faces"]),
    ({"solver__contact_adjust": -1, "solver__friction": -0.1, "solver__plastic": True,
      "solver__large_deflection": True}, None,
     ["Contact: choose both contact faces", "Close gaps up to: must be zero or more",
      "Friction coefficient: must be zero or more", LINEAR]),
    ({"solver__contact_slave": "a", "solver__contact_master": "b",
      "solver__large_deflection": 1}, None, [LINEAR]),
]


@pytest.mark.parametrize("changes, sets, expected", CONTACT_CASES, ids=range(len(CONTACT_CASES)))
def test_contact_rules(changes, sets, expected):
    p = _project("static", 3, solver__contact_on=True, **changes)
    assert [m for s, m in P.check_steps(p, sets) if s == "analysis"] == expected
    for other in ("transient", "plastic", "modal"):
        q = _project(other, 3, solver__contact_on=True, **changes)
        q["solver"]["inelastic"] = "none"
        q["solver"]["plastic"] = False
        assert [m for s, m in P.check_steps(q, sets) if s == "analysis"] == []


def test_stages_in_order_and_check():
    p = _project("transient", 2, geometry__simple={"lx": 0, "ly": 1},
                 material__density=None, thickness="", solver__t_dt=-1,
                 bcs={"gone": {"type": "fixed"}})
    expected = [
        ("geometry", gt0("Length (x)")),
        ("material", enter("Density")),
        ("analysis", enter("Thickness")),
        ("analysis", gt0("Time step")),
        ("loads", "Loads and supports refer to boundaries that the current mesh does not have: "
                  "gone (open the Loads and supports step to review)"),
    ]
    before = copy.deepcopy(p)
    assert P.check_steps(p, sets=["left"]) == expected
    assert P.check(p, sets=["left"]) == [m for _s, m in expected]
    assert P.check_steps(p) == expected[:-1]
    assert p == before
    assert P.check(P.new_project("cfd", 3)) == [] and P.check_steps(P.new_project()) == []


def test_check_messages_translated(monkeypatch):
    monkeypatch.setattr(i18n, "_catalogue", {
        "Thickness": "Epaisseur", "{name}: enter a number": "{name} : entrez un nombre",
        "{what}: must be zero or more": "{what} : zero ou plus",
        "Mass damping coefficient": "Amortissement de masse",
        "Add at least one shape or import a CAD file": "Ajoutez une forme"})
    p = _project("transient", 2, blank=True, thickness=None, solver__rayleigh_a=-1)
    assert P.check(p) == ["Ajoutez une forme", "Epaisseur : entrez un nombre",
                          "Amortissement de masse : zero ou plus"]


_HOSTILE = [None, True, 0, -1, 3, 1e308, float("inf"), float("nan"), "", " ", "abc", "1e999",
            [], [1], [[[]]], {}, {"a": 1}, 10 ** 500, "static", "build", "file", "simple",
            [{"kind": "cad"}], [{"op": "add"}], [None], {"on": True}]


def _key_paths(d, pre=()):
    for k, v in d.items():
        yield pre + (k,)
        if isinstance(v, dict):
            yield from _key_paths(v, pre + (k,))


def test_damaged_files_never_crash_the_checks(tmp_path):
    import random
    rng = random.Random(20261221)
    path = str(tmp_path / "f.qorvane")
    loaded = 0
    for _ in range(300):
        p = P.new_project(rng.choice(ANALYSES), rng.choice([2, 3]), rng.random() < 0.3)
        keys = list(_key_paths(p))
        for _ in range(rng.randint(1, 6)):
            where = rng.choice(keys)
            target = p
            try:
                for k in where[:-1]:
                    target = target[k]
                if rng.random() < 0.15:
                    del target[where[-1]]
                else:
                    target[where[-1]] = copy.deepcopy(rng.choice(_HOSTILE))
            except (KeyError, TypeError):
                pass
        P.save(p, path)
        try:
            q = P.load(path)
        except ValueError as err:
            assert str(err) in ("f.qorvane is not a Qorvane project file",) or \
                str(err).startswith(("unknown analysis type '", "f.qorvane: the "))
            continue
        loaded += 1
        for sets in (None, [], ["inlet"]):
            assert all(isinstance(m, str) for m in P.check(q, sets))
    assert loaded > 200


def test_a_pipe_or_device_is_refused(tmp_path):
    fifo = tmp_path / "p.qorvane"
    os.mkfifo(fifo)
    for path in (fifo, "/dev/zero"):
        with pytest.raises(OSError, match="is not a regular file"):
            P.load(str(path))


# --- a project saved from an example by another installation of the program -------------------

def _example_saved_elsewhere(tmp_path, part):
    """The STEP cantilever example as a program installed elsewhere saved it (format 2,
    its part named by that installation's path ``part``), a drawing of its own beside."""
    from qorvane.gui import templates
    p = templates.step_beam_3d()
    p["format"] = 2
    p["geometry"]["features"][0]["params"]["file"] = part
    p["drawing"] = {"sheets": [{"name": "Sheet 1", "size": "A3"}]}
    path = tmp_path / "saved.qorvane"
    path.write_text(json.dumps(p))
    return str(path), p


@pytest.mark.parametrize("part", [
    "/opt/qorvane-0.9/lib/python3/site-packages/qorvane/examples/cad/beam_mm.step",
    "/home/u/.local/lib/python3.11/site-packages/qorvane/examples/cad/../cad/beam_mm.step",
])
def test_an_example_saved_by_another_installation_opens_with_this_ones_part(tmp_path, part):
    from qorvane import geostore
    from qorvane.study import Study

    path, written = _example_saved_elsewhere(tmp_path, part)
    p = P.load(path)
    own = os.path.join(os.path.dirname(geostore.__file__), "examples", "cad", "beam_mm.step")
    (f,) = p["geometry"]["features"]
    assert f["params"]["file"] == own
    # nothing else it holds is lost: materials, loads, mesh settings, the drawing
    for key in ("material", "bcs", "drawing", "name", "analysis"):
        assert p[key] == written[key]
    assert {k: v for k, v in f["params"].items() if k != "file"} == {
        k: v for k, v in written["geometry"]["features"][0]["params"].items() if k != "file"}
    assert all(p["mesh"][k] == v for k, v in written["mesh"].items())
    s = Study.from_project(p)
    assert s.project["geometry"]["features"][0]["params"]["file"] == own


@pytest.mark.parametrize("part", [
    "/home/u/qorvane/examples/cad/secret.step",      # no part of this program's examples
    "/home/u/work/examples/cad/beam_mm.step",         # not an examples folder of the program
    "qorvane/examples/cad/beam_mm.step",              # below the project's folder
])
def test_a_part_that_is_no_example_of_the_program_is_still_refused(tmp_path, part):
    path, _ = _example_saved_elsewhere(tmp_path, part)
    with pytest.raises(ValueError, match="the referenced part"):
        P.load(path)
