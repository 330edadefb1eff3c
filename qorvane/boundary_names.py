"""The rule a new boundary name of a geometry specification must pass, for a script's
``Study.name`` and the window's "Name a boundary" alike.

A name is kept in its set form (``geostore.safe_name``: lower-case ASCII letters, digits
and "_"), so two names written differently can reduce to one set: "Stütze" and "Stätze"
both to "st_tze", "left end" and "Left End" to "left_end", a user's "Left" to the
automatic "left". The second would silently take over the first's faces, and loads and
supports given on either would land on one set. The rule refuses it, naming the first:

- a name whose set form the mesh makes itself (domain, boundary, face_<n>, ...);
- a name whose set form is that of a name given before, written otherwise (the same
  name written the same way names the same set again, which stays allowed);
- a name whose set form is an automatic name (the side names left, right, ... or the
  tunnel's inlet, outlet, ...) written otherwise: written as the automatic name it
  replaces that selection, which stays allowed.

A selection box must be six finite numbers, each minimum at most its maximum, and must
reach the part's box (the features' box, as the build takes it): a box that does not
reach it holds no face. Whether a box inside the part's box holds a face is only known
once the part is built; the mesh refuses a box that selects nothing.

A received project may hold names this rule refuses ("Left End" after "left end"):
:func:`separate_names` gives each such name, in the order of the list, the first free
name "<name> 2", "<name> 3", ... that the rule takes, so that it names its own faces
and the mesh never merges two sets.
"""

import math

__all__ = ["name_problem", "box_problem", "automatic_names", "separate_names"]

_AXES = "xyz"


def _same(text):
    return text


def automatic_names(g, dim, tr=_same):
    """{set name: what it is} of the names the build gives without being asked: the
    tunnel's, or the sides of the part's box (``tr`` translates the descriptions'
    templates: the window's catalogue; a script's are English)."""
    from . import didari
    from .geostore import z_up

    ts = didari.settings(g)
    if ts.get("on"):
        return {n: tr("a boundary of the wind tunnel") for n in didari.name_list(ts)}
    if not g.get("auto_names", True):
        return {}
    if dim == 2:
        order = (("left", "x", "least"), ("right", "x", "greatest"), ("bottom", "y", "least"),
                 ("top", "y", "greatest"))
    elif z_up(g):
        order = (("left", "x", "least"), ("right", "x", "greatest"), ("front", "y", "least"),
                 ("back", "y", "greatest"), ("bottom", "z", "least"), ("top", "z", "greatest"))
    else:
        order = (("left", "x", "least"), ("right", "x", "greatest"), ("bottom", "y", "least"),
                 ("top", "y", "greatest"), ("back", "z", "least"), ("front", "z", "greatest"))
    ends = {"least": tr("the outer faces at the least {axis}"),
            "greatest": tr("the outer faces at the greatest {axis}")}
    return {n: ends[end].format(axis=axis) for n, axis, end in order}


def name_problem(g, dim, name, tr=_same, quote=repr, cut=_same):
    """The sentence refusing ``name`` (as written) as a new boundary name of the
    specification ``g`` of dimension ``dim``, or None when it may be added. ``tr``
    translates the sentence's template, ``quote`` quotes the user's names in it and
    ``cut`` cuts the set name made of one (the window's catalogue, its cut quotation
    and its cut; a script's are English, ``repr`` and the whole set name)."""
    from .geometry import is_generated_name
    from .geostore import safe_name

    nm = safe_name(name)
    if is_generated_name(nm):
        return tr("{name} is the name of a set the mesh makes itself (domain, boundary, "
                  "face_<n>, edge_<n>, point_<n>): choose another face name").format(
            name=quote(name))
    for entry in g.get("names") or []:
        first = entry.get("name") if isinstance(entry, dict) else None
        if isinstance(first, str) and first != name and safe_name(first) == nm:
            return tr("{name} and {first}, named before, are the same set '{set}' of the "
                      "mesh (a set name keeps only ASCII letters, digits and '_', in lower "
                      "case): choose a name that differs from {first} in those").format(
                name=quote(name), first=quote(first), set=cut(nm))
    auto = automatic_names(g, dim, tr)
    if nm in auto and name != nm:
        return tr("{name} is the set '{set}', which the mesh gives {what} itself: write "
                  "'{set}' to name other faces so instead, or choose another name").format(
            name=quote(name), set=cut(nm), what=auto[nm])
    return None


