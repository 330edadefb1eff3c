"""Studies from Python: build a part, choose its material, mesh it, solve it and export the
results, in code, with the same engine as the desktop application (Qorvane {version}).

    from qorvane.study import Study, mm

    s = Study("static", "Plate with a hole")
    s.box(0, 0, 0, 100 * mm, 40 * mm, 10 * mm)
    s.cylinder(50 * mm, 20 * mm, 0, 8 * mm, 10 * mm, cut=True)
    s.material("Aluminium alloy 6061-T6")
    s.fix("left").force("right", fx=5000)
    s.mesh(3 * mm, "tet10")
    r = s.solve()
    print(r.summary())
    print("largest von Mises stress %.1f MPa" % (r.max("von_mises") / 1e6))
    s.export("plate.vtk")        # the results, for ParaView
    s.export("plate.step")       # the part, for a CAD program
    s.save("plate.qorvane")      # a project the application opens

Lengths are metres (``mm`` = 0.001 helps), forces newtons, pressures pascals: everything is SI,
as in the application's files. The outer faces of the part are named left, right, front, back,
bottom and top (the outer faces at the least and greatest x, y and z of the shapes that add
material) automatically, and the faces a cut leaves are named after the cut in set form: the
hole of ``cylinder(..., cut=True)``, the second shape, is "cylinder_2", and a cut "box 3" that
trims the right end leaves its new end face "box_3", not "right". Other faces are named with
``Study.name`` (every face wholly inside a box). In the application's Python shell,
``show(s)`` opens the study in the window, where every step can be looked at or changed.
"""

import copy
import math
import numbers
import os
import shutil
import tempfile
import warnings
import weakref
from collections.abc import Mapping

from qorvane._readonly import read_only
# the readers of a script's NumPy, Fraction and Decimal values, which the project writer
# shares
from qorvane._values import _item, _real_kind, _stored, _to_float

# NumPy, the project tables, the mesh builder, the runs and the translations are imported
# by the functions that use them, when called: loading this module takes the standard
# library only, so a script reaches Study without the numerical or solver modules.

__all__ = ["Study", "Result", "PartialPart", "materials", "mm", "MATERIALS_NOTE", "EXAMPLES"]


def _version():
    try:
        from qorvane import display_version
    except ImportError:
        return "unknown version"
    return display_version


__doc__ = __doc__.replace("{version}", _version(), 1)

mm = 0.001


def N_(s):
    """Mark a user text for translation; returns it unchanged."""
    return s


MATERIALS_NOTE = ("Materials are named as in the library; materials() lists them, or give a dict "
                  "of properties.")

_WORK_PREFIX = "qorvane_study_"

# Export formats by extension, and the word the CAD kernel takes for the part formats.
_PART_FORMATS = {".step": "step", ".stp": "step", ".brep": "brep", ".stl": "stl"}
_EXPORTS = (".qorvane", ".msh", ".vtk", ".csv") + tuple(_PART_FORMATS)


_PLATE = """\
from qorvane.study import Study, mm

s = Study("static", "Plate with a hole")
s.box(0, 0, 0, 100 * mm, 40 * mm, 10 * mm)
s.cylinder(50 * mm, 20 * mm, 0, 8 * mm, 10 * mm, cut=True)# a 16 mm hole through it
s.material("Aluminium alloy 6061-T6")
s.fix("left")
s.force("right", fx=20e3)                                # 20 kN pull
s.mesh(3 * mm, "tet10")
r = s.solve()

nominal = 20e3 / ((40 - 16) * mm * 10 * mm)              # on the net section
peak = r.max("von_mises")
print("peak von Mises %.0f MPa, %.2f x the net-section stress" % (peak / 1e6, peak / nominal))
print("Heywood: Kt = 2 + (1 - d/W)^3 = %.2f" % (2 + (1 - 16 / 40) ** 3))
show(s)                                                  # into the window (in the application)
"""

_PYLON = """\
from qorvane.study import Study, mm

# A 30 mm tube with a 2 mm wall, 120 mm long, fixed at the bottom and pushed sideways at the top.
# By hand: Z = pi (30^4 - 26^4) / (32 x 30) = 1155 mm^3 and M = 9 kN x 120 mm = 1080 N m, so the
# elastic bending stress at the root would be 935 MPa, past the 795 MPa yield of F136 titanium.
s = Study("static", "Pylon tube, elastoplastic")
s.cylinder(0, 0, 0, 15 * mm, 120 * mm)
s.cylinder(0, 0, 0, 13 * mm, 120 * mm, cut=True)
s.material("Ti-6Al-4V ELI (ASTM F136, annealed)")
s.fix("bottom")
s.force("top", fx=9000)
s.plastic(steps=8)                                       # von Mises plasticity, library hardening
s.mesh(3 * mm, "tet10")                                  # about 18,000 nodes: a minute or two
r = s.solve()
print(r.summary())
print("largest equivalent plastic strain:", r.value("max_plastic_strain"))
show(s)                                                  # into the window (in the application)
"""

_BRACKET = """\
from qorvane.study import Study, mm

s = Study("static", "L-bracket from an outline")
L = [(0, 0), (60 * mm, 0), (60 * mm, 8 * mm), (8 * mm, 8 * mm), (8 * mm, 50 * mm), (0, 50 * mm)]
s.extrude(L, 30 * mm, plane="XZ")                        # the L in the x-z plane, 30 deep along y
s.hole(30 * mm, 15 * mm, 8 * mm, plane="XY", offset=0)   # a bolt hole through the foot
corner = (7 * mm, -1 * mm, 7 * mm, 9 * mm, 31 * mm, 9 * mm)
s.fillet(corner, 4 * mm)                                 # the edge in that box: the inner corner
s.material("Structural steel (S275 / A36 type)")
s.fix("left")                                            # the back of the upright (x = 0)
s.force("right", fz=-1500)                               # 1.5 kN down on the end of the foot
r = s.solve()
print("max displacement %.3f mm" % (r.max("displacement") / mm))
s.export("bracket.step")                                 # the part, for a CAD program
s.export("bracket.vtk")                                  # the results, for ParaView
show(s)                                                  # into the window (in the application)
"""

_SHAFT = """\
from qorvane.study import Study, mm

s = Study("modal", "Turned shaft")
profile = [(0, 0), (20 * mm, 0), (20 * mm, 80 * mm), (12 * mm, 80 * mm), (12 * mm, 200 * mm),
           (0, 200 * mm)]
s.revolve(profile)                                       # about z: 40 mm across, then 24 mm
s.material("Alloy steel AISI 4140 (quenched and tempered)")
s.fix("bottom")
s.modes(4)
r = s.solve()
print("natural frequencies (Hz):", [round(f) for f in r.value("frequencies")])
show(s)                                                  # into the window (in the application)
"""

