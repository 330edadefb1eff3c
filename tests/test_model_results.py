"""Result classes of qorvane.model built from solver dictionaries, and their VTK files."""

import decimal
import fractions
import math

import meshio
import numpy as np
import pytest

from qorvane import model
from qorvane.model import (BucklingResult, DofDict, IncrementalResult, Mesh, ModalResult,
                           StaticResult, ThermalResult, TransientResult, _bytes, _dof_list)

from .test_core_gmsh import MIXED


def read(path):
    return meshio.read(str(path))


def flat(a):
    # meshio gives scalar fields as (n, 1) and cell fields per cell block
    return np.concatenate([np.ravel(b) for b in a]) if isinstance(a, list) else np.ravel(a)


def static_dict(mesh, u=None, stress=None, vm=None, reactions=None):
    n, dim = mesh.n_nodes, mesh.dim
    rng = np.random.default_rng(1)
    return {
        "u": _bytes(rng.normal(size=(n, dim)) if u is None else u),
        "reactions": _bytes(np.arange(n * dim, dtype=float).reshape(n, dim)
                            if reactions is None else reactions),
        "stress": _bytes(rng.normal(size=(n, 6)) if stress is None else stress),
        "von_mises": _bytes(np.abs(rng.normal(size=n)) if vm is None else vm),
        "iterations": 3, "residual": 1e-13, "converged": True,
    }


# --- Mesh.write_vtk ------------------------------------------------------------------------

def test_write_mesh_alone(tmp_path, rect):
    for i, pd in enumerate((None, {})):
        path = tmp_path / f"m{i}.vtk"
        assert rect.write_vtk(path, point_data=pd) is None
        r = read(path)
        assert len(r.points) == 6 and not r.point_data and not r.cell_data


def test_write_vtk_packing(tmp_path, rect):
    n = rect.n_nodes
    u2 = np.arange(2 * n, dtype=float).reshape(n, 2)
    s6 = np.arange(6 * n, dtype=float).reshape(n, 6)
    fields = {"p": list(range(n)), "u": u2, "v": np.ones((n, 3)), "stress": s6,
              "t": np.ones((n, 1)), "q": np.ones((n, 4))}
    path = tmp_path / "f.vtk"
    rect.write_vtk(str(path), point_data=fields, cell_data={"c": [1.0, 2.0]})
    r = read(path)
    assert list(r.point_data) == ["p", "u", "v", "stress_xx", "stress_yy", "stress_zz",
                                  "stress_yz", "stress_xz", "stress_xy", "t_0",
                                  "q_0", "q_1", "q_2", "q_3"]
    assert np.array_equal(r.point_data["u"], np.column_stack([u2, np.zeros(n)]))
    for j, c in enumerate(model.VOIGT):
        assert np.array_equal(flat(r.point_data["stress_" + c]), s6[:, j])
    assert flat(r.point_data["p"]).tolist() == list(range(n))
    assert flat(r.cell_data["c"]).tolist() == [1.0, 2.0]
    text = path.read_text()
    assert text.index("POINT_DATA") < text.index("CELL_DATA")


@pytest.mark.parametrize("pd, cd, message", [
    ({"p": np.ones(5)}, None, "field 'p' has 5 rows, 6 expected"),
    ({"p": np.ones((5, 6))}, None, "field 'p' has 5 rows, 6 expected"),
    (None, {"c": np.ones(6)}, "field 'c' has 6 rows, 2 expected"),
    ({"p": np.ones(5)}, {"c": np.ones(6)}, "field 'p' has 5 rows, 6 expected"),
    ({"w": np.ones((6, 2, 1))}, None,
     "field 'w': 12 values for 6 entities with 3 components"),
    ({7: np.ones(5)}, None, "field '7' has 5 rows, 6 expected"),
], ids=["rows", "rows-before-shape", "cell-rows", "nodal-first", "3d-array", "name-as-text"])
def test_write_vtk_errors_write_nothing(tmp_path, rect, pd, cd, message):
    path = tmp_path / "bad.vtk"
    with pytest.raises(ValueError) as e:
        rect.write_vtk(path, point_data=pd, cell_data=cd)
    assert str(e.value) == message
    assert not path.exists()


