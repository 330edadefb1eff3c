"""A Tk root on an X server of its own, for tests that need a server set up
otherwise than the shared one (another resolution, no GLX, few clients)."""

import os
import shutil
import subprocess
import tkinter as tk

import pytest


def own_root(*options):
    """A root on a new Xvfb started with ``options``; the server ends by
    itself when this process, its last client, goes."""
    if not shutil.which("Xvfb"):
        pytest.skip("Xvfb is not installed")
    read, write = os.pipe()
    subprocess.Popen(["Xvfb", "-displayfd", str(write), "-terminate", "-screen", "0",
                      "640x480x24", *options, "-nolisten", "tcp"], pass_fds=(write,),
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            pytest.skip("Xvfb did not start")
        number += chunk
    os.close(read)
    r = tk.Tk(screenName=":" + number.decode().strip())
    r.geometry("400x300+0+0")
    r.update()
    return r
