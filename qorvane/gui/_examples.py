"""New projects, examples, tutorials and geometry imports of the main window.

``Examples`` starts projects: blank ones from the new-project dialog, the
built-in examples (``templates``), the guided tutorials beside the window,
drawings of imported parts; it imports geometry files into the project,
names faces and opens and saves geometry files. Its one state of its own is
the open tutorial window (``tutorial``). The tables it reads are looked up
at each use through the helpers below (so that a test can put other tables
in their place). The project and its file questions are the document's
(``app.document``), meshing the mesher's (``app.mesher``); loading a project
and showing steps belong to the window itself.
"""

import os
import tkinter as tk
from tkinter import messagebox

from qorvane.gui._livesettings import save_settings
from qorvane.gui.i18n import tr
from qorvane.gui.project import ANALYSIS_LABEL


def _field(record, name):
    return record[name] if isinstance(record, dict) else getattr(record, name)


def _example_tables():
    """(CATEGORY_LABEL, TEMPLATES, templates_for) of the built-in examples."""
    from qorvane.gui import templates
    return templates.CATEGORY_LABEL, templates.TEMPLATES, templates.templates_for


def _tutorial_tables():
    """(TUTORIALS, tutorials_for) of the guided tutorials."""
    from qorvane.gui import tutorials
    return tutorials.TUTORIALS, tutorials.tutorials_for


def _import_types():
    from qorvane.gui.panels import IMPORT_TYPES
    return IMPORT_TYPES


def _import_options(app, path, first):
    """The import feature chosen in the import dialog (None when cancelled)."""
    from qorvane.gui.panels import ImportDialog
    return ImportDialog(app, path, first=first).result


def _face_dialog(app):
    from qorvane.gui.panels import FaceDialog
    FaceDialog(app)


