"""Names of faces and edges where a later feature splits a face, where two edges
join the same faces, of holes drilled from a plane far from a thin part, and of
a shell's walls; and random plates whose every face and edge has a name of its own."""

import collections
import math
import re

import numpy as np
import pytest

from qorvane import geometry, geostore as G, sketch
from qorvane.cad import kernel as K
from qorvane.cad import session as sess
from tests.cad.test_kernel import F

pytestmark = pytest.mark.skipif(not sess.available() or geometry.find_gmsh() is None,
                                reason="needs the gmsh module and program")

NUMBERED = re.compile(r":(plane|cyl|cone|sphere|torus|face)\d+$")


def rect(w, h, x=0.0, y=0.0, offset=0.0):
    sk = sketch.new("XY", offset)
    sketch.rectangle(sk, x, y, w, h)
    return sk


def design(*feats, t=None):
    g = G.empty(3)
    g["features"] = list(feats)
    if t is not None:
        g["parameters"] = [{"name": "t", "expr": f"{t * 1000:g} mm"}]
    return g


def shared(table):
    """The names more than one entity holds."""
    return {n: c for n, c in collections.Counter(x.name for x in table.values()).items() if c > 1}


def plate(w=0.1, h=0.06):
    f = F("extrude", "Plate", sketch=rect(w, h), depth=0.01)
    f["expr"] = {"depth": "t"}
    return f


def notch():
    f = F("extrude", "Notch", op="cut", sketch=rect(0.02, 0.01, 0.04, 0.0), mode="through")
    f["expr"] = {"sketch.offset": "t"}
    return f


def volume(s):
    return K.mass_properties(s)["volume"]


# ---------------------------------------------------------------- a face split in two

@pytest.mark.parametrize("t", [0.008, 0.01, 0.014])
def test_a_notch_through_the_front_gives_each_piece_of_the_front_a_name_of_its_own(s, t):
    p = K.build(design(plate(), notch(), t=t), s=s)
    assert p.error is None
    assert shared(p.faces) == {} and shared(p.edges) == {}
    left, right = p.face_named("Plate:side:L1#1"), p.face_named("Plate:side:L1#2")
    # by place along the front: the piece at x 0-40 first, then the one at 60-100
    assert left.box[[0, 3]] == pytest.approx([0.0, 0.04], abs=1e-6)
    assert right.box[[0, 3]] == pytest.approx([0.06, 0.1], abs=1e-6)
    assert left.area == pytest.approx(0.04 * t, rel=1e-9)
    assert p.pieces("Plate:side:L1") == sorted(p.pieces("Plate:side:L1"))
    assert sorted(p.pieces("Plate:side:L1")) == ["Plate:side:L1#1", "Plate:side:L1#2"]
    # the faces no feature split keep their names
    assert {"Plate:side:L2", "Plate:side:L3", "Plate:side:L4", "Plate:end",
            "Plate:start"} <= {f.name for f in p.faces.values()}
    top = p.edge_named("Plate:end|Plate:side:L1#2")
    assert top.mid == pytest.approx([0.08, 0.0, t], abs=1e-9)


def test_filleting_both_pieces_of_a_split_edge_names_two_rounds(s):
    g = design(plate(), notch(), t=0.01)
    p = K.build(g, s=s)
    picks = [p.pick("edges", p.edge_named(f"Plate:end|Plate:side:L1#{k}").tag) for k in (1, 2)]
    g["features"].append(F("fillet", "Round", radius=0.002, edges=picks))
    p = K.build(g, s=s)
    assert p.error is None and shared(p.faces) == {} and shared(p.edges) == {}
    rounds = sorted(f.name for f in p.faces.values() if ":round:" in f.name)
    assert rounds == ["Round:round:Plate:end|Plate:side:L1#1",
                      "Round:round:Plate:end|Plate:side:L1#2"]
    assert p.face_named(rounds[1]).box[0] == pytest.approx(0.06, abs=1e-6)
    assert p.repicked == []


def test_a_pick_made_before_the_split_means_both_pieces_and_says_so(s):
    g = design(plate(), t=0.01)
    p = K.build(g, s=s)
    whole = p.pick("edges", p.edge_named("Plate:end|Plate:side:L1").tag)
    front = p.pick("faces", p.face_named("Plate:side:L1").tag)
    g["features"] += [notch(), F("fillet", "Round", radius=0.002, edges=[whole])]
    p = K.build(g, s=s)
    assert p.error is None
    removed = 0.002 ** 2 * (1 - math.pi / 4) * 0.08
    assert volume(s) == pytest.approx(0.1 * 0.06 * 0.01 - 0.02 * 0.01 * 0.01 - removed,
                                      rel=1e-9)
    assert p.repicked == [{"feature": "Round", "what": "edges", "entry": 1,
                           "pick": "Plate:end|Plate:side:L1",
                           "now": ["Plate:end|Plate:side:L1#1", "Plate:end|Plate:side:L1#2"]}]
    # a face picked whole, then split, is opened whole by a shell
    g["features"][-1] = F("shell", "Hollow", thickness=0.002, faces=[front])
    p = K.build(g, s=s)
    assert p.error is None
    assert [r["now"] for r in p.repicked] == [["Plate:side:L1#1", "Plate:side:L1#2"]]


