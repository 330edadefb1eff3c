"""Result export as the window and scripts write it, against plain writers.

Usage: /usr/bin/python3 bench/bench_export.py [--build DIR] [--quick] [--repeat N] [--rounds K]

The result is a hex8 box of 100 x 40 x 40 cells (169k nodes; 40 x 16 x 16 with
--quick) with a static solve's node fields: displacement (3 columns) and six
scalar fields, made from a fixed seed. Each code writes it in a process of its
own (pin the bench with taskset: every process inherits the cores), best of
--repeat, each row's two processes in turn --rounds times (default 2), the
fastest kept (and every process of ours judged by what its file holds):

- the window's CSV export, when a display is there (a main window of its own
  holding the result: its Results step's export once the file is named
  (`write_csv`, which `export_csv` calls after its save dialog), the table in the display units and the one-step write in the
  window's export worker), against ``numpy.savetxt`` of the same table with the
  same "%.9g" numbers;
- ``Study.export`` of a ``.csv`` (values in SI) on a study of the same box solved
  in that process (the project's simple box, clamped on the left, a load on the
  right; the solve is not timed), against ``numpy.savetxt`` of the same nodes and
  node fields of that solve, in a process that solves it the same way;
- the legacy VTK file both the window's `App.export_vtk` and ``Study.export``
  write (``Mesh.write_vtk``), against meshio at its defaults (binary) and, a
  second row, meshio writing ASCII like ours (the exported file is legacy
  ASCII VTK, which every viewer reads; binary is meshio's default only);
- the Drawing workspace's export of a sheet holding 50,000 drafted lines
  (5,000 with --quick; the workspace's `save_file`, ``draft.plot.save``) as
  PDF, SVG and PNG, against a bare Matplotlib figure of the same page, size
  and resolution drawing the same lines as one line collection.

- the 3D result view saved as PDF, SVG and PNG: ``plot.field(..., save=)``
  (what scripts call; 19,200 boundary faces, 3,072 with --quick) and, when a
  display is there, the window's ``Viewer.save`` of the view ``Viewer.result``
  drew with the Matplotlib renderer (the code the window's File > Export runs
  when it has no OpenGL view, and for PDF and SVG always), against a bare
  Matplotlib figure of the same size and resolution holding the boundary
  faces as one ``Poly3DCollection`` coloured by their corner means, with a
  colour bar.

- the 2D result view's contours saved as PDF and SVG (Gouraud-shaded
  triangles): a quad9 rectangle of 120 x 60 cells (30 x 15 with --quick;
  eight triangles a cell) with a node field, ``plot.field(..., save=)`` and,
  when a display is there, the window's ``Viewer.save`` of the view
  ``Viewer.result`` drew, against a bare Matplotlib figure at its defaults
  holding the same triangles as ``tripcolor(..., shading="gouraud")``, with a
  colour bar; and the same mesh's cell field (a value per cell) with its cell
  outlines, as ``plot.field(..., edges=True, save=)`` and the window's
  ``Viewer.save`` write it, against a bare figure of the cells as one
  ``PolyCollection`` outlined in their colours and their outlines as a second
  one.

Prints each time and the ratio ours / anchor, the ratio only where both files
hold the same thing: a table's data rows and columns and its columns' norms within 1e-6,
each plain and with its rows weighted by their place (the window's table is in its display
units, SI in the fresh home it runs in, as the anchor's), a VTK file's points,
cells and point field names (read back by meshio) and its numbers (the norms of the
coordinates and of each field, the cells' node numbers, within 1e-6), the drawing's pixel or page
size (and, within a factor of 2 of the bare figure's, the file's size and the PNG's
dark pixels: a sheet drawn empty has the page's size) (the result views are saved cropped to what
they draw: there both files must be written, a PNG view must hold at least a quarter
of the bare figure's dark pixels, a PDF or SVG view a page within a factor of 2 of the
bare figure's each way and at least a quarter of what it draws: an SVG's paths, glyphs
and images, the inflated bytes of a PDF's streams other than images); files that differ
give no ratio and make the bench exit 1. ``--build`` is accepted and unused.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)

SCALARS = ("von_mises", "tresca", "s1", "s2", "s3", "u_mag")
# Rows of the result views, whose files are cropped to what they draw.
VIEWS = ("3D view", "2D view", "2D cells", "window 3D", "window 2D", "window cells")


def _result(quick):
    import numpy as np

    from qorvane.model import Mesh

    n = (40, 16, 16) if quick else (100, 40, 40)
    mesh = Mesh.cuboid(2.5, 1.0, 1.0, *n)
    rng = np.random.default_rng(7)
    fields = {"displacement": {"loc": "node", "kind": "length", "label": "Displacement",
                               "values": rng.standard_normal((mesh.n_nodes, 3)) * 1e-4}}
    for name in SCALARS:
        fields[name] = {"loc": "node", "kind": "stress", "label": name,
                        "values": rng.random(mesh.n_nodes) * 2e8}
    return mesh, fields


def _table(mesh, fields):
    import numpy as np

    return np.column_stack([mesh.nodes] + [np.asarray(f["values"]).reshape(mesh.n_nodes, -1)
                                           for f in fields.values()])


def _window_csv(mesh, fields, path):
    """The window's Export to CSV: a main window of its own (bench/_mainwin.py) holding the
    result, its Results step's export from the file named in its save dialog (``path``) to
    the end of the write: ``write_csv``, the call ``export_csv`` makes after the dialog."""
    sys.path.insert(0, HERE)
    from _mainwin import main_window
    from qorvane.gui._session import solve_key
    opened = main_window("1400x900+0+0")
    if isinstance(opened, int):
        raise SystemExit("no display: the window's CSV export cannot run")
    root, app = opened
    app.session.take_result({"fields": fields_scalar(fields)}, mesh, solve_key(app.project))
    root.update()

    def run():
        # the window's export once the user has named the file in its save dialog
        app.results.write_csv(path, wait=True)
    return run


def fields_scalar(fields):
    """The window's result keeps scalar node fields (components apart)."""
    out = {}
    for k, f in fields.items():
        v = f["values"]
        if getattr(v, "ndim", 1) == 2:
            for j, c in enumerate("xyz"):
                out[k + "_" + c] = dict(f, values=v[:, j], label=k + " " + c)
        else:
            out[k] = f
    return out


