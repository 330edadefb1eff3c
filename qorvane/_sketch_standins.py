"""Stand-ins for the script builder's ``Geometry.rotate`` and ``Geometry.translate``,
used by :func:`qorvane.sketch.place_on_plane` only while :class:`qorvane.geometry.Geometry`
has no such methods.

They write the moving forms (copy false) of the two statements into the builder's
script and return the shape itself; the copying forms are not needed here.
"""

__all__ = ["rotate", "translate"]


def rotate(self, s, point, axis, angle, copy=False):
    """Rotate the shape's entities in place about the axis through point (right-hand sense)."""
    if copy:
        raise NotImplementedError("copying rotation needs the script builder's own rotate")
    self._no_stl()
    kind = self._kind(s.dim)
    self._lines.append(f"Rotate {{{{{self._f(*axis)}}}, {{{self._f(*point)}}}, "
                       f"{self._f(angle)}}} {{ {kind}{{{s.var}[]}}; }}")
    return s


def translate(self, s, vector, copy=False):
    """Translate the shape's entities in place by vector."""
    if copy:
        raise NotImplementedError("copying translation needs the script builder's own translate")
    self._no_stl()
    kind = self._kind(s.dim)
    self._lines.append(f"Translate {{{self._f(*vector)}}} {{ {kind}{{{s.var}[]}}; }}")
    return s
