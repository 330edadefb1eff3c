"""Results of the main window: field choice, drawing, animation, and image,
VTK and CSV export.

``Results`` shows the window's result record (``app.result`` on
``app.result_mesh``, with the view choices ``app.view_state``, all kept by
the session) and owns the one state of its own, the animation in play
(``anim``: kind, frame number, pending timer, and what every frame shares),
which a new study, result or project state ends. Frames are drawn by timers
of the Tk loop; a frame that fails ends the animation and is logged.
"""

import math
import time
import warnings
import tkinter as tk
from tkinter import messagebox

from qorvane.gui.i18n import N_, tr
from qorvane.gui import runner
from qorvane.gui.panels import ResultsPanel
from qorvane.gui.widgets import units
from qorvane import _atomic
from qorvane.plot import deformed_points
from qorvane.study import _vtk_fields
from qorvane.gui.viewer import principal_directions
from qorvane.units import number_of

#: Fields that the load-growth animation shows as solved in every frame rather than grown
#: with the load, being no multiple of it: the fatigue estimates of the load cycle, the
#: plastic and creep strains (none until the stress reaches yield; a creep strain grows with
#: a power of the stress), and the contact pressures (none until a gap closes, then growing
#: with the area that touches).
HELD_IN_PLAY = ("fatigue_life", "fatigue_damage", "fatigue_safety", "eq_plastic_strain",
                "eq_creep_strain", "contact_pressure", "contact_shear")


def _is_results_panel(panel):
    return isinstance(panel, ResultsPanel)


