"""Turn a project into a mesh and a solved model.

`build_mesh` runs in the application (meshing is quick and the mesh is needed for display).
`solve` can run anywhere; the application runs it in a separate process through
`worker`, so the window stays responsive and a run can be stopped at any time.
"""

import contextlib
import math
import numbers
import os
import re
import threading
import time
import traceback
import warnings
from collections.abc import Iterable, Mapping
from typing import Any, Callable, Optional

import numpy as np

from qorvane import didari
from qorvane import fatigue, geostore, hostreport, materials, naca
from qorvane.model import Conduction, Elasticity, Flow, Mesh, out_of_plane  # noqa: F401
from qorvane.model import (_LOAD_HUGE, _LOAD_TINY, _load_values, _magnitude, _weight,
                           steady_residuals)
from qorvane.geostore import parse_points, safe_name  # noqa: F401
from qorvane.units import UnitSystem  # noqa: F401
# Mesh building lives below the runner, the study facade and the dynamics scenes; its
# entries stay reachable here under the names the window and the solver process use.
from qorvane.gui._meshbuild import (_check_dim, _check_sections, _check_settings,
                                    _float_or_zero, _take_fold_count, build_mesh, folded_cells,
                                    geometry_from_project, load_mesh, mesh_estimate)
# Handed on: scripts read these mesh functions from the runner, their old address.
from qorvane.gui._meshbuild import (_without_folded_cells, apply_face_names, face_groups,
                                    mesh_face_names, sweep_layers)
from qorvane.gui.i18n import N_, language, set_language, tr  # noqa: F401
from qorvane.gui.project import (FATIGUE_APPROACHES, GEOMETRY_SOURCES, INELASTIC,
                                 LOAD_HISTORIES, MEAN_STRESS, STRUCTURAL, _held as _scalar,
                                 _is_zero, analysis_problem, as_read_back, damaged_choice,
                                 dim_damage, down_gravity, missing_sections, num,
                                 switch_damage, velocity_relaxation)
from qorvane.gui.project import solve_problems as project_problems

__all__ = ["build_mesh", "dynamics_bodies", "geometry_from_project", "load_mesh",
           "mesh_components", "mesh_estimate", "parse_points", "safe_name", "solve", "worker",
           # handed on from the mesh builder
           "_without_folded_cells", "apply_face_names", "face_groups", "mesh_face_names",
           "sweep_layers"]

Emit = Callable[[str, Any], None]

_G3 = (np.array([-np.sqrt(0.6), 0.0, np.sqrt(0.6)]), np.array([5.0, 8.0, 5.0]) / 9.0)

ANIMATION_FRAMES = 60

SOLID_KINDS = ("box", "cylinder", "cone", "sphere", "torus", "extrude", "revolve", "sweep",
               "loft", "rib", "coil", "cad", "stl", "rectangle", "disk", "ellipse", "polygon",
               "sketch", "naca")


# --- checks of the runs' settings --------------------------------------------------------

def _blank_as_zero_text(value):
    """None, zero and a text of blanks only as 0 (read so where the setting is left empty),
    anything else as it is, for the number reader to read or refuse; a NumPy value of no
    dimensions is the scalar it holds, as that reader and the project file have it."""
    value = _scalar(value)
    if value is None or isinstance(value, str) and not value.strip() or _is_zero(value):
        return 0.0
    return value


def _one_if_empty(value):
    """1 for a count left empty (none, an empty text or list, zero), else ``value`` for the
    count reader; a NumPy array of one or more dimensions is read as the list the project
    file holds (its truth value was NumPy's error, or false for [0])."""
    if isinstance(value, np.ndarray) and value.ndim:
        return value if value.size else 1
    return value or 1


def _blank_as_zero(value):
    """A value that the check lets pass as blank (none, or text of blanks only) as 0.0;
    anything else as :func:`_float_or_zero` reads it."""
    if isinstance(value, str) and not value.strip():
        return 0.0
    return _float_or_zero(value)


# the sections of the project that the run of an analysis reads
_SECTIONS = {None: ("bcs", "solver", "body", "material"), "thermal": ("bcs", "body", "material"),
             "cfd": ("bcs", "solver", "body", "fluid")}


# Settings a run reads without a check of its own, by analysis (None: every other one):
# choices, which every file the program writes holds as texts, and optional numbers.
_TEXTS = {None: ("model2d", "solver.method"), "thermal": (), "dynamics": (),
          "cfd": ("solver.scheme", "solver.turbulence"),
          "plastic": ("model2d", "solver.method", "solver.inelastic"),
          "transient": ("model2d", "solver.method", "solver.load_history")}
_NUMBERS = {None: ("material.density",), "thermal": (), "dynamics": (),
            "cfd": ("fluid.conductivity", "fluid.specific_heat", "fluid.expansion",
                    "fluid.reference_temperature")}


# --- boundary facet geometry -------------------------------------------------------------

_CORNERS = {"line2": 2, "line3": 2, "tri3": 3, "tri6": 3, "quad4": 4, "quad9": 4}


def face_table(mesh):
    """(set name, length or area, centroid) of every boundary set of a mesh."""
    rows = []
    for name in mesh.sets:
        if name == "domain":
            continue
        try:
            w = facet_measures(mesh, name)
            c = facet_centroids(mesh, name)
        except (ValueError, KeyError):
            continue
        total = float(np.sum(w))
        rows.append((name, total, (w[:, None] * c).sum(axis=0) / max(total, 1e-300)))
    return rows


def _centroids(P):
    """Centroids of facets from their corner points (k x corners x 3)."""
    return 0.5 * (P[:, 0] + P[:, 1]) if P.shape[1] == 2 else P.mean(axis=1)


def facet_centroids(mesh, set_name):
    """The centroids of ``facet_geometry`` alone (no owner cells are looked up)."""
    X = mesh.nodes
    cents = []
    for t, C in mesh.facets(set_name).items():
        if t not in _CORNERS:
            raise KeyError(t)
        cents.append(_centroids(X[np.asarray(C)[:, :_CORNERS[t]]]))
    return np.vstack(cents) if cents else np.zeros((0, 3))


def facet_geometry(mesh, set_name):
    """Centroids, outward unit normals and measures (length in 2D, area in 3D) of the facets of
    a boundary set, using corner nodes."""
    X = mesh.nodes
    cents, norms, meas, corners = [], [], [], []
    for t, C in mesh.facets(set_name).items():
        if t not in _CORNERS:
            raise KeyError(t)
        k = _CORNERS[t]
        Ck = np.asarray(C)[:, :k]
        corners.append(Ck)
        P = X[Ck]
        if k == 2:
            d = P[:, 1] - P[:, 0]
            L = _magnitude(d)
            n = np.stack([d[:, 1], -d[:, 0], np.zeros(len(d))], axis=1)
            n /= np.maximum(L, 1e-300)[:, None]
            c = _centroids(P)
            a = L
        else:
            v = 0.5 * np.cross(P[:, 1] - P[:, 0], P[:, 2] - P[:, 0])
            if k == 4:
                v = v + 0.5 * np.cross(P[:, 2] - P[:, 0], P[:, 3] - P[:, 0])
            a = _magnitude(v)
            n = v / np.maximum(a, 1e-300)[:, None]
            c = _centroids(P)
        cents.append(c)
        norms.append(n)
        meas.append(a)
    centroids = np.vstack(cents) if cents else np.zeros((0, 3))
    normals = np.vstack(norms) if norms else np.zeros((0, 3))
    measures = np.concatenate(meas) if meas else np.zeros(0)
    O = _owner_centres(mesh, corners)
    s = np.einsum("ij,ij->i", normals, centroids - O)
    normals[s < 0] *= -1.0
    return centroids, normals, measures


def _owner_centres(mesh, blocks):
    """For each facet of the blocks (arrays of corner nodes, one facet a row, the
    facets in the order of the blocks): the centre of the lowest-numbered cell
    holding all its corners, or the mean of its corners when no cell does."""
    X = mesh.nodes
    blocks = [np.asarray(b, dtype=np.int64).reshape(len(b), -1) for b in blocks]
    out = np.zeros((sum(len(b) for b in blocks), 3))
    if not len(out):
        return out
    groups = [(np.asarray(conn, dtype=np.int64), np.asarray(ids, dtype=np.int64))
              for conn, ids in mesh.cells_by_type().values()]
    n_cells = max((int(ids.max()) + 1 for _, ids in groups if len(ids)), default=0)
    width = max((conn.shape[1] for conn, _ in groups), default=0)
    cells = np.full((n_cells, width), -1, dtype=np.int64)
    for conn, ids in groups:
        cells[ids, :conn.shape[1]] = conn
    # the cells that hold a facet corner, and their nodes as ranges of a list sorted by node
    corner = np.zeros(len(X) + 1, dtype=bool)
    for F in blocks:
        corner[F.reshape(-1)] = True
    touching = np.flatnonzero(corner[cells].any(axis=1))
    flat = cells[touching].reshape(-1)
    held = flat >= 0
    node_of = flat[held]
    cell_of = np.repeat(touching, width)[held]
    order = np.argsort(node_of, kind="stable")
    cell_of = cell_of[order]
    start = np.searchsorted(node_of[order], np.arange(len(X) + 1))
    Z = None
    offset = 0
    for F in blocks:
        k = F.shape[1]
        pos = offset + np.arange(len(F))
        offset += len(F)
        if not len(F):
            continue
        first = start[F[:, 0]]
        deg = start[F[:, 0] + 1] - first
        pair = np.repeat(np.arange(len(F)), deg)
        shift = np.repeat(first - (np.cumsum(deg) - deg), deg)
        cand = cell_of[np.arange(len(pair)) + shift]
        ok = np.ones(len(pair), dtype=bool)
        if k > 1 and len(pair):
            held_rows = cells[cand]
            for j in range(1, k):
                ok &= (held_rows == F[pair, j][:, None]).any(axis=1)
        best = np.full(len(F), n_cells, dtype=np.int64)
        np.minimum.at(best, pair[ok], cand[ok])
        found = best < n_cells
        if found.any():
            if Z is None:
                Z = mesh.cell_centres()
            out[pos[found]] = Z[best[found]]
        for i in np.flatnonzero(~found):
            out[pos[i]] = X[F[i]].mean(axis=0)
    return out


def _shape(t, xi, eta=0.0):
    if t == "line2":
        return np.array([(1 - xi) / 2, (1 + xi) / 2])
    if t == "line3":
        return np.array([xi * (xi - 1) / 2, xi * (xi + 1) / 2, 1 - xi * xi])
    if t in ("tri3", "tri6"):
        L = 1 - xi - eta
        if t == "tri3":
            return np.array([L, xi, eta])
        return np.array([L * (2 * L - 1), xi * (2 * xi - 1), eta * (2 * eta - 1),
                         4 * L * xi, 4 * xi * eta, 4 * eta * L])
    if t == "quad4":
        return np.array([(1 - xi) * (1 - eta), (1 + xi) * (1 - eta), (1 + xi) * (1 + eta),
                         (1 - xi) * (1 + eta)]) / 4

    def lag(s):
        return np.array([s * (s - 1) / 2, 1 - s * s, s * (s + 1) / 2])

    a, b = lag(xi), lag(eta)
    ij = ((0, 0), (2, 0), (2, 2), (0, 2), (1, 0), (2, 1), (1, 2), (0, 1), (1, 1))
    return np.array([a[i] * b[j] for i, j in ij])


def facet_measures(mesh, set_name):
    """Length or area of every facet of a boundary set on its own (isoparametric) shape, by
    the facet rule the solver integrates facet loads with: a force spread over the set as a
    traction then has the force as its resultant, on curved facets too (the three-point rule
    put 1000.25 N on a quarter arc of one line3 for 1000 N)."""
    X = np.asarray(mesh.nodes, dtype=float)
    out = []
    for t, C in mesh.facets(set_name).items():
        C = np.asarray(C, dtype=np.int64)
        if len(C) == 0:
            continue
        _N, scale = _facet_rule_scales(t, X[C])
        out.append(scale.sum(axis=1))
    return np.concatenate(out) if out else np.zeros(0)


def boundary_measure(mesh, set_name):
    """Total length (2D) or area (3D) of a boundary set, on the exact facet shapes."""
    return float(np.sum(facet_measures(mesh, set_name)))


# --- runs ----------------------------------------------------------------------------------

def _no_emit(kind, data):
    return None


def _no_stop():
    return False


def _display(p):
    """Apply the language of the job's "_display" record and return its unit system.

    The language is switched only when the record names one; a job without it (as scripts
    pass it) leaves the process's language as it is.
    """
    d = p.get("_display") or {}
    if d.get("language"):
        set_language(d["language"])
    return UnitSystem(d.get("units"))


def _element_name(mesh):
    try:
        return mesh.element
    except (ValueError, RuntimeError):
        return "mixed"


# --- result records and run helpers ------------------------------------------------------

def _with_keys(text):
    """``text`` translated with the window's key texts in it (see ``_keytexts.with_keys``);
    imported here: the key texts come with the window's command table, which a script's run
    does not otherwise load."""
    # start-up: loaded where a message of the window's needs it
    from qorvane.gui._keytexts import with_keys
    return with_keys(text)


def _field(label, kind, loc, values, **args):
    """A `ResultField`: an untranslated label with its arguments, a quantity kind, "node" or
    "cell", and the SI values (stored as given)."""
    return {"label": label, "args": dict(args), "kind": kind, "loc": loc, "values": values}


def _vec(bc, keys, name, problems, dim, blank_as_none=False):
    """The first `dim` components of a vector of a boundary-condition record.

    A blank component is 0.0 (or None with `blank_as_none`); a bad one adds a problem and
    counts as blank, so the list always has one entry per component read. A component
    past `dim` that is a number other than zero adds the problem of :func:`_past_plane`."""
    out = []
    for k in list(keys)[:dim]:
        v = num(bc.get(k), name + " " + k, problems, allow_blank=True)
        out.append(v if v is not None or blank_as_none else 0.0)
    _past_plane([bc.get(k) for k in keys], dim, name, keys, problems, _NO_DIRECTION_BC)
    return out


_MOVING_SUPPORT_TRANSIENT = N_(
    "Displacement on '{name}': a transient run holds its supports at rest and cannot apply "
    "a displacement other than 0. Give 0 (or leave it blank), and load the part with a "
    "force or a pressure instead.")
_NO_DIRECTION_BC = N_("{name} {key}: a {dim}D study has no direction for the value {value}. "
                      "Give 0 or leave it blank, or make the study 3D (in the window, enter "
                      "the condition again in Loads and supports).")
_NO_DIRECTION = N_("{name} {key}: a {dim}D study has no direction for the value {value}. "
                   "Give 0, or make the study 3D (in the window, enter {name} again).")


def _past_plane(values, dim, name, keys, problems, sentence=_NO_DIRECTION):
    """Add ``sentence`` to ``problems`` for the first of ``values`` past the first ``dim``
    that is a number other than zero: a mesh of ``dim`` dimensions has no direction for
    it, and the solve would leave it out. Blanks, zeros and what is no number (said by
    the reader of the in-plane components, or never read) pass. ``keys`` name the
    components ("fx", "fy", "fz" or "x", "y", "z"); ``name`` is translated already.
    ``values`` of another form than a list are the readers' to report."""
    if not isinstance(values, (list, tuple)):
        return
    found = out_of_plane([0.0] * dim + [num(v, name, [], allow_blank=True)
                                        for v in list(values)[dim:3]], dim)
    if found:
        problems.append(tr(sentence).format(name=name, key=keys["xyz".index(found[0])],
                                            dim=dim, value=format(found[1], "g")))


def solve_problems(p, sets=None):
    """The problems that a solve refuses with, the window's Solve, a script's `check` and
    the run alike: those of ``project.solve_problems``, then the run's own refusals that need
    no mesh (:func:`setup_problems`), each sentence once; the record read as its saved file
    reads back (``project.as_read_back``)."""
    p = as_read_back(p)
    problems = project_problems(p, sets)
    for msg in setup_problems(p):
        if msg not in problems:
            problems.append(msg)
    return problems


