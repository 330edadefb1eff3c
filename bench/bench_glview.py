"""Contours on a large mesh: a full Matplotlib drawing of ``Viewer.result``
against the OpenGL first frame and a frame after a camera turn, in one run.

Usage: /usr/bin/python3 bench/bench_glview.py [--n N] [--repeat R] [--quick]

The mesh is ``Mesh.cuboid`` of N x N x 1 hex8 cells (N = 500 by default:
about a million boundary triangles) with a nodal field. Needs a display with
GLX (run under xvfb-run). Times, each the best of R:
- Matplotlib: ``result`` with the renderer set to Matplotlib, then a full
  ``canvas.draw()``, in a process of its own (after one drawing not timed) before
  the OpenGL rows and (but for ``--quick``) another after them;
- OpenGL first frame: ``result`` of a mesh not shown before (a new mesh
  object each time) into a pane whose context is ready, then ``draw_now``
  and ``glFinish``;
- OpenGL field switch: ``result`` of another field on the mesh shown, then
  ``draw_now`` and ``glFinish`` (what choosing a field, a deformation scale
  or an animation frame costs);
- OpenGL turned frame: a camera turn of the scene compiled (after it stayed the
  same for ``GLPane.STILL_MS``), then ``draw_now`` and ``glFinish``;
- OpenGL animation frame: in a main window of its own (a process of its own,
  a fresh home), a mode shape of the same mesh taken as the window's result,
  the Results step, Play, then each frame as the window's ``tick`` draws it
  (the mesh deformed by the scaled shape, in the fixed colour range, the idle
  tasks where the frame is drawn) to ``glFinish``, the first left out (no
  reference of its own);
- OpenGL mesh view with a set picked (the Mesh and Loads steps): ``mesh``
  with one facet set highlighted, on the mesh shown, then ``draw_now``;
- pick points of the Loads step: ``panels.pick_points`` of every facet set.
The last two rows have no reference of their own either.
Before any ratio is printed the two pictures of the same result are compared
(`picture_fault`): Matplotlib's canvas after its last timed drawing and the
OpenGL first frame, each the model's silhouette (the largest patch that
differs from the row's background, its rows filled between their ends: the
plate seen from the default view is convex) scaled to one grid, and where
each draws the field's high and low ends (red and blue). Silhouettes that
overlap by less than PICTURE_OVERLAP, or colours that agree on less than
PICTURE_COLOURS of the pixels both colour, are no one answer: no ratio, exit 1.
The goal is a turned frame at least 20 times faster than Matplotlib; a missed goal exits 1,
and so does a timed OpenGL step that drew no frame (or more than one), a scene not compiled
before its turned frames, or an animation frame that drew nothing.
"""

import argparse
import os
import sys
import tempfile
import time
import tkinter as tk

import numpy as np

import _skip

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

GOAL = 20.0
#: The two silhouettes on one grid: their intersection over their union, at least.
PICTURE_OVERLAP = 0.9
#: Of the pixels both pictures colour red or blue, the share coloured alike, at least.
PICTURE_COLOURS = 0.9
# A pixel this far (largest channel difference) from its row's background is drawn on.
_INK = 24
_GRID = (60, 100)


def _runs(occupied):
    """The [start, stop) runs of True in a 1-D boolean array."""
    edges = np.flatnonzero(np.diff(np.concatenate(([0], occupied.astype(np.int8), [0]))))
    return list(zip(edges[::2], edges[1::2]))


def silhouette(image):
    """The model's silhouette in an H x W x 3 picture whose background is a
    vertical gradient (each row one colour, read at its left end): the pixels
    off the background, narrowed to the band of columns, then of rows, that
    holds the most of them (leaving out a legend, a title, the axis triad),
    each row filled between its ends. Returns (mask, box) with box (r0, r1,
    c0, c1), or (None, None) when nothing is drawn."""
    img = np.asarray(image, dtype=np.int16)[:, :, :3]
    ink = (np.abs(img - img[:, :4].mean(axis=1, keepdims=True).astype(np.int16)).max(axis=2) > _INK)
    r0, r1, c0, c1 = 0, ink.shape[0], 0, ink.shape[1]
    for _ in range(3):
        part = ink[r0:r1, c0:c1]
        cols = _runs(part.any(axis=0))
        if not cols:
            return None, None
        a, b = max(cols, key=lambda ab: part[:, ab[0]:ab[1]].sum())
        c0, c1 = c0 + a, c0 + b
        part = ink[r0:r1, c0:c1]
        rows = _runs(part.any(axis=1))
        a, b = max(rows, key=lambda ab: part[ab[0]:ab[1]].sum())
        r0, r1 = r0 + a, r0 + b
    mask = np.zeros(ink.shape, dtype=bool)
    for r in range(r0, r1):
        hit = np.flatnonzero(ink[r, c0:c1])
        if hit.size:
            mask[r, c0 + hit[0]:c0 + hit[-1] + 1] = True
    return mask, (r0, r1, c0, c1)


