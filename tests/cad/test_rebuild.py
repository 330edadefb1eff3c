"""Rebuilds through the session's history: a build that follows an earlier one
works only from the first feature that differs and gives the part a build from
scratch gives; the naming done next to the model in the session's server gives
the names of the naming done here, query by query."""

import copy
import json
import tempfile

import pytest

from qorvane import geometry, geostore as G, sketch
from qorvane.cad import kernel as K
from qorvane.cad import session as sess

pytestmark = pytest.mark.skipif(not sess.available() or geometry.find_gmsh() is None,
                                reason="needs the gmsh module and program")


@pytest.fixture(scope="module")
def here():
    """A session answered by a server in this process that cannot name faces:
    the hooks name them here, one batch of calls per question."""
    import gmsh
    from qorvane import _cadworker as cw

    server = cw.Server(gmsh, cw._load_api(), cw._load("cad/naming"), tempfile.mkdtemp())

    class Here:
        model_key = None
        requests = 0
        served_by = server

        def __init__(self):
            import threading
            self.build_lock = threading.RLock()

        def _ask(self, req):
            self.requests += 1
            reply = json.loads(json.dumps(server.handle(json.loads(json.dumps(req)))))
            if reply.get("ok") is not True:
                raise K.KernelError(sess._clean(reply.get("error") or "Gmsh failed"))
            return reply

        def geo(self, text, folder=None):
            reply = self._ask({"op": "geo", "text": text, "folder": folder})
            sess.Session._check(reply)
            return reply.get("log") or []

        def call(self, calls, stop=True):
            return self._ask({"op": "call", "calls": [[n, list(a)] for n, a in calls],
                              "stop": bool(stop)})["results"]

        def one(self, name, *args):
            return self.call([(name, args)])[0]

        def clear(self):
            self.model_key = None
            self._ask({"op": "clear"})

    yield Here()
    gmsh.finalize()


def F(kind, name, op="add", **params):
    return {"name": name, "uid": name, "kind": kind, "op": op, "params": params}


def rect(x, y, w, h, off=0.0):
    sk = sketch.new("XY", off)
    sketch.rectangle(sk, x, y, w, h)
    return sk


def circle(x, y, r, off=0.0):
    sk = sketch.new("XY", off)
    sketch.circle(sk, x, y, r)
    return sk


def plate_part(s, r=0.003):
    """A plate with a boss, a pocket, a round picked by name, a hole through and a
    row of two more: every step of the rebuild bench's parts."""
    g = G.empty(3)
    f = g["features"]
    f.append(F("extrude", "Plate", sketch=rect(0, 0, 0.06, 0.045), depth=0.01))
    f.append(F("extrude", "Boss", sketch=rect(0.007, 0.012, 0.018, 0.017, 0.01), depth=0.008))
    f.append(F("extrude", "Pocket", op="cut", sketch=rect(0.011, 0.016, 0.009, 0.008, 0.018),
               depth=0.004, reverse=True))
    p = K.build(g, s=s)
    f.append(F("fillet", "Round", radius=0.003,
               edges=[p.pick("edges", p.edge_named("Boss:side:L1|Boss:side:L2").tag)]))
    f.append(F("extrude", "Hole", op="cut", sketch=circle(0.037, 0.009, 0.003, 0.01),
               mode="through"))
    f.append(F("pattern_linear", "Row", source="Hole", dx=0, dy=1, dz=0, count=3,
               spacing=0.0105))
    f.append(F("extrude", "Last", op="cut", sketch=circle(0.051, 0.007, r, 0.01),
               mode="through"))
    return g


def drilled_part(s):
    g = G.empty(3)
    f = g["features"]
    f.append(F("extrude", "Pad", sketch=rect(0, 0, 0.1, 0.05), depth=0.02))
    p = K.build(g, s=s)
    f.append(F("shell", "Hollow", thickness=0.002,
               faces=[p.pick("faces", p.face_named("Pad:end").tag)]))
    p = K.build(g, s=s)
    f.append(F("chamfer", "Bevel", distance=0.003,
               edges=[p.pick("edges", p.edge_named("Pad:side:L1|Pad:start").tag)]))
    sk = sketch.new("XY", 0.002)
    sketch.add_point(sk, 0.05, 0.025)
    f.append(F("hole", "Drill", sketch=sk, size="custom", diameter=0.006, depth=0.01))
    return g


