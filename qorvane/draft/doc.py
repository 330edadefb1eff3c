"""The drafting document: layers, spaces of entities, styles and colours.

A ``DraftDocument`` is a plain JSON-able record kept in the project at
``project["drawing"]["draft"]``:

- "layers": ``DraftLayer`` records ("name", "colour", "linetype",
  "lineweight", "on", "locked", "plot"); the first is the fallback layer;
- "current": the layer given to entities added without one;
- "spaces": space name ("sheet", "model") to its entities in drawing order;
- "next_id": the id the next added entity gets (ids are never reused);
- "dimstyle", "text_h", "ltscale": the document's dimension style, text
  height and linetype scale.

Colours are DXF colour numbers 1-255 or texts "#rrggbb"; an entity's
"colour", "linetype" and "lineweight" absent, None or "bylayer" take the
layer's value (:func:`effective`). Lineweights are millimetres, linetype dash
patterns millimetres on paper (positive a dash, 0 a dot, negative a gap).

:func:`new_doc` and :func:`ensure` copy every default deeply, so no two
documents share a list. :func:`ensure`, :func:`new_id` and :func:`add`
complete and number the document they are given in place; no other
function changes anything.

:func:`snapshot` is the undo copy: it copies everything but the entity
records, which it shares with the document; so a stored record is never
changed in place once a snapshot may hold it, but replaced by a changed copy.

>>> d = ensure(None)
>>> add(d, "sheet", {"type": "point", "p": [0.0, 0.0]})["id"], d["next_id"]
(1, 2)
>>> effective(d, {"type": "line", "layer": "Hidden"})
(8, 'Hidden', 0.25)
>>> aci(12), colour_hex(7, "#1E1E1E"), colour_hex(2)
('#CC0000', '#FFFFFF', '#B8A000')
"""

import colorsys
import copy
import math

__all__ = ["LINEWEIGHTS", "LINETYPES", "DEFAULT_LAYERS", "new_doc", "ensure", "layer", "new_id",
           "add", "snapshot", "effective", "visible", "locked", "aci", "colour_hex"]

#: Selectable lineweights, mm (ISO 128).
LINEWEIGHTS = [0.0, 0.05, 0.09, 0.13, 0.18, 0.25, 0.35, 0.5, 0.7, 1.0, 1.4, 2.0]

#: Linetype name to dash pattern (mm on paper).
LINETYPES = {
    "Continuous": [],
    "Dashed": [3.0, -1.5],
    "Hidden": [2.5, -1.25],
    "Centre": [12.0, -1.5, 1.0, -1.5],
    "Phantom": [12.0, -1.5, 1.0, -1.5, 1.0, -1.5],
    "Dotted": [0.0, -1.0],
    "Dash-dot": [6.0, -1.5, 0.0, -1.5],
    "Border": [6.0, -1.5, 6.0, -1.5, 0.0, -1.5],
}

#: Layers of a new document: (name, colour, linetype, lineweight mm, plot).
DEFAULT_LAYERS = [
    ("0", 7, "Continuous", 0.25, True),
    ("Outlines", 7, "Continuous", 0.5, True),
    ("Hidden", 8, "Hidden", 0.25, True),
    ("Centre lines", 1, "Centre", 0.18, True),
    ("Dimensions", 4, "Continuous", 0.18, True),
    ("Text", 7, "Continuous", 0.25, True),
    ("Hatching", 8, "Continuous", 0.18, True),
    ("Construction", 9, "Dashed", 0.13, False),
]

_BYLAYER = (None, "bylayer")


def new_doc():
    """A new drafting document, built afresh on every call."""
    return {
        "layers": [{"name": n, "colour": c, "linetype": lt, "lineweight": lw, "on": True,
                    "locked": False, "plot": plot}
                   for n, c, lt, lw, plot in DEFAULT_LAYERS],
        "current": "0",
        "spaces": {"sheet": [], "model": []},
        "next_id": 1,
        "dimstyle": {"text_h": 3.5, "arrow": 3.0, "gap": 1.0, "ext_gap": 1.0, "ext_over": 2.0,
                     "decimals": 2},
        "text_h": 3.5,
        "ltscale": 1.0,
    }


def ensure(doc):
    """``doc`` completed in place from the defaults; a new document for a non-record.

    Missing top-level keys and the spaces "sheet" and "model" are added with
    their defaults; existing values stay as they are (a partial "dimstyle" or
    layer record is not completed, nor layers or spaces of another form). Layer "0"
    is put in front when the document has none, so that it is the fallback of
    :func:`layer`.
    """
    if not isinstance(doc, dict):
        return new_doc()
    base = new_doc()
    for key, value in base.items():
        if key not in doc:
            doc[key] = copy.deepcopy(value)
    for space in base["spaces"]:
        if isinstance(doc["spaces"], dict) and space not in doc["spaces"]:
            doc["spaces"][space] = []
    # a layer of another form is left for the readers that name it (the DXF writer, the
    # project's form check): read by key here, it was a bare KeyError 'name'
    layers = doc["layers"]
    if isinstance(layers, list) and "0" not in [
            lay.get("name") for lay in layers if isinstance(lay, dict)]:
        layers.insert(0, copy.deepcopy(base["layers"][0]))
    return doc


