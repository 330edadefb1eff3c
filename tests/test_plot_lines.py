"""qorvane.plot.line_collection: the lines of drawings and sheets write the
same PDF bytes and SVG text, and draw the same picture, as Matplotlib's own
LineCollection of the same segments, the lines after the first in one pass."""

import io

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from matplotlib.backends.backend_pdf import RendererPdf  # noqa: E402
from matplotlib.backends.backend_svg import RendererSVG  # noqa: E402
from matplotlib.collections import LineCollection  # noqa: E402

from qorvane import plot  # noqa: E402

pytestmark = pytest.mark.usefixtures("close_figures")


def grid(n=60):
    i = np.arange(n)
    a = np.column_stack([10 + (i % 12) * 8.0, 10 + (i // 12) * 9.0])
    return [np.array([p, p + (6.0, 4.0)]) for p in a]


def past_the_page():
    # lines that leave the page on every side, and one wholly off it
    return [np.array([[-20.0, 50.0], [80.0, 60.0]]), np.array([[50.0, -30.0], [60.0, 400.0]]),
            np.array([[150.0, 50.0], [300.0, 70.0]]), np.array([[-50.0, -50.0], [-10.0, -5.0]]),
            np.array([[20.0, 20.0], [40.0, 30.0]])]


def long_polylines():
    # 200 points each: Matplotlib simplifies a path of 128 points and more
    t = np.linspace(0.0, 2 * np.pi, 200)
    return [np.column_stack([60 + r * np.cos(t), 50 + r * np.sin(t)]) for r in (10, 20, 30)]


def with_gaps():
    segs = grid(12)
    segs[3] = np.array([[10.0, 10.0], [np.nan, 20.0], [30.0, 25.0]])
    return segs


# segments, keyword arguments of the collection, dashes
CASES = {
    "lines": (grid, {"colors": "#000000", "linewidths": 0.7}, None),
    "round ends, dashed": (grid, {"colors": "#1f77b4", "linewidths": 1.4, "capstyle": "round",
                                  "joinstyle": "round"}, (0, (4.0, 2.0))),
    "past the page": (past_the_page, {"colors": "k", "linewidths": 1.0}, None),
    "long polylines": (long_polylines, {"colors": "0.35", "linewidths": 0.5}, None),
    "a point that is no number": (with_gaps, {"colors": "k"}, None),
    "translucent": (grid, {"colors": [(0.2, 0.4, 0.6, 0.5)], "linewidths": 2.0}, None),
    # each line its own colour: Matplotlib's own loop
    "own colours": (grid, {"colors": plt.get_cmap("viridis")(np.linspace(0, 1, 60))}, None),
}


def pictures(make, segs, kw, dash):
    """PNG pixels, PDF bytes and SVG text of an A6 page holding ``make(segs, **kw)``."""
    plt.rcParams["svg.hashsalt"] = "fixed"
    fig = plt.figure(figsize=(148 / 25.4, 105 / 25.4))
    ax = fig.add_axes([0, 0, 1, 1])
    ax.set_xlim(0, 148)
    ax.set_ylim(0, 105)
    ax.axis("off")
    lc = make(segs, **kw)
    if dash:
        lc.set_linestyle(dash)
    ax.add_collection(lc)
    out = []
    for fmt in ("png", "pdf", "svg"):
        buf = io.BytesIO()
        fig.savefig(buf, format=fmt, dpi=72, metadata={"Date": None} if fmt == "svg" else
                    {"CreationDate": None} if fmt == "pdf" else None)
        out.append(buf.getvalue())
    plt.close(fig)
    return out


@pytest.mark.parametrize("case", list(CASES))
def test_lines_draw_and_write_as_matplotlib_does(case):
    shape, kw, dash = CASES[case]
    ours = pictures(plot.line_collection, shape(), kw, dash)
    theirs = pictures(LineCollection, shape(), kw, dash)
    for fmt, a, b in zip(("png", "pdf", "svg"), ours, theirs):
        assert a == b, fmt


def test_lines_after_the_first_skip_the_renderers_loop(monkeypatch):
    calls = []
    for cls in (RendererPdf, RendererSVG):
        draw = cls.draw_path
        monkeypatch.setattr(cls, "draw_path", lambda self, *a, _draw=draw, **k:
                            (calls.append(1), _draw(self, *a, **k)))
    counts = []
    for make in (plot.line_collection, LineCollection):
        calls.clear()
        pictures(make, grid(), {"colors": "k"}, None)
        counts.append(len(calls))
    assert counts[1] - counts[0] == 2 * (len(grid()) - 1)
