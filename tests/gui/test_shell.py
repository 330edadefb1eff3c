"""The Python tab: the panel, its output, scripts, the prompt and its history."""

import sys

import pytest

from qorvane.gui import shell as shell_mod
from qorvane.gui.shell import Shell, _Writer
from qorvane.gui.widgets import setup_style
from tests.gui._tk import pump

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture
def sh(root):
    setup_style(root)
    calls = []

    def names():
        calls.append(1)
        return {"project": {"name": "window"}}

    s = Shell(root, names)
    s.pack(fill="both", expand=True)
    s.calls = calls
    yield s
    s.destroy()


def output(s):
    return s.out.get("1.0", "end-1c")


def tagged(s, tag):
    ranges = s.out.tag_ranges(tag)
    return "".join(s.out.get(a, b) for a, b in zip(ranges[::2], ranges[1::2]))


def script(s, text):
    s.editor.delete("1.0", "end")
    s.editor.insert("1.0", text)
    s.clear()
    s.run_script()
    return output(s)


def prompt(s, line):
    s.entry.delete(0, "end")
    s.entry.insert(0, line)
    return s.run()


def test_new_panel(sh):
    assert tagged(sh, "muted").startswith("Python. Available: Study, mm")
    assert sh.editor.get("1.0", "end-1c").endswith("\nfrom qorvane.study import Study, mm\n\n")
    assert str(sh.out.cget("state")) == "disabled"
    sh.clear()
    assert output(sh) == "" and str(sh.out.cget("state")) == "disabled"


def test_writer():
    class Panel:
        def __init__(self):
            self.got = []

        def write(self, text, tag):
            self.got.append((text, tag))

        def update_idletasks(self):
            raise shell_mod.tk.TclError("gone")

    p = Panel()
    w = _Writer(p, "err")
    assert w.write("") == 0 and p.got == []
    assert w.write("abc") == 3 and p.got == [("abc", "err")]


def test_script_output_errors_and_markers(sh):
    out = script(sh, "print('hi')\nimport sys\nprint('bad', file=sys.stderr)\n")
    assert out == "--- running the script ---\nhi\nbad\n--- done ---\n"
    assert tagged(sh, "err") == "bad\n"
    out = script(sh, "x = 1\ny = 2\nz = (\n")
    assert out.startswith("--- running the script ---\nline 3: SyntaxError: ")
    assert "--- done ---" not in out
    out = script(sh, "a = 1\nb = 1 / 0\n")
    assert out == ("--- running the script ---\nline 2: ZeroDivisionError: division by zero\n"
                   "--- done ---\n")
    assert script(sh, "raise SystemExit(3)\n").endswith("--- done ---\n")
    assert sh.calls and sh.ns["project"] == {"name": "window"}
    assert sys.stdout is sys.__stdout__ or not isinstance(sys.stdout, _Writer)


def test_selection_counts_lines_from_its_start(sh):
    sh.editor.delete("1.0", "end")
    sh.editor.insert("1.0", "\n" * 9 + "a = 1\nb = 1 / 0\nc = 3\n")
    sh.editor.tag_add("sel", "10.0", "12.end")
    sh.clear()
    sh.run_script()
    assert "line 2: ZeroDivisionError" in output(sh)
    sh.editor.tag_remove("sel", "1.0", "end")
    sh.editor.insert("1.0", "for i in range(2):\n    print(i)\n")
    sh.editor.tag_add("sel", "2.0", "2.end")
    sh.clear()
    sh.run_script()
    assert "line 1: SyntaxError: " in output(sh)


def test_keys_in_the_editor(private_root):
    root = private_root                            # keys go to the focus: a display of our own
    setup_style(root)
    sh = Shell(root, dict)
    sh.pack()
    sh.editor.delete("1.0", "end")
    sh.editor.insert("1.0", "x = 41")
    sh.editor.focus_force()
    pump(root)
    sh.editor.event_generate("<Control-Return>")
    pump(root)
    assert sh.editor.get("1.0", "end-1c") == "x = 41" and sh.ns["x"] == 41
    sh.editor.mark_set("insert", "1.0")
    sh.editor.event_generate("<Tab>")
    assert sh.editor.get("1.0", "end-1c") == "    x = 41"
    sh.destroy()


