"""The built-in example projects.

Every example is a complete project, ready to mesh and solve, made on demand
by a builder function: called without arguments, a builder returns a new
``ProjectRecord`` in SI units built afresh from :func:`new_project`, sharing
nothing with module tables, the material library or earlier results.  The
registry :data:`TEMPLATES` pairs each builder with its title, its analysis key
and a description of what it shows and which analytical or published result it
reproduces; users address an example by its index in that table.

Titles, descriptions and category labels are the untranslated English texts,
marked with ``N_``; whoever shows one passes it through ``tr``.  Lookups that
must not depend on the language (:func:`template_dim`, :func:`templates_for`)
read the stored English titles and the keys.

The order of the features in a builder's feature list is part of its
interface: the tutorials copy prefixes of it.
"""

import os

from qorvane.gui.i18n import N_
from qorvane.gui.project import FLUIDS, SOLIDS, new_project
from qorvane import sketch
from qorvane.didari import boundary_conditions
from qorvane.geostore import import_feature

__all__ = ["CAD_DIR", "CATEGORY", "CATEGORY_LABEL", "STEEL", "TEMPLATES", "template_dim",
           "templates_for"]

#: The folder of the example CAD files read by the imported-CAD examples.
CAD_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                       "examples", "cad")

#: The structural steel of the built-in material library.
STEEL = "Structural steel (S275 / A36 type)"

_ALUMINIUM = "Aluminium alloy 6061-T6"


# --- materials ---------------------------------------------------------------------------

def _merge(record, values):
    """Present keys take the new value in place; new keys are appended in the order given."""
    for key, value in values.items():
        record[key] = value


def _solid(p, name=STEEL, **override):
    """Make the library solid ``name`` the project's material, with ``override`` over it.

    A name the library does not hold keeps that name but takes the steel's
    properties.  The material record is new: the library's record is copied.
    """
    props = SOLIDS.get(name)
    if props is None:
        props = SOLIDS[STEEL]
    record = {"name": name}
    record.update(props)
    p["material"] = record
    _merge(record, override)


def _fluid(p, name, **values):
    """Make the library fluid ``name`` the project's fluid, with ``values`` over it.

    A name the library does not hold gets no properties from it: the record
    holds the name and the given values only (made-up fluids such as
    "Custom" pass every property the flow needs).
    """
    merged = dict(FLUIDS.get(name) or {})
    _merge(merged, values)
    record = {"name": name}
    record.update(merged)
    p["fluid"] = record


# --- shared pieces of the records -------------------------------------------------------

def _feature(name, kind, op, **params):
    return {"name": name, "kind": kind, "op": op, "params": params}


def _fixed():
    return {"type": "fixed"}


def _force(fx, fy, fz):
    return {"type": "force", "fx": fx, "fy": fy, "fz": fz}


def _displacement(ux="", uy="", uz=""):
    return {"type": "displacement", "ux": ux, "uy": uy, "uz": uz}


def _traction(tx, ty="0", tz="0"):
    return {"type": "traction", "tx": tx, "ty": ty, "tz": tz}


def _wall(vx="", vy="", vz="", t="", q=""):
    return {"type": "wall", "vx": vx, "vy": vy, "vz": vz, "t": t, "q": q}


def _inlet(vx, profile):
    return {"type": "inlet", "vx": vx, "vy": "0", "vz": "0", "t": "", "intensity": "0.05",
            "profile": profile}


def _convection(h="25", t_inf="20"):
    return {"type": "convection", "h": h, "t_inf": t_inf}


def _symmetric_bar(right):
    """Symmetry supports on left, bottom and back, and ``right`` on the right side."""
    return {"left": _displacement(ux="0"), "bottom": _displacement(uy="0"),
            "back": _displacement(uz="0"), "right": right}


def _unit_fluid(p, viscosity):
    _fluid(p, "Custom", density=1.0, viscosity=viscosity, conductivity=1.0, specific_heat=1.0,
           expansion=0.0, reference_temperature=0.0)


# --- simulation examples ------------------------------------------------------------------

def cantilever_2d():
    """A steel beam clamped at the left end with 1000 N down at the right end (plane stress)."""
    p = new_project("static", 2)
    p["name"] = "Cantilever beam (2D)"
    p["thickness"] = 0.05
    p["geometry"]["simple"] = {"lx": 1.0, "ly": 0.1, "lz": 0.05}
    p["mesh"].update(element="quad9", nx=40, ny=4)
    _solid(p)
    p["bcs"] = {"left": _fixed(), "right": _force("0", "-1000", "0")}
    return p


def plate_with_hole_2d():
    """A quarter of a square plate with a central hole, pulled with 100 MPa."""
    p = new_project("static", 2)
    p["name"] = "Plate with a hole (2D, quarter model)"
    p["thickness"] = 0.01
    g = p["geometry"]
    g["source"] = "build"
    g["features"] = [_feature("plate", "rectangle", "add", x=0, y=0, width=0.1, height=0.1),
                     _feature("hole", "disk", "cut", xc=0, yc=0, r=0.01)]
    p["mesh"].update(element="quad9", size=0.006,
                     refine=[{"name": "hole", "size": 0.0008, "distance": 0.03}])
    _solid(p)
    p["bcs"] = {"left": _displacement(ux="0"), "bottom": _displacement(uy="0"),
                "right": _traction("1e8")}
    return p


