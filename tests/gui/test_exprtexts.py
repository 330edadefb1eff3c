"""Refusals of design expressions and parameters in the window's language."""

import pytest

from qorvane import geostore
from qorvane.cad import params
from qorvane.gui import i18n
from qorvane.gui._exprtexts import _FORMS, reason


@pytest.fixture
def german():
    i18n.set_language("de")
    yield
    i18n.set_language("en")


def _evaluate(text, kind=None):
    def run():
        q = params.evaluate(text, {}, 0.001)
        if kind:
            params._as_field(q, kind, 0.001)
    return run


def _parameters(*rows):
    return lambda: params.parameter_values(
        {"parameters": [{"name": n, "expr": e} for n, e in rows]})


# one refusal of the library for every form the window knows
REFUSALS = [
    _evaluate("zwei"), _evaluate("foo(1)"), _evaluate(""), _evaluate("1+" * 1500 + "1"),
    _evaluate("1 +"), _evaluate("[1]"), _evaluate("-" * 150 + "1"), _evaluate("1e308 * 10"),
    _evaluate("mm ** 400"), _evaluate("1 mm + 1 mm * 1 mm"), _evaluate("1 / 0"),
    _evaluate("2 ** (1 mm)"), _evaluate("(2 mm) ** 0.5"), _evaluate("(-8) ** 0.5"),
    _evaluate("sqrt(-1)"), _evaluate("sin(1 mm)"), _evaluate("log(0)"),
    _evaluate("2 mm * 3 mm", "length"), _evaluate("2 mm", "angle"),
    _parameters(("1a", "1")), _parameters(("mm", "1")), _parameters(("a", "1"), ("a", "2")),
    _parameters(("a", "zz")), _parameters(("a", "b"), ("b", "a")),
    lambda: geostore.geometry_from_spec({"source": "build", "features": []}, 3),
]


def test_every_form_has_a_refusal_of_the_library_and_is_translated(german):
    messages = []
    for refuse in REFUSALS:
        with pytest.raises(ValueError) as info:
            refuse()
        messages.append(str(info.value))
    # each form matches exactly one of the refusals, in the order of the forms
    assert [next(i for i, (p, _t) in enumerate(_FORMS) if p.fullmatch(m)) for m in messages] \
        == list(range(len(_FORMS)))
    for m in messages:
        assert reason(m) != m, m


@pytest.mark.parametrize("message, shown", [
    ("unknown name 'zwei'", "unbekannter Name „zwei“"),
    ("parameter 'w': unknown name 'x'", "Parameter „w“: unbekannter Name „x“"),
    ("parameter 'w': parameter 'v': division by zero",
     "Parameter „w“: Parameter „v“: Division durch null"),
    ("unknown name '{reason}'", "unbekannter Name „{reason}“"),   # filled in once only
    ("sqrt() of -1 is not defined", "sqrt() von -1 ist nicht definiert"),
    ("a sentence of no known form", "a sentence of no known form"),
])
def test_reason_in_german(german, message, shown):
    assert reason(params.ParameterError(message)) == shown


def test_reason_in_english_is_the_library_text():
    i18n.set_language("en")
    for refuse in REFUSALS:
        with pytest.raises(ValueError) as info:
            refuse()
        assert reason(info.value) == str(info.value)
