"""Keys of the main window's forms: Escape leaves a Design feature panel as its
Cancel button does, from any field of the panel or the view, and Return in a field
presses its OK."""


import pytest

pytestmark = pytest.mark.usefixtures("_restore_widget_state", "home")



def _pump(a, n=20):
    for _ in range(n):
        a.root.update()


def _walk(w):
    yield w
    for c in w.winfo_children():
        yield from _walk(c)


def _press(a, widget, pattern, **kw):
    widget.focus_force()
    a.root.update()
    widget.event_generate(pattern, **kw)
    a.root.update()


def _design(a):
    a.go_step("geometry")
    _pump(a)
    ws = a.workspaces.design
    if ws is None:
        pytest.skip("no design workspace")
    return ws


def _count_calls(obj, name):
    """A list that gets a 1 each time obj.name() is called; the method still runs."""
    calls, real = [], getattr(obj, name)

    def counted():
        calls.append(1)
        real()
    setattr(obj, name, counted)
    return calls


def _open_panel(a, ws):
    from qorvane.gui._designtree import new_feature
    feats = list(ws.feats)
    ws.open_property(new_feature("thread", "add", ws.feats, "XY"), len(ws.feats), True)
    _pump(a)
    assert ws.mode == "property"
    return feats


@pytest.mark.parametrize("target", ["entry", "combo", "check", "button", "view"])
def test_escape_cancels_the_feature_panel(make_app, _private_display, target):
    a = make_app(screen=_private_display)
    ws = _design(a)
    feats = _open_panel(a, ws)
    prop = ws.prop
    cancels = _count_calls(prop, "cancel")
    widgets = [w for w in _walk(a.form.inner) if w.winfo_ismapped()]
    pick = {"entry": lambda w: w.winfo_class() == "TEntry",
            "combo": lambda w: w.winfo_class() == "TCombobox",
            "check": lambda w: w.winfo_class() == "TCheckbutton",
            "button": lambda w: w.winfo_class() == "TButton"}
    w = a.viewer if target == "view" else next(w for w in widgets if pick[target](w))
    _press(a, a.search_entry, "<Escape>")          # typing elsewhere: the panel stays
    assert cancels == [] and ws.prop is prop
    _press(a, w, "<Escape>")
    assert cancels == [1]
    assert ws.mode == "model" and ws.prop is None and ws.feats == feats
    _press(a, w if w.winfo_exists() else a.viewer, "<Escape>")   # nothing more to cancel
    assert cancels == [1] and ws.mode == "model"


@pytest.mark.parametrize("target, key, pressed", [
    ("entry", "<Return>", True), ("combo", "<KP_Enter>", True), ("check", "<Return>", True),
    ("view", "<Return>", False), ("search", "<Return>", False)])
def test_return_in_the_feature_panel_presses_ok(make_app, _private_display, target, key,
                                                pressed):
    a = make_app(screen=_private_display)
    ws = _design(a)
    _open_panel(a, ws)
    prop = ws.prop
    oks = _count_calls(prop, "ok")
    classes = {"entry": "TEntry", "combo": "TCombobox", "check": "TCheckbutton"}
    if target == "view":
        w = a.viewer
    elif target == "search":
        w = a.search_entry
    else:
        w = next(w for w in _walk(a.form.inner)
                 if w.winfo_ismapped() and w.winfo_class() == classes[target])
    _press(a, w, key)
    assert oks == ([1] if pressed else [])
    if pressed:          # OK's own outcome: taken, or refused with its sentence in the panel
        assert (ws.prop is None and ws.mode == "model") or \
            (ws.prop is prop and prop.msg.cget("text"))
    else:
        assert ws.prop is prop and ws.mode == "property"
