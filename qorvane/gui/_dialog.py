"""The base of the window's small input dialogs (``Dialog``), which the step
panels, the shape feature dialogs and the tunnel dialog build on."""

import contextlib
import tkinter as tk
from tkinter import ttk

from qorvane.gui.i18n import tr
from qorvane.gui import widgets
from qorvane.gui.widgets import PAL, hand_back_focus, return_presses


class Dialog(tk.Toplevel):
    """Base of the window's small input dialogs.

    A subclass fills ``body``, ends its fields with an error label, calls
    ``buttons`` and, as its last step, ``run``: constructing a modal dialog
    returns once it has closed, and ``result`` holds the answer (None when
    cancelled). ``ok`` checks the fields; on a bad value it writes a sentence
    into the error label and leaves the dialog open, otherwise it sets
    ``result`` and destroys the dialog. A dialog that leaves the window usable reads its
    fields within ``as_shown``: in the units they were shown in, which a change of the
    window's units meanwhile does not change beside them."""

    def __init__(self, parent, title):
        super().__init__(parent)
        self._units = widgets.units()
        self.title(title)
        self.transient(parent)
        self.configure(background=PAL["panel"])
        self.result = None
        hand_back_focus(self)
        self.body = ttk.Frame(self, style="Panel.TFrame", padding=14)
        self.body.pack(fill="both", expand=True)

    def buttons(self):
        row = ttk.Frame(self.body, style="Panel.TFrame")
        row.pack(fill="x", pady=(12, 0))
        ttk.Button(row, text=tr("Cancel"), command=self.destroy).pack(side="right")
        ttk.Button(row, text=tr("OK"), style="Primary.TButton", command=self.ok).pack(
            side="right", padx=(0, 6))
        # Return presses OK, or the button that has the keyboard (Cancel cancels)
        return_presses(self, self.ok)
        self.bind("<Escape>", lambda e: self.destroy())

    def run(self, modal=True):
        self.update_idletasks()
        parent = self.master
        x = parent.winfo_rootx() + (parent.winfo_width() - self.winfo_width()) // 2
        y = parent.winfo_rooty() + (parent.winfo_height() - self.winfo_height()) // 3
        self.geometry("+%d+%d" % (max(x, 0), max(y, 0)))
        self._focus_first()
        if modal:
            self.wait_visibility()
            self.grab_set()
            self.wait_window(self)

    #: Widget classes that take typing: the first of them in the dialog gets the focus.
    _TYPED = ("TEntry", "Entry", "TCombobox", "TSpinbox", "Spinbox")

    def _focus_first(self):
        """Give the keyboard focus to the dialog's first field that takes typing."""
        todo = [self.body]
        while todo:
            w = todo.pop(0)
            if w.winfo_class() in self._TYPED:
                try:
                    if str(w.cget("state")) != "disabled":
                        w.focus_set()
                        return
                except tk.TclError:
                    pass
            todo[:0] = w.winfo_children()

    @contextlib.contextmanager
    def as_shown(self):
        """Read the fields in the display units the dialog was built in."""
        now = widgets.units()
        widgets.set_units(self._units)
        try:
            yield
        finally:
            widgets.set_units(now)

    def ok(self):
        raise NotImplementedError