def test_prompt_blocks_values_and_errors(sh):
    sh.clear()
    assert prompt(sh, "for i in range(2):") == "break"
    assert sh.prompt.cget("text") == "..."
    prompt(sh, "    print(i * 10)")
    assert sh.prompt.cget("text") == "..."
    prompt(sh, "")
    assert sh.prompt.cget("text") == ">>>" and sh.buffer == []
    assert output(sh) == ">>> for i in range(2):\n...     print(i * 10)\n... \n0\n10\n"
    sh.clear()
    prompt(sh, "6 * 7")
    assert output(sh) == ">>> 6 * 7\n42\n" and tagged(sh, "in") == ">>> 6 * 7\n"
    sh.clear()
    prompt(sh, "1 / 0")
    assert tagged(sh, "err") == "ZeroDivisionError: division by zero\n"
    sh.clear()
    prompt(sh, "def (")
    assert tagged(sh, "err").startswith("SyntaxError: ") and sh.buffer == []


def test_names_shared_between_script_and_prompt(sh):
    script(sh, "def f():\n    return 1 / 0\n")
    sh.clear()
    prompt(sh, "f()")
    assert tagged(sh, "err") == "line 2: ZeroDivisionError: division by zero\n"
    prompt(sh, "project = 5")
    script(sh, "print(project)")
    assert "{'name': 'window'}" in output(sh)


def test_history(sh):
    prompt(sh, "a = 1")
    prompt(sh, "   ")
    prompt(sh, "b = 2")
    assert sh.history == ["a = 1", "b = 2"]
    seen = []
    for d in (-1, -1, -1, 1, 1, 1):
        sh.recall(d)
        seen.append(sh.entry.get())
    assert seen == ["b = 2", "a = 1", "a = 1", "b = 2", "", ""]


def test_up_with_empty_history_keeps_typed_text(root):
    setup_style(root)
    s = Shell(root, dict)
    s.entry.insert(0, "typed")
    s.recall(-1)
    assert s.entry.get() == "typed"
    s.destroy()


def test_examples_load_without_running(sh, monkeypatch):
    sh.clear()
    sh.load("print('example')")
    assert sh.editor.get("1.0", "end-1c") == "print('example')" and output(sh) == ""


def test_the_examples_menu_lists_the_studies_in_order_and_loads_each(sh):
    from qorvane.study import EXAMPLES
    menu = sh.nametowidget(sh.examples_btn["menu"])
    labels = [menu.entrycget(i, "label") for i in range(menu.index("end") + 1)]
    assert labels == ["Plate with a hole (static, checked by hand)",
                      "Prosthetic pylon tube, elastoplastic (Ti-6Al-4V ELI)",
                      "Bracket from an outline, with a fillet",
                      "Turned shaft, natural frequencies"]
    sh.clear()
    for i, label in enumerate(labels):
        menu.invoke(i)
        assert sh.editor.get("1.0", "end-1c") == EXAMPLES[label]
    assert output(sh) == ""


def test_save_and_open(sh, tmp_path, monkeypatch):
    target = tmp_path / "s"
    monkeypatch.setattr(shell_mod.filedialog, "asksaveasfilename",
                        lambda **kw: str(target) + kw["defaultextension"])
    sh.editor.delete("1.0", "end")
    sh.editor.insert("1.0", "x = 1")
    sh.save_file()
    assert (tmp_path / "s.py").read_text(encoding="utf-8") == "x = 1"
    bad = tmp_path / "bad.py"
    bad.write_bytes(b"\xff\xfe x")
    monkeypatch.setattr(shell_mod.filedialog, "askopenfilename", lambda **kw: str(bad))
    boxes = []
    monkeypatch.setattr(shell_mod.messagebox, "showerror", lambda *a, **kw: boxes.append(a))
    sh.open_file()
    assert boxes and "bad.py" in boxes[0][1] and "not UTF-8" in boxes[0][1]
    assert sh.editor.get("1.0", "end-1c") == "x = 1"
    monkeypatch.setattr(shell_mod.filedialog, "askopenfilename", lambda **kw: "")
    sh.open_file()
    assert sh.editor.get("1.0", "end-1c") == "x = 1"


