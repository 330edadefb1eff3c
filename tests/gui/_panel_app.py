"""Recording stand-ins of the main window and its viewer for the step panel
tests: the window members that panels read, a step protocol in the order the
window follows (save, leave, clear, build, view) and a log of every call."""

import tkinter as tk
from tkinter import ttk

from qorvane.gui import panels
from qorvane.gui._results import Results
from qorvane.gui.app import App
from qorvane.gui.project import new_project

PANELS = {"analysis": panels.AnalysisPanel, "geometry": panels.GeometryPanel,
          "mesh": panels.MeshPanel, "material": panels.MaterialPanel,
          "loads": panels.LoadsPanel, "solve": panels.SolvePanel,
          "results": panels.ResultsPanel}


class RecordingViewer:
    viewbar = None  # the window's view bar is not part of the stand-in

    def __init__(self):
        self.calls = []
        self.running = False

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)

        def record(*args, **kw):
            self.calls.append((name, args, kw))
        return record

    def particles_running(self):
        return self.running

    def toggle_particles(self):
        self.running = not self.running
        self.calls.append(("toggle_particles", (), {}))

    def names(self):
        return [c[0] for c in self.calls]


class RecordingRibbon(RecordingViewer):
    """The window's context ribbon: every call (set, press, ...) is recorded."""


class NoIcons:
    def get(self, name, big=False, ribbon=False):
        return None


class _Form:
    def __init__(self, parent):
        self.inner = ttk.Frame(parent)
        self.inner.pack(fill="both", expand=True)


class StandInApp:
    """The window as a panel sees it. Window commands are recorded in
    ``calls``; ``show_step`` builds the step's panel as the window does."""

    ANIM_SPEEDS = {"slow": ("Slow", 4.0), "normal": ("Normal", 2.0), "fast": ("Fast", 1.0)}
    ANIM_STEPS = [10, 20, 40]

    def __init__(self, root, project=None):
        from qorvane.gui.widgets import safe_tk_deletion
        safe_tk_deletion(root)  # meshing threads may drop Tk variables, as in the window
        self.root = root
        self.top = tk.Toplevel(root)
        self.top.geometry("420x900+0+0")
        self.form = _Form(self.top)
        # the stage and outline pane the Design workspace takes over
        self.stage = ttk.Frame(self.top)
        self.stage.pack(fill="both", expand=True)
        self.stage_body = ttk.Frame(self.stage)
        self.stage_body.pack(fill="both", expand=True)
        self.outline_host = ttk.Frame(self.top)
        self.outline_host.pack(fill="both", expand=True)
        self.outline_owner = None
        self.command_bar = None
        self.context = RecordingRibbon()
        self.project = project if project is not None else new_project("static", 2)
        self.viewer = RecordingViewer()
        self.icons = NoIcons()
        self.mesh = None
        self.mesh_spec = None
        self.mesh_key = None
        self.step = "analysis"
        self.panel = None
        self.selected_set = None
        self.settings = {"view": {}}
        self.view_state = {}
        self.result = None
        self.result_mesh = None
        self.solve_status = "Ready."
        self.animating = False
        self.results = Results(self)
        self.stale = False
        self.names = []
        self.calls = []

    def close(self):
        self.top.destroy()

    def _record(name):
        def call(self, *args, **kw):
            self.calls.append((name, args, kw))
        return call

    changed = _record("changed")
    update_title = _record("update_title")
    set_analysis = _record("set_analysis")
    open_template = _record("open_template")
    generate_mesh = _record("generate_mesh")
    solve = _record("solve")
    stop = _record("stop")
    sync_running = _record("sync_running")
    show_quality = _record("show_quality")
    export_mesh = _record("export_mesh")
    open_geometry = _record("open_geometry")
    save_geometry = _record("save_geometry")
    import_geometry = _record("import_geometry")
    draw_result = _record("draw_result")
    stop_animation = _record("stop_animation")
    toggle_animation = _record("toggle_animation")
    name_faces = _record("name_faces")
    save_image = _record("save_image")
    export_vtk = _record("export_vtk")
    export_csv = _record("export_csv")

    set_modes = _record("set_modes")
    set_context = _record("set_context")
    show_in_stage = _record("show_in_stage")
    hint = _record("hint")
    log = _record("log")
    toggle_inspector = _record("toggle_inspector")

    def search_text(self):
        return ""

    def set_command_bar(self, bar):
        self.calls.append(("set_command_bar", (bar,), {}))
        self.command_bar = bar

    def outline_frame(self, owner, title):
        """Hand the emptied outline pane to ``owner``, as the window does."""
        for w in self.outline_host.winfo_children():
            w.destroy()
        self.outline_owner = owner
        return self.outline_host

    def release_outline(self, owner):
        if self.outline_owner is owner:
            self.outline_owner = None

    def apply_face_names(self):
        """Rename the faces of the current mesh from the project's names, as the
        window does (no new Gmsh run)."""
        from qorvane.gui import runner
        self.calls.append(("apply_face_names", (), {}))
        if getattr(self, "mesh_spec", None):
            self.mesh_spec, named = runner.apply_face_names(self.mesh_spec, self.project)
            if named is not None:
                self.mesh = named

    def count(self, name):
        return sum(1 for c in self.calls if c[0] == name)

    def mesh_info(self):
        return "No mesh yet." if self.mesh is None else "%d cells" % self.mesh.n_cells

    def quality_text(self):
        return "Quality: fine."

    def known_names(self):
        return list(self.names)

    def current_mesh_key(self):
        return "key"

    def result_stale(self):
        return self.stale

    def vector_choices(self):
        return ["auto", "displacement"] if self.result else []

    animation_kind = App.animation_kind

    def current_unit(self):
        return "Pa"

    def field_label(self, key):
        return "Label of " + key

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
        return self.panel