def setup_problems(p):
    """The refusals of the runs' set-up that need no mesh, in the runs' own words, for
    :func:`solve_problems` (the check of the window's Solve and of a script, which said
    nothing of them while the run then refused): a component a 2D study has no direction
    for; a structural study without a support, or a transient one with a support that
    moves; a thermal one without a fixed temperature or a convection; a flow that nothing
    drives, a wall given both a temperature and a heat flux; a condition's value, a
    thermal load's temperature, a density (a structural run reads the one given, also where
    it needs none), a flow's optional fluid property, initial value or solver setting that
    is no number; a damaged section or setting, and a choice the run's library does not
    know or the run would solve as another (an inelastic method, a load history, a
    turbulence model, a geometry's source, which the mesh reads). A condition the run may pass over for its mesh (a flow's on an edge,
    a traction on an edge) is read as the run reads it on a face: the run refuses the edge,
    or takes the value."""
    problems = []
    if dim_damage(p) or switch_damage(p) or analysis_problem(p) or missing_sections(p):
        return problems
    a = p.get("analysis")
    try:
        _check_sections(p, _SECTIONS.get(a, _SECTIONS[None]))
        _check_settings(p, _TEXTS.get(a, _TEXTS[None]), _NUMBERS.get(a, _NUMBERS[None]))
    except ValueError as e:
        # a damaged record, which the run refuses before it reads the rest
        problems.append(str(e))
        return problems
    geometry = _record(p.get("geometry"))
    if geometry.get("source") not in (None,) + GEOMETRY_SOURCES:
        # the mesher built the shapes of any other source (a simple box's as "add at least
        # one shape"), which the Geometry step shows as a mesh file's
        problems.append(damaged_choice("geometry.source"))
    if not isinstance(p.get("bcs"), Mapping):
        return problems
    bcs = {name: bc for name, bc in p["bcs"].items() if isinstance(bc, Mapping)}
    body, solver = _record(p.get("body")), _record(p.get("solver"))
    dim = int(p["dim"])

    if a in STRUCTURAL:
        # the reading of _structural_model, in its order
        num(_record(p.get("material")).get("density"), N_("Density"), problems,
            allow_blank=True)
        if dim == 2:
            # the library refused any other text after meshing (a blank one too)
            _unknown_choice("model2d", p.get("model2d", "plane_stress"), _PLANE_MODELS, problems)
        _unknown_choice("solver.method", solver.get("method", "auto"), _EQUATION_SOLVERS,
                        problems)
        # the runs solved any other text as the first choice (an inelastic method as
        # elastoplastic, a load history as a step) while the checks read it as none of them
        if a == "plastic":
            _unknown_choice("solver.inelastic", solver.get("inelastic", "elastoplastic"),
                            INELASTIC, problems)
        elif a == "transient":
            _unknown_choice("solver.load_history", solver.get("load_history", "step"),
                            LOAD_HISTORIES, problems)
        elif a == "static" and solver.get("contact_on") and not solver.get("plastic"):
            # the contact run's load steps, read after meshing: a fraction was cut toward zero
            # (2.5 as 2 steps) without a word; none, blank or 0 is one step
            _whole_number(_one_if_empty(solver.get("contact_steps")), N_("Load steps"),
                          problems, positive=True)
        supported = False
        for name, bc in bcs.items():
            t = bc.get("type")
            if t == "fixed":
                supported = True
            elif t == "displacement":
                u = _vec(bc, ("ux", "uy", "uz"), tr("Displacement on '{name}'").format(name=name),
                         problems, dim, blank_as_none=True)
                supported = supported or any(v is not None for v in u)
                if a == "transient" and any(v not in (None, 0.0) for v in u):
                    problems.append(tr(_MOVING_SUPPORT_TRANSIENT).format(name=name))
            elif a == "modal":
                continue
            elif t == "force":
                _vec(bc, ("fx", "fy", "fz"), tr("Force on '{name}'").format(name=name), problems,
                     dim)
            elif t == "traction":
                _vec(bc, ("tx", "ty", "tz"), tr("Traction on '{name}'").format(name=name),
                     problems, dim)
            elif t == "pressure":
                num(bc.get("p"), tr("Pressure on '{name}'").format(name=name), problems)
        cyclic = a == "plastic" and solver.get("inelastic") == "fatigue"
        if cyclic:
            _unknown_choice("solver.fatigue_approach", solver.get("fatigue_approach", "stress"),
                            FATIGUE_APPROACHES, problems)
            _unknown_choice("solver.fatigue_mean", solver.get("fatigue_mean", "goodman"),
                            MEAN_STRESS, problems)
            # the fatigue constants' library refused it after the static solve, in its words
            # ("the yield strength cannot exceed the tensile strength"); the material check
            # names a strength that is no number or not above zero
            material = _record(p.get("material"))
            sy = num(material.get("yield_stress"), "", [])
            su = num(material.get("ultimate"), "", [], positive=True)
            if sy is not None and su is not None and not sy <= su * _STRENGTHS_EQUAL:
                problems.append(tr("Yield strength: must be at most the tensile strength"))
        # the fatigue run is a linear static one, which reads the temperatures too
        if body.get("thermal_on") and (a in ("static", "buckling") or cyclic):
            num(body.get("temperature"), N_("Temperature of the body"), problems)
            num(body.get("reference_temperature"), N_("Stress-free temperature"), problems)
        # the fatigue run's linear static solve reads the gravity too; a transient one's
        # density is the material check's
        if body.get("gravity_on") and a != "modal":
            if a != "transient":
                num(_record(p.get("material")).get("density"),
                    N_("Density (needed for gravity)"), problems, positive=True)
            if not _gravity_of_no_components(body, problems):
                g = _gravity_entry(body) or down_gravity(p)
                if isinstance(g, Iterable):
                    g = list(g)
                    _past_plane(g, dim, tr("Gravity"), "xyz", problems)
                    _numbers(g[:dim], N_("Gravity"), problems)
        if not supported:
            problems.append(tr("Add at least one support (fixed or prescribed displacement); "
                               "otherwise the body is free to move and the solution is "
                               "undefined"))
    elif a == "thermal":
        # the reading of _solve_thermal, in its order
        fixed = False
        for name, bc in bcs.items():
            t = bc.get("type")
            if t == "temperature":
                fixed = num(bc.get("t"), tr("Temperature on '{name}'").format(name=name),
                            problems) is not None or fixed
            elif t == "heat_flux":
                num(bc.get("q"), tr("Heat flux on '{name}'").format(name=name), problems)
            elif t == "convection":
                h = num(bc.get("h"), tr("Film coefficient on '{name}'").format(name=name),
                        problems, positive=True)
                ti = num(bc.get("t_inf"), tr("Ambient temperature on '{name}'").format(
                    name=name), problems)
                fixed = fixed or None not in (h, ti)
        num(body.get("heat_source", 0.0), N_("Heat source"), problems)
        if not fixed:
            problems.append(tr("Add a fixed temperature or a convection boundary; with only "
                               "insulated or heat-flux boundaries the temperature level is "
                               "undefined"))
    elif a == "dynamics":
        if body.get("gravity_on") and not _gravity_of_no_components(body, problems):
            _past_plane(_gravity_entry(body), dim, tr("Gravity"), "xyz", problems)
    elif a == "cfd":
        # the reading of _solve_cfd, in its order
        fluid = _record(p.get("fluid"))
        for key, label in _FLUID_OPTIONAL:
            x = num(_blank_as_zero_text(fluid.get(key)), label, problems)
            if x is not None and x < 0 and key in ("conductivity", "specific_heat") \
                    and not solver.get("energy"):
                # the flow's library refused it after meshing ("conductivity must be zero or
                # positive, not -1"); with the energy equation the material check names it
                problems.append(tr("{what}: must be zero or more").format(what=tr(label)))
        for name, bc in bcs.items():
            if bc.get("type") == "wall":
                _vec(bc, ("vx", "vy", "vz"), tr("Wall velocity on '{name}'").format(name=name),
                     problems, dim)
                t = num(bc.get("t"), tr("Wall temperature on '{name}'").format(name=name),
                        problems, allow_blank=True)
                q = num(bc.get("q"), tr("Wall heat flux on '{name}'").format(name=name),
                        problems, allow_blank=True)
                if t is not None and q is not None:
                    problems.append(tr("Wall '{name}': give a temperature or a heat flux, not "
                                       "both").format(name=name))
            elif bc.get("type") == "inlet":
                _vec(bc, ("vx", "vy", "vz"), tr("Inlet velocity on '{name}'").format(name=name),
                     problems, dim)
                num(bc.get("t"), tr("Inlet temperature on '{name}'").format(name=name),
                    problems, allow_blank=True)
                raw = _scalar(bc.get("intensity"))
                num(0.05 if raw is None or isinstance(raw, str) and raw == "" or _is_zero(raw)
                    else raw,
                    tr("Turbulence intensity on '{name}'").format(name=name), problems)
            elif bc.get("type") == "outlet":
                _outlet_pressure(bc, name, problems)
        if body.get("gravity_on") and not _gravity_of_no_components(body, problems):
            g = _gravity_entry(body)
            _past_plane(g, dim, tr("Gravity"), "xyz", problems)
            g = g or [0.0, 0.0, 0.0]
            if isinstance(g, Iterable):
                _numbers(list(g)[:3], N_("Gravity"), problems)
        init = _record(p.get("initial"))
        vel0 = _initial_velocity_entry(init)
        _past_plane(vel0, dim, tr("Initial velocity"), "xyz", problems)
        if isinstance(vel0, (list, tuple)):
            _numbers(list(vel0)[:dim], N_("Initial velocity"), problems)
        else:
            # the run ended in "'int' object is not iterable"; the window refuses the file so
            problems.append(tr("the entry '{key}' is not a list").format(key="initial.velocity"))
        num(init.get("temperature"), N_("Initial temperature"), problems, allow_blank=True)
        # the settings the run reads once the set-up holds; below zero its library refused
        # them after meshing, in its own words ("max_iter must be a whole number of at
        # least 0, not -5")
        for value, label, read in (
                (solver.get("tol", 1e-6), N_("Convergence tolerance"), num),
                (solver.get("max_iter", 2000), N_("Maximum iterations"), _whole_number),
                (_blank_as_zero_text(solver.get("reference_velocity")),
                 N_("Reference velocity"), num)):
            x = read(value, label, problems)
            if x is not None and x < 0:
                problems.append(tr("{what}: must be zero or more").format(what=tr(label)))
        if not solver.get("steady", True):
            # the time loop's settings, which the run read (and its library refused at or
            # below 0: "dt must be positive") only once the mesh and the flow were set up
            num(solver.get("dt", 0.01), N_("Time step"), problems, positive=True)
            for key, default, label in (("steps", 100, N_("Time steps")),
                                        ("max_outer", 20, N_("Outer iterations per step"))):
                x = _whole_number(solver.get(key, default), label, problems,
                                  positive=key == "max_outer")
                if x is not None and x < 0:
                    problems.append(tr("{what}: must be zero or more").format(what=tr(label)))
        _unknown_choice("solver.scheme", solver.get("scheme", "linear_upwind"), _SCHEMES,
                        problems)
        # the run solved any other text as laminar without a word
        _unknown_choice("solver.turbulence", solver.get("turbulence", "laminar"), _TURBULENCE,
                        problems)
        expansion = num(_blank_as_zero_text(_record(p.get("fluid")).get("expansion")), "", [])
        buoyant = bool(body.get("gravity_on")) and bool(solver.get("energy")) \
            and expansion != 0
        # outlets at different pressures drive the flow between them (as in the run)
        outlets = {_outlet_pressure(bc, name, []) for name, bc in bcs.items()
                   if bc.get("type") == "outlet"}
        if not buoyant and not _moving_wall(bcs) and len(outlets) < 2 \
                and not any(bc.get("type") == "inlet" for bc in bcs.values()):
            problems.append(tr("Nothing drives the flow: add a velocity inlet, a moving wall, "
                               "or gravity with the energy equation and heated walls (Loads "
                               "and supports, Solve)"))
    return problems


#: A yield strength this close above the tensile strength is taken as equal to it, as the
#: fatigue constants' library takes it (the two read from one typed value in another unit).
_STRENGTHS_EQUAL = 1.000000000001

# the equation solvers and 2D models of a structural run and the convection schemes of a
# flow, as their libraries name them
_EQUATION_SOLVERS = ("auto", "direct", "iterative")
_PLANE_MODELS = ("plane_stress", "plane_strain")
_SCHEMES = ("upwind", "central", "linear_upwind")
_TURBULENCE = ("laminar", "sst")
# a flow's optional fluid properties (blank or zero: the default), as its run reads them
_FLUID_OPTIONAL = (("conductivity", N_("Fluid thermal conductivity")),
                   ("specific_heat", N_("Fluid specific heat")),
                   ("expansion", N_("Expansion coefficient")),
                   ("reference_temperature", N_("Reference temperature")))


#: The largest count of steps or iterations the runs' libraries take as the check reads it (a
#: double below 2**64: they refused 2**64 and above after meshing, "max_iter must be a whole
#: number below 2**64, not ...").
MOST_COUNT = 2 ** 64 - 2 ** 11


def _whole_number(value, label, problems, **kw):
    """:func:`num` of a count in the field ``label``: a fraction is named as no whole number
    (the run cut it toward zero, or its library refused it), and so is a count beyond
    `MOST_COUNT`; the number, or None."""
    x = num(value, label, problems, **kw)
    if x is not None and not x.is_integer():
        problems.append(tr("{name}: enter a whole number").format(name=tr(label)))
        return None
    if x is not None and x > MOST_COUNT:
        problems.append(tr("{name}: must be at most {n}").format(name=tr(label), n=MOST_COUNT))
        return None
    return x


def _unknown_choice(name, value, choices, problems):
    """Name in ``problems`` the setting ``name`` whose text is not one of ``choices`` (a
    file's, or a newer version's), in the sentence of a damaged choice: the run passed it
    on, and the library refused it after meshing (or, after the static solve, the fatigue
    life)."""
    if not (isinstance(value, str) and value in choices):
        problems.append(tr("The project's setting '{name}' is damaged: it is not one of its "
                           "choices. Mend the file or choose it again.").format(name=name))


def _gravity_of_no_components(body, problems):
    """True, with the sentence the window refuses such a file with in ``problems``, when the
    body's gravity is a single number (a hand-written file's "gravity": 5): the runs read it
    as a list of components, and ended in "'int' object is not iterable" (a 0 was taken as
    the standard gravity)."""
    if isinstance(_gravity_entry(body), numbers.Number):
        problems.append(tr("the entry '{key}' is not a list").format(key="body.gravity"))
        return True
    return False


def _outlet_pressure(bc, name, problems):
    """The pressure of the outlet ``name`` (a blank is 0 Pa; one that is no number is named
    in ``problems`` and taken as 0)."""
    # compared through _is_zero: an array or a signalling NaN refuses the comparison
    raw = _scalar(bc.get("p"))
    if raw is None or isinstance(raw, str) and raw == "" or _is_zero(raw):
        raw = 0.0
    pr = num(raw, tr("Outlet pressure on '{name}'").format(name=name), problems)
    return 0.0 if pr is None else pr


def _record(value):
    """``value`` when it is a record of settings, else an empty one (a damaged section, which
    the run's own check names)."""
    return value if isinstance(value, Mapping) else {}


def _is_facet_set(mesh, name):
    """True when `name` is a set of boundary facets (edges in 2D, faces in 3D) of the mesh."""
    return name in mesh.facet_set_names


def _fmt_xyz(x, dim, U):
    """A point in the display length unit, for summary lines."""
    parts = [format(float(U.from_si(c, "length")), ".4g") for c in list(x)[:dim]]
    return ", ".join(parts) + " " + U.unit("length")


def _converged(flag):
    return tr("converged") if flag else tr("not converged")


# --- structural model set-up --------------------------------------------------------------