def test_open_lists_a_script_named_in_capitals(sh, tmp_path, monkeypatch):
    from tests.gui.test_filenames import _listed
    (tmp_path / "RUN.PY").write_text("x = 1")
    asked = []
    monkeypatch.setattr(shell_mod.filedialog, "askopenfilename",
                        lambda **kw: asked.append(kw["filetypes"]) or "")
    sh.open_file()
    assert _listed(sh, asked[0], str(tmp_path)) == {"Python": ["RUN.PY"]}


def test_open_reads_a_regular_file_only(sh, tmp_path, monkeypatch):
    import os
    good = tmp_path / "crlf.py"
    good.write_bytes(b"a = 1\r\nb = 2\n")
    pipe = tmp_path / "pipe.py"
    os.mkfifo(pipe)
    chosen = [str(good)]
    monkeypatch.setattr(shell_mod.filedialog, "askopenfilename", lambda **kw: chosen[0])
    sh.open_file()
    assert sh.editor.get("1.0", "end-1c") == "a = 1\nb = 2\n"
    boxes = []
    monkeypatch.setattr(shell_mod.messagebox, "showerror", lambda *a, **kw: boxes.append(a))
    for path in (pipe, tmp_path):
        chosen[0] = str(path)
        sh.open_file()
        assert "is not a regular file" in boxes.pop()[1]
        assert sh.editor.get("1.0", "end-1c") == "a = 1\nb = 2\n"


@pytest.mark.parametrize("data, text", [
    (b"\xef\xbb\xbfprint('bom')\r\n", "print('bom')\n"),
    ("# -*- coding: latin-1 -*-\nprint('temp\xe9rature')\n".encode("latin-1"),
     "# -*- coding: latin-1 -*-\nprint('temp\xe9rature')\n"),
])
def test_a_script_is_decoded_as_python_decodes_it(sh, tmp_path, monkeypatch, data, text):
    """A script saved with a byte-order mark (Windows editors) or with a coding line
    opens as the console runs it: the mark stood in the editor and failed every run
    ("invalid non-printable character U+FEFF"), a Latin-1 script was refused."""
    path = tmp_path / "s.py"
    path.write_bytes(data)
    monkeypatch.setattr(shell_mod.filedialog, "askopenfilename", lambda **kw: str(path))
    monkeypatch.setattr(shell_mod.messagebox, "showerror",
                        lambda *a, **kw: pytest.fail("refused: %s" % (a,)))
    sh.open_file()
    assert sh.editor.get("1.0", "end-1c") == text
    out = script(sh, sh.editor.get("1.0", "end-1c"))
    assert "Error" not in out and ("bom" in out or "temp\xe9rature" in out)
    # saved back in the encoding Python reads it in: the same text once more
    saved = tmp_path / "saved.py"
    monkeypatch.setattr(shell_mod.filedialog, "asksaveasfilename", lambda **kw: str(saved))
    sh.save_file()
    assert tokenize_text(saved) == text


def tokenize_text(path):
    import tokenize
    with tokenize.open(path) as f:
        return f.read()


def test_a_character_the_coding_line_cannot_hold_is_not_saved(sh, tmp_path, monkeypatch):
    path = tmp_path / "s.py"
    path.write_bytes(b"old = 1\n")
    sh.load("# -*- coding: latin-1 -*-\nname = '\u65e5'\n")
    boxes = []
    monkeypatch.setattr(shell_mod.filedialog, "asksaveasfilename", lambda **kw: str(path))
    monkeypatch.setattr(shell_mod.messagebox, "showerror", lambda *a, **kw: boxes.append(a))
    sh.save_file()
    assert len(boxes) == 1 and "its coding line says iso-8859-1" in boxes[0][1]
    assert path.read_bytes() == b"old = 1\n"


def _latin1(tmp_path):
    path = tmp_path / "latin1.py"
    path.write_bytes("# temp\xe9rature en \xb0C\nt = 20\n".encode("latin-1"))
    return path


def _huge(tmp_path):
    path = tmp_path / "huge.py"
    with open(path, "wb") as f:
        f.truncate(shell_mod.SCRIPT_SIZE_LIMIT + 1)  # sparse: nothing is written
    return path


