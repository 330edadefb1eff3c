"""The geometry specification: the design record of a part before anything is built.

A ``GeometrySpec`` is a plain JSON-able map: an ordered list of features (each a
``FeatureRecord`` with "name", "kind", "op", "params", optional "expr", "uid" and
"suppressed") and a few settings ("names", "auto_names", "separate_faces",
"extrude", "rollback", "parameters", "didari", "up").  Lengths are metres and
angles degrees in every record; a feature's position in the list, counted from 0,
is its index everywhere.

This module answers every question about a specification that needs no Gmsh run:
the kind tables, sketch planes and reference frames, reference resolution,
feature and body boxes, hole tools, revolve axes, checks before building,
pattern and mirror copies, body names, the build hooks and the geometry file
(".qvgeo").  :func:`geometry_from_spec` turns a specification into a Gmsh
geometry script.
"""

import base64
import contextlib
import copy
import decimal
import hashlib
import functools
import json
import math
import os
import re
import stat
import sys
import time
import warnings
from collections.abc import Mapping

import numpy as np

from . import _atomic, _filekind, didari, sketch
from ._atomic import write_text
from .geometry import (CAD_EXTENSIONS, LOST_FACES_TEXT, UNITS, Geometry, Shape, cad_info,
                       is_generated_name, part_dimension)

# ---- tables -----------------------------------------------------------------------------


def N_(s):
    """Mark a user text for translation; returns it unchanged."""
    return s


FORMAT = "qorvane-geometry"
VERSION = 1

COPY_KINDS = ("pattern_linear", "pattern_circular", "mirror")
MODIFY_KINDS = ("fillet", "chamfer", "shell")
REF_KINDS = ("plane", "axis")
FACE_KINDS = ("draft", "thread")
BODY_KINDS = ("combine", "split", "move")
NON_SOLID = COPY_KINDS + MODIFY_KINDS + REF_KINDS + FACE_KINDS + BODY_KINDS
SKETCH_KINDS = ("sketch", "extrude", "revolve", "sweep", "loft", "rib", "hole")
KINDS_2D = ("rectangle", "disk", "ellipse", "polygon", "naca", "sketch", "cad") + COPY_KINDS
KINDS_3D = (("box", "cylinder", "cone", "sphere", "torus", "naca", "extrude", "revolve",
             "sweep", "loft", "rib", "hole", "coil", "cad", "stl")
            + MODIFY_KINDS + COPY_KINDS + REF_KINDS + FACE_KINDS + BODY_KINDS)
BASE_PLANES = ("XY", "YZ", "XZ")

#: Metric hole sizes, millimetres: close, normal and loose clearance (ISO 273 fine,
#: medium, coarse), counterbore diameter and depth, countersink diameter, tapping
#: drill, coarse pitch (ISO 261).
HOLE_SIZES = {
    "M3": (3.2, 3.4, 3.6, 6, 3, 6.72, 2.5, 0.5),
    "M4": (4.3, 4.5, 4.8, 8, 4, 8.96, 3.3, 0.7),
    "M5": (5.3, 5.5, 5.8, 10, 5, 11.2, 4.2, 0.8),
    "M6": (6.4, 6.6, 7, 11, 6, 13.44, 5, 1),
    "M8": (8.4, 9, 10, 15, 8, 17.92, 6.75, 1.25),
    "M10": (10.5, 11, 12, 18, 10, 22.4, 8.5, 1.5),
    "M12": (13, 13.5, 14.5, 20, 12, 26.88, 10.2, 1.75),
    "M16": (17, 17.5, 18.5, 26, 16, 33.6, 14, 2),
    "M20": (21, 22, 24, 32, 20, 40.32, 17.5, 2.5),
}
HOLE_TYPES = ("simple", "cbore", "csk", "tapped")
DRILL_POINT = 118.0

WHOLE_BODY = N_("(whole body)")
IMPORT_EXTENSIONS = tuple(CAD_EXTENSIONS) + (".stl",)

_naca = None


class FeatureError(ValueError):
    """A feature could not be built; index is its place in the geometry's feature list."""

    def __init__(self, index, message):
        super().__init__(message)
        self.index = index


class NotEnoughMemoryError(MemoryError, ValueError):
    """Values of a feature (a pattern's count, a section's points) that ask for more memory
    than is free: a MemoryError, and a ValueError for the callers that pass over a feature
    they cannot use."""


class FeatureMemoryError(FeatureError, MemoryError):
    """A feature whose copies or outline points would not fit in the memory free: a
    FeatureError (the window shows it as the feature's error) and a MemoryError."""


class GeometryFileError(ValueError):
    """A geometry file that cannot be read: "Could not open {file}: {reason}"; ``reason``
    is the sentence after the colon (what the window shows under its own heading)."""

    def __init__(self, file, reason):
        super().__init__(f"Could not open {file}: {reason}")
        self.file = file
        self.reason = reason


# ---- record -------------------------------------------------------------------------------

def empty(dim):
    """The build keys of a new specification for a project of dimension dim."""
    return {"features": [], "names": [], "auto_names": True, "separate_faces": "auto",
            "extrude": {"on": False, "depth": 0.1 if dim == 3 else 0.0, "layers": 0}}


def _f(q, *keys):
    """The values of q under keys, as floats, in the order of the keys."""
    return [float(q[k]) for k in keys]


def _num(q, key, default=0.0):
    """float(q[key] or 0): an absent key, no value, false and "" read as default."""
    v = q.get(key)
    return float(v) if v else float(default)


def active_features(g):
    """(index, feature) of the features a build takes: the first "rollback" features (all
    when it has no value), less the suppressed ones."""
    feats = g.get("features", [])
    r = g.get("rollback")
    n = len(feats) if r is None else max(0, min(int(r), len(feats)))
    return [(i, f) for i, f in enumerate(feats[:n]) if not f.get("suppressed", False)]


def _label(f):
    n = f.get("name")
    return str(n) if n else str(f.get("kind"))


def _missing(f, err):
    """The sentence for a feature that lacks a required value (a KeyError or a None read)."""
    if isinstance(err, KeyError) and err.args:
        return ValueError(f"'{_label(f)}' is missing the value '{err.args[0]}'")
    return ValueError(f"'{_label(f)}' is missing a value or holds one that is not a number "
                      f"({err})")


#: OpenCASCADE's confusion distance (m): Gmsh's box of an entity is this much larger than
#: the entity on every side, whatever the part's size.
_OCC_CONFUSION = 1e-7


def selection_tolerance(size):
    """The slab of a named plane on a part of ``size`` (m), by which a box name or a bare
    pick box grows: 1e-4 of the size, and beyond Gmsh's boxes of entities, which are
    OpenCASCADE's confusion distance larger than the entities at any size (on a part under
    a millimetre 1e-4 of its size fell short, and every named face selected nothing)."""
    return max(size * 1e-4, 2 * _OCC_CONFUSION)


def grown_box(box, t):
    """The box of six numbers ``box`` grown by ``t`` on every side."""
    return [v - t for v in box[:3]] + [v + t for v in box[3:]]


def _not_a_number(err):
    """Whether ``err`` is float()'s or int()'s own error for a text that is no number."""
    return type(err) is ValueError and str(err).startswith(("could not convert",
                                                            "invalid literal for int()"))


# ---- names and point lists ----------------------------------------------------------------

_UNSAFE = re.compile(r"[^0-9A-Za-z_]+")


def safe_name(name):
    """A boundary set name: ASCII letters, digits and "_" only, lower case, never empty."""
    s = _UNSAFE.sub("_", str(name).strip()).strip("_").lower()
    return s or "shape"


def parse_points(text):
    """The (x, y) points of a typed point list such as "0 0; 0.1 0; 0.1 0.05". Each
    coordinate is a finite number as a typed field reads one (``units.read_number``): a
    word that is none, nan or an infinity is refused as a point of other than two
    numbers is."""
    from .units import read_number

    pts = []
    for piece in str(text).replace(";", ",").split(","):
        words = piece.split()
        if not words:
            continue
        xy = [read_number(w) for w in words]
        if len(xy) != 2 or not all(v is not None and math.isfinite(v) for v in xy):
            raise ValueError(f"polygon point '{piece.strip()}' needs two numbers: x y")
        pts.append((xy[0], xy[1]))
    if len(pts) < 3:
        raise ValueError("a polygon needs at least three points")
    return pts


# ---- planes and frames --------------------------------------------------------------------

_BASE = {
    "XY": ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0)),
    "YZ": ((0.0, 1.0, 0.0), (0.0, 0.0, 1.0), (1.0, 0.0, 0.0)),
    "XZ": ((1.0, 0.0, 0.0), (0.0, 0.0, 1.0), (0.0, 1.0, 0.0)),
}


def base_frame(name):
    """The PlaneFrame {"origin", "u", "v", "n"} of a principal plane "XY", "YZ" or "XZ"."""
    if name not in BASE_PLANES:
        raise ValueError(f"unknown plane '{name}'")
    u, v, n = _BASE[name]
    return {"origin": [0.0, 0.0, 0.0], "u": list(u), "v": list(v), "n": list(n)}


def plane_frame(feats, name, upto=None):
    """The frame of a principal plane, or of the plane feature of that name before upto."""
    if name in BASE_PLANES:
        return base_frame(name)
    for i, f in enumerate(feats if upto is None else feats[:upto]):
        if f.get("kind") == "plane" and f.get("name") == name:
            return _plane_feature_frame(feats, f, i)
    raise ValueError(f"the plane '{name}' is not defined before it is used")


def _point3(f, key):
    """The point ``key`` of reference feature ``f``'s params as three floats; a value of
    another form (a single number, a truth value, two numbers) is refused naming ``f``."""
    try:
        p = np.asarray(f["params"][key], dtype=float)
    except (TypeError, ValueError) as e:
        raise _missing(f, e) from e
    if p.shape != (3,):
        raise ValueError(f"'{_label(f)}': its point '{key}' must be three numbers (x, y, z)")
    return p


#: What a plane reference stored as another value than a name is told.
_PLANE_NAME = ("must be the name of one plane (XY, YZ, XZ or a plane feature before it); "
               "give that name as text")


def _plane_feature_frame(feats, f, i):
    try:
        return _plane_frame_of(feats, f, i)
    except (KeyError, TypeError) as e:
        raise _missing(f, e) from e


def _plane_frame_of(feats, f, i):
    q = f["params"]
    how = q.get("how", "offset")
    if how == "points":
        p1, p2, p3 = (_point3(f, k) for k in ("p1", "p2", "p3"))
        u = p2 - p1
        n = np.cross(p2 - p1, p3 - p1)
        lu = np.linalg.norm(u)
        if lu == 0 or np.linalg.norm(n) < 1e-15 * max(lu, 1e-300) ** 2:
            raise ValueError(f"plane '{f.get('name')}': the three points must not lie on one line")
        u = u / lu
        n = n / np.linalg.norm(n)
        v = np.cross(n, u)
        return {"origin": p1.tolist(), "u": u.tolist(), "v": v.tolist(), "n": n.tolist()}
    base = q.get("base", "XY")
    if not isinstance(base, str):
        # the value itself stays out: a feature's name in it would take the blame
        raise ValueError(f"plane '{_label(f)}': its base {_PLANE_NAME}")
    base = plane_frame(feats, base, i)
    o, u, v, n = (np.asarray(base[k], dtype=float) for k in ("origin", "u", "v", "n"))
    if how == "angle":
        ax = u if q.get("axis", "u") == "u" else v
        ang = math.radians(float(q.get("angle", 0.0)))
        zero = np.zeros(3)
        u, v, n = (_rotate_points(w[None, :], zero, ax, ang)[0] for w in (u, v, n))
    elif how != "offset":
        raise ValueError(f"plane '{f.get('name')}': unknown way '{how}'")
    o = o + n * _num(q, "distance")
    return {"origin": o.tolist(), "u": u.tolist(), "v": v.tolist(), "n": n.tolist()}


def sketches_of(f):
    """The sketch records a feature is built from (the records themselves)."""
    q = f.get("params") or {}
    kind = f.get("kind")
    if kind == "sweep":
        return [q["sketch"], q["path"]]
    if kind == "loft":
        return list(q.get("sections") or [])
    if kind in SKETCH_KINDS:
        return [q["sketch"]]
    return []


class _NotBefore(ValueError):
    """A plane or axis that the feature at ``position`` of the list uses is not a feature
    before it: that feature is the one at fault (the names in the sentence may be any)."""

    def __init__(self, position, text):
        super().__init__(text)
        self.position = position


def resolve_references(g):
    """Give every sketch on a reference plane that plane's frame, and every circular
    pattern about a reference axis the axis point and direction, in place. A plane or axis
    that is not before the feature using it raises ValueError with that feature's place in
    the list (``position``)."""
    feats = g.get("features", [])
    for i, f in enumerate(feats):
        try:
            sks = sketches_of(f)
        except KeyError as e:
            raise _missing(f, e) from e
        for s in sks:
            if not isinstance(s, dict):
                raise ValueError(f"'{_label(f)}': its sketch is not a record of entities")
            plane = s.get("plane", "XY")
            if not isinstance(plane, str):
                raise ValueError(f"'{_label(f)}': its sketch's plane {_PLANE_NAME}")
            if plane in BASE_PLANES:
                s.pop("frame", None)
            else:
                if not any(isinstance(e, Mapping) and e.get("kind") == "plane"
                           and e.get("name") == plane for e in feats[:i]):
                    raise _NotBefore(i, f"the plane '{plane}' is not defined before it is used")
                s["frame"] = plane_frame(feats, plane, i)
                s["offset"] = s.get("offset") or 0.0
        if f.get("kind") == "pattern_circular":
            if "params" not in f:
                raise _missing(f, KeyError("params"))
            q = f["params"]
            name = q.get("axis_ref")
            if not name:
                continue
            ax = next((a for a in feats[:i] if a.get("kind") == "axis" and a.get("name") == name),
                      None)
            if ax is None:
                raise _NotBefore(i, f"pattern '{f.get('name')}': the axis '{name}' is not "
                                 "defined before it")
            try:
                p1, p2 = _point3(ax, "p1"), _point3(ax, "p2")
            except KeyError as e:
                raise _missing(ax, e) from e
            d = p2 - p1
            if np.linalg.norm(d) == 0:
                raise ValueError(f"axis '{name}': the two points coincide")
            q["x"], q["y"], q["z"] = (float(c) for c in p1)
            q["ax"], q["ay"], q["az"] = (float(c) for c in d)


# ---- rotations and revolved features ------------------------------------------------------

def _rotate_points(P, point, axis, angle):
    """Rows of P turned by angle (radians, right-handed) about the line through point
    along axis (Rodrigues' formula)."""
    k = np.asarray(axis, dtype=float)
    k = k / np.linalg.norm(k)
    pt = np.asarray(point, dtype=float)
    V = np.asarray(P, dtype=float) - pt
    c, s = math.cos(angle), math.sin(angle)
    return pt + V * c + np.cross(k, V) * s + np.outer(V @ k, k) * (1 - c)


def revolve_axis(q):
    """(a, d, o, e): a point and unit direction of the revolve axis in sketch coordinates,
    and the same point and direction in the model."""
    sk = q["sketch"]
    axis = q.get("axis", "v")
    if axis == "u":
        A, B = np.array([0.0, 0.0]), np.array([1.0, 0.0])
    elif axis == "v":
        A, B = np.array([0.0, 0.0]), np.array([0.0, 1.0])
    else:
        A = np.array([float(q["u1"]), float(q["v1"])])
        B = np.array([float(q["u2"]), float(q["v2"])])
        if np.linalg.norm(B - A) == 0:
            raise ValueError("the two points of the axis coincide")
    d = (B - A) / np.linalg.norm(B - A)
    o = sketch.to_model(sk, A)[0]
    e = sketch.to_model(sk, A + d)[0] - o
    return A, d, o, e / np.linalg.norm(e)


def _revolve_bbox(q):
    _, _, o, e = revolve_axis(q)
    sk = q["sketch"]
    P = np.vstack([sketch.to_model(sk, c) for c in sketch.outlines(sk)])
    ang = math.radians(float(q.get("angle", 360.0)))
    n = max(4, int(abs(ang) / math.radians(5)))
    pts = np.vstack([_rotate_points(P, o, e, ang * k / n) for k in range(n + 1)])
    return pts.min(axis=0), pts.max(axis=0)


def check_revolve(q):
    """Raise when the profile crosses its axis or the angle is out of (0, 360]."""
    a, d, _, _ = revolve_axis(q)
    outs = sketch.outlines(q["sketch"])
    P = np.vstack(outs)
    s = (P - a) @ np.array([-d[1], d[0]])
    size = max(P[:, 0].max() - P[:, 0].min(), P[:, 1].max() - P[:, 1].min())
    tol = 1e-9 * max(size, 1e-300)
    if s.min() < -tol and s.max() > tol:
        raise ValueError("the profile crosses the axis of revolution; move it to one side of the axis")
    angle = float(q.get("angle", 360.0))
    if not (0 < angle <= 360):
        raise ValueError("the angle of revolution must be more than 0 and at most 360 degrees")


# ---- extrusion, sweep and rib boxes -------------------------------------------------------

def _extrude_span(q, through=0.0):
    """(start, end) of an extrusion along its sketch normal, from the sketch plane."""
    mode = q.get("mode", "blind")
    if mode == "through":
        if through > 0:
            return (-through, through)
        raise ValueError("'through all' needs a body to cut through")
    d = _num(q, "depth")
    if not d > 0:
        raise ValueError("the extrusion depth must be greater than zero")
    if mode == "mid":
        return (-0.5 * d, 0.5 * d)
    return (-d, 0.0) if q.get("reverse") else (0.0, d)


def _prism_box(lo, hi, n, a, b):
    pts = np.array([lo + a * n, hi + a * n, lo + b * n, hi + b * n])
    return pts.min(axis=0), pts.max(axis=0)


def _extrude_bbox(q, through=0.0):
    lo, hi = sketch.bbox(q["sketch"])
    n = sketch.normal(q["sketch"])
    if q.get("mode") == "through" and through == 0:
        return lo, hi
    a, b = _extrude_span(q, through)
    return _prism_box(lo, hi, n, a, b)


def _sweep_bbox(q):
    lo, hi = sketch.bbox(q["sketch"])
    r = float(np.linalg.norm(hi - lo))
    plo, phi = sketch.bbox(q["path"])
    return np.minimum(lo, plo - r), np.maximum(hi, phi + r)


def _rib_bbox(q):
    lo, hi = sketch.bbox(q["sketch"])
    t = _num(q, "thickness")
    lo, hi = lo - t, hi + t
    v = sketch.normal(q["sketch"]) * _num(q, "depth")
    if q.get("reverse"):
        v = -v
    pts = np.array([lo, hi, lo + v, hi + v])
    return pts.min(axis=0), pts.max(axis=0)


# ---- hole tools -----------------------------------------------------------------------------

def hole_dims(q):
    """HoleDims of a hole tool, metres (and the countersink angle in degrees)."""
    t = q.get("type", "simple")
    # a hand-edited choice of another kind than text is no choice (nor a key to look up)
    if not isinstance(t, str) or t not in HOLE_TYPES:
        raise ValueError(f"unknown hole type '{t}'")
    s = q.get("size", "M6")
    if not isinstance(s, str):
        raise ValueError(f"unknown hole size '{s}'")
    r = {}
    if s == "custom":
        d = _num(q, "diameter")
        if not d > 0:
            raise ValueError("give the hole diameter")
        r["d"] = d
        r["cbore_d"] = _num(q, "cbore_d") or 1.8 * d
        r["cbore_depth"] = _num(q, "cbore_depth") or d
        r["csk_d"] = _num(q, "csk_d") or 2 * d
    else:
        if s not in HOLE_SIZES:
            raise ValueError(f"unknown hole size '{s}'")
        close, normal, loose, cb, cbd, csk, tap, pitch = HOLE_SIZES[s]
        fits = {"close": close, "normal": normal, "loose": loose}
        fit = q.get("fit", "normal")
        if not isinstance(fit, str) or fit not in fits:
            raise ValueError("the fit must be close, normal or loose")
        r["d"] = (tap if t == "tapped" else fits[fit]) * 0.001
        r["thread_d"] = float(s[1:]) * 0.001
        r["pitch"] = pitch * 0.001
        r["cbore_d"] = _num(q, "cbore_d") or cb * 0.001
        r["cbore_depth"] = _num(q, "cbore_depth") or cbd * 0.001
        r["csk_d"] = _num(q, "csk_d") or csk * 0.001
    r["csk_angle"] = _num(q, "csk_angle", 90.0) or 90.0
    if q.get("end", "blind") == "blind":
        depth = _num(q, "depth")
        if not depth > 0:
            raise ValueError("the hole depth must be greater than zero")
        r["depth"] = depth
    if t == "cbore" and not r["cbore_d"] > r["d"]:
        raise ValueError("the counterbore must be wider than the hole")
    if t == "csk" and not r["csk_d"] > r["d"]:
        raise ValueError("the countersink must be wider than the hole")
    return r


