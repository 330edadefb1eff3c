"""The kernel's build hooks and queries against a scripted stand-in session:
what they send, how they read failed calls, and the naming rules."""

import os

import numpy as np
import pytest

from qorvane import geostore as G
from qorvane.cad import kernel as K
from qorvane.cad.session import KernelError


class FakeSession:
    """Answers API calls from ``api`` (name -> function of the arguments); a
    function that raises gives the failure record (or fails a stop batch)."""

    def __init__(self, **api):
        self.api = {k.replace("__", "."): v for k, v in api.items()}
        self.sent = []  # one entry per round trip
        self.texts = []
        self.folders = []
        self.model_key = None

    def _answer(self, name, args):
        return self.api[name](*args)

    def call(self, calls, stop=True):
        calls = [(n, list(a)) for n, a in calls]
        self.sent.append(calls)
        out = []
        for name, args in calls:
            try:
                out.append(self._answer(name, args))
            except Exception as e:
                if stop:
                    raise KernelError(str(e)) from None
                out.append({"error": str(e)})
        return out

    def one(self, name, *args):
        return self.call([(name, args)])[0]

    def geo(self, text, folder=None):
        self.sent.append([("geo", [text])])
        self.texts.append(text)
        self.folders.append(folder)
        return []


def fail(*_):
    raise RuntimeError("no")


class Geo:
    def __init__(self, lines=(), size_hint=None, assets=None):
        self._lines = list(lines)
        if size_hint is not None:
            self.size_hint = size_hint
        if assets is not None:
            self._assets = assets


def hooks(s=None, names=True, **kw):
    h = K.KernelHooks(s or FakeSession(), {"features": kw.pop("features", [])}, names)
    for k, v in kw.items():
        setattr(h, k, v)
    return h


# ---------------------------------------------------------------- running the script

def test_flush_sends_only_new_statements_and_nothing_blank(monkeypatch):
    monkeypatch.setattr(K, "_script_caps", lambda: {})
    s = FakeSession()
    h = hooks(s)
    geo = Geo(["a = 1;", "b = 2;"])
    h.flush(geo)
    geo._lines += ["  ", ""]
    h.flush(geo)
    geo._lines.append("c = 3;")
    h.flush(geo)
    assert s.texts == ["a = 1;\nb = 2;", "c = 3;"] and h.sent == 5


@pytest.mark.parametrize("hint, size, tol", [(0.25, 0.25, 2.5e-7), (None, 1.0, 1e-6),
                                             (0, 1.0, 1e-6)])
def test_after_sets_size_and_tolerance_and_times_the_feature(monkeypatch, hint, size, tol):
    monkeypatch.setattr(K, "_script_caps", lambda: {})
    h = hooks(names=False)
    h.edges = {"stale": 1}
    h.after(3, {"kind": "box"}, Geo(["x = 1;"], size_hint=hint), {"Body 1": "shape"})
    assert (h.size, h.tol) == (size, pytest.approx(tol))
    assert h.edges is None and h.faces == {} and list(h.times) == [3]
    assert h.bodies == {"Body 1": "shape"}


def test_assets_are_written_once_into_a_private_folder_the_script_runs_from(monkeypatch,
                                                                               tmp_path):
    monkeypatch.setattr(K, "_script_caps", lambda: {})
    src = tmp_path / "user.step"
    data = b"ISO-10303-21;\nSTEP DATA\nEND-ISO-10303-21;\n"   # whole, as the copy checks
    src.write_bytes(data)
    s = FakeSession()
    h = hooks(s)
    line = 'a[] = ShapeFromFile("part_1.step");'
    geo = Geo([line], assets={"part_1.step": ("copy", str(src))})
    h.flush(geo)
    folder = h._asset_dir
    assert os.path.basename(folder).startswith("qorvane_assets_")
    assert os.listdir(folder) == ["part_1.step"]
    assert (tmp_path / folder / "part_1.step").read_bytes() == data
    # the script names the file relative to the folder it is run from
    assert s.texts == [line] and s.folders == [folder]
    os.remove(src)  # a second piece reuses the copy
    geo._lines.append("b = 1;")
    h.flush(geo)
    assert s.texts == [line, "b = 1;"] and s.folders == [folder, folder]
    h.close()
    assert not os.path.exists(folder) and h._asset_dir is None
    plain = FakeSession()
    hooks(plain).flush(Geo(['"part_1.step"']))
    assert plain.folders == [None]


