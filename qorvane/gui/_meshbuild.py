"""Mesh building: turn a project into a mesh and the spec that makes it again.

`build_mesh` is the one meshing entry of the program: the window meshes through it (as
``runner.build_mesh``, which is this very function) and so does ``Study.mesh``. The
module sits below the runner, the study facade and the dynamics scenes, and loads
nothing of the window: the solver process reads meshes back with `load_mesh` and
`folded_cells` from here too.
"""

import json
import math
import os
import shutil
import tempfile
import time
import weakref
from collections import OrderedDict
from collections.abc import Mapping

import numpy as np

from qorvane import _stopping, didari
from qorvane import geostore, hostreport, meshmend, quality
from qorvane.model import Mesh
from qorvane.geometry import regroup_msh
from qorvane.geostore import (extruded, extrusion_depth, geometry_from_spec, safe_name,
                              separate_faces, single_extrusion)
from qorvane.gui.i18n import N_, tr
from qorvane.gui.project import (GEOMETRY_SOURCES, _held as _scalar, _is_zero, damaged_choice,
                                 as_read_back, dim_damage, geometry_damage, mesh_list_problems,
                                 missing_sections, num, switch_damage, up_axis)


def face_groups(g):
    """Boundary names given by face numbers: {name: [face numbers]}."""
    out = {}
    for r in g.get("names") or []:
        if r.get("how") == "faces":
            out[safe_name(r["name"])] = [_face_number(x) for x in r["faces"]]
    return out


def _face_number(x):
    if isinstance(x, str):
        return int(x.strip())
    return int(x)


def mesh_face_names(p):
    """Face-number names that change the mesh itself (used for refinement or boundary layers);
    the others are applied to an existing mesh without meshing again."""
    m = p["mesh"]
    used = {safe_name(r["name"]) for r in m.get("refine") or []}
    lay = m.get("layer") or {}
    if lay.get("on") and lay.get("name"):
        used.add(safe_name(lay["name"]))
    return used & set(face_groups(p["geometry"]))


def _named_by_up_axis(p):
    """The project's geometry record with its faces named by the project's up
    axis (``up_axis``): a 3D part that does not say what it stands on stands
    on z, as the view, the orientation cube and gravity have it."""
    g = p["geometry"]
    if int(p.get("dim", 2)) == 3 and g.get("up") not in ("y", "z"):
        g = dict(g, up="z" if up_axis(p) == 2 else "y")
    return g


def geometry_from_project(p, all_faces=True, swept_layers=0):
    """Geometry object plus the list of boundary names it will define; the
    flat outer faces are named by the project's up axis."""
    g = _named_by_up_axis(p)
    keep = mesh_face_names(p)
    if all_faces or not face_groups(g):
        return geometry_from_spec(g, p["dim"], face_names=all_faces, swept_layers=swept_layers)
    trimmed = dict(g)
    trimmed["names"] = [r for r in g.get("names") or []
                        if r.get("how") != "faces" or safe_name(r["name"]) in keep]
    return geometry_from_spec(trimmed, p["dim"], face_names=True, swept_layers=swept_layers)


def sweep_layers(p, size):
    """Layers for a hexahedral mesh swept through a part made by one extrusion (0 when the part
    is not one, or the mesh settings ask for something else): mapped hexahedra on such a part
    are made this way, as their profile is meshed with quadrilaterals that follow its circles."""
    g = p["geometry"]
    m = p["mesh"]
    if p["dim"] != 3:
        return 0
    if g.get("source") != "build" or m.get("element") != "hex8" or m.get("method") != "mapped":
        return 0
    if m.get("local"):
        return 0
    if face_groups(g):
        return 0
    if not size > 0:
        return 0
    f = single_extrusion(g, 3)
    if f is None:
        return 0
    try:
        depth = extrusion_depth(f)
    except (ValueError, KeyError):
        return 0
    return max(round(depth / size), 2)


def _float_or_zero(value):
    """A missing, None, zero or empty value as 0.0; anything else through float()."""
    if value is None or value == "" or value == 0:
        return 0.0
    return float(value)


def _zero_if_empty(value):
    """Missing, None, zero or empty settings count as 0 before `num` reads them; a NumPy
    value of no dimensions is the scalar it holds, as `num` and the project file have it."""
    value = _scalar(value)
    if value is None or (isinstance(value, str) and not value.strip()) or _is_zero(value):
        return 0
    return value


#: The most divisions of one side of a structured mesh (the solver's cell counts are
#: 32-bit).
_MAX_COUNT = 4294967295


def _count(value, label, problems):
    """A cell count: a whole number from 1 to _MAX_COUNT; a fraction (which would mesh
    as the count below it) is refused."""
    x = num(value, label, problems, positive=True)
    if x is None:
        return None
    if x < 1:
        problems.append(tr("{name}: must be at least 1").format(name=tr(label)))
        return None
    if x > _MAX_COUNT:
        problems.append(tr("{name}: must be at most {n}").format(name=tr(label), n=_MAX_COUNT))
        return None
    if x != int(x):
        problems.append(tr("{name}: must be a whole number").format(name=tr(label)))
        return None
    return int(x)


