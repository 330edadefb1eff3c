"""The example registry and the example projects."""

import copy
import json
import os
import stat

import pytest

from qorvane import didari, geometry
from qorvane.gui import project, templates as T
from qorvane.gui.project import FLUIDS, SOLIDS, new_project

BUILDERS = [row[2] for row in T.TEMPLATES]
ALU = "Aluminium alloy 6061-T6"


def same(a, b):
    """Equal as a project file would store them: key order and 0 against 0.0 count."""
    return json.dumps(a) == json.dumps(b)


def at(p, path):
    for key in path:
        p = p[key]
    return p


def containers(x, seen=None):
    """Every dict and list inside x, by identity; one reached twice is a shared record."""
    out = {}
    stack = [x]
    while stack:
        y = stack.pop()
        if isinstance(y, (dict, list)):
            if seen is not None and id(y) in out:
                seen.append(y)
            out[id(y)] = y
            stack.extend(y.values() if isinstance(y, dict) else y)
    return out


def feat(name, kind, op, **params):
    return {"name": name, "kind": kind, "op": op, "params": params}


def disp(ux="", uy="", uz=""):
    return {"type": "displacement", "ux": ux, "uy": uy, "uz": uz}


FIXED = {"type": "fixed"}
TRACTION = {"type": "traction", "tx": "1e8", "ty": "0", "tz": "0"}
WALL = {"type": "wall", "vx": "", "vy": "", "vz": "", "t": "", "q": ""}
CONV = {"type": "convection", "h": "25", "t_inf": "20"}
SYM_BAR = {"left": disp(ux="0"), "bottom": disp(uy="0"), "back": disp(uz="0")}
PLATE_BCS = {"left": disp(ux="0"), "bottom": disp(uy="0"), "right": TRACTION}
UNIT_FLUID = {"name": "Custom", "density": 1.0, "viscosity": 0.01, "conductivity": 1.0,
              "specific_heat": 1.0, "expansion": 0.0, "reference_temperature": 0.0}


# --- registry -------------------------------------------------------------------------------

@pytest.mark.parametrize("dim, category, expected", [
    (2, "mechanical", [0, 1, 4, 11, 16]),
    (3, "mechanical", [2, 3, 10, 12, 14, 15, 17, 18, 26]),
    (2, "thermal", [5]),
    (3, "thermal", [13, 27]),
    (2, "fluid", [6, 7, 8, 19, 20, 21]),
    (3, "fluid", [9, 22]),
    (2, "dynamics", [25]),
    (3, "dynamics", [23, 24]),
    (2, "transient", []),
    (2, "static", []),
    (2, "Mechanical", []),
    ("2", "mechanical", []),
    (4, "mechanical", []),
])
def test_templates_for(dim, category, expected):
    assert T.templates_for(dim, category) == expected
    assert T.templates_for(dim=dim, category=category) == expected


def test_groups_hold_every_example_once():
    found = sorted(i for dim in (2, 3) for c in T.CATEGORY_LABEL for i in T.templates_for(dim, c))
    assert found == list(range(28))


def test_template_dim():
    two = [i for i in range(len(T.TEMPLATES)) if T.template_dim(i) == 2]
    assert two == [0, 1, 4, 5, 6, 7, 8, 11, 16, 19, 20, 21, 25]
    assert T.template_dim(i=-1) == 3
    with pytest.raises(IndexError):
        T.template_dim(28)
    with pytest.raises(TypeError):
        T.template_dim("1")


@pytest.mark.parametrize("call", [
    lambda: T.template_dim(),
    lambda: T.template_dim(1, 2),
    lambda: T.templates_for(2),
    lambda: T.templates_for(2, "fluid", 3),
    lambda: T.templates_for(dim=2, kind="fluid"),
])
def test_registry_arguments_are_checked(call):
    with pytest.raises(TypeError):
        call()


def test_tables():
    assert list(T.CATEGORY) == ["static", "plastic", "modal", "buckling", "transient",
                                "thermal", "cfd", "dynamics"]
    assert list(T.CATEGORY_LABEL.items()) == [
        ("mechanical", "Mechanical"), ("fluid", "Fluid"), ("thermal", "Thermal"),
        ("dynamics", "Dynamics (QorDyn)")]
    names = [row[2].__name__ for row in T.TEMPLATES]
    assert names[:3] == ["cantilever_2d", "plate_with_hole_2d", "bracket_3d"]
    assert names[10:14] == ["step_beam_3d", "step_plate_2d", "step_bracket_3d",
                            "stl_rod_thermal"]
    assert names[-2:] == ["bracket_design_3d", "heat_sink_3d"]
    assert "W/(m\u00b2 K)" in T.TEMPLATES[5][3] and "W/(m\u00b2 K)" in T.TEMPLATES[27][3]
    for title, analysis, _builder, text in T.TEMPLATES:
        assert ("2D" in title or "3D" in title) and analysis in T.CATEGORY
        assert text.endswith(".") and "  " not in text


