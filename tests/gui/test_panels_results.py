"""The Results panel's animation, particles and section plane groups, on the
recording stand-in window with a recording timer."""

from tkinter import ttk

import numpy as np
import pytest

from qorvane.gui import panels, widgets
from qorvane.gui import settings as settings_mod
from qorvane.units import UnitSystem
from tests.gui._panel_app import StandInApp
from tests.gui.test_panels import group_texts, groups, shown
from tests.gui import test_panels_solve as _solve_tests
from tests.gui.test_panels_solve import _all, check, pick

pytestmark = pytest.mark.usefixtures("_restore_widget_state")

# The solve panel tests' fixture, asked for by name here.
catalogue = _solve_tests.catalogue

LOAD = ("The load grows from zero to its full value and back, the deformation and the field with "
        "it: exact for a linear analysis, a straight-line approximation of a nonlinear one.")
MODE = "The mode shape swings either side of the rest position (its size is arbitrary)."
SHORT = ("The load grows from zero to 40\u00a0% of its full value, the load the run reached before it "
         "stopped, and back, the deformation and the field with it: a straight-line "
         "approximation of the nonlinear run.")


class _Timers:
    """The window's root as the panel sees it: ``after`` and ``after_cancel``
    recorded, never run by themselves (``fire`` runs what is pending)."""

    def __init__(self, real):
        self.real = real
        self.calls = []
        self.pending = {}
        self.n = 0

    def after(self, ms, fn):
        self.n += 1
        job = "after#%d" % self.n
        self.calls.append(("after", ms, job))
        self.pending[job] = fn
        return job

    def after_cancel(self, job):
        self.calls.append(("cancel", job))
        self.pending.pop(job, None)

    def fire(self):
        for job in list(self.pending):
            self.pending.pop(job)()

    def update(self):
        self.real.update()


class _ResultMesh:
    dim = 3
    nodes = np.array([[0.0, 0.0, -0.05], [0.2, 0.1, 0.05], [0.1, 0.02, 0.0]])


@pytest.fixture
def app(root, monkeypatch):
    a = StandInApp(root)
    a.saved_settings = []
    monkeypatch.setattr(settings_mod, "save", lambda s: a.saved_settings.append(dict(s)))
    yield a
    a.close()


def result(analysis, dim=2, modes=0, disp=True, times=None):
    r = {"fields": {"ux": {}}, "default": "ux", "analysis": analysis, "dim": dim,
         "modes": [{"label": "Mode %d" % (i + 1)} for i in range(modes)],
         "displacement": np.zeros((3, 3)) if disp else None, "summary": ""}
    if times is not None:
        r["frames"] = {"t": list(np.linspace(0, 1, times))}
    return r


def with_result(app, r, mesh=None):
    app.result, app.result_mesh = r, mesh or _ResultMesh()
    return shown(app, "results")


# --- animation ----------------------------------------------------------------------------

@pytest.mark.parametrize("r, rows, text", [
    (result("static"), ["Speed", "Steps"], LOAD),
    (result("modal", modes=2), ["Speed", "Steps"], MODE),
    (result("buckling", modes=1), ["Speed", "Steps"], MODE),
    (result("transient", times=51), ["Speed"],
     "The response in time: 51 snapshots of the displacement from t = 0 to the end."),
    (result("transient", times=1), ["Speed", "Steps"], LOAD),
    # a run that stopped short: the frames end at the load or time it reached
    (dict(result("plastic"), values={"load_reached": 0.4}), ["Speed", "Steps"], SHORT),
    (dict(result("large"), values={"load_reached": 1.0}), ["Speed", "Steps"], LOAD),
    (dict(result("dynamics", times=51), stopped=True), ["Speed"],
     "The response in time: 51 snapshots of the displacement from t = 0 to t = 1\u00a0s, where "
     "the run was stopped."),
    (result("thermal", disp=False), None, None),
    (result("cfd", disp=False), None, None)])
