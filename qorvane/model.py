"""High-level Python interface to the Qorvane solvers.

Arrays are NumPy arrays; nodes and cells are numbered from 0. Vectors may be
given with 2 or 3 components (in 2D the third is ignored). Wherever a value or
vector is accepted, a function of position ``f(x, y, z)`` is accepted too.

Every model class holds one object of the solver library ``_core`` and turns
script values into the values it takes; every result class keeps the arrays of
one solver call as NumPy arrays, together with the mesh they belong to. Results
are copies owned by the caller; the one exception is the cached, read-only node
array of ``Mesh``. Plot methods import :mod:`qorvane.plot` only when called.
"""

from typing import Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import contextlib
import decimal
import math
import numbers
import os
import re
import warnings

import numpy as np

from . import _atomic, _core, _stopping
from ._readonly import _MADE_WITH, read_only
from ._translate import N_, tr
from .units import (_complex, _flag, _float, _float_array, _lone, _no_mask, _real, _whole,
                    _whole_array)

Number = Union[int, float]
Vector = Union[Sequence[float], np.ndarray]
ScalarOrFn = Union[Number, Callable[[float, float, float], float]]
VectorOrFn = Union[Vector, Callable[[float, float, float], Vector]]

# Column j of every n x 6 stress array is component VOIGT[j].
VOIGT = ("xx", "yy", "zz", "yz", "xz", "xy")

# Displacement component, by letter or index, to its index.
_COMP = {"x": 0, "y": 1, "z": 2, 0: 0, 1: 1, 2: 2}


# --- conversions across the solver boundary ------------------------------------------------
# The solver exchanges arrays as headerless little-endian byte strings (float64 values,
# uint64 indices, rows one after another); these five functions are the only code that
# builds or parses them, converts script values, or unwraps a mesh.

def _f64(buf, cols=None):
    a = np.frombuffer(buf, dtype="<f8").copy()
    return a.reshape(-1, cols) if cols else a


#: Values copied out of a bytes object at a time, so that a meshing stop request is
#: looked at every few milliseconds (``_stopping.check``).
_COPY_BLOCK = 1 << 22


def _u64(buf, cols=None):
    """A writable int64 copy of the little-endian uint64 values of ``buf`` (indices, all
    below 2**63: the same bits), ``cols`` to a row."""
    src = np.frombuffer(buf, dtype="<i8")
    a = np.empty(len(src), dtype=np.int64)
    for start in range(0, len(src), _COPY_BLOCK):
        _stopping.check()
        a[start:start + _COPY_BLOCK] = src[start:start + _COPY_BLOCK]
    return a.reshape(-1, cols) if cols else a


def _bytes(a, cols=None):
    a = np.ascontiguousarray(_float_array(a), dtype="<f8")
    if cols is not None and a.ndim == 2 and a.shape[1] < cols:
        a = np.hstack([a, np.zeros((a.shape[0], cols - a.shape[1]), dtype="<f8")])
    return a.tobytes()


def _value(v):
    """Pass callables through; convert NumPy scalars and arrays to plain Python values."""
    if callable(v):
        return v
    try:
        if isinstance(v, np.ndarray):
            if v.dtype.kind == "b":
                # truth values are no numbers, as (0, True) is not: a mask was a load of 1
                raise TypeError("truth values")
            return _float_array(v).tolist()
        if isinstance(v, (list, tuple)):
            return [x if type(x) is float else _float(x) for x in v]
        return _float(v)
    except (TypeError, ValueError) as e:
        # float()'s own words ("could not convert string to float") named no remedy
        raise type(e)(f"a value is a number, a list of numbers or a function f(x, y, z), "
                        f"not {type(v).__name__} {v!r}") from None


# Loads and prescribed values beyond this size overflow the solver's arithmetic (the
# stiffness, about 1e12 at most, times the value, and the sums of squares of those, pass
# the largest double near 1e154). Those below the tiny bound count as zero, which they are
# to the precision of any answer beside an ordinary load, and lose no digits to underflow
# in the incremental and eigenvalue runs.
_LOAD_HUGE = 1e100
_LOAD_TINY = 1e-100
_LOAD_NOT_FINITE = N_("{where}: the {what} is {value}, not a finite number. Give a number.")
_LOAD_TOO_LARGE = N_("{where}: the {what} of {value} is too large to compute with (values of at "
                     "most {most} in size, in SI units, can be solved). Give the value the "
                     "part carries or the support imposes.")
_SET_WHERE = N_("Set '{name}'")
_NODE_WHERE = N_("Node {node}")
_BODY_WHERE = N_("Whole part")

# A failed stiffness solve on a mesh with cells stretched past this aspect ratio (longest over
# shortest edge), or of a shape quality below the bound, is put down to the mesh: the
# stiffness's condition grows with the square of the aspect ratio, and round-off then gives
# the factorisation a pivot that is not positive or the iteration no convergence.
_STRETCHED = 1e3
_POOR_SHAPE = 0.01
_ILL_SHAPED_MESH = N_(
    "The stiffness of this mesh could not be solved ({detail}): its most stretched cell has "
    "an aspect ratio of {aspect} (longest over shortest edge) and its worst shape quality is "
    "{quality} (1 for an ideal cell), which leaves the stiffness too ill-conditioned to "
    "solve. Mesh again with cells of more equal sides (more divisions along the long sides, "
    "or a smaller element size), or give the part less extreme proportions.")


@contextlib.contextmanager
def _mesh_blamed_for_failed_solves(mesh):
    """Re-raise a failed stiffness solve (a factorisation's pivot that is not positive, or
    an iteration that did not converge) with `_ILL_SHAPED_MESH` where the cells of ``mesh``
    are stretched or distorted enough to be its cause; other failures pass unchanged."""
    try:
        yield
    except ValueError as e:
        detail = str(e)
        if "not positive definite (pivot" not in detail and \
                not detail.startswith("linear solver failed"):
            raise
        # the supports were checked before the solve: its advice on them does not apply
        detail = detail.split("; check constraints")[0].split(": the iterative solver stopped")[0]
        from . import quality

        rep = quality.report(mesh)
        aspect, shape = rep["max_aspect_ratio"], rep["min_quality"]
        if not (aspect > _STRETCHED or shape < _POOR_SHAPE):
            raise
        raise ValueError(tr(_ILL_SHAPED_MESH).format(
            detail=detail, aspect=format(aspect, ".3g"), quality=format(shape, ".3g"))) from e


def _load_values(v, what, where, vector=False):
    """``v`` (a number, a list of numbers or a callable) with each number checked as a load or
    prescribed value: a number that is not finite or above ``_LOAD_HUGE`` in size is refused
    with a sentence naming ``what`` (an untranslated label; with the component's axis for a
    ``vector``) and ``where`` (translated); one below ``_LOAD_TINY`` reads as zero.
    Callables pass unchecked (the solver evaluates them)."""
    if callable(v):
        return v
    if isinstance(v, list):
        return [_load_values(c, (what, "xyz"[j]) if vector and j < 3 else what, where)
                for j, c in enumerate(v)]
    if math.isfinite(v) and abs(v) <= _LOAD_HUGE:
        return 0.0 if abs(v) < _LOAD_TINY else v
    label = tr(what[0]) + " " + what[1] if isinstance(what, tuple) else tr(what)
    if not math.isfinite(v):
        raise ValueError(tr(_LOAD_NOT_FINITE).format(what=label, where=where, value=repr(v)))
    raise ValueError(tr(_LOAD_TOO_LARGE).format(what=label, where=where, value=format(v, "g"),
                                                 most=format(_LOAD_HUGE, "g")))


def _scalar(v, what):
    """_value of an argument that is one number or a function; a list or an array fails with a
    sentence (the solver library said "must be real number, not list")."""
    v = _value(v)
    if isinstance(v, list):
        raise TypeError(f"{what} is one number or a function f(x, y, z) of the position, not "
                        f"a sequence of {len(v)} value{'' if len(v) == 1 else 's'}; give a "
                        f"function for a value that varies from place to place")
    return v


def _function_number(v) -> float:
    """What a function f(x, y, z) gave, read as the solver library reads the results of the
    functions it calls: a number, a NumPy number or an array of one number. Truth values (in
    arrays too), complex numbers, texts (which float() read as the number they spell), None
    and sequences are refused in a sentence naming what the function gave."""
    if type(v) is float:
        return v
    kind = getattr(getattr(v, "dtype", None), "kind", "")
    name = "bool" if isinstance(v, bool) or kind == "b" else type(v).__name__
    if name == "bool" or (kind and kind in "cUS") or isinstance(v, (str, bytes, bytearray, complex)):
        raise TypeError(f"a function f(x, y, z) gives a number, not {name} {v!r}")
    try:
        return _float(v)
    except TypeError:
        raise TypeError(f"a function f(x, y, z) gives a number, not {name} {v!r}") from None


def _constant(v, what: str, unit: str):
    """``v`` as a float for ``what``, one number for the whole set or fluid; a function of the
    position is refused in a sentence (float() said "argument must be a string or a real
    number, not 'function'"), as is anything else that is no number."""
    if callable(v):
        raise TypeError(f"{what} is one number ({unit}), not a function of the position")
    return _real(v, what)


def _number_only(v, what: str):
    """``v`` unchanged where one number is taken and ``v`` is no function; a function of the
    position is refused in a sentence naming ``what`` (float() said "argument must be a
    string or a real number, not 'function'"). Other values are left to the conversion."""
    if callable(v):
        raise TypeError(f"{what} is one number, not a function of the position")
    return v


def _one_vector(v, what: str):
    """``v`` through :func:`_value`, where one vector is taken: a function of the position is
    refused in a sentence (the solver library said "'function' object cannot be converted to
    'Sequence'")."""
    if callable(v):
        raise TypeError(f"{what} is one vector (x, y) or (x, y, z), not a function of the position")
    return _value(v)


def _load_factor(load):
    """``load``, a function of the time or None; anything else fails with a sentence (the
    library said "'float' object is not callable")."""
    if load is not None and not callable(load):
        raise TypeError(f"load is a function of the time t that gives the load factor, such "
                        f"as lambda t: min(t / 0.01, 1.0), not {type(load).__name__} {load!r}")
    return load


def _weight(rho, g):
    """The body force rho * g of a density and a gravity vector of numbers; one beyond the
    largest number fails with a sentence naming both (it was refused as "the body force y is
    -inf, not a finite number")."""
    force = [rho * c for c in g]
    beyond = next((c for c, w in zip(g, force) if not math.isfinite(w)), None)
    if beyond is not None and math.isfinite(rho) and math.isfinite(beyond):
        raise ValueError(f"the weight of a density of {rho:g} kg/m^3 under a gravity component "
                         f"of {beyond:g} m/s^2 is beyond the largest number: give the density "
                         f"and the gravity in SI units")
    return force


def _magnitude(v):
    """The length of each row of ``v``. Each row is scaled by a power of two near its
    largest component first, so the squares neither underflow (a displacement of 1e-180 m,
    the answer for a modulus of 1e180 Pa, read 0) nor overflow; a row whose components
    are not all finite keeps inf or nan."""
    v = np.asarray(v, dtype=float)
    top = np.max(np.abs(v), axis=1, initial=0.0)
    e = np.frexp(np.where(np.isfinite(top) & (top > 0.0), top, 1.0))[1]
    w = np.ldexp(v, -e[:, None])
    return np.ldexp(np.sqrt(np.add.reduce(w * w, axis=1)), e)


# the pairs a plane rotation of the symmetric 3 x 3 eigenvalue sweep zeroes: (r, p, q), the
# entry (p, q) kept as the off-diagonal r (the one in neither p's row nor q's)
_JACOBI_PAIRS = ((2, 0, 1), (1, 0, 2), (0, 1, 2))
_JACOBI_SWEEPS = 50


def _symmetric_eigenvalues(t):
    """The eigenvalues of each finite symmetric 3 x 3 matrix of ``t`` (n, 3, 3), in descending
    order, by cyclic Jacobi rotations in whole-array arithmetic.

    LAPACK's answers (numpy.linalg.eigvalsh) move in their last bits with OpenBLAS's thread
    count; these are the same wherever they are computed. Each matrix is scaled by a power of
    two near its largest entry first, so that no square overflows or underflows; a matrix is
    done once its off-diagonal entries are below 2^-60 of that, which leaves its eigenvalues
    to within the rounding of its entries."""
    a = np.asarray(t, dtype=float)
    n = len(a)
    top = np.abs(a).reshape(n, 9).max(axis=1, initial=0.0)
    e = np.frexp(np.where(top > 0.0, top, 1.0))[1]
    a = np.ldexp(a, -e[:, None, None])
    d = [a[:, 0, 0].copy(), a[:, 1, 1].copy(), a[:, 2, 2].copy()]
    o = [a[:, 1, 2].copy(), a[:, 0, 2].copy(), a[:, 0, 1].copy()]
    out = np.empty((n, 3))
    live = np.arange(n)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        # each sweep shrinks the off-diagonal entries about quadratically: five or six do
        for _sweep in range(_JACOBI_SWEEPS):
            if not len(live):
                break
            for r, p, q in _JACOBI_PAIRS:
                apq = o[r]
                theta = (d[q] - d[p]) / (2.0 * apq)
                # the smaller root of t^2 + 2 theta t - 1 (theta infinite or nan: no rotation)
                tan = np.copysign(1.0, theta) / (np.abs(theta) + np.sqrt(theta * theta + 1.0))
                tan[apq == 0.0] = 0.0
                cos = 1.0 / np.sqrt(tan * tan + 1.0)
                sin = tan * cos
                d[p] = d[p] - tan * apq
                d[q] = d[q] + tan * apq
                arp, arq = o[q], o[p]
                o[q] = cos * arp - sin * arq
                o[p] = sin * arp + cos * arq
                o[r] = np.zeros_like(apq)
            off = np.maximum(np.maximum(np.abs(o[0]), np.abs(o[1])), np.abs(o[2]))
            done = ~(off > 2.0 ** -60)  # a matrix not finite too: its nan stays
            out[live[done]] = np.stack([x[done] for x in d], axis=1)
            keep = ~done
            live = live[keep]
            d = [x[keep] for x in d]
            o = [x[keep] for x in o]
        out[live] = np.stack(d, axis=1)
        out = np.ldexp(out, e[:, None])
    return -np.sort(-out, axis=1)


def _vector(v, what, example="(0.0, -1e6)"):
    """_value of a vector argument; a single number or a text fails with a sentence."""
    if isinstance(v, (str, bytes, numbers.Number)) or (isinstance(v, np.ndarray) and v.ndim == 0):
        raise TypeError(f"{what} is a vector of components (x, y) or (x, y, z), not "
                        f"{type(v).__name__} {v!r}; for example {example}")
    return _value(v)


def out_of_plane(vector, dim):
    """The first component of ``vector`` past its first ``dim`` that is not zero (nor
    None), as (axis letter, value), or None. A mesh of ``dim`` dimensions has no
    direction for such a component: a solve would leave it out."""
    for axis, v in zip("xyz"[dim:], list(vector)[dim:]):
        if v is not None and v != 0:
            return axis, v
    return None


def _in_plane(v, what, dim):
    """``v`` (a converted value) unchanged; a constant vector with a component that a
    mesh of ``dim`` dimensions has no direction for fails with a sentence, as does one of
    more than three components (the solve left the fourth and later out unsaid)."""
    if isinstance(v, list) and len(v) > 3:
        shown = ", ".join(format(x, "g") for x in v)
        raise ValueError(f"{what} has {len(v)} components ({shown}), more than any mesh has "
                         f"directions for: give {'(x, y)' if dim == 2 else '(x, y, z)'}")
    beyond = out_of_plane(v, dim) if isinstance(v, list) else None
    if beyond:
        axis, x = beyond
        raise ValueError(f"{what} has the {axis} component {x:g}, which a {dim}D mesh has no "
                         f"direction for: give {dim} components, or 0 for {axis}")
    return v


def _in_plane_each(v, what, dim):
    """``v`` unchanged, or for a function f(x, y, z) one that refuses what it gives as
    :func:`_in_plane` refuses a constant vector: the solver library reads the first three
    components a function gives and a 2D mesh the first two, so a z component on a 2D mesh
    or a fourth component was left out unsaid (with ``dim`` 3, only the fourth is looked
    at). What is no sequence of numbers is passed on for the library's own sentence."""
    if not callable(v):
        return v
    fn = v

    def each(x, y, z):
        given = fn(x, y, z)
        try:
            n = len(given)
        except TypeError:
            return given
        if n > 3 and not isinstance(given, (str, bytes)):
            raise TypeError(f"a function f(x, y, z) of a vector gives its components (x, y) or "
                            f"(x, y, z), not {given!r}")
        if dim == 2 and n == 3:
            c = given[2]
            if isinstance(c, numbers.Real) and not isinstance(c, (bool, np.bool_)) and c != 0:
                raise ValueError(f"{what} f(x, y, z) gives the z component {c:g} at ({x:g}, "
                                 f"{y:g}), which a 2D mesh has no direction for: give 2 "
                                 f"components, or 0 for z")
        return given

    return each