#: The elements whose structured rectangle takes a wall clustering.
CLUSTERED_ELEMENTS = ("tri3", "quad4")


def wall_clustering(value, element, problems):
    """The wall clustering of a structured rectangle of ``element`` cells: 0 (also for
    a missing or empty value) or a finite number, which only the linear elements
    take; None when refused, with the sentence in ``problems``."""
    label = N_("Wall clustering")
    x = num(_zero_if_empty(value), label, problems)
    if x is None:
        return None
    if x != 0 and element not in CLUSTERED_ELEMENTS:
        problems.append(tr("{name}: only linear elements (tri3, quad4) can be clustered: set "
                           "it to 0 or choose one of those").format(name=tr(label)))
        return None
    return x


#: The most elements per circle: finer than a third of a degree no curve needs.
MOST_PER_CIRCLE = 1000


def curvature_count(value, problems):
    """Elements per circle of the mesh settings: 0 (off, also for a missing or empty
    value) or a whole count up to MOST_PER_CIRCLE; 0 when refused (a fraction too:
    2.5 is no count of elements), with the sentence in ``problems``."""
    label = N_("Elements per circle")
    x = num(_zero_if_empty(value), label, problems)
    if x is None:
        return 0
    if x < 0:
        problems.append(tr("{what}: must be zero or more").format(what=tr(label)))
        return 0
    if x > MOST_PER_CIRCLE:
        problems.append(tr("{name}: must be at most {n}").format(name=tr(label),
                                                                 n=MOST_PER_CIRCLE))
        return 0
    if x != int(x):
        problems.append(tr("{name}: must be a whole number").format(name=tr(label)))
        return 0
    return int(x)


#: Cells a free mesh of element size h puts into a region of measure A (2D) or V (3D):
#: about c A / h^2 or c V / h^3, as Gmsh's default algorithms fill a square and a cube.
_CELLS_PER_SIZE = {2: 2.3, 3: 4.5}

#: Memory per cell that making a mesh takes at the least: Gmsh holds 600 to 900 bytes per
#: triangle or tetrahedron while it meshes, a shape of divisions about 100 in this program.
_BYTES_PER_CELL = {"build": 500.0, "simple": 100.0}


#: The largest estimate of cells said: a size too small for any count is "about 1e+300".
_MOST_CELLS = 1e300


def mesh_estimate(p, limit=None):
    """About how many cells meshing the project makes and the memory that takes, as
    (cells, bytes), before any meshing: from the divisions of a simple shape, or from the
    element size and the box of the built part's features (:func:`_estimate`; beyond
    ``limit`` bytes, from the part's own volume)."""
    est = _estimate(p, limit=limit)
    return None if est is None else est[:2]


def _estimate(p, size_only=False, limit=None, seconds=None):
    """:func:`mesh_estimate` and what sets it: "size" (the element size over the box of
    the part, or the divisions of a simple shape), ("box", i) (the size of refinement
    box i over its share of that box, when finer) or ("divisions", i) (local control i:
    every element along its edges is an edge of a cell, a cell has at most 12). The other
    local refinements only add. None when the settings give no estimate (a mesh file,
    sizes or divisions that the mesh settings refuse). ``size_only``: the count the element
    size or the divisions set, without the refinements. The box is that of the features the
    build takes (:func:`geostore.built_bbox`); with a wind tunnel on, that of its enclosure,
    whose fluid is meshed. An estimate beyond ``limit`` bytes
    is made again with the part's own volume (or area) in place of its box's where the
    kernel measures it (:meth:`Geometry.measure`): a tube or a hollowed box fills a small
    share of its box, and the box alone refused meshes of it that fit. ``seconds``: the time
    that measure may take (default `MEASURE_SECONDS`)."""
    dim = p["dim"]
    g = p["geometry"]
    m = p["mesh"]
    try:
        if g.get("source") == "simple":
            problems = []
            counts = [_count(m.get("n" + a), "Divisions " + a, problems) for a in "xyz"[:dim]]
            if problems:
                return None  # the mesh is refused for its divisions
            cells = float(np.prod(np.asarray(counts, dtype=float)))
            el = str(m.get("element", ""))
            cells *= 6.0 if el.startswith("tet") else 2.0 if el.startswith("tri") else 1.0
            return cells, cells * _BYTES_PER_CELL["simple"], "size"
        if g.get("source") != "build":
            return None
        import copy

        # the size as the mesh reads it: float() took other scripts' digits, which the mesh
        # then refuses, for a size (and a memory refusal in its place)
        h = num(m.get("size"), N_("Element size"), [], positive=True)
        if h is None:
            return None
        # the box of the features the build takes: a suppressed feature, or one past the
        # rollback bar, is no material to mesh
        lo, hi = geostore.built_bbox(copy.deepcopy(g), dim)
        body = float(np.prod((np.asarray(hi, dtype=float) - np.asarray(lo, dtype=float))[:dim]))
        t = didari.settings(g)
        if t["on"]:
            # a wind tunnel meshes its fluid: the enclosure less the body, at least that of
            # the enclosure less the body's box
            lo, hi, _L = didari.box(lo, hi, t, dim)
        lo = np.asarray(lo, dtype=float)[:dim]
        hi = np.asarray(hi, dtype=float)[:dim]
        measure = float(np.prod(hi - lo)) - (body if t["on"] else 0.0)
    except (KeyError, TypeError, ValueError, ArithmeticError):
        return None
    if not (math.isfinite(measure) and measure > 0 and math.isfinite(h) and h > 0):
        return None
    est = _built_estimate(m, dim, lo, hi, measure, h, size_only)
    if limit is not None and est[1] > limit:
        part = _part_measure(p, seconds)
        if part is not None and part < measure:
            est = _built_estimate(m, dim, lo, hi, part, h, size_only)
    return est


