"""The project model: vocabulary, default project, project file and checks.

A project is one plain JSON-able mapping (the project record) describing the
analysis, geometry, mesh, materials, boundary conditions and solver settings;
it is saved as JSON with the extension ".qorvane".  Values are SI, except
temperatures (degrees Celsius) and angles (degrees).

The top of the module is the fixed vocabulary: read-only tables built once
when the module loads, consulted by every other part of the program to know
which analyses, elements, meshing methods, algorithms, shapes, boundary
conditions and library materials exist and how each is labelled.  Labels are
English texts marked with ``N_`` and translated with ``tr`` where they are
shown; a project stores keys, never labels.  Every mapping keeps its listed
order: panels offer choices in that order and several defaults are the first
entry.  Callers that need a changeable list or record copy it first.

Below the tables are the operations: :func:`new_project` (the default
record, which is also the schema of the project file), :func:`save`,
:func:`load` and :func:`upgrade` (the project file and its completion from
the defaults), the analysis families and meshing choices, :func:`num` (one
number field) and :func:`check_steps` / :func:`check` (every problem that
would stop meshing or solving, per workflow step).  The checks only read the
record and turn bad values into messages; they never raise for a value.
"""

import copy
import decimal
import json
import math
import numbers
import os
from collections.abc import Mapping

import numpy as np

from qorvane import _atomic, _filekind, didari, geostore, materials
from qorvane._values import _read_back, _stored
from qorvane.geostore import body_bbox, z_up
from qorvane.gui.i18n import N_, tr
from qorvane.letterface import one_line
from qorvane.hostreport import NOT_ENOUGH_MEMORY
from qorvane.units import read_number

__all__ = [
    "DEFAULT_MESH_SIZE", "FITTED_CURVATURE", "auto_mesh_size", "follow_mesh_size",
    "FORMAT_VERSION", "ANALYSES", "ANALYSIS_LABEL", "STRUCTURAL", "INELASTIC",
    "FATIGUE_APPROACHES", "MEAN_STRESS", "LOAD_HISTORIES", "SOLIDS", "FLUIDS",
    "SOLID_NOTE", "FLUID_NOTE", "ELEMENTS", "METHODS", "METHOD_TIPS",
    "ALGORITHM_LABEL", "ALGORITHMS", "GMSH_ONLY", "ELEMENT_LABEL",
    "SHAPE_LABEL", "SHAPES_2D", "SHAPES_3D", "POSITIVE", "NON_NEGATIVE",
    "TEXT_PARAMS", "ANGLE_PARAMS", "BC_TYPES", "FACE_ONLY", "INLET_PROFILES",
    "new_project", "save", "load", "form_problems", "upgrade", "stamp_uids", "merge", "up_axis",
    "down_gravity",
    "bc_family", "default_bc", "element_family", "element_choices", "method_choices",
    "num", "check_steps", "check", "SOLID_RULES", "FLUID_RULES", "property_problems",
]

# --- vocabulary: analyses, materials, elements, methods, algorithms ---------

FORMAT_VERSION = 3

#: The largest project file :func:`load` reads, in bytes.
PROJECT_SIZE_LIMIT = 512_000_000

#: (key, label, icon, description) of every analysis, in the order offered.
ANALYSES = [
    ("static", N_("Static structural"), "static",
     N_("Deformation and stress under steady loads (linear elasticity).")),
    ("plastic", N_("Plastic deformation"), "static",
     N_("Beyond the elastic limit, in 2D and 3D: elastoplastic yielding, fatigue life "
        "(stress-life or strain-life) and creep over time.")),
    ("modal", N_("Modal"), "modal", N_("Natural frequencies and mode shapes.")),
    ("buckling", N_("Linear buckling"), "buckling",
     N_("Critical load factors of the applied loads.")),
    ("transient", N_("Transient structural"), "modal",
     N_("Response over time to loads that change (Newmark integration, Rayleigh damping).")),
    ("thermal", N_("Steady thermal"), "thermal",
     N_("Temperature field from conduction, heat flux and convection.")),
    ("cfd", N_("Fluid flow (CFD)"), "cfd",
     N_("Incompressible flow, heat transfer, buoyancy and turbulence.")),
    ("dynamics", N_("QorDyn: dynamics and collisions"), "modal",
     N_("Bodies that move, strike each other and the ground: motion and dynamic stress "
        "over time (explicit).")),
]

ANALYSIS_LABEL = {key: label for key, label, _icon, _text in ANALYSES}

STRUCTURAL = ("static", "plastic", "modal", "buckling", "transient")

INELASTIC = {
    "elastoplastic": N_("Elastoplastic (von Mises yield)"),
    "fatigue": N_("Fatigue life"),
    "creep": N_("Creep (Norton law)"),
}

FATIGUE_APPROACHES = {
    "stress": N_("Stress-life (Basquin)"),
    "strain": N_("Strain-life (Coffin-Manson, Neuber)"),
}

MEAN_STRESS = {
    "none": N_("None"),
    "goodman": N_("Goodman"),
    "gerber": N_("Gerber"),
    "soderberg": N_("Soderberg"),
    "morrow": N_("Morrow"),
    "swt": N_("Smith-Watson-Topper"),
}

LOAD_HISTORIES = {
    "step": N_("Step (applied at once)"),
    "ramp": N_("Ramp, then held"),
    "sine": N_("Sine"),
}

#: Built-in library solids (no custom materials): name -> numerical properties.
SOLIDS = {m["name"]: materials.properties(m) for m in materials.solids(include_custom=False)}

#: Built-in library fluids: name -> numerical properties.
FLUIDS = {m["name"]: materials.properties(m) for m in materials.fluids(include_custom=False)}

SOLID_NOTE = N_("Typical room-temperature values; use your supplier's data for design.")

FLUID_NOTE = N_("Library values at the temperature in the name; the source of each is "
                "shown in the library.")

#: (dimension, element family) -> element keys offered; the first is the default.
ELEMENTS = {
    (2, "fem"): ["quad9", "quad4", "tri6", "tri3"],
    (3, "fem"): ["tet10", "hex8", "tet4"],
    (2, "cfd"): ["quad4", "tri3"],
    (3, "cfd"): ["hex8", "tet4", "prism6"],
    (2, "dyn"): ["tri3"],
    (3, "dyn"): ["tet4"],
}

METHODS = {
    "free": N_("Free (unstructured)"),
    "mapped": N_("Mapped (structured)"),
    "swept": N_("Swept (extruded layers)"),
}

METHOD_TIPS = {
    "free": N_("Triangles or tetrahedra fill any shape. Quadrilaterals come from recombining "
               "triangles and hexahedra from splitting tetrahedra."),
    "mapped": N_("Structured grids on four-sided faces and six-sided blocks. With hexahedra, a "
                 "part made by one extrusion (holes right through it allowed) is swept in "
                 "layers instead. Other regions are meshed freely (then every cell is "
                 "subdivided to keep one element type). Needs the gmsh Python package."),
    "swept": N_("Extrudes the profile mesh in layers: hexahedra from quadrilaterals, prisms "
                "(CFD) from triangles."),
}

ALGORITHM_LABEL = {
    "auto": N_("Automatic"),
    "frontal_delaunay": N_("Frontal-Delaunay"),
    "delaunay": N_("Delaunay"),
    "meshadapt": N_("MeshAdapt (curved or difficult faces)"),
    "frontal_quads": N_("Frontal-Delaunay for quads"),
    "packing": N_("Packing of parallelograms"),
    "frontal": N_("Frontal"),
    "hxt": N_("HXT (parallel Delaunay, large meshes)"),
}

ALGORITHMS = {
    2: ["auto", "frontal_delaunay", "delaunay", "meshadapt", "frontal_quads", "packing"],
    3: ["auto", "delaunay", "frontal", "hxt"],
}

GMSH_ONLY = frozenset({"quad_dominant"})

ELEMENT_LABEL = {
    "tri3": N_("Triangle, linear (tri3)"),
    "tri6": N_("Triangle, quadratic (tri6)"),
    "quad4": N_("Quadrilateral, linear (quad4)"),
    "quad9": N_("Quadrilateral, quadratic (quad9)"),
    "quad_dominant": N_("Quad-dominant mixed (CFD)"),
    "tet4": N_("Tetrahedron, linear (tet4)"),
    "tet10": N_("Tetrahedron, quadratic (tet10)"),
    "hex8": N_("Hexahedron, linear (hex8)"),
    "prism6": N_("Prism, linear (prism6, CFD)"),
}

# --- vocabulary: shapes ------------------------------------------------------

SHAPE_LABEL = {
    "rectangle": N_("Rectangle"),
    "disk": N_("Disk"),
    "ellipse": N_("Ellipse"),
    "polygon": N_("Polygon"),
    "box": N_("Box"),
    "cylinder": N_("Cylinder"),
    "cone": N_("Cone"),
    "sphere": N_("Sphere"),
    "torus": N_("Torus"),
    "naca": N_("NACA airfoil"),
    "cad": N_("CAD part"),
    "stl": N_("STL surface"),
}

#: 2D shape kind -> [(parameter key, label, default)]; lengths in m, angles in degrees.
SHAPES_2D = {
    "rectangle": [
        ("x", N_("x of lower-left corner"), 0.0),
        ("y", N_("y of lower-left corner"), 0.0),
        ("width", N_("Width"), 1.0),
        ("height", N_("Height"), 0.5),
        ("radius", N_("Corner radius (0 = sharp)"), 0.0),
    ],
    "disk": [
        ("xc", N_("Centre x"), 0.5),
        ("yc", N_("Centre y"), 0.25),
        ("r", N_("Radius"), 0.1),
    ],
    "ellipse": [
        ("xc", N_("Centre x"), 0.5),
        ("yc", N_("Centre y"), 0.25),
        ("rx", N_("Radius along x"), 0.2),
        ("ry", N_("Radius along y"), 0.1),
    ],
    "polygon": [
        ("points", N_("Points x1 y1, x2 y2, ..."), "0 0, 1 0, 0.5 0.5"),
    ],
    "naca": [
        ("code", N_("NACA designation (2412, 0012, 23012 ...)"), "2412"),
        ("chord", N_("Chord"), 1.0),
        ("aoa", N_("Angle of attack (degrees, nose up)"), 4.0),
        ("x", N_("Leading edge x"), 0.0),
        ("y", N_("Leading edge y"), 0.0),
    ],
}

