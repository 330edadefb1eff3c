"""Composite plies and laminates (classical lamination theory, first-ply failure).

A ply material is a dict in SI units with the keys of the material library's composite
entries (see ``PLY_KEYS``; ``ply_dict`` makes one from a library ply or your own dict).
Axis 1 runs along the fibres, 2 across them in the ply plane, 3 through the thickness.
Angles are in degrees from the x axis to the fibres, anticlockwise about z.
Plies are listed from the bottom face (z = -h/2) upwards.

>>> from qorvane import materials
>>> from qorvane.composites import Laminate
>>> cf = materials.composite("Carbon/epoxy T300/5208 (UD ply)")
>>> lam = Laminate([(cf, 0.125e-3, a) for a in (0, 45, -45, 90, 90, -45, 45, 0)])
>>> r = lam.response(N=[100e3, 0, 0])        # 100 N/mm along x
>>> print(f"{r['eps0'][0]:.3e}")               # mid-plane strain along x
1.435e-03
>>> factor, ply = lam.first_ply_failure(N=[100e3, 0, 0])   # the first ply fails at 2.76 x N
>>> print(f"{factor:.2f}", ply)
2.76 3
"""

import math
from typing import Dict, Iterable, Sequence, Tuple

import numpy as np

from . import _core
from ._readonly import _MADE_WITH
from .units import _real

__all__ = ["PLY_KEYS", "ply_dict", "Laminate"]

# Keys of a ply record, in record order. E1, E2, nu12 and G12 are required; the solver
# library fills the others (E3 = E2, nu13 = nu12, G13 = G12, nu23 = 0.4,
# G23 = E2 / (2 (1 + nu23)), alpha1 = alpha2 = 0, alpha3 = alpha2). The five strengths go
# together: all of them or none.
PLY_KEYS = ("E1", "E2", "E3", "nu12", "nu13", "nu23", "G12", "G13", "G23",
            "alpha1", "alpha2", "alpha3", "Xt", "Xc", "Yt", "Yc", "S")

_REQUIRED = ("E1", "E2", "nu12", "G12")

# The failure criteria of first_ply_failure: each names the strength ratio "ratio_<name>"
# of a ply face's failure record.
_CRITERIA = ("tsai_wu", "tsai_hill", "max_stress")


def ply_dict(material: dict) -> dict:
    """The ply properties of a material dict (library entry or your own), as floats."""
    out = {}
    for key in PLY_KEYS:
        value = material.get(key)
        if value is None or (isinstance(value, str) and value == ""):
            continue
        out[key] = _real(value, "the ply's " + key)
    for key in _REQUIRED:
        if key not in out:
            raise ValueError("a composite ply needs " + key)
    return out


class Laminate:
    """A stack of plies: [(material, thickness, angle), ...], bottom first."""

    def __init__(self, plies: Iterable[Tuple[dict, float, float]]):
        made = []
        for material, thickness, angle in plies:
            record = ply_dict(material)
            made.append((record, _real(thickness, "a ply's thickness"),
                         _real(angle, "a ply's angle")))
        if not made:
            raise ValueError("a laminate needs at least one ply")
        self._plies = made
        self._abd = _core.laminate_abd(made)

    # The stack is the one A, B and D were computed from: assigned plies were used by
    # response and first_ply_failure beside the stiffness of the first ones.
    @property
    def plies(self):
        """The plies as (ply dict, thickness, angle), bottom first."""
        return [(dict(record), t, a) for record, t, a in self._plies]

    @plies.setter
    def plies(self, value):
        raise AttributeError(_MADE_WITH.format(name="plies", what="stack of plies",
                                               cls="Laminate", call="Laminate(plies)"))

    @classmethod
    def from_layup(cls, material: dict, ply_thickness: float, angles: Sequence[float],
                   symmetric: bool = False):
        """Plies of one material: ``from_layup(m, 0.125e-3, [0, 45, -45, 90], symmetric=True)``
        gives [0/45/-45/90]s."""
        order = list(angles)
        if symmetric:
            order += list(reversed(angles))
        return cls([(material, ply_thickness, a) for a in order])

    @property
    def thickness(self) -> float:
        return self._abd["thickness"]

    @property
    def A(self) -> np.ndarray:
        return np.array(self._abd["A"], dtype=np.float64)

    @property
    def B(self) -> np.ndarray:
        return np.array(self._abd["B"], dtype=np.float64)

    @property
    def D(self) -> np.ndarray:
        return np.array(self._abd["D"], dtype=np.float64)

    @property
    def symmetric(self) -> bool:
        return bool(self._abd["symmetric"])

    def engineering_constants(self) -> Dict[str, float]:
        """In-plane Ex, Ey, Gxy and nuxy of the laminate (from A; meaningful when symmetric)."""
        return {k: self._abd[k] for k in ("Ex", "Ey", "Gxy", "nuxy") if k in self._abd}

    def response(self, N: Sequence[float] = (0, 0, 0), M: Sequence[float] = (0, 0, 0),
                 dT: float = 0.0) -> dict:
        """Mid-plane strains eps0 and curvatures kappa, and per ply the strains and stresses
        (global and material axes) at its bottom and top and the failure indices with their
        strength ratios. N in N/m (Nx, Ny, Nxy), M in N m/m (Mx, My, Mxy), dT from the
        stress-free (cure) temperature."""
        n = [_real(v, "a component of N") for v in N]
        m = [_real(v, "a component of M") for v in M]
        dt = _real(dT, "dT")
        # a NaN load gave NaN ratios, which first_ply_failure passed over: "never fails"
        for what, values in (("N", n), ("M", m), ("dT", [dt])):
            if not all(math.isfinite(v) for v in values):
                raise ValueError(f"the load {what} must be finite numbers, not "
                                 f"{', '.join(repr(v) for v in values)}")
        return _core.laminate_response(self._plies, n, m, dt)

    def first_ply_failure(self, N: Sequence[float] = (0, 0, 0), M: Sequence[float] = (0, 0, 0),
                          dT: float = 0.0, criterion: str = "tsai_wu") -> Tuple[float, int]:
        """Factor on (N, M) at which the first ply fails, with thermal stresses held fixed,
        and the index of that ply. criterion: tsai_wu, tsai_hill or max_stress."""
        if not isinstance(criterion, str) or criterion not in _CRITERIA:
            # a key error, as the look-up of the face's "ratio_" key gave, now with the choices
            raise KeyError("criterion must be one of " + ", ".join(_CRITERIA[:-1]) + " or "
                           + _CRITERIA[-1] + ", not " + repr(criterion))
        r = self.response(N, M, dT)
        best, which = float("inf"), -1
        for k, ply in enumerate(r["plies"]):
            for face in ply["failure"]:
                if face is None:
                    raise ValueError("ply " + str(k + 1) + " has no strengths (Xt, Xc, Yt, Yc, S)")
                value = face["ratio_" + criterion]
                if value < best:
                    best, which = value, k
        return best, which

    def __repr__(self):
        angles = "/".join(format(a, "g") for _, _, a in self.plies)
        return "Laminate([" + angles + "], h = " + format(self.thickness, ".4g") + " m)"
