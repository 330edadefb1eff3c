"""Qorvane: structural, thermal and fluid simulation by finite elements and
finite volumes.

The native solver library is :mod:`qorvane._core`; the scripting classes build
on it. Values are SI throughout.
"""

__version__ = "0.9.1"
__all__ = ["__version__"]
