"""Geometry files of the main window: CAD and STL import, geometry files
(.qvgeo) and the names of the faces of built or imported parts.

``GeometryFiles`` imports a STEP, IGES, BREP or STL part into the project as
one import feature (settling the dimension with the user and adapting the
mesh settings), opens and saves geometry files, and names the faces of a
built or imported part: on a mesh with numbered faces, or by renaming the
sets of the mesh in memory without meshing again. A CAD file is first probed
(solids or faces only) by a Gmsh run in a worker thread, under Gmsh's time
limit, while the window goes on; Stop kills that run. The files an example
imports are probed the same way before it is built (``probe_then``). Its own
state is that probe's stop request (``probing``); the project and the mesh are
the session's (``app.session``), meshing the mesher's (``app.mesher``), the
dialogs' start folder the document's.
"""

import copy
import os
import threading
from tkinter import messagebox

from qorvane.gui import project as P
from qorvane.gui import _meshbuild
from qorvane.gui._background import run_or_wait
from qorvane.gui._filenames import file_stem, fit_file_name, open_types
from qorvane.gui._settingswriter import write_settings
from qorvane.gui.i18n import N_, tr
from qorvane.gui.panels import IMPORT_TYPES, FaceDialog, ImportDialog, LocalDialog, MeshLineage
from qorvane.gui.project import ANALYSIS_LABEL
from qorvane.gui.widgets import units
from qorvane import geometry
from qorvane.geometry import part_dimension
from qorvane.geostore import (GeometryFileError, left_out_note, load_qvgeo, save_qvgeo,
                              separate_faces, summary_shown)


def shown_info(info):
    """The summary ``info`` of an import feature in the window's language."""
    return summary_shown(info, tr)


def _import_types():
    return IMPORT_TYPES


def _import_options(app, path, first, dim=None):
    """The import feature chosen in the import dialog for a project of ``dim`` D
    (None when cancelled)."""
    return ImportDialog(app, path, first=first, dim=dim).result


def _face_dialog(app):
    FaceDialog(app)