def test_a_projects_part_is_copied_from_the_file_its_checked_opener_opened(monkeypatch,
                                                                            tmp_path):
    # the design session's copy of a part a project names: a link put in its place
    # since the project opened is refused, and nothing of it reaches the build's folder
    monkeypatch.setattr(K, "_script_caps", lambda: {})
    monkeypatch.setattr(G, "_CHOSEN", set())
    (tmp_path / "shared").mkdir()
    (tmp_path / "private").mkdir()
    (tmp_path / "private" / "secret.step").write_bytes(b"SECRET DESIGN")
    part = tmp_path / "shared" / "part.step"
    part.symlink_to(tmp_path / "private" / "secret.step")
    geo = Geo(['a[] = ShapeFromFile("part_1.step");'],
              assets={"part_1.step": ("copy", str(part))})
    geo._openers = {"part_1.step": G.open_part}
    h = hooks(FakeSession())
    with pytest.raises(G.PartRefused, match="leads to a file outside its folder"):
        h.flush(geo)
    assert os.listdir(h._asset_dir) == []
    h.close()


@pytest.mark.parametrize("tags, masses, expect", [
    ([], {}, 0.0), ([1, 2], {1: 2.0, 2: 0.5}, 2.5), ([1, 2], {1: 2.0}, None),
])
def test_volume_of_a_body(monkeypatch, tags, masses, expect):
    monkeypatch.setattr(K, "_script_caps", lambda: {})
    s = FakeSession(parser__getNumber=lambda var: [float(t) for t in tags],
                    model__occ__getMass=lambda d, t: masses[t])
    shape = type("Shape", (), {"var": "v1"})()
    assert hooks(s).volume(Geo(), shape) == expect


def test_volume_is_none_when_the_variable_cannot_be_read(monkeypatch):
    monkeypatch.setattr(K, "_script_caps", lambda: {})
    s = FakeSession(parser__getNumber=fail)
    assert hooks(s).volume(Geo(), type("Shape", (), {"var": "v1"})()) is None


# ---------------------------------------------------------------- survey and samples

def test_faces_now_lists_shared_faces_once_and_sheets_when_there_is_no_volume():
    s = FakeSession(model__getEntities=lambda d: [[3, 1], [3, 2]] if d == 3 else [[2, 9]],
                    model__getAdjacencies=lambda d, t: [[], [1, -2, 3]] if t == 1 else [[], [3, 4]])
    assert hooks(s)._faces_now() == [1, 2, 3, 4]
    sheet = FakeSession(model__getEntities=lambda d: [] if d == 3 else [[2, 9], [2, 5]])
    assert hooks(sheet)._faces_now() == [9, 5]


def test_describe_falls_back_for_failed_calls():
    s = FakeSession(model__getType=lambda d, t: "Plane" if t == 1 else fail(),
                    model__getBoundingBox=lambda d, t: [0, 0, 0, 2, 2, 2] if t != 3 else fail(),
                    model__occ__getMass=lambda d, t: 4 if t == 1 else fail(),
                    model__occ__getCenterOfMass=lambda d, t: [1, 1, 0] if t == 1 else fail())
    h = hooks(s)
    out = h._describe([1, 2, 3], False)
    assert list(out) == [1, 2, 3] and len(s.sent) == 1 and len(s.sent[0]) == 12
    assert (out[1].type, out[1].area, list(out[1].com)) == ("Plane", 4.0, [1, 1, 0])
    assert (out[2].type, out[2].area, list(out[2].com)) == ("Unknown", 0.0, [1, 1, 1])
    assert list(out[3].box) == [0] * 6 and list(out[3].com) == [0, 0, 0]
    assert out[1].sig[0] == "Plane" and out[1].sig[1] == (0, 0, 0, 2000000000, 2000000000,
                                                          2000000000)
    assert h._describe([], True) == {}


def test_signature_cells_round_halves_to_even():
    h = hooks(tol=1.0)
    f = K.Face(1)
    f.type, f.box, f.com, f.area = "Plane", np.array([2.5, 3.5, 0, 0, 0, 0]), np.zeros(3), 2500.0
    assert h._signature(f) == ("Plane", (2, 4, 0, 0, 0, 0), 2, (0, 0, 0))
    assert hooks(tol=0.0)._signature(f)[1][0] == 2500000000000


