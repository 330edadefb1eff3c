import json
import os
import string
import sys

import pytest

from qorvane.gui import i18n
from qorvane.gui.i18n import NC_, N_, tr, trc

SHIPPED_DIR = i18n.LOCALE_DIR


@pytest.fixture(autouse=True)
def english_after():
    yield
    i18n.set_language("en")


@pytest.fixture
def locale(tmp_path, monkeypatch):
    """An empty catalogue folder in place of the shipped one; returns a
    writer ``put(code, content)`` taking a dict (JSON) or raw bytes."""
    monkeypatch.setattr(i18n, "LOCALE_DIR", str(tmp_path))

    def put(code, content):
        path = tmp_path / (code + ".json")
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(json.dumps(content, ensure_ascii=False), encoding="utf-8")
        return path

    return put


def test_languages_table():
    assert [c for c, _ in i18n.LANGUAGES] == [
        "en", "fr", "de", "es", "it", "pt", "hi", "kn", "zh", "ja"]
    assert dict(i18n.LANGUAGES)["en"] == "English (UK)"
    assert dict(i18n.LANGUAGES)["kn"] == "ಕನ್ನಡ"
    assert os.path.isabs(i18n.LOCALE_DIR)


def test_english_reads_no_file(locale, monkeypatch):
    locale("en", {"Ready.": "Prêt."})
    opened = []
    real_open = open
    monkeypatch.setattr("builtins.open", lambda *a, **k: opened.append(a) or real_open(*a, **k))
    assert i18n.set_language("en") == "en"
    assert i18n.set_language("") == "en"
    assert i18n.set_language(None) == "en"
    assert opened == []
    assert tr("Ready.") == "Ready."


def test_load_and_translate(locale):
    locale("de", {"Ready.": "Bereit.", "{n} cells": "{n} Zellen",
                  "sketch|Dimension": "Bemaßung", "empty": "", "num": 3,
                  "none": None, "list": ["x"], "obj": {"a": "b"}, "flag": True})
    assert i18n.set_language("de") == "de"
    assert i18n.language() == "de"
    assert tr("Ready.") == "Bereit."
    assert tr("{n} cells").format(n=7) == "7 Zellen"
    assert tr("7 cells") == "7 cells"
    for dropped in ("empty", "num", "none", "list", "obj", "flag"):
        assert tr(dropped) == dropped
    assert tr("Not in catalogue") == "Not in catalogue"
    assert i18n._catalogue == {"Ready.": "Bereit.", "{n} cells": "{n} Zellen",
                               "sketch|Dimension": "Bemaßung"}


def test_trc_uses_context_only(locale):
    locale("de", {"Dimension": "Abmessung"})
    i18n.set_language("de")
    assert tr("Dimension") == "Abmessung"
    assert trc("sketch", "Dimension") == "Dimension"
    locale("de", {"Dimension": "Abmessung", "sketch|Dimension": "Bemaßung"})
    i18n.set_language("de")
    assert trc("sketch", "Dimension") == "Bemaßung"
    assert trc("model", "Dimension") == "Dimension"


@pytest.mark.parametrize("content", [
    b"{not json",
    b"\xef\xbb\xbf{\"Ready.\": \"Pr\xc3\xaat.\"}",   # byte-order mark
    b"{\"Ready.\": \"Pr\xeat.\"}",                    # not UTF-8
    b"[\"Ready.\"]",                                  # not an object
    b"\"Ready.\"",
    b"null",
], ids=["invalid", "bom", "latin1", "list", "string", "null"])
def test_broken_catalogue_falls_back_and_drops_previous(locale, content):
    locale("de", {"Ready.": "Bereit."})
    assert i18n.set_language("de") == "de"
    locale("fr", content)
    assert i18n.set_language("fr") == "en"
    assert i18n.language() == "en"
    assert tr("Ready.") == "Ready."
    assert i18n._catalogue == {}