def test_write_vtk_other_failures(tmp_path, rect):
    with pytest.raises(IndexError):
        rect.write_vtk(tmp_path / "x.vtk", point_data={"p": 1.0})
    with pytest.raises(ValueError):
        rect.write_vtk(tmp_path / "x.vtk", point_data={"p": ["a"] * 6})
    bad = tmp_path / "no" / "dir.vtk"
    with pytest.raises(FileNotFoundError, match="^" + str(bad).replace(".", r"\.") + ": "):
        rect.write_vtk(bad)


@pytest.mark.parametrize("pd, cd, kind", [
    (np.zeros((6, 2)), None, "ndarray"),
    (None, [("c", [1.0, 2.0])], "list"),
])
def test_write_vtk_fields_must_be_a_mapping(tmp_path, rect, pd, cd, kind):
    path = tmp_path / "bad.vtk"
    with pytest.raises(TypeError) as e:
        rect.write_vtk(path, point_data=pd, cell_data=cd)
    assert str(e.value) == (f"point_data and cell_data map field names to arrays, not {kind}; "
                            f"for example point_data={{'u': u}}")
    assert not path.exists()


def test_write_vtk_bytes_path_names_that_file(tmp_path, rect):
    path = tmp_path / "b.vtk"
    rect.write_vtk(bytes(path))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["b.vtk"]
    assert len(read(path).points) == 6


def test_cell_field_count_may_differ_from_nodes(tmp_path):
    m = Mesh.rectangle(5.0, 1.0, 5, 1)   # 12 nodes, 5 cells
    m.write_vtk(tmp_path / "c.vtk", cell_data={"p": np.arange(5.0)})
    assert flat(read(tmp_path / "c.vtk").cell_data["p"]).tolist() == [0, 1, 2, 3, 4]


def test_mixed_mesh_results_need_cell_data(tmp_path):
    path = tmp_path / "mixed.msh"
    path.write_text(MIXED)
    m = Mesh.read(path)
    res = ThermalResult(m, {"t": _bytes(np.zeros(m.n_nodes)), "iterations": 0,
                            "converged": True})
    with pytest.raises(ValueError, match=r"^point data needs a single-type mesh; use cell data$"):
        res.write_vtk(tmp_path / "r.vtk")
    m.write_vtk(tmp_path / "c.vtk", cell_data={"id": np.arange(m.n_cells, dtype=float)})
    assert read(tmp_path / "c.vtk").cell_data


def test_base_result(tmp_path, rect):
    r = model._Result(rect)
    assert r.mesh is rect and r.point_data() == {}
    r.write_vtk(tmp_path / "b.vtk")
    assert not read(tmp_path / "b.vtk").point_data


# --- StaticResult --------------------------------------------------------------------------

def test_static_result_arrays(rect):
    d = static_dict(rect)
    r = StaticResult(rect, d)
    assert r.u.shape == (6, 2) and r.reactions.shape == (6, 2)
    assert r.stress.shape == (6, 6) and r.von_mises.shape == (6,)
    assert (r.iterations, r.residual, r.converged) == (3, 1e-13, True)
    r.u[0, 0] = 99.0
    assert StaticResult(rect, d).u[0, 0] != 99.0


@pytest.mark.parametrize("key", ["u", "reactions", "stress", "von_mises", "iterations",
                                 "residual", "converged"])
def test_static_result_missing_key(rect, key):
    d = static_dict(rect)
    del d[key]
    with pytest.raises(KeyError, match=key):
        StaticResult(rect, d)