def tube_part(s):
    sk = circle(0, 0, 0.02)
    sketch.circle(sk, 0, 0, 0.0185)
    g = G.empty(3)
    f = g["features"]
    f.append(F("extrude", "Tube", sketch=sk, depth=0.05))
    p = K.build(g, s=s)
    f.append(F("fillet", "Rim", radius=0.0005,
               edges=[p.pick("edges", p.edge_named("Tube:end|Tube:side:C1").tag)]))
    f.append(F("extrude", "Slot", op="cut", sketch=circle(0.01925, 0, 0.0004, 0.05),
               depth=0.01, reverse=True))
    f.append(F("pattern_circular", "Slots", source="Slot", x=0, y=0, z=0, ax=0, ay=0, az=1,
               count=4, angle=360))
    return g


def summary(part):
    """What names decide, per face and edge, rounded far below the tolerance."""
    def r(v):
        return tuple(round(float(x), 10) for x in v)

    faces = sorted((f.name, f.type, round(f.area, 12), r(f.com),
                    tuple(r(p) for p, _ in f.samples)) for f in part.faces.values())
    return faces, sorted(e.name for e in part.edges.values())


class ops:
    """The requests a session sends inside the block, by their "op"."""

    def __init__(self, s, monkeypatch):
        self.s, self.mp, self.sent = s, monkeypatch, []

    def __enter__(self):
        real = self.s._request

        def request(req, timeout=None):
            self.sent.append(req["op"])
            return real(req, timeout)

        self.mp.setattr(self.s, "_request", request)
        return self.sent

    def __exit__(self, *exc):
        self.mp.undo()


def volume(s):
    with s.build_lock:
        return K.mass_properties(s)["volume"]


def built_afresh(g):
    """The summary of ``g`` built in a session of its own, and that session's volume."""
    scratch = sess.Session(timeout=120)
    try:
        part = K.build(g, s=scratch)
        return summary(part), volume(scratch)
    finally:
        scratch.close()


# ---------------------------------------------------------------- names

@pytest.mark.parametrize("make", [plate_part, drilled_part, tube_part])
def test_names_given_in_the_server_are_those_given_here(s, here, make):
    g = make(s)
    fresh = K.build(g, s=s)
    assert fresh.error is None
    local = K.build(copy.deepcopy(g), s=here)
    assert local.error is None
    assert summary(fresh) == summary(local)


# ---------------------------------------------------------------- the history

def test_unchanged_design_is_rebuilt_from_the_history_alone(s):
    g = plate_part(s)
    first = K.build(g, s=s)
    sent = s.requests
    again = K.build(copy.deepcopy(g), s=s)
    assert s.requests == sent
    assert summary(again) == summary(first) and again.bodies == first.bodies
    assert again.face_body == first.face_body and sorted(again.times) == sorted(first.times)


def test_a_part_changed_by_its_caller_leaves_the_next_build_alone(s):
    g = plate_part(s)
    first = K.build(g, s=s)
    expect = summary(first)
    for fc in first.faces.values():
        fc.name, fc.type = "Mine", "Mine"
    g["features"][-1]["params"]["sketch"]["entities"][-1]["r"] = 0.0025
    K.build(g, s=s)
    g["features"][-1]["params"]["sketch"]["entities"][-1]["r"] = 0.003
    assert summary(K.build(g, s=s)) == expect


def test_change_of_the_last_feature_runs_that_feature_alone(s, monkeypatch):
    g = plate_part(s)
    K.build(g, s=s)
    g["features"][-1]["params"]["sketch"]["entities"][-1]["r"] = 0.002
    with ops(s, monkeypatch) as sent:
        part = K.build(g, s=s)
    # back to the state before it, then the feature with its names and the part's
    # edges and volumes in one round trip
    assert sent == ["restore", "name"]
    fresh, fresh_volume = built_afresh(g)
    assert summary(part) == fresh
    assert volume(s) == pytest.approx(fresh_volume, rel=1e-12)


def edge_records(part):
    return {t: (e.name, e.type, tuple(e.box), e.length, tuple(e.mid), tuple(e.faces))
            for t, e in part.edges.items()}


@pytest.mark.parametrize("make", [plate_part, tube_part])
def test_the_survey_with_the_last_feature_is_what_the_part_asks_for_alone(make, monkeypatch):
    apart = sess.Session(timeout=120)
    along = sess.Session(timeout=120)
    try:
        g = make(along)
        part = K.build(copy.deepcopy(g), s=along)
        real = sess.Session.feature

        def unsurveyed(self, text, naming, folder=None):
            return real(self, text, {k: v for k, v in naming.items() if k != "survey"},
                        folder=folder)

        monkeypatch.setattr(sess.Session, "feature", unsurveyed)
        with ops(apart, monkeypatch) as sent:
            alone = K.build(copy.deepcopy(g), s=apart)
        assert "edges" in sent and "call" in sent
    finally:
        apart.close()
        along.close()
    assert part.error is None and alone.error is None
    assert edge_records(part) == edge_records(alone)
    assert part.face_body == alone.face_body and part.bodies == alone.bodies
    assert summary(part) == summary(alone)