@pytest.mark.parametrize("i", range(len(T.TEMPLATES)))
def test_builder_matches_its_row_and_passes_the_check(i, tmp_path):
    title, analysis, builder, _text = T.TEMPLATES[i]
    p = builder()
    assert p["analysis"] == analysis and p["dim"] == T.template_dim(i)
    assert project.check(p) == []
    path = tmp_path / "example.qorvane"
    project.save(p, str(path))
    assert same(within(project.load(str(path)), p), p)


def within(loaded, original):
    """``loaded`` cut down to the keys of ``original``, in loaded order: a loaded project
    may only add what the project file completes from the defaults (the cooling fin's
    five-key material gains the library keys)."""
    if isinstance(original, dict) and isinstance(loaded, dict):
        return {k: within(v, original[k]) for k, v in loaded.items() if k in original}
    if isinstance(original, list) and isinstance(loaded, list) and len(original) == len(loaded):
        return [within(a, b) for a, b in zip(loaded, original)]
    return loaded


@pytest.mark.parametrize("builder", BUILDERS, ids=lambda b: b.__name__)
def test_builder_results_share_nothing(builder):
    first, second = builder(), builder()
    assert same(first, second)
    twice = []
    containers(first, twice)
    assert twice == []
    shared = set(containers(first)) & (
        set(containers(second)) | set(containers(SOLIDS)) | set(containers(FLUIDS))
        | set(containers(didari.DEFAULTS)))
    assert not shared
    first["geometry"]["features"].append({"name": "x"})
    first["mesh"]["size"] = 9.0
    for bc in first["bcs"].values():
        bc["type"] = "changed"
    assert same(builder(), second)


def test_cad_folder_holds_the_example_files():
    root = os.path.dirname(os.path.dirname(os.path.abspath(T.__file__)))
    assert T.CAD_DIR == os.path.join(root, "examples", "cad")
    for name in ("beam_mm.step", "plate_hole_mm.step", "bracket_mm.step", "rod_mm.stl"):
        assert os.path.isfile(os.path.join(T.CAD_DIR, name))


# --- materials ------------------------------------------------------------------------------

def test_solid_from_the_library_with_overrides():
    p = new_project()
    T._solid(p)
    assert list(p["material"]) == ["name"] + list(SOLIDS[T.STEEL])
    assert p["material"]["name"] == T.STEEL
    T._solid(p, ALU)
    assert same(p["material"], dict({"name": ALU}, **SOLIDS[ALU]))
    T._solid(p, "Unobtainium", E=1.0, colour="blue")
    keys = list(p["material"])
    assert p["material"]["name"] == "Unobtainium" and keys[-1] == "colour"
    assert keys.index("E") == 2 and p["material"]["E"] == 1.0
    assert p["material"]["density"] == SOLIDS[T.STEEL]["density"]
    p["material"]["density"] = -1.0
    assert SOLIDS[T.STEEL]["density"] > 0


def test_fluid_from_the_library_or_made_up():
    p = new_project("cfd")
    T._fluid(p, "Water at 300 K")
    assert same(p["fluid"], dict({"name": "Water at 300 K"}, **FLUIDS["Water at 300 K"]))
    p["fluid"]["density"] = 0.0
    assert FLUIDS["Water at 300 K"]["density"] > 0
    T._fluid(p, name="Custom", density=1, viscosity=0.01)
    assert same(p["fluid"], {"name": "Custom", "density": 1, "viscosity": 0.01})


@pytest.mark.parametrize("call", [
    lambda p: T._fluid(p),
    lambda p: T._fluid(p, "Custom", 1.0),
    lambda p: T._solid(p, T.STEEL, 1.0),
])
def test_material_functions_refuse_extra_positionals(call):
    p = new_project()
    before = copy.deepcopy(p)
    with pytest.raises(TypeError):
        call(p)
    assert same(p, before)


# --- the records, part by part -----------------------------------------------------------