def test_stress_queries(rect):
    s = np.zeros((6, 6))
    s[0, 0] = 100.0
    s[1, 0] = -50.0
    s[2, 5] = 10.0
    s[3] = [1, 2, 3, 4, 5, 6]
    r = StaticResult(rect, static_dict(rect, stress=s))
    # column j of the stress array is the j-th component in Voigt order
    for j, name in enumerate(["xx", "yy", "zz", "yz", "xz", "xy"]):
        assert np.array_equal(r.stress_component(name), s[:, j])
        assert np.array_equal(r._field("s" + name), s[:, j])
    col = r.stress_component("xy")
    col[0] = 7.0
    assert r.stress[0, 5] == 7.0
    for bad in ("zx", "XX"):
        with pytest.raises(ValueError):
            r.stress_component(bad)
    r.stress[0, 5] = 0.0
    p = r.principal_stresses()
    assert p.shape == (6, 3)
    assert np.allclose(p[0], [100, 0, 0]) and np.allclose(p[1], [0, 0, -50])
    assert np.allclose(p[2], [10, 0, -10])
    t = np.array([[1, 6, 5], [6, 2, 4], [5, 4, 3]], dtype=float)
    assert np.allclose(p[3], np.sort(np.linalg.eigvalsh(t))[::-1])


def _rotated(values, seed):
    """The symmetric tensor of eigenvalues ``values`` turned by a random rotation."""
    q, _r = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    return (q * np.asarray(values, dtype=float)) @ q.T


@pytest.mark.parametrize("values", [
    (3e8, -1e8, 2e7),
    (5.0, 5.0, -1.0),          # a repeated pair
    (2.0, 2.0, 2.0 + 1e-12),   # nearly all equal
    (1e-300, -3e-301, 0.0),    # squares below the smallest number
    (1e300, 5e299, -1e300),    # squares past the largest
    (7.0, 0.0, 0.0),
])
def test_principal_stresses_are_the_eigenvalues_of_the_tensor(rect, values):
    t = _rotated(values, 3)
    s = np.zeros((rect.n_nodes, 6))
    s[:] = [t[0, 0], t[1, 1], t[2, 2], t[1, 2], t[0, 2], t[0, 1]]
    p = StaticResult(rect, static_dict(rect, stress=s)).principal_stresses()
    size = max(abs(v) for v in values)
    assert np.all(np.abs(p - sorted(values, reverse=True)) <= 2e-15 * size)


def test_principal_stresses_are_the_same_bits_at_any_blas_thread_count():
    """The principal stresses of a field are the same bits whatever OpenBLAS's thread count
    (numpy's eigvalsh, through LAPACK, moved in the last bits of half the nodes between one
    thread and four)."""
    import os
    import subprocess
    import sys
    code = ("import hashlib, numpy as np\n"
            "from qorvane.model import Mesh, StaticResult\n"
            "from tests.test_model_results import static_dict\n"
            "m = Mesh.rectangle(1.0, 1.0, 20, 20)\n"
            "s = np.random.default_rng(5).normal(size=(m.n_nodes, 6)) * 1e6\n"
            "p = StaticResult(m, static_dict(m, stress=s)).principal_stresses()\n"
            "print(hashlib.md5(p.tobytes()).hexdigest())\n")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sums = set()
    for threads in ("1", "4"):
        env = dict(os.environ, OPENBLAS_NUM_THREADS=threads, OMP_NUM_THREADS=threads)
        sums.add(subprocess.run([sys.executable, "-c", code], cwd=root, env=env, text=True,
                                capture_output=True, check=True).stdout)
    assert len(sums) == 1


def test_displacement_magnitude_and_reaction(rect, box):
    u = np.zeros((6, 2))
    u[0] = (3, 4)
    r = StaticResult(rect, static_dict(rect, u=u))
    assert r.displacement_magnitude[0] == 5.0
    react = r.reaction("left")      # nodes 0 and 3
    assert react.tolist() == [0 + 6, 1 + 7] and react.shape == (2,)
    assert StaticResult(box, static_dict(box)).reaction("left").shape == (3,)
    with pytest.raises(ValueError, match=r"^no set named 'x' \(sets: "):
        r.reaction("x")