#: 3D shape kind -> [(parameter key, label, default)].
SHAPES_3D = {
    "box": [
        ("x", N_("Corner x"), 0.0),
        ("y", N_("Corner y"), 0.0),
        ("z", N_("Corner z"), 0.0),
        ("dx", N_("Length (x)"), 1.0),
        ("dy", N_("Width (y)"), 0.2),
        ("dz", N_("Height (z)"), 0.1),
    ],
    "cylinder": [
        ("x", N_("Base centre x"), 0.5),
        ("y", N_("Base centre y"), 0.1),
        ("z", N_("Base centre z"), -0.01),
        ("ax", N_("Axis x"), 0.0),
        ("ay", N_("Axis y"), 0.0),
        ("az", N_("Axis z (length)"), 0.12),
        ("r", N_("Radius"), 0.04),
    ],
    "cone": [
        ("x", N_("Base centre x"), 0.0),
        ("y", N_("Base centre y"), 0.0),
        ("z", N_("Base centre z"), 0.0),
        ("ax", N_("Axis x"), 0.0),
        ("ay", N_("Axis y"), 0.0),
        ("az", N_("Axis z (length)"), 0.2),
        ("r1", N_("Base radius"), 0.1),
        ("r2", N_("Top radius (0 = point)"), 0.05),
    ],
    "sphere": [
        ("xc", N_("Centre x"), 0.5),
        ("yc", N_("Centre y"), 0.5),
        ("zc", N_("Centre z"), 0.5),
        ("r", N_("Radius"), 0.2),
    ],
    "torus": [
        ("xc", N_("Centre x"), 0.0),
        ("yc", N_("Centre y"), 0.0),
        ("zc", N_("Centre z"), 0.0),
        ("r1", N_("Ring radius"), 0.2),
        ("r2", N_("Tube radius"), 0.05),
    ],
    "naca": [
        ("code", N_("NACA designation (2412, 0012, 23012 ...)"), "2412"),
        ("chord", N_("Chord"), 0.2),
        ("aoa", N_("Angle of attack (degrees, nose up)"), 4.0),
        ("x", N_("Leading edge x"), 0.0),
        ("y", N_("Centre of the span y"), 0.0),
        ("z", N_("Leading edge z"), 0.0),
        ("span", N_("Span (along y)"), 0.6),
    ],
}

# Parameter classes: a key has the same class in every kind that uses it.
POSITIVE = frozenset({"width", "height", "r", "rx", "ry", "dx", "dy", "dz", "r1", "chord", "span"})
NON_NEGATIVE = frozenset({"radius", "r2"})
TEXT_PARAMS = frozenset({"code"})
ANGLE_PARAMS = frozenset({"aoa"})

# --- vocabulary: boundary conditions ----------------------------------------

_DISPLACEMENT = [
    ("ux", "ux", "displacement", ""),
    ("uy", "uy", "displacement", ""),
    ("uz", "uz", "displacement", ""),
]

#: family -> condition type -> (label, [(field key, label, quantity kind, default text)]).
BC_TYPES = {
    "structural": {
        "free": (N_("Free (no condition)"), []),
        "fixed": (N_("Fixed support"), []),
        "displacement": (N_("Prescribed displacement"), _DISPLACEMENT),
        "force": (N_("Force (total over the boundary)"), [
            ("fx", "Fx", "force", "0"),
            ("fy", "Fy", "force", "0"),
            ("fz", "Fz", "force", "0"),
        ]),
        "traction": (N_("Traction (force per area)"), [
            ("tx", "tx", "stress", "0"),
            ("ty", "ty", "stress", "0"),
            ("tz", "tz", "stress", "0"),
        ]),
        "pressure": (N_("Pressure (normal, pushing on the surface)"), [
            ("p", "p", "stress", "1e5"),
        ]),
    },
    "modal": {
        "free": (N_("Free (no condition)"), []),
        "fixed": (N_("Fixed support"), []),
        "displacement": (N_("Support in some directions (enter 0 to fix)"), _DISPLACEMENT),
    },
    "thermal": {
        "insulated": (N_("Insulated (no heat flow)"), []),
        "temperature": (N_("Fixed temperature"), [("t", "T", "temperature", "100")]),
        "heat_flux": (N_("Heat flux into the body"), [("q", "q", "heat_flux", "1000")]),
        "convection": (N_("Convection"), [
            ("h", "h", "film", "25"),
            ("t_inf", N_("T ambient"), "temperature", "20"),
        ]),
    },
    "cfd": {
        "wall": (N_("Wall (no slip)"), [
            ("vx", N_("Wall velocity x"), "velocity", ""),
            ("vy", N_("Wall velocity y"), "velocity", ""),
            ("vz", N_("Wall velocity z"), "velocity", ""),
            ("t", N_("Temperature"), "temperature", ""),
            ("q", N_("Heat flux"), "heat_flux", ""),
        ]),
        "inlet": (N_("Velocity inlet"), [
            ("vx", N_("Velocity x"), "velocity", "1"),
            ("vy", N_("Velocity y"), "velocity", "0"),
            ("vz", N_("Velocity z"), "velocity", "0"),
            ("t", N_("Temperature"), "temperature", ""),
            ("intensity", N_("Turbulence intensity"), "", "0.05"),
        ]),
        "outlet": (N_("Pressure outlet"), [("p", N_("Gauge pressure"), "pressure", "0")]),
        "symmetry": (N_("Symmetry (slip)"), []),
    },
}
BC_TYPES["dynamics"] = {
    "free": (N_("Free (no condition)"), []),
    "fixed": (N_("Fixed support (held still)"), []),
}

#: Condition types that only a face can carry.
FACE_ONLY = frozenset({"traction", "pressure", "heat_flux", "convection",
                       "wall", "inlet", "outlet", "symmetry"})

INLET_PROFILES = {
    "uniform": N_("Uniform"),
    "parabolic": N_("Parabolic (peak value given)"),
}

_STEEL = "Structural steel (S275 / A36 type)"
_ALUMINIUM = "Aluminium alloy 6061-T6"
_WATER = "Water at 300 K"

# --- analysis families and meshing choices ----------------------------------


def bc_family(analysis):
    """Family of boundary-condition types (a key of ``BC_TYPES``) of an analysis."""
    if analysis in ("static", "plastic", "buckling", "transient"):
        return "structural"
    if analysis == "modal":
        return "modal"
    return analysis


def default_bc(analysis):
    """The condition a new boundary of the analysis gets: {"type": first type}."""
    family = bc_family(analysis)
    kind = next(iter(BC_TYPES[family]))
    if family == "cfd":
        kind = "wall"
    return {"type": kind}


_ELEMENT_FAMILY = {"cfd": "cfd", "dynamics": "dyn"}


def element_family(analysis):
    """Element family of an analysis: "cfd", "dyn" or "fem" (TypeError for a list or mapping)."""
    return _ELEMENT_FAMILY.get(analysis, "fem")


def element_choices(analysis, dim, source, method="free"):
    """Element keys a project may use, in the order offered (the first is the default).

    Without Gmsh meshing (source other than "build") the method plays no
    part.  "prism6" is offered only for a swept mesh, "quad_dominant" only
    for a freely meshed 2D flow geometry built by Gmsh.  May be empty.
    """
    candidates = list(ELEMENTS[(dim, element_family(analysis))])
    if source != "build":
        return [e for e in candidates if e != "prism6"]
    if method == "swept":
        return [e for e in candidates if e in ("hex8", "prism6")]
    plain = [e for e in candidates if e != "prism6"]
    if method == "mapped":
        return plain if dim == 2 else [e for e in plain if e == "hex8"]
    if analysis == "cfd" and dim == 2:
        plain.insert(0, "quad_dominant")
    return plain


def method_choices(p):
    """Meshing methods the project's geometry allows, in the order free, mapped, swept.

    A ready-made part or a mesh file has none; "swept" needs a 3D part made
    by one extrusion along z, and is the only method when the extrusion asks
    for element layers.
    """
    geometry = p["geometry"]
    if geometry["source"] != "build":
        return []
    extrude = geometry.get("extrude", {})
    on = bool(extrude.get("on"))
    dim = p["dim"]
    if dim == 3:
        try:
            layers = float(extrude.get("layers") or 0)
        except (TypeError, ValueError):
            layers = 0.0  # no number: the build refuses it in a sentence of its own
        if on and math.isfinite(layers) and int(layers) > 0:
            return ["swept"]
    out = ["free", "mapped"]
    if dim == 3 and on:
        out.append("swept")
    return out


# --- default project ---------------------------------------------------------

_SOLVER_DEFAULTS = [
    ("method", "auto"),
    ("incompatible_modes", True),
    ("bubble", False),
    ("modes", 6),
    ("steady", True),
    ("scheme", "linear_upwind"),
    ("turbulence", "laminar"),
    ("wall_functions", False),
    ("energy", False),
    ("max_iter", 2000),
    ("tol", 1e-6),
    ("alpha_u", None),  # None: the flow solver's adaptive relaxation
    ("dt", 0.01),
    ("steps", 100),
    ("max_outer", 20),
    ("reference_velocity", 0.0),
    ("plastic", False),
    ("inelastic", "elastoplastic"),
    ("fatigue_approach", "stress"),
    ("fatigue_mean", "goodman"),
    ("fatigue_ratio", -1.0),
    ("fatigue_cycles", 1000000.0),
    ("fatigue_factor", 1.0),
    ("creep_A", None),
    ("creep_n", 5.0),
    ("creep_m", 0.0),
    ("creep_time", 3.6e7),
    ("creep_steps", 12),
    ("load_steps", 10),
    ("large_deflection", False),
    ("contact_on", False),
    ("contact_slave", ""),
    ("contact_master", ""),
    ("friction", 0.0),
    ("contact_steps", 1),
    ("dyn_duration", 0.001),
    ("dyn_frames", 60),
    ("dyn_ground", True),
    ("dyn_ground_level", 0.0),
    ("dyn_friction", 0.3),
    ("dyn_damping", 0.05),
    ("contact_adjust", 0.0),
    ("t_dt", 1e-4),
    ("t_steps", 200),
    ("rayleigh_a", 0.0),
    ("rayleigh_b", 0.0),
    ("load_history", "step"),
    ("load_time", 0.005),
]


def _library_record(table, name):
    record = {"name": name}
    record.update(copy.deepcopy(table[name]))
    return record


def up_axis(p):
    """The index of the project's up axis: y (1) in 2D; in 3D z (2), as the view,
    the axis triad and the orientation cube show it, unless the geometry stands on
    y ("up" "y", the parts of older files).

    >>> [up_axis({"dim": 2}), up_axis({"dim": 3}), up_axis({"dim": 3, "geometry": {"up": "y"}})]
    [1, 2, 1]
    """
    if int(p.get("dim", 2)) != 3:
        return 1
    g = p.get("geometry")
    return 1 if isinstance(g, Mapping) and g.get("up") == "y" else 2


def down_gravity(p):
    """Standard gravity along minus the project's up axis (m/s^2), three components.

    >>> down_gravity({"dim": 3})
    [0.0, 0.0, -9.81]
    """
    g = [0.0, 0.0, 0.0]
    g[up_axis(p)] = -9.81
    return g


#: The element size of a new project's mesh settings (m).
DEFAULT_MESH_SIZE = 0.05

#: Elements per full circle that the fitted mesh settings give curved edges and faces:
#: a hole then has that many elements round it at any fitted size, in 2D and 3D alike.
FITTED_CURVATURE = 24


def auto_mesh_size(g, dim=3):
    """The element size that suits the part that the features of ``g`` make in
    ``dim`` dimensions: a 25th of its largest extent (as for an imported part),
    and at most half its thinnest extent, so a plate has two elements through
    its thickness; to two significant figures. None without a part."""
    try:
        lo, hi = body_bbox(copy.deepcopy(g), dim)
        spans = (np.asarray(hi, dtype=float) - np.asarray(lo, dtype=float))[:dim]
    except (ValueError, TypeError, KeyError):
        return None
    spans = spans[np.isfinite(spans) & (spans > 0)]
    if not len(spans):
        return None
    return float(format(min(float(spans.max()) / 25, float(spans.min()) / 2), ".2g"))