def _plane_vector(v, what, dim, example):
    """The point or normal of a rigid contact plane as a list of numbers, missing components
    0; a function, a fourth component (left out unsaid) and, with ``dim`` 2, a z component of
    the normal other than 0 are refused: the normal was scaled to unit length with it, and a
    2D mesh has no direction for it (a normal (0, 1, 1) gave contact forces 1.41 times the
    load)."""
    if callable(v):
        _one_vector(v, what)  # refused in the sentence of every vector taken as one
    return _in_plane(_vector(v, what, example), what, dim)


_SOLVED = "it is part of the solver's answer: change the set-up and solve again"
_MESH_MADE = ("a mesh is not changed after it is made: make another with Mesh.rectangle, "
              "Mesh.cuboid, Mesh.read or Mesh.from_arrays")
_FLOW_SOLVED = "it is part of the flow's solution: change the set-up and call solve or advance"


def _finite(value, what: str) -> float:
    """``value`` as a finite float, refused at the call with a sentence."""
    v = _real(value, what)
    if not math.isfinite(v):
        raise ValueError(f"{what} must be a finite number, not {v!r}")
    return v


def _periodic_pairs(periodic) -> list:
    """``periodic`` as a list of (name, name) tuples; anything else is refused with a sentence
    (the unpacking said "not enough values to unpack", a text was read letter by letter)."""
    def refused():
        return ValueError(f"periodic is a list of pairs of patch names, such as "
                          f"[('left', 'right')], not {periodic!r}")
    if isinstance(periodic, (str, bytes)) or not np.iterable(periodic):
        raise refused()
    pairs = []
    for pair in periodic:
        if isinstance(pair, (str, bytes)) or not np.iterable(pair):
            raise refused()
        pair = tuple(pair)
        if len(pair) != 2 or not all(isinstance(name, str) for name in pair):
            raise refused()
        pairs.append(pair)
    return pairs


def _not_infinite(**values):
    """The named arguments as floats; an infinite one is refused with a sentence (a NaN is
    left to the solver library's range check, whose words name the range). Infinite
    properties passed the library's "must be positive" checks and failed the solve in
    words about singular matrices or divergence."""
    out = []
    for what, value in values.items():
        # True, NumPy's complex numbers and masked values are refused naming the argument
        # (float() read True as 1 and a complex modulus as its real part)
        value = _lone(value, what)
        _number_only(value, what)
        v = _real(value, what) if isinstance(value, (bool, np.bool_)) or _complex(value) \
            else _float(value)
        if math.isinf(v):
            raise ValueError(f"{what} must be a finite number, not {v!r}")
        out.append(v)
    return out


class Mesh:
    """A 2D or 3D mesh with named boundary sets.

    Build one with ``Mesh.rectangle``, ``Mesh.cuboid``, ``Mesh.read`` (Gmsh MSH 2.2),
    ``Mesh.from_arrays``, or the mesh call of the geometry builder ``Geometry``.
    The solver-library mesh inside (``_m``) owns nodes, cells and sets and is never
    changed; only the node array is cached here.
    """

    def __init__(self, core: "_core.Mesh"):
        self._m = core
        self._nodes = None

    @classmethod
    def rectangle(cls, lx: float, ly: float, nx: int, ny: int, element: str = "quad4",
                  grading: float = 0.0) -> "Mesh":
        """Rectangle [0, lx] x [0, ly]; sets left, right, bottom, top.
        element: tri3, tri6, quad4, quad9. grading > 0 clusters cells at the walls (tri3, quad4)."""
        nx, ny = (_count(n, name, 0, 1, whole=True) for n, name in ((nx, "nx"), (ny, "ny")))
        # read as every other number (the library took True as 1 m, refused "2", raised
        # OverflowError on a whole number beyond the doubles and called inf not positive)
        lx, ly, grading = _finite(lx, "lx"), _finite(ly, "ly"), _real(grading, "grading")
        return cls(_core.Mesh.rectangle(lx, ly, nx, ny, element, grading))

    @classmethod
    def cuboid(cls, lx: float, ly: float, lz: float, nx: int, ny: int, nz: int,
               element: str = "hex8") -> "Mesh":
        """Box [0, lx] x [0, ly] x [0, lz]; sets left, right (x), bottom, top (y), back, front (z).
        element: hex8, tet4, tet10."""
        nx, ny, nz = (_count(n, name, 0, 1, whole=True)
                      for n, name in ((nx, "nx"), (ny, "ny"), (nz, "nz")))
        lx, ly, lz = _finite(lx, "lx"), _finite(ly, "ly"), _finite(lz, "lz")
        return cls(_core.Mesh.cuboid(lx, ly, lz, nx, ny, nz, element))

    @classmethod
    def read(cls, path: str) -> "Mesh":
        """Read a Gmsh MSH file. Physical groups become named sets.

        MSH 2 text is read directly; an MSH 4 file or a binary one (what Gmsh 4 writes
        by default, or with -bin), and the older MSH 1 and MSH 3, are first turned into
        MSH 2.2 text by the gmsh program, in a folder of its own, and that is read. Such a
        text with a word that is no number among its nodes, elements or entities (a
        decimal comma, 1.#INF), which the gmsh program reads as another number, is refused
        naming its line. A text that ends in the middle of a line of its $Elements section
        (of MSH 2 text, of its $Nodes or $PhysicalNames too) was cut short and is refused,
        as is a binary MSH 2 file
        whose $Elements section holds more elements than its count. Physical names are
        read, or refused, as the MSH 2 text reader reads them in every form (their own
        quotes, none, a quote at one end only, or an empty name).

        A 2D mesh may lie anywhere in space (the quadrilaterals of a curved wall that
        ``Structure.shells_from_mesh`` takes); the 2D solvers refuse one whose nodes do not
        lie in a plane of constant z when they are given it."""
        # str() of a bytes path would be its repr, b'...', naming another file
        path = os.fsdecode(path) if isinstance(path, (bytes, os.PathLike)) else str(path)
        return cls._read(path)

    @classmethod
    def _read_flat(cls, path):
        """:meth:`read` for a project's analysis: a 2D mesh whose nodes do not lie in a
        plane of constant z (a face drawn in the xz plane, or the faces of a solid that
        Gmsh saved without its volume cells) is refused naming the file and its z range."""
        path = os.fsdecode(path) if isinstance(path, (bytes, os.PathLike)) else str(path)
        return _flat_2d(path, cls._read(path))

    @classmethod
    def _read(cls, path):
        form = _msh_form(path)
        if form is None:
            _refuse_packed(path)
            _cut_in_section(path)
            try:
                return cls(_core.Mesh.read_gmsh(path))
            except ValueError as e:
                said = _not_utf8(path, e)
                if said is None:
                    raise
            raise ValueError(said)
        import shutil
        import tempfile
        folder = tempfile.mkdtemp(prefix="qorvane_msh_")
        try:
            text = _as_msh22(path, form, folder)
            try:
                return cls(_core.Mesh.read_gmsh(text))
            except ValueError as e:
                said = str(e)
                if said.endswith("file is not valid UTF-8 text"):
                    # a text form (what Gmsh 4 writes by default) is said where it stands
                    at = None if form.startswith("binary") else _not_utf8(path, e)
                    raise ValueError(at or f"Cannot read the mesh file {path}: it holds a "
                                     f"character that is not UTF-8 {_NOT_UTF8}") from None
            # the refusal names the user's file, not the copy in a folder that is gone
            raise ValueError(said.replace(text, f"{path} ({form}, read as the MSH 2.2 text "
                                                f"the gmsh program made of it)"))
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    @classmethod
    def from_arrays(cls, nodes, cells, element: str,
                    facet_sets: Optional[Dict[str, Tuple[str, object]]] = None,
                    node_sets: Optional[Dict[str, Iterable[int]]] = None) -> "Mesh":
        """Mesh from arrays. nodes: (n, 2) or (n, 3); cells: (m, nodes per cell).

        facet_sets maps a name to a pair (facet element, (k, nodes per facet) array), for
        example ``{"left": ("line2", [[0, 3], [3, 6]])}``; node_sets maps a name to node
        indices. Inverted cells have their node order repaired.
        """
        x = _float_array(nodes, "a node coordinate")
        if x.ndim != 2 or x.shape[1] not in (2, 3):
            raise ValueError("nodes must be an (n, 2) or (n, 3) array")
        if not np.isfinite(x).all():
            # a NaN or infinite node made every result of the mesh NaN
            row = int(np.argwhere(~np.isfinite(x))[0][0])
            raise ValueError(f"node {row} has a coordinate that is not a finite number")
        n = len(x)
        dim = 3 if element in ("tet4", "tet10", "hex8") else 2
        fsets = {}
        for name, value in (facet_sets or {}).items():
            facet_element, conn = value
            conn = _whole_array(conn, f"the facets of set '{name}'")
            _no_negative_index(conn, lambda k: f"facet {k} of set '{name}'", n)
            fsets[name] = (facet_element, conn.tolist())
        nsets = {}
        for name, idx in (node_sets or {}).items():
            # a mask of the nodes was read as the nodes 1 and 0
            nodes = idx if isinstance(idx, np.ndarray) else list(idx)
            nsets[name] = _whole_array(nodes, f"node set '{name}'").reshape(-1).tolist()
            below = [i for i in nsets[name] if i < 0]
            if below:
                raise ValueError(f"node set '{name}': index {below[0]} out of range")
        conn = _whole_array(cells, "the cells")
        _no_negative_index(conn, lambda k: f"cell {k}", n)
        conn = conn.tolist()
        return cls(_core.Mesh.from_arrays(dim, _bytes(x, 3), element, conn, fsets, nsets))

    @classmethod
    def combine(cls, parts: Dict[str, "Mesh"]) -> "Mesh":
        """Put several meshes into one without joining them, for contact between bodies.

        The sets of a part named ``a`` are called ``a.<set>`` in the result, and the node
        set ``a`` holds all of that part's nodes. The parts must be single-type meshes of
        the same element.
        """
        if not parts:
            raise ValueError("no meshes to combine")
        kinds = sorted({p.element for p in parts.values()})
        if len(kinds) != 1 or kinds[0] == "mixed":
            raise ValueError(f"the parts must share one element type (got {kinds})")
        offset = 0
        nodes, cells, fsets, nsets = [], [], {}, {}
        for name, part in parts.items():
            if "." in name or not name:
                raise ValueError("part names must be non-empty and contain no '.'")
            nodes.append(part.nodes)
            cells.append(part.cells + offset)
            for s in part.facet_set_names:
                f = part.facets(s)
                if len(f) != 1:
                    raise ValueError(f"set '{s}' of part '{name}' mixes facet types")
                (facet_element, conn), = f.items()
                fsets[f"{name}.{s}"] = (facet_element, conn + offset)
                # a node set of the same name is what node_set(s) gives: keep it too
                nodes_of_set = part.node_set(s)
                if not np.array_equal(nodes_of_set, np.unique(conn)):
                    nsets[f"{name}.{s}"] = nodes_of_set + offset
            for s in part.node_set_names:
                nsets[f"{name}.{s}"] = part.node_set(s) + offset
            nsets[name] = np.arange(offset, offset + part.n_nodes, dtype=np.int64)
            offset += part.n_nodes
        return cls.from_arrays(np.vstack(nodes), np.vstack(cells), kinds[0], fsets, nsets)

    @read_only(_MESH_MADE)
    def dim(self) -> int:
        return int(self._m.dim)

    @read_only(_MESH_MADE)
    def n_nodes(self) -> int:
        return int(self._m.n_nodes)

    @read_only(_MESH_MADE)
    def n_cells(self) -> int:
        return int(self._m.n_cells)

    @read_only(_MESH_MADE)
    def element(self) -> str:
        """Element type name, or 'mixed'."""
        return self._m.element

    @read_only(_MESH_MADE)
    def nodes(self) -> np.ndarray:
        """Node coordinates, (n_nodes, 3)."""
        if self._nodes is None:
            x = _f64(self._m.nodes_bytes(), 3)
            x.setflags(write=False)
            self._nodes = x
        return self._nodes

    @read_only(_MESH_MADE)
    def cells(self) -> np.ndarray:
        """Connectivity (n_cells, nodes per cell) of a single-type mesh."""
        groups = self.cells_by_type()
        if len(groups) != 1:
            raise ValueError("mixed mesh: use cells_by_type()")
        (conn, _), = groups.values()
        return conn

    def cells_by_type(self) -> Dict[str, Tuple[np.ndarray, np.ndarray]]:
        """{element: (connectivity, global cell indices)}."""
        return {name: (_u64(conn, npc), _u64(ids))
                for name, npc, conn, ids in self._m.cells_by_type()}

    @read_only(_MESH_MADE)
    def sets(self) -> List[str]:
        return list(self._m.set_names())

    @read_only(_MESH_MADE)
    def facet_set_names(self) -> List[str]:
        """Sets made of boundary facets (edges in 2D, faces in 3D)."""
        names = []
        for entry in self._m.facet_sets():
            if entry[0] not in names:
                names.append(entry[0])
        return names

    @read_only(_MESH_MADE)
    def node_set_names(self) -> List[str]:
        """Sets made of nodes only (for example edges and corner points of a Gmsh model)."""
        facet = set(self.facet_set_names)
        return [s for s in self.sets if s not in facet and s != "domain"]

    def node_set(self, name: str) -> np.ndarray:
        """Sorted node indices of a facet or node set."""
        return np.asarray(self._m.node_set(name), dtype=np.int64)

    def facets(self, name: str) -> Dict[str, np.ndarray]:
        """{facet element: (k, nodes per facet) connectivity} of a facet set."""
        out = {}
        for set_name, facet_type, npf, conn in self._m.facet_sets():
            if set_name == name:
                out[facet_type] = _u64(conn, npf)
        if not out:
            raise ValueError(f"no facet set named '{name}' (sets: {self.sets})")
        return out

    @read_only(_MESH_MADE)
    def bounds(self) -> Tuple[np.ndarray, np.ndarray]:
        lo, hi = self._m.bounds()
        return np.array(lo, dtype=np.float64), np.array(hi, dtype=np.float64)

    def cell_centres(self) -> np.ndarray:
        """Mean of the corner-node coordinates of each cell, (n_cells, 3)."""
        out = np.zeros((self.n_cells, 3))
        x = self.nodes
        for name, (conn, ids) in self.cells_by_type().items():
            out[ids] = x[conn[:, :_CORNERS[name]]].mean(axis=1)
        return out

    def nodes_where(self, condition: Callable[[np.ndarray, np.ndarray, np.ndarray], np.ndarray]
                    ) -> np.ndarray:
        """Indices of the nodes where condition(x, y, z) is True (vectorised over NumPy arrays),
        e.g. mesh.nodes_where(lambda x, y, z: np.isclose(x, 0.0))."""
        x = self.nodes
        mask = np.broadcast_to(np.asarray(condition(x[:, 0], x[:, 1], x[:, 2]), dtype=bool),
                               (len(x),))
        return np.flatnonzero(mask).astype(np.int64)

    def nearest_node(self, point: Vector) -> int:
        if isinstance(point, (str, bytes)):
            # its length and its number were taken: "11" was the point (11, 11, 0)
            raise ValueError("the point is two or three coordinates (x, y, z), not %s %r"
                             % (type(point).__name__, point))
        p = np.zeros(3)
        # NumPy's assignment read digits of other scripts and bytes
        p[:len(point)] = _float_array(point, "a coordinate of the point")
        if not np.isfinite(p).all():
            # every distance would be NaN or infinite, and argmin would answer node 0
            raise ValueError("the point must have finite coordinates (got (%s))"
                             % ", ".join(repr(float(v)) for v in p[:len(point)]))
        d = ((self.nodes - p) ** 2).sum(axis=1)
        return int(np.argmin(d))

    def write_vtk(self, path: str, point_data: Optional[dict] = None,
                  cell_data: Optional[dict] = None) -> None:
        """Legacy VTK for ParaView. Arrays with 1, 2 or 3 columns are written as scalars or
        vectors; other column counts are split into one scalar per column."""
        core = self._m
        # str() of a bytes path would be its repr, b'...', naming another file
        path = os.fsdecode(path) if isinstance(path, (bytes, os.PathLike)) else str(path)

        def pack(fields, n):
            out = []
            if fields is not None and not hasattr(fields, "items"):
                # an array here would fail on its truth value, a list on .items
                raise TypeError(f"point_data and cell_data map field names to arrays, not "
                                f"{type(fields).__name__}; for example point_data={{'u': u}}")
            if not fields:
                return out
            for name, value in fields.items():
                a = _float_array(value)
                if a.shape[0] != n:
                    raise ValueError(f"field '{name}' has {a.shape[0]} rows, {n} expected")
                if a.ndim == 1:
                    out.append((name, 1, _bytes(a)))
                elif a.shape[1] in (2, 3):
                    out.append((name, 3, _bytes(a, 3)))
                else:
                    labels = VOIGT if a.shape[1] == 6 else [str(j) for j in range(a.shape[1])]
                    for j, lab in enumerate(labels):
                        out.append((f"{name}_{lab}", 1, _bytes(a[:, j])))
            return out

        pd = pack(point_data, self.n_nodes)
        cd = pack(cell_data, self.n_cells)
        _atomic.native_write(path, lambda: core.write_vtk(path, pd, cd))

    def plot(self, **kwargs):
        """Draw the mesh and its boundary sets (matplotlib). See qorvane.plot.mesh."""
        from . import plot

        return plot.mesh(self, **kwargs)

    def __repr__(self) -> str:
        return repr(self._m)