def test_static_point_data_and_vtk(tmp_path, rect):
    r = StaticResult(rect, static_dict(rect))
    pd = r.point_data()
    assert list(pd) == ["displacement", "stress", "von_mises"] and pd["stress"] is r.stress
    r.write_vtk(tmp_path / "s.vtk")
    back = read(tmp_path / "s.vtk")
    assert list(back.point_data) == ["displacement", "stress_xx", "stress_yy", "stress_zz",
                                     "stress_yz", "stress_xz", "stress_xy", "von_mises"]
    assert np.allclose(back.point_data["displacement"][:, :2], r.u)
    assert not back.point_data["displacement"][:, 2].any()
    assert np.allclose(flat(back.point_data["stress_yz"]), r.stress[:, 3])


def test_static_repr(rect):
    u = np.zeros((6, 2))
    u[0, 0] = 0.0012345678
    vm = np.full(6, 2.5e8)
    r = StaticResult(rect, static_dict(rect, u=u, vm=vm))
    assert repr(r) == ("StaticResult(max |u| = 0.00123457, max von Mises = 2.5e+08, "
                       "converged = True)")
    z = StaticResult(rect, static_dict(rect, u=np.zeros((6, 2)), vm=np.zeros(6)))
    assert repr(z) == "StaticResult(max |u| = 0, max von Mises = 0, converged = True)"


class FakePlot:
    def __init__(self):
        self.calls = []

    def field(self, mesh, values, ax=None, displacement=None, scale=1.0, cmap=None,
              title=None, colorbar=True, edges=False, clim=None, save=None, label=None):
        self.calls.append(dict(mesh=mesh, values=np.array(values), displacement=displacement,
                               scale=scale, title=title, clim=clim))
        return "axes"


@pytest.fixture
def fake_plot(monkeypatch):
    from qorvane import plot

    fake = FakePlot()
    monkeypatch.setattr(plot, "field", fake.field)
    return fake


def test_static_plot_arguments(rect, fake_plot):
    r = StaticResult(rect, static_dict(rect))
    assert r.plot() == "axes"
    c = fake_plot.calls[-1]
    assert c["mesh"] is rect and c["displacement"] is None and c["scale"] == 0.0
    assert c["title"] == "von_mises" and np.array_equal(c["values"], r.von_mises)
    r.plot("sxy", deformed=100)
    c = fake_plot.calls[-1]
    assert c["displacement"] is r.u and c["scale"] == 100 and c["title"] == "sxy"
    assert np.array_equal(c["values"], r.stress[:, 5])
    r.plot("u", title="T", clim=(0, 1))
    c = fake_plot.calls[-1]
    assert c["title"] == "T" and c["clim"] == (0, 1)
    assert np.array_equal(c["values"], r.displacement_magnitude)
    r.plot("uy")
    assert np.array_equal(fake_plot.calls[-1]["values"], r.u[:, 1])


@pytest.mark.parametrize("name", ["sxyz", "Ux", "s", "stress", ""])
def test_static_plot_unknown_field(rect, fake_plot, name):
    r = StaticResult(rect, static_dict(rect))
    with pytest.raises(ValueError) as e:
        r.plot(name)
    assert str(e.value) == f"unknown field '{name}'"
    assert not fake_plot.calls


def test_static_plot_uz_on_2d_and_duplicate_keywords(rect, fake_plot):
    r = StaticResult(rect, static_dict(rect))
    with pytest.raises(IndexError):
        r.plot("uz")
    for kw in ("displacement", "scale"):
        with pytest.raises(TypeError):
            r.plot(**{kw: 1.0})
    assert not fake_plot.calls


# --- ModalResult ---------------------------------------------------------------------------

def modal_dict(mesh, shapes, freqs):
    return {"frequency_hz": list(freqs), "omega": [2 * np.pi * f for f in freqs],
            "shapes": [_bytes(s) for s in shapes], "iterations": 12, "converged": True}


