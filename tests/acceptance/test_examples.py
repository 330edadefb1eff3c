"""Every example meshes and solves headless, and gives what its description promises."""

import pytest

from tests.acceptance._run import line, run_case
from tests.acceptance.cases import CASES


def test_every_example_has_a_case():
    from qorvane.gui.templates import TEMPLATES

    assert sorted(c.index for c in CASES) == list(range(len(TEMPLATES)))


def _marks(c):
    marks = [pytest.mark.slow] if c.slow else []
    if c.known:
        marks.append(pytest.mark.xfail(reason=c.known, strict=False))
    return marks


@pytest.mark.parametrize("case", [pytest.param(c, marks=_marks(c), id=f"{c.index + 1:02d}")
                                  for c in CASES])
def test_example(case):
    status, figures, seconds, note = run_case(case)
    if status == "skip":
        pytest.skip(note)
    assert status == "ok", line(case, status, figures, seconds, note)
