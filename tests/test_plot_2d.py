"""qorvane.plot's 2D results in PDF and SVG: the contours' Gouraud triangles
(in SVG; the PDF renderer writes them in one call of its own) and the cells'
polygons and outlines after the first are written in one pass, with the same
bytes as Matplotlib's own tripcolor and PolyCollection artists and writers
(and the same pictures)."""

import io

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from matplotlib.backends.backend_pdf import RendererPdf  # noqa: E402
from matplotlib.backends.backend_svg import RendererSVG, _short_float_fmt  # noqa: E402
from matplotlib.collections import PolyCollection  # noqa: E402

from qorvane import plot  # noqa: E402
from qorvane.model import Mesh  # noqa: E402

from ._mesh_stand_in import StandInMesh  # noqa: E402

pytestmark = pytest.mark.usefixtures("close_figures")


def tripcolor(ax, tri, values, cmap, norm):
    """Matplotlib's own artist for the contours."""
    return ax.tripcolor(tri, values, shading="gouraud", cmap=cmap, norm=norm)


@pytest.fixture
def stock(monkeypatch):
    """``stock()``: from then on plot draws with Matplotlib's own artists."""
    def use():
        monkeypatch.setattr(plot, "_gouraud", tripcolor)
        monkeypatch.setattr(plot, "_Polys", PolyCollection)
    return use


def wave(m):
    x = m.nodes
    return np.sin(3 * x[:, 0]) * np.cos(2 * x[:, 1]) + 0.3 * x[:, 0]


def mixed():
    # a quadrilateral, a triangle beside it and a skewed quadrilateral below
    nodes = [(0, 0), (1, 0), (1, 1), (0, 1), (2, 0.4), (0.3, -1), (1.2, -0.8)]
    return StandInMesh(nodes, [("quad4", [[0, 1, 2, 3], [5, 6, 1, 0]]),
                               ("tri3", [[1, 4, 2]])])


def holes(m):
    # nodes without a value: triangles all of whose corners have none are left out
    x = m.nodes
    return np.where(x[:, 0] < 0.6, np.nan, x[:, 1] ** 2)


def bent(m):
    x = m.nodes
    return np.column_stack([0.05 * x[:, 1] ** 2, 0.1 * np.sin(2 * x[:, 0])])


def centres(m):
    c = np.zeros((m.n_cells, 2))
    for conn, ids in m.cells_by_type().values():
        c[ids] = m.nodes[conn, :2].mean(axis=1)
    return c


def per_cell(m):
    c = centres(m)
    return np.cos(2 * c[:, 0]) + c[:, 1]


def cells_with_holes(m):
    c = centres(m)
    return np.where(c[:, 0] < 0.6, np.nan, c[:, 1])


# mesh, values, keyword arguments of plot.field, triangles per piece of text
CASES = {
    "quad9": (lambda: Mesh.rectangle(2.0, 1.0, 5, 3, "quad9"), wave, {}, None),
    "tri6 deformed": (lambda: Mesh.rectangle(1.0, 1.5, 4, 5, "tri6"), wave,
                      {"displacement": bent, "scale": 1.5}, None),
    "tri and quad": (mixed, lambda m: m.nodes[:, 0] - m.nodes[:, 1], {"edges": True}, None),
    "constant": (lambda: Mesh.rectangle(1.0, 1.0, 3, 3, "quad4"),
                 lambda m: np.full(m.n_nodes, 2.5), {}, None),
    "no value": (lambda: Mesh.rectangle(2.0, 1.0, 6, 3, "tri3"), holes, {}, None),
    "small pieces": (lambda: Mesh.rectangle(2.0, 1.0, 4, 3, "quad9"), wave, {"cmap": "RdBu_r"},
                     7),
    "cells": (lambda: Mesh.rectangle(2.0, 1.0, 5, 3, "quad9"), per_cell, {}, None),
    "cells, tri and quad": (mixed, per_cell, {"edges": True}, None),
    "cells deformed": (lambda: Mesh.rectangle(1.0, 1.5, 4, 5, "tri6"), per_cell,
                       {"displacement": bent, "edges": True}, None),
    "cells without a value": (lambda: Mesh.rectangle(2.0, 1.0, 6, 3, "quad4"), cells_with_holes,
                              {"edges": True}, None),
}


def saved(m, values, kw, two=False, fmt="svg"):
    """The file ``plot.field`` draws, as ``fmt`` (PDF or PNG bytes, SVG text)."""
    plt.rcParams["svg.hashsalt"] = "fixed"
    if two:
        # two plots in one file: SVG gradient numbers and PDF colour states run on across them
        fig, axes = plt.subplots(1, 2, figsize=(8, 3))
        for ax in axes:
            plot.field(m, values, ax=ax, title="t", **kw)
    else:
        fig = plot.field(m, values, title="t", **kw).figure
    buf = io.BytesIO()
    fig.savefig(buf, format=fmt, metadata={"Date": None} if fmt == "svg" else
                {"CreationDate": None} if fmt == "pdf" else None)
    plt.close(fig)
    return buf.getvalue().decode() if fmt == "svg" else buf.getvalue()


