"""The main window's step protocol and runs for the step panel walk-through,
installed on a real ``App`` only while the window does not have them yet
(its step table still names no panel classes). Each stand-in does the least
the panels rely on: show a step as the window does (save, leave, clear,
build, view), mark changes, switch the analysis, mesh and solve in a worker
thread polled on the Tk loop, and draw the result."""

import copy
import threading
import types

import numpy as np

from qorvane.gui import app as app_module
from qorvane.gui import runner
from qorvane.gui.i18n import tr
from qorvane.gui.project import ELEMENT_LABEL, new_project
from tests.gui._panel_app import PANELS


def window_has_panels():
    return all(row[3] is not None for row in app_module.STEPS)


_STEP_METHODS = frozenset({"show_step", "go_step", "changed", "set_analysis"})
_RUN_METHODS = frozenset({"generate_mesh", "solve", "draw_result", "stop_animation",
                          "toggle_animation", "mesh_info", "quality_text", "show_quality",
                          "export_mesh", "save_image", "export_vtk", "export_csv"})


def install(app):
    """Give ``app`` the stand-ins of what the window does not do yet: the
    step protocol while its step table names no panels, the runs while it
    has no solver message handling, and any other command it lacks.
    Returns the names installed."""
    window = type(app)
    own_steps, own_runs = window_has_panels(), hasattr(window, "_handle")
    done = []
    for name, fn in _METHODS.items():
        if name in _STEP_METHODS:
            need = not own_steps
        elif name in _RUN_METHODS:
            need = not own_runs
        else:
            need = not hasattr(window, name)
        if need:
            setattr(app, name, types.MethodType(fn, app))
            done.append(name)
    if not own_runs:
        app.animating = False
    return done


def show_step(self, key, save=True):
    if self.panel is not None:
        if save:
            self.panel.save()
        self.panel.leave()
    self.step = key
    for w in self.form.inner.winfo_children():
        w.destroy()
    self.panel = PANELS[key](self)
    self.panel.build(self.form.inner)
    self.panel.view()
    self.draw_rail()


def go_step(self, key):
    self.show_step(key)


def changed(self):
    self.dirty = True
    self.update_title()
    self.update_status()


def set_analysis(self, analysis, dim, ask=True):
    p = self.project
    if (analysis, dim) == (p["analysis"], p["dim"]):
        return
    q = new_project(analysis, dim)
    q["name"] = p.get("name", q["name"])
    self.project = q
    self.mesh = self.result = None
    self.changed()
    if ask:
        self.show_step("analysis", save=False)


def _poll(self, box, done):
    if box:
        done(box[0])
    else:
        self.root.after(50, _poll, self, box, done)


def _run(self, work, done):
    box = []

    def run():
        try:
            box.append(("ok", work()))
        except Exception as e:  # noqa: BLE001 - every failure goes to the log
            box.append(("error", e))
    threading.Thread(target=run, daemon=True).start()
    _poll(self, box, done)


def generate_mesh(self, then=None):
    if self.panel is not None:
        self.panel.save()
    p = copy.deepcopy(self.project)

    def done(out):
        kind, value = out
        if kind == "error":
            self.log(str(value), "err")
            return
        self.mesh, self.mesh_spec = value
        self.mesh_key = self.current_mesh_key()
        self.log(tr("Mesh ready."))
        if then is not None:
            then()
        else:
            self.show_step(self.step if self.step in ("geometry", "mesh", "loads") else "mesh",
                           save=False)
    _run(self, lambda: runner.build_mesh(p, self.work), done)


def solve(self, wait=False):
    if self.panel is not None:
        self.panel.save()
    p, spec = copy.deepcopy(self.project), self.mesh_spec

    def done(out):
        kind, value = out
        if kind == "error":
            self.solve_status = tr("Solve failed.")
            self.log(str(value), "err")
            return
        self.result, self.result_mesh, self.view_state = value, self.mesh, {}
        self.solve_status = tr("Solved in {t:.1f} s.").format(t=value["elapsed"])
        self.log(self.solve_status)
        self.show_step("results")
    self.solve_status = tr("Solving ...")
    _run(self, lambda: runner.solve(p, spec), done)


def mesh_info(self):
    if self.mesh is None:
        return tr("No mesh yet.")
    return tr("{cells} cells, {nodes} nodes ({element})").format(
        cells=self.mesh.n_cells, nodes=self.mesh.n_nodes,
        element=ELEMENT_LABEL.get(self.mesh.element, self.mesh.element))


def quality_text(self):
    return ""


def known_names(self):
    return [] if self.mesh is None else list(self.mesh.facet_set_names)


def vector_choices(self):
    return ["auto", "displacement"] if self.result and self.result.get("displacement") is not None else []


def field_label(self, key):
    f = self.result["fields"][key]
    return tr(f["label"]).format(**f.get("args", {}))


def current_unit(self):
    return ""


def draw_result(self):
    r = self.result
    if r is None:
        self.viewer.message(tr("No results yet"), tr("Run the solver in the Solve step."))
        return
    key = self.view_state.get("field") if self.view_state.get("field") in r["fields"] else r["default"]
    f = r["fields"][key]
    disp = r.get("displacement")
    scale = 0.0
    if disp is not None:
        d = np.asarray(disp).reshape(self.result_mesh.n_nodes, -1)
        span = np.ptp(np.asarray(self.result_mesh.nodes), axis=0).max()
        big = float(np.abs(d).max())
        scale = 0.1 * span / big if big > 0 else 0.0
    self.viewer.result(self.result_mesh, np.asarray(f["values"]), self.field_label(key),
                       displacement=disp, scale=scale)


def apply_face_names(self):
    if self.mesh_spec:
        self.mesh_spec, named = runner.apply_face_names(self.mesh_spec, self.project)
        if named is not None:
            self.mesh = named


def _nothing(self, *args, **kw):
    pass


_METHODS = {"show_step": show_step, "go_step": go_step, "changed": changed,
            "set_analysis": set_analysis, "generate_mesh": generate_mesh, "solve": solve,
            "mesh_info": mesh_info, "quality_text": quality_text, "known_names": known_names,
            "vector_choices": vector_choices, "field_label": field_label,
            "current_unit": current_unit, "draw_result": draw_result,
            "apply_face_names": apply_face_names,
            "stop_animation": _nothing, "toggle_animation": _nothing, "show_quality": _nothing,
            "export_mesh": _nothing, "open_geometry": _nothing, "save_geometry": _nothing,
            "save_image": _nothing, "export_vtk": _nothing, "export_csv": _nothing}
