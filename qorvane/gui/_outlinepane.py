"""The outline pane of the main window's navigator and its search field.

``OutlinePane`` decides what the pane under the step rail shows: the model
outline (``outline.build_outline``) while nobody holds the pane, or the
widgets of an owner that took it with ``take`` (the design workspace's
feature tree, the drawing sheet's tools) until that owner gives it back.
An owner may offer ``filter_tree(text)``; the search field above the pane
filters the outline or the owner's tree with ``text()``, read anew at every
rebuild. While the field is empty and unfocused it shows a hint in the
muted colour, which is never taken as search text.

Its state: ``owner`` (the object holding the pane, or None) and ``hinting``
(the hint shows). The field, its variable, the title and the host frame are
the window frame's and are reached through ``app``.
"""

from qorvane.gui.i18n import tr
from qorvane.gui.widgets import PAL


def _build_outline(app, parent, query):
    # loaded when the outline is first shown, so that a broken install fails here, by name
    from qorvane.gui.outline import build_outline
    return build_outline(app, parent, query)


class OutlinePane:
    """The navigator's outline pane and search field of the window ``app``."""

    def __init__(self, app):
        self.app = app
        self.owner = None
        self.hinting = False

    # -- the search field ---------------------------------------------------------

    def hint(self, show):
        """Show the hint in the empty field (``show``), or take it out."""
        app = self.app
        e = app.search_entry
        if show and not app.search.get():
            e.configure(foreground=PAL["muted"])
            self.hinting = True
            app.search.set(tr("Search the outline"))
        elif not show and self.hinting:
            self.hinting = False
            app.search.set("")
            e.configure(foreground=PAL["ink"])

    def text(self):
        """The lower-case search text to filter with ("" while the hint shows)."""
        if self.hinting:
            return ""
        return self.app.search.get().strip().lower()

    def search_changed(self):
        """Filter the outline, or the owner's tree, with the new search text."""
        if self.hinting:
            return
        owner = self.owner
        if owner is None:
            self.refresh()
        elif hasattr(owner, "filter_tree"):
            owner.filter_tree(self.text())

    # -- the pane ----------------------------------------------------------------------

    def take(self, owner, title):
        """Give the pane to ``owner``: the emptied host frame, headed
        ``title`` in capitals."""
        app = self.app
        for w in app.outline_host.winfo_children():
            w.destroy()
        self.owner = owner
        app.outline_title.configure(text=title.upper())
        return app.outline_host

    def free(self):
        """Nobody holds the pane any more (the navigator was built anew, or
        another step is shown)."""
        self.owner = None

    def release(self, owner):
        """``owner`` gives the pane back (only the current owner can)."""
        if self.owner is owner:
            self.owner = None

    def refresh(self):
        """Rebuild the model outline, unless an owner holds the pane."""
        if self.owner is not None:
            return
        app = self.app
        for w in app.outline_host.winfo_children():
            w.destroy()
        app.outline_title.configure(text=tr("Model outline").upper())
        _build_outline(app, app.outline_host, self.text())