def bracket_3d():
    """A steel plate fixed at one end with 2000 N down on a bolt hole."""
    p = new_project("static", 3)
    p["name"] = "Bracket with a bolt hole (3D)"
    g = p["geometry"]
    g["source"] = "build"
    g["features"] = [
        _feature("plate", "box", "add", x=0, y=0, z=0, dx=0.2, dy=0.05, dz=0.01),
        _feature("bolt hole", "cylinder", "cut", x=0.15, y=0.025, z=-0.01, ax=0, ay=0, az=0.03,
                 r=0.008)]
    p["mesh"].update(element="tet10", size=0.006,
                     refine=[{"name": "bolt_hole", "size": 0.002, "distance": 0.01}])
    _solid(p)
    p["bcs"] = {"left": _fixed(), "bolt_hole": _force("0", "0", "-2000")}
    return p


def beam_modal_3d():
    """A clamped steel bar: its six lowest natural frequencies."""
    p = new_project("modal", 3)
    p["name"] = "Cantilever natural frequencies (3D)"
    p["geometry"]["simple"] = {"lx": 1.0, "ly": 0.04, "lz": 0.02}
    p["mesh"].update(element="hex8", nx=50, ny=4, nz=2)
    _solid(p)
    p["bcs"] = {"left": _fixed()}
    p["solver"]["modes"] = 6
    return p


def column_buckling_2d():
    """A clamped steel column under a 1000 N reference load: three buckling modes."""
    p = new_project("buckling", 2)
    p["name"] = "Column buckling (2D)"
    p["thickness"] = 0.01
    p["geometry"]["simple"] = {"lx": 1.0, "ly": 0.02, "lz": 0.01}
    p["mesh"].update(element="quad9", nx=100, ny=2)
    _solid(p)
    p["bcs"] = {"left": _fixed(), "right": _force("-1000", "0", "0")}
    p["solver"]["modes"] = 3
    return p


def cooling_fin_2d():
    """An aluminium fin with its base at 100 degrees and air at 20 degrees around it."""
    p = new_project("thermal", 2)
    p["name"] = "Cooling fin (2D)"
    p["thickness"] = 1.0
    p["geometry"]["simple"] = {"lx": 0.05, "ly": 0.003, "lz": 0.003}
    p["mesh"].update(element="quad9", nx=100, ny=6)
    p["material"] = {"name": "Custom", "E": 7e10, "nu": 0.33, "density": 2700.0,
                     "conductivity": 205.0}
    p["bcs"] = {"left": {"type": "temperature", "t": "100"}, "top": _convection(),
                "bottom": _convection(), "right": _convection()}
    return p


def cavity_cfd():
    """The lid-driven square cavity at Reynolds number 100."""
    p = new_project("cfd", 2)
    p["name"] = "Lid-driven cavity, Re = 100 (CFD)"
    p["geometry"]["simple"] = {"lx": 1.0, "ly": 1.0, "lz": 1.0}
    p["mesh"].update(element="quad4", nx=64, ny=64)
    _unit_fluid(p, 0.01)
    p["bcs"] = {"top": _wall(vx="1", vy="0")}
    p["solver"].update(tol=1e-6, max_iter=3000)
    return p


def cylinder_cfd():
    """A cylinder in a channel with a parabolic inflow at Reynolds number 20 (DFG 2D-1)."""
    p = new_project("cfd", 2)
    p["name"] = "Flow past a cylinder, Re = 20 (CFD)"
    g = p["geometry"]
    g["source"] = "build"
    g["features"] = [_feature("channel", "rectangle", "add", x=0, y=0, width=2.2, height=0.41),
                     _feature("cylinder", "disk", "cut", xc=0.2, yc=0.2, r=0.05)]
    p["mesh"].update(element="quad_dominant", size=0.02,
                     refine=[{"name": "cylinder", "size": 0.004, "distance": 0.3}],
                     layer={"on": True, "name": "cylinder", "first": 0.001, "thickness": 0.01,
                            "ratio": 1.15})
    _unit_fluid(p, 0.001)
    p["bcs"] = {"left": _inlet("0.3", "parabolic"), "right": {"type": "outlet", "p": "0"}}
    p["solver"].update(tol=1e-7, max_iter=5000)
    return p


def natural_convection_cfd():
    """A square cavity with a hot and a cold wall, Ra = 1e4, in non-dimensional units.

    With density, conductivity, specific heat and expansion 1 and a wall
    temperature difference of 1: viscosity Pr = 0.71, gravity -Ra Pr and the
    reference velocity sqrt(Ra).
    """
    p = new_project("cfd", 2)
    p["name"] = "Heated cavity, Ra = 1e4 (CFD)"
    p["geometry"]["simple"] = {"lx": 1.0, "ly": 1.0, "lz": 1.0}
    p["mesh"].update(element="quad4", nx=48, ny=48, grading=1.5)
    _fluid(p, "Custom (non-dimensional)", density=1.0, viscosity=0.71, conductivity=1.0,
           specific_heat=1.0, expansion=1.0, reference_temperature=0.5)
    p["bcs"] = {"left": _wall(t="1"), "right": _wall(t="0")}
    p["body"].update(gravity_on=True, gravity=[0.0, -7100.0, 0.0])
    p["solver"].update(energy=True, alpha_u=0.7, tol=1e-7, max_iter=30000,
                       reference_velocity=100.0)
    p["initial"]["temperature"] = 0.5
    return p


def duct_cfd_3d():
    """Water entering a square duct and developing along it."""
    p = new_project("cfd", 3)
    p["name"] = "Developing flow in a square duct (3D CFD)"
    p["geometry"]["simple"] = {"lx": 1.0, "ly": 0.05, "lz": 0.05}
    p["mesh"].update(element="hex8", nx=40, ny=10, nz=10)
    _fluid(p, "Water at 300 K")
    p["bcs"] = {"left": _inlet("0.01", "uniform"), "right": {"type": "outlet", "p": "0"}}
    p["solver"].update(tol=1e-6, max_iter=2000)
    return p