def _study(quick):
    """A static study of the box of ``_result``, solved: its left face clamped, a load on
    its right face."""
    from qorvane.gui import project as P
    from qorvane.study import Study

    n = (40, 16, 16) if quick else (100, 40, 40)
    p = P.new_project("static", 3)
    p["geometry"]["simple"] = {"lx": 2.5, "ly": 1.0, "lz": 1.0}
    p["mesh"].update(element="hex8", nx=n[0], ny=n[1], nz=n[2])
    p["bcs"] = {"left": {"type": "fixed"}, "right": {"type": "force", "fy": -1000.0}}
    s = Study.from_project(p)
    s.solve()
    return s


def _study_table(s):
    """The nodes and the node fields of the study's result, as one number table."""
    import numpy as np

    r = s.result
    blocks = [np.asarray(r.mesh.nodes, dtype=float)]
    for name in r.fields:
        if r.raw["fields"][name].get("loc") == "node":
            v = r.field(name)
            blocks.append(v.reshape(len(v), -1))
    return np.hstack(blocks)


def _drafted(quick):
    from qorvane.draft import doc as Doc

    d = Doc.new_doc()
    n = 5_000 if quick else 50_000
    d["spaces"]["sheet"] = [{"id": i + 1, "type": "line", "layer": "0",
                             "p1": [10 + (i % 400) * 1.0, 10 + (i // 400) * 2.2],
                             "p2": [10.8 + (i % 400) * 1.0, 11 + (i // 400) * 2.2]}
                            for i in range(n)]
    d["next_id"] = n + 1
    return d


def _bare_sheet(d, path, ext):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.collections import LineCollection
    from matplotlib.figure import Figure

    fig = Figure(figsize=(420 / 25.4, 297 / 25.4))
    FigureCanvasAgg(fig)
    ax = fig.add_axes([0, 0, 1, 1])
    ax.set_xlim(0, 420)
    ax.set_ylim(0, 297)
    ax.axis("off")
    ax.add_collection(LineCollection([[e["p1"], e["p2"]] for e in d["spaces"]["sheet"]],
                                     colors="#000000", linewidths=0.25 * 72 / 25.4))
    fig.savefig(path, format=ext, dpi=200 if ext == "png" else 72)


def _window_save(mesh, values, path, edges=False):
    """The window's export of a result view: a Viewer (the Matplotlib renderer)
    showing the field in a 1000 x 800 window; returns the call that saves it."""
    import tkinter as tk

    from qorvane.gui.viewer import Viewer
    from qorvane.gui.widgets import PAL, Icons, make_palette, setup_style

    root = tk.Tk()
    root.geometry("1000x800+0+0")
    PAL.clear()
    PAL.update(make_palette("light"))
    setup_style(root)
    v = Viewer(root, view={"renderer": "matplotlib"}, icons=Icons(root))
    v.pack(fill="both", expand=True)
    root.update()
    v.result(mesh, values, "von Mises stress", label="von Mises stress (Pa)", edges=edges)
    root.update()
    return lambda: v.save(path)


def _view3d(code, quick, path, ext):
    """The run of a 3D view export: ``view EXT`` (plot.field's save),
    ``win3d EXT`` (Viewer.save) or ``bare3d EXT [window]`` (plain Matplotlib)."""
    import matplotlib

    mesh, fields = _result(quick)
    values = fields["von_mises"]["values"]
    kind = code.split()[0]
    if kind == "win3d":
        return _window_save(mesh, values, path)
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from qorvane import plot

    if kind == "view":
        def run():
            plt.close("all")
            plot.field(mesh, values, title="von Mises stress", label="von Mises stress (Pa)",
                       save=path)
        return run
    import numpy as np
    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    x = mesh.nodes
    faces = [x[list(c)] for c, _ in plot.boundary_faces(mesh)]
    means = np.array([values[list(c)].mean() for c, _ in plot.boundary_faces(mesh)])
    dpi = 200 if code.endswith("window") else 150

    def run():
        plt.close("all")
        fig = plt.figure(figsize=(10, 8) if dpi == 200 else (8, 6))
        ax = fig.add_subplot(projection="3d")
        norm = matplotlib.colors.Normalize(values.min(), values.max())
        ax.add_collection3d(Poly3DCollection(faces, facecolors=plt.get_cmap("viridis")(
            norm(means))))
        ax.set_xlim(x[:, 0].min(), x[:, 0].max())
        ax.set_ylim(x[:, 1].min(), x[:, 1].max())
        ax.set_zlim(x[:, 2].min(), x[:, 2].max())
        fig.colorbar(matplotlib.cm.ScalarMappable(norm, "viridis"), ax=ax)
        fig.savefig(path, format=ext, dpi=dpi)
    return run


def _plane(quick):
    import numpy as np

    from qorvane.model import Mesh

    mesh = Mesh.rectangle(2.0, 1.0, *((30, 15) if quick else (120, 60)), "quad9")
    x = mesh.nodes
    return mesh, np.sin(3 * x[:, 0]) * np.cos(4 * x[:, 1]) * 1e8


def _view2d(code, quick, path):
    """The run of a 2D result export ``KIND EXT``: ``view2d`` (plot.field's
    save), ``win2d`` (Viewer.save) or ``bare2d`` (plain Matplotlib tripcolor)
    of the contours, ``cells2d`` (plot.field's save), ``wincells2d``
    (Viewer.save) or ``barecells2d`` (plain PolyCollections) of a cell field
    with the cell outlines."""
    import matplotlib

    code, ext = code.split()
    mesh, values = _plane(quick)
    if "cells" in code:
        import numpy as np

        c = mesh.cell_centres()
        values = np.sin(3 * c[:, 0]) * np.cos(4 * c[:, 1]) * 1e8
    if code in ("win2d", "wincells2d"):
        return _window_save(mesh, values, path, edges=code == "wincells2d")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from qorvane import plot

    if code in ("view2d", "cells2d"):
        def run():
            plt.close("all")
            plot.field(mesh, values, title="von Mises stress", label="von Mises stress (Pa)",
                       save=path, edges=code == "cells2d")
        return run
    import numpy as np

    x = mesh.nodes
    if code == "barecells2d":
        from matplotlib.collections import PolyCollection

        polys = x[mesh.cells_by_type()["quad9"][0][:, :4], :2]

        def run():
            plt.close("all")
            fig, ax = plt.subplots()
            art = PolyCollection(polys, edgecolors="face", linewidths=0.2)
            art.set_array(values)
            ax.add_collection(art)
            ax.add_collection(PolyCollection(polys, facecolors="none", edgecolors="0.35",
                                             linewidths=0.4))
            ax.autoscale_view()
            fig.colorbar(art, ax=ax)
            fig.savefig(path, format=ext)
        return run
    conn = mesh.cells_by_type()["quad9"][0]
    triangles = np.vstack([conn[:, list(t)] for t in plot._SUBTRI["quad9"]])

    def run():
        plt.close("all")
        fig, ax = plt.subplots()
        art = ax.tripcolor(x[:, 0], x[:, 1], triangles, values, shading="gouraud")
        fig.colorbar(art, ax=ax)
        fig.savefig(path, format=ext)
    return run


def _child(code, quick, repeat):
    import numpy as np

    folder = tempfile.mkdtemp(prefix="qorvane-bench-export-")
    if code.startswith(("view ", "win3d ", "bare3d ")):
        ext = code.split()[1]
        path = os.path.join(folder, "out." + ext)
        run = _view3d(code, quick, path, ext)
        from qorvane import plot
        _time(run, repeat, path, folder, len(plot.boundary_face_arrays(_result(quick)[0])[0]))
        return
    if code.split()[0] in ("view2d", "win2d", "bare2d", "cells2d", "wincells2d", "barecells2d"):
        path = os.path.join(folder, "out." + code.split()[1])
        run = _view2d(code, quick, path)
        _time(run, repeat, path, folder, _plane(quick)[0].n_cells)
        return
    if code.startswith(("sheet ", "bare ")):
        ext = code.split()[1]
        path = os.path.join(folder, "out." + ext)
        d = _drafted(quick)
        if code.startswith("sheet "):
            from qorvane.draft import plot as PL

            def run():
                PL.save(path, d, "sheet", sheet=None, mono=True)
        else:
            def run():
                _bare_sheet(d, path, ext)
        _time(run, repeat, path, folder, len(d["spaces"]["sheet"]))
        return
    path = os.path.join(folder, "out." + ("vtk" if "vtk" in code else "csv"))
    if code in ("study csv", "savetxt study"):
        s = _study(quick)
        if code == "study csv":
            def run():
                s.export(path)
        else:
            table = _study_table(s)

            def run():
                np.savetxt(path, table, fmt="%.9g", delimiter=",", newline="\r\n",
                           header=",".join(["h"] * table.shape[1]), comments="")
        _time(run, repeat, path, folder, s.result.mesh.n_nodes)
        return
    mesh, fields = _result(quick)
    if code == "window csv":
        run = _window_csv(mesh, fields, path)
    elif code == "savetxt":
        table = _table(mesh, fields)

        def run():
            np.savetxt(path, table, fmt="%.9g", delimiter=",", newline="\r\n",
                       header=",".join(["h"] * table.shape[1]), comments="")
    elif code == "vtk":
        point = {k: f["values"] for k, f in fields.items()}

        def run():
            mesh.write_vtk(path, point_data=point)
    else:
        import meshio

        cells, points = mesh.cells, mesh.nodes
        m = meshio.Mesh(points, [("hexahedron", cells)],
                        point_data={k: f["values"] for k, f in fields.items()})
        binary = code == "meshio vtk"

        def run():
            meshio.write(path, m, file_format="vtk", binary=binary)
    _time(run, repeat, path, folder, mesh.n_nodes)


def _time(run, repeat, path, folder, count):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - t)
    size = os.path.getsize(path)
    shape = _shape(path)
    ink = _ink(path) if path.endswith(".png") else None
    drawn = _drawn(path) if path.endswith((".pdf", ".svg")) else None
    norms = (_column_norms(path) if path.endswith(".csv") else
             _vtk_numbers(path) if path.endswith(".vtk") else None)
    os.remove(path)
    os.rmdir(folder)
    print(json.dumps({"s": best, "bytes": size, "count": count, "shape": shape, "ink": ink, "drawn": drawn,
                      "norms": norms}))


def _vtk_numbers(path):
    """What a VTK file's numbers hold, read back by meshio: the norms of its point
    coordinates' columns and of each point field's, each plain and with the points weighted
    by their place (1/n, 2/n, ... 1: a field's numbers at other points count), then its
    cells' node numbers summed with weights (1, 2, ... by place), in that order, the fields
    by name."""
    import meshio
    import numpy as np

    m = meshio.read(path)
    points = np.asarray(m.points, dtype=float)
    place = np.arange(1, len(points) + 1, dtype=float) / max(len(points), 1)

    def norms(v):
        v = v.reshape(len(points), -1) ** 2
        return [float(np.sqrt(v.sum())), float(np.sqrt((place[:, None] * v).sum()))]
    out = [x for j in range(points.shape[1]) for x in norms(points[:, j])]
    for name in sorted(k for k in m.point_data if not k.startswith("gmsh")):
        out += norms(np.asarray(m.point_data[name], dtype=float))
    for c in m.cells:
        data = np.asarray(c.data, dtype=float)
        out.append(float((data * np.arange(1, data.size + 1).reshape(data.shape)).sum()))
    return out


def _column_norms(path):
    """What a table's number columns hold, whatever their order: of each column its
    Euclidean norm and its norm with the rows weighted by their place (1/n, 2/n, ... 1),
    which sees a column's numbers in other rows; the pairs smallest first."""
    import numpy as np

    with open(path) as f:
        rows = [line.split(",") for line in f if line[:1].isdigit() or line[:1] in "-."]
    table = np.array(rows, dtype=float) if rows else np.zeros((0, 0))
    place = np.arange(1, len(table) + 1, dtype=float)[:, None] / max(len(table), 1)
    return sorted([float(a), float(b)] for a, b in zip(np.sqrt((table ** 2).sum(axis=0)),
                                                     np.sqrt((place * table ** 2).sum(axis=0))))


def same_numbers(mine, theirs, rtol=1e-6):
    """Whether two files' numbers agree within ``rtol``: a VTK file's (``_vtk_numbers``) in
    order, a table's column pairs (``_column_norms``) each matched by one of the other's;
    files without numbers, or with a number that is not finite, hold no answer to compare."""
    import math

    def flat(v):
        return v if isinstance(v, list) else [v]

    def close(a, b):
        a, b = flat(a), flat(b)
        return len(a) == len(b) and all(abs(x - y) <= rtol * max(abs(y), 1e-300) for x, y in zip(a, b))

    if not (mine and theirs and len(mine) == len(theirs)
            and all(math.isfinite(x) for v in (*mine, *theirs) for x in flat(v))):
        return False
    if not any(isinstance(v, list) for v in (*mine, *theirs)):
        # a VTK file's numbers in their order: a field under another's name, or the
        # coordinates in another axis order, hold the same numbers elsewhere
        return all(close(a, b) for a, b in zip(mine, theirs))
    left = list(theirs)
    for a in mine:  # each column of ours matched by one of theirs not matched before
        k = next((i for i, b in enumerate(left) if close(a, b)), None)
        if k is None:
            return False
        left.pop(k)
    return True


def _drawn(path):
    """What a PDF or SVG draws: an SVG's drawing elements (paths, glyph uses, images), a
    PDF's stream bytes once inflated (page contents, shadings, images)."""
    import re
    import zlib

    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".svg"):
        return len(re.findall(r"<(?:path|use|image)\b", data.decode("utf-8", "replace")))
    total = 0
    for m in re.finditer(rb"stream\r?\n(.*?)\r?\nendstream", data, re.S):
        head = data[data.rfind(b" obj", 0, m.start()):m.start()]
        if b"/Image" in head:
            continue  # a window's background and masks, there whatever the view draws
        try:
            total += len(zlib.decompress(m.group(1)))
        except zlib.error:
            total += len(m.group(1))
    return total


def _page(shape):
    """A PDF's or SVG's page (width, height) from its ``_shape``."""
    if not shape:
        return None
    return (shape[2] - shape[0], shape[3] - shape[1]) if len(shape) == 4 else tuple(shape)


def _ink(path):
    """The pixels of a picture darker than mid-grey: what it draws."""
    import numpy as np
    from PIL import Image

    with Image.open(path) as im:
        return int((np.asarray(im.convert("L")) < 128).sum())


def _shape(path):
    """What a written file holds, for the check that both codes wrote the same thing: a
    table's data rows and columns, a VTK file's points, cells and point fields (read back by
    meshio), a picture's size in pixels, a PDF's or SVG's page size."""
    import re

    ext = path.rsplit(".", 1)[1]
    if ext == "csv":
        with open(path) as f:
            rows = [line for line in f if line[:1].isdigit() or line[:1] in "-."]
        return [len(rows), rows[-1].count(",") + 1 if rows else 0]
    if ext == "vtk":
        import meshio

        m = meshio.read(path)
        return [len(m.points), sum(len(c.data) for c in m.cells),
                sorted(k for k in m.point_data if not k.startswith("gmsh"))]
    if ext == "png":
        from PIL import Image

        with Image.open(path) as im:
            return list(im.size)
    with open(path, "rb") as f:
        head = f.read(1 << 20).decode("latin-1")
    if ext == "pdf":
        boxes = re.findall(r"/MediaBox\s*\[\s*([-\d.\s]+)\]", head)
        return [round(float(v)) for v in boxes[0].split()] if boxes else None
    m = re.search(r'<svg[^>]*?width="([\d.]+)pt"[^>]*?height="([\d.]+)pt"', head, re.S)
    return [round(float(m.group(1))), round(float(m.group(2)))] if m else None


def _measure(code, quick, repeat):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", code, "--repeat", str(repeat)]
    if quick:
        cmd.append("--quick")
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{code} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def unlike_files(label, mine, theirs):
    """Why the files of a row's two codes (their ``_time`` records) do not hold the same
    thing, or None."""
    ink, ref_ink = mine.get("ink"), theirs.get("ink")
    if label.startswith(VIEWS):
        # the views are saved cropped to their drawing: a written file, and a picture with at
        # least a quarter of the bare figure's dark pixels (a blank view has next to none)
        if not (mine["bytes"] > 0 and theirs["bytes"] > 0):
            return f"files differ: {mine['bytes']} bytes against {theirs['bytes']}"
        if ink is not None and not (ref_ink and ink >= 0.25 * ref_ink):
            return f"the view drew little: {ink} dark pixels against {ref_ink}"
        drawn, ref_drawn = mine.get("drawn"), theirs.get("drawn")
        if label.endswith(("PDF", "SVG")):
            # a page the size of a view (not a crop of next to nothing) that draws at least a
            # quarter of what the bare figure's does
            page, ref_page = _page(mine.get("shape")), _page(theirs.get("shape"))
            if not (page and ref_page and all(0.5 <= a / b <= 2.0 for a, b in zip(page, ref_page))):
                return f"pages differ: {page} against {ref_page}"
            if not (drawn and ref_drawn and drawn >= 0.25 * ref_drawn):
                what = "drawing elements" if label.endswith("SVG") else "bytes of page streams"
                return f"the view drew little: {drawn} {what} against {ref_drawn}"
        return None
    if not mine.get("shape") or mine.get("shape") != theirs.get("shape"):
        return f"files differ: {mine.get('shape')} against {theirs.get('shape')}"
    if label in ("window CSV", "Study.export CSV", "VTK") and not same_numbers(mine.get("norms"),
                                                                             theirs.get("norms")):
        # the same numbers, not merely as many: the window's table is in its display units,
        # which in its fresh home are SI, as the anchor's
        return f"numbers differ: {mine.get('norms')} against {theirs.get('norms')}"
    size, ref_size = mine["bytes"], theirs["bytes"]
    if label.startswith("drawing ") and not (
            0.5 <= size / ref_size <= 2.0
            and (ink is None or (ink and ref_ink and 0.5 <= ink / ref_ink <= 2.0))):
        # the page's size alone is met by a sheet drawn empty: the files' sizes (and a
        # picture's dark pixels) within a factor of 2 of the bare figure's
        return (f"drawn lines differ: {size} bytes against {ref_size}"
                + (f", {ink} dark pixels against {ref_ink}" if ink is not None else ""))
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=2, help="processes of each code, in turn (the best kept)")
    ap.add_argument("--child")
    args = ap.parse_args()
    if args.child:
        _child(args.child, args.quick, args.repeat)
        return 0
    rows = [("Study.export CSV", "study csv", "savetxt study", "numpy.savetxt"),
            ("VTK", "vtk", "meshio vtk", "meshio (binary, default)"),
            ("VTK", "vtk", "meshio vtk ascii", "meshio (ASCII)")]
    rows += [("drawing " + ext.upper(), "sheet " + ext, "bare " + ext, "Matplotlib, one collection")
             for ext in ("pdf", "svg", "png")]
    rows += [("3D view " + ext.upper(), "view " + ext, "bare3d " + ext, "Matplotlib Poly3D")
             for ext in ("pdf", "svg", "png")]
    for ext in ("pdf", "svg"):
        rows.append(("2D view " + ext.upper(), "view2d " + ext, "bare2d " + ext,
                     "Matplotlib tripcolor"))
        rows.append(("2D cells " + ext.upper(), "cells2d " + ext, "barecells2d " + ext,
                     "Matplotlib PolyCollection"))
    if os.environ.get("DISPLAY"):
        rows.insert(0, ("window CSV", "window csv", "savetxt", "numpy.savetxt"))
        rows += [("window 3D " + ext.upper(), "win3d " + ext, "bare3d %s window" % ext,
                  "Matplotlib Poly3D")
                 for ext in ("pdf", "svg", "png")]
        for ext in ("pdf", "svg"):
            rows.append(("window 2D " + ext.upper(), "win2d " + ext, "bare2d " + ext,
                         "Matplotlib tripcolor"))
            rows.append(("window cells " + ext.upper(), "wincells2d " + ext,
                         "barecells2d " + ext, "Matplotlib PolyCollection"))
    else:
        print("no display: the window's CSV export and its 3D and 2D view exports are not timed")
    runs = {}
    for _ in range(max(1, args.rounds)):  # each row's two processes in turn, every round
        measured = set()
        for _, ours, ref, _ in rows:
            for code in (ours, ref):
                if code not in measured:
                    measured.add(code)
                    runs.setdefault(code, []).append(_measure(code, args.quick, args.repeat))
    times = {code: min(recs, key=lambda r: r["s"]) for code, recs in runs.items()}
    print(f"result of {times['vtk']['count']} nodes, sheet of {times['sheet pdf']['count']} "
          f"drafted lines, 2D result of {times['view2d svg']['count']} cells, "
          f"best of {args.repeat} in each of {max(1, args.rounds)} processes a code, in turn")
    print(f"{'export':<18} {'ours s':>8} {'anchor':<26} {'anchor s':>9} {'ratio':>6}")
    failed = False
    for label, ours, ref, name in rows:
        a, b = times[ours]["s"], times[ref]["s"]
        why = unlike_files(label, times[ours], times[ref])
        # the fastest process of ours is timed: every other one must have written such a file too
        why = why or next((f"another process of ours: {w}" for w in (unlike_files(label, r, times[ref])
                                                                    for r in runs[ours]) if w), None)
        if why:  # no ratio of two files that do not hold the same thing
            print(f"{label:<18} {a:8.3f} {name:<26} {b:9.3f} {'-':>6}  {why}")
            failed = True
            continue
        print(f"{label:<18} {a:8.3f} {name:<26} {b:9.3f} {a / b:6.2f}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
