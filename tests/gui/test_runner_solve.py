"""The solver process and the run dispatch: messages, errors, language, common record keys."""

import multiprocessing as mp
import queue as queue_mod
from decimal import Decimal

import numpy as np
import pytest

from qorvane.gui import i18n
from qorvane.gui import runner as R
from qorvane.gui import project as P
from qorvane.gui.project import new_project

SPEC = {"kind": "rectangle", "lx": 1.0, "ly": 0.1, "nx": 4, "ny": 1, "element": "quad4",
        "grading": 0.0}


class Flag:
    def __init__(self, value=False):
        self.value = value

    def is_set(self):
        return self.value


def drain(q):
    out = []
    while True:
        try:
            out.append(q.get_nowait())
        except queue_mod.Empty:
            return out


def fake_run(res=None, logs=0, exc=None):
    def run(p, mesh, emit, U):
        for i in range(logs):
            emit("log", f"line {i}")
        if exc is not None:
            raise exc
        return dict(res or {"fields": {}, "default": "", "summary": "", "modes": [],
                            "values": {}, "displacement": None})
    return run


@pytest.fixture
def english():
    yield
    i18n.set_language("en")


def test_solve_logs_mesh_first_finish_last_and_adds_common_keys(monkeypatch):
    monkeypatch.setattr(R, "_solve_structural", fake_run(logs=2))
    monkeypatch.setattr(R, "solve_problems", lambda p, sets: [])
    log = []
    res = R.solve(new_project("static", 2), SPEC, lambda k, d: log.append((k, d)))
    assert log[0] == ("log", "Mesh: 10 nodes, 4 cells (quad4).")
    assert log[-1] == ("log", f"Finished in {res['elapsed']:.1f} s.")
    assert (res["analysis"], res["dim"]) == ("static", 2)
    assert isinstance(res["elapsed"], float)


def test_project_problems_fail_before_the_mesh_line(monkeypatch):
    monkeypatch.setattr(R, "solve_problems", lambda p, sets: ["First problem.", "Second problem."])
    log = []
    with pytest.raises(ValueError) as err:
        R.solve(new_project("static", 2), SPEC, lambda k, d: log.append(d))
    assert str(err.value) == "First problem.\nSecond problem."
    assert log == []


@pytest.mark.parametrize("analysis, refused", [("static", True), ("thermal", True),
                                               ("dynamics", True), ("cfd", False)])
def test_folded_cells_refused_except_for_flow(monkeypatch, analysis, refused):
    monkeypatch.setattr(R, "solve_problems", lambda p, sets: [])
    monkeypatch.setattr(R, "folded_cells", lambda mesh: 3)
    for name in ("_solve_thermal", "_solve_structural"):
        monkeypatch.setattr(R, name, fake_run())
    for name in ("_solve_dynamics", "_solve_cfd"):
        monkeypatch.setattr(R, name, lambda p, mesh, emit, stop, U: fake_run()(p, mesh, emit, U))
    p = new_project("static", 2)
    p["analysis"] = analysis
    if refused:
        with pytest.raises(ValueError, match="^3 cells of the mesh are folded"):
            R.solve(p, SPEC)
    else:
        assert R.solve(p, SPEC)["analysis"] == "cfd"


def test_a_job_without_display_keeps_the_language(monkeypatch, english):
    monkeypatch.setattr(R, "solve_problems", lambda p, sets: [])
    seen = []
    monkeypatch.setattr(R, "_solve_structural",
                        lambda p, mesh, emit, U: seen.append(i18n.language()) or fake_run()(
                            p, mesh, emit, U))
    i18n.set_language("de")
    R.solve(new_project("static", 2), SPEC)
    assert seen == ["de"] and i18n.language() == "de"
    job = dict(new_project("static", 2), _display={"language": "fr", "units": {"x": "y"}})
    R.solve(job, SPEC)
    assert seen[-1] == "fr" and i18n.language() == "de"


def test_language_restored_after_a_failed_run(monkeypatch, english):
    monkeypatch.setattr(R, "solve_problems", lambda p, sets: [])
    monkeypatch.setattr(R, "_solve_structural", fake_run(exc=ValueError("bad")))
    with pytest.raises(ValueError):
        R.solve(dict(new_project("static", 2), _display={"language": "fr"}), SPEC)
    assert i18n.language() == "en"


def test_display_units_ignore_unknown_entries():
    U = R._display({"_display": {"units": {"length": "mm", "nonsense": "x"}}})
    assert U.unit("length") == "mm"


