"""Composite plies and laminates (classical lamination theory, first-ply failure).

A ply material is a dict in SI units with the keys of the material library's composite
entries (see ``PLY_KEYS``; ``ply_dict`` makes one from a library ply or your own dict).
Axis 1 runs along the fibres, 2 across them in the ply plane, 3 through the thickness.
Angles are in degrees from the x axis to the fibres, anticlockwise about z.
Plies are listed from the bottom face (z = -h/2) upwards.
"""

__all__ = ["PLY_KEYS", "ply_dict"]

# Keys of a ply record, in record order. E1, E2, nu12 and G12 are required; the solver
# library fills the others (E3 = E2, nu13 = nu12, G13 = G12, nu23 = 0.4,
# G23 = E2 / (2 (1 + nu23)), alpha1 = alpha2 = 0, alpha3 = alpha2). The five strengths go
# together: all of them or none.
PLY_KEYS = ("E1", "E2", "E3", "nu12", "nu13", "nu23", "G12", "G13", "G23",
            "alpha1", "alpha2", "alpha3", "Xt", "Xc", "Yt", "Yc", "S")

_REQUIRED = ("E1", "E2", "nu12", "G12")


def ply_dict(material: dict) -> dict:
    """The ply properties of a material dict (library entry or your own), as floats."""
    out = {}
    for key in PLY_KEYS:
        value = material.get(key)
        if value is None or (isinstance(value, str) and value == ""):
            continue
        out[key] = float(material[key])
    for key in _REQUIRED:
        if key not in out:
            raise ValueError("a composite ply needs " + key)
    return out
