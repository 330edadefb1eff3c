"""Compressible gas flow and two-phase (volume of fluid) flow.

CompressibleFlow solves the Euler equations, or the Navier-Stokes equations when a viscosity
is given, for an ideal gas: density based, HLLC fluxes, second-order MUSCL reconstruction
with Venkatakrishnan's limiter, three-stage Runge-Kutta in time (local time steps for steady
runs). Use it from about Mach 0.3 upwards; at lower speeds the incompressible ``Flow`` is far
cheaper and more accurate.

>>> import qorvane as qv
>>> g = qv.CompressibleFlow(mesh)
>>> g.supersonic_inlet("inlet", p=1e5, T=300, velocity=(694.4, 0))
>>> g.extrapolate("outlet"); g.slip_wall("wall")
>>> r = g.solve()

TwoPhaseFlow carries two immiscible incompressible fluids (for example water under air) with
a volume fraction alpha of the first: HRIC interface capturing, momentum moved with the same
mass fluxes, and a balanced-force projection so that fluids at rest stay at rest. Surface
tension is not included.
"""

from typing import Callable, Dict, Optional, Sequence

import warnings

import numpy as np

from . import _core
from .model import (_FLOW_SOLVED, _MADE_WITH, _MESH_MADE, _bytes, _count, _float, _in_plane,
                    _mesh_core, _not_infinite, _periodic_pairs, _real, _refuse_copy,
                    _refuse_deepcopy, read_only)
from .units import _float_array


def _f64(buf: bytes, cols: Optional[int] = None) -> np.ndarray:
    a = np.frombuffer(buf, dtype="<f8").copy()
    return a.reshape(-1, cols) if cols else a


def _vec(v, what: str = "the velocity") -> list:
    # float() of each item said "could not convert string to float: 'f'" for a text
    if not np.iterable(v) or isinstance(v, (str, bytes)):
        raise TypeError(f"{what} is a vector of components (x, y) or (x, y, z), not "
                        f"{type(v).__name__} {v!r}")
    return ([_real(x, "a component of " + what) for x in v] + [0.0, 0.0, 0.0])[:3]


def _vec_on(v, dim, what="the velocity", named=None) -> list:
    """_vec of a vector given to a flow on a mesh of ``dim`` dimensions; a fourth component
    (cut off unsaid) and one the mesh has no direction for (a 2D gas moving at (100, 0, 100)
    m/s was shown at (100, 0) and solved at Mach 0.41 for 0.29) are refused (``_in_plane``,
    naming the vector ``named``, else ``what``)."""
    if np.iterable(v) and not isinstance(v, (str, bytes)):
        v = list(v)
    out = _vec(v, what)
    _in_plane([_real(x, "a component of " + what) for x in v], named or what, dim)
    return out


_GAS_STATE = ("give the state to start from with initial(...), then call advance or solve; "
              "afterwards it is the flow's solution")


def _warn_not_ahead(t_end: float, time: float) -> None:
    warnings.warn(f"advance: the end time {t_end:g} s is not after the current time {time:g} s; "
                  "no step was taken (t_end is an absolute time)", RuntimeWarning, stacklevel=3)