def _sampling_session(inside, bounds_fail=False, closest_fail=False):
    def value(d, t, uv):
        return [uv[0], uv[1], 0.0]

    return FakeSession(
        model__getParametrizationBounds=lambda d, t: fail() if bounds_fail else [[0, 0], [1, 1]],
        model__getValue=value,
        model__isInside=lambda d, t, uv, par: 1 if inside(uv) else 0,
        model__getNormal=lambda t, uv: [0, 0, 1],
        model__getClosestPoint=lambda d, t, p: fail() if closest_fail else [[0.3, 0.3, 0], [0.3, 0.3]])


def test_sample_keeps_the_first_six_grid_points_inside():
    h = hooks(_sampling_session(lambda uv: True))
    f = K.Face(1)
    h._sample([f])
    assert [tuple(p[:2]) for p, _ in f.samples] == K.GRID[:6]


def test_sample_with_three_grid_points_inside():
    inside = {(0.5, 0.2), (0.1, 0.9), (0.25, 0.75)}
    h = hooks(_sampling_session(lambda uv: tuple(uv) in inside))
    f = K.Face(1)
    h._sample([f])
    assert [tuple(p[:2]) for p, _ in f.samples] == [(0.25, 0.75), (0.5, 0.2), (0.1, 0.9)]


@pytest.mark.parametrize("bounds_fail, closest_fail, point, normal", [
    (True, False, [0.3, 0.3, 0], [0, 0, 1]), (False, False, [0.3, 0.3, 0], [0, 0, 1]),
    (False, True, [7, 8, 9], [0, 0, 0]),
])
def test_sample_falls_back_to_the_point_nearest_the_centre(bounds_fail, closest_fail, point,
                                                           normal):
    h = hooks(_sampling_session(lambda uv: False, bounds_fail, closest_fail))
    f = K.Face(1)
    f.com = np.array([7.0, 8.0, 9.0])
    h._sample([f])
    assert len(f.samples) == 1
    assert list(f.samples[0][0]) == point and list(f.samples[0][1]) == normal


def test_on_faces_needs_a_near_foot_inside_the_edges():
    s = FakeSession(model__getClosestPoint=lambda d, t, p: [[p[0], p[1], 0.0], [p[0], p[1]]]
                    if t != 9 else fail(),
                    model__isInside=lambda d, t, uv, par: 1 if uv[0] < 1 else 0)
    h = hooks(s, tol=1e-6)
    got = h._on_faces([(1, [0.5, 0.5, 0]), (1, [2.0, 0.5, 0]), (1, [0.5, 0.5, 0.01]),
                       (9, [0.5, 0.5, 0])])
    assert got == [True, False, False, False]
    assert len(s.sent) == 2 and len(s.sent[1]) == 2
    s.sent.clear()
    assert h._on_faces([]) == [] and s.sent == []


def test_a_held_point_counts_only_where_the_face_faces_as_the_earlier_face_did():
    # face 1 is the plate's top (normal z), face 2 a boss side (normal x) meeting it
    normals = {1: [0.0, 0.0, 1.0], 2: [1.0, 0.0, 0.0], 3: {"error": "no"}}
    s = FakeSession(model__getClosestPoint=lambda d, t, p: [p, [0.5, 0.5]],
                    model__getNormal=lambda t, uv: normals[t])
    h = hooks(s, tol=1e-6)
    top = [0.0, 0.0, -1.0]  # an earlier top face's normal, either sense
    tests = [(1, [0.5, 0.5, 0]), (2, [0.5, 0.5, 0]), (3, [0.5, 0.5, 0]), (2, [0.5, 0.5, 0])]
    got = h._faced(tests, [top, top, top, [0.0, 0.0, 0.0]], [True, True, True, False])
    assert got == [True, False, True, False]
    assert [len(batch) for batch in s.sent] == [3, 3]


# ---------------------------------------------------------------- naming new faces

def _new(tag, typ, com, box=None):
    f = K.Face(tag)
    f.type, f.com = typ, np.array(com, float)
    f.box = np.array(box if box is not None else list(com) + list(com), float)
    return f