def test_modal_result(tmp_path, rect):
    shapes = [np.full((6, 2), k + 1.0) for k in range(3)]
    r = ModalResult(rect, modal_dict(rect, shapes, [12.3456789, 100, 1e6]))
    assert r.frequencies.tolist() == [12.3456789, 100, 1e6] and r.omega.shape == (3,)
    assert len(r.shapes) == 3 and r.shapes[1].shape == (6, 2) and r.shapes[1][0, 0] == 2.0
    assert (r.iterations, r.converged) == (12, True)
    assert list(r.point_data()) == ["mode_1", "mode_2", "mode_3"]
    assert r.point_data()["mode_2"] is r.shapes[1]
    assert repr(r) == "ModalResult(frequencies Hz = [12.3457, 100, 1e+06])"
    assert repr(ModalResult(rect, modal_dict(rect, [], []))) == "ModalResult(frequencies Hz = [])"
    r.write_vtk(tmp_path / "m.vtk")
    back = read(tmp_path / "m.vtk")
    assert list(back.point_data) == ["mode_1", "mode_2", "mode_3"]
    assert back.point_data["mode_3"].shape == (6, 3)


@pytest.mark.parametrize("key", ["frequency_hz", "omega", "shapes", "iterations", "converged"])
def test_modal_missing_key(rect, key):
    d = modal_dict(rect, [np.zeros((6, 2))], [1.0])
    del d[key]
    with pytest.raises(KeyError, match=key):
        ModalResult(rect, d)


def test_modal_plot(rect, fake_plot):
    a = np.zeros((6, 2))
    a[2] = (0.3, -0.5)                      # peak 0.5 on a 2 x 1 mesh -> scale 0.4
    b = np.ones((6, 2))
    r = ModalResult(rect, modal_dict(rect, [a, b], [10.0, 25.5]))
    r.plot()
    c = fake_plot.calls[-1]
    assert c["title"] == "mode 1: 10 Hz" and c["displacement"] is r.shapes[0]
    assert c["scale"] == pytest.approx(0.4)
    assert np.allclose(c["values"], np.linalg.norm(a, axis=1))
    r.plot(2, title="T")
    c = fake_plot.calls[-1]
    assert c["title"] == "T" and c["displacement"] is r.shapes[1]
    # mode 0 drew the last mode, titled "mode 0"
    with pytest.raises(IndexError) as e:
        r.plot(0)
    assert str(e.value) == "mode must be from 1 to 2, the modes of this result, not 0"
    r.plot(1, scale=0)
    assert fake_plot.calls[-1]["scale"] == 0
    zero = ModalResult(rect, modal_dict(rect, [np.zeros((6, 2))], [1.0]))
    zero.plot()
    assert fake_plot.calls[-1]["scale"] == pytest.approx(0.1 * 2.0 / 1e-300)


def test_modal_plot_errors(rect, fake_plot):
    r = ModalResult(rect, modal_dict(rect, [np.ones((6, 2))] * 2, [1.0, 2.0]))
    with pytest.raises(IndexError):
        r.plot(3)
    with pytest.raises(TypeError):
        r.plot(1.5)
    with pytest.raises(TypeError):
        r.plot(displacement=None)
    assert not fake_plot.calls


# --- BucklingResult, TransientResult, DofDict, _dof_list ----------------------------------

def test_buckling_result(tmp_path, rect):
    shapes = [np.full((6, 2), float(k)) for k in range(3)]
    d = {"load_factors": [1.5, 22.5e6, 3.0], "shapes": [_bytes(s) for s in shapes],
         "iterations": 4, "converged": False}
    r = BucklingResult(rect, d)
    assert r.load_factors.tolist() == [1.5, 22.5e6, 3.0] and r.shapes[2][0, 0] == 2.0
    assert (r.iterations, r.converged) == (4, False)
    assert list(r.point_data()) == ["buckling_mode_1", "buckling_mode_2", "buckling_mode_3"]
    assert r.point_data()["buckling_mode_1"] is r.shapes[0]
    assert repr(r) == "BucklingResult(load factors = [1.5, 2.25e+07, 3])"
    empty = BucklingResult(rect, {"load_factors": [], "shapes": [], "iterations": 0,
                                  "converged": True})
    assert repr(empty) == "BucklingResult(load factors = [])"
    r.write_vtk(tmp_path / "b.vtk")
    assert read(tmp_path / "b.vtk").point_data["buckling_mode_2"].shape == (6, 3)


