"""How the window names a project's files: the name a new project is given
(``_UNNAMED``), the name its files are first offered under (``file_stem``)
and that name made safe as a file name (``_default_file_name``), short enough
for any file system (``fit_file_name``: a file name has at most 255 bytes),
and the file types an open dialog offers, in any case of letters (``open_types``)."""

import sys
import unicodedata

from qorvane.gui.i18n import tr

# The name a new project is given (project.new_project), which names no project.
_UNNAMED = "Untitled"


def file_stem(project):
    """The project's name as its files are first offered: its "name", and the default
    "Untitled" in the language of the moment (a Portuguese window offered
    'Untitled.qorvane')."""
    name = project.get("name")
    if not isinstance(name, str):
        return ""
    return tr(_UNNAMED) if name.strip() == _UNNAMED else name


# The most characters and UTF-8 bytes of an offered file name's stem: with its
# extension well within the 255 bytes a file system allows a name.
STEM_MOST, STEM_BYTES = 80, 200


def fit_file_name(text, empty):
    """``text`` cut to ``STEM_MOST`` characters and ``STEM_BYTES`` bytes of UTF-8 (a
    long project name offered whole was a file name the system refused), blanks and
    dots at its ends dropped (a name that starts with a dot is a hidden file);
    ``empty`` when nothing is left. The cut never parts a letter from the marks
    drawn on it or the pieces of a joined symbol: such a character goes whole."""
    whole = str(text)
    text = whole[:STEM_MOST]
    while len(text.encode("utf-8", "surrogatepass")) > STEM_BYTES:
        text = text[:-1]
    while text and len(text) < len(whole) and (
            _joined(whole[len(text)]) or whole[len(text) - 1] == _ZWJ):
        text = text[:-1]
    trimmed = None
    while trimmed != text:
        trimmed, text = text, text.strip().strip(".")
    return text or empty


# the joiner of the symbols drawn as one (emoji sequences)
_ZWJ = "\u200d"


def _joined(c):
    """Whether ``c`` belongs to the character before it: a combining mark (an accent,
    an Indic vowel sign), a variation selector or a joiner."""
    return c == _ZWJ or unicodedata.category(c).startswith("M") or "\ufe00" <= c <= "\ufe0f"


def _default_file_name(name, empty="project"):
    """A file name made of the project name: letters, digits, blanks, "-"
    and "_" kept, anything else "_" (so that it never names another folder),
    cut to fit (``fit_file_name``); ``empty`` when nothing is left."""
    text = "".join(c if c.isalnum() or c in " -_" else "_" for c in str(name or "")).strip()
    return fit_file_name(text, empty)


def open_types(types, platform=None):
    """The (label, patterns) pairs ``types`` for an open-file dialog, each pattern taking
    its letters in any case where the dialog matches names case-sensitively (Tk's own
    dialog on Linux and other X11 systems showed no part.STEP under "*.step").

    Each pattern with ASCII letters gains a form with a bracket pair per letter after
    the patterns as given, which the type's label still shows first; "*.*" becomes
    "*", the one filter under which Tk's dialog lists a name without a dot. The
    native dialogs of Windows and macOS match without regard to case and get
    ``types`` as they are.

    >>> open_types([("STEP", "*.step *.STEP"), ("All files", "*.*")], "linux")
    [('STEP', '*.step *.STEP *.[sS][tT][eE][pP]'), ('All files', '*')]
    """
    platform = sys.platform if platform is None else platform
    if platform in ("win32", "darwin"):
        return list(types)
    return [(label, _any_case(patterns)) for label, patterns in types]


def _any_case(patterns):
    words = []
    for w in patterns.split():
        w = "*" if w == "*.*" else w
        if w not in words:
            words.append(w)
    for w in list(words):
        if "[" in w or "]" in w:
            continue
        wide = "".join("[%s%s]" % (c.lower(), c.upper()) if c.isascii() and c.isalpha() else c
                       for c in w)
        if wide != w and wide not in words:
            words.append(wide)
    return " ".join(words)