RECORDS = [
    # simulation examples
    ("cantilever_2d", ("geometry", "simple"), {"lx": 1.0, "ly": 0.1, "lz": 0.05}),
    ("cantilever_2d", ("bcs",), {"left": FIXED, "right": {"type": "force", "fx": "0",
                                                        "fy": "-1000", "fz": "0"}}),
    ("plate_with_hole_2d", ("geometry", "features"), [
        feat("plate", "rectangle", "add", x=0, y=0, width=0.1, height=0.1),
        feat("hole", "disk", "cut", xc=0, yc=0, r=0.01)]),
    ("plate_with_hole_2d", ("mesh", "refine"), [{"name": "hole", "size": 0.0008,
                                                 "distance": 0.03}]),
    ("plate_with_hole_2d", ("bcs",), PLATE_BCS),
    ("bracket_3d", ("geometry", "features"), [
        feat("plate", "box", "add", x=0, y=0, z=0, dx=0.2, dy=0.05, dz=0.01),
        feat("bolt hole", "cylinder", "cut", x=0.15, y=0.025, z=-0.01, ax=0, ay=0, az=0.03,
             r=0.008)]),
    ("bracket_3d", ("mesh", "refine"), [{"name": "bolt_hole", "size": 0.002,
                                         "distance": 0.01}]),
    ("bracket_3d", ("bcs",), {"left": FIXED, "bolt_hole": {"type": "force", "fx": "0",
                                                         "fy": "0", "fz": "-2000"}}),
    ("beam_modal_3d", ("solver", "modes"), 6),
    ("column_buckling_2d", ("bcs", "right"), {"type": "force", "fx": "-1000", "fy": "0",
                                              "fz": "0"}),
    ("column_buckling_2d", ("solver", "modes"), 3),
    ("cooling_fin_2d", ("material",), {"name": "Custom", "E": 7e10, "nu": 0.33,
                                       "density": 2700.0, "conductivity": 205.0}),
    ("cooling_fin_2d", ("bcs",), {"left": {"type": "temperature", "t": "100"}, "top": CONV,
                                  "bottom": CONV, "right": CONV}),
    ("cavity_cfd", ("fluid",), UNIT_FLUID),
    ("cavity_cfd", ("bcs",), {"top": dict(WALL, vx="1", vy="0")}),
    ("cylinder_cfd", ("mesh", "layer"), {"on": True, "name": "cylinder", "first": 0.001,
                                         "thickness": 0.01, "ratio": 1.15}),
    ("cylinder_cfd", ("bcs",), {
        "left": {"type": "inlet", "vx": "0.3", "vy": "0", "vz": "0", "t": "",
                 "intensity": "0.05", "profile": "parabolic"},
        "right": {"type": "outlet", "p": "0"}}),
    ("cylinder_cfd", ("fluid", "viscosity"), 0.001),
    ("natural_convection_cfd", ("body", "gravity"), [0.0, -7100.0, 0.0]),
    ("natural_convection_cfd", ("fluid",), {
        "name": "Custom (non-dimensional)", "density": 1.0, "viscosity": 0.71,
        "conductivity": 1.0, "specific_heat": 1.0, "expansion": 1.0,
        "reference_temperature": 0.5}),
    ("natural_convection_cfd", ("bcs",), {"left": dict(WALL, t="1"), "right": dict(WALL, t="0")}),
    ("natural_convection_cfd", ("initial", "temperature"), 0.5),
    ("duct_cfd_3d", ("fluid",), dict({"name": "Water at 300 K"}, **FLUIDS["Water at 300 K"])),
    ("swept_plate_3d", ("geometry", "extrude"), {"on": True, "depth": 0.01, "layers": 2}),
    ("swept_plate_3d", ("geometry", "features", 0, "params"),
     {"x": 0, "y": 0, "width": 0.1, "height": 0.1, "radius": 0.0}),
    ("swept_plate_3d", ("mesh", "refine"), [{"name": "hole", "size": 0.0008,
                                             "distance": 0.03}]),
    ("cylinder_cfd", ("mesh", "refine"), [{"name": "cylinder", "size": 0.004,
                                           "distance": 0.3}]),
    ("cylinder_cfd", ("geometry", "features"), [
        feat("channel", "rectangle", "add", x=0, y=0, width=2.2, height=0.41),
        feat("cylinder", "disk", "cut", xc=0.2, yc=0.2, r=0.05)]),
    ("swept_plate_3d", ("bcs",), {"left": disp(ux="0"), "front": disp(uy="0"),
                                  "bottom": disp(uz="0"), "right": TRACTION}),
    ("plastic_bar_3d", ("bcs",), dict(SYM_BAR, right=disp(ux="0.0004"))),
    ("creep_bar_3d", ("bcs",), dict(SYM_BAR, right=TRACTION)),
    # imported CAD
    ("step_plate_2d", ("geometry", "names"), [
        {"name": "hole", "how": "box", "box": [-0.001, -0.001, -1.0, 0.0105, 0.0105, 1.0]}]),
    ("step_plate_2d", ("bcs",), PLATE_BCS),
    ("step_bracket_3d", ("mesh", "refine"), [
        {"name": "load_hole", "size": 0.002, "distance": 0.01},
        {"name": "bolts", "size": 0.002, "distance": 0.01}]),
    ("step_bracket_3d", ("geometry", "names", 0, "name"), "bolts"),
    ("step_bracket_3d", ("bcs",), {"bolts": FIXED, "load_hole": {"type": "force", "fx": "0",
                                                               "fy": "0", "fz": "-2000"}}),
    ("step_bracket_3d", ("material", "name"), ALU),
    ("stl_rod_thermal", ("material",), new_project("thermal", 3)["material"]),
    ("stl_rod_thermal", ("bcs",), {"left": {"type": "temperature", "t": "100"},
                                   "right": {"type": "temperature", "t": "0"}}),
    # multibody dynamics
    ("qordyn_ball_plate_3d", ("geometry", "features"), [
        feat("plate", "box", "add", x=-0.05, y=-0.05, z=0.0, dx=0.1, dy=0.1, dz=0.006),
        feat("ball", "sphere", "add", xc=0.0, yc=0.0, zc=0.0161, r=0.01)]),
    ("qordyn_ball_plate_3d", ("bcs",), {"left": FIXED, "right": FIXED, "front": FIXED,
                                        "back": FIXED}),
    ("qordyn_ball_plate_3d", ("dyn_bodies",), {"ball": {"vz": -5.0, "material": T.STEEL}}),
    ("qordyn_ball_cantilever_3d", ("dyn_bodies",), {"ball": {"vz": -6.0, "material": T.STEEL}}),
    ("qordyn_disc_bar_2d", ("dyn_bodies",), {"disc": {"vy": -10.0, "material": T.STEEL}}),
    ("qordyn_disc_bar_2d", ("geometry", "features", 1),
     feat("disc", "disk", "add", xc=0.18, yc=0.0251, r=0.015)),
    # design features
    ("flange_features_3d", ("geometry", "features", 2),
     feat("hub fillet", "fillet", "modify", radius=0.003,
          edges=[[-0.0322, -0.0322, 0.0096, 0.0322, 0.0322, 0.0104]])),
    ("flange_features_3d", ("geometry", "features", 1, "params"), {
        "sketch": {"plane": "XY", "offset": 0.01,
                   "entities": [{"type": "circle", "xc": 0, "yc": 0, "r": 0.028}]},
        "depth": 0.015, "mode": "blind", "reverse": False}),
    ("flange_features_3d", ("geometry", "features", 3),
     feat("bore", "extrude", "cut", sketch={"plane": "XY", "offset": 0.0, "entities": [
         {"type": "circle", "xc": 0, "yc": 0, "r": 0.02}]}, mode="through")),
    ("flange_features_3d", ("geometry", "features", 4, "params", "sketch", "entities"),
     [{"type": "circle", "xc": 0.038, "yc": 0, "r": 0.004}]),
    ("flange_features_3d", ("geometry", "features", 5),
     feat("bolt holes", "pattern_circular", "pattern", source="bolt hole", x=0, y=0, z=0, ax=0,
          ay=0, az=1, count=6, angle=360)),
    ("flange_features_3d", ("bcs",), {"bottom": FIXED, "top": {"type": "force", "fx": "0",
                                                             "fy": "0", "fz": "-5000"}}),
    ("bracket_design_3d", ("geometry", "features", 2),
     feat("inner fillet", "fillet", "modify", radius=0.005,
          edges=[[-0.001, 0.039, 0.009, 0.081, 0.041, 0.011]])),
    ("bracket_design_3d", ("geometry", "features", 4, "params"), {
        "sketch": T._points_sketch("XY", 0.01, [(0.015, 0.02), (0.065, 0.02)]),
        "type": "cbore", "size": "M6", "fit": "normal", "end": "through", "depth": 0.01,
        "reverse": False}),
    ("bracket_design_3d", ("geometry", "features", 5, "params"), {
        "sketch": T._points_sketch("XZ", 0.05, [(0.04, 0.035)]), "type": "simple",
        "size": "M8", "fit": "normal", "end": "through", "depth": 0.01, "reverse": False}),
    ("bracket_design_3d", ("geometry", "features", 3, "params", "thickness"), 0.006),
    ("bracket_design_3d", ("bcs",), {"mounting_holes": FIXED,
                                     "load_hole": {"type": "force", "fx": "0", "fy": "0",
                                                   "fz": "-2000"}}),
    ("bracket_design_3d", ("drawing", "sections"), [{"label": "A", "view": "front",
                                                     "axis": "v", "at": 0.015}]),
    ("heat_sink_3d", ("geometry", "features", 1, "params", "sketch"), {
        "plane": "XY", "offset": 0.005,
        "entities": [{"type": "rectangle", "x": 0.001, "y": 0, "w": 0.002, "h": 0.04,
                      "radius": 0.0}]}),
    ("heat_sink_3d", ("geometry", "features", 2),
     feat("fins", "pattern_linear", "pattern", source="fin", dx=1, dy=0, dz=0, spacing=0.008,
          count=8)),
    ("heat_sink_3d", ("bcs",), {"bottom": {"type": "heat_flux", "q": "20000"}, "left": CONV,
                                "right": CONV, "front": CONV, "back": CONV, "top": CONV,
                                "boundary": CONV}),
    # wind tunnel
    ("cylinder_didari_2d", ("geometry", "features"), [
        feat("cylinder", "disk", "add", xc=0.0, yc=0.0, r=0.5)]),
    ("cylinder_didari_2d", ("fluid",), dict(UNIT_FLUID, viscosity=0.05)),
    ("sphere_didari_3d", ("geometry", "features"), [
        feat("sphere", "sphere", "add", xc=0.0, yc=0.0, zc=0.0, r=0.5)]),
    ("sphere_didari_3d", ("mesh", "size"), 1.5),
    ("naca_didari_2d", ("initial", "velocity"), [1.0, 0.0, 0.0]),
    ("cylinder_shedding_2d", ("initial", "velocity"), [1.0, 0.05, 0.0]),
]


