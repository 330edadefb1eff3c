"""The main window's step rail: the workflow steps with their tiles and states.

``StepRail`` works out each step's state from the study (``statuses``), makes the
steps' tile images and draws the rail (a row per step with its tile, name and state
mark, the current step highlighted). It keeps no state of its own: the rail's fonts
(``_rail_fonts``) are a field of its window (``app.App``), whose methods of these names
hand the call on here. ``supported`` tells whether a structural study holds its body.
"""

import os
import tkinter as tk

from qorvane.gui import skin
from qorvane.gui._keytexts import tip
from qorvane.gui._steps import STEPS
from qorvane.gui.i18n import tr
from qorvane.gui.project import ANALYSIS_LABEL, bc_family, check_steps
from qorvane.gui.toolbar import STEP_HUES, hue_colour, round_rect
from qorvane.gui.widgets import ICON_DIR, PAL, PX


def flat_tile_colour(hue, dark):
    """The colour of a flat step tile (drawn where no tile image is made)."""
    return hue_colour(hue, 0.55, 0.55) if dark else hue_colour(hue, 0.3, 1.0)


def supported(analysis, bcs):
    """Whether the conditions ``bcs`` (name -> record) of a study of ``analysis`` hold the
    body: a structural study needs a fixed support or a prescribed displacement with a
    value, as the solve refuses one without (no other family has supports)."""
    if bc_family(analysis) not in ("structural", "modal"):
        return True
    for bc in bcs.values():
        if not isinstance(bc, dict):
            continue
        if bc.get("type") == "fixed":
            return True
        if bc.get("type") == "displacement" and any(
                str(bc.get(k, "")).strip() not in ("", "None") for k in ("ux", "uy", "uz")):
            return True
    return False


class StepRail:
    """The step rail of the window ``app``."""

    def __init__(self, app):
        self.app = app

    def statuses(self):
        """Each step's state: "done", "stale", "running" or "todo"; the Loads and
        supports step of a structural study without a support is not done."""
        app = self.app
        p = app.document.project
        problems = {k for k, _ in check_steps(p)}
        st = {"analysis": "done", "geometry": "todo" if "geometry" in problems else "done"}
        if app.session.mesh is None:
            st["mesh"] = "todo"
        else:
            st["mesh"] = "stale" if app.session.mesh_stale() else "done"
        st["material"] = "todo" if problems & {"material", "analysis"} else "done"
        mesh = app.session.mesh
        sets = set(mesh.sets) if mesh is not None else set()
        records = p.get("bcs")
        bcs = set(records) if isinstance(records, dict) else set()
        if bcs and bcs <= sets:
            st["loads"] = "done" if supported(p["analysis"], records) else "todo"
        elif bcs and sets:
            st["loads"] = "stale"
        else:
            st["loads"] = "todo"
        if app.runs.alive():
            st["solve"] = "running"
        elif app.session.result is not None:
            st["solve"] = "stale" if app.result_stale() else "done"
        else:
            st["solve"] = "todo"
        if app.session.result is None:
            st["results"] = "todo"
        else:
            # the Results step's own warning reads the same test
            st["results"] = "stale" if app.result_stale() else "done"
        return st

    def step_tile(self, icon, size, hue, surface):
        """The step's tile image, or None where a flat tile is drawn."""
        app = self.app
        if PAL.get("theme") == "contrast":
            return None
        path = os.path.join(ICON_DIR, icon + "_40.png")
        if not os.path.exists(path):
            return None
        try:
            return skin.icon_tile_photo(path, round(size), hue, surface, PAL.get("theme") == "dark",
                                   app.root)
        except Exception:  # Pillow missing, an unreadable icon: a flat tile
            return None

    def draw(self):
        """Redraw the step rail (and first the fold strips)."""
        app = self.app
        app.draw_strips()
        c = app.rail
        try:
            c.delete("all")
            width = c.winfo_width()
        except tk.TclError:
            return
        from tkinter import font as tkfont
        st = app.statuses()
        scale = PX["f"]
        row = int(30 * scale)
        dark = PAL.get("theme") == "dark"
        try:
            family = tkfont.nametofont("TkDefaultFont").actual("family")
        except tk.TclError:
            family = "TkDefaultFont"
        size = max(8, round(float(app.settings.get("ui_scale", 1.0)) * 9.5))
        regular = tkfont.Font(root=app.root, family=family, size=size)
        bold = tkfont.Font(root=app.root, family=family, size=size, weight="bold")
        app._rail_fonts = (regular, bold)
        tile = int(24 * scale)
        p = app.document.project
        notes = {"done": tr("done"), "stale": tr("needs update"), "running": tr("running ..."),
                 "todo": ""}
        for i, (key, label, icon, _panel) in enumerate(STEPS):
            y0 = 2 + i * row
            y = y0 + row / 2
            cur = key == app.step
            s = st.get(key, "todo")
            tag = "step_" + key
            band = (2, y0 + 1, width - 2, y0 + row - 1)
            if cur:
                round_rect(c, *band, 7 * scale, fill=PAL["sel"], outline="", tags=(tag,))
            else:
                c.create_rectangle(*band, fill=PAL["nav"], outline="", tags=(tag,))
            hue = STEP_HUES[i % len(STEP_HUES)]
            tx = 10 * scale
            img = app.step_tile(icon, tile, hue, PAL["sel"] if cur else PAL["nav"])
            if img is not None:
                c.create_image(tx + tile / 2, y, image=img, tags=(tag,))
            else:
                round_rect(c, tx, y - tile / 2, tx + tile, y + tile / 2, 6 * scale,
                           fill=flat_tile_colour(hue, dark), outline="", tags=(tag,))
            c.create_text(tx + tile + 9 * scale, y, text=tr(label), anchor="w", fill=PAL["ink"],
                          font=bold if cur else regular, tags=(tag,))
            colour = {"done": PAL["ok"], "stale": PAL["warn"], "running": PAL["accent"]}.get(s)
            bx, br = width - 16 * scale, 6 * scale
            if colour:
                c.create_oval(bx - br, y - br, bx + br, y + br, fill=colour, outline="",
                              tags=(tag,))
                if s == "done":
                    c.create_line(bx - 0.5 * br, y, bx - 0.1 * br, y + 0.45 * br,
                                  bx + 0.55 * br, y - 0.45 * br, fill="#FFFFFF",
                                  width=max(1, round(1.6 * scale)), tags=(tag,))
                elif s == "stale":
                    c.create_text(bx, y, text="!", fill="#FFFFFF",
                                  font=("TkDefaultFont", max(7, size - 2), "bold"), tags=(tag,))
            note = notes.get(s, "")
            if key == "analysis":
                note = "%s, %sD" % (tr(ANALYSIS_LABEL.get(p.get("analysis"), "")), p.get("dim"))
            elif key == "mesh" and s == "done":
                note = tr("{n} cells").format(n=app.session.mesh.n_cells)
            hover = tip(label, "step_" + key) + (": " + note if note else "")
            c.tag_bind(tag, "<Button-1>", lambda e, k=key: app.go_step(k))
            c.tag_bind(tag, "<Enter>", lambda e, h=hover: (c.configure(cursor="hand2"),
                                                           app.hint(h)))
            c.tag_bind(tag, "<Leave>", lambda e: (c.configure(cursor=""), app.hint("")))
