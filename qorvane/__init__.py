"""Qorvane: structural, thermal and fluid simulation by finite elements and
finite volumes.

The native solver library is :mod:`qorvane._core`; the scripting classes of
:mod:`qorvane.model` build on it and are offered here::

    from qorvane import Mesh, Elasticity

and so are the frames of beams and shells of :mod:`qorvane.structure`
(``Structure``, ``BeamSection``) and the compressible and two-phase flows of
:mod:`qorvane.flows` (``CompressibleFlow``, ``TwoPhaseFlow``). Values are SI
throughout.

The scripting names are loaded on first use: importing the package (and so any
of its modules, the window's start-up among them) does not load NumPy or the
solver library until a script asks for one of them.
"""

try:
    # Written by the build from the project version, next to the solver library.
    from ._version import version as __version__
except ImportError:  # a source tree that was never built
    __version__ = "0+unbuilt"

# exported name -> module of the package that defines it
_LAZY = {name: "model" for name in (
    "Mesh", "Elasticity", "Conduction", "StaticResult", "ModalResult", "BucklingResult",
    "TransientResult", "IncrementalResult", "ThermalResult", "VOIGT", "Flow", "parabolic", "drag_lift",
    "reynolds")}
_LAZY.update({name: "structure" for name in ("Structure", "BeamSection")})
_LAZY.update({name: "flows" for name in ("CompressibleFlow", "TwoPhaseFlow")})

__all__ = ["__version__", *_LAZY]


def __getattr__(name):
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'qorvane' has no attribute '{name}'")
    from importlib import import_module

    value = getattr(import_module(f"{__name__}.{module}"), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY))