# Corner nodes per cell type; higher-order cells list their corners first.
_CORNERS = {"tri3": 3, "tri6": 3, "quad4": 4, "quad9": 4, "tet4": 4, "tet10": 4, "hex8": 8,
            "prism6": 6, "pyramid5": 5, "line2": 2, "line3": 2}


# Counts cross to the solver library as unsigned 64-bit integers.
_COUNT_LIMIT = 2 ** 64


def _count(value, name: str, minimum: int = 0, least: Optional[int] = None,
           whole: bool = False) -> int:
    """``value`` as a count for argument ``name``: int() of it (a float is cut toward zero,
    or refused when ``whole`` and it has a fraction), refused with a sentence when it is
    not a number, is NaN or infinite, lies below ``minimum`` or does not fit an unsigned
    64-bit integer. The sentence states ``least`` (default ``minimum``) as the smallest
    count allowed, for counts whose smaller values the solver library refuses with its own
    sentence. The conversion errors of int() and of the solver library's unsigned
    conversion named neither the argument nor what it allows. A NumPy array of no
    dimensions is read as the scalar it holds (int() read array(True) as 1); one of more
    dimensions is refused, as a list is (int() read array([True]) as 1)."""
    value = _lone(value, name)
    shown = value
    try:
        if isinstance(value, (str, bytes, bool, np.bool_, np.ndarray)) or _complex(value):
            # int() read a mask's True and False as 1 and 0 (in an array of one entry too),
            # and NumPy's complex numbers as their real part
            raise TypeError
        n = int(value)
        if whole and n != value:
            raise ValueError
    except (TypeError, ValueError, OverflowError):
        n = None
        shown = (bool(value) if isinstance(value, np.bool_) else value
                 if isinstance(value, numbers.Real) else f"{type(value).__name__} {value!r}")
    if n is None or n < minimum:
        least = minimum if least is None else least
        raise ValueError(f"{name} must be a whole number of at least {least}, not {shown}")
    if n >= _COUNT_LIMIT and minimum >= 0:
        raise ValueError(f"{name} must be a whole number below 2**64, not {n}")
    return n


def _no_negative_index(conn: np.ndarray, what: Callable[[int], str], n_nodes: int) -> None:
    """Refuse a negative node index of a connectivity array with the solver library's
    sentence for one past the end; its unsigned conversion failed on it instead."""
    if conn.size and conn.ndim == 2 and conn.min() < 0:
        k, j = np.argwhere(conn < 0)[0]
        raise ValueError(f"{what(int(k))}: node index {int(conn[k, j])} out of range "
                         f"(n_nodes = {n_nodes})")


def _mesh_core(mesh):
    """The solver library's mesh of ``mesh``; a 2D mesh that does not lie in a plane of
    constant z is refused: the 2D solvers take x and y only, and solved its cells as cells
    of no area, without a word."""
    if isinstance(mesh, Mesh):
        off = _off_plane(mesh)
        if off is not None:
            raise ValueError(
                f"The 2D mesh does not lie in the xy plane (its z runs from {off[0]:.6g} to "
                f"{off[1]:.6g}), and 2D analyses are solved in that plane: give a mesh whose "
                f"nodes lie in a plane of constant z, or for a 3D analysis a mesh of the "
                f"volume.")
        return mesh._m
    if isinstance(mesh, _core.Mesh):
        return mesh
    raise TypeError("expected a qorvane.Mesh")


def _mode_number(mode, n_modes: int, first: int) -> int:
    """A mode number counted from ``first``: one outside the result failed with the bare
    IndexError of the list, or, below the first, picked a mode from the end."""
    if isinstance(mode, bool) or not isinstance(mode, numbers.Integral):
        raise TypeError(f"mode is a whole number counted from {first}, not "
                        f"{type(mode).__name__} {mode!r}")
    i = int(mode)
    if not first <= i < first + n_modes:
        raise IndexError(f"mode must be from {first} to {first + n_modes - 1}, the modes of "
                         f"this result, not {i}")
    return i


def _node_index(node, n_nodes: int, count: bool = True) -> int:
    """A node number below ``n_nodes``, refused with the solver library's sentence (with
    the node count when ``count``); a negative or huge one failed its unsigned conversion
    instead."""
    i = int(_count(node, "a node number", -_COUNT_LIMIT, 0))
    if not 0 <= i < n_nodes:
        raise ValueError(f"node {i} out of range" + (f" (n_nodes = {n_nodes})" if count else ""))
    return i


def _node_list(where, n_nodes: int) -> List[int]:
    # a bare number would fail with "'int' object is not iterable"
    if not np.iterable(where):
        raise TypeError(f"where is a set name or a list of node indices, not "
                        f"{type(where).__name__} {where!r}; for one node give [{where!r}]")
    where = list(where) if not isinstance(where, np.ndarray) else where
    _no_mask(where, "the nodes")
    return [_node_index(i, n_nodes) for i in where]


# --- results -------------------------------------------------------------------------------

class _Result:
    def __init__(self, mesh: Mesh):
        self.mesh = mesh

    def write_vtk(self, path: str) -> None:
        self.mesh.write_vtk(path, point_data=self.point_data())

    def point_data(self) -> dict:
        return {}


class StaticResult(_Result):
    """Linear static solution.

    u (n, dim) displacements; stress (n, 6) nodal stresses in Voigt order xx, yy, zz, yz,
    xz, xy (averaged from the elements); von_mises (n,); reactions (n, dim).
    solver ("direct" or "iterative"), preconditioner (of an iterative solve, else "") and
    solver_reason (a sentence) say which linear solver ran and why.
    """

    def __init__(self, mesh: Mesh, d: dict):
        super().__init__(mesh)
        dim = mesh.dim
        self.u = _f64(d["u"], dim)
        self.reactions = _f64(d["reactions"], dim)
        self.stress = _f64(d["stress"], 6)
        self.von_mises = _f64(d["von_mises"])
        self.iterations = d["iterations"]
        self.residual = d["residual"]
        self.converged = d["converged"]
        self.solver = d.get("solver", "")
        self.preconditioner = d.get("preconditioner", "")
        self.solver_reason = d.get("solver_reason", "")

    @read_only(_SOLVED)
    def displacement_magnitude(self) -> np.ndarray:
        return _magnitude(self.u)

    def stress_component(self, name: str) -> np.ndarray:
        """'xx', 'yy', 'zz', 'yz', 'xz' or 'xy'."""
        if name not in VOIGT:
            # tuple.index said only "x not in tuple"
            raise ValueError(f"unknown stress component {name!r} ({', '.join(VOIGT)})")
        return self.stress[:, VOIGT.index(name)]

    def principal_stresses(self) -> np.ndarray:
        """(n, 3) principal stresses, descending; NaN at nodes whose stress is not finite."""
        s = self.stress
        t = np.zeros((len(s), 3, 3))
        t[:, 0, 0], t[:, 1, 1], t[:, 2, 2] = s[:, 0], s[:, 1], s[:, 2]
        t[:, 1, 2] = t[:, 2, 1] = s[:, 3]
        t[:, 0, 2] = t[:, 2, 0] = s[:, 4]
        t[:, 0, 1] = t[:, 1, 0] = s[:, 5]
        finite = np.isfinite(t).all(axis=(1, 2))
        if finite.all():
            return _symmetric_eigenvalues(t)
        # a tensor not finite has no principal stresses (LAPACK refused it: "Eigenvalues did
        # not converge")
        out = np.full((len(s), 3), np.nan)
        out[finite] = _symmetric_eigenvalues(t[finite])
        return out

    def reaction(self, set_name: str) -> np.ndarray:
        """Sum of the reaction forces on a set."""
        return self.reactions[self.mesh.node_set(set_name)].sum(axis=0)

    def point_data(self) -> dict:
        return {"displacement": self.u, "stress": self.stress, "von_mises": self.von_mises}

    def plot(self, field: str = "von_mises", deformed: float = 0.0, **kw):
        """Contour plot of 'von_mises', 'ux', 'uy', 'uz', '|u|' or a stress component such as
        'sxx'. deformed: displacement magnification (0 = undeformed)."""
        from . import plot

        # a number as plot.field takes its scale: a Decimal or an array of no dimensions too
        scale = _lone(deformed, "deformed")
        if isinstance(scale, (str, bytes, bool, np.bool_)) or \
                not isinstance(scale, (numbers.Real, decimal.Decimal)):
            raise TypeError(f"deformed must be a number (the displacement magnification), "
                            f"not {deformed!r}; give the file name as save=...")
        scale = _float(scale)
        if not math.isfinite(scale):
            raise ValueError(f"deformed must be a finite number (the displacement "
                             f"magnification), not {deformed!r}")
        values = self._field(field)
        title = kw.pop("title", field)
        return plot.field(self.mesh, values, displacement=self.u if scale else None,
                          scale=scale, title=title, **kw)

    def _field(self, name: str) -> np.ndarray:
        if name == "von_mises":
            return self.von_mises
        if name in ("|u|", "u"):
            return self.displacement_magnitude
        if name in ("ux", "uy", "uz"):
            return self.u[:, "xyz".index(name[1])]
        if name[:1] == "s" and name[1:] in VOIGT:
            return self.stress_component(name[1:])
        raise ValueError(f"unknown field '{name}'")

    def __repr__(self) -> str:
        return (f"StaticResult(max |u| = {self.displacement_magnitude.max():.6g}, "
                f"max von Mises = {self.von_mises.max():.6g}, converged = {self.converged})")


class ModalResult(_Result):
    """frequencies (Hz), omega (rad/s), shapes: list of (n, dim) mass-normalised mode shapes.

    Where the supports leave rigid-body motions free (a part held in x on one face), those
    motions come first, at exactly 0 Hz, followed by the elastic modes; free_motions names
    them, one text per zero mode in the same order ("translation in y", "rotation about x").
    solver, preconditioner and solver_reason of the stiffness solves as in StaticResult; where
    many modes of a small part came directly from its dense matrices, "direct" with a reason
    saying so."""

    def __init__(self, mesh: Mesh, d: dict):
        super().__init__(mesh)
        self.frequencies = np.array(d["frequency_hz"], dtype=np.float64)
        self.omega = np.array(d["omega"], dtype=np.float64)
        self.shapes = [_f64(s, mesh.dim) for s in d["shapes"]]
        self.free_motions = [str(name) for name in d.get("free_motions", ())]
        self.iterations = d["iterations"]
        self.converged = d["converged"]
        self.solver = d.get("solver", "")
        self.preconditioner = d.get("preconditioner", "")
        self.solver_reason = d.get("solver_reason", "")

    def point_data(self) -> dict:
        return {f"mode_{k + 1}": s for k, s in enumerate(self.shapes)}

    def plot(self, mode: int = 1, scale: Optional[float] = None, **kw):
        """Mode shape (1-based) on the deformed mesh."""
        from . import plot

        mode = _mode_number(mode, len(self.shapes), 1)
        s = self.shapes[mode - 1]
        if scale is None:
            lo, hi = self.mesh.bounds
            extent = (hi - lo).max()
            # over the finite rows: a row without a number is named by the plot's refusal
            peak = max(np.abs(s[np.isfinite(s).all(axis=1)]).max(initial=0.0), 1e-300)
            scale = 0.1 * extent / peak
        default = f"mode {mode}: {self.frequencies[mode - 1]:.6g} Hz"
        title = kw.pop("title", default)
        return plot.field(self.mesh, np.linalg.norm(s, axis=1), displacement=s, scale=scale,
                          title=title, **kw)

    def __repr__(self) -> str:
        return "ModalResult(frequencies Hz = [" + ", ".join(
            f"{f:.6g}" for f in self.frequencies) + "])"


class BucklingResult(_Result):
    """load_factors: multipliers of the applied loads; shapes: list of (n, dim) mode shapes.

    solver, preconditioner and solver_reason of the stiffness solves (the reference state's
    and the eigen iteration's, one factor for both) as in StaticResult."""

    def __init__(self, mesh: Mesh, d: dict):
        super().__init__(mesh)
        self.load_factors = np.array(d["load_factors"], dtype=np.float64)
        self.shapes = [_f64(s, mesh.dim) for s in d["shapes"]]
        self.iterations = d["iterations"]
        self.converged = d["converged"]
        self.solver = d.get("solver", "")
        self.preconditioner = d.get("preconditioner", "")
        self.solver_reason = d.get("solver_reason", "")

    def point_data(self) -> dict:
        return {f"buckling_mode_{k + 1}": s for k, s in enumerate(self.shapes)}

    def __repr__(self) -> str:
        return "BucklingResult(load factors = [" + ", ".join(
            f"{f:.6g}" for f in self.load_factors) + "])"


class TransientResult(_Result):
    """times; history: {(node, comp): array over times}; u, v final displacement and velocity;
    frame_times and frames (n_frames, n_nodes, dim): snapshots of the displacement field, when
    they were asked for (empty otherwise)."""

    def __init__(self, mesh: Mesh, d: dict, monitor: List[Tuple[int, int]]):
        super().__init__(mesh)
        dim = mesh.dim
        self.times = np.array(d["times"], dtype=np.float64)
        self.history = DofDict(
            (pair, np.array(h, dtype=np.float64)) for pair, h in zip(monitor, d["history"]))
        self.u = _f64(d["u"], dim)
        self.v = _f64(d["v"], dim)
        self.frame_times = np.array(d.get("frame_times", []), dtype=np.float64)
        nf = len(self.frame_times)
        if nf > 0:
            self.frames = _f64(d["frames"]).reshape(nf, mesh.n_nodes, dim)
        else:
            self.frames = np.zeros((0, mesh.n_nodes, dim))

    def point_data(self) -> dict:
        return {"displacement": self.u, "velocity": self.v}


class IncrementalResult(_Result):
    """Plastic, creep or large-deformation solution: u (n, dim); steps: list of (load factor,
    Newton iterations, residual), the failed step included; histories of monitored DOFs, one
    value per converged step. converged is False when a step failed; message then says why
    (empty otherwise). converged_steps counts the steps that converged: u, the stresses and
    the plastic or creep strains are those of the last of them. stress (n_cells, 6),
    eq_plastic_strain and eq_creep_strain are cell values, each the mean over the cell's
    volume of the integration-point values (weighted by the rule's weights and Jacobians);
    von_mises is that of the cell's mean stress. In a large-deformation run stress is the
    Cauchy (true) stress of the last converged state, and reaction_history holds, per
    converged step, the internal force minus the applied load at each monitored DOF (the
    support reaction on a supported one)."""

    def __init__(self, mesh: Mesh, d: dict, monitor: List[Tuple[int, int]]):
        super().__init__(mesh)
        self.u = _f64(d["u"], mesh.dim)
        self.steps = list(d["steps"])
        self.converged = d["converged"]
        self.message = d.get("message", "")
        self.converged_steps = int(d.get("converged_steps", len(self.steps) - (not self.converged)))

        def histories(rows):
            # rows run over the steps, one value per monitored pair in monitor order
            return DofDict((pair, np.array([row[i] for row in rows], dtype=np.float64))
                           for i, pair in enumerate(monitor))

        if "displacement_history" in d:
            rows = d["displacement_history"]
        elif "history" in d:
            rows = d["history"]
        else:
            rows = []
        self.displacement_history = histories(rows)
        self.reaction_history = DofDict()
        if "reaction_history" in d:
            self.reaction_history = histories(d["reaction_history"])

        def cells(key, cols=None):
            return _f64(d[key], cols) if key in d else None

        self.eq_plastic_strain = cells("eq_plastic_strain")
        self.eq_creep_strain = cells("eq_creep_strain")
        self.times = np.array(d["times"], dtype=np.float64) if "times" in d else None
        self.stress = cells("stress", 6)
        self.von_mises = cells("von_mises")

    @read_only(_SOLVED)
    def load_factors(self) -> np.ndarray:
        return np.array([s[0] for s in self.steps], dtype=np.float64)

    def point_data(self) -> dict:
        return {"displacement": self.u}

    def write_vtk(self, path: str) -> None:
        cd = {}
        if self.eq_plastic_strain is not None:
            cd["eq_plastic_strain"] = self.eq_plastic_strain
        if self.eq_creep_strain is not None:
            cd["eq_creep_strain"] = self.eq_creep_strain
        self.mesh.write_vtk(path, point_data=self.point_data(), cell_data=cd or None)

    def __repr__(self) -> str:
        return f"IncrementalResult({len(self.steps)} steps, converged = {self.converged})"


class ContactResult(_Result):
    """u (n, dim); nodes: candidate contact nodes; forces: normal contact force per candidate."""

    def __init__(self, mesh: Mesh, d: dict):
        super().__init__(mesh)
        self.u = _f64(d["u"], mesh.dim)
        self.nodes = np.array(d["nodes"], dtype=np.int64)
        self.forces = np.array(d["forces"], dtype=np.float64)
        self.augmentations = d["augmentations"]
        self.max_penetration = d["max_penetration"]

    def total_force(self) -> float:
        return float(np.sum(self.forces))

    def point_data(self) -> dict:
        force = np.zeros(self.mesh.n_nodes, dtype=np.float64)
        force[self.nodes] = self.forces
        return {"displacement": self.u, "contact_force": force}