def test_a_pick_of_one_piece_stored_under_the_shared_name_keeps_meaning_that_piece(s):
    # a file saved while both pieces were called Plate:side:L1|Plate:end: its box
    # and point say which piece the pick was
    g = design(plate(), notch(), t=0.01)
    p = K.build(g, s=s)
    pick = p.pick("edges", p.edge_named("Plate:end|Plate:side:L1#2").tag)
    pick["name"] = "Plate:end|Plate:side:L1"
    g["features"].append(F("fillet", "Round", radius=0.002, edges=[pick]))
    p = K.build(g, s=s)
    assert p.error is None
    assert [r["now"] for r in p.repicked] == [["Plate:end|Plate:side:L1#2"]]
    assert sorted(f.name for f in p.faces.values() if ":round:" in f.name) == [
        "Round:round:Plate:end|Plate:side:L1#2"]


# ---------------------------------------------------------------- edges that join the same faces

@pytest.mark.parametrize("pocket_first", [False, True])
def test_edges_where_a_boss_side_meets_a_pocket_wall_have_names_of_their_own(s, pocket_first):
    # the boss's right side and the pocket's left wall lie on the middle line x = 50 mm:
    # the plate's top meets the boss (or pocket) there on both sides of the pocket
    base = F("extrude", "Plate", sketch=rect(0.1, 0.08), depth=0.01)
    boss = F("extrude", "Boss", sketch=rect(0.04, 0.02, 0.01, 0.01, offset=0.01), depth=0.01)
    pocket = F("extrude", "Pocket", op="cut", sketch=rect(0.03, 0.01, 0.05, 0.015, offset=0.01),
               depth=0.004, reverse=True)
    g = design(base, *([pocket, boss] if pocket_first else [boss, pocket]))
    p = K.build(g, s=s)
    assert p.error is None and shared(p.faces) == {} and shared(p.edges) == {}
    pair = sorted(e.name for e in p.edges.values() if e.name.endswith(("|#1", "|#2")))
    assert len(pair) == 2 and pair[0][:-3] == pair[1][:-3]
    first, second = (p.edge_named(n) for n in pair)
    assert first.mid[1] < 0.015 < 0.025 < second.mid[1]
    g["features"].append(F("fillet", "Round", radius=0.001,
                           edges=[p.pick("edges", first.tag), p.pick("edges", second.tag)]))
    p = K.build(g, s=s)
    assert p.error is None and shared(p.faces) == {}
    assert sorted(f.name for f in p.faces.values() if ":round:" in f.name) == [
        "Round:round:" + n for n in pair]


# ---------------------------------------------------------------- a hole's plane far above a thin part

@pytest.mark.parametrize("above", [0.03, 0.045, 0.06])
def test_holes_drilled_through_all_from_a_far_plane_keep_their_wall_names(s, above):
    sk = sketch.new("XY", above)
    for x in (0.015, 0.05, 0.085):
        sketch.add_point(sk, x, 0.04)
    g = design(F("extrude", "Plate", sketch=rect(0.1, 0.08), depth=0.004),
               F("extrude", "Boss", sketch=rect(0.03, 0.03, 0.035, 0.025, offset=0.004),
                 depth=0.02),
               F("hole", "Drill", sketch=sk, size="custom", diameter=0.006, end="through"))
    g["parameters"] = [{"name": "w", "expr": "100 mm"}, {"name": "t", "expr": "4 mm"}]
    g["features"][0]["expr"] = {"depth": "t"}
    g["features"][1]["expr"] = {"sketch.offset": "t"}
    for w, t in ((0.1, 0.004), (0.12, 0.004), (0.1, 0.006), (0.12, 0.003)):
        g["parameters"] = [{"name": "t", "expr": f"{t * 1000:g} mm"}]
        g["features"][0]["params"]["sketch"] = rect(w, 0.08)
        sk["entities"][-1]["x"] = w - 0.015
        p = K.build(g, s=s)
        assert p.error is None
        drilled = sorted(f.name for f in p.faces.values() if f.name.startswith("Drill:"))
        assert drilled == ["Drill:hole1:wall", "Drill:hole2:wall", "Drill:hole3:wall"]
        wall = p.face_named("Drill:hole3:wall")
        assert wall.com[0] == pytest.approx(w - 0.015, abs=1e-6)
        assert wall.area == pytest.approx(math.pi * 0.006 * t, rel=1e-6)


