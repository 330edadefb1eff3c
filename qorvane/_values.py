"""The values a script hands the study and the project writer: a NumPy number or array, a
Fraction or a Decimal read as the Python number, text or list it holds. Loading this module
takes the standard library only; NumPy's own reader (units._lone) is loaded at the call."""

import decimal
import math
import numbers
from collections.abc import Mapping


def _to_float(value):
    """float(value); a whole number beyond the doubles is an infinity of its sign, which the
    callers refuse naming the value's argument (float() said "int too large to convert to
    float"). A signalling NaN of a Decimal is NaN, for the callers' finiteness checks (float()
    said "cannot convert signaling NaN to float")."""
    try:
        return float(value)
    except OverflowError:
        return math.inf if value > 0 else -math.inf
    except ValueError:
        if isinstance(value, decimal.Decimal) and value.is_snan():
            return math.nan
        raise


def _stored(value):
    """``value`` as a project record holds it: a NumPy number or array of no dimensions, a
    Fraction or a Decimal as the Python bool, int, float or text of its value (the project
    file's writer refused them: "Object of type int64 is not JSON serializable"), a NumPy
    array of numbers, truth values or texts as the list of its rows, each entry of a list,
    tuple or dict so; anything else as it is."""
    if isinstance(value, Mapping):
        return {k: _stored(v) for k, v in value.items()}
    if getattr(value, "ndim", 0) and type(value).__name__ == "ndarray" \
            and getattr(value.dtype, "kind", None) in tuple("biufUS"):
        # a refinement box computed with NumPy meshed, and the project did not save
        return _stored(value.tolist())
    if type(value) in (list, tuple):
        return type(value)(_stored(v) for v in value)
    v = _item(value)
    if type(v).__name__ == "bool_":
        return bool(v)
    if type(v) in (bool, int, float) or not _real_kind(v):
        return v
    return int(v) if isinstance(v, numbers.Integral) else _to_float(v)


def _item(value, what="a value"):
    """The Python number or text a NumPy scalar or array of no dimensions holds (float() took
    them), else ``value``; a masked one, which holds none, is refused (units._lone)."""
    from qorvane.units import _lone

    value = _lone(value, what)
    if getattr(value, "ndim", None) == 0 and getattr(value, "dtype", None) is not None \
            and value.dtype.kind in "iufUS":
        return value.item()
    return value


def _real_kind(value):
    """Whether ``value`` is a real number float() reads as one: neither True nor False (float()
    read True as 1) nor complex; a Decimal is one."""
    return (isinstance(value, numbers.Real) or isinstance(value, decimal.Decimal)) \
        and not isinstance(value, bool) and type(value).__name__ != "bool_"


def _read_back(value):
    """``value`` as its saved file reads back: each NumPy number or array, Fraction or
    Decimal in it as :func:`_stored` writes it, each tuple as a list. A record or list that
    holds nothing to convert is itself the answer (no copy), so that what a reader records
    in it stays in it; a masked value, which holds none, is kept for the readers of numbers
    to name."""
    if isinstance(value, Mapping):
        read = {k: _read_back(v) for k, v in value.items()}
        same = type(value) is dict and all(read[k] is v for k, v in value.items())
        return value if same else read
    if isinstance(value, (list, tuple)):
        read = [_read_back(v) for v in value]
        same = type(value) is list and all(r is v for r, v in zip(read, value))
        return value if same else read
    try:
        stored = _stored(value)
    except ValueError:
        return value
    return value if stored is value else _read_back(stored)
