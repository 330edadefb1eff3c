"""The multibody dynamics run: bodies from mesh pieces, the scene set-up, the record."""

import numpy as np
import pytest

from qorvane import geometry, geostore
from qorvane.gui import runner as R
from qorvane.gui.project import new_project
from qorvane.model import Mesh
from qorvane.units import UnitSystem

SIMPLEX = ("QorDyn needs linear tetrahedra (tet4) or triangles (tri3): choose them in the "
           "Mesh step")


def F(name, kind, op="add", **params):
    return {"name": name, "kind": kind, "op": op, "params": params}


def built(features, dim=2):
    p = new_project("dynamics", dim)
    p["geometry"]["features"] = list(features)
    return p


# --- bodies and pieces --------------------------------------------------------------------

def test_dynamics_bodies_of_a_built_geometry():
    feats = [F("A", "box", x=0, y=0, z=0, dx=1, dy=1, dz=1),
             F("hole", "cylinder", op="cut", x=0, y=0, z=0, r=0.1, h=1),
             dict(F("S", "sphere", xc=0, yc=0, zc=0, r=1), suppressed=True),
             {"name": "N", "kind": "box", "params": {"x": 0, "y": 0, "z": 0, "dx": 2, "dy": 1,
                                                     "dz": 1}},
             F("", "box", op="new", x=0, y=0, z=0, dx=1, dy=1, dz=1),
             F("f", "fillet", r=0.1),
             F("bad", "box", x=0),
             F("last", "sphere", xc=0, yc=0, zc=0, r=0.5)]
    out = R.dynamics_bodies(built(feats, 3))
    assert [name for name, _, _ in out] == ["A", "N", "box", "bad", "last"]
    assert np.allclose(out[0][1], [0, 0, 0]) and np.allclose(out[1][2], [2, 1, 1])
    assert out[3][1:] == (None, None)


@pytest.mark.parametrize("source", ["file", "simple", None])
def test_a_geometry_not_built_is_one_body(source):
    p = built([F("A", "box", x=0, y=0, z=0, dx=1, dy=1, dz=1)], 3)
    if source is None:
        del p["geometry"]["source"]
    else:
        p["geometry"]["source"] = source
    assert R.dynamics_bodies(p) == [("body 1", None, None)]


_NO_BODY = {"hole", "pattern_linear", "pattern_circular", "mirror", "fillet", "chamfer", "shell",
            "plane", "axis", "draft", "thread", "combine", "split", "move"}


@pytest.mark.parametrize("kind", sorted(set(geostore.KINDS_2D) | set(geostore.KINDS_3D)))
def test_each_kind_that_makes_a_shape_is_a_body(kind):
    out = R.dynamics_bodies(built([F("X", kind)], 3))
    assert [name for name, _, _ in out] == ([] if kind in _NO_BODY else ["X"])


def test_only_cuts_give_no_bodies():
    assert R.dynamics_bodies(built([F("c", "disk", op="cut", xc=0, yc=0, r=1)])) == []


@pytest.mark.parametrize("cells, n, pieces", [
    ([], 3, []),
    ([[0, 1, 2], [2, 3, 4]], 5, [0, 0]),
    ([[3, 4], [0, 1]], 5, [1, 0]),
    ([[5, 6], [7, 6]], 8, [0, 0]),
    ([[0], [1], [0, 2]], 3, [0, 1, 0]),
    ([[0, 1], [2, 3], [1, 2], [4, 5]], 6, [0, 0, 0, 1]),
])
def test_mesh_components(cells, n, pieces):
    got = R.mesh_components(cells, n)
    assert got.dtype == np.int64 and got.tolist() == pieces


def test_an_index_beyond_the_nodes_fails():
    with pytest.raises(IndexError):
        R.mesh_components([[0, 5]], 3)


# --- the run on small hand-made meshes ----------------------------------------------------

def squares(offsets, size=0.1, n=2, stray=False):
    """Separate triangulated squares side by side along x (lower-left corners at offsets),
    optionally with one node used by no cell at the end."""
    pts, tris = [], []
    for ox in offsets:
        base = len(pts)
        for j in range(n + 1):
            for i in range(n + 1):
                pts.append([ox + size * i / n, size * j / n])
        for j in range(n):
            for i in range(n):
                a = base + j * (n + 1) + i
                tris += [[a, a + 1, a + n + 2], [a, a + n + 2, a + n + 1]]
    if stray:
        pts.append([5.0, 5.0])
    left = [k for k, q in enumerate(pts) if abs(q[0] - offsets[0]) < 1e-12]
    return Mesh.from_arrays(np.array(pts), np.array(tris), "tri3",
                            node_sets={"left": left})


def quiet(p, duration=2e-4, frames=5):
    p["solver"].update(dyn_duration=duration, dyn_frames=frames, dyn_ground=False)
    return p


def run(p, mesh, stop=None):
    log = []
    res = R._solve_dynamics(p, mesh, lambda k, d: log.append((k, d)), stop or R._no_stop,
                            UnitSystem())
    return res, log


