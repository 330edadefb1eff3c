"""Feature boxes against Gmsh's own bounding boxes of the built primitives."""


import numpy as np
import pytest

from qorvane import geometry, geostore as G, sketch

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


def _pad_and(op, x):
    def rect(x0, w):
        sk = sketch.new("XY")
        sketch.rectangle(sk, x0, 0.0, w, 0.05)
        return sk
    g = G.empty(3)
    g["features"] = [{"name": "Pad", "kind": "extrude", "op": "add",
                      "params": {"sketch": rect(0.0, 0.1), "depth": 0.02}},
                     {"name": "Away", "kind": "extrude", "op": op,
                      "params": {"sketch": rect(x, 0.3), "depth": 0.02}}]
    return g


@pytest.mark.parametrize("op, x, why", [
    ("cut", -0.1, "'Away' removes the whole of 'Body 1'; make the cut smaller or move it so "
                  "that some of the body is left"),
    ("intersect", 0.5, "'Away' does not overlap 'Body 1', so nothing of the body is left; move "
                       "the shape so that the two overlap")])
def test_a_mesh_of_a_feature_that_leaves_nothing_names_the_feature(op, x, why):
    # Gmsh went on with a body of nothing and said only "the geometry has no regions"
    geo, _ = G.geometry_from_spec(_pad_and(op, x), 3, hooks=G.BuildHooks())
    with pytest.raises(RuntimeError) as e:
        geo.mesh(0.01)
    assert why in str(e.value)


def test_a_cut_that_leaves_some_of_the_body_meshes():
    geo, _ = G.geometry_from_spec(_pad_and("cut", 0.05), 3, hooks=G.BuildHooks())
    assert geo.mesh(0.01).n_cells > 0


def _tet_volume(m):
    q = m.nodes[m.cells[:, :4]]
    return float(np.abs(np.linalg.det(q[:, 1:] - q[:, :1])).sum()) / 6


def test_a_drum_with_a_hole_through_its_rim_meshes_to_its_volume():
    # the frontal-Delaunay face mesher of Gmsh 4.8 left the drum's side from its seam to
    # the hole as one fan of triangles across the part, without inner nodes: the
    # tetrahedra came out 3-5 % short at every size
    r, h, c, rh = 0.01296, 0.025305, (0.0009, 0.0053), 0.0021775
    disc = sketch.new("XY")
    sketch.circle(disc, r, r, r)
    drill = sketch.new("XY", h / 2)
    sketch.add_point(drill, *c)
    g = G.empty(3)
    g["features"] = [
        {"name": "Drum", "kind": "extrude", "op": "add",
         "params": {"sketch": disc, "depth": h, "mode": "mid"}},
        {"name": "Hole", "kind": "hole", "op": "add",
         "params": {"sketch": drill, "size": "custom", "diameter": 2 * rh, "type": "simple",
                    "end": "through"}}]
    # the drum less the lens the hole takes from it
    d = np.hypot(c[0] - r, c[1] - r)
    a = np.arccos((d * d + r * r - rh * rh) / (2 * d * r))
    b = np.arccos((d * d + rh * rh - r * r) / (2 * d * rh))
    lens = r * r * a + rh * rh * b - 0.5 * np.sqrt(
        (-d + r + rh) * (d + r - rh) * (d - r + rh) * (d + r + rh))
    part = (np.pi * r * r - lens) * h
    geo, _ = G.geometry_from_spec(g, 3, hooks=G.BuildHooks())
    for size in (0.00324, 0.00108):
        m = geo.mesh(size)
        assert _tet_volume(m) == pytest.approx(part, rel=0.01)