def swept_plate_3d():
    """The plate with a hole as a 2D profile extruded 10 mm in two layers of hexahedra."""
    p = new_project("static", 3)
    p["name"] = "Plate with a hole, swept hexahedra (3D)"
    g = p["geometry"]
    g["source"] = "build"
    g["extrude"] = {"on": True, "depth": 0.01, "layers": 2}
    g["features"] = [
        _feature("plate", "rectangle", "add", x=0, y=0, width=0.1, height=0.1, radius=0.0),
        _feature("hole", "disk", "cut", xc=0, yc=0, r=0.01)]
    p["mesh"].update(element="hex8", method="swept", size=0.004,
                     refine=[{"name": "hole", "size": 0.0008, "distance": 0.03}])
    _solid(p)
    # the plate lies on z: its symmetry faces are y = 0 (front) and z = 0 (bottom)
    p["bcs"] = {"left": _displacement(ux="0"), "front": _displacement(uy="0"),
                "bottom": _displacement(uz="0"), "right": _traction("1e8")}
    return p


def plastic_bar_3d():
    """A steel bar stretched by 0.4 mm, past yield, in eight load steps."""
    p = new_project("plastic", 3)
    p["name"] = "Bar stretched past yield, elastoplastic (3D)"
    p["geometry"]["simple"] = {"lx": 0.1, "ly": 0.02, "lz": 0.02}
    p["mesh"].update(element="hex8", nx=10, ny=2, nz=2)
    _solid(p)
    p["solver"].update(inelastic="elastoplastic", load_steps=8)
    p["bcs"] = _symmetric_bar(_displacement(ux="0.0004"))
    return p


def fatigue_plate_2d():
    """The plate with a hole loaded from zero to 100 MPa and back, ten million cycles."""
    p = plate_with_hole_2d()
    p["analysis"] = "plastic"
    p["name"] = "Fatigue of a plate with a hole (2D)"
    p["solver"].update(inelastic="fatigue", fatigue_approach="stress", fatigue_mean="goodman",
                       fatigue_ratio=0.0, fatigue_cycles=1e7, fatigue_factor=0.8)
    return p


def creep_bar_3d():
    """A steel bar held at 100 MPa for 10 000 hours (3.6e7 s), illustrative Norton constants."""
    p = new_project("plastic", 3)
    p["name"] = "Creep of a bar under constant tension (3D)"
    p["geometry"]["simple"] = {"lx": 0.1, "ly": 0.02, "lz": 0.02}
    p["mesh"].update(element="hex8", nx=10, ny=2, nz=2)
    _solid(p)
    p["solver"].update(inelastic="creep", creep_A=1e-49, creep_n=5.0, creep_m=0.0,
                       creep_time=3.6e7, creep_steps=8)
    p["bcs"] = _symmetric_bar(_traction("1e8"))
    return p


# --- imported-CAD examples ---------------------------------------------------------------

def _imported(p, file, units="auto"):
    """Make the CAD or STL file ``file`` of CAD_DIR the project's only geometry feature.

    The file's size is measured with Gmsh when Gmsh is available; without
    Gmsh the feature keeps only the file and its import options, the
    measurement is left to the mesh step, and that step reports the missing
    program.  Returns the feature.
    """
    path = os.path.join(CAD_DIR, file)
    try:
        feature = import_feature(path, p["dim"], units=units)
    except RuntimeError:
        feature = {"name": os.path.splitext(file)[0],
                   "kind": "stl" if file.endswith(".stl") else "cad", "op": "add",
                   "params": {"file": path, "units": units, "scale": 1.0, "heal": True}}
    g = p["geometry"]
    g["source"] = "build"
    g["features"] = [feature]
    return feature


def _reads(*files):
    """Mark an example's builder as importing ``files`` of CAD_DIR: its ``cad_files``
    lets the window probe them before it builds the example."""
    def mark(builder):
        builder.cad_files = tuple(os.path.join(CAD_DIR, f) for f in files)
        return builder
    return mark


@_reads("beam_mm.step")
def step_beam_3d():
    """The 3D cantilever read from a STEP file drawn in millimetres."""
    p = new_project("static", 3)
    p["name"] = "Cantilever imported from STEP (3D)"
    _imported(p, "beam_mm.step")
    p["mesh"].update(element="tet10", size=0.02)
    _solid(p)
    p["bcs"] = {"left": _fixed(), "right": _force("0", "-1000", "0")}
    return p


@_reads("plate_hole_mm.step")
def step_plate_2d():
    """The quarter plate with a hole, read from a flat STEP face."""
    p = new_project("static", 2)
    p["name"] = "Plate with a hole imported from STEP (2D)"
    p["thickness"] = 0.01
    _imported(p, "plate_hole_mm.step")
    p["geometry"]["names"] = [{"name": "hole", "how": "box",
                               "box": [-0.001, -0.001, -1.0, 0.0105, 0.0105, 1.0]}]
    p["mesh"].update(element="quad9", size=0.006,
                     refine=[{"name": "hole", "size": 0.0008, "distance": 0.03}])
    _solid(p)
    p["bcs"] = {"left": _displacement(ux="0"), "bottom": _displacement(uy="0"),
                "right": _traction("1e8")}
    return p