# Natural points and weights of the solver's facet rules (4 Gauss points along a line,
# 4 x 4 over a quadrilateral, the collapsed 4 x 4 over a triangle).
_GAUSS4, _GAUSS4_W = np.polynomial.legendre.leggauss(4)
_LINE_RULE = [(a, 0.0, wa) for a, wa in zip(_GAUSS4, _GAUSS4_W)]
_QUAD_RULE = [(a, b, wa * wb) for a, wa in zip(_GAUSS4, _GAUSS4_W)
              for b, wb in zip(_GAUSS4, _GAUSS4_W)]
_TRI_RULE = [((1.0 + a) / 2.0, (1.0 + b) / 2.0 * (1.0 - (1.0 + a) / 2.0),
              wa * wb * (1.0 - (1.0 + a) / 2.0) / 4.0)
             for a, wa in zip(_GAUSS4, _GAUSS4_W) for b, wb in zip(_GAUSS4, _GAUSS4_W)]
_FACET_RULES = {"line2": _LINE_RULE, "line3": _LINE_RULE, "quad4": _QUAD_RULE,
                "quad9": _QUAD_RULE, "tri3": _TRI_RULE, "tri6": _TRI_RULE}
# the points at which the normal of a curved facet is taken (a warped quad4 bends too)
_RULE_POINTS = {t: [(x, y) for x, y, _w in _FACET_RULES[t]]
                for t in ("line3", "quad4", "quad9", "tri6")}
_QUAD9_NODES = ((-1, -1), (1, -1), (1, 1), (-1, 1), (0, -1), (1, 0), (0, 1), (-1, 0), (0, 0))


def _lagrange3(c, s):
    """The quadratic Lagrange function on -1, 0, 1 of the node at c, and its derivative."""
    if c < 0:
        return s * (s - 1.0) / 2.0, s - 0.5
    if c > 0:
        return s * (s + 1.0) / 2.0, s + 0.5
    return 1.0 - s * s, -2.0 * s


def _shape_at(kind, x, y):
    """Values and natural derivatives (d/dx, d/dy) of a facet's shape functions, in the
    solver's node order."""
    if kind == "line2":
        return [(1.0 - x) / 2.0, (1.0 + x) / 2.0], [(-0.5, 0.0), (0.5, 0.0)]
    if kind == "tri3":
        return [1.0 - x - y, x, y], [(-1.0, -1.0), (1.0, 0.0), (0.0, 1.0)]
    if kind == "quad4":
        vals, ders = [], []
        for cx, cy in _QUAD9_NODES[:4]:
            vals.append((1.0 + cx * x) * (1.0 + cy * y) / 4.0)
            ders.append((cx * (1.0 + cy * y) / 4.0, cy * (1.0 + cx * x) / 4.0))
        return vals, ders
    if kind == "line3":
        return ([x * (x - 1.0) / 2.0, x * (x + 1.0) / 2.0, 1.0 - x * x],
                [(x - 0.5, 0.0), (x + 0.5, 0.0), (-2.0 * x, 0.0)])
    if kind == "quad9":
        vals, ders = [], []
        for cx, cy in _QUAD9_NODES:
            a, da = _lagrange3(cx, x)
            b, db = _lagrange3(cy, y)
            vals.append(a * b)
            ders.append((da * b, a * db))
        return vals, ders
    lam = (1.0 - x - y, x, y)
    grad = ((-1.0, -1.0), (1.0, 0.0), (0.0, 1.0))
    vals = [(2.0 * l - 1.0) * l for l in lam]
    ders = [((4.0 * l - 1.0) * g[0], (4.0 * l - 1.0) * g[1]) for l, g in zip(lam, grad)]
    for i, j in ((0, 1), (1, 2), (0, 2)):
        vals.append(4.0 * lam[i] * lam[j])
        ders.append(tuple(4.0 * (lam[j] * grad[i][c] + lam[i] * grad[j][c]) for c in (0, 1)))
    return vals, ders


def _facet_rule_scales(kind, P):
    """The shape functions at the points of the solver's rule for facets of a kind (points x
    nodes) and, for the facets of nodes `P` (facets x nodes x 3), each point's weight times
    the facet's length or area scale there (facets x points)."""
    rule = _FACET_RULES[kind]
    shapes = [_shape_at(kind, x, y) for x, y, _w in rule]
    N = np.array([v for v, _ in shapes])
    D = np.array([d for _, d in shapes])
    w = np.array([r[2] for r in rule])
    # (points x nodes) @ (facets x nodes x 3) as a product of matrices: einsum's own loop
    # took three times the old measure on the faces of a million cells
    t0 = np.matmul(D[:, :, 0], P)
    if not kind.startswith("line"):
        t0 = np.cross(t0, np.matmul(D[:, :, 1], P))
    scale = _magnitude(t0.reshape(-1, t0.shape[2])).reshape(t0.shape[:2])
    return N, scale * w


def curved_facet_normals(mesh, set_name, normals):
    """For each quadratic facet (line3, tri6, quad9) and each quad4 of a boundary set, by its
    row in ``facet_geometry``: the points of the solver's facet rule on the curved (or
    warped) facet and the outward unit normals of the facet there (on the side of the facet's
    corner normal in `normals`). Facets whose normal is their corners' normal throughout, to
    the rounding of their coordinates (flat ones), have none."""
    X = np.asarray(mesh.nodes, dtype=float)
    out, row = {}, 0
    for t, C in mesh.facets(set_name).items():
        C = np.asarray(C)
        if t in _RULE_POINTS and len(C):
            shapes = [_shape_at(t, x, y) for x, y in _RULE_POINTS[t]]
            N = np.array([v for v, _ in shapes])                 # points x nodes
            D = np.array([d for _, d in shapes])                 # points x nodes x 2
            P = X[C]                                             # facets x nodes x 3
            pos = np.einsum("qn,fnk->fqk", N, P)
            t0 = np.einsum("qn,fnk->fqk", D[:, :, 0], P)
            if t == "line3":
                n = np.stack([t0[..., 1], -t0[..., 0], np.zeros(t0.shape[:2])], axis=2)
            else:
                n = np.cross(t0, np.einsum("qn,fnk->fqk", D[:, :, 1], P))
            n /= np.maximum(np.linalg.norm(n, axis=2), 1e-300)[..., None]
            flat = np.asarray(normals, dtype=float)[row:row + len(C)]
            n[np.einsum("fqk,fk->fq", n, flat) < 0] *= -1.0
            # a facet whose normal is its corners' one to the rounding of its coordinates (a
            # flat face, far from the origin too) keeps that
            k = _CORNERS[t]
            edges = np.linalg.norm(P[:, :k] - np.roll(P[:, :k], 1, axis=1), axis=2).min(axis=1)
            rounding = 64.0 * np.finfo(float).eps * np.abs(P).max(axis=(1, 2)) \
                / np.maximum(edges, 1e-300)
            bent = np.abs(n - flat[:, None, :]).max(axis=(1, 2)) > 1e-12 + rounding
            for f in np.flatnonzero(bent).tolist():
                out[row + f] = (pos[f].tolist(), n[f].tolist())
        row += len(C)
    return out


def _rule_point_tractions(curved, pr):
    """The traction -pr n at the rule points of curved facets (`curved`, from
    ``curved_facet_normals``), as a function of a point: None where the point is none of
    them. A point is one of them within 1e-9 of their extent (the solver places it by the same
    shape functions); they are kept in cubes of about one point each."""
    points, values = [], []
    for k in sorted(curved):
        ps, ns = curved[k]
        points += ps
        values += [[-pr * c for c in n] for n in ns]
    if not points:
        return lambda x, y, z: None
    Q = np.array(points, dtype=float)
    lo = Q.min(axis=0)
    size = float((Q.max(axis=0) - lo).max())
    h = size / math.ceil(math.sqrt(len(Q)))
    tol = 1e-9 * size
    if not (h > 0.0 and math.isfinite(h)):
        return lambda x, y, z: None
    cubes = {}
    for q, key in enumerate(map(tuple, np.floor((Q - lo) / h).astype(np.int64).tolist())):
        cubes.setdefault(key, []).append(q)
    origin = [float(v) for v in lo]

    def at(x, y, z):
        ranges = [{math.floor((v - o - tol) / h), math.floor((v - o + tol) / h)}
                  for v, o in zip((x, y, z), origin)]
        best, best_d = None, tol * tol
        for i in ranges[0]:
            for j in ranges[1]:
                for m in ranges[2]:
                    for q in cubes.get((i, j, m), ()):
                        c = points[q]
                        dx, dy, dz = c[0] - x, c[1] - y, c[2] - z
                        d = dx * dx + dy * dy + dz * dz
                        if d <= best_d:
                            best, best_d = q, d
        return None if best is None else values[best]
    return at


def _pressure_fn(centres, normals, pr, curved=None):
    """Traction of a pressure on a face: the normal of the facet whose centre is nearest (the
    first of equally near ones); at a rule point of a curved facet (`curved`, from
    ``curved_facet_normals``) the facet's own normal there, whichever centre is nearest, so
    that the pressure pushes square to the curved face and its resultant is that of the face
    the elements model.

    The solver asks at every integration point of every facet, so the centres are kept in a
    grid of cubes of side h: a point whose nearest centre among those of its own and the 26
    cubes around it lies closer than h (less a thousandth, for the rounding of the cube
    numbers) has no nearer one elsewhere; any other point is judged against every centre. Distances are summed as the whole-array rule sums them,
    so the chosen facet is the same."""
    centres = np.array(centres, dtype=float)
    normals = np.array(normals, dtype=float)
    tractions = [[float(v) for v in row] for row in -pr * normals]
    on_bent = _rule_point_tractions(curved or {}, pr)

    def nearest_of_all(x, y, z):
        return int(np.argmin(np.sum((centres - np.array([x, y, z])) ** 2, axis=1)))

    def nearest_traction(x, y, z):
        t = on_bent(x, y, z)
        return tractions[nearest_of_all(x, y, z)] if t is None else t

    if len(centres) < 64:
        return nearest_traction
    lo = centres.min(axis=0)
    h = float((centres.max(axis=0) - lo).max()) / math.ceil(math.sqrt(len(centres)))
    if not (h > 0.0 and math.isfinite(h)):
        return nearest_traction
    cubes = {}
    points = centres.tolist()
    for k, key in enumerate(map(tuple, np.floor((centres - lo) / h).astype(np.int64).tolist())):
        cubes.setdefault(key, []).append(k)
    x0, y0, z0 = (float(v) for v in lo)
    around = [(i, j, m) for i in (-1, 0, 1) for j in (-1, 0, 1) for m in (-1, 0, 1)]
    reach = (0.999 * h) ** 2  # h less the rounding of the cube numbers

    def fn(x, y, z):
        t = on_bent(x, y, z)
        if t is not None:
            return t
        i, j, m = math.floor((x - x0) / h), math.floor((y - y0) / h), math.floor((z - z0) / h)
        best, best_d = -1, math.inf
        for di, dj, dm in around:
            for k in cubes.get((i + di, j + dj, m + dm), ()):
                c = points[k]
                dx, dy, dz = c[0] - x, c[1] - y, c[2] - z
                d = dx * dx + dy * dy + dz * dz
                if d < best_d or (d == best_d and k < best):
                    best, best_d = k, d
        if not best_d < reach:
            best = nearest_of_all(x, y, z)
        return tractions[best]
    return fn


def _structural_model(p, mesh, problems):
    """The unsolved `Elasticity` problem of a project and the names of its supports.

    Bad numbers of boundary entries and body loads add sentences to `problems` and the
    set-up goes on, so that one call reports every problem; the caller solves only when the
    list stays empty. Memory budgets of the linear solvers are measured now, in the process
    that solves.
    """

    m = p["material"]
    ply = materials.is_composite(m)
    dim = mesh.dim
    model = None if dim == 3 else p.get("model2d", "plane_stress")
    thick = float(p.get("thickness", 1.0)) if dim == 2 else 1.0
    E = float(m["E1"] if ply else m["E"])
    nu = float(m["nu12"] if ply else m["nu"])
    # read as the Material step's field reads it; blank where the analysis needs none
    density = num(m.get("density"), N_("Density"), problems, allow_blank=True)
    prob = Elasticity(mesh, E, nu, model=model, thickness=thick, density=density)
    if ply:
        prob.orthotropic(m, float(p.get("material_angle") or 0.0))
    s = p["solver"]
    prob.solver(method=s.get("method", "auto"),
                incompatible_modes=bool(s.get("incompatible_modes", True)),
                direct_mb=hostreport.direct_budget_mb(), amg_mb=hostreport.amg_budget_mb(),
                bubble=bool(s.get("bubble", False)))

    supports = []
    for name, bc in p["bcs"].items():
        t = bc.get("type")
        facets = _is_facet_set(mesh, name)
        if t == "fixed":
            prob.clamp(name)
            supports.append(name)
        elif t == "displacement":
            u = _vec(bc, ("ux", "uy", "uz"), tr("Displacement on '{name}'").format(name=name),
                     problems, dim, blank_as_none=True)
            if p["analysis"] == "modal":
                u = [None if v is None else 0.0 for v in u]
            elif p["analysis"] == "transient" and any(v not in (None, 0.0) for v in u):
                # the transient solve holds supports at rest: the response to the
                # displacement would be zero, set against a static one that applies it
                problems.append(tr(_MOVING_SUPPORT_TRANSIENT).format(name=name))
            given = {axis: v for axis, v in zip("xyz", u) if v is not None}
            prob.fix(name, **given)
            if given:
                supports.append(name)
        elif p["analysis"] == "modal":
            continue
        elif t == "force":
            label = tr("Force on '{name}'").format(name=name)
            f = _vec(bc, ("fx", "fy", "fz"), label, problems, dim)
            if facets:
                A = boundary_measure(mesh, name) * (thick if dim == 2 else 1.0)
                if not A > 0.0:
                    problems.append(tr("{label}: the face has no length or area to carry "
                                       "the force").format(label=label))
                    continue
                traction = [c / A for c in f]
                if any(abs(c) >= _LOAD_TINY and abs(t) < _LOAD_TINY
                       for c, t in zip(f, traction)):
                    # a force that is not read as zero would be, as this traction
                    problems.append(tr(_OUT_OF_RANGE).format(detail=tr(
                        "{label}: spread over {area:g} m², it is a traction below {tiny:g} "
                        "Pa in size").format(label=label, area=A, tiny=_LOAD_TINY)))
                    continue
                if any(math.isfinite(c) and not abs(t) <= _LOAD_HUGE
                       for c, t in zip(f, traction)):
                    # named as the traction alone, "inf, not a finite number", for a force
                    # typed as a number
                    problems.append(tr(_OUT_OF_RANGE).format(detail=tr(
                        "{label}: spread over {area:g} m², it is a traction above {huge:g} "
                        "Pa in size").format(label=label, area=A, huge=_LOAD_HUGE)))
                    continue
                prob.traction(name, traction)
            else:
                nodes = np.sort(np.asarray(mesh.node_set(name), dtype=np.int64))
                if nodes.size == 0:
                    problems.append(tr("{label}: the set has no nodes to carry the force")
                                    .format(label=label))
                    continue
                share = [c / nodes.size for c in f]
                for n in nodes:
                    prob.point_load(int(n), share)
        elif t in ("traction", "pressure") and not facets:
            problems.append(tr("'{name}' is an edge or a point: tractions and pressures need "
                               "a face").format(name=name))
        elif t == "traction":
            prob.traction(name, _vec(bc, ("tx", "ty", "tz"),
                                     tr("Traction on '{name}'").format(name=name),
                                     problems, dim))
        elif t == "pressure":
            pr = num(bc.get("p"), tr("Pressure on '{name}'").format(name=name), problems)
            if pr is None:
                continue
            # the traction is a function of the facets: checked here as a constant one is
            pr = _load_values(pr, N_("pressure"), tr("Set '{name}'").format(name=name))
            centres, normals, _measures = facet_geometry(mesh, name)
            prob.traction(name, _pressure_fn(centres, normals, pr,
                                             curved_facet_normals(mesh, name, normals)))

    body = p["body"]
    if body.get("thermal_on") and p["analysis"] in ("static", "buckling"):
        alpha = 0.0 if ply else num(m.get("thermal_expansion"),
                                    N_("Thermal expansion coefficient"), problems)
        T = num(body.get("temperature"), N_("Temperature of the body"), problems)
        T0 = num(body.get("reference_temperature"), N_("Stress-free temperature"), problems)
        if None not in (alpha, T, T0):
            prob.temperature(alpha, T - T0)
    cyclic = p["analysis"] == "plastic" and s.get("inelastic") == "fatigue"
    if body.get("gravity_on") and p["analysis"] != "modal" and not cyclic:
        rho = num(m.get("density"), N_("Density (needed for gravity)"), problems, positive=True)
        g = list(_gravity_entry(body) or down_gravity(p))
        _past_plane(g, dim, tr("Gravity"), "xyz", problems)
        g = _numbers(g[:dim], N_("Gravity"), problems)
        if rho is not None:
            prob.body_force(_weight(rho, g))  # the rule of a script's Elasticity.gravity
    if not supports:
        problems.append(tr("Add at least one support (fixed or prescribed displacement); "
                           "otherwise the body is free to move and the solution is undefined"))
    return prob, supports