def _on_grid(a, box):
    """`a` inside `box`, sampled on the _GRID (nearest pixel)."""
    r0, r1, c0, c1 = box
    rows = r0 + ((np.arange(_GRID[0]) + 0.5) * (r1 - r0) / _GRID[0]).astype(int)
    cols = c0 + ((np.arange(_GRID[1]) + 0.5) * (c1 - c0) / _GRID[1]).astype(int)
    return a[np.ix_(rows, cols)]


def picture_fault(mine, theirs):
    """What keeps the OpenGL picture `mine` from being Matplotlib's `theirs`
    (H x W x 3 arrays, sizes free) as one drawing of the same result, or ""."""
    if mine is None or theirs is None:
        return "a picture was not taken"
    drawn = []
    for name, image in (("OpenGL", mine), ("Matplotlib", theirs)):
        mask, box = silhouette(image)
        if mask is None:
            return f"the {name} picture draws nothing"
        img = np.asarray(image, dtype=np.int16)[:, :, :3]
        red = (img[:, :, 0] - img[:, :, 2] > 40) & mask
        blue = (img[:, :, 2] - img[:, :, 0] > 40) & mask
        drawn.append((_on_grid(mask, box), _on_grid(red, box), _on_grid(blue, box)))
    (m1, r1, b1), (m2, r2, b2) = drawn
    overlap = (m1 & m2).sum() / max(1, (m1 | m2).sum())
    if not overlap >= PICTURE_OVERLAP:
        return f"the silhouettes overlap by {overlap:.2f} (at least {PICTURE_OVERLAP} wanted)"
    both = (r1 | b1) & (r2 | b2)
    alike = ((r1 & r2) | (b1 & b2)).sum() / both.sum() if both.any() else 0.0
    if not alike >= PICTURE_COLOURS:
        return f"the field's colours agree on {alike:.2f} of the pixels (at least {PICTURE_COLOURS} wanted)"
    return ""


def _viewer(root, view):
    from qorvane.gui.viewer import Viewer
    from qorvane.gui.widgets import Icons
    v = Viewer(root, view=view, icons=Icons(root))
    v.pack(fill="both", expand=True)
    root.update()
    return v


def _settle(root, g):
    """Pump the loop until the pane has compiled the scene it shows (it does once the
    scene stays the same for ``STILL_MS``), as it has when a user starts to turn it."""
    end = time.monotonic() + 5.0
    while g._loose and time.monotonic() < end:
        root.update()
        time.sleep(0.01)


def _finish():
    from OpenGL import GL
    GL.glFinish()


