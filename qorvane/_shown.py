"""The texts of a user or of a file as a window or a picture shows them.

A name, a path or a typed value can be of any length; a label, a tree row, a tip or
a text drawn by Matplotlib holds only so much. Every path that shows such a text cuts
it with :func:`shown`.
"""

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