def separate_names(g, dim):
    """Rename, in place, each name of the specification ``g`` that :func:`name_problem`
    refuses after the names before it, to the first "<name> <k>" (k = 2, 3, ...) it
    takes; the list of (name as it was, name now) in the order of the names."""
    entries = g.get("names") if isinstance(g, dict) else None
    if not isinstance(entries, list):
        return []
    from .geostore import safe_name

    def named(entry):
        name = entry.get("name") if isinstance(entry, dict) else None
        return name if isinstance(name, str) and name.strip() else None

    # the sets of every name in the list: a new name takes none of them, a later one's
    # neither
    taken = {safe_name(named(e)) for e in entries if named(e) is not None}
    renamed, before = [], []
    for entry in entries:
        name = named(entry)
        held = dict(g, names=before)
        if name is not None and name_problem(held, dim, name) is not None:
            k = 2
            while name_problem(held, dim, "%s %d" % (name, k)) is not None \
                    or safe_name("%s %d" % (name, k)) in taken:
                k += 1
            entry["name"] = "%s %d" % (name, k)
            taken.add(safe_name(entry["name"]))
            renamed.append((name, entry["name"]))
        before.append(entry)
    return renamed


def box_problem(g, dim, name, box, tr=_same, quote=repr, number=None):
    """The sentence refusing ``box`` (a sequence of floats, metres) as the selection of
    the boundary ``name``, or None (``tr`` and ``quote`` as for :func:`name_problem`).
    ``number`` writes a length of the sentence as the user typed it (the window's
    display unit); by default the metres, in full for the box and to six digits for
    the part's extent."""
    exact = number or repr
    near = number or (lambda v: "%.6g" % v)
    if len(box) != 6:
        return tr("the box of {name} is six numbers (xmin, ymin, zmin, xmax, ymax, zmax), "
                  "not {count}: {numbers}").format(name=quote(name), count=len(box),
                                                   numbers=_numbers(box, exact))
    if not all(math.isfinite(v) for v in box):
        return tr("the box of {name} holds a number that is not finite ({numbers}): give "
                  "six finite numbers").format(name=quote(name), numbers=_numbers(box, exact))
    for k in range(3):
        if box[k] > box[k + 3]:
            return tr("the box of {name} is inverted: its least {axis} {low} is greater than "
                      "its greatest {high}; give the least corner first (xmin, ymin, zmin, "
                      "xmax, ymax, zmax)").format(name=quote(name), axis=_AXES[k],
                                                  low=exact(box[k]), high=exact(box[k + 3]))
    part = _part_box(g, dim)
    if part is not None:
        lo, hi = part
        tol = 1e-4 * max(hi[k] - lo[k] for k in range(dim))
        for k in range(3):
            if box[k + 3] < lo[k] - tol or box[k] > hi[k] + tol:
                extent = ", ".join(tr("{axis} {low} to {high}").format(
                    axis=_AXES[j], low=near(lo[j]), high=near(hi[j]))
                    for j in range(dim))
                return tr("the box of {name} {numbers} holds no face of the part, which lies "
                          "within {extent}: move the box onto the faces to name").format(
                    name=quote(name), numbers=_numbers(box, exact), extent=extent)
    return None


def _part_box(g, dim):
    """(lo, hi) of the material the features make, or None while there is none (or the
    features cannot tell it yet: the build will say why)."""
    from .geostore import body_bbox

    try:
        lo, hi = body_bbox(g, dim)
    except (ValueError, KeyError, TypeError, IndexError):  # the build names the feature
        return None
    lo, hi = [float(v) for v in lo], [float(v) for v in hi]
    if not all(math.isfinite(v) for v in lo + hi):
        return None
    if dim == 2:
        lo[2], hi[2] = min(lo[2], 0.0), max(hi[2], 0.0)
    return lo, hi


def _numbers(box, number=repr):
    return "(" + ", ".join(number(v) for v in box) + ")"
