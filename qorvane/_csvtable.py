"""CSV tables of numbers, as the result exports write them.

The header row goes through :mod:`csv` (a label with a comma or a quote is
quoted); every value row holds its numbers as ``"%.9g"``, separated by
commas and ended by CR LF, which is what ``csv.writer`` writes for numbers
(they never need quotes). Each row is formatted by one format string over
the row as Python floats: the same text as formatting value by value, in
less than half the time.
"""

import csv
import io

import numpy as np


def table_text(header, table):
    """The CSV text of ``header`` (labels) and ``table`` (rows of numbers, a
    2D array-like with one column per label)."""
    table = np.asarray(table, dtype=np.float64)
    out = io.StringIO()
    csv.writer(out, lineterminator="\r\n").writerow(header)
    if table.size:
        row = ",".join(["%.9g"] * table.shape[1]) + "\r\n"
        out.write("".join([row % tuple(r) for r in table.tolist()]))
    return out.getvalue()
