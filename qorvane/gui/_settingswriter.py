"""The writer of the user settings: the window hands it the settings record
to write and the function that shows a failure to the user (its status-line
hint), so it needs nothing of the window itself."""

from qorvane.gui import settings as settings_mod
from qorvane.gui.i18n import tr


def write_settings(settings, report):
    """Write the settings record ``settings``; True when written. When the file
    could not be written (a full disk) ``report`` is called with a sentence
    that says so."""
    problem = settings_mod.save(settings)
    if problem:
        report(tr("The settings were not saved: {reason}").format(reason=problem))
    return problem is None
