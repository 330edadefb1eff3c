"""The soft mesh-gradient backdrop of the view, which the Matplotlib view and
the OpenGL stage both paint."""

import colorsys

import numpy as np

_MESH_CACHE = {}

# (centre x, centre y, hue, radius) of the soft patches of the mesh gradient
_PATCHES = ((0.05, 0.1, 0.06, 0.38), (0.95, 0.05, 0.78, 0.42), (0.1, 0.95, 0.93, 0.4),
            (0.92, 0.95, 0.83, 0.4), (0.55, 1.05, 0.08, 0.3), (0.5, -0.08, 0.97, 0.3))
# ground, patch saturation, value and strength per theme brightness
_MESH_LOOK = {False: ((0.965, 0.965, 0.975), 0.16, 1.0, 0.55),
              True: ((0.09, 0.075, 0.078), 0.5, 0.42, 0.4)}


def mesh_gradient(dark=False, h=180, w=320):
    """The soft mesh-gradient backdrop: an h x w x 3 array of RGB in 0..1,
    row 0 at the top, with six pale round patches in the colours of the
    product mark blended into a light (or, with ``dark``, dark) ground.

    Made once per (dark, h, w) and served from a cache afterwards: the array
    handed out is the cached one and must be treated as read-only."""
    key = (bool(dark), int(h), int(w))
    img = _MESH_CACHE.get(key)
    if img is not None:
        return img
    ground, sat, val, strength = _MESH_LOOK[key[0]]
    y, x = np.mgrid[0:h, 0:w].astype(float)
    x /= (w - 1)
    y /= (h - 1)
    img = np.empty((h, w, 3))
    img[:] = ground
    for cx, cy, hue, radius in _PATCHES:
        colour = np.array(colorsys.hsv_to_rgb(hue, sat, val))
        g = np.exp(-((x - cx) ** 2 + ((y - cy) * h / w) ** 2) / (0.5 * radius * radius))
        a = (strength * g)[:, :, None]
        img = img * (1.0 - a) + colour * a
    img = np.clip(img, 0.0, 1.0)
    _MESH_CACHE[key] = img
    return img