@pytest.mark.parametrize("name, path, expected", RECORDS,
                         ids=[f"{n}-{'.'.join(map(str, p))}" for n, p, _ in RECORDS])
def test_record(name, path, expected):
    assert same(at(getattr(T, name)(), path), expected)


# builder, section, the keys it writes, in order (the rest keep the defaults)
UPDATES = [
    ("cantilever_2d", "mesh", {"element": "quad9", "nx": 40, "ny": 4}),
    ("plate_with_hole_2d", "mesh", {"element": "quad9", "size": 0.006}),
    ("beam_modal_3d", "mesh", {"element": "hex8", "nx": 50, "ny": 4, "nz": 2}),
    ("column_buckling_2d", "mesh", {"element": "quad9", "nx": 100, "ny": 2}),
    ("cooling_fin_2d", "mesh", {"element": "quad9", "nx": 100, "ny": 6}),
    ("cavity_cfd", "mesh", {"element": "quad4", "nx": 64, "ny": 64}),
    ("natural_convection_cfd", "mesh", {"element": "quad4", "nx": 48, "ny": 48, "grading": 1.5}),
    ("duct_cfd_3d", "mesh", {"element": "hex8", "nx": 40, "ny": 10, "nz": 10}),
    ("swept_plate_3d", "mesh", {"element": "hex8", "method": "swept", "size": 0.004}),
    ("step_beam_3d", "mesh", {"element": "tet10", "size": 0.02}),
    ("stl_rod_thermal", "mesh", {"element": "tet4", "size": 0.002}),
    ("qordyn_disc_bar_2d", "mesh", {"element": "tri3", "size": 0.0025}),
    ("cavity_cfd", "solver", {"tol": 1e-6, "max_iter": 3000}),
    ("cylinder_cfd", "solver", {"tol": 1e-7, "max_iter": 5000}),
    ("duct_cfd_3d", "solver", {"tol": 1e-6, "max_iter": 2000}),
    ("natural_convection_cfd", "solver", {"energy": True, "alpha_u": 0.7, "tol": 1e-7,
                                          "max_iter": 30000, "reference_velocity": 100.0}),
    ("plastic_bar_3d", "solver", {"inelastic": "elastoplastic", "load_steps": 8}),
    ("creep_bar_3d", "solver", {"inelastic": "creep", "creep_A": 1e-49, "creep_n": 5.0,
                                "creep_m": 0.0, "creep_time": 3.6e7, "creep_steps": 8}),
    ("qordyn_ball_plate_3d", "solver", {"dyn_duration": 1.2e-4, "dyn_frames": 60,
                                        "dyn_ground": False, "dyn_friction": 0.2,
                                        "dyn_damping": 0.02}),
    ("qordyn_ball_cantilever_3d", "solver", {"dyn_duration": 0.004, "dyn_frames": 100,
                                             "dyn_ground": False, "dyn_friction": 0.2,
                                             "dyn_damping": 0.02}),
    ("qordyn_disc_bar_2d", "solver", {"dyn_duration": 0.0015, "dyn_frames": 90,
                                      "dyn_ground": False, "dyn_friction": 0.2,
                                      "dyn_damping": 0.02}),
    ("cylinder_didari_2d", "solver", {"tol": 1e-7, "max_iter": 8000}),
    ("naca_didari_2d", "solver", {"tol": 1e-7, "max_iter": 8000, "alpha_u": 0.6}),
    ("sphere_didari_3d", "solver", {"tol": 1e-6, "max_iter": 3000}),
    ("cylinder_shedding_2d", "solver", {"steady": False, "dt": 0.05, "steps": 3000,
                                        "max_outer": 20, "tol": 1e-5, "max_iter": 8000,
                                        "scheme": "central"}),
    ("cylinder_shedding_2d", ("geometry", "didari"), {
        "on": True, "upstream": 20.0, "downstream": 40.0, "side": 20.0, "speed": 1.0,
        "body_size": 0.02, "grow": 6.0, "wake_size": 0.05, "wake_length": 10.0}),
    ("naca_didari_2d", ("geometry", "didari"), {
        "on": True, "upstream": 10.0, "downstream": 15.0, "side": 10.0, "speed": 1.0,
        "body_size": 0.005, "grow": 3.0, "wake_size": 0.02, "wake_length": 3.0}),
]