class Examples:
    """New projects, examples, tutorials and imports of the window ``app``."""

    def __init__(self, app):
        self.app = app
        self.tutorial = None

    # -- new projects, examples and tutorials ---------------------------------------------------

    def new_project(self, first_run=False):
        """The new-project dialog and its choice."""
        from qorvane.gui import project as P
        if self.app.busy():
            return
        from qorvane.gui import projectwizard
        r = projectwizard.ProjectWizardDialog(self.app, first_run).run()
        save_settings(self.app)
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
                            tr("Work down the steps on the left, starting with the geometry."))
        self.app.log(tr("New project."))
        self.app.show_step("geometry")

    def start_window(self):
        """The welcome window and its choice."""
        if self.app.busy():
            return
        from qorvane.gui import welcomewin
        r = welcomewin.WelcomeWin(self.app).run()
        save_settings(self.app)
        if r == "draw":
            self.new_drawing()
        elif r == "import":
            self.new_drawing(import_cad=True)
        elif r == "example":
            self.new_project(first_run=True)
        elif r == "open":
            self.app.document.open()
        elif isinstance(r, (tuple, list)) and len(r) == 2 and r[0] == "recent":
            self.app.document.open(r[1])

    def new_drawing(self, import_cad=False):
        """A blank 3D part in the design workspace (then a CAD import when
        ``import_cad``)."""
        from qorvane.gui import project as P
        if self.app.busy() or not self.app.document.confirm_discard():
            return
        self.app.load_project(P.new_project("static", 3, blank=True), None)
        self.app.log(tr("New project from a CAD part.") if import_cad else tr("New drawing."))
        self.app.go_step("geometry")
        ws = getattr(self.app.panel, "ws", None)
        if import_cad:
            self.app.root.after(50, self.import_dialog)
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
        from qorvane.gui.tutorials import TutorialWindow
        self.tutorial = TutorialWindow(self.app, i)

    def open_template(self, i):
        """Load the built-in example ``i`` (a position in ``TEMPLATES``), mesh
        it and show its loads and supports."""
        templates = _example_tables()[1]
        if not isinstance(i, int) or not 0 <= i < len(templates):
            self.app.log(tr("There is no example {n}: the examples are numbered 1 to {count}.")
                     .format(n=i + 1 if isinstance(i, int) else i, count=len(templates)),
                     "err")
            return
        if self.app.busy() or not self.app.document.confirm_discard():
            return
        title, _analysis, builder, _description = templates[i]
        self.app.load_project(builder(), None)
        self.app.log(tr("Opened the example '{name}'.").format(name=tr(title)))
        self.app.mesher.generate(then=lambda: self.app.show_step("loads"))

    def example_count(self):
        """How many built-in examples ``open_template`` offers."""
        return len(_example_tables()[1])

    # -- geometry import -------------------------------------------------------------

    def import_dialog(self):
        """Ask for a CAD, STL or geometry file and import it."""
        from tkinter import filedialog
        if self.app.busy():
            return
        path = filedialog.askopenfilename(
            parent=self.app.root, title=tr("Import geometry"),
            filetypes=[(tr(label), pattern) for label, pattern in _import_types()],
            **self.app._dialog_dir())
        if not path:
            return
        self.app.settings["last_dir"] = os.path.dirname(os.path.abspath(path))
        save_settings(self.app)
        self.import_geometry(path)

    def import_geometry(self, path):
        """Import the part in the file ``path`` as one import feature, settle
        the dimension with the user, adapt the mesh settings and mesh."""
        from qorvane.geometry import cad_info
        from qorvane.gui import project as P
        from qorvane.gui.widgets import units
        if path.lower().endswith(".qvgeo"):
            self.open_geometry(path)
            return
        if self.app.panel is not None:
            self.app.panel.save()
        p = self.app.document.project
        name = os.path.basename(path)
        ext = os.path.splitext(name)[1].lower()
        self.app.root.configure(cursor="watch")
        self.app.root.update_idletasks()
        try:
            solid = True if ext == ".stl" else cad_info(path)["volumes"] > 0
        except Exception as e:  # the probe's own message is the user's answer
            messagebox.showerror(tr("Import"),
                                 tr("Could not read {file}:\n\n{e}").format(file=name, e=e),
                                 parent=self.app.root)
            return
        finally:
            self.app.root.configure(cursor="")
        d = 3 if solid else 2
        if d != p["dim"]:
            q = (tr("{file} contains solids, so it needs a {d}D project.") if solid else
                 tr("{file} contains flat faces only, so it needs a {d}D project."))
            q = (q.format(file=name, d=d) + " "
                 + tr("Switch to {d}D? (This clears the loads and supports.)").format(d=d))
            if not messagebox.askyesno(tr("Import"), q, parent=self.app.root):
                return
            self.app.set_analysis(p["analysis"], d, ask=False)
            p = self.app.document.project
        g = p["geometry"]
        if g.get("source") != "build":
            g["source"] = "build"
            g["features"] = []
        m = p["mesh"]
        ext_rec = g.get("extrude")
        if p["dim"] == 3 and isinstance(ext_rec, dict) and ext_rec.get("on"):
            if not messagebox.askyesno(
                    tr("Import"), tr("Imported parts cannot be extruded. Switch off 'Extrude a "
                                     "2D profile' and remove its 2D shapes?"),
                    parent=self.app.root):
                return
            ext_rec["on"] = False
            g["features"] = [f for f in g.get("features", []) if f.get("kind") in P.SHAPES_3D]
            if m.get("method") == "swept":
                m["method"] = "free"
        if ext == ".stl" and g.get("features"):
            if not messagebox.askyesno(
                    tr("Import"), tr("An STL surface must be the only item in the geometry. "
                                     "Replace the current shapes?"), parent=self.app.root):
                return
            g["features"] = []
        first = not g.get("features")
        feature = _import_options(self.app, path, first)
        if not feature:
            return
        g.setdefault("features", []).append(feature)
        box = feature["params"]["bbox"]
        lo, hi = box[:3], box[3:]
        spans = [h - l for l, h in zip(lo, hi)]
        u = units()
        span = " x ".join(format(u.from_si(s, "length"), ".4g") for s in spans) + " " + u.unit(
            "length")
        self.app.log(tr("Imported {file}: {info}; size {span}.").format(
            file=name, info=feature["params"].get("info", ""), span=span), "ok")
        choices = P.element_choices(p["analysis"], p["dim"], "build", m.get("method", "free"))
        if not choices:
            self.app.log(tr("No element type suits a {d}D {analysis} analysis of imported "
                            "geometry; the element stays {element}.").format(
                d=p["dim"], analysis=tr(ANALYSIS_LABEL.get(p["analysis"], p["analysis"])),
                element=m.get("element")), "err")
        elif m.get("element") not in choices:
            m["element"] = choices[0]
        size = max(spans)
        if len(g["features"]) == 1 and size > 0:
            m["size"] = float(format(size / 25, ".2g"))
        self.app.changed()
        self.app.mesher.generate(then=lambda: self.app.show_step("geometry", save=False))

    # -- face naming ----------------------------------------------------------------------------

    def name_faces(self):
        """Open the face dialog on a mesh with numbered faces (meshing first
        when needed)."""
        from qorvane.geostore import separate_faces
        g = self.app.document.project["geometry"]
        if g.get("source") != "build":
            messagebox.showinfo(tr("Name faces"),
                                tr("Naming faces works for built or imported geometry."),
                                parent=self.app.root)
            return
        current = self.app.mesh is not None and self.app.mesh_key == self.app.document.mesh_key()
        numbered = current and any(n.startswith("face_") for n in self.app.mesh.sets)
        if numbered:
            _face_dialog(self.app)
            return
        if not separate_faces(g):
            g["separate_faces"] = True
            self.app.log(tr("Unnamed faces now get one set each (face_1, face_2, ...)."))
            self.app.changed()
        elif current:
            messagebox.showinfo(tr("Name faces"), tr("Every face of the mesh already has a name."),
                                parent=self.app.root)
            return

        def then():
            self.app.show_step("geometry", save=False)
            _face_dialog(self.app)

        self.app.mesher.generate(then=then)

    def apply_face_names(self):
        """Rename the sets of the current mesh after the project's face names,
        without meshing again."""
        from qorvane.gui import runner
        if self.app.mesh is None or not self.app.mesh_spec or "base" not in self.app.mesh_spec:
            return
        if self.app.mesh_key != self.app.document.mesh_key():
            return
        try:
            spec, mesh = runner.apply_face_names(self.app.mesh_spec, self.app.document.project)
        except (OSError, ValueError) as e:
            messagebox.showerror(tr("Name faces"), str(e), parent=self.app.root)
            return
        if mesh is not None:
            self.app.mesh, self.app.mesh_spec = mesh, spec
            self.app.log(tr("Boundary names: {sets}.").format(
                sets=", ".join(n for n in mesh.sets if n != "domain")))
        self.app.draw_rail()

    # -- geometry files -------------------------------------------------------------------------

    def open_geometry(self, path=None):
        """Read a geometry file (.qvgeo) into the project and mesh it."""
        from tkinter import filedialog

        from qorvane.geostore import GeometryFileError, load_qvgeo
        from qorvane.gui import project as P
        if self.app.busy():
            return
        if path is None:
            path = filedialog.askopenfilename(
                parent=self.app.root, title=tr("Open geometry"),
                filetypes=[(tr("Qorvane geometry"), "*.qvgeo"), (tr("All files"), "*.*")],
                **self.app._dialog_dir())
            if not path:
                return
        try:
            spec, dim = load_qvgeo(path)
        except (OSError, ValueError, KeyError, MemoryError) as e:
            # a damaged file's error says "Could not open" itself: the box shows its reason
            reason = e.reason if isinstance(e, GeometryFileError) else e
            messagebox.showerror(tr("Open geometry"), tr("Could not open {file}:\n\n{e}").format(
                file=os.path.basename(path), e=reason), parent=self.app.root)
            return
        if self.app.panel is not None:
            self.app.panel.save()
        if dim != self.app.document.project["dim"]:
            if not messagebox.askyesno(
                    tr("Open geometry"),
                    tr("This is a {d}D geometry. Switch the project to {d}D? (This clears the "
                       "loads and supports.)").format(d=dim), parent=self.app.root):
                return
            self.app.set_analysis(self.app.document.project["analysis"], dim, ask=False)
        g = self.app.document.project["geometry"]
        for k in ("features", "names", "auto_names", "separate_faces", "extrude"):
            if k in spec:
                g[k] = spec[k]
        g["source"] = "build"
        choices = P.method_choices(self.app.document.project)
        m = self.app.document.project["mesh"]
        if choices and m.get("method", "free") not in choices:
            m["method"] = choices[0]
        self.app.log(tr("Opened the geometry {path}.").format(path=path), "ok")
        self.app.changed()
        self.app.mesher.generate(then=lambda: self.app.show_step("geometry", save=False))

    def save_geometry(self):
        """Write the project's built geometry as a geometry file, imported
        files embedded."""
        from tkinter import filedialog

        from qorvane.geostore import save_qvgeo
        if self.app.panel is not None:
            self.app.panel.save()
        g = self.app.document.project["geometry"]
        if g.get("source") != "build" or not g.get("features"):
            messagebox.showinfo(tr("Save geometry"),
                                tr("Build or import a geometry first (Geometry step, 'Build "
                                   "from shapes')."), parent=self.app.root)
            return
        name = "".join(c if c.isalnum() or c in "-_" else "_"
                       for c in str(self.app.document.project.get("name") or "")) or "geometry"
        path = filedialog.asksaveasfilename(
            parent=self.app.root, title=tr("Save geometry"), defaultextension=".qvgeo",
            initialfile=name + ".qvgeo", filetypes=[(tr("Qorvane geometry"), "*.qvgeo")],
            **self.app._dialog_dir())
        if not path:
            return
        try:
            # Written beside the target and renamed over it: a failure leaves
            # the old file whole.
            save_qvgeo(path, g, self.app.document.project["dim"])
        except (OSError, ValueError) as e:
            # a full disk, or a part the importer does not read (never embedded)
            messagebox.showerror(tr("Save geometry"), tr("Could not save:\n{e}").format(e=e),
                                 parent=self.app.root)
            return
        self.app.log(tr("Geometry saved to {path} (imported files are embedded).")
                     .format(path=path),
                 "ok")