def hole_points(q):
    """Model points of the holes: the sketch's points that are not construction points."""
    s = q["sketch"]
    kept = [(float(e["x"]), float(e["y"])) for e in (s.get("entities") or [])
            if e.get("type") == "point" and not e.get("construction")]
    if not kept:
        raise ValueError("place at least one hole: add points to the hole's sketch")
    return list(sketch.to_model(s, kept))


def _hole_axis(q):
    n = sketch.normal(q["sketch"])
    return n if q.get("reverse") else -n


def _hole_bbox(q, through=0.0):
    dims = hole_dims(q)
    t = q.get("type")
    r = 0.5 * max(dims["d"], dims["cbore_d"] if t == "cbore" else 0.0,
                  dims["csk_d"] if t == "csk" else 0.0)
    ax = _hole_axis(q)
    depth = dims.get("depth", through) or 0.0
    # a hole through all runs both ways from its sketch plane (see _hole_tool)
    back = 0.0 if "depth" in dims else depth
    pts = []
    for p in hole_points(q):
        e, b = p + depth * ax, p - back * ax
        pts += [p - r, p + r, e - r, e + r, b - r, b + r]
    pts = np.array(pts)
    return pts.min(axis=0), pts.max(axis=0)


# ---- feature boxes --------------------------------------------------------------------------

def expand_naca(f, dim):
    """The plain feature a "naca" feature is built from (a polygon in 2D, an extrusion in 3D)."""
    global _naca
    if _naca is None:
        from . import naca as _module
        _naca = _module
    try:
        return _naca.feature(f, dim)
    except (KeyError, TypeError) as e:  # a hand-edited value of another kind
        raise _missing(f, e) from e


def _import_args(p):
    """The import options of a "cad" or "stl" feature's params, for import_feature."""
    return {"units": p.get("units", "auto"),
            "scale": float(p.get("scale") or 1.0),
            "heal": bool(p.get("heal", True)),
            "angle": float(p.get("angle", 40.0)),
            "remesh": bool(p.get("remesh", True))}


def _arr(x):
    return np.asarray(x, dtype=float)


def _feature_bbox(f, dim):
    p = f["params"]
    k = f["kind"]
    if k == "naca":
        return feature_bbox(expand_naca(f, dim), dim)
    if k == "rectangle":
        lo = np.array([float(p["x"]), float(p["y"]), 0.0])
        return lo, lo + np.array([float(p["width"]), float(p["height"]), 0.0])
    if k in ("disk", "ellipse"):
        c = np.array([float(p["xc"]), float(p["yc"]), 0.0])
        rx = float(p["rx"] if "rx" in p else p.get("r"))
        ry = float(p["ry"] if "ry" in p else p.get("r"))
        e = np.array([rx, ry, 0.0])
        return c - e, c + e
    if k == "polygon":
        P = np.array([(x, y, 0.0) for x, y in parse_points(p["points"])])
        return P.min(axis=0), P.max(axis=0)
    if k == "box":
        lo = _arr(_f(p, "x", "y", "z"))
        return lo, lo + _arr(_f(p, "dx", "dy", "dz"))
    if k in ("cylinder", "cone"):
        o = _arr(_f(p, "x", "y", "z"))
        a = _arr(_f(p, "ax", "ay", "az"))
        R = max(_num(p, "r1"), _num(p, "r2"), _num(p, "r"))
        L = float(np.linalg.norm(a))
        if L > 0:
            pad = R * np.sqrt(np.clip(1.0 - (a / L) ** 2, 0.0, 1.0))
        else:
            pad = np.array([R, R, R])
        return np.minimum(o, o + a) - pad, np.maximum(o, o + a) + pad
    if k == "sphere":
        c = _arr(_f(p, "xc", "yc", "zc"))
        r = float(p["r"])
        return c - r, c + r
    if k == "torus":
        c = _arr(_f(p, "xc", "yc", "zc"))
        r1, r2 = float(p["r1"]), float(p["r2"])
        e = np.array([r1 + r2, r1 + r2, r2])
        return c - e, c + e
    if k == "sketch":
        return sketch.bbox(p["sketch"])
    if k == "extrude":
        return _extrude_bbox(p)
    if k == "revolve":
        return _revolve_bbox(p)
    if k == "sweep":
        return _sweep_bbox(p)
    if k == "loft":
        boxes = [sketch.bbox(s) for s in p["sections"]]
        if not boxes:
            raise ValueError(f"loft '{_label(f)}': give at least two sections")
        return (np.min([b[0] for b in boxes], axis=0), np.max([b[1] for b in boxes], axis=0))
    if k == "rib":
        return _rib_bbox(p)
    if k == "hole":
        return _hole_bbox(p)
    if k == "coil":
        fr = p.get("frame") or base_frame(p.get("plane", "XY"))
        o, u, v, n = (_arr(fr[key]) for key in ("origin", "u", "v", "n"))
        c = o + u * _num(p, "x") + v * _num(p, "y") + n * _num(p, "offset")
        sec = _num(p, "section")
        R = _num(p, "radius") + sec
        h = _num(p, "pitch") * _num(p, "turns")
        if p.get("reverse"):
            h = -h
        pts = np.array([c + s * R * u + t * R * v + w * h * n
                        for s in (-1, 1) for t in (-1, 1) for w in (0, 1)])
        return pts.min(axis=0) - sec, pts.max(axis=0) + sec
    if k in ("cad", "stl"):
        b = _measured(p, dim)["bbox"]
        return _arr(b[:3]), _arr(b[3:])
    raise _Unchanged(ValueError(f"unknown shape '{k}'"))


class _Refused(ValueError):
    """A part file that reads but holds what its import refuses (only faces in a 3D
    project, a solid in a 2D one, an open surface)."""


# (file, its stamp, dim, import options) -> the params a part file saved again measures
_REMEASURED = {}


def _measured(p, dim):
    """The params ``p`` of an import feature as its file now measures: ``p`` itself, or
    where the file was saved again since the import (its "stamp" differs) its box and
    number of solids measured anew, once a version; the record keeps what the import
    measured. A record without a box has it measured and kept."""
    b = p.get("bbox")
    stamp = p.get("stamp")
    now = file_stamp(p["file"]) if stamp is not None else None
    if b and (now is None or now == stamp):
        return p
    key = (p["file"], now, dim, tuple(sorted(_import_args(p).items())))
    if now is not None and key in _REMEASURED:
        return _REMEASURED[key]
    try:
        got = dict(p, **{k: v for k, v in _measured_feature(
            p["file"], dim, **_import_args(p))["params"].items()
                         if k in ("bbox", "volumes")})
    except Exception as e:
        if not b:
            raise _Unchanged(e) from None
        if isinstance(e, _Refused):
            # the file reads, but holds what its import refuses (only faces, a solid in a 2D
            # part, an open surface): the build would mesh that, or fail in Gmsh's words
            raise
        # the import of the build says what is wrong with the file, naming the feature;
        # what the record holds stands in until then
        got = p
    if now is None:
        p["bbox"] = got["bbox"]
    else:
        _REMEASURED[key] = got
    return got


def file_stamp(path):
    """What tells one version of the file ``path`` from the next, or None when it cannot be
    reached: its size, time of change, and the device, inode and the inode's time of change
    (a link pointed at another file, a file put in place of another, or copied over it, with
    the size and time of change it had)."""
    if not isinstance(path, (str, os.PathLike)):
        return None         # a number would be a descriptor of this process
    try:
        st = os.stat(path)
    except (OSError, TypeError, ValueError):
        return None
    # as text: the keys keep numbers to a dozen digits, not a time in nanoseconds
    return "%d bytes, changed %d, file %d:%d changed %d" % (st.st_size, st.st_mtime_ns, st.st_dev,
                                                            st.st_ino, st.st_ctime_ns)


class _Unchanged(Exception):
    """Carries an error that passes feature_bbox as it is (a failed import)."""

    def __init__(self, err):
        super().__init__(err)
        self.err = err


def feature_bbox(f, dim):
    """The box (lo, hi) of one feature from its parameters, without building.

    A required value that is missing raises "'{name}' is missing the value '{key}'", as a
    text that is no number does, or one whose box leaves the floats ("1e999"); another
    value error that does not name the feature is said after "'{name}': ", so that a
    build blames this feature and not the first one (see :func:`_culprit`). A box that
    reaches farther from the origin than LARGEST_LENGTH raises "'{name}' reaches {x} m
    from the origin, beyond the ... m a part may reach; ..."."""
    try:
        with np.errstate(over="ignore", invalid="ignore"):
            lo, hi = _feature_bbox(f, dim)
    except _Unchanged as e:
        raise e.err
    except (KeyError, TypeError) as e:
        if "params" not in f or "kind" not in f:
            raise
        raise _missing(f, e) from e
    except ValueError as e:
        if type(e) not in (ValueError, _Refused):
            raise
        msg = str(e)
        if _not_a_number(e):
            raise _missing(f, e) from e
        if f"'{_label(f)}'" in msg:
            raise
        raise ValueError(f"'{_label(f)}': {msg}") from e
    if not (np.isfinite(lo).all() and np.isfinite(hi).all()):
        raise _missing(f, ValueError("a size beyond the range of numbers"))
    far = float(max(np.max(np.abs(lo)), np.max(np.abs(hi))))
    if far > LARGEST_LENGTH:
        # OpenCASCADE takes lengths past about 1e100 as infinite and refuses them in its
        # own words; long before that Gmsh cannot mesh the part at any sensible size
        raise ValueError(f"'{_label(f)}' reaches {far:.3g} m from the origin, beyond the "
                         f"{LARGEST_LENGTH / 1000:,.0f} km a part may reach; give its sizes "
                         "and place in metres")
    return lo, hi


#: The farthest any point of a feature may lie from the origin, in metres: a thousand
#: kilometres, past every part this program meshes.
LARGEST_LENGTH = 1e6


# ---- checks ---------------------------------------------------------------------------------

def _check_feature(f, allowed, ext, dim):
    """Raise a value error with the first problem that keeps the feature from being built."""
    kind = f["kind"]
    name = str(f.get("name"))
    if kind not in allowed:
        label = str(f["name"]) if "name" in f else str(kind)
        where = "an extruded 2D profile" if ext else f"a {dim}D model"
        raise ValueError(f"the shape '{label}' ({kind}) cannot be used in {where}")
    if ext and kind == "cad":
        raise ValueError("imported CAD parts cannot be extruded; switch the extrusion off")
    if kind not in ("sketch", "extrude", "revolve", "sweep", "rib", "loft"):
        return
    if "params" not in f:
        raise _missing(f, KeyError("params"))
    q = f["params"]

    def problems(key_or_rec, open_ok):
        rec = q.get(key_or_rec) if isinstance(key_or_rec, str) else key_or_rec
        return "; ".join(sketch.check(rec or {}, open_ok))

    if kind in ("sketch", "extrude", "revolve", "sweep"):
        p = problems("sketch", False)
        if p:
            raise ValueError(f"sketch of '{name}': {p}")
    if kind == "sweep":
        p = problems("path", True)
        if p:
            raise ValueError(f"path of '{name}': {p}")
    if kind == "rib":
        p = problems("sketch", True)
        if p:
            raise ValueError(f"sketch of '{name}': {p}")
    if kind == "loft":
        sections = q.get("sections") or []
        if len(sections) < 2:
            raise ValueError(f"loft '{name}': give at least two sections")
        for n, s in enumerate(sections, 1):
            p = problems(s, False)
            if not p and len(sketch.contours(s)) != 1:
                p = "each section must be a single closed contour"
            if p:
                raise ValueError(f"section {n} of '{name}': {p}")
    if kind == "revolve":
        try:
            check_revolve(q)
        except (KeyError, TypeError) as e:
            raise _missing(f, e) from e


def _culprit(feats, orig, msg):
    """The full-list index of the last feature that msg names."""
    k = 0
    for i, f in enumerate(feats):
        n = f.get("name")
        n = "" if n is None else str(n)
        if n and (f"'{n}'" in msg or msg.startswith(n + ":")):
            k = i
    return orig[k] if orig else 0


# ---- patterns and mirrors -------------------------------------------------------------------

#: Memory one pattern copy takes in the build's records and script at the least (about
#: 420 bytes measured for a box, on 64-bit CPython; the kernel's solids come on top).
_COPY_BYTES = 400


def _check_room(f, what, n, per, fewer):
    """Refuse ``n`` items of ``per`` bytes each (pattern copies, outline points) that alone
    would not fit in the memory free now, with NotEnoughMemoryError: making them would
    fill the memory before anything failed."""
    from .hostreport import refuse_unless_room

    refuse_unless_room(float(n) * per, "%s '%s': %d %s need" % (what, _label(f), n, fewer[0]),
                       "give " + fewer[1], NotEnoughMemoryError)


def _round_count(f, key, default):
    """The whole number nearest to params ``key`` (halves to even); a value that is not a
    finite number is refused with the sentence of a value that is not a number."""
    v = f["params"].get(key, default)
    try:
        x = float(v)
    except (TypeError, ValueError):
        x = math.nan
    if not math.isfinite(x):
        raise _missing(f, ValueError(f"{key} {v!r}"))
    return int(round(x))


def _transforms(f, dim):
    """The CopyTransforms of a pattern or mirror, instance 1 onwards; a value missing, or
    of another kind than a number where one belongs, is refused naming the feature."""
    try:
        return _transforms_of(f, dim)
    except (KeyError, TypeError) as e:
        raise _missing(f, e) from e
    except ValueError as e:
        if _not_a_number(e):
            raise _missing(f, e) from e
        raise


def _transforms_of(f, dim):
    q = f["params"]
    k = f["kind"]
    name = f.get("name")
    if k == "pattern_linear":
        d = np.array([float(q.get("dx", 1)), float(q.get("dy", 0)),
                      float(q.get("dz", 0)) if dim == 3 else 0.0])
        L = np.linalg.norm(d)
        if L == 0:
            raise ValueError(f"pattern '{name}': give a direction")
        d = d / L
        n = _round_count(f, "count", 2)
        sp = float(q.get("spacing", 0))
        if n < 2 or sp == 0:
            raise ValueError(f"pattern '{name}': at least 2 instances and a spacing other than 0")
        _check_room(f, "pattern", n - 1, _COPY_BYTES, ("copies", "fewer instances"))
        return [("translate", (d * sp * i).tolist()) for i in range(1, n)]
    if k == "pattern_circular":
        point = [float(q.get("x", 0)), float(q.get("y", 0)),
                 float(q.get("z", 0)) if dim == 3 else 0.0]
        axis = ([float(q.get("ax", 0)), float(q.get("ay", 0)), float(q.get("az", 1))]
                if dim == 3 else [0.0, 0.0, 1.0])
        if np.linalg.norm(axis) == 0:
            raise ValueError(f"pattern '{name}': give an axis direction")
        n = _round_count(f, "count", 4)
        total = float(q.get("angle", 360))
        if n < 2 or total == 0 or not abs(total) <= 360:
            raise ValueError(f"pattern '{name}': at least 2 instances and a total angle up to "
                             "360 degrees")
        _check_room(f, "pattern", n - 1, _COPY_BYTES, ("copies", "fewer instances"))
        step = total / n if abs(abs(total) - 360) < 1e-9 else total / (n - 1)
        return [("rotate", (point, axis, math.radians(step * i))) for i in range(1, n)]
    if k == "mirror":
        plane = q.get("plane", "YZ")
        offset = float(q.get("offset") or 0)
        normals = {"YZ": (1.0, 0.0, 0.0), "XZ": (0.0, 1.0, 0.0), "XY": (0.0, 0.0, 1.0)}
        if plane not in normals or (dim == 2 and plane == "XY"):
            raise ValueError(f"mirror '{name}': choose the plane x = c (YZ) or y = c (XZ)")
        a, b, c = normals[plane]
        return [("mirror", (a, b, c, -offset))]
    raise ValueError(f"'{k}' does not make copies")


class _NotEarlier(ValueError):
    """No feature before the pattern or mirror ``feature`` in the list searched is named
    ``source``: a caller that searched the features a build takes can tell a source that
    the build leaves out (:func:`_left_out_source`)."""

    def __init__(self, text, feature, source):
        super().__init__(text)
        self.feature = feature
        self.source = source


def _left_out_source(stored, feats, orig, err):
    """The :class:`FeatureError` for the pattern or mirror of ``err`` (a :class:`_NotEarlier`
    raised over ``feats``, the features a build takes, ``orig`` their places in ``stored``)
    whose source is a suppressed feature before it in ``stored``; None for any other."""
    j = next((j for j, x in enumerate(feats) if x is err.feature), None)
    if j is None or not isinstance(stored, list):
        return None
    for g in stored[:orig[j]]:
        if isinstance(g, dict) and g.get("name") == err.source and g.get("suppressed", False):
            if g.get("kind") in NON_SOLID:
                # unsuppressed, it would still be no shape to repeat
                try:
                    _source([g], err.feature, 1)
                except ValueError as e:
                    return FeatureError(orig[j], str(e))
            return FeatureError(orig[j], f"'{err.feature.get('name')}' repeats '{err.source}', "
                                         f"which is suppressed: unsuppress '{err.source}', or "
                                         f"suppress '{err.feature.get('name')}' too")
    return None


def _source(feats, f, upto):
    """The earlier feature a pattern or mirror repeats; None for a whole-body mirror. No
    earlier feature of the name raises :class:`_NotEarlier`."""
    name = f["params"].get("source", "")
    if f["kind"] == "mirror" and (not name or name == WHOLE_BODY):
        return None
    for g in feats[:upto]:
        if g.get("name") == name:
            if g["kind"] in NON_SOLID:
                raise ValueError(f"'{f.get('name')}' can repeat a shape or a sketch feature, not "
                                 f"'{name}' ({g['kind']})")
            return g
    raise _NotEarlier(f"'{f.get('name')}' repeats '{name}', which is not an earlier feature",
                      f, name)


def _apply_transform_points(P, t):
    kind, data = t
    P = np.asarray(P, dtype=float)
    if kind == "translate":
        return P + np.asarray(data, dtype=float)
    if kind == "rotate":
        return _rotate_points(P, np.asarray(data[0], dtype=float), data[1], data[2])
    v = np.asarray(data[:3], dtype=float)
    s = (P @ v + data[3]) / (v @ v)
    return P - 2 * np.outer(s, v)


def _box_corners(lo, hi):
    return np.array([(x, y, z) for x in (lo[0], hi[0]) for y in (lo[1], hi[1])
                     for z in (lo[2], hi[2])], dtype=float)


def copies_bbox(f, lo, hi, dim):
    """The boxes of the copies a pattern or mirror makes of the box (lo, hi)."""
    C = _box_corners(lo, hi)
    out = []
    for t in _transforms(f, dim):
        P = _apply_transform_points(C, t)
        out.append((P.min(axis=0), P.max(axis=0)))
    return out


# ---- queries --------------------------------------------------------------------------------

def uses_import(g):
    """Whether the geometry holds an imported CAD or STL part (suppressed ones too)."""
    return any(f.get("kind") in ("cad", "stl") for f in g.get("features", []))


def separate_faces(g):
    """Whether every boundary face of the mesh gets a numbered set of its own."""
    v = g.get("separate_faces", "auto")
    if v is None or v == "auto":
        return uses_import(g)
    return bool(v)


def z_up(g):
    """Whether a 3D part stands on z (else on y)."""
    up = g.get("up")
    if up in ("y", "z"):
        return up == "z"
    return any(f.get("kind") in SKETCH_KINDS for f in (g.get("features") or []))


def extruded(g, dim):
    """Whether the 2D shapes of a 3D project are extruded along z into a part."""
    if dim != 3:
        return False
    return bool((g.get("extrude") or {}).get("on", False))


# ---- body box -------------------------------------------------------------------------------

def body_bbox(g, dim):
    """The box (lo, hi) of the material a build makes, from the features alone; empty is
    (+inf, +inf, +inf), (-inf, -inf, -inf)."""
    resolve_references(g)
    feats = g.get("features", [])
    ext = extruded(g, dim)
    pdim = 2 if ext else dim

    def box_of(f):
        if f["kind"] == "extrude" and f["params"].get("mode") == "through":
            return None
        return feature_bbox(f, pdim)

    lo = np.full(3, np.inf)
    hi = np.full(3, -np.inf)
    skip = MODIFY_KINDS + REF_KINDS + FACE_KINDS + BODY_KINDS
    for i, f in enumerate(feats):
        kind = f["kind"]
        if kind in skip:
            continue
        if kind in COPY_KINDS:
            if "params" not in f:
                raise _missing(f, KeyError("params"))
            src = _source(feats, f, i)
            boxes = []
            if src is None:
                if np.all(np.isfinite(lo)):
                    boxes = copies_bbox(f, lo, hi, dim)
            elif src.get("op", "add") == "add":
                b = box_of(src)
                if b is not None:
                    boxes = copies_bbox(f, b[0], b[1], dim)
            for a, b in boxes:
                lo = np.minimum(lo, a)
                hi = np.maximum(hi, b)
            continue
        if f.get("op", "add") not in ("add", "new") or kind == "hole":
            continue
        b = box_of(f)
        if b is None:
            raise ValueError(f"'{f.get('name')}': 'through all' is for cuts")
        lo = np.minimum(lo, b[0])
        hi = np.maximum(hi, b[1])
    if ext:
        try:
            d = _num(g["extrude"], "depth")
        except TypeError:  # a record or a list where the depth belongs
            d = math.nan
        if not d > 0:
            raise ValueError("the extrusion depth must be greater than zero")
        lo[2], hi[2] = 0.0, d
    return lo, hi


