"""A whole A3 drawing of a real part, meshed by the gmsh program and built in the CAD
session: a 100 x 50 x 10 mm plate on z = 0 centred on the z axis with four 8 mm through
holes at x = +-35, y = +-15 mm and a 10 mm stud 25 mm tall on the middle of its top that
carries a cosmetic Thread feature of size "auto". Saved as PDF, SVG, PNG and DXF and read
back by poppler, Pillow, ezdxf and LibreCAD.

Until the CAD kernel module exists its build hooks are stood in for by ``_StandInHooks``:
a cosmetic thread leaves the body as it is, so the stand-in only has to say that the
thread's face was found; everything else is the real gmsh program and session."""

import importlib.util
import os
import shutil
import subprocess
from collections import Counter

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import pytest  # noqa: E402
from PIL import Image  # noqa: E402

from qorvane import drawing as D, geometry, geostore  # noqa: E402
from qorvane.cad import session  # noqa: E402

pytestmark = [pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs the gmsh program"),
              pytest.mark.skipif(not session.available(), reason="needs the CAD session")]

needs_poppler = pytest.mark.skipif(shutil.which("pdftotext") is None, reason="needs poppler-utils")
HAVE_KERNEL = importlib.util.find_spec("qorvane.cad.kernel") is not None


class _StandInHooks(geostore.BuildHooks):
    """Stand-in for the CAD kernel's build hooks: the face of a thread counts as found."""

    def picks(self, index, f, what, entries):
        return [0] * len(entries) if f.get("kind") == "thread" else None


def feature(name, kind, op, **params):
    return {"name": name, "kind": kind, "op": op, "params": params}


def stud_plate():
    e = 1e-7  # a picked face's box is a little larger than the face
    feats = [feature("Plate", "box", "add", x=-0.05, y=-0.025, z=0.0, dx=0.1, dy=0.05, dz=0.01)]
    for i, (x, y) in enumerate([(0.035, 0.015), (-0.035, 0.015), (0.035, -0.015), (-0.035, -0.015)]):
        feats.append(feature("Hole%d" % (i + 1), "cylinder", "cut", x=x, y=y, z=-0.001, ax=0.0, ay=0.0,
                             az=0.012, r=0.004))
    feats.append(feature("Stud", "cylinder", "add", x=0.0, y=0.0, z=0.01, ax=0.0, ay=0.0, az=0.025,
                         r=0.005))
    feats.append(feature("Thread", "thread", "modify", size="auto", faces=[
        {"box": [-0.005 - e, -0.005 - e, 0.01 - e, 0.005 + e, 0.005 + e, 0.035 + e],
         "point": [0.005, 0.0, 0.0225]}]))
    return {"features": feats, "names": [], "auto_names": False}


def stud_spec(**changes):
    spec = D.new_spec("Stud plate")
    spec["sections"] = [{"label": "A", "view": "front", "axis": "v", "at": 0}]
    spec["details"] = [{"label": "B", "view": "top", "shape": "circle", "centre": [0.035, 0.015],
                        "r": 0.008, "mag": 2}]
    spec.update(changes)
    return spec


@pytest.fixture(scope="module")
def drawn(tmp_path_factory):
    """The stud plate drawn once by render, which meshes the design itself; the mesh and
    the geometry it made are kept for further layouts. Saved four ways."""
    folder = tmp_path_factory.mktemp("stud")
    made = {}
    g = stud_plate()
    with pytest.MonkeyPatch.context() as mp:
        if not HAVE_KERNEL:
            mp.setattr(geostore, "_kernel_hooks", lambda s, g: _StandInHooks())
        part_geometry, model_mesh = D.part_geometry, D.model_mesh

        def making_geometry(g, dim=3):
            made["geo"] = part_geometry(g, dim)
            return made["geo"]

        def meshing(geo, size, cut=None, curvature=D.CURVATURE, remove=None):
            mm = model_mesh(geo, size, cut=cut, curvature=curvature, remove=remove)
            if cut is None and remove is None:
                made["mm"], made["size"] = mm, size
            return mm

        mp.setattr(D, "part_geometry", making_geometry)
        mp.setattr(D, "model_mesh", meshing)
        sheet = D.render(stud_spec(), g)
    for ext in ("pdf", "svg", "png", "dxf"):
        D.save(sheet, str(folder / ("stud." + ext)))
    return sheet, folder, g, made