@_reads("bracket_mm.step")
def step_bracket_3d():
    """An aluminium L-bracket read from STEP, held at two bolt holes, 2000 N on a load hole."""
    p = new_project("static", 3)
    p["name"] = "L-bracket imported from STEP (3D)"
    _imported(p, "bracket_mm.step")
    p["geometry"]["names"] = [
        {"name": "bolts", "how": "box", "box": [0.01, 0.017, -0.001, 0.11, 0.043, 0.011]},
        {"name": "load_hole", "how": "box", "box": [0.05, 0.065, 0.05, 0.07, 0.085, 0.07]}]
    p["mesh"].update(element="tet10", size=0.006,
                     refine=[{"name": "load_hole", "size": 0.002, "distance": 0.01},
                             {"name": "bolts", "size": 0.002, "distance": 0.01}])
    _solid(p, _ALUMINIUM)
    p["bcs"] = {"bolts": _fixed(), "load_hole": _force("0", "0", "-2000")}
    return p


def stl_rod_thermal():
    """A rod with a 24-sided section read from STL (millimetres), held at 100 and 0 degrees."""
    p = new_project("thermal", 3)
    p["name"] = "Rod imported from STL, conduction (3D)"
    _imported(p, "rod_mm.stl", units="mm")
    p["mesh"].update(element="tet4", size=0.002)
    p["bcs"] = {"left": {"type": "temperature", "t": "100"},
                "right": {"type": "temperature", "t": "0"}}
    return p


# --- multibody dynamics examples ---------------------------------------------------------

def _dynamics_solver(p, duration, frames):
    p["solver"].update(dyn_duration=duration, dyn_frames=frames, dyn_ground=False,
                       dyn_friction=0.2, dyn_damping=0.02)


def qordyn_ball_plate_3d():
    """A steel ball 20 mm across strikes an aluminium plate held at its edges, at 5 m/s."""
    p = new_project("dynamics", 3)
    p["name"] = "Ball strikes a plate (QorDyn, 3D)"
    g = p["geometry"]
    g["source"] = "build"
    g["up"] = "z"
    g["features"] = [
        _feature("plate", "box", "add", x=-0.05, y=-0.05, z=0.0, dx=0.1, dy=0.1, dz=0.006),
        _feature("ball", "sphere", "add", xc=0.0, yc=0.0, zc=0.0161, r=0.01)]
    # 1 mm elements where the ball meets the plate: the force converges with the size there
    p["mesh"].update(element="tet4", size=0.004,
                     boxes=[{"box": [-0.006, -0.006, 0.0, 0.006, 0.006, 0.0091], "size": 0.001}])
    _solid(p, _ALUMINIUM)
    p["dyn_bodies"] = {"ball": {"vz": -5.0, "material": STEEL}}
    p["bcs"] = {"left": _fixed(), "right": _fixed(), "front": _fixed(), "back": _fixed()}
    _dynamics_solver(p, 1.2e-4, 60)
    return p


def qordyn_ball_cantilever_3d():
    """A steel ball 24 mm across strikes the free end of a clamped aluminium beam at 6 m/s."""
    p = new_project("dynamics", 3)
    p["name"] = "Ball strikes a cantilever (QorDyn, 3D)"
    p["geometry"]["features"] = [
        _feature("beam", "box", "add", x=0.0, y=-0.015, z=0.0, dx=0.2, dy=0.03, dz=0.006),
        _feature("ball", "sphere", "add", xc=0.18, yc=0.0, zc=0.022, r=0.012)]
    p["mesh"].update(element="tet4", size=0.006)
    _solid(p, _ALUMINIUM)
    p["dyn_bodies"] = {"ball": {"vz": -6.0, "material": STEEL}}
    p["bcs"] = {"left": _fixed()}
    _dynamics_solver(p, 0.004, 100)
    return p


def qordyn_disc_bar_2d():
    """A steel disc falls at 10 m/s on the free end of a clamped aluminium bar (plane strain)."""
    p = new_project("dynamics", 2)
    p["name"] = "Disc strikes a clamped bar (QorDyn, 2D)"
    p["model2d"] = "plane_strain"
    g = p["geometry"]
    g["source"] = "build"
    g["features"] = [
        _feature("bar", "rectangle", "add", x=0.0, y=0.0, width=0.2, height=0.01),
        _feature("disc", "disk", "add", xc=0.18, yc=0.0251, r=0.015)]
    p["mesh"].update(element="tri3", size=0.0025)
    _solid(p, _ALUMINIUM)
    p["dyn_bodies"] = {"disc": {"vy": -10.0, "material": STEEL}}
    p["bcs"] = {"left": _fixed()}
    _dynamics_solver(p, 0.0015, 90)
    return p


# --- design-feature examples -------------------------------------------------------------

def _circle(xc, yc, r):
    return {"type": "circle", "xc": xc, "yc": yc, "r": r}


def _rect_sketch(plane, offset, x, y, w, h):
    """A fully defined rectangle: its two sizes and its corner's place from the origin."""
    sk = sketch.new(plane, offset)
    pids, lids = sketch.rectangle(sk, x, y, w, h)
    sketch.dimension(sk, "distance", [lids[0]], w)
    sketch.dimension(sk, "distance", [lids[1]], h)
    corner = pids[0]
    if x != 0:
        sketch.dimension(sk, "hdistance", ["O", corner], abs(x))
    else:
        sketch.relate(sk, "vertical", "O", corner)
    if y != 0:
        sketch.dimension(sk, "vdistance", ["O", corner], abs(y))
    else:
        sketch.relate(sk, "horizontal", "O", corner)
    return sk


