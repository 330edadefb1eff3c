"""Frame structures: frames, trusses of bending members, plates and thin-walled shells,
built from beams and shells.

Every node has six unknowns: three displacements (ux, uy, uz) and three rotations
(rx, ry, rz). Beams are two-node 3D frame members with shear deformation (Timoshenko);
shells are flat four-node elements (a membrane with incompatible modes plus the MITC4
plate, which does not lock when thin). Beams and shells may share nodes.

>>> import qorvane as qv
>>> s = qv.Structure()
>>> a, b = s.add_node((0, 0, 0)), s.add_node((2, 0, 0))
>>> s.add_beam(a, b, qv.BeamSection.rectangle(0.1, 0.05), E=210e9, nu=0.3)   # member index
0
>>> r = s.fix(a, "all").load(b, force=(0, 0, -1e4)).solve()
>>> print(f"{r.displacement[b][2]:.4f} m")     # tip deflection uz
-0.0305 m
"""

import math
from dataclasses import dataclass
from typing import Callable, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _core
from .model import _SOLVED, _count, _finite, _mode_number, _real, read_only
from .units import _float_array, _lone, _no_mask, _whole

__all__ = ["DOF_NAMES", "BeamSection", "StructureResult", "StructureModes", "Structure"]

DOF_NAMES = ("ux", "uy", "uz", "rx", "ry", "rz")

_DOF_GROUPS = {
    "all": (0, 1, 2, 3, 4, 5),
    "fixed": (0, 1, 2, 3, 4, 5),
    "clamped": (0, 1, 2, 3, 4, 5),
    "pinned": (0, 1, 2),
    "translations": (0, 1, 2),
    "rotations": (3, 4, 5),
}


def _f64(buf, cols=None):
    a = np.frombuffer(buf, dtype="<f8").astype(np.float64)
    return a.reshape(-1, cols) if cols else a


def _three(v, what, read=_finite):
    """The vector ``v`` as three floats, each read by ``read`` as "a component of ``what``".
    A text, a lone number or a vector of another count of components is refused with a
    sentence: the text "001" was read letter by letter as (0, 0, 1), and another count was
    stored and failed every later solve ("expected a sequence of length 3 (got 2)")."""
    if isinstance(v, (str, bytes)) or not np.iterable(v):
        # the error classes stay those the letters and the iteration gave
        error = ValueError if isinstance(v, (str, bytes)) else TypeError
        raise error("%s is a vector of three components (x, y, z), not %s %r"
                    % (what, type(v).__name__, v))
    values = [read(x, "a component of " + what) for x in v]
    if len(values) != 3:
        raise ValueError("%s is a vector of three components (x, y, z), not %d: %r"
                         % (what, len(values), tuple(values)))
    return values


def _member(E, nu, density, up, load):
    """A beam's material, axis and load as finite floats. A member cannot be taken out of
    a structure: one stored with a NaN or infinite value failed every later solve."""
    return (_finite(E, "Young's modulus E"), _finite(nu, "Poisson's ratio nu"),
            _finite(density, "the density"), tuple(_three(up, "the up vector")),
            tuple(_three(load, "the load per length")))


def _section(section):
    """``section`` as a BeamSection of finite floats (see :func:`_member`); the C++ range check
    took an infinite second moment, and the solve failed on a pivot that is NaN."""
    try:
        values = section.as_tuple()
    except AttributeError:
        # stored, it failed every later solve on the missing method
        raise TypeError("a beam's section is a BeamSection, such as BeamSection.rectangle(h, b), "
                        "not %s %r" % (type(section).__name__, section)) from None
    return BeamSection(*(_finite(v, "the section's " + name)
                         for name, v in zip(("area", "iy", "iz", "j", "ky", "kz"), values)))


def _shell(thickness, E, nu, density, pressure, reference):
    """A shell's values as finite floats (see :func:`_member`)."""
    return (_finite(thickness, "the shell thickness"), _finite(E, "Young's modulus E"),
            _finite(nu, "Poisson's ratio nu"), _finite(density, "the density"),
            _finite(pressure, "the pressure"),
            _three(reference, "the reference direction"))


