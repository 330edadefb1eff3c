"""Orientation of the 3D view, shared by the plotting view, the OpenGL view and
the orientation cube.

The orientation is two unit vectors in model space: ``w`` from the model
towards the eye and ``up``, the screen's upward direction, square to ``w``;
``right`` = unit(``up`` x ``w``) completes the right-handed frame
(right x up = w). Zoom and pan are not part of it. Because the state is a
pair of vectors the view turns in any direction, over the top and upside
down, and rolls about the line of sight; no angle is clamped.

Angles at the interface are Matplotlib's elevation, azimuth and roll in
degrees (``Axes3D.view_init``): ``w`` = (cos e cos a, cos e sin a, sin e);
with no roll, screen-right = unit(V x w) and screen-up = w x right, V the
vertical (0, 0, 1), or (0, 0, -1) beyond |e| > 90; a roll r turns screen-up
by -r about ``w``. Pointer input is in pixels with y upwards at
``DEG_PER_PIXEL`` degrees per pixel; the model follows the pointer.

>>> c = Camera()
>>> [round(float(x), 6) for x in c.w]
[0.453154, -0.784886, 0.422618]
>>> tuple(round(x) for x in c.angles())
(25, -60, 0)
"""

import math

import numpy as np

__all__ = ["Camera", "rotate"]


def _unit(v):
    """``v`` as a float64 array divided by its length (unchanged when the
    length is not above 0)."""
    v = np.asarray(v, dtype=np.float64)
    n = float(np.linalg.norm(v))
    if n > 0:
        return v / n
    return v


def rotate(v, axis, angle):
    """v turned by `angle` radians about the unit vector `axis` (right-hand rule).

    ``axis`` need not be of unit length; a zero axis gives v cos(angle)."""
    v = np.asarray(v, dtype=np.float64)
    k = _unit(axis)
    c = math.cos(angle)
    s = math.sin(angle)
    return v * c + np.cross(k, v) * s + k * float(np.dot(k, v)) * (1.0 - c)


def _unrolled(w, elev):
    """Matplotlib's screen-right and screen-up vectors for eye direction w before roll."""
    w = np.asarray(w, dtype=np.float64)
    vert = np.array([0.0, 0.0, -1.0]) if abs(elev) > 90 else np.array([0.0, 0.0, 1.0])
    right0 = np.cross(vert, w)
    if np.linalg.norm(right0) < 1e-12:
        right0 = np.array([0.0, 1.0, 0.0])
    right0 = _unit(right0)
    return right0, np.cross(w, right0)


class Camera:
    """Orientation of the 3D view (zoom and pan are kept by the axes limits).

    ``w`` (towards the eye) and ``up`` (screen-up) are unit float64 arrays,
    square to each other; other modules may assign both (a unit ``w`` and a
    unit ``up`` square to it), the camera does not check them. Every
    operation of the camera keeps them so. Used on the Tk main thread only.
    """

    DEG_PER_PIXEL = 0.4

    def __init__(self, elev=25.0, azim=-60.0, roll=0.0):
        self.set_view(elev, azim, roll)

    def set_view(self, elev, azim, roll=0.0):
        """Set ``w`` and ``up`` from an elevation, an azimuth and a roll in
        degrees, none of them limited (an elevation beyond 90 carries the eye
        over the pole and the picture turns upside down)."""
        e = math.radians(elev)
        a = math.radians(azim)
        self.w = _unit((math.cos(e) * math.cos(a), math.cos(e) * math.sin(a), math.sin(e)))
        _right0, up0 = _unrolled(self.w, elev)
        self.up = _unit(rotate(up0, self.w, -math.radians(roll)))

    @property
    def right(self):
        """Screen-right: unit(up x w), computed on each read."""
        return _unit(np.cross(self.up, self.w))

    def orbit(self, dx, dy, turntable=True):
        """Turn the model with a drag of (dx, dy) pixels (y upwards): it follows the pointer.

        The turntable is the default: a drag across turns the model about the
        vertical axis (z), the other way round once the picture is upside
        down, and a drag up or down tilts it towards or away from the viewer,
        without limit. Otherwise (``turntable`` false) a drag across turns it
        about the screen's upright, like a trackball.
        """
        k = math.radians(self.DEG_PER_PIXEL)
        if dx:
            if turntable:
                z = np.array([0.0, 0.0, 1.0])
                sign = 1.0 if float(np.dot(self.up, z)) >= 0 else -1.0
                a = -dx * k * sign
                self.w = _unit(rotate(self.w, z, a))
                self.up = _unit(rotate(self.up, z, a))
            else:
                self.w = _unit(rotate(self.w, self.up, -dx * k))
        if dy:
            r = self.right
            self.w = _unit(rotate(self.w, r, dy * k))
            self.up = _unit(rotate(self.up, r, dy * k))
        self._square()

    def trackball(self, x0, y0, x1, y1, radius):
        """Turn freely, like a ball under the hand, for a pointer move from (x0, y0) to (x1, y1):

        the positions are pixels from the middle of the view with y upwards.
        Within three quarters of ``radius`` (at least 1 pixel) the model turns
        about the screen axis square to the move, by ``DEG_PER_PIXEL`` per
        pixel moved; from 1.1 ``radius`` outwards a move round the middle only
        rolls the view by the angle the pointer went round; in between the
        turn fades out and the roll fades in smoothly.
        """
        R = max(float(radius), 1.0)
        d0 = math.hypot(x0, y0)
        t = min(1.0, max(0.0, (d0 / R - 0.75) / 0.35))
        t = t * t * (3.0 - 2.0 * t)
        dx = (x1 - x0) * (1.0 - t)
        dy = (y1 - y0) * (1.0 - t)
        n = math.hypot(dx, dy)
        if n > 0:
            angle = n * math.radians(self.DEG_PER_PIXEL)
            k = (-dy / n) * self.right + (dx / n) * self.up
            self.w = _unit(rotate(self.w, k, -angle))
            self.up = _unit(rotate(self.up, k, -angle))
        if t > 0 and d0 > 1e-9 and math.hypot(x1, y1) > 1e-9:
            turn = math.atan2(x0 * y1 - y0 * x1, x0 * x1 + y0 * y1)
            self.roll(math.degrees(turn) * t)
        self._square()

    def roll(self, degrees):
        """Turn the view about the line of sight (positive: the model turns anticlockwise)."""
        self.up = _unit(rotate(self.up, self.w, -math.radians(degrees)))

    def _square(self):
        # Put up back square to w after the rounding of the turns.
        self.up = _unit(self.up - self.w * float(np.dot(self.up, self.w)))

    def angles(self):
        """(elevation, azimuth, roll) in degrees for Axes3D.view_init."""
        w = np.array(self.w, dtype=np.float64)
        if abs(w[2]) > 0.999999999:
            w = _unit(w + np.array([1e-6, 1e-6, 0.0]))
        elev = math.degrees(math.asin(min(1.0, max(-1.0, float(w[2])))))
        azim = math.degrees(math.atan2(float(w[1]), float(w[0])))
        right0, up0 = _unrolled(w, elev)
        phi = math.atan2(-float(np.dot(self.up, right0)), float(np.dot(self.up, up0)))
        return (elev, azim, -math.degrees(phi))

    def screen(self, p):
        """Screen-plane coordinates (right, up) of a model-space vector, for the axis triad."""
        p = np.asarray(p, dtype=np.float64)
        return (float(np.dot(p, self.right)), float(np.dot(p, self.up)))