EXAMPLES = {
    N_("Plate with a hole (static, checked by hand)"): _PLATE,
    N_("Prosthetic pylon tube, elastoplastic (Ti-6Al-4V ELI)"): _PYLON,
    N_("Bracket from an outline, with a fillet"): _BRACKET,
    N_("Turned shaft, natural frequencies"): _SHAFT,
}


def _new_work():
    """A new work folder in the system's temporary folder."""
    return tempfile.mkdtemp(prefix=_WORK_PREFIX)


def _num_text(value, what="a load or support value"):
    """A condition field: the shortest text that reads back as the same float."""
    return repr(_finite(value, what))


def _finite(value, what):
    """_number of a value the window's fields take, which refuse NaN and infinity as typed:
    taken here, check() found nothing and the run refused it."""
    x = _number(value, what)
    if not math.isfinite(x):
        raise ValueError(what + " must be a finite number, not " + repr(x))
    return x


def _number(value, what):
    """float(value) of a number or of a text such as "1e3" (units.read_number: not
    "1_000" nor digits of other scripts); anything else fails with a sentence naming the
    value."""
    value = _item(value, what)
    # NumPy registers its floating and integer scalars as numbers.Real
    if _real_kind(value):
        return _to_float(value)
    if isinstance(value, str):
        # the window's rule for a number typed in a field or held as text in a project
        from qorvane.units import read_number

        x = read_number(value)
        if x is not None:
            return x
    raise TypeError(what + " must be a number, not " + type(value).__name__ + " " + repr(value))


def _whole(value, what):
    """int(value): a float cut toward zero, an ASCII text such as "8" read as a whole number;
    True and False, bytes, digits of other scripts (which int() read and the window's fields
    refuse), NaN and infinity fail with a sentence naming the value (units._whole)."""
    from qorvane.units import _whole as whole

    return whole(value, what)


def _truth(value, what):
    """The truth value of a switch; a text is refused (units._flag: "False" is true)."""
    from qorvane.units import _flag

    return _flag(value, what)


def _check_sizes(kind, params):
    """Refuse the sizes and radii of a shape that the window's shape dialog refuses: a box of
    negative length is built reaching the other way, but its faces would be named and its
    mesh size fitted as if it were not. A number of another type than int or float is put
    into ``params`` as the Python number of its value (``_stored``)."""
    # at the call: loading this module takes the standard library only
    from qorvane.gui.project import NON_NEGATIVE, POSITIVE, SHAPES_2D, SHAPES_3D

    for key, label, default in SHAPES_3D.get(kind) or SHAPES_2D.get(kind) or ():
        if key not in params or not isinstance(default, numbers.Real):
            continue
        what = "%s: %s (%s)" % (kind, label, key)
        raw = _item(params[key], what)
        # a text is kept as given, but one that is no number failed every later mesh; bytes
        # and True were read as lengths by the part files and the mesh (b"0.2" as 0.2, True
        # as 1), None failed every later mesh
        v = _number(raw, what)
        params[key] = raw if isinstance(raw, str) else _stored(raw)
        if key in POSITIVE and not v > 0:
            raise ValueError("%s: %s (%s) must be greater than zero, not %r"
                             % (kind, label, key, _to_float(v)))
        if key in NON_NEGATIVE and not v >= 0:
            raise ValueError("%s: %s (%s) cannot be negative, not %r"
                             % (kind, label, key, _to_float(v)))
        if not math.isfinite(_to_float(v)):
            # as the window's fields refuse it; stored, it failed every later mesh, and a
            # study has no call that takes a shape out again
            raise ValueError("%s: %s (%s) must be a finite number, not %r"
                             % (kind, label, key, _to_float(v)))


# the entries of a refinement, a local control or the layer that hold names, not numbers
_TEXT_KEYS = ("['name']", "['type']", "['kind']")


def _truth_among_numbers(value, default, path=""):
    """(path, value) of the first True or False within the list or dict ``value`` (a mesh
    option's refinements, boxes, controls or layer) that is neither at a switch of
    ``default`` (its setting as a new project has it, as deep as that goes) nor at a name
    (``_TEXT_KEYS``); None when there is none."""
    if isinstance(value, Mapping):
        inner = default if isinstance(default, Mapping) else {}
        items = [("[%r]" % (k,), v, inner.get(k)) for k, v in value.items()]
    elif isinstance(value, (list, tuple)):
        items = [("[%d]" % i, v, None) for i, v in enumerate(value)]
    else:
        return None
    for step, v, d in items:
        if isinstance(v, bool):
            if not isinstance(d, bool) and step not in _TEXT_KEYS:
                return path + step, v
            continue
        found = _truth_among_numbers(v, d, path + step)
        if found:
            return found
    return None


def _real(value, what):
    """float(value), a text read by the window's rule (units.read_number): float() took
    digits of other scripts ("\u0661\u0662" as 12), which a field of the window refuses."""
    value = _item(value, what)
    if isinstance(value, str):
        from qorvane.units import read_number

        x = read_number(value)
        if x is None:
            # float()'s error class for a text that is no number
            raise ValueError(what + " must be a number, not str " + repr(value))
        return x
    if not _real_kind(value):
        # float() read b"0.005" as 0.005 and True as 1 (a fillet of 1 m), which no field or
        # project holds; None failed in float()'s words
        raise TypeError(what + " must be a number, not " + type(value).__name__ + " "
                        + repr(value))
    return _to_float(value)


def _box(box):
    """Six numbers of a selection box, as a new list of floats (not sorted or tested)."""
    return [_real(x, "a number of the box") for x in box]


def _float(value, what):
    """_real(value), refused with a sentence when it is not finite: a feature stored with a
    NaN or infinite value failed every later mesh, and no call of a study takes it out."""
    x = _real(value, what)
    if not math.isfinite(x):
        raise ValueError(what + " must be a finite number, not " + repr(x))
    return x


def _positive(value, what):
    """_float(value), refused with a sentence when it is not above zero: a depth, fillet
    radius or chamfer distance of zero or less was stored, and every later mesh failed."""
    x = _float(value, what)
    if not x > 0:
        raise ValueError(what + " must be greater than zero, not " + repr(x))
    return x


def _edge_box(box):
    """_box of the box that picks a feature's edges or faces: six finite numbers from the
    least corner to the greatest. Another count, a text or a box turned inside out was
    stored, and every later mesh failed ("a picked edge or face has no box", "edge 1 was
    not found where it was picked")."""
    if isinstance(box, (str, bytes)) or not hasattr(box, "__iter__"):
        raise TypeError("the box is six numbers (x0, y0, z0, x1, y1, z1), not "
                        + type(box).__name__ + " " + repr(box))
    values = [_float(x, "a number of the box") for x in box]
    if len(values) != 6:
        raise ValueError("the box is six numbers (x0, y0, z0, x1, y1, z1), not "
                         + str(len(values)) + ": " + repr(tuple(values)))
    if any(values[i] > values[i + 3] for i in range(3)):
        raise ValueError("the box runs from its least corner (x0, y0, z0) to its greatest "
                         "(x1, y1, z1), not " + repr(tuple(values)))
    return values


