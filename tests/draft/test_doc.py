"""Drafting document: completion, layers, ids, effective styles, colours."""

import copy
import json
import re

import pytest

from qorvane.draft import doc


# --- document --------------------------------------------------------------------------------

def test_new_doc_layout():
    d = doc.new_doc()
    assert list(d) == ["layers", "current", "spaces", "next_id", "dimstyle", "text_h", "ltscale"]
    assert [list(lay) for lay in d["layers"]] == [
        ["name", "colour", "linetype", "lineweight", "on", "locked", "plot"]] * 8
    assert [(l["name"], l["colour"], l["linetype"], l["lineweight"], l["plot"])
            for l in d["layers"]] == doc.DEFAULT_LAYERS
    assert all(l["on"] is True and l["locked"] is False for l in d["layers"])
    assert d["spaces"] == {"sheet": [], "model": []} and d["next_id"] == 1
    assert d["dimstyle"] == {"text_h": 3.5, "arrow": 3.0, "gap": 1.0, "ext_gap": 1.0,
                             "ext_over": 2.0, "decimals": 2}
    assert isinstance(d["dimstyle"]["decimals"], int) and isinstance(d["text_h"], float)
    assert len(doc.LINEWEIGHTS) == 12 and all(isinstance(w, float) for w in doc.LINEWEIGHTS)


@pytest.mark.parametrize("value", [None, [], 3, "draft", ()])
def test_ensure_non_record_gives_new_doc(value):
    assert doc.ensure(value) == doc.new_doc()


def test_ensure_empty_dict_completed_in_place():
    d = {}
    assert doc.ensure(d) is d and d == doc.new_doc()


@pytest.mark.parametrize("old, check", [
    ({"text_h": 5}, lambda d: d["text_h"] == 5),
    ({"spaces": {"sheet": [{"type": "point", "p": [1, 2], "id": 4}]}},
     lambda d: d["spaces"] == {"sheet": [{"type": "point", "p": [1, 2], "id": 4}], "model": []}),
    ({"spaces": {"x": []}}, lambda d: list(d["spaces"]) == ["x", "sheet", "model"]),
    ({"dimstyle": {"arrow": 2}}, lambda d: d["dimstyle"] == {"arrow": 2}),
    ({"layers": [{"name": "A"}, {"name": "B"}]},
     lambda d: [l["name"] for l in d["layers"]] == ["0", "A", "B"]
     and d["layers"][0] == doc.new_doc()["layers"][0] and d["layers"][1] == {"name": "A"}),
    ({"layers": [{"name": "A"}, {"name": "0", "colour": 3}]},
     lambda d: d["layers"] == [{"name": "A"}, {"name": "0", "colour": 3}]),
    ({"extra": [1]}, lambda d: d["extra"] == [1] and d["next_id"] == 1),
])
def test_ensure_older_documents(old, check):
    out = doc.ensure(old)
    assert out is old and check(out)


def test_documents_share_no_list():
    docs = [doc.new_doc(), doc.new_doc(), doc.ensure(None), doc.ensure({}), doc.ensure({})]
    doc.add(docs[0], "sheet", {"type": "point", "p": [0, 0]})
    docs[2]["layers"][0]["colour"] = 1
    docs[3]["dimstyle"]["gap"] = 9.0
    docs[4]["layers"].append({"name": "X"})
    fresh = doc.new_doc()
    assert docs[1] == fresh
    assert docs[0]["spaces"]["model"] == [] and len(docs[0]["spaces"]["sheet"]) == 1
    assert doc.ensure(None) == fresh
    d = doc.ensure({"layers": [{"name": "A"}]})
    d["layers"][0]["colour"] = 5
    assert doc.new_doc()["layers"][0]["colour"] == 7


def test_layer_lookup():
    d = doc.new_doc()
    assert doc.layer(d, "Hidden") is d["layers"][2]
    assert doc.layer(d, "hidden") is d["layers"][0]
    assert doc.layer(d, None) is d["layers"][0]
    with pytest.raises(IndexError):
        doc.layer({"layers": []}, "x")