def test_unclaimed_faces_are_numbered_by_type_and_centre(monkeypatch):
    monkeypatch.setattr(K, "_roles", lambda f, h, prev: ([], []))
    faces = [_new(1, "Plane", [2, 0, 0]), _new(2, "Cylinder", [0, 0, 0]),
             _new(3, "Plane", [1, 0, 0]), _new(4, "Unknown", [0, 0, 0]),
             _new(5, "BSpline surface", [0, 0, 0])]
    hooks(tol=1e-6)._name_new(0, {"name": "Pad", "kind": "extrude"}, faces, {})
    assert [f.name for f in faces] == ["Pad:plane2", "Pad:cyl1", "Pad:plane1", "Pad:face2",
                                       "Pad:face1"]


def test_sample_roles_take_the_first_role_with_a_point_on_the_face(monkeypatch):
    roles = [("side:L1", [[0, 0, 0]]), ("side:L2", [[0, 0, 0], [5, 5, 5]]), ("end", [[9, 9, 9]])]
    monkeypatch.setattr(K, "_roles", lambda f, h, prev: (roles, []))
    s = FakeSession(model__getClosestPoint=lambda d, t, p: [p, [0, 0]],
                    model__isInside=lambda d, t, uv, par: 1)
    faces = [_new(1, "Plane", [0, 0, 0]), _new(2, "Plane", [0, 0, 0], [4, 4, 4, 6, 6, 6]),
             _new(3, "Plane", [20, 0, 0])]
    hooks(s, tol=1e-6)._name_new(0, {"name": "Pad"}, faces, {})
    assert [f.name for f in faces] == ["Pad:side:L1", "Pad:side:L2", "Pad:plane1"]


def test_probes_claim_greedily_the_nearest_face_within_reach(monkeypatch):
    probes = [("round:A", [0, 0, 0], 1.0), ("round:B", [0, 0, 0], 1.0), ("round:C", [0, 0, 0], 0.1)]
    monkeypatch.setattr(K, "_roles", lambda f, h, prev: ([], probes))
    where = {1: [0.5, 0, 0], 2: [0.5, 0, 0], 3: [1.0, 0, 0], 4: [0.01, 0, 0]}
    s = FakeSession(model__getClosestPoint=lambda d, t, p: [where[t], [0, 0]] if t != 4 else fail())
    faces = [_new(t, "Cylinder", where[t]) for t in (3, 2, 1, 4)]
    hooks(s, tol=1e-6)._name_new(0, {"name": "Round"}, faces, {})
    # C reaches no face; the two left are numbered, the one nearer the origin first
    assert [f.name for f in faces] == ["Round:cyl2", "Round:round:B", "Round:round:A",
                                       "Round:cyl1"]
    assert len(s.sent) == 1 and len(s.sent[0]) == 12


def test_name_carries_names_by_signature_then_by_points(monkeypatch):
    def old(tag, name, typ, sig, pts):
        f = _new(tag, typ, [0, 0, 0], [0, 0, 0, 1, 1, 1])
        f.name, f.sig = name, sig
        f.samples = [(np.array(p, float), np.zeros(3)) for p in pts]
        return f

    prev = {10: old(10, "A", "Plane", "s1", [[0.1, 0.1, 0]]),
            11: old(11, "B", "Plane", "s2", [[0.2, 0.2, 0], [0.3, 0.3, 0]]),
            12: old(12, "C", "Plane", "s3", [[0.9, 0.9, 0]])}
    h = hooks(tol=1e-6)
    h.faces = prev
    cur = {1: _new(1, "Plane", [0, 0, 0], [0, 0, 0, 1, 1, 1]),
           2: _new(2, "Plane", [0, 0, 0], [0, 0, 0, 1, 1, 1]),
           3: _new(3, "Cylinder", [0, 0, 0], [0, 0, 0, 1, 1, 1])}
    cur[1].sig, cur[2].sig, cur[3].sig = "s1", "new", "new"
    monkeypatch.setattr(h, "_faces_now", lambda: [1, 2, 3])
    monkeypatch.setattr(h, "_describe", lambda tags, full, known=None: cur)
    monkeypatch.setattr(h, "_sample", lambda faces: None)
    monkeypatch.setattr(h, "_on_faces", lambda tests: [True] * len(tests))
    named = []
    monkeypatch.setattr(h, "_name_new", lambda i, f, fresh, p: named.extend(fresh))
    h._name(0, {"name": "F"}, None)
    assert cur[1].name == "A" and cur[1].samples is prev[10].samples
    assert cur[2].name == "B"  # two points of B beat one of C
    assert named == [cur[3]]  # a cylinder takes no plane's name
    assert h.faces is cur


