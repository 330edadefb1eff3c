"""A sample window with every control of the image theme, in its states.

    xvfb-run -a -s "-screen 0 1920x1080x24 -dpi 96" /usr/bin/python3 -m tests.gui._skin_sample out.png [theme] [accent]
"""

import os
import sys
import tkinter as tk
from tkinter import ttk

from qorvane.gui import skin, widgets
from qorvane.gui.look import apply_look
from qorvane.gui.widgets import PAL


def _states(w, *states):
    w.state(list(states))
    return w


def build(root, icons):
    """Fill ``root``: chrome with platters, navigator, panel with every
    control, a window-background column of cards, a canvas picture with a
    floating platter."""
    root.geometry("1500x900+0+0")
    root.configure(background=PAL["bg"])
    top = ttk.Frame(root, style="Chrome.TFrame", padding=(8, 4))
    top.pack(fill="x")
    for name in ("new", "save", "undo"):
        ttk.Button(top, image=icons.get(name), style="Quick.TButton").pack(side="left")
    ttk.Menubutton(top, text="Simulation", style="Workspace.TMenubutton").pack(side="left", padx=8)
    tabs = ttk.Frame(top, style="DocTab.TFrame", padding=(10, 2))
    tabs.pack(side="left", padx=8)
    ttk.Label(tabs, text="bracket.qor", style="DocTitle.TLabel").pack()
    ttk.Entry(top, style="Command.TEntry", width=30).pack(side="right", padx=4)
    ttk.Button(top, text="Help", style="StatusButton.TButton").pack(side="right")

    ribbon = ttk.Frame(root, style="Chrome.TFrame", padding=(8, 2, 8, 6))
    ribbon.pack(fill="x")
    for caption, tools in (("GEOMETRY", ("geometry", "mesh", "material")),
                           ("SOLVE", ("loads", "solve", "results"))):
        outer = ttk.Frame(ribbon, style="Chrome.TFrame")
        outer.pack(side="left", padx=4)
        plat = ttk.Frame(outer, style="Platter.TFrame", padding=(4, 3))
        plat.pack()
        row = ttk.Frame(plat, style="PlatterRow.TFrame")
        row.pack()
        for i, name in enumerate(tools):
            b = ttk.Button(row, text=name.title(), image=icons.get(name, ribbon=True),
                           compound="top", style="Glass.TButton")
            b.pack(side="left")
            if i == 1:
                b.state(["pressed"])
        ttk.Menubutton(row, text="More", image=icons.get("export", ribbon=True), compound="top",
                       style="Glass.TMenubutton").pack(side="left")
        ttk.Label(plat, text=caption, style="PlatterCaption.TLabel").pack()
    ttk.Frame(ribbon, style="RibbonRule.TFrame", width=1).pack(side="left", fill="y", padx=6)
    for name in ("sk_line", "sk_fillet"):
        ttk.Button(ribbon, text=name[3:].title(), style="Bar.TButton").pack(side="left")
    ttk.Menubutton(ribbon, text="View", style="Bar.TMenubutton").pack(side="left")

    body = ttk.Frame(root)
    body.pack(fill="both", expand=True)
    nav = ttk.Frame(body, style="Nav.TFrame", padding=(10, 10), width=250)
    nav.pack(side="left", fill="y")
    seg = ttk.Frame(nav, style="Segmented.TFrame", padding=3)
    seg.pack(fill="x", pady=(0, 8))
    mode = tk.StringVar(value="model")
    for value, text in (("model", "Model"), ("drawing", "Drawing"), ("sheet", "Sheet")):
        ttk.Radiobutton(seg, text=text, value=value, variable=mode,
                        style="Segment.TRadiobutton").pack(side="left", expand=True, fill="x")
    ttk.Entry(nav, style="Search.TEntry").pack(fill="x", pady=4)
    ttk.Button(nav, text="Roll back", style="Nav.TButton").pack(anchor="w", pady=4)
    ttk.Button(nav, image=icons.get("undo"), style="NavFold.TButton").pack(anchor="w")
    nv = [tk.BooleanVar(value=True), tk.StringVar(value="a")]
    ttk.Checkbutton(nav, text="Show hidden", variable=nv[0], style="Nav.TCheckbutton").pack(anchor="w")
    ttk.Radiobutton(nav, text="Parts", value="a", variable=nv[1], style="Nav.TRadiobutton").pack(anchor="w")
    ttk.Radiobutton(nav, text="Bodies", value="b", variable=nv[1], style="Nav.TRadiobutton").pack(anchor="w")
    tiles = tk.Canvas(nav, height=60, background=PAL["nav"], highlightthickness=0)
    tiles.pack(fill="x")
    for i, (name, hue) in enumerate((("geometry", 0.58), ("mesh", 0.15), ("material", 0.33),
                                     ("loads", 0.0))):
        im = skin.icon_tile_photo(os.path.join(widgets.ICON_DIR, name + ".png"), 44, hue,
                                  PAL["nav"], PAL["theme"] == "dark", tiles)
        tiles.create_image(4 + i * 52, 4, image=im, anchor="nw")
    lst = tk.Frame(nav, background=PAL["nav"])
    lst.pack(fill="both", expand=True, pady=4)
    sb = ttk.Scrollbar(lst, orient="vertical", style="Nav.Vertical.TScrollbar")
    sb.pack(side="right", fill="y")
    ttk.Label(lst, text="Scroll bar on the navigator", style="NavMuted.TLabel").pack(anchor="w")
    sb.set(0.2, 0.5)

    panel = ttk.Frame(body, style="Panel.TFrame", padding=14)
    panel.pack(side="left", fill="both", expand=True)
    ttk.Label(panel, text="Every themed control", style="Heading.TLabel").pack(anchor="w")
    row = ttk.Frame(panel, style="Panel.TFrame")
    row.pack(fill="x", pady=6)
    ttk.Button(row, text="Button").pack(side="left", padx=3)
    ttk.Button(row, text="Focused").pack(side="left", padx=3)
    _states(ttk.Button(row, text="Pressed"), "pressed").pack(side="left", padx=3)
    _states(ttk.Button(row, text="Disabled"), "disabled").pack(side="left", padx=3)
    ttk.Button(row, text="Solve", style="Primary.TButton").pack(side="left", padx=3)
    _states(ttk.Button(row, text="Solve", style="Primary.TButton"), "disabled").pack(side="left", padx=3)
    ttk.Button(row, text="Tinted", style="Tinted.TButton").pack(side="left", padx=3)
    ttk.Button(row, image=icons.get("save"), style="PanelFold.TButton").pack(side="left", padx=3)
    row.winfo_children()[1].focus_set()

    form = ttk.Frame(panel, style="Panel.TFrame")
    form.pack(fill="x", pady=6)
    keep = []
    for i, (label, make) in enumerate((
            ("Entry", lambda p: ttk.Entry(p)),
            ("Invalid", lambda p: ttk.Entry(p, style="Invalid.TEntry")),
            ("Disabled", lambda p: ttk.Entry(p)),
            ("Combo box", lambda p: ttk.Combobox(p, values=("Fixed", "Roller"), state="readonly")),
            ("Spin box", lambda p: ttk.Spinbox(p, from_=0, to=10)),
            ("Menu button", lambda p: ttk.Menubutton(p, text="Steel S275")))):
        ttk.Label(form, text=label, style="Panel.TLabel").grid(row=i // 2, column=(i % 2) * 2,
                                                               sticky="w", padx=(0, 8), pady=3)
        w = make(form)
        if isinstance(w, (ttk.Entry, ttk.Spinbox)) and not isinstance(w, ttk.Combobox):
            w.insert(0, "12.5")
        if isinstance(w, ttk.Combobox):
            w.set("Fixed")
        if label == "Disabled":
            w.state(["disabled"])
        w.grid(row=i // 2, column=(i % 2) * 2 + 1, sticky="we", padx=(0, 20), pady=3)
        keep.append(w)
    form.columnconfigure(1, weight=1)
    form.columnconfigure(3, weight=1)

    lf = ttk.Labelframe(panel, text="Label frame")
    lf.pack(fill="x", pady=6)
    pv = [tk.BooleanVar(value=True), tk.BooleanVar(value=False), tk.StringVar(value="a")]
    inner = ttk.Frame(lf, style="Panel.TFrame")
    inner.pack(fill="x")
    ttk.Checkbutton(inner, text="On", variable=pv[0]).pack(side="left")
    ttk.Checkbutton(inner, text="Off", variable=pv[1]).pack(side="left")
    _states(ttk.Checkbutton(inner, text="Disabled on", variable=pv[0]), "disabled").pack(side="left")
    ttk.Radiobutton(inner, text="Linear", value="a", variable=pv[2]).pack(side="left", padx=(12, 0))
    ttk.Radiobutton(inner, text="Quadratic", value="b", variable=pv[2]).pack(side="left")
    _states(ttk.Radiobutton(inner, text="Disabled", value="c", variable=pv[2]), "disabled").pack(side="left")

    tools = ttk.Frame(panel, style="Panel.TFrame")
    tools.pack(fill="x", pady=6)
    tool = tk.StringVar(value="line")
    for name in ("line", "arc", "circle", "fillet"):
        ttk.Radiobutton(tools, text=name.title(), value=name, variable=tool,
                        style="SketchTool.TRadiobutton").pack(side="left")
    vb = ttk.Frame(tools, style="ViewBar.TFrame")
    vb.pack(side="right")
    ttk.Button(vb, image=icons.get("faces"), style="ViewBar.TButton").pack(side="left")
    ttk.Menubutton(vb, text="Iso", style="ViewBar.TMenubutton").pack(side="left")

    pg = ttk.Progressbar(panel, value=62)
    pg.pack(fill="x", pady=6)
    ttk.Scale(panel, from_=0, to=10, value=4).pack(fill="x", pady=4)

    nb = ttk.Notebook(panel, height=60)
    nb.pack(fill="x", pady=6)
    for t in ("Summary", "Log", "Plots"):
        f = ttk.Frame(nb, style="Panel.TFrame", padding=8)
        nb.add(f, text=t)
        ttk.Label(f, text=t + " page", style="Panel.TLabel").pack(anchor="w")

    tv = tk.Frame(panel, background=PAL["panel"])
    tv.pack(fill="both", expand=True, pady=6)
    tree = ttk.Treeview(tv, columns=("v",), height=4)
    tree.heading("#0", text="Field")
    tree.heading("v", text="Value")
    for i, (a, b) in enumerate((("Displacement", "0.12 mm"), ("Stress", "250 MPa"),
                                ("Strain", "0.0012"), ("Temperature", "293 K"))):
        tree.insert("", "end", iid=str(i), text=a, values=(b,))
    tree.selection_set("1")
    ysb = ttk.Scrollbar(tv, orient="vertical", command=tree.yview)
    xsb = ttk.Scrollbar(tv, orient="horizontal", command=tree.xview)
    tree.configure(yscrollcommand=ysb.set, xscrollcommand=xsb.set)
    tree.grid(row=0, column=0, sticky="nswe")
    ysb.grid(row=0, column=1, sticky="ns")
    xsb.grid(row=1, column=0, sticky="we")
    tv.columnconfigure(0, weight=1)
    tv.rowconfigure(0, weight=1)
    ysb.set(0.0, 0.6)
    xsb.set(0.3, 0.8)

    side = ttk.Frame(body, padding=12)
    side.pack(side="left", fill="y")
    pc = ttk.Frame(side, style="PanelCard.TFrame", padding=14)
    pc.pack(fill="x")
    ttk.Label(pc, text="Panel card", style="Panel.TLabel").pack(anchor="w")
    ttk.Button(pc, text="Open").pack(anchor="w", pady=4)
    card = ttk.Frame(side, style="NavCard.TFrame", padding=14)
    card.pack(fill="x", pady=(8, 0))
    ttk.Label(card, text="Navigator card", style="Nav.TLabel").pack(anchor="w")
    ttk.Button(side, text="On background", style="Bg.TButton").pack(anchor="w", pady=8)
    ttk.Button(side, image=icons.get("new"), style="Tool.TButton").pack(anchor="w")
    bv = [tk.BooleanVar(value=True), tk.StringVar(value="a")]
    ttk.Checkbutton(side, text="Background switch", variable=bv[0], style="Bg.TCheckbutton").pack(anchor="w")
    ttk.Radiobutton(side, text="Background radio", value="a", variable=bv[1],
                    style="Bg.TRadiobutton").pack(anchor="w")
    canvas = tk.Canvas(side, width=300, height=260, highlightthickness=0, background=PAL["bg"])
    canvas.pack(pady=8)
    picture = "#1E2228" if PAL["theme"] == "dark" else "#C9D3DE"
    canvas.create_rectangle(0, 0, 300, 170, fill=picture, outline="")
    prefix = skin.floating_styles(canvas, picture)
    fl = ttk.Frame(canvas, style=prefix + ".TFrame", padding=5)
    for name in ("faces", "part"):
        ttk.Button(fl, image=icons.get(name), style=prefix + ".TButton").pack(side="left")
    ttk.Menubutton(fl, text="Iso", style=prefix + ".TMenubutton").pack(side="left")
    canvas.create_window(14, 14, window=fl, anchor="nw")
    im = skin.card_photo(140, 76, PAL["bg"], master=canvas)
    canvas.create_image(0, 178, image=im, anchor="nw")
    canvas.create_text(20, 200, text="Card photo", anchor="nw", fill=PAL["ink"])
    pill = skin.to_photo(skin.draw_search(140, 28, PAL["search"], PAL["bg"], PAL["muted"]), canvas)
    canvas.create_image(150, 190, image=pill, anchor="nw")
    root._sample_keep = [mode, nv, pv, tool, bv, keep, pill]
    return root


def main(argv):
    out = argv[1] if len(argv) > 1 else "/tmp/skin.png"
    settings = {"theme": argv[2] if len(argv) > 2 else "dark",
                "accent": argv[3] if len(argv) > 3 else "amber"}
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
    ImageGrab.grab(bbox=(x, y, x + root.winfo_width(), y + root.winfo_height()),
                   xdisplay="").save(out)
    root.destroy()


if __name__ == "__main__":
    main(sys.argv)
