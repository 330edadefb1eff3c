import pytest

from qorvane import composites, materials


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    """Library lookups read the custom materials file: point them at an empty folder."""
    monkeypatch.setenv("QORVANE_HOME", str(tmp_path / "qhome"))


def test_ply_keys():
    assert composites.PLY_KEYS == ("E1", "E2", "E3", "nu12", "nu13", "nu23", "G12", "G13",
                                   "G23", "alpha1", "alpha2", "alpha3", "Xt", "Xc", "Yt", "Yc",
                                   "S")


def test_minimal_ply():
    p = composites.ply_dict({"G12": 5e9, "nu12": 0.3, "E2": 10e9, "E1": 140e9})
    assert list(p) == ["E1", "E2", "nu12", "G12"]
    assert p == {"E1": 140e9, "E2": 10e9, "nu12": 0.3, "G12": 5e9}


def test_integers_and_numeric_text_become_floats():
    p = composites.ply_dict({"E1": 140_000_000_000, "E2": "10e9", "nu12": 0, "G12": "5e9",
                             "Xt": ""})
    assert all(type(v) is float for v in p.values())
    assert p == {"E1": 140e9, "E2": 10e9, "nu12": 0.0, "G12": 5e9}


def test_library_ply_keeps_only_ply_keys():
    cf = materials.composite("Carbon/epoxy T300/5208 (UD ply)")
    before = dict(cf)
    p = composites.ply_dict(cf)
    assert list(p) == ["E1", "E2", "nu12", "nu23", "G12", "alpha1", "alpha2",
                       "Xt", "Xc", "Yt", "Yc", "S"]
    assert p["E1"] == 1.81e11 and p["nu23"] == 0.4 and p["S"] == pytest.approx(6.8e7)
    assert cf == before


@pytest.mark.parametrize("material, missing", [
    ({"E1": None, "E2": 1.0, "nu12": 0.3, "G12": 1.0}, "E1"),
    ({"E1": "", "E2": 1.0, "nu12": 0.3, "G12": 1.0}, "E1"),
    ({"E1": 1.0, "nu12": 0.3}, "E2"),
    ({"E1": 1.0, "E2": 1.0, "G12": 1.0}, "nu12"),
    ({"E1": 1.0, "E2": 1.0, "nu12": 0.3}, "G12"),
])
def test_required_keys(material, missing):
    with pytest.raises(ValueError) as err:
        composites.ply_dict(material)
    assert str(err.value) == "a composite ply needs " + missing


def test_conversion_errors_and_unchecked_values():
    with pytest.raises(ValueError):
        composites.ply_dict({"E1": "stiff", "E2": 1.0, "nu12": 0.3, "G12": 1.0})
    with pytest.raises(TypeError):
        composites.ply_dict({"E1": [1.0], "E2": 1.0, "nu12": 0.3, "G12": 1.0})
    with pytest.raises(AttributeError):
        composites.ply_dict([("E1", 1.0)])
    odd = composites.ply_dict({"E1": -1, "E2": 0, "nu12": 0.3, "G12": 1.0, "Xt": 5})
    assert odd == {"E1": -1.0, "E2": 0.0, "nu12": 0.3, "G12": 1.0, "Xt": 5.0}