#: The part measures already taken, by part (the range check of a size field asks again
#: each time the form is read): (measure or None, the seconds it was given).
_MEASURED = OrderedDict()

#: Seconds a part's measure may take: it runs on the caller's thread (the window's, when its
#: size field is checked), and a part whose build takes longer keeps its box's estimate.
MEASURE_SECONDS = 5.0

#: Seconds it may take before a mesh is made (a script's, or the window's meshing thread),
#: where the box's estimate refuses the mesh with no question asked.
MESH_MEASURE_SECONDS = 60.0


def _part_measure(p, seconds=None):
    """The volume (3D) or area (2D) of the project's built part, or None when the kernel
    does not tell it within ``seconds`` (default `MEASURE_SECONDS`); measured once for each
    part and state of the files it imports (a None of a shorter time is measured again)."""
    seconds = MEASURE_SECONDS if seconds is None else seconds
    try:
        imported = [f["params"].get("file") for f in p["geometry"].get("features") or ()
                    if isinstance(f, Mapping) and f.get("kind") in ("cad", "stl")
                    and isinstance(f.get("params"), Mapping)]
        key = json.dumps([p["dim"], p["geometry"], [geostore.file_stamp(path)
                                                    for path in imported]],
                         sort_keys=True, default=repr)
    except (AttributeError, KeyError, TypeError, ValueError):
        return None
    known = _MEASURED.get(key)
    if known is not None and (known[0] is not None or known[1] >= seconds):
        _MEASURED.move_to_end(key)
        return known[0]
    try:
        geo, _names = geometry_from_project(p, all_faces=False)
        part = geo.measure(timeout=seconds)
    except (KeyError, TypeError, ValueError, ArithmeticError, RuntimeError, OSError):
        part = None
    if part is not None and not (math.isfinite(part) and part > 0):
        part = None
    _MEASURED[key] = (part, seconds)
    _MEASURED.move_to_end(key)
    while len(_MEASURED) > 16:
        _MEASURED.popitem(last=False)
    return part


def _built_estimate(m, dim, lo, hi, measure, h, size_only):
    """:func:`_estimate` of a built part of box (lo, hi) holding ``measure`` of material."""
    cells, what = _cells_at(measure, h, dim), "size"
    if size_only:
        return cells, cells * _BYTES_PER_CELL["build"], what
    # a box finer than the element size fills its share of the part at its own size: the
    # largest count of one region stands (boxes may overlap)
    for i, (box, bs) in enumerate(_readable_boxes(m), 1):
        share = float(np.prod(np.clip(np.minimum(hi, box[3:3 + dim]) - np.maximum(lo, box[:dim]),
                                      0.0, None)))
        share = min(share, measure)
        if bs < h and share > 0:
            n = _cells_at(share, bs, dim)
            if n > cells:
                cells, what = n, ("box", i)
    for i, c in enumerate(m.get("local") or [], 1):
        if not isinstance(c, Mapping) or c.get("type") != "divisions":
            continue
        tags = _entity_numbers(c.get("tags"), "", [])
        n = num(c.get("n"), "", [], positive=True)
        if tags and n is not None:
            n = min(n * len(set(abs(t) for t in tags)) / 12.0, _MOST_CELLS)
            if n > cells:
                cells, what = n, ("divisions", i)
    return cells, cells * _BYTES_PER_CELL["build"], what


def _cells_at(measure, h, dim):
    """Cells of a free mesh of size h in a region of that measure, at most _MOST_CELLS."""
    try:
        cells = _CELLS_PER_SIZE[dim] * measure / h ** dim
    except OverflowError:  # a size whose power passes the floats: no cell to speak of
        cells = 0.0
    except ZeroDivisionError:  # one whose power is below them: more cells than any count
        cells = math.inf
    return min(cells, _MOST_CELLS)


def _readable_boxes(m):
    """The refinement boxes of the mesh settings as ([6 corners], size) whose numbers
    read (the mesh refuses the others with its own sentence)."""
    out = []
    for b in m.get("boxes") or []:
        if not isinstance(b, Mapping) or not isinstance(b.get("box"), (list, tuple)) \
                or len(b["box"]) != 6:
            continue
        problems = []
        corners = [num(x, "", problems) for x in b["box"]]
        bs = num(b.get("size"), "", problems, positive=True)
        if not problems:
            out.append((np.asarray(corners, dtype=float), bs))
    return out


def memory_text(nbytes):
    """A memory size as a sentence gives it: 850 MB, 24 GB, 3e+12 GB."""
    gb = nbytes / 1e9
    if gb < 1:
        return "%d MB" % max(1, round(nbytes / 1e6))
    return "%d GB" % round(gb) if gb < 1e6 else "%.3g GB" % gb