def _text_path(path):
    """A bytes path as the text of the file it names (the writers failed on it: "can only
    concatenate str (not "bytes") to str"); any other path as it is."""
    return os.fsdecode(path) if isinstance(path, bytes) else path


def _extension(path):
    """The lower-case extension of the last path component ("" for ".vtk" alone)."""
    return os.path.splitext(os.path.basename(os.fspath(path)))[1].lower()


def _float_pairs(points):
    """The points of an outline as (u, v) pairs of finite floats; a point of another count
    of numbers is refused with a sentence (the unpacking said "too many values to
    unpack")."""
    out = []
    for item in points:
        if isinstance(item, (str, bytes)) or not hasattr(item, "__len__") or len(item) != 2:
            raise ValueError("a point of an outline is a pair of numbers (u, v) in its plane, "
                             "not " + repr(item))
        u, v = item
        out.append((_float(u, "a coordinate of a point"), _float(v, "a coordinate of a point")))
    return out


def materials(text=""):
    """The names of the library's solid materials (those whose name contains every word of text)."""
    from qorvane import materials as library

    return [m["name"] for m in library.search(text, "solid")]


def _printed(value):
    """A user's text (a name from a received project) as the study prints it: one line,
    its control characters (terminal escapes among them) dropped, as the window shows it."""
    from qorvane.letterface import one_line

    return one_line(value)


def _unreadable(p, names=None):
    """The sentences of what keeps the record ``p`` from being read at all: an unknown
    analysis (for ``names`` None; the mesh reads a missing one only), or the dimension or
    a section ``names`` (default: those its run reads) missing (project.missing_sections),
    else a geometry whose features cannot be read (project.geometry_damage)."""
    from qorvane.gui.project import analysis_problem, as_read_back, geometry_damage, \
        missing_sections

    unknown = analysis_problem(p) if names is None or "analysis" not in p else None
    if unknown:
        return [unknown]
    return missing_sections(p, names) or geometry_damage(as_read_back(p))


_SOLVED = "it is part of the run's answer: change the study and call solve() again"


class Result:
    """A solved study: fields at the nodes or cells, and the summary values."""

    def __init__(self, raw, mesh):
        self.raw = raw
        self.mesh = mesh

    @read_only(_SOLVED)
    def fields(self):
        """The names of the result's fields, in the order the run made them."""
        return list(self.raw.get("fields") or {})

    def field(self, name):
        """A field's values (SI units): von_mises, displacement, eq_plastic_strain, temperature
        ... as a new array: changing it (u *= 1000 for millimetres) changes neither the result
        nor what export() writes of it."""
        entry = (self.raw.get("fields") or {}).get(name)
        if entry is None:
            raise KeyError("no field '" + str(name) + "'; there are: " + ", ".join(self.fields))
        import numpy as np

        return np.array(entry["values"], dtype=np.float64)

    def max(self, name):
        """The largest value of a field (every component of a vector field), as a float."""
        return float(self.field(name).max())

    def min(self, name):
        """The smallest value of a field (every component of a vector field), as a float."""
        return float(self.field(name).min())

    def value(self, key):
        """A summary value: max_displacement, reactions, frequencies, max_plastic_strain ..."""
        return (self.raw.get("values") or {}).get(key)

    @read_only(_SOLVED)
    def values(self):
        """The summary values as a new dict (the values themselves are shared)."""
        return dict(self.raw.get("values") or {})

    def summary(self):
        """The solver's report: what was solved, the largest values, the reactions. The
        names of faces in it are printed safely: each line without control characters."""
        text = self.raw.get("summary", "")
        lines = text.split("\n") if isinstance(text, str) else text
        return "\n".join(_printed(line) for line in lines)

    def __repr__(self):
        return "<Result fields=" + repr(self.fields) + ">"