@pytest.mark.parametrize("name, section, written", UPDATES,
                         ids=[f"{n}-{s if isinstance(s, str) else s[-1]}" for n, s, _ in UPDATES])
def test_update(name, section, written):
    p = getattr(T, name)()
    path = (section,) if isinstance(section, str) else section
    default = at(new_project(p["analysis"], p["dim"]), path)
    got = at(p, path)
    assert list(got) == list(default)  # updated in place: no key moves or goes
    for key, value in written.items():
        assert same(got[key], value), key
    for key in set(default) - set(written) - {"refine", "layer"}:
        assert same(got[key], default[key]), key


def test_fatigue_plate_is_the_plate_with_fatigue_settings():
    plate, fatigue = T.plate_with_hole_2d(), T.fatigue_plate_2d()
    fatigue_keys = {"inelastic": "fatigue", "fatigue_approach": "stress",
                    "fatigue_mean": "goodman", "fatigue_ratio": 0.0, "fatigue_cycles": 1e7,
                    "fatigue_factor": 0.8}
    for key, value in fatigue_keys.items():
        assert same(fatigue["solver"][key], value)
    plate["solver"].update(fatigue_keys)
    plate.update(analysis="plastic", name="Fatigue of a plate with a hole (2D)")
    assert same(fatigue, plate)