def mesh_memory_problem(p, limit, of_size=False, seconds=None):
    """The sentence refusing to mesh the project when the estimated memory
    (:func:`mesh_estimate`) exceeds ``limit`` bytes, else None; with ``of_size`` only
    one that the element size or the divisions set (the range check of those fields:
    a refinement box's refusal is no fault of the size typed, nor does a finer box make
    a size too fine for the memory fit). ``seconds``: the time the part's measure may take
    (:func:`_estimate`)."""
    est = _estimate(p, size_only=of_size, limit=limit, seconds=seconds)
    if est is None or limit is None or est[1] <= limit:
        return None
    cells, need, what = est
    values = dict(cells="%.3g" % cells, need=memory_text(need), have=memory_text(limit))
    if what == "size":
        return (tr("meshing would make about {cells} cells and need about {need} of memory, "
                   "more than the {have} of this computer: give a larger element size (or "
                   "fewer divisions)").format(**values))
    if what[0] == "box":
        return (tr("meshing would make about {cells} cells and need about {need} of memory, "
                   "more than the {have} of this computer: give refinement box {i} a larger "
                   "size").format(i=what[1], **values))
    return (tr("meshing would make about {cells} cells and need about {need} of memory, more "
               "than the {have} of this computer: give local mesh control {i} fewer "
               "divisions").format(i=what[1], **values))


def _check_sections(p, names):
    """Raise ValueError with a sentence when a section ``names`` of the project (or a
    record of its "bcs") that a run reads is not a record of settings, as in a damaged
    or hand-edited file."""
    for name in names:
        if name in p and not isinstance(p[name], Mapping):
            raise ValueError(tr("The project's '{name}' settings are damaged: they are not a "
                                "record of settings. Mend the file or make the project "
                                "anew.").format(name=name))
    if "bcs" in names:
        for name, bc in p.get("bcs", {}).items():
            if not isinstance(bc, Mapping):
                raise ValueError(tr("The loads and supports of '{name}' are damaged: they "
                                    "are not a record of settings. Mend the file or set "
                                    "them again (Loads and supports).").format(
                    name=name))


def _check_settings(p, texts, numbers=()):
    """Raise ValueError with a sentence when a setting ``texts`` (dotted names) of the
    project is not a text, or a setting ``numbers`` a list or a record, as in a damaged
    or hand-edited file."""
    missing = object()

    def value(name):
        rec = p
        for part in name.split("."):
            if not isinstance(rec, Mapping) or part not in rec:
                return missing
            rec = rec[part]
        return rec

    for name in texts:
        v = value(name)
        if name == "model2d" and str(p.get("dim")) != "2":
            continue  # read in 2D only
        if v is not missing and not isinstance(v, str):
            raise ValueError(tr("The project's setting '{name}' is damaged: it is not one of "
                                "its choices. Mend the file or choose it again.").format(
                name=name))
    for name in numbers:
        if isinstance(value(name), (list, Mapping)):
            raise ValueError(tr("The project's setting '{name}' is damaged: it is not a "
                                "number. Mend the file or enter it again.").format(name=name))


def _check_dim(p):
    """Raise ValueError with the sentence of :func:`project.dim_damage` when the project's
    dimension is not the number 2 or 3 (a text "3" would be meshed and solved as 2D), or
    of :func:`project.switch_damage` when a switch holds a text ("false" would switch it
    on)."""
    damage = dim_damage(p) or switch_damage(p)
    if damage:
        raise ValueError(damage)


def build_mesh(p, work_dir, memory=None):
    """Mesh the project's geometry. Returns the mesh and a spec that reproduces it.

    The spec of a Gmsh mesh whose folded cells were counted keeps the count with the path,
    size and modification time of its file ("folded"): a solver process that reads the
    same, unchanged file takes the count instead of counting again.

    A mesh whose estimated memory (:func:`mesh_estimate`) exceeds ``memory`` bytes
    (default: the computer's memory) is refused before Gmsh starts, with MemoryError and
    a sentence saying so; running out of memory all the same gives MemoryError with the
    sentence of hostreport.NOT_ENOUGH_MEMORY."""
    # what a script put in is meshed as its saved file would be
    p = as_read_back(p)
    _check_dim(p)
    missing = missing_sections(p, ("geometry", "mesh"))
    if missing:
        raise ValueError(missing[0])
    _check_sections(p, ("geometry", "mesh"))
    damaged = geometry_damage(p)
    if damaged:
        # the features are read by key below: one without a kind was a KeyError 'kind'
        raise ValueError(damaged[0])
    damaged = mesh_list_problems(p["mesh"])
    if damaged:
        # the refinements are read by key below: a box record without its box was a KeyError
        raise ValueError(tr("The project's mesh settings are damaged: {problem}. Mend the "
                            "file or set them again in the Mesh step.").format(
            problem=damaged[0]))
    _check_settings(p, ("mesh.element", "mesh.method", "mesh.algorithm"))
    element = p["mesh"].get("element")
    source = p["geometry"].get("source")
    if isinstance(element, str) and not element.strip() and source != "file":
        # the mesher read a blank element as none given and made linear triangles or
        # tetrahedra, where the Mesh step shows and meshes the analysis's first element (a
        # mesh file's cells are its own: its Mesh step shows no element to choose)
        raise ValueError(damaged_choice("mesh.element"))
    if source is not None and source not in GEOMETRY_SOURCES:
        # any other source was built from its shapes ("Simple": "add at least one shape")
        raise ValueError(damaged_choice("geometry.source"))
    problem = mesh_memory_problem(p, hostreport.total_ram() if memory is None else memory,
                                  seconds=MESH_MEASURE_SECONDS)
    if problem:
        raise MemoryError(problem)
    try:
        return _build_mesh(p, work_dir)
    except MemoryError:
        raise MemoryError(hostreport.NOT_ENOUGH_MEMORY) from None


