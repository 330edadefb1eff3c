"""The new-project dialog: opening on the stored choice, tiles, the analysis
radio buttons, both lists with their descriptions, every way out and the
placement over the main window."""

import types

import pytest

from qorvane.gui import i18n
from qorvane.gui import projectwizard as PW
from qorvane.gui.look import apply_look
from qorvane.gui.widgets import PAL, Icons
from tests.gui import _examples_stand_in as X

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture
def make(root, monkeypatch):
    X.install(monkeypatch, PW)
    made = []

    def make_(first_run=False, **settings):
        s = {"theme": "light", "accent": "amber"}
        s.update(settings)
        apply_look(root, s)
        app = types.SimpleNamespace(root=root, settings=s, icons=Icons(root))
        d = PW.ProjectWizardDialog(app, first_run=first_run)
        made.append(d)
        root.update()
        return d
    yield make_
    for d in made:
        if d.winfo_exists():
            d.destroy()


def _ringed(d):
    return [pair for pair, t in d.tiles.items() if t.cget("highlightbackground") == PAL["accent"]]


def _radios(d):
    return [(r.cget("text"), r.cget("value")) for r in d.blank_row.winfo_children()]


def _click_tile(d, dim, key, part=0):
    tile = d.tiles[(dim, key)]
    w = ([tile] + tile.winfo_children())[part]
    w.event_generate("<Button-1>", x=2, y=2)
    d.update()


@pytest.mark.parametrize("stored, dim, cat", [
    ({}, 3, "mechanical"),
    ({"new_dim": "2", "new_category": "fluid"}, 2, "fluid"),
    ({"new_dim": "abc"}, 3, "mechanical"),
    ({"new_dim": 7}, 3, "mechanical"),
    ({"new_category": "chemistry"}, 3, "mechanical"),
])
def test_opens_on_stored_choice(make, stored, dim, cat):
    d = make(**stored)
    assert (d.dim.get(), d.cat.get()) == (dim, cat) and _ringed(d) == [(dim, cat)]
    assert d.at_start.get() is True
    assert d.heading.cget("text") == "%s, %dD" % (dict(
        (k, lab) for k, lab, _i, _t in PW.CATEGORIES)[cat], dim)
    assert list(d.tiles) == [(n, k) for n in (2, 3) for k, _l, _i, _t in PW.CATEGORIES]


@pytest.mark.parametrize("first_run, text", [(True, "Close"), (False, "Cancel")])
def test_bottom_button_text(make, first_run, text):
    d = make(first_run=first_run)
    texts = [w.cget("text") for w in _all(d) if w.winfo_class() == "TButton"]
    assert texts[-1] == text


def _all(w):
    out = [w]
    for c in w.winfo_children():
        out += _all(c)
    return out


@pytest.mark.parametrize("dim, key, radios", [
    (3, "fluid", [("Fluid flow (CFD)", "cfd")]),
    (2, "thermal", [("Steady thermal", "thermal")]),
    (3, "mechanical", [("Static structural", "static"), ("Modal", "modal"),
                       ("Linear buckling", "buckling"), ("Transient structural", "transient")]),
    (2, "dynamics", [("QorDyn: dynamics and collisions", "dynamics")]),
])
@pytest.mark.parametrize("part", [0, 1, 2, 3])            # rim, picture, title, description
def test_tile_click_selects(make, dim, key, radios, part):
    d = make(new_dim=3, new_category="dynamics")
    _click_tile(d, dim, key, part)
    assert _ringed(d) == [(dim, key)] and _radios(d) == radios
    assert d.analysis.get() == radios[0][1]


def test_the_radio_buttons_show_translated_labels_and_keep_the_keys(make, monkeypatch):
    d = make()
    monkeypatch.setattr(i18n, "_catalogue", {"Modal": "Modale"})
    _click_tile(d, 3, "mechanical")
    assert ("Modale", "modal") in _radios(d)
    assert ("Static structural", "static") in _radios(d)


def test_any_tile_resets_the_analysis(make):
    d = make()
    d.analysis.set("buckling")
    _click_tile(d, 2, "mechanical")
    assert d.analysis.get() == "static"