def test_cantilever_and_cavity_keep_defaults():
    p = T.cantilever_2d()
    assert p["mesh"]["size"] == 0.05 and p["mesh"]["method"] == "free"
    assert T.cavity_cfd()["mesh"]["nz"] == 10


def test_cooling_fin_sides_are_separate_records():
    p = T.cooling_fin_2d()
    p["bcs"]["top"]["h"] = "99"
    assert p["bcs"]["bottom"]["h"] == "25" and p["bcs"]["right"]["h"] == "25"


# --- imported CAD ---------------------------------------------------------------------------

def _no_gmsh(monkeypatch, tmp_path, how):
    if how == "missing":
        monkeypatch.setattr(geometry, "find_gmsh", lambda: None)
    else:  # a program that is there but cannot be started
        exe = tmp_path / "gmsh"
        exe.write_bytes(b"\x7fELF broken")
        exe.chmod(stat.S_IRUSR | stat.S_IWUSR)
        monkeypatch.setattr(geometry, "find_gmsh", lambda: str(exe))


@pytest.mark.parametrize("how", ["missing", "not startable"])
def test_step_examples_fall_back_without_gmsh(monkeypatch, tmp_path, how):
    _no_gmsh(monkeypatch, tmp_path, how)
    p = T.step_beam_3d()
    path = os.path.join(T.CAD_DIR, "beam_mm.step")
    assert same(p["geometry"]["features"], [
        {"name": "beam_mm", "kind": "cad", "op": "add",
         "params": {"file": path, "units": "auto", "scale": 1.0, "heal": True}}])
    assert p["geometry"]["source"] == "build"
    assert project.check(p) == []
    assert T.step_plate_2d()["geometry"]["features"][0]["name"] == "plate_hole_mm"
    assert T.step_bracket_3d()["geometry"]["features"][0]["kind"] == "cad"


def test_stl_rod_without_gmsh(monkeypatch, tmp_path):
    _no_gmsh(monkeypatch, tmp_path, "missing")
    f = T.stl_rod_thermal()["geometry"]["features"][0]
    assert (f["name"], f["kind"], f["params"]["units"]) == ("rod_mm", "stl", "mm")