# The runs of each analysis family. The structural runs come next; thermal, flow and
# multibody runs follow after them.

_STRESS_COMPONENTS = {2: ("xx", "yy", "xy"), 3: ("xx", "yy", "zz", "yz", "xz", "xy")}


def _displacement_fields(u, dim):
    """The total displacement and its components as fields, and the per-node magnitude."""
    u = np.asarray(u, dtype=float)
    mag = _magnitude(u)
    fields = {"displacement": _field(N_("Total displacement"), "displacement", "node", mag)}
    for i, c in enumerate("xyz"[:dim]):
        fields["u" + c] = _field(N_("Displacement {c}"), "displacement", "node",
                                 np.ascontiguousarray(u[:, i]), c=c)
    return fields, mag




def _solve_contact(p, s, supports, mesh, emit, U):
    """Static run with contact between two faces: mortar constraints, augmented Lagrangian,
    Coulomb friction, small displacements and sliding."""
    sv = p["solver"]
    a, b = sv["contact_slave"], sv["contact_master"]
    mu = _blank_as_zero(sv.get("friction"))
    steps = _count(_one_if_empty(sv.get("contact_steps")), N_("Load steps"))
    s.add_contact(a, b, friction=mu)
    emit("log", tr("Solving with contact between '{a}' and '{b}' (friction {mu:g}) ...").format(
        a=a, b=b, mu=mu))
    adjust = _blank_as_zero(sv.get("contact_adjust"))
    r = s.solve_contact(steps=steps, adjust_to_touch=adjust)
    dim = mesh.dim
    fields, mag = _displacement_fields(r.u, dim)
    pd = r.point_data()
    fields["contact_pressure"] = _field(N_("Contact pressure"), "stress", "node",
                                        np.asarray(pd["contact_pressure"], dtype=float))
    if mu > 0:
        fields["contact_shear"] = _field(N_("Friction stress"), "stress", "node",
                                         np.asarray(pd["contact_shear"], dtype=float))
    i = int(np.argmax(mag))
    status = list(r.status)
    pressure = np.asarray(r.pressure, dtype=float)
    # Without contact points there is no pressure; the summary says so instead of a peak.
    peak = float(pressure.max()) if pressure.size else 0.0
    depth = tr(" per unit depth") if dim == 2 else ""
    # The contact forces of a 2D problem act over its thickness; the lines say per unit depth.
    per_depth = float(p.get("thickness", 1.0)) if dim == 2 else 1.0
    lines = [
        tr("Contact solution ({state}, {n} augmentations).").format(
            state=_converged(r.converged), n=int(r.augmentations)),
        tr("Maximum displacement: {value} at ({where})").format(
            value=U.fmt(mag[i], "displacement"), where=_fmt_xyz(mesh.nodes[i], dim, U)),
        tr("Total contact force: {value}{depth}").format(
            value=U.fmt(r.total_normal_force() / per_depth, "force"), depth=depth),
    ]
    if status:
        lines += [
            tr("Peak contact pressure: {value}").format(value=U.fmt(peak, "stress")),
            tr("Contact points: {stick} sticking, {slip} sliding, {open} open").format(
                stick=status.count("stick"), slip=status.count("slip"),
                open=status.count("open")),
        ]
    else:
        lines.append(tr("No contact points were found between '{a}' and '{b}'; check that the "
                        "two faces face each other.").format(a=a, b=b))
    if mu > 0:
        lines.append(tr("Total friction force: {value}{depth}").format(
            value=U.fmt(float(np.linalg.norm(r.total_friction_force())) / per_depth, "force"),
            depth=depth))
    first = len(lines)
    if not r.converged:
        lines.append(tr("The contact iterations did not fully converge; check that every body "
                        "is supported."))
    warned = lines[first:]
    lines.append(tr("Stresses are not shown for contact runs; the contact pressure is."))
    return {"fields": fields, "displacement": np.asarray(r.u, dtype=float),
            "default": "contact_pressure", "summary": "\n".join(lines), "modes": [],
            "warnings": warned,
            "values": {"max_displacement": float(mag[i]),
                       "contact_force": r.total_normal_force(), "peak_pressure": peak,
                       "converged": bool(r.converged)}}


_VOIGT = ("xx", "yy", "zz", "yz", "xz", "xy")
_CELL_STRESS_COMPONENTS = {2: ("xx", "yy", "zz", "xy"), 3: _VOIGT}
_MONITOR_LIMIT = 30000


def _solve_plastic(p, s, supports, mesh, emit, U):
    """Elastoplastic run: von Mises yield with linear isotropic hardening, the loads applied in
    equal steps; stresses and plastic strains are cell means."""
    m = p["material"]
    sy = float(m["yield_stress"])
    # blank as the check lets it pass; the steps truncated, "2.0" as 2
    h = _blank_as_zero(m.get("hardening"))
    n = _count(p["solver"].get("load_steps", 10), N_("Load steps"))
    dim = mesh.dim
    factors = [k / n for k in range(1, n + 1)]
    monitor, owners = _support_monitor(p, supports, mesh)
    emit("log", tr("Solving the elastoplastic problem in {n} load steps (yield {sy}, "
                   "hardening {h}) ...").format(n=n, sy=U.fmt(sy, "stress"),
                                                 h=U.fmt(h, "stress")))
    r = s.plastic(sy, factors, hardening=h, monitor=monitor)
    # a failed run holds the last converged step: the failed one's factor was not reached
    done = r.converged_steps
    reached = float(r.load_factors[done - 1]) if done else 0.0
    fields, mag, vm, eps = _inelastic_fields(r, dim, "eq_plastic_strain",
                                             N_("Equivalent plastic strain"))
    yielded = int(np.count_nonzero(eps > 0))
    lines = [
        tr("Elastoplastic solution, von Mises yield with linear isotropic hardening."),
        tr("Load reached: {f:.0%} of the applied loads ({state}).").format(
            f=reached, state=_converged(bool(r.converged))),
        tr("Maximum displacement: {value}").format(value=U.fmt(float(mag.max()),
                                                               "displacement")),
        tr("Maximum von Mises stress (cell mean): {value}").format(
            value=U.fmt(float(vm.max()), "stress")),
        tr("Maximum equivalent plastic strain: {value:.4g}").format(value=float(eps.max())),
        tr("Cells that have yielded: {n} of {total}").format(n=yielded, total=mesh.n_cells),
    ]
    reactions = _last_reactions(r, supports, monitor, owners, dim, U, lines)
    first = len(lines)
    if not r.converged:
        lines.append(tr("The run stopped at load step {k} of {n}, which did not converge: the "
                        "results shown are those of step {done}, the last converged one.").format(
            k=len(r.steps), n=n, done=done))
        lines.append(tr("The solution stopped before the full load: the structure may have "
                        "collapsed (a plastic mechanism) or the steps are too large; try more "
                        "load steps or some hardening."))
    warned = lines[first:]
    lines.append(tr("Stresses and plastic strains are cell means; refine the mesh where they "
                    "change quickly."))
    return {"fields": fields, "displacement": np.asarray(r.u, dtype=float), "stress": None,
            "warnings": warned,
            "default": "eq_plastic_strain" if yielded else "von_mises",
            "summary": "\n".join(lines), "modes": [],
            "values": {"reactions": reactions, "max_displacement": float(mag.max()),
                       "max_von_mises": float(vm.max()), "max_plastic_strain": float(eps.max()),
                       "load_reached": reached, "converged": bool(r.converged),
                       "converged_steps": done,
                       "steps": [[float(v) for v in step] for step in r.steps]}}


def _held(bc, dim):
    """The components (0 for x, 1 for y, 2 for z) that the support record ``bc`` holds: all
    of a fixed support, the given ones of a prescribed displacement."""
    if bc.get("type") == "fixed":
        return list(range(dim))
    u = _vec(bc, ("ux", "uy", "uz"), "", [], dim, blank_as_none=True)  # as the set-up reads them
    return [c for c, v in enumerate(u) if v is not None]


def _support_dofs(p, supports, mesh):
    """{support: [(component, nodes)]}: the nodes at which each support holds each of its
    components. A node held in one component by several supports (on the edge where two
    faces meet) counts for the first of them, so that the supports' reactions together
    balance the loads; a support is given no reaction in a component it leaves free."""
    taken = np.zeros((mesh.dim, mesh.n_nodes), dtype=bool)
    dofs = {}
    for name in supports:
        nodes = np.asarray(mesh.node_set(name), dtype=np.int64)
        parts = []
        for c in _held(p["bcs"][name], mesh.dim):
            own = nodes[~taken[c, nodes]]
            taken[c, own] = True
            parts.append((c, own))
        dofs[name] = parts
    return dofs


def _support_monitor(p, supports, mesh):
    """The dofs of the supports' nodes an incremental run reports reactions at, and the
    (support, component) of each (see ``_support_dofs``); none where they would be more
    than _MONITOR_LIMIT."""
    monitor, owners = [], []
    for name, parts in _support_dofs(p, supports, mesh).items():
        for c, nodes in parts:
            for node in nodes:
                monitor.append((int(node), "xyz"[c]))
                owners.append((name, c))
    if len(monitor) > _MONITOR_LIMIT:
        return [], []
    return monitor, owners


def _last_reactions(r, supports, monitor, owners, dim, U, lines):
    """The supports' reactions at the last step of the incremental result ``r`` (run with
    ``monitor``), {support: [Rx, Ry, Rz]}; their lines added to ``lines``."""
    history = r.reaction_history
    if not monitor or not len(history):
        return {}
    reactions = {name: [0.0, 0.0, 0.0] for name in supports}
    for (node, letter), (name, c) in zip(monitor, owners):
        series = history[(node, c)]
        if len(series):
            reactions[name][c] += float(series[-1])
    lines.append(tr("Reactions at supports at the last step ({unit}):").format(
        unit=U.unit("force")))
    for name in supports:
        lines.append("  " + name + ": " + ", ".join(
            "R" + c + " = " + format(float(U.from_si(v, "force")), ".4e")
            for c, v in zip("xyz", reactions[name][:dim])))
    return reactions


def _inelastic_fields(r, dim, key, label):
    """Displacement, von Mises, the equivalent inelastic strain ``key`` and the stress
    components of an incremental result as fields; also |u|, von Mises and the strain."""
    fields, mag = _displacement_fields(r.u, dim)
    vm = np.asarray(r.von_mises, dtype=float)
    eps = np.asarray(getattr(r, key), dtype=float)
    stress = np.asarray(r.stress, dtype=float)
    fields["von_mises"] = _field(N_("Von Mises stress"), "stress", "cell", vm)
    fields[key] = _field(label, None, "cell", eps)
    for c in _CELL_STRESS_COMPONENTS[dim]:
        fields["s" + c] = _field(N_("Stress {c}"), "stress", "cell",
                                 np.ascontiguousarray(stress[:, _VOIGT.index(c)]), c=c)
    return fields, mag, vm, eps


def _solve_creep(p, s, supports, mesh, emit, U):
    """Creep run: Norton law with time hardening, loads held from t = 0, geometric time steps
    over six decades up to the end time."""
    dim = mesh.dim
    sv = p["solver"]
    A, n, m = float(sv["creep_A"]), float(sv["creep_n"]), float(sv["creep_m"])
    end = float(sv["creep_time"])
    k = _count(sv["creep_steps"], N_("Steps per decade of time"))
    emit("log", tr("Solving creep to {t} in {k} time steps ...").format(
        t=U.fmt(end, "time"), k=6 * k + 1))
    r = s.creep(A, n, end, m=m, steps_per_decade=k, decades=6)
    fields, mag, vm, eps = _inelastic_fields(r, dim, "eq_creep_strain",
                                             N_("Equivalent creep strain"))
    times = r.times
    reached = float(times[-1]) if times is not None and len(times) else 0.0
    lines = [
        tr("Creep, Norton law: rate = A q^n t^m with A = {a:.4g}, n = {n:g}, m = {m:g} (SI "
           "units, time in seconds); von Mises flow, loads held from t = 0.").format(a=A, n=n, m=m),
        tr("Time reached: {t} ({state}).").format(t=U.fmt(reached, "time"),
                                                   state=_converged(r.converged)),
        tr("Maximum displacement: {value}").format(value=U.fmt(float(mag.max()),
                                                               "displacement")),
        tr("Maximum von Mises stress (cell mean): {value}").format(
            value=U.fmt(float(vm.max()), "stress")),
        tr("Maximum equivalent creep strain: {value:.4g}").format(value=float(eps.max())),
        tr("Time steps are geometric, the same number in each decade of time; the integration "
           "is first order, so halve the steps once to check the answer."),
    ]
    first = len(lines)
    if not r.converged:
        lines.append(tr("The solution stopped before the end time: try more steps per decade."))
    return {"fields": fields, "displacement": np.asarray(r.u, dtype=float), "stress": None,
            "warnings": lines[first:],
            "default": "eq_creep_strain", "summary": "\n".join(lines), "modes": [],
            "values": {"max_displacement": float(mag.max()), "max_von_mises": float(vm.max()),
                       "max_creep_strain": float(eps.max()), "time_reached": reached}}


_NO_FATIGUE_FAILURE = N_("Every node is below the endurance limit: no fatigue failure is "
                         "predicted.")


def _fatigue_family(m):
    """The uniform-material-law family of a material and a note when the choice is a guess."""
    name = m.get("name")
    name = name if isinstance(name, str) else ""  # a damaged file's: no library material
    found = materials.find(name, "solid")
    category = found.get("category") if found else None
    if category == "steel":
        return "steel", ""
    if category == "aluminium" or "titanium" in name.lower():
        return "aluminium", ""
    if category is None:
        return "steel", tr("The material is not in the library, so it is treated as a steel "
                           "for the fatigue estimates.")
    return "aluminium", tr("Fatigue constants estimated with the aluminium and titanium law, the "
                           "nearest the uniform material law offers for this material.")