def test_missing_catalogue_and_folder_in_its_place(locale, tmp_path):
    assert i18n.set_language("fr") == "en"
    (tmp_path / "es.json").mkdir()
    assert i18n.set_language("es") == "en"
    assert tr("Ready.") == "Ready."


def test_empty_object_is_valid(locale):
    locale("it", {})
    assert i18n.set_language("it") == "it"
    assert tr("Ready.") == "Ready."


@pytest.mark.parametrize("code", [
    "../secret", "../sub/de", "/abs/de", "xx", "DE", "de ", "de.json", "de\x00"])
def test_unknown_code_is_never_a_path(tmp_path, monkeypatch, code):
    # Catalogues reachable by using the code as a path must not be read.
    sub = tmp_path / "sub"
    sub.mkdir()
    leak = json.dumps({"Ready.": "leaked"})
    for name in ("secret", "de", "xx", "DE", "de "):
        (sub / (name + ".json")).write_text(leak, encoding="utf-8")
    (tmp_path / "secret.json").write_text(leak, encoding="utf-8")
    (sub / "de.json.json").write_text(leak, encoding="utf-8")
    code = code.replace("/abs", str(sub))
    monkeypatch.setattr(i18n, "LOCALE_DIR", str(sub))
    assert i18n.set_language(code) == "en"
    assert tr("Ready.") == "Ready."


def test_available(locale, tmp_path):
    assert i18n.available() == [("en", "English (UK)")]
    locale("de", {"Ready.": "Bereit."})
    locale("en", {})
    locale("xx", {})
    assert i18n.available() == [("en", "English (UK)"), ("de", "Deutsch")]
    locale("fr", b"broken")
    assert [c for c, _ in i18n.available()] == ["en", "fr", "de"]
    assert i18n.set_language("fr") == "en"


def test_markers_return_text():
    assert N_("{n} cells") == "{n} cells"
    assert NC_("sketch", "Dimension") == "Dimension"


@pytest.mark.parametrize("code,font", [
    ("en", "TkFixedFont"), ("fr", "TkFixedFont"), ("kn", "TkFixedFont"),
    ("hi", "TkDefaultFont"), ("zh", "TkDefaultFont"), ("ja", "TkDefaultFont")])
def test_text_font(locale, code, font):
    locale(code, {})
    assert i18n.set_language(code) == code
    assert i18n.text_font() == font


def test_font_candidates(locale):
    assert tuple(i18n.font_candidates("en")) == ()
    assert tuple(i18n.font_candidates("fr")) == ()
    locale("ja", {})
    i18n.set_language("ja")
    ja = tuple(i18n.font_candidates())
    assert len(ja) == 10 and ja[0] == "Yu Gothic UI" and ja[-1] == "TakaoPGothic"
    assert len(i18n.font_candidates("zh")) == 8
    assert len(i18n.font_candidates("hi")) == 6
    assert tuple(i18n.font_candidates("kn"))[:2] == ("Nirmala UI", "Tunga")


# ---- shipped catalogues ----------------------------------------------------

SHIPPED = sorted(f[:-5] for f in os.listdir(SHIPPED_DIR) if f.endswith(".json"))


def _fields(text):
    return sorted(name for _lit, name, _spec, _conv in string.Formatter().parse(text)
                  if name is not None)


def test_every_named_language_is_shipped():
    assert SHIPPED == sorted(c for c, _ in i18n.LANGUAGES if c != "en")


@pytest.mark.parametrize("code", SHIPPED)
def test_shipped_catalogue_is_valid(code):
    with open(os.path.join(SHIPPED_DIR, code + ".json"), "rb") as fh:
        raw = fh.read()
    data = json.loads(raw.decode("utf-8"))
    assert isinstance(data, dict) and data
    for key, value in data.items():
        assert isinstance(value, str) and value, key
        # The translation is formatted with the key's placeholders.
        assert _fields(value) == _fields(key), (key, value)
    assert i18n.set_language(code) == code
    assert len(i18n._catalogue) == len(data)
    assert tr("{n} cells").format(n=5).count("5") == 1