class Study:
    """A study: the same project the application keeps, made from code. Every method returns
    the study, so calls can be chained."""

    def __init__(self, analysis="static", name="Untitled", dim=3):
        """A new study of ``analysis`` ("static", "plastic", "modal", "buckling", "transient",
        "thermal", "cfd", "dynamics") in ``dim`` (2 or 3) dimensions."""
        # at the call: loading this module takes NumPy only
        from qorvane.gui.project import ANALYSIS_LABEL, new_project

        # A misspelt key would otherwise be run as some other analysis.
        if not isinstance(analysis, str) or analysis not in ANALYSIS_LABEL:
            raise ValueError("unknown analysis type '" + str(analysis) + "'; choose one of "
                             + ", ".join(ANALYSIS_LABEL))
        # a NumPy number as the Python number of its value: the project file's writer refused
        # np.int64(3) ("Object of type int64 is not JSON serializable")
        dim = _stored(dim)
        if isinstance(dim, bool) or not isinstance(dim, numbers.Real) or dim not in (2, 3):
            # the project's defaults are kept per dimension: another one was a bare KeyError
            raise ValueError("dim must be 2 or 3 (a 2D or a 3D study), not " + repr(dim))
        p = new_project(analysis, dim, blank=True)
        p["name"] = name
        p["geometry"]["source"] = "build"
        if dim == 3:
            p["geometry"]["up"] = "z"
        self.project = p
        self._mesh = None
        self._spec = None
        self._meshed_with = None  # the summary's line on the mesh in hand
        # (mesh, the records it was made from, its description) of the last mesh()
        self._meshed_from = None
        self._solved_from = None  # (result, the project it was solved from) of the last solve()
        self._result = None
        self._open_work()

    @classmethod
    def from_project(cls, p):
        """A study of an existing project (a copy: the project itself is not changed)."""
        from qorvane.gui.project import whole_dim

        # ``p`` is a record, as qorvane.gui.project.load reads one from its file
        if not isinstance(p, Mapping):
            # a path went on as the project's text: 'str' object has no attribute 'get' at
            # the first step that read it
            if isinstance(p, (str, bytes, os.PathLike)):
                raise TypeError(f"Study.from_project takes a project record, not a file name: "
                                f"read the file with qorvane.gui.project.load("
                                f"{os.fsdecode(p)!r}) and pass the record it returns.")
            raise TypeError(f"Study.from_project takes a project record (a dict, as "
                            f"qorvane.gui.project.load reads one), not {type(p).__name__}.")
        s = cls.__new__(cls)
        # a dimension of 3.0 (a file from a program that writes every number as a float) was
        # a traceback at the mesh ("slice indices must be integers")
        s.project = whole_dim(copy.deepcopy(p))
        s._mesh = None
        s._spec = None
        s._meshed_with = None
        s._meshed_from = None
        s._solved_from = None
        s._result = None
        s._open_work()
        return s

    # -- work folder
    def _open_work(self):
        # The folder goes with the study: removed by close() or when the study is collected.
        self._work = _new_work()
        self._cleanup = weakref.finalize(self, shutil.rmtree, self._work, True)

    def close(self):
        """Remove the study's work folder (its mesh files). The mesh goes with it; the set-up and
        the last result stay, and meshing again makes a new folder."""
        self._cleanup()
        self._mesh = None
        self._spec = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _ensure_work(self):
        if not self._cleanup.alive:
            self._open_work()

    # -- project record
    def _add(self, kind, params, name, cut):
        """Append one feature record (the way every shape and feature method adds its part)."""
        # the truth value of a text: cut="False" cut the shape out of the part
        cut = _truth(cut, "cut")
        feats = self.project["geometry"]["features"]
        if cut and not feats:
            raise ValueError("the first shape must make material (cut=False)")
        _check_sizes(kind, params)
        f = {"name": name if name else kind + " " + str(len(feats) + 1),
             "kind": kind, "op": "cut" if cut else "add", "params": params}
        self._buildable(f)
        before = self._fitted_size()
        feats.append(f)
        self._part_changed(before)
        return self

    def _buildable(self, f):
        """Refuse the feature record ``f`` that the part's build would refuse on its own (a
        sketch's plane that is none, an outline that encloses nothing, a revolution crossing
        its axis): stored, it failed every later mesh, and a study has no call that takes a
        feature out. The build's own checks and words. A shape of the other dimension is
        left to the build: the project's extrusion, which may be switched on later, takes
        2D shapes into a 3D part."""
        from qorvane import geostore

        g = self.project["geometry"]
        dim = int(self.project["dim"])
        sk = f["params"].get("sketch")
        plane = sk.get("plane") if isinstance(sk, Mapping) else None
        if plane is not None and plane not in geostore.BASE_PLANES and not any(
                e.get("kind") == "plane" and e.get("name") == plane for e in g["features"]):
            # the build's words, and what the plane may be
            raise ValueError("the plane " + repr(plane) + " is not defined before it is used: "
                             "give XY, XZ, YZ or the name of a plane feature before it")
        if plane is not None and plane not in geostore.BASE_PLANES:
            # checked as the build checks it: after the sketch on a plane feature is given
            # the plane's frame, on a copy
            trial = copy.deepcopy(dict(g, features=list(g["features"]) + [f]))
            try:
                geostore.resolve_references(trial)
            except ValueError:
                return      # an earlier feature's fault, which the build names
            f = trial["features"][-1]
        geostore._check_feature(f, (f["kind"],), geostore.extruded(g, dim), dim)

    def _fitted_size(self):
        """The element size that the window fits to the part as it is now (or None)."""
        # at the call: loading this module takes NumPy only
        from qorvane.gui.project import auto_mesh_size

        return auto_mesh_size(self.project["geometry"], int(self.project["dim"]))

    def _part_changed(self, before):
        """After a change of the part: the mesh settings follow it as the window's do
        (``project.follow_mesh_size``), and any mesh and result are dropped."""
        # at the call: loading this module takes NumPy only
        from qorvane.gui.project import follow_mesh_size

        follow_mesh_size(self.project, before)
        self._mesh = None
        self._result = None

    def save(self, path):
        """Save the study as a project the application opens; a NumPy number or array, a
        Fraction or a Decimal a script put into the project is written as the value it holds
        (:func:`_stored`), as the study's own calls store them: the project writer takes
        them so, as the window's save does (no copy of the project is made)."""
        # at the call: loading this module takes NumPy only
        from qorvane.gui import project

        path = _text_path(path)
        project.save(self.project, path)
        return path

    def __repr__(self):
        # the names may come from a received project: printed without control characters
        p = self.project
        material = (p.get("material") or {}).get("name")
        return ("<Study " + _printed(p.get("analysis")) + " '" + _printed(p.get("name")) + "': "
                + str(len(p["geometry"]["features"])) + " features, material "
                + _printed(material) + ", " + str(len(p.get("bcs") or {})) + " conditions>")

    # -- primitive shapes
    def box(self, x, y, z, dx, dy, dz, name=None, cut=False):
        """A box from the corner (x, y, z), dx by dy by dz."""
        return self._add("box", {"x": x, "y": y, "z": z, "dx": dx, "dy": dy, "dz": dz}, name, cut)

    @staticmethod
    def _axis(axis, h):
        import numpy as np

        from qorvane.units import _float_array

        if isinstance(axis, (list, tuple)):
            a = np.array([_real(c, "an axis component") for c in axis], dtype=float)
        else:
            # NumPy's conversion dropped a mask and cut complex components to their real part
            a = _float_array(axis, "an axis component").reshape(-1)
        if a.size != 3:
            # the first three were scaled by the length of all (a height that was not h), and
            # fewer failed on "index 2 is out of bounds"
            text = "the axis is a vector of three components (x, y, z), not " + repr(axis)
            raise IndexError(text) if a.size < 3 else ValueError(text)
        h = _float(h, "the length h")
        if h == 0:
            # stored, every later mesh failed: "Cannot build cylinder of zero height"
            raise ValueError("the length h must not be zero: a cylinder or cone needs a height")
        if not np.isfinite(a).all():
            raise ValueError("the axis must be a vector of finite numbers, not " + repr(axis))
        n = float(np.linalg.norm(a))
        if not n > 0:
            raise ValueError("the axis must not be the zero vector")
        a = a / n * float(h)
        return float(a[0]), float(a[1]), float(a[2])

    def cylinder(self, x, y, z, r, h, axis=(0, 0, 1), name=None, cut=False):
        """A cylinder of radius r and length h from the centre of its base (x, y, z), along axis."""
        ax, ay, az = self._axis(axis, h)
        return self._add("cylinder", {"x": x, "y": y, "z": z, "ax": ax, "ay": ay, "az": az,
                                      "r": r}, name, cut)

    def cone(self, x, y, z, r1, r2, h, axis=(0, 0, 1), name=None, cut=False):
        """A cone (or truncated cone) from the centre of its base (x, y, z): radius r1 there and
        r2 at the far end, length h along axis."""
        ax, ay, az = self._axis(axis, h)
        return self._add("cone", {"x": x, "y": y, "z": z, "ax": ax, "ay": ay, "az": az,
                                  "r1": r1, "r2": r2}, name, cut)

    def sphere(self, x, y, z, r, name=None, cut=False):
        """A sphere of radius r about (x, y, z)."""
        return self._add("sphere", {"xc": x, "yc": y, "zc": z, "r": r}, name, cut)

    def rectangle(self, x, y, w, h, name=None, cut=False):
        """A rectangle w wide and h high from its lower-left corner (x, y), in the plane z = 0."""
        return self._add("rectangle", {"x": x, "y": y, "width": w, "height": h}, name, cut)

    def disk(self, xc, yc, r, name=None, cut=False):
        """A disk of radius r about (xc, yc), in the plane z = 0."""
        return self._add("disk", {"xc": xc, "yc": yc, "r": r}, name, cut)

    def polygon(self, points, name=None, cut=False):
        """A closed polygon through points, a sequence of (x, y) pairs in order, in the plane
        z = 0."""
        text = "; ".join(repr(u) + " " + repr(v) for u, v in _float_pairs(points))
        return self._add("polygon", {"points": text}, name, cut)

    # -- outline features
    def extrude(self, points, depth, plane="XY", offset=0.0, name=None, cut=False, through=False):
        """A closed outline (points in the plane: XY, XZ or YZ, at offset along its normal)
        extruded by depth (or through everything, for a cut)."""
        from qorvane import sketch

        through = _truth(through, "through")
        sk = sketch.new(plane, _float(offset, "the offset"))
        sketch.polyline(sk, _float_pairs(points), closed=True)
        q = {"sketch": sk, "mode": "through" if through else "blind", "reverse": False}
        if not through:
            q["depth"] = _positive(depth, "the depth")
        return self._add("extrude", q, name, cut)

    def revolve(self, points, angle=360.0, plane="XZ", axis="v", name=None, cut=False):
        """A closed half-section (points (u, v) in the plane) turned about the plane's u or v
        axis by angle degrees (on XZ, u is x, a radius, and v is z: axis "v" turns it about z)."""
        from qorvane import sketch

        if axis not in ("u", "v"):
            # the build read another axis from points the study does not give, and failed
            # as "'revolve 2' is missing the value 'u1'"
            raise ValueError("the axis of revolution is 'u' or 'v' (the plane's first or second "
                             "axis), not " + repr(axis))
        sk = sketch.new(plane, 0.0)
        sketch.polyline(sk, _float_pairs(points), closed=True)
        q = {"sketch": sk, "axis": axis, "angle": _float(angle, "the angle")}
        return self._add("revolve", q, name, cut)

    def hole(self, x, y, d, depth=None, plane="XY", offset=0.0, name=None):
        """A round hole of diameter d at (x, y) of the plane, depth deep (through when None)."""
        from qorvane import sketch

        sk = sketch.new(plane, _float(offset, "the offset"))
        sketch.circle(sk, _float(x, "x"), _float(y, "y"), _float(d, "the diameter d") * 0.5)
        q = {"sketch": sk, "mode": "through" if depth is None else "blind",
             "reverse": depth is not None}
        if depth is not None:
            q["depth"] = _positive(depth, "the depth")
        if not name:
            name = "hole " + str(len(self.project["geometry"]["features"]) + 1)
        return self._add("extrude", q, name, True)

    # -- edge operations, threads, imports and face names
    def fillet(self, box, r, name=None):
        """Round the edges lying wholly inside box (x0, y0, z0, x1, y1, z1) to radius r."""
        q = {"radius": _positive(r, "the radius r"), "edges": [_edge_box(box)]}
        return self._add("fillet", q, name, False)

    def chamfer(self, box, d, name=None):
        """Bevel the edges lying wholly inside box (x0, y0, z0, x1, y1, z1), set back by d on
        both faces."""
        q = {"distance": _positive(d, "the distance d"), "edges": [_edge_box(box)]}
        return self._add("chamfer", q, name, False)

    def thread(self, box, size="auto", modelled=False, name=None):
        """An ISO metric thread on the cylindrical face inside box: cosmetic (shown on drawings)
        or modelled (the helical groove cut into the part); size is "auto" (the size nearest
        the face's diameter) or one of the ISO sizes "M3" to "M20"."""
        from qorvane.geostore import HOLE_SIZES

        if not isinstance(size, str) or size != "auto" and size not in HOLE_SIZES:
            # another size was stored: a modelled thread failed every later mesh ("unknown
            # thread size"), a cosmetic one was left off the drawings unsaid
            raise ValueError("the thread size is 'auto' or one of " + ", ".join(HOLE_SIZES)
                             + ", not " + repr(size))
        q = {"faces": [_edge_box(box)], "size": str(size), "length": 0.0, "from_end": False,
             "modelled": _truth(modelled, "modelled")}
        return self._add("thread", q, name, False)

    def import_cad(self, path, units="auto", name=None):
        """A STEP, IGES, BREP or STL file as a part of the model (units: auto, mm, m or in)."""
        from qorvane.geostore import import_feature, left_out_note

        # a bytes path is the file it names: its extension was refused as "b'.step'", and
        # the project held bytes its file could not
        path = os.fsdecode(path)
        f = import_feature(os.path.abspath(path), self.project["dim"], units=units)
        note = left_out_note(f["params"])
        if note:
            # what the file holds beyond the part, as the window logs it
            warnings.warn(f"{os.path.basename(path)}: {note}", UserWarning, stacklevel=2)
        if name:
            f["name"] = name
        before = self._fitted_size()
        self.project["geometry"]["features"].append(f)
        self._part_changed(before)
        return self

    def name(self, name, box):
        """Name the faces lying wholly inside box (x0, y0, z0, x1, y1, z1), for loads and supports.

        The mesh keeps the name in its set form (lower-case ASCII letters, digits and
        underscores: "left end" becomes the set "left_end", "Stütze" "st_tze"); loads and
        supports given on the name as written, before or after, go on that set. A name
        whose set form is that of another name written otherwise ("Stätze" after "Stütze",
        "Left" beside the automatic "left") is refused, as is a box that is not six finite
        numbers from the least corner to the greatest or that does not reach the part."""
        if not isinstance(name, str):
            raise TypeError("a face name is a text, not " + type(name).__name__ + " " + repr(name))
        from qorvane.boundary_names import box_problem, name_problem

        g = self.project["geometry"]
        dim = int(self.project["dim"])
        values = _box(box)
        problem = name_problem(g, dim, name) or box_problem(g, dim, name, values)
        if problem:
            raise ValueError(_printed(problem))
        entry = {"name": name, "how": "box", "box": values}
        g.setdefault("names", []).append(entry)
        bcs = self.project["bcs"]
        if name in bcs:
            bcs[self._face_key(name)] = bcs.pop(name)
        self._mesh = None
        self._result = None
        return self

    def _face_key(self, face):
        """The key of a condition on ``face``: the set form of a name given with ``name``,
        which is the set the mesh has; any other face as it is."""
        from qorvane.geostore import safe_name

        if isinstance(face, str):
            for entry in self.project["geometry"].get("names") or []:
                if entry.get("name") == face:
                    return safe_name(face)
        return face

    # -- material, loads and supports
    def material(self, m):
        """A library material by name (see materials()), or a dict of properties in SI
        (E, nu, density, and yield_stress and hardening for plastic analyses)."""
        if isinstance(m, str):
            # at the call: loading this module takes NumPy only
            from qorvane.gui.project import SOLIDS

            if m in SOLIDS:
                taken = m
            else:
                words = m.lower().split()
                found = [n for n in SOLIDS if all(w in n.lower() for w in words)]
                if len(found) != 1:
                    text = "no library material '" + m + "'"
                    if found:
                        text += "; did you mean one of " + repr(found[:6]) + "?"
                    else:
                        text += ". " + MATERIALS_NOTE
                    raise KeyError(text)
                taken = found[0]
            record = {"name": taken}
            record.update(copy.deepcopy(SOLIDS[taken]))
        elif not isinstance(m, Mapping):
            raise TypeError("material takes a library name or a dict of properties such as "
                            "{'E': 210e9, 'nu': 0.3, 'density': 7850}, not " + repr(m))
        else:
            from qorvane.gui.project import SOLID_RULES

            given = _stored(dict(m))
            for key, value in given.items():
                if key in SOLID_RULES and isinstance(value, bool):
                    # the project's reader of numbers takes True as 1: a modulus of 1 Pa was
                    # checked as sound and solved
                    raise TypeError("the material's " + key + " must be a number, not bool "
                                    + repr(value))
            record = dict(self.project.get("material") or {})
            record.update(given)
            record.setdefault("name", "Custom")
        self.project["material"] = record
        self._result = None
        return self

    def _bc(self, face, bc):
        """Store the condition record bc on the face, replacing the one there."""
        self.project["bcs"][self._face_key(face)] = bc
        self._result = None
        return self

    def fix(self, face):
        """A fixed support on the face."""
        return self._bc(face, {"type": "fixed"})

    def force(self, face, fx=0.0, fy=0.0, fz=0.0):
        """A force (N) spread over the face, in total."""
        bc = {"type": "force", "fx": _num_text(fx, "fx"), "fy": _num_text(fy, "fy"),
              "fz": _num_text(fz, "fz")}
        return self._bc(face, bc)

    def pressure(self, face, p):
        """A pressure (Pa) pushing on the face."""
        return self._bc(face, {"type": "pressure", "p": _num_text(p, "the pressure")})

    def displacement(self, face, ux=None, uy=None, uz=None):
        """A prescribed displacement (m); None leaves that direction free."""
        bc = {"type": "displacement"}
        for key, value in (("ux", ux), ("uy", uy), ("uz", uz)):
            bc[key] = "" if value is None else _num_text(value, key)
        return self._bc(face, bc)

    def temperature(self, face, t):
        """A fixed temperature (degrees Celsius) on the face, for thermal analyses."""
        return self._bc(face, {"type": "temperature", "t": _num_text(t, "the temperature")})

    def gravity(self, g=(0.0, 0.0, -9.81)):
        """Gravity on, with the acceleration vector g (m/s^2)."""
        if isinstance(g, (str, bytes)) or not hasattr(g, "__iter__"):
            raise TypeError("gravity is a vector (gx, gy, gz) in m/s^2, not " + repr(g))
        vector = [_finite(x, "a gravity component") for x in g]
        if len(vector) > 3:
            # the run read the first three and left the others out unsaid
            raise ValueError("gravity is a vector of at most three components (gx, gy, gz) in "
                             "m/s^2, not " + str(len(vector)) + ": " + repr(vector))
        self.project["body"].update({"gravity_on": True, "gravity": vector})
        self._result = None
        return self

    def plastic(self, on=True, steps=10):
        """Elastoplastic solution (von Mises yield with the material's hardening), in steps."""
        update = {"plastic": _truth(on, "on"), "load_steps": _whole(steps, "steps")}
        self.project["solver"].update(update)
        if not update["plastic"] and self.project.get("analysis") == "plastic" \
                and self.project["solver"].get("inelastic", "elastoplastic") == "elastoplastic":
            # a plastic analysis is solved elastoplastic whatever the switch, and a saved
            # static study with the switch on opens as one (project.upgrade): switched off,
            # it was still solved elastoplastic
            self.project["analysis"] = "static"
        self._result = None
        return self

    def modes(self, n=6):
        """The number of modes to compute (kept results stay until the next solve)."""
        self.project["solver"]["modes"] = _whole(n, "n")
        return self

    # -- meshing, checking and solving
    def mesh(self, size=None, element=None, **options):
        """Mesh the part (element: tet4, tet10, hex8 ...; size in metres) and return the mesh.

        Until a size is given, the settings are the ones the window fits to the part as
        shapes are added: a 25th of its largest extent, at most half its thinnest, and 24
        elements per circle on curved edges (``curvature``); the summary of a solve names
        the size used."""
        # at the call: loading this module takes NumPy only
        from qorvane.gui._meshbuild import build_mesh

        problems = _unreadable(self.project, ("geometry", "mesh"))
        if problems:
            # a record built or edited by hand: its mesh settings are read by key below
            raise ValueError(_printed(problems[0]))
        settings = self.project["mesh"]
        unknown = [key for key in options if key not in settings and key not in _mesh_keys()]
        if unknown:
            # a misspelt option was stored and meshed without
            raise ValueError("unknown mesh option '" + str(unknown[0]) + "'; the options are "
                             + ", ".join(sorted(set(settings) | set(_mesh_keys()))))
        # The new settings are meshed with first and kept only when the mesh is made: a
        # refused size, element or option leaves the project, the mesh and the result as
        # they were.
        trial = dict(settings)
        if size is not None:
            trial["size"] = _number(size, "the element size")
        if element is not None:
            trial["element"] = element
        given = _stored(options)
        defaults = _mesh_defaults()
        for key, value in given.items():
            default = defaults.get(key)
            if isinstance(value, bool) and isinstance(default, numbers.Real) \
                    and not isinstance(default, bool):
                # the mesh's reader of numbers takes True as 1: curvature=True meshed with one
                # element per circle, min_size=True with elements of 1 m at the least
                raise TypeError("the mesh option " + key + " must be a number, not bool "
                                + repr(value))
            found = _truth_among_numbers(value, default)
            if found:
                # read as 1 too: a refinement of size True meshed with elements of 1 m there
                raise TypeError("the mesh option %s%s must be a number, not bool %r"
                                % ((key,) + found))
        trial.update(given)
        self._ensure_work()
        # taken before the files are read: one saved again meanwhile is read again
        stamps = _file_stamps(self.project)
        mesh, spec = build_mesh(dict(self.project, mesh=trial), self._work)
        settings.update(trial)
        self._mesh, self._spec, self._stamps = mesh, spec, stamps
        for text in self._spec.get("warnings") or ():
            # a feature the part is built without (a cut that cuts nothing), as the window
            # logs it
            warnings.warn(_printed(text), UserWarning, stacklevel=2)
        self._meshed_with = _mesh_line(self.project, self._mesh, self._fitted_size())
        self._meshed_from = (self._mesh, self._mesh_records(), self._spec)
        self._result = None
        return self._mesh

    def _mesh_records(self):
        """A copy of what a mesh is made from: the dimension, the analysis's element family
        (the window's rule: another analysis of the same family keeps the mesh), the part and
        the mesh settings."""
        from qorvane.gui.project import element_family

        p = self.project
        try:
            family = element_family(p.get("analysis"))
        except TypeError:  # a list or a record where the analysis key belongs
            family = copy.deepcopy(p.get("analysis"))
        return copy.deepcopy((p.get("dim"), family, p.get("geometry"), p.get("mesh")))

    def _mesh_current(self):
        """Whether the mesh in hand is this study's: there is one, and the part and the mesh
        settings in ``project`` are those it was made from (a script's edit of a size there
        was solved on the mesh of the old one) and no file it was read from was saved again
        on disk. A mesh put in by hand (``_mesh``) is taken as it is."""
        made = self._meshed_from
        if self._mesh is None:
            return False
        if not made or made[0] is not self._mesh:
            return True
        return _same(made[1], self._mesh_records()) and self._stamps == _file_stamps(self.project)

    def _mesh_in_hand(self):
        """The mesh in hand, made anew when it is not current (``_mesh_current``)."""
        if not self._mesh_current():
            self.mesh()
        return self._mesh

    def check(self):
        """What would stop the study from solving, in plain words ([] when ready)."""
        # at the call: the runner's refusals are the run's own
        from qorvane.gui import runner

        # a mesh the next solve makes again is none: its sets are not those solved on
        sets = sorted(self._mesh.sets) if self._mesh_current() else None
        return runner.solve_problems(self.project, sets)

    def solve(self):
        """Solve (meshing first when needed: without a mesh, or when a part or mesh file
        it was read from has been saved again since) and return the result."""
        # at the call: loading this module takes NumPy only
        from qorvane.gui import runner

        # what keeps the record from being meshed at all is said before a mesh is made
        problems = _unreadable(self.project)
        if not problems:
            self._mesh_in_hand()
            problems = self.check()
        if problems:
            raise ValueError("the study cannot be solved yet:"
                             + "".join("\n- " + _printed(msg) for msg in problems))
        raw = _in_english(runner.solve, self.project, self._spec, mesh=self._mesh)
        made = self._meshed_from
        # the line of the last mesh() names its counts and size; a mesh put in by hand since
        # is named by its own counts
        line = (self._meshed_with if made and made[0] is self._mesh
                else _counts_line(self._mesh) if made else None)
        if line and isinstance(raw.get("summary"), str):
            raw["summary"] = raw["summary"] + "\n" + line
        self._result = Result(raw, self._mesh)
        self._solved_from = (self._result, _solved_record(self.project))
        return self._result

    @read_only("it is the last solve's: call solve() for a new one")
    def result(self):
        """The last result, or None (until solved, and after any change of the set-up)."""
        return self._result

    @read_only("it is the last mesh's: call mesh(size, element) for a new one")
    def meshed(self):
        """(mesh, its description for the solver) of the last ``mesh()``, or None
        (until meshed, after a change of the set-up that drops it or of the part or mesh
        settings in ``project``, and after ``close``)."""
        if self._mesh is None or self._spec is None or not self._mesh_current():
            return None
        return self._mesh, self._spec

    def _answer(self):
        """The last result when it is the answer of ``project`` as it stands (None after an
        edit of the record since the solve, once a part or mesh file its mesh was read
        from is saved again, as ``solve`` judges it, or when the mesh in hand is another);
        one put in by hand is taken as it is.
        Export and the window's ``show`` take no other."""
        solved = self._solved_from
        if self._result is None:
            return None
        if solved and solved[0] is self._result and (
                not _same(solved[1], _solved_record(self.project))
                or self._meshed_from and self._stamps != _file_stamps(self.project)
                # a mesh put in by hand since: its nodes are not the result's
                or self._mesh is not None and self._mesh is not self._result.mesh):
            return None
        return self._result

    # -- export
    def export(self, path):
        """Write by the file's extension: .vtk (results, for ParaView), .csv (results at the
        nodes), .step/.stp, .brep or .stl (the part), .msh (the mesh), .qorvane (the project)."""
        path = _text_path(path)
        ext = _extension(path)
        if ext not in _EXPORTS:
            raise ValueError("unknown export format '" + ext
                             + "' (vtk, csv, step, brep, stl, msh, qorvane)")
        # Before any meshing or solving, and the same sentence for every format.
        folder = os.path.dirname(os.path.abspath(os.fspath(path)))
        if not os.path.isdir(folder):
            raise FileNotFoundError("the folder " + repr(folder) + " does not exist; create it "
                                    "first (os.makedirs) or export to another folder")
        if os.path.isdir(path):
            # Found only at the write otherwise, after the whole mesh and solve.
            raise IsADirectoryError(repr(os.path.abspath(os.fspath(path))) + " is a folder; give "
                                    "the name of a file in it, such as "
                                    + repr(os.path.join(os.fspath(path), "result" + ext)))
        if ext == ".qorvane":
            return self.save(path)
        if ext in _PART_FORMATS:
            return self._export_part(path, _PART_FORMATS[ext])
        if ext == ".msh":
            self._mesh_in_hand()
            made = self._meshed_from
            if self._spec is None or made and made[0] is not self._mesh and made[2] is self._spec:
                # a mesh put in by hand alone: the description's file is the last mesh()'s, not
                # this one (or there was none)
                raise ValueError("the mesh in hand was put in without the description of its "
                                 "file (_spec); export the results (.vtk) instead")
            if self._spec.get("kind") != "file":
                raise ValueError("this mesh was made in memory (a simple box); export the "
                                 "results (.vtk) instead")
            from qorvane.model import copy_msh22
            copy_msh22(self._spec["path"], path)
            return path
        # a result solved before an edit of ``project`` is not this study's answer
        result = self._answer()
        if result is None:
            result = self.solve()
        mesh = self._mesh if self._mesh is not None else result.mesh  # closed: the solved mesh
        from qorvane.gui import runner

        reached = runner.load_reached(result.raw)
        if reached < 1.0:
            # as the window's export says in its log
            warnings.warn(f"the run stopped at {round(100 * reached)} % of the applied loads: "
                          f"{os.fspath(path)!r} holds the results of that load, not those of "
                          "the full load", RuntimeWarning, stacklevel=2)
        if ext == ".vtk":
            point, cell = _vtk_fields(result.raw)
            mesh.write_vtk(path, point or None, cell or None)
            return path
        _write_csv(path, mesh, result.raw)
        return path

    def _export_part(self, path, fmt):
        problems = _unreadable(self.project, ("geometry",))
        if problems:
            # as the mesh refuses the record (a geometry missing was a KeyError here)
            raise ValueError(_printed(problems[0]))
        # The part is built in the study's own dimension: a 2D study writes its faces.
        dim = self.project["dim"]
        if fmt == "stl" and dim != 3:
            raise ValueError("an STL file describes a closed surface: export a 2D part as STEP "
                             "or BREP")
        import numpy as np

        from qorvane.cad import kernel, session
        from qorvane.geostore import built_bbox, needs_kernel

        s = session.session()
        g = copy.deepcopy(self.project["geometry"])
        with s.build_lock:
            # picks by name, threads and drafts find their edges and faces by the names the
            # build gives, as the mesh's build does; without them the file held a thread's
            # part only as far as the thread, and a record's box took the edges beside it
            part = kernel.build(g, dim, names=needs_kernel(g), s=s)
            if part.error is not None and part.built == 0:
                raise part.error
            # the triangles a 60th of the part built: a suppressed feature made them coarse
            lo, hi = built_bbox(copy.deepcopy(self.project["geometry"]), dim, part.error)
            h = float(np.max(np.asarray(hi) - np.asarray(lo))) / 60.0
            _write_part(kernel, path, fmt, s, h)
        for text in getattr(part, "warnings", None) or ():
            # a feature the part is built without (a cut that cuts nothing), as a mesh says
            warnings.warn(_printed(text), UserWarning, stacklevel=3)
        if part.error is not None:
            # written as far as it builds, as the window writes it, and said as the window
            # says it: the file is not the whole part
            warnings.warn(_partial_note(path, g["features"], part.error), PartialPart,
                          stacklevel=3)
        return path


