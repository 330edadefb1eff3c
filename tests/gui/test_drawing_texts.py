"""The Drawing workspace's notes about a DXF file in every language of the
catalogues: the layers written under other names, each pair in the window's
language and a long layer name cut."""

import os

import pytest

from qorvane.gui import i18n
from qorvane.gui.sheetdesk import renamed_note

LOCALE = os.path.join(os.path.dirname(i18n.__file__), "locale")
LANGUAGES = sorted(f[:-5] for f in os.listdir(LOCALE) if f.endswith(".json"))


@pytest.fixture
def language():
    def use(code):
        i18n.set_language(code)
    yield use
    i18n.set_language("en")


def test_english_note_names_each_layer_as_written():
    assert renamed_note([("Стены", "STENY"), ("wand", "WAND_2")]) == \
        "Layers renamed in the file: 'Стены' as STENY, 'wand' as WAND_2."
    assert renamed_note([]) == ""


@pytest.mark.parametrize("code", LANGUAGES)
def test_the_rename_note_is_whole_in_each_language(language, code):
    # " as " stayed English inside every translated sentence, and a layer name of
    # 10,000 characters went into the log whole
    language(code)
    pair = i18n.tr("'{layer}' as {name}")
    assert pair != "'{layer}' as {name}", code
    note = renamed_note([("Стены", "STENY"), ("L" * 10_000, "L_2")])
    head, _sep, _rest = i18n.tr("Layers renamed in the file: {names}.").partition("{names}")
    assert note.startswith(head) and " as " not in note
    assert pair.format(layer="Стены", name="STENY") in note
    assert "STENY" in note and "L_2" in note and len(note) < 400


@pytest.mark.parametrize("title, start", [
    ({"title": "Halterung " * 40}, "Halterung Halterung"),
    ({"number": "\u56fe" * 150}, "\u56fe\u56fe\u56fe"),
    ({"title": "a/b\\c"}, "a-b-c"),
])
def test_a_long_title_offers_a_file_name_the_system_takes(title, start):
    # a title block's long title was offered whole as the drawing's file name
    from qorvane.gui.sheetdesk import _file_stem
    name = _file_stem(title) + "-model.pdf"
    assert len(name.encode("utf-8")) <= 255 and name.startswith(start)