class BodyContactResult(_Result):
    """Contact between deformable bodies. u (n, dim) and reactions (n, dim); for each paired
    slave node: nodes, status ("open", "stick" or "slip"), normal_force, pressure, shear
    (friction force per area), gap, friction_force (k, 3), slip (k, 3) and normal (k, 3)."""

    def __init__(self, mesh: Mesh, d: dict):
        super().__init__(mesh)
        self.u = _f64(d["u"], mesh.dim)
        self.reactions = _f64(d["reactions"], mesh.dim)
        self.nodes = np.array(d["nodes"], dtype=np.int64)
        self.pair = np.array(d["pair"], dtype=np.int64)
        self.status = list(d["status"])
        self.normal_force = np.array(d["normal_force"], dtype=np.float64)
        self.pressure = np.array(d["pressure"], dtype=np.float64)
        self.shear = np.array(d["shear"], dtype=np.float64)
        self.gap = np.array(d["gap"], dtype=np.float64)
        self.friction_force = _f64(d["friction_force"], 3)
        self.slip = _f64(d["slip"], 3)
        self.normal = _f64(d["normal"], 3)
        self.augmentations = d["augmentations"]
        self.iterations = d["iterations"]
        self.max_gap_error = d["max_gap_error"]
        # How far a run is from converging: the predicted distance of the contact pressures
        # from their converged values, relative to the largest pressure (worst increment).
        self.pressure_error = d["pressure_error"]
        self.converged = d["converged"]

    def total_normal_force(self) -> float:
        return float(np.sum(self.normal_force))

    def total_friction_force(self) -> np.ndarray:
        return np.asarray(self.friction_force.sum(axis=0), dtype=np.float64).reshape(3)

    def contact_area(self) -> float:
        """Area (length times thickness in 2D) of the slave surface in contact, from the nodes'
        shares of it."""
        closed = np.array([s != "open" for s in self.status], dtype=bool)
        share = np.zeros(len(self.pressure))
        positive = self.pressure > 0
        share[positive] = self.normal_force[positive] / self.pressure[positive]
        return float(np.sum(share[closed])) if len(share) else 0.0

    def point_data(self) -> dict:
        pressure = np.zeros(self.mesh.n_nodes, dtype=np.float64)
        shear = np.zeros(self.mesh.n_nodes, dtype=np.float64)
        for i, n in enumerate(self.nodes):
            pressure[n] = self.pressure[i]
            shear[n] = self.shear[i]
        return {"displacement": self.u, "contact_pressure": pressure, "contact_shear": shear}


class DofDict(dict):
    """Histories keyed by (node, component); the component may be 0, 1, 2 or 'x', 'y', 'z'."""

    def __getitem__(self, key):
        node, comp = key
        # int() read digits of other scripts and True (node 1), the table True as y
        if isinstance(comp, (bool, np.bool_)):
            raise KeyError(comp)
        return super().__getitem__((_whole(node, "a node number"), _COMP[comp]))

    def __contains__(self, key):
        try:
            self[key]
        except (TypeError, ValueError, KeyError):
            return False
        return True


MAX_CREEP_GRID_STEPS = 100_000


def _creep_grid_steps(decades, steps_per_decade) -> int:
    """Steps of the geometric creep time grid; a grid beyond MAX_CREEP_GRID_STEPS would
    only exhaust memory and time, so it is refused."""
    for name, v in (("decades", decades), ("steps_per_decade", steps_per_decade)):
        if isinstance(v, bool) or not isinstance(v, (int, np.integer)) or v < 1:
            raise ValueError(f"{name} must be a whole number of at least 1, not {v!r}")
    k = int(decades) * int(steps_per_decade)
    if k > MAX_CREEP_GRID_STEPS:
        raise ValueError(f"a creep time grid of {decades} decades with {steps_per_decade} steps per "
                         f"decade has {k} steps, more than the {MAX_CREEP_GRID_STEPS} allowed; "
                         f"give fewer decades or steps, or a list of times")
    return k


def _modes(n_modes) -> int:
    """The number of modes of a modal or buckling analysis: asking for none would return
    an empty result that later fails where a mode is read."""
    n = _count(n_modes, "n_modes", 0, 1)
    if n < 1:
        raise ValueError("n_modes must be at least 1")
    return n


def _load_factors(load_factors) -> List[float]:
    """The load factors of an incremental run; none would return a run of no steps that
    reads as converged. A text or a lone number is refused with a sentence: "12" was read
    letter by letter as the factors 1 and 2, 1.0 failed as "'float' object is not iterable"."""
    if isinstance(load_factors, (str, bytes)) or not np.iterable(load_factors):
        raise TypeError(f"load_factors is a list of the factors of the applied loads to reach "
                        f"in turn, such as [0.5, 1.0], not {type(load_factors).__name__} "
                        f"{load_factors!r}")
    factors = [_real(f, "a load factor") for f in load_factors]
    if not factors:
        raise ValueError("load_factors is empty: give the factors of the applied loads to "
                         "reach in turn, such as [0.5, 1.0]")
    return factors


def steady_residuals(residuals: dict, energy: bool) -> List[Tuple[str, float]]:
    """(name, value) of every residual in a steady run's stopping test, in the order of
    the residual record: continuity, momentum, energy (with the energy equation) and
    turbulence (with the turbulence model)."""
    names = ["continuity", "momentum"] + (["energy"] if energy else []) + \
        (["turbulence"] if "turbulence" in residuals else [])
    return [(n, float(residuals[n])) for n in names]


def copy_msh22(source, path):
    """Write the Gmsh mesh file ``source`` to ``path`` as MSH 2.2 text: byte for byte
    when it is that as the gmsh program reads it, else the MSH 2.2 text :meth:`Mesh.read`
    reads of it (an MSH 4 or binary file as the gmsh program turns it into one, its names
    as written; MSH 2 text without its byte-order mark and its blank lines, its lines
    ended by line feeds and its $ParametricNodes written as $Nodes). The mesh export of the window and of a study write their MSH file here."""
    import shutil
    import tempfile

    source = os.fsdecode(source) if isinstance(source, (bytes, os.PathLike)) else str(source)
    # the writer reads a bytes target's extension as a text
    path = os.fsdecode(path) if isinstance(path, bytes) else path
    form = _msh_form(source)
    if form is None and _plain_msh22(source):
        _atomic.copy_file(source, path)
        return
    folder = tempfile.mkdtemp(prefix="qorvane_msh_")
    try:
        made = _as_msh22(source, form, folder) if form else _msh22_text(source, folder)
        _atomic.copy_file(made, path)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# a node section's line from its '$': $Nodes, or one the reader takes for it, which other
# MSH 2.2 readers do not know; the reader takes blanks after a section's name
_NODES = re.compile(rb"\$(Parametric)?Nodes[ \t]*\r?\n")
_LONE_CR = re.compile(rb"\r(?!\n)")
_PIECE = 1 << 20


def _plain_lines(buf, end, nodes):
    """Judge ``buf[:end]``, whole lines of an MSH 2 text (the first at the start of a line)
    as :func:`_plain_msh22` does: None when a carriage return stands alone or a section
    line after blanks (the gmsh program looks for its sections at the starts of lines, and
    read an indented $Nodes section as no nodes, "Wrong node index"), or when the first
    node section, if ``nodes`` is false (none seen before), is $ParametricNodes; else
    whether a node section was seen. A '$' stands only in section lines and names, so few
    are looked at; the buffer is searched in place."""
    if buf.find(b"\r", 0, end) >= 0 and _LONE_CR.search(buf, 0, end):
        return None
    at = buf.find(b"$", 0, end)
    while at >= 0:
        start = buf.rfind(b"\n", 0, at) + 1
        if start < at:
            if not buf[start:at].strip(b" \t"):
                return None
        elif not nodes:
            found = _NODES.match(buf, at, end)
            if found:
                if found.group(1):
                    return None
                nodes = True
        at = buf.find(b"$", at + 1, end)
    return nodes


# a blank line (empty, or blanks alone) at a line's start, and one after a line feed; a line
# feed before a byte that may start one (one pass, where a search for each of the pairs took
# four), and those bytes. The search after a line feed starts at one: from every line's start
# it took ten times as long where the lines are indented (numbers set right in columns).
_BLANK = re.compile(rb"[ \t]*\r?\n")
_BLANK_AFTER = re.compile(rb"\n[ \t]*\r?\n")
_BLANK_HINT = re.compile(rb"\n[\n\r \t]")
_BLANK_STARTS = (b"\n", b"\r", b" ", b"\t")


def _blank_lines(buf, end, blank):
    """Judge ``buf[:end]``, whole lines of an MSH 2 text (the first at the start of a
    line), for blank lines: None when one has a line that is not blank after it, in this
    piece or, with ``blank`` true (the pieces before ended in blank lines), at all; else
    whether the piece ends in blank lines. The gmsh program reads no element of a file
    with a blank line after a section line, and gmshToFoam none of a file with one
    anywhere before its end; blank lines that end the file they both read."""
    if blank:
        return True if not buf[:end].strip(b" \t\r\n") else None
    found = _BLANK.match(buf, 0, end) if buf.startswith(_BLANK_STARTS, 0, end) else None
    if found is None:
        hint = _BLANK_HINT.search(buf, 0, end)
        found = hint and _BLANK_AFTER.search(buf, hint.start(), end)
    if not found:
        return False
    return True if not buf[found.end():end].strip(b" \t\r\n") else None


def _section_at(buf, pos, end, name):
    """The first place from ``pos`` in ``buf[:end]`` where the section line ``name`` starts
    a line, or -1; a '$' stands only in section lines and names, so few are looked at."""
    at = buf.find(b"$", pos, end)
    while at >= 0 and not (buf.startswith(name, at, end) and (at == 0 or buf[at - 1] == 0x0A)):
        at = buf.find(b"$", at + 1, end)
    return at


def _tabbed_names(buf, end, inside):
    """Judge ``buf[:end]``, whole lines of an MSH 2 text (the first at the start of a
    line), for the lines of its $PhysicalNames sections: None when one holds a tab, a
    vertical tab or a form feed (the reader takes one between a name's dimension, tag and
    name, where gmshToFoam reads no name and fails); else whether the piece ends inside
    such a section (``inside``: the pieces before did)."""
    pos = 0
    while True:
        if not inside:
            at = _section_at(buf, pos, end, b"$PhysicalNames")
            if at < 0:
                return False
            pos = buf.find(b"\n", at, end) + 1 or end
            inside = True
        stop = _section_at(buf, pos, end, b"$EndPhysicalNames")
        if any(buf.find(c, pos, end if stop < 0 else stop) >= 0 for c in (b"\t", b"\v", b"\f")):
            return None
        if stop < 0:
            return True
        pos, inside = stop + 1, False


def _plain_msh22(path):
    """Whether the MSH 2 text file ``path`` is one the gmsh program and other MSH 2.2
    readers read as the reader here does: its $MeshFormat line first (no byte-order mark
    or blank line before it, on which the gmsh program fails), lines ended by LF or CR LF
    (a carriage return alone ends no line for them) wherever they stand, no section line
    after blanks, no blank line but those that end it (:func:`_blank_lines`), no tab in
    its physical names' lines (:func:`_tabbed_names`), and its
    nodes in a $Nodes section, not $ParametricNodes (gmshToFoam, for one, reads no node
    of that). A file that cannot be read is copied as it is, for the
    copy to say what is wrong.

    The file is read in pieces into one buffer and searched there (:func:`_plain_lines`),
    each piece judged up to its last line feed and the rest moved to the buffer's start
    for the next: a CR LF or a line's blanks are not cut, and no piece is copied."""
    first = b"$MeshFormat"
    try:
        with open(path, "rb") as f:
            if f.read(len(first)) != first:
                return False
            buf, have, nodes = bytearray(max(_PIECE, 2 * len(first))), len(first), False
            blank = names = False
            buf[:have] = first
            while True:
                with memoryview(buf) as view:
                    got = f.readinto(view[have:])
                end = have + got
                cut = buf.rfind(b"\n", 0, end) + 1 if got else end
                if not cut and got:
                    # no line ends in the buffer: a longer one is read on
                    if end == len(buf):
                        buf.extend(bytes(len(buf)))
                    have = end
                    continue
                nodes = _plain_lines(buf, cut, nodes)
                blank = None if nodes is None else _blank_lines(buf, cut, blank)
                names = None if blank is None else _tabbed_names(buf, cut, names)
                if names is None:
                    return False
                if not got:
                    return True
                buf[:end - cut] = buf[cut:end]
                have = end - cut
    except OSError:
        pass
    return True


def _msh22_text(path, folder):
    """The MSH 2.2 text, written in ``folder``, of the MSH 2 text file ``path`` that
    :func:`_plain_msh22` finds other readers would not read so: its lines ended by line
    feeds, from its first section on, without blank lines, its section lines without
    blanks around them, its physical names' dimension, tag and name one space apart, each
    $ParametricNodes line cut to the tag and the three coordinates a $Nodes line holds."""
    text = os.path.join(folder, "text.msh")
    with open(path, "rb") as src, open(text, "wb") as dst:
        head = src.read(_HEAD_BYTES)
        head = (head[len(_BOM):] if head.startswith(_BOM) else head).lstrip(b" \t\r\n")
        _copy_line_feeds(head, src, dst)
    out = os.path.join(folder, "mesh.msh")
    with open(text, "rb") as src, open(out, "wb") as dst:
        nodes = count = names = False
        for line in src:
            if not line.strip(b" \t\n"):
                continue
            if line.lstrip(b" \t").startswith(b"$"):
                line = line.strip(b" \t\n") + b"\n"
                names = line == b"$PhysicalNames\n"
            elif names:
                # a name's dimension, tag and name one space apart, as gmshToFoam reads them
                fields = line.split(None, 2)
                if len(fields) == 3:
                    line = b" ".join(fields[:2] + [fields[2].strip(b" \t\v\f\n")]) + b"\n"
            if line == b"$ParametricNodes\n":
                line, nodes, count = b"$Nodes\n", True, True
            elif nodes and line == b"$EndParametricNodes\n":
                line, nodes = b"$EndNodes\n", False
            elif nodes and not count:
                line = b" ".join(line.split()[:4]) + b"\n"
            else:
                count = False
            dst.write(line)
    return out


# The first bytes of an MSH file searched for its $MeshFormat line, and the UTF-8 mark.
_HEAD_BYTES, _BOM = 65536, b"\xef\xbb\xbf"


#: How far, relative to its size, the nodes of a 2D mesh may lie from one plane z = constant
#: (a plate tilted so little moves its nodes in x and y by less than a millionth of it).
_PLANE_TOL = 1e-3


def _flat_2d(path, mesh):
    """``mesh``, read from ``path``, when it is 3D or its nodes lie in one plane of constant z;
    else a value error saying so: the 2D solvers take x and y only, and a face drawn in the
    xz or yz plane was solved as cells of no area, without a word."""
    off = _off_plane(mesh)
    if off is None:
        return mesh
    raise ValueError(
        f"Cannot read the mesh file {path} as a 2D mesh: its nodes do not lie in the xy "
        f"plane (z runs from {off[0]:.6g} to {off[1]:.6g}), and 2D analyses are solved in "
        f"that plane. Draw the face in the xy plane in Gmsh, or for a 3D analysis mesh the "
        f"volume (Gmsh saves only the cells of physical groups: give the volume one).")


def _off_plane(mesh):
    """(lowest z, highest z) of a 2D mesh whose nodes do not lie in one plane of constant z
    (within :data:`_PLANE_TOL` of its size), else None. Each coordinate is reduced on its
    own: the reductions of the (n, 3) array along its first axis took 35 ms for a million
    nodes, 6 % of reading them."""
    if mesh.dim != 2 or not mesh.n_nodes:
        return None
    x = mesh.nodes
    lo = np.array([x[:, k].min() for k in range(3)])
    hi = np.array([x[:, k].max() for k in range(3)])
    if hi[2] - lo[2] <= _PLANE_TOL * float(np.max(hi - lo)):
        return None
    return float(lo[2]), float(hi[2])


def _msh_form(path):
    """"MSH 4.1", "binary MSH 2.2" and the like for an MSH file that is not MSH 2 text,
    from its $MeshFormat line ("MSH 1" for one with none and a $NOD section); None for any
    other file (read as MSH 2 text, which says
    what is wrong with it)."""
    import re
    import stat

    try:
        if not stat.S_ISREG(os.stat(path).st_mode):   # a pipe or a device is not opened here
            return None
        with open(path, "rb") as f:
            head = f.read(_HEAD_BYTES)
    except OSError:
        return None
    # the format line may follow a byte-order mark, blank lines or a comment section
    head = head[len(_BOM):] if head.startswith(_BOM) else head
    m = re.search(rb"(?:^|[\r\n])[ \t]*\$MeshFormat[ \t]*(?:\r\n?|\n)[ \t]*(\d{1,2}(?:\.\d{1,3})?)"
                  rb"[ \t]+([01])\b", head)
    if m is None:
        # MSH 1 (Gmsh before 2) has no format line: its nodes are a $NOD section
        return "MSH 1" if re.search(rb"(?:^|[\r\n])[ \t]*\$NOD[ \t]*(?:\r\n?|\n)", head) else None
    version, binary = m.group(1).decode("ascii"), m.group(2) == b"1"
    if version.startswith("2") and not binary:
        return None
    if not version.startswith(("2", "3", "4")):
        return None
    return ("binary " if binary else "") + "MSH " + version