@pytest.mark.parametrize("start, got, stored", [(None, 1, 2), (7.0, 7, 8), ("3", 3, 4), (1, 1, 2)])
def test_new_id(start, got, stored):
    d = {} if start is None else {"next_id": start}
    i = doc.new_id(d)
    assert i == got and type(i) is int and d["next_id"] == stored


def test_new_id_bad_counter():
    with pytest.raises(ValueError):
        doc.new_id({"next_id": "x"})


def test_add():
    d = doc.new_doc()
    d["current"] = "Outlines"
    e = {"type": "line", "layer": "Text", "id": 99, "p1": [0, 0], "p2": [1, 0]}
    stored = doc.add(d, "sheet", e)
    assert stored is d["spaces"]["sheet"][-1] and stored is not e
    assert stored["layer"] == "Text" and stored["id"] == 1 and e["id"] == 99
    assert stored["p1"] is e["p1"]
    plain = doc.add(d, "model", {"type": "point", "p": [0, 0]})
    assert plain["layer"] == "Outlines" and plain["id"] == 2
    odd = doc.add(d, "detail", {"type": "point", "p": [0, 0], "layer": None})
    assert d["spaces"]["detail"] == [odd] and odd["layer"] is None
    with pytest.raises(KeyError):
        doc.add({}, "sheet", {"type": "point"})


def test_ids_unique_after_json_round_trip():
    d = doc.new_doc()
    for _ in range(3):
        doc.add(d, "sheet", {"type": "point", "p": [0, 0]})
    d = doc.ensure(json.loads(json.dumps(d)))
    for _ in range(3):
        doc.add(d, "model", {"type": "point", "p": [0, 0]})
    ids = [e["id"] for s in d["spaces"].values() for e in s]
    assert ids == [1, 2, 3, 4, 5, 6]


@pytest.mark.parametrize("e, want", [
    ({"type": "line", "layer": "Hidden", "colour": "bylayer", "lineweight": None},
     (8, "Hidden", 0.25)),
    ({"type": "line", "layer": "nowhere"}, (7, "Continuous", 0.25)),
    ({"type": "line"}, (7, "Continuous", 0.25)),
    ({"type": "line", "layer": "Outlines", "colour": 0, "linetype": "Dashed", "lineweight": "0.7"},
     (0, "Dashed", 0.7)),
    ({"type": "line", "layer": "Centre lines", "colour": "#12ab34", "linetype": "odd"},
     ("#12ab34", "odd", 0.18)),
])
def test_effective(e, want):
    d = doc.new_doc()
    got = doc.effective(d, e)
    assert got == want and type(got[2]) is float


def test_effective_integer_lineweight_and_errors():
    d = doc.new_doc()
    d["layers"][0]["lineweight"] = 1
    assert type(doc.effective(d, {"type": "line"})[2]) is float
    with pytest.raises(ValueError):
        doc.effective(d, {"type": "line", "lineweight": "thick"})
    del d["layers"][0]["colour"]
    with pytest.raises(KeyError):
        doc.effective(d, {"type": "line"})


def test_visible_locked():
    d = doc.ensure({"layers": [{"name": "0"}, {"name": "Off", "on": False, "locked": True}]})
    assert doc.visible(d, {"layer": "0"}) is True and doc.locked(d, {"layer": "0"}) is False
    assert doc.visible(d, {"layer": "Off"}) is False and doc.locked(d, {"layer": "Off"}) is True
    assert doc.visible(d, {}) is True


def test_document_functions_change_only_what_they_say():
    d = doc.new_doc()
    e = {"type": "line", "layer": "Hidden", "p1": [0, 0], "p2": [1, 1]}
    before_d, before_e = copy.deepcopy(d), copy.deepcopy(e)
    doc.effective(d, e), doc.visible(d, e), doc.locked(d, e), doc.layer(d, "Hidden")
    assert d == before_d and e == before_e


# --- colours ---------------------------------------------------------------------------------

