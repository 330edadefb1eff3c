"""The namer next to the model (gmsh in this process): the faces it samples
without testing each point give the samples the tested way gives."""

import numpy as np
import pytest

from qorvane.cad import naming
from qorvane.cad import session as sess

pytestmark = pytest.mark.skipif(not sess.available(), reason="needs the gmsh module")


@pytest.fixture(scope="module")
def gm():
    import gmsh
    from qorvane import _cadworker as cw

    gmsh.initialize(readConfigFiles=False)
    gmsh.option.setNumber("General.Terminal", 0)
    api = cw._load_api()
    yield gmsh, api.Api(gmsh, api.probe(gmsh), None)
    gmsh.finalize()


class Local(naming.Namer):
    local = True


def namer(gmsh, api):
    from qorvane import _cadworker as cw

    n = Local(naming.LocalApi(gmsh, api, cw._plain))
    n.tol = 1e-7
    return n


def model(gmsh, make):
    gmsh.clear()
    gmsh.model.add("t")
    make(gmsh.model.occ)
    gmsh.model.occ.synchronize()
    return [t for _, t in gmsh.model.getEntities(2)]


def drilled(occ):
    """A block with a hole through it, a blind pocket and a rounded edge."""
    box = occ.addBox(0, 0, 0, 0.08, 0.05, 0.02)
    rod = occ.addCylinder(0.02, 0.025, -0.01, 0, 0, 0.04, 0.006)
    cup = occ.addBox(0.05, 0.01, 0.012, 0.02, 0.02, 0.01)
    (body,), _ = occ.cut([(3, box)], [(3, rod), (3, cup)])
    occ.synchronize()
    import gmsh
    edges = gmsh.model.getEntitiesInBoundingBox(0.08 - 1e-6, -1e-6, -1e-6, 0.08 + 1e-6, 1e-6,
                                                0.02 + 1e-6, 1)
    occ.fillet([body[1]], [t for _, t in edges], [0.004])


def l_plate(occ):
    """A flat L: its box holds a corner it does not cover."""
    pts = [occ.addPoint(x, y, 0) for x, y in
           [(0, 0), (0.04, 0), (0.04, 0.01), (0.01, 0.01), (0.01, 0.03), (0, 0.03)]]
    lines = [occ.addLine(pts[k], pts[(k + 1) % len(pts)]) for k in range(len(pts))]
    occ.addPlaneSurface([occ.addCurveLoop(lines)])


def ball(occ):
    occ.addSphere(0, 0, 0, 0.01)


def sampled(gmsh, api, tags, even):
    n = namer(gmsh, api)
    if not even:
        n._EVEN = ()
    faces = n._describe(tags, True)
    return n, {t: [(tuple(p), tuple(v)) for p, v in fc.samples] for t, fc in faces.items()}


@pytest.mark.parametrize("make, whole", [
    (drilled, {"Plane": (9, 11), "Cylinder": (2, 2)}),
    (l_plate, {"Plane": (0, 1)}),
    (ball, {"Sphere": (0, 1)}),
])
def test_faces_that_cover_their_parameter_box_are_sampled_as_when_tested(gm, make, whole):
    gmsh, api = gm
    tags = model(gmsh, make)
    quick, got = sampled(gmsh, api, tags, True)
    _, tested = sampled(gmsh, api, tags, False)
    assert got == tested
    # how many faces of each type were taken whole, of how many
    types = {t: gmsh.model.getType(2, t) for t in tags}
    counts = {typ: (sum(1 for t in quick._full if types[t] == typ),
                    sum(1 for t in tags if types[t] == typ)) for typ in set(types.values())}
    assert {k: v for k, v in counts.items() if k in whole} == whole
    for t in quick._full:
        (u0, v0), (u1, v1) = [r[:2] for r in gmsh.model.getParametrizationBounds(2, t)]
        assert all(gmsh.model.isInside(2, t, [u0 + a * (u1 - u0), v0 + c * (v1 - v0)])
                   for a, c in naming.GRID)


def test_points_held_by_a_whole_face_are_found_without_a_test(gm):
    gmsh, api = gm
    tags = model(gmsh, drilled)
    n, _ = sampled(gmsh, api, tags, True)
    t = next(iter(n._full))
    (u0, v0), (u1, v1) = [r[:2] for r in gmsh.model.getParametrizationBounds(2, t)]
    inside = gmsh.model.getValue(2, t, [0.3 * u0 + 0.7 * u1, 0.6 * v0 + 0.4 * v1])
    assert n._on_face(t, inside)
    off = [float(x) for x in gmsh.model.getValue(2, t, [u1 + (u1 - u0), v1])]
    assert not n._on_face(t, off)


@pytest.mark.parametrize("make", [drilled, l_plate, ball])
def test_faces_sampled_next_to_the_model_as_in_one_batch_of_calls(gm, make):
    # the local namer asks point by point and evaluates a face's points in one
    # call; a namer that is not local asks everything in one batch
    from qorvane import _cadworker as cw

    gmsh, api = gm
    tags = model(gmsh, make)
    _, local = sampled(gmsh, api, tags, False)
    batch = naming.Namer(naming.LocalApi(gmsh, api, cw._plain))
    batch.tol = 1e-7
    faces = batch._describe(tags, True)
    assert local == {t: [(tuple(p), tuple(v)) for p, v in fc.samples] for t, fc in faces.items()}