def _add_fatigue(p, res, mesh, emit, U):
    """Fatigue life, damage and safety factor at every node of a linear static record, for
    loads cycling between R times and once the static loads. Extends `res` and returns it."""
    sv, m = p["solver"], p["material"]
    family, note = _fatigue_family(m)
    const = fatigue.estimate(family, float(m["E"]), float(m["ultimate"]),
                             float(m["yield_stress"]))
    approach = sv.get("fatigue_approach", "stress")
    mean = sv.get("fatigue_mean", "goodman")
    R = float(sv.get("fatigue_ratio", -1.0))
    cycles = float(sv.get("fatigue_cycles", 1e6))
    kf = float(sv.get("fatigue_factor", 1.0))
    emit("log", tr("Fatigue life at every node ({approach}, mean stress: {mean}, R = {r}) ...")
         .format(approach=approach, mean=mean, r=repr(R)))
    f = fatigue.life(res["stress"], const, approach=approach, mean=mean, load_ratio=R,
                     design_cycles=cycles, strength_factor=kf)
    life = np.asarray(f.life, dtype=float)
    damage = np.asarray(f.damage, dtype=float)
    safety = np.asarray(f.safety, dtype=float)
    res["fields"]["fatigue_life"] = _field(N_("Fatigue life, log10 of cycles"), None, "node",
                                           np.log10(np.maximum(np.minimum(life, 1e15), 1.0)))
    res["fields"]["fatigue_damage"] = _field(N_("Fatigue damage at the design life"), None,
                                             "node", np.minimum(damage, 1e6))
    res["fields"]["fatigue_safety"] = _field(N_("Fatigue safety factor"), None, "node",
                                             np.minimum(safety, 15.0))
    k = int(f.critical_node)
    shortest = float(life[k])
    lines = [
        tr("Fatigue: {approach}, mean-stress correction {mean}, load ratio R = {r}, design "
           "life {n:.3g} cycles, strength factor {kf}.").format(
            approach=tr(FATIGUE_APPROACHES[approach]), mean=tr(MEAN_STRESS[mean]),
            r=repr(R), n=cycles, kf=repr(kf)),
        tr("Material constants by the uniform material law from the tensile strength "
           "({family}): sigma_f' = {sf}, b = {b}, eps_f' = {ef:.3g}, c = {c}.").format(
            family=family, sf=U.fmt(const["sf"], "stress"), b=repr(float(const["b"])),
            ef=float(const["ef"]), c=repr(float(const["c"]))),
    ]
    if note:
        lines.append(note)
    if math.isinf(shortest):
        lines.append(tr(_NO_FATIGUE_FAILURE))
    else:
        lines.append(tr("Shortest life: {n:.3g} cycles at ({where}).").format(
            n=shortest, where=_fmt_xyz(mesh.nodes[k], mesh.dim, U)))
    lines += [
        tr("Largest damage at the design life: {d:.3g} (failure at 1).").format(
            d=float(damage.max())),
        tr("Smallest safety factor on stress: {s:.3g}.").format(s=float(safety.min())),
        tr("The static loads are the peak of each cycle. The constants are estimates for "
           "polished specimens; the strength factor carries surface, size and reliability "
           "effects."),
    ]
    res["summary"] = res["summary"] + "\n\n" + "\n".join(lines)
    res["default"] = "fatigue_safety"
    # An infinite life is stored as its display text: the values stay standard JSON.
    res["values"].update(min_life=tr(_NO_FATIGUE_FAILURE) if math.isinf(shortest) else shortest,
                         max_damage=float(damage.max()), min_safety=float(safety.min()))
    return res


def _solve_large(p, s, supports, mesh, emit, U):
    """Large-deflection run: the loads in equal steps, large rotations and small strains;
    the stresses are the cell means of the final state's Cauchy stress."""
    n = _count(p["solver"].get("load_steps", 10), N_("Load steps"))
    emit("log", tr("Solving with large deflections in {n} load steps ...").format(n=n))
    factors = [(k + 1) / n for k in range(n)]
    factors[-1] = 1.0
    monitor, owners = _support_monitor(p, supports, mesh)
    r = s.large_deformation(factors, monitor=monitor)
    # a failed run holds the last converged step, as a plastic run does
    done = r.converged_steps
    reached = float(r.load_factors[done - 1]) if done else 0.0
    fields, mag = _displacement_fields(r.u, mesh.dim)
    vm = np.asarray(r.von_mises, dtype=float)
    stress = np.asarray(r.stress, dtype=float)
    fields["von_mises"] = _field(N_("Von Mises stress"), "stress", "cell", vm)
    for c in _CELL_STRESS_COMPONENTS[mesh.dim]:
        fields["s" + c] = _field(N_("Stress {c}"), "stress", "cell",
                                 np.ascontiguousarray(stress[:, _VOIGT.index(c)]), c=c)
    i = int(np.argmax(mag))
    lines = [
        tr("Large-deflection solution (large rotations, small strains; Saint Venant-Kirchhoff "
           "material)."),
        tr("Maximum displacement: {value} at ({where})").format(
            value=U.fmt(mag[i], "displacement"), where=_fmt_xyz(mesh.nodes[i], mesh.dim, U)),
        tr("Maximum von Mises stress (cell mean): {value}").format(
            value=U.fmt(float(vm.max()), "stress")),
        tr("Load steps: {n} ({state})").format(n=len(r.steps), state=_converged(r.converged)),
    ]
    reactions = _last_reactions(r, supports, monitor, owners, mesh.dim, U, lines)
    first = len(lines)
    if not r.converged:
        lines.append(tr("The run stopped at load step {k} of {n}, which did not converge: the "
                        "results shown are those of step {done}, the last converged one.").format(
            k=len(r.steps), n=n, done=done))
        lines.append(tr("The solution stopped before the full load: try more load steps (the "
                        "structure may also have buckled or snapped through)."))
    warned = lines[first:]
    return {"fields": fields, "displacement": np.asarray(r.u, dtype=float),
            "warnings": warned,
            "default": "displacement", "summary": "\n".join(lines), "modes": [],
            "values": {"max_displacement": float(mag[i]), "max_von_mises": float(vm.max()),
                       "reactions": reactions, "load_reached": reached,
                       "converged": bool(r.converged)}}


def _load_history(sv):
    """The load factor over time: "step" (full at once), "ramp" (up to full at T) or "sine"
    (period T)."""
    kind = sv.get("load_history", "step")
    if kind not in ("ramp", "sine"):
        return lambda t: 1.0
    # read only where it counts: the check passes any value of a step's hidden field
    T = float(sv.get("load_time") or 1.0)
    if kind == "ramp":
        return lambda t: t / T if t / T < 1.0 else 1.0
    return lambda t: math.sin(2.0 * math.pi * t / T)


def _solve_transient(p, s, supports, mesh, emit, U):
    """Transient structural run from rest, following the point of largest static
    displacement; its peak over the static value is the dynamic amplification."""
    sv = p["solver"]
    dt = float(sv["t_dt"])
    n = _count(sv["t_steps"], N_("Number of steps"))
    rho = float(p["material"]["density"])
    dim = mesh.dim
    emit("log", tr("Static solution to choose the point to follow ..."))
    static = s.solve().displacement_magnitude
    node = int(np.argmax(static))
    emit("log", tr("Advancing {n} time steps of {dt} ...").format(n=n, dt=U.fmt(dt, "time")))
    rayleigh = (_blank_as_zero(sv.get("rayleigh_a")), _blank_as_zero(sv.get("rayleigh_b")))
    monitor = [(node, c) for c in range(dim)]
    r = s.transient(dt, n, density=rho, rayleigh=rayleigh, load=_load_history(sv),
                    monitor=monitor, snapshots=min(n, ANIMATION_FRAMES))
    track = np.column_stack([r.history[pair] for pair in monitor])
    mag = _magnitude(track)
    k = int(np.argmax(mag))
    peak, st = float(mag[k]), float(static[node])
    fields, _ = _displacement_fields(r.u, dim)
    fields["speed"] = _field(N_("Velocity magnitude"), "velocity", "node",
                             _magnitude(r.v))
    lines = [
        tr("Transient solution to t = {t} ({n} steps of {dt}).").format(
            t=U.fmt(n * dt, "time"), n=n, dt=U.fmt(dt, "time")),
        tr("Followed point ({where}), where the static displacement is largest:").format(
            where=_fmt_xyz(mesh.nodes[node], dim, U)),
        tr("  peak displacement {value} at t = {t}").format(
            value=U.fmt(peak, "displacement"), t=U.fmt(float(r.times[k]), "time")),
        tr("  static displacement under the full load {value}").format(
            value=U.fmt(st, "displacement")),
    ]
    if st > 0.0:
        lines.append(tr("  dynamic amplification {f:.3f}").format(f=peak / st))
    warned = []
    if k == len(mag) - 1 and n > 1:
        warned.append(_last_step_peak(s, rho, n, dt, U, emit))
        lines.append("  " + warned[-1])
    lines.append(tr("Fields show the state at the last time step."))
    return {"fields": fields, "displacement": np.asarray(r.u, dtype=float),
            "warnings": warned,
            "default": "displacement", "summary": "\n".join(lines), "modes": [],
            "values": {"history": {"t": np.asarray(r.times, dtype=float), "u": mag},
                       "peak": peak, "static": st, "node": node},
            "frames": {"t": np.asarray(r.frame_times, dtype=float),
                       "u": np.asarray(r.frames, dtype=float)}}


def _last_step_peak(s, rho, n, dt, U, emit):
    """The sentence on a transient run whose peak lies at its last step: the motion may
    still be growing, so the peak and the amplification are not yet the run's answer.
    Where the run is shorter than the part's first period (from its lowest natural
    frequency, solved here), it says so and how many steps would cover that period."""
    words = tr("The peak lies at the last step: the displacement may still be growing, so "
               "the peak and the amplification may be larger")
    emit("log", tr("Lowest natural frequency, to compare the run with the first period ..."))
    try:
        f1 = float(s.modal(1, density=rho).frequencies[0])
    except (RuntimeError, ValueError, IndexError):  # the run's answer stands without it
        f1 = 0.0
    period = 1.0 / f1 if f1 > 0.0 and math.isfinite(f1) else None
    if period is not None and n * dt < period:
        return words + tr("; the run ({t}) is shorter than the part's first period ({T}, "
                          "{f:.4g} Hz): run at least {n} steps of {dt} to cover it.").format(
            t=U.fmt(n * dt, "time"), T=U.fmt(period, "time"), f=f1,
            n=int(math.ceil(period / dt)), dt=U.fmt(dt, "time"))
    return words + tr(": run for longer.")


def _solve_modes(p, model, mesh, emit, U, lines, modal):
    """The modal run (natural frequencies) or the buckling run (load factors) and their
    mode shapes."""
    n = _count(p["solver"].get("modes", 6 if modal else 4), N_("Number of modes"))
    if modal:
        emit("log", tr("Computing {n} natural frequencies ...").format(n=n))
        r = model.modal(n)
        values = [float(f) for f in r.frequencies]
        lines.append(tr("Natural frequencies:"))
    else:
        emit("log", tr("Computing {n} buckling load factors ...").format(n=n))
        r = model.buckling(n)
        values = [float(f) for f in r.load_factors]
        lines.append(tr("Buckling load factors (critical load = factor x applied load):"))
    modes = []
    # the zero modes of a partly held part, each named by the motion it is
    free = list(getattr(r, "free_motions", None) or []) if modal else []
    for i, (f, shape) in enumerate(zip(values, r.shapes)):
        if modal and i < len(free):
            modes.append({"label": tr("Mode {i}: 0 Hz ({motion})").format(
                i=i + 1, motion=tr(free[i])), "shape": shape})
            lines.append(tr("  mode {i}: 0 Hz  (free: {motion})").format(
                i=i + 1, motion=tr(free[i])))
        elif modal:
            modes.append({"label": tr("Mode {i}: {f:.6g} Hz").format(i=i + 1, f=f),
                          "shape": shape})
            lines.append(tr("  mode {i}: {f:.6g} Hz  ({w:.6g} rad/s)").format(
                i=i + 1, f=f, w=2 * math.pi * f))
        else:
            modes.append({"label": tr("Mode {i}: factor {f:.6g}").format(i=i + 1, f=f),
                          "shape": shape})
            lines.append(tr("  mode {i}: {f:.6g}").format(i=i + 1, f=f))
    lines.append(tr("Subspace iterations: {n} ({state})").format(
        n=r.iterations, state=_converged(r.converged)))
    warned = [] if r.converged else lines[-1:]
    first = np.asarray(r.shapes[0], dtype=float)
    fields = {"amplitude": _field(N_("Mode shape magnitude"), None, "node",
                                  _magnitude(first))}
    return {"fields": fields, "displacement": None, "default": "amplitude",
            "summary": "\n".join(lines), "modes": modes, "warnings": warned,
            "values": dict({"frequencies" if modal else "load_factors": values},
                           **({"free_motions": free} if modal else {}))}


def _solve_structural(p, mesh, emit, U):
    """Every structural analysis: build the model, then run the one the settings choose.

    Problems of the set-up stop the run with all their sentences, one per line. Inelastic
    kinds of "plastic" and the static flags (plastic, contact, large deflection, in that
    precedence) hand the model to their runs; plain "static" is the linear static run.
    """
    problems = []
    model, supports = _structural_model(p, mesh, problems)
    if problems:
        raise ValueError("\n".join(problems))
    a = p["analysis"]
    s = p["solver"]
    inelastic = s.get("inelastic", "elastoplastic")
    if a == "plastic" and inelastic == "creep":
        return _solve_creep(p, model, supports, mesh, emit, U)
    if a == "plastic" and inelastic == "fatigue":
        q = dict(p, analysis="static",
                 solver=dict(s, contact_on=False, large_deflection=False, plastic=False))
        return _add_fatigue(p, _solve_structural(q, mesh, emit, U), mesh, emit, U)
    if a == "plastic" or (a == "static" and s.get("plastic")):
        return _solve_plastic(p, model, supports, mesh, emit, U)
    if a == "static" and s.get("contact_on"):
        return _solve_contact(p, model, supports, mesh, emit, U)
    if a == "static" and s.get("large_deflection"):
        return _solve_large(p, model, supports, mesh, emit, U)
    if a == "transient":
        return _solve_transient(p, model, supports, mesh, emit, U)
    if a == "static":
        return _solve_static(p, model, supports, mesh, emit, U)
    return _solve_modes(p, model, mesh, emit, U, [], a == "modal")


def _solve_static(p, model, supports, mesh, emit, U):
    """The linear static run: displacements, stresses, reactions at the supports."""
    dim = mesh.dim
    emit("log", tr("Solving the linear static problem ..."))
    r = model.solve()
    fields, mag = _displacement_fields(r.u, dim)
    vm = np.asarray(r.von_mises, dtype=float)
    fields["von_mises"] = _field(N_("Von Mises stress"), "stress", "node", vm)
    for c in _STRESS_COMPONENTS[dim]:
        fields["s" + c] = _field(N_("Stress {c}"), "stress", "node",
                                 np.ascontiguousarray(r.stress_component(c)), c=c)
    ps = r.principal_stresses()
    fields["s1"] = _field(N_("Maximum principal stress"), "stress", "node",
                          np.ascontiguousarray(ps[:, 0]))
    fields["s3"] = _field(N_("Minimum principal stress"), "stress", "node",
                          np.ascontiguousarray(ps[:, 2]))
    k = int(np.argmax(mag))
    lines = [
        tr("Maximum displacement: {value} at ({where})").format(
            value=U.fmt(mag[k], "displacement"), where=_fmt_xyz(mesh.nodes[k], dim, U)),
        tr("Maximum von Mises stress: {value}").format(value=U.fmt(float(vm.max()), "stress")),
        tr("Reactions at supports ({unit}):").format(unit=U.unit("force")),
    ]
    reactions = {}
    at = np.asarray(r.reactions, dtype=float)
    for name, parts in _support_dofs(p, supports, mesh).items():
        R = [0.0] * dim
        for c, nodes in parts:
            R[c] = float(at[nodes, c].sum())
        reactions[name] = R
        lines.append("  " + name + ": " + ", ".join(
            "R" + c + " = " + format(float(U.from_si(v, "force")), ".4e")
            for c, v in zip("xyz", R)))
    if r.iterations == 0:
        lines.append(tr("Linear solver: direct, relative residual {res:.1e}").format(
            res=r.residual))
    else:
        lines.append(tr("Linear solver: {n} iterations, relative residual {res:.1e}").format(
            n=r.iterations, res=r.residual))
    return {"fields": fields, "displacement": np.asarray(r.u, dtype=float),
            "stress": np.asarray(r.stress, dtype=float), "default": "von_mises",
            "summary": "\n".join(lines), "modes": [],
            "values": {"reactions": reactions, "max_displacement": float(mag[k]),
                       "max_von_mises": float(vm.max())}}


# --- thermal run ---------------------------------------------------------------------------