def test_animate_group_per_kind(app, r, rows, text):
    panel = with_result(app, r)
    if rows is None:
        assert "Animate" not in groups(app.form.inner) and panel.anim_btn is None
        return
    assert groups(app.form.inner)[:3] == ["Quantity", "Animate", "Display"]
    assert group_texts(app, "Animate") == rows + [text, "Play"]
    assert hasattr(panel, "anim_steps") is ("Steps" in rows)
    panel.anim_btn.invoke()
    assert app.calls[-1] == ("results.toggle_animation", (), {})


def test_no_result_mesh_no_animation_nor_section(app):
    app.result = result("static", dim=3)
    panel = shown(app, "results")
    assert panel.anim_btn is None and not hasattr(panel, "sec_on")
    assert "section" not in app.view_state


@pytest.mark.parametrize("stored, speed, steps", [
    ({}, "Normal", "20"), ({"anim_speed": "fast", "anim_steps": 40}, "Fast", "40"),
    ({"anim_speed": "warp"}, "Normal", "20"), ({"anim_speed": ["fast"]}, "Normal", "20"),
    ({"anim_speed": {"fast": 1}}, "Normal", "20")])
def test_animation_settings_shown(app, stored, speed, steps):
    app.settings["view"].update(stored)
    panel = with_result(app, result("static"))
    assert (panel.anim_speed.get(), panel.anim_steps.get()) == (speed, steps)


@pytest.mark.parametrize("running, calls", [
    (False, []), (True, [("results.stop_animation", (), {"redraw": False}),
                         ("results.toggle_animation", (), {"on": True})])])
def test_speed_and_steps_store_and_restart(app, running, calls):
    panel = with_result(app, result("static"))
    app.animating = running
    del app.calls[:]
    pick(app, "Speed", "Slow")
    assert app.settings["view"]["anim_speed"] == "slow"
    assert app.saved_settings[-1]["view"]["anim_speed"] == "slow"
    assert app.calls == calls
    pick(app, "Steps", "40")
    assert app.settings["view"]["anim_steps"] == 40 and len(app.saved_settings) == 2
    panel.anim_steps.set("many")
    panel._animation_settings()
    assert app.settings["view"]["anim_steps"] == 40


def test_button_shows_a_running_animation(app):
    app.animating = True
    panel = with_result(app, result("modal", modes=1))
    assert str(panel.anim_btn.cget("text")) == "Stop"


def test_particles_button_pauses_and_resumes(app):
    panel = with_result(app, result("cfd", disp=False))
    app.viewer.running = True
    assert str(panel.play.cget("text")) == "Pause particles (P)"
    panel.play.invoke()
    assert str(panel.play.cget("text")) == "Play particles (P)"
    panel.play.invoke()
    assert str(panel.play.cget("text")) == "Pause particles (P)"
    assert app.viewer.names().count("toggle_particles") == 2


# --- section plane ------------------------------------------------------------------------

def test_section_defaults(app):
    widgets.set_units(UnitSystem.preset("mm"))
    panel = with_result(app, result("static", dim=3))
    assert app.view_state["section"] == {"on": False, "axis": "x", "value": None, "flat": False,
                                         "arrows": True}
    assert group_texts(app, "Section plane") == [
        "Cut the model with a plane (K)", "Plane", "Position",
        "Show the section flat (2D view)", "Arrows of the flow or displacement in the plane"]
    assert (panel.sec_on.get(), panel.sec_arrows.get(), panel.sec_flat.get()) == (False, True,
                                                                                  False)
    assert panel.sec_axis.get() == "Normal to x (plane x = c)"
    assert panel.sec_value.get() == pytest.approx(0.1) and panel.sec_text.get() == "100"
    assert (float(panel.sec_scale.cget("from")), float(panel.sec_scale.cget("to"))) == (0.0, 0.2)
    assert (panel.sec_lo, panel.sec_hi) == ([0.0, 0.0, -0.05], [0.2, 0.1, 0.05])


