"""In-console documentation: the cheat sheet, the reference list and the bundled examples."""

import os
import runpy

_HERE = os.path.dirname(os.path.abspath(__file__))
_EXAMPLES = os.path.join(_HERE, "examples")


def _read(name):
    """The whole text of a package document, or a one-line note when it is not installed."""
    path = os.path.join(_HERE, name)
    if not os.path.exists(path):
        return "(" + name + " is not installed with this copy of qorvane)"
    with open(path, encoding="utf-8") as f:
        return f.read()


def _sections(text):
    """Map of "## " section titles to their bodies, in the order the titles first appear."""
    out = {}
    title, lines = "", []
    for line in text.splitlines():
        if line[:3] == "## ":
            if title:
                out[title] = "\n".join(lines).rstrip()
            title, lines = line[3:].strip(), [line]
        else:
            lines.append(line)
    if title:
        out[title] = "\n".join(lines).rstrip()
    return out


def _show(name, topic):
    text = _read(name)
    if topic is None:
        print(text)
        return
    sections = _sections(text)
    key = topic.lower()
    hits = [body for title, body in sections.items() if key in title.lower()]
    if hits:
        print("\n\n".join(hits))
    else:
        print("No section matches '" + topic + "'. Sections:"
              + "".join("\n  " + title for title in sections))


def cheatsheet(topic=None):
    """Print the coding cheat sheet, or only the sections whose title contains `topic`
    (cheatsheet('cfd'), cheatsheet('geometry'), cheatsheet('3d'))."""
    _show("CHEATSHEET.md", topic)


def references(topic=None):
    """Print the bibliography (optionally only sections whose title contains `topic`)."""
    _show("REFERENCES.md", topic)


def _example_files():
    if not os.path.isdir(_EXAMPLES):
        return []
    return sorted(n for n in os.listdir(_EXAMPLES) if n.endswith(".py") and not n.startswith("_"))


def _clean(line):
    return line.strip().strip('"').strip()


def examples():
    """List the bundled example scripts."""
    for name in _example_files():
        desc = ""
        with open(os.path.join(_EXAMPLES, name), encoding="utf-8") as f:
            for line in f:
                text = _clean(line)
                if text and not text.startswith("#"):
                    desc = text
                    break
        print("  " + name[:-3].ljust(28) + " " + desc)
    print("\nshow_example('name') prints the source; run_example('name') runs it.")


def _path(name):
    """The file of an example; a value error when no example of that exact name exists.

    Only plain file names inside the examples folder count: a name holding a path
    separator or naming a folder is refused like an unknown name.
    """
    file = name if name.endswith(".py") else name + ".py"
    path = os.path.join(_EXAMPLES, file)
    seps = [s for s in (os.sep, os.altsep) if s]
    if (any(s in file for s in seps) or file in (".py", "..py") or file.startswith("..")
            or not os.path.isfile(path)):
        raise ValueError("no example '" + name + "'; examples(): "
                         + str([n[:-3] for n in _example_files()]))
    return path


def show_example(name):
    """Print the source of a bundled example."""
    with open(_path(name), encoding="utf-8") as f:
        print(f.read())


def run_example(name, globals_=None):
    """Run a bundled example; returns its namespace (so results can be inspected)."""
    return runpy.run_path(_path(name), init_globals=globals_, run_name="__main__")


def output_path(name):
    """Path inside the output folder (QORVANE_OUT, default ./qorvane_output), created on demand."""
    folder = os.environ.get("QORVANE_OUT", "qorvane_output")
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, name)