def _dofs(spec):
    if isinstance(spec, str):
        if spec in _DOF_GROUPS:
            return _DOF_GROUPS[spec]
        if spec in DOF_NAMES:
            return (DOF_NAMES.index(spec),)
        raise ValueError("unknown degree of freedom '%s' (use %s, all, pinned)"
                         % (spec, ", ".join(DOF_NAMES)))
    spec = _lone(spec, "a degree of freedom")
    if isinstance(spec, (bytes, bytearray)) or not np.iterable(spec):
        # one number: a NumPy integer or an array of no dimensions failed in the interpreter's
        # words ("'numpy.int64' object is not iterable"), bytes were read as the numbers of
        # their letters
        spec = (spec,)
    out = []
    for item in spec:
        if isinstance(item, str):
            out.extend(_dofs(item))
        else:
            # True, bytes, NaN: int() read them (True as uy)
            out.append(_whole(item, "a degree of freedom"))
    for d in out:
        if not 0 <= d <= 5:
            raise ValueError("degrees of freedom are 0 to 5 (ux, uy, uz, rx, ry, rz)")
    return tuple(out)


@dataclass(frozen=True)
class BeamSection:
    """Cross-section of a beam in its local axes: local x runs along the member, local y
    is the member's ``up`` direction and local z = x cross y, so ``iz`` resists bending in
    the plane of ``up``. A shear area factor of 0 ignores shear deformation in that
    direction."""

    area: float
    iy: float
    iz: float
    j: float
    ky: float = 0.0
    kz: float = 0.0

    def as_tuple(self) -> Tuple[float, ...]:
        return (self.area, self.iy, self.iz, self.j, self.ky, self.kz)

    @classmethod
    def rectangle(cls, h: float, b: float) -> "BeamSection":
        """Solid rectangle, height h along local y and width b along local z."""
        return cls(*tuple(_core.Structure.section_rectangle(_real(h, "h"), _real(b, "b"))))

    @classmethod
    def circle(cls, d: float) -> "BeamSection":
        """Solid round bar of diameter d."""
        return cls(*tuple(_core.Structure.section_circle(_real(d, "d"))))

    @classmethod
    def tube(cls, d: float, t: float) -> "BeamSection":
        """Round tube of outer diameter d and wall thickness t."""
        d, t = _real(d, "d"), _real(t, "t")
        if not 0 < t < d / 2:
            raise ValueError("tube wall thickness must be between 0 and half the diameter")
        return cls(*tuple(_core.Structure.section_tube(d, t)))

    @classmethod
    def i_section(cls, h: float, b: float, tw: float, tf: float) -> "BeamSection":
        """I or H section: height h (local y), flange width b, web thickness tw, flange
        thickness tf. Thin-walled torsion constant; shear carried by the web."""
        h, b, tw, tf = _real(h, "h"), _real(b, "b"), _real(tw, "tw"), _real(tf, "tf")
        if not (0 < tw < b and 0 < 2 * tf < h):
            raise ValueError("I-section dimensions are inconsistent")
        return cls(*tuple(_core.Structure.section_i(h, b, tw, tf)))


# Memory the records of one beam-line element take: its node, its beam and their
# list entries (about 420 bytes measured, on 64-bit CPython).
_BEAM_LINE_ELEMENT_BYTES = 420


def _check_room_for_beam_line(n):
    """Refuse a beam line whose node and beam records alone would not fit in the memory
    free now: it would fill the memory element by element before anything failed."""
    from .hostreport import refuse_unless_room

    refuse_unless_room((n + 1) * _BEAM_LINE_ELEMENT_BYTES,
                       "a beam line of %d elements needs" % n, "give fewer elements")


