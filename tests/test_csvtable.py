"""The CSV table text of the result exports."""

import csv
import io
import math

import numpy as np

from qorvane import _csvtable


def _value_by_value(header, table):
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\r\n")
    w.writerow(header)
    for row in table:
        w.writerow(["%.9g" % float(v) for v in row])
    return out.getvalue()


def test_rows_are_the_text_csv_writes_value_by_value():
    awkward = [0.0, -0.0, 1.0, -1.5, 1 / 3, 1e-300, 5e-324, 1.7976931348623157e308,
               math.inf, -math.inf, math.nan, 123456789012.0, 2 ** 53 + 1.0, 7]
    rng = np.random.default_rng(3)
    table = np.column_stack([np.array(awkward, dtype=float)] +
                            [rng.standard_normal(len(awkward)) * 10.0 ** k for k in (-9, 0, 12)])
    header = ["x (mm)", 'von Mises, "σ" (MPa)', "a\nb", "plain"]
    assert _csvtable.table_text(header, table) == _value_by_value(header, table)


def test_a_table_without_rows_is_its_header():
    assert _csvtable.table_text(["x (m)", "y (m)"], np.zeros((0, 2))) == "x (m),y (m)\r\n"


def test_rows_across_format_blocks(monkeypatch):
    """Tables of a partial, a whole and several blocks of rows (the last one
    short) hold every row once, in order."""
    monkeypatch.setattr(_csvtable, "_BLOCK", 3)
    rng = np.random.default_rng(5)
    for n in (1, 2, 3, 6, 7):
        table = rng.standard_normal((n, 2)) * 1e5
        assert _csvtable.table_text(["a", "b"], table) == _value_by_value(["a", "b"], table)
