import os

import pytest

from qorvane import docs

DOC = """# Title
preamble line

## CFD basics
a

##nothing
### deeper
b


## Geometry 3D

c
##   
dropped
## CFD basics
second body
## Mesh3d
m
"""


@pytest.fixture
def pkg(tmp_path, monkeypatch):
    monkeypatch.setattr(docs, "_HERE", str(tmp_path))
    monkeypatch.setattr(docs, "_EXAMPLES", str(tmp_path / "examples"))
    (tmp_path / "CHEATSHEET.md").write_text(DOC, encoding="utf-8")
    return tmp_path


def test_sections_titles_order_and_bodies():
    s = docs._sections(DOC)
    assert list(s) == ["CFD basics", "Geometry 3D", "Mesh3d"]
    assert s["CFD basics"] == "## CFD basics\nsecond body"
    assert s["Geometry 3D"] == "## Geometry 3D\n\nc"


def test_deeper_headings_stay_inside():
    s = docs._sections("## A\n##nothing\n### deeper\n  ## indented\nx\n")
    assert s == {"A": "## A\n##nothing\n### deeper\n  ## indented\nx"}


def test_whole_sheet_printed_as_read(pkg, capsys):
    docs.cheatsheet()
    assert capsys.readouterr().out == DOC + "\n"


@pytest.mark.parametrize("topic", ["CFD", "cfd", "Cfd"])
def test_topic_case_insensitive(pkg, capsys, topic):
    docs.cheatsheet(topic)
    assert capsys.readouterr().out == "## CFD basics\nsecond body\n"


def test_topic_matches_inside_words_in_order(pkg, capsys):
    docs.cheatsheet("3d")
    assert capsys.readouterr().out == "## Geometry 3D\n\nc\n\n## Mesh3d\nm\n"


def test_empty_topic_prints_every_section(pkg, capsys):
    docs.cheatsheet("")
    out = capsys.readouterr().out
    assert out.startswith("## CFD basics") and "preamble" not in out and "dropped" not in out


def test_no_match_lists_titles(pkg, capsys):
    docs.cheatsheet("zzz")
    assert capsys.readouterr().out == (
        "No section matches 'zzz'. Sections:\n  CFD basics\n  Geometry 3D\n  Mesh3d\n")


def test_missing_document(pkg, capsys):
    docs.references()
    assert capsys.readouterr().out == "(REFERENCES.md is not installed with this copy of qorvane)\n"
    docs.references("x")
    assert capsys.readouterr().out == "No section matches 'x'. Sections:\n"
    assert docs._read("CAPABILITIES.md") == (
        "(CAPABILITIES.md is not installed with this copy of qorvane)")


@pytest.mark.parametrize("name", ["CHEATSHEET.md", "REFERENCES.md", "CAPABILITIES.md"])
def test_shipped_documents_have_sections_tables_and_bold(name):
    text = docs._read(name)
    assert len(docs._sections(text)) >= 3
    assert "**" in text
    if name != "REFERENCES.md":
        assert "|---|" in text


def _write(folder, name, text):
    folder.mkdir(exist_ok=True)
    (folder / name).write_text(text, encoding="utf-8")


def test_examples_listing(pkg, capsys):
    ex = pkg / "examples"
    _write(ex, "b.py", '#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\n\n"""Beam."""\n')
    _write(ex, "A.py", '"""\n   Opening alone.\n"""\n')
    _write(ex, "a_very_long_example_name_over_28.py", "x = 1\n")
    _write(ex, "empty.py", "\n# only a comment\n")
    _write(ex, "_hidden.py", '"""Hidden."""\nprint("hidden ran")\n')
    _write(ex, "notes.txt", "")
    (ex / "cad").mkdir()
    docs.examples()
    assert capsys.readouterr().out == (
        "  " + "A".ljust(28) + " Opening alone.\n"
        "  a_very_long_example_name_over_28 x = 1\n"
        "  b                            Beam.\n"
        "  " + "empty".ljust(28) + " \n"
        "\nshow_example('name') prints the source; run_example('name') runs it.\n")
    docs.show_example("_hidden")
    assert "hidden ran" in capsys.readouterr().out


def test_path_refuses_unknown_outside_and_folders(pkg):
    ex = pkg / "examples"
    _write(ex, "beam.py", "x = 1\n")
    (ex / "dir.py").mkdir()
    (pkg / "x.py").write_text("x = 1\n")
    assert docs._path("beam") == docs._path("beam.py") == str(ex / "beam.py")
    msg = "no example '{}'; examples(): ['beam', 'dir']"
    for name in ("Beam", "../x", "dir", "dir.py", "nosuch"):
        with pytest.raises(ValueError) as e:
            docs._path(name)
        assert str(e.value) == msg.format(name)


def test_no_examples_folder(pkg, capsys):
    assert docs._example_files() == []
    with pytest.raises(ValueError, match=r"examples\(\): \[\]$"):
        docs.run_example("x")


def test_run_example_globals_copied(pkg):
    _write(pkg / "examples", "g.py", "seen = given\ngiven = 5\nname = __name__\n")
    mine = {"given": 3}
    ns = docs.run_example("g", mine)
    assert (ns["seen"], ns["given"], ns["name"], mine) == (3, 5, "__main__", {"given": 3})
    assert ns["__file__"] == str(pkg / "examples" / "g.py")


def test_output_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("QORVANE_OUT", raising=False)
    for _ in range(2):
        assert docs.output_path("a.vtk") == os.path.join("qorvane_output", "a.vtk")
    assert (tmp_path / "qorvane_output").is_dir()
    monkeypatch.setenv("QORVANE_OUT", str(tmp_path / "o" / "p"))
    assert docs.output_path("b") == str(tmp_path / "o" / "p" / "b")
    monkeypatch.setenv("QORVANE_OUT", "")
    with pytest.raises(OSError):
        docs.output_path("c")
