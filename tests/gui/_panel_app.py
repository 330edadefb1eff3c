"""Recording stand-ins of the main window, its collaborators and its viewer
for the step panel tests: the window members that panels read, a step
protocol in the order the window follows (save, leave, clear, build, view)
and a log of every call, named "owner.method" for the collaborators'."""

import contextlib
import tkinter as tk
from tkinter import ttk

from qorvane.gui import panels
from qorvane.gui._document import Document
from qorvane.gui._results import Results
from qorvane.gui._session import Session
from qorvane.gui._workspaces import Workspaces
from qorvane.gui.project import new_project
from tests.gui._tk import Owner

PANELS = {"analysis": panels.AnalysisPanel, "geometry": panels.GeometryPanel,
          "mesh": panels.MeshPanel, "material": panels.MaterialPanel,
          "loads": panels.LoadsPanel, "solve": panels.SolvePanel,
          "results": panels.ResultsPanel}


class RecordingViewer:
    viewbar = None  # the window's view bar is not part of the stand-in
    pick = None     # the picking callback, kept as the window's view keeps it

    def __init__(self):
        self.calls = []
        self.running = False

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)

        def record(*args, **kw):
            self.calls.append((name, args, kw))
        return record

    def set_pick(self, callback, *args, **kw):
        self.pick = callback
        self.calls.append(("set_pick", (callback,) + args, kw))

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


def _record(name):
    def call(self, *args, **kw):
        self.app.calls.append((name, args, kw))
    return call


class StandInMesher:
    """Mesh actions as a panel sees them: recorded."""

    def __init__(self, app):
        self.app = app

    generate = _record("mesher.generate")
    request = _record("mesher.request")
    show = _record("mesher.show")
    export = _record("mesher.export")

    def quality_text(self):
        return "Quality: fine."


class StandInRuns:
    """Solver runs as a panel sees them: recorded."""

    def __init__(self, app):
        self.app = app

    start = _record("runs.start")
    stop = _record("runs.stop")


class StandInConsole:
    """The Python tab as a panel sees it: no run goes, what waits for one is done now."""

    def after_run(self, fn):
        fn()

    def taking(self, panel):
        return contextlib.nullcontext()

    def built(self, panel):
        pass


class StandInExamples:
    """Examples as a panel sees them: recorded."""

    def __init__(self, app):
        self.app = app

    open_template = _record("examples.open_template")


class StandInGeometryFiles:
    """Imports, geometry files and face naming as a panel sees them: recorded;
    the face names are applied to the current mesh as the window does (no new
    Gmsh run)."""

    def __init__(self, app):
        self.app = app

    open_geometry = _record("geometry_files.open_geometry")
    save_geometry = _record("geometry_files.save_geometry")
    import_geometry = _record("geometry_files.import_geometry")
    name_faces = _record("geometry_files.name_faces")

    def apply_face_names(self):
        from qorvane.gui import runner
        app = self.app
        app.calls.append(("geometry_files.apply_face_names", (), {}))
        if getattr(app, "mesh_spec", None):
            app.mesh_spec, named = runner.apply_face_names(app.mesh_spec, app.project)
            if named is not None:
                app.mesh = named


class StandInResults(Results):
    """Result display as a panel sees it: drawing, animation and export
    recorded, labels and units fixed; ``animating`` is set by the test."""

    animating = False
    draw = _record("results.draw")
    stop_animation = _record("results.stop_animation")
    toggle_animation = _record("results.toggle_animation")
    save_image = _record("results.save_image")
    export_vtk = _record("results.export_vtk")
    export_csv = _record("results.export_csv")

    def vector_choices(self):
        return ["auto", "displacement"] if self.app.result else []

    def current_unit(self):
        return "Pa"

    def field_label(self, key):
        return "Label of " + key


class StandInApp:
    """The window as a panel sees it. Window and collaborator commands are
    recorded in ``calls``; ``show_step`` builds the step's panel as the
    window does."""

    ANIM_SPEEDS = {"slow": ("Slow", 4.0), "normal": ("Normal", 2.0), "fast": ("Fast", 1.0)}
    ANIM_STEPS = [10, 20, 40]

    def __init__(self, root, project=None):
        from qorvane.gui.widgets import safe_tk_deletion, timers_end_with_widgets
        safe_tk_deletion(root)  # meshing threads may drop Tk variables, as in the window
        timers_end_with_widgets()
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
        self.ribbon_contexts = Owner(self, set="set_context", set_modes="set_modes",
                                 give_back="set_command_bar", context="context")
        self.outline_pane = Owner(self, take="outline_frame", release="release_outline",
                             text="search_text")
        self.session = Session(project if project is not None else new_project("static", 2))
        self.document = Document(self, self.session)
        self.workspaces = Workspaces(self)
        self.viewer = RecordingViewer()
        self.icons = NoIcons()
        self.mesh = None
        self.mesh_spec = None
        self.mesh_key = None
        self.step = "analysis"
        self.panel = None
        self.selected_set = None
        self.settings = {"view": {}}
        self.result = None
        self.result_mesh = None
        self.solve_status = "Ready."
        self.results = StandInResults(self)
        self.mesher = StandInMesher(self)
        self.runs = StandInRuns(self)
        self.examples = StandInExamples(self)
        self.console = StandInConsole()
        self.geometry_files = StandInGeometryFiles(self)
        self.stale = False
        self.names = []
        self.calls = []

    def close(self):
        self.top.destroy()

    @property
    def project(self):
        return self.document.project

    @project.setter
    def project(self, p):
        self.session.replace(p)

    @property
    def view_state(self):
        return self.session.view_state

    def current_mesh_key(self):
        """Every project has the mesh key "key"."""
        return "key"

    @property
    def animating(self):
        return self.results.animating

    @animating.setter
    def animating(self, on):
        self.results.animating = on

    def _own(name):
        def call(self, *args, **kw):
            self.calls.append((name, args, kw))
        return call

    changed = _own("changed")
    refusals_logged = _own("refusals_logged")
    update_title = _own("update_title")
    set_analysis = _own("set_analysis")
    sync_running = _own("sync_running")

    set_modes = _own("set_modes")
    set_context = _own("set_context")
    show_in_stage = _own("show_in_stage")
    hint = _own("hint")
    log = _own("log")
    toggle_inspector = _own("toggle_inspector")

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

    def count(self, name):
        return sum(1 for c in self.calls if c[0] == name)

    def mesh_info(self):
        return "No mesh yet." if self.mesh is None else "%d cells" % self.mesh.n_cells

    def known_names(self):
        return list(self.names)

    def result_stale(self):
        return self.stale

    def form_taken(self, every=False):
        """Store the open panel's fields, as the window takes a form (recorded)."""
        self.calls.append(("form_taken", (), {}))
        if self.panel is not None:
            self.panel.save()

    def typed_taken(self):
        """Take in the field typed into before a button acts, as the window does: the
        form taken (no Drawing sheet here)."""
        return self.form_taken()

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
