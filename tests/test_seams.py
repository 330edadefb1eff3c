"""Sequences of a script that cross files and the study's own steps: what is exported after
a file the study reads is saved again."""

import csv
import os

import pytest

from qorvane import geometry
from qorvane.study import Study, mm

needs_gmsh = pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs Gmsh")


def _bar(path, dy):
    with Study("static", dim=3) as s:
        s.box(0, 0, 0, 100 * mm, dy, 20 * mm)
        s.export(path)


def _widest(path):
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    col = rows[0].index("y (m)")
    return max(float(r[col]) for r in rows[1:])


@needs_gmsh
@pytest.mark.parametrize("ext", [".csv", ".vtk"])
def test_an_export_after_the_part_file_is_saved_again_writes_the_new_parts_answer(tmp_path,
                                                                                  ext):
    # solve() meshed the part anew, but export wrote the result of the old shape
    part = str(tmp_path / "bar.step")
    _bar(part, 20 * mm)
    s = Study("static", dim=3)
    s.import_cad(part)
    s.fix("left").force("right", fz=-100.0)
    s.mesh(10 * mm)
    s.solve()
    s.export(str(tmp_path / "first.csv"))
    assert _widest(str(tmp_path / "first.csv")) == pytest.approx(0.02)
    before = os.stat(part).st_mtime_ns
    _bar(part, 40 * mm)           # the same sides, twice as wide
    os.utime(part, ns=(before + 10**9, before + 10**9))
    s.export(str(tmp_path / ("again" + ext)))
    assert s.result.mesh.nodes[:, 1].max() == pytest.approx(0.04)
    if ext == ".csv":
        assert _widest(str(tmp_path / "again.csv")) == pytest.approx(0.04)
    else:
        assert len(s.result.mesh.nodes) > 0
        with open(tmp_path / "again.vtk", encoding="ascii", errors="replace") as f:
            text = f.read()
        assert "POINTS %d " % len(s.result.mesh.nodes) in text


def _plate_msh(path):
    with Study("static", dim=2) as s:
        s.rectangle(0, 0, 100 * mm, 20 * mm)
        s.mesh(10 * mm)
        s.export(path)


@needs_gmsh
@pytest.mark.parametrize("below, linked", [("", ""), ("meshes", ""), ("", "project"),
                                            ("meshes", "mesh")])
def test_a_project_saved_beside_its_mesh_file_opens_with_it_when_the_folder_is_moved(
        tmp_path, below, linked):
    # the mesh file was written by its absolute path: the moved copy read the file at the old
    # place, or nothing once that was gone ("Choose an existing Gmsh .msh file"); also where
    # the project or the mesh file was named through a link to the folder
    import shutil

    from qorvane.gui import project as P

    old = tmp_path / "job"
    os.makedirs(old / below, exist_ok=True)
    (tmp_path / "link").symlink_to("job")
    msh = str((tmp_path / "link" if linked == "mesh" else old) / below / "plate.msh")
    _plate_msh(msh)
    p = P.new_project("static", 2)
    p["geometry"].update(source="file", file=msh)
    P.save(p, str((tmp_path / "link" if linked == "project" else old) / "plate.qorvane"))
    assert p["geometry"]["file"] == msh               # the record keeps its own path
    shutil.copytree(old, tmp_path / "moved")
    shutil.rmtree(old)
    moved = P.load(str(tmp_path / "moved" / "plate.qorvane"))
    assert moved["geometry"]["file"] == os.path.normpath(
        str(tmp_path / "moved" / below / "plate.msh"))
    assert not [m for m in P.solve_problems(moved) if ".msh" in m]
    # a script's study of the moved project meshes from the file beside it
    s = Study.from_project(moved)
    assert len(s.mesh().nodes) > 0


@pytest.mark.parametrize("relative", [False, True], ids=["absolute", "relative"])
def test_a_mesh_file_named_through_a_link_and_dot_dot_is_saved_as_the_file_it_names(
        tmp_path, monkeypatch, relative):
    # job/meshes is a link to data/meshes: job/meshes/../plate.msh is data/plate.msh, which the
    # name taken apart as text put into the project's folder ("plate.msh": not there)
    from qorvane.gui import project as P

    monkeypatch.chdir(tmp_path)

    os.makedirs(tmp_path / "job")
    os.makedirs(tmp_path / "data" / "meshes")
    (tmp_path / "data" / "plate.msh").write_text("")
    (tmp_path / "job" / "meshes").symlink_to(tmp_path / "data" / "meshes")
    p = P.new_project("static", 2)
    named = os.path.join("job", "meshes", "..", "plate.msh")
    p["geometry"].update(source="file", file=named if relative else str(tmp_path / named))
    P.save(p, str(tmp_path / "job" / "p.qorvane"))
    back = P.load(str(tmp_path / "job" / "p.qorvane"))
    assert os.path.samefile(back["geometry"]["file"], tmp_path / "data" / "plate.msh")


def test_a_mesh_file_outside_the_projects_folder_keeps_its_absolute_path(tmp_path):
    from qorvane.gui import project as P

    os.makedirs(tmp_path / "a")
    p = P.new_project("static", 2)
    p["geometry"].update(source="file", file=str(tmp_path / "plate.msh"))
    P.save(p, str(tmp_path / "a" / "x.qorvane"))
    with open(tmp_path / "a" / "x.qorvane", encoding="utf-8") as f:
        text = f.read()
    assert '"file": ' + repr(str(tmp_path / "plate.msh")).replace("'", '"') in text


def test_a_mesh_file_the_record_names_from_the_current_folder_is_filed_by_where_it_is(
        tmp_path, monkeypatch):
    # a script's relative name is read from the current folder when meshing: saved as
    # typed, the project opened it from its own folder instead
    from qorvane.gui import project as P

    os.makedirs(tmp_path / "work")
    os.makedirs(tmp_path / "jobs")
    monkeypatch.chdir(tmp_path / "work")
    p = P.new_project("static", 2)
    p["geometry"].update(source="file", file="plate.msh")
    P.save(p, str(tmp_path / "jobs" / "x.qorvane"))
    P.save(p, str(tmp_path / "work" / "here.qorvane"))
    monkeypatch.chdir(tmp_path)
    assert P.load(str(tmp_path / "jobs" / "x.qorvane"))["geometry"]["file"] == str(
        tmp_path / "work" / "plate.msh")
    assert P.load(str(tmp_path / "work" / "here.qorvane"))["geometry"]["file"] == str(
        tmp_path / "work" / "plate.msh")
    assert p["geometry"]["file"] == "plate.msh"