# ---------------------------------------------------------------- shells

def _shell(s, feats, thickness=0.001):
    """The part of ``feats`` with the plate's bottom left open by a shell, and the
    names of the faces, edges and corners of the part before it."""
    p = K.build(design(*feats), s=s)
    before = {f.name for f in p.faces.values()} | {e.name for e in p.edges.values()}
    start = p.pick("faces", p.face_named("Plate:start").tag)
    g = design(*feats, F("shell", "Hollow", thickness=thickness, faces=[start]))
    return K.build(g, s=s), before


def _walls_named_after_what_they_offset(p, before):
    names = [f.name for f in p.faces.values()]
    assert len(set(names)) == len(names) and not [n for n in names if NUMBERED.search(n)]
    for n in names:
        if n.startswith("Hollow:wall:"):
            # a face's name, an edge's, or a corner's (the faces meeting there)
            words = n[len("Hollow:wall:"):]
            assert words in before or set(words.split("|")) <= before, n
    assert names.count("Hollow:wall:Plate:end") == 1
    assert {f"Hollow:wall:Plate:side:L{k}" for k in range(1, 5)} <= {
        K.naming.root_name(n) for n in names}


def _boss_over_pocket(w, t):
    base = F("extrude", "Plate", sketch=rect(w, 0.08), depth=t)
    boss = F("extrude", "Boss", sketch=rect(0.04, 0.02, 0.01, 0.01, offset=t), depth=0.01)
    pocket = F("extrude", "Pocket", op="cut", sketch=rect(0.03, 0.02, 0.05, 0.01, offset=t),
               depth=0.004, reverse=True)
    return [base, boss, pocket]


@pytest.mark.parametrize("w, t", [(0.1, 0.01), (0.12, 0.01), (0.1, 0.006), (0.12, 0.014)])
def test_a_shell_of_a_plate_where_a_boss_side_continues_a_pocket_wall(s, w, t):
    # OpenCASCADE's offset fails where the two faces lie in one plane: refused with
    # "it must be thicker everywhere" at every size
    p, before = _shell(s, _boss_over_pocket(w, t))
    assert p.error is None
    _walls_named_after_what_they_offset(p, before)


def test_a_shell_made_another_way_is_the_shell_asked_for(s):
    # walls of 1 mm are made on the merged solid: their volume lies on the line through
    # those of 1.05 and 1.1 mm, which OpenCASCADE makes at once
    vols = []
    for th in (0.001, 0.00105, 0.0011):
        p, _ = _shell(s, _boss_over_pocket(0.1, 0.01), th)
        assert p.error is None
        vols.append(volume(s))
    assert vols[0] == pytest.approx(2 * vols[1] - vols[2], rel=2e-3)


def test_a_shell_that_opencascade_cannot_offset_says_so(s):
    base = F("extrude", "Plate", sketch=rect(0.1, 0.08), depth=0.01)
    boss = F("extrude", "Boss", sketch=rect(0.04, 0.02, 0.01, 0.01, offset=0.01), depth=0.01)
    p, _ = _shell(s, [base, boss], 0.0009)
    assert p.error.index == 2
    assert str(p.error) == (
        "shell 'Hollow': OpenCASCADE could not offset the part's faces by 0.9 mm to make walls "
        "of 0.9 mm (its offset fails on some parts at some thicknesses, and where faces that "
        "meet lie in one plane); try another thickness, or make them thinner where the part is "
        "thin or an edge is rounded by less")
    assert K.build(design(base, boss), s=s).error is None


def _thin(kind):
    base = F("extrude", "Plate", sketch=rect(0.08, 0.06), depth=0.004)
    if kind == "plain":
        return [base]
    if kind == "notch":
        return [base, F("extrude", "Notch", op="cut", sketch=rect(0.02, 0.01, 0.04, 0.0,
                                                                 offset=0.004), mode="through")]
    if kind == "boss":
        return [base, F("extrude", "Boss", sketch=rect(0.03, 0.02, 0.02, 0.02, offset=0.004),
                        depth=0.01)]
    if kind == "pocket":
        return [base, F("extrude", "Pocket", op="cut", sketch=rect(0.03, 0.02, 0.02, 0.02,
                                                                  offset=0.004),
                        depth=0.002, reverse=True)]
    sk = sketch.new("XY", 0.004)
    sketch.add_point(sk, 0.05, 0.03)
    return [base, F("hole", "Drill", sketch=sk, size="custom", diameter=0.006, end="through")]