class StructureResult:
    """Static result of a Structure; arrays are per node unless named after members
    (beam_forces per beam, shell_* per shell), SI units, global axes for nodal values."""

    def __init__(self, structure: "Structure", d: dict):
        self.structure = structure
        self._frame = structure._as_solved()
        self.u = _f64(d["u"], 6)
        self.reactions = _f64(d["reactions"], 6)
        self.beam_forces = _f64(d["beam_forces"]).reshape(-1, 2, 6)
        self.shell_membrane = _f64(d["shell_n"], 3)
        self.shell_moment = _f64(d["shell_m"], 3)
        self.shell_von_mises_top = _f64(d["shell_vm_top"])
        self.shell_von_mises_bottom = _f64(d["shell_vm_bottom"])
        self.shell_tsai_wu_ratio = (_f64(d["shell_tsai_wu_ratio"])
                                    if "shell_tsai_wu_ratio" in d else None)

    @read_only(_SOLVED)
    def displacement(self) -> np.ndarray:
        return self.u[:, :3]

    @read_only(_SOLVED)
    def rotation(self) -> np.ndarray:
        return self.u[:, 3:]

    @read_only(_SOLVED)
    def max_displacement(self) -> float:
        return float(np.linalg.norm(self.displacement, axis=1).max())

    @read_only(_SOLVED)
    def shell_von_mises(self) -> np.ndarray:
        """Larger of the top and bottom face von Mises stress of each shell."""
        return np.maximum(self.shell_von_mises_top, self.shell_von_mises_bottom)

    def beam_stress(self) -> np.ndarray:
        """Largest axial plus bending stress "|N/A| + |My|/Wy + |Mz|/Wz" at either end of
        each beam, with the extreme fibre at "sqrt(3 I / A)" from the neutral axis (exact
        for a rectangle; for other shapes use the member forces)."""
        out = []
        for record, f in zip(self._frame._beams, self.beam_forces):
            sec = record[2]
            cy = np.sqrt(3 * sec.iz / sec.area)
            cz = np.sqrt(3 * sec.iy / sec.area)
            s = (np.abs(f[:, 0]) / sec.area + np.abs(f[:, 4]) * cz / sec.iy
                 + np.abs(f[:, 5]) * cy / sec.iz)
            out.append(float(s.max()))
        return np.array(out, dtype=np.float64)

    def plot(self, scale: Optional[float] = None, ax=None, show: bool = False):
        """Undeformed (grey) and deformed (colour) members in 3D. ``scale`` defaults to 10 %
        of the model size over the largest displacement."""
        return self._frame._plot(self.displacement, scale, ax, show, "Deformed shape")


class StructureModes:
    def __init__(self, structure: "Structure", d: dict):
        self.structure = structure
        self._frame = structure._as_solved()
        self.frequency_hz = np.array(d["frequency_hz"], dtype=np.float64)
        self.shapes = [_f64(s, 6) for s in d["shapes"]]
        self.converged = bool(d["converged"])

    def plot(self, mode: int = 0, scale: Optional[float] = None, ax=None, show: bool = False):
        mode = _mode_number(mode, len(self.shapes), 0)
        disp = self.shapes[mode][:, :3]
        title = "Mode " + str(int(mode) + 1) + ": " + format(self.frequency_hz[mode], ".4g") + " Hz"
        return self._frame._plot(disp, scale, ax, show, title)