def test_worker_delivers_a_thousand_logs_in_order_then_done(monkeypatch):
    monkeypatch.setattr(R, "solve_problems", lambda p, sets: [])
    monkeypatch.setattr(R, "_solve_structural", fake_run(logs=1000))
    q = queue_mod.Queue()
    R.worker(new_project("static", 2), SPEC, q, Flag())
    msgs = drain(q)
    lines = [d for k, d in msgs if k == "log"][1:-1]
    assert lines == [f"line {i}" for i in range(1000)]
    assert [k for k, _ in msgs].count("done") == 1 and msgs[-1][0] == "done"


def test_worker_thins_residuals(monkeypatch):
    clock = iter([0.5, 0.55, 0.625, 0.7, 1.0])
    monkeypatch.setattr(R.time, "time", lambda: next(clock))

    def run(p, spec, emit, stop):
        for i in range(5):
            emit("residual", (i, 1.0, 1.0, 0.0))
        emit("progress", 0.5)
        return {}
    monkeypatch.setattr(R, "solve", run)
    q = queue_mod.Queue()
    R.worker({}, SPEC, q, Flag())
    msgs = drain(q)
    assert [d[0] for k, d in msgs if k == "residual"] == [0, 2, 4]
    assert msgs[-2:] == [("progress", 0.5), ("done", {})]


class Fatal(BaseException):
    pass


@pytest.mark.parametrize("exc, check_text", [
    (ValueError("non-positive Jacobian here"), lambda t: t == "non-positive Jacobian here"),
    (Fatal("  non-positive Jacobian (-1.0) tet4  "),
     lambda t: t.startswith("A cell of the mesh is folded") and
     t.endswith("\n(non-positive Jacobian (-1.0) tet4)")),
    (KeyError("boom"), lambda t: t.startswith("Traceback") and
     t.rstrip().endswith("KeyError: 'boom'")),
    (KeyboardInterrupt(), lambda t: "KeyboardInterrupt" in t),
])
def test_worker_error_texts(monkeypatch, exc, check_text):
    def run(p, spec, emit, stop):
        emit("log", "before")
        raise exc
    monkeypatch.setattr(R, "solve", run)
    q = queue_mod.Queue()
    R.worker({}, SPEC, q, Flag())
    msgs = drain(q)
    assert [k for k, _ in msgs] == ["log", "error"]
    assert check_text(msgs[-1][1])


def test_worker_passes_the_stop_query(monkeypatch):
    seen = []
    monkeypatch.setattr(R, "solve", lambda p, s, emit, stop: seen.append(stop()) or {})
    R.worker({}, SPEC, queue_mod.Queue(), Flag(True))
    assert seen == [True]


def test_spawned_worker_on_a_bad_project_sends_one_error():
    ctx = mp.get_context("spawn")
    q = ctx.Queue()
    stop = ctx.Event()
    proc = ctx.Process(target=R.worker, args=({"analysis": "static"}, {"kind": "odd"}, q,
                                              stop), daemon=True)
    proc.start()
    try:
        msgs = [q.get(timeout=30)]
        proc.join(timeout=30)
        msgs += drain(q)
    finally:
        if proc.is_alive():
            proc.terminate()
        proc.join(timeout=5)
    assert msgs == [("error", "unknown mesh spec odd")]
    assert not proc.is_alive()


def test_field_args_never_absent():
    assert R._field("Displacement {c}", "displacement", "node", [1.0], c="x") == {
        "label": "Displacement {c}", "args": {"c": "x"}, "kind": "displacement",
        "loc": "node", "values": [1.0]}
    assert R._field("Speed", "velocity", "cell", [])["args"] == {}


@pytest.mark.parametrize("bc, keys, dim, blank_as_none, out, n_problems", [
    ({"fx": "10", "fy": ""}, ("fx", "fy", "fz"), 2, False, [10.0, 0.0], 0),
    ({"fx": "10", "fy": ""}, ("fx", "fy", "fz"), 2, True, [10.0, None], 0),
    ({"fx": "abc"}, ("fx", "fy"), 2, False, [0.0, 0.0], 1),
    ({"fx": 1, "fy": 2}, ("fx", "fy"), 3, False, [1.0, 2.0], 0),
])
def test_vec(bc, keys, dim, blank_as_none, out, n_problems):
    problems = []
    assert R._vec(bc, keys, "Force on 'top'", problems, dim, blank_as_none) == out
    assert len(problems) == n_problems
    if n_problems:
        assert problems[0] == "Force on 'top' fx: 'abc' is not a number"


