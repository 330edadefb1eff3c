"""Fatigue life from a static stress solution, in 2D or 3D.

The static load case is taken as the peak of a constant-amplitude, proportional cycle
between R * F and F (load_ratio R: -1 fully reversed, 0 from zero to peak). At every node the
stress is reduced to an equivalent uniaxial stress and the life follows from the stress-life
(Basquin) or strain-life (Coffin-Manson, with Neuber's rule for local plasticity) curve,
with a mean-stress correction. Results: cycles to failure, Miner damage at the design life and
the safety factor on the stresses for that life. Under stress-life the curve flattens at its
knee, 1e6 cycles: the life is infinite at or below the lower of the endurance limit Se and the
Basquin line's stress at the knee (an Se above the line there gives no life beyond the line's),
and follows the line above it; strain-life has no endurance limit.

A bar pulled to 340 MPa and pushed back as far, a million times:

>>> from qorvane import fatigue
>>> from qorvane.model import Elasticity, Mesh
>>> m = Mesh.rectangle(0.1, 0.02, 10, 2)
>>> s = Elasticity(m, E=210e9, nu=0.3, model="plane_stress")
>>> s = s.fix("left", x=0.0).fix([m.nearest_node((0, 0))], y=0.0)
>>> r = s.traction("right", (340e6, 0.0)).solve()
>>> mat = fatigue.estimate("steel", E=210e9, Su=600e6, Sy=350e6)
>>> f = fatigue.life(r, mat, load_ratio=-1, mean="goodman", design_cycles=1e6)
>>> print(f"{f.life.min():.3g} cycles, safety factor {f.safety.min():.2f}")
3.62e+04 cycles, safety factor 0.75

Mean-stress corrections: none, goodman, gerber, soderberg, morrow, swt. Equivalent stress:
signed_von_mises (von Mises with the sign of the hydrostatic stress), max_principal,
signed_tresca. The uniform material law gives estimates in place of measured fatigue data;
apply your own surface, size and reliability factors through strength_factor.
"""

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Optional

import numpy as np

from . import _core
from .units import _float_array, _real

__all__ = ["MEAN_STRESS", "EQUIVALENT", "estimate", "from_library", "life", "FatigueResult"]

MEAN_STRESS = ("none", "goodman", "gerber", "soderberg", "morrow", "swt")
EQUIVALENT = ("signed_von_mises", "max_principal", "signed_tresca")


def estimate(family: str, E: float, Su: float, Sy: float) -> dict:
    """Fatigue parameters (sf, b, ef, c, Kp, np, Se) from the tensile strength by the uniform
    material law; family 'steel' or 'aluminium' (also for titanium)."""
    E, Su, Sy = (_real(v, what) for v, what in ((E, "E"), (Su, "Su"), (Sy, "Sy")))
    return dict(_core.fatigue_estimate(family, E, Su, Sy))


def from_library(material: dict, family: Optional[str] = None) -> dict:
    """Estimates for a library solid (needs E, yield_stress and ultimate)."""
    if not isinstance(material, Mapping):
        raise TypeError("from_library needs a material record (a dict such as "
                        "qorvane.materials.find(name) returns), not %r" % (material,))
    for key in ("E", "yield_stress", "ultimate"):
        if not material.get(key):
            raise ValueError("the material has no " + key
                             + "; fatigue estimates need E, yield and tensile strength")
    if family is None:
        category = material.get("category")
        family = "steel" if category is None or category == "steel" else "aluminium"
    return estimate(family, material["E"], material["ultimate"], material["yield_stress"])


_MATERIAL_KEYS = ("E", "Su", "Sy", "sf", "b", "ef", "c", "Kp", "np", "Se")


@dataclass
class FatigueResult:
    """Per node: life (cycles, inf below the endurance limit), damage (Miner, at the design
    life), safety (factor on the stresses for the design life), amplitude and mean of the
    equivalent stress (Pa)."""

    life: np.ndarray
    damage: np.ndarray
    safety: np.ndarray
    amplitude: np.ndarray
    mean: np.ndarray

    @property
    def critical_node(self) -> int:
        return int(np.argmin(self.life))


def life(result_or_stress, material: dict, approach: str = "stress", mean: str = "goodman",
         equivalent: str = "signed_von_mises", load_ratio: float = -1.0, scale: float = 1.0,
         design_cycles: float = 1e6, strength_factor: float = 1.0) -> FatigueResult:
    """Fatigue at every node of a static result (anything with a ``stress`` (n, 6) array) or
    of an (n, 6) stress array. approach: 'stress' (stress-life) or 'strain' (strain-life with
    Neuber). scale multiplies the stresses (the static case may be for a unit load)."""
    try:
        stress = result_or_stress.stress
    except AttributeError:
        stress = result_or_stress
    given = _float_array(stress)
    if given.shape[-1:] != (6,) and not (given.ndim == 1 and given.size % 6 == 0):
        # rows of another length were read six numbers at a time: (4, 3) as two points
        raise ValueError("the stresses are six components a point (xx, yy, zz, yz, xz, xy), "
                         "not an array of shape %s; give a plane stress as (xx, yy, 0, 0, 0, "
                         "xy)" % (given.shape,))
    rows = np.ascontiguousarray(given.reshape(-1, 6))
    if mean not in MEAN_STRESS:
        raise ValueError("mean must be one of " + str(MEAN_STRESS))
    if equivalent not in EQUIVALENT:
        raise ValueError("equivalent must be one of " + str(EQUIVALENT))
    raw = rows.astype("<f8", copy=False).tobytes()
    record = {k: (None if v is None else _real(v, "the material's " + k))
              for k, v in material.items() if k in _MATERIAL_KEYS}
    load_ratio, scale = _real(load_ratio, "load_ratio"), _real(scale, "scale")
    design_cycles = _real(design_cycles, "design_cycles")
    strength_factor = _real(strength_factor, "strength_factor")
    d = _core.fatigue_evaluate(raw, record, approach, mean, equivalent, load_ratio, scale,
                               design_cycles, strength_factor)
    cols = [np.frombuffer(d[k], dtype="<f8").astype(np.float64)
            for k in ("life", "damage", "safety", "amplitude", "mean")]
    return FatigueResult(*cols)
