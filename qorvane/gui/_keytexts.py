"""Key texts: the keys of the window's commands as the user reads them.

A key text joins keys with "+" ("Ctrl+Shift+S"). :func:`keys` puts its
modifier words in the user's language, :func:`key_text`, :func:`tip` and
:func:`with_keys` show the first key of a command of ``COMMANDS`` in a menu,
a tooltip or a sentence, and :func:`sequence` turns a key text into its Tk
event pattern. Nothing here needs Tk or the window, so panels, dialogs and
the runs take their key texts from this module.
"""

from qorvane.gui._commandtable import COMMAND, COMMANDS
from qorvane.gui.i18n import N_, tr

# The key names that shortcut texts show in the user's language, in the
# order they are replaced.
KEY_WORDS = (N_("Ctrl"), N_("Shift"))


def keys(text):
    """The shortcut ``text`` with its key words ("Ctrl", "Shift") in the
    language in force now; other key names stay as written.

    >>> keys("Ctrl+Shift+S")
    'Ctrl+Shift+S'
    """
    for word in KEY_WORDS:
        text = text.replace(word, tr(word))
    return text


def key_text(id):
    """The first key text of the command ``id`` in the language in force now."""
    return keys(COMMAND[id].keys[0])


def tip(text, id):
    """The tooltip ``text`` (marked) with the first key of the command ``id``
    in brackets, both in the language in force now."""
    return tr(text) + " (" + key_text(id) + ")"


def with_keys(text):
    """``text`` (marked) translated, with every "{id}" made the first key
    text of the command ``id``."""
    return tr(text).format_map({c.id: key_text(c.id) for c in COMMANDS if c.keys})


# Tk names of the keys whose key text is not their name.
_KEYSYMS = {",": "comma", "Esc": "Escape", "Enter": "Return", "Space": "space", "+": "plus",
            "-": "minus"}
_MODIFIERS = {"Ctrl": "Control", "Cmd": "Command", "Alt": "Alt"}


def sequence(text):
    """The Tk event pattern of the key text ``text`` ("Ctrl+Shift+S" is
    "<Control-S>": Shift with a letter is the capital letter).

    >>> sequence("Ctrl+,"), sequence("Shift+F5"), sequence("Ctrl+1"), sequence("+")
    ('<Control-comma>', '<Shift-F5>', '<Control-Key-1>', '<plus>')
    """
    *mods, key = text.split("+") if len(text) > 1 else [text]
    shift = "Shift" in mods
    names = [_MODIFIERS[m] for m in mods if m != "Shift"]
    if len(key) == 1 and key.isalpha():
        key = key.upper() if shift else key.lower()
    else:
        if shift:
            names.append("Shift")
        key = _KEYSYMS.get(key, key)
        if key.isdigit():
            key = "Key-" + key
    return "<" + "-".join(names + [key]) + ">"