def test_fmt_xyz_and_facet_sets():
    from qorvane.units import UnitSystem
    assert R._fmt_xyz((0.0125, 0.003, 0.0), 2, UnitSystem({"length": "mm"})) == "12.5, 3 mm"
    assert R._fmt_xyz((0.0125, 0.003, 0.0), 3, UnitSystem()) == "0.0125, 0.003, 0 m"
    mesh = R.load_mesh(SPEC)
    assert not R._is_facet_set(mesh, "no such set")
    assert any(R._is_facet_set(mesh, s) for s in mesh.sets)
    assert (R._converged(True), R._converged(False)) == ("converged", "not converged")


# --- real solver processes -------------------------------------------------------------------

CAVITY = {"kind": "rectangle", "lx": 1.0, "ly": 1.0, "nx": 64, "ny": 64, "element": "quad4",
          "grading": 0.0}


def long_cavity():
    """A steady lid-driven cavity that would iterate for minutes."""
    p = new_project("cfd", 2)
    p["fluid"] = {"density": 1.0, "viscosity": 0.001}
    p["bcs"] = {"top": {"type": "wall", "vx": "1", "vy": ""}}
    p["solver"].update(tol=1e-30, max_iter=1000000)
    return p


def spawn(job, spec):
    ctx = mp.get_context("spawn")
    q, stop = ctx.Queue(), ctx.Event()
    proc = ctx.Process(target=R.worker, args=(job, spec, q, stop), daemon=True)
    proc.start()
    return proc, q, stop


def finish(proc):
    if proc.is_alive():
        proc.terminate()
    proc.join(timeout=10)


def test_a_stop_request_ends_a_spawned_flow_run():
    proc, q, stop = spawn(long_cavity(), CAVITY)
    try:
        kinds = []
        while "residual" not in kinds:
            kinds.append(q.get(timeout=60)[0])
        stop.set()
        while True:
            kind, data = q.get(timeout=10)
            if kind in ("done", "error"):
                break
        proc.join(timeout=10)
    finally:
        finish(proc)
    assert kind == "done", data
    assert data["summary"].startswith("Solution stopped by the user after ")
    assert data["values"]["converged"] is False
    assert not proc.is_alive()


def test_a_thousand_progress_messages_cross_the_process_in_order():
    p = new_project("cfd", 2)
    p["fluid"] = {"density": 1.0, "viscosity": 0.01}
    p["bcs"] = {"top": {"type": "wall", "vx": "1", "vy": ""}}
    p["solver"].update(steady=False, steps=1000, dt=1e-3, max_outer=1)
    spec = dict(CAVITY, nx=2, ny=2)
    proc, q, _stop = spawn(p, spec)
    try:
        msgs = []
        while not msgs or msgs[-1][0] not in ("done", "error"):
            msgs.append(q.get(timeout=120))
        proc.join(timeout=10)
    finally:
        finish(proc)
    assert msgs[-1][0] == "done"
    expected = []
    for i in range(1, 1001):
        expected.append(("progress", i / 1000))
        if i % 50 == 0:
            expected.append(("log", "  step %d/1000, t = %s s" % (i, format(i * 1e-3, ".4g"))))
    assert [m for m in msgs if m[0] == "progress" or str(m[1]).startswith("  step ")] == expected
    assert msgs[0][1].startswith("Mesh: ") and msgs[-2][1].startswith("Finished in ")


