"""How the window names a project's files: the name a new project is given
(``_UNNAMED``), the name its files are first offered under (``file_stem``)
and that name made safe as a file name (``_default_file_name``)."""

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


def _default_file_name(name, empty="project"):
    """A file name made of the project name: letters, digits, blanks, "-"
    and "_" kept, anything else "_" (so that it never names another folder);
    ``empty`` when nothing is left."""
    text = "".join(c if c.isalnum() or c in " -_" else "_" for c in str(name or "")).strip()
    return text or empty