def follow_mesh_size(p, before):
    """Fit the mesh settings of project ``p`` to its part after a change of the part:
    the element size takes the part's new suited size (:func:`auto_mesh_size`) while it
    holds the new project's default or ``before``, the size the part suited before the
    change, and then elements per circle that are off become :data:`FITTED_CURVATURE`;
    a size the user chose stays, and so do the elements per circle. Every change of the
    part in the window (a feature's property panel, the Parameters window, the Geometry
    step's shape list) and every shape a script's study adds comes here."""
    m = p.get("mesh")
    after = auto_mesh_size(p.get("geometry") or {}, int(p.get("dim", 3)))
    if isinstance(m, dict) and after is not None and m.get("size") in (DEFAULT_MESH_SIZE,
                                                                        before):
        m["size"] = after
        if m.get("curvature") in (0, None, ""):
            m["curvature"] = FITTED_CURVATURE


def new_project(analysis="static", dim=2, blank=False):
    """A new project record with every setting at its default.

    The defaults depend on the analysis (flow: a unit square or cube with
    40 x 40 x 10 cells; thermal: aluminium; dynamics: a built geometry, in 3D
    standing on z with gravity along -z), the dimension (2 or 3; anything
    else fails with KeyError) and ``blank`` (a built geometry with no
    features yet).  Nothing of the result is shared with another record or
    with a module table.
    """
    family = element_family(analysis)
    p = {
        "format": FORMAT_VERSION,
        "name": "Untitled",
        "analysis": analysis,
        "dim": dim,
        "model2d": "plane_stress",
        "thickness": 1.0,
        "material_angle": 0.0,
        "geometry": {
            "source": "simple",
            "simple": {"lx": 1.0, "ly": 0.2, "lz": 0.1},
            "features": [],
            "names": [],
            "auto_names": True,
            "separate_faces": "auto",
            "extrude": {"on": False, "depth": 0.1, "layers": 0},
            "entity_sets": True,
            "file": "",
            "didari": copy.deepcopy(didari.DEFAULTS),
        },
        "mesh": {
            "element": ELEMENTS[(dim, family)][0],
            "nx": 40,
            "ny": 8,
            "nz": 4,
            "grading": 0.0,
            "size": DEFAULT_MESH_SIZE,
            "method": "free",
            "algorithm": "auto",
            "min_size": 0.0,
            "curvature": 0,
            "optimise": True,
            "refine": [],
            "boxes": [],
            "local": [],
            "layer": {"on": False, "name": "", "first": 0.001, "thickness": 0.01,
                      "ratio": 1.15},
        },
        "material": _library_record(SOLIDS, _STEEL),
        "fluid": _library_record(FLUIDS, _WATER),
        "bcs": {},
        "dyn_bodies": {},
        "body": {
            "gravity_on": False,
            "gravity": [0.0, -9.81, 0.0],
            "heat_source": 0.0,
            "thermal_on": False,
            "temperature": 20.0,
            "reference_temperature": 20.0,
        },
        "solver": {key: value for key, value in _SOLVER_DEFAULTS},
        "initial": {"velocity": [0.0, 0.0, 0.0], "temperature": None},
    }
    if analysis == "cfd":
        p["geometry"]["simple"] = {"lx": 1.0, "ly": 1.0, "lz": 1.0}
        p["mesh"]["nx"], p["mesh"]["ny"], p["mesh"]["nz"] = 40, 40, 10
    if analysis == "thermal":
        p["material"] = _library_record(SOLIDS, _ALUMINIUM)
    p["body"]["gravity"] = down_gravity(p)
    if analysis == "dynamics":
        p["geometry"]["source"] = "build"
        if dim == 3:
            p["geometry"]["up"] = "z"
    if blank:
        p["geometry"]["source"] = "build"
        p["mesh"]["element"] = element_choices(analysis, dim, "build", "free")[0]
    return p


# --- project file --------------------------------------------------------------


def save(p, path):
    """Write the record ``p`` as the project file ``path`` (UTF-8, indented JSON).

    The text goes to a new temporary file in the same folder, which is then
    renamed over ``path``: a failed save (a value that is not JSON-able, a
    full disk) leaves the earlier file as it was.  The temporary file is
    created exclusively under a fresh random name, so an existing file or
    link of that name is never written through.  An existing project file
    keeps its permission bits.  Paths that the platform could not decode
    (lone surrogates) are written as JSON escapes and load back unchanged.  A
    folder that does not exist raises FileNotFoundError "{path} could not be
    written: its folder {folder} does not exist (...); nothing was written".

    An imported part ("cad" or "stl" feature) or the Gmsh mesh file the geometry is
    read from that lies in the project's folder or below it is written relative to that
    folder ("bracket.step", "parts/bracket.step",
    with "/" between folders), so that the project and its parts open together
    wherever they are moved or copied (:func:`load` takes such a name from the
    project's folder); ``p`` itself keeps its absolute paths. The text of a project that
    names parts is kept as one the user saved (geostore.remember_saved), so that
    :func:`load` opens it with them in a later session. A NumPy number or array, a
    Fraction or a Decimal that code put into the record (a script's study, the window's
    Python tab) is written as the value it holds (:func:`_filed_value`).
    """
    text = _atomic.json_text(_as_filed(p, path), indent=2, default=_filed_value)
    try:
        _atomic.write_text(path, text)
        if _part_params(p):
            # the parts it names, below its folder or elsewhere, open with it next session
            geostore.remember_saved(path, text)
    except FileNotFoundError as e:
        folder = os.path.dirname(os.path.abspath(os.fspath(path)))
        if os.path.isdir(folder):
            raise
        # the folder went (removed, renamed, a drive taken out) since the file was opened
        raise _NoFolder(e, os.fspath(path), folder) from None


def _filed_value(value):
    """The JSON value of ``value``, which the writer has no form for: a NumPy number or
    array, a Fraction or a Decimal as the study's own calls store it (_values._stored); any
    other kind fails as the writer fails ("Object of type ... is not JSON serializable")."""
    stored = _stored(value)
    if stored is value:
        raise TypeError("Object of type %s is not JSON serializable" % type(value).__name__)
    return stored


def as_read_back(value):
    """``value`` (a record, or an entry of one) as its saved project file reads back: every
    NumPy number or array, Fraction or Decimal a script put in as the writer stores it
    (:func:`_filed_value`), every tuple as a list; and a project record completed as the
    file's reading completes it (:func:`_completed`: a setting missing from a section it
    holds takes the default). The checks, the mesh and the runs read this copy, so that a
    record in memory is refused, or taken, as its file is (an array of edge boxes was
    NumPy's "truth value of an array is ambiguous" at the mesh; np.True_ as a gravity passed
    where the file's true is no list; a mesh setting without its "element" was a KeyError
    where the file meshed with the default). Other values are kept as they are (the writer
    refuses them when saving); ``value`` itself is not changed. A record or list that holds
    nothing to convert or complete is itself the answer (no copy), and so is each section
    of a record completed elsewhere: what a reader records in it (an import's measured box)
    stays in it, as before."""
    return _completed(_read_back(value))


def _completed(p):
    """The project record ``p`` with every setting it lacks inside the sections it holds
    filled from the defaults, as :func:`upgrade` fills them when its file is read; ``p``
    itself when it lacks none, or is no record of a known analysis and dimension (the
    checks name those). A whole section the runs read (:data:`RUN_SECTIONS`) is never
    filled: :func:`missing_sections` refuses a record without it, as a default part,
    material or support would be solved as the user's."""
    if not isinstance(p, Mapping) or "dim" not in p or dim_problem(p) \
            or analysis_problem(p):
        return p
    defaults = _file_defaults(p)
    for name in set().union(*RUN_SECTIONS.values()):
        if name not in p:
            defaults.pop(name, None)
    return _merged(p, defaults)


def _merged(dst, src):
    """``dst`` completed from ``src`` as :func:`merge` completes it, without changing it: a
    copy of each record that gains a key (its other entries shared), ``dst`` itself when
    none does."""
    out = None
    for key, value in src.items():
        if key not in dst:
            new = copy.deepcopy(value)
        elif isinstance(value, Mapping) and isinstance(dst[key], Mapping) and key != "bcs":
            new = _merged(dst[key], value)
            if new is dst[key]:
                continue
        else:
            continue
        if out is None:
            out = dict(dst)
        out[key] = new
    return dst if out is None else out


def _as_filed(p, path):
    """The record ``p`` as the project file ``path`` holds it: the record itself, or a
    copy whose imported parts and Gmsh mesh file inside the file's folder are named
    relative to it (only the geometry, its feature list and those parts' params are
    copied)."""
    base = os.path.dirname(os.path.abspath(path))
    names = {}
    for params in _part_params(p):
        inside = _inside(params["file"], base)
        if inside:
            names[id(params)] = inside
    mesh_file = _mesh_file(p)
    if mesh_file is not None:
        # a name the record holds relative is the current folder's, as it is meshed
        full = _same_name(os.path.join(os.getcwd(), mesh_file))
        mesh_file = _inside(full, base) or (None if full == mesh_file else full)
    if not names and mesh_file is None:
        return p
    filed = dict(p)
    filed["geometry"] = g = dict(p["geometry"])
    if mesh_file is not None:
        g["file"] = mesh_file
    if names:
        g["features"] = []
        for f in p["geometry"]["features"]:
            params = f.get("params") if isinstance(f, Mapping) else None
            if id(params) in names:
                f = dict(f)
                f["params"] = dict(params, file=names[id(params)])
            g["features"].append(f)
    return filed


def _inside(full, base):
    """The absolute path ``full`` relative to the folder ``base`` ("/" between folders)
    when it lies in that folder or below it, as named or with links followed (the folder
    reached through a link, the file by its real path, or the other way), else None."""
    if not isinstance(full, str) or not os.path.isabs(full):
        return None
    named = os.path.normpath(full)
    # as named only where the normalised name is the same file (see _same_name)
    pairs = ((named, base),) if _same_name(full) == named else ()
    for file, folder in pairs + ((os.path.realpath(full), os.path.realpath(base)),):
        try:
            inside = os.path.commonpath([folder, file]) == folder and file != folder
        except ValueError:  # another drive, or a mix of relative and absolute
            return None
        if inside:
            return os.path.relpath(file, folder).replace(os.sep, "/")
    return None


def _same_name(path):
    """The absolute ``path`` normalised ("a/./b", "a//b", "a/x/../b" as "a/b") where that
    names the same file, else as it is: ".." after a link leads to the parent of the
    link's target, not back into the folder it is named from."""
    named = os.path.normpath(path)
    return named if named == path or os.path.realpath(named) == os.path.realpath(path) else path


def _mesh_file(p):
    """The Gmsh mesh file that the geometry of ``p`` is read from, or None."""
    g = p.get("geometry")
    if not isinstance(g, Mapping) or g.get("source") != "file":
        return None
    file = g.get("file")
    return file if isinstance(file, str) and file else None


