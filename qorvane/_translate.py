"""Translated texts for the library's own messages.

The catalogues and the language in use belong to the window's translation module
(``qorvane.gui.i18n``); the library reaches it only when a message is made, so that
loading a scripting module loads nothing of the window's folder."""


def N_(text):
    """Mark ``text`` for the catalogues; return it unchanged."""
    return text


def tr(text):
    """The catalogue's translation of ``text``, else ``text`` itself."""
    from qorvane.gui import i18n  # the catalogues load with the first message made
    return i18n.tr(text)


def trc(context, text):
    """The translation of ``text`` under ``context``, else the English ``text``."""
    from qorvane.gui import i18n  # the catalogues load with the first message made
    return i18n.trc(context, text)
