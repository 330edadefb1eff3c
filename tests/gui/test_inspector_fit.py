"""Nothing in the step panels is cut off at the right edge of the inspector: in the
languages with the longest texts, on a 1920 x 1080 screen and at the window's smallest
size, texts wrap, rows of buttons flow onto more lines and tree columns scroll."""

import tkinter as tk
import tkinter.font as tkfont
from tkinter import ttk

import pytest

from qorvane.gui import i18n
from qorvane.gui import templates as T
from tests.gui._xserver import start_xvfb

pytestmark = pytest.mark.usefixtures("home", "boxes")

STEPS = ("analysis", "geometry", "mesh", "material", "loads", "solve")


def _pump(root, n=6):
    for _ in range(n):
        root.update()


def _tree_cut(tree):
    """Texts of ``tree`` wider than their column when the tree cannot scroll sideways."""
    if getattr(tree, "_xbar", None) is not None:
        return []
    font = tkfont.Font(font=ttk.Style(tree).lookup(str(tree.cget("style")) or "Treeview",
                                                   "font") or "TkDefaultFont")
    cols = ["#0"] + list(tree["columns"])
    out = []

    def walk(parent, depth):
        for i in tree.get_children(parent):
            texts = [tree.item(i, "text")] + list(tree.item(i, "values"))
            for k, (c, t) in enumerate(zip(cols, texts)):
                extra = 20 * (depth + 1) if k == 0 else 0
                if font.measure(str(t)) + extra > int(tree.column(c, "width")):
                    out.append(("Treeview", str(t)))
            walk(i, depth + 1)

    walk("", 0)
    return out


def cut_off(a):
    """What the inspector cuts off: widgets reaching past its visible right edge or
    given less width than they ask for (fields excepted: they scroll their text)."""
    right = a.form.canvas.winfo_rootx() + a.form.canvas.winfo_width()
    out = []

    def walk(w):
        for c in w.winfo_children():
            if not c.winfo_ismapped():
                continue
            if isinstance(c, ttk.Treeview):
                out.extend(_tree_cut(c))
            elif isinstance(c, (ttk.Label, ttk.Button, ttk.Checkbutton, ttk.Radiobutton,
                                ttk.Menubutton, ttk.Entry, ttk.Combobox)):
                past = c.winfo_rootx() + c.winfo_width() > right + 1
                if isinstance(c, (ttk.Entry, ttk.Combobox)):
                    # a field shows at least a few digits
                    short = c.winfo_width() < 48
                else:
                    short = c.winfo_width() + 1 < c.winfo_reqwidth()
                if past or short:
                    out.append((c.winfo_class(), str(c.cget("text")) if "text" in c.keys()
                                else ""))
            walk(c)

    walk(a.form.inner)
    return out


@pytest.mark.parametrize("size", ["1920x1080 start", "smallest", "640x480 screen"])
@pytest.mark.parametrize("language", ["en", "de", "kn", "ja"])
def test_no_text_is_cut_off_at_the_right_of_the_inspector(make_app, language, size):
    # "640x480 screen": smaller than the window's smallest size, the window fills it
    # and the ribbon puts platters behind its overflow button
    i18n.set_language(language)
    try:
        screen = start_xvfb() if size == "640x480 screen" else None
        a = make_app(screen=screen, language=language)
        if size == "smallest":
            w, h = a.root.minsize()
            a.root.geometry("%dx%d+0+0" % (w, h))
        _pump(a.root)
        a.show_step("geometry", save=False)
        _pump(a.root)
        assert cut_off(a) == [], "geometry at first start"
        a.load_project(T.bracket_3d(), None)
        a.generate_mesh(wait=True)
        for step in STEPS:
            a.show_step(step, save=False)
            if step == "loads":
                a.panel.select("bolt_hole")
            _pump(a.root)
            assert cut_off(a) == [], step
    finally:
        i18n.set_language("en")