def _points_sketch(plane, offset, pts):
    """Points placed by their distances from the origin (hole positions)."""
    sk = sketch.new(plane, offset)
    for u, v in pts:
        pid = sketch.add_point(sk, u, v)
        # A coordinate of zero is held by a relation (a distance must be above
        # zero); a negative one by its size, as in _rect_sketch.
        if u != 0:
            sketch.dimension(sk, "hdistance", ["O", pid], abs(u))
        else:
            sketch.relate(sk, "vertical", "O", pid)
        if v != 0:
            sketch.dimension(sk, "vdistance", ["O", pid], abs(v))
        else:
            sketch.relate(sk, "horizontal", "O", pid)
    return sk


def flange_features_3d():
    """A flange: extruded disk and hub, a fillet between them, a bore and six bolt holes."""

    def sketch(*entities, offset=0.0):
        return {"plane": "XY", "offset": offset, "entities": list(entities)}

    p = new_project("static", 3)
    p["name"] = "Flange built from sketch features (3D)"
    g = p["geometry"]
    g["source"] = "build"
    g["features"] = [
        _feature("flange", "extrude", "add", sketch=sketch(_circle(0, 0, 0.05)), depth=0.01,
                 mode="blind", reverse=False),
        _feature("hub", "extrude", "add", sketch=sketch(_circle(0, 0, 0.028), offset=0.01),
                 depth=0.015, mode="blind", reverse=False),
        _feature("hub fillet", "fillet", "modify", radius=0.003,
                 edges=[[-0.0322, -0.0322, 0.0096, 0.0322, 0.0322, 0.0104]]),
        _feature("bore", "extrude", "cut", sketch=sketch(_circle(0, 0, 0.02)), mode="through"),
        _feature("bolt hole", "extrude", "cut", sketch=sketch(_circle(0.038, 0, 0.004)),
                 mode="through"),
        _feature("bolt holes", "pattern_circular", "pattern", source="bolt hole", x=0, y=0, z=0,
                 ax=0, ay=0, az=1, count=6, angle=360)]
    p["mesh"].update(element="tet10", size=0.004)
    _solid(p)
    p["bcs"] = {"bottom": _fixed(), "top": _force("0", "0", "-5000")}
    return p


def _new_spec(title):
    # loaded on first use, not with the window (start-up time)
    from qorvane.drawing import new_spec
    return new_spec(title)


def bracket_design_3d():
    """An angle bracket modelled feature by feature, with a drawing holding a section.

    Every sketch of it is fully defined by relations and dimensions.
    """
    p = new_project("static", 3)
    p["name"] = "Angle bracket from the design workspace (3D)"
    g = p["geometry"]
    g["source"] = "build"
    rib = sketch.new("XY", 0.01)
    a = sketch.add_point(rib, 0.04, 0.0)
    b = sketch.add_point(rib, 0.04, 0.04)
    line = sketch.add_line(rib, a, b)
    sketch.relate(rib, "vertical", line)
    sketch.relate(rib, "horizontal", "O", a)
    sketch.dimension(rib, "hdistance", ["O", a], 0.04)
    sketch.dimension(rib, "distance", [line], 0.04)
    g["features"] = [
        _feature("base", "extrude", "add", sketch=_rect_sketch("XY", 0.0, 0.0, 0.0, 0.08, 0.05),
                 depth=0.01, mode="blind", reverse=False),
        _feature("upright", "extrude", "add",
                 sketch=_rect_sketch("XY", 0.01, 0.0, 0.04, 0.08, 0.01), depth=0.04,
                 mode="blind", reverse=False),
        _feature("inner fillet", "fillet", "modify", radius=0.005,
                 edges=[[-0.001, 0.039, 0.009, 0.081, 0.041, 0.011]]),
        _feature("stiffener", "rib", "add", sketch=rib, thickness=0.006, depth=0.02, side="both",
                 reverse=False),
        _feature("mounting holes", "hole", "cut",
                 sketch=_points_sketch("XY", 0.01, [(0.015, 0.02), (0.065, 0.02)]),
                 type="cbore", size="M6", fit="normal", end="through", depth=0.01,
                 reverse=False),
        _feature("load hole", "hole", "cut", sketch=_points_sketch("XZ", 0.05, [(0.04, 0.035)]),
                 type="simple", size="M8", fit="normal", end="through", depth=0.01,
                 reverse=False)]
    p["mesh"].update(element="tet10", size=0.004)
    _solid(p)
    p["bcs"] = {"mounting_holes": _fixed(), "load_hole": _force("0", "0", "-2000")}
    spec = _new_spec("Angle bracket")
    spec["title"].update(number="QV-BR-001", material=STEEL, date="")
    spec["sections"] = [{"label": "A", "view": "front", "axis": "v", "at": 0.015}]
    p["drawing"] = spec
    return p


def heat_sink_3d():
    """An aluminium heat sink: a base and eight fins, one drawn and seven patterned."""

    def rect(x, y, w, h):
        return {"type": "rectangle", "x": x, "y": y, "w": w, "h": h, "radius": 0.0}

    p = new_project("thermal", 3)
    p["name"] = "Heat sink with fins (3D thermal)"
    g = p["geometry"]
    g["source"] = "build"
    g["features"] = [
        _feature("base", "extrude", "add",
                 sketch={"plane": "XY", "offset": 0.0, "entities": [rect(0, 0, 0.06, 0.04)]},
                 depth=0.005, mode="blind", reverse=False),
        _feature("fin", "extrude", "add",
                 sketch={"plane": "XY", "offset": 0.005,
                         "entities": [rect(0.001, 0, 0.002, 0.04)]},
                 depth=0.025, mode="blind", reverse=False),
        _feature("fins", "pattern_linear", "pattern", source="fin", dx=1, dy=0, dz=0,
                 spacing=0.008, count=8)]
    p["mesh"].update(element="tet4", size=0.003)
    _solid(p, _ALUMINIUM)
    p["bcs"] = {"bottom": {"type": "heat_flux", "q": "20000"}}
    for name in ("left", "right", "front", "back", "top", "boundary"):
        p["bcs"][name] = _convection()
    return p