def _unreadable(tmp_path):
    import os
    path = tmp_path / "locked.py"
    path.write_text("x = 1\n")
    os.chmod(path, 0)
    if os.access(path, os.R_OK):
        pytest.skip("this user reads files without read permission")
    return path


def _utf16(encoding):
    def make(tmp_path):
        path = tmp_path / "wide.py"
        path.write_bytes("t = 20\nprint(t)\n".encode(encoding))
        return path
    return make


@pytest.mark.parametrize("make, reason", [
    (_latin1, "its text is not UTF-8: save it as UTF-8"),
    (_utf16("utf-16"), "its text is not UTF-8: save it as UTF-8"),
    # without its mark it was shown with a zero byte after each letter
    (_utf16("utf-16-le"), "its text is not UTF-8: save it as UTF-8"),
    (_huge, "is larger than 64 MB"),
    (lambda tmp_path: tmp_path / "gone.py", "No such file or directory"),
    (_unreadable, "Permission denied"),
])
def test_a_script_that_cannot_be_read_is_reported_in_a_box(sh, tmp_path, monkeypatch, make,
                                                             reason):
    """Open ... on an unreadable script shows one box naming the file and the reason
    instead of raising into Tk (a traceback on the console, nothing in the window); the
    editor keeps its text."""
    path = make(tmp_path)
    sh.load("kept = 1")
    boxes = []
    monkeypatch.setattr(shell_mod.filedialog, "askopenfilename", lambda **kw: str(path))
    monkeypatch.setattr(shell_mod.messagebox, "showerror", lambda *a, **kw: boxes.append(a))
    sh.open_file()
    assert len(boxes) == 1 and boxes[0][0] == "Open a script"
    assert boxes[0][1].startswith("Could not open %s:" % path.name) and reason in boxes[0][1]
    assert sh.editor.get("1.0", "end-1c") == "kept = 1"


def _read_only(tmp_path):
    import os
    path = tmp_path / "kept.py"
    path.write_text("old = 1\n")
    os.chmod(path, 0o444)
    return path, "is read-only; nothing was written"


def _full_disk(tmp_path):
    import os
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    path = tmp_path / "full.py"
    os.symlink("/dev/full", path)
    return path, "is not a regular file; nothing was written"


def _folder(tmp_path):
    path = tmp_path / "folder.py"
    path.mkdir()
    return path, "is not a regular file; nothing was written"


@pytest.mark.parametrize("make", [_read_only, _full_disk, _folder])
def test_a_failed_save_is_reported_in_a_box(sh, tmp_path, monkeypatch, make):
    """Save ... that cannot write says so in a box (it was a traceback on the console only,
    so the script seemed saved), and what was at the path stays."""
    import os
    path, reason = make(tmp_path)
    before = path.read_bytes() if path.is_file() and not path.is_symlink() else None
    sh.load("new = 2")
    boxes = []
    monkeypatch.setattr(shell_mod.filedialog, "asksaveasfilename", lambda **kw: str(path))
    monkeypatch.setattr(shell_mod.messagebox, "showerror", lambda *a, **kw: boxes.append(a))
    sh.save_file()
    assert len(boxes) == 1 and boxes[0][0] == "Save the script" and reason in boxes[0][1]
    if before is not None:
        assert path.read_bytes() == before
    assert [n for n in os.listdir(tmp_path) if n.endswith(".tmp")] == []


def test_a_full_disk_while_saving_is_reported_in_a_box(sh, tmp_path, monkeypatch):
    """A write that the disk stops is a box saying the old file is kept, never a saved
    script."""
    import errno
    from qorvane import _atomic
    path = tmp_path / "s.py"
    path.write_text("old = 1\n")
    real = _atomic._write

    def full(asked, target, fill, mode):
        def stop(fd):
            import os
            os.close(fd)
            raise OSError(errno.ENOSPC, "No space left on device")
        return real(asked, target, stop, mode)

    monkeypatch.setattr(_atomic, "_write", full)
    boxes = []
    monkeypatch.setattr(shell_mod.filedialog, "asksaveasfilename", lambda **kw: str(path))
    monkeypatch.setattr(shell_mod.messagebox, "showerror", lambda *a, **kw: boxes.append(a))
    sh.load("new = 2")
    sh.save_file()
    assert len(boxes) == 1 and "the disk is full; the old file is kept" in boxes[0][1]
    assert path.read_text() == "old = 1\n"


