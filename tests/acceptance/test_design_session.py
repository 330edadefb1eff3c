"""A user's design session in the Design workspace, on a real window under Xvfb.

The window starts as ``qorvane-gui --no-splash`` does, from a fresh settings folder set to
the "mm" units, and is driven through its menus, ribbon, history tiles, keys and clicks:
the heat-sink example, its mass rows, a new fin depth, a parameter driving it, measuring
two facing fin walls, dragging the rollback marker and exporting STEP, read back by a fresh
Gmsh process. Screenshots of each step go to ``$QORVANE_SHOTS`` (a temporary folder when
unset). Run by ``make acceptance``; too long for ``make test``.
"""

import json
import os
import subprocess
import sys
import time
import tkinter as tk

import numpy as np
import pytest

from tests.acceptance._window import close

pytestmark = pytest.mark.slow

HEAT_SINK = "Heat sink with fins (3D thermal)"


# ---- the window and its event loop ---------------------------------------------------------

def pump(root, seconds=0.05):
    end = time.monotonic() + seconds
    while True:
        root.update()
        if time.monotonic() >= end:
            return
        time.sleep(0.005)


def wait_for(root, cond, timeout=90.0, what="the window"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        root.update()
        value = cond()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError("timed out waiting for " + what)


def settle(app, timeout=120.0):
    """Every build and background job of the window done, and the events handled."""
    root = app.root

    def idle():
        ws = getattr(app.panel, "ws", None)
        return not app.busy() and (ws is None or not ws.builder.busy())
    wait_for(root, idle, timeout, "the builds")
    pump(root, 0.2)


@pytest.fixture(scope="module")
def window(tmp_path_factory):
    """The main window started by the program's own entry, with the "mm" preset."""
    try:
        tk.Tk().destroy()
    except tk.TclError:
        pytest.skip("no display")
    home = tmp_path_factory.mktemp("home")
    with open(home / "settings.json", "w", encoding="utf-8") as f:
        json.dump({"units": {"preset": "mm", "custom": {}}, "start_window": False}, f)
    old = os.environ.get("QORVANE_HOME")
    os.environ["QORVANE_HOME"] = str(home)
    from qorvane.gui import app as app_mod
    from qorvane.gui import start

    made = []
    init = app_mod.App.__init__

    def record(self, *a, **kw):
        init(self, *a, **kw)
        made.append(self)

    app_mod.App.__init__ = record
    loop = tk.Misc.mainloop
    tk.Misc.mainloop = lambda self, n=0: None   # the test pumps the events itself
    try:
        assert start.main(["--no-splash"]) == 0
    finally:
        tk.Misc.mainloop = loop
        app_mod.App.__init__ = init
    app = made[0]
    app.root.geometry("1600x900+0+0")
    pump(app.root, 0.5)
    yield app
    app.document.dirty = False
    close(app)
    if old is None:
        os.environ.pop("QORVANE_HOME", None)
    else:
        os.environ["QORVANE_HOME"] = old


@pytest.fixture(scope="module")
def shots(tmp_path_factory):
    folder = os.environ.get("QORVANE_SHOTS") or str(tmp_path_factory.mktemp("shots"))
    os.makedirs(folder, exist_ok=True)
    return folder


def shot(app, folder, name):
    from PIL import ImageGrab
    pump(app.root, 0.3)
    ImageGrab.grab(xdisplay="").save(os.path.join(folder, name + ".png"))


# ---- menus, ribbon, dialogs ---------------------------------------------------------------

def _entry_labels(menu):
    out = []
    last = menu.index("end")
    for i in range(0 if last is None else last + 1):
        kind = menu.type(i)
        out.append((i, kind, menu.entrycget(i, "label") if kind not in ("separator", "tearoff")
                    else None))
    return out


def menu_invoke(app, *path):
    """Invoke the menu-bar entry ``path`` ("File", "Examples", ...), as clicks would."""
    root = app.root
    menu = root.nametowidget(root.cget("menu"))
    for k, label in enumerate(path):
        post = menu.cget("postcommand")
        if post:
            root.tk.eval(post)
        found = [i for i, kind, text in _entry_labels(menu) if text and text.strip() == label]
        assert found, "no menu entry %r in %r" % (label, [t for _, _, t in _entry_labels(menu)])
        i = found[0]
        if k == len(path) - 1:
            menu.invoke(i)
        else:
            menu = root.nametowidget(menu.entrycget(i, "menu"))


def ribbon(app, name):
    """Press the ribbon command ``name``: its button, or its entry in a drop-down."""
    r = app.ribbon
    w = r.widgets.get(name)
    if isinstance(w, tk.Widget) and w.winfo_class() == "TButton":
        w.invoke()
        return
    holder = r.widgets[r.owner[name]]
    menu = holder.nametowidget(holder.cget("menu"))
    label = next(e.label for e in r.entries if e.name == name)
    i = next(i for i, _, text in _entry_labels(menu) if text and text.strip() == label)
    menu.invoke(i)


def buttons(widget, text):
    """The buttons under ``widget`` showing ``text``."""
    out = []
    for w in widget.winfo_children():
        if w.winfo_class() in ("TButton", "Button"):
            try:
                if str(w.cget("text")) == text:
                    out.append(w)
            except tk.TclError:
                pass
        out += buttons(w, text)
    return out


def press(widget, text):
    found = buttons(widget, text)
    assert found, "no button %r" % text
    found[-1].invoke()


def toplevels(app, cls):
    return [w for w in app.root.winfo_children() if isinstance(w, cls) and w.winfo_exists()]


def mass_rows(app):
    """Open the mass window from the ribbon; its rows (label -> value) and its note."""
    from qorvane.gui.design import MassDialog
    for w in toplevels(app, MassDialog):
        w.destroy()
    ribbon(app, "mass")
    dlg = wait_for(app.root, lambda: toplevels(app, MassDialog), 120, "the mass window")[0]
    pump(app.root, 0.2)
    body = dlg.winfo_children()[0]
    cells = {}
    for w in body.grid_slaves():
        if w.winfo_class() == "TLabel":
            info = w.grid_info()
            cells[(int(info["row"]), int(info["column"]))] = str(w.cget("text"))
    rows = {cells[(r, 0)]: cells[(r, 1)] for r, c in cells if c == 0 and (r, 1) in cells}
    note = next(t for (r, c), t in cells.items() if c == 0 and (r, 1) not in cells)
    return dlg, rows, note


# ---- the view ---------------------------------------------------------------------------

def shown_nodes(app):
    """The nodes of the part the view shows, in mm."""
    mm = app.viewer._solid["mm"]
    return np.asarray(mm["nodes"] if isinstance(mm, dict) else mm.nodes, float) * 1000.0


def fin_boxes(nodes):
    """The x ranges (mm) of the fins shown: nodes above the base, grouped by x."""
    up = nodes[nodes[:, 2] > 5.0 + 1e-6]
    xs = np.unique(np.round(up[:, 0], 6))
    groups = []
    for x in xs:
        if groups and x - groups[-1][1] < 2.5:
            groups[-1][1] = x
        else:
            groups.append([x, x])
    return [tuple(g) for g in groups]


def nine_boxes_volume(depth_mm):
    """The heat sink's volume summed box by box: the base and eight fins (mm³)."""
    return 60 * 40 * 5 + 8 * (2 * 40 * depth_mm)


def tile_centre(ws, i):
    left, right, _ = ws.history.tiles[i]
    c = ws.history.canvas
    return int((left + right) / 2 - c.canvasx(0)), c.winfo_height() // 2


def double_click(widget, x, y):
    for _ in range(2):
        widget.event_generate("<ButtonPress-1>", x=x, y=y)
        widget.event_generate("<ButtonRelease-1>", x=x, y=y)
    widget.update()


def edit_fin_depth(app, text):
    """Double-click the "fin" tile, type ``text`` as its depth, wait for the preview, OK."""
    ws = app.panel.ws
    double_click(ws.history.canvas, *tile_centre(ws, 1))
    prop = wait_for(app.root, lambda: ws.prop, 10, "the fin's property panel")
    assert prop.f["name"] == "fin"
    entry = prop.widgets["depth"]
    entry.focus_force()
    entry.delete(0, "end")
    entry.insert(0, text)
    pump(app.root, 0.5)
    settle(app)
    assert not str(prop.msg.cget("text")), prop.msg.cget("text")
    press(app.form.inner, "OK")
    assert ws.prop is None and ws.mode == "model"
    settle(app)


# ---- the session --------------------------------------------------------------------------

def test_design_session(window, shots, tmp_path):
    app = window
    root = app.root
    from qorvane.gui import design

    # 1. the example, its Geometry step, tiles and tree rows, mass rows
    menu_invoke(app, "File", "Examples", "3D", "Thermal", HEAT_SINK)
    wait_for(root, lambda: app.step == "loads", 180, "the example's mesh")
    settle(app)
    root.focus_force()
    root.event_generate("<Control-Key-2>")
    wait_for(root, lambda: app.step == "geometry" and getattr(app.panel, "ws", None), 10,
             "the Geometry step")
    settle(app)
    ws = app.panel.ws
    rows = [ws.tree.item(r, "text").strip() for r in ws.tree.get_children("part")
            if r.startswith("f:")]
    assert rows == ["base", "fin", "fins"]
    assert [t[2] for t in ws.history.tiles] == [0, 1, 2]
    dlg, rows, note = mass_rows(app)
    assert rows["Volume"] == "28000 mm³" and rows["Mass"] == "0.0756 kg"
    assert rows["Centre of mass"] == "30, 20, 11.0714 mm"
    assert note == "Exact, from the part's solid model. Material: Aluminium alloy 6061-T6."
    shot(app, shots, "1-heat-sink")
    dlg.destroy()

    # 2. a deeper fin from its tile
    edit_fin_depth(app, "30")
    dlg, rows, _ = mass_rows(app)
    assert rows["Volume"] == "31200 mm³" and rows["Mass"] == "0.08424 kg"
    shot(app, shots, "2-fin-30")
    dlg.destroy()

    # 3. a parameter drives the depth
    from qorvane.gui.parameters import ParametersDialog
    ribbon(app, "parameters")
    pd = wait_for(root, lambda: toplevels(app, ParametersDialog), 5, "Parameters")[0]
    pd.v_name.set("fin_h")
    pd.v_expr.set("35 mm")
    press(pd, "Add")
    press(pd, "OK")
    assert not toplevels(app, ParametersDialog)
    settle(app)
    edit_fin_depth(app, "fin_h")
    assert ws.feats[1]["params"]["depth"] == pytest.approx(0.035)
    ribbon(app, "parameters")
    pd = wait_for(root, lambda: toplevels(app, ParametersDialog), 5, "Parameters")[0]
    pd.table.selection_set("0")
    pump(root, 0.05)
    pd.v_expr.set("40 mm")
    press(pd, "Change")
    press(pd, "Apply")
    settle(app)
    ws = app.panel.ws
    assert ws.feats[1]["params"]["depth"] == pytest.approx(0.04)
    ws.history.canvas.event_generate("<Motion>", x=tile_centre(ws, 1)[0], y=tile_centre(ws, 1)[1])
    assert ws.history.tip.text == "fin · 40 mm"        # the number behind the equation too
    nodes = shown_nodes(app)
    assert nodes[:, 2].max() == pytest.approx(45.0, abs=1e-6)
    assert len(fin_boxes(nodes)) == 8
    dlg, rows, _ = mass_rows(app)
    assert rows["Volume"] == "%g mm³" % nine_boxes_volume(40)
    shot(app, shots, "3-fin-h-40")
    dlg.destroy()
    pd.destroy()
    hints = []
    hint = app.hint
    app.hint = lambda text: (hints.append(text), hint(text))
    try:
        root.focus_force()
        root.event_generate("<Control-Key-z>")
        settle(app)
        assert shown_nodes(app)[:, 2].max() == pytest.approx(40.0, abs=1e-6)
        root.event_generate("<Control-Key-y>")
        settle(app)
        assert shown_nodes(app)[:, 2].max() == pytest.approx(45.0, abs=1e-6)
    finally:
        app.hint = hint
    assert "Building the part ..." not in hints, hints
    ws = app.panel.ws

    # 4. measuring the facing walls of fins 1 and 2
    ribbon(app, "measure")
    viewer = app.viewer
    wait_for(root, lambda: any(k.startswith("face:") for k in viewer.candidates), 60,
             "the faces to measure")

    def face_at(x):
        for name, pts in viewer.candidates.items():
            pts = np.asarray(pts, float).reshape(-1, 3) * 1000.0
            c = (pts.min(axis=0) + pts.max(axis=0)) / 2
            if name.startswith("face:") and np.allclose(c, (x, 20.0, 25.0), atol=1e-3):
                return name
        raise AssertionError("no face centred at x = %g mm" % x)

    tool_text = next(w for w in _all(app.form.inner) if w.winfo_class() == "Text")
    viewer.pick(face_at(3.0), False)
    wait_for(root, lambda: "area" in tool_text.get("1.0", "end"), 30, "the first readout")
    viewer.pick(face_at(9.0), False)
    wait_for(root, lambda: "Least distance" in tool_text.get("1.0", "end"), 30,
             "the distance")
    lines = tool_text.get("1.0", "end").splitlines()
    assert "Least distance 6 mm" in lines and "Angle 0°" in lines
    assert lines.count("   normal (1, 0, 0)") == 1 and lines.count("   normal (-1, 0, 0)") == 1
    assert "   Δx 6 mm   Δy 0 mm   Δz 0 mm" in lines
    shot(app, shots, "4-measure")
    press(app.form.inner, "Done")
    settle(app)
    ws = app.panel.ws
    assert ws.mode == "model" and viewer.pick is None
    root.focus_force()
    root.event_generate("<Escape>")      # the tool's own Escape went with it
    settle(app)
    assert app.panel.ws is ws and ws.mode == "model"

    # 5. dragging the marker before "fins", then forward to the end
    c = ws.history.canvas
    mx = int(ws.history._marker_x - c.canvasx(0))
    y = c.winfo_height() // 2
    x_fin, _ = tile_centre(ws, 1)
    x_fins, _ = tile_centre(ws, 2)
    c.event_generate("<ButtonPress-1>", x=mx, y=y)
    c.event_generate("<B1-Motion>", x=(x_fin + x_fins) // 2, y=y)
    c.event_generate("<ButtonRelease-1>", x=(x_fin + x_fins) // 2, y=y)
    settle(app)
    ws = app.panel.ws
    assert ws.p["geometry"].get("rollback") == 2
    kids = ws.tree.get_children("part")
    assert kids.index("marker") == kids.index("f:2") - 1
    assert fin_boxes(shown_nodes(app)) == [(1.0, 3.0)]
    shot(app, shots, "5-rolled-back")
    hist = ws.history
    forward = [b for b in _all(hist) if b.winfo_class() == "TButton"][3]
    forward.invoke()
    settle(app)
    ws = app.panel.ws
    assert "rollback" not in ws.p["geometry"] and not ws.tree.exists("marker")
    assert len(fin_boxes(shown_nodes(app))) == 8

    # 6. STEP export, read back by a fresh Gmsh
    path = str(tmp_path / "heat sink.step")
    saved = []
    log = app.log
    app.log = lambda text, tag=None: (saved.append(text), log(text, tag))
    keep = design._asksaveasfilename
    design._asksaveasfilename = lambda **kw: path
    try:
        ribbon(app, "export_step")
        wait_for(root, lambda: any(t.startswith("Part saved as") for t in saved), 60,
                 "the STEP file")
    finally:
        design._asksaveasfilename = keep
        app.log = log
    assert "Part saved as %s." % path in saved
    shot(app, shots, "6-exported")
    volume = float(rows["Volume"].split()[0])
    out = subprocess.run([sys.executable, "-c", READ_STEP, path], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout.strip().splitlines()[-1])
    assert got["volumes"] == 1
    assert got["size"] == pytest.approx([60.0, 40.0, 45.0], abs=1e-3)
    assert abs(got["volume"] - volume) <= 1e-6 * volume


def _all(widget):
    out = []
    for w in widget.winfo_children():
        out.append(w)
        out += _all(w)
    return out


READ_STEP = r"""
import json, os, sys
out = os.fdopen(os.dup(1), "w")
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)   # OpenCASCADE's banner goes to fd 1
import gmsh
gmsh.initialize(readConfigFiles=False)
gmsh.option.setNumber("General.Terminal", 0)
gmsh.open(sys.argv[1])
vols = gmsh.model.getEntities(3)
lo = [min(gmsh.model.getBoundingBox(3, t)[k] for _, t in vols) for k in range(3)]
hi = [max(gmsh.model.getBoundingBox(3, t)[k + 3] for _, t in vols) for k in range(3)]
volume = sum(gmsh.model.occ.getMass(3, t) for _, t in vols)
gmsh.finalize()
out.write(json.dumps({"volumes": len(vols), "size": [b - a for a, b in zip(lo, hi)],
                      "volume": volume}) + "\n")
"""
