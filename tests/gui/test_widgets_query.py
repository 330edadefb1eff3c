"""The string query (layer and feature renames, a text's edit): its keys and its language,
pressed as a user presses them while the modal dialog waits."""

import tkinter as tk
from tkinter import ttk

import pytest

from qorvane.gui import i18n, widgets
from qorvane.gui._dialog import Dialog

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


def _buttons(top):
    out, todo = [], list(top.winfo_children())
    while todo:
        w = todo.pop()
        if isinstance(w, ttk.Button):
            out.append(w)
        todo += w.winfo_children()
    return out


def _ask(root, keys, focus_cancel=False, language="en"):
    root.focus_force()
    root.update()
    seen = {}

    def press():
        top = root.grab_current()
        seen["grab"] = top is not None
        seen["buttons"] = sorted(str(b.cget("text")) for b in _buttons(top))
        entry = top.focus_get()
        seen["focus"] = entry.winfo_class()
        entry.insert("end", "B")
        if focus_cancel:
            cancel = next(b for b in _buttons(top) if b.cget("text") == i18n.tr("Cancel"))
            cancel.focus_force()
            root.update()
        for k in keys:
            (root.focus_get() or top).event_generate("<KeyPress>", keysym=k)
            root.update()

    root.after(100, press)
    i18n.set_language(language)
    try:
        got = widgets.ask_string(i18n.tr("Rename layer"), i18n.tr("New name:"),
                                 initialvalue="A", parent=root)
    finally:
        i18n.set_language("en")
    return got, seen


@pytest.mark.parametrize("keys, focus_cancel, want", [
    (["Return"], False, "AB"),
    (["KP_Enter"], False, "AB"),        # the keypad's Enter is Return
    (["Escape"], False, None),
    (["Return"], True, None),           # Return on the focused Cancel cancels
    (["KP_Enter"], True, None),
])
def test_the_keys_of_the_query(root, keys, focus_cancel, want):
    got, seen = _ask(root, keys, focus_cancel)
    assert got == want
    assert seen == {"grab": True, "buttons": ["Cancel", "OK"], "focus": "Entry"}


def test_the_query_speaks_the_window_language(root):
    got, seen = _ask(root, ["Escape"], language="de")
    assert got is None and seen["buttons"] == ["Abbrechen", "OK"]


class _Small(Dialog):
    def __init__(self, parent):
        super().__init__(parent, "Small")
        ttk.Entry(self.body).pack()
        self.buttons()
        self.run()

    def ok(self):
        self.result = True
        self.destroy()


@pytest.mark.parametrize("key", ["Escape", "Return"])
@pytest.mark.parametrize("dialog", [
    lambda root: widgets.ask_string("Rename layer", "New name:", initialvalue="A", parent=root),
    _Small,                             # the base of the feature dialogs
], ids=["query", "dialog"])
def test_a_closed_dialog_gives_the_keyboard_back(root, dialog, key):
    field = ttk.Entry(root)
    field.pack()
    root.update()
    field.focus_force()
    root.update()
    inside = []

    def press():
        w = root.focus_get()
        inside.append(w.winfo_toplevel() is not root)
        w.event_generate("<KeyPress>", keysym=key)

    root.after(100, press)
    dialog(root)
    root.update()
    typed = []
    field.bind("<KeyPress-x>", lambda e: typed.append(e.keysym))
    (root.focus_get() or root).event_generate("<KeyPress>", keysym="x")
    root.update()
    field.destroy()
    assert inside == [True] and typed == ["x"]


def _window(root, name):
    top = tk.Toplevel(root, name=name)
    widgets.hand_back_focus(top)
    field = ttk.Entry(top)
    field.pack()
    root.update()
    field.focus_force()
    root.update()
    return top, field


# Two windows open at once (the Parameters window twice, or Mass properties opened while
# the Parameters window has the keyboard), closed in either order, by their own button or
# by the window manager (which destroys the window in Tcl, past the wrapped destroy).
@pytest.mark.parametrize("means", ["button", "manager"])
@pytest.mark.parametrize("order, after_first", [
    ("first", "second"),                # the keyboard stays in the window still open
    ("second", "first"),                # and goes back to the one it came from
])
def test_two_open_windows_hand_the_keyboard_on_as_they_close(root, order, after_first, means):
    main = ttk.Entry(root)
    main.pack()
    root.update()
    main.focus_force()
    root.update()
    first, first_field = _window(root, "first")
    second, second_field = _window(root, "second")
    fields = {"first": first_field, "second": second_field, "main": main}

    def close(top):
        if means == "button":
            top.destroy()
        else:
            top.tk.call("destroy", top._w)
        root.update()

    def focused():
        # a key pressed now, where the window tests press it
        typed = []
        for name, field in fields.items():
            if field.winfo_exists():
                field.bind("<KeyPress-x>", lambda e, n=name: typed.append(n))
        (root.focus_get() or root).event_generate("<KeyPress>", keysym="x")
        root.update()
        return typed

    close(first if order == "first" else second)
    assert focused() == [after_first]
    close(second if order == "first" else first)
    assert focused() == ["main"]
    main.destroy()


# The main window's widgets are all made again while a dialog is open (another language
# chosen in Preferences): the field the dialog came from is gone when it closes.
@pytest.mark.parametrize("means", ["button", "manager"])
def test_a_window_closed_after_the_main_window_was_made_again_gives_it_the_keyboard(root, means):
    old = ttk.Entry(root)
    old.pack()
    root.update()
    old.focus_force()
    root.update()
    top, _field = _window(root, "mass")
    old.destroy()
    new = ttk.Entry(root)
    new.pack()
    root.update()
    if means == "button":
        top.destroy()
    else:
        top.tk.call("destroy", top._w)
    root.update()
    typed = []
    root.bind("<KeyPress-x>", lambda e: typed.append("main"))
    now = root.focus_get()
    assert now is not None and now.winfo_toplevel() is root
    now.event_generate("<KeyPress>", keysym="x")
    root.update()
    new.destroy()
    root.unbind("<KeyPress-x>")
    assert typed == ["main"]
