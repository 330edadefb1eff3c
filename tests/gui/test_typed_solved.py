"""What a user types is what is solved: walks through the window as ``qorvane-gui``
starts it, with keys typed into the fields of each step, then F5 pressed where the
typing ended (or the field left, the step switched, the type switched and back), the
study saved with Ctrl+S and opened again. The solver process records what it hands
to the solver library (``_core_record``); each case names the value in SI units that
the library must get, the project must store and the reopened file must hold."""

import json
import os
import time
import tkinter as tk
from tkinter import ttk

import numpy as np
import pytest

from qorvane.gui import _runs
from qorvane.gui import project as P
from qorvane.gui import runner
from tests.acceptance._window import close, started
from tests.gui import _appwin, _core_record

boxes, home = _appwin.boxes, _appwin.home  # the fixtures of the window tests

KEYSYMS = {"-": "minus", ".": "period", "+": "plus", " ": "space", "/": "slash",
           ",": "comma", "(": "parenleft", ")": "parenright", "_": "underscore"}
PASTED = "°²³µ_+"
STEP_KEYS = {"analysis": "1", "geometry": "2", "mesh": "3", "material": "4", "loads": "5",
             "solve": "6", "results": "7"}


@pytest.fixture
def open_window(home, tmp_path, monkeypatch, boxes):
    """``open_window(units="si", language="en")``: the window as ``main`` builds it for a
    user with those settings (no start window), its solver process recording."""
    made = []
    record = str(tmp_path / "core.jsonl")
    monkeypatch.setenv(_core_record.ENV, record)
    monkeypatch.setattr(_runs, "_solver_entry", lambda: _core_record.worker)
    boxes.answers["asksaveasfilename"] = str(tmp_path / "typed.qorvane")

    def make(units="si", language="en"):
        from qorvane.gui import settings as S
        s = S.load()
        s["start_window"] = False
        s["units"] = {"preset": units, "custom": {}}
        s["language"] = language
        S.save(s)
        app = started(monkeypatch)
        app.caught = []
        app.root.report_callback_exception = lambda *exc: app.caught.append(exc)
        app.record = record
        made.append(app)
        # the keys of a test go to this window, whichever window of the process had them
        app.root.focus_force()
        app.root.update()
        return app

    yield make
    for app in made:
        close(app)


def pump(app, ready, seconds=120):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        app.root.update()
        if ready():
            return True
        time.sleep(0.01)
    return ready()


def focus(app):
    try:
        w = app.root.focus_get()
    except (tk.TclError, KeyError):
        w = None
    return w if w is not None else app.root


def key(app, keysym, ctrl=False, widget=None):
    """Press and release ``keysym`` where the keyboard focus is (or in ``widget``)."""
    w = widget or focus(app)
    state = 4 if ctrl else 0
    w.event_generate("<KeyPress>", keysym=keysym, state=state)
    try:
        w.event_generate("<KeyRelease>", keysym=keysym, state=state)
    except tk.TclError:
        pass
    app.root.update()


def click(app, w, x=None, y=None):
    app.root.update()
    x = w.winfo_width() // 2 if x is None else x
    y = w.winfo_height() // 2 if y is None else y
    w.event_generate("<Motion>", x=x, y=y, warp=True)
    w.event_generate("<ButtonPress-1>", x=x, y=y)
    w.event_generate("<ButtonRelease-1>", x=x, y=y)
    app.root.update()


def type_into(app, entry, text):
    """A click in ``entry``, Ctrl+A and ``text`` typed; the focus stays in it."""
    click(app, entry, x=6)
    entry.focus_force()
    app.root.update()
    key(app, "a", ctrl=True, widget=entry)
    for c in text:
        if c in PASTED:
            # the test server's keyboard has no key for it: pasted, as a user without
            # one does
            app.root.clipboard_clear()
            app.root.clipboard_append(c)
            key(app, "v", ctrl=True, widget=entry)
            continue
        entry.event_generate("<KeyPress>", keysym=KEYSYMS.get(c, c),
                             state=1 if c.isupper() else 0)
        app.root.update()
    assert entry.get() == text


def go(app, step):
    key(app, STEP_KEYS[step], ctrl=True)
    pump(app, lambda: app.step == step, 10)
    assert app.step == step, (focus(app), app.msg.get("1.0", "end")[-500:])


def walk(w):
    for c in w.winfo_children():
        yield c
        yield from walk(c)


def entry_at(app, label, n=0):
    """The ``n``-th entry of the form row labelled ``label``."""
    for c in walk(app.form.inner):
        if isinstance(c, ttk.Label) and str(c.cget("text")) == label \
                and c.winfo_manager() == "grid":
            row = int(c.grid_info()["row"])
            found = [e for e in walk(c.master) if isinstance(e, ttk.Entry)
                     and not isinstance(e, ttk.Combobox) and e.winfo_manager() == "grid"
                     and int((e if e.master is c.master else e.master).grid_info()["row"])
                     == row]
            found.sort(key=lambda e: e.winfo_rootx())
            return found[n]
    raise AssertionError("no field %r in %s" % (label, app.step))


def combo_at(app, label):
    for c in walk(app.form.inner):
        if isinstance(c, ttk.Label) and str(c.cget("text")) == label \
                and c.winfo_manager() == "grid":
            row = int(c.grid_info()["row"])
            return next(e for e in c.master.winfo_children() if isinstance(e, ttk.Combobox)
                        and int(e.grid_info()["row"]) == row)
    raise AssertionError("no list %r in %s" % (label, app.step))


def choose(app, combo, text):
    """Pick ``text`` in the read-only list ``combo`` with the keys a user presses."""
    values = list(combo.cget("values"))
    i = values.index(text)
    combo.focus_force()
    app.root.update()
    combo.current(i)
    combo.event_generate("<<ComboboxSelected>>")
    app.root.update()


