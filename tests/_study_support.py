"""Running the study's example scripts as the window's Python tab does, with ``show`` writing
a picture of the study's result to a file instead of opening it in the window."""

import contextlib
import io
import os

__all__ = ["run_example"]


def run_example(title, folder):
    """Run the example ``title`` in ``folder`` (its current folder); return its namespace and
    printed text. ``show(s)`` saves "show.png", the study's default field."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from qorvane import plot
    from qorvane.study import EXAMPLES

    shown = []

    def show(s):
        r = s.result
        name = r.raw.get("default") or r.fields[0]
        plot.field(s._mesh, r.field(name), save=os.path.join(folder, "show.png"),
                   title=s.project["name"])
        plt.close("all")
        shown.append(s)

    ns = {"show": show, "__name__": "__main__"}
    out = io.StringIO()
    here = os.getcwd()
    os.chdir(folder)
    try:
        with contextlib.redirect_stdout(out):
            exec(compile(EXAMPLES[title], title, "exec"), ns)
    finally:
        os.chdir(here)
    assert shown == [ns["s"]] and os.path.getsize(os.path.join(folder, "show.png")) > 0
    ns["s"].close()
    return ns, out.getvalue()