def test_untouched_faces_are_those_alike_and_away_from_new_or_gone_faces():
    def old(tag, box, typ="Plane"):
        f = _new(tag, typ, [0, 0, 0], box)
        f.name = f"F{tag}"
        return f

    prev = {1: old(1, [0, 0, 0, 1, 1, 0]),        # stays: nothing new near it
            2: old(2, [0, 0, 5, 1, 1, 5]),        # a new face touches its box
            3: old(3, [9, 9, 9, 9, 9, 9]),        # gone
            4: old(4, [0, 0, 8, 1, 1, 8]),        # two faces now have its type and box
            5: old(5, [0, 0, 2, 1, 1, 2], "Cylinder")}  # now a plane
    now = {11: ("Plane", [0, 0, 0, 1, 1, 0]), 12: ("Plane", [0, 0, 5, 1, 1, 5]),
           13: ("Plane", [0.5, 0.5, 5, 2, 2, 6]), 14: ("Plane", [0, 0, 8, 1, 1, 8]),
           15: ("Plane", [0, 0, 8, 1, 1, 8]), 16: ("Plane", [0, 0, 2, 1, 1, 2])}
    s = FakeSession(model__getType=lambda d, t: now[t][0],
                    model__getBoundingBox=lambda d, t: now[t][1])
    h = hooks(s, tol=1e-6)
    same = h._untouched(list(now), prev)
    assert {t: f.tag for t, f in same.items()} == {11: 1}
    assert len(s.sent) == 1 and len(s.sent[0]) == 12
    assert h._untouched([], prev) == {} and h._untouched(list(now), {}) == {}
    broken = FakeSession(model__getType=lambda d, t: fail() if t == 12 else now[t][0],
                         model__getBoundingBox=lambda d, t: now[t][1])
    assert hooks(broken, tol=1e-6)._untouched(list(now), prev) == {}


# ---------------------------------------------------------------- edges and picks

def test_edge_names_from_the_faces_they_join():
    adj = {1: [[], [5, -6, 7]], 2: [[], [6, 8]], 3: [[], [7, 7]], 4: "fail"}
    s = FakeSession(model__getAdjacencies=lambda d, t: adj[t] if adj[t] != "fail" else fail(),
                    model__getType=lambda d, t: "Line" if t != 8 else fail(),
                    model__getBoundingBox=lambda d, t: [0, 0, 0, 2, 2, 2],
                    model__occ__getMass=lambda d, t: 2,
                    model__getParametrizationBounds=lambda d, t: [[0], [4]] if t != 5 else fail(),
                    model__getValue=lambda d, t, u: [u[0], 0, 0] if t != 7 else fail())
    h = hooks(s)
    names = {1: "Pad:side:L3", 2: "Pad:end", 3: "Pad:cyl", 4: "X"}
    for t, n in names.items():
        h.faces[t] = _new(t, "Plane", [0, 0, 0])
        h.faces[t].name = n
    edges = h.edges_now()
    assert list(edges) == [5, 6, 7, 8]
    assert {t: e.name for t, e in edges.items()} == {
        5: "Pad:side:L3|free", 6: "Pad:end|Pad:side:L3", 7: "Pad:cyl|Pad:side:L3",
        8: "Pad:end|free"}
    assert edges[6].faces == [1, 2] and edges[7].faces == [1, 3, 3]
    assert list(edges[5].mid) == [0, 0, 0] and list(edges[6].mid) == [2, 0, 0]
    assert list(edges[7].mid) == [1, 1, 1] and edges[8].type == "Unknown"
    sent = len(s.sent)
    assert h.edges_now() is edges and len(s.sent) == sent
    h.faces[3].name = "Pad:side:L3"
    h.edges = None
    assert h.edges_now()[7].name == "Pad:side:L3|seam"


def _edge(tag, name, mid, box=None):
    e = K.Edge(tag)
    e.name, e.mid = name, np.array(mid, float)
    e.box = np.array(box if box is not None else list(mid) + list(mid), float)
    return e


def _pick_hooks(edges, size=1.0, names=True):
    h = hooks(names=names, size=size)
    h.edges = {e.tag: e for e in edges}
    return h


