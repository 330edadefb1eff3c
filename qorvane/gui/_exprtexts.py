"""The window's words for the refusals of design expressions, parameters and builds.

``qorvane.cad.params`` refuses in English sentences, which scripts read and
which its own callers match on. The window shows such a sentence in the user's
language: :func:`reason` matches it against the forms below and fills the
translated form with the pieces it quoted (a parameter's refusal holds another
refusal, which is translated too). A sentence of no known form stays as it is.
"""

import re

from .i18n import N_, tr

_FORMS = [(re.compile(pattern, re.S), text) for pattern, text in (
    (r"unknown name '(?P<name>.*)'", N_("unknown name '{name}'")),
    (r"unknown function '(?P<name>.*)'", N_("unknown function '{name}'")),
    (r"the expression is empty", N_("the expression is empty")),
    (r"the expression is too long \(at most (?P<n>\d+) characters\)",
     N_("the expression is too long (at most {n} characters)")),
    (r"'(?P<text>.*)' is not a valid expression", N_("'{text}' is not a valid expression")),
    (r"'(?P<text>.*)' uses something an expression cannot have",
     N_("'{text}' uses something an expression cannot have")),
    (r"the expression is nested too deeply", N_("the expression is nested too deeply")),
    (r"the expression gives a number too large to work with",
     N_("the expression gives a number too large to work with")),
    (r"the expression gives too high a power of length",
     N_("the expression gives too high a power of length")),
    (r"cannot add or subtract values of different kinds \(a length and an area, say\)",
     N_("cannot add or subtract values of different kinds (a length and an area, say)")),
    (r"division by zero", N_("division by zero")),
    (r"a power must be a plain number", N_("a power must be a plain number")),
    (r"a length can only be raised to a whole power",
     N_("a length can only be raised to a whole power")),
    (r"a negative number has no fractional power", N_("a negative number has no fractional power")),
    (r"the square root of a negative number", N_("the square root of a negative number")),
    (r"(?P<name>\w+)\(\) needs a plain number or an angle",
     N_("{name}() needs a plain number or an angle")),
    (r"(?P<name>\w+)\(\) of (?P<value>\S+) is not defined", N_("{name}() of {value} is not defined")),
    (r"the expression gives an area or a volume, not a length",
     N_("the expression gives an area or a volume, not a length")),
    (r"the expression gives a length, not a number or an angle",
     N_("the expression gives a length, not a number or an angle")),
    (r"'(?P<name>.*)' is not a valid parameter name "
     r"\(letters, digits and _, not starting with a digit\)",
     N_("'{name}' is not a valid parameter name (letters, digits and _, not starting with "
        "a digit)")),
    (r"'(?P<name>.*)' is a unit, constant or function name; choose another name",
     N_("'{name}' is a unit, constant or function name; choose another name")),
    (r"two parameters have the same name", N_("two parameters have the same name")),
    (r"parameter '(?P<name>[^']*)': (?P<reason>.*)", N_("parameter '{name}': {reason}")),
    (r"the parameters use each other in a circle: (?P<names>.*)",
     N_("the parameters use each other in a circle: {names}")),
    (r"add at least one shape with the operation 'add'",
     N_("add at least one shape with the operation 'add'")),
)]

_FIELD = re.compile(r"\{(\w+)\}")


def reason(err):
    """The refusal ``err`` (an exception or its text) in the user's language."""
    message = str(err)
    for pattern, text in _FORMS:
        m = pattern.fullmatch(message)
        if m is None:
            continue
        fields = m.groupdict()
        if "reason" in fields:
            fields["reason"] = reason(fields["reason"])
        # one pass: a quoted piece holding "{name}" is never filled in again
        return _FIELD.sub(lambda f: fields.get(f.group(1), f.group(0)), tr(text))
    return message
