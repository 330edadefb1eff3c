"""The window's study without a window: what each change keeps and drops, and
what the listeners are told."""

import pytest

from qorvane.gui import project as P
from qorvane.gui._session import Session


class Mesh:
    """A mesh stand-in: the session only hands it on (and measures it)."""


@pytest.fixture
def session():
    s = Session(P.new_project("static", 2))
    s.told = []
    s.listen(s.told.append)
    return s


def solved(s):
    """``s`` with a mesh, a result on it and a view choice; returns the mesh."""
    mesh = Mesh()
    s.set_mesh(mesh, {"kind": "rectangle"}, s.project_mesh_key())
    s.take_result({"fields": {}}, mesh, s.project_solve_key())
    s.set_view(field="vm")
    return mesh


def test_a_result_stays_on_the_mesh_it_was_solved_on(session, monkeypatch):
    import qorvane.quality as quality
    measured = []
    monkeypatch.setattr(quality, "report", lambda m: measured.append(m) or {"cells": 1})
    first = solved(session)
    assert session.quality() == {"cells": 1} and session.quality() == {"cells": 1}
    second = Mesh()
    session.set_mesh(second, {"kind": "rectangle"}, session.project_mesh_key())
    assert session.mesh is second and session.result_mesh is first
    assert session.view_state == {"field": "vm"}
    assert session.quality_report is None and session.quality() == {"cells": 1}
    assert measured == [first, second]
    session.take_result({"fields": {"t": {}}}, second, session.project_solve_key())
    assert session.result_mesh is second and session.view_state == {}
    assert session.told == ["mesh", "result", "mesh", "result"]


def test_load_starts_a_new_study(session):
    solved(session)
    q = P.new_project("thermal", 3)
    session.load(q)
    assert session.project is q and session.told[-1] == "load"
    assert (session.mesh, session.mesh_spec, session.mesh_key, session.quality_report) == (
        None, None, None, None)
    assert (session.result, session.result_key, session.result_mesh) == (None, None, None)
    assert session.view_state == {}


def test_a_study_loaded_with_its_mesh_and_result_is_up_to_date(session):
    mesh, result = Mesh(), {"fields": {}}
    session.load(P.new_project("modal", 2), mesh, {"kind": "rectangle"}, result)
    assert session.mesh is mesh and session.result is result and session.result_mesh is mesh
    assert not session.mesh_stale() and not session.result_stale()
    with pytest.raises(ValueError, match="the mesh it was solved on"):
        session.load(P.new_project("modal", 2), result=result)


def test_another_state_of_the_study_keeps_mesh_and_result(session):
    mesh = solved(session)
    q = P.upgrade(P.new_project("static", 2))
    q["material"]["E"] = 1.0
    session.replace(q)
    assert session.mesh is mesh and session.result_mesh is mesh
    assert not session.mesh_stale() and session.result_stale()
    assert session.told[-1] == "project"


@pytest.mark.parametrize("analysis, dim, keeps_mesh", [
    ("modal", 2, True),      # the same elements on the same part
    ("cfd", 2, False),       # another element family
    ("static", 3, False),    # another dimension
])
def test_a_new_analysis_keeps_the_mesh_while_it_fits(session, analysis, dim, keeps_mesh):
    mesh = solved(session)
    q = P.new_project(analysis, dim)
    q["geometry"], q["mesh"] = session.project["geometry"], session.project["mesh"]
    session.change_analysis(q)
    assert (session.mesh is mesh) is keeps_mesh
    assert (session.mesh_key is not None) is keeps_mesh
    assert (session.result, session.result_mesh) == (None, None)
    assert session.view_state == {"field": "vm"}


def test_edits_in_place_are_told_and_make_the_keys_stale(session):
    solved(session)
    session.project["mesh"]["nx"] = 7
    session.edited()
    assert session.told[-1] == "edit"
    assert session.mesh_stale() and session.result_stale()
    session.clear_result()
    assert (session.result, session.result_mesh, session.told[-1]) == (None, None, "result")
    assert not session.result_stale()


@pytest.mark.parametrize("big", [10 ** 400, -10 ** 400], ids=["above", "below"])
def test_a_whole_number_beyond_any_float_has_a_change_key(big):
    from qorvane.gui._session import _key, mesh_key
    p = P.new_project("static", 3)
    p["thickness"] = big
    p["mesh"]["size"] = big
    assert _key(p) != _key(P.new_project("static", 3))
    assert mesh_key(p) != mesh_key(P.new_project("static", 3))


def test_the_section_record_starts_with_its_defaults_and_changes_only_through_set_view(session):
    solved(session)
    sec = session.section()
    assert sec == {"on": False, "axis": "x", "value": None, "flat": False, "arrows": True}
    sec["on"] = True
    assert session.section()["on"] is False
    session.set_view(section=dict(sec, axis="z"), edges=True)
    assert session.section() == dict(sec, axis="z")
    assert session.view_state["field"] == "vm" and session.view_state["edges"] is True
    session.take_result({"fields": {}}, Mesh(), session.project_solve_key())
    assert session.section()["on"] is False and "edges" not in session.view_state


@pytest.mark.parametrize("source", ["stl part", "cad part", "mesh file"])
def test_a_file_saved_again_on_disk_makes_mesh_and_result_out_of_date(session, tmp_path,
                                                                      source):
    """The part or mesh file the study reads, saved again by another program while the
    window is open: the mesh read from the old one was shown as up to date and solved."""
    import os

    path = tmp_path / ("part.stl" if source == "stl part" else
                       "part.step" if source == "cad part" else "mesh.msh")
    path.write_bytes(b"first version")
    g = session.project["geometry"]
    if source == "mesh file":
        g["source"], g["file"] = "file", str(path)
    else:
        g["source"] = "build"
        g["features"].append({"kind": source.split()[0], "params": {"file": str(path)}})
    solved(session)
    assert not session.mesh_stale() and not session.result_stale()
    stamp = os.stat(path).st_mtime_ns
    path.write_bytes(b"first versioN")                  # the same size, written later
    os.utime(path, ns=(stamp + 10**9, stamp + 10**9))
    assert session.mesh_stale() and session.result_stale()
    solved(session)
    assert not session.mesh_stale() and not session.result_stale()
    # another version given the size and time of change of the one meshed: copied over
    # it, or put in its place
    path.write_bytes(b"First version")
    os.utime(path, ns=(stamp + 10**9, stamp + 10**9))
    assert session.mesh_stale() and session.result_stale()
    solved(session)
    other = tmp_path / "other"
    other.write_bytes(b"first Version")
    os.utime(other, ns=(stamp + 10**9, stamp + 10**9))
    os.replace(other, path)
    assert session.mesh_stale() and session.result_stale()
    path.unlink()
    assert session.mesh_stale()


def test_a_part_link_pointed_at_another_file_of_the_same_size_and_time(session, tmp_path):
    """As unpacked copies of one archive have: the window kept the mesh of the old file."""
    import os

    (tmp_path / "v1.step").write_bytes(b"first version")
    (tmp_path / "v2.step").write_bytes(b"other version")
    stamp = os.stat(tmp_path / "v1.step").st_mtime_ns
    os.utime(tmp_path / "v2.step", ns=(stamp, stamp))
    link = tmp_path / "part.step"
    link.symlink_to("v1.step")
    session.project["geometry"]["features"].append({"kind": "cad", "params": {"file": str(link)}})
    solved(session)
    link.unlink()
    link.symlink_to("v2.step")
    assert session.mesh_stale() and session.result_stale()