def _gone(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return any(line.split()[:2] == ["State:", "Z"] for line in f)
    except FileNotFoundError:
        return True


def test_a_solver_process_ends_with_the_process_that_started_it():
    import os
    import signal
    import time
    from tests.gui import _solver_owner
    ctx = mp.get_context("spawn")
    pids = ctx.Queue()
    owner = ctx.Process(target=_solver_owner.own_a_run, args=(long_cavity(), CAVITY, pids))
    owner.start()
    pid = None
    try:
        pid = pids.get(timeout=120)  # once the run is under way
        assert not _gone(pid)
        os.kill(owner.pid, signal.SIGKILL)
        deadline = time.monotonic() + 10
        while not _gone(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert _gone(pid)
    finally:
        owner.kill()
        owner.join(timeout=10)
        if pid is not None and not _gone(pid):
            os.kill(pid, signal.SIGKILL)


def _solve_damaged(tmp_path, p, damage):
    """The error of a solve of ``p`` meshed whole, then damaged by ``damage``, saved and
    loaded again; the check of a solve (F5's, a script's check()) names it too, where it
    said ready."""
    from qorvane.gui.project import load, save
    p["mesh"].update(element="quad4", nx=2, ny=2)
    mesh, spec = R.build_mesh(p, str(tmp_path / "w"))
    damage(p)
    save(p, str(tmp_path / "p.qorvane"))
    q = load(str(tmp_path / "p.qorvane"))
    with pytest.raises(ValueError) as e:
        R.solve(q, spec, mesh=mesh)
    assert str(e.value) in R.solve_problems(q, mesh.sets)
    return str(e.value)


@pytest.mark.parametrize("analysis, section, value, message", [
    ("static", "bcs", None, "The project's 'bcs' settings are damaged: they are not a record of "
                            "settings. Mend the file or make the project anew."),
    ("static", "solver", [], "The project's 'solver' settings are damaged: they are not a "
                             "record of settings. Mend the file or make the project anew."),
    ("thermal", "body", 5, "The project's 'body' settings are damaged: they are not a record "
                           "of settings. Mend the file or make the project anew."),
    ("cfd", "fluid", "water", "The project's 'fluid' settings are damaged: they are not a "
                              "record of settings. Mend the file or make the project anew."),
    ("static", "bcs", {"left": None}, "The loads and supports of 'left' are damaged: they are "
                                      "not a record of settings. Mend the file or set them "
                                      "again (Loads and supports)."),
])
def test_a_damaged_section_of_a_loaded_project_is_said_in_a_sentence(
        tmp_path, analysis, section, value, message):
    def damage(p):
        p[section] = value
    assert _solve_damaged(tmp_path, new_project(analysis, 2), damage) == message


@pytest.mark.parametrize("section, value", [("mesh", None), ("geometry", [1])])
def test_a_damaged_mesh_or_geometry_section_is_said_before_meshing(tmp_path, section, value):
    p = new_project("static", 2)
    p[section] = value
    with pytest.raises(ValueError) as e:
        R.build_mesh(p, str(tmp_path / "w"))
    assert str(e.value) == (f"The project's '{section}' settings are damaged: they are not a "
                            "record of settings. Mend the file or make the project anew.")


@pytest.mark.parametrize("analysis, where, value, message", [
    ("static", ("model2d",), [], "The project's setting 'model2d' is damaged: it is not one of "
                                 "its choices. Mend the file or choose it again."),
    ("static", ("solver", "method"), {"a": 1}, "The project's setting 'solver.method' is "
                                               "damaged: it is not one of its choices. Mend "
                                               "the file or choose it again."),
    ("static", ("material", "density"), [1], "The project's setting 'material.density' is "
                                             "damaged: it is not a number. Mend the file or "
                                             "enter it again."),
    ("cfd", ("fluid", "conductivity"), [], "The project's setting 'fluid.conductivity' is "
                                           "damaged: it is not a number. Mend the file or "
                                           "enter it again."),
])
def test_a_damaged_setting_of_a_loaded_project_is_said_in_a_sentence(
        tmp_path, analysis, where, value, message):
    p = new_project(analysis, 2)
    if analysis == "cfd":
        p["bcs"] = {"top": {"type": "wall", "vx": "1"}}

    def damage(p):
        rec = p
        for key in where[:-1]:
            rec = rec[key]
        rec[where[-1]] = value
    assert _solve_damaged(tmp_path, p, damage) == message


_NOT_A_CHOICE = ("The project's setting '%s' is damaged: it is not one of its choices. Mend "
                 "the file or choose it again.")


@pytest.mark.parametrize("analysis, solver, key, value", [
    # the library refused them after meshing; the fatigue ones after the static solve
    ("static", {}, "method", "Direct"),
    ("modal", {}, "method", ""),
    ("plastic", {"inelastic": "fatigue"}, "fatigue_approach", "basquin"),
    ("plastic", {"inelastic": "fatigue"}, "fatigue_approach", None),  # a TypeError
    ("plastic", {"inelastic": "fatigue"}, "fatigue_mean", "walker"),
])
def test_a_choice_the_run_does_not_know_is_named_by_the_check_and_the_run(
        tmp_path, analysis, solver, key, value):
    p = new_project(analysis, 2)
    p["bcs"] = {"left": {"type": "fixed"}, "right": {"type": "force", "fx": 1e3, "fy": 0}}
    p["solver"].update(solver)
    p["mesh"].update(element="quad4", nx=2, ny=2)
    mesh, spec = R.build_mesh(p, str(tmp_path / "w"))
    assert R.solve_problems(p, mesh.sets) == []
    p["solver"][key] = value
    message = _NOT_A_CHOICE % ("solver." + key)
    assert R.solve_problems(p, mesh.sets) == [message]
    with pytest.raises(ValueError) as e:
        R.solve(p, spec, mesh=mesh)
    assert str(e.value) == message


@pytest.mark.parametrize("analysis, where, value", [
    # the library refused them after meshing
    ("static", ("model2d",), "Plane strain"),
    ("buckling", ("model2d",), ""),
    # solved as the first choice without a word: elastoplastic, a step
    ("plastic", ("solver", "inelastic"), "Creep"),
    ("transient", ("solver", "load_history"), "Ramp"),
])
def test_a_2d_model_method_or_history_the_run_does_not_know_is_named_by_the_check(
        tmp_path, analysis, where, value):
    p = new_project(analysis, 2)
    p["bcs"] = {"left": {"type": "fixed"}, "right": {"type": "force", "fx": 1e3, "fy": 0}}
    p["mesh"].update(element="quad4", nx=2, ny=2)
    mesh, spec = R.build_mesh(p, str(tmp_path / "w"))
    assert R.solve_problems(p, mesh.sets) == []
    (p["solver"] if where[0] == "solver" else p)[where[-1]] = value
    message = _NOT_A_CHOICE % ".".join(where)
    assert R.solve_problems(p, mesh.sets) == [message]
    with pytest.raises(ValueError) as e:
        R.solve(p, spec, mesh=mesh)
    assert str(e.value) == message


@pytest.mark.parametrize("analysis, dim, where", [
    ("static", 3, ("model2d",)),                   # a solid: no 2D model is read
    ("static", 2, ("solver", "inelastic")),        # the static run reads no inelastic method
    ("plastic", 2, ("solver", "load_history")),
    ("thermal", 2, ("model2d",)),
])
def test_a_choice_another_run_reads_is_not_named(analysis, dim, where):
    p = new_project(analysis, dim)
    p["bcs"] = {"left": {"type": "temperature" if analysis == "thermal" else "fixed", "t": 20}}
    (p["solver"] if where[0] == "solver" else p)[where[-1]] = "Unknown"
    assert R.solve_problems(p) == []


def test_a_fatigue_choice_is_not_read_in_another_plastic_run():
    p = new_project("plastic", 2)
    p["bcs"] = {"left": {"type": "fixed"}}
    p["solver"].update(inelastic="elastoplastic", fatigue_mean="walker", fatigue_approach=3)
    assert R.solve_problems(p) == []


@pytest.mark.parametrize("name", [5.0, None, ["steel"], True])
def test_a_fatigue_run_of_a_material_name_that_is_no_text_is_treated_as_unlisted(name):
    # an AttributeError ("'float' object has no attribute 'lower'") after the static solve
    family, note = R._fatigue_family({"name": name})
    assert family == "steel" and "not in the library" in note


def _built_rectangle(dim):
    from qorvane.study import Study

    s = Study("static", dim=dim)
    s.rectangle(0.0, 0.0, 1.0, 0.1) if dim == 2 else s.box(0.0, 0.0, 0.0, 1.0, 0.1, 0.1)
    s.close()
    return s.project


@pytest.mark.parametrize("analysis", ["Static", "thermal ", None, ["static"]])
def test_an_analysis_the_program_does_not_know_is_named_and_not_run_as_a_flow(analysis):
    p = new_project("static", 2)
    p["bcs"] = {"left": {"type": "fixed"},
                "right": {"type": "force", "fx": "0", "fy": "-1000", "fz": "0"}}
    p["analysis"] = analysis
    sentence = "unknown analysis type '%s'" % (analysis,)
    assert R.solve_problems(p, ["left", "right"]) == [sentence]
    with pytest.raises(ValueError) as e:
        R.solve(p, SPEC)
    assert str(e.value) == sentence


# a blank element was meshed by Gmsh as linear triangles or tetrahedra, without a word
@pytest.mark.parametrize("element, built, dim", [
    (None, False, 2), ("", True, 2), ("  ", True, 2), ("", True, 3), ("", False, 2)])
def test_a_damaged_element_choice_is_said_before_meshing(tmp_path, element, built, dim):
    p = _built_rectangle(dim) if built else new_project("static", dim)
    p["mesh"]["element"] = element
    with pytest.raises(ValueError) as e:
        R.build_mesh(p, str(tmp_path / "w"))
    assert str(e.value) == ("The project's setting 'mesh.element' is damaged: it is not one of "
                            "its choices. Mend the file or choose it again.")


# any other source was meshed as a build of the shapes (a simple box's as "add at least one
# shape"), while the Geometry step showed it as a mesh file's
@pytest.mark.parametrize("source, built", [
    ("Build", True), ("Simple", False), ("", True), (3, True)])
def test_a_geometry_source_that_is_none_of_its_choices_is_named_before_meshing(
        tmp_path, source, built):
    p = _built_rectangle(2) if built else new_project("static", 2)
    p["bcs"] = {"left": {"type": "fixed"}}
    p["geometry"]["source"] = source
    sentence = ("The project's setting 'geometry.source' is damaged: it is not one of its "
                "choices. Mend the file or choose it again.")
    assert R.solve_problems(p) == [sentence]
    with pytest.raises(ValueError) as e:
        R.build_mesh(p, str(tmp_path / "w"))
    assert str(e.value) == sentence


# a script's own record without a source ended in "KeyError: 'source'" at the mesh; it is
# read as its saved file completes it (the default source, "simple"), and a source of None
# is built from its shapes
@pytest.mark.parametrize("built", [False, True])
def test_a_record_without_a_geometry_source_is_meshed_as_its_saved_file(tmp_path, built):
    from qorvane.study import Study

    p = _built_rectangle(2) if built else new_project("static", 2)
    p["bcs"] = {"left": {"type": "fixed"}}
    given_none = dict(p, geometry=dict(p["geometry"], source=None))
    del p["geometry"]["source"]
    P.save(p, str(tmp_path / "a.qorvane"))
    saved = P.load(str(tmp_path / "a.qorvane"))
    assert saved["geometry"]["source"] == "simple"
    assert R.solve_problems(p) == R.solve_problems(saved) == []
    assert R.solve_problems(given_none) == ["Add at least one shape or import a CAD file"]
    meshes = [R.build_mesh(q, str(tmp_path / str(i)))[0] for i, q in enumerate((p, saved))]
    assert np.array_equal(meshes[0].nodes, meshes[1].nodes) and len(meshes[0].nodes) > 0
    if built:
        other = R.build_mesh(given_none, str(tmp_path / "n"))[0]
        assert len(other.nodes) > 0
        return
    with pytest.raises(ValueError) as e:
        Study.from_project(given_none).solve()
    assert str(e.value) == "add at least one shape with the operation 'add'"


# code's values: a signalling NaN ended in "InvalidOperation" and a blank text in an array
# of no dimensions was refused ("enter a number"), while the file saved meshed or said why
@pytest.mark.parametrize("key, label", [("min_size", "Smallest size"),
                                        ("curvature", "Elements per circle")])
@pytest.mark.parametrize("value", [Decimal("sNaN"), np.array("")])
def test_a_mesh_setting_code_put_in_is_meshed_as_its_saved_file(tmp_path, key, label, value):
    p = _built_rectangle(2)
    p["mesh"][key] = value
    P.save(p, str(tmp_path / "a.qorvane"))
    saved = P.load(str(tmp_path / "a.qorvane"))
    if isinstance(value, np.ndarray):
        meshes = [R.build_mesh(q, str(tmp_path / str(i)))[0] for i, q in enumerate((p, saved))]
        assert len(meshes[0].nodes) == len(meshes[1].nodes) > 0
        return
    for i, q in enumerate((p, saved)):
        with pytest.raises(ValueError) as e:
            R.build_mesh(q, str(tmp_path / str(i)))
        assert str(e.value) == label + ": must be finite"


@pytest.mark.parametrize("dim", ["2", "3", 2.5])
def test_a_dimension_that_is_not_the_number_2_or_3_is_said_before_meshing_and_solving(
        tmp_path, dim):
    # a text "3" was meshed and solved as 2D
    message = ("The project's setting 'dim' is damaged: it is not the number 2 or 3. Mend "
               "the file or make the project anew.")
    p = new_project("static", 3 if dim == "3" else 2)
    p["dim"] = dim
    # the check a study or the Solve step asks first said nothing was wrong
    assert P.check(p) == [message]
    with pytest.raises(ValueError) as e:
        R.build_mesh(p, str(tmp_path / "m"))
    assert str(e.value) == message
    assert _solve_damaged(tmp_path, new_project("static", 2),
                          lambda q: q.update(dim=dim)) == message
