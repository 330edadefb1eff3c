"""Ply material dictionaries as the solver module reads them, through
Elasticity.set_orthotropic: keys, defaults, None, conversions and checks."""

import types

import pytest

from qorvane._core import Elasticity, Mesh

from ._support import f64

CARBON = {"E1": 140e9, "E2": 10e9, "nu12": 0.3, "G12": 5e9}
STRENGTHS = {"Xt": 1.5e9, "Xc": 1.2e9, "Yt": 5e7, "Yc": 2e8, "S": 7e7}


def cube_solution(material, angle=0.0, heated=False):
    """A 3D block clamped on one face and loaded in all directions."""
    m = Mesh.cuboid(2, 1, 1, 2, 1, 1)
    e = Elasticity(m, 1e9, 0.3)
    for k in range(3):
        e.fix_set("left", k, 0.0)
    e.traction("right", (1e6, 2e6, -5e5))
    e.set_orthotropic(material, angle)
    if heated:
        e.set_temperature(0.0, 100.0)  # alpha 0: only the ply's own coefficients act
    return f64(e.solve()["u"])


def test_defaults_make_a_transversely_isotropic_ply():
    explicit = dict(CARBON, E3=10e9, nu13=0.3, G13=5e9, nu23=0.4, G23=10e9 / 2.8,
                    alpha1=0.0, alpha2=0.0, alpha3=0.0)
    assert cube_solution(CARBON, 20.0) == cube_solution(explicit, 20.0)
    assert cube_solution(CARBON, 20.0) != cube_solution(dict(explicit, G23=10e9 / 2.0), 20.0)


def test_g23_follows_a_given_nu23_and_alpha3_follows_alpha2():
    assert cube_solution(dict(CARBON, nu23=0.5)) == cube_solution(dict(CARBON, nu23=0.5, G23=10e9 / 3))
    heated = cube_solution(dict(CARBON, alpha2=3e-5), heated=True)
    assert heated == cube_solution(dict(CARBON, alpha2=3e-5, alpha3=3e-5), heated=True)
    assert heated != cube_solution(dict(CARBON, alpha2=3e-5, alpha3=0.0), heated=True)
    assert max(map(abs, heated)) > 0


def test_none_counts_as_absent_and_other_keys_are_ignored():
    with_none = dict(CARBON, E3=None, nu23=None, Xt=None, Xc=None, Yt=None, Yc=None, S=None, colour="black")
    assert cube_solution(with_none) == cube_solution(CARBON)
    assert cube_solution(dict(CARBON, **STRENGTHS)) == cube_solution(CARBON)


def test_values_take_the_float_conversion_and_dict_subclasses_are_read():
    class Ply(dict):
        pass

    class Modulus:
        def __float__(self):
            return 140e9

    assert cube_solution(Ply(CARBON, E1=Modulus(), nu12=0.3)) == cube_solution(CARBON)
    assert cube_solution(dict(CARBON, E1=140_000_000_000)) == cube_solution(CARBON)


PLY_ERRORS = [
    ({}, "orthotropic material needs 'E1'"),
    ({"E1": 140e9}, "orthotropic material needs 'E2'"),
    ({"E1": 140e9, "nu12": 0.3, "G12": 5e9}, "orthotropic material needs 'E2'"),
    (dict(CARBON, G12=None), "orthotropic material needs 'G12'"),
    (dict(CARBON, Xt=1.0, Xc=1.0, Yt=1.0, Yc=1.0), "give all five ply strengths (Xt, Xc, Yt, Yc, S) or none"),
    (dict(CARBON, S=1.0), "give all five ply strengths (Xt, Xc, Yt, Yc, S) or none"),
    (dict(CARBON, **dict(STRENGTHS, Yc=0.0)), "ply strengths must be positive"),
    (dict(CARBON, **dict(STRENGTHS, S=float("inf"))), "ply strengths must be positive"),
    ({"E1": 10e9, "E2": 10e9, "nu12": 1.2, "G12": 5e9},
     "the Poisson ratios give a stiffness that is not positive definite (check nu12^2 < E1/E2 and the 3D condition)"),
    ({"E1": 10e9, "E2": 10e9, "nu12": 1.2, "G12": 5e9, "E3": 0.0}, "orthotropic moduli must be positive"),
    (dict(CARBON, G13=-1.0), "orthotropic moduli must be positive"),
    (dict(CARBON, E1=float("nan")), "orthotropic moduli must be positive"),
    (dict(CARBON, nu23=0.99, nu13=0.9),
     "the Poisson ratios give a stiffness that is not positive definite (check nu12^2 < E1/E2 and the 3D condition)"),
]


@pytest.mark.parametrize("material, message", PLY_ERRORS)
def test_ply_checks(material, message):
    e = Elasticity(Mesh.rectangle(1, 1, 1, 1), 1e9, 0.3)
    with pytest.raises(ValueError) as info:
        e.set_orthotropic(material)
    assert str(info.value) == message


@pytest.mark.parametrize("material", [dict(CARBON, E2="ten"), dict(CARBON, nu12=[0.3]), dict(CARBON, Xt=b"1")])
def test_a_value_that_does_not_convert_raises_the_interpreters_type_error(material):
    e = Elasticity(Mesh.rectangle(1, 1, 1, 1), 1e9, 0.3)
    with pytest.raises(TypeError) as info:
        e.set_orthotropic(material)
    assert not hasattr(info.value, "__notes__")


def test_a_missing_key_is_reported_before_a_later_bad_value():
    e = Elasticity(Mesh.rectangle(1, 1, 1, 1), 1e9, 0.3)
    with pytest.raises(ValueError, match="needs 'G12'"):
        e.set_orthotropic({"E1": 1.0, "E2": 1.0, "nu12": 0.1, "E3": "bad"})
    with pytest.raises(TypeError):
        e.set_orthotropic(dict(CARBON, E3="bad", Xt=1.0))


@pytest.mark.parametrize("material", [types.MappingProxyType(CARBON), list(CARBON.items()), "CARBON"])
def test_other_mappings_are_refused(material):
    e = Elasticity(Mesh.rectangle(1, 1, 1, 1), 1e9, 0.3)
    with pytest.raises(TypeError) as info:
        e.set_orthotropic(material)
    assert info.value.__notes__ == ["while processing 'material'"]


def test_a_lookup_error_of_the_dict_is_raised():
    class Key(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            raise LookupError("no comparison on purpose")

    material = {Key("E1"): 1.0}
    e = Elasticity(Mesh.rectangle(1, 1, 1, 1), 1e9, 0.3)
    with pytest.raises(LookupError, match="on purpose"):
        e.set_orthotropic(material)
