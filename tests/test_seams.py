"""Sequences of a script that cross files and the study's own steps: what is exported after
a file the study reads is saved again."""

import csv
import os

import pytest

from qorvane import geometry
from qorvane.study import Study, mm

needs_gmsh = pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs Gmsh")


def _bar(path, dy):
    with Study("static", 3) as s:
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
    s = Study("static", 3)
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