def _animation(n, repeat):
    """The animation frame in a main window of its own: a modal result of the plate (its
    runner's record, a mode shape of a half sine each way) taken by the window's session,
    the Results step shown, Play pressed, and then each frame the window's own ``tick``
    draws (frame, idle tasks, the next one's timer, cancelled here) timed to ``glFinish``.
    Prints a JSON record: the seconds and OpenGL frames of each tick, the step shown."""
    import json
    import numpy as np
    from _mainwin import main_window
    opened = main_window("1400x900+0+0")
    if isinstance(opened, int):
        print(json.dumps({"error": "no display"}))
        return
    root, app = opened
    from qorvane.gui import runner
    from qorvane.gui._session import solve_key
    from qorvane.model import Mesh, _magnitude

    def settle(seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            root.update()
            time.sleep(0.005)

    settle(0.5)
    mesh = Mesh.cuboid(1.0, 1.0, 0.002, n, n, 1, element="hex8")
    X = np.asarray(mesh.nodes, dtype=float)
    shape = np.zeros((len(X), 3))
    shape[:, 2] = np.sin(np.pi * X[:, 0]) * np.sin(np.pi * X[:, 1])
    result = {"fields": {"amplitude": runner._field("Mode shape magnitude", None, "node", _magnitude(shape))},
              "displacement": None, "default": "amplitude", "summary": "", "warnings": [],
              "modes": [{"label": "Mode 1: 10 Hz", "shape": shape}],
              "values": {"frequencies": [10.0], "free_motions": []}}
    app.session.take_result(result, mesh, solve_key(app.project))
    app.go_step("results")
    g = app.viewer.gl if app.viewer.gl_wanted() else None
    deadline = time.monotonic() + 20
    while g is not None and not g.ready and not g.failed and time.monotonic() < deadline:
        settle(0.01)
    if g is None or not g.ready:
        print(json.dumps({"error": "the main window has no OpenGL pane ready"}))
        return
    settle(0.5)
    res = app.results
    res.toggle_animation(True)
    seconds, frames = [], []
    for _ in range(repeat + 1):
        a = res.anim
        if a is None:
            break
        if a.get("after") is not None:
            root.after_cancel(a["after"])
        before = g.frames
        t0 = time.perf_counter()
        res.tick()
        _finish()
        seconds.append(time.perf_counter() - t0)
        frames.append(g.frames - before)
    if res.anim is None or len(seconds) != repeat + 1:
        print(json.dumps({"error": "the animation stopped (see the window's log)"}))
        return
    res.stop_animation(redraw=False)
    print(json.dumps({"seconds": seconds, "frames": frames, "step": app.step}))
    root.destroy()


def _window_root(n):
    """The bench's Tk root in the window's light look, and the mesh and field it draws."""
    import numpy as np
    from qorvane.gui.widgets import PAL, make_palette, setup_style
    from qorvane.model import Mesh

    os.environ.pop("QORVANE_RENDERER", None)
    mesh = Mesh.cuboid(1.0, 1.0, 0.002, n, n, 1, element="hex8")
    X = np.asarray(mesh.nodes, dtype=float)
    values = np.sin(6.0 * X[:, 0]) * np.cos(4.0 * X[:, 1])
    root = tk.Tk()
    root.geometry("1000x800+0+0")
    PAL.clear()
    PAL.update(make_palette("light"))
    setup_style(root)
    return root, mesh, X, values


def _matplotlib(n, repeat, picture=None):
    """Matplotlib's drawing of the same result, in this process: prints a JSON record of the
    seconds of each ``result`` and full ``canvas.draw()``; the canvas after the last one is
    saved to `picture` (a NumPy file) when given."""
    import json
    root, mesh, _, values = _window_root(n)
    mpl_v = _viewer(root, {"renderer": "matplotlib"})
    seconds = []
    # a first drawing, not timed, makes what Matplotlib makes once per process (fonts, caches),
    # as a window that has drawn before has it
    mpl_v.result(mesh, values, "Temperature", label="T [K]")
    mpl_v.canvas.draw()
    for _ in range(repeat):
        t0 = time.perf_counter()
        mpl_v.result(mesh, values, "Temperature", label="T [K]")
        mpl_v.canvas.draw()
        seconds.append(time.perf_counter() - t0)
    if picture:
        np.save(picture, np.asarray(mpl_v.canvas.buffer_rgba())[:, :, :3].copy())
    mpl_v.destroy()
    root.destroy()
    print(json.dumps({"seconds": seconds}))


def _matplotlib_child(n, repeat):
    """`_matplotlib` in a process of its own: its seconds (an empty list where it failed) and
    its picture (None where it failed)."""
    import json
    import subprocess
    with tempfile.TemporaryDirectory() as folder:
        picture = os.path.join(folder, "matplotlib.npy")
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--matplotlib-child", "--n", str(n),
                               "--repeat", str(repeat), "--picture", picture], capture_output=True, text=True)
        try:
            return json.loads(proc.stdout.strip().splitlines()[-1])["seconds"], np.load(picture)
        except (IndexError, ValueError, KeyError, OSError):
            print(f"the Matplotlib process failed: {proc.stderr.strip()[-300:]}")
            return [], None