class Results:
    """Result display and export of the window ``app``."""

    def __init__(self, app):
        self.app = app
        self.anim = None

    def session_changed(self, change):
        """A new study, result or project state ends the animation."""
        if change in ("load", "project", "result"):
            self.stop_animation(redraw=False)

    # -- fields and the picture ------------------------------------------------------

    def deform_scale(self, disp):
        """The deformation scale for displacement ``disp`` (0.0 for none or
        when the deformed shape is off): the view state's number, or "auto"
        so that the largest component is a tenth of the model's largest
        extent. A text that is not a finite number counts as "auto"."""
        import numpy as np
        vs = self.app.view_state
        if not vs.get("deform", True) or disp is None:
            return 0.0
        text = str(vs.get("scale", "auto")).strip()
        if text != "auto":
            try:
                value = number_of(text)
            except ValueError:
                value = None
            if value is not None and math.isfinite(value):
                return value
        lo, hi = self.app.result_mesh.bounds
        extent = float(np.max(np.asarray(hi, dtype=float) - np.asarray(lo, dtype=float)))
        d = np.asarray(disp, dtype=float)
        big = float(np.max(np.abs(d))) if d.size else 0.0
        scale = 0.1 * extent / big if big > 0 else 0.0
        # a displacement below the normal doubles (1e-320 m) has no scale to show it by
        return scale if math.isfinite(scale) else 0.0

    def field_label(self, k):
        """Display name of field ``k`` of the result, with its unit."""
        f = self.app.result["fields"][k]
        name = tr(f["label"]).format(**(f.get("args") or {}))
        unit = units().unit(f["kind"]) if f.get("kind") else ""
        return name + " (" + unit + ")" if unit else name

    def current_field(self):
        """Key of the field shown (None without a result or for mode shapes)."""
        r = self.app.result
        if r is None or r.get("modes"):
            return None
        k = self.app.view_state.get("field")
        return k if k in r["fields"] else r["default"]

    def current_unit(self):
        """Display unit of the shown field's kind ("" when it has none)."""
        k = self.current_field()
        if k is None:
            return ""
        kind = self.app.result["fields"][k].get("kind") or ""
        return units().unit(kind) if kind else ""

    def vector_choices(self):
        """What arrows can show for the result: "auto" first, or []."""
        r = self.app.result
        if r is None:
            return []
        found = []
        if r.get("modes") or r.get("displacement") is not None:
            found.append("displacement")
        if r.get("velocity") is not None:
            found.append("velocity")
        if r.get("stress") is not None and not r.get("modes"):
            found.append("principal")
        return ["auto"] + found if found else []

    def vectors(self, mesh, field, disp, scale):
        """The ``ArrowSet`` of the arrow choice for this picture, or None."""
        import numpy as np

        r, u = self.app.result, units()
        avail = self.vector_choices()[1:]
        if not avail:
            return None
        want = (self.app.settings.get("view") or {}).get("vectors", "auto")
        if want not in avail:
            if "velocity" in avail:
                want = "velocity"
            elif (field is not None and r["fields"][field].get("kind") == "stress"
                  and "principal" in avail):
                want = "principal"
            else:
                want = avail[0]
        if want == "velocity":
            return {"points": r["centres"], "vectors": u.from_si(np.asarray(r["velocity"]),
                                                                 "velocity"),
                    "label": tr("Velocity") + " (" + u.unit("velocity") + ")", "kind": "vector"}
        points = mesh.nodes if disp is None else deformed_points(mesh, disp, scale)
        if want == "principal":
            s1, d1, s3, d3 = principal_directions(r["stress"], mesh.dim)
            return {"points": points, "label": tr("Principal stress directions"),
                    "kind": "principal",
                    "principal": (u.from_si(s1, "stress"), d1, u.from_si(s3, "stress"), d3)}
        vec = disp if disp is not None else r.get("displacement")
        if vec is None:
            return None
        return {"points": points,
                "vectors": u.from_si(np.asarray(vec, dtype=float), "displacement"),
                "label": tr("Displacement") + " (" + u.unit("displacement") + ")",
                "kind": "vector"}

    def draw(self):
        """Draw the current result in the view: the mode shape, the section,
        or the field on the deformed mesh with optional arrows."""
        import numpy as np

        r, mesh, v = self.app.result, self.app.result_mesh, self.app.viewer
        if r is None or mesh is None:
            note = self.app.document.no_results_note()
            v.message(tr("No results yet"), note or tr("Run the solver in the Solve step."))
            return
        vs = self.app.view_state
        edges = bool(vs.get("edges", False))
        style = (self.app.settings.get("view") or {}).get("style", "contours")
        arrows = style in ("arrows", "streamlines", "particles")
        modes = r.get("modes") or []
        if modes:
            mode = modes[min(int(vs.get("mode", 0)), len(modes) - 1)]
            shape = np.asarray(mode["shape"], dtype=float)
            scale = self.deform_scale(shape)
            vectors = ({"points": deformed_points(mesh, shape, scale), "vectors": shape,
                        "label": tr("relative amplitude"), "kind": "vector"} if arrows else None)
            v.result(mesh, np.linalg.norm(shape.reshape(len(shape), -1), axis=1), mode["label"],
                     displacement=shape, scale=scale, edges=edges,
                     label=tr("relative amplitude"), vectors=vectors)
            return
        name = self.current_field()
        f = r["fields"][name]
        kind = f.get("kind")
        values = (units().from_si(np.asarray(f["values"], dtype=float), kind) if kind
                  else f["values"])
        label = self.field_label(name)
        sec = vs.get("section") or {}
        if mesh.dim == 3 and sec.get("on"):
            # loaded on first use, not with the window (start-up time)
            from qorvane import section
            axis = sec.get("axis", "x")
            cut = section.cut(mesh, axis, float(sec.get("value") or 0.0))
            vec = r.get("velocity")
            if vec is None:
                vec = r.get("displacement")
            v.section(mesh, values, label, cut, axis=axis, flat=bool(sec.get("flat", False)),
                      vectors=vec if sec.get("arrows", True) else None, label=label)
            return
        disp = r.get("displacement")
        scale = self.deform_scale(disp)
        vectors = (self.vectors(mesh, name, disp if scale else None, scale) if arrows
                   else None)
        title = (tr("{name}, deformation x {scale:.3g}").format(name=label, scale=scale)
                 if scale else label)
        v.result(mesh, values, title, displacement=disp if scale else None, scale=scale,
                 edges=edges, vectors=vectors, label=label)

    # -- result export -----------------------------------------------------------------------

    def need_result(self):
        """True when there is a result; otherwise says so in a box."""
        if self.app.result is not None:
            return True
        messagebox.showinfo(tr("Results"), tr("There are no results yet. Solve the model first."),
                            parent=self.app.root)
        return False

    def typed_taken(self, draw=True):
        """Take in the field being typed into as leaving it does, before a ribbon button
        or key acts (they leave the keyboard in the field): the form stored, a refused
        text logged, and with ``draw`` the Results view drawn anew when a field had the
        keyboard and the choices the view shows (a deformation scale, a colour range)
        changed."""
        app = self.app
        try:
            typing = isinstance(app.root.focus_get(), (tk.Entry, tk.Spinbox))
        except (tk.TclError, KeyError):
            typing = False

        def shown():  # what the view draws: a choice never stored is drawn as its default
            state = {"deform": True, "scale": "auto", "edges": False, "mode": 0,
                     **app.view_state, "field": app.current_field()}
            return state, dict(app.settings.get("view") or {})
        before = shown()
        app.typed_taken()
        panel = app.panel
        if draw and typing and _is_results_panel(panel) and not panel.gone() \
                and shown() != before:
            panel.redraw()

    def save_image(self):
        """Save a picture of the view (PNG, PDF or SVG by the extension)."""
        from tkinter import filedialog
        # the picture is of the view the fields typed into show
        self.typed_taken()
        path = filedialog.asksaveasfilename(
            parent=self.app.root, title=tr("Save image"), defaultextension=".png",
            filetypes=[(tr("PNG image"), "*.png"), ("PDF", "*.pdf"), ("SVG", "*.svg")],
            **self.app.document.export_options(".png"))
        if not path:
            return
        try:
            write = self.app.viewer.image_writer(path)
        except (OSError, ValueError, RuntimeError) as e:
            messagebox.showerror(tr("Save image"), tr("Could not save the image:\n{e}")
                                 .format(e=e), parent=self.app.root)
            return
        self.app.exports.start(tr("Save image"), path, write,
                               tr("Saved image {path}.").format(path=path),
                               failed=N_("Could not save the image:\n{e}"))

    def _stale_note(self):
        """A result older than the model says so in the log before it is written, as
        does one of a run that stopped short (the file holds what the run reached)."""
        if self.app.result_stale():
            self.app.log(tr("The model has changed since these results were computed; solve "
                            "again to update them."), "warn")
        reached = self.load_reached()
        if reached < 1.0:
            self.app.log(tr("The run stopped at {p} % of the applied loads: the file holds the "
                            "results of that load, not those of the full load.").format(
                p=round(100 * reached)), "warn")
        elif self.app.result.get("stopped"):
            self.app.log(tr("The run was stopped by the user: the file holds the results it "
                            "had reached, not those of its end."), "warn")

    def export_vtk(self, wait=False):
        """Write the result as legacy VTK, values in SI under their field names, in
        the background (see ``Exports``)."""
        from tkinter import filedialog
        # the file is named after, and its note judged by, the project the fields show (the
        # menu and the ribbon leave the keyboard in the field being typed into)
        self.typed_taken(draw=False)
        if not self.need_result():
            return
        path = filedialog.asksaveasfilename(parent=self.app.root, title=tr("Export to VTK"),
                                            defaultextension=".vtk",
                                            filetypes=[(tr("VTK legacy"), "*.vtk")],
                                            **self.app.document.export_options(".vtk"))
        if not path:
            return
        self._stale_note()
        point, cell = _vtk_fields(self.app.result)
        mesh = self.app.result_mesh
        self.app.exports.start(
            tr("Export"), path,
            lambda: mesh.write_vtk(path, point_data=point or None, cell_data=cell or None),
            tr("Exported {path} (open it in ParaView; values in SI units).").format(path=path),
            wait=wait)

    def export_csv(self, wait=False):
        """Write the result as a CSV table in the display units (UTF-8, CR LF,
        numbers as ".9g") in the background (see ``Exports``); the file is
        replaced in one step."""
        from tkinter import filedialog
        self.typed_taken(draw=False)
        if not self.need_result():
            return
        path = filedialog.asksaveasfilename(parent=self.app.root, title=tr("Export to CSV"),
                                            defaultextension=".csv", filetypes=[("CSV", "*.csv")],
                                            **self.app.document.export_options(".csv"))
        if path:
            self.write_csv(path, wait=wait)

    def write_csv(self, path, wait=False):
        """The export's work once its file is chosen: the result's table written to
        ``path`` in the background, as :meth:`export_csv` writes it."""
        self._stale_note()
        header, table = self.csv_table()
        # loaded on first use, not with the window (start-up time)
        from qorvane import _csvtable

        def write():
            _atomic.write_text(path, _csvtable.table_text(header, table), newline="")

        self.app.exports.start(tr("Export to CSV"), path, write,
                               tr("Exported {path}.").format(path=path), wait=wait)

    def csv_text(self):
        """The CSV text of the result: node rows when there are node columns,
        else cell rows."""
        # loaded on first use, not with the window (start-up time)
        from qorvane import _csvtable
        return _csvtable.table_text(*self.csv_table())

    def csv_table(self):
        """The header and the number table of :meth:`csv_text`, in the display
        units and language of the moment."""
        import numpy as np

        r, mesh, u = self.app.result, self.app.result_mesh, units()
        nodes, cells = {}, {}
        for name, f in r["fields"].items():
            kind = f.get("kind")
            values = (u.from_si(np.asarray(f["values"], dtype=np.float64), kind) if kind
                      else f["values"])
            (nodes if f.get("loc") == "node" else cells)[self.field_label(name)] = values
        for i, mode in enumerate(r.get("modes") or [], start=1):
            shape = np.asarray(mode["shape"])
            for j, c in enumerate("xyz"[:mesh.dim]):
                nodes[tr("mode {i} u{c}").format(i=i, c=c)] = shape[:, j]
        if nodes:
            points, table = mesh.nodes, nodes
        else:
            centres = r.get("centres")
            points = centres if centres is not None else mesh.cell_centres()
            table = cells
        L = u.unit("length")
        points = u.from_si(np.asarray(points, dtype=np.float64), "length")[:, :3]
        columns = [np.asarray(c, dtype=np.float64).reshape(len(points)) for c in table.values()]
        return (["x (%s)" % L, "y (%s)" % L, "z (%s)" % L] + list(table),
                np.column_stack([points] + columns))

    # -- animation state ---------------------------------------------------------------------

    def animation_kind(self):
        """What the result lets move: "transient", "mode", "deform" or ""."""
        r = self.app.result
        if r is None or self.app.result_mesh is None:
            return ""
        frames = r.get("frames")
        times = frames.get("t") if frames is not None else None
        if times is not None and len(times) >= 2:
            return "transient"
        if r.get("modes"):
            return "mode"
        if r.get("displacement") is not None:
            return "deform"
        return ""

    @property
    def animating(self):
        """True while a result animation plays."""
        return self.anim is not None

    def stop_animation(self, redraw=True):
        """Stop the animation; with ``redraw`` the static result comes back
        in the Results step."""
        a, self.anim = self.anim, None
        if a is None:
            return
        if a.get("after") is not None:
            try:
                self.app.root.after_cancel(a["after"])
            except tk.TclError:
                pass
        self.app.viewer.anim_clim = None
        self.app.viewer.anim_box = None
        self.sync_animation()
        if redraw and self.app.result is not None and self.app.step == "results":
            said = self.app.viewer.probe_said
            self.draw()
            if said:  # the still of the field the frames showed
                self.app.viewer.probe_again()

    def sync_animation(self):
        """Play and Stop of the ribbon and the Results form follow the state."""
        on = self.animating
        group = getattr(self.app, "context", None)
        for name, enabled in (("anim_play", not on), ("anim_stop", on)):
            w = group.widgets.get(name) if group is not None else None
            if w is None:
                continue
            try:
                w.state(["!disabled"] if enabled else ["disabled"])
            except tk.TclError:
                pass
        panel = self.app.panel
        btn = getattr(panel, "anim_btn", None) if _is_results_panel(panel) else None
        if btn is not None:
            try:
                btn.configure(text=tr("Stop") if on else tr("Play"),
                              image=self.app.icons.get("stop" if on else "modal") or "")
            except tk.TclError:
                pass

    # -- result animation --------------------------------------------------------------------

    def toggle_animation(self, on=None):
        """Play the result's motion, or stop it (``on`` None toggles)."""
        if on is None:
            on = not self.animating
        if not on:
            self.stop_animation(redraw=True)
            return
        if self.animating:
            return
        # a scale or colour range typed and not entered is what the frames show
        self.typed_taken(draw=False)
        kind = self.animation_kind()
        if not kind:
            messagebox.showinfo(tr("Animate"), tr(
                "There is nothing to animate yet: solve a structural analysis (static, modal, "
                "buckling or transient) first."), parent=self.app.root)
            return
        if self.app.step != "results":
            self.app.go_step("results")
        self.app.viewer.stop_particles()
        self.anim = {"kind": kind, "k": 0, "after": None}
        self.prepare()
        self.sync_animation()
        self.tick()

    def frames(self):
        """Frame count: the saved times, else the "anim_steps" choice."""
        if self.anim["kind"] == "transient":
            return len(self.app.result["frames"]["t"])
        try:
            n = int((self.app.settings.get("view") or {}).get("anim_steps", 20))
        except (TypeError, ValueError, OverflowError):  # OverflowError: a stored Infinity
            n = 20
        return n if n in self.app.ANIM_STEPS else 20

    def prepare(self):
        """What every frame shares: scale, fixed colour range, label, arrays."""
        import numpy as np

        a, r, u = self.anim, self.app.result, units()
        deform = self.app.view_state.get("deform", True)
        frames = r.get("frames") or {}
        if a["kind"] == "transient" and frames.get("vm") is not None:
            vm = np.asarray(frames["vm"], dtype=float)
            upper = float(np.percentile(vm, 99.5))
            if upper == 0:
                upper = float(vm.max())
            upper = float(u.from_si(np.array([upper]), "stress")[0]) or 1.0
            # the colours are in the display unit: the bar names it
            a.update(scale=1.0, unit_kind="stress", clim=(0.0, upper),
                     label=tr("von Mises stress") + " (" + u.unit("stress") + ")", field="vm")
        elif a["kind"] == "transient":
            disp = np.asarray(frames["u"], dtype=float)
            mag = np.linalg.norm(disp, axis=-1)
            kmax = int(np.argmax(mag.reshape(len(mag), -1).max(axis=1)))
            upper = float(u.from_si(np.array([mag.max()]), "displacement")[0]) or 1.0
            a.update(scale=self.deform_scale(disp[kmax]) if deform else 0.0,
                     unit_kind="displacement", clim=(0.0, upper),
                     label=(self.field_label("displacement") if "displacement" in r["fields"]
                            else tr("Displacement") + " (" + u.unit("displacement") + ")"))
        elif a["kind"] == "mode":
            modes = r["modes"]
            mode = modes[min(int(self.app.view_state.get("mode", 0)), len(modes) - 1)]
            shape = np.asarray(mode["shape"], dtype=float)
            upper = float(np.linalg.norm(shape.reshape(len(shape), -1), axis=1).max()) or 1.0
            a.update(shape=shape, scale=self.deform_scale(shape), clim=(0.0, upper),
                     label=mode["label"])
        else:
            key = self.current_field()
            f = r["fields"][key]
            kind = f.get("kind")
            values = u.from_si(np.asarray(f["values"], dtype=float), kind) if kind else f["values"]
            a["values"] = np.asarray(values, dtype=float)
            d = r.get("displacement")
            a["disp"] = np.asarray(d, dtype=float) if d is not None else None
            a["scale"] = self.deform_scale(d) if deform else 0.0
            _cm, lo, hi = self.app.viewer.colour_map(a["values"])
            # a fatigue field belongs to the whole load cycle, not to a level of the load: the
            # frames show it as solved while the shape grows (scaled with the load, a safety
            # factor fell towards 0 and a life towards one cycle as the load went to 0)
            a["held"] = key in HELD_IN_PLAY
            a["clim"] = (lo, hi) if a["held"] else (min(lo, 0.0), max(hi, 0.0))
            a["label"] = self.field_label(key)
            a["reached"] = self.load_reached()
        style = (self.app.settings.get("view") or {}).get("style", "contours")
        # the frames carry arrows in the styles whose still picture does
        a["arrows"] = style in ("arrows", "streamlines", "particles")
        if a["arrows"] and a["kind"] == "deform":
            d = a["disp"]
            a["vectors"] = self.vectors(self.app.result_mesh, self.current_field(),
                                        d if a["scale"] else None, a["scale"])
        if a["arrows"]:
            # the arrows stand at the nodes the full frame's picture draws them at, and take
            # their room from its size, in every frame: each stays on its node as the shape
            # moves (sampled anew, they hopped from node to node and changed in number)
            ref = self._arrow_shape(a)
            if ref is not None:
                a["sample"] = self.app.viewer._vector_points(self.app.result_mesh, ref)
                with np.errstate(invalid="ignore"):
                    a["extent"] = float(np.max(ref.max(axis=0) - ref.min(axis=0))) \
                        if len(ref) else 0.0
                if a["kind"] == "deform":
                    a["vectors"] = dict(a["vectors"], sample=a["sample"], extent=a["extent"])
            # the arrows' full length and top colour stand for one magnitude in every
            # frame, as the field's colours do (anim_clim): they grow with the load
            top = self._arrow_top(a)
            a["top"] = top if top is not None and math.isfinite(top) and top > 0 else None
        self.app.viewer.anim_clim = a["clim"]
        self.app.viewer.anim_box = self._frames_box(a)

    def delay(self, n, spent):
        """Milliseconds to the next frame: the speed's interval less the
        time the frame took, never below 20."""
        speeds = self.app.ANIM_SPEEDS
        speed = (self.app.settings.get("view") or {}).get("anim_speed")
        seconds = speeds.get(speed if isinstance(speed, str) else "normal", speeds["normal"])[1]
        if self.anim["kind"] == "transient":
            dt = 2 * seconds / max(n, 1)
        else:
            dt = seconds / max(2 * (n - 1), 1)
        return max(int(1000 * (dt - spent)), 20)

    def tick(self):
        """Draw the next frame and schedule the one after it."""
        a = self.anim
        if a is None:
            return
        n, k, t0 = self.frames(), a["k"], time.time()
        v = self.app.viewer
        try:
            # the reading under the pointer follows the frames (a new picture clears it)
            said = v.probe_said
            self.draw_frame(a, k, n)
            if said:
                v.probe_again()
            self.app.root.update_idletasks()
        except Exception as e:  # the window stays usable; the animation ends
            self.app.log(tr("Could not draw the animation: {e}").format(e=e), "err")
            self.stop_animation(redraw=False)
            return
        a["k"] = k + 1
        try:
            a["after"] = self.app.root.after(self.delay(n, time.time() - t0), self.tick)
        except tk.TclError:
            self.anim = None

    def draw_frame(self, a, k, n):
        """Draw frame ``k`` of ``n`` of the animation ``a``."""
        import numpy as np

        app = self.app
        mesh, edges, u = app.result_mesh, bool(app.view_state.get("edges", False)), units()
        v = app.viewer
        if a["kind"] == "transient":
            frames = self.app.result["frames"]
            i = k % n
            disp = np.asarray(frames["u"][i], dtype=float)
            if a.get("field") == "vm":
                values = u.from_si(np.asarray(frames["vm"][i], dtype=float), "stress")
            else:
                values = u.from_si(np.linalg.norm(disp, axis=-1), a["unit_kind"])
            title = tr("{name}, t = {t}").format(name=a["label"],
                                                 t=u.fmt(float(frames["t"][i]), "time"))
            vectors = None
            if a.get("arrows"):
                vectors = {"points": deformed_points(mesh, disp, a["scale"]),
                           "vectors": u.from_si(disp, "displacement"),
                           "label": tr("Displacement") + " (" + u.unit("displacement") + ")",
                           "kind": "vector", "top": a.get("top"), "sample": a.get("sample"),
                           "extent": a.get("extent")}
            v.result(mesh, values, title, displacement=disp if a["scale"] else None,
                     scale=a["scale"], edges=edges, label=a["label"], vectors=vectors)
            return
        period = max(2 * (n - 1), 1)
        j = k % period
        f = (j if j <= n - 1 else period - j) / max(n - 1, 1)
        if a["kind"] == "mode":
            disp = a["shape"] * math.sin(2 * math.pi * j / period)
            vectors = ({"points": deformed_points(mesh, disp, a["scale"]), "vectors": disp,
                        "label": tr("relative amplitude"), "kind": "vector", "top": a.get("top"),
                        "sample": a.get("sample"), "extent": a.get("extent")}
                       if a.get("arrows") else None)
            v.result(mesh, np.linalg.norm(disp.reshape(len(disp), -1), axis=1), a["label"],
                     displacement=disp, scale=a["scale"], edges=edges,
                     label=tr("relative amplitude"), vectors=vectors)
            return
        d = a["disp"]
        moved = d * f if d is not None and a["scale"] else None
        if a.get("held"):
            values = a["values"]
            title = (tr("{name}, deformation x {scale:.3g}").format(name=a["label"],
                                                                    scale=a["scale"])
                     if a["scale"] else a["label"])
        else:
            values = a["values"] * f
            # a run that stopped short holds the fields of the load it reached: the frames
            # grow to that share of the applied load, and their titles say so
            title = tr("{name}, {p} % of the load").format(
                name=a["label"], p=round(100 * f * a.get("reached", 1.0)))
        v.result(mesh, values, title, displacement=moved, scale=a["scale"],
                 edges=edges, label=a["label"],
                 vectors=self._arrows_at(a.get("vectors"), mesh, moved, a["scale"], f,
                                         a.get("top")))

    def load_reached(self):
        """The share of the applied loads the result's fields stand for: the load an
        incremental run reached ("values" "load_reached"), else 1.0."""
        return runner.load_reached(self.app.result)

    def _frames_box(self, a):
        """The box (lo, hi) of the node positions of every frame of the 2D animation
        ``a``: the undeformed and the whole load's shape, the mode at both peaks, or
        every saved time's shape; None in 3D or where no position is a number."""
        import numpy as np

        mesh = self.app.result_mesh
        if mesh.dim != 2:
            return None
        if a["kind"] == "transient":
            shapes = np.asarray(self.app.result["frames"]["u"], dtype=float)
        elif a["kind"] == "mode":
            shapes = [a["shape"], -a["shape"]]
        else:
            shapes = [a["disp"]] if a.get("disp") is not None else []
        x0 = np.asarray(mesh.nodes, dtype=float)[:, :2]
        lo, hi = x0.min(axis=0), x0.max(axis=0)
        if a["scale"] and len(shapes):
            d = np.asarray(shapes, dtype=float)[..., :2]  # frame x node x 2, at once
            with warnings.catch_warnings(), np.errstate(over="ignore", invalid="ignore"):
                warnings.simplefilter("ignore", RuntimeWarning)  # a node without a number
                for c in (0, 1):
                    x = x0[:, c] + a["scale"] * d[..., c]
                    lo[c], hi[c] = np.fmin(lo[c], np.nanmin(x)), np.fmax(hi[c], np.nanmax(x))
        if not (np.isfinite(lo).all() and np.isfinite(hi).all()):
            return None
        return (tuple(float(c) for c in lo), tuple(float(c) for c in hi))

    def _arrow_top(self, a):
        """The largest arrow of the animation ``a`` over all its frames: the largest
        displacement of a transient run, the mode shape's largest amplitude, or the whole
        load's largest vector or principal stress (95th percentile of the magnitudes, as
        a picture's own); None where the frames have no arrows (each frame then takes
        its own, as does one whose top is not a positive number)."""
        import numpy as np

        def largest(mag):  # a NaN row (a node the solver left unknown) draws no arrow
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)  # all NaN: None below
                return float(np.nanmax(mag)) if np.size(mag) else None

        if a["kind"] == "transient":
            mag = np.linalg.norm(np.asarray(self.app.result["frames"]["u"], dtype=float),
                                 axis=-1)
            top = largest(mag)
            return None if top is None else float(units().from_si(np.array([top]),
                                                                  "displacement")[0])
        if a["kind"] == "mode":
            shape = a["shape"]
            return largest(np.linalg.norm(shape.reshape(len(shape), -1), axis=1))
        full = a.get("vectors")
        if full is None:
            return None
        if full["kind"] == "principal":
            # over the nodes the full load's picture draws bars at, as the still does
            s1, _d1, s3, _d3 = full["principal"]
            s1, s3 = np.asarray(s1, dtype=float), np.asarray(s3, dtype=float)
            pts = full.get("points")
            idx = full.get("sample")
            if idx is None and pts is not None and len(pts) == len(s1):
                idx = self.app.viewer._vector_points(self.app.result_mesh,
                                                     np.asarray(pts, dtype=float))
            if idx is not None:
                s1, s3 = s1[idx], s3[idx]
            both = np.abs(np.concatenate([s1, s3]))
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                return float(np.nanpercentile(both, 95)) if len(both) else None
        return largest(np.linalg.norm(np.asarray(full["vectors"], dtype=float), axis=1))

    def _arrow_shape(self, a):
        """The node positions of the animation ``a``'s full frame, the one its arrows are
        laid out on: the whole load's shape, the mode at full amplitude, or the transient
        run's frame of the largest displacement; None where its arrows stand elsewhere
        (or there are none)."""
        import numpy as np

        mesh = self.app.result_mesh
        if a["kind"] == "transient":
            u = np.asarray(self.app.result["frames"]["u"], dtype=float)
            if not len(u):
                return None
            mag = np.linalg.norm(u, axis=-1).reshape(len(u), -1)
            return deformed_points(mesh, u[int(np.argmax(mag.max(axis=1)))], a["scale"])
        if a["kind"] == "mode":
            return deformed_points(mesh, a["shape"], a["scale"])
        full = a.get("vectors")
        if full is None or len(full["points"]) != mesh.n_nodes:
            return None
        return np.asarray(full["points"], dtype=float)

    @staticmethod
    def _arrows_at(full, mesh, moved, scale, f, top=None):
        """The arrow set ``full`` of the whole load at the load fraction ``f``: at the nodes
        of the frame's shape (``moved`` times ``scale``), its vectors or principal stresses
        times ``f``, drawn against the whole load's ``top``; None for none."""
        if full is None:
            return None
        out = dict(full, top=top)
        if len(full["points"]) == mesh.n_nodes:
            out["points"] = deformed_points(mesh, moved, scale)
        if full["kind"] == "principal":
            s1, d1, s3, d3 = full["principal"]
            out["principal"] = (s1 * f, d1, s3 * f, d3)
        else:
            out["vectors"] = full["vectors"] * f
        return out
