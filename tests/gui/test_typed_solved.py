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