@pytest.mark.parametrize("dim, monitor, pairs, dofs", [
    (3, [(10, "y"), (4, 2)], [(10, 1), (4, 2)], [31, 14]),
    (2, [(5, "x"), (5, 1)], [(5, 0), (5, 1)], [10, 11]),
    (2, [("7", 0), (7.0, "y")], [(7, 0), (7, 1)], [14, 15]),
    (2, [(5, "x"), (5, "x")], [(5, 0), (5, 0)], [10, 10]),
    (2, None, [], []),
    (2, [], [], []),
])
def test_dof_list(rect, box, dim, monitor, pairs, dofs):
    mesh = box if dim == 3 else rect
    assert _dof_list(mesh, monitor) == (pairs, dofs)


@pytest.mark.parametrize("monitor, exc", [
    ([(1, 2, 3)], ValueError), ([5], TypeError), ([("a", 0)], ValueError),
    ([(1, "w")], KeyError), ([(1, 3)], KeyError),
])
def test_dof_list_errors(rect, monitor, exc):
    with pytest.raises(exc):
        _dof_list(rect, monitor)


@pytest.mark.parametrize("comp", ["z", 2])
def test_dof_list_refuses_z_on_a_2d_mesh(rect, box, comp):
    # node 1, z on a 2D mesh would be dof 4: the x of node 2
    with pytest.raises(ValueError) as e:
        _dof_list(rect, [(0, "x"), (1, comp)])
    assert str(e.value) == "component 2 invalid for a 2D mesh"
    assert _dof_list(box, [(1, comp)]) == ([(1, 2)], [5])


def transient_dict(mesh, n_hist=1, frames=0):
    n, dim = mesh.n_nodes, mesh.dim
    times = [0.0, 0.1, 0.2, 0.3]
    d = {"times": times, "history": [[0.0, 1.0, 2.0, 3.0]] * n_hist,
         "u": _bytes(np.ones((n, dim))), "v": _bytes(np.full((n, dim), 2.0)),
         "frame_times": [0.0, 0.3][:frames]}
    if frames:
        d["frames"] = _bytes(np.arange(frames * n * dim, dtype=float))
    return d


def test_transient_result(tmp_path, rect):
    r = TransientResult(rect, transient_dict(rect, frames=2), [(4, 1)])
    assert r.times.tolist() == [0, 0.1, 0.2, 0.3]
    for key in ((4, "y"), (4, 1), (4.0, "y")):
        assert r.history[key].tolist() == [0, 1, 2, 3]
        assert key in r.history
    for key in ((4, "w"), 4, (4, 1, 0)):
        assert key not in r.history
    with pytest.raises(KeyError):
        r.history[(4, "w")]
    with pytest.raises(KeyError):
        r.history[(3, 1)]
    assert r.history.get((4, 1)) is not None and r.history.get((4, "y")) is None
    assert isinstance(r.history, DofDict)
    assert r.u.shape == (6, 2) and r.v[0, 0] == 2.0
    assert r.frames.shape == (2, 6, 2) and r.frames[1, 0, 0] == 12.0
    assert list(r.point_data()) == ["displacement", "velocity"]
    r.write_vtk(tmp_path / "t.vtk")
    assert list(read(tmp_path / "t.vtk").point_data) == ["displacement", "velocity"]


