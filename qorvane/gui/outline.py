"""The model outline of the navigator: what the project holds, step by step.

``outline_rows`` reads the window's state into six rows (Geometry,
Boundaries, Mesh, Material, Loads and supports, Results), each
``(step, heading, icon, items)`` with items ``(text, icon)``;
``build_outline`` shows them as a tree filtered by the navigator's search
text (a line the pane cuts shows whole in a tip), and a double-click or
Return on a line opens its step. Both only read:
the outline is made whole every time it is shown.
"""

import os
from tkinter import ttk

from .i18n import tr
from .library import material_name
from .project import BC_TYPES, SHAPE_LABEL, bc_family
from .._shown import shown
from .widgets import CellTip, scroll_when_needed, units


def _feature_label(f):
    """(text, icon) of one feature under "Geometry"; the Design workspace's
    labels and icons when it is installed, the shape labels otherwise."""
    try:
        # an installation may lack the Design workspace
        from .design import KIND_LABEL, feature_icon
    except ModuleNotFoundError as e:
        if e.name != "qorvane.gui.design":
            raise
        KIND_LABEL = {}

        def feature_icon(f):
            return "import" if f.get("kind") in ("cad", "stl") else "geometry"

    kind = f.get("kind", "")
    label = tr(KIND_LABEL.get(kind) or SHAPE_LABEL.get(kind) or kind)
    name = f.get("name") or label
    op = {"cut": tr("cut"), "intersect": tr("intersect")}.get(f.get("op", "add"))
    text = f"{name}  ({label}" + (f", {op}" if op else "") + ")"
    return text, feature_icon(f)


def outline_rows(app):
    """The six outline rows of the window's project, mesh and result."""
    p = app.document.project
    g = p.get("geometry") or {}

    def size(v):
        try:
            return "%g" % units().from_si(float(v), "length")
        except (TypeError, ValueError):
            return str(v) or "?"
        except OverflowError:  # a whole number beyond any float
            return "inf" if v > 0 else "-inf"

    source = g.get("source", "simple")
    if source == "simple":
        box = g.get("simple") or {}
        keys = ("lx", "ly", "lz") if p.get("dim") == 3 else ("lx", "ly")
        dims = " x ".join(size(box[k]) for k in keys if box.get(k) is not None)
        shape = tr("Simple box") if p.get("dim") == 3 else tr("Simple rectangle")
        geometry = [(shape + ": " + dims + " " + units().unit("length"), "geometry")]
    elif source == "file":
        geometry = [(os.path.basename(g.get("file", "")) or tr("Mesh file"), "import")]
    else:
        geometry = [_feature_label(f) for f in g.get("features") or []]

    names = [r["name"] for r in g.get("names") or [] if r.get("name")]
    if app.mesh is not None:
        sets = getattr(app.mesh, "sets", None) or []
        names = sorted(set(names) | {s for s in sets if s != "domain"
                                     and not s.startswith(("edge_", "point_"))})
    boundaries = [(n, "faces") for n in names]

    mesh = [(app.mesh_info(short=True), "mesh")] if app.mesh is not None else []

    fluid = p.get("analysis") == "cfd"
    holder = p.get("fluid") if fluid else p.get("material")
    name = (holder or {}).get("name") or ""
    material = [(material_name(name, "fluid" if fluid else "solid"), "material")] if name else []

    table = BC_TYPES.get(bc_family(p.get("analysis", "static")), {})
    loads = []
    for bname, bc in sorted((p.get("bcs") or {}).items()):
        t = bc.get("type", "")
        entry = table.get(t)
        # the label without its explanation in brackets, as the loads table shows it
        loads.append((f"{bname}: " + (tr(entry[0]).split(" (")[0] if entry else t), "loads"))

    results = []
    if app.result is not None:
        results = [(tr("needs update") if app.result_stale() else tr("Results ready"), "results")]

    return [("geometry", tr("Geometry"), "geometry", geometry),
            ("geometry", tr("Boundaries"), "faces", boundaries),
            ("mesh", tr("Mesh"), "mesh", mesh),
            ("material", tr("Material"), "material", material),
            ("loads", tr("Loads and supports"), "loads", loads),
            ("results", tr("Results"), "results", results)]


def build_outline(app, parent, query=""):
    """Fill ``parent`` with the outline tree, keeping the lines that contain ``query``."""
    q = (query or "").lower()
    tree = ttk.Treeview(parent, show="tree", style="Nav.Treeview", selectmode="browse")
    tree.column("#0", width=200, stretch=True)
    icons = getattr(app, "icons", None)

    def image(name):
        img = icons.get(name) if icons is not None else None
        return {"image": img} if img is not None else {}

    for i, (step, heading, icon, items) in enumerate(outline_rows(app)):
        kept = items if not q else [it for it in items if q in it[0].lower()]
        if q and not kept and q not in heading.lower():
            continue
        hid = f"h{i}:{step}"
        tree.insert("", "end", iid=hid, text="  " + heading,
                    open=bool(q) or step == app.step, **image(icon))
        for k, (text, item_icon) in enumerate(kept):
            tree.insert(hid, "end", iid=f"i{i}.{k}:{step}", text=shown("  " + text),
                        **image(item_icon))
    tree.pack(fill="both", expand=True)
    scroll_when_needed(tree)
    # an entry the pane cuts shows whole in a tip under the pointer
    tree.cell_tip = CellTip(tree)

    def open_step(event=None):
        chosen = tree.selection()
        if not chosen:
            return
        step = chosen[0].split(":", 1)[1]
        if step != app.step:
            app.go_step(step)

    tree.bind("<Double-1>", open_step)
    tree.bind("<Return>", open_step)
    return tree