def built_bbox(g, dim, failed=None):
    """:func:`body_bbox` of the features a build takes (:func:`active_features`): the box
    the build puts a wind tunnel round, which a suppressed feature or one past the rollback
    bar is not in.  ``failed`` is the error of a part built only as far as the feature it
    names (``kernel.build``'s ``part.error``): the box is then of the features before that
    one, which the part holds (the failed one's box may not be known: a pattern of a
    suppressed shape)."""
    index = getattr(failed, "index", None)
    if isinstance(index, int) and not isinstance(index, bool):
        r = g.get("rollback")
        g = dict(g, rollback=index if r is None else min(int(r), index))
    active = active_features(g)
    feats = [f for _i, f in active]
    try:
        return body_bbox(dict(g, features=feats), dim)
    except _NotEarlier as e:
        left_out = _left_out_source(g.get("features"), feats, [i for i, _f in active], e)
        if left_out is None:
            raise
        raise left_out from e


# ---- body names and kernel need -------------------------------------------------------------

def body_names(feats):
    """The names of the bodies the features make, in the order they come into being (by the
    build's rules: a moved copy leaves the current body as it was)."""
    bodies = []
    current = None

    def unique(base, sep=" ({k})"):
        name, k = base, 2
        while name in bodies:
            name = base + sep.replace("{k}", str(k))
            k += 1
        return name

    for f in feats:
        if f.get("suppressed", False):
            continue
        kind = f.get("kind")
        q = f.get("params", {})
        if kind in ("split", "move"):
            b = q.get("body") or current
            if b in bodies:
                if kind == "split" or q.get("copy", False):
                    suffix = "split" if kind == "split" else "copy"
                    t = str(q.get("new_name") or "").strip() or f"{b} ({suffix})"
                    bodies.append(unique(t, " {k}"))
                if kind == "split" or not q.get("copy", False):
                    current = b
            continue
        if kind == "combine":
            target = q.get("target") or current
            if not q.get("keep", False):
                for t in q.get("tools", []):
                    if t in bodies and t != target:
                        bodies.remove(t)
            if target in bodies:
                current = target
            continue
        if kind in NON_SOLID or kind == "hole":
            continue
        op = f.get("op", "add")
        if op == "new" or (not bodies and op == "add"):
            t = str(q.get("body_name") or "").strip() or f"Body {len(bodies) + 1}"
            bodies.append(unique(t))
            current = bodies[-1]
        elif q.get("body") in bodies:
            current = q.get("body")
    return bodies


def needs_kernel(g):
    """Whether building the specification needs the design session: a draft or thread, or
    an edge or face picked by name."""
    for f in g.get("features", []):
        if f.get("kind") in FACE_KINDS:
            return True
        q = f.get("params", {})
        for key in ("edges", "faces"):
            picks = q.get(key)
            # picks of another form are the build's to refuse
            if isinstance(picks, list) and any(isinstance(e, dict) for e in picks):
                return True
    return False


# ---- build hooks ----------------------------------------------------------------------------

class BuildHooks:
    """What a build calls between features. The CAD kernel module runs each feature in a Gmsh
    session as it is made; the default does nothing, the script is made in one go and picked
    edges and faces are found by their boxes."""

    def picks(self, index, f, what, entries):
        """Entity numbers of the picked entries in the script so far, or None (use boxes)."""
        return None

    def owner(self, what, tags):
        """The script variable of the body holding the entities, or None."""
        return None

    def face(self, tag):
        """The FaceInfo of one surface, or None."""
        return None

    def volume(self, geo, shape):
        """The volume of a shape as the script so far makes it, or None."""
        return None

    def after(self, index, f, geo, bodies):
        """Called once each feature has been added to the script."""

    def take_back(self, geo, mark):
        """Forget the statements of ``geo`` from ``mark`` on, which :meth:`after`
        refused, so that the feature can be written again another way; False
        when the hooks cannot go back on them (the default: nothing has run)."""
        return False


def _stored_picks(f):
    """(what, entries) of the fillet, chamfer, shell, draft or thread ``f``: "edges" or
    "faces" and its list of stored picks (empty when it has none); picks that are no list
    (a number or a record: "'int' object is not iterable") are refused."""
    what = "edges" if f["kind"] in ("fillet", "chamfer") else "faces"
    entries = f["params"].get(what) or []
    if not isinstance(entries, list):
        raise ValueError(f"the picked {what} are not a list of picks")
    return what, entries


def pick_problems(g):
    """The sentences, as the build refuses them, of the features it takes whose stored
    picks it cannot read at all (:func:`_stored_picks`, :func:`pick_box`): picks that are no
    list, or a pick with no box of six numbers. A pick by name that the build may find by
    its name is left to the build (its box is read only when the name finds nothing)."""
    out = []
    if not isinstance(g.get("features"), list) or unreadable_entry(g) is not None:
        return out
    try:
        taken = active_features(g)
    except (TypeError, ValueError, OverflowError):
        return out  # a damaged rollback, which its own reader names
    for _i, f in taken:
        if f.get("kind") not in MODIFY_KINDS + FACE_KINDS:
            continue
        try:
            for entry in _stored_picks(f)[1]:
                if not (isinstance(entry, dict) and entry.get("name")):
                    pick_box(entry)
        except (ValueError, TypeError, KeyError) as e:
            out.append(_feature_message(f, e))
    return out


def pick_box(p):
    """The six numbers of a stored pick: a PickRecord's "box" or a bare box."""
    b = p.get("box") if isinstance(p, dict) else p
    # a number or a text is no box (a list of edge numbers: "object of type 'int' has no len()")
    if not isinstance(b, (list, tuple)) or len(b) != 6:
        raise ValueError("a picked edge or face has no box")
    return [float(x) for x in b]


# ---- geometry file --------------------------------------------------------------------------

_CACHE_UNSAFE = re.compile(r"[^0-9A-Za-z_.-]+")


def _cache_dir():
    """The cache folder, made when missing. It holds the parts of every geometry file the
    user opened, so it is private: made 0700, and the default folder narrowed to 0700 when
    an older run left it wider (a folder named by QORVANE_CACHE keeps the bits it has).
    A QORVANE_CACHE that names a file, or a folder that cannot be made, raises an OSError
    with a sentence naming it."""
    named = os.environ.get("QORVANE_CACHE")
    folder = _cache_folder()
    try:
        os.makedirs(folder, mode=0o700, exist_ok=True)
    except FileExistsError:
        raise NotADirectoryError(
            f"the cache folder '{_shown(folder, 400)}'"
            + (" (QORVANE_CACHE)" if named else "")
            + " is a file, not a folder; "
            + ("set QORVANE_CACHE to a folder" if named else "move that file away")) from None
    except OSError as e:
        raise type(e)(f"the cache folder '{_shown(folder, 400)}' cannot be made "
                      f"({e.strerror}); set QORVANE_CACHE to a folder you may write") from None
    if not named:
        try:
            if stat.S_IMODE(os.stat(folder).st_mode) & 0o077:
                os.chmod(folder, 0o700)
        except OSError:
            pass
    return folder


def _cache_folder():
    """The path of the cache folder (QORVANE_CACHE, else ~/.qorvane/cad), made or not."""
    return os.environ.get("QORVANE_CACHE") or os.path.join(os.path.expanduser("~"), ".qorvane",
                                                           "cad")


# the start of a cache file's name: the digest of its content
_CACHED = re.compile(r"[0-9a-f]{16}_")


def _cache_named(real):
    """Whether the file of real path ``real`` lies in the cache folder under a name that
    starts as a cache name does (a digest and an underscore)."""
    return _CACHED.match(os.path.basename(real)) is not None and \
        os.path.dirname(real) == os.path.realpath(_cache_folder())


def _unpacked(real):
    """Whether the file of real path ``real`` is a part a geometry file unpacked into the
    cache folder: its name starts with its content's digest, so a file that names it
    knew what it holds already. A file of such a name that holds another content (changed
    since, or put there under a name not its own) is not; one that is not there still is,
    so that what names it is told the part is missing."""
    if not _cache_named(real):
        return False
    try:
        st = os.stat(real)
    except FileNotFoundError:
        return True
    except OSError:
        return False
    # the inode's time of change too: a file written over in place with its modification
    # time put back (rsync --inplace -t, cp -p) keeps the others
    key = (real, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    if key not in _DIGESTS:
        if len(_DIGESTS) >= 64:
            _DIGESTS.pop(next(iter(_DIGESTS)))
        _DIGESTS[key] = _digest(real)
    return _DIGESTS[key] == os.path.basename(real)[:16]


# (real path, device, inode, size, times of modification and change) of a cache file -> its
# content's digest
_DIGESTS = {}


def _digest(real):
    """The start of the SHA-1 digest of the regular file ``real`` as a cache name has it,
    or None when it cannot be read."""
    h = hashlib.sha1()
    try:
        with _atomic.open_regular(real, SIZE_LIMIT) as f:
            for piece in iter(lambda: f.read(1 << 20), b""):
                h.update(piece)
    except (OSError, ValueError):
        return None
    return h.hexdigest()[:16]


#: The most characters of a part's own name in its cache name (all of them ASCII): with the
#: digest and its underscore the name stays within the 255 bytes a file name may take.
_CACHE_NAME_MOST = 255 - 17


def _cache_name(data, name):
    safe = _CACHE_UNSAFE.sub("_", str(name))
    if len(safe) > _CACHE_NAME_MOST:
        # the extension stays: it says how the part is read
        stem, ext = os.path.splitext(safe)
        ext = ext[:_CACHE_NAME_MOST // 2]
        safe = stem[:_CACHE_NAME_MOST - len(ext)] + ext
    return hashlib.sha1(data).hexdigest()[:16] + "_" + safe


#: The largest geometry file :func:`load_qvgeo` reads, and the largest imported part
#: :func:`save_qvgeo` embeds, in bytes.
SIZE_LIMIT = 1_000_000_000

_ALL_KINDS = frozenset(KINDS_2D) | frozenset(KINDS_3D)

#: The deepest nesting of records and lists that a geometry or project file may hold:
#: far more than any the program writes (about ten), and little enough for every step
#: that copies, compares or shows a project.
NESTING_LIMIT = 64


def too_deep(value, limit=NESTING_LIMIT):
    """Whether the JSON value ``value`` nests records and lists more than ``limit``
    levels deep (the value itself is level 1); found without recursion."""
    todo = [(value, 1)]
    while todo:
        v, d = todo.pop()
        if isinstance(v, dict):
            v = v.values()
        elif not isinstance(v, list):
            continue
        if d > limit:
            return True
        todo.extend((x, d + 1) for x in v if isinstance(x, (dict, list)))
    return False


def _finite_problem(value, depth=0):
    """The problem with the numbers inside a JSON value (a number that is not finite, or
    an integer beyond the float range), or None."""
    if depth > 200:
        return "its values are nested too deeply"
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return None
    if isinstance(value, float):
        return None if math.isfinite(value) else "holds a number that is not finite"
    if isinstance(value, int):
        return None if abs(value) <= 1e300 else "holds a number too large to use"
    if isinstance(value, dict):
        items = value.values()
    elif isinstance(value, list):
        items = value
    else:
        return "holds a value that is not JSON"
    for v in items:
        p = _finite_problem(v, depth + 1)
        if p:
            return p
    return None


#: The numbers the build reads from the params of each ready-made shape.
_SHAPE_NUMBERS = {
    "box": ("x", "y", "z", "dx", "dy", "dz"),
    "cylinder": ("x", "y", "z", "ax", "ay", "az", "r"),
    "cone": ("x", "y", "z", "ax", "ay", "az", "r1", "r2"),
    "sphere": ("xc", "yc", "zc", "r"),
    "torus": ("xc", "yc", "zc", "r1", "r2"),
    "rectangle": ("x", "y", "width", "height"),
    "disk": ("xc", "yc", "r"),
    "ellipse": ("xc", "yc", "rx", "ry"),
}


def _number_problem(q, expr, key):
    """Why params ``q`` give no number for ``key`` (an expression for it will), or None."""
    if key not in q or q[key] is None:
        return None if key in expr else f"has no value '{key}'"
    v = q[key]
    try:
        if isinstance(v, bool) or not isinstance(v, (int, float, str)) \
                or not math.isfinite(float(v)):
            raise ValueError
    except (ValueError, OverflowError):
        return f"has a value '{key}' that is not a number"
    return None


def _sketch_problem(kind, q):
    """Why the sketches a feature of ``kind`` with params ``q`` is built from are missing
    or of a form no step reads (a sketch that is not a record, entities, relations or
    dimensions that are not lists of records, an entity without a text type), or None."""
    if kind == "loft":
        sections = q.get("sections")
        if sections and not isinstance(sections, list):
            return "has sections that are not a list of sketches"
        sks = list(sections or [])
    else:
        keys = ("sketch", "path") if kind == "sweep" else ("sketch",)
        missing = [k for k in keys if k not in q]
        if missing:
            # the feature tree lists a feature's sketches by these keys
            return "has no sketch" if missing[0] == "sketch" else "has no path to sweep along"
        sks = [q[k] for k in keys]
    for sk in sks:
        if not isinstance(sk, dict):
            return "has a sketch that is not a record"
        for key in ("entities", "relations", "dims"):
            v = sk.get(key)
            if v and not (isinstance(v, list) and all(isinstance(r, dict) for r in v)):
                return f"has a sketch whose '{key}' is not a list of records"
        if any(not isinstance(e.get("type"), str) for e in sk.get("entities") or ()):
            return "has a sketch entity without a text type"
        # a text or NaN is true whatever it says: "false" made a hole's circle construction
        for e in sk.get("entities") or ():
            key = next((k for k in _ENTITY_SWITCHES if not_a_switch(e.get(k))), None)
            if key is not None:
                return f"has a sketch entity whose '{key}' is not true or false"
    return None


#: The parameters of features that are switches (the Design forms write true or false).
_SWITCHES = ("allow_touching", "copy", "draft_out", "from_end", "heal", "keep", "modelled",
             "outward", "remesh", "reverse", "ruled")
#: The switches of sketch entities.
_ENTITY_SWITCHES = ("construction", "closed")


def not_a_switch(value):
    """Whether ``value``, read from a file where a truth value goes, is none: a text (the
    truth value of "false" or "off" is true), a list or a record (so is that of [false])
    or a number that is not finite (so is that of NaN). Other numbers and null keep their
    truth value, as older files wrote 0 and 1. A NumPy array or a Decimal that code put in is
    read as the project file writes it: an array of one or more dimensions as a list (its
    truth value is NumPy's error, or false when empty), one of none as the value it holds, a
    Decimal NaN or infinity as that float."""
    if isinstance(value, np.ndarray):
        if value.ndim:
            return True
        value = value[()]
    if isinstance(value, decimal.Decimal):
        return not value.is_finite()
    return isinstance(value, (str, list, tuple, dict)) or (
        isinstance(value, (float, np.floating)) and not math.isfinite(value))


def _feature_problems(f, n):
    """The problems of feature number n (from 1) as records go: a map with a known
    "kind", text "name", "op" and "uid", and map "params" and "expr"; the params
    present for every kind whose build reads them (all but the body operations), and
    the numbers of each ready-made shape there (or an expression for them)."""
    if not isinstance(f, dict):
        return [f"feature {n} is not a record"]
    name = f.get("name")
    if name is not None and not isinstance(name, str):
        return [f"feature {n} has a name that is not text"]
    shown = name if not name or len(name) <= 60 else name[:57] + "..."
    label = f"feature {n}" + (f" ('{shown}')" if name else "")
    kind = f.get("kind")
    if not isinstance(kind, str) or kind not in _ALL_KINDS:
        shown = kind if isinstance(kind, str) else None
        return [f"{label} has " + (f"the unknown kind '{shown[:40]}'" if shown is not None
                                   else "no kind")]
    out = []
    for key in ("op", "uid"):
        if f.get(key) is not None and not isinstance(f[key], str):
            out.append(f"{label} has an '{key}' that is not text")
    for key in ("params", "expr"):
        if key in f and not isinstance(f[key], dict):
            out.append(f"{label} has '{key}' that are not a record of values")
    # the truth value of any text but "" is true: "false" suppressed or reversed it
    q = f.get("params") if isinstance(f.get("params"), dict) else {}
    for key, v in [("suppressed", f.get("suppressed"))] + [(k, q.get(k)) for k in _SWITCHES]:
        if not_a_switch(v):
            article = "an" if key[0] in "aeiou" else "a"
            out.append(f"{label} has {article} '{key}' that is not true or false")
            break
    p = _finite_problem(f.get("params"))
    if p:
        out.append(f"{label} {p}")
    if "params" not in f and kind not in BODY_KINDS:
        out.append(f"{label} has no 'params'")
    if kind in _SHAPE_NUMBERS and not out:
        expr = f.get("expr") if isinstance(f.get("expr"), dict) else {}
        for key in _SHAPE_NUMBERS[kind]:
            p = _number_problem(f["params"], expr, key)
            if p:
                out.append(f"{label} {p}")
                break
    if kind in SKETCH_KINDS and not out:
        p = _sketch_problem(kind, f.get("params") or {})
        if p:
            out.append(f"{label} {p}")
    if kind in ("cad", "stl") and not out:
        q = f.get("params") or {}
        emb = q.get("embedded")
        if emb:
            if not (isinstance(emb, dict) and isinstance(emb.get("name"), str)
                    and isinstance(emb.get("data"), str)):
                out.append(f"{label} has an embedded part without its name and data")
        elif not isinstance(q.get("file"), str) or not q.get("file"):
            out.append(f"{label} names no imported file")
    return out


def _name_problem(rec):
    """Why the BoundaryName ``rec`` is of a form the builder cannot read (no text name, or
    no value of the form its way reads), or None. An unknown way is the builder's
    sentence."""
    if not isinstance(rec, dict) or not isinstance(rec.get("name"), str):
        return "is not a record with a text name"
    shown = rec["name"] if len(rec["name"]) <= 60 else rec["name"][:57] + "..."
    how = rec.get("how", "x")
    # the builder reads each value with float() or int(): another one ended the mesh in
    # Python's words ("could not convert string to float: 'a'", a TypeError for None)
    if how == "box" and not (isinstance(rec.get("box"), list) and len(rec["box"]) == 6
                             and all(_reads_as(float, v) for v in rec["box"])):
        return f"('{shown}') has no box of six numbers"
    if how in ("x", "y", "z") and not _reads_as(float, rec.get("value")):
        return f"('{shown}') has no coordinate value"
    if how == "faces" and not (isinstance(rec.get("faces"), list)
                               and all(_reads_as(int, v) for v in rec["faces"])):
        return f"('{shown}') has no list of face numbers"
    return None


def _reads_as(kind, v):
    """Whether ``kind(v)`` (float or int) reads the single value ``v`` as the builder does."""
    if isinstance(v, (list, dict)):
        return False
    try:
        kind(v)
    except (TypeError, ValueError, OverflowError):
        return False
    return True


def geometry_problems(g):
    """Every problem that keeps the geometry record g (a ``GeometrySpec`` read from a file)
    from being used, as sentences; an empty list when it can be. Only the form of the
    record is checked: a map whose "features" is a list of feature records of known kinds
    with map params, "names" a list of maps, "parameters" a list of maps whose names are
    text, "extrude" a map, "separate_faces" no list or map, "rollback" no value or a
    number, no number that is not finite (the simple shape's sizes included) and at most
    MAX_FEATURES features. Whether the features can be built is the builder's question."""
    if not isinstance(g, dict):
        return ["the geometry is not a record"]
    out = []
    for key, kind, what in (("features", list, "a list"), ("names", list, "a list"),
                            ("parameters", list, "a list"), ("extrude", dict, "a record"),
                            ("didari", dict, "a record")):
        if key in g and not isinstance(g[key], kind):
            out.append(f"the geometry's '{key}' is not {what}")
    if isinstance(g.get("separate_faces"), (dict, list)):
        # "auto", true or false; the Geometry step looks the value up in its table
        out.append("the geometry's 'separate_faces' is not a single value")
    elif not_a_switch(g.get("separate_faces")) and not (
            isinstance(g["separate_faces"], str) and g["separate_faces"] == "auto"):
        out.append("the geometry's 'separate_faces' is not \"auto\", true or false")
    # a text or NaN is true whatever it says: "false" extruded the part or built the tunnel
    for what, rec, keys in (("the geometry's", g, ("auto_names",)),
                            ("the geometry's extrusion", g.get("extrude"), ("on",)),
                            ("the geometry's tunnel", g.get("didari"),
                             ("on", "floor", "moving_floor"))):
        key = next((k for k in keys if isinstance(rec, dict) and not_a_switch(rec.get(k))),
                   None)
        if key is not None:
            out.append(f"{what} '{key}' is not true or false")
    r = g.get("rollback")
    if r is not None and (isinstance(r, bool) or not isinstance(r, (int, float))
                          or not math.isfinite(r) or abs(r) > 1e15):
        out.append("the geometry's rollback marker is not a whole number")
    if isinstance(g.get("names"), list):
        for n, rec in enumerate(g["names"], 1):
            p = _name_problem(rec)
            if p:
                out.append(f"boundary name {n} {p}")
    if isinstance(g.get("parameters"), list):
        # a missing or null name has the evaluation's own sentence; other forms crash it
        for n, rec in enumerate(g["parameters"], 1):
            name = rec.get("name") if isinstance(rec, dict) else 0
            if name is not None and not isinstance(name, str):
                out.append(f"parameter {n} is not a record with a text name")
    for key in ("simple", "names", "extrude", "didari", "parameters"):
        p = _finite_problem(g.get(key))
        if p:
            out.append(f"the geometry's '{key}' {p}")
    if isinstance(g.get("features"), list):
        if len(g["features"]) > MAX_FEATURES:
            return out + [_too_many(len(g["features"]))]
        for n, f in enumerate(g["features"], 1):
            out += _feature_problems(f, n)
    return out


#: The most features one geometry may hold. Each "add" fuses with the body the ones
#: before made, so Gmsh's time grows with the square of the count (100 disjoint boxes
#: 7 s, 400 boxes 130 s): a file of 100,000 boxes held Gmsh for ten minutes before it
#: failed. Patterns repeat a shape as one feature.
MAX_FEATURES = 1000

#: The computing time (CPU seconds) the CAD engine lets one feature take (its server's
#: CPU_S): the gmsh program that meshes a design may take as long for each feature to
#: build the shape, so a feature that spins there stops as it does in the engine, and
#: a shape the engine builds is never stopped (None: no limit)
FEATURE_CPU_S = 40.0


def _too_many(n):
    return (f"the geometry holds {n:,} features, more than the {MAX_FEATURES:,} one part "
            "may hold (Gmsh's time grows with the square of their number); repeat a shape "
            "with a pattern, or split the part")


#: The part files (real paths) the user chose this session (:func:`choose_part`): parts
#: imported or measured from a dialog or a script, and the parts of the project and
#: geometry files that opened. A file, not its folder: choosing ~/notes.qorvane's part
#: grants nothing else under ~.
_CHOSEN = set()

#: The files (real paths) the importer read this session: imported or measured parts and
#: the parts unpacked from geometry files.
_IMPORTED = set()

_PART_KINDS = "a STEP, IGES, BREP or STL file"

# the same words for a project and a geometry file: either may name the part
_OUTSIDE = ("lies outside the folder of the file naming it (a folder below it counts as "
            "outside) and is no part imported or opened in this session; import it once, or "
            "keep it beside that file")


_CHANGED = ("lies in the cache folder under a name that does not match what it holds (a part "
            "a geometry file unpacked there and changed since?); open that geometry file "
            "again, or import the part again")


def _shown(ref, most=80):
    """A path from a file as a sentence shows it: escaped, cut to ``most`` characters."""
    ref = repr(ref)[1:-1]
    return ref if len(ref) <= most else ref[:most - 3] + "..."


def _inside(path, folder):
    try:
        return os.path.commonpath([path, folder]) == folder
    except ValueError:
        return False


def choose_part(path):
    """Count the part file ``path`` (links followed) as chosen by the user for the rest of
    the session: a part picked in a dialog, a path a script passed itself, or a part of
    a project or geometry file that opened. Received files may then refer to it
    (:func:`reference_problem`); nothing else in its folder is granted."""
    _CHOSEN.add(os.path.realpath(os.fspath(path)))


def reference_problem(ref, base=None, saved=False):
    """Why a received file (a project, a geometry file) may not refer to the part ``ref``,
    as the sentence "the referenced part '{ref}' ...", or None.

    This is the one rule for every part a received file names by path: ``ref`` (taken
    from ``base``, the file's own folder, when relative; from the current folder when
    there is no base) must name a regular file with an extension the importer reads,
    links followed, that lies in ``base`` itself (not in a folder below it: a received
    file saved in the home folder reaches nothing of the folders in it), is a part
    chosen this session (:func:`choose_part`) or one of the package's own example parts.
    ``saved`` true (the file's text is one this user saved, :func:`saved_here`) grants
    the part in a folder below ``base`` or elsewhere, unless a link leads it out of the
    folder its name names (:func:`_saved_grants`). A missing file in ``base`` is None: the
    caller reports it."""
    full = os.path.normpath(os.path.join(base, ref) if base is not None
                            else os.path.abspath(ref))
    problem = _reference_problem(full, base, saved)
    return None if problem is None else f"the referenced part '{_shown(ref)}' {problem}"


#: The example parts shipped with the package (never written): every received file may
#: name them, wherever it was saved.
_EXAMPLE_PARTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "examples", "cad")


def own_example(ref):
    """This package's copy of the example part that ``ref`` names in the examples folder
    of another installation of the program (an absolute path ending in
    qorvane/examples/cad/<name>, the name one of this package's example parts), else
    ``ref`` itself. A file saved from a built-in example names its part by the absolute
    path of the program that wrote it; a later version installed elsewhere reads its
    own copy of that part, and nothing at the old path."""
    if not isinstance(ref, str) or not os.path.isabs(ref) or "\0" in ref:
        return ref
    parts = os.path.normpath(ref).replace("\\", "/").split("/")
    if len(parts) < 4 or parts[-4:-1] != ["qorvane", "examples", "cad"]:
        return ref
    own = os.path.join(_EXAMPLE_PARTS, parts[-1])
    return own if parts[-1] in _example_names() and os.path.isfile(own) else ref


def _example_names():
    try:
        return {n for n in os.listdir(_EXAMPLE_PARTS) if _extension(n) in IMPORT_EXTENSIONS}
    except OSError:
        return set()


def _granted(real, folder):
    """Whether the file of real path ``real`` may be read for a file whose own folder is
    ``folder`` (a real path, or None): in that folder itself, chosen, an example, or a part
    a geometry file unpacked (a project made from one opens in a later session)."""
    return (folder is not None and os.path.dirname(real) == folder) or real in _CHOSEN \
        or _inside(real, os.path.realpath(_EXAMPLE_PARTS)) or _unpacked(real)


def _reference_problem(full, base, saved=False):
    if "\0" in full or _extension(full) not in IMPORT_EXTENSIONS:
        return "is not " + _PART_KINDS
    real = os.path.realpath(full)
    if not (saved and _saved_grants(real, full, base)) \
            and not _granted(real, None if base is None else os.path.realpath(base)):
        return _CHANGED if _cache_named(real) else _OUTSIDE
    if not os.path.exists(real):
        return None
    if _extension(real) not in IMPORT_EXTENSIONS:
        return "is not " + _PART_KINDS
    if not os.path.isfile(real):
        return "is not a regular file"
    return None


def _saved_grants(real, full, base):
    """Whether a file the user saved (in the folder ``base``) may name the part of real path
    ``real`` by the path ``full``: a part named in the file's folder or below it that lies
    there, with links followed; a part named elsewhere that lies in the folder its name
    names. A link leading out of those folders (put in a part's place since the save), or
    a cache file changed since it was unpacked, is held to the rule of received files."""
    if _cache_named(real):
        return False
    if base is not None and _inside(full, os.path.normpath(base)):
        return _inside(real, os.path.realpath(base))
    return os.path.dirname(real) == os.path.realpath(os.path.dirname(full))


#: How many saved files :func:`remember_saved` keeps the last text of (the newest).
SAVED_KEEP = 256

#: How many texts the record holds at most, the last texts of those files and, as room is
#: left, the newest earlier texts of them (a copy kept by hand, a folder moved away before
#: another file was saved where it was).
SAVED_TEXTS = 1024

#: How many bytes of the record :func:`_saved_entries` reads (older versions read as much).
_SAVED_READ = 1 << 20

#: How many bytes of earlier texts the record may take.
_SAVED_EARLIER_BYTES = 1 << 18

#: How many bytes the last texts may take: with the earlier texts the record stays within
#: _SAVED_READ, whatever the length of the file names (a record read as too large would
#: grant nothing, and the next save would start it anew).
_SAVED_LAST_BYTES = _SAVED_READ - _SAVED_EARLIER_BYTES - (1 << 16)


def _saved_record():
    """The record of the texts saved here: saved.json in the user data folder
    (QORVANE_HOME when set and not empty, else ~/.qorvane)."""
    home = os.environ.get("QORVANE_HOME") or os.path.join(os.path.expanduser("~"), ".qorvane")
    return os.path.join(home, "saved.json")


def _text_digest(text):
    # line ends as the platform wrote them are one text, and so is the line end an editor
    # puts after the last line (the program's own texts end without one)
    text = text.replace("\r\n", "\n").rstrip("\n")
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()


def _saved_entries():
    """The record's entries {"file": real path, "digest": of its text} in its order (the
    earlier texts, then the last texts, each oldest first); none for a record that cannot
    be read or is not of that form."""
    try:
        record = json.loads(_atomic.read_bytes(_saved_record(), _SAVED_READ).decode("utf-8"))
    except (OSError, ValueError, RecursionError):  # unreadable, not JSON, nested too deep
        return []
    entries = record.get("saved") if isinstance(record, dict) else None
    if not isinstance(entries, list):
        return []
    return [e for e in entries if isinstance(e, dict) and isinstance(e.get("file"), str)
            and isinstance(e.get("digest"), str)]


def remember_saved(path, text):
    """Keep the digest of ``text``, the whole text this program has just written for the
    user as the project or geometry file ``path``, in the user data folder: the last text
    of each of the newest SAVED_KEEP files (_SAVED_LAST_BYTES of them), and as room is
    left (SAVED_TEXTS entries, _SAVED_EARLIER_BYTES of them earlier texts) the newest
    earlier texts of those files.
    The file opened later with one of those very texts, wherever it was moved or copied,
    names the parts the user had chosen when saving it (:func:`saved_here`): a project
    naming "parts/bracket.step" opens in the next session, and so does a copy of it kept
    by hand before it was saved again. Saves in several processes at once take their turns
    with the record (:func:`_record_held`). A record that cannot be read or written only
    leaves such parts to be chosen again; nothing is raised."""
    entry = {"file": os.path.realpath(os.fspath(path)), "digest": _text_digest(text)}
    try:
        os.makedirs(os.path.dirname(_saved_record()), mode=0o700, exist_ok=True)
        with _record_held():
            # another file of the same text keeps its own entry: it may be saved again with
            # another text while this one is not (Save As, then editing the copy)
            entries = [e for e in _saved_entries()
                       if (e["file"], e["digest"]) != (entry["file"], entry["digest"])]
            entries = _saved_kept(entries + [entry])
            _atomic.write_text(_saved_record(), json.dumps({"saved": entries}, indent=0),
                               new_mode=0o600)
    except (OSError, ValueError):
        pass


#: How long a save waits for another process to finish its turn with the record (each
#: turn takes milliseconds); past it the record is updated all the same.
_SAVED_WAIT = 5.0


@contextlib.contextmanager
def _record_held():
    """The record of saved files held by this process from reading it to writing it again
    (a lock on saved.json.lock beside it): saves in other processes at once (a script's
    runs in parallel, the window and a script) wait their turn, so that none writes back
    a record without the entry another has just added. Where no lock can be taken (a
    folder without locks, another process holding it past _SAVED_WAIT) the record is
    updated without one."""
    fd = None
    try:
        fd = os.open(_saved_record() + ".lock",
                     os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0), 0o600)
        if not _lock(fd):
            os.close(fd)
            fd = None
    except OSError:
        if fd is not None:
            os.close(fd)
        fd = None
    try:
        yield
    finally:
        if fd is not None:
            _unlock(fd)
            os.close(fd)


