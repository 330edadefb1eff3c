"""The desktop application's main window.

``App`` holds the Tk root, the live settings, the project with its undo
history, the current mesh and result, the solver handles and a private work
folder. ``App._build`` makes the window: the toolbar row with the document
tab, the ribbon row, the rainbow line, the status bar, and a stage on which
the view lies between two floating panels (the navigator with the step rail
on the left, the inspector with the step forms on the right), each standing
on a rounded card with a soft shadow on the view's own gradient. A folded
panel leaves a fold strip; folding slides the panel where the OpenGL view
redraws quickly. Under the stage an optional notebook holds the message log,
the residual plot and the Python prompt.

The window's commands (menus, keys, workspaces, runs) are methods of ``App``
too; those not yet written here have small stand-ins at the end of the class
("Commands"), each doing the least the frame needs.
"""

import os
import re
import shutil
import sys
import tempfile
import time
import tkinter as tk
from tkinter import messagebox, ttk

from qorvane.gui import settings as settings_mod
from qorvane.gui.i18n import N_, tr
from qorvane.gui.project import ANALYSIS_LABEL, check_steps, new_project
from qorvane.gui.toolbar import (STEP_HUES, RainbowLine, Segmented, ToolGroup, hue_colour,
                                 round_rect)
from qorvane.gui.widgets import (ICON_DIR, PAL, PX, Icons, ScrollFrame, Tooltip, _mix,
                                 fade_dialogs, px, safe_tk_deletion, set_pixel_scale, style_text)

# The workflow steps: (key, label, icon name, panel class). The panels come
# with the step panel module; until then a step shows its title only.
STEPS = (
    ("analysis", N_("Analysis"), "analysis", None),
    ("geometry", N_("Geometry"), "geometry", None),
    ("mesh", N_("Mesh"), "mesh", None),
    ("material", N_("Material"), "material", None),
    ("loads", N_("Loads and supports"), "loads", None),
    ("solve", N_("Solve"), "solve", None),
    ("results", N_("Results"), "results", None),
)

UNDO_DEPTH = 60

# Geometry text of the toolkit: WxH with an optional +X+Y (a "-" measures
# from the far edge, "+-" is a negative position).
_GEOMETRY = re.compile(r"^(\d+)x(\d+)([+-]-?\d+[+-]-?\d+)?$")

_BADGE_RED = "#E5484D"
_SHADOWS = ((5, 0.05), (3, 0.08), (1, 0.12))


def _display_version():
    import qorvane
    return str(getattr(qorvane, "display_version", None) or qorvane.__version__)


def _is_alive(proc):
    try:
        return proc is not None and proc.is_alive()
    except (AttributeError, ValueError):
        return False