class PartialPart(UserWarning):
    """An exported part holds only the features before one that failed to build."""


def _partial_note(path, feats, error):
    """The sentence of a part file written only up to the feature that failed with
    ``error`` (its ``index`` in ``feats``)."""
    i = getattr(error, "index", None)
    name = ""
    if isinstance(i, int) and 0 <= i < len(feats) and isinstance(feats[i], Mapping):
        name = feats[i].get("name") or ""
    return ("%s holds only the features before '%s', which failed (%s)"
            % (os.fspath(path), _printed(name), _printed(error)))


def _mesh_defaults():
    """A new project's mesh settings."""
    from qorvane.gui.project import new_project

    return new_project("static", 3, blank=True)["mesh"]


def _mesh_keys():
    """The keys of a project's mesh settings."""
    return tuple(_mesh_defaults())


def _counts_line(mesh):
    """The summary's line on a mesh of which no settings are known: its counts and element."""
    return "Mesh: %d nodes, %d cells (%s)." % (mesh.n_nodes, mesh.n_cells, mesh.element)


def _mesh_line(p, mesh, fitted):
    """The summary's line on the mesh a study solves: its counts, its element and the
    element size it was made with (and whether that is the size fitted to the part), read
    as the mesh builder reads the record (project.as_read_back)."""
    from qorvane.gui.project import as_read_back

    p = as_read_back(p)
    m = p["mesh"]
    if p["geometry"].get("source") != "build":
        return _counts_line(mesh)
    size = m.get("size")
    text = "Mesh: %d nodes, %d cells (%s), element size %.4g m" % (
        mesh.n_nodes, mesh.n_cells, mesh.element, float(size))
    if fitted is not None and size == fitted:
        text += " (fitted to the part: a 25th of its largest extent, at most half its thinnest)"
    from qorvane.gui._meshbuild import curvature_count

    # the count the mesh was made with: 24.0 in the file is 24
    curvature = curvature_count(m.get("curvature"), [])
    if curvature:
        text += ", %d elements per circle" % curvature
    return text + "."