def paper_box(sheet, key):
    v = sheet.views[key]
    lo, hi = (np.asarray(x, dtype=float) for x in v["projection"].bbox())
    return np.concatenate([v["origin"] + lo * v["scale"], v["origin"] + hi * v["scale"]])


def sampled(P, step=0.25):
    """Points along the polyline P at most ``step`` apart."""
    out = [P[:1]]
    for p, q in zip(P[:-1], P[1:]):
        k = max(1, int(np.ceil(np.hypot(*(q - p)) / step)))
        out.append(p + (q - p) * (np.arange(1, k + 1) / k)[:, None])
    return np.concatenate(out)


def overlap(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def test_the_part_is_meshed_at_a_fiftieth_and_its_thread_found(drawn):
    _sheet, _folder, g, made = drawn
    assert made["size"] == pytest.approx(0.1 / 50)
    th, = D.cosmetic_threads(g, made["mm"])
    assert th["text"] == "M10x1.5" and th["internal"] is False
    assert th["D1"] == pytest.approx(0.0083762, abs=1e-7)
    np.testing.assert_allclose(th["axis"], (0, 0, 1), atol=1e-4)
    assert th["radius"] == pytest.approx(0.005, rel=1e-3)
    assert (th["t0"], th["t1"]) == pytest.approx((0.01, 0.035), abs=1e-6)


def test_views_scale_and_annotations(drawn):
    sheet = drawn[0]
    assert sheet.scale == (1, 1)
    assert list(sheet.views) == ["front", "top", "right", "iso", "sec_A", "det_B"]
    sizes = {k: (paper_box(sheet, k)[2:] - paper_box(sheet, k)[:2]).round(1).tolist()
             for k in ("front", "top", "right", "sec_A", "det_B")}
    assert sizes == {"front": [100, 35], "top": [100, 50], "right": [50, 35], "sec_A": [50, 35],
                     "det_B": [32, 32]}
    assert [g["key"] for g in sheet.groups] == [
        "label:iso", "label:sec_A", "label:det_B", "callout:front:M10x1.5", "letter:B",
        "size:front:h", "size:front:v", "size:top:v", "dia:top:10", "dia:top:8"]
    # the thread note's arrow touches the stud's outline in the front view
    tip = np.array(next(g["tip"] for g in sheet.groups if g["key"].startswith("callout:")))
    v = sheet.views["front"]
    x, z = (tip - v["origin"]) / v["scale"]
    assert abs(abs(x) - 0.005) < 1e-4 and 0.01 < z < 0.035
    # the stud's thread: two lines in the front, right and section views, an arc on the top view
    for key, count in (("front", 2), ("right", 2), ("sec_A", 2), ("top", 1), ("iso", 0)):
        pr = sheet.views[key]["projection"]
        roots = [P for P in pr.tangent if len(P) == 2 and np.allclose(np.abs(P[:, 0]), 0.0041881, atol=1e-5)]
        arcs = [P for P in pr.tangent if len(P) == 55]
        assert len(roots) + len(arcs) == count, key


def test_no_views_overlap_and_annotations_stay_clear(drawn):
    sheet = drawn[0]
    boxes = {k: paper_box(sheet, k) for k in sheet.views}
    keys = list(boxes)
    for i, a in enumerate(keys):
        assert 20 < boxes[a][0] and boxes[a][2] < 410 and 42 < boxes[a][1] and boxes[a][3] < 287, a
        for b in keys[i + 1:]:
            assert not overlap(boxes[a], boxes[b]), (a, b)
    # the movable annotations' texts overlap neither each other nor the views' outlines (a
    # detail's letter stands at its outline's corner, here on the top view's edge)
    groups = [g["box"] for g in sheet.groups]
    outline = np.concatenate([sampled(P) for P, style in sheet.lines if style == "visible"])
    for i, a in enumerate(groups):
        for b in groups[i + 1:]:
            assert not overlap(a, b), (a, b)
        if sheet.groups[i]["key"].startswith("letter:"):
            continue
        x0, y0, x1, y1 = a[0] + 1, a[1] + 1, a[2] - 1, a[3] - 1  # the text itself
        inside = (outline[:, 0] > x0) & (outline[:, 0] < x1) & (outline[:, 1] > y0) & (outline[:, 1] < y1)
        assert not inside.any(), a


@needs_poppler
def test_pdf_texts(drawn):
    _sheet, folder, _g, _made = drawn
    text = subprocess.run(["pdftotext", str(folder / "stud.pdf"), "-"], capture_output=True, text=True,
                          check=True, timeout=60).stdout
    for word in ("SECTION A-A", "DETAIL B (2:1)", "ISOMETRIC", "M10x1.5", "1:1", "First angle", "Stud plate"):
        assert word in text


def test_png_and_svg(drawn):
    import xml.etree.ElementTree as ET

    _sheet, folder, _g, _made = drawn
    with Image.open(folder / "stud.png") as im:
        assert im.size == (3307, 2338)
        ink = np.asarray(im.convert("L")) < 128
    assert 0.005 < ink.mean() < 0.1
    root = ET.parse(folder / "stud.svg").getroot()
    assert root.get("width") == "1190.551181pt"


def test_dxf(drawn):
    import ezdxf

    sheet, folder, _g, _made = drawn
    path = str(folder / "stud.dxf")
    doc = ezdxf.readfile(path)
    auditor = doc.audit()
    assert auditor.errors == [] and not auditor.has_errors
    msp = doc.modelspace()
    assert Counter(e.dxftype() for e in msp) == D.read_dxf_entities(path)
    words = {t.plain_text() for t in msp.query("TEXT")}
    assert {"100", "35", "50", "Ø10", "4× Ø8", "M10x1.5", "SECTION A-A"} <= words
    border = [[tuple(np.round(v.dxf.location.vec2, 4)) for v in e.vertices]
              for e in msp.query("POLYLINE[layer=='BORDER']")]
    assert [(20, 10), (410, 10), (410, 287), (20, 287)] in border
    # edges are whole entities: a plain sheet needs a few hundred, not thousands
    assert len(msp) < 1000 and msp.query("CIRCLE")


@pytest.mark.skipif(shutil.which("librecad") is None or shutil.which("pdftoppm") is None,
                    reason="needs librecad and poppler-utils")
def test_dxf_converted_by_librecad(drawn, tmp_path):
    shutil.copy(drawn[1] / "stud.dxf", tmp_path / "stud.dxf")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    subprocess.run(["librecad", "dxf2pdf", "-a", str(tmp_path / "stud.dxf")], cwd=tmp_path, env=env,
                   check=True, capture_output=True, timeout=120)
    subprocess.run(["pdftoppm", "-png", "-r", "30", str(tmp_path / "stud.pdf"), str(tmp_path / "v")],
                   check=True, timeout=60)
    im = np.asarray(Image.open(next(tmp_path.glob("v*.png"))).convert("L"))
    assert (im < 128).mean() > 0.002


def test_third_angle(drawn):
    _sheet, _folder, g, made = drawn
    sheet = D.render(stud_spec(projection="third", sections=[], details=[]), g, mm=made["mm"],
                     geo=made["geo"])
    f, t, r = (paper_box(sheet, k) for k in ("front", "top", "right"))
    assert t[1] == pytest.approx(f[3] + 25) and r[0] == pytest.approx(f[2] + 25)
    assert "Third angle" in [x[0] for x in sheet.texts]


def test_a_section_beside_the_stud_shows_no_thread(drawn):
    _sheet, _folder, g, made = drawn
    spec = stud_spec(views=[], details=[], scale=[1, 1],
                     sections=[{"label": "A", "view": "front", "axis": "v", "at": 0.035}])
    sheet = D.render(spec, g, mm=made["mm"], geo=made["geo"])
    box = paper_box(sheet, "sec_A")
    assert (box[2:] - box[:2]) == pytest.approx((50, 10), abs=1e-3)


def test_hidden_hole_walls_are_drawn_once_and_reach_the_outline(drawn):
    sheet = drawn[0]
    box = paper_box(sheet, "front")
    lo, hi = box[:2], box[2:]
    hidden = [P for P, s in sheet.lines if s == "hidden"
              and np.all(P >= lo - 1e-6) and np.all(P <= hi + 1e-6)]
    assert hidden
    # the walls of the holes one behind the other in the top view's line of sight:
    # no straight piece overlaps another on the same line
    assert len(D.merge_collinear(hidden, 0.05)) == len(hidden)
    # the holes' walls run the plate's whole thickness, from outline to outline
    top = lo[1] + 0.01 * sheet.views["front"]["scale"]
    walls = [P for P in hidden if len(P) == 2 and abs(P[0, 0] - P[1, 0]) < 1e-6]
    assert len(walls) == 4
    for P in walls:
        assert sorted(P[:, 1]) == pytest.approx([lo[1], top], abs=0.02)


def _gaps(P, Q):
    """Distance of each point of polyline P to polyline Q."""
    a, d = Q[:-1], Q[1:] - Q[:-1]
    t = np.clip(((P[:, None] - a[None]) * d[None]).sum(2) / np.maximum((d * d).sum(1), 1e-300),
                0, 1)
    return np.linalg.norm(P[:, None] - (a[None] + t[..., None] * d[None]), axis=2).min(axis=1)


def test_every_line_of_the_sheet_is_drawn_once(drawn):
    sheet = drawn[0]
    lines = [(sampled(P, 0.1), s) for P, s in sheet.lines if s in ("visible", "thin", "hidden")]
    # no edge seen end-on stays as a line at one point
    assert all(np.ptp(P, axis=0).max() > 0.05 for P, _s in lines)
    strokes = [P for P, s in lines if s == "visible"]
    for i, (P, s) in enumerate(lines):
        others = [Q for j, (Q, t) in enumerate(lines) if j != i and t in ("visible", s)]
        near = [Q for Q in others
                if np.all(Q.min(0) <= P.max(0) + 1) and np.all(P.min(0) <= Q.max(0) + 1)]
        if s != "hidden":
            # not one whole line lies on the others: coincident rims and edges are one entity
            assert not near or np.min([_gaps(P, Q) for Q in near], axis=0).max() > 0.05, (s, P[0])
        else:
            # no hidden line is drawn inside a visible line's stroke
            seen = [Q for Q in strokes if any(Q is R for R in near)]
            assert not seen or np.min([_gaps(P, Q) for Q in seen], axis=0).max() > 0.125, P[0]


def test_a_disc_measures_its_diameter_across_in_every_view():
    # the top view's overall size was taken from the circle's polygon, which reaches
    # the quadrant points only where the mesh has a node: "119.98" beside "⌀120"
    g = {"features": [feature("Disc", "cylinder", "add", x=0.0, y=0.0, z=0.0, ax=0.0, ay=0.0,
                              az=0.01, r=0.06)], "names": [], "auto_names": False}
    spec = D.new_spec("Disc")
    spec["sections"], spec["details"] = [], []
    sheet = D.render(spec, g)
    sizes = Counter(t[0] for t in sheet.texts if t[0] and t[0][0].isdigit() and ":" not in t[0]
                    and "-" not in t[0])
    assert sizes == Counter({"120": 2, "10": 1})