def _refuse_packed(path):
    """Raise the value error of _filekind for a file packed with gzip or ZIP, or saved as
    UTF-16 text, at ``path`` (the text reader would call it no UTF-8 text, or find no
    elements in it)."""
    import stat

    from . import _filekind

    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return
        with open(path, "rb") as f:
            head = f.read(_filekind.HEAD)
    except OSError:
        return      # the reader says what is wrong
    said = _filekind.refusal(f"Cannot read the mesh file {path}: it", head, "a Gmsh mesh file")
    if said:
        raise ValueError(said)


_LAST_SECTION = re.compile(rb"(?:^|[\r\n])[ \t]*\$(\w+)")


# the sections whose lines the reader takes: a last line cut short in one is read as another
_CUT_SECTIONS = (b"Nodes", b"ParametricNodes", b"Elements", b"PhysicalNames")


def _cut_in_section(path, sections=_CUT_SECTIONS):
    """Refuse the MSH text file ``path`` whose text ends in the middle of a line of one of
    ``sections`` (no line end after it, no $End line): the last number of the line may be
    cut to its first digits (node 14 read as node 1), a physical name's line to its
    dimension and tag (the group read with an empty name), which no count of the file
    tells. A text the gmsh program converts is looked at in its $Elements section only
    (its own reader refuses a node or a name cut short there). A pipe or a device is not
    opened here; errors opening the file are the reader's to report."""
    import stat

    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return
        with open(path, "rb") as f:
            pos = f.seek(0, 2)
            if pos == 0:
                return
            f.seek(pos - 1)
            if f.read(1) in b"\r\n":
                return
            last, tail, section = None, b"", None
            while pos > 0 and section is None:
                step = min(_PIECE, pos)
                pos -= step
                f.seek(pos)
                tail = f.read(step) + tail
                if last is None:
                    cut = max(tail.rfind(b"\n"), tail.rfind(b"\r"))
                    if cut < 0 and pos > 0:
                        continue
                    last, tail = tail[cut + 1:], tail[:cut + 1]
                    if last.lstrip(b" \t").startswith(b"$"):
                        return
                found = None
                for found in _LAST_SECTION.finditer(tail):
                    pass
                if found is not None and (pos == 0 or found.start() > 0):
                    section = found.group(1)
                tail = tail[:64]
    except OSError:
        return
    if section not in sections:
        return
    shown = last.strip()[:60].decode("utf-8", "replace")
    name = section.decode()
    raise ValueError(f"Cannot read the mesh file {path}: it ends in the middle of its last "
                     f"line, '{shown}', inside its ${name} section (no $End{name} "
                     f"follows): the file was cut short; copy or save the mesh again.")


def _not_utf8(path, err):
    """The sentence for the MSH text ``path`` that the reader refused with ``err`` as no
    UTF-8 text, naming the line and column of its first such character; None for
    another refusal."""
    if not str(err).endswith("file is not valid UTF-8 text"):
        return None
    from . import _filekind

    lines = 0
    try:
        with open(path, "rb") as f:
            rest = f.read(len(_BOM))
            if rest == _BOM:
                rest = b""
            while True:
                more = f.read(1 << 20)
                piece = rest + more
                cut = piece.rfind(b"\n") + 1 if more else len(piece)
                piece, rest = piece[:cut], piece[cut:]
                try:
                    piece.decode("utf-8")
                except UnicodeDecodeError as e:
                    line, column = _filekind.undecodable_at(piece, e)
                    break
                if not more:
                    return None
                lines += piece.count(b"\n")
    except OSError:
        return None
    return (f"Cannot read the mesh file {path}: line {lines + line} column {column} holds a "
            f"character that is not UTF-8 {_NOT_UTF8}")


_NOT_UTF8 = ("(a physical name saved in another encoding, such as Windows-1252, or a damaged "
             "file); save the mesh again with its names in UTF-8.")


# a section line after blanks, which the gmsh program reads as no section: it looks for
# its sections at the starts of lines (an indented MSH 4.1 file came back with no elements)
_INDENTED = re.compile(rb"\n[ \t]+(?=\$)")


def _copy_line_feeds(head, src, dst):
    """Write ``head`` and the rest of the file ``src`` (open in binary) to ``dst`` with
    every line end (CR LF, a CR alone, LF) as a line feed and every section line without
    the blanks before it. ``head`` starts a line; blanks that end a piece at a line's
    start go on with the next piece, for a section line they stand before."""
    chunk, start = head, True
    while chunk:
        more = src.read(_PIECE)
        while chunk.endswith(b"\r") and more:
            # a CR LF cut between two pieces
            chunk, more = chunk + more[:1], more[1:]
        if b"\r" in chunk:
            chunk = chunk.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
        if more:
            cut = chunk.rfind(b"\n") + 1
            if (cut or start) and len(chunk) - cut < 1 << 16 and not chunk[cut:].strip(b" \t"):
                chunk, more = chunk[:cut], chunk[cut:] + more
        if chunk:
            if start and chunk.startswith((b" ", b"\t")):
                chunk = _INDENTED.sub(b"\n", b"\n" + chunk)[1:]
            elif b"\n " in chunk or b"\n\t" in chunk:
                chunk = _INDENTED.sub(b"\n", chunk)
            dst.write(chunk)
            start = chunk.endswith(b"\n")
        chunk = more


# The sections of an MSH text that hold numbers only; in each, a word that is no number
# (a decimal comma, MSVC's 1.#INF) was read by the gmsh program as the number before it
# where it ended a line (0,5 as 0, 1.#INF as 1), and the rest of the line went unread.
_NUMERIC = frozenset((b"Nodes", b"Elements", b"Entities", b"PartitionedEntities",
                      b"GhostElements", b"NOD", b"ELM"))
_SECTION_LINE = re.compile(rb"^[ \t]*\$(\w+)[ \t]*$", re.M)
_NO_DIGIT = re.compile(rb"[^0-9.eE+\-\s]")
_WORD = re.compile(rb"\S+")
# words the gmsh program reads as numbers, which the reader then refuses as not finite
_NOT_FINITE = frozenset((b"inf", b"infinity", b"nan"))


def _numbers_only(path):
    """Refuse the MSH text file ``path`` (a form the gmsh program converts) where a word
    of a section of numbers is no number, naming its line: the gmsh program read such a
    file without a word, one number short or moved. The file is read in pieces, each cut
    after its last line end (CR LF, CR alone or LF, all counted as one)."""
    section, lines = None, 0
    with open(path, "rb") as f:
        rest = b""
        while True:
            more = f.read(_PIECE)
            chunk = rest + more
            while chunk.endswith(b"\r") and more:
                more = f.read(1)        # a CR LF cut between two pieces
                chunk += more
            chunk = chunk.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
            cut = chunk.rfind(b"\n") + 1 if more else len(chunk)
            chunk, rest = chunk[:cut], chunk[cut:]
            if not more and chunk[chunk.rfind(b"\n") + 1:].strip(b" \t") == b"$":
                # a text cut after the first character of a section line ("$EndElements"
                # cut to "$"), as one cut later in it is
                chunk = chunk[:chunk.rfind(b"\n") + 1]
            pos = 0
            for mark in _SECTION_LINE.finditer(chunk):
                if section in _NUMERIC:
                    _all_numbers(path, chunk, pos, mark.start(), lines, section)
                word = mark.group(1)
                section = None if word.startswith(b"End") else word
                pos = mark.end()
            if section in _NUMERIC:
                _all_numbers(path, chunk, pos, len(chunk), lines, section)
            lines += chunk.count(b"\n")
            if not more:
                return


def _all_numbers(path, chunk, start, end, lines, section):
    """Raise the value error of :func:`_numbers_only` for the first word of
    ``chunk[start:end]`` that is no number; ``lines`` line ends stand before ``chunk``."""
    at = _NO_DIGIT.search(chunk, start, end)
    while at is not None:
        word = _WORD.search(chunk, _word_start(chunk, start, at.start()))
        if word.group().lstrip(b"+-").lower() not in _NOT_FINITE:
            line = lines + chunk.count(b"\n", 0, word.start()) + 1
            shown = word.group()[:40].decode("utf-8", "replace")
            raise ValueError(
                f"Cannot read the mesh file {path}: line {line}: '{shown}' in its "
                f"${section.decode()} section is no number; save the mesh again with its "
                f"numbers written with a decimal point (a decimal comma, or an infinity "
                f"written as 1.#INF, is not read).")
        at = _NO_DIGIT.search(chunk, word.end(), end)


def _word_start(chunk, start, at):
    """Where the word holding ``chunk[at]`` begins (not before ``start``)."""
    while at > start and not chunk[at - 1:at].isspace():
        at -= 1
    return at


# The nodes of each Gmsh element type of the MSH format (lines, triangles, quadrilaterals,
# tetrahedra, hexahedra, prisms, pyramids and points up to the orders Gmsh writes them).
_TYPE_NODES = {1: 2, 2: 3, 3: 4, 4: 4, 5: 8, 6: 6, 7: 5, 8: 3, 9: 6, 10: 9, 11: 10, 12: 27,
               13: 18, 14: 14, 15: 1, 16: 8, 17: 20, 18: 15, 19: 13, 20: 9, 21: 10, 22: 12,
               23: 15, 24: 15, 25: 21, 26: 4, 27: 5, 28: 6, 29: 20, 30: 35, 31: 56, 92: 64,
               93: 125}


def _binary_element_count(path):
    """Refuse the binary MSH 2 file ``path`` whose $Elements section holds more elements
    than its count announces: the gmsh program read as many as the count and left the rest
    out of the mesh without a word (the text reader refuses such a count). The section's
    blocks are walked (a type, an element count and a tag count, then each element's
    number, tags and nodes as 4-byte integers in the byte order of the file's one); a file
    the walk cannot follow (cut short, an element type not in :data:`_TYPE_NODES`, a byte
    order word that is no 1) is left to the gmsh program to refuse."""
    import mmap
    import struct

    with open(path, "rb") as f:
        try:
            data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        except ValueError:
            return      # an empty file
    with data:
        head = re.match(rb"\s*\$MeshFormat[ \t]*\r?\n[^\n]*\n", data[:_HEAD_BYTES])
        if head is None or len(data) < head.end() + 4:
            return
        order = next((o for o in "<>" if struct.unpack_from(o + "i", data, head.end())[0] == 1),
                     None)
        nodes = max(data.find(b"\n$EndNodes"), data.find(b"\n$EndParametricNodes"))
        start = data.find(b"\n$Elements", nodes) if nodes >= 0 else -1
        if order is None or start < 0:
            return
        line = data.find(b"\n", start + 1)
        end = data.find(b"\n", line + 1)
        try:
            count = int(data[line + 1:end])
        except ValueError:
            return
        pos, given = end + 1, 0
        block = struct.Struct(order + "3i")
        while given < count:
            if pos + 12 > len(data):
                return
            kind, n, tags = block.unpack_from(data, pos)
            if kind not in _TYPE_NODES or n <= 0 or tags < 0:
                return
            pos += 12 + 4 * n * (1 + tags + _TYPE_NODES[kind])
            given += n
        tail = data[pos:pos + 16]
        rest = tail.lstrip(b"\r\n")
        # a file cut inside its end line holds its elements whole, as its text form does
        cut = pos + len(tail) == len(data) and b"$EndElements".startswith(rest)
        if given == count and (not rest or rest.startswith(b"$EndElements") or cut):
            return
    raise ValueError(f"Cannot read the mesh file {path}: its $Elements section holds more "
                     f"than the {count} elements it announces; make the count match the "
                     f"elements the section holds, or save the mesh again.")


def _as_msh22(path, form, folder):
    """The MSH 2.2 text file into which the gmsh program turned the ``form`` file at
    ``path``, written in ``folder``; the file is copied there first, so that no name of
    the user's reaches the command line."""
    import shutil

    from . import geometry

    name = os.path.basename(path)
    if not form.startswith("binary"):
        _cut_in_section(path, (b"Elements",))
        _numbers_only(path)
    elif form.startswith("binary MSH 2"):
        _binary_element_count(path)
    cmd = geometry.gmsh_command()
    if cmd is None:
        raise ValueError(f"{name} is written as {form}, which is read once the gmsh program "
                         f"has turned it into MSH 2.2 text, and the gmsh program was not "
                         f"found: install Gmsh, or save the mesh as MSH 2.2 text")
    # the gmsh program fails on a byte-order mark or blank lines before the first section,
    # and reads no line of a text that ends its lines with a carriage return alone, in
    # whatever part of the text they start; in a binary form such bytes are numbers
    with open(path, "rb") as src, open(os.path.join(folder, "input.msh"), "wb") as dst:
        head = src.read(_HEAD_BYTES)
        head = (head[len(_BOM):] if head.startswith(_BOM) else head).lstrip(b" \t\r\n")
        if form.startswith("binary"):
            dst.write(head)
            shutil.copyfileobj(src, dst, 1 << 20)
        else:
            _copy_line_feeds(head, src, dst)
    with open(os.path.join(folder, "convert.geo"), "w", encoding="ascii") as f:
        f.write(_CONVERT)
    limit = geometry._time_limit()
    try:
        run = geometry._run(cmd + ["convert.geo", "-save", "-format", "msh22", "-o",
                                   "mesh.msh"], folder, timeout=limit)
    except RuntimeError:
        # the time limit (a stop is no RuntimeError): its sentence spoke of a model to
        # simplify and a mesh to coarsen, and named no file
        raise RuntimeError(f"{name} is written as {form}, which the gmsh program turns into "
                           f"MSH 2.2 text to be read, and it did not finish within {limit:g} "
                           f"s and was stopped: raise the setting gmsh_time_limit (seconds, "
                           f"0 for no limit), or save the mesh as MSH 2.2 text, which is read "
                           f"without it") from None
    out = os.path.join(folder, "mesh.msh")
    if run.returncode != 0 or not os.path.isfile(out):
        # its own words for what it could not read; "Error loading 'input.msh'" names
        # only the copy, a file the user never saw
        said = [m.group(1) for m in (_GMSH_ERROR.match(ln) for ln in
                                     ((run.stdout or "") + (run.stderr or "")).splitlines())
                if m and not m.group(1).startswith("Error loading 'input.msh'")]
        raise ValueError(f"{name} is written as {form}, which the gmsh program could not read"
                         + (f" (it said: {said[0][:200]})" if said else "")
                         + ": save the mesh again as MSH 2.2 text")
    _keep_names(os.path.join(folder, "input.msh"), out)
    return out


# an error line of the gmsh program, and what it says
_GMSH_ERROR = re.compile(r"\s*Error\s*:\s*(.*\S)")

# The gmsh program's conversion of input.msh. Where the file has physical groups, its save
# writes only the elements in one: the cells of a volume (in 2D a surface) in none, which a
# file saved with "save all elements" holds beside groups of its faces, went missing (the
# mesh had no cells, or lacked a region). Those are put into an unnamed group of their own.
_CONVERT = """Merge "input.msh";
qor_d = 3; qor_e[] = Volume{:}; qor_g[] = Physical Volume{:};
If (#qor_e[] == 0)
  qor_d = 2; qor_e[] = Surface{:}; qor_g[] = Physical Surface{:};
EndIf
qor_a[] = Physical Point{:}; qor_a[] += Physical Curve{:}; qor_a[] += Physical Surface{:};
qor_a[] += Physical Volume{:};
If (#qor_a[] > 0)
  qor_t = 0; qor_o[] = qor_e[];
  For qor_i In {0:#qor_g[]-1}
    If (qor_g[qor_i] > qor_t)
      qor_t = qor_g[qor_i];
    EndIf
    If (qor_d == 3)
      qor_m[] = Physical Volume{qor_g[qor_i]};
    Else
      qor_m[] = Physical Surface{qor_g[qor_i]};
    EndIf
    qor_o[] -= qor_m[];
  EndFor
  If (#qor_o[] > 0 && qor_d == 3)
    Physical Volume(qor_t + 1) = {qor_o[]};
  EndIf
  If (#qor_o[] > 0 && qor_d == 2)
    Physical Surface(qor_t + 1) = {qor_o[]};
  EndIf
EndIf
"""


# a $PhysicalNames section: text in every form, binary ones included
_NAMES = rb"(?:^|\n)(\$PhysicalNames[ \t]*\n.*?\n\$EndPhysicalNames)[ \t]*(?:\n|$)"


_NAMES_START = re.compile(rb"\n\$PhysicalNames[ \t]*\n")


