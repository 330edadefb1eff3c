"""File exports of the main window, run like meshing: in a worker thread.

``Exports`` writes one file at a time: the caller gathers what is written on
the main thread (the result, the mesh and the texts of the moment), and
``start`` hands the writing to the Design workspace's worker thread, with
"Exporting {name} ..." in the status line. The main thread polls the worker
every 50 ms; once it has ended, the file is named in the log and the status
line, or the writer's sentence is shown in a box titled as the export. The
writers are those a script calls (the atomic writer, the solver library's
VTK writer), so a failure keeps the old file whichever way it was asked for.
Its only state is the export that runs (``running``).
"""

import os
from tkinter import messagebox

from qorvane.gui._background import run_or_wait
from qorvane.gui.i18n import N_, tr
# the sentence a project saved into a folder gone says
from qorvane.gui.project import _NoFolder


class Exports:
    """The background exports of the window ``app``."""

    def __init__(self, app):
        self.app = app
        self.running = None

    def start(self, title, path, write, done, wait=False,
              failed=N_("Could not export:\n{e}")):
        """Run ``write()`` (which writes ``path``) in the worker thread; ``done`` is the
        log line once written. A failure (OSError, ValueError, RuntimeError) shows its
        sentence, in the untranslated ``failed`` text, in a box titled ``title``. With
        ``wait`` all of it happens inside the call. A request while an export runs is
        refused with a box."""
        app = self.app
        if self.running is not None:
            messagebox.showinfo(title, tr("Wait for the export of {name} to finish.").format(
                name=os.path.basename(self.running)), parent=app.root)
            return
        name = os.path.basename(path)
        self.running = path
        app.set_status(N_("Exporting {name} ..."), name=name)
        app.update_status()
        box = {}

        def work():
            try:
                write()
            except FileNotFoundError as e:
                folder = os.path.dirname(os.path.abspath(path))
                # the folder went (removed, renamed, a drive taken out) since it was chosen
                box["error"] = (str(e) or type(e).__name__) if os.path.isdir(folder) else str(
                    _NoFolder(e, path, folder))
            except (OSError, ValueError, RuntimeError) as e:
                box["error"] = str(e) or type(e).__name__

        def finish():
            self.running = None
            if "error" in box:
                app.set_status(N_("Export failed."))
                app.update_status()
                text = tr(failed).format(e=box["error"])
                app.log(text, "err")
                messagebox.showerror(title, text, parent=app.root)
                return
            app.set_status(N_("Exported {name}."), name=name)
            app.update_status()
            app.log(done, "ok")

        run_or_wait(app.root, work, finish, wait)