def _write_part(kernel, path, fmt, s, h):
    """Write the built part to ``path``: the kernel's export writes beside the target and
    renames a complete file over it, so a failed write leaves the old file."""
    kernel.export(path, fmt, s=s, h=h)


def _in_english(run, *args, **kwargs):
    """``run(*args, **kwargs)`` with the texts of the run in English; the process's language
    is the same afterwards as before, also when the run fails."""
    # at the call: loading this module takes NumPy only
    from qorvane.gui.i18n import language, set_language

    before = language()
    try:
        if before != "en":
            set_language("en")
        return run(*args, **kwargs)
    finally:
        if language() != before:
            set_language(before)


def _vtk_fields(raw):
    """Point and cell data of a result record, by the fields' locations, with the
    displacement, each mode's shape ("mode_1", ...) and the cell velocities; the window's
    VTK export writes the same."""
    point, cell = {}, {}
    for name, f in (raw.get("fields") or {}).items():
        (point if f.get("loc") == "node" else cell)[name] = f["values"]
    if raw.get("displacement") is not None:
        point["displacement"] = raw["displacement"]
    for i, mode in enumerate(raw.get("modes") or [], start=1):
        point["mode_%d" % i] = mode["shape"]
    if raw.get("velocity") is not None:
        cell["velocity"] = raw["velocity"]
    return point, cell