def load(path):
    """Read the project file ``path``; return its record, completed and current.

    Raises ValueError "{file} is not a Qorvane project file" when the file
    holds no project record (not a JSON object, no "analysis", nesting too
    deep to read), "{file}: its records are nested more than {n} levels deep"
    beyond geostore.NESTING_LIMIT, and "unknown analysis type '{name}'" for an
    analysis this program does not know.  A record that cannot be completed says which
    field is wrong: "{file}: the format '{value}' is not a whole number",
    "{file}: the dimension '{value}' is not 2 or 3"; a number too long to
    read gives "{file} holds a number too long to read".  A file with no
    text raises ValueError "{file} is empty: it holds no project", one packed
    with gzip or ZIP or saved as UTF-16 text a ValueError saying so and what to
    do (qorvane._filekind), a record with a byte that is not UTF-8 a
    UnicodeDecodeError "{file} holds a character that is not UTF-8 at line L
    column C: save it again as UTF-8 ...", other text that is not UTF-8 one
    "{file} is not a Qorvane project file: its text is not UTF-8", JSON that
    breaks off or is damaged a JSONDecodeError
    "{file} is not a whole project file: its text breaks off at line L column
    C" (or "is damaged at"), and one "{file} is not a Qorvane project file" when
    its text begins no record (a part or a mesh opened as a project).  Only a
    regular file of at most PROJECT_SIZE_LIMIT bytes is read (a pipe or a device raises an OSError
    saying so); other errors opening the file pass unchanged. Running out of memory raises MemoryError with the sentence
    of hostreport.NOT_ENOUGH_MEMORY.

    An imported part ("cad" or "stl" feature) named relative to the project is taken from
    the project's folder (the record holds its absolute path). Every part must pass
    geostore.reference_problem: in the project's own folder (not a folder below it) or a
    part chosen in this session, or the project's text is one the user saved
    (geostore.saved_here), else ValueError "{file}: the referenced part '{path}'
    ..." and nothing of the user's other files is read; the parts of the built-in
    examples are the program's own and always read. A project that opens makes its parts
    chosen (geostore.choose_part), not its folder.
    """
    try:
        return _load(path)
    except MemoryError:
        raise MemoryError(NOT_ENOUGH_MEMORY) from None


def _load(path):
    # a bytes path is the file it names (its name was said as b'...')
    path = os.fsdecode(path)
    file = os.path.basename(path)
    not_project = tr("{file} is not a Qorvane project file").format(file=file)
    data = _atomic.read_bytes(path, PROJECT_SIZE_LIMIT)
    if not data.strip():
        raise ValueError(tr("{file} is empty: it holds no project").format(file=file))
    packed = _filekind.kind(data[:_filekind.HEAD])
    if packed:
        raise ValueError(tr(_PACKED[packed]).format(file=file))
    try:
        # a byte-order mark, as editors on Windows write one, is no part of the record
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as err:
        if data.lstrip(b"\xef\xbb\xbf \t\r\n").startswith(b"{"):
            # a record edited by hand and saved in another encoding (Windows-1252, say)
            line, column = _filekind.undecodable_at(data, err)
            raise _NotText(err, tr(
                "{file} holds a character that is not UTF-8 at line {line} column {column}: "
                "save it again as UTF-8 text in its editor and open it again.").format(
                    file=file, line=line, column=column)) from None
        raise _NotText(err, tr("{file} is not a Qorvane project file: its text is not "
                               "UTF-8").format(file=file)) from None
    data = None
    try:
        p = json.loads(text)
    except RecursionError:
        raise ValueError(not_project) from None
    except ValueError as err:
        # the other value error of the reader is an integer too long to convert
        if isinstance(err, json.JSONDecodeError):
            if not text.lstrip().startswith("{"):
                # no record begins: a file of another kind (a part, a mesh), not a damaged one
                raise _Damaged(err, not_project) from None
            raise _Damaged(err, tr("{file} is not a whole project file: {damage}").format(
                file=file, damage=_atomic.json_damage(err))) from None
        raise ValueError(tr("{file} holds a number too long to read").format(file=file)) from None
    if not isinstance(p, dict) or "analysis" not in p:
        raise ValueError(not_project)
    # only a project naming parts asks whether the user saved its text (the record is read,
    # the text hashed); the text goes then
    saved, text = bool(_part_params(p)) and geostore.saved_here(text), None
    if geostore.too_deep(p):
        # deeper records than any step shows would break copying the project later
        raise ValueError(tr("{file}: its records are nested more than {n} levels deep").format(
            file=file, n=geostore.NESTING_LIMIT))
    analysis = p["analysis"]
    if not isinstance(analysis, str) or analysis not in ANALYSIS_LABEL:
        raise ValueError(tr("unknown analysis type '{name}'").format(name=_text(analysis)))
    for key, message, ok in (
            ("format", N_("{file}: the format '{value}' is not a whole number"), _format_ok),
            ("dim", N_("{file}: the dimension '{value}' is not 2 or 3"), _dim_ok)):
        if key in p and not ok(p[key]):
            raise ValueError(tr(message).format(file=file, value=_text(p[key])))
    try:
        p = upgrade(p)
    except RecursionError:
        raise ValueError(not_project) from None
    base = os.path.dirname(os.path.abspath(path))
    for params in _part_params(p):
        # an example's part as another installation of the program named it: this one's
        params["file"] = geostore.own_example(params["file"])
        # a part named relative to the project lies beside it, wherever the two are
        problem = geostore.reference_problem(params["file"], base, saved)
        if problem:
            raise ValueError(tr("{file}: {problem}").format(file=file, problem=problem))
        params["file"] = os.path.normpath(os.path.join(base, params["file"]))
    mesh_file = _mesh_file(p)
    if mesh_file is not None and not os.path.isabs(mesh_file):
        # a mesh file named relative to the project lies beside it, as its parts do
        p["geometry"]["file"] = os.path.normpath(os.path.join(base, mesh_file))
    for params in _part_params(p):
        # the files of the project the user opened, not its folder
        geostore.choose_part(params["file"])
    return p


#: The sentence of a project file packed or saved as UTF-16, by qorvane._filekind.kind.
_PACKED = {
    "gzip": N_("{file} is compressed with gzip, which is not read as a project file: unpack "
               "it first (gunzip, or 7-Zip on Windows) and open the file it holds."),
    "zip": N_("{file} is a ZIP archive, which is not read as a project file: unpack it first "
              "and open the file it holds."),
    "utf-16": N_("{file} is UTF-16 text, which is not read as a project file: save it again "
                 "as UTF-8 text in its editor and open it again."),
}


def _part_params(p):
    """The params of the project's imported parts ("cad" and "stl" features) whose "file"
    is a text that is not empty (the checks report every other form)."""
    g = p.get("geometry")
    feats = g.get("features") if isinstance(g, Mapping) else None
    if not isinstance(feats, list):
        return []
    return [f["params"] for f in feats
            if isinstance(f, Mapping) and f.get("kind") in ("cad", "stl")
            and isinstance(f.get("params"), Mapping)
            and isinstance(f["params"].get("file"), str) and f["params"]["file"]]


class _NoFolder(FileNotFoundError):
    """A project file whose folder does not exist, said in one sentence as the other
    failures of writing a file are (still the system's error for callers that catch it)."""

    def __init__(self, err, path, folder):
        super().__init__(err.errno, err.strerror, path)
        self.sentence = ("%s could not be written: its folder %s does not exist (removed, "
                         "renamed, or on a drive no longer there); nothing was written"
                         % (path, folder))

    def __str__(self):
        return self.sentence


class _NotText(UnicodeDecodeError):
    """A project file that is not UTF-8, said in one sentence (still the decoding error
    for callers that catch it)."""

    def __init__(self, err, sentence):
        super().__init__(err.encoding, err.object, err.start, err.end, err.reason)
        self.sentence = sentence

    def __str__(self):
        return self.sentence


class _Damaged(json.JSONDecodeError):
    """Project text the JSON reader refused, said in one sentence (still the reader's
    error, with its place, for callers that catch it)."""

    def __init__(self, err, sentence):
        super().__init__(err.msg, err.doc, err.pos)
        self.sentence = sentence

    def __str__(self):
        return self.sentence


def form_problems(p):
    """The entries of the loaded record ``p`` that the window cannot show, as sentences:
    a dimension that is not the number 2 or 3 (:func:`dim_problem`), the first entry a run
    reads that the record lacks (:func:`missing_sections`), an entry of another
    form than the default record's (a record where the default holds
    a record, a list for a list, text for text, a single value for a number, a single
    value that is no text and no NaN or infinity for a truth value; the user-named
    records of "bcs" and "dyn_bodies" and the entries of the mesh's "refine", "boxes" and
    "local" lists records), a mesh division count that is a number
    but not a finite one, then the problems
    geostore.geometry_problems finds in the geometry, then the imported parts that are no
    part chosen in this session (geostore.reference_problem, taken from
    the current folder when relative; :func:`load` refuses these). :func:`load` accepts
    the other records
    (the checks report on their values); the window refuses them with the first sentence.
    """
    problem = dim_problem(p)
    if problem:
        return [problem]
    missing = missing_sections(p)
    if missing:
        # a record code built or edited: a project file's reading completes these
        return missing[:1]
    problems = _form_problems(p, new_project(p["analysis"], int(p["dim"])), ())
    if not problems:
        problems = mesh_list_problems(p["mesh"]) or _mesh_count_problems(p["mesh"])
    drawing = p.get("drawing")
    if not problems and isinstance(drawing, Mapping):
        problems = _drawing_problems(drawing)
    if not problems and isinstance(drawing, Mapping) and isinstance(drawing.get("draft"), Mapping):
        problems = _draft_problems(drawing["draft"])
    if problems:
        return problems
    problems = geostore.geometry_problems(p["geometry"])
    if not problems:
        problems = [m for m in (geostore.reference_problem(q["file"]) for q in _part_params(p))
                    if m]
    return [tr("the geometry: {problem}").format(problem=m) for m in problems]


def dim_problem(p):
    """The sentence of a dimension ("dim") that is not the number 2 or 3, or None (also
    for a record without one, which the checks that need it report).

    :func:`load` completes a record whose dimension is a text such as "3" (the integer
    conversion reads it); everything after compares the dimension with the numbers, so
    such a record is refused by the window and by the runs."""
    dim = p.get("dim", 2)
    if isinstance(dim, (int, float)) and not isinstance(dim, bool) and dim in (2, 3):
        return None
    return tr("the entry '{key}' is not the number 2 or 3").format(key="dim")


def dim_damage(p):
    """What a run or a check says of a record whose dimension is not the number 2 or 3
    (:func:`dim_problem`), or None."""
    if dim_problem(p) is None:
        return None
    return tr("The project's setting '{name}' is damaged: it is not the number 2 or 3. Mend "
              "the file or make the project anew.").format(name="dim")


def analysis_problem(p):
    """The sentence of an analysis (its "analysis") this program does not know, as
    :func:`load` refuses it, or None. A study's record may be changed by code after it is
    made: the run took any other text, or none, for a flow, and a list ended the check in
    a TypeError."""
    analysis = p.get("analysis")
    if isinstance(analysis, str) and analysis in ANALYSIS_LABEL:
        return None
    return tr("unknown analysis type '{name}'").format(name=_text(analysis))