def _animation_child(n, repeat):
    """`_animation` in a process of its own: its record."""
    import json
    import subprocess
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--animation-child", "--n", str(n),
                           "--repeat", str(repeat)], capture_output=True, text=True)
    try:
        return json.loads(proc.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        return {"error": f"the window's process failed: {proc.stderr.strip()[-300:]}"}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=500, help="cells along x and y")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="a 150 x 150 mesh, one Matplotlib run")
    ap.add_argument("--build", help="ignored (no compiled benchmark here)")
    ap.add_argument("--animation-child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--matplotlib-child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--picture", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.animation_child:
        _animation(args.n, args.repeat)
        return 0
    if args.matplotlib_child:
        _matplotlib(args.n, args.repeat, args.picture)
        return 0
    if not os.environ.get("DISPLAY"):
        return _skip.not_checked("no display")
    n = 150 if args.quick else args.n
    from qorvane.model import Mesh

    # Matplotlib in a process of its own before the OpenGL rows and, but for --quick, after
    mpl, mpl_picture = _matplotlib_child(n, 1 if args.quick else args.repeat)
    root, mesh, X, values = _window_root(n)

    gl_v = _viewer(root, {})
    if not gl_v.gl_wanted():
        return _skip.not_checked("OpenGL is not available here")
    gl_v.stage.show_gl()
    deadline = time.monotonic() + 20
    while not gl_v.gl.ready and not gl_v.gl.failed and time.monotonic() < deadline:
        root.update()
        time.sleep(0.01)
    if not gl_v.gl.ready:
        return _skip.not_checked("no OpenGL context (%s)" % (gl_v.gl.failed or "timed out"))
    g = gl_v.gl
    first, switched, turned = [], [], []
    faults = []
    gl_picture = None

    def drew(before, what):
        """A timed frame counts only when the pane drew it (one frame more, no failure)."""
        if g.frames != before + 1 or g.failed:
            faults.append(f"{what}: {g.frames - before} frames drawn"
                          + (f" ({g.failed})" if g.failed else ""))
    other = np.cos(5.0 * X[:, 0]) * np.sin(3.0 * X[:, 1])
    for _ in range(args.repeat):
        fresh = Mesh.cuboid(1.0, 1.0, 0.002, n, n, 1, element="hex8")
        gl_v.stage.gl_key = None
        before = g.frames
        t0 = time.perf_counter()
        gl_v.result(fresh, values, "Temperature", label="T [K]")
        g.draw_now()
        _finish()
        first.append(time.perf_counter() - t0)
        drew(before, "first frame")
        if gl_picture is None:  # the first frame's picture, taken outside the timing
            gl_picture = g.snapshot()
        before = g.frames
        t0 = time.perf_counter()
        gl_v.result(fresh, other, "Other", label="T [K]")
        g.draw_now()
        _finish()
        switched.append(time.perf_counter() - t0)
        drew(before, "field switch")
        _settle(root, g)
        if g._loose:
            faults.append("the scene was not compiled within 5 s: no turned frame of it timed")
        for k in range(args.repeat):
            gl_v.camera.set_view(30.0 + 15.0 * k, 20.0)
            before = g.frames
            t0 = time.perf_counter()
            g.draw_now()
            _finish()
            turned.append(time.perf_counter() - t0)
            drew(before, "turned frame")
    picked = []
    sets = list(mesh.facet_set_names)
    for k in range(args.repeat):
        before = g.frames
        t0 = time.perf_counter()
        gl_v.mesh(mesh, highlight=sets[k % len(sets)])
        g.draw_now()
        _finish()
        picked.append(time.perf_counter() - t0)
        drew(before, "mesh with a set picked")
    from qorvane.gui import panels
    points = []
    for _ in range(args.repeat):
        t0 = time.perf_counter()
        panels.pick_points(mesh, sets)
        points.append(time.perf_counter() - t0)
    frames_drawn = g.frames
    gl_v.destroy()

    root.destroy()
    if not args.quick:
        again, picture = _matplotlib_child(n, args.repeat)
        mpl += again
        mpl_picture = mpl_picture if picture is None else picture
    if not mpl:
        print("no Matplotlib time: the goal is not checked")
        return 1
    unlike = picture_fault(gl_picture, mpl_picture)
    if unlike:
        print(f"OpenGL and Matplotlib do not draw the same picture: {unlike}; no ratio, the goal is not checked")
        return 1

    tris = 2 * (2 * n * n + 4 * n)
    m, f, w, t = min(mpl), min(first), min(switched), min(turned)
    print(f"Mesh.cuboid {n} x {n} x 1 hex8, {tris} boundary triangles, "
          f"{frames_drawn} OpenGL frames")
    print(f"Matplotlib result + draw   {m:9.3f} s")
    print(f"OpenGL first frame         {f:9.3f} s   ratio {m / f:7.1f}x")
    print(f"OpenGL field switch        {w:9.3f} s   ratio {m / w:7.1f}x")
    print(f"OpenGL turned frame        {t:9.4f} s   ratio {m / t:7.1f}x")
    anim = _animation_child(n, args.repeat)
    if "error" in anim:
        faults.append(f"animation frame: {anim['error']}")
    else:
        print(f"OpenGL animation frame     {min(anim['seconds'][1:]):9.3f} s   "
              f"(main window, {anim['step']} step; OpenGL frames each: "
              f"{', '.join(map(str, anim['frames'][1:]))})")
        if anim["frames"] and not all(f == 1 for f in anim["frames"]):
            faults.append("an animation frame drew no OpenGL frame, or more than one")
    print(f"OpenGL mesh, a set picked  {min(picked):9.3f} s")
    print(f"Loads step pick points     {min(points):9.3f} s   ({len(sets)} sets)")
    for fault in dict.fromkeys(faults):
        print(f"not timed as meant: {fault}")
    met = m / t >= GOAL and not faults
    print(f"goal {GOAL:.0f}x for a turned frame: {'met' if met else 'MISSED'}")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