def test_lists_and_descriptions(make):
    d = make(new_dim=3, new_category="mechanical")
    assert d.examples.get(0, "end") == ("Bracket with a bolt hole (3D)",
                                        "Cantilever natural frequencies (3D)")
    assert d.ex_text.cget("text") == "About Bracket with a bolt hole (3D)."
    assert d.tuts.get(0, "end") == ("A bracket in 3D", "Modes of a plate")
    assert d.tut_text.cget("text") == "Load a bracket and read its stress."
    d.examples.selection_clear(0, "end")
    d.examples.selection_set(1)
    d.examples.event_generate("<<ListboxSelect>>")
    d.update()
    assert d.ex_text.cget("text") == "About Cantilever natural frequencies (3D)."
    assert d.tuts.curselection() == (0,)                # the other list keeps its line


@pytest.mark.parametrize("dim, key, action, result, stored", [
    (3, "fluid", "Open example", ("example", 9), (3, "fluid")),
    (2, "mechanical", "Create", ("blank", "static", 2), (2, "mechanical")),
    (3, "mechanical", "Start tutorial", ("tutorial", 1), (3, "mechanical")),
    (3, "thermal", "Cancel", None, (3, "thermal")),
])
def test_ways_out(make, dim, key, action, result, stored):
    d = make(start_window=True)
    app = d.app
    _click_tile(d, dim, key)
    d.at_start.set(False)
    [w for w in _all(d) if w.winfo_class() == "TButton" and w.cget("text") == action][0].invoke()
    assert not d.winfo_exists() and d.result == result
    assert (app.settings["new_dim"], app.settings["new_category"]) == stored
    assert app.settings["start_window"] is False
    assert isinstance(app.settings["new_dim"], int)


@pytest.mark.parametrize("how", ["escape", "close box"])
def test_escape_and_close_box_remember(make, how):
    d = make()
    app = d.app
    _click_tile(d, 2, "fluid")
    if how == "escape":
        d.tuts.focus_force()
        d.update()
        d.tuts.event_generate("<Escape>")
    else:
        d.tk.call(d.protocol("WM_DELETE_WINDOW"))
    d.update()
    assert not d.winfo_exists() and d.result is None
    assert (app.settings["new_dim"], app.settings["new_category"]) == (2, "fluid")


@pytest.mark.parametrize("focus, key, result", [
    ("radio", "<Return>", ("blank", "static", 2)),           # the window's Create
    ("check", "<KP_Enter>", ("blank", "static", 2)),
    ("examples", "<Return>", ("example", 1)),                # a list opens its own line
    ("tuts", "<Return>", ("tutorial", 0)),
    # a button that has the keyboard is the one pressed
    ("Cancel", "<Return>", None),
    ("Open example", "<KP_Enter>", ("example", 1)),
    ("Start tutorial", "<Return>", ("tutorial", 0)),
])
def test_return_presses_create_or_opens_the_chosen_line(make, focus, key, result):
    d = make()
    _click_tile(d, 2, "mechanical")
    widget = {"radio": lambda: d.blank_row.winfo_children()[0],
              "check": lambda: next(w for w in _all(d) if w.winfo_class() == "TCheckbutton"),
              "examples": lambda: d.examples, "tuts": lambda: d.tuts}.get(
                  focus, lambda: next(w for w in _all(d) if w.winfo_class() == "TButton"
                                      and w.cget("text") == focus))()
    if focus in ("examples", "tuts", "Open example", "Start tutorial"):
        lb = d.examples if result[0] == "example" else d.tuts
        assert lb.size()
        lb.selection_clear(0, "end")
        lb.selection_set(0)
        result = (result[0], (d.ex_idx if result[0] == "example" else d.tut_idx)[0])
    widget.focus_force()
    d.update()
    widget.event_generate(key)
    d.update()
    assert not d.winfo_exists() and d.result == result
    assert (d.app.settings["new_dim"], d.app.settings["new_category"]) == (2, "mechanical")


def test_no_tutorial_or_example_does_nothing(make):
    d = make()
    _click_tile(d, 2, "dynamics")
    assert d.tuts.size() == 0 and d.examples.size() == 0 and d.tut_text.cget("text") == ""
    d.tutorial()
    d.example()
    assert d.winfo_exists() and d.result is None and "new_dim" not in d.app.settings


