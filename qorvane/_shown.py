"""The texts of a user or of a file as a window or a picture shows them.

A name, a path or a typed value can be of any length; a label, a tree row, a tip or
a text drawn by Matplotlib holds only so much. Every path that shows such a text cuts
it with :func:`shown`.
"""

import re

#: The most characters of a text of the user's or of a file (a name, a path, a typed
#: value) that the window shows in one place: a label, a tree row, a tip, a text of the
#: view. X ends a client whose label is given about 100,000 characters, and Matplotlib
#: fails to draw a text of 10,000; no text that long can be read on screen anyway.
SHOWN_MOST = 500
#: The most characters of a name that a picture draws beside what it names (a legend
#: entry, a label in the view): a longer one would cover the picture.
PICTURE_MOST = 80


def shown(text, most=SHOWN_MOST):
    """``text`` (any value, as text) as the window shows it: cut to ``most`` characters,
    the last of them an ellipsis, where it is longer.

    >>> shown("x" * 600)[-3:], len(shown("x" * 600)), shown("short")
    ('xx…', 500, 'short')
    """
    text = text if isinstance(text, str) else str(text)
    return text if len(text) <= most else text[:most - 1] + "…"


#: Where a title breaks first: after a comma and its blank (the blank goes), or after
#: the comma of Chinese and Japanese text, which has none.
_CLAUSE_END = re.compile(r"(?<=,) |(?<=[\u3001\uff0c])(?!$)")
_BREAK = re.compile(r" |(?<=[\u3001\uff0c])(?!$)")


def _pieces(text, at):
    """``text`` cut where the pattern ``at`` matches, as (what joined it to the piece
    before, piece) pairs."""
    out, start, sep = [], 0, ""
    for m in at.finditer(text):
        out.append((sep, text[start:m.start()]))
        sep, start = m.group(), m.end()
    return out + [(sep, text[start:])]


def broken(text, width, room, least=0):
    """The lines of ``text`` with each of its lines broken so that it fits ``room`` by
    ``width(line)``: after its commas (those of Chinese and Japanese among them) where
    that is enough, else at blanks; in at least ``least`` lines where its words allow (a
    word wider than the room stands alone on its line).

    >>> broken("Stress (Pa), 42 % of the load", len, 16)
    ['Stress (Pa),', '42 % of the load']
    >>> broken("应力 (Pa)，变形 x 3.9", len, 10)
    ['应力 (Pa)，', '变形 x 3.9']
    """
    def joined(pieces, limit):
        out, line = [], ""
        for sep, piece in pieces:
            longer = piece if not line else line + sep + piece
            if line and width(longer) > limit:
                out.append(line)
                line = piece
            else:
                line = longer
        return out + [line]

    def greedy(limit):
        out = []
        for part in text.split("\n"):
            for line in joined(_pieces(part, _CLAUSE_END), limit):
                out.extend(joined([(" ", w) for w in line.split(" ")], limit)
                           if width(line) > limit else [line])
        return out

    lines = greedy(room)
    words = sum(len(_BREAK.split(part)) for part in text.split("\n"))
    limit = room
    while len(lines) < min(least, words) and limit > 1.0:
        limit *= 0.85
        lines = greedy(limit)
    return lines