@pytest.mark.parametrize("entries, expect", [
    ([{"name": "A|B", "at": [2.1, 0, 0]}], [2]),                 # nearest of the exact name
    ([{"name": "A|B"}], [1]),                                     # no point: the first
    ([{"name": "A|B", "at": [50, 0, 0]}], [2]),                   # exact names know no limit
    ([{"name": "A|Z", "at": [5.1, 0, 0]}], [3]),                  # a shared word, near enough
    ([{"name": "A|Z", "at": [9.0, 0, 0]}], None),                 # ... too far: no edge
    ([{"name": "A|Z"}], [1]),                                     # no point: any word, first
    ([{"name": "Q|R", "box": [3.9, -1, -1, 6.1, 1, 1]}], [3]),   # the box decides
    ([[3.9, -1, -1, 6.1, 1, 1]], [3, 4]),                         # a bare box: all inside
    ([{"name": "A|B", "at": [1, 0, 0]}, {"name": "A|B", "at": [1.1, 0, 0]}], [1]),
])
def test_picks_by_name_then_words_then_box(entries, expect):
    edges = [_edge(1, "A|B", [1, 0, 0]), _edge(2, "A|B", [2, 0, 0]), _edge(3, "A|C", [5, 0, 0]),
             _edge(4, "C|D", [5.05, 0, 0])]
    h = _pick_hooks(edges)
    if expect is None:
        with pytest.raises(ValueError):
            h.picks(0, {}, "edges", entries)
        return
    assert h.picks(0, {}, "edges", entries) == expect
    assert set(h.picked_edges) == set(expect)


@pytest.mark.parametrize("what, entry, message", [
    ("edges", {"name": "Gone|X", "at": [9, 9, 9], "box": [9] * 6}, "edge 1 (Gone|X) is no longer there; edit the "
                                                  "feature and pick it again"),
    ("edges", [9, 9, 9, 9, 9], "edge 1 is no longer there; edit the feature and pick it again"),
    ("faces", {"name": "Pad:end"}, "face 1 (Pad:end) is no longer there; edit the feature and "
                                   "pick it again"),
])
def test_a_pick_that_finds_nothing(what, entry, message):
    h = _pick_hooks([_edge(1, "Gone|Y", [0, 0, 0])])
    with pytest.raises(ValueError) as e:
        h.picks(0, {}, what, [entry])
    assert str(e.value) == message


def test_picks_without_entries_or_without_names():
    h = _pick_hooks([], names=False)
    assert h.picks(0, {}, "edges", []) == []
    assert h.picks(0, {}, "edges", [{"name": "A"}]) is None


def test_owner_walks_from_an_edge_to_its_body():
    bodies = {"One": type("S", (), {"var": "v1"})(), "Two": type("S", (), {"var": "v2"})(),
              "Bad": type("S", (), {"var": "v3"})()}
    held = {"v1": [1.0], "v2": [2.0, 5.0]}
    adj = {(1, 7): [[3], []], (2, 3): [[5], []], (2, 4): [[], []], (1, 8): [[], []]}
    s = FakeSession(model__getAdjacencies=lambda d, t: adj[(d, t)],
                    parser__getNumber=lambda v: held[v])
    h = hooks(s)
    h.bodies = {"Bad": bodies["Bad"], "One": bodies["One"], "Two": bodies["Two"]}
    assert h.owner("edges", [7, 99]) == "v2"
    assert h.owner("faces", [4]) is None and h.owner("edges", [8]) is None
    assert h.owner("faces", []) is None


# ---------------------------------------------------------------- queries and mass

def test_curvature_rules_of_entity_info():
    s = FakeSession(model__getType=lambda d, t: {1: "Circle", 2: "Sphere", 3: "BSpline"}[t],
                    model__occ__getMass=lambda d, t: 3,
                    model__getParametrizationBounds=lambda d, t: [[0], [2]],
                    model__getValue=lambda d, t, u: [u[0], 0, 0],
                    model__getCurvature=lambda d, t, u: [-4.0] if d == 2 else [0.0],
                    model__occ__getCenterOfMass=lambda d, t: [0, 0, 0],
                    model__getClosestPoint=lambda d, t, p: [[1, 0, 0], [0.5, 0.5]],
                    model__getNormal=lambda t, uv: [1, 0, 0])
    circle = K.entity_info(s, 1, 1)
    assert "radius" not in circle and "direction" not in circle
    assert K.entity_info(s, 2, 2)["radius"] == 0.25
    assert list(K.entity_info(s, 1, 3)) == ["dim", "tag", "type", "size", "ends"]


