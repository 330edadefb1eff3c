"""The Design workspace's tables, and what loading the module pulls in."""

import subprocess
import sys

import pytest

from qorvane.gui import design as D
from qorvane.gui.toolbar import layout_names

OWN = {"exit", "mass", "rebuild", "parameters", "measure", "export_step", "export_brep",
       "export_stl", "simulate"}


def test_model_layout_names_every_command_once():
    lay = D.LAYOUT["features"]
    names = layout_names(lay)
    assert len(set(names)) == len(names) and set(D.COMMANDS) <= set(names)
    assert set(names) - set(D.COMMANDS) == OWN
    assert {e[2:] for e in lay if isinstance(e, str) and e.startswith("||")} == {
        "Solid", "Utilities"}
    assert {kind for kind, *_ in D.COMMANDS.values()} == set(D.KIND_LABEL)
    assert all(v[3] == k for k, v in D.COMMANDS.items())


@pytest.mark.parametrize("layout, first", [
    (D.SKETCH_LAYOUT, "||Sketch"),
    (D.DRAWING_LAYOUT, "|Sheet"),
])
def test_sketch_and_drawing_layouts_name_each_command_once(layout, first):
    names = layout_names(layout)
    assert layout[0] == first and names and len(set(names)) == len(names)


def test_drawing_layout_capitals_are_the_draft_icons():
    caps = [n for n in layout_names(D.DRAWING_LAYOUT) if n.isupper()]
    assert set(caps) == set(D.DRAFT_ICONS) and len(caps) == len(set(caps))


def test_choice_lists_keep_their_own_words():
    assert dict(D.MODES)["through"] == "Through all (cuts only)"
    assert dict(D.ENDS)["through"] == "Through all"
    assert dict(D.MODES)["blind"] == dict(D.ENDS)["blind"]
    assert dict(D.OPS)["cut"] != dict(D.COMBINE_OPS)["cut"]
    assert [v for v, _ in D.MIRROR_PLANES] == ["YZ", "XZ", "XY"]


def test_loading_design_loads_no_heavy_or_cyclic_module():
    code = ("import sys; import qorvane.gui.design; "
            "print(','.join(m for m in ('qorvane.cad.kernel', 'qorvane.cad.session', "
            "'qorvane.drawing', 'qorvane.gui.planesketch', 'qorvane.draft.commands', "
            "'qorvane.gui.sheetdesk', 'qorvane.gui.history', 'qorvane.gui.parameters', "
            "'qorvane.gui.measure') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True)
    assert out.stdout.strip() == ""


def test_no_class_of_the_design_modules_mixes_in_another():
    from qorvane.gui import _designprops, _designtree
    for module in (D, _designtree, _designprops):
        for name, cls in vars(module).items():
            if isinstance(cls, type) and cls.__module__ == module.__name__:
                mixed = [b.__qualname__ for b in cls.__mro__[1:]
                         if b.__module__.startswith("qorvane")]
                assert not mixed, (module.__name__, name, mixed)


def test_every_tool_and_command_of_the_sketch_ribbon_has_its_icon():
    # the Dimension menu showed "Vertical dimension" alone without a picture, and Mirror,
    # Select, Construction, Relations and most menu rows had none
    import os

    from qorvane.gui import planesketch, widgets
    dims = [name for name in layout_names(D.SKETCH_LAYOUT) if name.startswith("dim_")]
    assert dims == [row[0] for row in planesketch.DIMENSION_TOOLS]
    icons = ([row[2] for row in planesketch.TOOLS] + dims
             + [row[2] for row in planesketch.COMMANDS])
    assert {"sk_mirror", "sk_chamfer", "rect_centre", "select", "relations"} <= set(icons)
    for name in icons:
        for size in ("", "_32", "_40"):
            for variant in ("", "_dark"):
                assert os.path.isfile(os.path.join(widgets.ICON_DIR,
                                                   name + size + variant + ".png")), name
