"""Stand-ins for the script builder's ``Geometry.rotate``, ``translate``, ``fuse`` and ``cut``,
used by the sketch profiles of :mod:`qorvane.sketch` only while
:class:`qorvane.geometry.Geometry` has no such methods.

rotate and translate write the moving forms (copy false) and return the shape itself;
the copying forms are not needed here. fuse and cut delete both operands and return
the shape of a new list variable.
"""

__all__ = ["rotate", "translate", "fuse", "cut"]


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


def _boolean(self, word, a, b):
    self._no_stl()
    if a.dim != b.dim:
        raise ValueError("boolean operands must have the same dimension")
    from .geometry import Shape
    v = self._var()
    kind = self._kind(a.dim)
    self._lines.append(f"{v}[] = {word}{{ {kind}{{{a.var}[]}}; Delete; }}"
                       f"{{ {kind}{{{b.var}[]}}; Delete; }};")
    return Shape(v, a.dim)


def fuse(self, a, b):
    """Union of two shapes of one dimension; both operands are deleted."""
    return _boolean(self, "BooleanUnion", a, b)


def cut(self, a, b):
    """a with b cut away; both operands are deleted."""
    return _boolean(self, "BooleanDifference", a, b)