#: The sections of the record that meshing and each run read (by analysis; None: every other
#: one), besides the dimension and the analysis.
RUN_SECTIONS = {None: ("geometry", "mesh", "bcs", "solver", "body", "material"),
                "cfd": ("geometry", "mesh", "bcs", "solver", "body", "fluid")}


def missing_sections(p, names=None):
    """The sentences of the entries that meshing or the run of ``p`` reads and the record
    lacks: its dimension, then each section ``names`` (default: those of its analysis in
    :data:`RUN_SECTIONS`). Only a record built or edited by code lacks them (a project
    file's reading completes them); none is filled in here, as a default part, material or
    support would be solved as the user's. Without ``names``, [] for a record of an unknown
    analysis (:func:`analysis_problem` says so first)."""
    analysis = p.get("analysis")
    if names is None and (not isinstance(analysis, str) or analysis not in ANALYSIS_LABEL):
        return []
    out = []
    if "dim" not in p:
        out.append(tr("The project's setting 'dim' is missing: set it to 2 or 3 (a 2D or a "
                      "3D study)."))
    for name in names or RUN_SECTIONS.get(analysis, RUN_SECTIONS[None]):
        if name not in p:
            out.append(tr("The project's '{name}' settings are missing: its record has no "
                          "such section. Add the section, as a saved project holds it, or "
                          "make the project anew.").format(name=name))
    return out


def geometry_damage(p):
    """The sentence of what keeps the geometry of the record ``p`` from being read at all
    (geostore.unreadable_entry: a feature without a kind or that is no record, a named
    face without its box), as :func:`form_problems` says it, in a list; [] for a geometry
    that is no record, which the readers of sections name, and for a record whose switch
    is damaged (:func:`switch_damage` says that first, as the mesh and the run do). The
    builder read such a feature by key: a KeyError 'kind' or "'list' object has no
    attribute 'get'" at the mesh."""
    g = p.get("geometry")
    if not isinstance(g, Mapping) or switch_damage(p):
        return []
    problem = geostore.unreadable_entry(g)
    # the values of the features are the builder's to name, feature by feature
    return [tr("the geometry: {problem}").format(problem=problem)] if problem else []


def switch_damage(p):
    """What a mesh or a run says of a record whose switch (an entry whose default is a
    truth value, such as "solver.steady" or "body.thermal_on") holds a text, a list, a
    record or a number that is not finite (geostore.not_a_switch), or None: the truth
    value of "false", "off", [false] or NaN is true, so the switch would be on. A record whose
    dimension or analysis is damaged is left to the readers that say so."""
    analysis, dim = p.get("analysis"), p.get("dim", 2)
    if dim_problem(p) is not None or not isinstance(analysis, str) \
            or analysis not in ANALYSIS_LABEL:
        return None
    for where in _damaged_switches(p, new_project(analysis, int(dim)), ()):
        return tr("The project's setting '{name}' is damaged: it is not true or false. Mend "
                  "the file or set it again.").format(name=".".join(map(str, where)))
    return None


def _damaged_switches(value, default, where):
    """The keys (tuples from the top) of the entries of ``value`` that hold no switch
    (geostore.not_a_switch) where ``default`` holds a truth value."""
    if isinstance(default, Mapping) and isinstance(value, Mapping) and where not in _RECORD_MAPS:
        for k, d in default.items():
            if k in value:
                yield from _damaged_switches(value[k], d, where + (k,))
    elif isinstance(default, bool) and geostore.not_a_switch(value):
        # a list or a record too: the truth value of [false] is true, and a study made
        # from the record meets no form check before its mesh and run
        yield where


def _mesh_count_problems(m):
    """The first division count of the mesh settings that is a number but not a finite
    one (NaN, an infinity, an integer beyond the floats), which no mesh can be made of."""
    for key in ("nx", "ny", "nz"):
        v = m.get(key)
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            continue  # text and blanks are the mesh check's to report
        if not (isinstance(v, float) and math.isfinite(v)
                or isinstance(v, int) and abs(v) <= 1e300):
            return [tr("the entry '{key}' is not a finite number").format(key="mesh." + key)]
    return []


def mesh_list_problems(m):
    """The first refinement of the mesh settings without a text name, or refinement box
    without a box of six values, as :func:`_form_problems` says an entry of the wrong form
    (the mesh building reads them by these keys); an entry that is not a record is one,
    and so is a local control that is not a record, a boundary layer that is not a record
    (read with .get: "'list' object has no attribute 'get'") and any of these lists that
    is not a list."""
    if m.get("layer") is not None and not isinstance(m["layer"], Mapping):
        return [tr("the entry '{key}' is not a record").format(key="mesh.layer")]
    for key, ok in (("refine", lambda r: isinstance(r.get("name"), str)),
                    ("boxes", lambda b: isinstance(b.get("box"), list) and len(b["box"]) == 6),
                    ("local", lambda r: True)):
        if m.get(key) and not isinstance(m[key], list):
            return [tr("the entry '{key}' is not a list").format(key="mesh." + key)]
        for i, rec in enumerate(m.get(key) or []):
            if not (isinstance(rec, Mapping) and ok(rec)):
                return [tr("entry {n} of '{key}' has the wrong form").format(
                    n=i + 1, key="mesh." + key)]
    return []


#: Lists of the project whose entries are records, by their keys from the top.
_RECORD_LISTS = frozenset({("mesh", "refine"), ("mesh", "boxes"), ("mesh", "local"),
                           ("drawing", "draft", "layers"), ("drawing", "draft", "spaces", "sheet"),
                           ("drawing", "draft", "spaces", "model")})


#: Lists of the drawing settings whose entries are records.
_DRAWING_RECORD_LISTS = ("sections", "details", "dims", "tables")


def _drawing_problems(spec):
    """The entries of the drawing settings that the sheet's layout cannot read, as
    :func:`_form_problems` says them: a sheet size that is not text, a title block that is
    not a record, views, sections, details, dimensions, tables or notes that are not a
    list, a section, detail, dimension or table that is not a record, and a view that is
    neither a view name nor a record with a text type (the layout failed on each with a
    TypeError or an AttributeError, shown as 'The drawing could not be made: 'int' object
    has no attribute 'get'')."""
    if "sheet" in spec and not isinstance(spec["sheet"], str):
        return [tr("the entry '{key}' is not text").format(key="drawing.sheet")]
    if "title" in spec and not isinstance(spec["title"], Mapping):
        return [tr("the entry '{key}' is not a record").format(key="drawing.title")]
    for key in ("views",) + _DRAWING_RECORD_LISTS + ("notes",):
        items = spec.get(key)
        if key not in spec or items is None:
            continue
        if not isinstance(items, list):
            return [tr("the entry '{key}' is not a list").format(key="drawing." + key)]
        if key == "views":
            bad = [i for i, v in enumerate(items) if not isinstance(v, str) and not (
                isinstance(v, Mapping) and isinstance(v.get("type", "front"), str))]
        elif key in _DRAWING_RECORD_LISTS:
            bad = [i for i, v in enumerate(items) if not isinstance(v, Mapping)]
        else:
            bad = []
        if bad:
            return [tr("entry {n} of '{key}' has the wrong form").format(
                n=bad[0] + 1, key="drawing." + key)]
    return []


def _finite_number(v):
    """Whether ``v`` read from a file is a number (not a truth value) and a finite one (a
    whole number beyond the floats is not)."""
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        return False
    return abs(v) <= 1e300 if isinstance(v, int) else math.isfinite(v)


def _counted_number(v):
    """Whether an entity id, next id or number of decimals read from a file is a number the
    drawing counts with: a finite number, a whole one up to the largest float included (a
    next id of 1e300 hands out whole numbers beyond 1e300, and the Properties palette stores
    any whole number of decimals the drawing measures as finite: a file saved then holds
    them)."""
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        return False
    try:
        return math.isfinite(float(v))
    except OverflowError:               # a whole number beyond the floats
        return False


#: The document's own numbers, by their keys from the document: the sheet draws and exports
#: from each of them ("next_id" numbers every entity added).
_DIMSTYLE_KEYS = ("text_h", "arrow", "gap", "ext_gap", "ext_over", "decimals")
_DRAFT_NUMBERS = (("ltscale",), ("text_h",), ("next_id",)) + tuple(
    ("dimstyle", key) for key in _DIMSTYLE_KEYS)


#: A drafting layer's switches.
_LAYER_SWITCHES = ("on", "locked", "plot")


def _draft_problems(doc):
    """The entries of the drawing's drafting document of another form than a new one's
    (as :func:`_form_problems`), a number of the document (linetype scale, text height,
    next id, a dimension style's size or decimals) that is not a finite one, decimals below
    0, then the first layer without a text name or a colour, linetype and lineweight the
    sheet can draw with (:func:`_style_ok`) or with a switch ("on", "locked", "plot") that
    is none (geostore.not_a_switch), and the first entity without a text type,
    whose id is not a number below the next id or is that of an entity before it, whose
    geometry is not what its type draws with (:func:`_geometry_ok`) or draws beyond the
    floats (a dimension measuring beyond them among it), whose layer is not a name, whose own
    colour, linetype or lineweight is not one to draw with, whose "closed" is no switch, or
    whose own dimension style is not a record of finite numbers."""
    # loaded on first use, not with the window (start-up time)
    from qorvane.draft import commands, doc as Doc
    where = ("drawing", "draft")
    problems = _form_problems(doc, Doc.new_doc(), where)
    if problems:
        return problems
    for keys in _DRAFT_NUMBERS:
        rec = doc
        for key in keys[:-1]:
            rec = rec.get(key, {})
        ok = _counted_number if keys[-1] in ("next_id", "decimals") else _finite_number
        if keys[-1] in rec and not ok(rec[keys[-1]]):
            return [tr("the entry '{key}' is not a finite number").format(
                key=".".join(where + keys))]
    if not doc.get("dimstyle", {}).get("decimals", 0) >= 0:
        return [tr("the entry '{key}' is not a whole number of 0 or more").format(
            key=".".join(where + ("dimstyle", "decimals")))]
    lists = [(("layers",), doc.get("layers", []), "name")]
    lists += [(("spaces", space), doc["spaces"].get(space, []), "type")
              for space in ("sheet", "model") if "spaces" in doc]
    # the next id as the document hands it out: its whole part (7.5 gives 7)
    ids, below = set(), int(doc.get("next_id", 1))

    def new_id(item):
        # an entity's id is below the next id and its own (an ERASE of one took the other)
        eid = item.get("id")
        if eid is None:
            return True
        fresh = _counted_number(eid) and eid < below and eid not in ids
        ids.add(eid)
        return fresh

    def layer_ok(item):
        # every entity drawn with the layer's values takes them: none may be missing; its
        # switches are read by their truth value ("false" showed a layer turned off)
        return all(key in item and _style_ok(key, item[key])
                   for key in ("colour", "linetype", "lineweight")) \
            and not any(geostore.not_a_switch(item.get(key)) for key in _LAYER_SWITCHES)

    def entity_ok(item):
        return (new_id(item) and _geometry_ok(item) and commands.finite_geometry(item)
                and not geostore.not_a_switch(item.get("closed"))
                and isinstance(item.get("layer", ""), str)
                and all(item.get(key) in (None, "bylayer") or _style_ok(key, item[key])
                        for key in ("colour", "linetype", "lineweight"))
                and _own_dimstyle_ok(item.get("style")))

    for keys, items, key in lists:
        ok = layer_ok if keys == ("layers",) else entity_ok
        bad = [i for i, item in enumerate(items) if not isinstance(item.get(key), str)
               or not ok(item)]
        if bad:
            return [tr("entry {n} of '{key}' has the wrong form").format(
                n=bad[0] + 1, key=".".join(where + keys))]
    return []