def _names_section(path, limit=1 << 24):
    """The $PhysicalNames section of the MSH file ``path`` whose lines end in line feeds
    (the copy made for the gmsh program, or what it wrote), wherever it starts (after a
    long comment section, or after the elements), or None where it has none or the
    section does not end within ``limit`` bytes of its start."""
    with open(path, "rb") as f:
        data = b"\n"       # the file's start is the start of a line
        while True:
            more = f.read(1 << 20)
            if not more:
                return None
            data += more
            got = _NAMES_START.search(data)
            if got:
                data = data[got.start():]
                break
            data = data[-64:]
        while len(data) < limit and b"$EndPhysicalNames" not in data:
            more = f.read(1 << 20)
            if not more:
                break
            data += more
    got = re.search(_NAMES, data, re.S)
    return got.group(1) if got else None


def _left_out_name(line):
    """Whether the gmsh program leaves out the name of the $PhysicalNames line ``line``,
    which the text reader takes: one without double quotes ("1 2 left edge"), or one
    that is empty once its quotes are taken off ('""', or no name at all)."""
    words = line.split(None, 2)
    if len(words) < 2:
        return False
    name = words[2].strip() if len(words) == 3 else b""
    return not name.startswith(b'"') or not name.strip(b'"')


def _read_otherwise(line):
    """Whether the gmsh program reads the name of the $PhysicalNames line ``line`` other
    than the text reader does: any name but one in a single pair of outer quotes (it ends
    a name at its second quote, where the text reader refuses a quote at one end only,
    '"left" side', and keeps the inner quotes of 'top "lid"'), or one it leaves out."""
    words = line.split(None, 2)
    if len(words) < 2:
        return False
    name = words[2].strip() if len(words) == 3 else b""
    return _left_out_name(line) or not (
        len(name) >= 2 and name.startswith(b'"') and name.endswith(b'"')
        and name.count(b'"') == 2)


def _keep_names(src, out):
    """Give the MSH 2.2 text ``out`` that the gmsh program made of ``src`` the physical
    names of ``src`` as they are written there, wherever the gmsh program reads one
    otherwise than the text reader (:func:`_read_otherwise`): the text reader then reads
    or refuses each name alike in every form. A name the gmsh program leaves out
    (:func:`_left_out_name`: its group came back as "tag2") may leave its section out of
    what it wrote; the section is then put in."""
    import shutil

    names = _names_section(src)
    lines = [] if names is None else names.split(b"\n")[2:-1]
    left_out = any(_left_out_name(line) for line in lines)
    if not any(_read_otherwise(line) for line in lines):
        return
    made = _names_section(out)
    if not left_out and (made is None or made.count(b"\n") != names.count(b"\n")):
        return
    # with no section made, the names go after the format's section
    mark = made if made is not None else b"$EndMeshFormat\n"
    tmp = out + ".names"
    with open(out, "rb") as f, open(tmp, "wb") as dst:
        head = b""
        while mark not in head:
            more = f.read(1 << 20)
            if not more:
                return
            head += more
        dst.write(head.replace(mark, names if made is not None else mark + names + b"\n", 1))
        shutil.copyfileobj(f, dst, 1 << 20)
    os.replace(tmp, out)


def _steady_not_converged(out: dict, settings: dict) -> str:
    """The sentence of a steady flow stopped at its iteration limit."""
    tol = float(settings["tol"])
    named = ", ".join(f"{n} {v:.3g}" + (" (above)" if not v < tol else "")
                      for n, v in steady_residuals(out, bool(settings.get("energy"))))
    return (f"the steady flow did not converge within max_iter = {out['iteration']} iterations: "
            f"residuals {named} against the tolerance {tol:g}; raise max_iter in settings(), or "
            f"call solve() again to go on from this flow")


def _solver_kinds(method=None, flags=(), numbers_=()):
    """Refuse a solver setting of the wrong kind with a sentence naming it (the solver
    library's conversion said "'int' object cannot be converted to 'str'"). ``flags`` and
    ``numbers_`` are (name, value) pairs; None passes (it keeps a setting)."""
    if method is not None and not isinstance(method, str):
        raise TypeError(f"method must be 'auto', 'direct' or 'iterative', not "
                        f"{type(method).__name__} {method!r}")
    for name, v in flags:
        if v is not None and not isinstance(v, (bool, np.bool_)):
            raise TypeError(f"{name} must be True or False, not {type(v).__name__} {v!r}")
    for name, v in numbers_:
        if v is not None and (isinstance(v, (bool, str, bytes)) or not isinstance(v, numbers.Real)):
            raise TypeError(f"{name} must be a number, not {type(v).__name__} {v!r}")


def _max_iter(max_iter):
    """An iteration limit of a linear solver; None keeps the one set. The solver library
    refuses 0 with its own sentence."""
    return None if max_iter is None else _count(max_iter, "max_iter", 0, 1)


def _dof_list(mesh: Mesh, monitor) -> Tuple[List[Tuple[int, int]], List[int]]:
    # node * dim + component: a z component on a 2D mesh would silently name the next
    # node's x, so it is refused
    dim = mesh.dim
    pairs = []
    for entry in monitor or []:
        # the unpacking, int() and the table said "cannot unpack non-iterable int object",
        # "invalid literal for int()" or a bare KeyError
        if not np.iterable(entry) or isinstance(entry, (str, bytes)):
            raise TypeError(f"monitor is a list of (node, component) pairs such as [(12, 'y')], "
                            f"and {entry!r} is no pair")
        if len(entry) != 2:
            raise ValueError(f"monitor is a list of (node, component) pairs such as [(12, 'y')], "
                             f"and {tuple(entry)!r} is no pair")
        node, comp = entry
        if comp not in _COMP or isinstance(comp, bool):
            raise KeyError(f"the component of a monitored pair is 0, 1, 2 or 'x', 'y', 'z', not "
                           f"{comp!r}")
        try:
            # int() read digits of other scripts, bytes and True
            node = _whole(node, "the node of a monitored pair")
        except ValueError:
            raise ValueError(f"the node of a monitored pair is a node number, not "
                             f"{type(node).__name__} {node!r}") from None
        comp = _COMP[comp]
        if comp >= dim:
            raise ValueError(f"component {comp} invalid for a {dim}D mesh")
        if node < 0:
            # the solver library refuses one past the end; a negative one failed its
            # unsigned conversion
            raise ValueError(f"monitored dof {node * dim + comp} out of range "
                             f"({mesh.n_nodes * dim} dofs)")
        pairs.append((node, comp))
    return pairs, [n * dim + c for n, c in pairs]


def _newton_tol(tol, example: str) -> float:
    """A Newton tolerance on the relative residual, in (0, 1): at 0, below it or NaN no step
    could converge, and at 1 or more an unconverged step would count as converged."""
    tol = _real(tol, "tol")
    if not 0.0 < tol < 1.0:
        text = "NaN" if tol != tol else format(tol, "g")
        raise ValueError("tol must be a relative tolerance between 0 and 1, such as "
                         + example + ", not " + text)
    return tol


# --- models --------------------------------------------------------------------------------

def _refuse_copy(self):
    """A model holds one problem of the solver library, which a copy would share: a load
    given to the copy went on the original too."""
    name = type(self).__name__
    raise TypeError(f"this {name} cannot be copied (a copy would share its set-up, and a "
                    f"change to one would change both): make a new {name} on the mesh and "
                    f"give it the set-up")


def _refuse_deepcopy(self, memo):
    _refuse_copy(self)



class Elasticity:
    """Small-strain linear elasticity (plane stress, plane strain or 3D solid) and the analyses
    built on it: static, modal, buckling, transient, plastic, creep, large deformation, and
    contact with a rigid plane (``contact``) or between bodies of the mesh (``add_contact``,
    ``solve_contact``).

    Set-up methods return the model, so calls chain; analyses leave the set-up unchanged::

        mesh = Mesh.rectangle(10.0, 1.0, 40, 4, element="quad9")
        model = Elasticity(mesh, E=210e9, nu=0.3)
        model.fix("left", x=0.0, y=0.0).traction("right", (0.0, -1e6))
        result = model.solve()
    """

    __copy__ = _refuse_copy
    __deepcopy__ = _refuse_deepcopy

    def __init__(self, mesh: Mesh, E: float, nu: float, model: Optional[str] = None,
                 thickness: float = 1.0, density: Optional[float] = None):
        self.mesh = mesh
        self._E = E
        self._nu = nu
        self.density = density
        E_, thickness_ = _not_infinite(E=E, thickness=thickness)
        self._p = _core.Elasticity(_mesh_core(mesh), E_, _float(_number_only(nu, "nu")), model,
                                   thickness_)
        self._contacts = []

    @read_only("the model is the one this Elasticity was made with: make a new "
                "Elasticity(mesh, E, nu, model=...)")
    def model(self) -> str:
        return self._p.model

    # The isotropic material is the problem's from its construction: an assigned E or nu
    # was kept here and solved without.
    @property
    def E(self):
        """Young's modulus as given to the constructor (Pa)."""
        return self._E

    @E.setter
    def E(self, value):
        raise AttributeError(_MADE_WITH.format(name="E", what="Young's modulus", cls="Elasticity",
                                               call="Elasticity(mesh, E, nu, ...)"))

    @property
    def nu(self):
        """Poisson's ratio as given to the constructor."""
        return self._nu

    @nu.setter
    def nu(self, value):
        raise AttributeError(_MADE_WITH.format(name="nu", what="Poisson's ratio", cls="Elasticity",
                                               call="Elasticity(mesh, E, nu, ...)"))

    def fix(self, where, x: Optional[ScalarOrFn] = None, y: Optional[ScalarOrFn] = None,
            z: Optional[ScalarOrFn] = None) -> "Elasticity":
        """Prescribe displacement components on a set (name) or on nodes (indices);
        components left as None stay free."""
        # every component and the nodes are checked before the first is stored: a refused
        # one leaves none of the call's constraints behind
        given = []
        for comp, value in enumerate((x, y, z)):
            if value is None:
                continue
            given.append((comp, _load_values(
                _scalar(value, "the prescribed displacement " + "xyz"[comp]),
                (N_("prescribed displacement"), "xyz"[comp]),
                tr(_SET_WHERE).format(name=where) if isinstance(where, str)
                else tr(N_("The given nodes")))))
        if not given:
            return self
        if isinstance(where, str):
            for comp, value in given:
                self._p.fix_set(where, comp, value)
        else:
            # read once: an iterator would be empty for the second component
            nodes = _node_list(where, self.mesh.n_nodes)
            for comp, value in given:
                self._p.fix_nodes(list(nodes), comp, value)
        return self

    def clamp(self, where) -> "Elasticity":
        """Fix every displacement component to zero."""
        return self.fix(where, **{c: 0.0 for c in "xyz"[:self.mesh.dim]})

    def traction(self, set_name: str, t: VectorOrFn) -> "Elasticity":
        """Traction (force per unit area) on a facet set."""
        t = _load_values(_vector(t, "the traction"), N_("traction"),
                         tr(_SET_WHERE).format(name=set_name), True)
        self._p.traction(set_name, _in_plane_each(_in_plane(t, "the traction", self.mesh.dim),
                                                  "the traction", self.mesh.dim))
        return self

    def body_force(self, b: VectorOrFn) -> "Elasticity":
        """Body force per unit volume; replaces an earlier one."""
        b = _load_values(_vector(b, "the body force"), N_("body force"), tr(_BODY_WHERE),
                         True)
        self._p.body_force(_in_plane_each(_in_plane(b, "the body force", self.mesh.dim),
                                          "the body force", self.mesh.dim))
        return self

    def gravity(self, g: Vector = (0.0, -9.81, 0.0),
                density: Optional[float] = None) -> "Elasticity":
        """Self-weight: body force density * g."""
        rho = density if density is not None else self.density
        if rho is None:
            raise ValueError("give a density (here or in the constructor)")
        rho = _real(rho, "the density")
        if not 0.0 <= rho < float("inf"):
            # a negative density turned the weight upwards
            raise ValueError(f"the density must be zero or a positive finite number (kg/m^3), "
                             f"not {rho!r}")
        if callable(g) or g is None:
            raise TypeError(f"the gravity vector is a vector of components (x, y) or (x, y, z), "
                            f"not {type(g).__name__} {g!r}; for example (0.0, -9.81)")
        g = _vector(g, "the gravity vector", "(0.0, -9.81)")
        if not callable(g):
            # named as the body force it makes ("the body force y is nan")
            g = [_finite(c, "a component of the gravity vector") for c in g]
        return self.body_force(_weight(rho, g))

    def point_load(self, node: int, force: Vector) -> "Elasticity":
        """Force at one node."""
        node = _node_index(node, self.mesh.n_nodes, False)
        force = _vector(_one_vector(force, "the force at a node"), "the force")
        force = _load_values(force, N_("force"), tr(_NODE_WHERE).format(node=node), True)
        self._p.point_load(node, _in_plane(force, "the force", self.mesh.dim))
        return self

    def temperature(self, alpha: float, delta_t) -> "Elasticity":
        """Thermal load: free strain alpha * dT; dT a number, f(x, y, z) or one value per node."""
        # an array of no dimensions is the one number it holds: it was one node's value for
        # every node ("temperature field has 1 values for 55 nodes")
        if callable(delta_t) or np.isscalar(delta_t) or np.ndim(delta_t) == 0:
            value = _value(delta_t)
        else:
            value = _float_array(delta_t, "a temperature change").ravel().tolist()
        # refused here, as a wrong count is: stored, it failed every later solve
        values = [] if callable(value) else value if isinstance(value, list) else [value]
        bad = next((i for i, v in enumerate(values) if not math.isfinite(v)), None)
        if bad is not None:
            at = "" if len(values) == 1 and not isinstance(value, list) else f" at node {bad}"
            raise ValueError(f"the temperature change{at} is {values[bad]!r}, not a finite "
                             f"number: give finite temperature changes (K)")
        # as a load beyond _LOAD_HUGE: the stresses overflowed to infinity and the solve
        # still read "converged"
        bad = next((i for i, v in enumerate(values) if abs(v) > _LOAD_HUGE), None)
        if bad is not None:
            at = "" if len(values) == 1 and not isinstance(value, list) else f" at node {bad}"
            raise ValueError(f"the temperature change{at} of {values[bad]:g} K is too large to "
                             f"compute with (at most {_LOAD_HUGE:g} in size): give the "
                             f"temperature change the part undergoes")
        alpha = _real(alpha, "the expansion coefficient alpha")
        # the free strain is the load the solve sees: alpha = 1e300 with a change of 1 K
        # failed it as "relative residual NaN"
        bad = next((i for i, v in enumerate(values)
                    if math.isfinite(alpha) and abs(alpha * v) > _LOAD_HUGE), None)
        if bad is not None:
            at = "" if len(values) == 1 and not isinstance(value, list) else f" at node {bad}"
            raise ValueError(f"the free thermal strain alpha * dT{at} of {alpha * values[bad]:g} "
                             f"is too large to compute with (at most {_LOAD_HUGE:g} in size): "
                             f"give the expansion coefficient (1/K) and the temperature change "
                             f"the part undergoes")
        self._p.set_temperature(alpha, value)
        return self

    def clear(self) -> "Elasticity":
        """Remove every constraint and load; material and solver settings stay."""
        self._p.clear()
        return self

    def solver(self, method: Optional[str] = None, rtol: Optional[float] = None,
               max_iter: Optional[int] = None, incompatible_modes: Optional[bool] = None,
               direct_mb: Optional[float] = None, amg_mb: Optional[float] = None,
               bubble: Optional[bool] = None) -> "Elasticity":
        """Linear solver settings; None keeps a setting. method: auto, direct or iterative.

        With auto, modal, buckling, transient and body contact analyses, which
        solve with one matrix many times, factorise whenever the factor fits in
        memory unless direct_mb is given; their iterative solves use the elastic
        multigrid where a static solve would."""
        _solver_kinds(method, (("incompatible_modes", incompatible_modes), ("bubble", bubble)),
                      (("rtol", rtol), ("direct_mb", direct_mb), ("amg_mb", amg_mb)))
        # NumPy's bool is refused by the solver library's conversion
        incompatible_modes, bubble = (None if v is None else bool(v)
                                      for v in (incompatible_modes, bubble))
        self._p.set_solver(method, rtol, _max_iter(max_iter), incompatible_modes, direct_mb,
                           amg_mb, bubble)
        return self

    def solve(self) -> StaticResult:
        """Linear static analysis."""
        with _mesh_blamed_for_failed_solves(self.mesh):
            return StaticResult(self.mesh, self._p.solve())

    def modal(self, n_modes: int = 6, density: Optional[float] = None) -> ModalResult:
        """Lowest natural frequencies and mass-normalised mode shapes; rigid-body motions
        that the supports leave free come first at 0 Hz."""
        rho = self._rho(density)
        with _mesh_blamed_for_failed_solves(self.mesh):
            return ModalResult(self.mesh, self._p.modal(rho, _modes(n_modes)))

    def buckling(self, n_modes: int = 4) -> BucklingResult:
        """Linear buckling load factors of the applied loads."""
        with _mesh_blamed_for_failed_solves(self.mesh):
            return BucklingResult(self.mesh, self._p.buckling(_modes(n_modes)))

    def transient(self, dt: float, steps: int, density: Optional[float] = None,
                  rayleigh: Tuple[float, float] = (0.0, 0.0),
                  load: Optional[Callable[[float], float]] = None, monitor=None,
                  snapshots: int = 0) -> TransientResult:
        """Newmark average-acceleration dynamics from rest; rayleigh = (a, b) gives the
        damping a M + b K, load(t) scales every applied load. Supported components are
        held at rest, whatever displacement ``fix`` gave them."""
        pairs, dofs = _dof_list(self.mesh, monitor)
        rho = self._rho(density)
        dt = _real(dt, "the time step dt")
        if not np.iterable(rayleigh) or isinstance(rayleigh, (str, bytes)):
            # tuple() said "'float' object is not iterable"
            raise TypeError(f"rayleigh is the pair (a, b) of the damping a M + b K, such as "
                            f"(0.0, 1e-4), not {type(rayleigh).__name__} {rayleigh!r}")
        if not 0.0 < dt < float("inf"):
            raise ValueError("the time step dt must be a positive finite number (got %r)" % dt)
        rayleigh = tuple(_real(c, "a Rayleigh damping coefficient") for c in rayleigh)
        load = _load_factor(load)
        try:
            with _mesh_blamed_for_failed_solves(self.mesh):
                d = self._p.transient(rho, dt, _count(steps, "steps"), rayleigh, load, dofs,
                                      _count(snapshots, "snapshots"))
        except TypeError as e:
            # every other argument is a number by now: the library read what load(t) gave
            # ("must be real number, not str")
            words = str(e)
            if not words.startswith("must be real number, "):
                raise
            raise TypeError("the load factor load(t) must give a number, "
                            + words[len("must be real number, "):]) from None
        return TransientResult(self.mesh, d, pairs)

    def plastic(self, yield_stress: float, load_factors: Sequence[float],
                hardening: float = 0.0, monitor=None, tol: float = 1e-08,
                max_newton: int = 30) -> IncrementalResult:
        """Von Mises plasticity with linear isotropic hardening; the loads and prescribed
        displacements are scaled by each load factor in turn. A step that does not converge is
        tried again in halves of its increment, down to 1/16 of it; one that still fails (past
        the limit load, say) ends the run: the result holds the converged steps (u, stresses
        and plastic strains of the last of them, ``converged_steps`` of them), with converged
        False and message saying why."""
        pairs, dofs = _dof_list(self.mesh, monitor)
        yield_stress = _real(yield_stress, "the yield stress")
        hardening = _real(hardening, "the hardening modulus")
        for what, value in (("yield stress", yield_stress), ("hardening modulus", hardening)):
            if value != value or value in (float("inf"), float("-inf")):
                # NaN never yields: the elastic answer came back as a converged plastic run
                raise ValueError("the %s must be finite, not NaN or infinite (got %r)"
                                 % (what, value))
        with _mesh_blamed_for_failed_solves(self.mesh):
            d = self._p.plastic(yield_stress, _load_factors(load_factors),
                                hardening, dofs, _newton_tol(tol, "1e-8"),
                                _count(max_newton, "max_newton"))
        return IncrementalResult(self.mesh, d, pairs)

    def creep(self, A: float, n: float, times, m: float = 0.0, monitor=None,
              steps_per_decade: int = 16, decades: int = 6, tol: float = 1e-09,
              max_newton: int = 30) -> IncrementalResult:
        """Creep under the loads held from t = 0: rate A q^n t^m (q von Mises stress).
        times: increasing times, or an end time for a geometric grid of
        decades * steps_per_decade steps. Units must agree (A in 1/(Pa^n h^(m+1)) with
        hours); halve the steps to check the first-order time integration."""
        # an array of no dimensions is the end time it holds (iterating it failed as
        # "iteration over a 0-d array"); a generator of times is times, though NumPy gives
        # it no dimensions
        if np.isscalar(times) or not np.iterable(times):
            t_end = _real(times, "the end time")
            k = _creep_grid_steps(decades, steps_per_decade)
            times = [t_end * 10.0 ** (-decades + j / steps_per_decade) for j in range(k + 1)]
        pairs, dofs = _dof_list(self.mesh, monitor)
        with _mesh_blamed_for_failed_solves(self.mesh):
            d = self._p.creep(_real(A, "the creep coefficient A"), _real(n, "the creep exponent n"),
                              [_real(t, "a creep time") for t in times],
                              _real(m, "the time exponent m"), dofs,
                              _newton_tol(tol, "1e-9"), _count(max_newton, "max_newton"))
        return IncrementalResult(self.mesh, d, pairs)

    def orthotropic(self, material: Optional[dict] = None, angle: float = 0.0) -> "Elasticity":
        """Orthotropic material (E1, E2, nu12, G12 and optionally E3, nu13, nu23, G13, G23,
        alpha1..3), fibre axis turned angle degrees from x about z; None returns to the
        isotropic E and nu."""
        if material is None:
            self._p.set_orthotropic(None, 0.0)
        else:
            from .composites import ply_dict

            angle = _real(angle, "the fibre angle")
            if not math.isfinite(angle):
                # a NaN angle was stored and failed the next solve as a singular matrix
                raise ValueError(f"the fibre angle must be a finite number of degrees, not "
                                 f"{angle!r}")
            self._p.set_orthotropic(ply_dict(material), angle)
        return self

    def large_deformation(self, load_factors: Sequence[float], monitor=None,
                          tol: float = 1e-09, max_newton: int = 30) -> IncrementalResult:
        """Total Lagrangian, Saint Venant-Kirchhoff: large rotations, small strains."""
        pairs, dofs = _dof_list(self.mesh, monitor)
        with _mesh_blamed_for_failed_solves(self.mesh):
            d = self._p.large_deformation(_load_factors(load_factors), dofs,
                                          _newton_tol(tol, "1e-9"),
                                          _count(max_newton, "max_newton"))
        return IncrementalResult(self.mesh, d, pairs)

    def contact(self, surface: str, point: Vector, normal: Vector, penalty: Optional[float] = None,
                tol: Optional[float] = None, max_augmentations: int = 50) -> ContactResult:
        """Frictionless contact of the nodes of `surface` with a rigid plane through `point`
        with unit `normal` pointing towards the body."""
        # True was read as a penalty of 1 N/m or a tolerance of 1 m
        penalty, tol = (None if v is None else _real(v, what)
                        for v, what in ((penalty, "the contact penalty"), (tol, "the contact tolerance")))
        point = _plane_vector(point, "the point of the plane", 3, "(0.0, 0.0, 0.0)")
        normal = _plane_vector(normal, "the normal of the plane", self.mesh.dim, "(0.0, 0.0, 1.0)")
        d = self._p.contact(surface, point, normal, penalty, tol,
                            _count(max_augmentations, "max_augmentations"))
        return ContactResult(self.mesh, d)

    def add_contact(self, slave: str, master: str, friction: float = 0.0) -> "Elasticity":
        """Contact between two surfaces (facet sets) of this mesh, for ``solve_contact``. The
        slave surface should be the finer one. friction: Coulomb coefficient."""
        for name in (slave, master):
            if name not in self.mesh.facet_set_names:
                raise ValueError(f"no facet set named '{name}'")
        # an array of no dimensions is the number it holds, as for the other settings
        mu = _lone(friction, "the friction coefficient")
        if isinstance(mu, (str, bytes, bool, np.bool_)) or not isinstance(mu, numbers.Real) \
                or not 0.0 <= float(mu) < float("inf"):
            # NaN passed the test for a negative one and was stored, True as a coefficient of 1
            raise ValueError(f"the friction coefficient must be a finite number, zero or "
                             f"positive, not {mu!r}")
        self._contacts.append((slave, master, float(mu)))
        return self

    def clear_contacts(self) -> "Elasticity":
        self._contacts = []
        return self

    def solve_contact(self, steps: int = 1, penalty: float = 10.0, tol: float = 1e-06,
                      max_augmentations: int = 40, search: Optional[float] = None,
                      stages=None, adjust_to_touch: float = 0.0) -> BodyContactResult:
        """Solve with the contact pairs from ``add_contact``: mortar constraints, augmented
        Lagrangian, Coulomb friction, small displacements and sliding. Loads are applied in
        `steps` equal increments (friction depends on the load path). `penalty` scales E A / h
        at each slave node; `tol` is the accepted gap error as a fraction of the facet size;
        slave points further than `search` from the master surface are ignored. With
        friction, each increment is solved by Newton steps on the displacements and contact
        forces together: `augmentations` then counts those steps (each one linear solve) and
        `max_augmentations` limits them per increment.

        adjust_to_touch: initial gaps up to this distance are closed, so that bodies modelled
        with a small gap between them (shapes that touch are joined when meshed) start in
        contact.

        stages: a list of (Elasticity, increments) on the same mesh whose loads and supports
        are reached one after the other, e.g. a normal load and then a side load added to it;
        this problem's own loads are then not used (its material and contact pairs are)."""
        if not self._contacts:
            raise ValueError("no contact pairs: call add_contact first")
        stage_list = None
        if stages is not None:
            stage_list = []
            for item in stages:
                problem, increments = item
                if not isinstance(problem, Elasticity) or problem.mesh is not self.mesh:
                    raise ValueError("each stage is (Elasticity on the same mesh, increments)")
                stage_list.append((problem._p, _count(increments, "the increments of a stage")))
        d = self._p.contact_bodies(list(self._contacts), _count(steps, "steps"),
                                   _real(penalty, "the penalty"), _real(tol, "tol"),
                                   _count(max_augmentations, "max_augmentations"),
                                   None if search is None else _real(search, "the search distance"),
                                   stage_list, _real(adjust_to_touch, "adjust_to_touch"))
        return BodyContactResult(self.mesh, d)

    def _rho(self, density):
        rho = density if density is not None else self.density
        if rho is None:
            raise ValueError("give a density (here or in the constructor)")
        rho = _real(rho, "the density")
        if not 0.0 < rho < float("inf"):
            # A zero, negative or NaN mass gives infinite or NaN frequencies and motions.
            raise ValueError("the density must be a positive finite number (got %r)" % rho)
        return rho

    def __repr__(self) -> str:
        return repr(self._p)


