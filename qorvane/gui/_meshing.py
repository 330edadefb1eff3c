"""Mesh actions of the main window: generate, quality, export.

``Mesher`` makes the window's mesh from the project in a worker thread and
says how good it is. Its own state is whether a run is going (``running``)
and that run's stop request; the mesh itself, its ``mesh_spec``, change key and quality report are the
session's (``app.session``), which solver runs and panels read. The worker
meshes a deep copy of the project and writes only its result box; the main
thread polls it every 100 ms and gives the mesh to the session once the
thread ends. The worker also measures the new mesh's quality and builds the
boundary the view draws, so that taking the mesh in is light for the Tk
thread. While Gmsh meshes, the status line shows the stage its output
names; Stop (:meth:`Mesher.stop`) kills the Gmsh run, or ends the steps after
it between two blocks of cells, and keeps the former mesh.
"""

import copy
import os
import re
import threading
import time
from tkinter import messagebox

from qorvane.gui import project as P
from qorvane.gui import _meshbuild, runner
from qorvane.gui._background import background
from qorvane.gui._filenames import file_stem, fit_file_name
from qorvane.gui.i18n import N_, tr
from qorvane import geometry
from qorvane import hostreport, quality
from qorvane.model import copy_msh22
from qorvane.gui import glstage

#: Gmsh's output lines that start a stage, and the status line of that stage.
_STAGES = ((re.compile(r"Info\s*:\s*Meshing 1D"), N_("Meshing: edges ...")),
           (re.compile(r"Info\s*:\s*Meshing 2D"), N_("Meshing: faces ...")),
           (re.compile(r"Info\s*:\s*Meshing 3D"), N_("Meshing: volumes ...")),
           (re.compile(r"Info\s*:\s*Optimi[sz]ing"), N_("Meshing: improving the cells ...")),
           (re.compile(r"Info\s*:\s*Writing '"), N_("Meshing: writing the mesh ...")))


def stage_of(line):
    """The status text of the Gmsh stage that the output ``line`` starts, or None."""
    for pattern, text in _STAGES:
        if pattern.match(line):
            return text
    return None


_QUALITY_VIEW = (("cmap", "RdYlGn"), ("style", "contours"), ("range", "manual"),
                 ("vmin", 0.0), ("vmax", 1.0), ("reverse", False))


def _boundary_list(names, most=12):
    """The facet set names other than "domain", the first ``most`` of them
    and " and {n} more" for the rest."""
    names = [n for n in names if n != "domain"]
    text = ", ".join(names[:most])
    if len(names) > most:
        text += tr(" and {n} more").format(n=len(names) - most)
    return text


def _safe_name(name, empty):
    """``name`` with every character but letters, digits, "-" and "_" made
    "_", cut to fit a file name; ``empty`` when nothing is left."""
    text = "".join(c if c.isalnum() or c in "-_" else "_" for c in str(name or ""))
    return fit_file_name(text, empty)


def _prepare(mesh):
    """The end-of-mesh work that needs no Tk, done on the meshing worker: the quality
    report of ``mesh`` (None when it cannot be measured; the Tk thread then measures it
    again and reports why) and, of a 3D mesh, the boundary the view draws (kept with
    the mesh)."""
    try:
        report = quality.report(mesh)
    except geometry.GmshStopped:
        raise
    except Exception:  # noqa: BLE001 - measured again, and reported, on the Tk thread
        report = None
    try:
        if mesh.dim == 3:
            glstage.warm_mesh_skin(mesh)
    except geometry.GmshStopped:
        raise
    except Exception:  # noqa: BLE001 - the view builds them itself and reports a failure
        pass
    return report


def _background(fn):
    """Run ``fn`` in the window's daemon worker thread and return the thread."""
    return background(fn)