@pytest.mark.parametrize("fmt", ["pdf", "svg", "png"])
@pytest.mark.parametrize("two", [False, True], ids=["one field", "two fields"])
@pytest.mark.parametrize("case", list(CASES))
def test_2d_fields_write_the_file_matplotlib_writes(case, two, fmt, stock, monkeypatch):
    make, field, kw, chunk = CASES[case]
    m = make()
    values = field(m)
    kw = {k: (v(m) if callable(v) else v) for k, v in kw.items()}
    if chunk:
        monkeypatch.setattr(plot, "_SVG_CHUNK", chunk)
    ours = saved(m, values, kw, two, fmt)
    stock()
    theirs = saved(m, values, kw, two, fmt)
    if fmt == "svg":
        assert ours.count("<path") > m.n_cells
    assert ours == theirs


@pytest.mark.parametrize("fmt", ["pdf", "svg"])
def test_a_zoomed_view_writes_the_file_matplotlib_writes(fmt, stock):
    # cells and outlines reaching past the page, which the renderer clips outlines to
    m = Mesh.rectangle(2.0, 1.0, 10, 6, "quad4")
    plt.rcParams["svg.hashsalt"] = "fixed"
    files = []
    for name in ("ours", "theirs"):
        if name == "theirs":
            stock()
        ax = plot.field(m, per_cell(m), title="t", edges=True)
        ax.set_xlim(0.7, 1.1)
        ax.set_ylim(0.3, 0.6)
        buf = io.BytesIO()
        ax.figure.savefig(buf, format=fmt, metadata={"Date": None} if fmt == "svg" else
                          {"CreationDate": None})
        files.append(buf.getvalue())
        plt.close(ax.figure)
    assert files[0] == files[1]


def counted(monkeypatch, name, renderer=RendererSVG):
    calls = []
    draw = getattr(renderer, name)
    monkeypatch.setattr(renderer, name,
                        lambda self, *a, **k: (calls.append(1), draw(self, *a, **k))[1])
    return calls


def test_triangles_after_the_first_skip_the_renderers_loop(stock, monkeypatch):
    m = Mesh.rectangle(2.0, 1.0, 6, 4, "quad9")
    calls = counted(monkeypatch, "draw_gouraud_triangle")
    saved(m, wave(m), {})
    assert len(calls) == 1
    calls.clear()
    stock()
    saved(m, wave(m), {})
    assert len(calls) == 8 * m.n_cells


@pytest.mark.parametrize("fmt", ["pdf", "svg"])
def test_polygons_after_the_first_skip_the_renderers_loop(fmt, stock, monkeypatch):
    # the cells' fills (outlined in their own colours) and their outlines
    m = Mesh.rectangle(2.0, 1.0, 6, 4, "quad9")
    calls = counted(monkeypatch, "draw_path", RendererPdf if fmt == "pdf" else RendererSVG)
    counts = []
    for draw in ("ours", "theirs"):
        if draw == "theirs":
            stock()
        calls.clear()
        saved(m, per_cell(m), {"edges": True}, fmt=fmt)
        counts.append(len(calls))
    assert counts[1] - counts[0] == 2 * (m.n_cells - 1)


def test_numbers_are_written_as_the_svg_writer_writes_them():
    # -0 and 0 are one value to NumPy but two texts; halves of the last digit round as %f does
    v = np.array([[0.0, -0.0, 1e-7, -1e-7, 2.5e-6], [0.1234565, 1e20, 123.0, -4.0000005, 0.0]])
    assert plot._short_floats(v).tolist() == [[_short_float_fmt(x) for x in row]
                                              for row in v.tolist()]


@pytest.mark.parametrize("fmt", ["pdf", "svg"])
@pytest.mark.parametrize("what", ["contours", "cells", "mesh"])
def test_a_saved_2d_result_is_the_file_matplotlibs_artists_make(what, fmt, tmp_path, stock,
                                                                monkeypatch):
    m = Mesh.rectangle(2.0, 1.0, 8, 4, "quad9")
    plt.rcParams["svg.hashsalt"] = "fixed"
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "0")
    files = []
    for name in ("ours", "theirs"):
        if name == "theirs":
            stock()
        path = tmp_path / (name + "." + fmt)
        if what == "mesh":
            plot.mesh(m, save=str(path))   # outlines and the boundary sets
        else:
            plot.field(m, wave(m) if what == "contours" else per_cell(m), title="f",
                       edges=True, save=str(path))
        files.append(path.read_bytes())
        plt.close("all")
    assert files[0] == files[1]