class ThermalResult(_Result):
    """t (n,) nodal temperatures; reactions (n,) heat supplied at fixed-temperature nodes (W,
    or W per unit depth in 2D); solver, preconditioner and solver_reason as in StaticResult."""

    def __init__(self, mesh: Mesh, d: dict):
        super().__init__(mesh)
        self.t = _f64(d["t"])
        self.reactions = _f64(d["reactions"]) if "reactions" in d else np.zeros(mesh.n_nodes)
        self.iterations = d["iterations"]
        self.converged = d["converged"]
        self.solver = d.get("solver", "")
        self.preconditioner = d.get("preconditioner", "")
        self.solver_reason = d.get("solver_reason", "")

    def heat_in(self, set_name: str) -> float:
        """Heat flowing into the body through a fixed-temperature boundary (W; per unit depth
        in 2D). Negative when heat leaves. Nodes shared with another fixed boundary count for
        both."""
        return float(self.reactions[self.mesh.node_set(set_name)].sum())

    def point_data(self) -> dict:
        return {"temperature": self.t}

    def plot(self, **kw):
        """Temperature contour plot; options as qorvane.plot.field."""
        from . import plot

        title = kw.pop("title", "temperature")
        return plot.field(self.mesh, self.t, title=title, **kw)

    def __repr__(self) -> str:
        return f"ThermalResult(T min {self.t.min():.6g}, max {self.t.max():.6g})"


class Conduction:
    """Steady heat conduction -div(k grad T) = q on a single-type mesh.

    Set-up methods return the model, so calls chain::

        mesh = Mesh.rectangle(1.0, 1.0, 20, 20)
        result = Conduction(mesh, 45.0).fix("left", 100.0).fix("right", 20.0).solve()
    """

    __copy__ = _refuse_copy
    __deepcopy__ = _refuse_deepcopy

    def __init__(self, mesh: Mesh, conductivity: float):
        self.mesh = mesh
        self._p = _core.Conduction(_mesh_core(mesh), *_not_infinite(conductivity=conductivity))

    def fix(self, where, temperature: ScalarOrFn) -> "Conduction":
        value = _scalar(temperature, "the fixed temperature")
        if isinstance(where, str):
            self._p.fix_set(where, value)
        else:
            self._p.fix_nodes(_node_list(where, self.mesh.n_nodes), value)
        return self

    def heat_flux(self, set_name: str, q: ScalarOrFn) -> "Conduction":
        """Heat flux into the body (W/m^2)."""
        self._p.heat_flux(set_name, _scalar(q, "the heat flux"))
        return self

    def convection(self, set_name: str, h: float, t_inf: float) -> "Conduction":
        """q = h (t_inf - T)."""
        self._p.convection(set_name, _constant(h, "the heat transfer coefficient h", "W/(m^2 K)"),
                           _constant(t_inf, "the ambient temperature t_inf", "K"))
        return self

    def source(self, q: ScalarOrFn) -> "Conduction":
        """Volumetric heat source (W/m^3)."""
        self._p.source(_scalar(q, "the heat source"))
        return self

    def clear(self) -> "Conduction":
        """Remove every condition and the source; conductivity and solver settings stay."""
        self._p.clear()
        return self

    def solver(self, method: Optional[str] = None, rtol: Optional[float] = None,
               max_iter: Optional[int] = None, direct_mb: Optional[float] = None,
               amg_mb: Optional[float] = None) -> "Conduction":
        """As Elasticity.solver: method, tolerance, iteration limit, direct solver memory,
        multigrid memory."""
        _solver_kinds(method, (), (("rtol", rtol), ("direct_mb", direct_mb), ("amg_mb", amg_mb)))
        self._p.set_solver(method, rtol, _max_iter(max_iter), direct_mb, amg_mb)
        return self

    def solve(self) -> ThermalResult:
        """Solve for the nodal temperatures."""
        return ThermalResult(self.mesh, self._p.solve())

    def __repr__(self) -> str:
        return repr(self._p)



def parabolic(peak: Vector, a: float, b: float, axis: int = 1) -> Callable:
    """Inlet profile 4 t (1 - t) * peak with t = (x_axis - a) / (b - a)."""
    pk = [float(c) for c in _vector(_one_vector(peak, "the peak velocity"), "the peak velocity")]

    def profile(x, y, z):
        t = ((x, y, z)[axis] - a) / (b - a)
        t = 0.0 if t < 0.0 else 1.0 if t > 1.0 else t
        v = 4.0 * t * (1.0 - t)
        return [v * c for c in pk]

    return profile


def _plot_fields(dim: int) -> str:
    names = ["speed", "u", "v"] + (["w"] if dim == 3 else []) + [
        "pressure", "temperature", "k", "omega", "eddy_viscosity"]
    return ", ".join(names[:-1]) + " or " + names[-1]