def test_pieces_are_named_after_their_shapes():
    feats = [F("first", "rectangle", x=0, y=0, width=0.1, height=0.1),
             F("second", "rectangle", x=0.2, y=0, width=0.1, height=0.1),
             F("again", "rectangle", x=0, y=0, width=0.1, height=0.1)]
    mesh = squares([0.0, 0.2, 0.4])
    res, log = run(quiet(built([feats[0], feats[2], F("x", "disk", xc=0.45, yc=0.05, r=1)] +
                               [feats[1]])), mesh)
    # the disk's box holds the second and third squares: the lower-numbered piece takes it,
    # before "second", which comes later in feature order; the third square stays unnamed
    assert res["values"]["bodies"] == ["first", "x", "body 3"]
    assert log[0] == ("log", "QorDyn: 3 bodies (%s), 27 nodes, 24 elements." %
                      ", ".join(res["values"]["bodies"]))


def test_default_names_keep_their_piece_numbers():
    feats = [F("a", "rectangle", x=0, y=0, width=0.1, height=0.1),
             F("c", "rectangle", x=0.4, y=0, width=0.1, height=0.1)]
    res, _ = run(quiet(built(feats)), squares([0.0, 0.2, 0.4]))
    assert res["values"]["bodies"] == ["a", "body 2", "c"]
    assert list(res["values"]["peak_stress"]) == ["a", "body 2", "c"]


def test_per_body_velocity_spin_material_and_held_nodes(monkeypatch):
    from qorvane import qordyn
    added = []
    real = qordyn.Scene.add_mesh

    def spy(self, name, nodes, cells, material, **kw):
        added.append((name, material, kw))
        return real(self, name, nodes, cells, material, **kw)
    monkeypatch.setattr(qordyn.Scene, "add_mesh", spy)
    p = quiet(built([F("a", "rectangle", x=0, y=0, width=0.1, height=0.1)]))
    p["dyn_bodies"] = {"a": {"vx": 2.0, "vz": 7.0, "spin": 3.0, "material": "no such metal"},
                       "body 2": {"spin": "", "material": "Aluminium alloy 6061-T6"}}
    p["bcs"] = {"left": {"type": "fixed"}, "missing": {"type": "fixed"}}
    run(p, squares([0.0, 0.2]))
    (n1, m1, k1), (n2, m2, k2) = added
    assert (n1, k1["velocity"], k1["spin"]) == ("a", [2.0, 0.0], 3.0)
    assert m1 is p["material"] and k1["fixed"].tolist() == [0, 3, 6]
    assert (n2, k2["spin"], k2["fixed"]) == ("body 2", None, None)
    assert m2["name"] == "Aluminium alloy 6061-T6"


@pytest.fixture
def scenes(monkeypatch):
    """The QorDyn scenes the runs make, in order."""
    from qorvane import qordyn
    made = []
    real_run = qordyn.Scene.run

    def spy(self, *a, **k):
        made.append(self)
        return real_run(self, *a, **k)
    monkeypatch.setattr(qordyn.Scene, "run", spy)
    return made


def test_scene_settings_from_the_project(scenes):
    p = quiet(built([]))
    p["solver"].update(dyn_friction=0, dyn_damping="", dyn_ground=True, dyn_ground_level=-1)
    p["thickness"] = 0.25
    run(p, squares([0.0]))
    s = scenes[-1]
    assert (s.friction, s.ground_friction, s.damping, s.thickness) == (0.0, 0.0, 0.0, 0.25)
    assert s.ground_on and s.ground_level == -1.0 and not np.any(s.g)
    del p["solver"]["dyn_friction"]
    p["solver"]["dyn_ground"] = False
    p["body"].update(gravity_on=True)
    del p["body"]["gravity"]
    run(p, squares([0.0]))
    s = scenes[-1]
    assert s.friction == 0.3 and not s.ground_on and s.g.tolist() == [0.0, -9.81]


@pytest.mark.parametrize("form", [list, np.array])
def test_gravity_a_2d_scene_has_no_direction_for_is_refused(form):
    # the scene kept x and y: the bodies floated (a script's array went unread so)
    p = quiet(built([]))
    p["body"].update(gravity_on=True, gravity=form([0.0, 0.0, -9.81]))
    assert R.setup_problems(p) == [GRAVITY_Z]
    with pytest.raises(ValueError) as e:
        run(p, squares([0.0]))
    assert str(e.value) == GRAVITY_Z


GRAVITY_Z = ("Gravity z: a 2D study has no direction for the value -9.81. Give 0, or make the "
             "study 3D (in the window, enter Gravity again).")


@pytest.mark.parametrize("g, read", [(["", -9.81, 0.0], [0.0, -9.81]),
                                     (np.array([0, -9.81, 0]), [0.0, -9.81]),
                                     (["abc", -9.81, 0.0], "Gravity x: 'abc' is not a number")])