#: An entity type's geometry keys (required, and those with a default): points, lists of
#: points, numbers. A dimension's keys follow its kind.
_GEOMETRY = {
    "line": (("p1", "p2"), ()),
    "pline": (("pts",), ()),
    "spline": (("pts",), ()),
    "leader": (("pts",), ()),
    "circle": (("c", "r"), ()),
    "arc": (("c", "r", "a0", "a1"), ()),
    "ellipse": (("c", "major"), ("ratio", "a0", "a1")),
    "point": (("p",), ()),
    "text": (("p",), ("h", "angle")),
    "hatch": (("loops",), ("scale", "angle")),
    "dim linear": (("p1", "p2", "pos"), ()),
    "dim angular": (("c", "p1", "p2", "pos"), ()),
    "dim radius": (("c", "r", "pos"), ()),
}
_POINT_LISTS = frozenset({"pts"})


def _point_ok(v):
    # [x, y]: every drafting operation works on two coordinates (a third broke MOVE, the
    # exports and the box of the entity)
    return isinstance(v, list) and len(v) == 2 and all(_finite_number(x) for x in v)


def _geometry_ok(e):
    """Whether an entity read from a file holds the geometry its type draws with: each key
    it requires, and each it has of those with a default, a point (two finite numbers), a
    list of points (a hatch's outlines lists of them) or a finite number. A type the
    drafting does not know draws nothing and is taken as it is."""
    kind = e.get("type")
    if kind == "dim":
        sub = e.get("kind", "linear")
        kind = "dim " + (sub if sub in ("linear", "angular") else "radius")
    if kind not in _GEOMETRY:
        return True
    need, may = _GEOMETRY[kind]
    for key in need + tuple(k for k in may if k in e):
        v = e.get(key)
        if key in ("r", "a0", "a1", "ratio", "h", "angle", "scale"):
            ok = _finite_number(v)
        elif key in _POINT_LISTS:
            ok = isinstance(v, list) and all(_point_ok(q) for q in v)
        elif key == "loops":
            ok = isinstance(v, list) and all(
                isinstance(loop, list) and all(_point_ok(q) for q in loop) for loop in v)
        else:
            ok = _point_ok(v)
        if not ok:
            return False
    return True


def _style_ok(key, value):
    """Whether a layer's or an entity's "colour", "linetype" or "lineweight" read from a
    file is one the sheet draws and exports with: a colour text "#rrggbb" (other values are
    colour numbers, or colour 7), a linetype name or number (an unknown one is drawn
    continuous), a lineweight a finite number."""
    if key == "colour":
        return not (isinstance(value, str) and value.startswith("#")) or (
            len(value) == 7 and all(c in "0123456789abcdefABCDEF" for c in value[1:]))
    if key == "linetype":
        return not isinstance(value, (list, Mapping))
    return _finite_number(value)


def _own_dimstyle_ok(style):
    """Whether an entity's own dimension style read from a file is none (or empty), or a
    record whose sizes are finite numbers and whose decimals are 0 or more."""
    if not style:
        return True                     # no style of its own (as the drawing takes it)
    if not isinstance(style, Mapping):
        return False
    for key in _DIMSTYLE_KEYS:
        ok = _counted_number if key == "decimals" else _finite_number
        if key in style and not ok(style[key]):
            return False
    return style.get("decimals", 0) >= 0

#: Records of the project whose members are records named by the user.
_RECORD_MAPS = frozenset({("bcs",), ("dyn_bodies",)})

#: Entries whose default is text but which hold a truth value as well: the separate faces
#: are "auto", True or False (the geometry check refuses a list or a record there).
_TEXT_OR_VALUE = frozenset({("geometry", "separate_faces")})


def _form_problems(value, default, where):
    """The entries of a loaded record that have another form than the default record's:
    a record where the default holds a record, a list for a list, text for text and a
    single value (no record or list) for a number, and one that is no text and no NaN or
    infinity for a truth value. Entries the default lacks, or holds no value for, may hold
    anything."""
    path = ".".join(str(k) for k in where)
    if isinstance(default, Mapping):
        if not isinstance(value, Mapping):
            return [tr("the entry '{key}' is not a record").format(key=path)]
        if where in _RECORD_MAPS:
            return [tr("the entry '{key}' is not a record").format(key=f"{path}.{k}")
                    for k, v in value.items() if not isinstance(v, Mapping)][:1]
        out = []
        for k, d in default.items():
            if k in value:
                out += _form_problems(value[k], d, where + (k,))
        return out
    if isinstance(default, list):
        if not isinstance(value, list):
            return [tr("the entry '{key}' is not a list").format(key=path)]
        if where in _RECORD_LISTS:
            bad = [i for i, v in enumerate(value) if not isinstance(v, Mapping)]
        elif default:
            bad = [i for i, v in enumerate(value) if isinstance(v, (Mapping, list))]
        else:
            bad = []
        if bad:
            return [tr("entry {n} of '{key}' has the wrong form").format(n=bad[0] + 1, key=path)]
        return []
    if isinstance(default, str) and where not in _TEXT_OR_VALUE:
        if not isinstance(value, str):
            return [tr("the entry '{key}' is not text").format(key=path)]
        return []
    if default is not None and isinstance(value, (Mapping, list)):
        return [tr("the entry '{key}' is not a single value").format(key=path)]
    if isinstance(default, bool) and geostore.not_a_switch(value):
        # the truth value of any text but "" and of NaN is true: "false" and "off"
        # switched it on
        return [tr("the entry '{key}' is not true or false").format(key=path)]
    return []


def _format_ok(value):
    try:
        int(value or 1)
        return True
    except (TypeError, ValueError, OverflowError):
        return False


def _dim_ok(value):
    try:
        return int(value) in (2, 3)
    except (TypeError, ValueError, OverflowError):
        return False


def merge(dst, src):
    """Complete ``dst`` from ``src``, recursively; values already in ``dst`` win.

    Missing keys receive a deep copy of the default, after the existing
    keys.  Mappings are completed key by key, except "bcs", which is taken
    as it stands; lists and other values are never merged.
    """
    for key, value in src.items():
        if key not in dst:
            dst[key] = copy.deepcopy(value)
        elif isinstance(value, Mapping) and isinstance(dst[key], Mapping) and key != "bcs":
            merge(dst[key], value)


# The names of flat outer faces that depend on the axis a part stands on.
_UP_NAMES = frozenset({"bottom", "top", "front", "back"})


def _named_on_y(p):
    """Whether the record ``p`` is a 3D part built from shapes that does not say
    what it stands on, whose faces were once named standing on y (no sketch
    feature), and which refers to such a face by name (a condition, a
    refinement, a boundary layer or a contact)."""
    g = p.get("geometry")
    if not isinstance(g, Mapping) or "up" in g or g.get("source") != "build":
        return False
    try:
        if int(p.get("dim", 2)) != 3 or z_up(g):
            return False
    except (TypeError, ValueError):
        return False
    used = set(p.get("bcs") or {}) if isinstance(p.get("bcs"), Mapping) else set()
    m = _mapping(p.get("mesh"))
    for r in m.get("refine") or []:
        if isinstance(r, Mapping):
            used.add(r.get("name"))
    used.add(_mapping(m.get("layer")).get("name"))
    solver = _mapping(p.get("solver"))
    used.update((solver.get("contact_slave"), solver.get("contact_master")))
    return bool(used & _UP_NAMES)


def stamp_uids(feats):
    """Give features made before 0.9.1 a uid: their name, which picks made before then use."""
    changed = False
    for f in feats:
        if not f.get("uid"):
            f["uid"] = str(f.get("name")) if f.get("name") else str(f.get("kind"))
            changed = True
    return changed


def whole_dim(p):
    """Make a dimension written as 2.0 or 3.0 (by a program that writes every number as a
    float) the whole number, which the steps count and cut with; the window's records
    (:func:`upgrade`) and a study's (``Study.from_project``) both pass here.  Returns ``p``."""
    dim = p.get("dim") if isinstance(p, Mapping) else None
    if isinstance(dim, float) and dim in (2, 3):
        p["dim"] = int(dim)
    return p


def upgrade(p):
    """Bring a record from an older or hand-written file to the current layout, in place.

    Files of the first layout (no "format", or below 2) stood every part on
    y, and in files below 3 so does a 3D part built from shapes (not
    sketches) that does not say what it stands on and refers to a face named
    on y; a static project with the old elastoplastic switch becomes a
    "plastic" analysis; every missing key is then filled from the defaults
    of the record's own analysis and dimension; a dimension written as 2.0 or 3.0
    becomes the whole number.  Returns ``p``.
    """
    fmt = int(p.get("format") or 1)
    geometry = p.get("geometry")
    if fmt < 2 and isinstance(geometry, Mapping) and "up" not in geometry:
        geometry["up"] = "y"
    elif fmt < 3 and _named_on_y(p):
        # faces of parts built from shapes were named standing on y: the
        # conditions stored under those names keep their faces
        geometry["up"] = "y"
    solver = p.get("solver")
    # a text or NaN is no switch ("false" made the study plastic): the form check refuses it
    switched = isinstance(solver, Mapping) and bool(solver.get("plastic")) \
        and not geostore.not_a_switch(solver["plastic"])
    if p.get("analysis") == "static" and switched:
        p["analysis"] = "plastic"
        solver["inelastic"] = "elastoplastic"
        solver["plastic"] = False
    whole_dim(p)
    merge(p, _file_defaults(p))
    p["format"] = FORMAT_VERSION
    return p


def _file_defaults(p):
    """The defaults that the reading of a project file fills the record ``p`` from: those
    of its own analysis and dimension, its gravity along minus its up axis."""
    defaults = new_project(p.get("analysis", "static"), int(p.get("dim", 2)))
    # A part that stands on y falls along -y.
    defaults["body"]["gravity"] = down_gravity(p)
    return defaults


# --- number fields ------------------------------------------------------------


def _text(value):
    """A value written as text for a message (never fails): one line without control
    characters, so that a terminal printing the message runs none of its escapes."""
    try:
        return one_line(str(value))
    except (RecursionError, ValueError):
        return "..."


def _held(value):
    """The scalar a NumPy array of no dimensions holds (as save writes it), else ``value``;
    a masked one holds none and stays as it is (no number)."""
    if isinstance(value, np.ndarray) and value.ndim == 0 \
            and not np.ma.getmaskarray(value).any():
        return np.ma.getdata(value)[()]
    return value