@pytest.mark.parametrize("stored, axis, value", [
    ({"axis": "y", "value": 0.0}, "y", 0.0), ({"axis": "y", "value": 0.1}, "y", 0.1),
    ({"axis": "y", "value": 0.1000001}, "y", 0.05), ({"axis": "z", "value": None}, "z", 0.0),
    ({"on": True}, "x", 0.1)])
def test_stored_section_is_read_back(app, stored, axis, value):
    app.view_state["section"] = dict(stored)
    panel = with_result(app, result("static", dim=3))
    assert panel.sec_axis.get() == "Normal to %s (plane %s = c)" % (axis, axis)
    assert panel.sec_value.get() == pytest.approx(value)
    assert panel.sec_arrows.get() is True and panel.sec_on.get() is stored.get("on", False)
    panel.save()
    assert app.view_state["section"] == {"on": stored.get("on", False), "axis": axis,
                                         "value": pytest.approx(value), "flat": False,
                                         "arrows": True}


def test_two_dimensional_result_has_no_section(app):
    panel = with_result(app, result("static", dim=2))
    panel.redraw()
    assert "section" not in app.view_state and not hasattr(panel, "sec_on")


def test_plane_choice_resets_to_the_mid_plane(app):
    app.view_state["section"] = {"axis": "z", "value": 0.0}
    panel = with_result(app, result("static", dim=3))
    for label, mid, to in (("Normal to y (plane y = c)", 0.05, 0.1),
                           ("Normal to y (plane y = c)", 0.05, 0.1),
                           ("Normal to z (plane z = c)", 0.0, 0.05)):
        panel.sec_value.set(0.01)
        del app.calls[:]
        pick(app, "Plane", label)
        assert panel.sec_value.get() == pytest.approx(mid)
        assert float(panel.sec_scale.cget("to")) == to
        assert app.calls == [("results.draw", (), {})]
        assert app.view_state["section"]["axis"] == label[10]


@pytest.mark.parametrize("mm, text", [(12.3456789, "12.346"), (123456.7, "1.2346e+05")])
def test_drag_shows_five_digits_and_redraws_once_later(app, mm, text):
    widgets.set_units(UnitSystem.preset("mm"))
    panel = with_result(app, result("static", dim=3))
    timers = app.root = _Timers(app.root)
    del app.calls[:]
    command = str(panel.sec_scale.cget("command"))
    for x in (0.05, 0.07, mm / 1000):
        panel.sec_value.set(x)
        timers.real.tk.call(command, str(x))
    assert panel.sec_text.get() == text
    assert [c for c in timers.calls if c[0] == "after"] == [
        ("after", 120, "after#1"), ("after", 120, "after#2"), ("after", 120, "after#3")]
    assert [c for c in timers.calls if c[0] == "cancel"] == [("cancel", "after#1"),
                                                             ("cancel", "after#2")]
    assert app.count("results.draw") == 0
    timers.fire()
    assert app.count("results.draw") == 1
    assert app.view_state["section"]["value"] == pytest.approx(mm / 1000)


def test_leaving_cancels_a_pending_redraw(app):
    panel = with_result(app, result("static", dim=3))
    timers = app.root = _Timers(app.root)
    panel.sec_value.set(0.15)
    panel._section_moved()
    del app.calls[:]
    app.show_step("solve")
    assert timers.pending == {} and ("cancel", "after#1") in timers.calls
    timers.fire()
    assert app.count("results.draw") == 0


def test_a_redraw_in_between_keeps_the_pending_handle(app):
    panel = with_result(app, result("static", dim=3))
    timers = app.root = _Timers(app.root)
    panel._section_moved()
    check(app, "Show the section flat (2D view)").invoke()
    assert app.view_state["section"]["flat"] is True
    panel.leave()
    assert timers.pending == {}