class Flow:
    """Incompressible finite-volume flow on any 2D or 3D mesh (mixed cell types
    allowed), with heat transfer, Boussinesq buoyancy, k-omega SST turbulence and
    conducting solid regions (conjugate heat transfer).

    Give conditions to the patches, then solve::

        f = Flow(Mesh.rectangle(1, 1, 64, 64), density=1.0, viscosity=0.01)
        f.wall("top", velocity=[1, 0])
        f.solve()

    Patches without a condition are stationary adiabatic walls. Set-up methods
    return the flow so that calls chain; boundary conditions, the turbulence
    model and solid regions are fixed once the solver is built (at the first
    solve, advance, field read or field write). A build that fails keeps the
    set-up, so a mended set-up builds at the next try. Units are SI.
    """

    __copy__ = _refuse_copy
    __deepcopy__ = _refuse_deepcopy

    def __init__(self, mesh: Mesh, density: float, viscosity: float, conductivity: float = 0.0,
                 specific_heat: float = 1.0, expansion: float = 0.0, reference_temperature: float = 0.0,
                 periodic: Sequence[Tuple[str, str]] = ()):
        self.mesh = mesh
        self._density = density
        self._viscosity = viscosity
        pairs = _periodic_pairs(periodic)
        self._f = _core.Flow(_mesh_core(mesh), *_not_infinite(density=density, viscosity=viscosity),
                             *(_float(_number_only(v, what)) for v, what in (
                                 (conductivity, "conductivity"), (specific_heat, "specific_heat"),
                                 (expansion, "expansion"),
                                 (reference_temperature, "reference_temperature"))),
                             pairs)

    # The fluid's properties are the solver's from its construction: an assigned density or
    # viscosity was kept here and solved without.
    @property
    def density(self):
        """The density as given to the constructor (kg/m^3)."""
        return self._density

    @density.setter
    def density(self, value):
        raise AttributeError(_MADE_WITH.format(name="density", what="fluid's density", cls="Flow",
                                               call="Flow(mesh, density, viscosity, ...)"))

    @property
    def viscosity(self):
        """The dynamic viscosity as given to the constructor (Pa s)."""
        return self._viscosity

    @viscosity.setter
    def viscosity(self, value):
        raise AttributeError(_MADE_WITH.format(name="viscosity", what="fluid's viscosity",
                                               cls="Flow", call="Flow(mesh, density, viscosity, ...)"))

    @read_only("the patches are the boundary sets of the mesh: give them conditions "
                "with wall, inlet, outlet or symmetry")
    def patches(self) -> List[str]:
        return list(self._f.patches)

    @read_only(_MESH_MADE)
    def n_cells(self) -> int:
        return self._f.n_cells

    @read_only(_MESH_MADE)
    def dim(self) -> int:
        return self.mesh.dim

    def wall(self, patch: str, velocity: Optional[Vector] = None, temperature: Optional[float] = None,
             heat_flux: Optional[float] = None) -> "Flow":
        """No-slip wall, moving with `velocity` when given, with a fixed temperature,
        a fixed heat flux (W/m^2) or adiabatic."""
        if velocity is not None:
            velocity = _in_plane(_one_vector(velocity, "the velocity of a wall, for the whole wall,"),
                                 "the wall velocity", self.dim)
        self._f.wall(patch, velocity,
                     None if temperature is None else _constant(temperature, "the wall temperature", "K"),
                     None if heat_flux is None else _constant(heat_flux, "the wall heat flux", "W/m^2"))
        return self

    def inlet(self, patch: str, velocity: VectorOrFn, temperature: Optional[float] = None,
              turbulence_intensity: float = 0.05, viscosity_ratio: float = 10.0) -> "Flow":
        """Velocity inlet: a vector or f(x, y, z) -> vector, evaluated once at each
        face centre of the patch when the solver is built."""
        # a profile's z on a 2D mesh is refused by the library at the build, naming the patch
        velocity = _in_plane_each(_in_plane(_value(velocity), "the inlet velocity", self.dim),
                                  "the inlet velocity", 3)
        self._f.inlet(patch, velocity,
                      None if temperature is None else _constant(temperature, "the inlet temperature", "K"),
                      _float(_number_only(turbulence_intensity, "turbulence_intensity")),
                      _float(_number_only(viscosity_ratio, "viscosity_ratio")))
        return self

    def outlet(self, patch: str, pressure: float = 0.0) -> "Flow":
        """Pressure outlet: fixed gauge static pressure, zero-gradient velocity."""
        self._f.outlet(patch, _constant(pressure, "the outlet pressure", "Pa"))
        return self

    def symmetry(self, patch: str) -> "Flow":
        """Slip (symmetry) plane."""
        self._f.symmetry(patch)
        return self

    def turbulence(self, model: str = "sst", wall_functions: bool = False) -> "Flow":
        """"laminar" or "sst" (k-omega SST); `wall_functions` lets first cells lie in
        the log layer (y+ 30 to 300)."""
        self._f.turbulence(model, _flag(wall_functions, "wall_functions"))
        return self

    def solid(self, cells=None, where: Optional[Callable] = None, conductivity: float = 1.0,
              density: float = 1.0, specific_heat: float = 1.0) -> "Flow":
        """Make cells a conducting solid (by index, or where(x, y, z) true at the
        cell centres, vectorised over arrays). Turn on the setting "energy" too."""
        if (cells is None) == (where is None):
            raise ValueError("give either cells or where")
        if where is not None:
            c = self.mesh.cell_centres()
            mask = np.broadcast_to(np.asarray(where(c[:, 0], c[:, 1], c[:, 2]), dtype=bool), (len(c),))
            cells = np.nonzero(mask)[0]
        # a mask of the cells was read as the cells 1 and 0 (where= takes a condition)
        _no_mask(cells, "the cells", "cell")
        cells = [int(_count(i, "a cell number", -_COUNT_LIMIT, 0)) for i in np.asarray(cells).ravel()]
        if not cells:
            raise ValueError("the solid region selects no cells")
        for i in cells:
            if i < 0:
                # past the end the solver library says so; a negative one failed its
                # unsigned conversion
                raise ValueError(f"cell {i} does not exist ({self.n_cells} cells)")
        # an infinite one passed the library's must-be-positive check and gave NaN temperatures
        self._f.solid(cells, *_not_infinite(**{"the solid conductivity": conductivity,
                                               "the solid density": density,
                                               "the solid specific heat": specific_heat}))
        return self

    def solid_heat_flow(self) -> float:
        """Net heat flow from the solid cells into the fluid (W, or W/m in 2D)."""
        return self._f.solid_heat_flow()

    def initial(self, velocity: Optional[VectorOrFn] = None,
                temperature: Optional[ScalarOrFn] = None) -> "Flow":
        """Initial velocity and/or temperature: constants or f(x, y, z) at the cell
        centres. After the first solve this overwrites the current fields."""
        if velocity is not None:
            # a function's z on a 2D mesh is refused by the library at the solve, naming the
            # cell
            velocity = _in_plane_each(_in_plane(_value(velocity), "the initial velocity",
                                                self.dim), "the initial velocity", 3)
        self._f.initial(velocity,
                        None if temperature is None else _value(temperature))
        return self

    def settings(self, **kw) -> dict:
        """Change numerical settings (keywords; None keeps a value) and return all twelve;
        `alpha_u` is the velocity relaxation in force (the value set, else the last steady
        iteration's, else the one the next run starts with)."""
        known = self._f.get_settings()
        unknown = [key for key in kw if key not in known]
        if unknown:
            # the solver library's TypeError named its own method, not this one's choices
            raise ValueError(f"unknown flow setting '{unknown[0]}' (settings: {', '.join(known)})")
        # the solver library's conversions said "'str' object cannot be converted to 'bool'"
        # and "must be real number, not str"; NumPy's bool it refused
        for key, value in kw.items():
            if value is None:
                continue
            if key in ("scheme", "algorithm") and not isinstance(value, str):
                raise TypeError(f"{key} must be a text such as {known[key]!r}, not "
                                f"{type(value).__name__} {value!r}")
            if key == "energy":
                if not isinstance(value, (bool, np.bool_)):
                    raise TypeError(f"energy must be True or False, not {type(value).__name__} "
                                    f"{value!r}")
                kw[key] = bool(value)
            if key in ("alpha_u", "alpha_p", "alpha_t", "tol", "reference_velocity"):
                if isinstance(value, bool):
                    raise TypeError(f"{key} must be a number, not bool {value!r}")
                kw[key] = _real(value, key)
        scale = kw.get("reference_velocity")
        if scale is not None and not 0.0 <= scale < math.inf:
            # an infinite scale ended the iterations early (74 in place of 87 on a cavity, a
            # flow not yet converged), a NaN or negative one was taken as 0.0 unsaid
            raise ValueError(f"reference_velocity must be 0.0 (the scale taken from the boundary "
                             f"velocities) or a positive finite velocity, not {scale!r}")
        for key in ("gravity", "body_force"):
            if kw.get(key) is not None:
                given = _one_vector(kw[key], f"the {key.replace('_', ' ')} of a flow, for the whole fluid,")
                kw[key] = _in_plane(given, "the " + key.replace("_", " "), self.dim)
        for key in ("max_iter", "non_orthogonal_correctors"):
            if kw.get(key) is not None:
                kw[key] = _count(kw[key], key)
        if kw:
            self._f.set_settings(**kw)
        return dict(self._f.get_settings())

    def solve(self, report_every: int = 100, callback: Optional[Callable] = None) -> dict:
        """Steady SIMPLE(C) iterations to convergence. Prints residuals every
        `report_every` iterations (0: silent); `callback(residuals)` may return False
        to stop. The callback may read the flow (fields, history, probes, forces)
        between iterations, not change it. Ctrl+C stops and keeps the partial solution.
        The run converges at the first iteration (after the third) where continuity,
        momentum, the energy of a buoyant flow and, with the turbulence model, the k and
        omega residuals ("turbulence", the larger of the two relative to their equations'
        size) are all below `tol`, and the momentum residual against the size of the
        momentum equations' own terms is below 10 `tol` (it is 1 for a flow at rest: a
        wall that drags the fluid by viscosity alone leaves a momentum residual far below
        `tol` against the reference flux before the flow has developed); an energy equation
        without buoyancy is then solved on the final flow. The result records the velocity
        relaxation that ran: `alpha_u` (its last value) and `alpha_u_adaptive` (SIMPLEC
        adapts it in laminar runs unless `alpha_u` was set in settings); the relaxation and
        the algorithm change the way to the converged flow, not the flow. A run that
        reaches `max_iter` without converging says so in a RuntimeWarning naming the
        residuals of its stopping test."""
        out = dict(self._f.solve(_count(report_every, "report_every"), callback))
        settings = self._f.get_settings()
        if not out.get("converged") and out.get("iteration", 0) >= settings["max_iter"] > 0:
            warnings.warn(_steady_not_converged(out, settings), RuntimeWarning, stacklevel=2)
        return out

    def advance(self, dt: float, steps: int, scheme: str = "bdf2", max_outer: int = 20, report_every: int = 0,
                callback: Optional[Callable] = None, monitor_forces: Sequence[str] = ()) -> dict:
        """Advance `steps` time steps of `dt` ("bdf2" or "euler"). Each step runs outer
        iterations until every equation it solves (continuity, momentum, energy when on,
        "turbulence" with the model) is below `tol`: at least min(2, `max_outer`), at most `max_outer`;
        "unconverged_steps" counts the steps that ended above it (with a RuntimeWarning).
        An energy equation without buoyancy is solved unrelaxed in each outer iteration; a
        buoyant one is relaxed by `alpha_t` against the step's time term only.
        BDF2 takes the levels' own spacing when `dt` differs from the last step's; the first
        step, and the first after a steady solve or a set velocity or temperature, is an
        Euler step. `callback(step, time)` may return False to stop. "forces" maps each monitored
        patch to rows (t, Fx, Fy, Fz)."""
        dt = _real(dt, "the time step dt")
        if not math.isfinite(dt):
            # Every step would end at an infinite time (a NaN one was said not to be positive).
            raise ValueError("the time step dt must be finite, not NaN or infinite")
        if not isinstance(scheme, str):
            raise TypeError(f"scheme is 'bdf2' or 'euler', not {type(scheme).__name__} {scheme!r}")
        # no outer iteration would advance the time without solving the flow, and report
        # every step as converged
        out = dict(self._f.advance(dt, _count(steps, "steps"), scheme,
                                   _count(max_outer, "max_outer", 1),
                                   _count(report_every, "report_every"), callback,
                                   [str(p) for p in monitor_forces]))
        if "forces" in out:
            out["forces"] = {k: np.asarray(v, dtype=np.float64).reshape(-1, 4) for k, v in out["forces"].items()}
        return out

    @read_only(_FLOW_SOLVED)
    def time(self) -> float:
        return self._f.time

    @read_only(_FLOW_SOLVED)
    def converged(self) -> bool:
        return self._f.converged

    @read_only(_FLOW_SOLVED)
    def history(self) -> np.ndarray:
        """(iterations, 4): iteration, continuity, momentum, energy residuals. With the
        turbulence model (iterations, 5), its residual last."""
        rows = self._f.history()
        return np.asarray(rows, dtype=np.float64).reshape(-1, len(rows[0]) if rows else 4)

    def _field(self, name: str, cols: Optional[int] = None) -> np.ndarray:
        return _f64(self._f.field(name), cols)

    @read_only(_MESH_MADE)
    def centres(self) -> np.ndarray:
        return self._field("centres", 3)

    @read_only(_MESH_MADE)
    def volumes(self) -> np.ndarray:
        return self._field("volumes")

    @read_only("call set_velocity(values) to overwrite the cell velocities, or "
                "initial(velocity=...) before the first solve")
    def velocity(self) -> np.ndarray:
        """(n_cells, dim)."""
        return self._field("velocity", 3)[:, :self.dim]

    @read_only("call set_velocity(values) to overwrite the cell velocities")
    def speed(self) -> np.ndarray:
        return _magnitude(self.velocity)

    @read_only(_FLOW_SOLVED)
    def pressure(self) -> np.ndarray:
        return self._field("pressure")

    @read_only("call set_temperature(values) to overwrite the cell temperatures, or "
                "initial(temperature=...) before the first solve")
    def temperature(self) -> np.ndarray:
        return self._field("temperature")

    @read_only(_FLOW_SOLVED)
    def k(self) -> np.ndarray:
        return self._field("k")

    @read_only(_FLOW_SOLVED)
    def omega(self) -> np.ndarray:
        return self._field("omega")

    @read_only(_FLOW_SOLVED)
    def eddy_viscosity(self) -> np.ndarray:
        return self._field("eddy_viscosity")

    @read_only(_FLOW_SOLVED)
    def wall_distance(self) -> np.ndarray:
        return self._field("wall_distance")

    def set_velocity(self, values) -> "Flow":
        """Overwrite the cell velocities ((n_cells, dim) array)."""
        # read before the rows are made: NumPy's conversion read [[True, 0.0]] as 1 m/s
        values = _float_array(values, "a cell velocity")
        self._f.set_field("velocity", _bytes(np.atleast_2d(values), 3))
        return self

    def set_temperature(self, values) -> "Flow":
        self._f.set_field("temperature", _bytes(values))
        return self

    def heat_source(self, q: ScalarOrFn) -> "Flow":
        """Volumetric heat source (W/m^3) per cell: value, array or f(x, y, z)."""
        c = self.centres
        if callable(q):
            values = np.array([_function_number(q(x, y, z)) for x, y, z in c], dtype=np.float64)
        elif np.size(q) not in (1, len(c)):
            # NumPy's broadcasting error named shapes, not the remedy
            raise ValueError(f"the heat source is one value, one value per cell ({len(c)} "
                             f"cells) or a function f(x, y, z), not {np.size(q)} values")
        else:
            q = _float_array(q, "the heat source")
            values = np.broadcast_to(q.reshape(-1) if q.size != 1 else q.reshape(()), (len(c),))
        self._f.set_field("heat_source", _bytes(values))
        return self

    def force(self, patch: str) -> Dict[str, np.ndarray]:
        """{'pressure', 'viscous', 'total'} force vectors on a patch."""
        p, v = self._f.force(patch)
        p, v = np.asarray(p, dtype=np.float64), np.asarray(v, dtype=np.float64)
        return {"pressure": p, "viscous": v, "total": p + v}

    def heat_flow(self, patch: str) -> float:
        """Heat flow (W) from a fixed-temperature patch into the fluid."""
        return self._f.heat_flow(patch)

    def mass_flow(self) -> Dict[str, float]:
        """Mass flow out of each patch (negative = in)."""
        return dict(self._f.mass_flow())

    def probe(self, point: Vector) -> Dict[str, float]:
        """Velocity components and pressure at a point."""
        return dict(self._f.probe(_value(point)))

    def write_vtk(self, path: str) -> None:
        # str() of a bytes path would be its repr, b'...', naming another file
        path = os.fsdecode(path) if isinstance(path, (bytes, os.PathLike)) else str(path)
        _atomic.native_write(path, lambda: self._f.write_vtk(path))

    def plot(self, field: str = "speed", **kw):
        """Cell-field plot: 'speed', 'u', 'v', 'w', 'pressure', 'temperature', 'k', 'omega',
        'eddy_viscosity'. In 2D, vectors=True overlays velocity arrows."""
        from . import plot as _plot
        vectors = kw.pop("vectors", False)
        if vectors and self.dim != 2:
            # the arrows are planar: on a 3D view Matplotlib's quiver failed after the field
            # was drawn ("missing 2 required positional arguments")
            raise ValueError("velocity arrows (vectors=True) are drawn over a 2D flow only; "
                             "plot this 3D flow without them, or write_vtk and show its "
                             "velocity in ParaView")
        if field == "speed":
            values = self.speed
        elif field in ("u", "v", "w"):
            column = "uvw".index(field)
            if column >= self.dim:
                raise IndexError(f"a {self.dim}D flow has no velocity component {field}: plot "
                                 f"{_plot_fields(self.dim)}")
            values = self.velocity[:, column]
        else:
            # another name was getattr's bare AttributeError, or a method handed to the plot
            values = (getattr(self, field, None)
                      if isinstance(field, str) and not field.startswith("_") else None)
            if not isinstance(values, np.ndarray):
                raise AttributeError(f"a flow has no cell field {field!r} to plot: plot "
                                     f"{_plot_fields(self.dim)}")
        title = kw.pop("title", field)
        # The arrows are drawn before the figure is saved, so the file shows them.
        save = kw.pop("save", None) if vectors else None
        ax = _plot.field(self.mesh, values, title=title, **kw)
        if vectors:
            # the field's scaling is kept: arrows over a long channel set equal axes under
            # a title that said "(axes not to scale)"
            aspect = ax.get_aspect()
            _plot.vectors(self.centres, self.velocity, ax=ax)
            ax.set_aspect(aspect)
            if save:
                _plot._save(ax.figure, save)
        return ax

    def __repr__(self) -> str:
        return repr(self._f)


def drag_lift(force: Vector, density: float, u_ref: float, length: float) -> Tuple[float, float]:
    """(C_D, C_L) = 2 F / (rho U^2 L) for the x and y components of a force vector."""
    q = 0.5 * density * u_ref ** 2 * length
    return float(force[0]) / q, float(force[1]) / q


def reynolds(density: float, velocity: float, length: float, viscosity: float) -> float:
    return density * velocity * length / viscosity


__all__ = ["Mesh", "Elasticity", "Conduction", "Flow", "StaticResult", "ModalResult", "BucklingResult",
           "TransientResult", "IncrementalResult", "ContactResult", "BodyContactResult", "ThermalResult",
           "parabolic", "drag_lift", "reynolds", "VOIGT"]
