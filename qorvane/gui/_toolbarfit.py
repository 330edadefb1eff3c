"""Fitting the main window's toolbar row to its width.

``ToolbarFit`` narrows the toolbar row level by level (0 widest, 5
narrowest: the command search, the project's subtitle, the title's length,
Undo and Redo) until its packed widgets fit, and widens it again when room
comes back. A burst of size changes costs one fit at idle time.

Its state: ``width`` (the row width last fitted, -1 before the first),
``pending`` (a fit is queued), ``fitting`` (a fit runs) and ``title_max``
(how many characters of the project's name the title shows). The row's
widgets are the window frame's and are reached through ``app``.
"""

import tkinter as tk

from qorvane.gui.widgets import laid_out_width, px


class ToolbarFit:
    """The toolbar fit of the window ``app``."""

    def __init__(self, app):
        self.app = app
        self.reset()

    def reset(self):
        """Forget the fit: the row was built anew."""
        self.width = -1
        self.pending = False
        self.fitting = False
        self.title_max = 26

    def schedule(self, width=None):
        """Queue one toolbar fit at idle time (``width``: the row's new width,
        None when its commands changed)."""
        if self.fitting:
            return
        if width is not None and width == self.width:
            return
        if self.pending:
            return
        self.pending = True

        def run():
            self.pending = False
            self.fit()

        self.app.root.after_idle(run)

    def fit(self):
        """Fit the toolbar row to its width now."""
        try:
            have = self.app.top_row.winfo_width()
        except tk.TclError:
            return
        if have < 50 or self.fitting:
            return
        self.fitting = True
        try:
            self.levels(have)
        finally:
            self.fitting = False
            self.width = have

    def levels(self, have):
        """Narrow the toolbar row level by level (0 widest, 5 narrowest) until
        it fits ``have`` pixels, the title in its middle clear of both sides."""
        app = self.app
        extra = [app.tool_buttons[k] for k in ("undo", "redo") if k in app.tool_buttons]
        row = app.top_row
        for level in range(6):
            app.command_search.set_compact(level)
            sub = app.title_sub
            if level >= 3:
                sub.pack_forget()
            elif not sub.winfo_manager():
                sub.pack(side="left", padx=(px(8), 0))
            cap = 26 if level < 4 else 14
            if cap != self.title_max:
                self.title_max = cap
                app.update_title()
            for b in extra:
                if level == 5:
                    b.pack_forget()
                elif not b.winfo_manager():
                    b.pack(side="left", before=app.undo_anchor)
            # measured as the packer will lay the row out, without running the
            # window's other idle work (the views' drawing) inside this call
            used = sum(laid_out_width(w) for w in row.winfo_children() if w.winfo_manager())
            packed = [w for w in row.winfo_children() if w.winfo_manager() == "pack"]
            # the title is placed in the middle of the row: it must clear both packed sides
            sides = {"left": 0, "right": 0}
            for w in packed:
                info = w.pack_info()
                if info.get("side") in sides:
                    pad = info.get("padx", 0)
                    pad = sum(int(str(v)) for v in pad) if isinstance(pad, (tuple, list)) \
                        else int(str(pad or 0)) * 2
                    sides[info["side"]] += laid_out_width(w) + pad
            half = laid_out_width(app.title_tab) / 2 + 8
            if used + 16 <= have and max(sides.values()) + half <= have / 2:
                return