def test_imported_replaces_the_features_and_passes_other_errors():
    p = T.cantilever_2d()
    p["dim"] = 3
    p["geometry"]["features"] = [{"name": "old"}, {"name": "older"}]
    f = T._imported(p, "rod_mm.stl", units="mm")
    assert p["geometry"]["features"] == [f] and p["geometry"]["source"] == "build"
    assert f["params"]["bbox"] == pytest.approx([0.0, -0.01, -0.01, 0.1, 0.01, 0.01])
    p = new_project("static", 2)
    with pytest.raises(ValueError, match="3D project"):
        T._imported(p, "rod_mm.stl", units="mm")
    assert p["geometry"]["features"] == []


# --- multibody dynamics ---------------------------------------------------------------------

@pytest.mark.parametrize("name, body, struck", [
    ("qordyn_ball_plate_3d", "ball", "plate"),
    ("qordyn_ball_cantilever_3d", "ball", "beam"),
    ("qordyn_disc_bar_2d", "disc", "bar"),
])
def test_dynamics_examples(name, body, struck):
    p = getattr(T, name)()
    assert list(p["dyn_bodies"]) == [body]
    assert [f["name"] for f in p["geometry"]["features"]] == [struck, body]
    assert p["material"]["name"] == ALU and p["solver"]["dyn_ground"] is False
    assert p["body"]["gravity_on"] is False
    assert len({id(bc) for bc in p["bcs"].values()}) == len(p["bcs"])


def test_dynamics_geometry_defaults():
    p = T.qordyn_ball_cantilever_3d()
    assert p["geometry"]["source"] == "build" and p["geometry"]["up"] == "z"
    p = T.qordyn_disc_bar_2d()
    assert p["model2d"] == "plane_strain" and p["thickness"] == 1.0


# --- design features ------------------------------------------------------------------------

def test_rect_sketch_placements():
    sk = T._rect_sketch("XY", 0.0, 0.0, 0.0, 0.08, 0.05)
    assert [r for r in sk["relations"] if "O" in r["items"]] == [
        {"type": "vertical", "items": ["O", "P1"]}, {"type": "horizontal", "items": ["O", "P1"]}]
    assert [(d["type"], d["items"], d["value"]) for d in sk["dims"]] == [
        ("distance", ["L1"], 0.08), ("distance", ["L2"], 0.05)]
    sk = T._rect_sketch("XY", 0.01, -0.02, 0.04, 0.08, 0.01)
    assert [(d["type"], d["value"]) for d in sk["dims"][2:]] == [
        ("hdistance", 0.02), ("vdistance", 0.04)]


def test_points_sketch():
    assert T._points_sketch("XZ", 0.05, []) == {"plane": "XZ", "offset": 0.05, "entities": []}
    sk = T._points_sketch("XY", 0.01, [(0.015, 0.02), (0.065, 0.02)])
    assert [(d["id"], d["type"], d["items"], d["value"]) for d in sk["dims"]] == [
        ("D1", "hdistance", ["O", "P1"], 0.015), ("D2", "vdistance", ["O", "P1"], 0.02),
        ("D3", "hdistance", ["O", "P2"], 0.065), ("D4", "vdistance", ["O", "P2"], 0.02)]
    with pytest.raises((TypeError, ValueError)):
        T._points_sketch("XY", 0.0, [0.01])


def test_points_sketch_on_and_below_the_axes():
    from qorvane import sketch_settle

    sk = T._points_sketch("XY", 0.0, [(0.0, -0.01)])
    assert sk["relations"] == [{"type": "vertical", "items": ["O", "P1"]}]
    assert [(d["type"], d["value"]) for d in sk["dims"]] == [("vdistance", 0.01)]
    assert sketch_settle.solve(sk)["status"] == "fully defined"
    assert (sk["entities"][0]["x"], sk["entities"][0]["y"]) == pytest.approx((0.0, -0.01))


def test_bracket_sketches_are_fully_defined():
    from qorvane import sketch_settle

    p = T.bracket_design_3d()
    sketches = [f["params"]["sketch"] for f in p["geometry"]["features"] if "sketch" in f["params"]]
    assert len(sketches) == 5
    for sk in sketches:
        assert sketch_settle.solve(copy.deepcopy(sk))["status"] == "fully defined"
    rib = p["geometry"]["features"][3]["params"]["sketch"]
    assert [e["id"] for e in rib["entities"]] == ["P1", "P2", "L1"]
    assert [d["id"] for d in rib["dims"]] == ["D1", "D2"]


def test_bracket_drawing_title():
    title = T.bracket_design_3d()["drawing"]["title"]
    assert (title["title"], title["number"], title["material"], title["date"]) == (
        "Angle bracket", "QV-BR-001", T.STEEL, "")