def _build_mesh(p, work_dir):
    dim = p["dim"]
    g = p["geometry"]
    m = p["mesh"]
    problems = []
    # a record without a source (a script's own dict) is built from its shapes, as the
    # check reads it: "KeyError: 'source'" before
    source = g.get("source")
    if source == "simple":
        s = g["simple"]
        lx = num(s.get("lx"), N_("Length (x)"), problems, positive=True)
        ly = num(s.get("ly"), N_("Height (y)"), problems, positive=True)
        lz = num(s.get("lz"), N_("Depth (z)"), problems, positive=True) if dim == 3 else 1.0
        counts = [_count(m.get("n" + a), "Divisions " + a, problems) for a in "xyz"]
        grading = 0.0 if dim == 3 else wall_clustering(m.get("grading"), m.get("element"),
                                                       problems)
        if problems:
            raise ValueError("\n".join(problems))
        nx, ny, nz = counts
        el = m["element"]
        if dim == 2:
            spec = {"kind": "rectangle", "lx": lx, "ly": ly, "nx": nx, "ny": ny, "element": el,
                    "grading": grading}
        else:
            spec = {"kind": "cuboid", "lx": lx, "ly": ly, "lz": lz, "nx": nx, "ny": ny,
                    "nz": nz, "element": el}
        _stopping.check()
        mesh = load_mesh(spec)
        _stopping.check()
        return mesh, spec
    if source == "file":
        path = g.get("file", "") or ""
        if not path or not os.path.isfile(path):
            raise ValueError(tr("Choose an existing Gmsh .msh file in the Geometry step."))
        spec = {"kind": "file", "path": os.path.abspath(path)}
        mesh = load_mesh(spec)
        if mesh.dim != dim:
            raise ValueError(tr("The file contains a {a}D mesh but the project is {b}D.")
                             .format(a=mesh.dim, b=dim))
        return mesh, spec

    geo, _names = geometry_from_project(p, all_faces=False)
    size, refine, boxes = _read_sizes(geo, m, problems)
    _didari_zone(g, dim, refine, boxes, problems)
    min_size = num(_zero_if_empty(m.get("min_size")), N_("Smallest size"), problems)
    min_size = 0.0 if min_size is None else min_size
    curvature = curvature_count(m.get("curvature"), problems)
    if problems:
        raise ValueError("\n".join(problems))
    _boundary_layer(geo, p, m, dim)
    os.makedirs(work_dir, exist_ok=True)
    mesh, notes = _mesh_geometry(p, geo, work_dir, size, refine, boxes, min_size, curvature)
    path = os.path.abspath(os.path.join(work_dir, "geometry.msh"))
    # the warnings (a cut that cuts nothing) lead the notes; a script gives them as warnings
    spec = {"kind": "file", "path": path, "base": path, "notes": notes,
            "warnings": list(getattr(geo, "warnings", ()))}
    spec, named = apply_face_names(spec, p)
    mesh = named if named is not None else mesh
    judged = _FOLDED.get(mesh)
    if judged is not None:
        # for the solver process, which reads the mesh again from the same file
        spec["folded"] = {"cells": judged, "file": _file_stamp(spec["path"])}
    return mesh, spec


def _read_sizes(geo, m, problems):
    """Element size, refinements, refinement boxes and local controls (given to geo)."""
    size = num(m.get("size"), N_("Element size"), problems, positive=True)
    refine = {}
    for r in m.get("refine") or []:
        name = r["name"]
        rs = num(r.get("size"), tr("Refinement size near {name}").format(name=name), problems,
                 positive=True)
        rd = num(r.get("distance"), tr("Refinement distance near {name}").format(name=name),
                 problems, positive=True)
        refine[safe_name(name)] = (rs, rd)
    boxes = []
    for i, b in enumerate(m.get("boxes") or [], 1):
        label = tr("Refinement box {i}").format(i=i)
        corners = [num(x, label, problems) for x in b["box"][:3]]
        corners += [num(x, label, problems) for x in b["box"][3:]]
        bs = num(b.get("size"), tr("Refinement box {i} size").format(i=i), problems,
                 positive=True)
        if not problems:
            boxes.append((corners, bs))
    for i, c in enumerate(m.get("local") or [], 1):
        what = tr("Local mesh control {i}").format(i=i)
        tags = _entity_numbers(c.get("tags"), what, problems)
        if tags is None:
            continue
        if c.get("type") == "divisions":
            n = num(c.get("n"), what + ": " + tr("divisions"), problems, positive=True)
            prog = num(c.get("progression", 1.0), what + ": " + tr("growth"), problems,
                       positive=True)
            if n is None or prog is None:
                continue
            geo.edge_divisions(tags, round(n), prog)
        else:
            sz = num(c.get("size"), what + ": " + tr("size"), problems, positive=True)
            dist = num(_zero_if_empty(c.get("distance")), what + ": " + tr("growth distance"),
                       problems)
            if sz is None or dist is None:
                continue
            geo.local_size(c.get("kind", "faces"), tags, sz, max(dist, 0.0))
    return size, refine, boxes


