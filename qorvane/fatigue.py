"""Fatigue life from a static stress solution, in 2D or 3D.

The static load case is taken as the peak of a constant-amplitude, proportional cycle
between R * F and F (load_ratio R: -1 fully reversed, 0 from zero to peak). At every node the
stress is reduced to an equivalent uniaxial stress and the life follows from the stress-life
(Basquin) or strain-life (Coffin-Manson, with Neuber's rule for local plasticity) curve,
with a mean-stress correction. Results: cycles to failure, Miner damage at the design life and
the safety factor on the stresses for that life.

The solver library's fatigue functions are not built yet, so this example is skipped:

>>> import qorvane as qv                           # doctest: +SKIP
>>> from qorvane import fatigue                    # doctest: +SKIP
>>> r = s.solve()                                  # doctest: +SKIP
>>> mat = fatigue.estimate("steel", E=210e9, Su=600e6, Sy=350e6)  # doctest: +SKIP
>>> f = fatigue.life(r, mat, load_ratio=0, mean="goodman", design_cycles=1e6)  # doctest: +SKIP
>>> f.life.min(), f.safety.min()                   # doctest: +SKIP

Mean-stress corrections: none, goodman, gerber, soderberg, morrow, swt. Equivalent stress:
signed_von_mises (von Mises with the sign of the hydrostatic stress), max_principal,
signed_tresca. The uniform material law gives estimates in place of measured fatigue data;
apply your own surface, size and reliability factors through strength_factor.
"""

from collections.abc import Mapping
from typing import Optional

__all__ = ["MEAN_STRESS", "EQUIVALENT", "estimate", "from_library"]

MEAN_STRESS = ("none", "goodman", "gerber", "soderberg", "morrow", "swt")
EQUIVALENT = ("signed_von_mises", "max_principal", "signed_tresca")


def estimate(family: str, E: float, Su: float, Sy: float) -> dict:
    """Fatigue parameters (sf, b, ef, c, Kp, np, Se) from the tensile strength by the uniform
    material law; family 'steel' or 'aluminium' (also for titanium)."""
    E, Su, Sy = float(E), float(Su), float(Sy)
    from . import _core  # the solver library is loaded on first use
    fn = getattr(_core, "fatigue_estimate", None)
    if fn is None:
        raise RuntimeError("fatigue estimates need the solver library's fatigue functions, "
                           "which this version of qorvane._core does not offer yet")
    return dict(fn(family, E, Su, Sy))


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