def test_other_threads_output_is_written_by_the_main_thread(sh, monkeypatch):
    """A thread printing during a run never calls Tk: its text waits in the queue and is
    written, in order, by the main thread."""
    import threading
    callers = []
    append = sh._append
    monkeypatch.setattr(sh, "_append", lambda text, tag: (
        callers.append(threading.get_ident()), append(text, tag)))
    out = script(sh, "import threading\n"
                     "t = threading.Thread(target=lambda: print('from the thread'))\n"
                     "t.start(); t.join()\n"
                     "print('main')\n")
    assert out == "--- running the script ---\nfrom the thread\nmain\n--- done ---\n"
    assert set(callers) == {threading.get_ident()}
    sh.clear()
    prompt(sh, "import threading; t = threading.Thread(target=lambda: print(7)); t.start(); t.join()")
    assert output(sh).endswith("7\n") and set(callers) == {threading.get_ident()}


@pytest.mark.parametrize("run", [lambda s: script(s, "x = 1\n"), lambda s: prompt(s, "x = 1")])
def test_namespace_error_is_an_error_line(root, run):
    setup_style(root)

    def names():
        raise RuntimeError("the window has no project")

    s = Shell(root, names)
    try:
        run(s)
        assert tagged(s, "err") == "RuntimeError: the window has no project\n"
        assert str(s.cget("cursor")) == "" and "x" not in s.ns
    finally:
        s.destroy()


def test_a_thread_that_prints_after_its_run_writes_to_the_pane(sh, monkeypatch):
    """The script's thread prints after the run has ended: its lines reach the pane (from the
    main thread), another thread's and the main thread's go to the streams the run found, and
    once the script's thread has ended those streams are back."""
    import io
    import threading
    import time
    base_out, base_err = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "stdout", base_out)
    monkeypatch.setattr(sys, "stderr", base_err)
    callers = []
    append = sh._append
    monkeypatch.setattr(sh, "_append", lambda text, tag: (
        callers.append(threading.get_ident()), append(text, tag)))
    out = script(sh, "import sys, threading\n"
                     "go = threading.Event()\n"
                     "def late():\n"
                     "    go.wait(10)\n"
                     "    print('late line')\n"
                     "    print('late error', file=sys.stderr)\n"
                     "t = threading.Thread(target=late, daemon=True)\n"
                     "t.start()\n")
    assert out == "--- running the script ---\n--- done ---\n"
    other = threading.Thread(target=lambda: print("not the script's"))
    other.start()
    other.join()
    print("the window's own")
    sh.ns["go"].set()
    sh.ns["t"].join(10)
    deadline = time.monotonic() + 10
    while "late error" not in output(sh) and time.monotonic() < deadline:
        pump(sh, 0.05)
    assert output(sh).endswith("--- done ---\nlate line\nlate error\n")
    assert tagged(sh, "err") == "late error\n"
    assert set(callers) == {threading.get_ident()}
    assert base_out.getvalue() == "not the script's\nthe window's own\n"
    pump(sh, 0.2)
    assert sys.stdout is base_out and sys.stderr is base_err
    assert base_err.getvalue() == ""


class _Terminal:
    """The window's standard input, where a line would come from a terminal."""

    def __init__(self):
        self.read = False

    def readline(self, *_a):
        self.read = True
        return "42\n"

    def isatty(self):
        return True


@pytest.mark.parametrize("line, said", [
    ("x = input('size? ')", "EOFError: The Python tab takes no typed input: give the value "
                            "in the code."),
    # the interactive help ends at the end of input
    ("help(); x = 1", None),
])
def test_code_that_asks_for_typed_input_reads_no_terminal(sh, monkeypatch, line, said):
    # input() and help() read the window's terminal: the window waited for a line typed there
    terminal = _Terminal()
    monkeypatch.setattr(sys, "stdin", terminal)
    sh.clear()
    prompt(sh, line)
    assert not terminal.read and sys.stdin is terminal
    assert tagged(sh, "err") == ("" if said is None else said + "\n")
    assert ("x" in sh.ns) is (said is None)
