"""Run the modelling statements of a script builder in the real Gmsh (Python package),
for the sketch tests: ``occ_model(geo)`` opens the script and yields the gmsh module."""

import contextlib
import os
import tempfile

import pytest

from qorvane import _gmshcompat, geometry

needs_gmsh = pytest.mark.skipif(
    geometry.find_gmsh() is None or not geometry.gmsh_api_available(),
    reason="needs the gmsh program and the gmsh Python package")


@contextlib.contextmanager
def occ_model(geo):
    """The geometry's statements opened in Gmsh (nothing meshed yet)."""
    import gmsh
    caps = _gmshcompat.capabilities(geometry.gmsh_command(), geometry._run)
    text = _gmshcompat.adapt("\n".join(geo._lines) + "\n", caps)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "sketch.geo")
        with open(path, "w") as fh:
            fh.write(text)
        gmsh.initialize([], readConfigFiles=False)
        try:
            gmsh.option.setNumber("General.Terminal", 0)
            gmsh.open(path)
            yield gmsh
        finally:
            gmsh.finalize()


def surface_area(geo):
    """Sum of the OpenCASCADE masses of all surfaces of the script."""
    with occ_model(geo) as gmsh:
        return sum(gmsh.model.occ.getMass(2, tag) for _, tag in gmsh.model.getEntities(2))
