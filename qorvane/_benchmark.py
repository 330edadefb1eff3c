"""Benchmarks: how long Qorvane takes and how much memory it needs on this computer.

    python -m qorvane.benchmark            # solvers and memory (about a minute)
    python -m qorvane.benchmark --quick    # the smallest cases only (a few seconds)
    python -m qorvane.benchmark --gui      # also the desktop application (needs a display)
    python -m qorvane.benchmark --json results.json

Every case runs in a fresh Python process, so its peak memory is its own. The cases are
structured meshes built without Gmsh, solved with the default (automatic) linear solver and
checked against beam theory, so a fast wrong answer cannot pass for a result.
"""

import argparse
import json
import os
import platform
import subprocess
import sys

CASES = [
    ("2D quad9, 160 cells", 2, "quad9", (40, 4)),
    ("2D quad9, 2 560 cells", 2, "quad9", (160, 16)),
    ("3D hex8, 4 000 cells", 3, "hex8", (40, 10, 10)),
    ("3D tet10, 12 000 cells", 3, "tet10", (20, 10, 10)),
    ("3D hex8, 32 000 cells", 3, "hex8", (80, 20, 20)),
    ("3D tet10, 96 000 cells", 3, "tet10", (40, 20, 20)),
]
QUICK = 3

CASE_LIMIT_S = 1800
WINDOW_LIMIT_S = 600

CHILD = r"""
import json, sys, time
t0 = time.perf_counter()
import numpy as np
import qorvane
from qorvane.hostreport import peak_rss, direct_budget_mb, amg_budget_mb
import_s = time.perf_counter() - t0
dim, element, div = json.loads(sys.argv[1])
L, H, E, nu, P = 10.0, 1.0, 2.0e11, 0.3, 1.0e3
t0 = time.perf_counter()
if dim == 2:
    mesh = qorvane.Mesh.rectangle(L, H, div[0], div[1], element=element)
    area, I = H, H ** 3 / 12.0
    model = qorvane.Elasticity(mesh, E=E, nu=nu, model="plane_stress")
    load = (0.0, P / area)
else:
    mesh = qorvane.Mesh.cuboid(L, H, H, div[0], div[1], div[2], element=element)
    area, I = H * H, H ** 4 / 12.0
    model = qorvane.Elasticity(mesh, E=E, nu=nu, model=None)
    load = (0.0, P / area, 0.0)
model.solver(direct_mb=direct_budget_mb(), amg_mb=amg_budget_mb())
model.clamp("left")
model.traction("right", load)
build_s = time.perf_counter() - t0
t0 = time.perf_counter()
result = model.solve()
solve_s = time.perf_counter() - t0
tip = float(np.mean(result.u[mesh.node_set("right"), 1]))
G = E / (2.0 * (1.0 + nu))
beam = P * L ** 3 / (3.0 * E * I) + P * L / ((5.0 / 6.0) * G * area)
peak = peak_rss()
print(json.dumps({"nodes": mesh.n_nodes, "cells": mesh.n_cells, "import_s": import_s,
                  "build_s": build_s, "solve_s": solve_s,
                  "peak_mb": (peak or 0) / 1048576.0, "tip": tip, "beam": beam,
                  "iterations": int(result.iterations)}))
"""

GUI_CHILD = r"""
import json, os, shutil, tempfile, time
home = tempfile.mkdtemp(prefix="qorvane-bench-")
os.environ["QORVANE_HOME"] = home
app = None
try:
    t0 = time.perf_counter()
    import tkinter as tk
    from qorvane.gui.app import App
    from qorvane.gui import templates
    from qorvane.hostreport import process_rss, peak_rss
    import_s = time.perf_counter() - t0
    root = tk.Tk()
    t0 = time.perf_counter()
    app = App(root)
    root.geometry("1600x900+0+0")
    for _ in range(10):
        root.update()
    window_s = time.perf_counter() - t0
    idle = process_rss()

    def settle(n=10):
        for _ in range(n):
            root.update()
            time.sleep(0.01)

    t0 = time.perf_counter()
    app.load_project(templates.bracket_design_3d(), None)
    app.show_step("geometry")
    app.workspaces.design.builder.wait()
    settle(20)
    part_s = time.perf_counter() - t0
    viewer = app.viewer
    renderer = "opengl" if getattr(viewer, "gl_active", False) else "matplotlib"
    rec = {"import_s": import_s, "window_s": window_s, "part_s": part_s, "renderer": renderer,
           "idle_mb": (idle or 0) / 1048576.0,
           "window": "%d x %d" % (root.winfo_width(), root.winfo_height())}
    times = []
    if renderer == "opengl":
        for _ in range(30):
            viewer.camera.orbit(6, 2)
            t = time.perf_counter()
            viewer.gl.draw_now()
            times.append(time.perf_counter() - t)
        tris = viewer.gl.scene.tris
        triangles = 0 if tris is None else len(tris)
    else:
        from types import SimpleNamespace as E

        def ev(x, y):
            return E(x=x, y=y, button=1, dblclick=False, key=None, guiEvent=None,
                     inaxes=viewer.ax, xdata=None, ydata=None)
        # a plain left-button drag: what it does is the mouse scheme's own (an orbit)
        facing = tuple(viewer.camera.w)
        viewer._on_press(ev(600, 400))
        viewer._on_motion(ev(605, 402))
        root.update()
        for k in range(15):
            t = time.perf_counter()
            viewer._on_motion(ev(610 + 8 * k, 400))
            root.update_idletasks()
            times.append(time.perf_counter() - t)
        viewer._on_release(ev(700, 400))
        if tuple(viewer.camera.w) == facing:
            raise RuntimeError("The left-button drag over the view did not turn it, so its "
                               "frames are not an orbit's.")
        solid = viewer._solid
        normals = None if solid is None else solid.get("normals")
        triangles = 0 if normals is None else len(normals)
    times.sort()
    rss = process_rss() or 0
    # the kernel's high-water mark can trail the resident size of a threaded process
    peak = max(peak_rss() or 0, rss)
    rec.update({"triangles": triangles, "frame_median_s": times[len(times) // 2],
                "frame_max_s": times[-1], "part_mb": rss / 1048576.0,
                "peak_mb": peak / 1048576.0})
    app.document.dirty = False
    root.destroy()
    print(json.dumps(rec))
finally:
    # the window's own work folder goes with it only when the user quits it
    if app is not None:
        shutil.rmtree(app.work, ignore_errors=True)
    shutil.rmtree(home, ignore_errors=True)
    # the CAD session's server removes its folder when asked to quit, before we end
    from qorvane.cad import session as cad_session
    cad_session.close()
"""