# ---- fonts for the language's script ----------------------------------------

@pytest.fixture
def tk_families(monkeypatch):
    """Stand-ins for Tk's family list and for the interface family; returns
    the set of installed families and the log of Tk listings."""
    import tkinter.font
    from qorvane.gui import fonts
    installed, listed = set(), []

    def families(root=None, displayof=None):
        listed.append(root)
        return tuple(installed)

    monkeypatch.setattr(tkinter.font, "families", families)
    monkeypatch.setattr(fonts, "ui_family", lambda root: "Archivo")
    return installed, listed


def test_tk_font_family_latin_uses_interface_family(locale, tk_families):
    installed, listed = tk_families
    locale("fr", {})
    i18n.set_language("fr")
    assert i18n.tk_font_family("root") == "Archivo"
    assert listed == []


def test_tk_font_family_picks_first_installed(locale, tk_families):
    installed, listed = tk_families
    locale("zh", {})
    i18n.set_language("zh")
    installed.update({"SimHei", "Noto Sans CJK SC", "noto sans sc"})
    assert i18n.tk_font_family("root") == "Noto Sans CJK SC"
    assert listed == ["root"]
    installed.clear()
    installed.add("Noto Sans CJK JP")
    assert i18n.tk_font_family("root") == "Archivo"
    assert i18n.tk_font_family("root", "ja") == "Noto Sans CJK JP"


def test_tk_font_family_when_tk_fails(monkeypatch):
    import tkinter
    import tkinter.font

    def broken(root=None, displayof=None):
        raise tkinter.TclError("no display")

    monkeypatch.setattr(tkinter.font, "families", broken)
    assert i18n.tk_font_family("root", "hi") == ""


@pytest.fixture
def plot_fonts(monkeypatch):
    """Matplotlib's TrueType list replaced by the families named."""
    fm = pytest.importorskip("matplotlib.font_manager")
    import matplotlib
    from qorvane.gui import fonts

    def known(*names):
        entries = [fm.FontEntry(fname="/x/%d.ttf" % i, name=n) for i, n in enumerate(names)]
        monkeypatch.setattr(fm.fontManager, "ttflist", entries)

    monkeypatch.setattr(fonts, "plot_families", lambda: ["Archivo", "Source Sans 3"])
    monkeypatch.setitem(matplotlib.rcParams, "font.family", ["sans-serif"])
    return known, matplotlib.rcParams


def test_configure_matplotlib(locale, plot_fonts):
    known, rc = plot_fonts
    known("DejaVu Sans", "SimHei")
    i18n.configure_matplotlib()
    assert rc["font.family"] == ["Archivo", "Source Sans 3", "DejaVu Sans"]
    locale("zh", {})
    i18n.set_language("zh")
    i18n.configure_matplotlib()
    assert rc["font.family"] == ["DejaVu Sans", "SimHei"]
    known("DejaVu Sans")
    i18n.configure_matplotlib()
    assert rc["font.family"] == ["Archivo", "Source Sans 3", "DejaVu Sans"]
    known("Noto Sans Devanagari", "Mangal")
    i18n.configure_matplotlib("hi")
    assert rc["font.family"] == ["DejaVu Sans", "Noto Sans Devanagari", "Mangal"]


def test_configure_matplotlib_without_matplotlib(monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    i18n.configure_matplotlib("zh")      # nothing to configure, no error


@pytest.mark.parametrize("code", [["fr"], {"fr": 1}, 3, None, b"fr", ("fr",)])
def test_a_code_that_is_not_text_leaves_english(locale, code):
    locale("fr", {"Ready.": "Prêt."})
    i18n.set_language("fr")
    assert i18n.set_language(code) == "en"
    assert i18n.language() == "en" and tr("Ready.") == "Ready."
