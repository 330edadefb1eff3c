"""The help windows of the main window: the package documents, the list of
shortcuts, a tip, the About box and the credits.

``Help`` opens each in a window of its own over ``app.root``; they close on
their own (Esc, the close button). Its state: ``shortcuts``, the shortcut
window last made (raised instead of making a second while it exists), and
``doc_text``, the text widget of the document window last opened.
"""

import random
import tkinter as tk
from tkinter import messagebox, ttk

from qorvane.gui._commandtable import SHORTCUTS
from qorvane.gui._keytexts import keys, with_keys
from qorvane.gui.i18n import tr
from qorvane.gui.widgets import PAL, ScrollFrame, WrapLabel, style_text, wrap_to
import qorvane


def display_version():
    """The package's version as the window shows it."""
    return str(getattr(qorvane, "display_version", None) or qorvane.__version__)


class Help:
    """The help windows of the window ``app``."""

    def __init__(self, app):
        self.app = app
        self.shortcuts = None
        self.doc_text = None

    def window(self, title, size):
        """A plain help window: title + " - Qorvane", fixed size, Esc closes it."""
        w = tk.Toplevel(self.app.root)
        w.title(title + " - Qorvane")
        w.geometry(size)
        w.configure(background=PAL["panel"])
        w.bind("<Escape>", lambda e: w.destroy())
        return w

    def show_doc(self, name, title, find=None):
        """Show the package document ``name`` in a new window, at the first
        line that holds ``find`` when given."""
        # loaded on first use, not with the window (start-up time)
        from qorvane import docs
        w = self.window(title, "860x700")
        bar = ttk.Scrollbar(w, orient="vertical")
        bar.pack(side="right", fill="y")
        t = tk.Text(w, wrap="word", font="TkFixedFont", padx=12, pady=10, relief="flat",
                    yscrollcommand=bar.set)
        style_text(t)
        t.pack(side="left", fill="both", expand=True)
        bar.configure(command=t.yview)
        t.insert("1.0", docs._read(name))
        if find:
            at = t.search(find, "1.0", stopindex="end", exact=True, nocase=False)
            if at:
                t.tag_configure("found", background=PAL["accent_soft"], foreground=PAL["ink"])
                t.tag_add("found", at + " linestart", at + " lineend")
                w.update_idletasks()
                t.yview(at + " linestart")
        t.configure(state="disabled")
        self.doc_text = t

    def show_cheatsheet(self):
        self.show_doc("CHEATSHEET.md", tr("Coding cheat sheet"))

    def show_shortcuts(self):
        """The list of mouse and keyboard shortcuts (one window, raised)."""
        old = self.shortcuts
        if old is not None:
            try:
                if old.winfo_exists():
                    old.lift()
                    return
            except tk.TclError:
                pass
        w = self.window(tr("Mouse and keyboard shortcuts"), "720x640")
        self.shortcuts = w
        sf = ScrollFrame(w)
        sf.pack(side="top", fill="both", expand=True)
        g = sf.inner
        g.columnconfigure(1, weight=1)
        r = 0
        for title, rows in SHORTCUTS:
            head = WrapLabel(g, text=tr(title), style="Sub.TLabel", wraplength=640,
                             justify="left")
            head.grid(row=r, column=0, columnspan=2, sticky="w", pady=(12 if r else 0, 4))
            wrap_to(head, g)
            r += 1
            for key_text, description in rows:
                shown = tr(key_text)
                if shown == key_text:
                    shown = keys(key_text)
                ttk.Label(g, text=shown, style="Panel.TLabel").grid(
                    row=r, column=0, sticky="nw", padx=(0, 16), pady=2)
                WrapLabel(g, text=with_keys(description), style="Panel.TLabel",
                          wraplength=440, justify="left").grid(row=r, column=1, sticky="w", pady=2)
                r += 1
        ttk.Button(w, text=tr("Close"), command=w.destroy).pack(side="right", padx=10, pady=8)

    def show_tip(self):
        """One usage tip, chosen at random, in a message box."""
        # loaded on first use, not with the window (start-up time)
        from qorvane.gui.splash import TIPS
        messagebox.showinfo(tr("Tip"), with_keys(random.choice(TIPS)), parent=self.app.root)

    def about(self):
        """The About box."""
        # loaded on first use, not with the window (start-up time)
        from qorvane.gui import splash
        maker = getattr(splash, "MAKER_CREDIT", None) or splash.AUTHOR
        text = (tr("Qorvane {v}").format(v=display_version()) + "\n"
                + tr("Created by {name}").format(name=maker) + "\n\n"
                + tr("Structural, thermal and flow solvers with a Python scripting interface, "
                     "and this desktop application.") + "\n\n"
                + tr("Free software: use, study, share and improve it under the terms of its "
                     "licence.") + "\n\n"
                + tr("Gmsh (used for meshing) runs as a separate program under its own GPL "
                     "licence."))
        messagebox.showinfo(tr("About Qorvane"), text, parent=self.app.root)

    def credits(self):
        """The rolling credits."""
        # loaded on first use, not with the window (start-up time)
        from qorvane.gui.splash import CreditsRoll
        CreditsRoll(self.app.root)
