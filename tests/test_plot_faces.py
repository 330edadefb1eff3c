"""qorvane.plot.face_collection: the 3D faces of the result and mesh views
draw the same picture and write the same PDF and SVG bytes as Matplotlib's
own Poly3DCollection of the same polygons."""

import io

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from matplotlib.backends.backend_pdf import RendererPdf  # noqa: E402
from matplotlib.backends.backend_svg import RendererSVG  # noqa: E402
from mpl_toolkits.mplot3d.art3d import Poly3DCollection  # noqa: E402

from qorvane import plot  # noqa: E402
from qorvane.model import Mesh  # noqa: E402

from ._mesh_stand_in import StandInMesh  # noqa: E402

pytestmark = pytest.mark.usefixtures("close_figures")


def stock(x, faces, **kw):
    """Matplotlib's own collection of the same polygons."""
    return Poly3DCollection([x[[i for i in row if i >= 0]] for row in faces.tolist()], **kw)


def pictures(make, x, faces, view=None, **kw):
    """The PNG pixels, PDF bytes and SVG text of a figure holding ``make(x, faces, **kw)``."""
    plt.rcParams["svg.hashsalt"] = "fixed"
    fig = plt.figure(figsize=(4, 3), dpi=80)
    ax = fig.add_subplot(projection="3d")
    ax.add_collection3d(make(x, faces, **kw))
    lo, hi = np.nanmin(x, axis=0), np.nanmax(x, axis=0)
    ax.set_xlim(lo[0], hi[0])
    ax.set_ylim(lo[1], hi[1])
    ax.set_zlim(lo[2], hi[2])
    if view:
        ax.view_init(*view)
        ax.set_proj_type("ortho")
    out = []
    for fmt in ("png", "pdf", "svg"):
        buf = io.BytesIO()
        fig.savefig(buf, format=fmt, metadata={"Date": None} if fmt == "svg" else
                    {"CreationDate": None} if fmt == "pdf" else None)
        out.append(buf.getvalue())
    plt.close(fig)
    return out


def hexes():
    m = Mesh.cuboid(2.0, 1.0, 0.5, 5, 3, 2)
    return m.nodes, plot.boundary_face_arrays(m)[0]


def tets():
    m = Mesh.cuboid(1.0, 1.0, 1.0, 3, 2, 2, "tet4")
    x = m.nodes + 0.02 * np.sin(7 * m.nodes[:, [1, 2, 0]])
    return x, plot.boundary_face_arrays(m)[0]


def mixed():
    # a prism on a hexahedron beside a tetrahedron: triangles and quadrilaterals
    nodes = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1),
             (0, 1, 1), (0.5, 0, 1.7), (0.5, 1, 1.7), (2, 0.5, 0.5)]
    m = StandInMesh(nodes, [("hex8", [list(range(8))]), ("prism6", [[4, 5, 8, 7, 6, 9]]),
                            ("tet4", [[1, 2, 5, 10]])])
    return np.asarray(nodes, dtype=float), plot.boundary_face_arrays(m)[0]


def colours(n, seed=0):
    return plt.get_cmap("viridis")(np.random.default_rng(seed).random(n))


CASES = {
    "mapped colours": (hexes, lambda n: {"facecolors": colours(n), "edgecolors": "none",
                                         "linewidths": 0.2}, None),
    "with edges": (tets, lambda n: {"facecolors": colours(n, 1),
                                    "edgecolors": (0, 0, 0, 0.25), "linewidths": 0.2}, None),
    "translucent skin": (mixed, lambda n: {"facecolors": (0.85, 0.85, 0.85, 0.3),
                                           "edgecolors": (0.2, 0.2, 0.2, 0.4),
                                           "linewidths": 0.3}, (20, -50)),
    "equal depths": (hexes, lambda n: {"facecolors": colours(n, 2)}, (0, 0)),
    "one colour": (tets, lambda n: {"facecolors": [(0.3, 0.5, 0.7, 1.0)] * n}, (30, 10)),
    "edges in the face colours": (mixed, lambda n: {"facecolors": colours(n, 3),
                                                    "edgecolors": colours(n, 3),
                                                    "linewidths": 0.3}, (20, -50)),
}


@pytest.mark.parametrize("case", list(CASES))
def test_faces_draw_and_write_as_matplotlib_does(case, monkeypatch):
    shape, style, view = CASES[case]
    x, faces = shape()
    kw = style(len(faces))
    ours = pictures(plot.face_collection, x, faces, view, **kw)
    theirs = pictures(stock, x, faces, view, **kw)
    for fmt, a, b in zip(("png", "pdf", "svg"), ours, theirs):
        assert a == b, fmt