class GeometryFiles:
    """CAD import, geometry files and face names of the window ``app``."""

    def __init__(self, app):
        self.app = app
        self.probing = None
        # the project's face names the current mesh's faces carry (see session_changed)
        self._groups = None
        # (mesh, face names) of the last mesh renamed here
        self._named = (None, None)

    # -- geometry import -------------------------------------------------------------

    def import_dialog(self):
        """Ask for a CAD, STL or geometry file and import it."""
        from tkinter import filedialog
        if self.app.busy():
            return
        path = filedialog.askopenfilename(
            parent=self.app.root, title=tr("Import geometry"),
            filetypes=open_types([(tr(label), pattern) for label, pattern in _import_types()]),
            **self.app.document.dialog_dir())
        if not path:
            return
        self.app.settings["last_dir"] = os.path.dirname(os.path.abspath(path))
        write_settings(self.app.settings, self.app.hint)
        self.import_geometry(path)

    def import_geometry(self, path, wait=False):
        """Import the part in the file ``path`` as one import feature, settle
        the dimension with the user, adapt the mesh settings and mesh. The file
        is probed in a worker thread first (inside the call with ``wait``); a
        request while a probe runs is ignored."""
        if path.lower().endswith(".qvgeo"):
            self.open_geometry(path)
            return
        if self.probing is not None:
            return
        # the fields typed are a change of their own, marked, before the import's
        self.app.form_taken()
        name = os.path.basename(path)
        box = {}

        def work():
            try:
                box["solid"] = part_dimension(path) == 3
            except geometry.GmshStopped:
                raise
            except Exception as e:  # the probe's own message is the user's answer
                box["error"] = str(e) or type(e).__name__

        def done():
            if "error" in box:
                messagebox.showerror(tr("Import"), tr("Could not read {file}:\n\n{e}").format(
                    file=name, e=box["error"]), parent=self.app.root)
                return
            self._import_probed(path, box["solid"])

        self._probe(name, work, done, wait)

    def probe_then(self, paths, then, wait=False):
        """Probe the CAD files ``paths`` in a worker thread, as an import does, then call
        ``then()`` on the Tk thread unless Stop was pressed meanwhile: ``then`` reads
        them from the records the probes keep (see ``geometry.cad_info``) instead of
        waiting for Gmsh itself. A file the probe cannot read is left to ``then``, whose
        own reading says what is wrong."""
        def work():
            for path in paths:
                try:
                    geometry.cad_info(path)
                except (RuntimeError, ValueError, OSError):
                    continue

        self._probe(os.path.basename(paths[0]), work, then, wait)

    def _probe(self, name, work, done, wait):
        """Run ``work()`` in a worker thread under Gmsh's run control, with the watch
        pointer and "Reading <name> ..." in the status line, then ``done()`` on the Tk
        thread; a run that Stop ended says "Import stopped." instead (inside the call
        with ``wait``)."""
        stop = self.probing = threading.Event()
        stopped = []

        def run():
            try:
                with geometry.run_control(stop=stop.is_set):
                    work()
            except geometry.GmshStopped:
                stopped.append(True)

        def finish():
            self.probing = None
            self.app.root.configure(cursor="")
            self.app.solve_status = before
            self.app.sync_running()
            if stopped or stop.is_set():
                self.app.set_status(N_("Import stopped."))
                self.app.update_status()
                self.app.log(tr("Import stopped."))
                return
            done()

        before = self.app.solve_status
        self.app.root.configure(cursor="watch")
        self.app.set_status(N_("Reading {file} ..."), file=name)
        self.app.sync_running()
        run_or_wait(self.app.root, run, finish, wait)

    def stop_probe(self):
        """Stop the probe of a file being imported (nothing when none runs)."""
        if self.probing is not None:
            self.probing.set()

    def _import_probed(self, path, solid):
        """The import of ``path`` once its probe found solids (``solid``) or faces only.
        It works on a copy of the project, switched to the dimension the file needs
        when the user agrees: the study takes the copy (the switch with the imported
        part, one undo step) only once the import options are confirmed, so that a
        question answered No or the options cancelled leave it as it was."""
        p = self.app.document.project
        name = os.path.basename(path)
        ext = os.path.splitext(name)[1].lower()
        d = 3 if solid else 2
        switched = d != p["dim"]
        if switched:
            q = (tr("{file} contains solids, so it needs a {d}D project.") if solid else
                 tr("{file} contains flat faces only, so it needs a {d}D project."))
            q = (q.format(file=name, d=d) + " "
                 + tr("Switch to {d}D? (This clears the loads and supports.)").format(d=d))
            if not messagebox.askyesno(tr("Import"), q, parent=self.app.root):
                return
            p = self.app.switched_project(p["analysis"], d)
        else:
            p = copy.deepcopy(p)
        g = p["geometry"]
        before = P.auto_mesh_size(g, int(p["dim"])) if g.get("source") == "build" else None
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
        feature = _import_options(self.app, path, first, dim=p["dim"])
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
            file=name, info=shown_info(feature["params"].get("info", "")), span=span), "ok")
        note = left_out_note(feature["params"], tr)
        if note:
            self.app.log(tr("{file}: {note}").format(file=name, note=note), "warn")
        choices = P.element_choices(p["analysis"], p["dim"], "build", m.get("method", "free"))
        if not choices:
            self.app.log(tr("No element type suits a {d}D {analysis} analysis of imported "
                            "geometry; the element stays {element}.").format(
                d=p["dim"], analysis=tr(ANALYSIS_LABEL.get(p["analysis"], p["analysis"])),
                element=m.get("element")), "err")
        elif m.get("element") not in choices:
            m["element"] = choices[0]
        P.follow_mesh_size(p, before)
        if switched:
            self.app.session.change_analysis(p)
        else:
            study = self.app.document.project
            study["geometry"], study["mesh"] = p["geometry"], p["mesh"]
        self.app.changed()
        self._form_anew()
        self.app.mesher.generate(then=self._meshed)

    def _meshed(self):
        """The mesh of a part imported or a geometry file opened is ready: the Geometry step
        shown with it, unless a feature or sketch is being edited in the Design workspace
        meanwhile (`Workspaces.editing`)."""
        if self.app.workspaces.editing():
            self.app.update_status()
            return
        self.app.show_step("geometry", save=False)

    def _form_anew(self):
        """Show the step anew from the project changed under its form (the Design
        workspace kept): the mesh made next saves the form first, which would put its
        old values back (faces not separated, an extrusion switched off)."""
        self.app.workspaces.show_step_anew(self.app.step)

    # -- face naming ----------------------------------------------------------------------------

    def name_faces(self):
        """Open the face dialog on a mesh with numbered faces (meshing first
        when needed). The step's fields are taken in first (the menu's command leaves a
        number being typed in its field): the mesh is judged current by the project as
        the form shows it, and one made for the dialog is made as Generate mesh makes it
        (a refused text holds it back). A mesh needed while a mesh is made or the solver
        runs is refused in the busy box."""
        self.app.save_panel()
        self.app.document.remember()
        g = self.app.document.project["geometry"]
        if g.get("source") != "build":
            messagebox.showinfo(tr("Name faces"),
                                tr("Naming faces works for built or imported geometry."),
                                parent=self.app.root)
            return
        session = self.app.session
        current = session.mesh is not None and not session.mesh_stale()
        numbered = current and any(n.startswith("face_") for n in session.mesh.sets)
        if numbered:
            _face_dialog(self.app)
            return
        if not separate_faces(g):
            # the mesh asked for below waits for a refused text, which the form shown anew
            # would drop: asked about before the choice is made
            document = self.app.document
            if self.app.busy() or not (document.leave_editing()
                                       and document.fields_taken(tr("Mesh"))):
                return
            g["separate_faces"] = True
            self.app.log(tr("Unnamed faces now get one set each (face_1, face_2, ...)."))
            self.app.changed()
            self._form_anew()
        elif current:
            messagebox.showinfo(tr("Name faces"), tr("Every face of the mesh already has a name."),
                                parent=self.app.root)
            return
        elif self.app.busy():
            # the mesh with numbered faces waits for the run going, as the mesh command does
            return

        def then():
            # a feature or sketch begun in the Design workspace while the mesh was made
            # stays open
            self.app.workspaces.show_step_anew("geometry")
            _face_dialog(self.app)

        self.app.mesher.request(then=then)

    def session_changed(self, change):
        """Face names changed by anything but the dialogs that apply them (an undo or a redo,
        a Python line) rename the current mesh's faces too: the mesh does not depend on them,
        so nothing else would, and its boundaries would go on to differ from the project's.
        A rename that waits (the mesh is out of date) is made once the mesh fits again."""
        if change in ("project", "edit"):
            self.follow_face_names()
        else:
            self._groups = self._face_groups()
            if self._named[0] is not self.app.session.mesh:
                self._named = (None, None)

    def mesh_made(self, groups):
        """A mesh made from the project with the face names ``groups`` is the current one:
        names given while it was made (Name faces stays usable) rename its faces."""
        self._groups = groups
        self.follow_face_names()

    def _face_groups(self):
        """The project's names given by face numbers, or None for a record a Python line
        damaged (its run says so)."""
        try:
            return _meshbuild.face_groups(self.app.session.project["geometry"])
        except Exception:  # noqa: BLE001 - whatever the record holds
            return None

    def follow_face_names(self):
        """Rename the current mesh's faces when the project's face names differ from those
        its faces carry."""
        groups = self._face_groups()
        if groups is None or groups == self._groups:
            return
        if self._groups is None:
            self._groups = groups
            return
        self.apply_face_names()

    def apply_face_names(self):
        """Rename the sets of the current mesh after the project's face names,
        without meshing again."""
        session = self.app.session
        groups = self._face_groups()
        if session.mesh is None or not session.mesh_spec or "base" not in session.mesh_spec:
            self._groups = groups
            return
        if session.mesh_stale():
            # its faces keep their names until it fits the project again
            return
        if self._named[0] is session.mesh and self._named[1] == groups:
            # renamed so already (the change's notice came first)
            self._groups = groups
            return
        try:
            spec, mesh = _meshbuild.apply_face_names(session.mesh_spec, session.project)
        except (OSError, ValueError) as e:
            # said once for these names, not again at each edit after
            self._groups = groups
            messagebox.showerror(tr("Name faces"), str(e), parent=self.app.root)
            return
        self._groups = groups
        if mesh is not None:
            # the same mesh by other names: the faces a dialog listed keep their numbers
            old = session.mesh
            mesh.renamed_from = getattr(old, "renamed_from", None) or MeshLineage()
            old.renamed_from = mesh.renamed_from
            session.set_mesh(mesh, spec, session.mesh_key)
            self._named = (mesh, groups)
            for w in self.app.root.winfo_children():
                if isinstance(w, (FaceDialog, LocalDialog)) and w._mesh is old:
                    w.follow(mesh)
            self.app.log(tr("Boundary names: {sets}.").format(
                sets=", ".join(n for n in mesh.sets if n != "domain")))

    # -- geometry files -------------------------------------------------------------------------

    def open_geometry(self, path=None):
        """Read a geometry file (.qvgeo) into the project and mesh it."""
        from tkinter import filedialog

        if self.app.busy():
            return
        if path is None:
            path = filedialog.askopenfilename(
                parent=self.app.root, title=tr("Open geometry"),
                filetypes=open_types([(tr("Qorvane geometry"), "*.qvgeo"),
                                      (tr("All files"), "*.*")]),
                **self.app.document.dialog_dir())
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
        # the fields typed are a change of their own, marked, before the geometry's (an
        # undo of the geometry keeps them)
        self.app.form_taken()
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
        self._form_anew()
        self.app.mesher.generate(then=self._meshed)

    def save_geometry(self):
        """Write the project's built geometry as a geometry file, imported
        files embedded."""
        from tkinter import filedialog

        # the file holds, and is named after, the project the fields show (the menu and
        # the button leave the keyboard in the field): what they wrote is a change the
        # title shows and undo takes back, as after any export
        self.app.form_taken()
        g = self.app.document.project["geometry"]
        if g.get("source") != "build" or not g.get("features"):
            messagebox.showinfo(tr("Save geometry"),
                                tr("Build or import a geometry first (Geometry step, 'Build "
                                   "from shapes')."), parent=self.app.root)
            return
        name = fit_file_name("".join(c if c.isalnum() or c in "-_" else "_"
                                     for c in file_stem(self.app.document.project)),
                             "geometry")
        path = filedialog.asksaveasfilename(
            parent=self.app.root, title=tr("Save geometry"), defaultextension=".qvgeo",
            initialfile=name + ".qvgeo", filetypes=[(tr("Qorvane geometry"), "*.qvgeo")],
            **self.app.document.dialog_dir())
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
