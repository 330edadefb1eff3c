"""The Python tab: a script editor, an output pane and an interactive prompt.

Scripts (Ctrl+Enter, or Run) and prompt lines run on the main thread in one
namespace ``ns`` that lives as long as the panel; before every run the
window's names (``qv``, ``np``, ``app``, ``project``, ``mesh``, ``result``,
``Study``, ``mm``, ``materials``, ``show``, ``here``) are refreshed into it
from ``namespace_fn``, and ``ran`` (when given) is called after it. What the code prints appears in the output pane as it
is written; an error is reported in one red line with its script line.
Text that another thread prints during a run is queued and written by the
main thread (Tk is called from the main thread only). Threads that the code
started and that outlive its run keep writing to the pane: until the last of
them ends, ``sys.stdout`` and ``sys.stderr`` are :class:`_Route` streams that
queue those threads' text for the pane and pass every other thread's text to
the streams the run found; the main thread writes the queue out while it
waits for them.
"""

import code
import io
import os
import queue
import sys
import threading
import tkinter as tk
import tokenize
import traceback
import weakref
from tkinter import filedialog, messagebox, ttk

from ._filenames import open_types
from .i18n import tr
from .widgets import PAL
from qorvane import _atomic, _filekind
from qorvane.study import EXAMPLES

ERR = "#F2A39A"


class _Writer(io.StringIO):
    """A stream that writes straight into the panel's output pane."""

    def __init__(self, shell, tag=None):
        super().__init__()
        self.shell = shell
        self.tag = tag
        self.thread = threading.get_ident()

    def write(self, s):
        if s and threading.get_ident() != self.thread:
            self.shell.later.put((s, self.tag))
        elif s:
            self.shell.write(s, self.tag)
            try:
                self.shell.update_idletasks()
            except tk.TclError:
                pass
        return len(s)


class _Route:
    """``sys.stdout`` or ``sys.stderr`` after a run whose threads still live: text
    from those threads goes to the pane's queue (with ``tag``), any other
    thread's to ``base``, the stream the run found; everything else is
    ``base``'s."""

    def __init__(self, shell, base, tag=None):
        self.shell = shell
        self.base = base
        self.tag = tag

    def write(self, s):
        if threading.current_thread() in self.shell.threads:
            if s:
                self.shell.later.put((s, self.tag))
            return len(s)
        return self.base.write(s)

    def flush(self):
        if threading.current_thread() not in self.shell.threads:
            self.base.flush()

    def __getattr__(self, name):
        return getattr(self.base, name)


class _NoInput(io.TextIOBase):
    """``sys.stdin`` while code of the tab runs: the window's standard input is a terminal
    the user may not see (or none), so ``input()`` ends as at the end of input, with what
    to do, where it would hold the window until a line came there."""

    def readable(self):
        return True

    def read(self, size=-1):
        raise EOFError(tr("The Python tab takes no typed input: give the value in the code."))

    readline = read

    def isatty(self):
        return False


# how often the main thread writes out what the threads of an ended run printed (ms): the
# first wait, doubled while nothing comes (a thread may live as long as the window) up to the
# last
_DRAIN_MS = (50, 1000)

#: The largest script the editor opens, in bytes: a bigger file chosen by mistake would
#: be held three times over (the file's bytes, its text and the editor's copy).
SCRIPT_SIZE_LIMIT = 64_000_000