def layer(doc, name):
    """The stored layer record called ``name`` (exact match), else the first layer."""
    for lay in doc["layers"]:
        if lay["name"] == name:
            return lay
    return doc["layers"][0]


def new_id(doc):
    """The next entity id; the document's counter moves on by one."""
    i = int(doc.get("next_id", 1))
    doc["next_id"] = i + 1
    return i


def add(doc, space, e):
    """Store a shallow copy of ``e`` in ``space`` with a new id; return the stored copy.

    An entity without "layer" goes on the current layer; an id it carried
    is replaced. A space that does not exist yet is created.
    """
    out = dict(e)
    if "layer" not in out:
        out["layer"] = doc.get("current", "0")
    out["id"] = new_id(doc)
    doc["spaces"].setdefault(space, []).append(out)
    return out


def snapshot(doc):
    """A copy of ``doc`` for an undo history that shares its entity records.

    Every value but "spaces" is copied deeply (layers, styles and counters are
    small); each space becomes a new list holding the same records. Taking one
    so costs a pointer per entity and copies no record, and it keeps the
    document's state as long as no record it holds is changed in place.

    >>> d = ensure(None)
    >>> e = add(d, "sheet", {"type": "point", "p": [0.0, 0.0]})
    >>> s = snapshot(d)
    >>> s["spaces"]["sheet"][0] is e, s["spaces"]["sheet"] is d["spaces"]["sheet"]
    (True, False)
    """
    out = {}
    for key, value in doc.items():
        if key == "spaces" and isinstance(value, dict):
            out[key] = {name: list(ents) if isinstance(ents, list) else copy.deepcopy(ents)
                        for name, ents in value.items()}
        else:
            out[key] = copy.deepcopy(value)
    return out


def _layer_of(doc, e):
    return layer(doc, e.get("layer", "0"))


def effective(doc, e):
    """``(colour, linetype, lineweight)`` an entity is drawn with, its layer's by default."""
    lay = _layer_of(doc, e)

    def pick(key):
        v = e.get(key)
        return lay[key] if v is None or v == "bylayer" else v

    return pick("colour"), pick("linetype"), float(pick("lineweight"))


def visible(doc, e):
    """Whether the entity's layer is on (a layer without "on" is)."""
    return bool(_layer_of(doc, e).get("on", True))


def locked(doc, e):
    """Whether the entity's layer is locked (a layer without "locked" is not)."""
    return bool(_layer_of(doc, e).get("locked", False))


# --- colours ---------------------------------------------------------------------------------

_BASE = {1: "#FF0000", 2: "#FFFF00", 3: "#00FF00", 4: "#00FFFF", 5: "#0000FF", 6: "#FF00FF",
         7: "#FFFFFF", 8: "#808080", 9: "#C0C0C0"}

_SHADE_V = (1.0, 1.0, 0.8, 0.8, 0.6, 0.6, 0.5, 0.5, 0.3, 0.3)

_LIGHT = ("#FFFFFF", "#FFFEFA")
_DARKER = {2: "#B8A000", 3: "#139A2E", 4: "#00869A"}


def aci(n):
    """The colour "#RRGGBB" of colour number ``n`` (1-255); "#FFFFFF" outside that range.

    1-9 are the base colours, 250-255 six greys, and 10-249 a wheel of 24
    hues 15 degrees apart, ten shades each (value 1, 0.8, 0.6, 0.5, 0.3 at
    full and half saturation), channels truncated, not rounded.
    """
    n = int(n)
    if n in _BASE:
        return _BASE[n]
    if 250 <= n <= 255:
        v = int(51 + (n - 250) * 40.8)
        return "#" + f"{v:02X}" * 3
    if not 10 <= n <= 249:
        return "#FFFFFF"
    h = ((n - 10) // 10) * 15 / 360
    k = (n - 10) % 10
    rgb = colorsys.hsv_to_rgb(h, 1.0 if k % 2 == 0 else 0.5, _SHADE_V[k])
    return "#" + "".join(f"{math.trunc(c * 255):02X}" for c in rgb)


def colour_hex(colour, background="#FFFFFF"):
    """The colour to draw ``colour`` with on ``background``.

    A text starting with "#" is returned as it is. Number 7, and every value
    that is not a colour number (None, "bylayer"), is black on a background
    of luminance above 0.5 and white otherwise; 2, 3 and 4 get darker shades
    on the white and the paper background.
    """
    if isinstance(colour, str) and colour.startswith("#"):
        return colour
    if not isinstance(background, str):
        raise TypeError(f"The background must be a colour text such as '#FFFFFF', "
                        f"not {background!r}.")
    try:
        n = int(colour)
    except (TypeError, ValueError, OverflowError):
        n = 7
    if n == 7:
        c = background.lstrip("#")
        lum = 1.0
        if len(c) == 6:
            lum = (0.2126 * int(c[0:2], 16) + 0.7152 * int(c[2:4], 16)
                   + 0.0722 * int(c[4:6], 16)) / 255
        return "#000000" if lum > 0.5 else "#FFFFFF"
    if background.upper() in _LIGHT and n in _DARKER:
        return _DARKER[n]
    return aci(n)