@pytest.mark.parametrize("kind", ["plain", "notch", "boss", "pocket", "hole"])
def test_the_walls_of_a_shell_of_a_thin_plate_are_named_after_what_they_offset(s, kind):
    # two faces Hollow:wall:Plate:side:L1 (a point of the side's sample moved onto the
    # crease with the inner top), rounds and corners numbered Hollow:face1 ... Hollow:face8
    p, before = _shell(s, _thin(kind))
    assert p.error is None
    _walls_named_after_what_they_offset(p, before)
    if kind == "plain":
        assert volume(s) == pytest.approx(0.08 * 0.06 * 0.004 - 0.078 * 0.058 * 0.003, rel=1e-9)


# ---------------------------------------------------------------- random plates

def _on_or_off(rng, line, size, lo, hi):
    """A rectangle's start and size along one axis: one of its sides on the
    plate's middle line ``line`` (either side), or anywhere in lo..hi."""
    k = rng.integers(3)
    if k == 0:
        return line - size, size
    if k == 1:
        return line, size
    return float(np.round(rng.uniform(lo, hi - size), 3)), size


def _random_plate(rng):
    """Features of a plate 100 (a parameter w) x 80 x t mm: bosses and pockets on and
    off the middle lines, side by side, a notch through the front edge (which splits
    the front, its edges and the plate's top), a hole through all; all within
    x < 90 mm, so that a change of w or t changes no face's neighbours."""
    feats = [F("extrude", "Plate", sketch=rect(0.1, 0.08), depth=0.01)]
    feats[0]["expr"] = {"depth": "t"}
    placed = []
    for j in range(int(rng.integers(1, 4))):
        op = ["add", "cut"][int(rng.integers(2))]
        w = float(np.round(rng.uniform(0.01, 0.03), 3))
        h = float(np.round(rng.uniform(0.01, 0.025), 3))
        x, _ = _on_or_off(rng, 0.05, w, 0.005, 0.088)
        y, _ = _on_or_off(rng, 0.04, h, 0.015, 0.075)
        # side by side (touching on a middle line, say), not one over another
        if any(x < a + c - 1e-9 and a < x + w - 1e-9 and y < b + d - 1e-9 and b < y + h - 1e-9
               for a, b, c, d in placed):
            continue
        placed.append((x, y, w, h))
        name = f"{'Boss' if op == 'add' else 'Pocket'}{j + 1}"
        f = F("extrude", name, op=op, sketch=rect(w, h, x, y), reverse=op == "cut",
              depth=0.006 if op == "add" else 0.003)
        f["expr"] = {"sketch.offset": "t"}
        feats.append(f)
    if rng.random() < 0.7:
        x = float(np.round(rng.uniform(0.02, 0.06), 3))
        feats.append(notch())
        feats[-1]["params"]["sketch"] = rect(float(np.round(rng.uniform(0.008, 0.02), 3)),
                                             0.01, x, 0.0)
    if rng.random() < 0.5:
        sk = sketch.new("XY", 0.04)
        sketch.add_point(sk, float(np.round(rng.uniform(0.01, 0.085), 3)), 0.07)
        feats.append(F("hole", "Drill", sketch=sk, size="custom", diameter=0.004,
                       end="through"))
    return feats


def test_random_plates_give_every_face_and_edge_a_name_of_its_own_at_every_size(s):
    rng = np.random.default_rng(155)
    problems = []
    for n in range(12):
        feats = _random_plate(rng)
        seen = None
        for w, t in ((0.1, 0.01), (0.12, 0.006)):
            g = design(*feats, t=t)
            g["features"][0]["params"]["sketch"] = rect(w, 0.08)
            p = K.build(g, s=s)
            where = f"plate {n} at w = {w * 1000:g} mm, t = {t * 1000:g} mm"
            if p.error is not None:
                problems.append(f"{where}: {p.error}")
                continue
            for what, table in (("faces", p.faces), ("edges", p.edges)):
                if shared(table):
                    problems.append(f"{where}: shared {what} {shared(table)}")
            numbered = [f.name for f in p.faces.values() if NUMBERED.search(f.name)]
            if numbered:
                problems.append(f"{where}: numbered {numbered}")
            names = {f.name: f.type for f in p.faces.values()}
            if seen is not None and names != seen:
                problems.append(f"{where}: names {sorted(set(names) ^ set(seen))} come and go")
            seen = names
    assert problems == []


def test_a_rebuild_goes_past_a_way_of_the_shell_refused_before_without_the_session(s):
    # the merged solid's shell follows a refusal of the first way: a rebuild that
    # sent that way again brought the session back to the state before it each time
    feats = _boss_over_pocket(0.1, 0.01)
    start = K.build(design(*feats), s=s)
    g = design(*feats, F("shell", "Hollow", thickness=0.001,
                         faces=[start.pick("faces", start.face_named("Plate:start").tag)]))
    first = K.build(g, s=s)
    assert first.error is None
    asked = s.requests
    again = K.build(g, s=s)
    assert again.error is None and s.requests == asked
    assert sorted(f.name for f in again.faces.values()) == sorted(
        f.name for f in first.faces.values())