def _entity_numbers(values, what, problems):
    """The Gmsh entity numbers of a local mesh control: whole numbers (a text of digits
    too); None when refused, with the sentence in ``problems`` (int() cut 1.7 to the
    entity 1, and a word failed with Python's own message)."""
    if values is None:
        return []
    label = what + ": " + tr("entity numbers")
    if isinstance(values, (str, bytes, Mapping)) or not hasattr(values, "__iter__"):
        problems.append(tr("{name}: must be a list of whole numbers").format(name=label))
        return None
    tags = []
    for value in values:
        x = None if isinstance(value, bool) else num(value, label, problems)
        if x is None:
            if isinstance(value, bool):
                problems.append(tr("{name}: '{value}' is not a number").format(
                    name=label, value=value))
            return None
        if x != int(x):
            problems.append(tr("{name}: must be whole numbers, not {value}").format(
                name=label, value="%g" % x))
            return None
        tags.append(int(x))
    return tags


#: The tunnel's zone settings as the QorDidari dialog labels them, and whether a blank
#: reads as 0 (the dialog's "0 = L/40").
_DIDARI_ZONE = (("body_size", N_("Element size at the body (0 = L/40)"), True),
                ("grow", N_("Cells grow to full size over (x L)"), False),
                ("wake_size", N_("Element size in the wake (0 = L/15)"), True),
                ("wake_length", N_("Refined wake length (x L)"), False))


def _didari_zone(g, dim, refine, boxes, problems):
    """Body refinement and wake box of a switched-on wind tunnel. A zone setting the dialog
    would refuse (a text of no number, a negative or endless one, as a file may hold) is a
    sentence in ``problems`` naming the dialog's field, and no zone is added."""
    t = didari.settings(g)
    if not (t["on"] and g.get("source") == "build"):
        return

    # round the body the build makes: a suppressed feature widened the refined zones
    blo, bhi = geostore.built_bbox(g, dim)
    _lo, didari_hi, L = didari.box(blo, bhi, t, dim)
    read, bad = {}, []
    for key, label, blank_zero in _DIDARI_ZONE:
        value = t.get(key)
        if blank_zero and (value is None or (isinstance(value, str) and not value.strip())):
            value = 0.0
        x = num(value, label, bad)
        if x is not None and x < 0:
            bad.append(tr("{name}: enter a number that is not negative").format(name=tr(label)))
        read[key] = x
    if bad:
        problems.extend("QorDidari: " + s for s in bad)
        return
    t = dict(t, **read)
    hb, hw = didari.sizes(t, L)
    if "body" not in refine:
        refine["body"] = (hb, t["grow"] * L)
    boxes.append((didari.wake_box(blo, bhi, t, dim, L, didari_hi), hw))


def _boundary_layer(geo, p, m, dim):
    layer = m.get("layer") or {}
    if dim == 2 and p["analysis"] == "cfd" and layer.get("on") and layer.get("name"):
        # the values as stored: the call says which one it cannot use
        geo.boundary_layer(safe_name(layer["name"]), first=layer.get("first"),
                           thickness=layer.get("thickness"), ratio=layer.get("ratio", 1.15))


def _mesh_geometry(p, geo, work_dir, size, refine, boxes, min_size, curvature):
    """Gmsh runs of the built geometry: swept attempts, the ordinary run, folded-cell repair."""
    dim = p["dim"]
    g = p["geometry"]
    m = p["mesh"]
    method = m.get("method", "free")
    if extruded(g, dim) and method != "swept":
        layers = int(_float_or_zero((g.get("extrude") or {}).get("layers")))
        if layers > 0:
            method = "swept"

    def run(method, element, geo=geo, curvature=curvature, algorithm=None, smoothing=None,
            face_algorithm=None):
        extra = {k: v for k, v in (("smoothing", smoothing), ("face_algorithm", face_algorithm))
                 if v is not None}
        return geo.mesh(size=size, element=element, refine=refine, refine_boxes=boxes,
                        curvature=curvature, keep=work_dir, method=method,
                        algorithm=algorithm or m.get("algorithm", "auto"), min_size=min_size,
                        optimise=bool(m.get("optimise", True)),
                        separate_faces=separate_faces(g),
                        entity_sets=bool(g.get("entity_sets", True)), **extra)

    cfd = p["analysis"] == "cfd"
    n = 0 if cfd else sweep_layers(p, size)
    if n:
        candidates = [curvature] + ([16] if 0 <= curvature < 16 else [])
        for k in candidates:
            try:
                sgeo, _names = geometry_from_project(p, all_faces=False, swept_layers=n)
                mesh = run("swept", m["element"], sgeo, k)
            except (RuntimeError, ValueError):
                continue
            if folded_cells(mesh) == 0:
                notes = list(sgeo.notes)
                # the swept build's run stands for the plain one
                geo.warnings = list(getattr(sgeo, "warnings", ()))
                notes.append(tr("The part is an extrusion (holes right through it allowed), so "
                                "its hexahedra were swept through it: its profile was meshed "
                                "with quadrilaterals and repeated in {n} layers.").format(n=n))
                if k != curvature:
                    notes.append(tr("Circles were given {n} elements each so that the profile "
                                    "could be meshed with quadrilaterals only.").format(n=k))
                return mesh, notes
    mesh = run(method, m["element"])
    notes = list(geo.notes)
    if not cfd:
        mesh, extra = _remesh_keeping_file(mesh, run, method, m["element"], dim,
                                           os.path.join(work_dir, "geometry.msh"),
                                           m.get("algorithm", "auto"))
        notes.extend(extra)
    return mesh, notes