def _surface_mean(mesh, name, values):
    """Integral of a nodal field over a facet set, as the solver integrates a facet load: on
    each facet's own (isoparametric) shape, curved or warped too, by its facet rule, with the
    field as the facet interpolates it; not divided by the area. The heat a convection
    boundary loses is then the heat the solve gave it (the straight corner measure left a
    2.5 % imbalance on a ring of few quad9 cells)."""
    X = np.asarray(mesh.nodes, dtype=float)
    v = np.asarray(values, dtype=float)
    total = 0.0
    for element, conn in mesh.facets(name).items():
        full = np.asarray(conn, dtype=np.int64)
        if len(full) == 0:
            continue
        N, scale = _facet_rule_scales(element, X[full])
        total += float(np.sum(scale * np.einsum("qn,fn->fq", N, v[full])))
    return total


def _temperature_level(given):
    """The temperature a conduction run is solved above: the middle of the ``given`` ones
    where it lies further from zero than their spread, else 0 (the run as given)."""
    if not given:
        return 0.0
    lo, hi = min(given), max(given)
    mid = lo + (hi - lo) / 2 if math.isfinite(hi - lo) else 0.0
    return mid if abs(mid) > hi - lo else 0.0


def _solve_thermal(p, mesh, emit, U):
    """Steady heat conduction: fixed temperatures, heat fluxes, convection and a heat source.

    Every value is read and every problem collected before anything is solved; the summary
    gives the temperature range and the heat entering through every loaded boundary (W; in
    2D through the project's thickness), which "values" "heat_in" holds by boundary name. A
    node on several fixed-temperature boundaries counts for the one whose temperature it
    holds, so that the flows balance.
    """

    problems = []
    k = num(p["material"].get("conductivity"), N_("Thermal conductivity"), problems, positive=True)
    if problems:
        raise ValueError("\n".join(problems))
    model = Conduction(mesh, k)
    model.solver(direct_mb=hostreport.direct_budget_mb(), amg_mb=hostreport.amg_budget_mb())
    fixed = False
    fixes, flux, conv = [], [], []
    bcs = p["bcs"]
    for name, bc in bcs.items():
        typ = bc.get("type")
        if typ in ("heat_flux", "convection") and not _is_facet_set(mesh, name):
            problems.append(tr("'{name}' is an edge or a point: heat flux and convection "
                               "need a face").format(name=name))
            continue
        if typ == "temperature":
            v = num(bc.get("t"), tr("Temperature on '{name}'").format(name=name), problems)
            if v is not None:
                fixes.append((name, v))
                fixed = True
        elif typ == "heat_flux":
            q = num(bc.get("q"), tr("Heat flux on '{name}'").format(name=name), problems)
            if q is not None:
                model.heat_flux(name, q)
                flux.append((name, q))
        elif typ == "convection":
            h = num(bc.get("h"), tr("Film coefficient on '{name}'").format(name=name),
                    problems, positive=True)
            ti = num(bc.get("t_inf"), tr("Ambient temperature on '{name}'").format(name=name),
                     problems)
            if h is not None and ti is not None:
                conv.append((name, h, ti))
                fixed = True
    qv = num(p["body"].get("heat_source", 0.0), N_("Heat source"), problems)
    if qv is not None and qv != 0:
        model.source(qv)
    if not fixed:
        problems.append(tr("Add a fixed temperature or a convection boundary; with only "
                           "insulated or heat-flux boundaries the temperature level is "
                           "undefined"))
    if problems:
        raise ValueError("\n".join(problems))
    # Conduction is linear and a uniform temperature carries no heat: solved for the rise
    # above a level amid the given temperatures, the heat flows keep their digits when the
    # temperatures share a level far above their spread (one fixed 1e300 degrees gave a heat
    # flow of -1.3e288 W through an insulated part)
    level = _temperature_level([v for _n, v in fixes] + [ti for _n, _h, ti in conv])
    for name, v in fixes:
        model.fix(name, v - level)
    for name, h, ti in conv:
        model.convection(name, h, ti - level)
    emit("log", tr("Solving steady conduction ..."))
    r = model.solve()
    rise = np.asarray(r.t, dtype=float)
    T = rise + level if level else rise
    thick = float(p.get("thickness", 1.0)) if mesh.dim == 2 else 1.0
    lines = [tr("Temperature range: {lo} to {hi}").format(
        lo=U.fmt(float(T.min()), "temperature", 6), hi=U.fmt(float(T.max()), "temperature", 6))]
    heat = {}
    # a node on two fixed-temperature boundaries (the corner where they meet) counts only for
    # the one whose temperature it holds, the last given, so that the heat flows balance
    held = {}
    taken = np.zeros(mesh.n_nodes, dtype=bool)
    for name, _v in reversed(fixes):
        nodes = np.asarray(mesh.node_set(name), dtype=np.int64)
        held[name] = nodes[~taken[nodes]]
        taken[nodes] = True
    supplied = np.asarray(r.reactions, dtype=float)
    for name, bc in bcs.items():
        if bc.get("type") == "temperature":
            heat[name] = float(supplied[held[name]].sum()) * thick
            lines.append(tr("Heat flowing in through '{name}' (fixed temperature): {value}")
                         .format(name=name, value=U.fmt(heat[name], "power", 6)))
    for name, q in flux:
        heat[name] = q * boundary_measure(mesh, name) * thick
        lines.append(tr("Heat input through '{name}': {value}").format(
            name=name, value=U.fmt(heat[name], "power", 6)))
    for name, h, ti in conv:
        heat[name] = -h * _surface_mean(mesh, name, rise - (ti - level)) * thick
        lines.append(tr("Heat lost by convection from '{name}': {value}").format(
            name=name, value=U.fmt(-heat[name], "power", 6)))
    if mesh.dim == 2:
        lines.append(tr("(2D: per {t} of depth)").format(t=U.fmt(thick, "length")))
    return {"fields": {"temperature": _field(N_("Temperature"), "temperature", "node", T)},
            "displacement": None, "default": "temperature", "summary": "\n".join(lines),
            "modes": [], "values": {"heat_in": heat}}


# --- multibody dynamics run ---------------------------------------------------------------

def dynamics_bodies(p):
    """The shapes that make bodies of their own, in feature order: (name, lo, hi) with the
    corners of the shape's box (None when it cannot be computed). A geometry not built from
    features is one body, ("body 1", None, None)."""

    g = p["geometry"]
    if g.get("source") != "build":
        return [("body 1", None, None)]
    out = []
    for f in g.get("features") or []:
        if f.get("op", "add") not in ("add", "new"):
            continue
        if f["kind"] not in SOLID_KINDS:
            continue
        if f.get("suppressed"):
            continue
        try:
            lo, hi = geostore.feature_bbox(f, p["dim"])
        except (KeyError, ValueError, TypeError):
            lo = hi = None
        out.append((f.get("name") or f["kind"], lo, hi))
    return out


def mesh_components(cells, n_nodes):
    """The connected piece of every cell (cells sharing a node are one piece), numbered by
    the ascending node index of each piece's root."""
    parent = list(range(int(n_nodes)))

    def find(a):
        while parent[a] != a:
            parent[a] = parent[parent[a]]
            a = parent[a]
        return a
    rows = cells.tolist() if isinstance(cells, np.ndarray) else [list(c) for c in cells]
    for c in rows:
        r0 = find(c[0])
        for v in c[1:]:
            r = find(v)
            if r != r0:
                parent[r] = r0
    roots = np.array([find(c[0]) for c in rows], dtype=np.int64)
    if roots.size == 0:
        return np.zeros(0, dtype=np.int64)
    return np.unique(roots, return_inverse=True)[1].reshape(-1).astype(np.int64)


def _dyn_setting(sv, key, absent):
    """A dynamics setting: `absent` when the key is missing, 0.0 when it is blank or false."""
    return _float_or_zero(sv[key]) if key in sv else absent


def _solve_dynamics(p, mesh, emit, stop, U):
    """Separate pieces of the mesh as elastic bodies that move, collide and rub (QorDyn).

    Each connected piece is a body named after the first solid-making shape whose box holds
    its centre ("body N" otherwise) and starts with the velocity, spin and material of its
    name in "dyn_bodies"; nodes of Fixed boundaries are held still. Frames, stresses and
    displacements come back in the mesh's own node numbering.
    """
    # a run-time load: the scenes reach the study facade, which solves through this module
    from qorvane import qordyn

    dim = mesh.dim
    simplex = tr("QorDyn needs linear tetrahedra (tet4) or triangles (tri3): choose them in "
                 "the Mesh step")
    try:
        cells = np.asarray(mesh.cells, dtype=np.int64)
    except ValueError:
        raise ValueError(simplex) from None
    if cells.ndim != 2 or cells.shape[1] != dim + 1:
        raise ValueError(simplex)
    X = np.asarray(mesh.nodes, dtype=float)[:, :dim]
    n_mesh = len(X)
    pieces = mesh_components(cells, n_mesh)
    shapes = dynamics_bodies(p)
    per_body = p.get("dyn_bodies") or {}
    sv = p["solver"]
    body = p["body"]
    scene = qordyn.Scene(dim)
    if body.get("gravity_on"):
        past = []
        g = _gravity_entry(body)
        _past_plane(g, dim, tr("Gravity"), "xyz", past)
        if isinstance(g, (list, tuple)):
            # read as the other analyses read it: a blank component is 0
            g = _numbers(list(g)[:dim], N_("Gravity"), past)
        if past:
            raise ValueError(past[0])
        scene.gravity(g)
    friction = _dyn_setting(sv, "dyn_friction", 0.3)
    if sv.get("dyn_ground", True):
        scene.ground(_dyn_setting(sv, "dyn_ground_level", 0.0), friction=friction)
    scene.friction = friction
    scene.damping = _dyn_setting(sv, "dyn_damping", 0.05)
    if dim == 2:
        scene.thickness = float(p.get("thickness") or 1.0)
    sets = set(mesh.sets)
    held = [np.asarray(mesh.node_set(name), dtype=np.int64) for name, bc in p["bcs"].items()
            if bc.get("type") == "fixed" and name in sets]
    held = np.unique(np.concatenate(held)) if held else np.zeros(0, dtype=np.int64)
    names, taken, order = [], set(), []
    n_pieces = int(pieces.max()) + 1 if pieces.size else 0
    for k in range(n_pieces):
        pc = cells[pieces == k]
        pn = np.unique(pc)
        local = np.searchsorted(pn, pc)
        centre = X[pn].mean(axis=0)
        name = "body %d" % (k + 1)
        for sname, lo, hi in shapes:
            if sname in taken or lo is None:
                continue
            lo_d = np.asarray(lo, dtype=float)[:dim]
            hi_d = np.asarray(hi, dtype=float)[:dim]
            if np.all(centre >= lo_d - 1e-9) and np.all(centre <= hi_d + 1e-9):
                name = sname
                break
        taken.add(name)
        names.append(name)
        order.append(pn)
        s = per_body.get(name) or {}
        velocity = [float(s.get(c) or 0.0) for c in ("vx", "vy", "vz")[:dim]]
        spin = s.get("spin")
        if spin is None or spin == "" or spin == 0:
            spin_value = None
        else:
            spin_value = float(spin) if dim == 2 else [0.0, 0.0, float(spin)]
        material = p["material"]
        if s.get("material"):
            material = materials.find(s["material"], "solid") or p["material"]
        fixed = np.flatnonzero(np.isin(pn, held))
        scene.add_mesh(name, X[pn], local, material, velocity=velocity, spin=spin_value,
                       fixed=fixed if fixed.size else None)
    emit("log", tr("QorDyn: {n} bodies ({names}), {nodes} nodes, {cells} elements.").format(
        n=len(scene.bodies), names=", ".join(names), nodes=scene.n_nodes,
        cells=len(scene.cells)))
    duration = float(sv.get("dyn_duration", 0.001))
    frames = _count(sv.get("dyn_frames") or 60, N_("Frames"))
    dt = scene.time_step()
    emit("log", tr("Time step {dt} s (stable explicit step), {n} steps.").format(
        dt=format(dt, ".3g"), n=format(int(math.ceil(duration / dt)), ",")))
    sent = [0.0]

    def progress(t):
        if t - sent[0] >= 0.02:
            sent[0] = t
            emit("progress", t)
    r = scene.run(duration, frames=frames, progress=progress, stop=stop)
    # only stop ends the run before its last frame
    stopped = bool(len(r.t)) and float(r.t[-1]) < duration - 0.5 * float(r.dt)
    order = np.concatenate(order) if order else np.zeros(0, dtype=np.int64)

    def full(a):
        out = np.zeros((a.shape[0], n_mesh) + a.shape[2:], dtype=a.dtype)
        out[:, order] = a
        return out
    pos = full(np.asarray(r.X, dtype=float))
    disp = pos - pos[0]
    vm = full(np.asarray(r.vm, dtype=float)[:, :, None])[:, :, 0]
    if getattr(r, "vm_peak", None) is None:
        peak = vm.max(axis=0)
    else:  # sampled between the frames as well
        peak = full(np.asarray(r.vm_peak, dtype=float)[None, :, None])[0, :, 0]
    fields = {
        "von_mises": _field(N_("von Mises stress (at the end)"), "stress", "node", vm[-1]),
        "von_mises_peak": _field(N_("Largest von Mises stress over time"), "stress", "node",
                                 peak),
        "displacement": _field(N_("Displacement (at the end)"), "displacement", "node",
                               _magnitude(disp[-1])),
    }
    lines = [tr("QorDyn: explicit dynamics (central differences), co-rotational linear elastic "
                "bodies, penalty contact with friction."),
             r.summary(),
             _with_keys(N_("Play the result ({animate}) to watch the motion at true scale, "
                           "coloured by von Mises stress."))]
    if stopped:
        # the fields "at the end" are those of the last frame reached
        lines.insert(1, tr("Stopped by the user at t = {t} of {end}: the results are those "
                           "of that moment.").format(t=U.fmt(float(r.t[-1]), "time"),
                                                     end=U.fmt(duration, "time")))
    values = {"bodies": names,
              "peak_stress": {b.name: r.max_stress(b.name) for b in scene.bodies},
              "steps": r.steps, "dt": r.dt,
              "kinetic": [float(x) for x in r.kinetic],
              "strain_energy": [float(x) for x in r.strain]}
    res = {"fields": fields, "displacement": disp[-1], "default": "von_mises_peak",
           "summary": "\n".join(lines), "modes": [], "values": values,
           "frames": {"t": np.asarray(r.t, dtype=float), "u": disp, "vm": vm,
                      "true_scale": True}}
    if stopped:
        res["stopped"] = True
    return res


# --- flow run ------------------------------------------------------------------------------

def _inlet_profile(mesh, name, vel, profile):
    """The velocity given to an inlet: `vel` itself, or for "parabolic" a function of (x, y,
    z) that scales it by 4 t (1 - t) across each of the inlet's largest extents, so `vel` is
    the peak at the middle and the velocity falls to zero at the inlet's ends."""
    if profile != "parabolic":
        return vel
    P = np.asarray(mesh.nodes, dtype=float)[np.asarray(mesh.node_set(name), dtype=np.int64)]
    lo = P.min(axis=0)
    span = P.max(axis=0) - lo
    order = sorted(range(3), key=lambda a: -span[a])
    axes = [a for a in order[:mesh.dim - 1] if span[a] > 0]

    def f(x, y, z):
        c = (x, y, z)
        s = 1.0
        for a in axes:
            t = (c[a] - lo[a]) / span[a]
            t = 0.0 if t < 0.0 else 1.0 if t > 1.0 else t
            s *= 4.0 * t * (1.0 - t)
        return [s * v for v in vel]
    return f


def _moving_wall(bcs):
    """True when some wall record has a velocity component whose text is not blank or 0."""
    for bc in bcs.values():
        if bc.get("type") != "wall":
            continue
        for k in ("vx", "vy", "vz"):
            v = bc.get(k)
            if str("" if v is None else v).strip() not in ("", "0", "0.0"):
                return True
    return False