def test_a_round_finds_its_edge_and_body_in_one_round_trip(s, monkeypatch):
    g = plate_part(s)
    scratch = sess.Session(timeout=120)
    try:
        with ops(scratch, monkeypatch) as sent:
            part = K.build(g, s=scratch)
    finally:
        scratch.close()
    named = [k for k, op in enumerate(sent) if op == "name"]
    # between the pocket and the round: the edge names, with the picked edge
    # and the faces and volume it bounds
    assert sent[named[2] + 1:named[3]] == ["edges"]
    assert summary(part) == summary(K.build(g, s=s))


def test_change_in_the_middle_starts_again_where_the_last_change_did(monkeypatch):
    # a session of its own: other tests build the same boss depths in the module's
    # session, and the states and answers its history keeps from them change what
    # these builds send
    own = sess.Session(timeout=120)
    try:
        g = plate_part(own)
        K.build(g, s=own)
        g["features"][1]["params"]["depth"] = 0.007  # the boss
        with ops(own, monkeypatch) as sent:
            K.build(g, s=own)
        # no state before the boss was kept: from a new model, keeping the state after
        # the plate
        assert sent[0] == "clear" and sent.count("name") == len(g["features"])
        g["features"][1]["params"]["depth"] = 0.006
        with ops(own, monkeypatch) as sent:
            part = K.build(g, s=own)
    finally:
        own.close()
    assert sent.count("restore") == 1 and sent.count("name") == len(g["features"]) - 1
    assert "clear" not in sent
    assert summary(part) == built_afresh(g)[0]


def test_a_shown_part_runs_a_changed_last_feature_once(s, monkeypatch):
    # radii of this test alone: no answer of another test's build is taken
    g = plate_part(s, r=0.00285)
    show = (0.004, 16)
    K.build(g, s=s, display=show)
    for r, shown in ((0.00215, show), (0.00235, None)):
        g["features"][-1]["params"]["sketch"]["entities"][-1]["r"] = r
        with ops(s, monkeypatch) as sent:
            part = K.build(g, s=s, display=shown)
        # the display mesh is made in the session's model: the build goes back to
        # the state before it instead of running the feature again
        assert sent.count("name") == 1 and "clear" not in sent
        assert (part.mesh is not None) == (shown is not None)
    fresh, fresh_volume = built_afresh(g)
    assert summary(part) == fresh
    assert volume(s) == pytest.approx(fresh_volume, rel=1e-12)


def test_a_build_that_goes_on_where_the_last_one_ended_keeps_that_state(s, monkeypatch):
    # plate_part's round picks its edge from a build that ended before the round:
    # the build of the whole part goes on from there, and a change of the round
    # then starts from the state before it
    g = plate_part(s)
    K.build(g, s=s)
    at = next(k for k, f in enumerate(g["features"]) if f["kind"] == "fillet")
    for radius in (0.0028, 0.0026):
        g["features"][at]["params"]["radius"] = radius
        with ops(s, monkeypatch) as sent:
            part = K.build(g, s=s)
        assert sent.count("name") == len(g["features"]) - at
        assert "clear" not in sent
    assert summary(part) == built_afresh(g)[0]


@pytest.mark.parametrize("meddle", ["clear", "geo", "close"])
def test_the_session_used_between_builds_is_brought_back(s, meddle):
    g = plate_part(s)
    part = K.build(g, s=s)
    expect = volume(s)
    if meddle == "clear":
        s.clear()
    elif meddle == "geo":
        s.geo('SetFactory("OpenCASCADE");\nBox(999) = {1, 1, 1, 1, 1, 1};')
    else:
        s.close()
    again = K.build(g, s=s)
    assert summary(again) == summary(part)
    assert volume(s) == pytest.approx(expect, rel=1e-12)


def test_few_kept_states_still_give_the_part(s, monkeypatch):
    monkeypatch.setattr(K._History, "KEPT", 1)
    g = plate_part(s)
    K.build(g, s=s)
    for depth in (0.007, 0.006):
        g["features"][1]["params"]["depth"] = depth
        part = K.build(g, s=s)
    assert len(K._history(s).kept) <= 1
    assert summary(part) == built_afresh(g)[0]