def _shown_order(widgets):
    """``widgets`` as they read on the screen: by line, then from left to right."""
    return sorted(widgets, key=lambda w: (w.winfo_rooty() // 8, w.winfo_rootx()))


def _heading(top, ok_pad=0):
    """A heading row in ``top`` as the feature forms pack it: a title on the left,
    Cancel and then OK packed from the right; returns (row, title, cancel, ok)."""
    row = ttk.Frame(top)
    row.pack(fill="x")
    title = ttk.Label(row, text="Title")
    title.pack(side="left")
    cancel = ttk.Button(row, text="Cancel")
    cancel.pack(side="right")
    ok = ttk.Button(row, text="OK")
    ok.pack(side="right", padx=ok_pad)
    _pump(top)
    return row, title, cancel, ok


def test_a_flowed_row_keeps_the_order_it_showed(tkroot):
    """Buttons packed from the right read right to left in packing order; a row
    that flows onto more lines lays them out as they read, not as they were packed."""
    from qorvane.gui.widgets import flow
    top = tk.Toplevel(tkroot)
    try:
        row, title, cancel, ok = _heading(top)
        before = _shown_order([title, ok, cancel])
        assert before == [title, ok, cancel]
        flow(row)
        _pump(top)
        assert _shown_order([title, ok, cancel]) == before
    finally:
        top.destroy()


@pytest.mark.parametrize("rebuilt", [False, True], ids=["opened", "rebuilt"])
def test_a_feature_form_keeps_ok_and_cancel_where_it_packs_them(make_app, rebuilt):
    """The heading's tick and cross and the bar's Cancel and OK read in the order
    the form packs them, also after the window is built again (a change of
    language): the inspector was fitted before its canvas had a width, every row
    looked cut off and flowed, and the tick and the cross changed places."""
    from tests.gui._design_app import feature
    a = make_app()
    a.workspaces.design.open_property(feature("Block A"), None, True)
    _pump(a.root)
    if rebuilt:
        a.live_settings.rebuild()
        _pump(a.root)
    prop = a.workspaces.design.prop
    parent = prop.msg.master
    head = parent.winfo_children()[0]
    title, cancel, ok = head.winfo_children()
    assert _shown_order([title, cancel, ok]) == [title, ok, cancel]
    if not rebuilt:
        # after a rebuild the heading may still flow (a row width from before the
        # rebuild can outlive it), in the order above
        assert [k.winfo_manager() for k in (title, cancel, ok)] == ["pack"] * 3
    bar = next(f for f in parent.winfo_children() if isinstance(f, ttk.Frame)
               and [str(b.cget("text")) for b in f.winfo_children()
                    if isinstance(b, ttk.Button)] == ["Preview", "OK", "Cancel"])
    preview, ok_button, cancel_button = bar.winfo_children()
    assert _shown_order([preview, ok_button, cancel_button]) == [preview, cancel_button,
                                                                 ok_button]


def test_a_flowed_row_is_packed_again_once_it_fits_on_one_line(tkroot):
    """A row flowed while the inspector was narrow (a passing width while the window
    is laid out) goes back to its packing when it has the room again: the buttons
    packed from the right are at the right end once more, in their order."""
    from qorvane.gui.widgets import flow
    top = tk.Toplevel(tkroot)
    top.geometry("120x80+0+0")
    try:
        row, title, cancel, ok = _heading(top, ok_pad=(0, 2))
        flow(row)
        _pump(top)
        assert [w.winfo_manager() for w in (title, cancel, ok)] == ["place"] * 3
        top.geometry("600x80+0+0")
        _pump(top)
        assert [w.winfo_manager() for w in (title, cancel, ok)] == ["pack"] * 3
        assert ok.pack_info()["padx"] in ((0, 2), "0 2")
        assert _shown_order([title, ok, cancel]) == [title, ok, cancel]
        assert cancel.winfo_x() + cancel.winfo_width() == row.winfo_width()
        top.geometry("120x80+0+0")
        _pump(top)
        flow(row)
        _pump(top)
        assert [w.winfo_manager() for w in (title, cancel, ok)] == ["place"] * 3
    finally:
        top.destroy()


def test_a_flowed_row_counts_the_inner_pad_of_its_widgets_once_on_each_side(tkroot):
    """A row goes back to one line once it is as wide as its widgets packed there
    with their pads: an inner pad (``ipadx``) widens a widget by twice its value."""
    from qorvane.gui.widgets import flow
    top = tk.Toplevel(tkroot)
    top.geometry("60x80+0+0")
    try:
        row = ttk.Frame(top)
        row.pack(fill="x")
        labels = [ttk.Label(row, text=t) for t in ("One", "Two", "Three")]
        for lab in labels:
            lab.pack(side="left", ipadx=20)
        _pump(top)
        need = sum(lab.winfo_reqwidth() + 2 * 20 for lab in labels)
        flow(row)
        _pump(top)
        assert [w.winfo_manager() for w in labels] == ["place"] * 3
        top.geometry("%dx80+0+0" % (need + 10))
        _pump(top)
        assert [w.winfo_manager() for w in labels] == ["pack"] * 3
    finally:
        top.destroy()


@pytest.mark.parametrize("theme", ["light", "dark"])
@pytest.mark.parametrize("language", ["en", "de"])
def test_no_text_of_the_results_step_is_cut_off(make_app, language, theme):
    # a 3D result has the section plane group, whose switches are wider than a check box
    i18n.set_language(language)
    try:
        a = make_app(language=language, theme=theme)
        _pump(a.root)
        a.load_project(T.heat_sink_3d(), None)
        a.generate_mesh(wait=True)
        a.solve(wait=True)
        _pump(a.root)
        assert a.step == "results"
        assert cut_off(a) == []
    finally:
        i18n.set_language("en")
