"""Feature tables and dialogs of the Geometry step: sketch features, edge
fillets and chamfers, patterns and mirror.

``FEATURE_LABEL`` names each feature kind; ``MENU_2D`` and ``MENU_3D`` are
the rows of the Geometry step's "Add feature" menu, each (label, kind,
operation) or None for a separator. Labels are stored untranslated and
translated where they are shown.
"""

from qorvane.gui.i18n import N_, tr

__all__ = ["FEATURE_LABEL", "MENU_2D", "MENU_3D", "OPS", "MODES", "AXES", "PLANES_MIRROR",
           "PRIMARY", "default_feature", "sources", "summary", "edit"]

FEATURE_LABEL = {
    "sketch": N_("Sketched region"),
    "extrude": N_("Extrusion"),
    "revolve": N_("Revolution"),
    "fillet": N_("Fillet"),
    "chamfer": N_("Chamfer"),
    "pattern_linear": N_("Linear pattern"),
    "pattern_circular": N_("Circular pattern"),
    "mirror": N_("Mirror"),
}

_PATTERNS = [
    (N_("Linear pattern"), "pattern_linear", "pattern"),
    (N_("Circular pattern"), "pattern_circular", "pattern"),
    (N_("Mirror"), "mirror", "pattern"),
]

MENU_2D = [
    (N_("Sketched region (add)"), "sketch", "add"),
    (N_("Sketched cut"), "sketch", "cut"),
    None,
] + _PATTERNS

MENU_3D = [
    (N_("Extruded boss"), "extrude", "add"),
    (N_("Extruded cut"), "extrude", "cut"),
    (N_("Revolved boss"), "revolve", "add"),
    (N_("Revolved cut"), "revolve", "cut"),
    None,
    (N_("Fillet"), "fillet", "modify"),
    (N_("Chamfer"), "chamfer", "modify"),
    None,
] + _PATTERNS

OPS = [("add", N_("Add material (boss)")), ("cut", N_("Remove material (cut)")),
       ("intersect", N_("Keep the overlap"))]

MODES = [("blind", N_("Blind (given depth)")), ("mid", N_("Mid-plane (depth split both ways)")),
         ("through", N_("Through all (cuts only)"))]

AXES = [("u", N_("Sketch horizontal axis")), ("v", N_("Sketch vertical axis")),
        ("custom", N_("Line through two points"))]

PLANES_MIRROR = [("YZ", N_("Plane x = offset (YZ)")), ("XZ", N_("Plane y = offset (XZ)")),
                 ("XY", N_("Plane z = offset (XY)"))]

PRIMARY = ("rectangle", "disk", "ellipse", "polygon", "naca", "box", "cylinder", "cone", "sphere",
           "torus", "sketch", "extrude", "revolve", "cad")


def sources(features, kind):
    """Names of the features a pattern or mirror of ``kind`` can repeat: the
    primary features other than imports, in list order (a mirror also offers
    the whole body, first)."""
    from qorvane.geostore import WHOLE_BODY
    names = [f.get("name", "") for f in features if f["kind"] in PRIMARY and f["kind"] != "cad"]
    return [WHOLE_BODY] + names if kind == "mirror" else names


def default_feature(kind, op, dim, n, features):
    """A new feature record of ``kind`` and ``op`` with starting values,
    named by its lower-cased label and the number n + 1.

    >>> default_feature("chamfer", "modify", 3, 0, [])
    {'name': 'chamfer 1', 'kind': 'chamfer', 'op': 'modify', 'params': {'distance': 0.002, 'edges': []}}
    """
    from qorvane import sketch
    from qorvane.geostore import WHOLE_BODY
    name = "%s %d" % (tr(FEATURE_LABEL[kind]).lower(), n + 1)
    q = {}
    if kind in ("sketch", "extrude", "revolve"):
        q["sketch"] = sketch.new("XZ" if kind == "revolve" and dim != 2 else "XY")
    if kind == "extrude":
        q.update(depth=0.01, mode="through" if op == "cut" else "blind", reverse=False)
    elif kind == "revolve":
        q.update(axis="v", angle=360.0, u1=0.0, v1=0.0, u2=0.0, v2=1.0)
    elif kind == "fillet":
        q.update(radius=0.002, edges=[])
    elif kind == "chamfer":
        q.update(distance=0.002, edges=[])
    elif kind in ("pattern_linear", "pattern_circular"):
        names = sources(features, kind)
        q["source"] = names[-1] if names else ""
        if kind == "pattern_linear":
            q.update(dx=1.0, dy=0.0, dz=0.0, spacing=0.02, count=3)
        else:
            q.update(x=0.0, y=0.0, z=0.0, ax=0.0, ay=0.0, az=1.0, count=4, angle=360.0)
    elif kind == "mirror":
        q.update(source=WHOLE_BODY, plane="YZ", offset=0.0)
    return {"name": name, "kind": kind, "op": op, "params": q}


def summary(f):
    """One line describing a feature for the Geometry step's list (lengths in
    display units); the empty text for other kinds or unreadable values."""
    from qorvane.geostore import WHOLE_BODY
    from qorvane.gui.widgets import units
    q, kind = f["params"], f["kind"]
    u = units()

    def L(v):
        return u.fmt(float(v), "length", 4)

    def angle(v):
        return "%.6g" % float(v)

    def fill(template, **values):
        text = tr(template)
        for k, v in values.items():
            text = text.replace("{" + k + "}", str(v))
        return text

    try:
        if kind in ("sketch", "extrude", "revolve"):
            sk = q["sketch"]
            n = len(list(sk.get("entities") or [])) if isinstance(
                sk.get("entities", []), list) else None
            if n is None:
                return ""
            if kind == "sketch":
                return fill("{n} shapes", n=n)
            where = fill("on {plane}", plane=sk.get("plane", "XY"))
            if kind == "extrude":
                depth = tr("through all") if q.get("mode", "blind") == "through" else L(
                    q.get("depth", 0))
                return fill("{n} shapes {where}, {depth}", n=n, where=where, depth=depth)
            return fill("{n} shapes {where}, {angle} degrees", n=n, where=where,
                        angle=angle(q.get("angle", 360)))
        if kind in ("fillet", "chamfer"):
            edges = q.get("edges", [])
            if not isinstance(edges, list):
                return ""
            if kind == "fillet":
                return fill("radius {r}, {n} edges", r=L(q.get("radius", 0)), n=len(edges))
            return fill("distance {d}, {n} edges", d=L(q.get("distance", 0)), n=len(edges))
        if kind in ("pattern_linear", "pattern_circular"):
            n = int(float(q.get("count", 2)))
            src = q.get("source", "")
            if kind == "pattern_linear":
                return fill("{n} x '{src}', every {s}", n=n, src=src, s=L(q.get("spacing", 0)))
            return fill("{n} x '{src}' over {a} degrees", n=n, src=src,
                        a=angle(q.get("angle", 360)))
        if kind == "mirror":
            src = q.get("source") or WHOLE_BODY
            if src == WHOLE_BODY:
                src = tr(WHOLE_BODY)
            return fill("'{src}' in {plane} at {off}", src=src, plane=q.get("plane", "YZ"),
                        off=L(q.get("offset", 0)))
    except (KeyError, TypeError, ValueError, AttributeError):
        return ""
    return ""


def edit(app, feature, index):
    """Open the dialog of ``feature`` (at ``index`` in the list) and return
    the edited record, or None when cancelled.

    Stand-in until the feature dialogs are built: no dialog is shown and the
    answer is None (cancelled), so nothing half-set is added to a project."""
    return None