def _lock(fd):
    """Whether the lock on the open file ``fd`` was taken within _SAVED_WAIT seconds."""
    end = time.monotonic() + _SAVED_WAIT
    while True:
        try:
            if sys.platform == "win32":
                import msvcrt
                msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
            else:
                import fcntl
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except OSError as e:
            # held by another process (Windows says so with any of several errors)
            if not isinstance(e, BlockingIOError) and sys.platform != "win32":
                raise
        if time.monotonic() > end:
            return False
        time.sleep(0.002)


def _unlock(fd):
    try:
        if sys.platform == "win32":
            import msvcrt
            os.lseek(fd, 0, os.SEEK_SET)
            msvcrt.locking(fd, msvcrt.LK_UNLCK, 1)
        else:
            import fcntl
            fcntl.flock(fd, fcntl.LOCK_UN)
    except OSError:
        pass


def _saved_kept(entries):
    """The entries the record keeps of ``entries`` (oldest first): every entry that is the
    last of its file, for the newest SAVED_KEEP files while _SAVED_LAST_BYTES allow, and
    the newest other entries of those files while SAVED_TEXTS and _SAVED_EARLIER_BYTES
    allow. The earlier texts come first: the newest SAVED_KEEP entries are the last texts,
    which older versions keep as they trim the record to that many."""
    last = {}
    for i, e in enumerate(entries):
        last[e["file"]] = i
    newest, size = set(), 0
    for i in sorted(last.values(), reverse=True)[:SAVED_KEEP]:
        size += _entry_bytes(entries[i])
        if size > _SAVED_LAST_BYTES and newest:
            break
        newest.add(i)
    room, size, earlier = SAVED_TEXTS - len(newest), 0, set()
    for i in range(len(entries) - 1, -1, -1):
        e = entries[i]
        if i in newest or last[e["file"]] not in newest or len(earlier) >= room:
            continue
        size += _entry_bytes(e)
        if size > _SAVED_EARLIER_BYTES:
            break
        earlier.add(i)
    return [entries[i] for i in sorted(earlier)] + [entries[i] for i in sorted(newest)]


def _entry_bytes(e):
    # as the record is written (indent 0): the entry's lines and the comma after it
    return len(json.dumps(e)) + 4


def saved_here(text):
    """Whether ``text`` (a project or geometry file's whole text) is the text of a file this
    user saved with this program (:func:`remember_saved`), not changed since: its parts
    were the user's choice, wherever they lie. A received file, or one edited by hand, is
    not."""
    digest = _text_digest(text)
    return any(e["digest"] == digest for e in _saved_entries())


class PartRefused(ValueError):
    """A part whose file, as it is opened, is no longer one the rule grants."""


def open_part(path, limit=None):
    """The part file ``path`` open for reading in binary, checked on the opened descriptor
    (the caller closes it). Every reader of a part a project names (the build's copy for
    Gmsh, the STL reader, embedding into a geometry file) takes the file from here, so a
    part swapped for a link after its project was opened is refused where it is read,
    not only where the project was loaded.

    The file opened must be a regular file (:func:`_atomic.open_regular`) of at most
    ``limit`` bytes (None: what the STL reader or the CAD import takes) and, by the real path of the descriptor itself (so a
    link put in its place at any moment before is seen), lie in the folder its path
    names, be a part chosen this session or an example part; else PartRefused "the part
    '{path}' leads to a file outside its folder that no project may read (a link put in
    its place since it was opened?); nothing of it was read"."""
    path = os.path.abspath(os.fspath(path))
    if limit is None:
        from .stl import SIZE_LIMIT as stl_limit
        limit = stl_limit if _extension(path) == ".stl" else sys.maxsize
    f = _atomic.open_regular(path, limit)
    try:
        real = _opened_path(f.fileno(), path)
        if real is None or not _granted(real, os.path.realpath(os.path.dirname(path))):
            raise PartRefused(f"the part '{_shown(path, 400)}' leads to a file outside its "
                              "folder that no project may read (a link put in its place "
                              "since it was opened?); nothing of it was read")
        return f
    except BaseException:
        f.close()
        raise


def _opened_path(fd, path):
    """The real path of the open descriptor ``fd``: what the system says it opened
    (/proc/self/fd), else the real path of ``path`` when it is still that same file;
    None when neither holds."""
    try:
        real = os.readlink(f"/proc/self/fd/{fd}")
        if os.path.isabs(real) and not real.endswith(" (deleted)"):
            return real
    except OSError:
        pass
    real = os.path.realpath(path)
    try:
        a, b = os.fstat(fd), os.stat(real)
    except OSError:
        return None
    return real if (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino) else None


def _importable(src):
    """Raise a value error unless ``src`` is a part the importer reads: an extension it
    takes, and read by it in this session or now."""
    if _extension(src) not in IMPORT_EXTENSIONS:
        raise ValueError(f"the imported part '{_shown(src, 400)}' is not {_PART_KINDS}; nothing "
                         "was written")
    real = os.path.realpath(src)
    if real in _IMPORTED:
        return
    try:
        cad_info(src, opener=open_part)
    except (OSError, ValueError, KeyError, RuntimeError) as e:
        raise ValueError(f"the imported part '{_shown(src, 400)}' cannot be read as a part "
                         f"({e}); nothing was written") from None
    _IMPORTED.add(real)


def save_qvgeo(path, g, dim, embed=True):
    """Write a geometry file. Imported CAD and STL files are embedded unless embed is false;
    then their paths are stored relative to the geometry file where possible. The file is
    written beside its target and then replaces it in one step; the text of a file that
    names parts by path is kept as one the user saved (:func:`remember_saved`).

    Only parts the importer reads are embedded: a file of another extension, or one the
    importer has not read in this session and cannot read now, raises a value error
    "the imported part '{file}' ...; nothing was written"."""
    problems = geometry_problems(g)
    if problems:
        # a file that would not open again (a feature without a kind was a KeyError here)
        raise ValueError(f"{problems[0]}; nothing was written")
    doc_g = copy.deepcopy(g)
    base = os.path.dirname(os.path.abspath(path))
    for f in doc_g.get("features", []):
        if f["kind"] not in ("cad", "stl"):
            continue
        p = f["params"]
        src = p["file"]
        if embed:
            with _open_imported(src, f, SIZE_LIMIT) as part:
                data = part.read()
            _importable(src)
            name = os.path.basename(src)
            if _cache_named(os.path.realpath(src)):
                # a part a geometry file unpacked goes in by its own name: its cache name
                # would gain another digest with each file saved from an opened one
                name = name[_CACHED.match(name).end():]
            p["embedded"] = {"name": name,
                             "data": base64.b64encode(data).decode("ascii")}
            p["file"] = name
        else:
            try:
                rel = os.path.relpath(os.path.abspath(src), base)
            except ValueError:
                continue
            p["file"] = rel.replace(os.sep, "/")
    doc = {"format": FORMAT, "version": VERSION, "dim": int(dim), "units": "m", "geometry": doc_g}
    text = json.dumps(doc, indent=1, ensure_ascii=True)
    write_text(path, text)
    if not embed and any(f["kind"] in ("cad", "stl") for f in doc_g.get("features", [])):
        # the parts it names by path open with it next session
        remember_saved(path, text)


def load_qvgeo(path):
    """Read a geometry file. Returns (geometry description, dimension); embedded CAD files are
    unpacked into the cache folder (~/.qorvane/cad, or $QORVANE_CACHE when set). A cached copy
    whose content no longer matches its name is written again from the embedded data.

    Only a regular file of at most SIZE_LIMIT bytes is read (a pipe or a device raises
    "{path} is not a regular file"). An empty file, and text that breaks off or is not
    JSON, raise GeometryFileError ("the file is empty", "its text breaks off at line L
    column C", "its text is damaged at ..."). A file that is not a geometry file (text
    that begins no record among them), or one from a newer
    version, raises the value errors "{file} is not a Qorvane geometry file" and "{file} was
    written by a newer Qorvane (format {version})"; an imported part that cannot be found
    "imported file not found: {path}". A part referred to by path must be a regular file
    with an extension the importer reads (STEP, IGES, BREP, STL), links followed, in the
    geometry file's own folder or a part chosen in this session, or the file's text one the
    user saved (:func:`reference_problem`, :func:`saved_here`);
    any other raises GeometryFileError "Could not open {file}: the referenced part '{path}'
    ..." before anything is unpacked. A file that opens makes its parts chosen
    (:func:`choose_part`; its folder is not). Every other damage of the content (no or a wrong "dim", a feature that is not a record, of an unknown kind,
    without the params or numbers its build reads, with params that are not a record or
    numbers that are not finite, a broken embedded part) raises GeometryFileError "Could
    not open {file}: {reason}" before anything is unpacked. Running out of memory
    (a file too large for the memory free) raises MemoryError with the sentence of
    hostreport.NOT_ENOUGH_MEMORY."""
    try:
        return _load_qvgeo(path)
    except MemoryError:
        from .hostreport import NOT_ENOUGH_MEMORY
        raise MemoryError(NOT_ENOUGH_MEMORY) from None