class Structure:
    """A frame of beams and four-node shells. Add nodes, members, supports and loads, then
    call ``solve()`` for a static result or ``modal(n)`` for the n lowest natural
    frequencies."""

    def __init__(self, nodes=None):
        self._nodes = []
        self._beams = []
        self._shells = []
        self._fixed = {}
        self._loads = {}
        self._gravity = (0.0, 0.0, 0.0)
        self._solver = {}
        if nodes is not None:
            self.add_nodes(nodes)

    # ---- nodes and members ------------------------------------------------------

    @read_only("add nodes with add_node, add_nodes or beam_line")
    def nodes(self) -> np.ndarray:
        return np.array(self._nodes, dtype=np.float64).reshape(-1, 3)

    @read_only("add members with add_beam or beam_line")
    def n_beams(self) -> int:
        return len(self._beams)

    @read_only("add shells with add_shell or shells_from_mesh")
    def n_shells(self) -> int:
        return len(self._shells)

    def add_node(self, xyz: Sequence[float]) -> int:
        if isinstance(xyz, (str, bytes)) or not np.iterable(xyz):
            # a text was read letter by letter ("12" was the node (1, 2, 0)), a number failed
            # as "'int' object is not iterable"
            raise ValueError("a node needs two or three finite coordinates (x, y, z), not %s %r"
                             % (type(xyz).__name__, xyz))
        p = [_real(v, "a coordinate") for v in xyz]
        if len(p) == 2:
            p.append(0.0)
        if len(p) != 3 or not all(np.isfinite(p)):
            raise ValueError("a node needs two or three finite coordinates")
        self._nodes.append(tuple(p))
        return len(self._nodes) - 1

    def add_nodes(self, xyz) -> List[int]:
        """Add nodes (rows of two or three coordinates, as add_node takes each); returns
        their indices. None of them is added when one is refused."""
        if isinstance(xyz, (str, bytes)) or not np.iterable(xyz):
            raise TypeError("add_nodes takes a list of nodes, each two or three coordinates, "
                            "not %s %r" % (type(xyz).__name__, xyz))
        if isinstance(xyz, np.ndarray):
            rows = _float_array(xyz, "a coordinate")
            # none: an empty selection of nodes failed as "cannot reshape array of size 0"
            rows = rows.reshape(len(rows), -1) if rows.size else ()
        else:
            # each row as add_node reads it: rows of two and of three coordinates failed
            # together in NumPy's words ("inhomogeneous shape")
            rows = list(xyz)
        # the rows are checked on a copy first: a refused row adds none of them
        trial = Structure.__new__(Structure)
        trial._nodes = []
        for r in rows:
            trial.add_node(r)
        first = len(self._nodes)
        self._nodes.extend(trial._nodes)
        return list(range(first, len(self._nodes)))

    def _check(self, n: int) -> int:
        # int() read digits of other scripts, bytes and a mask's True and False as nodes
        n = _whole(n, "a node number")
        if 0 <= n < len(self._nodes):
            return n
        raise ValueError("node %d does not exist (%d nodes)" % (n, len(self._nodes)))

    def add_beam(self, n1: int, n2: int, section: BeamSection, E: float, nu: float = 0.3,
                 density: float = 0.0, up: Sequence[float] = (0.0, 0.0, 1.0),
                 load: Sequence[float] = (0.0, 0.0, 0.0)) -> int:
        """Add a beam from node n1 to node n2. ``up`` sets the member's local y axis and may
        be any vector not along the member; ``load`` is a uniform load per unit length in
        global axes."""
        n1, n2 = self._check(n1), self._check(n2)
        section = _section(section)
        E, nu, density, up, load = _member(E, nu, density, up, load)
        self._beams.append((n1, n2, section, E, nu, density, up, load))
        return len(self._beams) - 1

    def beam_line(self, start: Sequence[float], end: Sequence[float], n: int,
                  section: BeamSection, E: float, nu: float = 0.3, density: float = 0.0,
                  up: Sequence[float] = (0.0, 0.0, 1.0), load: Sequence[float] = (0.0, 0.0, 0.0),
                  start_node: Optional[int] = None, end_node: Optional[int] = None) -> List[int]:
        """A straight member from ``start`` to ``end`` split into ``n`` beams; returns its
        n + 1 node indices. ``start_node`` or ``end_node`` join it to existing nodes."""
        try:
            below = n < 1
        except TypeError:
            below = False
        if below:
            raise ValueError("a beam line needs at least one element")
        # a text, None, NaN, infinity or a fraction failed the comparison or range() in its
        # own words
        n = _count(n, "n", 1, whole=True)
        _check_room_for_beam_line(n)
        a = _float_array(start, "a coordinate of start")
        b = _float_array(end, "a coordinate of end")
        # what add_node and add_beam would refuse is refused before the first node is added
        for i in (start_node, end_node):
            if i is not None:
                self._check(i)
        for p in (a, b):
            if p.shape not in ((2,), (3,)) or not np.isfinite(p).all():
                raise ValueError("a node needs two or three finite coordinates")
        _section(section)
        _member(E, nu, density, up, load)
        ids = []
        for i in range(n + 1):
            if i == 0 and start_node is not None:
                ids.append(self._check(start_node))
            elif i == n and end_node is not None:
                ids.append(self._check(end_node))
            else:
                ids.append(self.add_node(a + (b - a) * i / n))
        for i in range(n):
            self.add_beam(ids[i], ids[i + 1], section, E, nu, density, up, load)
        return ids

    def add_shell(self, nodes: Sequence[int], thickness: float, E: float = 0.0,
                  nu: float = 0.3, density: float = 0.0, pressure: float = 0.0, layup=None,
                  reference: Sequence[float] = (1.0, 0.0, 0.0)) -> int:
        """Add a four-node shell. Its normal has the direction of (n2 - n1) x (n4 - n1), and
        ``pressure`` acts along it. With ``layup``, a list of (ply material, thickness,
        angle) entries, bottom ply first, symmetric and adding up to ``thickness``, the
        shell is a composite laminate whose fibre angles are measured from ``reference``
        projected on the element; E and nu are then not used by the laminate."""
        if isinstance(nodes, (str, bytes)):
            # read letter by letter: "0123" was a shell on the nodes 0, 1, 2 and 3
            raise ValueError("a shell needs four different nodes, a list of their numbers, not "
                             "%s %r" % (type(nodes).__name__, nodes))
        q = [self._check(n) for n in nodes]
        if len(q) != 4 or len(set(q)) != 4:
            raise ValueError("a shell needs four different nodes")
        plies = None
        if layup is not None:
            from .composites import ply_dict
            plies = []
            for m, t, a in layup:
                plies.append((ply_dict(m), _finite(t, "a ply thickness"),
                              _finite(a, "a ply angle")))
            if not E:
                E = float(plies[0][0]["E1"])
        thickness, E, nu, density, pressure, reference = _shell(thickness, E, nu, density,
                                                                pressure, reference)
        record = (q, thickness, E, nu, density, pressure, plies, reference)
        self._shells.append(record)
        return len(self._shells) - 1

    def shells_from_mesh(self, mesh, thickness: float, E: float, nu: float = 0.3,
                         density: float = 0.0, pressure: float = 0.0) -> np.ndarray:
        """One isotropic shell per cell of a four-node quadrilateral mesh (for example
        ``Mesh.rectangle(..., element="quad4")``); returns the structure's node index of
        every mesh node."""
        if mesh.element != "quad4":
            raise ValueError("shells need a quad4 mesh")
        # refused before the mesh's nodes are added: they would stay, held by no shell
        _shell(thickness, E, nu, density, pressure, (1.0, 0.0, 0.0))
        ids = np.array(self.add_nodes(mesh.nodes), dtype=np.int64)
        for c in mesh.cells:
            self.add_shell(list(ids[c]), thickness, E, nu, density, pressure)
        return ids

    def nodes_where(self, condition: Callable[[float, float, float], bool]) -> List[int]:
        """Indices of the nodes where condition(x, y, z) is true, in ascending order."""
        return [i for i, (x, y, z) in enumerate(self._nodes) if condition(x, y, z)]

    def nearest_node(self, xyz: Sequence[float]) -> int:
        if isinstance(xyz, (str, bytes)):
            # read letter by letter, as add_node read it: "12" was the point (1, 2, 0)
            raise ValueError("the point is two or three coordinates (x, y, z), not %s %r"
                             % (type(xyz).__name__, xyz))
        p = list(xyz) + [0.0] * max(0, 3 - len(xyz))
        point = _float_array(p, "a coordinate of the point")
        if not np.isfinite(point).all():
            # every distance would be NaN, and argmin would answer node 0
            raise ValueError("the point must have finite coordinates (got (%s))"
                             % ", ".join(repr(float(v)) for v in point[:len(xyz)]))
        if not self._nodes:
            raise ValueError("the structure has no nodes yet: add nodes before looking for one")
        d = np.linalg.norm(self.nodes - point, axis=1)
        return int(np.argmin(d))

    # ---- supports and loads --------------------------------------------------------

    def fix(self, nodes: Union[int, Iterable[int]], dofs="all", value: float = 0.0) -> "Structure":
        """Support nodes. ``dofs``: "all" (clamped), "pinned" (translations), a name such as
        "uz", or a list of them or of numbers 0 to 5; ``value`` is the prescribed value."""
        # an array of no dimensions is one node (iterating it failed in NumPy's words)
        node_list = [nodes] if np.isscalar(nodes) or np.ndim(nodes) == 0 else list(nodes)
        _no_mask(node_list, "the nodes")
        if not node_list:
            return self
        # every node, freedom and the value are checked before the first is recorded: a
        # refused call leaves the supports as they were
        v = _real(value, "the prescribed value")
        keys = [(self._check(n), d) for n in node_list for d in _dofs(dofs)]
        for key in keys:
            self._fixed[key] = v
        return self

    def load(self, node: int, force: Sequence[float] = (0.0, 0.0, 0.0),
             moment: Sequence[float] = (0.0, 0.0, 0.0)) -> "Structure":
        """Add a nodal force (fx, fy, fz) and moment (mx, my, mz), global axes."""
        n = self._check(node)
        for v in (force, moment):
            if isinstance(v, (str, bytes)):
                # read letter by letter: force="001" was a load of 1 N along z
                raise ValueError("a nodal force and a nodal moment are vectors of three "
                                 "components (x, y, z), not %s %r" % (type(v).__name__, v))
        force, moment = list(force), list(moment)
        if len(force) != 3 or len(moment) != 3:
            raise ValueError("a nodal force and a nodal moment need three components each "
                             "(got %d and %d)" % (len(force), len(moment)))
        # all six converted before any is added: a refused component adds none
        # loads add up and none can be taken back: a NaN or infinite one added to a node's
        # load stayed there and failed every later solve
        values = [_finite(v, "a component of the force or moment") for v in force + moment]
        totals = {(n, d): self._loads.get((n, d), 0.0) + v for d, v in enumerate(values) if v}
        # two finite loads can add up beyond the largest number: inf then stayed for good
        for (_, d), total in totals.items():
            if not math.isfinite(total):
                raise ValueError("node %d: this load brings its %s to %r, beyond the largest "
                                 "number: give loads that add up to a finite total"
                                 % (n, ("fx", "fy", "fz", "mx", "my", "mz")[d], total))
        self._loads.update(totals)
        return self

    def gravity(self, g: Sequence[float] = (0.0, 0.0, -9.81)) -> "Structure":
        """Gravitational acceleration; gives the self-weight from the members' densities."""
        # a NaN one is refused by solve(), naming the gravity vector
        self._gravity = tuple(_three(g, "gravity", _real))
        return self

    def set_solver(self, method: Optional[str] = None,
                   direct_mb: Optional[float] = None) -> "Structure":
        # converted before either is recorded: a refused call leaves the settings as they were
        mb = None if direct_mb is None else _real(direct_mb, "direct_mb")
        if method is not None:
            self._solver["method"] = method
        if mb is not None:
            self._solver["direct_mb"] = mb
        return self

    # ---- building and solving --------------------------------------------------------

    def _core(self):
        if not self._beams and not self._shells:
            raise ValueError("the structure has no beams or shells")
        xyz = np.ascontiguousarray(self.nodes, dtype="<f8").tobytes()
        c = _core.Structure(xyz)
        for n1, n2, section, E, nu, density, up, load in self._beams:
            c.add_beam(n1, n2, section.as_tuple(), E, nu, density, list(up), list(load))
        for nodes, thickness, E, nu, density, pressure, layup, reference in self._shells:
            c.add_shell(list(nodes), thickness, E, nu, density, pressure, layup, reference)
        for (n, d), value in self._fixed.items():
            c.fix(n, d, value)
        for (n, d), value in self._loads.items():
            c.load(n, d, value)
        c.set_gravity(list(self._gravity))
        if self._solver:
            c.set_solver(**self._solver)
        return c

    def _as_solved(self) -> "Structure":
        """The nodes and members as they are now, for a result to draw and size its members
        by: a node or member added after the solve made its plot fail on arrays of two
        lengths."""
        frame = Structure.__new__(Structure)
        frame._nodes, frame._beams, frame._shells = (list(self._nodes), list(self._beams),
                                                     list(self._shells))
        return frame

    def solve(self) -> StructureResult:
        c = self._core()
        return StructureResult(self, c.solve())

    def modal(self, n_modes: int = 6) -> StructureModes:
        """The lowest natural frequencies and their mode shapes; needs a density on the
        members."""
        c = self._core()
        k = _count(n_modes, "n_modes", 0, 1)
        return StructureModes(self, c.modal(k))

    # ---- plots ----------------------------------------------------------------------

    def _plot(self, disp, scale, ax, show, title):
        import matplotlib.pyplot as plt
        from matplotlib.colors import Normalize
        from matplotlib.cm import ScalarMappable
        from mpl_toolkits.mplot3d.art3d import Poly3DCollection

        x = self.nodes
        size = float(np.ptp(x, axis=0).max()) if len(x) else 0.0
        disp = np.asarray(disp, dtype=np.float64)
        dmax = float(np.linalg.norm(disp, axis=1).max()) if len(disp) else 0.0
        if scale is None:
            if dmax > 0 and size != 0:
                scale = 0.1 * size / dmax
            elif dmax > 0:
                scale = 0.1 / dmax
            else:
                scale = 1.0
        else:
            # True drew at 1; a text failed in NumPy's words. Any other number is the float
            # it is (a Fraction failed in NumPy's words at the product, a Decimal was refused)
            value = _lone(scale, "scale")
            kind = getattr(getattr(value, "dtype", None), "kind", "")
            refused = TypeError(f"scale must be a number (the displacement magnification), not "
                                f"{type(scale).__name__} {scale!r}")
            if isinstance(value, (str, bytes, bool, np.bool_)) or kind in ("b", "U", "S"):
                raise refused
            try:
                value = _real(value, "scale")
            except TypeError:
                raise refused from None
            if not math.isfinite(value):
                # refused before a figure is made: Matplotlib said "Axis limits cannot be NaN
                # or Inf"
                raise ValueError(f"scale must be a finite number (the displacement "
                                 f"magnification), not {value!r}")
            scale = value
        with np.errstate(over="ignore"):
            y = x + scale * disp
        if not np.isfinite(y).all():
            raise ValueError(f"the displacement times the scale {scale!r} leaves the range of "
                             f"the numbers; give a smaller scale")
        if len(y):
            # points each in the range but further apart than it: the axis limits fail
            with np.errstate(over="ignore"):
                size = np.vstack([x, y]).max(axis=0) - np.vstack([x, y]).min(axis=0)
            if not np.isfinite(size).all():
                raise ValueError(f"the displacement times the scale {scale!r} moves the nodes "
                                 f"further apart than the range of the numbers; give a "
                                 f"smaller scale")
        if ax is None:
            fig = plt.figure(figsize=(7, 5.5))
            ax = fig.add_subplot(projection="3d")
        mag = np.linalg.norm(disp, axis=1)
        top = mag.max() if len(mag) else 0.0
        norm = Normalize(0.0, top if top > 0 else 1.0)
        cmap = plt.get_cmap("viridis")
        for record in self._beams:
            n1, n2 = record[0], record[1]
            ax.plot(*zip(x[n1], x[n2]), color="0.75", linewidth=1)
            ax.plot(*zip(y[n1], y[n2]), color=cmap(norm(0.5 * (mag[n1] + mag[n2]))), linewidth=2)
        if self._shells:
            quads = [record[0] for record in self._shells]
            # Fully transparent faces: this Matplotlib's 3D sorting fails on "none".
            ax.add_collection3d(Poly3DCollection([x[q] for q in quads], facecolors=(0, 0, 0, 0),
                                                 edgecolors="0.8", linewidths=0.4))
            colours = [cmap(norm(mag[q].mean())) for q in quads]
            ax.add_collection3d(Poly3DCollection([y[q] for q in quads], facecolors=colours,
                                                 edgecolors="k", linewidths=0.2))
        both = np.vstack([x, y])
        lo, hi = both.min(axis=0), both.max(axis=0)
        c = (lo + hi) / 2
        r = max(0.5 * float((hi - lo).max()), 1e-12)
        ax.set_xlim(c[0] - r, c[0] + r)
        ax.set_ylim(c[1] - r, c[1] + r)
        ax.set_zlim(c[2] - r, c[2] + r)
        ax.set_xlabel("x")
        ax.set_ylabel("y")
        ax.set_zlabel("z")
        ax.set_title(str(title) + " (x" + format(scale, ".3g") + ")")
        ax.figure.colorbar(ScalarMappable(norm=norm, cmap=cmap), ax=ax, shrink=0.6,
                           label="displacement")
        if show:
            plt.show()
        return ax