# --- wind-tunnel examples ----------------------------------------------------------------

def _didari(p, **settings):
    """Put the body in the tunnel with ``settings`` and set the tunnel's boundary conditions."""
    t = p["geometry"]["didari"]
    t["on"] = True
    t.update(settings)
    p["bcs"] = boundary_conditions(t, p["dim"])


def cylinder_didari_2d():
    """QorDidari: a cylinder of unit diameter at Re = 20, steady."""
    p = new_project("cfd", 2)
    p["name"] = "Cylinder in QorDidari, Re = 20 (2D CFD)"
    g = p["geometry"]
    g["source"] = "build"
    g["features"] = [_feature("cylinder", "disk", "add", xc=0.0, yc=0.0, r=0.5)]
    _didari(p, upstream=20.0, downstream=40.0, side=20.0, speed=1.0, body_size=0.02, grow=6.0,
            wake_size=0.05, wake_length=4.0)
    p["mesh"].update(element="quad_dominant", size=1.0)
    _unit_fluid(p, 0.05)
    p["solver"].update(tol=1e-7, max_iter=8000)
    return p


def cylinder_shedding_2d():
    """QorDidari: the cylinder at Re = 100, run in time so that vortices shed from it."""
    p = cylinder_didari_2d()
    p["name"] = "Cylinder in QorDidari, Re = 100, vortex shedding (2D CFD)"
    p["fluid"]["viscosity"] = 0.01
    p["geometry"]["didari"].update(wake_length=10.0, wake_size=0.05)
    # Steps converged to 1e-5 read the same Strouhal number and mean drag (to four digits) as
    # steps converged to 1e-6, in about 60 % of the time. The central scheme carries the
    # vortex street out of the narrow wake box into the coarse cells beside it; linear
    # upwind damps it there and sheds 1.4 % slower with 1 % less drag.
    p["solver"].update(steady=False, dt=0.05, steps=3000, max_outer=20, tol=1e-5,
                       scheme="central")
    p["initial"]["velocity"] = [1.0, 0.05, 0.0]
    return p


def naca_didari_2d(code="0012", aoa=4.0):
    """QorDidari: a NACA airfoil of unit chord at Re = 1000 (0.9.1.4)."""
    p = new_project("cfd", 2)
    p["name"] = "NACA " + str(code) + " airfoil in QorDidari, Re = 1000 (2D CFD)"
    g = p["geometry"]
    g["source"] = "build"
    g["features"] = [_feature("airfoil", "naca", "add", code=code, chord=1.0, aoa=aoa, x=0.0,
                              y=0.0)]
    _didari(p, upstream=10.0, downstream=15.0, side=10.0, speed=1.0, body_size=0.005, grow=3.0,
            wake_size=0.02, wake_length=3.0)
    p["mesh"].update(element="quad_dominant", size=1.0)
    _unit_fluid(p, 0.001)
    p["solver"].update(tol=1e-7, max_iter=8000, alpha_u=0.6)
    p["initial"]["velocity"] = [1.0, 0.0, 0.0]
    return p


def sphere_didari_3d():
    """QorDidari: a sphere of unit diameter at Re = 20, steady."""
    p = new_project("cfd", 3)
    p["name"] = "Sphere in QorDidari, Re = 20 (3D CFD)"
    g = p["geometry"]
    g["source"] = "build"
    g["features"] = [_feature("sphere", "sphere", "add", xc=0.0, yc=0.0, zc=0.0, r=0.5)]
    _didari(p, upstream=5.0, downstream=10.0, side=5.0, speed=1.0, body_size=0.08, grow=2.0,
            wake_size=0.2, wake_length=3.0)
    p["mesh"].update(element="tet4", size=1.5)
    _unit_fluid(p, 0.05)
    p["solver"].update(tol=1e-6, max_iter=3000)
    return p


# --- the registry ------------------------------------------------------------------------