def select_boundary(app, name):
    tree = app.panel.tree
    tree.see(name)
    app.root.update()
    x, y, _w, h = tree.bbox(name)
    click(app, tree, x + 4, y + h // 2)
    assert app.panel.current == name


def solved(app):
    """Pump until the run has ended; the recorded library calls (the log on failure)."""
    assert pump(app, lambda: not app.mesher.running and app.runs.proc is None
                and not app.runs.alive(), 180)
    app.root.update()
    assert not app.caught, app.caught
    lines = _core_record.read(app.record)
    assert lines, app.msg.get("1.0", "end")
    return lines


def f5(app):
    """F5 where the keyboard focus is; the recorded library calls of the run."""
    if __import__("os").path.exists(app.record):
        __import__("os").remove(app.record)
    key(app, "F5")
    assert pump(app, lambda: app.runs.proc is not None or app.runs.alive()
                or app.result is not None or app.mesher.running, 30)
    return solved(app)


def reopened(app):
    """Ctrl+S, then the saved file read back."""
    key(app, "s", ctrl=True)
    path = app.document.path
    assert path
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def reopen(app, boxes):
    """Ctrl+O of the study's own file, then the mesh it is given."""
    path = app.document.path
    boxes.answers["askopenfilename"] = path
    key(app, "o", ctrl=True)
    assert pump(app, lambda: app.document.path == path and not app.mesher.running, 60)
    assert app.mesh is not None


# -- the studies -----------------------------------------------------------------------

def beam(analysis="static", dim=2, **bcs):
    p = P.new_project(analysis, dim)
    p["geometry"]["simple"] = {"lx": 1.0, "ly": 0.1} if dim == 2 else \
        {"lx": 1.0, "ly": 0.1, "lz": 0.1}
    p["mesh"].update(nx=8, ny=2) if dim == 2 else p["mesh"].update(nx=4, ny=1, nz=1)
    p["bcs"] = {"left": {"type": "fixed"},
                "right": {"type": "force", "fx": "0", "fy": "-1000", "fz": "0"}}
    p["bcs"].update(bcs)
    return p


def shown_study(app, p, step):
    app.load_project(p, None)
    pump(app, lambda: not app.mesher.running, 60)
    if app.mesh is None:
        app.mesher.generate(wait=True)
    go(app, step)



# -- what the library got ----------------------------------------------------------------

def first(lines, call, cls=None):
    found = _core_record.calls(lines, call, cls)
    assert found, "no %s call among %s" % (call, [x["call"] for x in lines])
    return found[0]


def young(lines):
    return first(lines, "__init__", "Elasticity")["args"][1]


def poisson(lines):
    return first(lines, "__init__", "Elasticity")["args"][2]


def thickness(lines):
    return first(lines, "__init__", "Elasticity")["args"][4]


def right_force_y(lines):
    # a force on an edge of 0.1 m in a plate of the study's thickness is that traction
    t = first(lines, "traction")
    assert t["args"][0] == "right"
    return t["args"][1][1] * 0.1 * thickness(lines)


def right_pressure(lines):
    t = first(lines, "traction")
    assert t["args"][0] == "right"
    return -t["args"][1]["fn"][0]


def right_ux(lines):
    return next(x["args"][2] for x in _core_record.calls(lines, "fix_set")
                if x["args"][:2] == ["right", 0])


def body_force_y(lines):
    return first(lines, "body_force")["args"][0][1]


def temperature_change(lines):
    return first(lines, "set_temperature")["args"][1]

def conductivity(lines):
    return first(lines, "__init__", "Conduction")["args"][1]


def _fixed(lines, name):
    return next(x["args"][1] for x in _core_record.calls(lines, "fix_set", "Conduction")
                if x["args"][0] == name)


def left_temperature(lines):
    # the run solves for the rise above a level amid the given temperatures: the fixed
    # temperature is read against the ambient 20 degrees of the convection
    return _fixed(lines, "left") - first(lines, "convection")["args"][2] + 20.0


def heat_flux(lines):
    return first(lines, "heat_flux")["args"][1]


def film(lines):
    return first(lines, "convection")["args"][1]


def ambient(lines):
    return first(lines, "convection")["args"][2] - _fixed(lines, "left") + 100.0


def heat_source(lines):
    return first(lines, "source")["args"][0]


def fluid(i):
    def read(lines):
        return first(lines, "__init__", "Flow")["args"][i]
    return read


def inlet_vx(lines):
    return first(lines, "inlet")["args"][1][0]


def inlet_intensity(lines):
    return first(lines, "inlet")["args"][3]


def outlet_pressure(lines):
    return first(lines, "outlet")["args"][1]


def modal_density(lines):
    return first(lines, "modal")["args"][0]


def mode_count(lines):
    return first(lines, "modal")["args"][1]


def time_step(lines):
    return first(lines, "transient")["args"][1]


def step_count(lines):
    return first(lines, "transient")["args"][2]


def gravity_y(lines):
    # the body force is the density times the acceleration; steel's density is 7850
    return first(lines, "body_force")["args"][0][1] / 7850.0


def flow_setting(name):
    def read(lines):
        return first(lines, "set_settings")["kw"][name]
    return read


def initial_vx(lines):
    return next(x["args"][0][0] for x in _core_record.calls(lines, "initial")
                if x["args"][0] is not None)


def initial_temperature(lines):
    return next(x["args"][1] for x in _core_record.calls(lines, "initial")
                if x["args"][1] is not None)


def mass_damping(lines):
    return first(lines, "transient")["args"][3][0]


def gravity_x(lines):
    return first(lines, "body_force")["args"][0][0] / 7850.0


def yield_strength(lines):
    return first(lines, "plastic")["args"][0]


def hardening(lines):
    return first(lines, "plastic")["args"][2]


def load_factors(lines):
    return len(first(lines, "plastic")["args"][1])


def plastic_bar():
    p = beam("plastic")
    p["solver"]["load_steps"] = 2
    return p


def right_force_3d(axis):
    # a force on the 0.1 m square end of the 3D bar is that traction over 0.01 m²
    def read(lines):
        t = first(lines, "traction")
        assert t["args"][0] == "right"
        return t["args"][1]["xyz".index(axis)] * 0.01
    return read


def bar_3d():
    return beam(dim=3)


def fin(analysis="thermal"):
    p = P.new_project(analysis, 2)
    p["geometry"]["simple"] = {"lx": 0.05, "ly": 0.003}
    p["mesh"].update(nx=8, ny=2)
    p["bcs"] = {"left": {"type": "temperature", "t": "100"},
                "right": {"type": "heat_flux", "q": "1000"},
                "top": {"type": "convection", "h": "25", "t_inf": "20"}}
    return p


def channel(analysis="cfd"):
    p = P.new_project(analysis, 2)
    p["geometry"]["simple"] = {"lx": 1.0, "ly": 0.1}
    p["mesh"].update(nx=8, ny=2)
    p["bcs"] = {"left": {"type": "inlet", "vx": "0.01", "vy": "0", "t": "",
                         "intensity": "0.05", "profile": "uniform"},
                "right": {"type": "outlet", "p": "0"}}
    p["solver"].update(max_iter=5)
    return p


def modal_beam():
    p = beam("modal", left={"type": "fixed"})
    p["bcs"] = {"left": {"type": "fixed"}}
    p["solver"]["modes"] = 2
    return p


def transient_beam():
    p = beam("transient")
    p["solver"].update(dt=1e-4, steps=3)
    return p


def gravity_beam():
    p = beam()
    p["body"]["gravity_on"] = True
    return p


def warm_beam():
    p = beam()
    p["body"]["thermal_on"] = True
    return p


def right_u(i):
    def read(lines):
        return next(x["args"][2] for x in _core_record.calls(lines, "fix_set")
                    if x["args"][:2] == ["right", i])
    return read


def right_traction(i):
    def read(lines):
        t = first(lines, "traction")
        assert t["args"][0] == "right"
        return t["args"][1][i]
    return read


def right_force_x(lines):
    t = first(lines, "traction")
    assert t["args"][0] == "right"
    return t["args"][1][0] * 0.1 * thickness(lines)


def stress_free(lines):
    # the run takes the body's rise above the stress-free temperature; the body is at 20
    return 20.0 - first(lines, "set_temperature")["args"][1]


def expansion(lines):
    return first(lines, "set_temperature")["args"][0]


def gravity_z(lines):
    return first(lines, "body_force")["args"][0][2] / 7850.0


def inlet_v(i):
    def read(lines):
        return first(lines, "inlet")["args"][1][i]
    return read


def inlet_temperature(lines):
    return first(lines, "inlet")["args"][2]


def wall(name, i, j=None):
    def read(lines):
        x = next(x["args"] for x in _core_record.calls(lines, "wall") if x["args"][0] == name)
        return x[i] if j is None else x[i][j]
    return read


def stiffness_damping(lines):
    return first(lines, "transient")["args"][3][1]


def initial_v(i):
    def read(lines):
        return next(x["args"][0][i] for x in _core_record.calls(lines, "initial")
                    if x["args"][0] is not None)
    return read


def buckling_count(lines):
    return first(lines, "buckling")["args"][0]


def creep(i):
    def read(lines):
        return first(lines, "creep")["args"][i]
    return read


def creep_end(lines):
    return first(lines, "creep")["args"][2][-1]


def creep_per_decade(lines):
    # six decades of time, the same number of steps in each, and the start
    return (len(first(lines, "creep")["args"][2]) - 1) // 6


def large_steps(lines):
    return len(first(lines, "large_deformation")["args"][0])


def advance(i):
    # (time step, steps, scheme, outer iterations per step, ...)
    def read(lines):
        return first(lines, "advance")["args"][i]
    return read


def job(*path):
    """The solver process's own copy of the project (what it works with in Python: the
    fatigue estimate, the dynamics engine)."""
    def read(lines):
        v = first(lines, "project", "job")["args"][0]
        for k in path:
            v = v[k]
        return float(v)
    return read


def traction_beam():
    return beam(right={"type": "traction", "tx": "0", "ty": "-1000", "tz": "0"})


def traction_bar():
    p = bar_3d()
    p["bcs"]["right"] = {"type": "traction", "tx": "0", "ty": "-1000", "tz": "0"}
    return p


def pressure_beam():
    return beam(right={"type": "pressure", "p": "1e5"})


def displaced_beam():
    return beam(right={"type": "displacement", "ux": "0.001", "uy": "", "uz": ""})


def displaced_bar():
    p = bar_3d()
    p["bcs"]["right"] = {"type": "displacement", "ux": "0.001", "uy": "", "uz": ""}
    return p


def gravity_bar():
    p = bar_3d()
    p["body"]["gravity_on"] = True
    return p


def warm_channel():
    p = channel()
    p["solver"]["energy"] = True
    p["bcs"]["left"]["t"] = "20"
    p["bcs"]["top"] = {"type": "wall", "vx": "0.1", "vy": "0", "t": "30", "q": ""}
    p["bcs"]["bottom"] = {"type": "wall", "vx": "", "vy": "", "t": "", "q": "100"}
    return p


def flow_in_time():
    p = channel()
    p["solver"].update(steady=False, dt=0.01, steps=2, max_outer=3)
    return p


def buckling_beam():
    return beam("buckling")


def creep_bar():
    p = beam("plastic")
    p["solver"].update(inelastic="creep", creep_A=1e-30, creep_steps=2)
    return p


def fatigue_bar():
    p = beam("plastic")
    p["solver"]["inelastic"] = "fatigue"
    return p


def bent_beam():
    p = beam()
    p["solver"].update(large_deflection=True, load_steps=2)
    return p


def ramped_beam():
    p = transient_beam()
    p["solver"].update(t_dt=1e-4, t_steps=3, load_history="ramp", load_time=2e-4)
    return p


def elastoplastic_beam():
    p = beam()
    p["solver"].update(plastic=True, load_steps=2)
    return p


def buoyant_channel():
    p = warm_channel()
    p["body"]["gravity_on"] = True
    return p


def channel_3d():
    p = P.new_project("cfd", 3)
    p["geometry"]["simple"] = {"lx": 1.0, "ly": 0.1, "lz": 0.1}
    p["mesh"].update(nx=4, ny=1, nz=1)
    p["bcs"] = {"left": {"type": "inlet", "vx": "0.01", "vy": "0", "vz": "0", "t": "",
                         "intensity": "0.05", "profile": "uniform"},
                "right": {"type": "outlet", "p": "0"},
                "top": {"type": "wall", "vx": "0.01", "vy": "0", "vz": "0", "t": "", "q": ""}}
    p["solver"].update(max_iter=5)
    p["body"]["gravity_on"] = True
    return p


def density_from_weight(lines):
    # the weight per volume over the study's gravity
    g = first(lines, "project", "job")["args"][0]["body"]["gravity"][1]
    return first(lines, "body_force")["args"][0][1] / g


def buoyancy(i):
    def read(lines):
        return first(lines, "set_settings")["kw"]["gravity"][i]
    return read


def falling_disc():
    from qorvane.gui import templates
    p = templates.qordyn_disc_bar_2d()
    p["solver"].update(dyn_duration=1e-5, dyn_frames=2)
    return p


STUDIES = {"static": beam, "thermal": fin, "cfd": channel, "modal": modal_beam,
           "transient": transient_beam, "plastic": plastic_bar,
           "static3d": bar_3d, "gravity": gravity_beam, "warm": warm_beam,
           "traction": traction_beam, "traction3d": traction_bar, "pressure": pressure_beam,
           "displacement": displaced_beam, "displacement3d": displaced_bar,
           "gravity3d": gravity_bar, "warmflow": warm_channel, "flowtime": flow_in_time,
           "buckling": buckling_beam, "creep": creep_bar, "fatigue": fatigue_bar,
           "large": bent_beam, "ramp": ramped_beam, "dynamics": falling_disc,
           "elastoplastic": elastoplastic_beam, "buoyant": buoyant_channel,
           "cfd3d": channel_3d}


PROBES = [
    # (units, language, study, step, boundary, field, n, typed, reader, SI value)
    ("si", "en", "static", "material", None, "Young's modulus", 0, "200 GPa", young, 2e11),
    ("si", "en", "static", "material", None, "Young's modulus", 0, " 2.1e11 ", young, 2.1e11),
    ("si", "en", "static", "material", None, "Young's modulus", 0, "1e3 MPa", young, 1e9),
    ("mm", "en", "static", "material", None, "Young's modulus", 0, "70", young, 7e10),
    ("mm", "en", "static", "material", None, "Young's modulus", 0, "70 GPa", young, 7e10),
    ("mm", "en", "static", "material", None, "Young's modulus", 0, "5.", young, 5e9),
    ("mm", "en", "static", "material", None, "Young's modulus", 0, ".5", young, 5e8),
    ("us", "en", "static", "material", None, "Young's modulus", 0, "29000", young,
     29000 * 6894757.293168361),
    ("si", "fr", "static", "material", None, "Coefficient de Poisson", 0, "0,25", poisson, 0.25),
    ("si", "en", "static", "material", None, "Poisson's ratio", 0, " .25 ", poisson, 0.25),
    ("si", "en", "static", "analysis", None, "Thickness (out of plane)", 0, "10 mm",
     thickness, 0.01),
    ("mm", "en", "static", "analysis", None, "Thickness (out of plane)", 0, "5", thickness,
     0.005),
    ("si", "en", "static", "loads", "right", "Fy", 0, "-2 kN", right_force_y, -2000.0),
    ("si", "en", "static", "loads", "right", "Fy", 0, "1e3 N", right_force_y, 1000.0),
    ("si", "fr", "static", "loads", "right", "Fy", 0, "-1,5 kN", right_force_y, -1500.0),
    ("si", "de", "static", "loads", "right", "Fy", 0, "-2,5", right_force_y, -2.5),
    ("us", "en", "static", "loads", "right", "Fy", 0, "-100", right_force_y,
     -100 * 4.4482216152605),
    ("si", "en", "static", "loads", "right", "Fy", 0, " -5 ", right_force_y, -5.0),
    ("si", "en", "static", "loads", "right", "Fy", 0, "-5.", right_force_y, -5.0),
    ("si", "en", "static", "loads", "right", "Fy", 0, "-.5", right_force_y, -0.5),
    ("si", "en", "gravity", "loads", None, "Acceleration", 1, "-1 g", gravity_y, -9.80665),
    ("si", "en", "gravity", "loads", None, "Acceleration", 1, "-32.174 ft/s²", gravity_y,
     -32.174 * 0.3048),
    ("si", "en", "warm", "loads", None, "Temperature of the body", 0, "120 °C",
     temperature_change, 100.0),
    ("si", "en", "warm", "loads", None, "Temperature of the body", 0, "393.15 K",
     temperature_change, 100.0),
    ("us", "en", "warm", "loads", None, "Temperature of the body", 0, "248", temperature_change,
     100.0),
    ("si", "en", "thermal", "material", None, "Thermal conductivity", 0, "205 W/(m K)",
     conductivity, 205.0),
    ("si", "en", "thermal", "loads", "left", "T", 0, "300 K", left_temperature, 26.85),
    ("si", "en", "thermal", "loads", "left", "T", 0, "212 °F", left_temperature,
     100.0),
    ("us", "en", "thermal", "loads", "left", "T", 0, "32", left_temperature, 0.0),
    ("si", "en", "thermal", "loads", "right", "q", 0, "2 kW/m²", heat_flux, 2000.0),
    ("si", "en", "thermal", "loads", "right", "q", 0, "2 kW/m2", heat_flux, 2000.0),
    ("si", "en", "thermal", "loads", "top", "h", 0, "10 W/(m² K)", film, 10.0),
    ("si", "en", "thermal", "loads", "top", "T ambient", 0, "77 °F", ambient, 25.0),
    ("si", "en", "thermal", "loads", None, "Heat source", 0, "1 kW/m³", heat_source, 1000.0),
    ("si", "en", "cfd", "material", None, "Density", 0, "1 g/cm³", fluid(1), 1000.0),
    ("si", "en", "cfd", "material", None, "Dynamic viscosity", 0, "1 cP", fluid(2), 1e-3),
    ("si", "en", "cfd", "material", None, "Dynamic viscosity", 0, "1 mPa s", fluid(2), 1e-3),
    ("si", "en", "cfd", "loads", "left", "Velocity x", 0, "36 km/h", inlet_vx, 10.0),
    ("si", "en", "cfd", "loads", "left", "Velocity x", 0, "5 mm/s", inlet_vx, 0.005),
    ("si", "en", "cfd", "loads", "left", "Turbulence intensity", 0, "0.1", inlet_intensity,
     0.1),
    ("us", "en", "cfd", "loads", "left", "Turbulence intensity", 0, "0.1", inlet_intensity,
     0.1),
    ("si", "fr", "cfd", "loads", "left", "Intensité de turbulence", 0, "0,1", inlet_intensity, 0.1),
    ("si", "en", "cfd", "loads", "right", "Gauge pressure", 0, "2 kPa", outlet_pressure,
     2000.0),
    ("si", "en", "cfd", "loads", "right", "Gauge pressure", 0, "1 bar", outlet_pressure, 1e5),
    ("mm", "en", "cfd", "loads", "right", "Gauge pressure", 0, "100", outlet_pressure, 100.0),
    ("si", "en", "modal", "material", None, "Density", 0, "7.8 g/cm³", modal_density, 7800.0),
    ("si", "en", "modal", "solve", None, "Number of modes", 0, "3", mode_count, 3),
    ("si", "en", "modal", "solve", None, "Number of modes", 0, " 4 ", mode_count, 4),
    ("si", "en", "transient", "solve", None, "Time step", 0, "2 ms", time_step, 0.002),
    ("si", "en", "transient", "solve", None, "Time step", 0, "5e-5", time_step, 5e-5),
    ("si", "fr", "transient", "solve", None, "Pas de temps", 0, "0,5 ms", time_step, 5e-4),
    ("si", "en", "transient", "solve", None, "Number of steps", 0, "4", step_count, 4),
    ("si", "en", "cfd", "solve", None, "Convergence tolerance", 0, "1e-4", flow_setting("tol"),
     1e-4),
    ("si", "de", "cfd", "solve", None, "Konvergenztoleranz", 0, "0,001", flow_setting("tol"),
     1e-3),
    ("si", "en", "cfd", "solve", None, "Maximum iterations", 0, " 3 ", flow_setting("max_iter"),
     3),
    ("si", "en", "cfd", "solve", None, "Reference velocity", 0, "3.6 km/h",
     flow_setting("reference_velocity"), 1.0),
    ("us", "en", "cfd", "solve", None, "Reference velocity", 0, "2", flow_setting(
        "reference_velocity"), 2 * 0.3048),
    ("si", "en", "cfd", "solve", None, "Velocity", 0, "1 mm/s", initial_vx, 0.001),
    ("si", "en", "cfd", "solve", None, "Temperature", 0, "300 K", initial_temperature, 26.85),
    ("si", "en", "transient", "solve", None, "Mass damping coefficient", 0, "0.5",
     mass_damping, 0.5),
    ("si", "en", "gravity", "loads", None, "Acceleration", 0, "2 ft/s²", gravity_x,
     2 * 0.3048),
    ("si", "en", "plastic", "material", None, "Yield strength", 0, "250 MPa", yield_strength,
     2.5e8),
    ("us", "en", "plastic", "material", None, "Yield strength", 0, "36000", yield_strength,
     36000 * 6894.757293168361),
    ("mm", "fr", "plastic", "material", None, "Module d'écrouissage", 0, "0,5 GPa", hardening,
     5e8),
    ("si", "en", "plastic", "solve", None, "Load steps", 0, "3", load_factors, 3),
    ("si", "en", "static3d", "loads", "right", "Fz", 0, "-2 kN", right_force_3d("z"), -2000.0),
    ("si", "en", "static3d", "loads", "right", "Fx", 0, "1e3", right_force_3d("x"), 1000.0),
    ("us", "en", "static3d", "loads", "right", "Fy", 0, "1 kip", right_force_3d("y"),
     4448.2216152605),
    # every other number field of every panel of every analysis type
    ("si", "en", "static", "loads", "right", "Fx", 0, "500 N", right_force_x, 500.0),
    ("si", "en", "displacement", "loads", "right", "ux", 0, "2 mm", right_u(0), 0.002),
    ("mm", "en", "displacement", "loads", "right", "uy", 0, "-1", right_u(1), -0.001),
    ("si", "en", "displacement3d", "loads", "right", "uz", 0, "1 mm", right_u(2), 0.001),
    ("si", "fr", "traction", "loads", "right", "tx", 0, "1,5 kPa", right_traction(0), 1500.0),
    ("si", "en", "traction", "loads", "right", "ty", 0, "-2 MPa", right_traction(1), -2e6),
    ("si", "en", "traction3d", "loads", "right", "tz", 0, "3 kPa", right_traction(2), 3000.0),
    ("si", "en", "pressure", "loads", "right", "p", 0, "2 bar", right_pressure, 2e5),
    ("si", "en", "warm", "loads", None, "Stress-free temperature", 0, "50 °F", stress_free,
     10.0),
    ("si", "en", "warm", "material", None, "Thermal expansion coefficient", 0, "1.2e-5",
     expansion, 1.2e-5),
    ("si", "en", "gravity3d", "loads", None, "Acceleration", 2, "-1 g", gravity_z, -9.80665),
    ("si", "en", "warmflow", "loads", "left", "Velocity y", 0, "1 mm/s", inlet_v(1), 0.001),
    ("si", "en", "warmflow", "loads", "left", "Temperature", 0, "300 K", inlet_temperature,
     26.85),
    ("si", "en", "warmflow", "loads", "top", "Wall velocity x", 0, "0.2", wall("top", 1, 0),
     0.2),
    ("si", "en", "warmflow", "loads", "top", "Wall velocity y", 0, "-3 mm/s",
     wall("top", 1, 1), -0.003),
    ("us", "en", "warmflow", "loads", "top", "Temperature", 0, "212", wall("top", 2), 100.0),
    ("si", "en", "warmflow", "loads", "bottom", "Heat flux", 0, "2 kW/m²", wall("bottom", 3),
     2000.0),
    ("si", "en", "warmflow", "material", None, "Thermal conductivity", 0, "0.6 W/(m K)",
     fluid(3), 0.6),
    ("si", "en", "warmflow", "material", None, "Specific heat", 0, "4.2 kJ/(kg K)", fluid(4),
     4200.0),
    ("si", "en", "warmflow", "material", None, "Expansion coefficient", 0, "3e-4", fluid(5),
     3e-4),
    ("si", "en", "warmflow", "material", None, "Reference temperature", 0, "300 K", fluid(6),
     26.85),
    ("si", "en", "cfd", "solve", None, "Velocity", 1, "2 mm/s", initial_v(1), 0.002),
    ("si", "fr", "cfd", "solve", None, "Relaxation de la vitesse", 0, "0,6",
     flow_setting("alpha_u"), 0.6),
    ("si", "en", "flowtime", "solve", None, "Time step", 0, "5 ms", advance(0), 0.005),
    ("si", "en", "flowtime", "solve", None, "Number of steps", 0, "3", advance(1), 3),
    ("si", "en", "flowtime", "solve", None, "Iterations per step", 0, "4", advance(3), 4),
    ("si", "en", "transient", "solve", None, "Stiffness damping coefficient", 0, "1e-5",
     stiffness_damping, 1e-5),
    ("si", "en", "ramp", "solve", None, "Ramp time or sine period", 0, "0.3 ms",
     job("solver", "load_time"), 3e-4),
    ("si", "en", "buckling", "solve", None, "Number of modes", 0, "3", buckling_count, 3),
    ("si", "en", "large", "solve", None, "Load steps", 0, "3", large_steps, 3),
    ("si", "en", "creep", "solve", None, "Creep coefficient A", 0, "2e-30", creep(0), 2e-30),
    ("si", "en", "creep", "solve", None, "Creep exponent n", 0, "4", creep(1), 4.0),
    ("si", "en", "creep", "solve", None, "Time exponent m", 0, "-0.1", creep(3), -0.1),
    ("si", "en", "creep", "solve", None, "Creep time", 0, "1 h", creep_end, 3600.0),
    ("si", "en", "creep", "solve", None, "Steps per decade of time", 0, "3", creep_per_decade,
     3),
    ("si", "en", "fatigue", "solve", None, "Load ratio R", 0, "0", job("solver",
                                                                       "fatigue_ratio"), 0.0),
    ("si", "en", "fatigue", "solve", None, "Design life", 0, "1e5",
     job("solver", "fatigue_cycles"), 1e5),
    ("si", "de", "fatigue", "solve", None, "Festigkeitsfaktor", 0, "0,8",
     job("solver", "fatigue_factor"), 0.8),
    ("si", "en", "fatigue", "material", None, "Tensile strength", 0, "400 MPa",
     job("material", "ultimate"), 4e8),
    ("si", "en", "dynamics", "solve", None, "Duration", 0, "0.02 ms",
     job("solver", "dyn_duration"), 2e-5),
    ("si", "en", "dynamics", "solve", None, "Frames", 0, "3", job("solver", "dyn_frames"), 3),
    ("mm", "en", "dynamics", "solve", None, "Floor level (z in 3D, y in 2D)", 0, "-1",
     job("solver", "dyn_ground_level"), -0.001),
    ("si", "en", "dynamics", "solve", None, "Friction coefficient", 0, "0.2",
     job("solver", "dyn_friction"), 0.2),
    ("si", "fr", "dynamics", "solve", None, "Taux d'amortissement du contact", 0, "0,1",
     job("solver", "dyn_damping"), 0.1),
    ("si", "en", "gravity", "material", None, "Density", 0, "7.8 g/cm³", density_from_weight,
     7800.0),
    ("si", "en", "elastoplastic", "material", None, "Yield strength", 0, "300 MPa",
     yield_strength, 3e8),
    ("si", "en", "elastoplastic", "material", None, "Hardening modulus", 0, "2 GPa", hardening,
     2e9),
    ("si", "en", "buoyant", "loads", None, "Acceleration", 0, "1 m/s²", buoyancy(0), 1.0),
    ("si", "en", "buoyant", "loads", None, "Acceleration", 1, "-1 g", buoyancy(1), -9.80665),
    ("si", "en", "cfd3d", "loads", "left", "Velocity z", 0, "2 mm/s", inlet_v(2), 0.002),
    ("si", "en", "cfd3d", "loads", "top", "Wall velocity z", 0, "0.05", wall("top", 1, 2),
     0.05),
    ("si", "en", "cfd3d", "solve", None, "Velocity", 2, "1 mm/s", initial_v(2), 0.001),
    ("si", "en", "cfd3d", "loads", None, "Acceleration", 2, "-2 m/s²", buoyancy(2), -2.0),
    # the heat through a loaded boundary, and the bodies' mass and contact in 2D, are per
    # this thickness
    ("mm", "en", "thermal", "analysis", None, "Thickness (out of plane)", 0, "3",
     job("thickness"), 0.003),
    ("si", "en", "dynamics", "analysis", None, "Thickness (out of plane)", 0, "2 cm",
     job("thickness"), 0.02),
]


@pytest.mark.parametrize("units, language, analysis, step, boundary, field, n, typed, "
                         "reader, si", PROBES)
def test_a_value_typed_is_the_value_solved_saved_and_solved_again(
        open_window, boxes, units, language, analysis, step, boundary, field, n, typed, reader,
        si):
    app = open_window(units, language)
    shown_study(app, STUDIES[analysis](), step)
    if boundary:
        select_boundary(app, boundary)
    e = entry_at(app, field, n)
    type_into(app, e, typed)
    assert reader(f5(app)) == pytest.approx(si, rel=1e-9), app.msg.get("1.0", "end")[-800:]
    # saved, opened again and solved again: the same value
    saved = reopened(app)
    assert saved == json.loads(json.dumps(app.project))
    reopen(app, boxes)
    assert reader(f5(app)) == pytest.approx(si, rel=1e-9)


# -- a refused text, the field not left -----------------------------------------------------

def marked(entry):
    return str(entry.cget("style")) == "Invalid.TEntry"


def problems_shown(app):
    from tests.gui._tk import problem_lines
    return [t.replace("\u00a0", " ") for t in problem_lines(app.form.inner)]


FY_KG = ("Fy: 'kg' is not a unit of this field: type the value in N, or follow it with N, "
         "kN, lbf or kip. The project keeps -1000 N.")
REFUSED = [
    # (study, step, boundary, field, typed, the refusal)
    ("static", "loads", "right", "Fy", "5 kg", FY_KG),
    ("static", "loads", "right", "Fy", "1 000", "Fy: '1 000' holds more than one number: type "
     "one value. The project keeps -1000 N."),
    ("static", "material", None, "Young's modulus", "abc",
     "Young's modulus: 'abc' is not a number. The project keeps 2e+11 Pa."),
    ("modal", "solve", None, "Number of modes", "ten",
     "Number of modes: 'ten' is not a number. The project keeps 2."),
    ("cfd", "loads", "left", "Velocity x", "3 mm", "Velocity x: 'mm' is not a unit of this "
     "field: type the value in m/s, or follow it with m/s, mm/s, km/h, ft/s or in/s. The "
     "project keeps 0.01 m/s."),
]


@pytest.mark.parametrize("analysis, step, boundary, field, typed, refusal", REFUSED)
def test_f5_on_a_refused_text_being_typed_says_why_and_solves_nothing(
        open_window, boxes, analysis, step, boundary, field, typed, refusal):
    # the run took the value kept in its place and showed the result, the field
    # unmarked and nothing said
    app = open_window()
    shown_study(app, STUDIES[analysis](), step)
    if boundary:
        select_boundary(app, boundary)
    e = entry_at(app, field)
    type_into(app, e, typed)
    key(app, "F5")
    pump(app, lambda: False, 0.5)
    assert not app.runs.alive() and app.runs.proc is None and app.result is None
    assert not _core_record.read(app.record)
    assert [(c[0], c[1], c[2].replace("\u00a0", " ")) for c in boxes.calls] == [
        ("showwarning", "Solve", "Please fix these first:\n\n- " + refusal)]
    assert app.step == step and marked(e) and e.get() == typed
    assert problems_shown(app) == [refusal]
    # mended, the same key solves what the field shows
    type_into(app, e, "2")
    assert not marked(e)
    assert f5(app) and boxes.calls[1:] == []


@pytest.mark.parametrize("field, typed, problem", [
    ("Time step", "0", "Time step: must be greater than zero"),
    ("Number of steps", "2.5", "Time steps: enter a whole number"),
    # the iteration settings beside the time loop, which the run refused alike
    ("Convergence tolerance", "-1e-6", "Convergence tolerance: must be zero or more"),
    ("Reference velocity", "-1", "Reference velocity: must be zero or more"),
])
def test_f5_on_a_time_loop_setting_the_run_refuses_says_why_and_solves_nothing(
        open_window, boxes, field, typed, problem):
    # the Solve check said nothing; the run refused it after meshing and setting up the flow
    app = open_window()
    shown_study(app, STUDIES["flowtime"](), "solve")
    type_into(app, entry_at(app, field), typed)
    key(app, "F5")
    pump(app, lambda: False, 0.5)
    assert not app.runs.alive() and app.runs.proc is None and app.result is None
    assert not _core_record.read(app.record)
    assert [(c[0], c[1], c[2].replace("\u00a0", " ")) for c in boxes.calls] == [
        ("showwarning", "Solve", "Please fix these first:\n\n- " + problem)]


def test_a_refused_text_left_marked_holds_the_run_until_mended(open_window, boxes):
    app = open_window()
    shown_study(app, beam(), "loads")
    select_boundary(app, "right")
    e = entry_at(app, "Fy")
    type_into(app, e, "5 kg")
    key(app, "Tab")
    assert marked(e) and problems_shown(app) == [FY_KG]
    go(app, "solve")
    go(app, "loads")
    # the form built again shows what the project keeps, and that is solved
    select_boundary(app, "right")
    assert entry_at(app, "Fy").get() == "-1000"
    assert right_force_y(f5(app)) == pytest.approx(-1000.0, rel=1e-9)
    assert boxes.calls == []


def test_ctrl_s_on_a_refused_text_being_typed_says_what_the_file_keeps(open_window, boxes):
    app = open_window()
    shown_study(app, beam(), "loads")
    select_boundary(app, "right")
    e = entry_at(app, "Fy")
    type_into(app, e, "5 kg")
    assert reopened(app)["bcs"]["right"]["fy"] == "-1000"
    assert marked(e) and problems_shown(app) == [FY_KG]


def test_a_step_switched_to_from_a_refused_text_logs_what_the_project_keeps(open_window,
                                                                              boxes):
    app = open_window()
    shown_study(app, beam(), "loads")
    select_boundary(app, "right")
    type_into(app, entry_at(app, "Fy"), "5 kg")
    go(app, "solve")
    assert app.msg.get("1.0", "end").replace("\u00a0", " ").rstrip().endswith(FY_KG)
    assert app.project["bcs"]["right"]["fy"] == "-1000"


@pytest.mark.parametrize("end", ["Tab", "Ctrl+S", "step"])
def test_a_refused_text_over_a_value_typed_with_its_unit_changes_nothing(open_window, boxes,
                                                                          end):
    # -100 lbf is -444.82216152605 N; 'abc' typed over it stored the ten digits
    # -444.8221615 the field showed: a change the title marked and undo took back, while
    # the field said the project kept its value
    app = open_window()
    shown_study(app, beam(), "loads")
    select_boundary(app, "right")
    type_into(app, entry_at(app, "Fy"), "-100 lbf")
    key(app, "Tab")
    go(app, "material")
    held = app.project["bcs"]["right"]["fy"]
    assert held == "-444.82216152605"
    reopened(app)
    undo = len(app.document.undo_stack)
    go(app, "loads")
    select_boundary(app, "right")
    type_into(app, entry_at(app, "Fy"), "abc")
    if end == "Tab":
        key(app, "Tab")
    elif end == "Ctrl+S":
        assert reopened(app)["bcs"]["right"]["fy"] == held
    else:
        go(app, "solve")
    assert app.project["bcs"]["right"]["fy"] == held
    assert not app.document.dirty and len(app.document.undo_stack) == undo
    assert not app.caught, app.caught


# -- the mesh settings, as the Gmsh script of the mesh solved holds them --------------------

def deck_size(app):
    """The largest element size of the newest geometry script the window wrote, as the
    element size asked for (a quadrilateral mesh made by splitting is asked at twice it)."""
    import glob
    import os
    import re
    scripts = glob.glob(os.path.join(app.work, "**", "*.geo"), recursive=True)
    assert scripts
    with open(max(scripts, key=os.path.getmtime), encoding="utf-8") as f:
        text = f.read()
    size = float(re.search(r"Mesh\.MeshSizeMax = ([^;]+);", text).group(1))
    return size / 2 if "Mesh.SubdivisionAlgorithm = 1" in text else size


@pytest.mark.parametrize("units, language, typed, si", [
    ("si", "en", "3 mm", 0.003),
    ("si", "en", " 0.004 ", 0.004),
    ("mm", "en", "5", 0.005),
    ("mm", "en", "0.5 cm", 0.005),
    ("si", "fr", "0,3 cm", 0.003),
    ("us", "en", "0.2", 0.2 * 0.0254),
])
def test_an_element_size_typed_is_the_size_meshed_and_solved(open_window, units, language,
                                                              typed, si):
    from qorvane.gui import templates
    app = open_window(units, language)
    shown_study(app, templates.plate_with_hole_2d(), "mesh")
    from qorvane.gui.i18n import tr
    type_into(app, entry_at(app, tr("Element size")), typed)
    lines = f5(app)
    assert young(lines) == 2e11
    assert deck_size(app) == pytest.approx(si, rel=1e-9)
    assert app.project["mesh"]["size"] == pytest.approx(si, rel=1e-12)
    assert reopened(app)["mesh"]["size"] == pytest.approx(si, rel=1e-12)


# -- a value typed, then the field not left: what ends the typing ---------------------------

def preferences(app, row, choice):
    """Ctrl+, then ``choice`` picked in the list ``row`` of the Preferences window, and OK."""
    from qorvane.gui.prefs import Preferences
    key(app, "comma", ctrl=True)
    dialog = next(w for w in app.root.winfo_children() if isinstance(w, Preferences))
    combo = next(c for c in walk(dialog) if isinstance(c, ttk.Combobox)
                 and choice in list(c.cget("values"))
                 and any(isinstance(s, ttk.Label) and str(s.cget("text")) == row
                         for s in c.master.grid_slaves(row=int(c.grid_info()["row"]),
                                                       column=0)))
    choose(app, combo, choice)
    ok = next(b for b in walk(dialog) if isinstance(b, ttk.Button)
              and str(b.cget("text")) == "OK")
    click(app, ok)
    assert pump(app, lambda: not app.live_settings.rebuilding and not dialog.winfo_exists(),
                20)


def end_tab(app):
    key(app, "Tab")


def end_ctrl_s(app):
    assert reopened(app)["bcs"]["right"]["fy"] == "-2000"


def end_step_and_solve_button(app):
    go(app, "solve")
    button = app.panel.solve_btn
    click(app, button)


def end_undo_redo(app):
    key(app, "z", ctrl=True)
    key(app, "y", ctrl=True)


def end_units(app):
    preferences(app, "System", "US customary (in, lbf, psi, °F)")
    go(app, "loads")
    select_boundary(app, "right")
    assert entry_at(app, "Fy").get() == "-449.6178862"


def end_language(app):
    preferences(app, "Language", "Français")
    assert app.project["bcs"]["right"]["fy"] == "-2000"


def end_type_and_back(app):
    # a type chosen fills its fields with its defaults, so the force typed goes; what the
    # field shows then is solved
    combo = combo_at(app, "Type")
    labels = list(combo.cget("values"))
    choose(app, combo, next(t for t in labels if t.startswith("Pressure")))
    choose(app, combo_at(app, "Type"), next(t for t in labels if t.startswith("Force")))
    type_into(app, entry_at(app, "Fy"), "-2 kN")


@pytest.mark.parametrize("end", [end_tab, end_ctrl_s, end_step_and_solve_button,
                                 end_undo_redo, end_units, end_language, end_type_and_back])
def test_a_force_typed_and_then_any_way_on_is_the_force_solved(open_window, boxes, end):
    app = open_window()
    shown_study(app, beam(), "loads")
    select_boundary(app, "right")
    type_into(app, entry_at(app, "Fy"), "-2 kN")
    if os.path.exists(app.record):
        os.remove(app.record)
    end(app)
    if app.runs.proc is None and not os.path.exists(app.record):
        key(app, "F5")
    assert right_force_y(solved(app)) == pytest.approx(-2000.0, rel=1e-9)
    assert boxes.titles("showwarning") == []


def test_a_comma_typed_in_french_is_solved_after_the_language_is_switched(open_window,
                                                                           boxes):
    app = open_window(language="fr")
    shown_study(app, beam(), "loads")
    select_boundary(app, "right")
    type_into(app, entry_at(app, "Fy"), "-1,5 kN")
    preferences(app, "Langue", "English (UK)")
    assert app.project["bcs"]["right"]["fy"] == "-1500"
    assert right_force_y(f5(app)) == pytest.approx(-1500.0, rel=1e-9)


def test_a_value_typed_then_the_window_closed_is_offered_to_the_file(open_window, boxes,
                                                                       tmp_path):
    app = open_window()
    shown_study(app, beam(), "loads")
    select_boundary(app, "right")
    type_into(app, entry_at(app, "Fy"), "-2 kN")
    boxes.answers["askyesnocancel"] = True
    # what the window manager's close button runs
    app.root.tk.call(app.root.protocol("WM_DELETE_WINDOW"))
    assert boxes.titles("askyesnocancel") == ["Save changes?"]
    with open(tmp_path / "typed.qorvane", encoding="utf-8") as f:
        assert json.load(f)["bcs"]["right"]["fy"] == "-2000"


# -- the Design workspace: a feature's value typed is the part built, meshed and solved -----

def heat_sink_fin(app):
    """The heat-sink example at the Geometry step, its fin feature's form open; the form."""
    from tests.acceptance.test_design_session import settle
    from tests.gui._appwin import menu_entry
    menu_entry(app.root, ("File", "Examples", "3D", "Thermal"),
               "Heat sink with fins (3D thermal)")
    assert pump(app, lambda: app.step == "loads" and not app.mesher.running, 180)
    go(app, "geometry")
    settle(app)
    return heat_sink_fin_form(app)


def heat_sink_fin_form(app):
    """The fin feature's form, opened by a double click on its tile."""
    from tests.acceptance.test_design_session import double_click, tile_centre
    ws = app.panel.ws
    double_click(ws.history.canvas, *tile_centre(ws, 1))
    assert pump(app, lambda: ws.prop is not None, 10)
    assert ws.prop.f["name"] == "fin"
    return ws.prop


def mesh_top(app):
    import numpy as np
    return float(np.asarray(app.mesh.nodes)[:, 2].max())


# the fin stands on a base 5 mm thick
@pytest.mark.parametrize("units, typed, depth", [
    ("mm", "30", 0.03),
    ("mm", " 30 ", 0.03),
    ("mm", "3 cm", 0.03),
    ("mm", "1.2 in", 1.2 * 0.0254),
    ("si", "0.03", 0.03),
    ("us", "1.2", 1.2 * 0.0254),
])
def test_a_feature_value_typed_is_the_part_built_meshed_and_solved(open_window, boxes, units,
                                                                     typed, depth):
    from tests.acceptance.test_design_session import press, settle, shown_nodes
    app = open_window(units)
    prop = heat_sink_fin(app)
    type_into(app, prop.widgets["depth"], typed)
    settle(app)
    press(app.form.inner, "OK")
    settle(app)
    assert app.project["geometry"]["features"][1]["params"]["depth"] == pytest.approx(depth)
    assert shown_nodes(app)[:, 2].max() == pytest.approx(1000 * (0.005 + depth))
    assert first(f5(app), "__init__", "Conduction")
    assert mesh_top(app) == pytest.approx(0.005 + depth)
    assert reopened(app)["geometry"]["features"][1]["params"]["depth"] == pytest.approx(depth)


@pytest.mark.parametrize("leave", [False, True])
def test_f5_with_a_feature_form_edited_asks_before_solving_the_part_without_it(
        open_window, boxes, leave):
    # the run meshed and solved the part as it was before the edit and dropped the form
    # with the value it showed, saying nothing
    from tests.acceptance.test_design_session import press, settle
    app = open_window("mm")
    prop = heat_sink_fin(app)
    type_into(app, prop.widgets["depth"], "30")
    boxes.answers["askyesno"] = leave
    if os.path.exists(app.record):
        os.remove(app.record)
    key(app, "F5")
    assert boxes.titles("askyesno") == ["Leave the feature"]
    if leave:
        solved(app)
        assert mesh_top(app) == pytest.approx(0.030)
        return
    pump(app, lambda: False, 0.5)
    assert app.runs.proc is None and not os.path.exists(app.record)
    ws = app.panel.ws
    assert ws.prop is prop and prop.widgets["depth"].get() == "30"
    press(app.form.inner, "OK")
    settle(app)
    solved_lines = f5(app)
    assert first(solved_lines, "__init__", "Conduction") and mesh_top(app) == pytest.approx(0.035)
    assert boxes.titles("askyesno") == ["Leave the feature"]


@pytest.mark.parametrize("leave", [False, True])
def test_a_step_chosen_with_a_feature_form_edited_asks_before_dropping_it(open_window, boxes,
                                                                           leave):
    # Ctrl+4 dropped the form and the value it showed, saying nothing
    app = open_window("mm")
    prop = heat_sink_fin(app)
    type_into(app, prop.widgets["depth"], "30")
    boxes.answers["askyesno"] = leave
    key(app, "4", ctrl=True)
    assert boxes.titles("askyesno") == ["Leave the feature"]
    assert app.step == ("material" if leave else "geometry")
    if not leave:
        assert app.panel.ws.prop is prop and prop.widgets["depth"].get() == "30"
    assert app.project["geometry"]["features"][1]["params"]["depth"] == 0.025


def drawing_chosen(app):
    """Drawing chosen in the workspace switch at the top of the window."""
    m = app.ws_menu
    m.invoke(next(i for i in range(m.index("end") + 1)
                  if m.entrycget(i, "label").strip() == "Drawing"))


@pytest.mark.parametrize("how, leave", [(h, leave) for h in ("tile", "ribbon", "drawing")
                                        for leave in (False, True)])
def test_another_feature_or_the_drawing_opened_over_a_feature_form_edited_asks_first(
        open_window, boxes, how, leave):
    # a double click on another tile of the history bar, a command of the ribbon or the
    # drawing sheet opened over the edited form: the value typed was gone, saying nothing
    from tests.acceptance.test_design_session import double_click, press, settle, tile_centre
    app = open_window("mm")
    prop = heat_sink_fin(app)
    type_into(app, prop.widgets["depth"], "30")
    boxes.answers["askyesno"] = leave
    ws = app.panel.ws
    if how == "tile":
        double_click(ws.history.canvas, *tile_centre(ws, 0))
    elif how == "ribbon":
        click(app, app.ribbon.widgets["fillet"])
    else:
        drawing_chosen(app)
    settle(app)
    assert boxes.titles("askyesno") == ["Leave the feature"]
    if leave:
        if how == "drawing":
            assert ws.mode == "drawing" and ws.prop is None
        else:
            assert ws.prop.f["name"] == ("base" if how == "tile" else "Fillet 1")
        assert app.project["geometry"]["features"][1]["params"]["depth"] == 0.025
        return
    assert ws.mode == "property" and app.workspace() == "design"
    assert ws.prop is prop and prop.widgets["depth"].get() == "30"
    press(app.form.inner, "OK")
    settle(app)
    assert first(f5(app), "__init__", "Conduction") and mesh_top(app) == pytest.approx(0.035)


@pytest.mark.parametrize("how, leave", [(h, leave) for h in ("F5", "Ctrl+4")
                                        for leave in (False, True)])
def test_f5_or_a_step_from_the_sketch_of_a_feature_form_edited_asks_first(
        open_window, boxes, how, leave):
    # the form's typed value waits behind its sketch: the run solved the fin as it was,
    # or the step switched, saying nothing
    import os
    from tests.acceptance.test_design_session import press, settle
    app = open_window("mm")
    prop = heat_sink_fin(app)
    type_into(app, prop.widgets["depth"], "30")
    press(app.form.inner, "Edit sketch ...")
    settle(app)
    ws = app.panel.ws
    assert ws.mode == "sketch" and ws.prop is prop
    boxes.answers["askyesno"] = leave
    if os.path.exists(app.record):
        os.remove(app.record)
    key(app, "F5" if how == "F5" else "4", ctrl=how != "F5")
    assert boxes.titles("askyesno") == ["Leave the feature"]
    if leave:
        if how == "F5":
            assert solved(app) and mesh_top(app) == pytest.approx(0.03)
        else:
            assert app.step == "material"
        return
    pump(app, lambda: False, 0.5)
    assert app.step == "geometry" and app.runs.proc is None and not os.path.exists(app.record)
    assert ws.mode == "sketch" and ws.prop is prop
    _press_tick(ws.editor)
    assert pump(app, lambda: ws.mode == "property", 10)
    assert ws.prop is prop and prop.widgets["depth"].get() == "30"
    press(app.form.inner, "OK")
    settle(app)
    assert first(f5(app), "__init__", "Conduction") and mesh_top(app) == pytest.approx(0.035)


@pytest.mark.parametrize("sketch", [False, True])
def test_f5_over_a_feature_form_edited_asks_once_when_the_run_meshes_first(open_window, boxes,
                                                                           sketch):
    # answered Yes, the run meshed the part and then asked the same question again
    # before it solved (a No would have stopped it after the mesh)
    from tests.acceptance.test_design_session import press, settle
    app = open_window("mm")
    heat_sink_fin(app)
    press(app.form.inner, "Cancel")
    settle(app)
    go(app, "mesh")
    type_into(app, entry_at(app, "Element size"), "4")
    key(app, "Tab")
    go(app, "geometry")
    settle(app)
    prop = heat_sink_fin_form(app)
    type_into(app, prop.widgets["depth"], "30")
    if sketch:
        press(app.form.inner, "Edit sketch ...")
        settle(app)
        assert app.panel.ws.mode == "sketch"
    assert app.session.mesh_stale()
    boxes.answers["askyesno"] = True
    lines = f5(app)
    assert boxes.titles("askyesno") == ["Leave the feature"]
    assert first(lines, "__init__", "Conduction") and mesh_top(app) == pytest.approx(0.030)
    # the form (behind its sketch) stays with what was typed, to be built with its OK
    ws = app.panel.ws
    assert ws.mode == ("sketch" if sketch else "property") and ws.prop is prop
    if not sketch:
        assert prop.widgets["depth"].get() == "30"


def test_escape_while_a_face_to_sketch_on_is_picked_keeps_the_feature_form(open_window,
                                                                             boxes):
    # Esc, pressed to give up the face asked for by "On a face ...", cancelled the whole
    # form: the value typed was gone, saying nothing
    from tests.acceptance.test_design_session import press, settle
    app = open_window("mm")
    prop = heat_sink_fin(app)
    type_into(app, prop.widgets["depth"], "30")
    press(app.form.inner, "On a face ...")
    settle(app)
    ws = app.panel.ws
    assert ws.plane_choice.picking_face()
    key(app, "Escape")
    settle(app)
    assert ws.mode == "property" and ws.prop is prop and prop.widgets["depth"].get() == "30"
    assert not ws.plane_choice.picking_face() and app.viewer.pick is None
    press(app.form.inner, "OK")
    settle(app)
    assert first(f5(app), "__init__", "Conduction") and mesh_top(app) == pytest.approx(0.035)
    assert boxes.calls == []


def _press_tick(ed):
    b = ed.ok_button
    x, y = b.winfo_width() // 2, b.winfo_height() // 2
    b.event_generate("<Enter>", x=x, y=y)
    b.event_generate("<ButtonPress-1>", x=x, y=y)
    b.event_generate("<ButtonRelease-1>", x=x, y=y)
    ed.update()


def bracket_base_length_typed(app, typed):
    """The angle bracket example at the Geometry step, its base's sketch open and
    ``typed`` typed into the entry of the base's 80 mm length (not entered); the
    Design workspace and the sketch editor."""
    from tests.acceptance.test_design_session import (double_click, press, settle,
                                                      tile_centre)
    from tests.gui._appwin import menu_entry
    menu_entry(app.root, ("File", "Examples", "3D", "Mechanical"),
               "Angle bracket from the design workspace (3D)")
    assert pump(app, lambda: app.step == "loads" and not app.mesher.running, 180)
    go(app, "geometry")
    settle(app)
    ws = app.panel.ws
    double_click(ws.history.canvas, *tile_centre(ws, 0))
    assert pump(app, lambda: ws.prop is not None, 10)
    assert ws.prop.f["name"] == "base"
    press(app.form.inner, "Edit sketch ...")
    assert pump(app, lambda: ws.mode == "sketch" and ws.editor is not None, 10)
    ed = ws.editor
    d = next(d for d in ed.sk["dims"] if d["id"] == "D1")     # the base's 80 mm along x
    double_click(ed.canvas, *(int(round(v)) for v in ed.painter.dim_text_xy(d)))
    assert pump(app, lambda: ed._entry is not None, 5)
    type_into(app, ed._entry, typed)
    return ws, ed


@pytest.mark.parametrize("leave", ["tick", "view"])
def test_a_dimension_typed_in_a_design_sketch_and_left_without_return_is_the_part_solved(
        open_window, boxes, leave):
    # the tick or a click in the view closed the dimension's entry without its text: the
    # part was built, meshed and solved with the length the sketch had, saying nothing
    from tests.acceptance.test_design_session import press, settle, shown_nodes
    app = open_window("mm")
    ws, ed = bracket_base_length_typed(app, "90")
    if leave == "view":
        x, y = (int(round(v)) for v in ed.to_screen((0.04, -0.03)))
        click(app, ed.canvas, x, y)
        assert ed._entry is None
    _press_tick(ed)
    assert pump(app, lambda: ws.mode == "property", 10)
    press(app.form.inner, "OK")
    settle(app)
    base = app.project["geometry"]["features"][0]["params"]["sketch"]
    assert next(d for d in base["dims"] if d["id"] == "D1")["value"] == pytest.approx(0.09)
    assert shown_nodes(app)[:, 0].max() == pytest.approx(90.0, abs=1e-6)
    f5(app)
    assert float(np.asarray(app.mesh.nodes)[:, 0].max()) == pytest.approx(0.09, abs=1e-9)


@pytest.mark.parametrize("how, leave", [("F5", False), ("F5", True), ("Ctrl+4", False),
                                        ("Ctrl+4", True)])
def test_f5_or_a_step_with_a_dimension_typed_in_a_design_sketch_asks_before_dropping_it(
        open_window, boxes, how, leave):
    # the entry was closed without its text and, the sketch unchanged otherwise, the run
    # solved the part with the length the sketch had (or the step switched), saying nothing
    from tests.acceptance.test_design_session import press, settle
    app = open_window("mm")
    ws, ed = bracket_base_length_typed(app, "90")
    boxes.answers["askyesno"] = leave
    if os.path.exists(app.record):
        os.remove(app.record)
    if how == "F5":
        key(app, "F5")
    else:
        key(app, "4", ctrl=True)
    assert boxes.titles("askyesno") == ["Leave the sketch"]
    if leave:
        if how == "F5":
            solved(app)
            assert float(np.asarray(app.mesh.nodes)[:, 0].max()) == pytest.approx(0.08)
        else:
            assert app.step == "material"
        return
    pump(app, lambda: False, 0.5)
    assert app.step == "geometry" and app.runs.proc is None and not os.path.exists(app.record)
    assert ws.editor is ed and ed._entry is not None and ed._entry.get() == "90"
    _press_tick(ed)
    assert pump(app, lambda: ws.mode == "property", 10)
    press(app.form.inner, "OK")
    settle(app)
    f5(app)
    assert float(np.asarray(app.mesh.nodes)[:, 0].max()) == pytest.approx(0.09, abs=1e-9)


# -- the Results step ----------------------------------------------------------------------

def check_at(app, text):
    return next(c for c in walk(app.form.inner) if isinstance(c, ttk.Checkbutton)
                and str(c.cget("text")) == text)


@pytest.mark.parametrize("typed, stored, problem", [
    ("100 MPa", "100", None),
    (" 100 ", "100", None),
    ("100", "100", None),
    ("0.1 GPa", "", "To: 'GPa' is not a unit of this field: type the value in MPa. The project "
                    "keeps the field empty."),
])
def test_a_colour_range_typed_with_the_unit_shown_beside_it_is_the_range_drawn(
        open_window, boxes, typed, stored, problem):
    # "100 MPa" in the field beside which MPa stands was refused: "type a plain number"
    import numpy as np
    app = open_window("mm")
    shown_study(app, beam(), "loads")
    key(app, "F5")
    solved(app)
    assert pump(app, lambda: app.step == "results", 30)
    assert app.results.current_unit() == "MPa"
    click(app, check_at(app, "Fixed colour range"), x=6)
    type_into(app, entry_at(app, "From"), "0")
    key(app, "Return")
    e = entry_at(app, "To")
    type_into(app, e, typed)
    key(app, "Return")
    key(app, "Tab")
    view = app.settings["view"]
    assert view["range"] == "manual" and view["vmin"] == "0" and view["vmax"] == stored
    assert problems_shown(app) == ([problem] if problem else [])
    if problem is None:
        assert e.get().strip() == "100"
        _cm, lo, hi = app.viewer.legend.colour_map(np.array([5.0, 500.0]))
        assert (lo, hi) == (0.0, 100.0)


@pytest.mark.parametrize("leave", ["Tab", "click"])
def test_a_colour_range_typed_and_left_without_return_is_the_range_drawn(open_window, leave):
    # the view kept its automatic colours until Return was pressed in the field: a range
    # typed and left with Tab, or by a click in the other field, was shown in the form only
    app = open_window("mm")
    shown_study(app, beam(), "loads")
    key(app, "F5")
    solved(app)
    assert pump(app, lambda: app.step == "results", 30)

    def drawn():
        # the colour limits of the field the view draws
        return {tuple(round(v, 6) for v in c.get_clim()) for ax in app.viewer.fig.axes
                for c in ax.collections if c.get_array() is not None}

    click(app, check_at(app, "Fixed colour range"), x=6)
    automatic = drawn()
    assert automatic and (10.0, 100.0) not in automatic

    def leave_to(entry):
        if leave == "Tab":
            key(app, "Tab")
        else:
            click(app, entry, x=6)
            entry.focus_force()
        app.root.update()

    start, end = entry_at(app, "From"), entry_at(app, "To")
    type_into(app, start, "10")
    leave_to(end)
    type_into(app, end, "100 MPa")
    leave_to(start)
    assert end.get().strip() == "100"
    assert (app.settings["view"]["vmin"], app.settings["view"]["vmax"]) == ("10", "100")
    assert drawn() == {(10.0, 100.0)}
    assert not app.caught, app.caught


def test_a_colour_range_left_while_the_range_is_automatic_is_kept_without_a_redraw(open_window):
    # leaving a range field redrew the whole view though, without a fixed range, the
    # colours do not depend on it
    app = open_window("mm")
    shown_study(app, beam(), "loads")
    key(app, "F5")
    solved(app)
    assert pump(app, lambda: app.step == "results", 30)
    draws = []
    draw = app.results.draw
    app.results.draw = lambda *a, **k: (draws.append(1), draw(*a, **k))[1]
    start, end = entry_at(app, "From"), entry_at(app, "To")
    type_into(app, start, "10")
    key(app, "Tab")
    type_into(app, end, "100 MPa")
    key(app, "Tab")
    app.root.update()
    assert draws == []
    assert (app.settings["view"]["vmin"], app.settings["view"]["vmax"]) == ("10", "100")
    click(app, check_at(app, "Fixed colour range"), x=6)
    assert len(draws) == 1
    assert {tuple(round(v, 6) for v in c.get_clim()) for ax in app.viewer.fig.axes
            for c in ax.collections if c.get_array() is not None} == {(10.0, 100.0)}
    assert not app.caught, app.caught


def _solved_beam_results(app, fixed):
    """The beam solved by F5 in ``app``, its Results step shown; with ``fixed`` a fixed
    colour range from 0 entered."""
    shown_study(app, beam(), "loads")
    key(app, "F5")
    solved(app)
    assert pump(app, lambda: app.step == "results", 30)
    if fixed:
        click(app, check_at(app, "Fixed colour range"), x=6)
        type_into(app, entry_at(app, "From"), "0")
        key(app, "Return")


@pytest.mark.parametrize("field, typed, shown", [
    ("Deformation scale", "20", lambda a: a["scale"] == 20.0),
    ("To", "100", lambda a: a["clim"] == (0.0, 100.0)),
])
def test_a_view_value_typed_then_play_on_the_ribbon_is_the_value_the_frames_show(
        open_window, field, typed, shown):
    # the ribbon's Play leaves the keyboard in the field: the frames were drawn with the
    # automatic scale (about 5000 here) or colours, the value typed shown only once the
    # field was left
    app = open_window("mm")
    _solved_beam_results(app, fixed=field == "To")
    e = entry_at(app, field)
    type_into(app, e, typed)
    click(app, app.context.widgets["anim_play"])
    assert app.root.focus_get() is e
    assert app.results.anim is not None and shown(app.results.anim), app.results.anim
    click(app, app.context.widgets["anim_stop"])
    # the still picture after it shows the value too
    assert app.view_state["scale"] == "20" if field != "To" else \
        app.settings["view"]["vmax"] == "100"
    assert not app.caught, app.caught


@pytest.mark.parametrize("step, field, typed, export, seen", [
    # the picture was of the view before the typing (the automatic scale or colours)
    ("results", "Deformation scale", "20", ("Save image",),
     lambda a: a.view_state["scale"] == "20"),
    ("results", "To", "100", ("Save image",),
     lambda a: a.settings["view"]["vmax"] == "100"),
])
def test_a_value_typed_then_an_export_writes_what_was_typed(open_window, boxes, tmp_path,
                                                            monkeypatch, step, field, typed,
                                                            export, seen):
    # the export's menu entry leaves the keyboard in the field: the file was written as if
    # nothing had been typed, the value taken in only once the field was left
    app = open_window("mm")
    _solved_beam_results(app, fixed=field == "To")
    if step == "loads":
        go(app, "loads")
        select_boundary(app, "right")
    draws, written = [], {}
    drawn = app.results.draw
    monkeypatch.setattr(app.results, "draw", lambda: draws.append(1) or drawn())
    writer = app.viewer.image_writer

    def image_writer(path):
        written.update(seen=seen(app), draws=len(draws))
        return writer(path)
    monkeypatch.setattr(app.viewer, "image_writer", image_writer)
    boxes.answers["asksaveasfilename"] = str(tmp_path / "out")
    e = entry_at(app, field)
    type_into(app, e, typed)
    _appwin.menu_entry(app.root, ("File",), export[0])
    pump(app, lambda: app.exports.running is None, 30)
    assert app.root.focus_get() is e
    if export[0] == "Save image":
        assert written == {"seen": True, "draws": 1}
    else:
        assert seen(app)
        assert app.project["bcs"]["right"]["fy"] == "-2000"
    assert not app.caught, app.caught


@pytest.mark.parametrize("field, typed, export, initial, stale", [
    ("Project name", "Beam X", "Export mesh (Gmsh or VTK) ...", "Beam_X.vtk", False),
    ("Project name", "Beam X", "Export results to VTK (ParaView) ...", "Beam X.vtk", False),
    ("Project name", "Beam X", "Export results to CSV ...", "Beam X.csv", False),
    ("Thickness (out of plane)", "0.5", "Export results to VTK (ParaView) ...",
     "Untitled.vtk", True),
    ("Thickness (out of plane)", "0.5", "Export results to CSV ...", "Untitled.csv", True),
])
def test_a_study_value_typed_then_a_file_export_names_and_judges_the_study_typed(
        open_window, boxes, tmp_path, field, typed, export, initial, stale):
    # the menu leaves the keyboard in the field: the dialog offered "Untitled" for the name
    # typed, and a result of another thickness was written without a word that it is old
    app = open_window()
    _solved_beam_results(app, fixed=False)
    go(app, "analysis")
    e = entry_at(app, field)
    type_into(app, e, typed)
    offered = []
    boxes.answers["asksaveasfilename"] = lambda *a, **k: (
        offered.append(k.get("initialfile")) or str(tmp_path / initial))
    _appwin.menu_entry(app.root, ("File",), export)
    assert pump(app, lambda: app.exports.running is None, 30)
    assert offered == [initial]
    assert os.path.exists(tmp_path / initial)
    note = "The model has changed since these results were computed"
    assert (note in app.msg.get("1.0", "end")) == stale
    assert app.root.focus_get() is e
    assert not app.caught, app.caught


@pytest.mark.parametrize("units, equation, depth", [
    ("mm", "35", 0.035),
    ("mm", "3.5 cm", 0.035),
    ("mm", "20 mm + 1.5 cm", 0.035),
    ("mm", "1.5 in", 1.5 * 0.0254),
    ("si", "0.035", 0.035),
])
def test_a_parameter_typed_drives_the_part_meshed_and_solved(open_window, boxes, units,
                                                              equation, depth):
    from qorvane.gui.parameters import ParametersDialog
    from tests.acceptance.test_design_session import buttons, settle
    app = open_window(units)
    prop = heat_sink_fin(app)
    click(app, buttons(app.form.inner, "Cancel")[-1])
    settle(app)
    click(app, app.ribbon.widgets["parameters"])
    dialog = next(w for w in app.root.winfo_children() if isinstance(w, ParametersDialog))
    for var, text in ((dialog.v_name, "fin_h"), (dialog.v_expr, equation)):
        entry = next(e for e in walk(dialog) if isinstance(e, ttk.Entry)
                     and str(e.cget("textvariable")) == str(var))
        type_into(app, entry, text)
    click(app, buttons(dialog, "Add")[0])
    click(app, buttons(dialog, "OK")[0])
    assert not dialog.winfo_exists()
    settle(app)
    prop = heat_sink_fin_form(app)
    type_into(app, prop.widgets["depth"], "fin_h")
    settle(app)
    click(app, buttons(app.form.inner, "OK")[-1])
    settle(app)
    assert app.project["geometry"]["features"][1]["params"]["depth"] == pytest.approx(depth)
    assert first(f5(app), "__init__", "Conduction")
    assert mesh_top(app) == pytest.approx(0.005 + depth)
    saved = reopened(app)["geometry"]
    assert saved["features"][1]["params"]["depth"] == pytest.approx(depth)
    assert saved["parameters"][0]["name"] == "fin_h"


@pytest.mark.parametrize("p, refusal", [
    (beam(right={"type": "force", "fx": "0", "fy": "-1000", "fz": "500"}),
     "Force on 'right' fz: a 2D study has no direction for the value 500. Give 0 or leave it "
     "blank, or make the study 3D (in the window, enter the condition again in Loads and "
     "supports)."),
    (beam(left={"type": "free"}),
     "Add at least one support (fixed or prescribed displacement); otherwise the body is "
     "free to move and the solution is undefined"),
])
def test_f5_on_a_study_its_run_refuses_says_why_before_a_run(open_window, boxes, p, refusal):
    # a file written so (a 3D study's force kept in 2D, no support): the check let it through
    # and the run started, to end in that sentence in the log
    app = open_window()
    shown_study(app, p, "loads")
    key(app, "F5")
    pump(app, lambda: False, 0.5)
    assert not app.runs.alive() and app.runs.proc is None and app.result is None
    assert [(c[0], c[1], c[2]) for c in boxes.calls] == [
        ("showwarning", "Solve", "Please fix these first:\n\n- " + refusal)]


@pytest.mark.parametrize("language, typed, refusal", [
    ("en", "abc", "Turbulence intensity: 'abc' is not a number. The project keeps 0.05."),
    ("en", "5 m/s", "Turbulence intensity: 'm/s' is not a unit of this field: type a plain "
                    "number. The project keeps 0.05."),
])
def test_a_plain_number_of_a_condition_refused_when_left_keeps_the_value_before_it(
        open_window, boxes, language, typed, refusal):
    # the turbulence intensity took any text into the project, unmarked, and the run
    # refused it only when solved
    app = open_window(language=language)
    shown_study(app, channel(), "loads")
    select_boundary(app, "left")
    e = entry_at(app, "Turbulence intensity")
    type_into(app, e, typed)
    key(app, "Tab")
    assert marked(e) and problems_shown(app) == [refusal]
    assert app.project["bcs"]["left"]["intensity"] == "0.05"
    # the field shows what is not solved: the run waits for it
    key(app, "F5")
    assert [(c[0], c[2].replace("\u00a0", " ")) for c in boxes.calls] == [
        ("showwarning", "Please fix these first:\n\n- " + refusal)]
    assert app.runs.proc is None and not os.path.exists(app.record)


def test_a_body_spin_refused_when_left_keeps_the_spin_before_it(open_window, boxes):
    # the spin took any text into the project, unmarked, for the run to refuse
    from qorvane.gui import templates
    app = open_window()
    p = templates.qordyn_disc_bar_2d()
    shown_study(app, p, "solve")
    before = json.loads(json.dumps(app.project.get("dyn_bodies") or {}))
    e = entry_at(app, "Spin (about z)")
    type_into(app, e, "abc")
    key(app, "Tab")
    assert marked(e) and problems_shown(app) == [
        "Spin (about z): 'abc' is not a number. The project keeps 0."]
    app.panel.save()
    assert json.loads(json.dumps(app.project.get("dyn_bodies") or {})) == before
    key(app, "F5")
    assert boxes.titles("showwarning") == ["Solve"] and app.runs.proc is None


def test_each_component_of_a_vector_typed_is_the_vector_solved(open_window, boxes):
    app = open_window()
    shown_study(app, gravity_beam(), "loads")
    type_into(app, entry_at(app, "Acceleration", 0), "1 ft/s2")
    key(app, "Tab")
    assert focus(app) is entry_at(app, "Acceleration", 1)
    type_into(app, entry_at(app, "Acceleration", 1), "-2 g")
    lines = f5(app)
    assert (gravity_x(lines), gravity_y(lines)) == pytest.approx((0.3048, -2 * 9.80665),
                                                                 rel=1e-9)
    assert reopened(app)["body"]["gravity"][:2] == pytest.approx([0.3048, -2 * 9.80665])


@pytest.mark.parametrize("typed, nx", [("10", 10), (" 10 ", 10), ("10.", 10), ("1e1", 10)])
def test_a_count_of_divisions_typed_is_the_mesh_solved(open_window, boxes, typed, nx):
    app = open_window()
    shown_study(app, beam(), "mesh")
    type_into(app, entry_at(app, "Divisions along x"), typed)
    assert first(f5(app), "__init__", "Elasticity")
    assert app.mesh.n_cells == nx * 2
    assert reopened(app)["mesh"]["nx"] == nx


# -- Ctrl+Z after a value typed ------------------------------------------------------------

@pytest.mark.parametrize("typed, refused, leave", [
    ("120", False, True),
    ("120", False, False),
    ("5 kg", True, True),
    ("1 2", True, False),
])
def test_ctrl_z_after_a_value_typed_takes_back_the_whole_value(open_window, boxes, typed,
                                                                refused, leave):
    # each keystroke of a field that the form takes in as it comes was a change of its own:
    # Ctrl+Z gave back the "12" of "120", and after a refusal the "5" of "5 kg"
    app = open_window()
    shown_study(app, warm_beam(), "loads")
    type_into(app, entry_at(app, "Temperature of the body"), "30")
    key(app, "Tab")
    type_into(app, entry_at(app, "Temperature of the body"), typed)
    if leave:
        key(app, "Tab")
    app.save_panel()
    assert app.project["body"]["temperature"] == (30.0 if refused else 120.0)
    key(app, "z", ctrl=True)
    # a refused text changed nothing: the change before it is taken back
    back = "20" if refused else "30"
    assert app.project["body"]["temperature"] == float(back)
    assert entry_at(app, "Temperature of the body").get() == back
    key(app, "y", ctrl=True)
    assert app.project["body"]["temperature"] == (30.0 if refused else 120.0)


def test_a_box_ticked_while_a_field_keeps_the_keyboard_is_a_change_of_its_own(open_window,
                                                                               boxes):
    app = open_window()
    shown_study(app, warm_beam(), "loads")
    e = entry_at(app, "Temperature of the body")
    type_into(app, e, "120")
    click(app, check_at(app, "Include gravity"), x=6)
    e.focus_force()
    type_into(app, e, "130")
    assert focus(app) is e and app.project["body"]["gravity_on"] is True
    key(app, "z", ctrl=True)
    assert (app.project["body"]["temperature"], app.project["body"]["gravity_on"]) == (120.0,
                                                                                        True)
    key(app, "z", ctrl=True)
    assert (app.project["body"]["temperature"], app.project["body"]["gravity_on"]) == (120.0,
                                                                                        False)
    key(app, "z", ctrl=True)
    assert app.project["body"]["temperature"] == 20.0


def test_a_language_switched_with_a_body_field_being_typed_keeps_what_it_took(open_window,
                                                                              boxes):
    # the field, left as the rebuild destroyed it, showed "20 °C" as "20": the write saved
    # the Loads form by the new language's labels, "'Force (total over the boundary)' is
    # not in list" in a Tk callback
    from qorvane.gui.prefs import Preferences
    app = open_window()
    shown_study(app, warm_beam(), "loads")
    select_boundary(app, "right")
    type_into(app, entry_at(app, "Stress-free temperature"), "25 °C")
    key(app, "comma", ctrl=True)
    dialog = next(w for w in app.root.winfo_children() if isinstance(w, Preferences))
    combo = next(c for c in walk(dialog) if isinstance(c, ttk.Combobox)
                 and "Français" in list(c.cget("values")))
    combo.set("Français")
    combo.event_generate("<<ComboboxSelected>>")
    click(app, next(b for b in walk(dialog) if isinstance(b, ttk.Button)
                    and str(b.cget("text")) == "OK"))
    assert pump(app, lambda: not app.live_settings.rebuilding, 20)
    app.root.update()
    assert not app.caught, app.caught
    assert app.project["body"]["reference_temperature"] == 25.0
    assert app.project["bcs"]["right"]["type"] == "force"


def test_a_material_value_typed_back_within_a_millionth_is_the_value_stored(open_window,
                                                                              boxes):
    # "7.57576e+08" met while typing "7.57576e+08." stayed in the project: the text refused,
    # the field kept 757575757.6, which the save took for the same value
    app = open_window()
    p = plastic_bar()
    p["material"]["hardening"] = 757575757.6
    shown_study(app, p, "material")
    e = entry_at(app, "Hardening modulus")
    type_into(app, e, "7.57576e+08.")
    key(app, "Tab")
    app.save_panel()
    assert marked(e)
    assert app.project["material"]["hardening"] == 757575757.6
    # the form built again shows what the project keeps, and that is solved
    go(app, "loads")
    go(app, "material")
    assert entry_at(app, "Hardening modulus").get() == "757575757.6"
    assert hardening(f5(app)) == 757575757.6


@pytest.mark.parametrize("row, choice", [("Language", "Deutsch"),
                                         ("System", "US customary (in, lbf, psi, °F)")])
def test_a_setting_changed_with_the_deformation_scale_being_typed_keeps_the_view(
        open_window, boxes, row, choice):
    # the field, left as the rebuild destroyed it, saved the view by the new language's (or units') labels:
    # "'von Mises stress (Pa)' is not in list" in a Tk callback
    from qorvane.gui.i18n import tr
    from qorvane.gui.prefs import Preferences
    app = open_window()
    shown_study(app, beam(), "loads")
    key(app, "F5")
    solved(app)
    assert pump(app, lambda: app.step == "results", 30)
    e = entry_at(app, "Deformation scale")
    type_into(app, e, "20")
    key(app, "comma", ctrl=True)
    dialog = next(w for w in app.root.winfo_children() if isinstance(w, Preferences))
    combo = next(c for c in walk(dialog) if isinstance(c, ttk.Combobox)
                 and choice in list(c.cget("values")))
    # picked with the mouse, the keyboard staying in the field
    combo.set(choice)
    combo.event_generate("<<ComboboxSelected>>")
    click(app, next(b for b in walk(dialog) if isinstance(b, ttk.Button)
                    and str(b.cget("text")) == "OK"))
    assert pump(app, lambda: not app.live_settings.rebuilding, 20)
    app.root.update()
    assert not app.caught, app.caught
    assert app.step == "results" and app.view_state["scale"] == "20"
    assert entry_at(app, tr("Deformation scale")).get() == "20"



@pytest.mark.parametrize("choice, setting, view", [
    ("Deutsch", ("language", "de"), ("manual", "0", "100")),
    ("Light", ("theme", "light"), ("manual", "0", "100")),
    # applied without building the window anew
    ("Perspective", ("view", "projection", "persp"), ("manual", "0", "100")),
    # the defaults restored drop the range with the rest
    ("Restore defaults", ("language", "en"), ("auto", "", "")),
])
def test_a_setting_changed_with_a_colour_range_being_typed_keeps_the_range(open_window, boxes,
                                                                           choice, setting,
                                                                           view):
    # the dialog's settings record, copied as it opened, went over the range the form took
    # as it went: the To typed without Return came back empty and the range automatic
    import functools
    import numpy as np
    from qorvane.gui.i18n import tr
    from qorvane.gui.prefs import Preferences
    app = open_window("mm")
    shown_study(app, beam(), "loads")
    key(app, "F5")
    solved(app)
    assert pump(app, lambda: app.step == "results", 30)
    click(app, check_at(app, "Fixed colour range"), x=6)
    type_into(app, entry_at(app, "From"), "0")
    key(app, "Return")
    type_into(app, entry_at(app, "To"), "100")
    key(app, "comma", ctrl=True)
    dialog = next(w for w in app.root.winfo_children() if isinstance(w, Preferences))
    button = choice if choice == "Restore defaults" else "OK"
    if choice != button:
        combo = next(c for c in walk(dialog) if isinstance(c, ttk.Combobox)
                     and choice in list(c.cget("values")))
        combo.set(choice)
        combo.event_generate("<<ComboboxSelected>>")
    click(app, next(b for b in walk(dialog) if isinstance(b, ttk.Button)
                    and str(b.cget("text")) == button))
    assert pump(app, lambda: not app.live_settings.rebuilding, 20)
    app.root.update()
    assert not app.caught, app.caught
    *where, value = setting
    assert functools.reduce(dict.get, where, app.settings) == value
    got = app.settings["view"]
    assert (got["range"], got["vmin"], got["vmax"]) == view
    assert entry_at(app, tr("To")).get().strip() == view[2]
    if view[0] == "manual":
        _cm, lo, hi = app.viewer.legend.colour_map(np.array([5.0, 500.0]))
        assert (lo, hi) == (0.0, 100.0)


def _box_button(app, text):
    """The button ``text`` beside the table of refinement boxes."""
    w = app.panel.boxes
    while True:
        w = w.master
        found = [b for b in walk(w) if isinstance(b, ttk.Button) and str(b.cget("text")) == text]
        if found:
            return found[0]


def box_added(app):
    from qorvane.gui.panels import BoxDialog

    def fill():
        d = next((w for w in app.root.winfo_children() if isinstance(w, BoxDialog)), None)
        if d is None or not d.winfo_viewable():
            app.root.after(50, fill)
            return
        d.box[3].set("0.01")
        d.box[4].set("0.01")
        d.size.set("0.001")
        click(app, next(b for b in walk(d) if isinstance(b, ttk.Button)
                        and str(b.cget("text")) == "OK"))
    app.root.after(100, fill)
    click(app, _box_button(app, "Add"))


def box_removed(app):
    tree = app.panel.boxes
    tree.see("0")
    app.root.update()
    x, y, _w, h = tree.bbox("0")
    click(app, tree, x + 4, y + h // 2)
    click(app, _box_button(app, "Remove"))


@pytest.mark.parametrize("change, boxes_before", [(box_added, 0), (box_removed, 1)])
def test_a_refinement_box_added_or_removed_after_a_size_typed_is_an_undo_step_of_its_own(
        open_window, boxes, change, boxes_before):
    # the size typed and the box went into one undo step: Ctrl+Z took back the 3 mm with
    # the box, and no step was left for it
    from qorvane.gui import templates
    app = open_window()
    p = templates.plate_with_hole_2d()
    p["mesh"]["boxes"] = [{"box": [0, 0, -1, 0.02, 0.02, 1], "size": 0.002}][:boxes_before]
    shown_study(app, p, "mesh")
    size = app.project["mesh"]["size"]
    type_into(app, entry_at(app, "Element size"), "3 mm")
    change(app)
    assert pump(app, lambda: len(app.project["mesh"]["boxes"]) != boxes_before, 10)

    def shown():
        return (len(app.project["mesh"]["boxes"]), app.project["mesh"]["size"],
                entry_at(app, "Element size").get())
    assert shown() == (1 - boxes_before, 0.003, "0.003")
    key(app, "z", ctrl=True)
    assert shown() == (boxes_before, 0.003, "0.003")
    key(app, "z", ctrl=True)
    assert shown() == (boxes_before, size, "0.006")
    key(app, "y", ctrl=True)
    key(app, "y", ctrl=True)
    assert shown() == (1 - boxes_before, 0.003, "0.003")
    assert reopened(app)["mesh"] == app.project["mesh"]


def extrusion_unticked(app):
    click(app, check_at(app, "Extrude 2D shapes along z"), x=6)


def shapes_chosen(app):
    click(app, next(c for c in walk(app.form.inner) if isinstance(c, ttk.Radiobutton)
                    and str(c.cget("text")) == "Build from shapes or import CAD"), x=6)


def pattern_added(app):
    from qorvane.gui.features import CopyDialog

    def ok():
        d = next((w for w in app.root.winfo_children() if isinstance(w, CopyDialog)), None)
        if d is None or not d.winfo_viewable():
            app.root.after(50, ok)
            return
        click(app, next(b for b in walk(d) if isinstance(b, ttk.Button)
                        and str(b.cget("text")) == "OK"))
    app.root.after(100, ok)
    button = next(b for b in walk(app.form.inner) if isinstance(b, ttk.Menubutton)
                  and str(b.cget("text")) == "Add feature")
    menu = app.root.nametowidget(button.cget("menu"))
    menu.invoke(menu.index("Linear pattern"))
    app.root.update()


def tunnel_set(app):
    from qorvane.gui.qortunnel import DidariDialog

    def ok():
        d = next((w for w in app.root.winfo_children() if isinstance(w, DidariDialog)), None)
        if d is None or not d.winfo_viewable():
            app.root.after(50, ok)
            return
        click(app, next(b for b in walk(d) if isinstance(b, ttk.Checkbutton)
                        and str(b.cget("text")) == "Put the body in QorDidari"), x=6)
        click(app, next(b for b in walk(d) if isinstance(b, ttk.Button)
                        and str(b.cget("text")) == "OK"))
    app.root.after(100, ok)
    click(app, next(b for b in walk(app.form.inner) if isinstance(b, ttk.Button)
                    and str(b.cget("text")) == "QorDidari ..."))


def swept_plate():
    from qorvane.gui import templates
    return templates.swept_plate_3d()


def swept_fluid():
    # the plate as a body in a flow
    p = P.new_project("cfd", 3)
    p["geometry"] = swept_plate()["geometry"]
    p["mesh"]["size"] = 0.01
    return p


@pytest.mark.parametrize("study, field, text, change, read, typed, changed", [
    (swept_plate, "Depth (z)", "50 mm", extrusion_unticked,
     lambda g: (g["extrude"]["on"], g["extrude"]["depth"]), (True, 0.05), (False, 0.05)),
    (swept_plate, "Element layers", "5", extrusion_unticked,
     lambda g: (g["extrude"]["on"], g["extrude"]["layers"]), (True, 5), (False, 5)),
    (lambda: beam(), "Length (x)", "2 m", shapes_chosen,
     lambda g: (g["source"], g["simple"]["lx"]), ("simple", 2.0), ("build", 2.0)),
    (swept_plate, "Depth (z)", "50 mm", pattern_added,
     lambda g: (len(g["features"]), g["extrude"]["depth"]), (2, 0.05), (3, 0.05)),
    (swept_fluid, "Depth (z)", "50 mm", tunnel_set,
     lambda g: (g["didari"]["on"], g["extrude"]["depth"]), (False, 0.05), (True, 0.05)),
], ids=["depth-unticked", "layers-unticked", "length-source", "depth-feature",
        "depth-tunnel"])
def test_a_geometry_choice_after_a_value_typed_is_an_undo_step_of_its_own(
        open_window, boxes, study, field, text, change, read, typed, changed):
    # the extrusion unticked or the source switched took the value typed into one undo
    # step with it: Ctrl+Z gave back the value from before the typing
    app = open_window()
    shown_study(app, study(), "geometry")
    before = read(app.project["geometry"])
    type_into(app, entry_at(app, field), text)
    change(app)
    assert not app.caught, app.caught

    def shown():
        return read(app.project["geometry"])
    assert shown() == changed
    key(app, "z", ctrl=True)
    assert shown() == typed
    key(app, "z", ctrl=True)
    assert shown() == before
    key(app, "y", ctrl=True)
    assert shown() == typed
    key(app, "y", ctrl=True)
    assert shown() == changed
    assert reopened(app)["geometry"] == app.project["geometry"]


def mapped_fluid(dim, element):
    # the plate (its profile in 3D, extruded without layers) as a body in a flow, meshed
    # mapped
    p = swept_fluid()
    if dim == 2:
        p = P.new_project("cfd", 2)
        p["geometry"].update(source="build", features=swept_plate()["geometry"]["features"])
    else:
        p["geometry"]["extrude"]["layers"] = 0
    p["mesh"].update(method="mapped", element=element, size=0.01)
    return p


@pytest.mark.parametrize("dim, element", [(3, "hex8"), (2, "tri3")])
def test_ctrl_z_in_the_mesh_step_takes_back_the_tunnel_set_on_a_mapped_mesh(
        open_window, boxes, dim, element):
    # the tunnel gave the mapped mesh tetrahedra or quad-dominant cells, which the Mesh step
    # turned into an element it takes, unrecorded: every Ctrl+Z there gave the tunnel back
    app = open_window()
    shown_study(app, mapped_fluid(dim, element), "geometry")
    tunnel_set(app)
    assert app.project["geometry"]["didari"]["on"] is True
    go(app, "mesh")
    assert app.project["mesh"]["element"] == element
    assert app.panel.element.get() == P.ELEMENT_LABEL[element]
    key(app, "z", ctrl=True)
    assert app.project["geometry"]["didari"]["on"] is False
    assert app.project["mesh"]["element"] == element
    key(app, "y", ctrl=True)
    assert app.project["geometry"]["didari"]["on"] is True
    assert not app.caught, app.caught
    saved = reopened(app)
    assert saved["geometry"]["didari"]["on"] is True and saved["mesh"]["element"] == element


def mapped_picked(app):
    choose(app, combo_at(app, "Method"), "Mapped (structured)")


def thermal_picked(app):
    click(app, next(c for c in walk(app.form.inner) if isinstance(c, ttk.Radiobutton)
                    and str(c.cget("text")).strip() == "Steady thermal"), x=6)


def solid_picked(app):
    choose(app, combo_at(app, "Dimension"), "3D")


def ramp_picked(app):
    choose(app, combo_at(app, "Load history"), "Ramp, then held")


def transient_flow_picked(app):
    choose(app, combo_at(app, "Time"), "Transient")


@pytest.mark.parametrize("study, step, field, text, change, read, before, typed, changed", [
    (lambda: plate(), "mesh", "Element size", "3 mm", mapped_picked,
     lambda p: (p["mesh"]["method"], p["mesh"]["size"]),
     ("free", 0.006), ("free", 0.003), ("mapped", 0.003)),
    (lambda: beam(), "analysis", "Project name", "Bridge", thermal_picked,
     lambda p: (p["analysis"], p["name"]),
     ("static", "Untitled"), ("static", "Bridge"), ("thermal", "Bridge")),
    (lambda: beam(), "analysis", "Thickness (out of plane)", "5 mm", thermal_picked,
     lambda p: (p["analysis"], p["thickness"]),
     ("static", 1.0), ("static", 0.005), ("thermal", 0.005)),
    (lambda: beam(), "analysis", "Project name", "Bridge", solid_picked,
     lambda p: (p["dim"], p["name"]), (2, "Untitled"), (2, "Bridge"), (3, "Bridge")),
    (lambda: transient_beam(), "solve", "Time step", "2 ms", ramp_picked,
     lambda p: (p["solver"]["load_history"], p["solver"]["t_dt"]),
     ("step", 1e-4), ("step", 0.002), ("ramp", 0.002)),
    (lambda: channel(), "solve", "Maximum iterations", "7", transient_flow_picked,
     lambda p: (p["solver"]["steady"], p["solver"]["max_iter"]),
     (True, 5), (True, 7), (False, 7)),
], ids=["size-method", "name-analysis", "thickness-analysis", "name-dimension",
        "step-history", "iterations-time"])
def test_a_choice_that_rebuilds_a_form_after_a_value_typed_is_an_undo_step_of_its_own(
        open_window, boxes, study, step, field, text, change, read, before, typed, changed):
    # the method, the analysis or a solver row that decides the others, picked, took the
    # value typed into one undo step with it: Ctrl+Z gave back the value from before it
    app = open_window()
    shown_study(app, study(), step)
    assert read(app.project) == before
    type_into(app, entry_at(app, field), text)
    change(app)
    assert pump(app, lambda: read(app.project) == changed, 10), read(app.project)
    assert not app.caught, app.caught
    key(app, "z", ctrl=True)
    assert read(app.project) == typed
    key(app, "z", ctrl=True)
    assert read(app.project) == before
    key(app, "y", ctrl=True)
    assert read(app.project) == typed
    key(app, "y", ctrl=True)
    assert read(app.project) == changed
    assert read(reopened(app)) == changed


def pumping_run(app, line, act):
    """``line`` run in the Python tab; ``act`` (the user's) comes while its code lets the
    window handle events."""
    app.toggle_bottom(True, 2)
    app.root.update()
    app.root.after(0, act)
    app.shell.entry.insert(0, line)
    app.shell.run()
    for _ in range(5):
        app.root.update()
    assert not app.shell.out.tag_ranges("err"), app.shell.out.get("1.0", "end")


@pytest.mark.parametrize("study, step, label, text, code, read, after", [
    (lambda: plate(), "mesh", "Method", "Free (unstructured)",
     "project['mesh']['method'] = 'mapped'", lambda p: p["mesh"]["method"], "mapped"),
    (lambda: transient_beam(), "solve", "Load history", "Step (applied at once)",
     "project['solver']['load_history'] = 'ramp'", lambda p: p["solver"]["load_history"],
     "ramp"),
], ids=["method", "load-history"])
def test_a_list_picked_at_what_its_form_shows_while_code_runs_leaves_the_code_s_change(
        open_window, boxes, study, step, label, text, code, read, after):
    # the Mesh Method picked at "Free", which the form showed, while the code had set
    # "mapped": the pick wrote "free" over the code's change
    app = open_window()
    shown_study(app, study(), step)
    assert combo_at(app, label).get() == text
    pumping_run(app, code + "; app.root.update(); project['name'] = 'Coded'",
                lambda: choose(app, combo_at(app, label), text))
    assert not app.caught, app.caught
    assert (read(app.project), app.project["name"]) == (after, "Coded")
    assert combo_at(app, label).get() != text
    assert read(reopened(app)) == after


# -- the mesh settings typed, as the mesh solved holds them ---------------------------------

def deck_ratio(app):
    """The smallest over the largest element size of the newest geometry script."""
    import glob
    import re
    scripts = glob.glob(os.path.join(app.work, "**", "*.geo"), recursive=True)
    with open(max(scripts, key=os.path.getmtime), encoding="utf-8") as f:
        text = f.read()
    return (float(re.search(r"Mesh\.MeshSizeMin = ([^;]+);", text).group(1))
            / float(re.search(r"Mesh\.MeshSizeMax = ([^;]+);", text).group(1)))


def like_a_script(nx, ny, nz=None, grading=0.0):
    """Whether the mesh solved is the one a script makes of the bar's divisions, its
    clustering and the project's element."""
    def read(app):
        import numpy as np
        from qorvane import Mesh
        el = app.project["mesh"]["element"]
        m = (Mesh.rectangle(1.0, 0.1, nx, ny, el, grading) if nz is None
             else Mesh.cuboid(1.0, 0.1, 0.1, nx, ny, nz, el))
        a, b = np.asarray(app.mesh.nodes), np.asarray(m.nodes)
        return app.mesh.n_cells == m.n_cells and a.shape == b.shape \
            and bool(np.allclose(a, b, rtol=0, atol=1e-12))
    return read


def quad4_beam():
    # clustering is for linear elements
    p = beam()
    p["mesh"]["element"] = "quad4"
    return p


def plate():
    from qorvane.gui import templates
    return templates.plate_with_hole_2d()


def holed_plate():
    # the plate's hole in its middle, without the refinement that binds before the circle
    p = plate()
    p["geometry"]["features"][1]["params"].update(xc=0.05, yc=0.05)
    p["mesh"]["refine"] = []
    return p


def elements_per_circle(app):
    """The elements of the mesh solved round the hole of ``holed_plate``."""
    import numpy as np
    x = np.asarray(app.mesh.nodes)
    on = np.abs(np.hypot(x[:, 0] - 0.05, x[:, 1] - 0.05) - 0.01) < 1e-7
    second = app.project["mesh"]["element"] in ("tri6", "quad9")
    return int(np.count_nonzero(on)) // (2 if second else 1)


@pytest.mark.parametrize("study, label, typed, reader, expected", [
    (beam, "Divisions along y", "3", like_a_script(8, 3), True),
    (bar_3d, "Divisions along z", " 2 ", like_a_script(4, 1, 2), True),
    (quad4_beam, "Wall clustering", "0.5", like_a_script(8, 2, grading=0.5), True),
    (plate, "Smallest size", "1 mm", None, None),
    (holed_plate, "Elements per circle", "24", elements_per_circle, 24),
])
def test_a_mesh_setting_typed_is_the_mesh_solved(open_window, boxes, study, label, typed,
                                                 reader, expected):
    app = open_window()
    shown_study(app, study(), "mesh")
    type_into(app, entry_at(app, label), typed)
    assert f5(app)
    if reader is None:
        # the smallest size against the element size, as the project stores both
        m = app.project["mesh"]
        assert deck_ratio(app) == pytest.approx(0.001 / m["size"], rel=1e-9)
        assert m["min_size"] == pytest.approx(0.001)
    else:
        assert reader(app) == expected
    reopen(app, boxes)
    assert f5(app)
    assert reader is None or reader(app) == expected


# -- every number field is one that a test above types and solves ---------------------------

# fields reached by the mesh tests above, not by PROBES
MESHED = {"Divisions along x", "Divisions along y", "Divisions along z", "Wall clustering",
          "Element size", "Smallest size", "Elements per circle"}
# analyses whose forms and run share another's code for a field (the elastic set-up, the
# loads and their conditions): a probe of that analysis reaches the field
SHARED = {"buckling": "static", "plastic": "static", "transient": "static", "modal": "static",
          "dynamics": "static"}
# (analysis, step, label): why no probe types it
UNSOLVED = {
    ("static", "material", "Specific heat"): "no structural run reads it",
    ("static", "material", "Thermal conductivity"): "no structural run reads it",
    ("modal", "material", "Thermal expansion coefficient"): "no modal run reads it",
    ("transient", "material", "Thermal expansion coefficient"): "no transient run reads it",
    ("dynamics", "material", "Thermal expansion coefficient"): "no dynamics run reads it",
    ("thermal", "material", "Density"): "the steady conduction reads no mass",
    ("thermal", "material", "Specific heat"): "the steady conduction reads no heat capacity",
    ("thermal", "material", "Young's modulus"): "no thermal run reads it",
    ("thermal", "material", "Poisson's ratio"): "no thermal run reads it",
    ("thermal", "material", "Thermal expansion coefficient"): "no thermal run reads it",
}
for _a in ("plastic", "modal", "buckling", "transient", "dynamics"):
    UNSOLVED[(_a, "material", "Specific heat")] = "no structural run reads it"
    UNSOLVED[(_a, "material", "Thermal conductivity")] = "no structural run reads it"


def _english(language):
    """The catalogue of ``language`` read backwards: its texts -> the English ones."""
    if language == "en":
        return {}
    from qorvane.gui.i18n import LOCALE_DIR
    with open(os.path.join(LOCALE_DIR, language + ".json"), encoding="utf-8") as f:
        return {v: k for k, v in json.load(f).items()}


def probed():
    out = set()
    for _u, language, study, step, _b, field, n, *_rest in PROBES:
        label = _english(language).get(field, field)
        out.add((STUDIES[study]()["analysis"], step, label, n))
    return out


def number_fields(app):
    """(label, n) of the number fields the form shows."""
    from tests.gui.test_random_sessions import _row_label
    out, seen = [], {}
    for w in walk(app.form.inner):
        if isinstance(w, ttk.Entry) and not isinstance(w, ttk.Combobox) \
                and w.winfo_ismapped() and getattr(w, "_refused", None) is not None:
            label = _row_label(w)
            n = seen.get(label, 0)
            seen[label] = n + 1
            out.append((label, n))
    return out


def shown_fields(app, analysis, dim, each=None):
    """(step, label, n) of every number field of a bar's forms in ``analysis`` and
    ``dim`` D: each condition type on its right end, each choice of the Solve step;
    ``each(step)`` is called on every form so shown."""
    from qorvane.gui.i18n import tr
    p = P.new_project(analysis, dim)
    p["geometry"]["simple"] = {"lx": 1.0, "ly": 0.1, "lz": 0.1}
    p["mesh"].update(nx=4, ny=1, nz=1)
    shown_study(app, p, "analysis")
    out = set()
    for step in ("analysis", "mesh", "material", "loads", "solve"):
        go(app, step)
        out.update((step,) + f for f in number_fields(app))
        if each is not None:
            each(step)
        if step == "loads" and getattr(app.panel, "tree", None) is not None:
            for label, _fields in P.BC_TYPES[P.bc_family(analysis)].values():
                select_boundary(app, "right")
                combo = combo_at(app, "Type")
                if tr(label) in combo.cget("values"):
                    choose(app, combo, tr(label))
                    out.update((step,) + f for f in number_fields(app))
                    if each is not None:
                        each(step)
        if step == "solve":
            lists = [c for c in walk(app.form.inner) if isinstance(c, ttk.Combobox)]
            for row in {_row(c) for c in lists}:
                for k in range(12):
                    combo = next((c for c in walk(app.form.inner)
                                  if isinstance(c, ttk.Combobox) and _row(c) == row), None)
                    if combo is None or k >= len(combo.cget("values")):
                        break
                    choose(app, combo, combo.cget("values")[k])
                    out.update((step,) + f for f in number_fields(app))
                    if each is not None:
                        each(step)
    return out


def _row(w):
    from tests.gui.test_random_sessions import _row_label
    return _row_label(w)


def test_every_number_field_of_every_panel_of_every_analysis_is_typed_and_solved(
        open_window, boxes):
    app = open_window()
    reached = probed()
    missing = []
    for analysis, *_rest in P.ANALYSES:
        for dim in (2, 3):
            for step, label, n in sorted(shown_fields(app, analysis, dim)):
                if step == "mesh" and label in MESHED:
                    continue
                if (analysis, step, label) in UNSOLVED:
                    continue
                if (analysis, step, label, n) in reached \
                        or (SHARED.get(analysis), step, label, n) in reached:
                    continue
                missing.append((analysis, dim, step, label, n))
    assert missing == [], "\n".join(map(str, missing))


def test_every_number_field_reads_a_decimal_comma_in_french(open_window, boxes):
    # "2,5" typed into each number field of each form, the field not left: read as 2.5 (a
    # count refuses it as no whole number), never as no number or as a unit
    app = open_window(language="fr")
    seen, wrong = set(), []

    def each(step):
        for w in [w for w in walk(app.form.inner) if isinstance(w, ttk.Entry)
                  and not isinstance(w, ttk.Combobox) and w.winfo_ismapped()
                  and getattr(w, "_refused", None) is not None]:
            where = (app.project["analysis"], step, _row(w))
            if where in seen or not w.winfo_exists():
                continue
            seen.add(where)
            old = w.get()
            type_into(app, w, "2,5")
            why = w._refused().replace("\u00a0", " ")
            if "2,5" in why:
                wrong.append((where, why))
            if old:
                type_into(app, w, old)
            else:
                key(app, "a", ctrl=True, widget=w)
                key(app, "BackSpace", widget=w)
    for analysis, *_rest in P.ANALYSES:
        shown_fields(app, analysis, 2, each)
    assert len(seen) > 60 and wrong == [], "\n".join(map(str, wrong))


# -- Ctrl+M with a value being typed: the mesh made is the one the form shows --------------

def ctrl_m(app):
    """Ctrl+M where the keyboard focus is, then the mesh's run waited for."""
    key(app, "m", ctrl=True)
    meshed(app)


def generate_button(app):
    """A click on the Mesh step's Generate mesh button (the field keeps the keyboard)."""
    button = next(b for b in walk(app.form.inner) if isinstance(b, ttk.Button)
                  and str(b.cget("text")) == "Generate mesh")
    click(app, button)
    meshed(app)


def meshed(app):
    assert pump(app, lambda: not app.mesher.running, 120)
    app.root.update()
    assert not app.caught, app.caught


@pytest.mark.parametrize("ask", [ctrl_m, generate_button])
def test_divisions_typed_then_a_mesh_asked_for_is_the_mesh_made(open_window, boxes, ask):
    app = open_window()
    shown_study(app, beam(), "mesh")
    type_into(app, entry_at(app, "Divisions along x"), "10")
    ask(app)
    assert app.mesh.n_cells == 20 and app.project["mesh"]["nx"] == 10


@pytest.mark.parametrize("ask", [ctrl_m, generate_button])
def test_a_refused_size_then_a_mesh_asked_for_meshes_nothing_and_says_why(open_window, boxes,
                                                                          ask):
    # the mesh was made at the size kept while the field showed "5 kg", saying nothing
    from qorvane.gui import templates
    app = open_window()
    shown_study(app, templates.plate_with_hole_2d(), "mesh")
    before, size = app.mesh, app.project["mesh"]["size"]
    entry = entry_at(app, "Element size")
    type_into(app, entry, "5 kg")
    ask(app)
    assert app.mesh is before and app.project["mesh"]["size"] == size
    assert [(t, m.split("\n")[0]) for n, t, m in boxes.calls if n == "showwarning"] \
        == [("Mesh", "Please fix these first:")]
    assert entry.get() == "5 kg"


@pytest.mark.parametrize("leave", [False, True])
def test_ctrl_m_with_a_feature_form_edited_asks_before_meshing_the_part_without_it(
        open_window, boxes, leave):
    # Ctrl+M meshed the part as it was before the edit, the form still showing 30 mm
    app = open_window("mm")
    prop = heat_sink_fin(app)
    before = app.mesh
    type_into(app, prop.widgets["depth"], "30")
    boxes.answers["askyesno"] = leave
    ctrl_m(app)
    assert boxes.titles("askyesno") == ["Leave the feature"]
    if leave:
        assert mesh_top(app) == pytest.approx(0.030)
    else:
        assert app.mesh is before and app.panel.ws.prop is prop
        assert prop.widgets["depth"].get() == "30"


def test_a_clustering_kept_from_a_linear_element_is_kept_by_a_refused_edit_after_the_step_is_shown_again(
        open_window, boxes):
    # built from the project with a value its check refuses, the field kept no value:
    # a refused text typed then was stored and solved-for as typed, and the field said
    # the project kept it empty
    app = open_window()
    p = beam()
    p["mesh"]["element"] = "tri3"
    shown_study(app, p, "mesh")
    type_into(app, entry_at(app, "Wall clustering"), "2.5")
    key(app, "Tab")
    elements = next(w for w in walk(app.form.inner) if isinstance(w, ttk.Combobox)
                    and "Triangle, quadratic (tri6)" in w.cget("values"))
    choose(app, elements, "Triangle, quadratic (tri6)")
    go(app, "solve")
    go(app, "mesh")
    e = entry_at(app, "Wall clustering")
    assert e.get() == "2.5"
    kept = ("Wall clustering: only linear elements (tri3, quad4) can be clustered: set it to "
            "0 or choose one of those. The project keeps 2.5.")
    type_into(app, e, "3")
    key(app, "Tab")
    assert marked(e) and problems_shown(app) == [kept]
    type_into(app, e, "4")
    key(app, "F5")
    assert [(c[0], c[2].replace("\u00a0", " ")) for c in boxes.calls] == [
        ("showwarning", "Please fix these first:\n\n- " + kept)]
    assert app.runs.proc is None and not os.path.exists(app.record)
    saved = reopened(app)["mesh"]
    assert (saved["element"], saved["grading"]) == ("tri6", 2.5)


def _with(study, section, name, vector):
    def make():
        p = study()
        p[section][name] = vector
        return p
    return make


@pytest.mark.parametrize("study, step, section, name, field, vector, typed, said", [
    (_with(gravity_beam, "body", "gravity", [0.0, -9.81, -2.0]), "loads", "body", "gravity",
     "Acceleration", [0.0, -9.81, -2.0], [0.5, -9.81, 0.0],
     "Gravity z: a 2D study has no direction for the value -2. Give 0, or make the study 3D "
     "(in the window, enter Gravity again)."),
    (_with(channel, "initial", "velocity", [0.01, 0.0, 0.5]), "solve", "initial", "velocity",
     "Velocity", [0.01, 0.0, 0.5], [0.5, 0.0, 0.0],
     "Initial velocity z: a 2D study has no direction for the value 0.5. Give 0, or make the "
     "study 3D (in the window, enter Initial velocity again)."),
], ids=["gravity-z", "initial-velocity-z"])
def test_a_component_a_2d_form_does_not_show_stays_as_the_file_has_it(
        open_window, boxes, tmp_path, study, step, section, name, field, vector, typed, said):
    # looking at the step and leaving it wrote a 0 over the z of the file: a study the
    # check refused was then solved without it, unsaid
    path = tmp_path / "flat.qorvane"
    path.write_text(json.dumps(study()), encoding="utf-8")
    app = open_window()
    boxes.answers["askopenfilename"] = str(path)
    key(app, "o", ctrl=True)
    assert pump(app, lambda: app.document.path == str(path) and not app.mesher.running, 60)
    go(app, step)
    go(app, "material")
    assert app.project[section][name] == vector
    assert not app.document.dirty and not app.document.undo_stack
    assert runner.solve_problems(app.project, app.mesh.sets) == [said]
    # entered again, as the check's sentence asks: the vector the 2D form shows (the z
    # stayed, and the study could not be mended in the window)
    go(app, step)
    type_into(app, entry_at(app, field), "0.5")
    go(app, "material")
    assert app.project[section][name] == typed
    assert runner.solve_problems(app.project, app.mesh.sets) == []
    key(app, "z", ctrl=True)
    assert app.project[section][name] == vector
    key(app, "y", ctrl=True)
    assert app.project[section][name] == typed
    assert reopened(app)[section][name] == typed


@pytest.mark.parametrize("study, section, name, stored, step, label, pick, picked", [
    (lambda: channel(), "solver", "turbulence", "SST", "solve", "Turbulence", "k-omega SST",
     "sst"),
    (lambda: beam(), None, "model2d", "plane strain", "analysis", "2D behaviour",
     "Plane strain (long body)", "plane_strain"),
], ids=["turbulence", "2d-behaviour"])
def test_a_choice_the_list_lacks_is_shown_and_kept_as_the_file_has_it(
        open_window, boxes, tmp_path, study, section, name, stored, step, label, pick, picked):
    # the list showed its first or last entry for it (k-omega SST, which the run solves as
    # laminar; plane stress, where the run refuses the text in a sentence), and a look at
    # the step stored that entry over it: the study solved changed unsaid
    p = study()
    (p[section] if section else p)[name] = stored
    path = tmp_path / "choice.qorvane"
    path.write_text(json.dumps(p), encoding="utf-8")
    app = open_window()
    boxes.answers["askopenfilename"] = str(path)
    key(app, "o", ctrl=True)
    assert pump(app, lambda: app.document.path == str(path) and not app.mesher.running, 60)

    def held():
        return (app.project[section] if section else app.project)[name]

    go(app, step)
    assert combo_at(app, label).get() == stored
    go(app, "material")
    assert held() == stored
    assert not app.document.dirty and not app.document.undo_stack
    go(app, step)
    choose(app, combo_at(app, label), pick)
    go(app, "material")
    assert held() == picked
    key(app, "z", ctrl=True)
    assert held() == stored
    saved = reopened(app)
    assert (saved[section] if section else saved)[name] == stored


def test_typing_on_after_a_save_in_the_same_field_is_an_undo_step_of_its_own(open_window, boxes):
    # "3 mm" typed and saved with Ctrl+S without leaving the field, then "4 mm" typed over
    # it: Ctrl+Z gave back the size from before the first typing, and the size the file
    # holds was in no undo state
    app = open_window()
    shown_study(app, plate(), "mesh")
    w = entry_at(app, "Element size")
    type_into(app, w, "3 mm")
    key(app, "s", ctrl=True)
    assert app.project["mesh"]["size"] == pytest.approx(0.003)
    type_into(app, w, "4 mm")
    key(app, "z", ctrl=True)
    assert app.project["mesh"]["size"] == pytest.approx(0.003)
    key(app, "z", ctrl=True)
    assert app.project["mesh"]["size"] == pytest.approx(0.006)
    key(app, "y", ctrl=True)
    key(app, "y", ctrl=True)
    assert app.project["mesh"]["size"] == pytest.approx(0.004)
    assert not app.caught, app.caught
    assert reopened(app)["mesh"]["size"] == pytest.approx(0.004)


def fy_typed_back_in_one_visit(app):
    # "-10000", then the last 0 rubbed out: the field ends as the file has it
    e = entry_at(app, "Fy")
    type_into(app, e, "-10000")
    key(app, "BackSpace", widget=e)
    key(app, "Tab")


def fy_refused_over_what_the_file_has(app):
    # the "5" met on the way is taken in, then the refusal gives the saved -1000 back
    type_into(app, entry_at(app, "Fy"), "5 kg")
    key(app, "Tab")


def fy_changed_then_changed_back(app):
    for text in ("-2000", "-1000"):
        type_into(app, entry_at(app, "Fy"), text)
        key(app, "Tab")


@pytest.mark.parametrize("edit", [fy_typed_back_in_one_visit, fy_refused_over_what_the_file_has,
                                  fy_changed_then_changed_back])
def test_a_typing_that_ends_where_the_file_is_leaves_the_title_saved(open_window, boxes, edit):
    # the title kept its unsaved mark while the project equalled its file, and a quit
    # asked nothing
    app = open_window()
    shown_study(app, beam(), "loads")
    reopened(app)
    assert not app.root.title().startswith(app.document.title() + " *")
    select_boundary(app, "right")
    edit(app)
    assert app.project["bcs"]["right"]["fy"] == "-1000"
    assert app.root.title() == app.document.title() + " - Qorvane"
    assert not app.document.dirty and app.title_name.cget("text") == app.document.title()
    # a change after it marks the title again
    type_into(app, entry_at(app, "Fy"), "-1500")
    assert app.document.dirty and app.root.title().startswith(app.document.title() + " *")
    assert not app.caught, app.caught


@pytest.mark.parametrize("step, field, typed, later, stored", [
    # a form that takes its fields when they are left
    ("geometry", "Height (y)", "0.05", "1e400", ("geometry", "simple", "ly")),
    ("geometry", "Height (y)", "0.05", "abc", ("geometry", "simple", "ly")),
    # a form that takes the keystrokes as they come
    ("loads", "Fy", "-2 kN", "abc", ("bcs", "right", "fy")),
])
def test_a_text_refused_after_a_save_in_the_same_field_keeps_what_was_saved(
        open_window, boxes, tmp_path, step, field, typed, later, stored):
    # the refusal said the project keeps the value from before the field was entered, and
    # put it back: the project then differed from the file just saved
    app = open_window()
    shown_study(app, beam(), step)
    if step == "loads":
        select_boundary(app, "right")
    e = entry_at(app, field)
    type_into(app, e, typed)
    key(app, "s", ctrl=True, widget=e)
    assert app.root.focus_get() is e
    saved = reopened(app)
    type_into(app, e, later)
    key(app, "Tab", widget=e)
    app.save_panel()

    def value(p):
        a, b, c = stored
        return p[a][b][c]
    assert value(app.project) == value(saved)
    bad = [str(c.cget("text")) for c in walk(app.form.inner)
           if isinstance(c, ttk.Label) and str(c.cget("style")) == "Bad.TLabel"]
    assert any(typed.split()[0] in t.replace("\u00a0", " ") for t in bad), bad
    assert not app.document.dirty
    key(app, "z", ctrl=True)
    assert value(app.project) == value(beam())


def _box_study(dx=0.1):
    p = P.new_project("static", 3)
    p["geometry"].update(source="build")
    p["geometry"]["features"] = [{"name": "Box", "kind": "box", "op": "add",
                                  "params": {"x": 0, "y": 0, "z": 0, "dx": dx, "dy": 0.05,
                                             "dz": 0.02}}]
    return p


@pytest.mark.parametrize("command", ["Save geometry file", "Open geometry file"])
def test_a_name_typed_then_a_geometry_file_is_a_change_of_its_own(open_window, boxes, tmp_path,
                                                                   command):
    # the menu leaves the keyboard in the field: Save geometry stored the name typed with no
    # mark of the change in the title; Open geometry made the name typed and the geometry
    # opened one change, which Ctrl+Z took back together
    from qorvane.geostore import save_qvgeo
    app = open_window()
    path = str(tmp_path / "wide.qvgeo")
    save_qvgeo(path, _box_study(dx=0.3)["geometry"], 3)
    app.load_project(_box_study(), None)
    pump(app, lambda: not app.mesher.running, 60)
    go(app, "analysis")
    e = entry_at(app, "Project name")
    type_into(app, e, "Beam X")
    boxes.answers["asksaveasfilename"] = str(tmp_path / "saved.qvgeo")
    boxes.answers["askopenfilename"] = path
    _appwin.menu_entry(app.root, ("File",), command)
    assert pump(app, lambda: not app.mesher.running, 120)
    assert app.root.title() == "Beam X * - Qorvane"
    if command.startswith("Save"):
        assert os.path.exists(tmp_path / "saved.qvgeo")
    else:
        assert app.project["geometry"]["features"][0]["params"]["dx"] == 0.3
        key(app, "z", ctrl=True)
        assert app.project["geometry"]["features"][0]["params"]["dx"] == 0.1
        assert app.project["name"] == "Beam X"
    assert not app.caught, app.caught


def test_an_element_size_typed_then_show_quality_says_the_mesh_is_out_of_date(open_window):
    # the button leaves the keyboard in the field: the quality of the old mesh was shown
    # with the status line saying it fits the study, and no change in the title
    from qorvane.gui import templates
    app = open_window()
    shown_study(app, templates.plate_with_hole_2d(), "mesh")
    e = entry_at(app, "Element size")
    type_into(app, e, "3 mm")
    button = next(b for b in walk(app.form.inner) if isinstance(b, ttk.Button)
                  and str(b.cget("text")) == "Show quality")
    click(app, button)
    assert app.project["mesh"]["size"] == pytest.approx(0.003, rel=1e-12)
    assert str(app.status_right.cget("text")).endswith(" - out of date")
    assert app.root.title().endswith("* - Qorvane")
    assert not app.caught, app.caught
