"""NACA 4- and 5-digit aerofoil sections.

Definitions (x and y as fractions of the chord c, 0 <= x <= 1):

Half thickness, with the closing coefficient -0.1036 so that y_t(1) = 0
(the classic -0.1015 leaves the trailing edge open by 0.25 % of t)::

    y_t = 5 t (0.2969 sqrt(x) - 0.1260 x - 0.3516 x^2 + 0.2843 x^3 - 0.1036 x^4)

4-digit mean line, maximum camber m at the position p (NACA mpTT, m = first
digit / 100, p = second digit / 10, t = TT / 100)::

    x <  p:  y_c = m / p^2 (2 p x - x^2),              y_c' = 2 m / p^2 (p - x)
    x >= p:  y_c = m / (1 - p)^2 (1 - 2p + 2p x - x^2), y_c' = 2 m / (1 - p)^2 (p - x)

and y_c = 0 for a symmetric section (m = p = 0).

5-digit mean lines (NACA LLLTT, non-reflexed, LLL = 210 ... 250) from the
constants r and k1 of ``_FIVE``::

    x <  r:  y_c = k1 / 6 (x^3 - 3 r x^2 + r^2 (3 - r) x)
    x >= r:  y_c = k1 r^3 / 6 (1 - x)

The thickness is laid square to the mean line: with theta = atan(y_c'), the
upper surface is (x - y_t sin theta, y_c + y_t cos theta) and the lower one
(x + y_t sin theta, y_c - y_t cos theta).  Stations are cosine spaced,
x_i = (1 - cos beta_i) / 2 with beta evenly spaced over [0, pi], so they crowd
at the nose and the trailing edge.

The outline starts with the chord along +x from the leading edge at (0, 0) and
is then turned nose up by the angle of attack about the quarter-chord point
(c/4, 0).  In a tunnel flowing along +x the lift of the section therefore
points along +y in 2D; in 3D the section lies in the x-z plane, the wing spans
y and the lift points along +z.

Thin-aerofoil theory gives the lift coefficient Cl = 2 pi (alpha - alpha0),
with the zero-lift angle alpha0 = -(1/pi) int_0^pi y_c'(x) (cos theta - 1)
dtheta, x = (1 - cos theta) / 2.
"""

import math

import numpy as np

__all__ = ["parse", "coordinates", "thin_airfoil_cl", "feature"]

# First three digits of a 5-digit designation -> mean-line constants (r, k1).
_FIVE = {
    "210": (0.058, 361.4),
    "220": (0.126, 51.64),
    "230": (0.2025, 15.957),
    "240": (0.29, 6.643),
    "250": (0.391, 3.23),
}

_DIGITS = frozenset("0123456789")


def _clean(code):
    text = str(code).strip().upper()
    return text.replace("NACA", "").replace(" ", "").replace("-", "")


def _all_digits(text):
    return all(ch in _DIGITS for ch in text)


def parse(code):
    """What a NACA designation means: thickness and mean line.

    ``code`` is read through its text form, so the number 2412 and the texts
    "NACA 2412", "naca-2412" and " 24 12 " all mean the same section.  Returns
    a mapping: for 4 digits {"series": 4, "m", "p", "t", "code"}, for 5
    digits {"series": 5, "r", "k1", "t", "code"}, where "code" is the cleaned
    designation (its digits alone).  The thickness is not checked here
    (see :func:`coordinates`).  Raises ValueError for anything else.
    """
    s = _clean(code)
    if len(s) == 4 and _all_digits(s):
        m = int(s[0]) / 100.0
        p = int(s[1]) / 10.0
        t = int(s[2:]) / 100.0
        if (m > 0) != (p > 0):
            raise ValueError(
                "NACA " + s + ": camber needs its position (and the other way round)")
        return {"series": 4, "m": m, "p": p, "t": t, "code": s}
    if len(s) == 5 and _all_digits(s):
        line = _FIVE.get(s[:3])
        if line is None:
            raise ValueError(
                "NACA " + s + ": Qorvane knows the 5-digit mean lines 210 to 250")
        r, k1 = line
        return {"series": 5, "r": r, "k1": k1, "t": int(s[3:]) / 100.0, "code": s}
    raise ValueError(
        "'" + str(code) + "' is not a NACA 4- or 5-digit designation (2412, 0012, 23012 ...)")


def _mean_line(s, x):
    """Mean line y_c at the stations x (fractions of the chord)."""
    if s["series"] == 4:
        m, p = s["m"], s["p"]
        if m == 0:
            return np.zeros_like(x)
        return np.where(x < p, m / p**2 * (2 * p * x - x**2),
                        m / (1 - p)**2 * (1 - 2 * p + 2 * p * x - x**2))
    r, k1 = s["r"], s["k1"]
    return np.where(x < r, k1 / 6 * (x**3 - 3 * r * x**2 + r**2 * (3 - r) * x),
                    k1 * r**3 / 6 * (1 - x))