def test_transient_without_snapshots_or_monitor(rect):
    d = transient_dict(rect, n_hist=2)
    d.pop("frame_times")
    r = TransientResult(rect, d, [])
    assert r.frame_times.shape == (0,) and r.frames.shape == (0, 6, 2)
    assert len(r.history) == 0
    r2 = TransientResult(rect, transient_dict(rect, n_hist=1), [(0, 0), (1, 0)])
    assert list(r2.history) == [(0, 0)]     # pairing stops at the shorter list


def test_transient_frames_key_needed_only_with_frame_times(rect):
    d = transient_dict(rect)
    d["frame_times"] = [0.0]
    with pytest.raises(KeyError, match="frames"):
        TransientResult(rect, d, [])
    d["frames"] = _bytes(np.zeros(5))
    with pytest.raises(ValueError):
        TransientResult(rect, d, [])


# --- IncrementalResult ---------------------------------------------------------------------

def plastic_dict(mesh, rows, converged=True, kind="plastic"):
    n, dim, nc = mesh.n_nodes, mesh.dim, mesh.n_cells
    d = {"u": _bytes(np.ones((n, dim))), "steps": [(0.5, 2, 1e-9), (1.0, 3, 1e-10)],
         "converged": converged}
    if kind == "large":
        d["history"] = rows
        return d
    d.update({"displacement_history": rows, "reaction_history": [[-r for r in row]
                                                                   for row in rows],
              "stress": _bytes(np.zeros((nc, 6))), "von_mises": _bytes(np.ones(nc))})
    if kind == "plastic":
        d["eq_plastic_strain"] = _bytes(np.array([0.01, 0.02]))
    else:
        d["eq_creep_strain"] = _bytes(np.array([0.03, 0.04]))
        d["times"] = [1.0, 2.0]
    return d


def test_plastic_result(tmp_path, rect):
    rows = [[0.1, 0.2], [0.3, 0.4]]
    r = IncrementalResult(rect, plastic_dict(rect, rows), [(3, 0), (3, 1)])
    assert r.load_factors.tolist() == [0.5, 1.0]
    assert r.displacement_history[(3, "x")].tolist() == [0.1, 0.3]
    assert r.displacement_history[(3, 0)] is r.displacement_history[(3, "x")]
    assert r.reaction_history[(3, "y")].tolist() == [-0.2, -0.4]
    assert r.eq_plastic_strain.tolist() == [0.01, 0.02] and r.eq_creep_strain is None
    assert r.times is None and r.stress.shape == (2, 6) and r.von_mises.shape == (2,)
    assert repr(r) == "IncrementalResult(2 steps, converged = True)"
    r.write_vtk(tmp_path / "p.vtk")
    back = read(tmp_path / "p.vtk")
    assert list(back.point_data) == ["displacement"]
    assert list(back.cell_data) == ["eq_plastic_strain"]
    assert flat(back.cell_data["eq_plastic_strain"]).tolist() == [0.01, 0.02]


def test_creep_and_large_deformation_results(tmp_path, rect):
    c = IncrementalResult(rect, plastic_dict(rect, [[1.0], [2.0]], kind="creep"), [(0, 1)])
    assert c.times.tolist() == [1.0, 2.0] and c.eq_plastic_strain is None
    c.write_vtk(tmp_path / "c.vtk")
    assert list(read(tmp_path / "c.vtk").cell_data) == ["eq_creep_strain"]
    g = IncrementalResult(rect, plastic_dict(rect, [[1.0], [2.0]], kind="large"), [(0, 1)])
    assert g.displacement_history[(0, "y")].tolist() == [1.0, 2.0]
    assert len(g.reaction_history) == 0 and isinstance(g.reaction_history, DofDict)
    assert all(getattr(g, a) is None for a in ("eq_plastic_strain", "eq_creep_strain",
                                               "times", "stress", "von_mises"))
    g.write_vtk(tmp_path / "g.vtk")
    back = read(tmp_path / "g.vtk")
    assert list(back.point_data) == ["displacement"] and not back.cell_data