def test_between_an_edge_and_a_face_measures_from_the_plane(monkeypatch):
    s = FakeSession(model__occ__getDistance=lambda *a: [0.5, 0, 0, 0, 0, 0, 0.5])
    infos = {(1, 1): {"direction": np.array([0.0, 0.0, 1.0])},
             (2, 2): {"normal": np.array([0.0, 0.0, -1.0])},
             (1, 3): {"direction": np.array([-1.0, 0.0, 0.0])},
             (1, 4): {}}
    monkeypatch.setattr(K, "entity_info", lambda s_, d, t: infos[(d, t)])
    assert K.between(s, (1, 1), (2, 2))["angle"] == pytest.approx(90.0)
    assert K.between(s, (1, 3), (2, 2))["angle"] == pytest.approx(0.0)
    assert K.between(s, (1, 1), (1, 3))["angle"] == pytest.approx(90.0)
    d = K.between(s, (1, 4), (2, 2))
    assert list(d) == ["distance", "p1", "p2"] and d["distance"] == 0.5


def test_exact_properties_send_two_round_trips_and_return_none_on_trouble():
    s = FakeSession(model__occ__getMass=lambda d, t: 1.0 if d == 3 else 2.0,
                    model__occ__getCenterOfMass=lambda d, t: [float(t), 0, 0],
                    model__occ__getMatrixOfInertia=lambda d, t: [1, 0, 0, 0, 1, 0, 0, 0, 1],
                    model__getBoundary=lambda ents, *flags: [[2, -5], [2, 6]])
    ex = K._exact_properties(s, [1, 3])
    assert len(s.sent) == 2 and [c[1] for c in s.sent[1]] == [[2, 5], [2, 6]]
    assert ex["volume"] == 2.0 and ex["area"] == 4.0 and list(ex["centre"]) == [2, 0, 0]
    np.testing.assert_allclose(ex["inertia"], np.diag([2.0, 4.0, 4.0]))
    neg = FakeSession(model__occ__getMass=lambda d, t: -1.0,
                      model__occ__getCenterOfMass=lambda d, t: [0, 0, 0],
                      model__occ__getMatrixOfInertia=lambda d, t: [0] * 9,
                      model__getBoundary=lambda *a: [])
    assert K._exact_properties(neg, [1]) is None
    empty = FakeSession()
    assert K._exact_properties(empty, []) is None and empty.sent == []


def test_round_curves_passes_over_curves_it_cannot_measure():
    ders = {1: "fail", 2: [0.0] * 99, 3: [1.0, 0, 0] * 33}
    s = FakeSession(model__getEntities=lambda d: [[1, 1], [1, 2], [1, 3], [1, 4], [1, 5]],
                    model__getType=lambda d, t: "Line" if t == 4 else "Circle",
                    model__getParametrizationBounds=lambda d, t: [[0], [1]] if t != 5 else fail(),
                    model__getDerivative=lambda d, t, us: fail() if ders[t] == "fail" else ders[t])
    K._round_curves(s, 36)
    assert len(s.sent) == 3  # the straight derivative of curve 3 turns nothing: no settings
    assert [c[1][1] for c in s.sent[2]] == [1, 2, 3]
    nothing = FakeSession(model__getEntities=lambda d: [])
    K._round_curves(nothing, 36)
    assert len(nothing.sent) == 1


# ---------------------------------------------------------------- the build spine

class BuildSession(FakeSession):
    def __init__(self, **api):
        super().__init__(**api)
        import threading
        self.build_lock = threading.RLock()
        self.clears = 0

    def clear(self):
        self.model_key = None
        self.clears += 1


def _shape(var):
    return type("Shape", (), {"var": var})()