class CompressibleFlow:
    """Compressible flow of an ideal gas on any 2D or 3D mesh. Boundaries not given a
    condition are slip walls (inviscid) or adiabatic no-slip walls (viscous)."""

    # a shallow copy shared the solver: advancing the copy advanced the original
    __copy__ = _refuse_copy
    __deepcopy__ = _refuse_deepcopy

    def __init__(self, mesh, gamma: float = 1.4, gas_constant: float = 287.05, viscosity: float = 0.0,
                 prandtl: float = 0.72, periodic: Sequence = ()):
        self.mesh = mesh
        self._gamma, self._gas_constant = _not_infinite(gamma=gamma, gas_constant=gas_constant)
        core_mesh = _mesh_core(mesh)
        viscosity, prandtl = _not_infinite(viscosity=viscosity, prandtl=prandtl)
        pairs = _periodic_pairs(periodic)
        self._g = _core.CompressibleFlow(core_mesh, self._gamma, self._gas_constant, viscosity,
                                         prandtl, pairs)

    # The gas is the solver's from its construction: an assigned gamma or gas constant was
    # kept here and solved without, while speed_of_sound and initial(where=...) used it.
    @property
    def gamma(self) -> float:
        """The ratio of specific heats as given to the constructor."""
        return self._gamma

    @gamma.setter
    def gamma(self, value):
        raise AttributeError(_MADE_WITH.format(name="gamma", what="ratio of specific heats",
                                               cls="CompressibleFlow",
                                               call="CompressibleFlow(mesh, gamma, ...)"))

    @property
    def gas_constant(self) -> float:
        """The specific gas constant as given to the constructor (J/(kg K))."""
        return self._gas_constant

    @gas_constant.setter
    def gas_constant(self, value):
        raise AttributeError(_MADE_WITH.format(name="gas_constant", what="specific gas constant",
                                               cls="CompressibleFlow",
                                               call="CompressibleFlow(mesh, gamma, gas_constant, ...)"))

    @read_only("the patches are the boundary sets of the mesh: give them "
                "conditions with the boundary methods")
    def patches(self):
        return list(self._g.patches)

    @read_only(_MESH_MADE)
    def centres(self) -> np.ndarray:
        return _f64(self._g.centres(), 3)

    def supersonic_inlet(self, patch: str, p: float, T: float, velocity) -> "CompressibleFlow":
        """Every quantity given (supersonic inflow)."""
        self._g.supersonic_inlet(patch, _real(p, "the pressure p"), _real(T, "the temperature T"),
                                 _vec_on(velocity, self.mesh.dim))
        return self

    def farfield(self, patch: str, p: float, T: float, velocity) -> "CompressibleFlow":
        """Free stream far from the body: characteristic (Riemann invariant) conditions."""
        self._g.farfield(patch, _real(p, "the pressure p"), _real(T, "the temperature T"),
                         _vec_on(velocity, self.mesh.dim))
        return self

    def inlet(self, patch: str, velocity, T: float) -> "CompressibleFlow":
        """Subsonic inflow with given velocity and temperature."""
        self._g.inlet(patch, _vec_on(velocity, self.mesh.dim), _real(T, "the temperature T"))
        return self

    def outlet(self, patch: str, p: float) -> "CompressibleFlow":
        """Static pressure where the outflow is subsonic; extrapolated where supersonic."""
        self._g.outlet(patch, _real(p, "the pressure p"))
        return self

    def extrapolate(self, patch: str) -> "CompressibleFlow":
        """Zero gradient of everything (supersonic outflow)."""
        self._g.extrapolate(patch)
        return self

    def slip_wall(self, patch: str) -> "CompressibleFlow":
        """Inviscid wall or symmetry plane."""
        self._g.slip_wall(patch)
        return self

    def wall(self, patch: str, velocity=(0.0, 0.0, 0.0), temperature: Optional[float] = None) -> "CompressibleFlow":
        """No-slip wall, adiabatic or at a fixed temperature."""
        self._g.wall(patch, _vec_on(velocity, self.mesh.dim), None if temperature is None
                       else _real(temperature, "the temperature"))
        return self

    def initial(self, p: float = None, T: float = None, velocity=(0.0, 0.0, 0.0),
                where: Optional[Callable] = None) -> "CompressibleFlow":
        """Uniform initial state, or with `where(x, y, z) -> (p, T, velocity)` per cell centre
        (vectorised over NumPy arrays: return arrays)."""
        if where is None:
            self._g.initial(_real(p, "the initial pressure p"), _real(T, "the initial temperature T"),
                            _vec_on(velocity, self.mesh.dim))
            return self
        c = self.centres
        n = len(c)
        pp, tt, vel = where(c[:, 0], c[:, 1], c[:, 2])
        # a lone True is no number, as in the uniform state (NumPy's conversion read it as 1 Pa)
        for value, what in ((pp, "the initial pressure p"), (tt, "the initial temperature T")):
            if isinstance(value, (bool, np.bool_)):
                _real(value, what)
        sizes = (np.size(pp), np.size(tt), np.size(vel))

        def shapes_refused():
            # NumPy's broadcasting error named shapes, not the remedy
            return ValueError(f"where(x, y, z) gives p, T and the velocity, each one value (one "
                              f"vector) or one per cell ({n} cells), not p of {sizes[0]}, T of "
                              f"{sizes[1]} and a velocity of {sizes[2]} values")
        try:
            pp, tt, v = (np.asarray(a) for a in (pp, tt, vel))
        except ValueError:
            raise shapes_refused() from None
        # read as the uniform state's numbers are: NumPy's conversion read digits of other
        # scripts and bytes, and a whole number beyond the doubles failed unnamed
        pp = _float_array(pp, "the initial pressure p")
        tt = _float_array(tt, "the initial temperature T")
        v = _float_array(v, "a component of the initial velocity")
        try:
            pp = np.broadcast_to(pp, (n,))
            tt = np.broadcast_to(tt, (n,))
            if v.ndim != 2:
                v = v.reshape(1, -1)
            v = np.broadcast_to(v, (n, v.shape[-1]))
        except ValueError:
            raise shapes_refused() from None
        if not np.all(tt > 0):
            # a temperature of 0 gave an infinite density, a negative one a negative density
            raise ValueError("the initial temperature must be positive in every cell (kelvin)")
        if v.shape[1] > self.mesh.dim and np.any(v[:, self.mesh.dim:] != 0):
            # the mesh has no direction for it: kept, it counted in the energy and the Mach
            # number of the gas
            _in_plane(v[np.flatnonzero(np.any(v[:, self.mesh.dim:] != 0, axis=1))[0]].tolist(),
                      "the initial velocity", self.mesh.dim)
        u = np.zeros((n, 3))
        u[:, :v.shape[1]] = v
        rho = pp / (self.gas_constant * tt)
        rows = np.ascontiguousarray(np.column_stack([rho, u, pp]), dtype="<f8")
        self._g.initial_cells(rows.tobytes())
        return self

    def settings(self, cfl: Optional[float] = None, second_order: Optional[bool] = None) -> "CompressibleFlow":
        # as Flow.settings: the library's conversions said "'str' object cannot be converted
        # to 'bool'" and refused NumPy's bool
        if cfl is not None:
            cfl = _number_setting(cfl, "cfl")
        if second_order is not None:
            if not isinstance(second_order, (bool, np.bool_)):
                raise TypeError(f"second_order must be True or False, not "
                                f"{type(second_order).__name__} {second_order!r}")
            second_order = bool(second_order)
        self._g.settings(cfl, second_order)
        return self

    def solve(self, tol: float = 1e-6, max_iter: int = 20000, callback: Optional[Callable] = None) -> Dict:
        """Steady state (local time steps) until the density residual falls by `tol`;
        callback(iteration, residual) after each iteration may read the flow, and stops the
        iterations by returning False."""
        return dict(self._g.solve(_real(tol, "tol"), _count(max_iter, "max_iter"), callback))

    def advance(self, t_end: float) -> int:
        """Advance in time to t_end; returns the number of steps."""
        t_end = _real(t_end, "t_end")
        steps = int(self._g.advance(t_end))
        if steps == 0 and not t_end > self._g.time * (1 + 1e-12):
            _warn_not_ahead(t_end, self._g.time)
        return steps

    @read_only(_FLOW_SOLVED)
    def time(self) -> float:
        return self._g.time

    @read_only(_GAS_STATE)
    def density(self) -> np.ndarray:
        return _f64(self._g.field("density"))

    @read_only(_GAS_STATE)
    def pressure(self) -> np.ndarray:
        return _f64(self._g.field("pressure"))

    @read_only(_GAS_STATE)
    def temperature(self) -> np.ndarray:
        return _f64(self._g.field("temperature"))

    @read_only(_GAS_STATE)
    def mach(self) -> np.ndarray:
        return _f64(self._g.field("mach"))

    @read_only(_GAS_STATE)
    def velocity(self) -> np.ndarray:
        return _f64(self._g.field("velocity"), 3)[:, :self.mesh.dim]

    def force(self, patch: str) -> np.ndarray:
        """Pressure force of the gas on a patch."""
        return np.array(self._g.force(patch), dtype=np.float64)

    def speed_of_sound(self, T: float) -> float:
        return float(np.sqrt(self.gamma * self.gas_constant * _real(T, "the temperature T")))


