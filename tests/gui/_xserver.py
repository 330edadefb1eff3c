"""X servers of a test process's own, for tests that need a server set up
otherwise than the shared one (another resolution, no GLX, few clients) or
that depend on which window is under a screen position."""

import ctypes
import ctypes.util
import os
import shutil
import subprocess
import tkinter as tk

import pytest

_held = []


def launch_xvfb(*options, screen="640x480x24"):
    """The display name of a new Xvfb started with ``options``, or None when
    Xvfb is missing or does not start. The server ends by itself when this
    process, its last client, goes (Tk keeps its display connection open after
    its last root is destroyed, and a server that ended under it would end the
    process)."""
    if not shutil.which("Xvfb"):
        return None
    read, write = os.pipe()
    subprocess.Popen(["Xvfb", "-displayfd", str(write), "-terminate", "-screen", "0",
                      screen, *options, "-nolisten", "tcp"], pass_fds=(write,),
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            os.close(read)
            return None
        number += chunk
    os.close(read)
    return ":" + number.decode().strip()


def held_xvfb(*options, screen="640x480x24"):
    """``launch_xvfb`` with a connection of this process held open to it for the
    process's life (a server left without clients would end before the first
    window connects), or None."""
    name = launch_xvfb(*options, screen=screen)
    path = ctypes.util.find_library("X11")
    if name is None or path is None:
        return None
    xlib = ctypes.CDLL(path)
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    display = xlib.XOpenDisplay(name.encode())
    if not display:
        return None
    _held.append(display)
    return name


def start_xvfb(*options, screen="640x480x24"):
    """``launch_xvfb`` for a test: skipped when no server starts."""
    name = launch_xvfb(*options, screen=screen)
    if name is None:
        pytest.skip("Xvfb is not installed or did not start")
    return name


def root_on(display):
    """A Tk root on the X server ``display``. Tk writes the display a root is
    made on into the process's environment ("DISPLAY"), where every later
    root without a display of its own and every child process would find it:
    the process's own value is put back."""
    before = os.environ.get("DISPLAY")
    try:
        return tk.Tk(screenName=display)
    finally:
        if before is None:
            os.unsetenv("DISPLAY")
        else:
            os.putenv("DISPLAY", before)


def own_root(*options):
    """A root on a new 640 x 480 Xvfb started with ``options``."""
    r = root_on(start_xvfb(*options))
    r.geometry("400x300+0+0")
    r.update()
    return r


def own_display_for_worker():
    """Put this process of a parallel test run (a pytest-xdist worker with a display)
    on an X server of its own, in DISPLAY: keyboard focus, grabs and stacking belong to
    a display, and windows of processes sharing one take them from each other."""
    if not os.environ.get("PYTEST_XDIST_WORKER") or not os.environ.get("DISPLAY"):
        return
    name = held_xvfb("-dpi", "96", screen="1920x1080x24")
    if name is not None:
        os.environ["DISPLAY"] = name

