"""Colour legends of the viewer: the colour map and limits of a field, its
colour bar and the note on the peak beyond the colours.

``ColourLegend`` reads the view settings (``cmap``, ``range``, ``vmin``,
``vmax``, ``reverse``, ``bands``, ``range_most``) and the fixed range of a
result animation (``Viewer.anim_clim``), all its viewer's. The number texts
and the colour bar maker that the viewer's other parts share are defined here.
"""

import math

import numpy as np

from qorvane import plot
from qorvane.gui.i18n import tr
from qorvane.gui.widgets import units


def _new_bar(fig, mappable, **options):
    """``fig.colorbar`` with its ticks labelled in one notation and no multiplier above
    the bar (which the view's title covered)."""
    return fig.colorbar(mappable, format=plot.bar_formatter(), **options)


def _g4(value):
    """Four significant digits in general notation."""
    return "%.4g" % float(value)


def most_of(values, share=98.0):
    """The colour range of most of a field: from the 1st to the 99th percentile
    of its finite values (``share`` per cent in between), made symmetric
    about zero for values of both signs; None when that is the whole range
    or no range.

    >>> most_of([0.0] * 100 + [1.0] * 99 + [100.0])
    (0.0, 1.0)
    >>> most_of([1.0, 2.0]) is None
    True
    """
    v = np.asarray(values, dtype=float).ravel()
    v = v[np.isfinite(v)]
    if len(v) < 3:
        return None
    cut = (100.0 - share) / 2.0
    # values of the field itself, never one between the peak and the rest
    lo = float(np.percentile(v, cut, method="higher"))
    hi = float(np.percentile(v, 100.0 - cut, method="lower"))
    if lo < 0 < hi:
        m = max(-lo, hi)
        lo, hi = -m, m
    full = (float(v.min()), float(v.max()))
    if not hi > lo or (lo <= full[0] and hi >= full[1]):
        return None
    return lo, hi


class ColourLegend:
    """Colour map, colour bar and peak note of the viewer ``vw``."""

    def __init__(self, vw):
        self.vw = vw

    def colour_map(self, values):
        """Colour map and limits from the view settings."""
        vw = self.vw
        import matplotlib

        name = vw.view.get("cmap", "auto")
        clim = getattr(vw, "anim_clim", None)
        if vw.view.get("range") == "manual":
            try:
                a, b = float(vw.view.get("vmin")), float(vw.view.get("vmax"))
                # limits whose span is no float (inf, 1e400, -1e308 to 1e308) count as none
                if b > a and math.isfinite(b - a):
                    clim = (a, b)
            except (TypeError, ValueError, OverflowError):
                pass
        elif clim is None and vw.view.get("range_most"):
            clim = most_of(values)
        if name not in matplotlib.colormaps:  # "auto", or a hand-edited name no map has
            name = None
        name, lo, hi = plot._cmap_limits(values, name, clim)
        cm = matplotlib.colormaps[name]
        if vw.view.get("reverse"):
            cm = cm.reversed()
        bands = int(vw.view.get("bands") or 0)
        if 2 <= bands <= cm.N:  # more bands than the map has colours is the smooth map
            cm = cm.resampled(bands)
        return cm, lo, hi

    def _washed(self, cm, t):
        """The colour map mixed with the background colour by fraction t."""
        vw = self.vw
        from matplotlib.colors import ListedColormap, to_rgb

        wash = ("#FFFFFF" if vw.view.get("background") in ("gradient", "mesh")
                else vw.background())
        w = np.array(to_rgb(wash))
        rows = cm(np.linspace(0.0, 1.0, cm.N))
        rows[:, :3] = (1.0 - t) * rows[:, :3] + t * w
        return ListedColormap(rows, name=cm.name + "_washed")

    def _colorbar(self, mesh, x, cm, lo, hi, label):
        """A colour bar for the true colour map, placed as plot.field places its own."""
        vw = self.vw
        from matplotlib.cm import ScalarMappable
        from matplotlib.colors import Normalize

        sm = ScalarMappable(norm=Normalize(lo, hi), cmap=cm)
        sm.set_array([])
        if mesh.dim == 3:
            _new_bar(vw.fig, sm, ax=vw.ax, shrink=0.6, pad=0.12, label=label)
            return
        x = np.asarray(x, dtype=float)
        w = x[:, 0].max() - x[:, 0].min()
        h = x[:, 1].max() - x[:, 1].min()
        if w > 1.6 * max(h, 1e-300):
            _new_bar(vw.fig, sm, ax=vw.ax, orientation="horizontal", fraction=0.08,
                              pad=0.18, aspect=40, label=label)
        else:
            _new_bar(vw.fig, sm, ax=vw.ax, fraction=0.046, pad=0.04, label=label)

    def _peak_note(self, mesh, values):
        """With the colours for most of the field: the line naming the value
        furthest beyond the colour range and where it is (node or cell, in the
        display length unit); "" when every value is in range or the choice
        is off."""
        vw = self.vw
        if not vw.view.get("range_most") or getattr(vw, "anim_clim", None) is not None \
                or vw.view.get("range") == "manual":
            return ""
        v = np.asarray(values, dtype=float)
        most = most_of(v)
        if most is None:
            return ""
        lo, hi = most
        beyond = np.where(np.isfinite(v), np.maximum(v - hi, lo - v), -np.inf)
        i = int(np.argmax(beyond))
        if not beyond[i] > 0:
            return ""
        if len(v) == mesh.n_nodes:
            point = np.asarray(mesh.nodes[i], dtype=float)
        else:
            point = np.asarray(mesh.cell_centres()[i], dtype=float)
        u = units()
        where = ", ".join(_g4(u.from_si(float(point[k]), "length")) for k in range(mesh.dim))
        return tr("Colours for most of the field; peak {value} at ({where}) {unit}").format(
            value=_g4(v[i]), where=where, unit=u.unit("length"))