def _remesh_keeping_file(mesh, run, method, element, dim, msh, algorithm="auto"):
    """`_without_folded_cells`, then `_without_slivers` when no cell was folded, so that the
    file in the work folder always holds the returned mesh: before each new try the file of
    the mesh it holds is kept aside, and the returned mesh's copy is put back when another
    run wrote over it."""
    in_file = [mesh]  # the mesh the file holds (None after a run that failed)
    copies = []  # (mesh, copy of its file), the meshes held so that they stay distinct

    def copy_of(m):
        return next((path for held, path in copies if held is m), None)

    def retry(meth, el, **options):
        held = in_file[0]
        if held is not None and copy_of(held) is None and os.path.isfile(msh):
            fd, keep = tempfile.mkstemp(suffix=".msh", dir=os.path.dirname(msh))
            os.close(fd)
            shutil.copyfile(msh, keep)
            copies.append((held, keep))
        in_file[0] = None
        again = run(meth, el, **options)
        in_file[0] = again
        return again

    result = mesh
    try:
        result, notes = _without_folded_cells(mesh, retry, method, element, dim)
        if result is mesh and not notes:
            result, notes = _without_slivers(mesh, retry, method, element, dim, algorithm)
        return result, notes
    finally:
        keep = copy_of(result)
        if result is not in_file[0] and keep is not None:
            os.replace(keep, msh)
        for _held, path in copies:
            if path != keep or result is in_file[0]:
                os.remove(path)


#: Folded-cell counts of the meshes already judged (a mesh never changes).
_FOLDED = weakref.WeakKeyDictionary()


def _file_stamp(path):
    """Path, size and modification time of a file, which tell whether it is still the file
    that was read."""
    st = os.stat(path)
    return [os.path.abspath(path), st.st_size, st.st_mtime_ns]


def _take_fold_count(mesh, spec):
    """Give `mesh`, read from the file of `spec`, the folded-cell count that meshing recorded in
    `spec` ("folded") when the file is still the one it judged."""
    record = spec.get("folded")
    if not isinstance(record, dict) or spec.get("kind") != "file":
        return
    try:
        same = record.get("file") == _file_stamp(spec["path"])
    except OSError:
        return
    cells = record.get("cells")
    if same and isinstance(cells, int) and not isinstance(cells, bool) and cells >= 0:
        _FOLDED[mesh] = cells


def folded_cells(mesh):
    """Number of cells that are folded or turned inside out, over which the solvers cannot
    integrate: cells of quality zero or below, and cells turned over onto their neighbours
    (`meshmend.folded_over`), which the quality misses where it has no sign (triangles) or
    where the mesh renumbered the inverted cells on reading. Counted once per mesh: the
    meshing step's count serves the solve of the same mesh."""

    n = _FOLDED.get(mesh)
    if n is None:
        q = np.asarray(quality.cell_quality(mesh), dtype=float)
        n = _FOLDED[mesh] = int(np.count_nonzero((q <= 0.0) | meshmend.folded_over(mesh)))
    return n


def _without_folded_cells(mesh, run, method, element, dim):
    """Mesh again when the mesh has folded cells: hexahedra (or quadrilaterals) first by the
    free method (subdivided tetrahedra or triangles), then with quadratic tetrahedra (or
    triangles), which follow curved faces well. Returns the mesh and notes for the log."""
    bad = folded_cells(mesh)
    if bad == 0:
        return mesh, []
    tries = []
    if element in ("hex8", "quad4") and method != "free":
        tries.append(("free", element))
    tries.append(("free", "tet10") if dim == 3 else ("free", "tri6"))
    for meth, el in tries:
        try:
            again = run(meth, el)
        except (RuntimeError, ValueError):
            continue
        if folded_cells(again) == 0:
            how = {"tet10": tr("quadratic tetrahedra (tet10)"),
                   "tri6": tr("quadratic triangles (tri6)")}.get(el, tr("the free method"))
            note = tr("{n} cells of the {method} {element} mesh were folded (inverted), "
                      "where it follows curved faces; the part was meshed again with "
                      "{how}, which has none.").format(n=bad, method=tr(method),
                                                       element=element, how=how)
            return again, [note]
    return mesh, [tr("{n} cells of the mesh are folded (inverted): try a smaller element "
                     "size, more elements per circle, or tetrahedra (tet10).").format(n=bad)]