def test_incremental_edge_cases(rect):
    empty = {"u": _bytes(np.zeros((6, 2))), "steps": [], "converged": False}
    r = IncrementalResult(rect, empty, [(1, 0)])
    assert r.load_factors.shape == (0,)
    assert r.displacement_history[(1, 0)].shape == (0,)
    assert repr(r) == "IncrementalResult(0 steps, converged = False)"
    assert len(IncrementalResult(rect, plastic_dict(rect, [[1.0]]), []).displacement_history) == 0
    with pytest.raises(IndexError):
        IncrementalResult(rect, plastic_dict(rect, [[1.0]]), [(0, 0), (1, 0)])
    for key in ("u", "steps", "converged"):
        d = dict(empty)
        del d[key]
        with pytest.raises(KeyError, match=key):
            IncrementalResult(rect, d, [])


# --- ThermalResult -------------------------------------------------------------------------

def thermal_dict(mesh, t, reactions=None):
    d = {"t": _bytes(t), "iterations": 1, "residual": 0.0, "converged": True}
    if reactions is not None:
        d["reactions"] = _bytes(reactions)
    return d


def test_thermal_result(tmp_path, rect, fake_plot):
    t = np.array([20.0, 50, 100, 20, 50, 100])
    react = np.array([5.0, 0, -2, 7, 0, -3])
    r = ThermalResult(rect, thermal_dict(rect, t, react))
    assert r.heat_in("left") == 12.0 and r.heat_in("right") == -5.0
    assert type(r.heat_in("left")) is float and r.heat_in("bottom") == 3.0
    assert r.point_data()["temperature"] is r.t
    assert repr(r) == "ThermalResult(T min 20, max 100)"
    r.write_vtk(tmp_path / "t.vtk")
    back = read(tmp_path / "t.vtk")
    assert list(back.point_data) == ["temperature"]
    assert flat(back.point_data["temperature"]).tolist() == t.tolist()
    r.plot()
    assert fake_plot.calls[-1]["title"] == "temperature"
    r.plot(title="T", clim=(0, 200))
    assert fake_plot.calls[-1]["title"] == "T" and fake_plot.calls[-1]["clim"] == (0, 200)
    with pytest.raises(TypeError):
        r.plot(colour="red")
    no_react = ThermalResult(rect, thermal_dict(rect, t))
    assert no_react.reactions.tolist() == [0.0] * 6 and no_react.heat_in("left") == 0.0
    with pytest.raises(ValueError, match=r"^no set named 'x'"):
        r.heat_in("x")


@pytest.mark.parametrize("deformed", ["out.png", None, [1.0], True])
def test_static_plot_refuses_non_number_magnification(rect, fake_plot, deformed):
    r = StaticResult(rect, static_dict(rect))
    with pytest.raises(TypeError) as e:
        r.plot("von_mises", deformed)
    assert "deformed must be a number" in str(e.value)
    assert not fake_plot.calls


@pytest.mark.parametrize("deformed", [decimal.Decimal("20"), np.array(20.0), fractions.Fraction(20),
                                      np.float32(20), np.array(0.0), decimal.Decimal("-0")])
def test_static_plot_takes_a_magnification_as_the_plot_takes_its_scale(rect, fake_plot, deformed):
    # plot.field takes a Decimal or an array of no dimensions as its scale
    r = StaticResult(rect, static_dict(rect))
    r.plot("ux", deformed)
    c = fake_plot.calls[-1]
    assert type(c["scale"]) is float and c["scale"] == float(deformed)
    assert c["displacement"] is (r.u if float(deformed) else None)


@pytest.mark.parametrize("deformed", [math.inf, math.nan, 10 ** 400, decimal.Decimal("NaN")])
def test_static_plot_refuses_a_magnification_that_is_not_finite(rect, fake_plot, deformed):
    # the shape was drawn at infinity: axes of no extent
    r = StaticResult(rect, static_dict(rect))
    with pytest.raises(ValueError) as e:
        r.plot("von_mises", deformed)
    assert str(e.value) == ("deformed must be a finite number (the displacement "
                            "magnification), not %r" % deformed)
    assert not fake_plot.calls
