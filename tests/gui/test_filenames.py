"""The file names the window offers: cut to fit, never hidden, never empty, never a
character cut apart."""

import pytest

from qorvane.gui._filenames import STEM_BYTES, STEM_MOST, fit_file_name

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