class Shell(ttk.Frame):
    """The Python tab panel: editor, examples, output and prompt."""

    def __init__(self, parent, namespace_fn, ran=None):
        super().__init__(parent, style="Panel.TFrame")
        self.namespace_fn = namespace_fn
        self.ran = ran                      # called without arguments after every run, or None
        self.ns = {}
        self.history = []
        self.pos = 0
        self.buffer = []
        self.later = queue.SimpleQueue()    # (text, tag) printed by other threads
        self.threads = weakref.WeakSet()    # threads the code run here started, still alive
        self._draining = None               # the pending after() of the drain, or None
        self._drain_wait = _DRAIN_MS[0]
        self._running = False               # a run is going (see ``_asked``)
        self._asked = []                    # runs asked for while one went, oldest first
        self.successor = None               # the panel a rebuild made in this one's place
        bg = PAL.get("chrome", "#0A111F")
        ink = PAL.get("ink", "#E9EFF6")
        accent = PAL.get("accent", "#FFA746")
        muted = PAL.get("muted", "#97A6BB")

        panes = ttk.PanedWindow(self, orient="horizontal")
        panes.pack(fill="both", expand=True)
        left = ttk.Frame(panes, style="Panel.TFrame")
        bar = ttk.Frame(left, style="Panel.TFrame")
        bar.pack(fill="x")
        ttk.Button(bar, text=tr("Run") + "  (Ctrl+Enter)", style="Primary.TButton",
                   command=self.run_script).pack(side="left", padx=4, pady=3)
        self.examples_btn = ttk.Menubutton(bar, text=tr("Examples"))
        menu = tk.Menu(self.examples_btn, tearoff=0)
        self.examples_btn["menu"] = menu
        self.examples_btn.pack(side="left", padx=(0, 4))
        ttk.Button(bar, text=tr("Open ..."), command=self.open_file).pack(side="left", padx=(0, 4))
        ttk.Button(bar, text=tr("Save ..."), command=self.save_file).pack(side="left", padx=(0, 4))
        ttk.Button(bar, text=tr("Clear output"), command=self.clear).pack(side="right", padx=(0, 4))
        for title, script in EXAMPLES.items():
            menu.add_command(label=tr(title), command=lambda s=script: self.load(s))

        self.editor = tk.Text(left, height=8, wrap="none", background=bg, foreground=ink,
                              insertbackground=accent, font="TkFixedFont", relief="flat",
                              padx=8, pady=6, undo=True, tabs="4c")
        self.editor.insert("1.0", tr("# Python: build, mesh, solve and export from code. "
                                     "Examples: the menu above.")
                           + "\nfrom qorvane.study import Study, mm\n\n")
        self.editor.pack(fill="both", expand=True)
        self.editor.bind("<Control-Return>", lambda e: (self.run_script(), "break")[1])
        self.editor.bind("<Control-KP_Enter>", lambda e: (self.run_script(), "break")[1])
        self.editor.bind("<Tab>", lambda e: (self.editor.insert("insert", "    "), "break")[1])
        # the editor's own history: the window's bindings of the same keys would also undo
        # a change of the project (a run's among them) behind the script being written
        for sequence in ("<Control-z>", "<Control-Z>", "<Control-y>", "<Control-Y>"):
            self.editor.bind(sequence, self._edit_history)
        panes.add(left, weight=1)

        right = ttk.Frame(panes, style="Panel.TFrame")
        self.out = tk.Text(right, height=8, wrap="word", background=bg, foreground=ink,
                           insertbackground=ink, font="TkFixedFont", relief="flat",
                           padx=8, pady=6)
        self.out.tag_configure("in", foreground=accent)
        self.out.tag_configure("err", foreground=ERR)
        self.out.tag_configure("muted", foreground=muted)
        # the prompt row is packed first, so a short panel shrinks the output, not the prompt
        row = ttk.Frame(right, style="Panel.TFrame")
        row.pack(side="bottom", fill="x")
        self.out.pack(fill="both", expand=True)
        self.prompt = ttk.Label(row, text=">>>", style="Panel.TLabel", font="TkFixedFont")
        self.prompt.pack(side="left", padx=(6, 4))
        self.entry = ttk.Entry(row, font="TkFixedFont")
        self.entry.pack(side="left", fill="x", expand=True, pady=4, padx=(0, 6))
        self.entry.bind("<Return>", self.run)
        self.entry.bind("<Up>", lambda e: self.recall(-1))
        self.entry.bind("<Down>", lambda e: self.recall(1))
        panes.add(right, weight=1)

        self.write(tr("Python. Available: Study, mm, materials(), show(s), here(), qv (qorvane), "
                      "np, project, mesh, result, app.") + "\n"
                   + tr("Example: s = here(); s.mesh(size=0.004); r = s.solve(); "
                        "r.max('von_mises')") + "\n", "muted")

    def _edit_history(self, e):
        """Ctrl+Z in the editor undoes its own last edit; Ctrl+Y and Ctrl+Shift+Z redo
        (Caps Lock gives the capital letter without Shift)."""
        shifted = bool(int(getattr(e, "state", 0) or 0) & 1)
        redo = e.keysym.lower() == "y" or shifted
        try:
            self.editor.edit_redo() if redo else self.editor.edit_undo()
        except tk.TclError:         # nothing to undo or redo
            pass
        return "break"

    def now(self):
        """The panel in this one's place: itself, or the one a rebuild of the window made
        while code run here went on (its output and the runs asked for go there)."""
        shell = self
        while shell.successor is not None:
            shell = shell.successor
        return shell

    # ------------------------------------------------------------- output

    def write(self, text, tag=None):
        """Append ``text`` to the output pane and show its end (main thread only): the
        pane of the panel in this one's place after a rebuild; nothing once the window
        has gone (closed while the code ran)."""
        shell = self.now()
        if shell is not self:
            while True:     # what other threads printed here goes there, first
                try:
                    shell.later.put(self.later.get_nowait())
                except queue.Empty:
                    break
            shell.write(text, tag)
            return
        try:
            self._write(text, tag)
        except tk.TclError:
            pass

    def _write(self, text, tag):
        while True:
            try:
                early, early_tag = self.later.get_nowait()
            except queue.Empty:
                break
            self._append(early, early_tag)
        self._append(text, tag)

    def flush_later(self):
        """Write what other threads printed and is still queued."""
        self.write("")

    def _append(self, text, tag):
        if not text:
            return
        self.out.configure(state="normal")
        if tag:
            self.out.insert("end", text, tag)
        else:
            self.out.insert("end", text)
        self.out.see("end")
        self.out.configure(state="disabled")

    def clear(self):
        """Empty the output pane."""
        self.out.configure(state="normal")
        self.out.delete("1.0", "end")
        self.out.configure(state="disabled")

    # -------------------------------------------------------------- files

    def load(self, source):
        """Put ``source`` in the editor (it is not run)."""
        self.editor.delete("1.0", "end")
        self.editor.insert("1.0", source)
        self.editor.focus_set()

    def open_file(self):
        """Ask for a script and load it, decoded as Python decodes a script file (a
        byte-order mark or a coding line, else UTF-8). A file that cannot be read (not
        in its encoding, not a regular file, larger than SCRIPT_SIZE_LIMIT, not
        readable) is reported in a box and leaves the editor as it was."""
        name = filedialog.askopenfilename(parent=self, title=tr("Open a script"),
                                          filetypes=open_types([("Python", "*.py")]))
        if not name:
            return
        # Only a regular file: a pipe or a device named *.py would hang the window.
        try:
            with _atomic.open_regular(name, SCRIPT_SIZE_LIMIT) as f:
                raw = f.read()
            if _filekind.kind(raw[:_filekind.HEAD]):
                # UTF-16 without its mark decodes as UTF-8 text with a zero byte in every
                # other place; a packed file is no text at all
                raise SyntaxError("not a script file")
            # read as Python reads a script file: a byte-order mark or a coding line
            # says its encoding, UTF-8 otherwise
            encoding, _lines = tokenize.detect_encoding(io.BytesIO(raw).readline)
            text = io.TextIOWrapper(io.BytesIO(raw), encoding=encoding).read()
        except (UnicodeDecodeError, SyntaxError):
            reason = tr("its text is not UTF-8: save it as UTF-8 in its editor and open it "
                        "again.")
        except OSError as e:
            reason = str(e)
        else:
            self.load(text)
            return
        messagebox.showerror(tr("Open a script"), tr("Could not open {file}:\n\n{e}").format(
            file=os.path.basename(name), e=reason), parent=self)

    def save_file(self):
        """Ask for a file name and write the editor's text to it, in the encoding its
        coding line names (UTF-8 without one); a failed write (a read-only file, a full
        disk, a folder of that name, a character the coding line's encoding lacks) is
        reported in a box, and the earlier file stays as it was."""
        name = filedialog.asksaveasfilename(parent=self, title=tr("Save the script"),
                                            defaultextension=".py",
                                            filetypes=[("Python", "*.py")])
        if not name:
            return
        text = self.editor.get("1.0", "end-1c")
        try:
            # in the encoding its coding line names, as Python will read it back
            encoding, _lines = tokenize.detect_encoding(
                io.BytesIO(text.encode("utf-8", "surrogatepass")).readline)
        except SyntaxError:  # no encoding of that name: Python runs none of it anyway
            encoding = "utf-8"
        try:
            if encoding in ("utf-8", "utf-8-sig"):
                _atomic.write_text(name, text)
            else:
                try:
                    data = text.replace("\n", os.linesep).encode(encoding)
                except UnicodeEncodeError as e:
                    raise ValueError("%s was not written: its coding line says %s, which "
                                     "cannot hold the character %r; change the coding line "
                                     "or the text" % (name, encoding, e.object[e.start])) from None
                _atomic.write_bytes(name, data)
        except (OSError, ValueError) as e:
            messagebox.showerror(tr("Save the script"), tr("Could not save:\n{e}").format(e=e),
                                 parent=self)

    # ------------------------------------------------------------ running

    def _later(self, run):
        """Whether a run must wait for the one going: code that lets the window handle
        events (``show``, ``app.root.update()``) would otherwise start another run in the
        middle of its own, which gives back the form it holds and takes its change as the
        other's. ``run`` is called with the panel once the going run has ended, as the key
        pressed meanwhile would be handled had the code not let the window handle it."""
        if not self._running:
            return False
        self._asked.append(run)
        return True

    def _next_asked(self):
        if not self._asked or self._running:
            return
        run = self._asked.pop(0)
        try:
            if not self.winfo_exists():     # the window went: so do its runs
                self._asked = []
                return
            run(self)
            if self._asked:
                self.after_idle(self._next_asked)
        except tk.TclError:
            self._asked = []

    def _exec(self, compiled):
        """Run ``compiled`` in the shared namespace; errors become one red line.
        Threads it starts that are still alive when it returns are remembered
        (:meth:`_route`). Runs asked for meanwhile follow it (:meth:`_later`)."""
        self._running = True
        try:
            self._exec_one(compiled)
        finally:
            self._running = False
            live = self.now()
            live._running = False
        if live._asked:
            try:
                live.after_idle(live._next_asked)
            except tk.TclError:         # the window went with the run
                live._asked = []

    def _exec_one(self, compiled):
        out, err = _Writer(self), _Writer(self, "err")
        saved = self._unrouted()
        before = set(threading.enumerate())
        sys.stdout, sys.stderr = out, err
        stdin, sys.stdin = sys.stdin, _NoInput()
        try:
            self.ns.update(self.namespace_fn())
            exec(compiled, self.ns, self.ns)
        except SystemExit:
            pass
        except BaseException as exc:       # noqa: BLE001 - every error of the user's code
            where = ""
            for frame in reversed(traceback.extract_tb(exc.__traceback__)):
                if frame.filename == "<script>":
                    where = f"line {frame.lineno}: "
                    break
            self.write(f"{where}{type(exc).__name__}: {exc}\n", "err")
        finally:
            sys.stdin = stdin
            live = self.now()
            for t in threading.enumerate():
                if t not in before:
                    live.threads.add(t)
            live._route(saved)
            self.flush_later()
        if self.ran is not None:
            try:
                self.ran()
            except Exception as exc:       # noqa: BLE001 - reported as the code's own errors are
                self.write(f"{type(exc).__name__}: {exc}\n", "err")

    def _unrouted(self):
        """The standard streams behind this panel's routes (the streams themselves
        when they are not routed)."""
        return tuple(s.base if isinstance(s, _Route) and s.shell is self else s
                     for s in (sys.stdout, sys.stderr))

    def _live(self):
        return any(t.is_alive() for t in list(self.threads))

    def _route(self, streams):
        """Give back the standard streams ``streams`` after a run, behind routes
        while threads it started are alive, and keep writing out their text."""
        out, err = streams
        if self._live():
            self._drain_wait = _DRAIN_MS[0]
            try:
                if self._draining is None:
                    self._draining = self.after(self._drain_wait, self._drain)
            except tk.TclError:         # the window went with the run: nothing shows them
                self.threads = weakref.WeakSet()
            else:
                sys.stdout, sys.stderr = _Route(self, out), _Route(self, err, "err")
                return
        sys.stdout, sys.stderr = out, err

    def _drain(self):
        """Write out what the threads of ended runs printed; once they have all
        ended, the routed streams are given back (where nobody replaced them)."""
        self._draining = None
        quiet = self.later.empty()
        self.flush_later()
        if self._live():
            self._drain_wait = min(2 * self._drain_wait, _DRAIN_MS[1]) if quiet else _DRAIN_MS[0]
            self._draining = self.after(self._drain_wait, self._drain)
            return
        self._unroute()
        self.flush_later()

    def _unroute(self):
        """Forget the runs' threads and give back the streams behind this panel's
        routes, where nobody has replaced the routes since."""
        out, err = self._unrouted()
        self.threads = weakref.WeakSet()
        if isinstance(sys.stdout, _Route) and sys.stdout.shell is self:
            sys.stdout = out
        if isinstance(sys.stderr, _Route) and sys.stderr.shell is self:
            sys.stderr = err

    def destroy(self):
        """Give back routed streams and stop the drain before the widgets go."""
        if self._draining is not None:
            try:
                self.after_cancel(self._draining)
            except tk.TclError:
                pass
            self._draining = None
        self._unroute()
        super().destroy()

    def run_script(self):
        """Run the editor's selection, or its whole text."""
        if self._later(Shell.run_script):
            return
        try:
            source = self.editor.get("sel.first", "sel.last")
        except tk.TclError:
            source = self.editor.get("1.0", "end-1c")
        if not source.strip():
            return
        self.write(tr("--- running the script ---") + "\n", "muted")
        try:
            compiled = compile(source, "<script>", "exec")
        except SyntaxError as exc:
            self.write(f"line {exc.lineno}: SyntaxError: {exc.msg}\n", "err")
            return
        self._cursor("watch")
        try:
            self._exec(compiled)
        finally:
            self._cursor("")
        self.write(tr("--- done ---") + "\n", "muted")

    def _cursor(self, name):
        try:
            self.configure(cursor=name)
            if name:
                self.update_idletasks()
        except tk.TclError:
            pass

    def run(self, event=None):
        """Run the prompt line with the interactive console's rules."""
        line = self.entry.get()
        self.entry.delete(0, "end")
        if not self._later(lambda shell: shell._run_line(line)):
            self._run_line(line)
        return "break"

    def _run_line(self, line):
        if line.strip():
            self.history.append(line)
        self.pos = len(self.history)
        self.write(("... " if self.buffer else ">>> ") + line + "\n", "in")
        self.buffer.append(line)
        source = "\n".join(self.buffer)
        try:
            compiled = code.compile_command(source, "<qorvane>", "single")
        except (SyntaxError, OverflowError, ValueError) as exc:
            self.buffer = []
            self.prompt.configure(text=">>>")
            self.write(f"{type(exc).__name__}: {exc}\n", "err")
            return
        if compiled is None:
            self.prompt.configure(text="...")
            return
        self.buffer = []
        self.prompt.configure(text=">>>")
        self._exec(compiled)

    def recall(self, d):
        """Walk the prompt history by ``d`` lines."""
        if not self.history:
            return "break"
        self.pos = max(0, min(self.pos + d, len(self.history)))
        self.entry.delete(0, "end")
        if self.pos < len(self.history):
            self.entry.insert(0, self.history[self.pos])
        return "break"