def _is_zero(value):
    """Whether ``value`` is a number equal to 0, for the readers that take a zero as the
    setting left empty: an array (no number) and a signalling NaN, which refuse the
    comparison ("InvalidOperation" or NumPy's "truth value of an array"), are not, for
    :func:`num` to name."""
    if isinstance(value, np.ndarray):
        return False
    try:
        return bool(value == 0)
    except (ValueError, ArithmeticError):
        return False


def num(value, name, problems, positive=False, allow_blank=False):
    """Parse a number entered in the GUI; record a readable problem if it is not valid."""
    label = tr(name)
    # a blank text in an array of no dimensions is blank, as save writes it
    value = _held(value)
    if value is None or (isinstance(value, str) and not value.strip()):
        if not allow_blank:
            problems.append(tr("{name}: enter a number").format(name=label))
        return None
    x = None
    if isinstance(value, (bool, np.bool_)):
        # NumPy's truth value as the project file writes it (true), read as Python's
        x = 1.0 if value else 0.0
    elif isinstance(value, decimal.Decimal):
        # as the project file is written (and then read back) by save
        x = float(value) if not value.is_snan() else math.nan
    elif isinstance(value, numbers.Real):
        try:
            x = float(value)
        except OverflowError:
            x = math.inf if value > 0 else -math.inf
    elif isinstance(value, str):
        # the field's own rule (units.read_number): "1_000" and digits of other scripts
        # are no number here either
        x = read_number(value)
    if x is None:
        problems.append(tr("{name}: '{value}' is not a number").format(
            name=label, value=_text(value)))
        return None
    if not math.isfinite(x):
        problems.append(tr("{name}: must be finite").format(name=label))
        return None
    if positive and not x > 0:
        problems.append(tr("{name}: must be greater than zero").format(name=label))
        return None
    return x


# --- validation ----------------------------------------------------------------


def _mapping(value):
    """``value`` when it is a mapping; a damaged section reads as an empty one."""
    return value if isinstance(value, Mapping) else {}


def _has(sets, name):
    try:
        return name in sets
    except TypeError:
        return False


def _is_file(path):
    if not isinstance(path, (str, os.PathLike)) or not os.fspath(path):
        return False
    return os.path.isfile(path)


def _whole_above(x, bound):
    return x != int(x) or x > bound


# The checked properties of a material section: key -> (label, range), the
# range "positive" (above zero), "poisson" (between -1 and 0.5), "hardening"
# (zero or more) or None (any finite number).
SOLID_RULES = {
    "E": (N_("Young's modulus"), "positive"),
    "nu": (N_("Poisson's ratio"), "poisson"),
    "density": (N_("Density"), "positive"),
    "yield_stress": (N_("Yield strength"), "positive"),
    "ultimate": (N_("Tensile strength"), "positive"),
    "hardening": (N_("Hardening modulus"), "hardening"),
    "conductivity": (N_("Thermal conductivity"), "positive"),
    "thermal_expansion": (N_("Thermal expansion coefficient"), None),
    "E1": (N_("Modulus along the fibres E1"), "positive"),
    "E2": (N_("Modulus across the fibres E2"), "positive"),
    "G12": (N_("In-plane shear modulus G12"), "positive"),
    "nu12": (N_("Poisson's ratio nu12"), None),
}
FLUID_RULES = {
    "density": (N_("Fluid density"), "positive"),
    "viscosity": (N_("Fluid viscosity"), "positive"),
    "conductivity": (N_("Fluid thermal conductivity"), "positive"),
    "specific_heat": (N_("Fluid specific heat"), "positive"),
    "expansion": (N_("Expansion coefficient"), None),
}


def _property(section, key, msgs, fluid=False, allow_blank=False):
    """Check the property ``key`` of the material ``section`` by its rule;
    record its problems in ``msgs`` and return the number (None when blank or
    refused)."""
    label, rule = (FLUID_RULES if fluid else SOLID_RULES)[key]
    x = num(section.get(key), label, msgs, positive=rule == "positive",
            allow_blank=allow_blank)
    if x is None:
        return None
    if rule == "poisson" and not -1 < x < 0.5:
        msgs.append(tr("Poisson's ratio: must be between -1 and 0.5"))
        return None
    if rule == "hardening" and x < 0:
        msgs.append(tr("Hardening modulus: must be zero or more"))
        return None
    return x


def property_problems(key, value, fluid=False):
    """The problems of ``value`` as the material property ``key`` (of a fluid
    with ``fluid``), in the words of :func:`check`; none for a blank value or
    a property without a rule.

    >>> property_problems("nu", 0.7), property_problems("nu", 0.3), property_problems("x", -1)
    (["Poisson's ratio: must be between -1 and 0.5"], [], [])
    """
    if key not in (FLUID_RULES if fluid else SOLID_RULES):
        return []
    msgs = []
    _property({key: value}, key, msgs, fluid, allow_blank=True)
    return msgs


def _check_hardening(material, msgs):
    _property(material, "hardening", msgs, allow_blank=True)


def _check_load_steps(solver, msgs):
    x = num(solver.get("load_steps"), N_("Load steps"), msgs, positive=True)
    if x is not None and _whole_above(x, 1000):
        msgs.append(tr("Load steps: enter a whole number from 1 to 1000"))


def _check_poisson(material, msgs):
    _property(material, "nu", msgs)


def _geometry_stage(geometry, dim):
    msgs = []
    source = geometry.get("source")
    if source == "simple":
        simple = _mapping(geometry.get("simple"))
        num(simple.get("lx"), N_("Length (x)"), msgs, positive=True)
        num(simple.get("ly"), N_("Height (y)"), msgs, positive=True)
        if dim == 3:
            num(simple.get("lz"), N_("Depth (z)"), msgs, positive=True)
    elif source == "build":
        features = geometry.get("features")
        features = [f for f in features if isinstance(f, Mapping)] \
            if isinstance(features, list) else []
        if not any(f.get("op", "add") == "add" for f in features):
            msgs.append(tr("Add at least one shape or import a CAD file"))
        # the mesh refuses these in the build's words
        msgs.extend(geostore.pick_problems(geometry))
        for f in features:
            if f.get("kind") in ("cad", "stl"):
                file = _mapping(f.get("params")).get("file", "")
                if not _is_file(file):
                    msgs.append(tr("The imported file for '{name}' was not found: {file}").format(
                        name=_text(f.get("name", "")), file=_text(file)))
        extrude = _mapping(geometry.get("extrude"))
        if dim == 3 and extrude.get("on"):
            num(extrude.get("depth"), N_("Extrusion depth"), msgs, positive=True)
    elif source == "file":
        if not _is_file(geometry.get("file")):
            msgs.append(tr("Choose an existing Gmsh .msh file"))
    elif source is None:
        # a damaged section (not a mapping, or without a source) holds no
        # geometry: it reads as a build with no shapes
        msgs.append(tr("Add at least one shape or import a CAD file"))
    return msgs


#: The sources of a geometry: a simple rectangle or box, shapes (and imported parts), a mesh file.
GEOMETRY_SOURCES = ("simple", "build", "file")


def damaged_choice(name):
    """The sentence of the setting ``name`` (dotted) whose value is not one of its choices."""
    return tr("The project's setting '{name}' is damaged: it is not one of its choices. Mend "
              "the file or choose it again.").format(name=name)


def _material_stage(p, analysis):
    msgs = []
    if analysis == "dynamics":
        material = _mapping(p["material"])
        solver = _mapping(p["solver"])
        _property(material, "E", msgs)
        _check_poisson(material, msgs)
        _property(material, "density", msgs)
        num(solver.get("dyn_duration"), N_("Duration"), msgs, positive=True)
        x = num(solver.get("dyn_frames"), N_("Frames"), msgs, positive=True)
        if x is not None and _whole_above(x, 2000):
            msgs.append(tr("Frames: enter a whole number from 1 to 2000"))
        msgs += _dynamics_problems(p, solver)
    elif analysis in STRUCTURAL or analysis == "thermal":
        material = _mapping(p["material"])
        solver = _mapping(p["solver"])
        ply = materials.is_composite(material)
        # a static project with the elastoplastic switch (a study's plastic()) runs the
        # elastoplastic solution, so it needs what that run reads
        switched = analysis == "static" and bool(solver.get("plastic"))
        if analysis == "plastic" or switched:
            mode = "elastoplastic" if switched else solver.get("inelastic", "elastoplastic")
            if ply:
                msgs.append(tr("Plastic deformation, fatigue and creep need an isotropic "
                               "metal; the material is a composite ply"))
            if mode == "fatigue":
                _property(material, "ultimate", msgs)
                _property(material, "yield_stress", msgs)
            elif mode == "elastoplastic":
                _property(material, "yield_stress", msgs)
                _check_hardening(material, msgs)
                if not switched:
                    # the static switch's steps are checked with the analysis
                    _check_load_steps(solver, msgs)
        if analysis in STRUCTURAL:
            if ply:
                for key in ("E1", "E2", "G12", "nu12"):
                    _property(material, key, msgs)
                num(p.get("material_angle", 0.0), N_("Fibre angle"), msgs)
            else:
                _property(material, "E", msgs)
                _check_poisson(material, msgs)
        if analysis in ("modal", "transient"):
            _property(material, "density", msgs)
        # the fatigue run is a linear static one: it reads the temperature change too
        if analysis in ("static", "buckling") or (
                analysis == "plastic" and solver.get("inelastic", "elastoplastic") == "fatigue"):
            body = _mapping(p["body"])
            if body.get("thermal_on") and not ply:
                _property(material, "thermal_expansion", msgs)
        if analysis == "thermal":
            _property(material, "conductivity", msgs)
    elif analysis == "cfd":
        fluid = _mapping(p["fluid"])
        solver = _mapping(p["solver"])
        _property(fluid, "density", msgs, fluid=True)
        _property(fluid, "viscosity", msgs, fluid=True)
        if solver.get("energy"):
            body = _mapping(p["body"])
            _property(fluid, "conductivity", msgs, fluid=True)
            _property(fluid, "specific_heat", msgs, fluid=True)
            if body.get("gravity_on"):
                _property(fluid, "expansion", msgs, fluid=True)
    return msgs


#: The run's own settings of QorDyn that none, zero or an empty text leave at 0, by their labels.
_DYN_SETTINGS = (("dyn_friction", N_("Friction coefficient")),
                 ("dyn_damping", N_("Contact damping ratio")),
                 ("dyn_ground_level", N_("Floor level (z in 3D, y in 2D)")))


def _dynamics_problems(p, solver):
    """The QorDyn settings and bodies' starts that the run cannot read as numbers (none, zero
    and an empty text are 0 there; any other value goes through float()), and a body's
    material that is a list or a record where a name belongs."""
    msgs = []

    def read(value, label):
        # a NumPy array of texts compared with "" is an array, whose truth value is an error
        value = _held(value)
        if value is not None and not (isinstance(value, str) and value == "") \
                and not (isinstance(value, numbers.Real) and value == 0):
            num(value, label, msgs)
    for key, label in _DYN_SETTINGS:
        if key in solver and (key != "dyn_ground_level" or solver.get("dyn_ground", True)):
            read(solver[key], label)
    dim = 3 if p.get("dim") == 3 else 2
    for name, rec in _mapping(p.get("dyn_bodies")).items():
        if not isinstance(rec, Mapping):
            continue
        for key, label in [("v" + c, tr("Velocity {c}").format(c=c)) for c in "xyz"[:dim]] + [
                ("spin", tr("Spin (about z)"))]:
            read(rec.get(key), tr("{what} of body '{body}'").format(what=label, body=_text(name)))
        # as the project file writes it: a NumPy array of names as a list, a tuple so
        material = _stored(rec.get("material"))
        if isinstance(material, (Mapping, list, tuple)) and material:
            msgs.append(tr("the entry '{key}' is not text").format(
                key="dyn_bodies.%s.material" % _text(name)))
    return msgs