def test_failing_feature_after_cached_ones_keeps_the_part_before_it(s):
    g = plate_part(s)
    K.build(g, s=s)
    before = copy.deepcopy(g)
    g["features"].append(F("fillet", "Nowhere", radius=0.001,
                           edges=[{"name": "Gone|X", "box": [9] * 6}]))
    part = K.build(g, s=s)
    assert part.error is not None and part.error.index == len(g["features"]) - 1
    assert part.built == len(before["features"])
    assert s.model_key == K.model_key(g)
    assert summary(part) == summary(K.build(before, s=s))


def test_builds_without_names_follow_their_own_history(s):
    g = plate_part(s)
    named = K.build(g, s=s)
    plain = K.build(g, s=s, names=False)
    assert plain.faces == {} and plain.edges == {}
    assert plain.bodies == named.bodies and len(plain.face_body) == len(named.face_body)
    sent = s.requests
    K.build(g, s=s, names=False)
    assert s.requests - sent <= 1


# ---------------------------------------------------------------- unrepaired rounds

def test_a_round_left_inside_out_is_built_again_repaired(s, here, monkeypatch):
    g = plate_part(s)
    K.build(g, s=s)
    round_ = next(f for f in g["features"] if f["kind"] == "fillet")
    round_["params"]["radius"] = 0.0027
    real, asked = s.feature, []

    def feature(text, naming, folder=None):
        # the server's verdict on every unrepaired text: inside out
        asked.append((naming.get("word"), bool(naming.get("unfixed"))))
        faces, log = real(text, naming, folder=folder)
        return ([], log + [K._INVERTED]) if naming.get("unfixed") else (faces, log)

    monkeypatch.setattr(s, "feature", feature)
    with ops(s, monkeypatch) as sent:
        part = K.build(g, s=s)
    # the round first unrepaired, then repaired; only rounds run unrepaired (which
    # earlier features run again first depends on the states the session kept)
    rounds = [unfixed for word, unfixed in asked if word == round_["name"]]
    assert part.error is None and rounds == [True, False]
    assert not any(unfixed for word, unfixed in asked if word != round_["name"])
    # the repaired round ran on the state before the unrepaired one
    assert sent.count("restore") + sent.count("clear") >= 1
    assert summary(part) == summary(K.build(copy.deepcopy(g), s=here))
    assert volume(s) == pytest.approx(K.mass_properties(here)["volume"], rel=1e-12)


def test_unrepaired_text_in_the_server_leaves_the_repair_on(here, monkeypatch):
    server = here.served_by
    server.handle({"op": "clear"})
    naming = {"word": "Box", "tol": 1e-9, "size": 1.0, "unfixed": True}
    box = 'SetFactory("OpenCASCADE");\nBox(1) = {0, 0, 0, 1, 1, 1};\n'
    answer = server.handle({"op": "name", "text": box, "naming": naming})
    assert answer["ok"] and len(answer["faces"]) == 6
    assert server.gmsh.option.getNumber("Geometry.OCCAutoFix") == 1
    monkeypatch.setattr(server, "_inverted", lambda: True)
    server.handle({"op": "clear"})
    answer = server.handle({"op": "name", "text": box, "naming": naming})
    assert answer["faces"] == [] and answer["log"][-1] == K._INVERTED
    assert server.gmsh.option.getNumber("Geometry.OCCAutoFix") == 1


def test_a_server_that_keeps_no_states_still_rebuilds_right(tmp_path, monkeypatch):
    # the server as on a system without fork: one process, no kept states
    script = tmp_path / "plain_server.py"
    script.write_text(
        "import importlib.util, sys\n"
        f"spec = importlib.util.spec_from_file_location('w', {sess.SERVER!r})\n"
        "w = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(w)\n"
        "w._forks = lambda: False\n"
        "w.main()\n")
    monkeypatch.setattr(sess, "SERVER", str(script))
    plain = sess.Session(timeout=120)
    try:
        g = plate_part(plain)
        first = K.build(g, s=plain)
        with pytest.raises(K.KernelError, match="keeps no states"):
            plain.snapshot()
        g["features"][-1]["params"]["sketch"]["entities"][-1]["r"] = 0.002
        part = K.build(g, s=plain)
        assert not K._history(plain).kept and not K._history(plain).keeps
        monkeypatch.undo()
        assert summary(part) == built_afresh(g)[0]
        assert summary(first) != summary(part)
    finally:
        plain.close()
