"""A sample window with one of each styled widget, for looking at the styles.

    xvfb-run -a -s "-screen 0 1920x1080x24 -dpi 96" /usr/bin/python3 -m tests.gui._sample out.png [theme] [accent]
"""

import sys
import tkinter as tk
from tkinter import ttk

from qorvane.gui import widgets
from qorvane.gui.look import apply_look


def build(root, icons):
    """Fill ``root`` with the sample: chrome bar, navigator, panel, status line."""
    root.geometry("1180x720+0+0")
    top = ttk.Frame(root, style="Chrome.TFrame", padding=(8, 4))
    top.pack(fill="x")
    ttk.Button(top, image=icons.get("new"), style="Quick.TButton").pack(side="left")
    ttk.Button(top, image=icons.get("save"), style="Quick.TButton").pack(side="left")
    ttk.Button(top, image=icons.get("undo"), style="Quick.TButton").pack(side="left")
    ttk.Separator(top, orient="vertical", style="Chrome.TSeparator").pack(side="left", fill="y", padx=6)
    ttk.Label(top, text="Qorvane", style="Title.TLabel").pack(side="left", padx=(4, 12))
    for i, name in enumerate(("Home", "Mesh", "Solve", "Results")):
        ttk.Label(top, text=name, style="RibbonTabOn.TLabel" if i == 0 else "RibbonTab.TLabel").pack(side="left")
    mb = ttk.Menubutton(top, text="Simulation", style="Workspace.TMenubutton")
    mb.pack(side="right")
    ttk.Entry(top, style="Search.TEntry", width=28).pack(side="right", padx=8)
    ribbon = ttk.Frame(root, style="Chrome.TFrame", padding=(8, 2, 8, 6))
    ribbon.pack(fill="x")
    for name, label in (("geometry", "Geometry"), ("mesh", "Mesh"), ("material", "Material"),
                        ("loads", "Loads"), ("solve", "Solve"), ("results", "Results")):
        ttk.Button(ribbon, text=label, image=icons.get(name, ribbon=True), compound="top",
                   style="Bar.TButton").pack(side="left", padx=1)
    off = ttk.Button(ribbon, text="Export", image=icons.get("export", ribbon=True), compound="top",
                     style="Bar.TButton")
    off.pack(side="left", padx=1)
    off.state(["disabled"])
    ttk.Frame(root, style="TabLine.TFrame", height=2).pack(fill="x")

    body = ttk.Panedwindow(root, orient="horizontal")
    body.pack(fill="both", expand=True)
    nav = ttk.Frame(body, style="Nav.TFrame", padding=(8, 8), width=240)
    body.add(nav, weight=0)
    seg = ttk.Frame(nav, style="Nav.TFrame")
    seg.pack(fill="x", pady=(0, 8))
    mode = tk.StringVar(value="model")
    for value, text in (("model", "Model"), ("drawing", "Drawing")):
        ttk.Radiobutton(seg, text=text, value=value, variable=mode,
                        style="Segment.TRadiobutton").pack(side="left", expand=True, fill="x")
    ttk.Label(nav, text="FEATURES", style="NavHead.TLabel").pack(anchor="w")
    tree = ttk.Treeview(nav, style="Nav.Treeview", show="tree", height=7)
    for i, (text, icon) in enumerate((("Sketch 1", "sketch"), ("Extrude 1", "part"),
                                      ("Fillet 1", "sk_fillet"), ("Hole 1", "point"),
                                      ("Faces", "faces"))):
        tree.insert("", "end", iid=str(i), text="  " + text, image=icons.get(icon))
    tree.selection_set("1")
    tree.pack(fill="x", pady=4)
    ttk.Label(nav, text="Select a feature to edit it.", style="NavMuted.TLabel").pack(anchor="w")
    ttk.Label(nav, text="1 feature failed", style="Nav.Bad.TLabel").pack(anchor="w")
    ttk.Button(nav, text="Roll back", style="Nav.TButton").pack(anchor="w", pady=6)

    panel = widgets.ScrollFrame(body)
    body.add(panel, weight=1)
    inner = panel.inner
    widgets.section(inner, "Loads and supports",
                    "Give each boundary its condition; values are shown in the display units.")
    g = widgets.group(inner, "Support")
    form = widgets.Form(g).pack()
    length = tk.StringVar(value="0.25")
    stress = tk.StringVar(value="2.5e8")
    kind = tk.StringVar(value="Fixed")
    on = tk.BooleanVar(value=True)
    form.entry("Length", length, "length", tip="Length of the part")
    e = form.entry("Stress", stress, "stress")
    form.combo("Type", kind, ("Fixed", "Roller", "Pinned"))
    form.check("Large deformation", on)
    force = [tk.StringVar(value=v) for v in ("0", "-100", "0")]
    form.vector("Force", force, "force")
    thick = tk.StringVar(value="1,5")
    bad = form.entry("Thickness", thick, "length")
    widgets.mark(bad, False)
    form.note("A note row wraps to the width of the form and uses the muted style.")
    ttk.Label(inner, text="Mesh settings", style="Sub.TLabel").pack(anchor="w", pady=(10, 2))
    ttk.Label(inner, text="Element size must be positive.", style="Bad.TLabel").pack(anchor="w")
    ttk.Label(inner, text="Mesh ready.", style="Ok.TLabel").pack(anchor="w")
    p = ttk.Progressbar(inner, style="Horizontal.TProgressbar", value=62)
    p.pack(fill="x", pady=8)
    ttk.Scale(inner, from_=0, to=10, value=4).pack(fill="x")
    r = ttk.Frame(inner, style="Panel.TFrame")
    r.pack(fill="x", pady=8)
    rv = tk.StringVar(value="a")
    ttk.Radiobutton(r, text="Linear", value="a", variable=rv).pack(side="left")
    ttk.Radiobutton(r, text="Quadratic", value="b", variable=rv).pack(side="left", padx=10)
    ttk.Button(r, text="Cancel").pack(side="right")
    ttk.Button(r, text="Solve", style="Primary.TButton").pack(side="right", padx=6)
    nb = ttk.Notebook(inner)
    nb.pack(fill="x", pady=6)
    for t in ("Summary", "Log"):
        f = ttk.Frame(nb, style="Panel.TFrame", padding=8)
        nb.add(f, text=t)
    ttk.Label(nb.winfo_children()[0], text="Max. von Mises stress 250 MPa", style="Panel.TLabel").pack(anchor="w")
    txt = tk.Text(inner, height=4, relief="flat", borderwidth=0, highlightthickness=0)
    widgets.style_text(txt)
    txt.insert("end", "21:40:02  Mesh ready.\n21:40:05  Solving ...")
    txt.pack(fill="x", pady=4)
    lst = ttk.Treeview(inner, columns=("v",), height=3)
    lst.heading("#0", text="Field")
    lst.heading("v", text="Value")
    for i, (a, b) in enumerate((("Displacement", "0.12 mm"), ("Stress", "250 MPa"), ("Strain", "0.0012"))):
        lst.insert("", "end", iid=str(i), text=a, values=(b,))
    lst.selection_set("1")
    lst.pack(fill="x", pady=4)

    status = ttk.Frame(root, style="Chrome.TFrame", padding=(8, 2))
    status.pack(fill="x", side="bottom")
    ttk.Label(status, text="Ready.", style="Status.TLabel").pack(side="left")
    ttk.Label(status, text="x 12.500  y 3.250", style="Coords.TLabel").pack(side="right")
    ttk.Button(status, text="SNAP", style="AidOn.TButton").pack(side="right", padx=2)
    ttk.Button(status, text="GRID", style="Aid.TButton").pack(side="right", padx=2)
    # The variables live as long as the window.
    root._sample_vars = [length, stress, kind, on, thick, mode, rv] + force
    return e


def main(argv):
    out = argv[1] if len(argv) > 1 else "/tmp/sample.png"
    settings = {"theme": argv[2] if len(argv) > 2 else "dark",
                "accent": argv[3] if len(argv) > 3 else "amber",
                "units": {"preset": "mm"}}
    root = tk.Tk()
    apply_look(root, settings)
    icons = widgets.Icons(root)
    build(root, icons)
    root.update()
    root.after(300, root.quit)
    root.mainloop()
    root.update()
    from PIL import ImageGrab
    x, y = root.winfo_rootx(), root.winfo_rooty()
    ImageGrab.grab(bbox=(x, y, x + root.winfo_width(), y + root.winfo_height()), xdisplay="").save(out)
    root.destroy()


if __name__ == "__main__":
    main(sys.argv)
