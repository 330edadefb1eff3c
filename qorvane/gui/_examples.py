"""New projects, examples and tutorials of the main window.

``Examples`` starts projects: blank ones from the new-project dialog and the
welcome window, the built-in examples (``templates``), the guided tutorials
beside the window, and drawings (of a new part or of an imported one). Its
one state of its own is the open tutorial window (``tutorial``). The tables
it reads are looked up at each use through the helpers below (so that a
test can put other tables in their place). The project and its file
questions are the document's (``app.document``), meshing the mesher's
(``app.mesher``), CAD import the geometry files' (``app.geometry_files``);
loading a project and showing steps belong to the window itself.
"""

import tkinter as tk

from qorvane.gui import project as P
from qorvane.gui._settingswriter import write_settings
from qorvane.gui.i18n import tr
from qorvane.gui.widgets import BusyNote
from qorvane.gui import templates, tutorials


def field(record, name):
    """The field ``name`` of a table row: a key of a record or an attribute."""
    return record[name] if isinstance(record, dict) else getattr(record, name)


def example_tables():
    """(CATEGORY_LABEL, TEMPLATES, templates_for) of the built-in examples."""
    return templates.CATEGORY_LABEL, templates.TEMPLATES, templates.templates_for


def tutorial_tables():
    """(TUTORIALS, tutorials_for) of the guided tutorials."""
    return tutorials.TUTORIALS, tutorials.tutorials_for


class Examples:
    """New projects, examples and tutorials of the window ``app``."""

    def __init__(self, app):
        self.app = app
        self.tutorial = None

    # -- new projects, examples and tutorials ---------------------------------------------------

    def new_project(self, first_run=False):
        """The new-project dialog and its choice."""
        if self.app.busy():
            return
        # loaded on first use, not with the window (start-up time)
        from qorvane.gui import projectwizard
        r = projectwizard.ProjectWizardDialog(self.app, first_run).run()
        write_settings(self.app.settings, self.app.hint)
        if r is None:
            return
        if r[0] == "example":
            self.open_template(r[1])
            return
        if r[0] == "tutorial":
            self.start_tutorial(r[1])
            return
        if not self.app.document.confirm_discard():
            return
        self.app.load_project(P.new_project(r[1], r[2], blank=True), None)
        self.app.viewer.message(tr("New project"),
                            tr("Build the part first, then press Simulate in the ribbon for "
                               "the mesh, material, loads and supports and the solve."))
        self.app.log(tr("New project."))
        self.app.show_step("geometry")

    def start_window(self):
        """The welcome window and its choice."""
        if self.app.busy():
            return
        # loaded on first use, not with the window (start-up time)
        from qorvane.gui import welcomewin
        r = welcomewin.WelcomeWin(self.app).run()
        write_settings(self.app.settings, self.app.hint)
        if r == "draw":
            self.new_drawing()
        elif r == "import":
            self.new_drawing(import_cad=True)
        elif r == "example":
            self.new_project(first_run=True)
        elif r == "simulation":
            self.new_project()
        elif r == "open":
            self.app.document.open()
        elif isinstance(r, (tuple, list)) and len(r) == 2 and r[0] == "recent":
            self.app.document.open(r[1])

    def new_drawing(self, import_cad=False):
        """A blank 3D part in the design workspace (then a CAD import when
        ``import_cad``)."""
        if self.app.busy() or not self.app.document.confirm_discard():
            return
        self.app.load_project(P.new_project("static", 3, blank=True), None)
        self.app.log(tr("New project from a CAD part.") if import_cad else tr("New drawing."))
        self.app.go_step("geometry")
        ws = self.app.workspaces.design
        if import_cad:
            self.app.root.after(50, self.app.geometry_files.import_dialog)
        elif ws is not None:
            self.app.root.after(50, lambda: ws.new_sketch() if ws.mode == "model" else None)

    def start_tutorial(self, i):
        """Open the guided tutorial ``i`` (closing one that is open)."""
        old = self.tutorial
        if old is not None:
            try:
                old.destroy()
            except tk.TclError:
                pass
        self.tutorial = tutorials.TutorialWindow(self.app, i)

    def open_template(self, i):
        """Load the built-in example ``i`` (a position in ``TEMPLATES``), mesh
        it and show its loads and supports."""
        templates = example_tables()[1]
        if not isinstance(i, int) or not 0 <= i < len(templates):
            self.app.log(tr("There is no example {n}: the examples are numbered 1 to {count}.")
                     .format(n=i + 1 if isinstance(i, int) else i, count=len(templates)),
                     "err")
            return
        if self.app.busy() or not self.app.document.confirm_discard():
            return
        title, _analysis, builder, _description = templates[i]
        # an example that imports CAD files has them probed by Gmsh away from the Tk thread
        files = getattr(builder, "cad_files", ())
        if files:
            self.app.geometry_files.probe_then(list(files), lambda: self._open(title, builder))
            return
        self._open(title, builder)

    def _open(self, title, builder):
        """Load the project ``builder()`` makes for the example ``title``, mesh it and show
        its loads and supports (see `_meshed`)."""
        with BusyNote(self.app.root, tr("Opening the example '{name}' ...").format(
                name=tr(title))):
            self.app.load_project(builder(), None)
        self.app.log(tr("Opened the example '{name}'.").format(name=tr(title)))
        self.app.mesher.generate(then=self._meshed)

    def _meshed(self):
        """The example's mesh is ready: its loads and supports shown, unless a feature or
        sketch is being edited in the Design workspace meanwhile (`Workspaces.editing`)."""
        if self.app.workspaces.editing():
            self.app.update_status()
            return
        self.app.show_step("loads")

    def example_count(self):
        """How many built-in examples ``open_template`` offers."""
        return len(example_tables()[1])
