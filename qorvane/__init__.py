"""Qorvane: structural, thermal and fluid simulation by finite elements and
finite volumes.

The native solver library is :mod:`qorvane._core`; the scripting classes of
:mod:`qorvane.model` build on it and are offered here::

    from qorvane import Mesh, Elasticity

Values are SI throughout.
"""

__version__ = "0.9.1"

from .model import (  # noqa: E402
    VOIGT, BucklingResult, Conduction, Elasticity, IncrementalResult, Mesh, ModalResult,
    StaticResult, ThermalResult, TransientResult)

__all__ = ["__version__", "Mesh", "Elasticity", "Conduction", "StaticResult", "ModalResult",
           "BucklingResult", "TransientResult", "IncrementalResult", "ThermalResult", "VOIGT"]
