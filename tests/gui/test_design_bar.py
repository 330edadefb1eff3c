"""The command bar: ribbon items from a layout and a command set, the active
tool across sets, the Model / Drawing switch and its lock, ribbon captions."""

import pytest

from qorvane.gui import design as D
from qorvane.gui import i18n
from tests.gui._design_app import App


def cmd(name):
    return (name.title(), "i_" + name, lambda: None, "tip " + name)


@pytest.fixture
def app(root):
    a = App(root)
    yield a
    a.destroy()


@pytest.fixture
def bar(app):
    return D.CommandBar(app)


def test_four_entries_give_four_items(bar, app):
    specs = {n: cmd(n) for n in ("extrude", "loft")}
    bar.set_commands(["||Solid", "|Create", "extrude", ("More", ["sweep", "loft"])], specs)
    items = app.context.items
    assert [i[0] for i in items] == ["|tab", "|group", "extrude", "menu:More"]
    assert items[0][1:] == ("Solid", "", None, "") and items[1][1] == "Create"
    assert items[2] == ("extrude",) + specs["extrude"]
    name, label, icon, sub, tip = items[3]
    assert (label, icon, tip) == ("More", "i_loft", "Loft")
    assert sub == [("loft", "Loft", "i_loft", specs["loft"][2])]
    assert app.calls[-1] == ("set_context", bar)


@pytest.mark.parametrize("layout", [[("More", ["sweep"])], [], ["nothing"]])
def test_names_the_set_lacks_show_nothing(bar, app, layout):
    bar.set_commands(layout, {"extrude": cmd("extrude")})
    assert app.context.items == []


def test_the_pressed_tool_comes_back_with_a_set_that_shows_it(bar, app):
    with_line = {"line": cmd("line"), "arc": cmd("arc")}
    bar.set_commands(["line", "arc"], with_line)
    bar.press("line")
    bar.set_commands(["line", "arc"], with_line)
    assert app.context.pressed == "line"
    bar.set_commands(["arc"], {"arc": cmd("arc")})
    assert app.context.pressed is None
    bar.set_commands([("Draw", ["line"])], with_line)
    assert app.context.pressed == "line"
    bar.press(None)
    assert app.context.pressed is None


def states(app):
    return [b.instate(["disabled"]) for b in app.modes.buttons.values()]


def test_any_value_but_none_locks_the_switch_through_rebuilds(bar, app):
    bar.set_tabs([], "features")
    bar.enable_tabs([])
    assert states(app) == [True, True] and app.ws_button.instate(["disabled"])
    bar.set_tabs([], "drawing")
    bar._show_modes()
    assert states(app) == [True, True]
    bar.enable_tabs(None)
    assert states(app) == [False, False] and not app.ws_button.instate(["disabled"])


@pytest.mark.parametrize("tab, selected", [("sketch", "model"), ("features", "model"),
                                           ("drawing", "drawing")])
def test_the_switch_shows_model_for_every_tab_but_drawing(bar, app, tab, selected):
    picked = []
    bar.on_tab = picked.append
    bar.set_tabs([], tab)
    assert app.modes.selected == selected
    assert [c[0] for c in app.modes.choices] == ["model", "drawing"]
    app.modes.on_change("model")
    app.modes.on_change("drawing")
    assert picked == ["features", "drawing"]


@pytest.mark.parametrize("catalogue, shown", [
    ({"ribbon|Remove": "Entfernen (Gruppe)", "Remove": "Entfernen"}, "Entfernen (Gruppe)"),
    ({"ribbon|Remove": "Remove", "Remove": "Entfernen"}, "Entfernen"),
    ({"Remove": "Entfernen"}, "Entfernen"),
    ({}, "Remove"),
])
def test_ribbon_caption_prefers_the_ribbon_translation(monkeypatch, catalogue, shown):
    monkeypatch.setattr(i18n, "_catalogue", catalogue)
    assert D.ribbon_caption("Remove") == shown