def test_double_click_opens_the_row(make):
    d = make(new_dim=2, new_category="fluid")
    assert d.ex_idx == [6, 7, 8]
    x, y, _w, h = d.examples.bbox(2)
    d.examples.event_generate("<ButtonPress-1>", x=x + 2, y=y + h // 2)
    d.examples.event_generate("<ButtonRelease-1>", x=x + 2, y=y + h // 2)
    d.examples.event_generate("<ButtonPress-1>", x=x + 2, y=y + h // 2)    # the double click
    d.update()
    assert d.result == ("example", 8)


def test_radio_buttons_stay_above_create(make):
    d = make(new_dim=3, new_category="dynamics")
    _click_tile(d, 3, "mechanical")
    d.update()
    create = [w for w in _all(d) if w.winfo_class() == "TButton" and w.cget("text") == "Create"][0]
    last = d.blank_row.winfo_children()[-1]
    assert last.winfo_rooty() + last.winfo_height() <= create.winfo_rooty()


@pytest.mark.parametrize("extra, dx, dy", [(300, 150, 100), (-300, 0, 0)])
def test_run_places_over_master(make, root, monkeypatch, extra, dx, dy):
    d = make()
    d.update()
    w, h = d.winfo_width(), d.winfo_height()
    root.geometry("%dx%d+30+20" % (w + extra, h + extra))
    root.update()
    seen = []
    monkeypatch.setattr(d, "wait_window", lambda win: None)
    monkeypatch.setattr(d, "geometry", lambda g=None: seen.append(g) or "")
    assert d.run() is None
    assert seen == ["+%d+%d" % (root.winfo_rootx() + dx, root.winfo_rooty() + dy)]
    root.geometry("200x100+0+0")


@pytest.mark.parametrize("screen, compact", [(720, True), (1080, False)])
def test_a_short_screen_keeps_the_bottom_row_in_reach(make, root, monkeypatch, screen,
                                                      compact):
    d = make(first_run=True)
    d.update()
    tall = d.winfo_reqheight()
    root.geometry("200x100+0+300")
    root.update()
    monkeypatch.setattr(d, "winfo_screenheight", lambda: screen)
    monkeypatch.setattr(d, "wait_window", lambda win: None)
    seen = []
    monkeypatch.setattr(d, "geometry", lambda g=None: seen.append(g) or "")
    assert (tall > 720 - PW.SCREEN_MARGIN, tall < 1080 - PW.SCREEN_MARGIN) == (True, True)
    d.run()
    d.update_idletasks()
    y = int(seen[-1].split("+")[2])
    assert y >= 0 and y + d.winfo_reqheight() <= screen - PW.SCREEN_MARGIN
    assert all(t.winfo_manager() == ("" if compact else "grid") for t in d._tile_texts)


@pytest.mark.parametrize("examples, tutorials, bars", [
    (9, 1, (True, False)), (6, 2, (False, False)), (2, 3, (False, True))])
def test_lists_longer_than_their_height_show_a_scroll_bar(make, monkeypatch, examples, tutorials,
                                                          bars):
    rows = [("Example %d (3D)" % i, "static", None, "About %d." % i) for i in range(examples)]
    monkeypatch.setattr(PW, "T", types.SimpleNamespace(
        TEMPLATES=rows, templates_for=lambda dim, cat: list(range(len(rows)))))
    tuts = [{"title": "Tutorial %d" % i, "summary": "Steps %d." % i, "dim": 3,
             "category": "mechanical"} for i in range(tutorials)]
    monkeypatch.setattr(PW, "TUTORIALS", tuts)
    monkeypatch.setattr(PW, "tutorials_for", lambda dim, cat: list(range(len(tuts))))
    d = make()
    d.update()
    assert d.examples.size() == examples and d.tuts.size() == tutorials
    shown = tuple(bool(getattr(lb, "_ybar", None) and lb._ybar.winfo_ismapped())
                  for lb in (d.examples, d.tuts))
    assert shown == bars


def _buttons(w):
    out = []
    for c in w.winfo_children():
        if isinstance(c, PW.ttk.Button):
            out.append(c)
        out.extend(_buttons(c))
    return out


def test_a_screen_too_short_even_for_the_compact_dialog_cuts_the_panel_not_close(
        make, root, monkeypatch):
    d = make(first_run=True)
    root.geometry("200x100+0+0")
    root.update()
    monkeypatch.setattr(d, "winfo_screenheight", lambda: 600)
    monkeypatch.setattr(d, "wait_window", lambda win: None)
    d.run()
    d.update()
    room = 600 - PW.SCREEN_MARGIN
    assert d.winfo_reqheight() > room                 # the compact dialog does not fit
    assert d.winfo_rooty() >= 0 and d.winfo_rooty() + d.winfo_height() <= room
    close = next(b for b in _buttons(d) if b.cget("text") == "Close")
    assert close.winfo_ismapped()
    assert close.winfo_rooty() + close.winfo_height() <= room