def _load_qvgeo(path):
    # a bytes path is the file it names (its name was said as b'...')
    path = os.fsdecode(path)
    name = os.path.basename(path)
    data = _atomic.read_bytes(path, SIZE_LIMIT)
    packed = _filekind.foreign(data[:_filekind.HEAD])
    if packed:
        raise GeometryFileError(name, "it is %s, which is not read as a geometry file: %s"
                                % packed)
    try:
        # a byte-order mark, as editors on Windows write one, is no part of the record
        text, data = data.decode("utf-8-sig"), None
    except UnicodeDecodeError as err:
        if data.lstrip(b"\xef\xbb\xbf \t\r\n").startswith(b"{"):
            # a record edited by hand and saved in another encoding (Windows-1252, say)
            raise GeometryFileError(name, "its text holds a character that is not UTF-8 at "
                                    "line %d column %d: save it again as UTF-8 text in its "
                                    "editor and open it again"
                                    % _filekind.undecodable_at(data, err)) from None
        raise GeometryFileError(name, "the file is not UTF-8 text") from None
    if not text.strip():
        raise GeometryFileError(name, "the file is empty")
    try:
        doc = json.loads(text)
    except RecursionError:
        raise GeometryFileError(name, "its records are nested too deeply") from None
    except json.JSONDecodeError as err:
        if not text.lstrip().startswith("{"):
            # no record begins: a file of another kind (a part, a mesh), not a damaged one
            raise ValueError(f"{name} is not a Qorvane geometry file") from None
        raise GeometryFileError(name, _atomic.json_damage(err)) from None
    except ValueError:
        raise GeometryFileError(name, "it holds a number too long to read") from None
    if too_deep(doc):
        raise GeometryFileError(name, "its records are nested too deeply")
    if not isinstance(doc, dict) or doc.get("format") != FORMAT:
        raise ValueError(f"{name} is not a Qorvane geometry file")
    version = doc.get("version", 0)
    # a whole number of any size is a version (math.isfinite overflows on a huge one)
    if isinstance(version, bool) or not isinstance(version, (int, float)) \
            or isinstance(version, float) and not math.isfinite(version):
        raise GeometryFileError(name, "its format version is not a number")
    if int(version) > VERSION:
        raise ValueError(f"{name} was written by a newer Qorvane (format {doc['version']})")
    if "dim" not in doc:
        raise GeometryFileError(name, "it does not say whether the geometry is 2D or 3D")
    try:
        dim = int(doc["dim"])
    except (TypeError, ValueError, OverflowError):
        dim = None
    if dim not in (2, 3) or isinstance(doc["dim"], bool):
        raise GeometryFileError(name, "its dimension is not 2 or 3")
    if "geometry" not in doc:
        raise GeometryFileError(name, "it holds no geometry")
    problems = geometry_problems(doc["geometry"])
    if problems:
        raise GeometryFileError(name, problems[0])
    g = empty(dim)
    g.update(doc["geometry"])
    base = os.path.dirname(os.path.abspath(path))
    parts = [f["params"] for f in g.get("features", []) if f["kind"] in ("cad", "stl")]
    # only a file naming a part by path asks whether the user saved its text: a large file
    # of embedded parts is not hashed; the text goes before they are unpacked (a large
    # file is held twice at most)
    saved = any(not p.get("embedded") for p in parts) and saved_here(text)
    text = None
    for p in parts:
        if not p.get("embedded"):
            p["file"] = own_example(p["file"])
            problem = reference_problem(p["file"], base, saved)
            if problem:
                raise GeometryFileError(name, problem)
    for p in parts:
        emb = p.pop("embedded", None)
        if emb:
            try:
                data = base64.b64decode(emb["data"], validate=True)
            except ValueError:
                raise GeometryFileError(name, f"the embedded part {emb['name'][:80]} is "
                                        "damaged") from None
            dest = os.path.join(_cache_dir(), _cache_name(data, emb["name"]))
            if not _cached(dest, data):
                _atomic.write_bytes(dest, data, new_mode=0o600)
            _private(dest)
            p["file"] = dest
            # the file's own content: saving it again embeds nothing new
            _IMPORTED.add(os.path.realpath(dest))
        else:
            p["file"] = os.path.normpath(os.path.join(base, p["file"]))
        if not os.path.isfile(p["file"]):
            raise FileNotFoundError("imported file not found: " + p["file"])
    for p in parts:
        # the files of a geometry file that opened, not its folder
        choose_part(p["file"])
    return g, dim


def _private(path):
    """Narrow a cache file of this user to 0600 (a copy an older run left readable)."""
    try:
        st = os.lstat(path)
        if stat.S_ISREG(st.st_mode) and st.st_uid == os.getuid() and st.st_mode & 0o077:
            os.chmod(path, 0o600)
    except OSError:
        pass


def _cached(dest, data):
    """Whether dest holds exactly data (a hand-changed copy does not count)."""
    try:
        return hashlib.sha1(_atomic.read_bytes(dest, len(data))).digest() == \
            hashlib.sha1(data).digest()
    except OSError:
        return False


def open_geometry(path, dim=None, **import_options):
    """Open a geometry file (.qvgeo), a CAD file (STEP, IGES, BREP) or an STL file as a
    Geometry ready to mesh. Its boundary carries the automatic names left, right, bottom,
    top, back and front; every other boundary face gets a set of its own when meshed with
    separate faces. Mesh it with .mesh(size=..., separate_faces=True)."""
    # a bytes path is the file it names, as for Mesh.read (its extension met the texts
    # in a bare TypeError)
    path = os.fsdecode(path)
    ext = os.path.splitext(path)[1].lower()
    if ext == ".qvgeo":
        g, d = load_qvgeo(path)
        if dim is not None and dim != d:
            raise ValueError(f"{os.path.basename(path)} is a {d}D geometry")
        return geometry_from_spec(g, d)[0]
    if dim is None:
        dim = part_dimension(path)
    g = empty(dim)
    g["features"] = [import_feature(path, dim, **import_options)]
    note = left_out_note(g["features"][0]["params"])
    if note:
        warnings.warn(f"{os.path.basename(path)}: {note}", UserWarning, stacklevel=2)
    return geometry_from_spec(g, dim)[0]



# ---- CAD and STL import features ------------------------------------------------------------

def _extension(path):
    return os.path.splitext(os.path.basename(path))[1].lower()


def import_feature(path, dim, units="auto", scale=1.0, heal=True, angle=40.0, remesh=True,
                   name=None):
    """The feature of a CAD file (STEP, IGES, BREP) or a closed STL surface, measured once:
    its params keep the file, the import options, the box ("bbox"), a summary ("info") and
    the number of solids ("volumes").

    The file counts as chosen by the user for the rest of the session: a geometry file
    read later may refer to it (see :func:`load_qvgeo`); its folder is not chosen."""
    # a bytes path is the file it names (its extension was refused as "b'.step'")
    path = os.fsdecode(path)
    choose_part(os.path.abspath(path))
    return _measured_feature(path, dim, units, scale, heal, angle, remesh, name)


def _measured_feature(path, dim, units="auto", scale=1.0, heal=True, angle=40.0, remesh=True,
                      name=None):
    """:func:`import_feature` without choosing the part (a part a file refers to)."""
    path = os.path.normpath(os.path.abspath(path))
    ext = _extension(path)
    if ext not in IMPORT_EXTENSIONS:
        raise ValueError(f"cannot import '{ext}' files (use {', '.join(IMPORT_EXTENSIONS)})")
    is_stl = ext == ".stl"
    if is_stl and dim != 3:
        raise ValueError("an STL file describes a closed surface: use a 3D project")
    if is_stl and units == "auto":
        units = "m"
    stamp = file_stamp(path)        # before it is read: a change while it is read shows
    info = cad_info(path, units=units, heal=heal, scale=scale, opener=open_part)
    base = os.path.basename(path)
    if is_stl:
        rec = info["stl"]
        if not rec["watertight"]:
            raise _Refused(f"{base} is not a closed surface ({int(rec['open_edges'])} open edges, "
                           f"{int(rec['nonmanifold_edges'])} non-manifold edges); repair it "
                           "before importing")
        summary = f"{rec['triangles']} triangles, closed surface"
    else:
        nv = int(info["volumes"])
        if dim == 3 and nv == 0:
            if heal and cad_info(path, units=units, heal=False, scale=scale)["volumes"] > 0:
                raise _Refused(f"{base} holds a solid that the repair breaks into faces: "
                               "import it with the repair of small edges and faces switched "
                               "off")
            raise _Refused(f"{base} contains no solids (only faces): use a 2D project or a "
                           "solid model")
        if dim == 3 and info.get("lost_faces"):
            # the sewing of the repair leaves such a face out of the solids made: the part
            # would be meshed without its cavity (or without that body), without a word
            raise _Refused(LOST_FACES_TEXT.format(file=base))
        if dim == 2:
            if nv > 0:
                raise _Refused(f"{base} contains solids: use a 3D project")
            t = 1e-6 * max(abs(info["hi"][0]), 1.0)
            if abs(info["lo"][2]) > t or abs(info["hi"][2]) > t:
                raise _Refused(f"the faces in {base} must lie in the plane z = 0 for a 2D model")
        parts = []
        if dim == 3:
            parts.append(f"{nv} solid" + ("" if nv == 1 else "s"))
        parts += [f"{info['surfaces']} faces", f"{info['curves']} edges"]
        summary = ", ".join(parts)
    params = {"file": path, "units": units, "scale": float(scale), "heal": bool(heal),
              "bbox": [float(x) for x in list(info["lo"]) + list(info["hi"])],
              "stamp": stamp,
              "info": summary, "volumes": int(info["volumes"])}
    if is_stl:
        params["angle"] = float(angle)
        params["remesh"] = bool(remesh)
    left = {}
    if dim == 3 and info.get("loose_surfaces"):
        left["faces"] = int(info["loose_surfaces"])
    if info.get("loose_curves"):
        left["edges"] = int(info["loose_curves"])
    if left:
        # the part is made of the file's highest dimension only: what else it holds
        params["left_out"] = left
    label = name if isinstance(name, str) and name else os.path.splitext(base)[0]
    _IMPORTED.add(os.path.realpath(path))
    return {"name": label, "kind": "stl" if is_stl else "cad", "op": "add", "params": params}


# the summary of an import feature as import_feature writes it
_SUMMARY = re.compile(r"(?:(\d+) solids?, )?(\d+) faces, (\d+) edges|(\d+) triangles, closed "
                      r"surface")


def summary_shown(info, tr):
    """The summary ``info`` of an import feature (params "info", which keeps the
    script's words) with each of its texts translated by ``tr``; a summary of another
    form (a record written by hand) as it is."""
    m = _SUMMARY.fullmatch(info) if isinstance(info, str) else None
    if m is None:
        return "" if info is None else str(info)
    solids, faces, edges, triangles = m.groups()
    if triangles is not None:
        return tr(N_("{n} triangles, closed surface")).format(n=int(triangles))
    parts = []
    if solids is not None:
        parts.append(tr(N_("1 solid")) if int(solids) == 1
                     else tr(N_("{n} solids")).format(n=int(solids)))
    parts += [tr(N_("{n} faces")).format(n=int(faces)), tr(N_("{n} edges")).format(n=int(edges))]
    return ", ".join(parts)


def left_out_note(params, tr=None):
    """The sentence of what an import feature's file holds but the part leaves out
    (params "left_out": the faces beside its solids, the edges beside its faces), ""
    when nothing is. ``tr`` translates each text before its numbers go in (the
    window's language); without it the sentence is the script's."""
    left = params.get("left_out") if isinstance(params, Mapping) else None
    if not isinstance(left, Mapping):
        return ""
    tr = tr or (lambda text: text)
    parts = []
    for key, one, many in (
            ("faces", N_("1 face outside the solids left out"),
             N_("{n} faces outside the solids left out")),
            ("edges", N_("1 edge outside the faces left out"),
             N_("{n} edges outside the faces left out"))):
        n = left.get(key)
        if isinstance(n, int) and not isinstance(n, bool) and n > 0:
            parts.append(tr(one) if n == 1 else tr(many).format(n=n))
    if not parts:
        return ""
    whole = tr(N_("{what} (the part is made of the file's solids only)") if params.get("volumes")
               else N_("{what} (the part is made of the file's faces only)"))
    return whole.format(what="; ".join(parts))


# ---- design parameters and the design session -----------------------------------------------
# The design parameters and the CAD session live in qorvane.cad; until those modules exist
# a build evaluates no expressions and has no session.

def _apply_parameters(g):
    """Write the values of the design's expressions into its features, in place. An
    expression that cannot be worked out in a feature the build leaves out (suppressed,
    or after the rollback marker) stops nothing: the features built are then worked out
    alone, and an error names the index of the feature in the whole list."""
    try:
        from .cad.params import apply_parameters
    except ImportError:
        return None
    try:
        return apply_parameters(g)
    except FeatureError as e:
        try:
            active = active_features(g)
        except (ValueError, TypeError, AttributeError):
            raise e from None
        if any(i == e.index for i, _ in active):
            raise
    taken = [i for i, _ in active]
    try:
        changes = apply_parameters({"features": [f for _, f in active],
                                    "parameters": g.get("parameters")})
    except FeatureError as e:
        raise FeatureError(taken[e.index], str(e)) from None
    return [(taken[i], key) for i, key in changes]


def _stopped_feature(g, dim):
    """The failure of the feature of ``g`` (built in ``dim`` dimensions) on which a design
    build of this process ended the CAD engine (``qorvane.cad.kernel.stopped_feature``),
    or None."""
    kernel = sys.modules.get(__package__ + ".cad.kernel")
    # a module another thread is still importing has run no build yet
    if kernel is None or getattr(getattr(kernel, "__spec__", None), "_initializing", False):
        return None
    return kernel.stopped_feature(g, dim)


def _session_module():
    try:
        from .cad import session
    except ImportError:
        return None
    return session


def _kernel_hooks(s, g):
    from .cad.kernel import KernelHooks
    return KernelHooks(s, g, True)


# ---- planar and primitive shapes ------------------------------------------------------------

def _add_2d(geo, kind, q):
    """The planar shape of a simple feature in z = 0 (also inside a 3D geometry)."""
    if kind == "rectangle":
        x, y, w, h = _f(q, "x", "y", "width", "height")
        r = _num(q, "radius")
        return geo._new(2, "Rectangle# = {" + geo._f(x, y, 0, w, h)
                        + (", " + geo._f(r) if r > 0 else "") + "}")
    if kind == "disk":
        xc, yc, r = _f(q, "xc", "yc", "r")
        return geo._new(2, "Disk# = {" + geo._f(xc, yc, 0, r, r) + "}")
    if kind == "ellipse":
        xc, yc, rx, ry = _f(q, "xc", "yc", "rx", "ry")
        if ry > rx:
            s = geo._new(2, "Disk# = {" + geo._f(xc, yc, 0, ry, rx) + "}")
            return geo.rotate(s, (xc, yc, 0.0), (0.0, 0.0, 1.0), math.pi / 2)
        return geo._new(2, "Disk# = {" + geo._f(xc, yc, 0, rx, ry) + "}")
    if kind == "polygon":
        return geo.polygon(parse_points(q["points"]))
    if kind == "sketch":
        sk = dict(q["sketch"])
        sk["plane"] = "XY"
        sk["offset"] = 0.0
        return sketch.profile(geo, sk, place=False)
    raise ValueError(f"'{kind}' is not a 2D shape")


def _add_3d(geo, kind, q):
    """The solid of a primitive feature."""
    if kind == "box":
        return geo.box(*_f(q, "x", "y", "z", "dx", "dy", "dz"))
    if kind == "cylinder":
        return geo.cylinder(_f(q, "x", "y", "z"), _f(q, "ax", "ay", "az"), float(q["r"]))
    if kind == "cone":
        return geo.cone(_f(q, "x", "y", "z"), _f(q, "ax", "ay", "az"), float(q["r1"]),
                        float(q["r2"]))
    if kind == "sphere":
        return geo.sphere(_f(q, "xc", "yc", "zc"), float(q["r"]))
    if kind == "torus":
        return geo.torus(_f(q, "xc", "yc", "zc"), float(q["r1"]), float(q["r2"]))
    raise ValueError(f"'{kind}' is not a 3D shape")


# ---- solids that need more than one builder operation ----------------------------------------

def _draft_extrude(geo, q, a, b):
    """A drafted extrusion from a to b along the sketch normal: each closed contour lofted
    (ruled: planes and cones) to its copy offset by (b - a) tan|draft| at b, inwards into the
    material (outwards with "draft_out"); the lofts are fused per nesting level, odd levels cut
    from the body and even ones fused back."""
    s = sketch.from_legacy(q["sketch"])
    angle = _num(q, "draft")
    if not math.isfinite(angle) or angle == 0 or abs(angle) >= 89:
        raise ValueError("the draft angle must be between 0 and 89 degrees")
    off = (b - a) * math.tan(math.radians(abs(angle)))
    cs = sketch.contours(s)
    ds = sketch.depths(s)
    out = -1.0 if q.get("draft_out") else 1.0
    body = None
    for k in range(max(ds, default=-1) + 1):
        layer = None
        for c, d in zip(cs, ds):
            if d != k:
                continue
            turn = 1.0 if sketch._signed_area(c["segs"]) > 0 else -1.0
            level = 1.0 if d % 2 == 0 else -1.0
            try:
                far = sketch.offset_segments(c["segs"], level * out * off * turn, True)
            except ValueError as e:
                raise ValueError(f"a draft of {abs(angle):g} degrees over {(b - a) * 1000:.6g} mm "
                                 f"narrows the sketch too far: {e}; make the draft angle or the "
                                 "depth smaller") from None
            near_w = sketch.wire_from_segments(geo, s, c["segs"], a)
            far_w = sketch.wire_from_segments(geo, s, far, b)
            solid = geo.loft([near_w, far_w], ruled=True)
            layer = solid if layer is None else geo.fuse(layer, solid)
        if layer is None:
            continue
        if body is None:
            body = layer
        elif k % 2:
            body = geo.cut(body, layer)
        else:
            body = geo.fuse(body, layer)
    return body


def _hole_tool(geo, q, through, eps):
    """The cutting tool of a hole feature, one solid for all the sketch's points: the drill
    from eps before the sketch plane to its depth, closed by the 118 degree drill point, or
    for a hole through all ``through`` long both ways from the sketch plane, so that it runs
    through the whole body also where the plane lies inside it (a point under a boss); with
    a counterbore or a countersink (and its cap disc) at the entry."""
    dims = hole_dims(q)
    t = q.get("type", "simple")
    u = _hole_axis(q)
    r = dims["d"] / 2
    blind = q.get("end", "blind") == "blind"
    depth = dims["depth"] if blind else through
    back = eps if blind else through
    tool = None
    for p in hole_points(q):
        parts = [geo.cylinder(list(p - u * back), list(u * (depth + back)), r)]
        if blind:
            h = r / math.tan(math.radians(DRILL_POINT) / 2)
            parts.append(geo.cone(list(p + u * depth), list(u * h), r, 0.0))
        if t == "cbore":
            parts.append(geo.cylinder(list(p - u * eps), list(u * (dims["cbore_depth"] + eps)),
                                      dims["cbore_d"] / 2))
        elif t == "csk":
            rc = dims["csk_d"] / 2
            hc = (rc - r) / math.tan(math.radians(dims["csk_angle"]) / 2)
            parts.append(geo.cone(list(p), list(u * hc), rc, r))
            parts.append(geo.cylinder(list(p - u * eps), list(u * eps), rc))
        for s in parts:
            tool = s if tool is None else geo.fuse(tool, s)
    return tool


