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

    def hold(self):
        """What showing the step anew must give back: the workspace in use and the
        feature or sketch being edited in the Design workspace (``Workspace.hold``)."""
        ws = self.design
        return self.current(), ws.hold() if ws is not None else None

    def show_step_anew(self, step):
        """Show ``step`` anew from the project, its form not saved, with the workspace in
        use and the feature or sketch being edited given back."""
        kept = self.hold()
        self.app.show_step(step, save=False)
        self.resume(kept)

    def resume(self, kept):
        """Open again what ``hold`` kept, once the step has been shown anew."""
        workspace, held = kept
        ws = self.design
        if ws is not None and held is not None:
            ws.resume(held)
        elif workspace == "drawing" and self.current() != "drawing":
            self.app.switch_workspace("drawing")