def test_faces_after_the_first_skip_the_renderers_loop(monkeypatch):
    # the vector files are written in one pass, not one renderer call per face
    x, faces = hexes()
    calls = []
    for cls in (RendererPdf, RendererSVG):
        draw = cls.draw_path
        monkeypatch.setattr(cls, "draw_path",
                            lambda self, *a, _draw=draw, **k: (calls.append(1), _draw(self, *a, **k)))
    counts = []
    for make in (plot.face_collection, stock):
        calls.clear()
        pictures(make, x, faces, facecolors=colours(len(faces)))
        counts.append(len(calls))
    assert counts[1] - counts[0] == 2 * (len(faces) - 1)


def test_a_point_that_is_no_number_draws_as_matplotlib_does():
    x, faces = hexes()
    x = x.copy()
    x[faces[3, 0]] = np.nan
    kw = {"facecolors": colours(len(faces))}
    a = pictures(plot.face_collection, x, faces, **kw)
    b = pictures(stock, x, faces, **kw)
    assert a == b


@pytest.mark.parametrize("fmt", ["png", "pdf", "svg"])
def test_a_saved_3d_field_is_the_file_matplotlibs_collection_makes(fmt, tmp_path, monkeypatch):
    m = Mesh.cuboid(2.0, 1.0, 0.5, 4, 2, 2, "tet10")
    x = m.nodes
    values = np.sin(3 * x[:, 0]) + x[:, 2]
    disp = np.column_stack([0 * x[:, 0], -0.05 * x[:, 0] ** 2, 0 * x[:, 0]])
    plt.rcParams["svg.hashsalt"] = "fixed"
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "0")
    files = []
    for make in (plot.face_collection, stock):
        monkeypatch.setattr(plot, "face_collection", make)
        path = tmp_path / (make.__name__ + "." + fmt)
        plot.field(m, values, displacement=disp, scale=2.0, title="f", edges=True,
                   save=str(path))
        files.append(path.read_bytes())
        plt.close("all")
    assert files[0] == files[1]


@pytest.mark.parametrize("case", ["mapped colours", "with edges", "translucent skin"])
def test_a_pickled_copy_writes_the_same_files_without_its_projected_paths(case):
    """A copy of a drawn figure (as the window's export worker gets it) writes the
    same PDF and SVG bytes, and leaves out the one path per face that each drawing
    makes again."""
    import pickle
    make_mesh, style, view = CASES[case]
    x, faces = make_mesh()
    plt.rcParams["svg.hashsalt"] = "fixed"
    fig = plt.figure(figsize=(4, 3), dpi=80)
    ax = fig.add_subplot(projection="3d")
    ax.add_collection3d(plot.face_collection(x, faces, **style(len(faces))))
    if view:
        ax.view_init(*view)
    fig.canvas.draw()
    copy = pickle.loads(pickle.dumps(fig))
    (art,) = copy.axes[0].collections
    assert len(art.get_paths()) == 0
    for fmt, meta in (("pdf", {"CreationDate": None}), ("svg", {"Date": None})):
        a, b = io.BytesIO(), io.BytesIO()
        fig.savefig(a, format=fmt, metadata=meta)
        copy.savefig(b, format=fmt, metadata=meta)
        assert a.getvalue() == b.getvalue(), fmt
    assert len(art.get_paths()) == len(faces)


@pytest.mark.parametrize("make", [lambda: Mesh.cuboid(2.0, 1.0, 0.5, 5, 3, 2),
                                  lambda: Mesh.cuboid(1.0, 1.0, 1.0, 3, 2, 2, "tet4"),
                                  lambda: StandInMesh(mixed()[0], [
                                      ("hex8", [list(range(8))]),
                                      ("prism6", [[4, 5, 8, 7, 6, 9]]),
                                      ("tet4", [[1, 2, 5, 10]])])])
def test_boundary_faces_in_blocks_of_rows_are_those_of_one_block(make, monkeypatch):
    monkeypatch.setattr(plot._stopping, "ROWS", 1 << 30)
    whole = plot.boundary_face_arrays(make())
    monkeypatch.setattr(plot._stopping, "ROWS", 5)
    blocks = plot.boundary_face_arrays(make())
    for a, b in zip(whole, blocks):
        assert a.dtype == b.dtype and np.array_equal(a, b)


def test_a_meshing_stop_ends_the_boundary_between_blocks(monkeypatch):
    from qorvane import geometry
    monkeypatch.setattr(plot._stopping, "ROWS", 5)
    mesh = Mesh.cuboid(2.0, 1.0, 0.5, 5, 3, 2)
    asked = []
    with geometry.run_control(stop=lambda: asked.append(1) or len(asked) > 8):
        with pytest.raises(geometry.GmshStopped):
            plot.boundary_face_arrays(mesh)
    assert len(asked) == 9
    # nothing half-made is kept: the next call gives the whole boundary
    assert len(plot.boundary_face_arrays(mesh)[0]) == 2 * (15 + 10 + 6)