def _number_setting(value, name: str) -> float:
    """A numerical setting as a float; a truth value or a text that is no number is refused
    in a sentence naming the setting."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be a number, not bool {value!r}")
    return _real(value, name)


def _fluid(fluid, name: str):
    """(density, viscosity) of a fluid given as a dict; a missing key was a bare KeyError."""
    try:
        density, viscosity = fluid["density"], fluid["viscosity"]
    except (KeyError, TypeError):
        raise ValueError(f"{name} must be a dict with the keys 'density' (kg/m^3) and "
                         f"'viscosity' (Pa s), such as {{'density': 1000.0, 'viscosity': 1e-3}}, "
                         f"not {fluid!r}") from None
    try:
        density, viscosity = _float(density), _float(viscosity)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a dict with the keys 'density' (kg/m^3) and "
                         f"'viscosity' (Pa s), such as {{'density': 1000.0, 'viscosity': 1e-3}}, "
                         f"not {fluid!r}") from None
    return tuple(_not_infinite(**{f"the density of {name}": density,
                                  f"the viscosity of {name}": viscosity}))


class TwoPhaseFlow:
    """Two immiscible incompressible fluids; alpha = 1 is the first. bcs: {patch: "wall",
    "slip" or ("pressure", p, alpha_in)}; patches not listed are no-slip walls."""

    __copy__ = _refuse_copy
    __deepcopy__ = _refuse_deepcopy

    def __init__(self, mesh, fluid1: Dict[str, float], fluid2: Dict[str, float],
                 gravity=(0.0, -9.81, 0.0), bcs: Optional[Dict[str, object]] = None):
        self.mesh = mesh
        conditions = {}
        for name, value in (bcs or {}).items():
            if isinstance(value, str):
                conditions[name] = (value, 0.0, 0.0)
            else:
                # the unpacking said "not enough values to unpack (expected 3, got 2)"
                parts = tuple(value) if np.iterable(value) else ()
                if len(parts) != 3:
                    raise ValueError(f"the condition of patch {name!r} is 'wall', 'slip' or "
                                     f"('pressure', p, alpha_in), not {value!r}")
                kind, p, alpha_in = parts
                if not isinstance(kind, str):
                    raise ValueError(f"the condition of patch {name!r} is 'wall', 'slip' or "
                                     f"('pressure', p, alpha_in), not {value!r}")
                conditions[name] = (kind, _real(p, "the pressure p of patch %r" % name),
                                    _real(alpha_in, "alpha_in of patch %r" % name))
        core_mesh = _mesh_core(mesh)
        rho1, mu1 = _fluid(fluid1, "fluid1")
        rho2, mu2 = _fluid(fluid2, "fluid2")
        # as Flow's gravity: a component without a direction on the mesh was left out, and a
        # 2D column under (0, 0, -9.81) stayed at rest
        g = _vec_on(gravity, core_mesh.dim, "gravity", "the gravity")
        self._v = _core.TwoPhaseFlow(core_mesh, rho1, mu1, rho2, mu2, g, conditions)

    @read_only(_MESH_MADE)
    def centres(self) -> np.ndarray:
        return _f64(self._v.field("centres"), 3)

    def fill(self, inside: Callable, samples: int = 6) -> "TwoPhaseFlow":
        """Fill the first fluid where inside(x, y, z) is true (cell fractions by sampling)."""
        self._v.set_alpha_by(inside, _count(samples, "samples"))
        return self

    def set_alpha(self, alpha) -> "TwoPhaseFlow":
        """The first fluid's fraction in each cell, one value per cell."""
        if callable(alpha):
            # float() said "argument must be a string or a real number, not 'function'"
            raise TypeError("alpha is one value per cell, not a function of the position: give "
                            "fill(inside) a function")
        self._v.set_alpha(_bytes(alpha))
        return self

    def settings(self, max_courant: Optional[float] = None, max_dt: Optional[float] = None) -> "TwoPhaseFlow":
        max_courant, max_dt = (None if v is None else _number_setting(v, name)
                               for v, name in ((max_courant, "max_courant"), (max_dt, "max_dt")))
        self._v.settings(max_courant, max_dt)
        return self

    def advance(self, t_end: float, callback: Optional[Callable[[float], Optional[bool]]] = None) -> int:
        t_end = _real(t_end, "t_end")
        steps = int(self._v.advance(t_end, callback))
        if steps == 0 and not t_end > self._v.time * (1 + 1e-12):
            _warn_not_ahead(t_end, self._v.time)
        return steps

    @read_only(_FLOW_SOLVED)
    def time(self) -> float:
        return self._v.time

    @read_only("call set_alpha(values) or fill(inside) to set the first fluid's fractions")
    def alpha(self) -> np.ndarray:
        return _f64(self._v.field("alpha"))

    @read_only(_FLOW_SOLVED)
    def pressure(self) -> np.ndarray:
        return _f64(self._v.field("pressure"))

    @read_only(_FLOW_SOLVED)
    def velocity(self) -> np.ndarray:
        return _f64(self._v.field("velocity"), 3)[:, :self.mesh.dim]

    @read_only(_FLOW_SOLVED)
    def volume_of_first(self) -> float:
        return self._v.volume_of_first

    @read_only(_FLOW_SOLVED)
    def clipped_volume(self) -> float:
        """Volume of the first fluid added or removed by keeping alpha within [0, 1]."""
        return self._v.clipped_volume