#: Mean-ratio quality below which a tetrahedron is a sliver: nearly flat, it costs an
#: explicit run a step thousands of times shorter and spoils the conditioning of the others.
SLIVER = 0.01

#: Smoothing passes of the face meshes in the first new try of a mesh with slivers.
SLIVER_SMOOTHING = 10

#: HXT runs tried for a mesh without slivers (its meshes differ from run to run).
SLIVER_TRIES = 3


def _worst(mesh):

    q = np.asarray(quality.cell_quality(mesh), dtype=float)
    return float(np.nanmin(q)) if np.isfinite(q).any() else 0.0


def _without_slivers(mesh, run, method, element, dim, algorithm):
    """Mesh again when the default tetrahedral mesh holds slivers.

    Gmsh's Delaunay mesher leaves flat tetrahedra between the faces of a part that is about
    one element thick, where no inner node lets the optimiser remove them. The first new try
    is the same mesher on face meshes smoothed SLIVER_SMOOTHING times: their more even
    triangles leave no flat cells as a rule, and the run gives the same mesh every time, so
    a project's results repeat. The second is the same with the faces meshed by Delaunay's
    2D mesher, just as repeatable, whose different triangles often clear what smoothing
    left. Only when both meshes still hold slivers is the HXT mesher tried, up to
    SLIVER_TRIES times since its meshes differ from run to run (they follow the memory
    layout). The first mesh without slivers is taken, else the one with the best worst cell
    when that beats the first mesh. Only the free method with the automatic choice of
    mesher is retried, so an algorithm the user chose is kept."""

    if dim != 3 or element not in ("tet4", "tet10") or method != "free" or algorithm != "auto":
        return mesh, []
    q = np.asarray(quality.cell_quality(mesh), dtype=float)
    slivers = int(np.count_nonzero((q > 0.0) & (q < SLIVER)))
    if slivers == 0:
        return mesh, []
    best, worst, how = mesh, float(np.nanmin(q[q > 0.0])), None
    tries = [("smoothed", {"smoothing": SLIVER_SMOOTHING}),
             ("smoothed", {"smoothing": SLIVER_SMOOTHING, "face_algorithm": "delaunay"})]
    tries += [("hxt", {"algorithm": "hxt"})] * SLIVER_TRIES
    for label, options in tries:
        try:
            again = run(method, element, **options)
        except (RuntimeError, ValueError):
            continue
        w = _worst(again)
        if w > worst:
            best, worst, how = again, w, label
        if worst >= SLIVER:
            break
    if best is mesh:
        return mesh, []
    clean = worst >= SLIVER
    if how == "smoothed":
        text = (N_("{n} tetrahedra of the mesh were slivers (nearly flat); the part was meshed "
                   "again on face meshes smoothed {k} times, which leaves none.") if clean else
                N_("{n} tetrahedra of the mesh were slivers (nearly flat); the part was meshed "
                   "again on face meshes smoothed {k} times, whose worst cell is better."))
    else:
        text = (N_("{n} tetrahedra of the mesh were slivers (nearly flat); the part was meshed "
                   "again with the HXT mesher, which has none.") if clean else
                N_("{n} tetrahedra of the mesh were slivers (nearly flat); the part was meshed "
                   "again with the HXT mesher, whose worst cell is better."))
    return best, [tr(text).format(n=slivers, k=SLIVER_SMOOTHING)]


def apply_face_names(spec, p):
    """Name faces of an existing Gmsh mesh by number (no new mesh needed).

    Returns the new spec and the renamed mesh, or None in place of the mesh when the mesh
    held for `spec` is also the mesh of the new spec."""
    groups = {}
    for name, faces in face_groups(p["geometry"]).items():
        if name not in mesh_face_names(p):
            groups[name] = faces
    base = spec.get("base")
    if base is None:
        return spec, None
    new = dict(spec)
    if not groups:
        new["path"] = base
        if spec.get("path") != base:
            return new, Mesh._read_flat(base)
        return new, None
    fd, out = tempfile.mkstemp(prefix="named_%d_" % time.time_ns(), suffix=".msh",
                               dir=os.path.dirname(base))
    os.close(fd)
    try:
        regroup_msh(base, out, groups, p["dim"])
    except BaseException:
        os.remove(out)
        raise
    new["path"] = out
    return new, Mesh._read_flat(out)


def load_mesh(spec):
    """The mesh that a MeshSpec describes (rectangle, cuboid or MSH file)."""
    kind = spec["kind"]
    if kind == "rectangle":
        return Mesh.rectangle(spec["lx"], spec["ly"], spec["nx"], spec["ny"], spec["element"],
                              spec.get("grading", 0.0))
    if kind == "cuboid":
        return Mesh.cuboid(spec["lx"], spec["ly"], spec["lz"], spec["nx"], spec["ny"],
                           spec["nz"], spec["element"])
    if kind == "file":
        return Mesh._read_flat(spec["path"])
    raise ValueError("unknown mesh spec " + str(kind))
