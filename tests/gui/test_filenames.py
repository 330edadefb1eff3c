"""The file names the window offers: cut to fit, never hidden, never empty, never a
character cut apart."""

import pytest

from qorvane.gui._filenames import STEM_BYTES, STEM_MOST, fit_file_name, open_types

ACUTE, ZWJ = "\u0301", "\u200d"


@pytest.mark.parametrize("text, fitted", [
    (".hidden", "hidden"),                       # offered as a hidden file
    ("...", "drawing"),
    (" . ", "drawing"),
    ("a" * 79 + ". b", "a" * 79),                # the cut ends in a dot
    ("a" * 79 + "e" + ACUTE, "a" * 79),          # the accent was cut off its letter
    ("a" * 78 + "\U0001F468" + ZWJ + "\U0001F469", "a" * 78),   # a joined symbol halved
    ("\u0c95\u0ccd" * 60, "\u0c95\u0ccd" * 33),  # 3 bytes each: cut at 200 bytes, whole
    ("Tr\u00e4ger", "Tr\u00e4ger"),
])
def test_an_offered_name_is_cut_whole_and_never_hidden(text, fitted):
    got = fit_file_name(text, "drawing")
    assert got == fitted
    assert len(got) <= STEM_MOST and len(got.encode("utf-8")) <= STEM_BYTES


# ---- the patterns of the open dialogs -------------------------------------------------------

FILES = ["part.step", "PART.STEP", "Part.Step", "tube.sTp", "mesh.MSH", "README", "a.stl"]


def _listed(root, types, folder):
    """The files Tk's own open dialog lists in ``folder`` under each of ``types``: its
    reading of the types (FDGetFileTypes) and its globbing (GlobFiltered), without the
    window."""
    root.tk.eval("source [file join $tk_library tkfbox.tcl]; auto_load ::tk::FDGetFileTypes")
    root.tk.eval("proc ::qv_listed {dir filter} {set data(filter) $filter\n"
                 "return [::tk::dialog::file::GlobFiltered $dir {f b c l p s}]}")
    out = {}
    for t in root.tk.splitlist(root.tk.call("::tk::FDGetFileTypes", types)):
        label, filt = root.tk.splitlist(t)[:2]
        out[label.split(" (")[0]] = sorted(root.tk.splitlist(root.tk.call("::qv_listed", folder,
                                                                          filt)))
    return out


@pytest.mark.parametrize("types, listed", [
    ([("STEP", "*.step *.stp"), ("All files", "*.*")],
     {"STEP": ["PART.STEP", "Part.Step", "part.step", "tube.sTp"], "All files": sorted(FILES)}),
    ([("Gmsh mesh", "*.msh")], {"Gmsh mesh": ["mesh.MSH"]}),
    ([("Python", "*.py")], {"Python": []}),
])
def test_an_open_dialog_lists_a_file_whatever_the_case_of_its_extension(root, tmp_path, types,
                                                                         listed):
    for name in FILES:
        (tmp_path / name).write_text("x")
    assert _listed(root, open_types(types, "linux"), str(tmp_path)) == listed
    # as given (where the native dialog ignores case itself), Tk missed them
    if "STEP" in listed:
        assert _listed(root, types, str(tmp_path))["STEP"] == ["part.step"]


@pytest.mark.parametrize("platform, patterns, given", [
    ("linux", "*.step *.STEP", "*.step *.STEP *.[sS][tT][eE][pP]"),
    ("linux", "*.*", "*"),
    ("linux", "*", "*"),
    ("linux", "*.x_t2 *.\u00e9t", "*.x_t2 *.\u00e9t *.[xX]_[tT]2 *.\u00e9[tT]"),
    ("linux", "*.[sS]tl", "*.[sS]tl"),
    ("freebsd13", "*.dxf", "*.dxf *.[dD][xX][fF]"),
    ("win32", "*.step *.*", "*.step *.*"),
    ("darwin", "*.step", "*.step"),
])
def test_open_types_widen_only_where_the_dialog_matches_case(platform, patterns, given):
    assert open_types([("L", patterns)], platform) == [("L", given)]
