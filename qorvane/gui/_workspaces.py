"""Which workspace of the main window is in use: Design, Simulation or Drawing.

The workspaces are views of the step workflow: Simulation is every step but
Geometry, Design is the Geometry step, and Drawing is the Design workspace
with its drawing sheet. ``Workspaces`` holds the Design workspace open in the
Geometry step (``design``: the ``design.Workspace`` that the step's panel
made, from its ``open`` to its ``close``, else None) and tells which
workspace is in use from the step and from that workspace's own state: its
``mode`` ("drawing" while the sheet is open) and its command bar's ``tab``.
It also keeps the workspace in use and a feature edit over a showing of the
Geometry step anew (a settings change, a finished mesh).
"""

from qorvane.gui.i18n import tr
from qorvane.gui.widgets import quoted


class Workspaces:
    """The workspaces of the window ``app``."""

    def __init__(self, app):
        self.app = app
        self.design = None

    def opened(self, ws):
        """The Design workspace ``ws`` has put itself into the window."""
        self.design = ws

    def closed(self, ws):
        """The Design workspace ``ws`` has taken itself out of the window."""
        if self.design is ws:
            self.design = None

    def current(self):
        """The workspace in use: "design", "simulation" or "drawing"."""
        if self.app.step != "geometry":
            return "simulation"
        ws = self.design
        if ws is None:
            return "design"
        if ws.mode == "drawing":
            return "drawing"
        if ws.bar is None:
            return "design"
        return "drawing" if ws.bar.tab.get() == "drawing" else "design"

    def editing(self):
        """Whether a feature form or sketch is open in the Design workspace shown: the
        work that ends meanwhile (a run, an example's mesh) leaves the step as it is,
        since showing another step drops the edit, which is in no design until its OK."""
        return self.app.step == "geometry" and getattr(self.design, "mode", None) in (
            "property", "sketch")

    def hold(self):
        """What showing the step anew must give back: the workspace in use, the feature
        or sketch being edited in the Design workspace (``Workspace.hold``), the space
        the Drawing workspace shows ("sheet" or "model", None elsewhere) and a command
        being typed into its command line (``SheetSurface.held_command``)."""
        ws = self.design
        sheet = getattr(ws, "sheet", None) if self.current() == "drawing" else None
        return (self.current(), ws.hold() if ws is not None else None,
                getattr(sheet, "space", None),
                sheet.surface.held_command() if sheet is not None else None)

    def show_step_anew(self, step, kept=None):
        """Show ``step`` anew from the project, its form not saved, with the workspace in
        use and the feature or sketch being edited given back (``kept``: what ``hold``
        gave before a change the form must not be read in, taken now when None)."""
        if kept is None:
            kept = self.hold()
        self.app.show_step(step, save=False)
        self.resume(kept)

    def resume(self, kept):
        """Open again what ``hold`` kept, once the step has been shown anew. The project
        may have changed meanwhile (a script's run, a geometry file opened): the feature
        being edited is found again by its uid where it now stands, and an edit whose
        feature is gone is closed with a log line."""
        workspace, held, space, typed = kept
        ws = self.design
        if ws is not None and held is not None:
            held = self._placed(held, ws.feats)
            if held is not None:
                ws.resume(held)
        elif workspace == "drawing":
            if self.current() != "drawing":
                self.app.switch_workspace("drawing")
            # the drawing made again shows the space it showed (an undo in the model space
            # is seen there)
            sheet = getattr(self.design, "sheet", None)
            if space == "model" and sheet is not None and self.current() == "drawing":
                sheet.set_space("model")
            if sheet is not None and self.current() == "drawing":
                sheet.cmdline.restore(typed)

    def _placed(self, held, feats):
        """``held`` with the index of its feature in ``feats`` as they are now (OK puts the
        edit in that place), or None when the feature is no longer there. A new feature
        keeps its place (OK inserts it at most at the end)."""
        uid = held["f"].get("uid")
        if held["new"] or not uid:
            return held
        at = held["index"]
        if 0 <= at < len(feats) and isinstance(feats[at], dict) and feats[at].get("uid") == uid:
            return held
        for i, f in enumerate(feats):
            if isinstance(f, dict) and f.get("uid") == uid:
                return dict(held, index=i)
        self.app.log(tr("The feature '{name}' being edited is no longer in the design: its "
                        "edit was closed without its changes.").replace(
            "{name}", quoted(str(held["f"].get("name") or ""))), "warn")
        return None