class App:
    """The main window over the Tk ``root``.

    ``settings`` is the live settings record (loaded when none is given);
    ``styled`` says the caller has applied the look to ``root`` already.
    The constructor builds the window hidden; the caller shows it."""

    def __init__(self, root, settings=None, styled=False):
        self.root = root
        self.settings = settings if settings is not None else settings_mod.load()
        if not styled:
            from qorvane.gui.look import apply_look
            apply_look(root, self.settings, matplotlib=True)
        s = float(self.settings.get("ui_scale", 1.0))
        self.icons = Icons(root, s)
        set_pixel_scale(root, float(self.settings.get("ui_scale", 1.0)))
        self._set_pick_radius(8.0 * PX["f"])
        self.project = new_project()
        self.path = None
        self.dirty = False
        self.mesh = None
        self.mesh_spec = None
        self.mesh_key = None
        self.mesh_quality = None
        self.result = None
        self.result_key = None
        self.result_mesh = None
        self.view_state = {}
        self.selected_set = None
        self.step = "analysis"
        self.panel = None
        self.proc = None
        self.msgq = None
        self.stop_event = None
        self.meshing = False
        self.solve_status = tr("Ready.")
        self.residuals = []
        self._res_drawn = 0.0
        self.undo_stack = []
        self.redo_stack = []
        self._snapshot = None
        self._snapshot_key = ""
        self.fullscreen = False
        self.work = tempfile.mkdtemp(prefix="qorvane_gui_")
        try:
            self._restore_geometry()
            self._build()
            self.load_project(new_project("static", 3, blank=True), None)
            self.go_step("geometry")
            self.viewer.message(tr("New project"),
                                tr("No part yet: press Sketch and pick a plane"))
            self.log(self._startup_line())
            self._unread = 0
            self._sync_panel_buttons()
            self.sync_running()
            root.protocol("WM_DELETE_WINDOW", self.quit)
        except BaseException:
            # No window is made: the work folder goes with it.
            shutil.rmtree(self.work, ignore_errors=True)
            raise

    @staticmethod
    def _set_pick_radius(value):
        try:
            from qorvane.gui import planesketch
        except ImportError:
            return
        planesketch.PICK_PX = value

    @staticmethod
    def _startup_line():
        from qorvane.geometry import find_gmsh, gmsh_api_available
        g = find_gmsh()
        gmsh = g if g else tr("not found (needed for built and imported geometry)")
        t = tr("Qorvane {v}. Gmsh: {gmsh}").format(v=_display_version(), gmsh=gmsh)
        if not gmsh_api_available():
            t += tr("; mapped meshing needs the gmsh Python package")
        return t + "."

    # -- size and place ----------------------------------------------------

    def _restore_geometry(self):
        t = self.settings.get("geometry")
        t = str(t) if t else ""
        m = _GEOMETRY.match(t)
        w, h = (int(m.group(1)), int(m.group(2))) if m else (0, 0)
        sw, sh = self.root.winfo_screenwidth(), self.root.winfo_screenheight()
        if m and 900 <= w <= sw + 50 and 600 <= h <= sh + 50:
            self.root.geometry(t)
        else:
            w = max(1000, min(2400, int(sw * 0.88)))
            h = max(640, min(1500, int(sh * 0.86)))
            if w > sw or h > sh:
                w, h = min(w, sw), min(h, sh)
            x = max(int((sw - w) / 2), 0)
            y = max(int((sh - h) / 3), 0)
            self.root.geometry(f"{w}x{h}+{x}+{y}")
        self.root.minsize(min(sw, 1000), min(sh, 640))

    # -- title menu --------------------------------------------------------

    def _title_menu(self, e=None, widget=None):
        m = tk.Menu(self.root, tearoff=False)
        self._file_items(m)
        anchor = widget if widget is not None else self.title_tab
        try:
            m.tk_popup(anchor.winfo_rootx(), anchor.winfo_rooty() + anchor.winfo_height() + 2)
        finally:
            m.grab_release()

    # -- construction ------------------------------------------------------

    def _build(self):
        root = self.root
        root.title("Qorvane")
        fade_dialogs(root)
        safe_tk_deletion(root)
        self._set_window_icon()
        self._menus()
        f = PX["f"]
        # The backdrop key belongs to the canvas made below: a new canvas is
        # painted in full.
        self._backdrop_ground = None
        self._backdrop_cards = None
        self._build_toolbar(f)
        self._build_ribbon_row()
        self._rainbow = RainbowLine(root, height=max(2, round(2 * f)))
        self._rainbow.pack(side="top", fill="x")
        status = ttk.Frame(root, padding=(8, 1), style="Chrome.TFrame")
        status.pack(side="bottom", fill="x")
        self.status_left = ttk.Label(status, text="", style="Status.TLabel")
        self.status_left.pack(side="left")
        self.status_right = ttk.Label(status, text="", style="Status.TLabel")
        self.status_right.pack(side="right")
        self.status_mid = ttk.Label(status, text="", style="Status.TLabel")
        self.status_mid.pack(side="left", padx=(24, 0))
        self._unread = 0
        self._build_stage(f)
        self._build_navigator(f)
        self._build_inspector(f)
        self._build_bottom()
        self.rail.bind("<Configure>", lambda e: self.draw_rail())
        self._bind_keys()
        self._layout_stage()
        self._sync_panel_buttons()

    def _build_toolbar(self, f):
        root = self.root
        self.top_row = ttk.Frame(root, style="Chrome.TFrame", padding=(6, 2, 6, 2))
        self.top_row.pack(side="top", fill="x")
        self.tool_buttons = {}
        tools = ttk.Frame(self.top_row, style="Chrome.TFrame")
        tools.pack(side="left", fill="y")
        get = self.icons.get

        def quick(key, icon, command, tip, **kw):
            b = ttk.Button(tools, image=get(icon) or "", command=command,
                           style="Quick.TButton", takefocus=False, **kw)
            Tooltip(b, tr(tip))
            self.tool_buttons[key] = b
            return b

        quick("panel", "sidebar", self.toggle_side_panel,
              "Show or hide the browser (F9)").pack(side="left", padx=(0, 2))
        file_button = quick("file", "open", None,
                            "The project: new, open, save, import, examples",
                            text=tr("File") + " \u25be", compound="left")
        file_button.configure(command=lambda: self._title_menu(widget=file_button))
        file_button.pack(side="left", padx=(0, 2))
        quick("save", "save", self.save_project, "Save (Ctrl+S)").pack(side="left")
        quick("undo", "undo", self.undo, "Undo the last change (Ctrl+Z)").pack(side="left")
        quick("redo", "redo", self.redo, "Redo (Ctrl+Y)").pack(side="left")
        self._undo_anchor = ttk.Frame(tools, style="Chrome.TFrame", width=1)
        self._undo_anchor.pack(side="left", fill="y")
        self.title_tab = ttk.Frame(self.top_row, style="DocTab.TFrame",
                                   padding=(px(12), px(2), px(12), px(2)), cursor="hand2")
        self.title_tab.place(relx=0.5, rely=0.5, anchor="center")
        self.title_name = ttk.Label(self.title_tab, text="", style="DocTitle.TLabel",
                                    cursor="hand2")
        self.title_name.pack(side="left")
        self.title_sub = ttk.Label(self.title_tab, text="", style="DocSub.TLabel",
                                   cursor="hand2")
        self.title_sub.pack(side="left", padx=(px(8), 0))
        self._title_max = 26
        Tooltip(self.title_name, tr("The project: new, open, save, import, examples"))
        for w in (self.title_tab, self.title_name, self.title_sub):
            w.bind("<Button-1>", lambda e: self._title_menu(widget=self.title_tab))
        self.fixed_tools = ToolGroup(self.top_row, self.icons, small=True)
        self.fixed_tools.pack(side="right", fill="y")
        ft = self.fixed_tools
        for key, label, icon, command, tip in (
                ("mesh", "Mesh", "mesh", self.generate_mesh, "Generate the mesh (Ctrl+M)"),
                ("solve", "Solve", "solve", self.solve, "Run the solver (F5)"),
                ("stop", "Stop", "stop", self.stop, "Stop the solver (Shift+F5)")):
            self.tool_buttons[key] = ft.button(key, tr(label), icon, command, tr(tip))
        ft.separator()
        self.bottom_button = ft.button(
            "messages", tr("Messages"), "messages", lambda: self.toggle_bottom(),
            tr("Messages, solver residuals and the Python prompt (F10)"))
        self._badge = tk.Canvas(self.bottom_button, width=16, height=16, highlightthickness=0,
                                borderwidth=0, background=PAL.get("platter", PAL["chrome"]))
        for key, label, icon, command, tip in (
                ("prefs", "Preferences", "settings", self.preferences,
                 "Colours, language, units and view (Ctrl+,)"),
                ("help", "Help", "help", self.show_shortcuts, "Mouse and keyboard shortcuts (F1)"),
                ("inspector", "Inspector", "sidebar_right", lambda: self.toggle_inspector(),
                 "Show or hide the inspector (Shift+F9)")):
            self.tool_buttons[key] = ft.button(key, tr(label), icon, command, tr(tip))
        ft.set_compact(True)
        self.command_search = _command_search(self, self.top_row)
        self.command_search.frame.pack(side="right", padx=(px(6), px(10)))
        self._fit_width = -1
        self._fit_pending = False
        self._fitting = False
        self.top_row.bind("<Configure>", lambda e: self._schedule_fit(e.width))

    def _build_ribbon_row(self):
        self.ribbon_row = ttk.Frame(self.root, style="Chrome.TFrame",
                                    padding=(px(6), 0, px(6), px(2)))
        self.ribbon_row.pack(side="top", fill="x")
        self.ws_button = ttk.Menubutton(self.ribbon_row, style="Workspace.TMenubutton",
                                        compound="top", takefocus=False)
        self.ws_button.pack(side="left", fill="y", padx=(0, px(6)), pady=px(4))
        self.ws_menu = tk.Menu(self.ws_button, tearoff=False)
        self.ws_button.configure(menu=self.ws_menu)
        Tooltip(self.ws_button, tr("Change the workspace: design the part, simulate it, or draw it"))
        rule = ttk.Frame(self.ribbon_row, style="RibbonRule.TFrame", width=1)
        rule.pack(side="left", fill="y", pady=px(6))
        body = ttk.Frame(self.ribbon_row, style="Chrome.TFrame")
        body.pack(side="left", fill="both", expand=True, padx=(px(4), 0))
        self.tab_row = ttk.Frame(body, style="Chrome.TFrame")
        self.tab_row.pack(side="top", fill="x")
        self.ribbon = ToolGroup(body, self.icons)
        self.ribbon.pack(side="top", anchor="w", fill="y")
        self.context = self.ribbon
        self._ribbon_tab = {}
        self.ribbon_row.bind("<Configure>", lambda e: self._fit_ribbon())

    def _build_stage(self, f):
        self.right_pane = ttk.PanedWindow(self.root, orient="vertical")
        self.right_pane.pack(side="top", fill="both", expand=True)
        self.stage = ttk.Frame(self.right_pane, style="Panel.TFrame")
        self.right_pane.add(self.stage, weight=4)
        self.stage_body = ttk.Frame(self.stage, style="Panel.TFrame")
        self.stage_body.pack(side="top", fill="both", expand=True)
        self.backdrop = tk.Canvas(self.stage_body, highlightthickness=0, borderwidth=0,
                                  background=PAL["bg"])
        self.backdrop.place(x=0, y=0, relwidth=1, relheight=1)
        self._stage_widget = None
        from qorvane.gui.viewer import Viewer
        self.viewer = Viewer(self.stage_body, view=self.settings["view"], on_status=self.hint,
                             icons=self.icons)
        self.viewer.on_log = lambda message: self.log(message)
        self._side_on = bool(self.settings.get("side_panel", True))
        self._insp_on = bool(self.settings.get("inspector", True))
        self._side_off = 0
        self._insp_off = 0
        self._layout_pending = False
        self.stage_body.bind("<Configure>", lambda e: self._schedule_layout(), add="+")

    def _build_navigator(self, f):
        self.side = ttk.Frame(self.stage_body, style="Nav.TFrame",
                              padding=(px(4), px(4), px(4), px(6)))
        head = ttk.Frame(self.side, style="Nav.TFrame")
        head.pack(side="top", fill="x", padx=(px(8), px(2)), pady=(px(2), px(2)))
        ttk.Label(head, text=tr("Browser").upper(), style="NavHead.TLabel").pack(side="left")
        self.side_fold = ttk.Button(head, image=self.icons.get("fold_left") or "",
                                    style="NavFold.TButton", takefocus=False,
                                    command=lambda: self.toggle_side_panel(False))
        self.side_fold.pack(side="right")
        Tooltip(self.side_fold, tr("Show or hide the browser (F9)"))
        self.modes = Segmented(self.side, self.icons)
        row = ttk.Frame(self.side, style="Nav.TFrame")
        row.pack(side="top", fill="x", padx=px(6), pady=(px(2), px(4)))
        self.search = tk.StringVar(self.root, "")
        self.search_entry = ttk.Entry(row, textvariable=self.search, style="Search.TEntry")
        self.search_entry.pack(side="left", fill="x", expand=True)
        self._search_hint(True)
        self.search_entry.bind("<FocusIn>", lambda e: self._search_hint(False))
        self.search_entry.bind("<FocusOut>",
                               lambda e: self._search_hint(self.search.get() == ""))
        self.search.trace_add("write", lambda *args: self._search_changed())
        self.rail_head = ttk.Label(self.side, text=tr("Study").upper(), style="NavHead.TLabel")
        self.rail_head.pack(side="top", anchor="w", padx=px(10), pady=(px(6), px(2)))
        self.rail = tk.Canvas(self.side, height=int(30 * f) * len(STEPS) + 4,
                              background=PAL["nav"], highlightthickness=0)
        self.rail.pack(side="top", fill="x", padx=px(2))
        self.rail_rule = ttk.Separator(self.side, orient="horizontal")
        self.rail_rule.pack(side="top", fill="x", padx=px(8), pady=(px(8), px(6)))
        self.outline_title = ttk.Label(self.side, text="", style="NavHead.TLabel")
        self.outline_title.pack(side="top", anchor="w", padx=px(10), pady=(0, px(2)))
        self.outline_host = ttk.Frame(self.side, style="Nav.TFrame")
        self.outline_host.pack(side="top", fill="both", expand=True, padx=(px(2), px(2)),
                               pady=(0, px(2)))
        self.outline_owner = None

    def _build_inspector(self, f):
        w = int(float(self.settings.get("inspector_width", 380)) * f)
        s = int(44 * f)
        self.inspector = ttk.Frame(self.stage_body, style="Panel.TFrame",
                                   padding=(px(2), px(2), px(2), px(2)))
        self.form = ScrollFrame(self.inspector, width=w)
        self.form.pack(side="left", fill="both", expand=True)
        self.form.configure(width=w)
        self.form.on_content = self._schedule_layout
        self.inspector_fold = ttk.Button(self.inspector, image=self.icons.get("fold_right") or "",
                                         style="PanelFold.TButton", takefocus=False,
                                         command=lambda: self.toggle_inspector(False))
        self.inspector_fold.place(relx=1, x=-int(14 * f), y=int(10 * f), anchor="ne")
        Tooltip(self.inspector_fold, tr("Show or hide the inspector (Shift+F9)"))
        self.side_strip = tk.Canvas(self.stage_body, width=s, background=PAL["nav"],
                                    highlightthickness=0, borderwidth=0)
        self.inspector_strip = tk.Canvas(self.stage_body, width=s, background=PAL["panel"],
                                         highlightthickness=0, borderwidth=0, cursor="hand2")
        self.side_strip.bind("<Configure>", lambda e: self.draw_strips())
        self.inspector_strip.bind("<Configure>", lambda e: self.draw_strips())
        self.inspector_strip.bind("<Button-1>", lambda e: self.toggle_inspector(True))

    def _build_bottom(self):
        self.bottom = ttk.Notebook(self.right_pane)
        self.msg = tk.Text(self.bottom, height=7, wrap="word", relief="flat", padx=8, pady=6,
                           state="disabled", font="TkDefaultFont")
        style_text(self.msg)
        self.msg.tag_configure("err", foreground=PAL["bad"])
        self.msg.tag_configure("ok", foreground=PAL["ok"])
        self.msg.tag_configure("time", foreground=PAL["muted"])
        self.bottom.add(self.msg, text=tr("Messages"))
        from matplotlib.backends.backend_tkagg import FigureCanvasTkAgg
        from matplotlib.figure import Figure
        res = ttk.Frame(self.bottom, style="Panel.TFrame")
        self.res_fig = Figure(figsize=(6, 1.8), dpi=100, facecolor=PAL["panel"])
        self.res_canvas = FigureCanvasTkAgg(self.res_fig, master=res)
        self.res_canvas.get_tk_widget().pack(fill="both", expand=True)
        self.bottom.add(res, text=tr("Residuals"))
        self.shell = _shell(self.bottom, self.shell_namespace)
        self.bottom.add(self.shell, text=tr("Python"))
        if self.settings.get("bottom_panel", False):
            self.right_pane.add(self.bottom, weight=1)

    # -- window icon, stage hosting, full screen, closing -------------------

    def _set_window_icon(self):
        if sys.platform == "win32":
            try:
                self.root.iconbitmap(default=os.path.join(ICON_DIR, "qorvane.ico"))
            except tk.TclError:
                pass
        try:
            images = [tk.PhotoImage(master=self.root, file=os.path.join(ICON_DIR, name))
                      for name in ("qorvane.png", "qorvane_64.png")]
            self._icon_img = images
            self.root.iconphoto(True, *images)
        except tk.TclError:
            pass

    def show_in_stage(self, widget):
        """Show ``widget`` (a child of ``stage_body``) in the view's place; None
        brings the view back."""
        old = self._stage_widget
        if old is not None and widget is not old:
            try:
                old.place_forget()
            except tk.TclError:
                pass
        self._stage_widget = widget
        if widget is not None:
            self.viewer.place_forget()
        self._view_geo = None
        self._layout_stage()

    def toggle_fullscreen(self):
        self.fullscreen = not self.fullscreen
        try:
            self.root.attributes("-fullscreen", self.fullscreen)
        except tk.TclError:
            self.fullscreen = False

    def escape(self):
        ws = getattr(self.panel, "ws", None) if self.panel is not None else None
        if ws is not None and getattr(ws, "mode", None) == "plane":
            ws.cancel_plane()
        elif self.fullscreen:
            self.toggle_fullscreen()

    def quit(self):
        """Close the window: ask about a running solver and unsaved changes,
        store the window's place, remove the work folder."""
        if _is_alive(self.proc):
            if not messagebox.askyesno(tr("Quit"),
                                       tr("The solver is still running. Stop it and quit?"),
                                       parent=self.root):
                return
            self.proc.terminate()
        if not self.confirm_discard():
            return
        try:
            if not self.fullscreen and self.root.state() == "normal":
                self.settings["geometry"] = self.root.geometry()
            settings_mod.save(self.settings)
        except tk.TclError:
            pass
        try:
            self.viewer.stop_particles()
        except (AttributeError, tk.TclError):
            pass
        shutil.rmtree(self.work, ignore_errors=True)
        self.root.destroy()

    # -- panel buttons and the bottom notebook ------------------------------

    def bottom_shown(self):
        return str(self.bottom) in [str(p) for p in self.right_pane.panes()]

    def toggle_bottom(self, show=None, tab=None):
        """Show (True), hide (False) or toggle the bottom notebook, on ``tab``."""
        shown = self.bottom_shown()
        if show is None:
            show = not shown
        if show:
            if not shown:
                self.right_pane.add(self.bottom, weight=1)
                try:
                    self.root.update_idletasks()
                    h = self.right_pane.winfo_height()
                    if h > 200:
                        self.right_pane.sashpos(0, int(h * 0.74))
                except tk.TclError:
                    pass
            if tab is not None:
                self.bottom.select(tab)
            self._unread = 0
        elif shown:
            self.right_pane.forget(self.bottom)
        if bool(show) != shown:
            self.settings["bottom_panel"] = bool(show)
            settings_mod.save(self.settings)
        self._sync_panel_buttons()

    def _sync_panel_buttons(self):
        try:
            for w, on in ((self.tool_buttons["panel"], self.side_shown()),
                          (self.tool_buttons["inspector"], self.inspector_shown()),
                          (self.bottom_button, self.bottom_shown())):
                w.state(["pressed"] if on else ["!pressed"])
            b = self._badge
            b.delete("all")
            n = 0 if self.bottom_shown() else self._unread
            if n == 0:
                b.place_forget()
                return
            edge = PAL.get("platter", PAL["chrome"])
            b.configure(background=edge)
            b.create_oval(1, 1, 15, 15, fill=_BADGE_RED, outline=edge, width=1)
            b.create_text(8, 8, text=str(n) if n < 100 else "99", fill="#FFFFFF",
                          font=("TkDefaultFont", 7 if n <= 9 else 6, "bold"))
            b.place(in_=self.bottom_button, relx=1.0, x=0, y=0, anchor="ne")
        except (tk.TclError, AttributeError, KeyError):
            return

    # -- folding ------------------------------------------------------------

    def side_shown(self):
        return bool(getattr(self, "_side_on", False))

    def inspector_shown(self):
        return bool(getattr(self, "_insp_on", False))

    def toggle_side_panel(self, show=None):
        """Unfold (True), fold (False) or toggle the navigator."""
        self._fold("side", show)

    def toggle_inspector(self, show=None):
        """Unfold (True), fold (False) or toggle the inspector."""
        self._fold("insp", show)

    def _fold(self, which, show):
        side = which == "side"
        cur = self._side_on if side else self._insp_on
        want = (not cur) if show is None else bool(show)
        if want == cur:
            return
        panel = self.side if side else self.inspector
        key, default = ("side_width", 250) if side else ("inspector_width", 380)
        width = max(int(float(self.settings.get(key, default)) * PX["f"]), panel.winfo_width())
        if side:
            self._side_on = want
        else:
            self._insp_on = want
        self.settings["side_panel" if side else "inspector"] = want
        settings_mod.save(self.settings)
        far = width + px(16)
        if want:
            self._slide(which, far, 0)
        else:
            self._slide(which, 0, far)
        self._sync_panel_buttons()

    def _slide(self, which, start, end):
        view = self.settings.get("view") or {}
        quick = bool(getattr(self.viewer, "gl_active", False)) and bool(view.get("animate", True))
        steps = 8
        token = object()
        token_field, off_field = "_" + which + "_slide", "_" + which + "_off"
        setattr(self, token_field, token)

        def frame(k):
            if getattr(self, token_field, None) is not token:
                return
            e = 1 - (1 - k / steps) ** 3
            setattr(self, off_field, int(start + (end - start) * e))
            self._layout_stage()
            if k < steps:
                self.root.after(18, frame, k + 1)
            else:
                setattr(self, off_field, 0)
                self._layout_stage()

        if quick:
            frame(1)
        else:
            setattr(self, off_field, 0)
            self._layout_stage()

    # -- stage layout -------------------------------------------------------

    def _schedule_layout(self):
        if getattr(self, "_layout_pending", True):
            return
        self._layout_pending = True

        def run():
            self._layout_pending = False
            self._layout_stage()

        try:
            self.root.after_idle(run)
        except tk.TclError:
            pass

    def _layout_stage(self):
        if getattr(self, "_in_layout", False):
            self._schedule_layout()
            return
        self._in_layout = True
        try:
            self._layout_now()
        finally:
            self._in_layout = False

    def _layout_now(self):
        try:
            W, H = self.stage_body.winfo_width(), self.stage_body.winfo_height()
        except (tk.TclError, AttributeError):
            return
        if W < 40 or H < 40:
            return
        f = PX["f"]
        g, gap = px(8), px(3)
        cards = []
        left, right = 0, W
        sw = int(float(self.settings.get("side_width", 250)) * f)
        moving = self._side_off != 0
        if self._side_on or moving:
            x = g - self._side_off
            sh = max(min(self.side.winfo_reqheight(), H - 2 * g), int(160 * f))
            self.side.place(x=x, y=g, width=sw, height=sh)
            self.side.lift()
            cards.append((x, g, x + sw, g + sh, PAL["nav"]))
        else:
            self.side.place_forget()
        if self._side_on:
            left = g + sw + gap + 1
            self.side_strip.place_forget()
        elif not moving:
            stw = int(self.side_strip.cget("width"))
            sth = min(int((len(STEPS) * 36 + 44) * f), H - 2 * g)
            self.side_strip.place(x=g, y=g, width=stw, height=sth)
            cards.append((g, g, g + stw, g + sth, PAL["nav"]))
            left = g + stw + gap + 1
        iw = int(float(self.settings.get("inspector_width", 380)) * f)
        moving = self._insp_off != 0
        if self._insp_on or moving:
            x = W - g - iw + self._insp_off
            try:
                ih = self.form.inner.winfo_reqheight() + px(8)
            except tk.TclError:
                ih = H
            ih = max(min(ih, H - 2 * g), int(120 * f))
            self.inspector.place(x=x, y=g, width=iw, height=ih)
            self.inspector.lift()
            cards.append((x, g, x + iw, g + ih, PAL["panel"]))
        else:
            self.inspector.place_forget()
        if self._insp_on:
            right = W - g - iw - gap - 1
            self.inspector_strip.place_forget()
        elif not moving:
            itw = int(self.inspector_strip.cget("width"))
            ith = min(int(240 * f), H - 2 * g)
            self.inspector_strip.place(x=W - g - itw, y=g, width=itw, height=ith)
            cards.append((W - g - itw, g, W - g, g + ith, PAL["panel"]))
            right = W - g - itw - gap - 1
        widget = self._stage_widget if self._stage_widget is not None else self.viewer
        geo = (left, max(right - left, 50))
        if getattr(self, "_view_geo", None) != (geo, H) or not widget.winfo_manager():
            widget.place(x=left, y=0, width=geo[1], height=H)
            self._view_geo = (geo, H)
        self._cards = cards
        self.draw_backdrop()
        try:
            self.draw_strips()
        except tk.TclError:
            pass

    # -- backdrop -----------------------------------------------------------

    def backdrop_colours(self):
        """(top, foot) of the backdrop behind the panels: the view's gradient,
        or the flat colour of what the stage shows."""
        if self._stage_widget is not None:
            try:
                c = str(self._stage_widget.cget("background"))
            except tk.TclError:
                c = PAL["panel"]
            if not c.startswith("#"):
                try:
                    c = "#%02X%02X%02X" % tuple(v // 257 for v in self.root.winfo_rgb(c))
                except tk.TclError:
                    c = PAL["panel"]
            return c, c
        v = self.viewer
        theme = PAL.get("theme")
        if hasattr(v, "ax") and v.ax is None and theme != "contrast":
            from qorvane.gui.viewer import DESIGN_GRADIENT
            return DESIGN_GRADIENT["dark" if theme == "dark" else "light"]
        pair = v._design_gradient()
        if pair:
            return pair
        if v.view.get("background") == "gradient":
            return "#FFFFFF", "#AFC3DC"
        b = v.background()
        return b, b

    def draw_backdrop(self):
        """Paint the view's gradient and the panels' cards with their shadows."""
        c = self.backdrop
        try:
            W, H = c.winfo_width(), c.winfo_height()
        except tk.TclError:
            return
        if W < 2 or H < 2:
            return
        top, foot = self.backdrop_colours()
        dark = PAL.get("theme") == "dark"
        cards = tuple(getattr(self, "_cards", ()) or ())
        ground_key = (W, H, top, foot)
        cards_key = (ground_key, cards, dark, PAL["line"])
        if getattr(self, "_backdrop_cards", None) == cards_key:
            return
        try:
            if getattr(self, "_backdrop_ground", None) != ground_key:
                c.delete("all")
                c.configure(background=foot)
                if top != foot:
                    for y in range(0, H, 3):
                        c.create_rectangle(0, y, W, y + 3, outline="",
                                           fill=_mix(top, foot, y / max(1, H - 1)))
                self._backdrop_ground = ground_key
            else:
                c.delete("card")
            r, pad = px(9), px(3)
            for x0, y0, x1, y1, fill in cards:
                ground = _mix(top, foot, min((y1 + 4) / max(1, H), 1.0))
                for k, a in _SHADOWS:
                    round_rect(c, x0 - pad, y0 - pad + k, x1 + pad, y1 + pad + k, r + k,
                               fill=_mix(ground, "#000000", 2 * a if dark else a), outline="",
                               tags=("card",))
                round_rect(c, x0 - pad, y0 - pad, x1 + pad, y1 + pad, r, fill=fill,
                           outline=_mix(fill, "#FFFFFF", 0.1) if dark else PAL["line"],
                           tags=("card",))
        except tk.TclError:
            return
        self._backdrop_cards = cards_key

    # -- fold strips --------------------------------------------------------

    def _strip_button(self, c, x, y, size, icon, tag, hint, command):
        h = size / 2
        box = round_rect(c, x - h, y - h, x + h, y + h, 6, fill=c.cget("background"),
                         outline="", tags=(tag,))
        image = self.icons.get(icon)
        if image is not None:
            c.create_image(x, y, image=image, tags=(tag,))

        def enter(e):
            c.itemconfigure(box, fill=PAL.get("sel", PAL.get("accent_soft")))
            c.configure(cursor="hand2")
            self.hint(hint)

        def leave(e):
            c.itemconfigure(box, fill=c.cget("background"))
            c.configure(cursor="")
            self.hint("")

        c.tag_bind(tag, "<Enter>", enter)
        c.tag_bind(tag, "<Leave>", leave)
        if command is not None:
            c.tag_bind(tag, "<Button-1>", command)

    @staticmethod
    def _flat_tile_colour(hue, dark):
        return hue_colour(hue, 0.55, 0.55) if dark else hue_colour(hue, 0.3, 1.0)

    def draw_strips(self):
        """Redraw the fold strips that are placed."""
        ss, ist = getattr(self, "side_strip", None), getattr(self, "inspector_strip", None)
        if ss is None or ist is None:
            return
        f = PX["f"]
        dark = PAL.get("theme") == "dark"
        fonts = getattr(self, "_rail_fonts", None)
        bold = fonts[1] if fonts else ("TkDefaultFont", 10, "bold")
        tile = int(28 * f)
        t = tile * 0.86
        if ss.winfo_manager():
            c = ss
            c.delete("all")
            w = int(c.cget("width"))
            c.configure(background=PAL["nav"])
            y = int(10 * f)
            self._strip_button(c, w / 2, y + tile / 2, tile, "fold_right", "unfold",
                               tr("Show or hide the navigator (F9)"),
                               lambda e: self.toggle_side_panel(True))
            y += tile + int(8 * f)
            c.create_line(8 * f, y, w - 8 * f, y, fill=PAL["line"])
            y += int(8 * f)
            st = self.statuses()
            for i, (key, label, icon, _panel) in enumerate(STEPS):
                tag = "strip_" + key
                cy = y + tile / 2
                cur = key == self.step
                box = (3, cy - tile / 2 - 3, w - 4, cy + tile / 2 + 3)
                if cur:
                    round_rect(c, *box, 7 * f, fill=PAL["sel"], outline="", tags=(tag,))
                else:
                    c.create_rectangle(*box, fill=PAL["nav"], outline="", tags=(tag,))
                hue = STEP_HUES[i % len(STEP_HUES)]
                img = self.step_tile(icon, t, hue, PAL["sel"] if cur else PAL["nav"])
                if img is not None:
                    c.create_image(w / 2, cy, image=img, tags=(tag,))
                else:
                    round_rect(c, w / 2 - t / 2, cy - t / 2, w / 2 + t / 2, cy + t / 2, 6 * f,
                               fill=self._flat_tile_colour(hue, dark), outline="", tags=(tag,))
                colour = {"done": PAL["ok"], "stale": PAL["warn"],
                          "running": PAL["accent"]}.get(st.get(key, "todo"))
                if colour:
                    dx, dy, r = w / 2 + t / 2 - 1, cy - t / 2 + 1, 4 * f
                    c.create_oval(dx - r, dy - r, dx + r, dy + r, fill=colour,
                                  outline=PAL["nav"], tags=(tag,))
                tip = "%s (Ctrl+%d)" % (tr(label), i + 1)
                c.tag_bind(tag, "<Button-1>", lambda e, k=key: self.go_step(k))
                c.tag_bind(tag, "<Enter>", lambda e, s=tip: (ss.configure(cursor="hand2"),
                                                             self.hint(s)))
                c.tag_bind(tag, "<Leave>", lambda e: (ss.configure(cursor=""), self.hint("")))
                y += tile + int(8 * f)
        if ist.winfo_manager():
            c = ist
            c.delete("all")
            w = int(c.cget("width"))
            c.configure(background=PAL["panel"])
            hint = tr("Show or hide the inspector (Shift+F9)")
            y = int(10 * f)
            self._strip_button(c, w / 2, y + tile / 2, tile, "fold_left", "unfold", hint, None)
            y += tile + int(10 * f)
            i, cur = next(((i, s) for i, s in enumerate(STEPS) if s[0] == self.step),
                          (0, STEPS[0]))
            cy = y + t / 2
            hue = STEP_HUES[i % len(STEP_HUES)]
            img = self.step_tile(cur[2], t, hue, PAL["panel"])
            if img is not None:
                c.create_image(w / 2, cy, image=img)
            else:
                round_rect(c, w / 2 - t / 2, cy - t / 2, w / 2 + t / 2, cy + t / 2, 6 * f,
                           fill=self._flat_tile_colour(hue, dark), outline="")
            c.create_text(w / 2, cy + t / 2 + int(12 * f), text=tr(cur[1]), angle=-90,
                          anchor="w", fill=PAL["ink"], font=bold, tags=("name",))
            c.tag_bind("name", "<Enter>", lambda e: self.hint(hint))
            c.tag_bind("name", "<Leave>", lambda e: self.hint(""))

    # -- step rail ----------------------------------------------------------

    def statuses(self):
        """Each step's state: "done", "stale", "running" or "todo"."""
        p = self.project
        problems = check_steps(p)
        keys = {k for k, _ in problems}
        st = {"analysis": "done", "geometry": "todo" if "geometry" in keys else "done"}
        if self.mesh is None:
            st["mesh"] = "todo"
        else:
            st["mesh"] = "done" if self.mesh_key == self.current_mesh_key() else "stale"
        st["material"] = "todo" if keys & {"material", "analysis"} else "done"
        sets = set(getattr(self.mesh, "sets", None) or ()) if self.mesh is not None else set()
        bcs = {b.get("name") for b in p.get("bcs", []) if isinstance(b, dict)}
        if bcs and bcs <= sets:
            st["loads"] = "done"
        elif bcs and sets:
            st["loads"] = "stale"
        else:
            st["loads"] = "todo"
        if _is_alive(self.proc):
            st["solve"] = "running"
        elif self.result is not None:
            st["solve"] = "stale" if self.result_stale() else "done"
        else:
            st["solve"] = "todo"
        st["results"] = "done" if self.result is not None else "todo"
        return st

    def step_tile(self, icon, size, hue, surface):
        """The step's tile image, or None where a flat tile is drawn."""
        if PAL.get("theme") == "contrast":
            return None
        path = os.path.join(ICON_DIR, icon + "_40.png")
        if not os.path.exists(path):
            return None
        try:
            from qorvane.gui.skin import icon_tile_photo
            return icon_tile_photo(path, round(size), hue, surface, PAL.get("theme") == "dark",
                                   self.root)
        except Exception:  # Pillow missing, an unreadable icon: a flat tile
            return None

    def draw_rail(self):
        """Redraw the step rail (and first the fold strips)."""
        self.draw_strips()
        c = self.rail
        try:
            c.delete("all")
            width = c.winfo_width()
        except tk.TclError:
            return
        from tkinter import font as tkfont
        st = self.statuses()
        scale = PX["f"]
        row = int(30 * scale)
        dark = PAL.get("theme") == "dark"
        try:
            family = tkfont.nametofont("TkDefaultFont").actual("family")
        except tk.TclError:
            family = "TkDefaultFont"
        size = max(8, round(float(self.settings.get("ui_scale", 1.0)) * 9.5))
        regular = tkfont.Font(root=self.root, family=family, size=size)
        bold = tkfont.Font(root=self.root, family=family, size=size, weight="bold")
        self._rail_fonts = (regular, bold)
        tile = int(24 * scale)
        p = self.project
        notes = {"done": tr("done"), "stale": tr("needs update"), "running": tr("running ..."),
                 "todo": ""}
        for i, (key, label, icon, _panel) in enumerate(STEPS):
            y0 = 2 + i * row
            y = y0 + row / 2
            cur = key == self.step
            s = st.get(key, "todo")
            tag = "step_" + key
            band = (2, y0 + 1, width - 2, y0 + row - 1)
            if cur:
                round_rect(c, *band, 7 * scale, fill=PAL["sel"], outline="", tags=(tag,))
            else:
                c.create_rectangle(*band, fill=PAL["nav"], outline="", tags=(tag,))
            hue = STEP_HUES[i % len(STEP_HUES)]
            tx = 10 * scale
            img = self.step_tile(icon, tile, hue, PAL["sel"] if cur else PAL["nav"])
            if img is not None:
                c.create_image(tx + tile / 2, y, image=img, tags=(tag,))
            else:
                round_rect(c, tx, y - tile / 2, tx + tile, y + tile / 2, 6 * scale,
                           fill=self._flat_tile_colour(hue, dark), outline="", tags=(tag,))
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
                note = tr("{n} cells").format(n=getattr(self.mesh, "n_cells", 0))
            hover = "%s (Ctrl+%d)" % (tr(label), i + 1) + (": " + note if note else "")
            c.tag_bind(tag, "<Button-1>", lambda e, k=key: self.go_step(k))
            c.tag_bind(tag, "<Enter>", lambda e, h=hover: (c.configure(cursor="hand2"),
                                                           self.hint(h)))
            c.tag_bind(tag, "<Leave>", lambda e: (c.configure(cursor=""), self.hint("")))

    # -- hints --------------------------------------------------------------

    def hint(self, text):
        """Write ``text`` into the middle of the status line ("" clears it)."""
        try:
            self.status_mid.configure(text=text)
        except (tk.TclError, AttributeError):
            pass

    # -- Commands -----------------------------------------------------------
    # Stand-ins for the window's commands, workflow and runs: each does the
    # least the frame needs until its own module lands.

    def log(self, message, tag=None):
        """Append a time-stamped line to the message log."""
        m = self.msg
        m.configure(state="normal")
        m.insert("end", time.strftime("%H:%M:%S  "), "time")
        m.insert("end", str(message) + "\n", tag or ())
        m.configure(state="disabled")
        m.see("end")
        if tag == "err":
            self.toggle_bottom(True, 0)
        elif not self.bottom_shown():
            self._unread += 1
            self._sync_panel_buttons()

    def _menus(self):
        bar = tk.Menu(self.root)
        file_menu = tk.Menu(bar, tearoff=False)
        self._file_items(file_menu)
        bar.add_cascade(label=tr("File"), menu=file_menu)
        self.root.configure(menu=bar)

    def _file_items(self, menu):
        menu.add_command(label=tr("Save"), accelerator="Ctrl+S", command=self.save_project)
        menu.add_separator()
        menu.add_command(label=tr("Quit"), accelerator="Ctrl+Q", command=self.quit)

    def _bind_keys(self):
        r = self.root
        r.bind("<F9>", lambda e: (self.toggle_side_panel(), "break")[1], add="+")
        r.bind("<Shift-F9>", lambda e: (self.toggle_inspector(), "break")[1], add="+")
        r.bind("<F10>", lambda e: (self.toggle_bottom(), "break")[1], add="+")
        r.bind("<F11>", lambda e: (self.toggle_fullscreen(), "break")[1], add="+")
        r.bind("<Escape>", lambda e: self.escape(), add="+")
        r.bind("<Control-q>", lambda e: (self.quit(), "break")[1], add="+")
        for i, (key, *_rest) in enumerate(STEPS):
            r.bind("<Control-Key-%d>" % (i + 1),
                   lambda e, k=key: (self.go_step(k), "break")[1], add="+")

    def _schedule_fit(self, width=None):
        if self._fitting or getattr(self, "_fit_pending", True):
            return
        if width is not None and width == self._fit_width:
            return
        self._fit_pending = True

        def run():
            self._fit_pending = False
            self._fit_width = width if width is not None else self.top_row.winfo_width()

        self.root.after_idle(run)

    def _fit_ribbon(self):
        try:
            need = self.ribbon.winfo_reqwidth()
            self.ribbon.set_compact(need > self.ribbon_row.winfo_width())
        except tk.TclError:
            pass

    def _search_hint(self, on):
        e = self.search_entry
        if on and not self.search.get():
            self._hint_shown = True
            self.search.set(tr("Search the outline"))
            e.configure(foreground=PAL["muted"])
        elif not on and getattr(self, "_hint_shown", False):
            self._hint_shown = False
            self.search.set("")
            e.configure(foreground=PAL["ink"])

    def _search_changed(self):
        if getattr(self, "_hint_shown", False):
            return

    def shell_namespace(self):
        import qorvane
        return {"qorvane": qorvane, "app": self, "project": self.project, "mesh": self.mesh,
                "result": self.result}

    def load_project(self, p, path):
        from qorvane.gui.project import upgrade
        self.project = upgrade(p)
        self.path = path
        self.dirty = False
        self.mesh = self.mesh_spec = self.mesh_key = self.mesh_quality = None
        self.result = self.result_key = self.result_mesh = None
        self.view_state = {}
        self.selected_set = None
        self.residuals = []
        self.hint("")
        import copy
        self._snapshot = copy.deepcopy(self.project)
        self._snapshot_key = ""
        self.undo_stack, self.redo_stack = [], []
        self.update_title()
        self.show_step("analysis")

    def go_step(self, key):
        self.toggle_inspector(True)
        self.show_step(key)

    def set_context(self, items, owner=None):
        """Fill the ribbon from ``RibbonItem`` tuples (name, label, icon, command, tip)."""
        r = self.ribbon
        r.clear()
        r.set_compact(False)
        for item in items:
            if not item:
                r.separator()
                continue
            name, label, icon, command, tip = item
            if name == "|tab":
                r.tab(label)
            elif name == "|group":
                r.group(label)
            elif isinstance(command, list):
                r.menu(name, label, icon, command, tip)
            else:
                r.button(name, label, icon, command, tip)
        ws = "design" if self.step == "geometry" else "simulation"
        r.show_tab(self._ribbon_tab.get(ws, ""))
        self._ribbon_tab[ws] = r.shown_tab
        self._show_tabs()
        self._context_owner = owner

    def _show_tabs(self):
        for w in self.tab_row.winfo_children():
            w.destroy()
        for name in self.ribbon.tab_names:
            on = name == self.ribbon.shown_tab
            lab = ttk.Label(self.tab_row, text=name.upper(), cursor="hand2",
                            style="RibbonTabOn.TLabel" if on else "RibbonTab.TLabel")
            lab.pack(side="left")
            lab.bind("<Button-1>", lambda e, n=name: (self.ribbon.show_tab(n), self._show_tabs()))

    def _step_context(self):
        if self.step == "geometry":
            items = [("|tab", tr("Geometry"), "", None, ""),
                     ("|group", tr("Insert"), "", None, ""),
                     ("import", tr("Import"), "import", self.import_dialog,
                      tr("Import geometry (STEP, IGES, BREP, STL) (Ctrl+I)"))]
        else:
            items = [("|tab", tr("Simulation"), "", None, ""),
                     ("|group", tr("Study"), "", None, ""),
                     ("mesh", tr("Mesh"), "mesh", self.generate_mesh, tr("Generate the mesh (Ctrl+M)")),
                     ("solve", tr("Solve"), "solve", self.solve, tr("Run the solver (F5)")),
                     ("|group", tr("Results"), "", None, ""),
                     ("results", tr("Results"), "results", lambda: self.go_step("results"), "")]
        self.set_context(items)
        ws = tr("Design") if self.step == "geometry" else tr("Simulation")
        self.ws_button.configure(text=ws, image=self.icons.get(
            "part" if self.step == "geometry" else "solve", ribbon=True) or "")

    def import_dialog(self):
        pass

    def show_step(self, key):
        self.step = key
        self._step_context()
        for w in self.form.inner.winfo_children():
            w.destroy()
        label = next((s[1] for s in STEPS if s[0] == key), key)
        ttk.Label(self.form.inner, text=tr(label), style="Title.TLabel").pack(anchor="w")
        self._layout_stage()
        self.draw_rail()

    def update_title(self):
        try:
            name = self.project.get("name") or tr("Untitled")
            self.title_name.configure(text=name[:self._title_max] + ("*" if self.dirty else ""))
            self.title_sub.configure(text="%s, %sD" % (
                tr(ANALYSIS_LABEL.get(self.project.get("analysis"), "")),
                self.project.get("dim")))
            self.root.title("%s - Qorvane" % name)
        except tk.TclError:
            pass

    def sync_running(self):
        alive = _is_alive(self.proc)
        try:
            self.tool_buttons["stop"].state(["!disabled"] if alive else ["disabled"])
            self.tool_buttons["solve"].state(["disabled"] if alive else ["!disabled"])
            self.status_left.configure(text=self.solve_status)
        except (tk.TclError, KeyError):
            pass
        self.update_status()

    def update_status(self):
        p = self.project
        mesh = (tr("{n} cells").format(n=getattr(self.mesh, "n_cells", 0))
                if self.mesh is not None else tr("no mesh"))
        try:
            self.status_left.configure(text=self.solve_status)
            self.status_right.configure(text="%s, %sD  \u00b7  %s" % (
                tr(ANALYSIS_LABEL.get(p.get("analysis"), "")), p.get("dim"), mesh))
        except (tk.TclError, AttributeError):
            pass

    def current_mesh_key(self):
        return self.mesh_key

    def result_stale(self):
        return False

    def confirm_discard(self):
        return True

    def _note_file(self, path):
        path = os.path.abspath(path)
        settings_mod.add_recent(self.settings, path)
        self.settings["last_dir"] = os.path.dirname(path)
        settings_mod.save(self.settings)

    def example_count(self):
        """How many built-in examples ``open_template`` offers."""
        try:
            from qorvane.gui.templates import TEMPLATES
        except ImportError:
            return 0
        return len(TEMPLATES)

    def open_template(self, i):
        pass

    def start_window(self):
        pass

    def save_project(self):
        pass

    def undo(self):
        self.log(tr("Nothing to undo."))

    def redo(self):
        self.log(tr("Nothing to redo."))

    def generate_mesh(self):
        pass

    def solve(self):
        pass

    def stop(self):
        pass

    def preferences(self):
        pass

    def show_shortcuts(self):
        pass


class _SearchStandIn:
    """The toolbar's command search field until the command search lands."""

    def __init__(self, app, parent):
        self.frame = ttk.Frame(parent, style="Chrome.TFrame")
        self.var = tk.StringVar(parent, "")
        ttk.Label(self.frame, image=app.icons.get("search") or "",
                  style="Status.TLabel").pack(side="left", padx=(0, 4))
        ttk.Entry(self.frame, textvariable=self.var, width=22,
                  style="Search.TEntry").pack(side="left")


def _command_search(app, parent):
    try:
        from qorvane.gui.palette import CommandSearch
    except ImportError:
        return _SearchStandIn(app, parent)
    return CommandSearch(app, parent)


def _shell(parent, namespace_fn):
    try:
        from qorvane.gui.shell import Shell
    except ImportError:
        frame = ttk.Frame(parent, style="Panel.TFrame")
        frame.namespace_fn = namespace_fn
        return frame
    return Shell(parent, namespace_fn)


def main(argv=None):
    """Start the window program (the ``qorvane-gui`` command)."""
    from qorvane.gui import start
    return start.main(argv)