#: The most modes a modal or buckling run may ask for.
MOST_MODES = 4294967295


def _analysis_stage(p, analysis, dim, sets):
    msgs = []
    if dim == 2 and analysis != "cfd":
        num(p.get("thickness"), N_("Thickness"), msgs, positive=True)
    solver = _mapping(p["solver"])
    if analysis in ("modal", "buckling"):
        # The run asks for int(modes) modes: below 1 it has no mode to show.
        x = num(solver.get("modes", 6 if analysis == "modal" else 4), N_("Number of modes"), msgs)
        if x is not None and x < 1:
            msgs.append(tr("Number of modes: must be 1 or more"))
        elif x is not None and x > MOST_MODES:
            # no model has that many degrees of freedom; past 2**64 the solver's count overflowed
            msgs.append(tr("{name}: must be at most {n}").format(name=tr("Number of modes"),
                                                                 n=MOST_MODES))
    if analysis == "transient":
        num(solver.get("t_dt"), N_("Time step"), msgs, positive=True)
        x = num(solver.get("t_steps"), N_("Number of steps"), msgs, positive=True)
        if x is not None and _whole_above(x, 1000000):
            msgs.append(tr("Number of steps: enter a whole number from 1 to 1000000"))
        for key, label in (("rayleigh_a", N_("Mass damping coefficient")),
                           ("rayleigh_b", N_("Stiffness damping coefficient"))):
            x = num(solver.get(key), label, msgs, allow_blank=True)
            if x is not None and x < 0:
                msgs.append(tr("{what}: must be zero or more").format(what=tr(label)))
        if solver.get("load_history", "step") != "step":
            num(solver.get("load_time"), N_("Ramp time or sine period"), msgs, positive=True)
    elif analysis == "plastic":
        model = solver.get("inelastic", "elastoplastic")
        if model == "elastoplastic":
            _check_hardening(_mapping(p["material"]), msgs)
            _check_load_steps(solver, msgs)
        elif model == "fatigue":
            x = num(solver.get("fatigue_ratio"), N_("Load ratio R"), msgs)
            if x is not None and x > 1:
                msgs.append(tr("Load ratio R: must be at most 1"))
            num(solver.get("fatigue_cycles"), N_("Design life"), msgs, positive=True)
            x = num(solver.get("fatigue_factor"), N_("Strength factor"), msgs, positive=True)
            if x is not None and x > 1:
                msgs.append(tr("Strength factor: must be from 0 to 1"))
        elif model == "creep":
            num(solver.get("creep_A"), N_("Creep coefficient A"), msgs, positive=True)
            x = num(solver.get("creep_n"), N_("Creep exponent n"), msgs)
            if x is not None and x < 1:
                msgs.append(tr("Creep exponent n: must be 1 or more"))
            x = num(solver.get("creep_m"), N_("Time exponent m"), msgs)
            if x is not None and not (x > -1 and x <= 0):
                msgs.append(tr("Time exponent m: must be above -1 and at most 0"))
            num(solver.get("creep_time"), N_("Creep time"), msgs, positive=True)
            x = num(solver.get("creep_steps"), N_("Steps per decade of time"), msgs, positive=True)
            if x is not None and _whole_above(x, 200):
                msgs.append(tr("Steps per decade of time: enter a whole number from 1 to 200"))
    elif analysis == "static" and solver.get("contact_on"):
        first = solver.get("contact_slave") or ""
        second = solver.get("contact_master") or ""
        if first == "" or second == "":
            msgs.append(tr("Contact: choose both contact faces"))
        elif _text(first) == _text(second):
            msgs.append(tr("Contact: the two contact faces must be different"))
        elif sets is not None and not (_has(sets, first) and _has(sets, second)):
            missing = first if not _has(sets, first) else second
            msgs.append(tr("Contact: the mesh has no boundary named '{name}'").format(
                name=_text(missing)))
        x = num(solver.get("contact_adjust"), N_("Close gaps up to"), msgs, allow_blank=True)
        if x is not None and x < 0:
            msgs.append(tr("Close gaps up to: must be zero or more"))
        x = num(solver.get("friction"), N_("Friction coefficient"), msgs, allow_blank=True)
        if x is not None and x < 0:
            msgs.append(tr("Friction coefficient: must be zero or more"))
        if solver.get("plastic") or solver.get("large_deflection"):
            msgs.append(tr("Contact is solved with linear elastic material and small "
                           "displacements; switch the material behaviour to linear elastic"))
    if analysis == "cfd":
        velocity_relaxation(solver, msgs)
    if (analysis == "static" and not solver.get("contact_on")
            and (solver.get("large_deflection") or solver.get("plastic"))):
        # The large-deformation run and the elastoplastic one of the static switch apply
        # the load in these steps.
        _check_load_steps(solver, msgs)
    return msgs


def velocity_relaxation(solver, problems):
    """The velocity relaxation a flow run keeps throughout, None when blank (the solver's
    adaptive relaxation); a value the solver refuses (it takes above 0 up to 1) is named in
    ``problems`` and read as None."""
    x = num(solver.get("alpha_u"), N_("Velocity relaxation"), problems, allow_blank=True)
    if x is not None and not 0 < x <= 1:
        problems.append(tr("{name}: enter a number above 0 and at most 1, or leave it blank for "
                           "the adaptive relaxation").format(name=tr("Velocity relaxation")))
        return None
    return x


def _condition_types(p, analysis):
    """A sentence for each condition of a type the analysis does not apply: the run passes
    over such a condition, and a study of another kind's loads solved as if it had none. A
    record without a type is the analysis's default condition (free, insulated, wall)."""
    allowed = dict(BC_TYPES.get(bc_family(analysis), {}))
    if analysis == "modal":
        # the loads of the structural family are kept in a modal study and left out by its run
        allowed.update(BC_TYPES["structural"])
    if not allowed:
        return []
    msgs = []
    for name, bc in _mapping(p.get("bcs")).items():
        kind = bc.get("type") if isinstance(bc, Mapping) else None
        if kind is None or (isinstance(kind, str) and kind in allowed):
            continue
        msgs.append(tr("The condition on '{name}' is of the type '{kind}', which the analysis "
                       "'{analysis}' does not apply: choose one of {choices} (Loads and "
                       "supports)").format(name=_text(name), kind=_text(kind),
                                           analysis=tr(ANALYSIS_LABEL[analysis]),
                                           choices=", ".join(allowed)))
    return msgs


def _loads_stage(p, sets):
    msgs = []
    missing = [name for name in _mapping(p["bcs"]) if not _has(sets, name)]
    if missing:
        msgs.append(tr("Loads and supports refer to boundaries that the current mesh does not "
                       "have: {names} (open the Loads and supports step to review)").format(
            names=", ".join(_text(n) for n in missing)))
    return msgs


def check_steps(p, sets=None):
    """Problems that would stop meshing or solving, as (workflow step, message)."""
    problems = []

    def step(name, msgs):
        for msg in msgs:
            problems.append((name, msg))

    damage = dim_damage(p)
    if damage:
        # every stage reads the dimension as a number
        return [("geometry", damage)]
    analysis = p["analysis"]
    dim = p["dim"]
    geometry = p.get("geometry")
    geometry = geometry if isinstance(geometry, Mapping) else {"source": None}
    step("geometry", _geometry_stage(geometry, dim))
    step("material", _material_stage(p, analysis))
    step("analysis", _analysis_stage(p, analysis, dim, sets))
    step("loads", _condition_types(p, analysis))
    if sets is not None:
        step("loads", _loads_stage(p, sets))
    return problems


def check(p, sets=None):
    """Problems that would stop meshing or solving, in plain language."""
    return [msg for _step, msg in check_steps(p, sets)]


#: The runs of a static study that refuse a thermal strain, by the flag that chooses each, in
#: the order the run is chosen; their names as the solvers give them.
_NO_THERMAL_STRAIN = (("plastic", "plastic analysis"), ("contact_on", "contact analysis"),
                      ("large_deflection", "large-deformation analysis"))


def _thermal_strain_problems(p):
    """The refusal of a run that would be given a thermal strain (a temperature change on a
    material that expands with it) it does not solve, in the solver's own words: a static
    run of plastic, contact or large deflection, an elastoplastic or creep analysis (a saved
    static study with the plastic switch opens as the first) and a transient one, whose runs
    left the temperature out; none where the set-up does not read as numbers (the material
    stage lists those)."""
    solver, body = _mapping(p.get("solver")), _mapping(p.get("body"))
    analysis = p.get("analysis")
    if not body.get("thermal_on"):
        return []
    if analysis == "static":
        run = next((name for flag, name in _NO_THERMAL_STRAIN if solver.get(flag)), None)
    elif analysis == "plastic":
        method = solver.get("inelastic", "elastoplastic")
        run = "creep analysis" if method == "creep" else None if method == "fatigue" \
            else "plastic analysis"
    else:
        run = "transient analysis" if analysis == "transient" else None
    if run is None:
        return []
    material = _mapping(p.get("material"))
    try:
        expands = materials.is_composite(material) or float(material.get("thermal_expansion")) != 0
        change = float(body.get("temperature")) - float(body.get("reference_temperature"))
    except (TypeError, ValueError, OverflowError):
        return []
    if not expands or change == 0:
        return []
    # the solvers' sentence, kept as they word it (NaN counts as a change, as there)
    return ["thermal strain is available in linear static and buckling analyses, not in " + run]


def solve_problems(p, sets=None):
    """The problems that a solve refuses with, the window's Solve and a script's alike, of
    the record read as its saved file reads back (:func:`as_read_back`): an unknown
    analysis, or the entries it lacks (:func:`missing_sections`), alone; else a
    switch that holds a text (:func:`switch_damage`, which the run says first), those of
    `check`, each sentence once (the material and the analysis stage both list a bad
    load-step count or hardening modulus), then those that only the run would find (the
    runs' own refusals that need no mesh are added by ``runner.solve_problems``)."""
    problems = []
    # read as its file reads back: what a script put in is taken or refused as saved
    p = as_read_back(p)
    unknown = None if dim_problem(p) else analysis_problem(p)
    if unknown:
        # every stage reads the analysis
        return [unknown]
    missing = missing_sections(p)
    if missing:
        # the stages read these sections by key
        return missing
    damaged = geometry_damage(p)
    if damaged:
        # and the mesh reads the features by key
        return damaged
    damage = switch_damage(p)
    for msg in ([damage] if damage else []) + check(p, sets) + _thermal_strain_problems(p):
        if msg not in problems:
            problems.append(msg)
    return problems
