"""Qorvane: structural, thermal and fluid simulation by finite elements and
finite volumes.

The native solver library is :mod:`qorvane._core`; the scripting classes of
:mod:`qorvane.model` build on it and are offered here::

    from qorvane import Mesh, Elasticity

and so are the frames of beams and shells of :mod:`qorvane.structure`
(``Structure``, ``BeamSection``), the whole-analysis facade of
:mod:`qorvane.study` (``Study``), the compressible and two-phase flows of
:mod:`qorvane.flows` (``CompressibleFlow``, ``TwoPhaseFlow``), the geometry
scripts (``Geometry``, ``open_geometry``), ``mesh_quality`` and the
documentation functions of :mod:`qorvane.docs` (``cheatsheet``, ``examples``,
``run_example``, ...). Values are SI throughout.

The scripting names are loaded on first use: importing the package (and so any
of its modules, the window's start-up among them) does not load NumPy or the
solver library until a script asks for one of them.
"""

try:
    # Written by the build from the project version, next to the solver library.
    from ._version import version as __version__
except ImportError:  # a source tree that was never built
    __version__ = "0+unbuilt"

# The version as people read it: the release number, a beta as "0.9.1.3 beta 1".
def _display(v):
    import re
    m = re.match(r"^(\d+(?:\.\d+)*)(?:(a|b|rc)(\d*))?", v)
    if not m or "+" in v:  # a local or unbuilt version is shown as it is
        return v
    tag = {"a": "alpha", "b": "beta", "rc": "release candidate"}.get(m.group(2) or "")
    return m.group(1) + (" %s %s" % (tag, m.group(3))).rstrip() if tag else m.group(1)


display_version = _display(__version__)

# exported name -> module of the package that defines it
_LAZY = {name: "model" for name in (
    "Mesh", "Elasticity", "Conduction", "StaticResult", "ModalResult", "BucklingResult",
    "TransientResult", "IncrementalResult", "ContactResult", "BodyContactResult", "ThermalResult",
    "VOIGT", "Flow", "parabolic", "drag_lift", "reynolds")}
_LAZY.update({name: "structure" for name in ("Structure", "BeamSection")})
_LAZY["open_geometry"] = "geostore"
_LAZY["Study"] = "study"
_LAZY.update({name: "geometry" for name in ("Geometry", "find_gmsh")})
_LAZY.update({name: "flows" for name in ("CompressibleFlow", "TwoPhaseFlow")})
_LAZY.update({name: "docs" for name in (
    "cheatsheet", "references", "examples", "show_example", "run_example", "output_path")})
# name -> (module, attribute) where the exported name differs from the module's
_RENAMED = {"mesh_quality": ("quality", "report")}
_SUBMODULES = ("plot",)

__all__ = ["__version__", "display_version", *_LAZY, *_RENAMED, *_SUBMODULES]


def __getattr__(name):
    from importlib import import_module

    if name in _SUBMODULES:
        return import_module(f"{__name__}.{name}")
    module, attr = _RENAMED.get(name, (_LAZY.get(name), name))
    if module is None:
        raise AttributeError(f"module 'qorvane' has no attribute '{name}'")
    value = getattr(import_module(f"{__name__}.{module}"), attr)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY) | set(_RENAMED) | set(_SUBMODULES))