class Mesher:
    """The mesh actions of the window ``app``."""

    def __init__(self, app):
        self.app = app
        self.running = False
        self._stop = None
        # the thread of the meshing going (see ``end``)
        self._worker = None

    # -- background meshing ------------------------------------------------------------------

    def request(self, then=None):
        """Mesh the project as the user asks for it (Ctrl+M, a Generate mesh button, the
        mesh a local control is picked on): a feature or sketch being edited in the
        Design workspace is in no design until its OK and is asked about, and a field
        showing a refused text holds the mesh back, as a solve asks
        (`Document.leave_editing`, `Document.fields_taken`). ``then`` as for
        :meth:`generate`."""
        if self.running or self.app.geometry_files.probing is not None:
            return
        document = self.app.document
        if document.leave_editing() and document.fields_taken(tr("Mesh")):
            self.generate(then=then)

    def generate(self, then=None, wait=False):
        """Mesh the project in a worker thread ("Generating the mesh ...").

        The worker meshes a deep copy of the project and writes only its
        result box; the main thread polls the worker every 100 ms and takes
        the result once the thread has ended. ``then`` runs on the main thread
        once the mesh is ready (in place of showing a step); with ``wait`` the
        whole run happens inside the call. A request while a run is going, or while
        a file to be opened or imported is read, is ignored."""
        if self.running or self.app.geometry_files.probing is not None:
            return
        if self.app.panel is not None:
            self.app.panel.save()
            self.app.document.remember()
        problems = [m for step, m in P.check_steps(self.app.document.project)
                    if step == "geometry"]
        if problems:
            messagebox.showwarning(tr("Mesh"), "\n".join(problems), parent=self.app.root)
            self.app.show_step("geometry")
            return
        p = copy.deepcopy(self.app.document.project)
        memory = self._memory_for(p)
        if memory is False:
            # the settings saved above are not those of the mesh kept: say it now
            self.app.update_status()
            return
        key = self.app.session.project_mesh_key()
        try:
            named = _meshbuild.face_groups(p["geometry"])
        except Exception:  # noqa: BLE001 - whatever the record holds; the mesh says so
            named = None
        self.running = True
        stop = self._stop = threading.Event()
        self.app.set_status(N_("Meshing ..."))
        self.app.sync_running()
        self.app.root.configure(cursor="watch")
        self.app.log(tr("Generating the mesh ..."))
        box = {}

        def on_line(line):
            stage = stage_of(line)
            if stage is not None:
                box["stage"] = stage

        def work():
            try:
                folder = os.path.join(self.app.work, "mesh_%d" % time.time_ns())
                extra = {} if memory is None else {"memory": memory}
                with geometry.run_control(stop=stop.is_set, on_line=on_line):
                    box["mesh"], box["spec"] = runner.build_mesh(p, folder, **extra)
                    # the measure and the view's boundary of a large mesh take seconds:
                    # they leave off between blocks of cells once stopped
                    box["quality"] = _prepare(box["mesh"])
            except geometry.GmshStopped:
                box.clear()
                box["stopped"] = True
            except Exception as e:  # reported on the main thread
                box.clear()
                box["error"] = str(e) or type(e).__name__
            if stop.is_set():
                # a stop after Gmsh's last run: the new mesh is not taken either
                box.clear()
                box["stopped"] = True

        def finish():
            self.running = False
            self._stop = None
            self.app.root.configure(cursor="")
            self.app.sync_running()
            if "stopped" in box:
                self.app.set_status(N_("Meshing stopped; the former mesh is kept."))
                self.app.log(tr("Meshing stopped; the former mesh is kept."))
                self.app.update_status()
                return
            if "error" in box:
                error = box["error"]
                local = (self.app.document.project.get("mesh") or {}).get("local")
                if "recover" in error.lower() and local:
                    error += "\n\n" + tr(
                        "Local sizes or edge divisions very different from the sizes around them "
                        "can leave a surface that cannot be filled with cells; try a gentler "
                        "change or a larger growth distance.")
                self.app.set_status(N_("Meshing failed."))
                self.app.log(tr("Meshing failed: {e}").format(e=error), "err")
                messagebox.showerror(tr("Mesh"), tr("Meshing failed:") + "\n\n" + error,
                                     parent=self.app.root)
                self.app.update_status()
                return
            session = self.app.session
            session.set_mesh(box["mesh"], box["spec"], key, quality=box.get("quality"))
            # faces named while it was made get their names now
            self.app.geometry_files.mesh_made(named)
            self.app.set_status(N_("Mesh ready."))
            m = session.mesh
            self.app.log(tr("Mesh: {cells} cells, {nodes} nodes ({element}); boundaries {sets}.")
                     .format(cells=m.n_cells, nodes=m.n_nodes, element=m.element,
                             sets=_boundary_list(m.facet_set_names)), "ok")
            node_sets = list(getattr(m, "node_set_names", None) or [])
            if node_sets:
                self.app.log(tr("Selectable for local mesh controls and loads: {e} edges and {p} "
                            "points.").format(
                    e=sum(1 for n in node_sets if n.startswith("edge_")),
                    p=sum(1 for n in node_sets if n.startswith("point_"))))
            spec = session.mesh_spec or {}
            warned = set(spec.get("warnings") or ())
            for note in spec.get("notes") or []:
                # a feature the part was built without is a warning, as a script gives it
                self.app.log(tr("Warning: ") + note if note in warned else tr("Note: ") + note,
                             "warn" if note in warned else None)
            try:
                self.app.log(self.quality_text(short=True))
            except Exception as e:  # the mesh stays; only its measure failed
                self.app.log(tr("Could not measure the mesh quality: {e}").format(e=e), "err")
            # the window stayed usable while the mesh was made: what was typed meanwhile
            # is taken in before the step is built anew, a refused text with its word
            self.app.form_taken(every=True)
            if then is not None:
                then()
            elif self.app.step == "geometry":
                # a mesh made from the Design or Drawing workspace leaves it as it was
                self.app.workspaces.show_step_anew("geometry")
            else:
                self.app.show_step(self.app.step if self.app.step in ("mesh", "loads")
                                   else "mesh", save=False)

        if wait:
            work()
            finish()
            return
        worker = self._worker = _background(work)

        shown = [None]

        def poll():
            if worker.is_alive():
                stage = box.get("stage")
                if stage is not None and stage != shown[0] and not stop.is_set():
                    shown[0] = stage
                    self.app.set_status(stage)
                    self.app.update_status()
                self.app.root.after(100, poll)
            else:
                finish()

        self.app.root.after(100, poll)

    def stop(self):
        """Stop the meshing that is going: its Gmsh run is killed, the former
        mesh stays. Nothing happens when no meshing is going."""
        if self.running and self._stop is not None and not self._stop.is_set():
            self._stop.set()
            self.app.set_status(N_("Stopping the meshing ..."))
            self.app.update_status()

    def end(self, seconds=10.0):
        """Stop the meshing that is going as the window closes, and wait up to
        ``seconds`` for its worker to kill its Gmsh run: Gmsh runs in a session of its
        own and would go on after the window's process has ended."""
        stop, worker = self._stop, self._worker
        if not self.running or stop is None:
            return
        stop.set()
        if worker is not None:
            worker.join(seconds)

    def _memory_for(self, p):
        """The memory the mesh of ``p`` may take: None (the computer's, the default), an
        unbounded amount when the user lets a mesh that needs more than the memory free go
        ahead, or False when the user declines it."""
        free = hostreport.available_ram()
        est = runner.mesh_estimate(p, limit=free)
        if est is None or free is None or est[1] <= free:
            return None
        cells, need = est
        if messagebox.askyesno(
                tr("Mesh"),
                tr("This mesh would have about {cells} cells and need about {need} of memory, "
                   "but {free} is free: meshing may fail or make the computer very slow. Mesh "
                   "anyway?").format(cells="%.3g" % cells, need=_meshbuild.memory_text(need),
                                     free=_meshbuild.memory_text(free)),
                icon="warning", parent=self.app.root):
            return float("inf")
        self.app.log(tr("Meshing not started: the mesh would need more memory than is free."))
        self.app.set_status(N_("Meshing not started: the mesh would need more memory than is "
                               "free."))
        return False

    # -- mesh quality and mesh export ------------------------------------------------------

    def quality_text(self, short=False):
        """The quality report in words: one line for the log (``short``), or
        the line with one piece of advice for the Mesh step."""
        q = self.app.session.quality()
        if not q:
            return tr("No mesh yet.")
        text = tr("Element quality (1 = ideal): minimum {qmin:.3f}, mean {qmean:.3f}; "
                  "{poor} cells below 0.2, {inv} inverted; largest aspect ratio {ar:.3g}.").format(
            qmin=q["min_quality"], qmean=q["mean_quality"], poor=int(q["poor_cells"]),
            inv=int(q["inverted_cells"]), ar=q["max_aspect_ratio"])
        if short:
            return tr("Mesh quality: ") + text
        if q["inverted_cells"]:
            text += "\n" + tr("Inverted cells make the results wrong: change the size, method "
                              "or element type.")
        elif q["poor_cells"]:
            text += "\n" + tr("Poor cells lower the accuracy near them: refine there or try "
                              "another algorithm.")
        return text

    def with_view(self, temp, fn):
        """Call ``fn`` with the view settings of ``temp`` in force, then put
        the former values back (keys that were absent are removed again),
        also when ``fn`` fails. Nothing is saved."""
        view = self.app.settings.setdefault("view", {})
        missing = object()
        old = [(k, view.get(k, missing)) for k in temp]
        view.update(temp)
        try:
            fn()
        finally:
            for k, v in old:
                if v is missing:
                    view.pop(k, None)
                else:
                    view[k] = v

    def show(self):
        """Colour the mesh by the quality of its cells on a fixed 0 to 1 scale."""
        # the status line says whether the mesh shown fits the project the fields show (the
        # button leaves the keyboard in the field being typed into)
        self.app.form_taken()
        m = self.app.session.mesh
        if m is None:
            messagebox.showinfo(tr("Mesh quality"), tr("Generate the mesh first."),
                                parent=self.app.root)
            return
        q = quality.cell_quality(m)
        title = tr("Element quality (1 = ideal)") + (tr(", outer cells") if m.dim == 3 else "")
        self.with_view(dict(_QUALITY_VIEW), lambda: self.app.viewer.result(
            m, q, title, edges=True, label=tr("quality")))

    def export(self, wait=False):
        """Save the mesh as Gmsh MSH 2.2 (a copy of its file) or as VTK with
        the quality of every cell, in the background (see ``Exports``)."""
        # the file is named after the project the fields show (the menu and the button
        # leave the keyboard in the field being typed into)
        self.app.form_taken()
        mesh, spec = self.app.session.mesh, self.app.session.mesh_spec
        if mesh is None:
            messagebox.showinfo(tr("Export mesh"), tr("Generate the mesh first."),
                                parent=self.app.root)
            return
        from tkinter import filedialog
        types = [(tr("VTK for ParaView"), "*.vtk")]
        if (spec or {}).get("kind") == "file":
            types.insert(0, (tr("Gmsh mesh (MSH 2.2)"), "*.msh"))
        base = _safe_name(file_stem(self.app.document.project), "mesh")
        path = filedialog.asksaveasfilename(parent=self.app.root, title=tr("Export mesh"),
                                            initialfile=base + types[0][1][1:], filetypes=types,
                                            **self.app.document.dialog_dir())
        if not path:
            return
        if path.lower().endswith(".msh"):
            source = (spec or {}).get("path")
            if not source:
                messagebox.showerror(tr("Export mesh"), tr("Could not export:\n{e}").format(
                    e=tr("This mesh has no mesh file to copy: export it as VTK.")),
                    parent=self.app.root)
                return

            def write():
                copy_msh22(source, path)
        else:
            cells = quality.cell_quality(mesh)

            def write():
                mesh.write_vtk(path, cell_data={"quality": cells})
        self.app.exports.start(tr("Export mesh"), path, write,
                               tr("Mesh written to {path}.").format(path=path), wait=wait)