def _initial_velocity_entry(init):
    """The initial velocity of a flow's "initial" record (none: at rest); a script's NumPy
    array as the list of its components, which the run reads as it reads a file's list."""
    return _listed(init.get("velocity", [0.0, 0.0, 0.0]))


def _gravity_entry(body):
    """The gravity of a "body" record as given, a script's NumPy array as the list of its
    components (its truth value, asked to tell a gravity given from none, is ambiguous)."""
    return _listed(body.get("gravity"))


def _listed(value):
    """``value``, a one-dimensional NumPy array as the list of its entries and one of no
    dimensions as the number it holds."""
    return value.tolist() if isinstance(value, np.ndarray) and value.ndim <= 1 else value


def _initial_velocity(vel):
    """True when some component of the initial velocity is not zero (NaN counts)."""
    for c in vel:
        if not float(c) == 0:
            return True
    return False


def _force_items(force, U):
    """'Fx = 1.2500e+01', ... for the components of a wall's total force."""
    return ["F" + a + " = " + format(float(U.from_si(v, "force")), ".4e")
            for a, v in zip("xyz", force)]


def _setting(value, label):
    """A number of the solver settings read as the project's checks and the fields read
    one (:func:`project.num`); ValueError with its sentence when it is none (float() read
    digits of other scripts, which a field refuses, and said a text that is no number in
    its own words, naming no setting)."""
    problems = []
    x = num(value, label, problems)
    if x is None:
        raise ValueError(problems[0])
    return x


def _count(value, label):
    """A count of the solver settings that the project's check has passed, read as the
    check reads it and cut toward zero (int() refused the text "12.0" the check takes)."""
    return int(_setting(value, label))


def _whole(value, label):
    """A whole number of a solver setting; a fraction or a text that is none fails."""
    x = _setting(value, label)
    if not x.is_integer():
        raise ValueError(tr("{name}: enter a whole number").format(name=tr(label)))
    return int(x)


def _numbers(values, label, problems):
    """The components of a vector setting as numbers: a blank one is 0.0, one that is no
    number adds a problem ("{label} x: ...") and reads as 0.0."""
    out = []
    for i, v in enumerate(values):
        axis = "xyz"[i] if i < 3 else str(i + 1)
        x = num(v, "%s %s" % (tr(label), axis), problems, allow_blank=True)
        out.append(0.0 if x is None else x)
    return out


# the problems of didari.check, as the window says them
_SPEED_PROBLEMS = (N_("QorDidari: the speed must be a number"),
                   N_("QorDidari: the speed must be greater than zero"))


def _tunnel_speed(p, t):
    """The free-stream speed of the tunnel report: the inlet's speed along x where that is a
    number other than zero, else the tunnel's speed. A tunnel speed that cannot be used
    raises ValueError with the sentence of :func:`didari.check`."""
    try:
        u_in = abs(float(p["bcs"]["inlet"]["vx"]))
        if u_in != 0:
            return u_in
    except (KeyError, TypeError, ValueError):
        pass
    problem = didari.check(t)
    if problem is not None:
        raise ValueError(tr(problem))
    return float(t["speed"])


def _body_length(mesh, features):
    """The extent along the flow of the nodes of the mesh's "body" facets, or `features` (the
    extent of the features' box) where they have none. The features' box leaves out cuts:
    a cylinder cut in half had its Reynolds and Strouhal numbers on the whole diameter."""
    nodes = [np.asarray(c, dtype=np.int64).reshape(-1) for c in mesh.facets("body").values()]
    idx = np.unique(np.concatenate(nodes)) if nodes else np.zeros(0, dtype=np.int64)
    if not idx.size:
        return features
    x = np.asarray(mesh.nodes, dtype=float)[idx, 0]
    extent = float(np.max(x) - np.min(x))
    return extent if extent > 0 else features


def _didari_report(p, mesh, f, force, fl, t, lines, fields, U, history, settled=True):
    """Wind-tunnel figures of a solved flow around "body": force coefficients on the reference
    area, Reynolds number, blockage, the pressure coefficient field "cp" and, from a force
    history, the vortex shedding. Appends its lines to `lines`, adds "cp" to `fields` and
    returns the named values. A steady flow that has not converged (`settled` false) has a
    line under the coefficients saying they are not the answer yet: the headline says so,
    but the coefficients read as the tunnel's answer."""

    dim = mesh.dim
    rho = float(fl["density"])
    mu = float(fl["viscosity"])
    speed = _tunnel_speed(p, t)
    # the tunnel the build made: round the features it takes
    blo, bhi = geostore.built_bbox(p["geometry"], p["dim"])
    ta, tb, _L = didari.box(blo, bhi, t, dim)
    length = _body_length(mesh, float(bhi[0] - blo[0]))
    frontal = float(didari.frontal_area(mesh, "body"))
    # the foils the build makes: a suppressed one (true, or 1 in older files) or one past
    # the rollback bar is not in the tunnel
    foils = [ft for _i, ft in geostore.active_features(p["geometry"]) if ft.get("kind") == "naca"]
    area_set = _float_or_zero(t.get("area")) != 0
    wing = foils[0].get("params") if len(foils) == 1 and not area_set else None
    if wing is not None:
        chord = float(wing.get("chord", 1.0))
        span = float(wing.get("span", 1.0))
        length = chord
        A = chord if dim == 2 else span * chord
    else:
        A = _float_or_zero(t.get("area"))
        if A == 0:
            A = frontal
    S = float(tb[1] - ta[1]) if dim == 2 else float((tb[1] - ta[1]) * (tb[2] - ta[2]))
    c = didari.coefficients(force, rho, speed, A)
    q = 0.5 * rho * speed * speed
    fields["cp"] = _field(N_("Pressure coefficient Cp"), None, "cell",
                          np.asarray(f.pressure, dtype=float) / q)
    Re = rho * speed * length / mu
    lines.append(tr("QorDidari (flow along +x at {u}):").format(u=U.fmt(speed, "velocity")))
    lines.append(tr("  Reynolds number on the body length {L}: {re:.4g}").format(
        L=U.fmt(length, "length"), re=Re))
    if wing is not None:
        aoa = _float_or_zero(wing.get("aoa"))
        span_text = "" if dim == 2 else tr(" and the span {s}").format(s=U.fmt(span, "length"))
        lines.append(tr("  NACA {code} at {aoa:g} degrees: coefficients on the chord {c}{span}")
                     .format(code=wing.get("code", ""), aoa=aoa, c=U.fmt(chord, "length"),
                             span=span_text))
    elif dim == 2:
        lines.append(tr("  reference: frontal height {h} per unit depth").format(
            h=U.fmt(A, "length")))
    else:
        how = "" if area_set else tr(" (projected from the mesh)")
        lines.append(tr("  reference: frontal area {a:.4g} m²{how}").format(a=A, how=how))
    lines.append("  " + ", ".join(k + " = " + format(v, ".4f") for k, v in c.items()))
    if not settled:
        lines.append(tr("  These coefficients are of a flow that has not converged, so they are "
                        "not the answer yet: solve again until it converges (more iterations in "
                        "the Solve step)."))
    out = {"coefficients": c, "reynolds": Re, "reference_area": A}
    b = frontal / S
    out["blockage"] = b
    if wing is not None:

        if c["Cd"] != 0:
            lines.append(tr("  lift to drag ratio L/D = {r:.3g}").format(r=c["Cl"] / c["Cd"]))
        cl = naca.thin_airfoil_cl(wing.get("code", "0012"), aoa)
        lines.append(tr("  thin-airfoil theory (inviscid, 2D): Cl = {cl:.4f}; viscous flow at a "
                        "low Reynolds number gives less, and a 3D wing less again (tip "
                        "vortices).").format(cl=cl))
        out["thin_airfoil_cl"] = cl
    lines.append(tr("  blockage (frontal area / tunnel section): {b:.1%}").format(b=b))
    if b > 0.05:
        lines.append(tr("  Warning: above 5 % the tunnel walls raise the drag noticeably; make "
                        "the tunnel wider."))
    lines.append(tr("  Cp = p / (rho U² / 2), with the outlet pressure as the free-stream "
                    "reference."))
    if history:
        h = np.asarray(history, dtype=float).reshape(-1, 3)
        qa = q * A
        out["force_history"] = {"t": h[:, 0], "Cd": h[:, 1] / qa, "Cl": h[:, 2] / qa}
        sh = didari.shedding(h[:, 0], h[:, 1] / qa, h[:, 2] / qa, speed, length)
        if sh is None:
            lines.append(tr("  No periodic shedding found in the second half of the run (run "
                            "longer to measure it)."))
        else:
            out["shedding"] = sh
            lines.append(tr("  Shedding over the last {n} periods: Strouhal number {st:.4f}, "
                            "mean Cd {cd:.4f}, lift amplitude {cl:.4f}").format(
                n=sh["periods"], st=sh["strouhal"], cd=sh["cd_mean"], cl=sh["cl_amplitude"]))
    return out


def _diverged(exc, sentence):
    """Raise the window's ``sentence`` for the flow solver's divergence ``exc``, the
    solver's own words after it; any other failure is left to the caller."""
    text = str(exc)
    if text.startswith("the solution diverged"):
        raise ValueError(sentence + "\n(" + text + ")") from None


def _folded(exc):
    """Raise the window's sentence for the flow solver's refusal ``exc`` of a folded mesh,
    the solver's own words (where) after it; any other failure is left to the caller."""
    text = str(exc)
    if text.startswith("The mesh is folded near"):
        raise ValueError(tr(
            "The mesh is folded: cells there are turned over onto their neighbours, so no flow "
            "can be solved on it. Mesh again in the Mesh step (with triangles or tetrahedra, or "
            "another quadrilateral algorithm), or mend the cells in the mesh file.")
            + "\n(" + text + ")") from None