@pytest.mark.parametrize("typed, value, redraws, shown", [
    ("2.5e1", 0.025, 1, None), ("0.02 m", 0.02, 1, None), ("abc", 0.1, 0, None),
    ("inf", 0.1, 0, None), ("-Infinity", 0.1, 0, None), ("nan", 0.1, 0, None), ("", 0.1, 0, None),
    # a plane beyond the part's extent goes to its nearer end, and the field says where
    ("500", 0.2, 1, "200"), (" -10 ", 0.0, 1, "0"),
    # digits grouped as Python writes them read as the number; other scripts' digits do not
    (" -1_0 ", 0.0, 1, "0"), ("\u0661\u0662", 0.1, 0, None)])
def test_typed_position(app, typed, value, redraws, shown):
    widgets.set_units(UnitSystem.preset("mm"))
    panel = with_result(app, result("static", dim=3))
    del app.calls[:]
    panel.sec_text.set(typed)
    entry = next(w for w in _all(panel.sec_scale.master, ttk.Entry)
                 if str(w.cget("textvariable")) == str(panel.sec_text))
    # The key is bound; it is run directly, since other windows of the shared
    # display may hold the keyboard focus.
    assert entry.bind("<Return>")
    panel._section_typed()
    assert panel.sec_value.get() == pytest.approx(value)
    assert app.count("results.draw") == redraws
    assert panel.sec_text.get() == (typed if shown is None else shown)
    assert float(panel.sec_scale.cget("to")) == 0.2


@pytest.mark.parametrize("leave", ["save", "focus out"])
@pytest.mark.parametrize("typed, value, shown", [("50", 0.05, "50"), ("", 0.1, "100")])
def test_a_position_typed_and_left_moves_the_plane(app, leave, typed, value, shown):
    # Tab or another step after typing, without Return: the plane goes where the field
    # says; an emptied field shows where the plane is
    widgets.set_units(UnitSystem.preset("mm"))
    panel = with_result(app, result("static", dim=3))
    panel.sec_text.set(typed)
    entry = next(w for w in _all(panel.sec_scale.master, ttk.Entry)
                 if str(w.cget("textvariable")) == str(panel.sec_text))
    if leave == "save":
        panel.save()
    else:
        entry.event_generate("<FocusOut>")
    assert panel.sec_value.get() == pytest.approx(value)
    if typed or leave == "save":  # an emptied field left moves nothing, so nothing is written
        assert app.view_state["section"]["value"] == pytest.approx(value)
    assert panel.sec_text.get() == shown


def test_choices_store_keys_under_a_catalogue(app, catalogue):
    app.view_state["section"] = {"axis": "z"}
    panel = with_result(app, result("static", dim=3))
    assert panel.sec_axis.get() == "<Normal to z (plane z = c)>"
    assert panel.anim_speed.get() == "<Normal>"
    pick(app, "<Speed>", "<Fast>")
    assert app.settings["view"]["anim_speed"] == "fast"
    pick(app, "<Plane>", "<Normal to y (plane y = c)>")
    assert app.view_state["section"]["axis"] == "y"
    panel = with_result(app, result("static", dim=3))
    assert (panel.anim_speed.get(), panel.sec_axis.get()) == ("<Fast>",
                                                             "<Normal to y (plane y = c)>")


def test_summary_keeps_each_number_on_the_line_of_its_unit(app):
    r = result("thermal", disp=False)
    r["summary"] = "Temperature range: 20.1 °C to 100 °C\nRe = 100"
    r["warnings"] = ["Heat lost 192 W"]
    r["summary"] += "\n" + r["warnings"][0]
    panel = with_result(app, r)
    nb = "\u00a0"
    assert panel.summary.get("1.0", "end-1c") == (
        "Temperature range: 20.1" + nb + "°C to 100" + nb + "°C\nRe = 100\nHeat lost 192"
        + nb + "W")
    # the warning is still found and marked
    assert panel.summary.tag_ranges("warn")


@pytest.mark.parametrize("stored, index", [
    (0, 0), (8, panels.BAND_CHOICES.index(8)), ("8", panels.BAND_CHOICES.index(8)),
    (7, 0), (8.5, 0), ("x", 0), (None, 0), (float("inf"), 0), (10**400, 0)])
def test_stored_bands_shown(stored, index):
    assert panels._bands_index(stored) == index