@pytest.mark.parametrize("n, want", [
    (1, "#FF0000"), (2, "#FFFF00"), (3, "#00FF00"), (4, "#00FFFF"), (5, "#0000FF"), (6, "#FF00FF"),
    (7, "#FFFFFF"), (8, "#808080"), (9, "#C0C0C0"),
    (250, "#333333"), (251, "#5B5B5B"), (252, "#848484"), (253, "#ADADAD"), (254, "#D6D6D6"),
    (255, "#FFFFFF"),
    (10, "#FF0000"), (11, "#FF7F7F"), (12, "#CC0000"), (13, "#CC6666"), (18, "#4C0000"),
    (19, "#4C2626"), (20, "#FF3F00"), (30, "#FF7F00"), (90, "#00FF00"), (140, "#00BFFF"),
    (200, "#BF00FF"), (249, "#4C262F"),
    (0, "#FFFFFF"), (-1, "#FFFFFF"), (256, "#FFFFFF"), ("12", "#CC0000"), (12.9, "#CC0000"),
])
def test_aci(n, want):
    assert doc.aci(n) == want


def test_aci_every_number_is_upper_hex():
    assert all(re.fullmatch(r"#[0-9A-F]{6}", doc.aci(n)) for n in range(1, 256))


@pytest.mark.parametrize("bad", ["red", None, [1]])
def test_aci_refuses_non_numbers(bad):
    with pytest.raises((TypeError, ValueError)):
        doc.aci(bad)


@pytest.mark.parametrize("colour, bg, want", [
    (7, "#FFFFFF", "#000000"), (7, "#1E1E1E", "#FFFFFF"), (7, "#808080", "#000000"),
    (7, "#7F7F7F", "#FFFFFF"), (7, "white", "#000000"), (7, "##FFFFFF", "#000000"),
    ("bylayer", "#FFFFFF", "#000000"), (None, "#FFFFFF", "#000000"), ("3.5", "#1E1E1E", "#FFFFFF"),
    ([1], "#FFFFFF", "#000000"),
    (2, "#FFFFFF", "#B8A000"), (2, "#fffefa", "#B8A000"), (2, "#202020", "#FFFF00"),
    (2, "#FAFAFA", "#FFFF00"), (3, "#FFFEFA", "#139A2E"), (4, "#FFFFFF", "#00869A"),
    (4, "#000000", "#00FFFF"), (3.9, "#FFFFFF", "#139A2E"), (5, "#FFFFFF", "#0000FF"),
    (1, "#FFFFFF", "#FF0000"), (0, "#FFFFFF", "#FFFFFF"), (0, "#000000", "#FFFFFF"),
    ("#12ab34", "#FFFFFF", "#12ab34"), ("#12ab34", "#000000", "#12ab34"), ("#zz", "#000", "#zz"),
    (130, "#FFFFFF", doc.aci(130)),
    # not colour numbers (a project file's Infinity raised an OverflowError at every redraw)
    (float("inf"), "#FFFFFF", "#000000"), (float("-inf"), "#1E1E1E", "#FFFFFF"),
    (float("nan"), "#FFFFFF", "#000000"),
])
def test_colour_hex(colour, bg, want):
    assert doc.colour_hex(colour, bg) == want


def test_colour_hex_default_background_and_errors():
    assert doc.colour_hex(2) == "#B8A000" and doc.colour_hex(7) == "#000000"
    with pytest.raises(ValueError):
        doc.colour_hex(7, "#GGGGGG")
    with pytest.raises(TypeError):
        doc.colour_hex(7, None)


@pytest.mark.parametrize("bad", [{"colour": 3}, 3], ids=["no name", "not a record"])
def test_a_layer_of_another_form_is_named_by_the_dxf_writer(tmp_path, bad):
    # ensure read every layer's name by key: a bare KeyError 'name' (or TypeError)
    from qorvane.draft import dxf

    d = doc.ensure(None)
    d["layers"].append(bad)
    doc.add(d, "model", {"type": "line", "p1": [0.0, 0.0], "p2": [1.0, 1.0]})
    path = tmp_path / "x.dxf"
    with pytest.raises(ValueError) as e:
        dxf.write(d, "model", str(path))
    assert str(e.value) == ("%s could not be written: the layer %r holds a value of the wrong "
                            "form; nothing was written" % (path, bad))
    assert not path.exists()
