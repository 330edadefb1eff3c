"""Points of a mesh's boundary sets that the view offers for picking with
the mouse (``pick_points``), used by the face-naming, local mesh-control and
feature dialogs."""

import numpy as np

from qorvane.gui.runner import facet_centroids


def pick_points(mesh, names, per_set=300):
    """Sample points of boundary sets for picking with the mouse.

    Facet sets give their facet centroids, node sets their nodes; a set of
    more than ``per_set`` points keeps ``per_set`` of them spread evenly
    over its order, the first and the last included. Names the mesh does
    not have are left out."""
    facet = set(mesh.facet_set_names)
    out = {}
    for name in names:
        try:
            if name in facet:
                pts = np.asarray(facet_centroids(mesh, name), dtype=float)
            else:
                pts = np.asarray(mesh.nodes)[np.asarray(mesh.node_set(name), dtype=np.int64)]
        except (ValueError, KeyError):
            continue
        n = len(pts)
        if n > per_set:
            if per_set == 1:
                idx = np.zeros(1, dtype=np.int64)
            else:
                step = (n - 1) / (per_set - 1)
                k = np.arange(per_set, dtype=float) * step
                k[-1] = n - 1
                idx = k.astype(np.int64)
            pts = pts[idx]
        out[name] = pts
    return out
