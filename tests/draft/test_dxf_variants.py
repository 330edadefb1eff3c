"""DXF import of the variants other programs write: objects placed in a plane seen from
below (extrusion (0, 0, -1)), in every release ezdxf writes. ezdxf builds the files and,
through its own decomposition, says where each object lies in the world."""

import math

import numpy as np
import pytest

from qorvane.draft import dxf

ezdxf = pytest.importorskip("ezdxf")

DOWN = {"extrusion": (0, 0, -1)}


def _new(version):
    """A new ezdxf drawing in millimetres (ezdxf's own default is metres)."""
    d = ezdxf.new(version)
    if version != "R12":
        d.header["$INSUNITS"] = 4
    return d


def _world_ends(path):
    """The world end points of ezdxf's own decomposition of the model space's lines and
    arcs, rounded, as a sorted list."""
    from ezdxf.disassemble import recursive_decompose
    out = []
    for e in recursive_decompose(ezdxf.readfile(str(path)).modelspace()):
        if e.dxftype() == "LINE":
            out += [tuple(e.dxf.start)[:2], tuple(e.dxf.end)[:2]]
        elif e.dxftype() == "ARC":
            out += [tuple(v)[:2] for v in e.vertices([e.dxf.start_angle, e.dxf.end_angle])]
    return sorted((round(x, 6), round(y, 6)) for x, y in out)


def _our_ends(entities):
    out = []
    for e in entities:
        if e["type"] == "line":
            out += [tuple(e["p1"]), tuple(e["p2"])]
        elif e["type"] == "pline":      # an arc scaled apart along x and y
            out += [tuple(e["pts"][0]), tuple(e["pts"][-1])]
        elif e["type"] == "arc":
            for a in (e["a0"], e["a1"]):
                t = math.radians(a)
                out.append((e["c"][0] + e["r"] * math.cos(t), e["c"][1] + e["r"] * math.sin(t)))
    return sorted((round(x, 6), round(y, 6)) for x, y in out)


@pytest.mark.parametrize("version", ["R12", "R2000", "R2007", "R2018"])
def test_reference_seen_from_below_is_mirrored_as_the_file_means(tmp_path, version):
    d = _new(version)
    b = d.blocks.new("B")
    b.add_line((0, 0), (1, 0))
    b.add_arc((0, 0), 1, 0, 90)
    inner = d.blocks.new("N")
    inner.add_blockref("B", (2, 0), dxfattribs=DOWN)
    m = d.modelspace()
    m.add_blockref("B", (5, 5), dxfattribs={**DOWN, "rotation": 30})
    m.add_blockref("B", (5, -5), dxfattribs={**DOWN, "xscale": -1})
    m.add_blockref("N", (0, 10), dxfattribs={"rotation": 90})
    path = tmp_path / "below.dxf"
    d.saveas(path)
    entities, _, _ = dxf.read(path)
    assert len(entities) == 6
    assert _our_ends(entities) == _world_ends(path)
    # the first reference lies left of the y axis, as the file places it
    line = next(e for e in entities if e["type"] == "line")
    assert np.allclose(line["p1"], [-5, 5]) and np.allclose(line["p2"], [-5.866025, 5.5])


def test_text_in_reference_seen_from_below_runs_as_in_the_world(tmp_path):
    d = _new("R2010")
    b = d.blocks.new("T")
    b.add_text("A", dxfattribs={"insert": (1, 0), "height": 1})
    d.modelspace().add_blockref("T", (0, 0), dxfattribs=DOWN)
    path = tmp_path / "text.dxf"
    d.saveas(path)
    (t,), _, _ = dxf.read(path)
    assert np.allclose(t["p"], [-1, 0])
    # the text's own x axis is the world's -x
    assert abs(t["angle"] % 360.0 - 180.0) < 1e-9


def test_mtext_seen_from_below_stays_at_its_world_point(tmp_path):
    d = _new("R2013")
    m = d.modelspace()
    m.add_mtext("M", dxfattribs={**DOWN, "insert": (3, 1), "char_height": 1})
    m.add_mtext("D", dxfattribs={**DOWN, "insert": (4, 2), "char_height": 1,
                                 "text_direction": (0, 1, 0)})
    path = tmp_path / "mtext.dxf"
    d.saveas(path)
    got = {e["text"]: e for e in dxf.read(path)[0]}
    wcs = {e.text: e.dxf.insert for e in ezdxf.readfile(str(path)).modelspace()}
    for s in "MD":
        assert np.allclose(got[s]["p"], list(wcs[s])[:2])
    assert abs(got["M"]["angle"] - 180.0) < 1e-9
    assert abs(got["D"]["angle"] - 90.0) < 1e-9


@pytest.mark.parametrize("version, units, mm, said", [
    ("R12", None, 1.0, None),             # R12 has no unit variable: read as millimetres
    ("R2000", 0, 1.0, None),              # unitless
    ("R2004", 1, 25.4, 1), ("R2007", 2, 304.8, 2), ("R2010", 5, 10.0, 5),
    ("R2013", 6, 1000.0, 6), ("R2018", 4, 1.0, 4),
])
def test_the_drawing_unit_is_turned_into_millimetres_or_said_to_be_missing(
        tmp_path, version, units, mm, said):
    d = ezdxf.new(version)
    if units is not None:
        d.header["$INSUNITS"] = units
    d.modelspace().add_circle((1, 2), 3)
    path = tmp_path / "u.dxf"
    d.saveas(path)
    unit = []
    (c,), _, k = dxf.read(path, unit=unit)
    assert unit == [said] and k == mm
    assert c["c"] == pytest.approx([mm, 2 * mm]) and c["r"] == pytest.approx(3 * mm)
