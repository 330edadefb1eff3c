"""The application's entry keys on fields that Tcl made itself (the file
dialogs' name field): typed, pasted and Ctrl+A reach the field as in any
other entry."""

import tkinter as tk
from tkinter import ttk

import pytest

from qorvane.gui import widgets

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


def _keys(root, path, keys):
    root.tk.call("focus", "-force", path)
    root.update()
    for k in keys:
        state = 4 if k.startswith("Control-") else 0
        root.tk.call("event", "generate", path, "<KeyPress>",
                     "-keysym", k.split("-")[-1], "-state", state)
        root.update()


@pytest.fixture
def tcl_entry(root):
    widgets.entry_keys(root)
    path = ".tclmade"
    root.tk.eval("ttk::entry %s; pack %s; %s insert 0 Untitled.pdf" % (path, path, path))
    root.update()
    yield path
    root.tk.call("destroy", path)


def _text(root, path):
    return root.tk.call(path, "get")


@pytest.mark.parametrize("keys, text", [
    (["Control-a", "p", "l", "a", "t", "e"], "plate"),
    (["End", "BackSpace", "BackSpace", "BackSpace", "x"], "Untitled.x"),
    (["Home", "a"], "aUntitled.pdf"),
])
def test_keys_edit_a_field_made_by_tcl(root, tcl_entry, keys, text):
    _keys(root, tcl_entry, keys)
    assert _text(root, tcl_entry) == text


def test_paste_replaces_the_selection_of_a_field_made_by_tcl(root, tcl_entry):
    root.clipboard_clear()
    root.clipboard_append("bracket.pdf")
    _keys(root, tcl_entry, ["Control-a"])
    root.tk.call("event", "generate", tcl_entry, "<<Paste>>")
    root.update()
    assert _text(root, tcl_entry) == "bracket.pdf"


def test_typing_over_a_selection_still_writes_a_variable_once(root):
    widgets.entry_keys(root)
    var = tk.StringVar(root, "Untitled")
    writes = []
    var.trace_add("write", lambda *a: writes.append(var.get()))
    entry = ttk.Entry(root, textvariable=var)
    entry.pack()
    _keys(root, str(entry), ["Control-a", "b"])
    assert var.get() == "b" and writes == ["b"]
    entry.destroy()