def _child(args, limit, env=None):
    try:
        p = subprocess.run([sys.executable, "-c", *args], capture_output=True, text=True,
                           timeout=limit, env=env)
    except subprocess.TimeoutExpired:
        return {"error": ["timed out after %d s" % limit]}
    if p.returncode == 0 and p.stdout.strip():
        return json.loads(p.stdout.strip().splitlines()[-1])
    text = (p.stderr.strip() or p.stdout.strip())
    return {"error": text.splitlines()[-1:]}


def run_case(dim, element, div):
    """Time one solver case in a child interpreter; its CaseRecord or {"error": [...]}."""
    return _child([CHILD, json.dumps([dim, element, list(div)])], CASE_LIMIT_S)


def run_gui(renderer):
    """Time one start of the desktop window with `renderer`; its WindowRecord or the error."""
    env = dict(os.environ)
    env["QORVANE_RENDERER"] = renderer
    return _child([GUI_CHILD], WINDOW_LIMIT_S, env)


def _mb(value):
    from .hostreport import MB

    return round(value / MB) if value else None


def main(argv=None):
    """The benchmark command; returns 0 when it has run to the end, failed cases included."""
    p = argparse.ArgumentParser(prog="python -m qorvane.benchmark",
                                description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="the smallest cases only")
    p.add_argument("--gui", action="store_true",
                   help="also time the desktop application (needs a display)")
    p.add_argument("--json", metavar="PATH", help="write the results to a JSON file")
    a = p.parse_args(argv)

    import qorvane
    from .hostreport import MB, available_ram, total_ram

    total, free = total_ram(), available_ram()
    u = platform.uname()
    info = {"qorvane": qorvane.__version__, "python": platform.python_version(),
            "system": "%s %s (%s)" % (u.system, u.release, u.machine),
            "cpus": os.cpu_count(), "ram_mb": _mb(total), "free_mb": _mb(free)}
    print("Qorvane %s, Python %s, %s, %s logical CPUs"
          % (info["qorvane"], info["python"], info["system"], info["cpus"]))
    if total:
        if free:
            print("Memory: %.1f GB, %.1f GB free" % (total / MB / 1024, free / MB / 1024))
        else:
            print()
    print()
    report = {"info": info, "solvers": [], "gui": {}}
    print("%-26s %8s %9s %8s %8s %11s"
          % ("case", "nodes", "solver", "solve s", "peak MB", "tip / beam"))
    for label, dim, element, div in CASES[:QUICK] if a.quick else CASES:
        rec = run_case(dim, element, div)
        rec["case"] = label
        report["solvers"].append(rec)
        if "error" in rec:
            print("%-26s failed: %s" % (label, rec["error"]))
            continue
        solver = "direct" if rec["iterations"] == 0 else "%d it." % rec["iterations"]
        print("%-26s %8d %9s %8.2f %8.0f %11.4f" % (label, rec["nodes"], solver, rec["solve_s"],
                                                   rec["peak_mb"], rec["tip"] / rec["beam"]))
    if a.gui:
        print()
        print("%-26s %9s %7s %9s %10s %6s"
              % ("desktop application", "start s", "part s", "frame ms", "triangles", "MB"))
        for renderer in ("opengl", "matplotlib"):
            rec = run_gui(renderer)
            report["gui"][renderer] = rec
            if "error" in rec:
                print("%-26s failed: %s" % (renderer, rec["error"]))
                continue
            name = renderer if rec["renderer"] == renderer else (
                "%s (drew with %s)" % (renderer, rec["renderer"]))
            print("%-26s %9.2f %7.2f %9.1f %10d %6.0f   (%s window)"
                  % (name, rec["window_s"], rec["part_s"], 1000 * rec["frame_median_s"],
                     rec["triangles"], rec["part_mb"], rec["window"]))
    if a.json:
        from qorvane import _atomic
        _atomic.write_text(a.json, json.dumps(report, indent=1))
        print("\nwritten to " + a.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