def _slope(s, x):
    """Mean-line slope y_c' at the stations x."""
    if s["series"] == 4:
        m, p = s["m"], s["p"]
        if m == 0:
            return np.zeros_like(x)
        return np.where(x < p, 2 * m / p**2 * (p - x), 2 * m / (1 - p)**2 * (p - x))
    r, k1 = s["r"], s["k1"]
    return np.where(x < r, k1 / 6 * (3 * x**2 - 6 * r * x + r**2 * (3 - r)),
                    -k1 * r**3 / 6 + 0 * x)


def coordinates(code, chord=1.0, n=80, aoa=0.0):
    """Closed outline of a NACA section as an array of (x, y) rows.

    ``n`` stations along the chord give 2n - 2 points with no repeat,
    anticlockwise like the other shapes: from the trailing edge along the
    upper surface to the nose and back along the lower surface (n = 1 gives
    the nose alone, n = 0 an empty outline).  The chord lies along +x from
    (0, 0), scaled by ``chord``; the outline is then turned nose up by
    ``aoa`` degrees about the quarter-chord point (chord / 4, 0).

    Raises the ValueError of :func:`parse`, and a ValueError when the
    thickness is not strictly between 0 and 50 % of the chord.
    """
    s = parse(code)
    if not 0 < s["t"] < 0.5:
        raise ValueError(
            "NACA " + s["code"] + ": the thickness must be between 0 and 50 % of the chord")
    beta = np.linspace(0.0, math.pi, n)
    x = 0.5 * (1.0 - np.cos(beta))
    t = s["t"]
    yt = 5 * t * (0.2969 * np.sqrt(x) - 0.1260 * x - 0.3516 * x**2
                  + 0.2843 * x**3 - 0.1036 * x**4)
    yc = _mean_line(s, x)
    theta = np.arctan(_slope(s, x))
    xu, yu = x - yt * np.sin(theta), yc + yt * np.cos(theta)
    xl, yl = x + yt * np.sin(theta), yc - yt * np.cos(theta)
    upper = np.column_stack([xu, yu])[::-1]
    lower = np.column_stack([xl, yl])[1:n - 1] if n > 2 else np.empty((0, 2))
    pts = np.vstack([upper.reshape(-1, 2), lower]) * float(chord)
    a = -math.radians(aoa)
    rot = np.array([[math.cos(a), -math.sin(a)], [math.sin(a), math.cos(a)]])
    q = np.array([0.25 * float(chord), 0.0])
    return (pts - q) @ rot.T + q


def thin_airfoil_cl(code, aoa):
    """Thin-aerofoil lift coefficient Cl = 2 pi (alpha - alpha0) of a section.

    ``aoa`` is in degrees.  alpha0 is found by the trapezoidal rule over 4001
    cosine-spaced angles; the thickness plays no part.  A check for small
    angles: real sections give somewhat less (about 0.95 of the slope).
    """
    s = parse(code)
    theta = np.linspace(0.0, math.pi, 4001)
    x = 0.5 * (1.0 - np.cos(theta))
    f = _slope(s, x) * (np.cos(theta) - 1.0)
    integral = float(np.sum(0.5 * (f[:-1] + f[1:]) * np.diff(theta)))
    alpha0 = -integral / math.pi
    return float(2 * math.pi * (aoa * math.pi / 180 - alpha0))


#: Memory one station of the outline takes while the feature is made (its two points,
#: their text and the arrays: about 480 bytes measured in 2D; the kernel's come on top).
_STATION_BYTES = 480


def _points(f):
    """The number of stations of a "naca" feature (params "points", 80 when absent): a
    value that is not a finite number is refused with the sentence of a value that is not
    a number, a count whose outline would not fit in the memory free with MemoryError."""
    from . import geostore

    v = f["params"].get("points") or 80
    x = float(v)
    if not math.isfinite(x):
        raise geostore._missing(f, ValueError(f"points {v!r}"))
    n = int(x)
    geostore._check_room(f, "NACA section", n, _STATION_BYTES, ("points", "fewer points"))
    return n


def feature(f, dim):
    """The feature a "naca" shape is made of: a "polygon" through the section outline in
    2D, an "extrude" of a closed sketch of it on the x-z plane (a straight wing spanning
    y, centred on "y") in 3D. The feature f itself is not changed."""
    q = f["params"]
    code = str(q.get("code", "0012"))
    chord = float(q["chord"]) if "chord" in q else 1.0
    n = _points(f)
    aoa = float(q.get("aoa") or 0.0)
    x0, y0 = float(q.get("x") or 0.0), float(q.get("y") or 0.0)
    outline = coordinates(code, chord, n, aoa)
    out = dict(f)
    if dim == 2:
        out["kind"] = "polygon"
        out["params"] = {"points": "; ".join(f"{x0 + u!r} {y0 + v!r}"
                                             for u, v in outline.tolist())}
        return out
    from . import sketch
    span = float(q.get("span") or 1.0)
    z0 = float(q.get("z") or 0.0)
    sk = sketch.new("XZ", y0 - span / 2)
    sketch.polyline(sk, [(x0 + u, z0 + v) for u, v in outline.tolist()], closed=True)
    out["kind"] = "extrude"
    out["params"] = {"sketch": sk, "depth": span, "mode": "blind", "reverse": False}
    return out