def _loft_sections(sections):
    """(section, segments) of each loft section: its first closed contour, run the same way
    round as the others and started at the corner that lies the same way from its middle as
    the start of the others.

    OpenCASCADE joins the sections start to start: a square started at its lower left corner
    and a circle started at angle 0 made a loft twisted by 135 degrees, of less than half the
    volume and with faces through each other, which no union could join. A circle or a
    closed spline (one segment) keeps its start, and the others turn to it; else the first
    section's start is kept."""
    rows = []
    for sec in sections:
        sk = sketch.from_legacy(sec)
        c = sketch.contours(sk)[0]
        out = np.asarray(c["outline"], dtype=float)
        middle = sketch.to_model(sk, [out.mean(axis=0)])[0]
        n = np.asarray(sketch.normal(sk), dtype=float)
        rows.append([sec, list(c["segs"]), sk, middle, n, sketch._area(out)])
    n0 = rows[0][4]
    fixed = next((r for r in rows if len(r[1]) == 1), rows[0])

    def turn(r):
        # the way round seen along the first section's normal
        return math.copysign(1.0, r[5]) * math.copysign(1.0, float(r[4] @ n0))

    def start(r, seg):
        if seg[0] == "circle":
            # written from angle 0 of the sketch's u axis
            first = np.asarray(seg[1], dtype=float) + [float(seg[2]), 0.0]
        else:
            first = seg[1][0] if seg[0] == "spline" else seg[1]
        return sketch.to_model(r[2], [first])[0] - r[3]

    def along(r, seg):
        # a point half way along the segment, for ties of the start
        if seg[0] == "circle":
            c, rad = np.asarray(seg[1], dtype=float), float(seg[2])
            p = c + rad * np.array([math.cos(math.pi / 3), math.sin(math.pi / 3)])
        elif seg[0] == "line":
            p = 0.5 * (np.asarray(seg[1], dtype=float) + np.asarray(seg[2], dtype=float))
        elif seg[0] == "arc":
            a, c = np.asarray(seg[1], dtype=float), np.asarray(seg[2], dtype=float)
            p = 0.5 * (a + np.asarray(seg[3], dtype=float))
        else:
            p = np.asarray(seg[1][len(seg[1]) // 2], dtype=float)
        return sketch.to_model(r[2], [p])[0] - r[3]

    def flat(d):
        d = d - (d @ n0) * n0
        size = float(np.linalg.norm(d))
        return d / size if size > 0 else d

    way = turn(fixed)
    ref, ref_along = flat(start(fixed, fixed[1][0])), flat(along(fixed, fixed[1][0]))
    out = []
    for r in rows:
        segs = r[1]
        if len(segs) > 1 and r is not fixed:
            if turn(r) != way:
                segs = sketch.reversed_segments(segs)
            best, k0 = (-math.inf, -math.inf), 0
            for k, seg in enumerate(segs):
                # the corner nearest in direction; of two as near (a square's corners either
                # side of a circle's start), the one whose first side runs as the other's
                cos = round(float(flat(start(r, seg)) @ ref), 9)
                score = (cos, float(flat(along(r, seg)) @ ref_along))
                if score > best:
                    best, k0 = score, k
            segs = segs[k0:] + segs[:k0]
        out.append((r[0], segs))
    # a circle is written as arcs that meet the corners of the first section of three
    # sides or more: OpenCASCADE joins a square to a circle of three arcs by a solid a
    # fifth short of its volume, with faces that Gmsh cannot mesh ("No elements in volume")
    first = next((k for k, (_sec, segs) in enumerate(out) if len(segs) > 2), None)
    if first is not None:
        r0 = rows[first]
        corners = sketch.to_model(r0[2], [sketch._seg_start(sg) for sg in out[first][1]]) - r0[3]
        for k, (sec, segs) in enumerate(out):
            if len(segs) == 1 and segs[0][0] == "circle":
                out[k] = (sec, _circle_arcs(rows[k][2], segs[0], corners))
    return out


def _circle_arcs(sk, seg, corners):
    """The circle segment ``seg`` of sketch ``sk`` as arcs between the points that lie the way
    of ``corners`` (directions in the model from the middle of another section, in the
    order that runs round the way the circle does) seen on the circle's plane; evenly spaced
    from the first where those directions do not run once round in order or leave a gap of
    more than 0.9 of a half turn (a circular arc of Gmsh spans less than one)."""
    _o, u, v, _n = sketch.frame(sk)
    c, rad = np.asarray(seg[1], dtype=float), float(seg[2])
    a = [math.atan2(float(d @ v), float(d @ u)) for d in corners]
    rel = [(x - a[0]) % (2 * math.pi) for x in a]
    gaps = np.diff(rel + [2 * math.pi])
    if not (gaps.min() > 0 and gaps.max() < 0.9 * math.pi):
        rel = [2 * math.pi * k / len(a) for k in range(len(a))]
    pts = [c + rad * np.array([math.cos(a[0] + t), math.sin(a[0] + t)]) for t in rel]
    return [("arc", pts[k], c, pts[(k + 1) % len(pts)]) for k in range(len(pts))]


# ---- frames, helices and coils --------------------------------------------------------------

def _frame_axes(fr):
    """(origin, u, v, n) of a PlaneFrame record as float vectors."""
    return tuple(np.asarray(fr[k], dtype=float).reshape(3) for k in ("origin", "u", "v", "n"))


def _oriented_box(geo, origin, e1, e2, e3, lengths):
    """A box with a corner at origin and edges of the three lengths along the right-handed
    directions e1, e2, e3: written along the model axes, then turned and moved into place."""
    R = np.column_stack([np.asarray(e, float) / np.linalg.norm(e) for e in (e1, e2, e3)])
    s = geo.box(0.0, 0.0, 0.0, *(float(x) for x in lengths))
    theta = math.acos(min(1.0, max(-1.0, (np.trace(R) - 1) / 2)))
    if theta > 1e-12:
        if abs(theta - math.pi) < 1e-6:
            w, V = np.linalg.eigh((R + np.eye(3)) / 2)
            axis = V[:, int(np.argmax(w))]
        else:
            axis = np.array([R[2, 1] - R[1, 2], R[0, 2] - R[2, 0],
                             R[1, 0] - R[0, 1]]) / (2 * math.sin(theta))
        geo.rotate(s, [0.0, 0.0, 0.0], [float(x) for x in axis], theta)
    geo.translate(s, [float(x) for x in origin])
    return s


def _prism(geo, P, vector):
    """A planar polygon of model points extruded along vector, as one script line."""
    s = geo._var()
    L = [f"{s}p[] = {{}}; {s}c[] = {{}};"]
    for x in P:
        L.append(f"k = newp; Point(k) = {{{geo._f(*x)}}}; {s}p[] += k;")
    n = len(P)
    for i in range(n):
        L.append(f"k = newc; Line(k) = {{{s}p[{i}], {s}p[{(i + 1) % n}]}}; {s}c[] += k;")
    L.append(f"k = newcl; Curve Loop(k) = {{{s}c[]}}; t = news; Plane Surface(t) = {{k}};")
    L.append(f"ex[] = Extrude {{{geo._f(*vector)}}} {{ Surface{{t}}; }}; {s}[] = {{ex[1]}};")
    geo._lines.append(" ".join(L))
    geo._n_shapes += 1
    return Shape(s, 3)


# ---- face drafts and threads ---------------------------------------------------------------

def _draft_faces(geo, hooks, f, body, tags, size):
    """Tilt picked flat walls about their line on the neutral plane by "angle" degrees (positive:
    leaning inwards above the plane, for a pull along its normal): per face and side of the
    plane a wedge between the old and the new wall, cut from the body or fused to it."""
    if tags is None:
        raise ValueError("a draft needs the design session (the gmsh Python package) to find its "
                         "faces")
    q = f.get("params") or {}
    try:
        angle = _num(q, "angle")
    except (TypeError, ValueError):
        angle = float("nan")
    if not (angle != 0 and abs(angle) < 45):
        raise ValueError("the draft angle must be between 0 and 45 degrees (either sign)")
    plane = q.get("plane", "XY")
    fr = base_frame(plane) if plane in BASE_PLANES else q["frame"]
    o, _, _, n = _frame_axes(fr)
    p0 = o + n * _num(q, "offset")
    if q.get("reverse"):
        n = -n
    tilt = math.radians(abs(angle))
    for tag in tags:
        info = hooks.face(int(tag))
        if not info or info.get("type") != "Plane":
            raise ValueError("only flat faces can be drafted")
        fn = np.asarray(info["normal"], float)
        fn = fn / np.linalg.norm(fn)
        if abs(np.dot(fn, n)) > 1e-6:
            raise ValueError("the drafted faces must stand at right angles to the neutral plane")
        pt = np.asarray(info["point"], float)
        foot = pt - np.dot(pt - p0, n) * n
        w = np.cross(n, fn)
        box = [float(x) for x in info["box"]]
        C = _box_corners(np.array(box[:3]), np.array(box[3:]))
        along, heights = (C - foot) @ w, (C - p0) @ n
        m = 0.001 * size
        s0, s1 = along.min() - m, along.max() + m
        for hh, side in ((heights.max(), 1.0), (heights.min(), -1.0)):
            if side * hh <= 1e-4 * size:
                continue
            d = abs(hh) * math.tan(tilt)
            inward = (angle > 0) == (side > 0)
            e = foot + hh * n + d * (-fn if inward else fn)
            tri = np.array([foot + s0 * w, foot + hh * n + s0 * w, e + s0 * w])
            wedge = _prism(geo, tri, list(w * (s1 - s0)))
            body = geo.cut(body, wedge) if inward else geo.fuse(body, wedge)
    return body


def _thread(geo, hooks, f, body, tags, size):
    """A thread on one picked cylindrical face: cosmetic (the default) leaves the body as it
    is, for the drawing to show; a modelled one cuts the groove in the design session."""
    q = f.get("params") or {}
    if not q.get("modelled"):
        if tags is None or len(tags) != 1:
            raise ValueError("pick one cylindrical face for a thread")
        return body
    if tags is None:
        raise ValueError("a thread needs the design session (the gmsh Python package) to find "
                         "its face")
    if len(tags) != 1:
        raise ValueError("pick one cylindrical face for a thread")
    info = hooks.face(int(tags[0]))
    if not info or info.get("type") != "Cylinder" or info.get("axis") is None:
        raise ValueError("a thread goes on a cylindrical face (a hole or a shaft)")
    c = np.asarray(info["centre"], float)
    ax = np.asarray(info["axis"], float)
    r = float(info["radius"])
    if ax[int(np.argmax(np.abs(ax)))] < 0:
        ax = -ax
    internal = bool(info.get("inward"))
    D, P, D1 = thread_size(q, 2 * r, internal)
    L_face = float(info["length"])
    length = _num(q, "length") or L_face
    if length > 1.000000001 * L_face:
        raise ValueError("the thread is longer than the face")
    if q.get("from_end"):
        start, direction = c + ax * L_face / 2, -ax
    else:
        start, direction = c - ax * L_face / 2, ax
    e1 = np.cross(direction, [1.0, 0.0, 0.0])
    if np.linalg.norm(e1) < 1e-6:
        e1 = np.cross(direction, [0.0, 1.0, 0.0])
    eps = 0.05 * P
    sec = (_thread_section(P, r, D / 2, True, eps) if internal
           else _thread_section(P, D1 / 2, r, False, eps))
    groove = _helical_loft(geo, start - direction * P, direction, e1, sec, P, length + P)
    before = hooks.volume(geo, body)
    out = geo.cut(body, groove)
    after = hooks.volume(geo, out)
    if before is None or after is None:
        return out
    area = abs(sum(a[0] * b[1] - b[0] * a[1] for a, b in zip(sec, sec[1:] + sec[:1]))) / 2
    r_mid = sum(x[0] for x in sec) / len(sec)
    groove_volume = area * 2 * math.pi * r_mid * (length + P) / P
    if 0.25 * groove_volume <= before - after <= 1.2 * groove_volume:
        return out
    raise ValueError("the thread could not be cut into this face. Make the shaft or hole with "
                     "Revolve, or keep the thread cosmetic")


def _helical_loft(geo, c, ax, e1, section, pitch, length, per_turn=24):
    """A helical solid as smooth lofts through copies of a (radius, axial) section carried
    round and along the axis by an exact screw motion, about one turn per loft."""
    ax = np.asarray(ax, float) / np.linalg.norm(ax)
    e1 = np.asarray(e1, float) / np.linalg.norm(e1)
    e2 = np.cross(ax, e1)
    c = np.asarray(c, float)
    n = max(math.ceil((length / pitch) * per_turn), 4)
    wires, L, m = [], [], len(section)
    for j in range(n + 1):
        t = j / n
        a = (((2 * math.pi) * length) / pitch) * t
        er = math.cos(a) * e1 + math.sin(a) * e2
        v = geo._var()
        L.append(f"{v}p[] = {{}}; {v}c[] = {{}};")
        for r, z in section:
            x = (c + er * r) + ax * (z + length * t)
            L.append(f"k = newp; Point(k) = {{{geo._f(*x)}}}; {v}p[] += k;")
        L.append(" ".join(f"k = newc; Line(k) = {{{v}p[{i}], {v}p[{(i + 1) % m}]}}; {v}c[] += k;"
                          for i in range(m)))
        L.append(f"{v} = newcl; Wire({v}) = {{{v}c[]}};")
        wires.append(v)
    s = geo._var()
    L.append(f"{s}[] = {{}};")
    for j in range(0, n, per_turn):
        part = wires[j:min(j + per_turn, n) + 1]
        if len(part) < 2:
            continue
        L.append(f"t = newv; ThruSections(t) = {{{', '.join(part)}}}; {s}[] += t;")
    geo._lines.append("\n".join(L))
    return Shape(s, 3)


# ---- body operations -----------------------------------------------------------------------

def _body_num(q, key, default=0.0):
    """A body operation's number: the default only for an absent key; null, zero or "" is 0."""
    if key not in q:
        return float(default)
    v = q[key]
    return float(v) if v else 0.0


def _duplicate(geo, s):
    v = geo._var()
    geo._lines.append(f"{v}[] = Translate {{0, 0, 0}} {{ Duplicata {{ Volume{{{s.var}[]}}; }} }};")
    return Shape(v, 3)


def _new_body_name(q, bodies, source, suffix):
    base = str(q.get("new_name") or "").strip() or f"{source} ({suffix})"
    name, k = base, 2
    while name in bodies:
        name = f"{base} {k}"
        k += 1
    return name


def _named_body(q, key, bodies, state):
    b = q.get(key) or state.get("current")
    if b not in bodies:
        raise ValueError(f"there is no body called '{b}'")
    return b


def _left_something(geo, shape, why):
    """Have the script stop with ``why`` where ``shape`` (a cut's or an intersection's
    result) holds nothing: the part would otherwise be built on a body of nothing and
    reported as made."""
    geo._lines.append(f"If (#{shape.var}[] == 0) {geo._check(why)}; EndIf")


#: How far a union's volume may differ from that of the body plus the tools outside it, as a
#: fraction of the body's and the tools' volumes together: OpenCASCADE measures some shapes
#: to about 1e-3 of their curved faces (a mirrored cone or sphere), and what is left of a
#: ball cut into a prism to 4 % of itself.
UNION_TOLERANCE = 1e-2


def _union(geo, a, tools, name, body, before, exact=True):
    """The union of the body ``a`` (called ``body``; its volume held in the script
    variable ``before``) with ``tools`` (a shape, or a list of them joined at once) for
    the feature ``name``; returns (the union, the variable that holds its volume).

    Without ``exact`` (a feature's own new shape, not a copy of the body or of a feature:
    the check below costs a boolean as large as the union) only a union smaller than the
    body stops the script.

    OpenCASCADE merges the faces of a union that lie on one surface; two spheres on one
    centre (a sphere turned about an axis through it, or mirrored through it) it keeps
    both, and the union measures their sum. So the union must measure the body plus the
    part of the tools outside it (a cut of copies of the two, measured once), within
    ``UNION_TOLERANCE`` of the two's volumes together: where it
    does not, it is made again without the merge, and the script stops where that
    differs too, or where the union is smaller than the body (a loft from a square to a
    circle on a pad gave no solid, or one turned inside out)."""
    small = (f"'{name}' could not be joined to '{body}': the union of the two came out empty "
             "or smaller than the body; change the feature's shape or where it meets the body")
    if not exact:
        out = geo.fuse(a, tools)
        after = _measure(geo, out)
        geo._lines.append(f"If ({after} < (1 - 1e-9) * {before}) {geo._check(small)}; EndIf")
        return out, after
    tools = list(tools) if isinstance(tools, (list, tuple)) else [tools]
    kind = geo._kind(a.dim)
    keep, rest = geo._var(), geo._var()
    geo._lines.append(f"{keep}[] = Translate {{0, 0, 0}} {{ Duplicata {{ {kind}{{{a.var}[]}}; }} }};"
                      f"\n{rest}[] = Translate {{0, 0, 0}} {{ Duplicata {{ "
                      + " ".join(f"{kind}{{{t.var}[]}};" for t in tools) + " } };")
    out = geo.fuse(a, tools if len(tools) > 1 else tools[0])
    after = _measure(geo, out)
    whole = f"{rest}w"
    tol = f"{UNION_TOLERANCE!r} * ({before} + {rest}t)"
    geo._lines.append("\n".join([
        geo._mass_sum(rest, a.dim, f"{rest}t"),
        f"{rest}[] = BooleanDifference{{ {kind}{{{rest}[]}}; Delete; }}{{ {kind}{{{keep}[]}}; }};",
        geo._mass_sum(rest, a.dim, whole), f"{whole} += {before};",
        f"If (Fabs({after} - {whole}) > {tol})",
        f"  Recursive Delete {{ {kind}{{{out.var}[]}}; }}",
        f"  {out.var}[] = {keep}[];",
        f"  If (#{rest}[] > 0)",
        f"    {rest}u = Geometry.OCCUnionUnify;",
        # the union's line stays whole and unindented: see _gmshcompat._SURFACE_UNION
        "    Geometry.OCCUnionUnify = 0;",
        f"{out.var}[] = BooleanUnion{{ {kind}{{{keep}[]}}; Delete; }}"
        f"{{ {kind}{{{rest}[]}}; Delete; }};",
        f"    Geometry.OCCUnionUnify = {rest}u;",
        "  EndIf",
        geo._mass_sum(out.var, a.dim, after),
        "Else",
        f"  Recursive Delete {{ {kind}{{{keep}[], {rest}[]}}; }}",
        "EndIf"]))
    other = (f"'{name}' could not be joined to '{body}': the union of the two does not measure "
             "the body and the feature together; change the feature's shape or where it "
             "meets the body")
    geo._lines.append(f"If ({after} < (1 - 1e-9) * {before}) {geo._check(small)}; EndIf\n"
                      f"If (Fabs({after} - {whole}) > {tol}) {geo._check(other)}; EndIf")
    return out, after


def _sweep_folds(profile, path, segs, name):
    """Refuse the sweep ``name`` along a path of lines only that runs back across the plane
    of its profile, or along it: OpenCASCADE carries the profile along such a path without
    turning it at the corners, so each line sweeps a slanted prism; one that runs the other
    way through the profile's plane comes out inside out, and the solid measures less than
    it holds (a circle up 4.4 mm, then back down: -0.13 of its area by the path's length,
    or a solid Gmsh cannot mesh)."""
    if not segs or any(sg[0] != "line" for sg in segs):
        return
    n = sketch.normal(sketch.from_legacy(profile))
    ends = sketch.to_model(path, [p for sg in segs for p in (sg[1], sg[2])])
    d = ends[1::2] - ends[0::2]
    along = d @ n / np.maximum(np.linalg.norm(d, axis=1), 1e-300)
    if along.max() > 1e-9 and along.min() < -1e-9 or np.any(np.abs(along) <= 1e-9):
        raise ValueError(f"sweep '{name}': a line of the path runs back across the plane of "
                         "the profile, or along it, and the solid would fold over itself; "
                         "draw the path so that each of its lines leaves the profile's plane "
                         "on the same side, or round its corners with arcs")


def _measure(geo, shape):
    """The script variable that holds the volume (the area of a profile) of ``shape`` as
    the script has made it so far.

    A shape measured before (the body a feature's boolean made, measured after it) is
    not measured again while the line that measured it stands and no later line names
    its entities (``{var[]}``: every statement that changes, moves or deletes a shape
    does): the variable holds its volume still, and OpenCASCADE's measure of a large
    body costs about as much as a small boolean."""
    n = f"{shape.var}m"
    text = geo._mass_sum(shape.var, shape.dim, n)
    memo = geo.__dict__.setdefault("_measured", {})
    at = memo.get(shape.var)
    lines = geo._lines
    if at is not None and at < len(lines) and lines[at] == text:
        names = "{" + shape.var + "[]}"
        if not any(names in line for line in lines[at + 1:]):
            return n
    memo[shape.var] = len(lines)
    lines.append(text)
    return n


def _changed(geo, before, shape, op, why, after=None):
    """Have the script warn with ``why`` where ``shape``, the body whose volume before
    was held in the variable ``before``, is no smaller after a cut (op "cut"), and stop
    with it where it is no larger after a union: a feature that changes nothing would
    be reported as made. A stray cut leaves the part as it was, which is a part all the
    same (a script with one meshed before); a union that adds nothing is refused.
    ``after``: the variable that holds the volume after, when measured already."""
    after = after or _measure(geo, shape)
    if op == "cut":
        geo._lines.append(f"If ({before} - {after} <= 1e-12 * {before}) {geo._warn(why)}; EndIf")
    else:
        geo._lines.append(f"If ({after} - {before} <= 1e-12 * {after}) {geo._check(why)}; EndIf")


def _idle_copies(name, source, op, body):
    """The sentence for the pattern ``name`` whose copies of ``source`` change nothing."""
    if op == "cut":
        return (f"'{name}' cuts nothing from '{body}': the copies of '{source}' fall outside "
                "the body or inside the first, so the part is built without them; change the "
                "pattern's step or direction, or remove it")
    return (f"'{name}' adds nothing to '{body}': the copies of '{source}' fall inside the body "
            "or inside the first; change the pattern's step or direction")


def _combine_bodies(geo, f, bodies, state):
    """Join, cut or intersect the target body with each tool body in turn; the tools are used
    up unless "keep"."""
    q = f.get("params") or {}
    target = q.get("target") or state.get("current")
    tools = [t for t in (q.get("tools") or []) if t != target]
    if target not in bodies:
        raise ValueError(f"there is no body called '{target}'")
    if not tools:
        raise ValueError("choose at least one tool body")
    op = q.get("operation", "join")
    keep = bool(q.get("keep"))
    for t in tools:
        if t not in bodies:
            raise ValueError(f"there is no body called '{t}'")
        tool = bodies[t]
        if keep:
            tool = _duplicate(geo, tool)
        if op == "join":
            before = _measure(geo, bodies[target])
            bodies[target] = _union(geo, bodies[target], tool, f.get("name"), target, before)[0]
        elif op == "cut":
            bodies[target] = geo.cut(bodies[target], tool)
            _left_something(geo, bodies[target], f"'{f.get('name')}' cuts the whole of "
                            f"'{target}' away with '{t}'; choose another tool body or move it")
        elif op == "intersect":
            bodies[target] = geo.intersect(bodies[target], tool)
            _left_something(geo, bodies[target], f"'{f.get('name')}': '{target}' and '{t}' do "
                            "not overlap, so nothing of the body is left; move one of them")
        else:
            raise ValueError(f"unknown operation '{op}'")
        if not keep:
            del bodies[t]
    state["current"] = target


def _move_body(geo, f, bodies, state):
    """Move a body (or with "copy" a copy of it, a new body) by (dx, dy, dz), then turn it by
    "angle" degrees about the axis through (x, y, z) along (ax, ay, az)."""
    q = f.get("params") or {}
    b = _named_body(q, "body", bodies, state)
    d = [_body_num(q, k) for k in ("dx", "dy", "dz")]
    angle = _body_num(q, "angle")
    if not any(d) and angle == 0:
        raise ValueError("give a distance or an angle to move by")
    copy = bool(q.get("copy"))
    s = _duplicate(geo, bodies[b]) if copy else bodies[b]
    if any(d):
        geo.translate(s, d)
    if angle != 0:
        axis = [_body_num(q, "ax"), _body_num(q, "ay"), _body_num(q, "az", 1.0)]
        if not any(axis):
            raise ValueError("give the direction of the axis to turn about")
        geo.rotate(s, [_body_num(q, k) for k in ("x", "y", "z")], axis, math.radians(angle))
    if copy:
        bodies[_new_body_name(q, bodies, b, "copy")] = s
    else:
        state["current"] = b


def _split_body(geo, f, bodies, state, feats, i, size):
    """Cut a body in two by a plane: the body keeps the part on the normal side, the far part
    becomes a new body; the script stops with an error when the plane misses the body."""
    q = f.get("params") or {}
    b = _named_body(q, "body", bodies, state)
    o, u, v, n = _frame_axes(plane_frame(feats, q.get("plane", "XY"), i))
    o = o + _body_num(q, "offset") * n
    L = 50 * size + float(np.abs(o).max())
    e1, e2 = (u, v) if np.dot(np.cross(u, v), n) > 0 else (v, u)
    box = _oriented_box(geo, o - L * u - L * v, e1, e2, n, (2 * L, 2 * L, L))
    a = _duplicate(geo, box)
    body = bodies[b]
    near, far = geo._var(), geo._var()
    geo._lines.append(f"{near}[] = BooleanIntersection{{ Volume{{{body.var}[]}}; }}"
                      f"{{ Volume{{{box.var}[]}}; Delete; }};")
    geo._lines.append(f"{far}[] = BooleanDifference{{ Volume{{{body.var}[]}}; Delete; }}"
                      f"{{ Volume{{{a.var}[]}}; Delete; }};")
    geo._lines.append(f'If (#{near}[] == 0 || #{far}[] == 0) Error("the plane does not cut the body"); '
                      "EndIf")
    bodies[b] = Shape(near, 3)
    bodies[_new_body_name(q, bodies, b, "split")] = Shape(far, 3)
    state["current"] = b


def _helix_wire(geo, c, ax, e1, r, pitch, length, per_turn=24):
    """Write a right-handed helix of radius r about the axis through c along ax, starting on
    the ray along e1, as one spline through about per_turn points a turn (at least 9 points);
    returns the wire's script variable."""
    ax = np.asarray(ax, float) / np.linalg.norm(ax)
    e1 = np.asarray(e1, float) / np.linalg.norm(e1)
    e2 = np.cross(ax, e1)
    c = np.asarray(c, float)
    turns = length / pitch
    n = max(math.ceil(turns * per_turn), 8)
    v = geo._var()
    L = [f"{v}p[] = {{}};"]
    for j in range(n + 1):
        s = j / n
        a = ((2 * math.pi) * turns) * s
        x = (c + (ax * length) * s) + r * (math.cos(a) * e1 + math.sin(a) * e2)
        L.append(f"k = newp; Point(k) = {{{geo._f(*x)}}}; {v}p[] += k;")
    L.append(f"k = newc; Spline(k) = {{{v}p[]}}; {v} = newcl; Wire({v}) = {{k}};")
    geo._lines.append(" ".join(L))
    return v


def _helical_solid(geo, c, ax, e1, section, pitch, length):
    """A closed polygon of (radius, axial) corners, drawn in the plane of ax and e1 at c, swept
    along the helix through the mean of its corner radii."""
    ax = np.asarray(ax, float) / np.linalg.norm(ax)
    e1 = np.asarray(e1, float) / np.linalg.norm(e1)
    r_mid = sum(r for r, _ in section) / len(section)
    wire = _helix_wire(geo, c, ax, e1, r_mid, pitch, length)
    c = np.asarray(c, float)
    P = [(c + e1 * r) + ax * a for r, a in section]
    v = geo._var()
    L = [f"{v}p[] = {{}}; {v}c[] = {{}};"]
    for x in P:
        L.append(f"k = newp; Point(k) = {{{geo._f(*x)}}}; {v}p[] += k;")
    for j in range(len(P)):
        L.append(f"k = newc; Line(k) = {{{v}p[{j}], {v}p[{(j + 1) % len(P)}]}}; {v}c[] += k;")
    L.append(f"k = newcl; Curve Loop(k) = {{{v}c[]}}; t = news; Plane Surface(t) = {{k}};")
    L.append(f"ex[] = Extrude {{ Surface{{t}}; }} Using Wire {{{wire}}}; {v}[] = ex[];")
    geo._lines.append(" ".join(L))
    geo._n_shapes += 1
    return Shape(v, 3)


def _coil(geo, q):
    """A spring: a round (24-gon) or square section swept along a helix about the sketch
    plane's normal through its point (x, y), starting offset along the normal."""
    fr = q.get("frame") or base_frame(q.get("plane", "XY"))
    o, u, v, n = _frame_axes(fr)
    c = o + u * _num(q, "x") + v * _num(q, "y") + n * _num(q, "offset")
    r, pitch, turns, d = (_num(q, k) for k in ("radius", "pitch", "turns", "section"))
    if not (r > 0 and pitch > 0 and turns > 0 and d > 0):
        raise ValueError("a coil needs a radius, pitch, number of turns and section size greater "
                         "than zero")
    if not pitch > d and not q.get("allow_touching"):
        raise ValueError("the section must be smaller than the pitch, or the turns would touch")
    if not r > d / 2:
        raise ValueError("the section must be smaller than the coil's diameter")
    ax = -n if q.get("reverse") else n
    h = d / 2
    if q.get("shape") == "square":
        sec = [(r - h, -h), (r + h, -h), (r + h, h), (r - h, h)]
    else:
        sec = [(r + h * math.cos(a), h * math.sin(a))
               for a in np.linspace(0, 2 * math.pi, 25)[:-1]]
    return _helical_solid(geo, c, ax, u, sec, pitch, pitch * turns)


# ---- threads ---------------------------------------------------------------------------------

def thread_size(q, d_face, internal):
    """(major diameter, pitch, minor diameter) of a thread feature, metres."""
    size = q.get("size", "auto")
    if size == "custom":
        D, P = _num(q, "diameter"), _num(q, "pitch")
    elif size == "auto":
        # a hole's wall sits at the tapping drill diameter, a shaft's at the nominal one
        ref = (lambda k, v: v[6]) if internal else (lambda k, v: float(k[1:]))
        best = min(HOLE_SIZES, key=lambda k: abs(ref(k, HOLE_SIZES[k]) * 0.001 - d_face))
        D, P = float(best[1:]) * 0.001, HOLE_SIZES[best][7] * 0.001
    elif size not in HOLE_SIZES:
        raise ValueError(f"unknown thread size '{size}'")
    else:
        D, P = float(size[1:]) * 0.001, HOLE_SIZES[size][7] * 0.001
    if not (D > 0 and P > 0):
        raise ValueError("give the thread's diameter and pitch")
    H = math.sqrt(3) / 2 * P
    return (D, P, D - 1.25 * H)


def _thread_section(P, r_in, r_out, internal, eps):
    """The groove a thread cuts, in the plane through its axis: four (radius, axial) corners
    of a trapezoid with 60 degree flanks, symmetric about axial 0, its open side reaching eps
    beyond the surface (flats P/4 at the minor and P/8 at the major diameter)."""
    t = math.tan(math.radians(30))
    if internal:
        w_in, w_out = 3 * P / 4, P / 8
        r0, r1 = r_in - eps, r_out
        a = (r_in - r0) * t
        return [(r0, -w_in / 2 - a), (r1, -w_out / 2), (r1, w_out / 2), (r0, w_in / 2 + a)]
    w_out, w_in = 7 * P / 8, P / 4
    r0, r1 = r_in, r_out + eps
    a = (r1 - r_out) * t
    return [(r0, -w_in / 2), (r1, -w_out / 2 - a), (r1, w_out / 2 + a), (r0, w_in / 2)]


# ---- swept-mesh plan ------------------------------------------------------------------------

def extrusion_depth(f):
    """The depth b - a of an extrusion feature's span."""
    a, b = _extrude_span(f["params"])
    return b - a


def sweep_plan(g, dim):
    """(base extrusion, cuts) when the part is one extrusion less cut extrusions right through
    it along the same axis (a prism that can be meshed in swept layers); else None."""
    if dim != 3 or extruded(g, dim) or didari.settings(g).get("on"):
        return None
    feats = [f for f in g.get("features", []) if f.get("kind") not in REF_KINDS]
    if not feats:
        return None
    base, cuts = feats[0], feats[1:]
    p = base.get("params") or {}
    if (base["kind"] != "extrude" or base.get("op", "add") != "add"
            or p.get("mode", "blind") == "through"):
        return None
    if _num(p, "draft") != 0:
        return None
    try:
        n = sketch.normal(p["sketch"])
        a, b = _extrude_span(p)
        h = float(np.dot(sketch.frame(p["sketch"])[0], n))
        lo, hi = h + a, h + b
        tol = 1e-6 * max(abs(b - a), 1e-9)
        for c in cuts:
            q = c.get("params") or {}
            if c["kind"] != "extrude" or c["op"] != "cut" or _num(q, "draft") != 0:
                return None
            d = float(np.dot(sketch.normal(q["sketch"]), n))
            if abs(abs(d) - 1) > 1e-9:
                return None
            if q.get("mode", "blind") == "through":
                continue
            ca, cb = _extrude_span(q)
            hc = float(np.dot(sketch.frame(q["sketch"])[0], n))
            s0, s1 = sorted((hc + d * ca, hc + d * cb))
            if s0 > lo + tol or s1 < hi - tol:
                return None
    except (KeyError, ValueError, TypeError):
        return None
    return base, cuts


def single_extrusion(g, dim):
    """The base extrusion of the swept-mesh plan, or None."""
    plan = sweep_plan(g, dim)
    return None if plan is None else plan[0]


def _swept_part(geo, base, cuts, layers):
    """The planned part as one layered extrusion of the base profile less the cut profiles.
    Mesh the result with method="swept"."""
    p = base["params"]
    n = sketch.normal(p["sketch"])
    a, b = _extrude_span(p)
    s = sketch.profile(geo, p["sketch"])
    if a != 0:
        geo.translate(s, list(n * a))
    h = float(np.dot(sketch.frame(p["sketch"])[0], n)) + a
    for c in cuts:
        q = c["params"]
        t = sketch.profile(geo, q["sketch"])
        hc = float(np.dot(sketch.frame(q["sketch"])[0], n))
        if abs(h - hc) > 0:
            geo.translate(t, list(n * (h - hc)))
        s = geo.cut(s, t)
    return geo.extrude(s, list(n * (b - a)), layers=int(layers))


# ---- the build ------------------------------------------------------------------------------

def _feature_message(f, err):
    name = f.get("name") or f.get("kind")
    if isinstance(err, KeyError):
        key = err.args[0] if err.args else ""
        msg = f"'{name}' is missing the value '{key}'"
    elif _not_a_number(err) or isinstance(err, TypeError) and str(err).startswith(
            ("float() argument", "int() argument")):
        # no value where a number goes (None in a pick's box) is named as a text is
        msg = str(_missing(f, err))
    else:
        msg = str(err)
    if str(name) not in msg:
        msg = f"{name}: {msg}"
    return msg


def _extrude_layers(g):
    """The element layers of the extrusion of ``g`` (0 for none) as a whole number."""
    v = (g.get("extrude") or {}).get("layers") or 0
    try:
        x = float(v)
    except (TypeError, ValueError):
        x = math.nan
    if not math.isfinite(x):
        raise ValueError(f"the element layers of the extrusion are not a number ({v!r:.40})")
    return int(x)


def geometry_from_spec(g, dim, face_names=True, swept_layers=0, hooks=None):
    """Geometry object plus the list of boundary names it defines. With face_names=False the
    names given by face numbers are left out (the application applies them to an existing
    mesh instead, see geometry.regroup_msh). swept_layers=n (for a part that is one extrusion,
    see single_extrusion) makes the extrusion a swept mesh of n layers. hooks: see BuildHooks.
    Suppressed features and those after the rollback marker are left out; a feature that
    cannot be built raises FeatureError with its index. A value error (a feature's, a
    parameter's) leaves without control characters in it or the errors chained to it
    (console.clean_exception): the labels it names may be a received project's."""
    try:
        return _geometry_from_spec(g, dim, face_names, swept_layers, hooks)
    except ValueError as e:
        # the messages name the user's labels, and so do the errors chained to them
        # that an uncaught error prints: each kept as the console keeps an error
        from .console import clean_exception

        clean_exception(e)
        raise


def unreadable_entry(g):
    """The first feature or boundary name of ``g`` that the build cannot read at all, in
    the words of :func:`geometry_problems` (its geometry file is refused with them): a
    feature that is no record, has no text kind or params that are no record (read by key:
    KeyError 'kind', "'str' object has no attribute 'get'"), a name without its box or
    value (float()'s TypeError); None when there is none. The other values are the
    builder's to name, feature by feature."""
    feats = g.get("features")
    for n, f in enumerate(feats if isinstance(feats, list) else [], 1):
        if not isinstance(f, dict) or not isinstance(f.get("kind"), str) \
                or not isinstance(f.get("params", {}), dict):
            return _feature_problems(f, n)[0]
    names = g.get("names")
    for n, rec in enumerate(names if isinstance(names, list) else [], 1):
        p = _name_problem(rec)
        if p:
            return f"boundary name {n} {p}"
    return None


def _geometry_from_spec(g, dim, face_names=True, swept_layers=0, hooks=None):
    if isinstance(g.get("features"), list) and len(g["features"]) > MAX_FEATURES:
        raise ValueError(_too_many(len(g["features"])))
    problem = unreadable_entry(g)
    if problem:
        raise ValueError(problem)
    if hooks is None:
        # a script Gmsh is known to spin or fail on is not run again
        stopped = _stopped_feature(g, dim)
        if stopped is not None:
            raise stopped
    if hooks is None and needs_kernel(g):
        sm = _session_module()
        if sm is not None and sm.available():
            s = sm.session()
            with s.build_lock:
                s.clear()
                hooks = _kernel_hooks(s, g)
                # the design as given (the build writes its parameters' values in)
                asked = {"features": copy.deepcopy(g.get("features")),
                         "parameters": copy.deepcopy(g.get("parameters")),
                         "extrude": copy.deepcopy(g.get("extrude"))}
                try:
                    return geometry_from_spec(g, dim, face_names=face_names,
                                              swept_layers=swept_layers, hooks=hooks)
                except FeatureError as e:
                    # a feature that ended the engine is not run again
                    from .cad.kernel import remember_stop
                    remember_stop(asked, e, dim)
                    raise
                finally:
                    # the session has read the imported files: their folder goes
                    close = getattr(hooks, "close", None)
                    if close is not None:
                        close()
    hooks = hooks if hooks is not None else BuildHooks()
    _apply_parameters(g)
    active = active_features(g)
    stored = g.get("features")
    nd = 2 if extruded(g, dim) else dim
    g = dict(g)
    orig = [i for i, _ in active]
    g["features"] = []
    for i, f in active:
        try:
            g["features"].append(expand_naca(f, nd) if f.get("kind") == "naca" else f)
        except MemoryError as e:
            raise FeatureMemoryError(i, str(e)) from e
        except ValueError as e:
            raise FeatureError(i, str(e)) from e
    plan = None
    if swept_layers:
        plan = sweep_plan(g, dim)
        if plan is None:
            raise ValueError("a swept mesh needs a part made by one extrusion (less holes right "
                             "through it)")
    feats = g.get("features", [])
    try:
        resolve_references(g)
    except _NotBefore as e:
        raise FeatureError(orig[e.position], str(e)) from e
    except ValueError as e:
        raise FeatureError(_culprit(feats, orig, str(e)), str(e)) from e
    if not any(f.get("op", "add") in ("add", "new") and f.get("kind") not in NON_SOLID
               and f.get("kind") != "hole" for f in feats):
        raise ValueError("add at least one shape with the operation 'add'")
    ext = extruded(g, dim)
    pdim = 2 if ext else dim
    allowed = KINDS_2D if pdim == 2 else KINDS_3D
    for j, f in enumerate(feats):
        try:
            _check_feature(f, allowed, ext, dim)
        except ValueError as e:
            raise FeatureError(orig[j], str(e)) from e
    stl = [f for f in feats if f.get("kind") == "stl"]
    if stl and len(feats) >= 2:
        raise ValueError("an STL surface must be the only item in the geometry (use STEP to "
                         "combine parts)")
    solid = [(j, f) for j, f in enumerate(feats) if f.get("kind") not in REF_KINDS]
    if solid and (solid[0][1].get("kind") in COPY_KINDS + MODIFY_KINDS + BODY_KINDS
                  or solid[0][1].get("kind") == "hole"):
        raise FeatureError(orig[solid[0][0]], "the first feature must make material (a shape, a "
                           "sketch feature or an imported part)")
    try:
        lo_all, hi_all = body_bbox(g, dim)
    except MemoryError as e:
        raise FeatureMemoryError(_culprit(feats, orig, str(e)), str(e)) from e
    except ValueError as e:
        # a pattern of a suppressed feature: its source is there, only left out
        left_out = _left_out_source(stored, feats, orig, e) if isinstance(e, _NotEarlier) \
            else None
        raise left_out or FeatureError(_culprit(feats, orig, str(e)), str(e)) from e
    depth = _num(g.get("extrude") or {}, "depth") if ext else 0.0
    ext_size = hi_all[:dim] - lo_all[:dim]
    size = float(np.max(ext_size))
    if not size > 0:
        raise ValueError("the geometry has zero size")
    through = float(2 * np.linalg.norm(hi_all - lo_all)
                    + np.max(np.abs(np.concatenate([lo_all, hi_all]))))
    geo = Geometry(dim, tolerance=min(1e-6, size * 1e-5),
                   select_tolerance=selection_tolerance(size))
    geo.size_hint = size
    geo.through = through
    if FEATURE_CPU_S is not None:
        # as the CAD engine lets each feature compute, and one more for the rest
        geo.shape_cpu = FEATURE_CPU_S * (len(feats) + 1)
    # the box and the features it was worked out from, for callers that need it again
    geo.body_box = (lo_all, hi_all, list(feats))
    b = _Build(g, dim, geo, hooks, feats, orig, plan, swept_layers, ext, pdim, size, through,
               depth)
    shape = b.loop()
    names = b.close(shape, face_names, stl, lo_all, hi_all)
    return geo, names


def _open_imported(path, f, limit=None):
    """The part file ``path`` of the import feature ``f`` open as :func:`open_part` opens
    it, or the sentence of one that cannot be opened: gone (a link to it included, whose
    file went), or not to be opened (a loop of links, no right to read it); the system's
    error named neither the file's role nor what to do."""
    try:
        return open_part(path, limit)
    except FileNotFoundError:
        if _cache_named(os.path.realpath(path)):
            # the user never chose that file: the geometry file it came from is what to open
            raise FileNotFoundError(
                f"the part file '{_shown(path, 400)}' of '{_label(f)}', unpacked from a "
                "geometry file into the cache folder, is no longer there (the cache folder "
                "emptied?): open that geometry file again, or import the part again") from None
        raise FileNotFoundError(
            f"the part file '{_shown(path, 400)}' of '{_label(f)}' is not there "
            "(moved, renamed or deleted since it was imported): put it back, or import "
            "the part again") from None
    except OSError as e:
        if type(e) not in (PermissionError, OSError) or not e.strerror:
            raise       # a folder or a device in its place, too large: said so already
        raise type(e)(
            f"the part file '{_shown(path, 400)}' of '{_label(f)}' cannot be opened "
            f"({e.strerror[:1].lower() + e.strerror[1:]}): make it a file you may read, or "
            "import the part again") from None


class _Build:
    """The working values of one build and the operations that share them."""

    def __init__(self, g, dim, geo, hooks, feats, orig, plan, swept_layers, ext, pdim, size,
                 through, depth):
        self.g, self.dim, self.geo, self.hooks = g, dim, geo, hooks
        self.feats, self.orig, self.plan, self.swept_layers = feats, orig, plan, swept_layers
        self.ext, self.pdim, self.size, self.through, self.depth = ext, pdim, size, through, depth
        self.bodies = {}
        self.state = {"current": None}
        self.copy_names = []

    # -- solids
    def make(self, f):
        geo, q, kind = self.geo, f["params"], f["kind"]
        if kind in ("stl", "cad") and isinstance(q.get("file"), str):
            with _open_imported(q["file"], f):
                pass
        if kind == "stl":
            a = _import_args(q)
            factor = UNITS.get("m" if a["units"] == "auto" else a["units"], 1.0)
            return geo.import_stl(q["file"], scale=a["scale"] * factor, angle=a["angle"],
                                  remesh=a["remesh"], opener=open_part)
        if kind == "cad":
            a = _import_args(q)
            # the faces the repair drops were probed at the import, and are again when
            # the file is saved anew (below)
            s = geo._import_cad(q["file"], a["units"], a["heal"], a["scale"], open_part,
                                probe=False)
            try:
                # the solids the file now holds: a body added since the import is fused
                q = _measured(q, self.pdim)
            except _Unchanged:
                pass
            if int(q.get("volumes", 1)) > 1:
                geo.conformal()
            return s
        if kind == "extrude":
            lo, hi = _extrude_span(q, self.through)
            n = sketch.normal(q["sketch"])
            if _num(q, "draft") != 0:
                return _draft_extrude(geo, q, lo, hi)
            s = sketch.profile(geo, q["sketch"])
            if lo != 0:
                geo.translate(s, list(n * lo))
            return geo.extrude(s, list(n * (hi - lo)))
        if kind == "sweep":
            s = sketch.profile(geo, q["sketch"])
            path = sketch.from_legacy(q["path"])
            c = sketch.paths(path) or sketch.contours(path)
            if len(c) != 1:
                raise ValueError(f"sweep '{f.get('name')}': the path must be one contour (open or "
                                 "closed)")
            _sweep_folds(q["sketch"], path, c[0]["segs"], f.get("name"))
            return geo.sweep(s, sketch.wire_from_segments(geo, path, c[0]["segs"]))
        if kind == "loft":
            wires = [sketch.wire_from_segments(geo, sec, segs)
                     for sec, segs in _loft_sections(q["sections"])]
            return geo.loft(wires, ruled=bool(q.get("ruled")), what=f"loft '{f.get('name')}'")
        if kind == "rib":
            sk = sketch.from_legacy(q["sketch"])
            c = sketch.paths(sk)
            if len(c) != 1:
                raise ValueError(f"rib '{f.get('name')}': draw one open line or chain of lines "
                                 "and arcs")
            t, d = _num(q, "thickness"), _num(q, "depth")
            if not (t > 0 and d > 0):
                raise ValueError(f"rib '{f.get('name')}': the thickness and the depth must be "
                                 "greater than zero")
            band = sketch.thicken(c[0]["segs"], t, q.get("side", "both"))
            s = sketch.surface_from_segments(geo, sk, band)
            n = sketch.normal(sk) * (-1.0 if q.get("reverse") else 1.0)
            return geo.extrude(s, list(n * d))
        if kind == "hole":
            return _hole_tool(geo, q, self.through, self.size * 0.001)
        if kind == "revolve":
            s = sketch.profile(geo, q["sketch"])
            _, _, p, d = revolve_axis(q)
            return geo.revolve(s, list(p), list(d), math.radians(float(q.get("angle", 360.0))))
        if kind == "coil":
            return _coil(geo, q)
        if self.pdim == 2:
            return _add_2d(geo, kind, q)
        return _add_3d(geo, kind, q)

    # -- bodies
    def new_body(self, f, s):
        q = f.get("params") or {}
        base = str(q.get("body_name") or "").strip() or f"Body {len(self.bodies) + 1}"
        name, k = base, 2
        while name in self.bodies:
            name = f"{base} ({k})"
            k += 1
        self.bodies[name] = s
        self.state["current"] = name
        return name

    def target(self, f):
        q = f.get("params") or {}
        b = q.get("body") or self.state["current"]
        if b not in self.bodies:
            raise ValueError(f"'{f.get('name')}': there is no body called '{b}'")
        return b

    def combine(self, shape, s, op, name, body, changes=None, copies=False):
        """``shape`` (the body ``body``) joined with, cut by or intersected with ``s``;
        ``changes``: the sentence the script stops with where the union adds nothing or
        the cut removes nothing; ``copies``: ``s`` holds copies of a feature (a union
        measured against the body and the copies, see :func:`_union`)."""
        before = _measure(self.geo, shape) if changes or op == "add" else None
        if op == "add":
            out, after = _union(self.geo, shape, s, name, body, before, exact=copies)
            if changes:
                _changed(self.geo, before, out, op, changes, after)
            return out
        if op == "cut":
            out = self.geo.cut(shape, s)
            _left_something(self.geo, out, f"'{name}' removes the whole of '{body}'; make the "
                            "cut smaller or move it so that some of the body is left")
            if changes:
                _changed(self.geo, before, out, op, changes)
        elif op == "intersect":
            out = self.geo.intersect(shape, s)
            _left_something(self.geo, out, f"'{name}' does not overlap '{body}', so nothing of "
                            "the body is left; move the shape so that the two overlap")
        else:
            raise ValueError(f"unknown operation '{op}'")
        return out

    def apply(self, f, s, op, name, changes=None, copies=False):
        """Add ``s`` to the target body of ``f`` with ``op``; ``changes``: a function of the
        body's name giving the sentence for a union or cut that changes nothing;
        ``copies``: see :meth:`combine`."""
        if not self.bodies or op == "new":
            if op not in ("add", "new"):
                raise ValueError(f"the first shape ('{name}') must use the operation 'add'")
            self.new_body(f, s)
            return
        b = self.target(f)
        why = changes(b) if changes and op in ("add", "cut") else None
        self.bodies[b] = self.combine(self.bodies[b], s, op, name, b, why, copies)
        self.state["current"] = b

    def transform(self, s, t):
        kind, value = t
        if kind == "translate":
            return self.geo.translate(s, value)
        if kind == "rotate":
            return self.geo.rotate(s, value[0], value[1], value[2])
        return self.geo.mirror(s, value)

    def _shell(self, index, f, b, body, tags, picks, name):
        """Write shell ``f`` of body ``b`` and run it (``after``): where the hooks run
        the script as it goes and OpenCASCADE's offset fails, the next of the ways
        of :data:`Geometry.SHELL_TRIES` is written in its place, the open faces
        then given by their boxes now; where every way fails, the first one's words
        stand."""
        geo, q = self.geo, f["params"]
        mark, checks = len(geo._lines), len(geo._checks)
        first = None
        tries = len(geo.SHELL_TRIES)
        for attempt in range(tries):
            items = picks
            if geo.SHELL_TRIES[attempt][0] and tags:
                items = []
                for t in tags:
                    info = self.hooks.face(t) or {}
                    box = [float(x) for x in info.get("box") or ()]
                    if len(box) != 6:
                        raise ValueError(f"shell '{name}': a face to leave open has no box")
                    grow = 1e-5 * self.size
                    items.append([x - grow for x in box[:3]] + [x + grow for x in box[3:]])
            self.bodies[b] = geo.shell(body, items, _num(q, "thickness"),
                                       bool(q.get("outward")), what=f"shell '{name}'",
                                       attempt=attempt)
            self.state["current"] = b
            try:
                self.hooks.after(index, f, geo, self.bodies)
                return
            except RuntimeError as e:
                # a later way that fails too (its open faces not found by their boxes,
                # say) leaves the first one's words
                first = first if attempt else e
                failed = getattr(geo, "shell_failed", None) or ()
                if not attempt and not any(m in str(e) for m in failed):
                    raise
                if attempt + 1 == tries or not self.hooks.take_back(geo, mark):
                    raise first from None
                del geo._lines[mark:]
                del geo._checks[checks:]

    def _pick(self, entry):
        """The box a stored pick selects in: a window's pick as stored (the entity's own box
        grown already); a bare box (a script's, "edges lying wholly inside box") grown by a
        plane's slab, as a box name is, so that the edge or face it was drawn to lies inside
        it (Gmsh's boxes of entities are larger than the entities)."""
        box = pick_box(entry)
        if isinstance(entry, dict):
            return box
        return grown_box(box, self.geo.sel_tol)

    def owner_of(self, f, what, tags):
        if tags:
            var = self.hooks.owner(what, tags)
            for name, s in self.bodies.items():
                if s.var == var:
                    return name
        return self.target(f)

    # -- the loop
    def feature(self, i, f):
        k = f["kind"]
        name = f.get("name") or k
        geo, index = self.geo, self.orig[i]
        if k in MODIFY_KINDS or k in FACE_KINDS:
            q = f["params"]
            what, entries = _stored_picks(f)
            if not entries and k != "shell":
                raise ValueError(f"{k} '{name}': pick at least one {what[:-1]}")
            tags = self.hooks.picks(index, f, what, entries) if entries else []
            picks = tags if tags is not None else [self._pick(e) for e in entries]
            b = self.owner_of(f, what, tags)
            body = self.bodies[b]
            if k == "shell":
                self._shell(index, f, b, body, tags, picks, name)
                return
            elif k == "fillet":
                body = geo.fillet(body, picks, _num(q, "radius"), what=f"fillet '{name}'")
            elif k == "chamfer":
                body = geo.chamfer(body, picks, _num(q, "distance"), what=f"chamfer '{name}'")
            elif k == "draft":
                body = _draft_faces(geo, self.hooks, f, body, tags, self.size)
            else:
                body = _thread(geo, self.hooks, f, body, tags, self.size)
            self.bodies[b] = body
            self.state["current"] = b
        elif k in COPY_KINDS:
            src = _source(self.feats, f, i)
            ts = _transforms(f, self.dim)
            if src is None:
                b = self.target(f)
                body = self.bodies[b]
                before = _measure(geo, body)
                self.bodies[b] = _union(geo, body, geo.mirror(body, ts[0][1], copy=True), name,
                                        b, before)[0]
            else:
                # a hole cuts whatever its record's operation says, and so do its copies
                op = "cut" if src.get("kind") == "hole" else src.get("op", "add")
                op = "add" if op == "new" else op
                b0 = None
                if op == "cut":
                    b0 = (_extrude_bbox(src["params"], self.through) if src["kind"] == "extrude"
                          else feature_bbox(src, self.pdim))
                v = dict(f)
                v["params"] = dict(f.get("params") or {})
                v["params"]["body"] = ((src.get("params") or {}).get("body")
                                       or (f.get("params") or {}).get("body"))
                copies = [self.transform(self.make(src), t) for t in ts]
                if op in ("add", "cut") and len(copies) > 1 and self.bodies:
                    # all copies in one boolean: the same solid, a fraction of the work
                    var = geo._var()
                    geo._lines.append(var + "[] = {" + ", ".join(c.var + "[]" for c in copies)
                                      + "};")
                    copies = [Shape(var, copies[0].dim)]
                why = None if k == "mirror" else functools.partial(
                    _idle_copies, name, src.get("name") or src.get("kind"), op)
                for c in copies:
                    self.apply(v, c, op, name, why, copies=True)
                for j, t in enumerate(ts):
                    if b0 is not None:
                        P = _apply_transform_points(_box_corners(b0[0], b0[1]), t)
                        nm = safe_name(name) if len(ts) < 2 else f"{safe_name(name)}_{j + 1}"
                        self.copy_names.append((nm, P.min(axis=0), P.max(axis=0)))
        elif k == "combine":
            _combine_bodies(geo, f, self.bodies, self.state)
        elif k == "move":
            _move_body(geo, f, self.bodies, self.state)
        elif k == "split":
            _split_body(geo, f, self.bodies, self.state, self.feats, i, self.size)
        elif k in REF_KINDS:
            pass
        elif self.plan is not None:
            if not self.bodies:
                self.new_body(f, _swept_part(geo, self.plan[0], self.plan[1], self.swept_layers))
        else:
            op = "cut" if k == "hole" else f.get("op", "add")
            what = "hole" if k == "hole" else "cut"
            self.apply(f, self.make(f), op, name, None if op != "cut" else lambda b: (
                f"'{name}' cuts nothing from '{b}': the {what} does not reach the body, so "
                "the part is built without it; move it onto the body, or remove it"))
        self.hooks.after(index, f, geo, self.bodies)

    def loop(self):
        for i, f in enumerate(self.feats):
            # Gmsh's errors on a line of the feature name the feature (Geometry.explain)
            self.geo.part(f.get("name") or f.get("kind"))
            try:
                self.feature(i, f)
            except FeatureError:
                raise
            except MemoryError as e:
                from .hostreport import NOT_ENOUGH_MEMORY
                raise FeatureMemoryError(self.orig[i], str(e) or NOT_ENOUGH_MEMORY) from e
            except (ValueError, RuntimeError, KeyError, TypeError, ZeroDivisionError) as e:
                raise FeatureError(self.orig[i], _feature_message(f, e)) from e
        if not self.bodies:
            raise ValueError("add at least one shape with the operation 'add'")
        geo = self.geo
        geo.part(None)
        if len(self.bodies) == 1:
            shape = next(iter(self.bodies.values()))
        else:
            v = geo._var()
            geo._lines.append(v + "[] = {" + ", ".join(s.var + "[]" for s in self.bodies.values())
                              + "};")
            shape = Shape(v, self.pdim)
            geo.conformal()
        geo.bodies = {n: s.var for n, s in self.bodies.items()}
        if self.ext:
            layers = _extrude_layers(self.g)
            shape = geo.extrude(shape, [0.0, 0.0, self.depth], layers=layers if layers > 0 else None)
        return shape

    # -- tunnel and names
    def close(self, shape, face_names, stl, lo_all, hi_all):
        g, dim, geo = self.g, self.dim, self.geo
        names = []
        ts = didari.settings(g)
        if ts.get("on"):
            if stl:
                raise ValueError("QorDidari cannot enclose an STL surface; import the body as "
                                 "STEP instead")
            if self.ext and _extrude_layers(g) > 0:
                raise ValueError("QorDidari needs a free mesh: set the element layers of the "
                                 "extrusion to 0")
            moves = [f for f in self.feats if f.get("kind") == "move"]
            if moves:
                # the tunnel and its "body" boundary stand where the features made the body:
                # a moved body gave Gmsh's "boundary 'body' selects nothing"
                raise ValueError(f"QorDidari puts the tunnel around the body where its shapes "
                                 f"made it, and '{moves[0].get('name')}' moves the body from "
                                 "there: move its shapes instead, or switch the tunnel off")
            try:
                ta, tb, tL = didari.box(lo_all, hi_all, ts, dim)
            except (TypeError, KeyError, ValueError) as e:
                # a hand-edited distance of another kind, or a text that is no number
                if isinstance(e, ValueError) and not _not_a_number(e):
                    raise
                raise ValueError("QorDidari: the upstream, downstream and side distances must "
                                 "be numbers greater than zero") from None
            if dim == 3:
                enc = geo.box(*ta, *(np.asarray(tb) - np.asarray(ta)))
            else:
                enc = geo.rectangle(ta[0], ta[1], tb[0] - ta[0], tb[1] - ta[1])
            shape = geo.cut(enc, shape)
        entries = g.get("names") or []
        user = {safe_name(e["name"]) for e in entries}
        for e in entries:
            nm = safe_name(e["name"])
            how = e.get("how", "x")
            if how == "faces":
                if face_names:
                    geo.name_faces(nm, [int(x) for x in e["faces"]])
                    names.append(nm)
            elif how == "box":
                box = [float(x) for x in e["box"]]
                if not all(map(math.isfinite, box)):
                    # Gmsh reads nan or inf in the script as an unknown variable.
                    raise ValueError(f"the boundary name '{e['name']}' has a box that is not six "
                                     f"finite numbers ({', '.join(map(repr, box))})")
                # a face on a side of the box lies inside it: Gmsh's boxes of entities are
                # OpenCASCADE's tolerance larger than the entities, and a box drawn to a
                # face's own extent (lying flat on it, or ending at its plane) selected
                # nothing. The box takes the tolerance of a plane's slab on every side.
                geo.name_boundary(nm, box=grown_box(box, geo.sel_tol))
                names.append(nm)
            elif how in ("x", "y", "z"):
                value = float(e["value"])
                if not math.isfinite(value):
                    raise ValueError(f"the boundary name '{e['name']}' has a plane {how} = "
                                     f"{value!r}, which is not a finite number")
                geo.name_boundary(nm, **{how: value})
                names.append(nm)
            else:
                raise ValueError(f"the boundary name '{e['name']}' has an unknown way '{how}' (use "
                                 "x, y, z, box or faces)")
        axes = "xyz"
        if ts.get("on"):
            # beyond Gmsh's boxes of the body's faces, which exceed them by OpenCASCADE's
            # confusion distance on a body of any size
            pad = max(1e-3 * tL, 2 * _OCC_CONFUSION)
            blo, bhi = np.asarray(lo_all) - pad, np.asarray(hi_all) + pad
            if dim == 2:
                blo[2], bhi[2] = -1.0, 1.0
            geo.name_boundary("body", box=[*blo, *bhi])
            geo.name_boundary("inlet", x=ta[0])
            geo.name_boundary("outlet", x=tb[0])
            up = dim - 1
            walls = []
            for k in range(1, dim):
                if not (ts.get("floor") and k == up):
                    walls.append((k, ta[k]))
                walls.append((k, tb[k]))
            for i, (k, val) in enumerate(walls):
                geo.name_boundary("sides", add=i > 0, **{axes[k]: val})
            if ts.get("floor"):
                geo.name_boundary("floor", **{axes[up]: ta[up]})
            for nm in didari.name_list(ts):
                if nm not in names:
                    names.append(nm)
        elif g.get("auto_names", True):
            lo, hi = lo_all, hi_all
            if dim == 2:
                planes = [("left", 0, lo[0]), ("right", 0, hi[0]), ("bottom", 1, lo[1]),
                          ("top", 1, hi[1])]
            elif z_up(g):
                planes = [("left", 0, lo[0]), ("right", 0, hi[0]), ("front", 1, lo[1]),
                          ("back", 1, hi[1]), ("bottom", 2, lo[2]), ("top", 2, hi[2])]
            else:
                planes = [("left", 0, lo[0]), ("right", 0, hi[0]), ("bottom", 1, lo[1]),
                          ("top", 1, hi[1]), ("back", 2, lo[2]), ("front", 2, hi[2])]
            for nm, k, val in planes:
                if nm not in user:
                    geo.name_boundary(nm, required=False, **{axes[k]: float(val)})
                    names.append(nm)
            tol = 1e-6 * self.size
            cuts = []
            for f in self.feats:
                kind = f.get("kind")
                if kind in NON_SOLID or not (f.get("op") == "cut" or kind == "hole"):
                    continue
                q = f.get("params") or {}
                if kind == "extrude":
                    clo, chi = _extrude_bbox(q, self.through)
                elif kind == "hole":
                    clo, chi = _hole_bbox(q, self.through)
                else:
                    clo, chi = feature_bbox(f, self.pdim)
                cuts.append((safe_name(f.get("name") or kind), clo, chi))
            # beyond Gmsh's boxes of the faces, as for a body in a tunnel
            margin = max(1e-3 * self.size, 2 * _OCC_CONFUSION)
            for nm, clo, chi in cuts + self.copy_names:
                # a feature named like a set the mesh makes itself gives no name
                if nm in user or nm in names or is_generated_name(nm):
                    continue
                clo = np.maximum(clo, np.asarray(lo_all) - margin)
                chi = np.minimum(chi, np.asarray(hi_all) + margin)
                pad = margin + tol
                blo, bhi = clo - pad, chi + pad
                if self.pdim == 2:
                    if dim == 2:
                        blo[2], bhi[2] = -1.0, 1.0
                    else:
                        blo[2], bhi[2] = -pad, self.depth + pad
                geo.name_boundary(nm, box=[float(x) for x in (*blo, *bhi)], required=False)
                names.append(nm)
        return names
