"""Roots a test makes on X servers of its own leave the process's display
alone: windows made later without a display of their own, and child
processes, open on the shared server."""

import os
import subprocess
import tkinter as tk

import pytest

from tests.gui._xserver import own_root


def test_a_root_on_a_server_of_its_own_leaves_later_windows_on_the_shared_one():
    shared = os.environ.get("DISPLAY")
    if not shared:
        pytest.skip("no display")
    r = own_root()
    try:
        plain = tk.Tk()
        try:
            assert plain.winfo_screen().split(".")[0] == shared.split(".")[0]
            assert plain.winfo_screen() != r.winfo_screen()
        finally:
            plain.destroy()
        child = subprocess.run(["/bin/sh", "-c", 'printf %s "$DISPLAY"'], capture_output=True,
                               text=True, check=True)
        assert child.stdout == shared
    finally:
        r.destroy()