def test_feature_prefixes_for_the_tutorials():
    assert [f["name"] for f in T.flange_features_3d()["geometry"]["features"][:3]] == [
        "flange", "hub", "hub fillet"]
    assert T.bracket_design_3d()["geometry"]["features"][3]["name"] == "stiffener"
    for b in (T.flange_features_3d, T.bracket_design_3d, T.heat_sink_3d):
        for f in b()["geometry"]["features"]:
            assert list(f) == ["name", "kind", "op", "params"]


# --- wind tunnel ----------------------------------------------------------------------------

@pytest.mark.parametrize("args, code, aoa", [((), "0012", 4.0), (("2412", 6.0), "2412", 6.0)])
def test_naca_example(args, code, aoa):
    p = T.naca_didari_2d(*args)
    assert same(p["geometry"]["features"][0]["params"],
                {"code": code, "chord": 1.0, "aoa": aoa, "x": 0.0, "y": 0.0})
    assert p["name"] == f"NACA {code} airfoil in QorDidari, Re = 1000 (2D CFD)"


def test_didari_without_settings():
    p = new_project("cfd", 2)
    p["bcs"] = {"old": {"type": "wall"}}
    T._didari(p)
    t = p["geometry"]["didari"]
    assert same(t, dict(didari.DEFAULTS, on=True))
    assert same(p["bcs"], didari.boundary_conditions(t, 2))


def test_didari_keeps_the_other_tunnel_keys():
    t = T.sphere_didari_3d()["geometry"]["didari"]
    assert (t["floor"], t["moving_floor"], t["intensity"], t["area"]) == (False, True, 0.01, 0.0)
    assert list(t) == list(didari.DEFAULTS)


def test_shedding_builds_afresh():
    T.cylinder_shedding_2d()
    p = T.cylinder_didari_2d()
    assert p["fluid"]["viscosity"] == 0.05
    assert p["initial"]["velocity"] == new_project("cfd", 2)["initial"]["velocity"]
    assert T.sphere_didari_3d()["initial"] == new_project("cfd", 3)["initial"]


NAMES = [
    "Cantilever beam (2D)", "Plate with a hole (2D, quarter model)",
    "Bracket with a bolt hole (3D)", "Cantilever natural frequencies (3D)", "Column buckling (2D)",
    "Cooling fin (2D)", "Lid-driven cavity, Re = 100 (CFD)", "Flow past a cylinder, Re = 20 (CFD)",
    "Heated cavity, Ra = 1e4 (CFD)", "Developing flow in a square duct (3D CFD)",
    "Cantilever imported from STEP (3D)", "Plate with a hole imported from STEP (2D)",
    "L-bracket imported from STEP (3D)", "Rod imported from STL, conduction (3D)",
    "Plate with a hole, swept hexahedra (3D)", "Bar stretched past yield, elastoplastic (3D)",
    "Fatigue of a plate with a hole (2D)", "Creep of a bar under constant tension (3D)",
    "Flange built from sketch features (3D)", "Cylinder in QorDidari, Re = 20 (2D CFD)",
    "Cylinder in QorDidari, Re = 100, vortex shedding (2D CFD)",
    "NACA 0012 airfoil in QorDidari, Re = 1000 (2D CFD)", "Sphere in QorDidari, Re = 20 (3D CFD)",
    "Ball strikes a plate (QorDyn, 3D)", "Ball strikes a cantilever (QorDyn, 3D)",
    "Disc strikes a clamped bar (QorDyn, 2D)", "Angle bracket from the design workspace (3D)",
    "Heat sink with fins (3D thermal)",
]


def test_project_names():
    assert [row[2]()["name"] for row in T.TEMPLATES] == NAMES


@pytest.mark.parametrize("title, builder, description",
                         [(t, b, d) for t, _a, b, d in T.TEMPLATES if " down" in d])
def test_loads_described_as_downwards_point_along_minus_the_up_axis(title, builder,
                                                                  description):
    from qorvane.gui.project import up_axis
    p = builder()
    axis = "xyz"[up_axis(p)]
    forces = [bc for bc in p["bcs"].values() if bc["type"] == "force"]
    speeds = [v for body in p["dyn_bodies"].values() for k, v in body.items()
              if k in ("vx", "vy", "vz") and float(v)]
    assert forces or speeds, title
    for bc in forces:
        parts = {k[1]: float(bc.get(k) or 0) for k in ("fx", "fy", "fz")}
        assert parts[axis] < 0 and all(v == 0 for k, v in parts.items() if k != axis), title
    for body in p["dyn_bodies"].values():
        moving = {k[1]: float(v) for k, v in body.items() if k in ("vx", "vy", "vz") and float(v)}
        assert list(moving) in ([], [axis]) and all(v < 0 for v in moving.values()), title