TEMPLATES = [
    (N_("Cantilever beam (2D)"), "static", cantilever_2d,
     N_("A steel beam 1 m long and 0.1 m deep, 0.05 m thick, clamped at the left end and "
        "loaded with 1000 N downwards at the right end (plane stress, Quad9 elements). The tip "
        "deflection agrees with Timoshenko beam theory, about 0.403 mm, within 0.5 %.")),
    (N_("Plate with a hole (2D)"), "static", plate_with_hole_2d,
     N_("A quarter of a 200 mm square plate with a 20 mm hole, pulled with 100 MPa. Two edges "
        "are symmetry planes. The highest stress is about 3.08 times the applied one: the "
        "Kirsch value of 3 for an infinite plate, raised slightly by the finite width.")),
    (N_("Bracket with a bolt hole (3D)"), "static", bracket_3d,
     N_("A 200 x 50 x 10 mm steel plate fixed at one end, with 2000 N downwards on a bolt hole "
        "(Tet10 elements, refined round the hole). The support reaction equals the load.")),
    (N_("Cantilever natural frequencies (3D)"), "modal", beam_modal_3d,
     N_("A steel bar 1 m long with a 40 x 20 mm section, clamped at one end. The first bending "
        "frequency, about 16.3 Hz, agrees with Euler-Bernoulli beam theory within 0.5 %.")),
    (N_("Column buckling (2D)"), "buckling", column_buckling_2d,
     N_("A 1 m steel column, 20 mm deep and 10 mm thick, clamped at the base, with a 1000 N "
        "reference load. The critical load, about 3290 N, agrees with Euler's formula for a "
        "cantilever column within 0.05 %.")),
    (N_("Cooling fin (2D)"), "thermal", cooling_fin_2d,
     N_("An aluminium fin 50 mm long and 3 mm thick, with its base at 100 degrees and air at "
        "20 degrees around it (25 W/(m\u00b2 K)). The heat lost, about 192 W per metre of fin "
        "width, agrees with the one-dimensional fin solution within 0.1 %.")),
    (N_("Lid-driven cavity (2D CFD)"), "cfd", cavity_cfd,
     N_("A square cavity whose lid slides at 1 m/s, at Reynolds number 100. The smallest "
        "velocity along the vertical centre line, about -0.213 m/s, is within 0.4 % of the "
        "grid-converged -0.2140 m/s; the benchmark of Ghia, Ghia and Shin (1982) reads -0.2109 "
        "m/s.")),
    (N_("Flow past a cylinder (2D CFD)"), "cfd", cylinder_cfd,
     N_("The DFG 2D-1 benchmark: a 0.1 m cylinder in a 2.2 x 0.41 m channel with a parabolic "
        "inflow, Reynolds number 20. The drag coefficient is about 5.58 against the reference "
        "5.5795.")),
    (N_("Heated cavity, natural convection (2D CFD)"), "cfd", natural_convection_cfd,
     N_("A square cavity with a hot left wall and a cold right wall, Rayleigh number 10 000, in "
        "non-dimensional units. The Nusselt number, about 2.243, matches de Vahl Davis "
        "(1983).")),
    (N_("Developing duct flow (3D CFD)"), "cfd", duct_cfd_3d,
     N_("Water enters a 1 m long, 50 mm square duct at 0.01 m/s and develops towards the fully "
        "developed profile. The mass flow out equals the mass flow in.")),
    (N_("Cantilever imported from STEP (3D)"), "static", step_beam_3d,
     N_("The 3D cantilever read from a STEP file drawn in millimetres and converted to metres. "
        "The tip deflection, about 0.402 mm, is within 0.2 % of Timoshenko beam theory and the "
        "reaction equals the 1000 N load.")),
    (N_("Plate with a hole from STEP (2D)"), "static", step_plate_2d,
     N_("The quarter plate with a hole, read from a flat STEP face. It gives the same mesh and "
        "the same stress concentration as the plate built from shapes.")),
    (N_("L-bracket imported from STEP (3D)"), "static", step_bracket_3d,
     N_("An aluminium L-bracket with two bolt holes (fixed) and a load hole (2000 N downwards), "
        "read from STEP. The bolts carry exactly the applied load.")),
    (N_("Rod imported from STL, conduction (3D)"), "thermal", stl_rod_thermal,
     N_("A 100 mm rod with a 24-sided section, read from STL, held at 100 and 0 degrees at its "
        "ends. The heat flow, about 52.6 W, equals k A dT / L for the meshed section.")),
    (N_("Plate with a hole, swept hexahedra (3D)"), "static", swept_plate_3d,
     N_("The plate with a hole drawn as a 2D profile and extruded 10 mm in two layers of "
        "hexahedra. The stress concentration is about 3.05.")),
    (N_("Bar stretched past yield, elastoplastic (3D)"), "plastic", plastic_bar_3d,
     N_("A 100 mm steel bar, 20 x 20 mm, stretched by 0.4 mm (0.4 % strain) in eight load "
        "steps. The library steel yields at 250 MPa and hardens with the estimated modulus of "
        "758 MPa. Every cell reaches the exact bilinear result: 252.08 MPa and an equivalent "
        "plastic strain of 0.002740.")),
    (N_("Fatigue of a plate with a hole (2D)"), "plastic", fatigue_plate_2d,
     N_("The plate with a hole loaded from zero to 100 MPa and back, ten million times. The "
        "stress-life curve of the library steel (uniform material law, strength factor 0.8) "
        "with Goodman's mean-stress correction gives the life, damage and safety factor at "
        "every node. The hole edge, at about three times the applied stress, fails after about "
        "870 cycles: the safety factor on stress is 0.66, so this plate needs a lower stress or "
        "a stronger steel.")),
    (N_("Creep of a bar under constant tension (3D)"), "plastic", creep_bar_3d,
     N_("A steel bar held at 100 MPa for 10 000 hours with illustrative Norton constants A = "
        "1e-49 and n = 5 (SI units), not data for a real alloy. The creep strain grows as A "
        "sigma^n t and reaches 0.036, which every cell reproduces.")),
    (N_("Flange built from sketch features (3D)"), "static", flange_features_3d,
     N_("A flange modelled the CAD way: an extruded disk, an extruded hub, a 3 mm fillet where "
        "they meet, a bore cut through all, and one bolt hole repeated six times by a circular "
        "pattern. The base is fixed and the hub is pushed down with 5 kN; the reaction equals "
        "the load.")),
    (N_("Cylinder in QorDidari, Re = 20 (2D CFD)"), "cfd", cylinder_didari_2d,
     N_("A cylinder of unit diameter in QorDidari, 41 diameters wide (2.4 % blockage), at "
        "Reynolds number 20. The drag coefficient, about 2.11, is within 3 % of 2.045 for an "
        "unbounded cylinder (Dennis and Chang, 1970); finer meshes and wider tunnels come "
        "closer.")),
    (N_("Cylinder in QorDidari, Re = 100, vortex shedding (2D CFD)"), "cfd",
     cylinder_shedding_2d,
     N_("The same cylinder at Reynolds number 100, run in time for 150 s (3000 steps, about 5 "
        "minutes): vortices shed alternately from each side. The summary gives a Strouhal "
        "number of about 0.164 and a mean drag coefficient of about 1.34, within 0.5 % of "
        "published values (Park, Kwon and Choi, 1998; Williamson, 1996).")),
    (N_("NACA 0012 airfoil in QorDidari, Re = 1000 (2D CFD)"), "cfd", naca_didari_2d,
     N_("A NACA 0012 section of unit chord at 4 degrees in QorDidari, at Reynolds number 1000 "
        "(laminar, steady). Lift and drag are taken on the chord: Cl about 0.22 and Cd about "
        "0.13, within about 6 % of the 0.205 and 0.12 read from the plots of Kurtulus (2015). "
        "Change the designation or the angle in the Geometry step; above about 8 degrees the "
        "flow sheds vortices at this Reynolds number, so solve in time and average the "
        "forces.")),
    (N_("Sphere in QorDidari, Re = 20 (3D CFD)"), "cfd", sphere_didari_3d,
     N_("A sphere of unit diameter in a tunnel 11 diameters square (0.65 % blockage) at "
        "Reynolds number 20. The drag coefficient, about 2.70, is within 1.5 % of 2.735 from the "
        "standard drag correlation of Clift, Grace and Weber (1978); a finer mesh (38 000 "
        "cells) gives 2.740.")),
    (N_("Ball strikes a plate (QorDyn, 3D)"), "dynamics", qordyn_ball_plate_3d,
     N_("A steel ball 20 mm across strikes an aluminium plate 6 mm thick, held at its edges, at "
        "5 m/s. The plate gives way in bending, so the force is that of Zener's theory of a "
        "ball striking a thin plate, 3.79 kN, not the 9.1 kN of Hertz's impact on a half-space "
        "(a thick block). The largest contact force, about 4.3 kN with the 1 mm elements at the "
        "contact, is within 15 % of Zener's figure; finer elements there read a little less "
        "(4.2 kN at 0.7 mm). Press Space in the Results step to watch it at true scale. The "
        "contact patch (about 1 mm across) is no larger than the elements, so the stress right "
        "under it needs a finer mesh; the plate's bending stress is shown. About three minutes "
        "to solve.")),
    (N_("Ball strikes a cantilever (QorDyn, 3D)"), "dynamics", qordyn_ball_cantilever_3d,
     N_("A steel ball 24 mm across, moving at 6 m/s, strikes the free end of an aluminium beam "
        "200 mm long, clamped at the other end. Watch the ball hit and bounce off while the "
        "beam swings and a bending wave runs to the clamp. The beam's largest stress, about 205 "
        "MPa at the clamp, is a coarse-mesh estimate: the beam is one element thick, too stiff "
        "in bending to carry its higher modes, and reads what a quasi-static beam would. Finer "
        "meshes read more, towards about 317 MPa, past the 270 MPa yield of 6061-T6, so this "
        "impact would yield the beam at its clamp; QorDyn's bodies are elastic, so above yield "
        "its stresses are the elastic ones. About three minutes to solve.")),
    (N_("Disc strikes a clamped bar (QorDyn, 2D)"), "dynamics", qordyn_disc_bar_2d,
     N_("A steel disc falls at 10 m/s on the free end of an aluminium bar clamped at the other "
        "end (plane strain). The bar is knocked down and swings while stress waves run along "
        "it; the disc bounces off. Over the 1.5 ms shown, 99 % of the energy is kept (the rest "
        "goes in the contact).")),
    (N_("Angle bracket from the design workspace (3D)"), "static", bracket_design_3d,
     N_("An angle bracket modelled feature by feature in the design workspace: base and "
        "upright extruded from fully defined sketches, a 5 mm fillet in the inner corner, a 6 "
        "mm stiffening rib, two counterbored M6 holes and an M8 hole made with the hole tool, "
        "and a drawing with a section. The M6 holes are held and the M8 hole is pulled down "
        "with 2 kN; the reaction equals the load.")),
    (N_("Heat sink with fins (3D thermal)"), "thermal", heat_sink_3d,
     N_("An aluminium heat sink, a 60 x 40 x 5 mm base with eight 2 mm fins 25 mm tall (one fin "
        "drawn, seven added by a linear pattern). 48 W enter through the base and leave by "
        "convection to air at 20 degrees (25 W/(m\u00b2 K)); the heat lost equals the heat put "
        "in, and the base runs at about 119 degrees.")),
]

#: Analysis key to category key.
CATEGORY = {"static": "mechanical", "plastic": "mechanical", "modal": "mechanical",
            "buckling": "mechanical", "transient": "mechanical", "thermal": "thermal",
            "cfd": "fluid", "dynamics": "dynamics"}

#: Category key to its untranslated label, in menu order.
CATEGORY_LABEL = {"mechanical": N_("Mechanical"), "fluid": N_("Fluid"), "thermal": N_("Thermal"),
                  "dynamics": N_("Dynamics (QorDyn)")}


def template_dim(i):
    """The dimension (2 or 3) of example ``i``: 2 when its stored English title holds "2D"."""
    return 2 if "2D" in TEMPLATES[i][0] else 3


def templates_for(dim, category):
    """The indices of the examples of dimension ``dim`` and category key ``category``, ascending."""
    out = []
    for i, row in enumerate(TEMPLATES):
        if template_dim(i) == dim and CATEGORY[row[1]] == category:
            out.append(i)
    return out