def test_build_maps_faces_to_the_later_body_and_falls_back_to_the_hint_size(monkeypatch):
    s = BuildSession(parser__getNumber=lambda v: {"a": [1.0, 2.0], "b": [2.0]}.get(v) or fail(),
                     model__getAdjacencies=lambda d, t: [[], [-4, 5]] if t == 1 else [[], [5, 6]])

    def fake_build(g, dim, hooks):
        hooks.bodies = {"A": _shape("a"), "B": _shape("b"), "C": _shape("c")}
        hooks.times = {0: 0.1, 2: 0.2}
        hooks.size = 0.25
        return "geo", []

    monkeypatch.setattr(K, "geometry_from_spec", fake_build)
    monkeypatch.setattr(K._gs, "body_bbox", lambda g, dim: (_ for _ in ()).throw(ValueError("x")))
    g = {"features": [{"kind": "box"}], "didari": {"on": True, "speed": 3}, "names": ["n"]}
    p = K.build(g, names=False, s=s)
    assert p.geo == "geo" and p.built == 2 and p.size == 0.25
    assert p.bodies == {"A": [1, 2], "B": [2], "C": []}
    assert p.face_body == {4: "A", 5: "B", 6: "B"}
    assert s.model_key == K.model_key(g) and g["didari"] == {"on": True, "speed": 3}


def test_build_retries_once_up_to_the_failing_feature(monkeypatch):
    s = BuildSession()
    seen = []

    def fake_build(g, dim, hooks):
        seen.append((g.get("rollback"), g["didari"], g["auto_names"], g["names"]))
        if len(seen) == 1:
            raise K.FeatureError(2, "Cut: no")
        hooks.times = {0: 0.1}
        return "geo", []

    monkeypatch.setattr(K, "geometry_from_spec", fake_build)
    monkeypatch.setattr(K._gs, "body_bbox", lambda g, dim: ([0, 0, 0], [1, 2, 3]))
    feats = [{"kind": "box"}, {"kind": "box", "suppressed": True}, {"kind": "cut"}]
    p = K.build({"features": feats}, names=False, s=s)
    assert seen == [(None, {"on": False}, False, []), (2, {"on": False}, False, [])]
    assert str(p.error) == "Cut: no" and p.error.index == 2 and p.built == 1 and p.size == 3.0
    assert s.clears == 2
    seen.clear()
    p = K.build({"features": [dict(f, suppressed=True) for f in feats[:2]] + feats[2:]},
                names=False, s=s)
    assert len(seen) == 1 and p.built == 0 and p.geo is None and p.error.index == 2


def test_display_mesh_options_rows_and_failed_faces(monkeypatch):
    options = {}
    monkeypatch.setattr(K, "_round_curves", lambda s, per_turn: options.setdefault("turn", per_turn))
    blocks = {(2, 1): [[2], [[10, 11]], [[30, 10, 20, 20, 10, 40]]],
              (1, 7): [[1], [[12]], [[30, 10, 10, 40]]], (1, 8): [[15], [[1]], [[20]]]}
    s = FakeSession(option__setNumber=lambda k, v: options.__setitem__(k, v),
                    model__mesh__clear=lambda dim_tags=(): None,
                    model__mesh__generate=lambda d: None,
                    model__mesh__getNodes=lambda: [[10, 40, 20, 30],
                                                   [0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0], []],
                    model__getEntities=lambda d=-1: [[1, 7], [1, 8]],
                    model__mesh__getElements=lambda d, t: blocks[(d, t)] if (d, t) in blocks
                    else fail())
    part = K.Part()
    for t in (1, 2):
        part.faces[t] = K.Face(t)
        part.faces[t].name = f"F{t}"
    mm = K._display_mesh(s, part, 0.01, 36)
    assert options["Mesh.MeshSizeMax"] == 0.01 and options["Mesh.MeshSizeMin"] == 0.0005
    assert options["Mesh.MinimumCurvePoints"] == 9 and options["Mesh.Algorithm"] == 6
    assert options["turn"] == 36
    assert list(mm.faces) == [1] and mm.faces[1].tolist() == [[3, 0, 2], [2, 0, 1]]
    assert mm.face_names == {1: "F1", 2: "F2"} and mm.curve_names == {} and mm.part is part
    assert list(mm.curves) == [7] and [pl.tolist() for pl in mm.curves[7]] in ([[3, 0, 1]],
                                                                              [[1, 0, 3]])
    # each entity named: Gmsh 4.8's clear of the whole model spoils STL parts
    assert s.sent[-1] == [("model.mesh.clear", [[[1, 7], [1, 8]]])]
    options.clear()
    K._display_mesh(s, part, 0.01, 8)
    assert options["Mesh.MinimumCurvePoints"] == 3