def _solve_cfd(p, mesh, emit, stop, U):
    """Incompressible flow of a project: steady iterations or a time loop.

    The fluid, the boundary records, turbulence, gravity, the settings and the initial state
    become a `Flow`; set-up problems are collected and raised together, and a flow with no
    inlet, moving wall or buoyancy is refused. Residuals and progress go to `emit`; `stop`
    ends the steady iterations (keeping the partial solution) or the time loop after the
    current step. The summary has the maximum speed, the mass flow through every boundary,
    the force on every wall, the heat from heated walls and, in a wind tunnel, its report.
    """
    problems = []
    fl = p["fluid"]
    sv = p["solver"]
    bcs = p["bcs"]
    body = p["body"]
    energy = bool(sv.get("energy"))
    # the optional properties as their fields read them (missing, None, zero or blank: the
    # default); float() took other scripts' digits and said a text that is none in its words
    optional = {key: num(_blank_as_zero_text(fl.get(key)), label, problems)
                for key, label in _FLUID_OPTIONAL}
    if problems:
        raise ValueError("\n".join(problems))
    f = Flow(mesh, float(fl["density"]), float(fl["viscosity"]),
             conductivity=optional["conductivity"],
             specific_heat=optional["specific_heat"] or 1.0,
             expansion=optional["expansion"],
             reference_temperature=optional["reference_temperature"])
    dim = mesh.dim
    patches = f.patches
    walls, heated = [], []
    inlets = 0
    outlet_pressures = set()
    for name, bc in bcs.items():
        typ = bc.get("type")
        if name not in patches:
            if name in mesh.node_set_names:
                # the flow has no face there: the condition was passed over
                problems.append(tr("'{name}' is an edge or a point: flow conditions need a "
                                   "face").format(name=name))
            continue
        if typ == "wall":
            vel = _vec(bc, ("vx", "vy", "vz"), tr("Wall velocity on '{name}'").format(name=name),
                       problems, dim)
            t = num(bc.get("t"), tr("Wall temperature on '{name}'").format(name=name), problems,
                    allow_blank=True)
            q = num(bc.get("q"), tr("Wall heat flux on '{name}'").format(name=name), problems,
                    allow_blank=True)
            if t is not None and q is not None:
                problems.append(tr("Wall '{name}': give a temperature or a heat flux, not both")
                                .format(name=name))
                continue
            f.wall(name, velocity=vel, temperature=t, heat_flux=q)
            if t is not None:
                heated.append(name)
        elif typ == "inlet":
            vel = _vec(bc, ("vx", "vy", "vz"), tr("Inlet velocity on '{name}'").format(name=name),
                       problems, dim)
            t = num(bc.get("t"), tr("Inlet temperature on '{name}'").format(name=name), problems,
                    allow_blank=True)
            raw = _scalar(bc.get("intensity"))
            if raw is None or isinstance(raw, str) and raw == "" or _is_zero(raw):
                raw = 0.05
            ti = num(raw, tr("Turbulence intensity on '{name}'").format(name=name), problems)
            f.inlet(name, _inlet_profile(mesh, name, vel, bc.get("profile", "uniform")),
                    temperature=t, turbulence_intensity=ti if ti else 0.05)
            inlets += 1
        elif typ == "outlet":
            pr = _outlet_pressure(bc, name, problems)
            f.outlet(name, pr)
            outlet_pressures.add(pr)
        elif typ == "symmetry":
            f.symmetry(name)
    for name in patches:
        if bcs.get(name, {"type": "wall"}).get("type", "wall") == "wall":
            walls.append(name)
    moving = _moving_wall(bcs)
    buoyant = bool(body.get("gravity_on")) and energy and optional["expansion"] != 0
    # outlets at different pressures drive the flow between them, as they do in a script
    if inlets == 0 and not moving and not buoyant and len(outlet_pressures) < 2:
        problems.append(tr("Nothing drives the flow: add a velocity inlet, a moving wall, or "
                           "gravity with the energy equation and heated walls (Loads and "
                           "supports, Solve)"))
    # Blank: the solver's adaptive velocity relaxation; a value is kept throughout the run.
    alpha_u = velocity_relaxation(sv, problems)
    tunnel = didari.settings(p["geometry"])
    in_tunnel = bool(tunnel.get("on")) and p["geometry"].get("source") == "build"
    if in_tunnel and "body" in walls:
        # the report needs the speed after the solve: refused now, not after a long run
        try:
            _tunnel_speed(p, tunnel)
        except ValueError as e:
            problems.append(str(e))
    g = [0.0, 0.0, 0.0]
    if body.get("gravity_on"):
        given = _gravity_entry(body)
        _past_plane(given, dim, tr("Gravity"), "xyz", problems)
        # read as the other analyses read it: a blank component is 0
        g = _numbers(list(given or g)[:3], N_("Gravity"), problems)
        g += [0.0] * (3 - len(g))
    init = p.get("initial") or {}
    vel0 = _initial_velocity_entry(init)
    _past_plane(vel0, dim, tr("Initial velocity"), "xyz", problems)
    # read as the field reads each component: a blank one is 0
    vel0 = _numbers(list(vel0)[:dim], N_("Initial velocity"), problems) \
        if isinstance(vel0, (list, tuple)) else vel0
    # blank: the fluid's reference temperature, as the field's tip says
    temp = num(init.get("temperature"), N_("Initial temperature"), problems, allow_blank=True)
    if problems:
        raise ValueError("\n".join(problems))
    sst = sv.get("turbulence") == "sst"
    if sst:
        f.turbulence("sst", wall_functions=bool(sv.get("wall_functions")))
    tol = _setting(sv.get("tol", 1e-6), N_("Convergence tolerance"))
    f.settings(scheme=sv.get("scheme", "linear_upwind"), alpha_u=alpha_u,
               tol=tol, max_iter=_whole(sv.get("max_iter", 2000), N_("Maximum iterations")),
               energy=energy, gravity=g[:3],
               reference_velocity=_setting(_blank_as_zero_text(sv.get("reference_velocity")),
                                           N_("Reference velocity")))
    if temp is not None:
        f.initial(temperature=temp)
    elif energy:
        f.initial(temperature=optional["reference_temperature"])
    if _initial_velocity(vel0):
        f.initial(velocity=[float(c) for c in vel0][:dim])
    history = []
    warned = []
    steady = sv.get("steady", True)
    force_history = []
    if steady:
        emit("log", tr("Solving steady flow ..."))

        def cb(r):
            # the turbulence residual, in the stopping test with the model, is plotted too
            row = (r["iteration"], r["continuity"], r["momentum"], r["energy"]) + \
                ((r["turbulence"],) if sst else ())
            history.append(row)
            emit("residual", row)
            return not stop()
        try:
            with warnings.catch_warnings():
                # said below in the window's words and language
                warnings.filterwarnings("ignore", "the steady flow did not converge within",
                                        RuntimeWarning)
                out = f.solve(report_every=0, callback=cb)
        except ValueError as e:
            _folded(e)
            raise
        except RuntimeError as e:
            if history and not np.all(np.isfinite(history[0][1:3])):
                # the first iteration's own arithmetic overflowed, not a run that grew
                raise ValueError(tr(_OUT_OF_RANGE).format(detail=tr(
                    "the residuals of the first iteration are not finite"))) from None
            _diverged(e, tr("The flow solution diverged at iteration {n}: the velocities grew "
                            "without bound. In the Solve step choose the upwind scheme or a "
                            "smaller velocity relaxation, or the k-omega SST model for a fast "
                            "flow; a finer mesh also helps. Then solve again.").format(
                                n=int(history[-1][0]) if history else 0))
            raise
        stopped = not out.get("converged") and bool(stop())
        if out.get("converged"):
            status = tr("converged")
        elif stopped:
            status = tr("stopped by the user")
        else:
            status = tr("not converged")
        emit("log", tr("Steady solution {status} after {n} iterations.").format(
            status=status, n=out["iteration"]))
        headline = tr("Solution {status} after {n} iterations.").format(status=status,
                                                                        n=out["iteration"])
        if not out.get("converged") and not stopped:
            warned.append(headline)
            # every residual of the stopping test, named: which one holds the run
            named = ", ".join(
                tr(name) + " " + format(value, ".3g") +
                (tr(" (above)") if not value < tol else "")
                for name, value in steady_residuals(out, bool(energy)))
            residual_line = tr("Residuals at the last iteration: {residuals}, against the "
                               "tolerance {tol}; raise the maximum iterations (Solve step) to "
                               "go on.").format(residuals=named, tol=format(tol, "g"))
            emit("log", residual_line)
            warned.append(residual_line)
    else:
        dt = _setting(sv.get("dt", 0.01), N_("Time step"))
        steps = _whole(sv.get("steps", 100), N_("Time steps"))
        max_outer = _whole(sv.get("max_outer", 20), N_("Outer iterations per step"))
        track = in_tunnel and "body" in walls
        emit("log", tr("Advancing {n} time steps of {dt} ...").format(n=steps,
                                                                       dt=U.fmt(dt, "time")))
        every = max(steps // 20, 1)

        taken = [0]

        def cb(i, t):
            taken[0] = i
            emit("progress", i / steps)
            if i % every == 0:
                emit("log", tr("  step {i}/{n}, t = {t}").format(i=i, n=steps,
                                                                  t=U.fmt(t, "time")))
            return not stop()
        with warnings.catch_warnings():
            # said below in the window's words and language
            warnings.filterwarnings("ignore", "[0-9]+ of [0-9]+ time steps ended at the limit",
                                    RuntimeWarning)
            try:
                out = f.advance(dt, steps, scheme="bdf2", max_outer=max_outer, callback=cb,
                                monitor_forces=["body"] if track else [])
            except ValueError as e:
                _folded(e)
                raise
            except RuntimeError as e:
                _diverged(e, tr("The flow solution diverged in time step {i}: the velocities "
                                "grew without bound. Take a smaller time step in the Solve "
                                "step (or a finer mesh), then solve again.").format(
                                    i=taken[0] + 1))
                raise
        stopped = taken[0] < steps and bool(stop())
        if track:
            force_history = [tuple(float(x) for x in row[:3])
                             for row in out.get("forces", {}).get("body", [])]
        reached = U.fmt(f.time, "time", 6)
        if stopped:
            headline = tr("Solution stopped by the user at t = {t}.").format(t=reached)
        else:
            headline = tr("Solution advanced to t = {t}.").format(t=reached)
        lagging = int(out.get("unconverged_steps") or 0)
        if lagging:
            warned.append(tr(
                "{n} of {steps} time steps ended at the limit of {outer} outer iterations with "
                "residuals above the tolerance {tol}, so the flow lags in those steps: raise "
                "the outer iterations per step or take a smaller time step (Solve step).")
                .format(n=lagging, steps=max(taken[0], lagging), outer=max_outer,
                        tol=format(tol, "g")))
    velocity = f.velocity
    speed = f.speed
    fields = {"speed": _field(N_("Velocity magnitude"), "velocity", "cell", speed)}
    for i, c in enumerate("xyz"[:dim]):
        fields["v" + c] = _field(N_("Velocity {c}"), "velocity", "cell",
                                 np.ascontiguousarray(velocity[:, i]), c=c)
    fields["pressure"] = _field(N_("Pressure"), "pressure", "cell", f.pressure)
    if energy:
        fields["temperature"] = _field(N_("Temperature"), "temperature", "cell", f.temperature)
    if sst:
        fields["k"] = _field(N_("Turbulent kinetic energy k"), "turbulence", "cell", f.k)
        fields["nut"] = _field(N_("Eddy viscosity"), "viscosity", "cell", f.eddy_viscosity)
    depth = tr(" per unit depth") if dim == 2 else ""
    lines = [headline] + [w for w in warned if w != headline] + [
             tr("Velocity magnitude: maximum {value}").format(
                 value=U.fmt(float(np.max(speed)) if len(speed) else 0.0, "velocity")),
             tr("Mass flow out of each boundary ({unit}{depth}; negative = in):").format(
                 unit=U.unit("mass_flow"), depth=depth)]
    mass = f.mass_flow()
    for name in sorted(mass):
        if abs(mass[name]) > 0:
            lines.append("  " + name + ": " +
                         format(float(U.from_si(mass[name], "mass_flow")), ".4e"))
    lines.append(tr("Force of the fluid on each wall ({unit}{depth}):").format(
        unit=U.unit("force"), depth=depth))
    forces = {}
    for name in walls:
        F = [float(v) for v in f.force(name)["total"][:dim]]
        forces[name] = F
        lines.append("  " + name + ": " + ", ".join(_force_items(F, U)))
    heat = {}
    if energy:
        for name in heated:
            heat[name] = float(f.heat_flow(name))
            lines.append(tr("Heat flow from '{name}' into the fluid: {value}").format(
                name=name, value=U.fmt(heat[name], "power")))
    values = {}
    if in_tunnel and "body" in forces:
        try:
            values = _didari_report(p, mesh, f, forces["body"], fl, tunnel, lines, fields, U,
                                    None if steady else force_history,
                                    settled=not steady or bool(out.get("converged")))
        except (ArithmeticError, LookupError, TypeError, ValueError) as e:
            # the solution stands without the report
            lost = tr("The wind-tunnel report could not be made ({reason}); the flow solution "
                      "is kept. Correct the QorDidari settings and solve again for the "
                      "report.").format(reason=str(e) or type(e).__name__)
            lines.append(lost)
            warned.append(lost)
    rec_values = {"forces": forces, "mass_flow": mass, "heat_flow": heat,
                  "converged": bool(f.converged)}
    rec_values.update(values)
    res = {"fields": fields, "displacement": None, "default": "speed",
           "summary": "\n".join(lines), "modes": [],
           "residuals": np.asarray(history, dtype=float).reshape(-1, 5 if steady and sst else 4),
           "velocity": velocity, "centres": f.centres, "values": rec_values,
           "warnings": warned}
    if stopped:
        res["stopped"] = True
    return res


def load_reached(result):
    """The share of the applied loads the fields of ``result`` (a record of :func:`solve`)
    stand for: the load an incremental run reached ("values" "load_reached"), else 1.0."""
    values = result.get("values") if isinstance(result, Mapping) else None
    reached = values.get("load_reached") if isinstance(values, Mapping) else None
    if isinstance(reached, bool) or not isinstance(reached, (int, float)):
        return 1.0
    return float(reached) if 0.0 <= reached <= 1.0 else 1.0


def solve(p, spec, emit: Optional[Emit] = None, stop: Optional[Callable[[], bool]] = None,
          mesh: Optional[Mesh] = None):
    """Run the project's analysis on the mesh of `spec` and return its `ResultRecord`.

    The mesh is rebuilt from its description unless the caller holds it (`mesh`, the mesh
    that `build_mesh` returned with `spec`), the project is checked against its sets, a
    mesh with folded cells is refused (except for flow, which is solved on it), and the
    run of the project's "analysis" is called. The record gets "analysis", "dim" and
    "elapsed" (seconds from the start, a mesh rebuild included, to the end of the run), and
    "warnings" (the sentences of a run that fell short: steps that did not converge) when
    there are any. A flow or multibody run ended early by `stop` holds the solution reached
    so far and "stopped" true (no such key otherwise).
    Log lines go to `emit(kind, data)`; only flow and multibody runs poll `stop`. The
    display language of the job's "_display" is used during the run and the previous one
    restored after.
    """
    emit = emit or _no_emit
    stop = stop or _no_stop
    before = language()
    try:
        U = _display(p)
        t0 = time.time()
        # what a script put in is solved as its saved file would be
        p = as_read_back(p)
        _check_dim(p)
        unknown = analysis_problem(p)
        if unknown:
            # any other analysis was run as a flow
            raise ValueError(unknown)
        _check_sections(p, _SECTIONS.get(p["analysis"], _SECTIONS[None]))
        if mesh is None:
            mesh = load_mesh(spec)
            _take_fold_count(mesh, spec)
        problems = solve_problems(p, mesh.sets)
        if problems:
            raise ValueError("\n".join(problems))
        a = p["analysis"]
        _check_settings(p, _TEXTS.get(a, _TEXTS[None]), _NUMBERS.get(a, _NUMBERS[None]))
        if a != "cfd":
            bad = folded_cells(mesh)
            if bad:
                raise ValueError(tr(
                    "{n} cells of the mesh are folded (inverted), so it cannot be solved. "
                    "Mesh again in the Mesh step: with quadratic tetrahedra (tet10), a smaller "
                    "element size or more elements per circle.").format(n=bad))
        emit("log", tr("Mesh: {nodes} nodes, {cells} cells ({element}).").format(
            nodes=mesh.n_nodes, cells=mesh.n_cells, element=_element_name(mesh)))
        with _out_of_range_refused():
            if a in STRUCTURAL:
                res = _solve_structural(p, mesh, emit, U)
            elif a == "thermal":
                res = _solve_thermal(p, mesh, emit, U)
            elif a == "dynamics":
                res = _solve_dynamics(p, mesh, emit, stop, U)
            else:
                res = _solve_cfd(p, mesh, emit, stop, U)
        _refuse_overflow(res)
        warned = [str(w) for w in res.pop("warnings", None) or []]
        res["analysis"] = a
        res["dim"] = mesh.dim
        res["elapsed"] = time.time() - t0
        if warned:
            res["warnings"] = warned
        if res.get("stopped"):
            emit("log", tr("Stopped after {t:.1f} s; the partial solution is shown.").format(
                t=res["elapsed"]))
        else:
            emit("log", tr("Finished in {t:.1f} s.").format(t=res["elapsed"]))
        return res
    finally:
        if language() != before:
            set_language(before)


_OVERFLOW = N_("The results are not finite numbers ({what} overflows): the loads, prescribed "
               "values or material properties are too large to compute with. Check them in "
               "Material and in Loads and supports, and solve again.")

_SUMMARY_VALUE = N_("a value of the summary")

# Named values that may hold numbers that are not finite: the fatigue limits (no stress: no
# damage and an unbounded safety factor; a stress past the strength: a damage without bound)
# and the step records of an incremental run (the residual of the step that failed).
_UNBOUNDED_VALUES = frozenset({"min_life", "max_damage", "min_safety", "steps"})


def _refuse_overflow(res):
    """Raise ValueError (`_OVERFLOW`) when a field with a quantity kind or a named value of a
    finished run holds a number that is not finite: a load or a value near the largest
    number overflows the stresses or their magnitudes, which then read inf or nan."""
    for field in (res.get("fields") or {}).values():
        if field.get("kind") is None:
            continue  # the fatigue fields are bounded for the display, the rest own ones
        values = np.asarray(field["values"], dtype=float)
        if values.size and not np.all(np.isfinite(values)):
            raise ValueError(tr(_OVERFLOW).format(
                what=tr(field["label"]).format(**field.get("args") or {})))
    for key, value in (res.get("values") or {}).items():
        if key in _UNBOUNDED_VALUES:
            continue
        try:
            values = np.asarray(list(value.values()) if isinstance(value, dict) else value,
                                dtype=float)
        except (TypeError, ValueError):
            continue  # texts, and records of their own shape
        if values.size and not np.all(np.isfinite(values)):
            # a named value's key is the program's, not a word of the user's language
            raise ValueError(tr(_OVERFLOW).format(what=tr(_SUMMARY_VALUE)))


_OUT_OF_RANGE = N_("The model's values are too large or too small to be solved in double "
                   "precision ({detail}). Check the part's size in metres, the material's "
                   "properties and the loads in SI units for a value far from those of the "
                   "real part, and solve again.")

# The solvers' words for a number of their own arithmetic that is not finite: from checked,
# finite inputs only a product or a sum of squares past the largest double gives one; and
# for a matrix of the eigen runs whose entries fell below the normal doubles.
_NOT_FINITE_ARITHMETIC = re.compile(
    r"relative residual (?:nan|-?inf)\b|\(pivot (?:nan|-?inf)\)|Jacobian \((?:nan|-?inf)\)"
    r"|is not finite \(NaN or infinite\)|underflows the range of a double", re.IGNORECASE)


@contextlib.contextmanager
def _out_of_range_refused():
    """Re-raise a failed run whose solver found a number of its arithmetic not finite as
    ValueError with `_OUT_OF_RANGE`, the solver's words in it; other failures pass."""
    try:
        yield
    except (ValueError, RuntimeError) as e:
        detail = str(e).strip()
        if not _NOT_FINITE_ARITHMETIC.search(detail):
            raise
        # the solver's advice (supports, node order, load functions) does not apply
        detail = re.split(r"[;:] check ", detail)[0]
        raise ValueError(tr(_OUT_OF_RANGE).format(detail=detail)) from e


def _error_text(exc):
    """What the user reads of a failed run."""
    msg = str(exc)
    if isinstance(exc, ValueError):
        return msg
    if "non-positive Jacobian" in msg:
        return (tr("A cell of the mesh is folded (inverted) where the solver integrates over "
                   "it. Mesh again with quadratic tetrahedra (tet10) or a smaller element "
                   "size.") + "\n(" + msg.strip() + ")")
    return "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))


def _watch_parent():
    """In a solver process, end the process as soon as the process that started it ends (a
    window closed or killed, a script stopped), so that no run outlives its owner. A call in
    a process that no multiprocessing parent started does nothing."""
    import multiprocessing
    from multiprocessing.connection import wait

    parent = multiprocessing.parent_process()
    if parent is None:
        return

    def watch():
        wait([parent.sentinel])
        os._exit(1)
    threading.Thread(target=watch, name="qorvane-owner-watch", daemon=True).start()


def worker(project, spec, queue, stop_event):
    """Entry of the solver process: runs `solve` and reports through `queue`.

    Messages are (kind, data) pairs: "log", "residual" (at most one per 0.1 s),
    "progress", then exactly one "done" with the result or one "error" with a text.
    Start it with the "spawn" method as a daemon process; it also ends by itself when the
    process that started it ends, so it never outlives its window or script.
    """
    _watch_parent()
    last = [0.0]

    def emit(kind, data):
        if kind == "residual":
            t = time.time()
            if t - last[0] < 0.1:
                return
            last[0] = t
        queue.put((kind, data))

    try:
        result = solve(project, spec, emit, stop_event.is_set)
        queue.put(("done", result))
    except BaseException as exc:  # noqa: B902 - every failure becomes the one error message
        queue.put(("error", _error_text(exc)))
