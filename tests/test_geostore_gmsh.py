"""Feature boxes against Gmsh's own bounding boxes of the built primitives."""

import os

import numpy as np
import pytest

from qorvane import geometry, geostore as G

pytestmark = pytest.mark.skipif(not geometry.gmsh_api_available(), reason="needs the gmsh module")

TOL = 1e-6  # the builder's default geometry tolerance


@pytest.mark.parametrize("kind, p", [
    ("box", dict(x=0.1, y=-0.2, z=0.3, dx=1, dy=0.5, dz=0.25)),
    ("cylinder", dict(x=0, y=0, z=0, ax=3, ay=4, az=0, r=1)),
    ("cylinder", dict(x=1, y=2, z=3, ax=0, ay=0, az=2, r=0.5)),
    ("cone", dict(x=0, y=0, z=0, ax=0, ay=0, az=1.5, r1=0.4, r2=0.2)),
    ("sphere", dict(xc=1, yc=2, zc=3, r=0.7))])
def test_primitive_boxes_match_gmsh(tmp_path, kind, p):
    got = gmsh_box(tmp_path, kind, p)
    lo, hi = G.feature_bbox({"name": "F", "kind": kind, "params": p}, 3)
    assert np.abs(got - np.concatenate([lo, hi])).max() <= 2e-7 + TOL


def gmsh_box(tmp_path, kind, p, stl=0):
    geo = geometry.Geometry(3)
    G._add_3d(geo, kind, p)
    path = tmp_path / "g.geo"
    path.write_text("\n".join(geo._lines) + "\n")
    import gmsh  # imported here: importing it sets Ctrl+C to the default action until finalize

    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.option.setNumber("Geometry.OCCBoundsUseStl", stl)
        gmsh.open(str(path))
        return np.array(gmsh.model.getBoundingBox(-1, -1))
    finally:
        gmsh.finalize()


def test_torus_box_lies_between_the_kernel_boxes(tmp_path):
    # OpenCASCADE pads the exact box of a torus; its box of the triangulation lies inside
    p = dict(xc=0, yc=0, zc=1, r1=3, r2=1)
    lo, hi = G.feature_bbox({"name": "T", "kind": "torus", "params": p}, 3)
    loose, tight = gmsh_box(tmp_path, "torus", p), gmsh_box(tmp_path, "torus", p, stl=1)
    assert np.all(loose[:3] <= lo + TOL) and np.all(hi - TOL <= loose[3:])
    assert np.all(lo <= tight[:3] + TOL) and np.all(tight[3:] <= hi + TOL)
    assert np.allclose(tight, np.concatenate([lo, hi]), atol=0.01)