def _cloud():
    rng = np.random.default_rng(7)
    P = rng.uniform(-1, 1, (400, 3))
    P[:50] = np.round(P[:50], 1)            # on the bounds of boxes and cells
    P[50:60] = P[60:70]                     # the same point twice
    return P


def _flat():
    P = _cloud()
    P[:, 2] = 0.25                           # all in one plane
    return P


def _odd():
    P = _cloud()[:40]
    P[3] = [np.nan, 0, 0]
    P[4] = [np.inf, 0.5, 0.5]
    P[5] = [-np.inf, -np.inf, -np.inf]
    return P


BOXES = [
    ([-0.2, -0.2, -0.2], [0.2, 0.2, 0.2]),
    ([-0.5, 0.0, -1.0], [0.5, 0.0, 1.0]),        # flat, through rounded points
    ([0.25, -1, -1], [0.25, 1, 1]),
    ([-9, -9, -9], [9, 9, 9]),                  # holds everything finite
    ([2, 2, 2], [3, 3, 3]),                     # off the grid
    ([0.3, 0.3, 0.3], [0.1, 0.1, 0.1]),         # empty
    ([-np.inf, 0.4, 0.4], [np.inf, 0.6, 0.6]),  # unbounded
    ([-1, -1, 0.25], [1, 1, 0.25]),
]


@pytest.mark.parametrize("few", [0, None])
@pytest.mark.parametrize("points", [_cloud, _flat, _odd, lambda: np.zeros((0, 3)),
                                    lambda: np.full((5, 3), 0.1)])
def test_point_grid_finds_the_points_inside_a_box_as_a_test_of_every_point(points, few,
                                                                           monkeypatch):
    if few is not None:  # binned however few the points
        monkeypatch.setattr(naming.PointGrid, "FEW", few)
    P = points()
    cell_sizes = [[], [np.r_[lo, hi] for lo, hi in BOXES],
                  [np.r_[-1e-3, -1e-3, -1e-3, 1e-3, 1e-3, 1e-3]] * 3]
    for boxes in cell_sizes:
        grid = naming.PointGrid(P, boxes)
        for lo, hi in BOXES:
            lo, hi = np.asarray(lo, float), np.asarray(hi, float)
            want = np.flatnonzero(np.all((P >= lo) & (P <= hi), axis=1))
            assert grid.inside(lo, hi).tolist() == want.tolist()


class Counting(naming.LocalApi):
    """gmsh in this process, counting the inside tests asked of it."""

    tests = 0

    def call(self, calls, stop=True):
        self.tests += sum(1 for name, _ in calls if name == "model.isInside")
        return super().call(calls, stop)


def counting_namer(gmsh, api):
    from qorvane import _cadworker as cw

    n = Local(Counting(gmsh, api, cw._plain))
    n.tol = 1e-7
    return n


def test_a_point_tested_twice_on_a_face_in_one_state_is_asked_once(gm):
    gmsh, api = gm
    tags = model(gmsh, l_plate)
    n = counting_namer(gmsh, api)
    first = n._describe(tags, True)
    asked = n.s.tests
    assert asked > 0
    again = n._describe(tags, True)
    assert n.s.tests == asked
    assert ({t: [(tuple(p), tuple(v)) for p, v in fc.samples] for t, fc in again.items()}
            == {t: [(tuple(p), tuple(v)) for p, v in fc.samples] for t, fc in first.items()})


def holed(at, beside=False):
    """A square plate with a round hole at ``at`` (a fraction of its side); with
    ``beside`` a new face next to it, so that the plate is no longer plainly the
    face it was."""
    def make(occ):
        pts = [occ.addPoint(x, y, 0) for x, y in [(0, 0), (0.04, 0), (0.04, 0.04), (0, 0.04)]]
        outer = occ.addCurveLoop([occ.addLine(pts[k], pts[(k + 1) % 4]) for k in range(4)])
        hole = occ.addCurveLoop([occ.addCircle(0.04 * at, 0.04 * at, 0, 0.006)])
        occ.addPlaneSurface([outer, hole])
        if beside:
            occ.addRectangle(0.04, 0.0, 0, 0.01, 0.01)
    return make


def test_inside_answers_are_dropped_when_the_next_feature_is_named(gm):
    # the same tag and parameters on a face the next feature changed: the
    # samples are those a namer that never saw the first face takes
    gmsh, api = gm
    n = counting_namer(gmsh, api)
    tags = model(gmsh, holed(0.25))
    n._name(0, {"uid": "One"}, None)
    bounds = gmsh.model.getParametrizationBounds(2, tags[0])
    now = model(gmsh, holed(0.75, True))
    assert now[:1] == tags
    assert np.array_equal(gmsh.model.getParametrizationBounds(2, tags[0]), bounds)
    n._name(1, {"uid": "Two"}, None)
    fresh = namer(gmsh, api)._describe(now, True)
    for t in now:
        assert ([(tuple(p), tuple(v)) for p, v in n.faces[t].samples]
                == [(tuple(p), tuple(v)) for p, v in fresh[t].samples])
        assert n.faces[t].samples != []