def _solved_record(project):
    """A copy of what a result is solved from: the project without its name (the window's
    rule: a study renamed keeps its result)."""
    p = copy.deepcopy(project)
    if isinstance(p, dict):
        p.pop("name", None)
    return p


def _plain(x):
    """``x`` with NumPy arrays and scalars as the lists and numbers they hold and every NaN as
    one marker, for comparing records: a script may put an array into its project (a box
    computed with NumPy), whose comparison in a dict has no single truth value, and a NaN
    never equals the NaN of the copy (the study meshed and solved again at every call).
    Tuples stay tuples: the project's check tells them from lists."""
    if isinstance(x, Mapping):
        return {k: _plain(v) for k, v in x.items()}
    if isinstance(x, tuple):
        return tuple(_plain(v) for v in x)
    if isinstance(x, list):
        return [_plain(v) for v in x]
    tolist = getattr(x, "tolist", None)
    if callable(tolist) and hasattr(x, "dtype"):
        return _plain(tolist())
    if isinstance(x, float) and x != x:
        return _NAN
    return x


_NAN = object()  # stands for every NaN in _plain


def _same(a, b):
    """Whether the records ``a`` and ``b`` hold the same values, exactly (a NaN the same as
    a NaN)."""
    try:
        if a == b:
            return True
    except (ValueError, TypeError):
        pass
    return _plain(a) == _plain(b)


def _file_stamps(project):
    """What tells whether the files the mesh of ``project`` is read from are still those
    read (the window's rule)."""
    from qorvane.gui._session import file_stamps as stamps

    return stamps(project)


def _columns(name, n):
    if n <= 3:
        return [name + "_" + c for c in "xyz"[:n]]
    return [name + "_" + str(i + 1) for i in range(n)]


def _write_csv(path, mesh, raw):
    """The node coordinates and the node fields of a result, one row a node."""
    import numpy as np

    from qorvane import _atomic, _csvtable

    header = ["x (m)", "y (m)", "z (m)"]
    blocks = [np.asarray(mesh.nodes, dtype=float)]
    for name, f in (raw.get("fields") or {}).items():
        if f.get("loc") != "node":
            continue
        v = np.asarray(f["values"], dtype=float)
        if v.ndim == 1:
            header.append(name)
            v = v[:, None]
        elif v.shape[1] == 1:
            header.append(name)
        else:
            header += _columns(name, v.shape[1])
        blocks.append(v)
    text = _csvtable.table_text(header, np.hstack(blocks))
    # One step: a failed write leaves the earlier file as it was.
    _atomic.write_text(path, text, newline="")