def test_gravity_read_as_the_other_analyses_read_it(scenes, g, read):
    # a blank component ended the run in "could not convert string to float: ''"
    p = quiet(built([]))
    p["body"].update(gravity_on=True, gravity=g)
    if isinstance(read, str):
        with pytest.raises(ValueError) as e:
            run(p, squares([0.0]))
        assert str(e.value) == read
    else:
        run(p, squares([0.0]))
        assert scenes[-1].g.tolist() == read



    p = quiet(built([]), duration=5e-4, frames=4)
    p["dyn_bodies"] = {"body 1": {"vx": 1.0}}
    mesh = squares([0.0], stray=True)
    res, log = run(p, mesh)
    assert list(res) == ["fields", "displacement", "default", "summary", "modes", "values",
                         "frames"]
    fr = res["frames"]
    n_frames = len(fr["t"])
    assert fr["u"].shape == (n_frames, 10, 2) and fr["vm"].shape == (n_frames, 10)
    assert fr["t"][0] == 0.0 and fr["t"][-1] == pytest.approx(5e-4) and fr["true_scale"]
    assert not np.any(fr["u"][:, 9]) and not np.any(fr["vm"][:, 9])
    assert np.allclose(fr["u"][-1, :9, 0], 5e-4, rtol=1e-3)
    assert res["default"] == "von_mises_peak" and list(res["fields"]) == [
        "von_mises", "von_mises_peak", "displacement"]
    assert np.allclose(res["fields"]["displacement"]["values"][:9], 5e-4, rtol=1e-3)
    assert res["summary"].split("\n")[0].startswith("QorDyn: explicit dynamics")
    progress = [d for k, d in log if k == "progress"]
    assert progress and progress[-1] > 0.98 and len(progress) <= 50
    assert all(b - a >= 0.02 for a, b in zip(progress, progress[1:]))
    assert log[1][1].startswith("Time step ") and log[1][1].endswith(" steps.")
    assert set(res["values"]) == {"bodies", "peak_stress", "steps", "dt", "kinetic",
                                  "strain_energy"}
    assert len(res["values"]["kinetic"]) == n_frames


def test_a_stopped_run_keeps_the_frames_so_far():
    answers = iter([False, True])
    res, _ = run(quiet(built([]), duration=1e-3, frames=10), squares([0.0]),
                 stop=lambda: next(answers))
    assert len(res["frames"]["t"]) == 3 and res["stopped"] is True
    assert res["values"]["steps"] < 1000 * res["frames"]["t"][-1] / res["values"]["dt"] + 1
    # the summary the Results step shows said nothing of the stop: only the status line did
    reached = UnitSystem().fmt(float(res["frames"]["t"][-1]), "time")
    assert res["summary"].split("\n")[1] == (
        "Stopped by the user at t = %s of 0.001 s: the results are those of that moment."
        % reached)
    full, _ = run(quiet(built([]), duration=1e-3, frames=10), squares([0.0]))
    assert "Stopped" not in full["summary"] and "stopped" not in full


@pytest.mark.parametrize("element", ["quad4", "tri6"])
def test_non_simplex_meshes_are_refused_before_any_message(element):
    mesh = Mesh.rectangle(0.1, 0.1, 2, 2, element)
    log = []
    with pytest.raises(ValueError, match="^" + SIMPLEX.replace("(", r"\(").replace(")", r"\)")):
        R._solve_dynamics(quiet(built([])), mesh, lambda k, d: log.append(d), R._no_stop,
                          UnitSystem())
    assert log == []


# --- a built box in free fall --------------------------------------------------------------

@pytest.mark.skipif(geometry.find_gmsh() is None and not geometry.gmsh_api_available(),
                    reason="needs Gmsh")
def test_built_box_falls_freely(tmp_path):
    p = built([F("cube", "box", x=0, y=0, z=0, dx=0.1, dy=0.1, dz=0.1)], 3)
    p["mesh"].update(element="tet4", size=0.0173)
    p["material"].update(E=2e9)  # a soft solid takes long steps: about 2300 of them
    p["solver"].update(dyn_duration=0.01, dyn_frames=10, dyn_ground=False, dyn_damping=0.0)
    p["body"].update(gravity_on=True, gravity=[0.0, 0.0, -9.81])
    mesh, spec = R.build_mesh(p, str(tmp_path))
    res = R.solve(p, spec)
    uz = res["displacement"][:, 2]
    assert np.allclose(uz, -9.81 * 0.01 ** 2 / 2, rtol=1e-3)
    assert np.allclose(res["displacement"][:, :2], 0.0, atol=1e-9)
    assert res["fields"]["von_mises"]["values"].max() < 1.0  # Pa: no strain in free fall
    assert res["frames"]["t"][0] == 0.0 and res["frames"]["t"][-1] == pytest.approx(0.01)
    assert res["values"]["bodies"] == ["cube"]
    assert (res["analysis"], res["dim"]) == ("dynamics", 3)
