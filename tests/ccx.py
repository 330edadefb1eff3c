"""Test helpers: the solver library's test driver and CalculiX on one problem.

``mesh`` asks the driver ``qor-mech-probe`` (built with the C++ tests into
``build/solver/qor-mech``; ``QOR_BUILD_DIR`` points elsewhere) for a
structured mesh; ``solve`` hands it a problem and parses what it prints.
``ccx_elasticity`` and ``ccx_conduction`` write the same mesh, constraints and
loads as a CalculiX input deck, run ``ccx`` in a temporary folder and read the
nodal results of its ``.dat`` file.

CalculiX prints seven significant digits. For comparisons to 1e-8,
``ccx_elasticity_exact`` takes CalculiX's own stiffness matrix (which it
writes with 14 digits) and solves it with SciPy, and ``ccx_conduction_exact``
does the same for the C3D8 stiffness of an orthotropic law that acts as the
conduction matrix on one displacement component.
"""

import os
import re
import shutil
import subprocess

import numpy as np

from ._support import probe_path

__all__ = ["mesh", "solve", "ccx_stiffness", "ccx_elasticity_exact", "ccx_elasticity", "ccx_conduction",
           "ccx_conduction_exact", "have_ccx", "Mesh"]

def have_ccx():
    return shutil.which("ccx") is not None


def _probe():
    return probe_path("qor-mech", "qor-mech-probe")


class Mesh:
    """dim, celltype, nodes (n x 3 array), cells and facets {name: (type, lists)}."""

    def __init__(self, dim, celltype, nodes, cells, facets):
        self.dim, self.celltype, self.nodes, self.cells, self.facets = dim, celltype, nodes, cells, facets

    def text(self):
        out = [f"dim {self.dim}", f"celltype {self.celltype}", f"nodes {len(self.nodes)}"]
        out += [" ".join(repr(float(v)) for v in p) for p in self.nodes]
        out.append(f"cells {len(self.cells)}")
        out += [" ".join(map(str, c)) for c in self.cells]
        for name, (ftype, lists) in self.facets.items():
            out.append(f"facets {name} {ftype} {len(lists)}")
            out += [" ".join(map(str, f)) for f in lists]
        return "\n".join(out) + "\n"


def _parse_mesh(text):
    tok = text.split("\n")
    i = 0
    dim = celltype = None
    nodes, cells, facets = [], [], {}
    while i < len(tok):
        w = tok[i].split()
        i += 1
        if not w:
            continue
        if w[0] == "dim":
            dim = int(w[1])
        elif w[0] == "celltype":
            celltype = w[1]
        elif w[0] == "nodes":
            n = int(w[1])
            nodes = [list(map(float, tok[i + k].split())) for k in range(n)]
            i += n
        elif w[0] == "cells":
            n = int(w[1])
            cells = [list(map(int, tok[i + k].split())) for k in range(n)]
            i += n
        elif w[0] == "facets":
            n = int(w[3])
            facets[w[1]] = (w[2], [list(map(int, tok[i + k].split())) for k in range(n)])
            i += n
    return Mesh(dim, celltype, np.array(nodes), cells, facets)


def mesh(kind, celltype, *args):
    """A structured mesh of the library: ("rectangle", type, lx, ly, nx, ny) or ("cuboid", ...)."""
    out = subprocess.run([_probe(), "mesh", kind, celltype, *map(str, args)], capture_output=True, text=True,
                         check=True)
    return _parse_mesh(out.stdout)


def solve(kind, m, lines, env=None):
    """Runs the driver on mesh m plus the problem lines; returns (fields dict, stderr text).

    env: variables to set for the run (a value of None removes the variable)."""
    text = f"{kind}\n" + m.text() + "\n".join(lines) + "\nend\n"
    full_env = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    out = subprocess.run([_probe(), "solve"], input=text, capture_output=True, text=True, env=full_env)
    res = {}
    for line in out.stdout.splitlines():
        key, _, rest = line.partition(" ")
        if key in ("error", "exception"):
            res[key] = rest
        elif key in ("iterations", "converged"):
            res[key] = int(rest)
        elif key == "residual":
            res[key] = float(rest)
        elif key:
            res[key] = np.array(rest.split(), float)
    if out.returncode not in (0, 1):
        raise RuntimeError(f"qor-mech-probe failed ({out.returncode}): {out.stderr}")
    return res, out.stderr


# ---------------------------------------------------------------- CalculiX decks

def _ccx_order(m):
    """Cells in CalculiX node order (C3D10 numbers its edge nodes 1-2, 2-3, 3-1, 1-4, 2-4, 3-4)."""
    if m.celltype != "Tet10":
        return m.cells
    edges = [(0, 1), (1, 2), (2, 0), (0, 3), (1, 3), (2, 3)]
    out = []
    for c in m.cells:
        mids = {}
        for k in range(4, 10):
            p = m.nodes[c[k]]
            for e in edges:
                if np.allclose(p, (m.nodes[c[e[0]]] + m.nodes[c[e[1]]]) / 2, atol=1e-12):
                    mids[e] = c[k]
        assert len(mids) == 6, "edge nodes not at the edge midpoints"
        out.append(c[:4] + [mids[e] for e in edges])
    return out


def _run_ccx(folder, name, deck, need_dat=True):
    path = os.path.join(folder, name + ".inp")
    with open(path, "w") as f:
        f.write(deck)
    env = dict(os.environ, OMP_NUM_THREADS="1", CCX_NPROC_EQUATION_SOLVER="1")
    out = subprocess.run(["ccx", name], cwd=folder, capture_output=True, text=True, env=env)
    dat = os.path.join(folder, name + ".dat")
    if out.returncode != 0 or "*ERROR" in out.stdout or (need_dat and not os.path.exists(dat)):
        raise RuntimeError(f"ccx failed on {name}: {out.stdout[-2000:]}")
    return _read_dat(dat) if need_dat else None


def _read_dat(path):
    """{block word: {node: values}} of a .dat file ("displacements", "forces", "temperatures", ...)."""
    blocks, cur = {}, None
    with open(path) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if re.match(r"^-?\d+$", w[0]) and cur is not None:
                cur[int(w[0])] = [float(v) for v in w[1:]]
            else:
                cur = blocks.setdefault(w[0], {})
    return blocks


def _num(v):
    """A number in at most 20 characters (CalculiX's field width), 13 digits."""
    return f"{float(v):.12e}"


def _deck(m, element, head, fixed, cloads, step_extra, outputs):
    cells = _ccx_order(m)
    lines = ["*NODE, NSET=Nall"]
    lines += [f"{i + 1}, {_num(p[0])}, {_num(p[1])}, {_num(p[2])}" for i, p in enumerate(m.nodes)]
    lines.append(f"*ELEMENT, TYPE={element}, ELSET=Eall")
    for i, c in enumerate(cells):
        ids = [str(n + 1) for n in c]
        # at most 16 entries per line
        first, rest = ids[:15], ids[15:]
        lines.append(f"{i + 1}, " + ", ".join(first) + ("," if rest else ""))
        if rest:
            lines.append(", ".join(rest))
    lines += head
    lines += ["*STEP", "*STATIC" if element[0] != "D" else "*HEAT TRANSFER, STEADY STATE"]
    if fixed:
        lines.append("*BOUNDARY")
        lines += [f"{node + 1}, {comp}, {comp}, {_num(v)}" for (node, comp), v in fixed.items()]
    if cloads:
        lines.append("*CLOAD" if element[0] != "D" else "*CFLUX")
        lines += [f"{node + 1}, {comp}, {_num(v)}" for (node, comp), v in cloads.items() if v != 0.0]
    lines += step_extra
    lines += ["*NODE PRINT, NSET=Nall"] + outputs + ["*END STEP", ""]
    return "\n".join(lines)


def ccx_stiffness(folder, m, element, e, nu, fixed, thickness=1.0, elastic=None):
    """CalculiX's stiffness matrix of the free dofs: (K, list of (node, component)).

    Written by CalculiX with 14 significant digits (SOLVER=MATRIXSTORAGE of a
    frequency step); internal nodes that CalculiX adds (incompatible modes)
    appear with numbers past the mesh's nodes. fixed: dofs held at zero."""
    import scipy.sparse as sp

    d = m.dim
    fx = {(j // d, j % d + 1): 0.0 for j in fixed}
    elastic = elastic or ["*ELASTIC", f"{_num(e)}, {_num(nu)}"]
    head = ["*MATERIAL, NAME=M", "*DENSITY", "1.0", *elastic,
            "*SOLID SECTION, ELSET=Eall, MATERIAL=M"] + ([_num(thickness)] if d == 2 else [])
    deck = _deck(m, element, head, fx, {}, [], ["U"]).replace("*STATIC", "*FREQUENCY, SOLVER=MATRIXSTORAGE\n1")
    _run_ccx(folder, "stiffness", deck, need_dat=False)
    dofs = []
    with open(os.path.join(folder, "stiffness.dof")) as f:
        for line in f:
            node, comp = line.split(".")
            dofs.append((int(node) - 1, int(comp)))
    k = np.loadtxt(os.path.join(folder, "stiffness.sti"), ndmin=2)
    i, j, v = k[:, 0].astype(int) - 1, k[:, 1].astype(int) - 1, k[:, 2]
    off = i != j
    mat = sp.coo_matrix((np.concatenate([v, v[off]]), (np.concatenate([i, j[off]]), np.concatenate([j, i[off]]))),
                        shape=(len(dofs), len(dofs))).tocsc()
    return mat, dofs


def ccx_elasticity_exact(folder, m, element, e, nu, fixed, loads, thickness=1.0):
    """Displacements from CalculiX's own stiffness matrix, solved by SciPy (about 1e-13).

    fixed: dofs held at zero; loads: {dof: force}; library numbering. The
    answer is checked against CalculiX's own printed solution (to 1e-6), so
    that the reference is CalculiX's solution and not the helper's reading of
    its files (plane elements, for one, come back in the mesh's nodes with a
    third, thickness, component that is solved along)."""
    import scipy.sparse.linalg as spla

    d = m.dim
    k, dofs = ccx_stiffness(folder, m, element, e, nu, fixed, thickness)
    ours = [n < len(m.nodes) and c <= d for n, c in dofs]
    f = np.array([loads.get(n * d + c - 1, 0.0) if o else 0.0 for (n, c), o in zip(dofs, ours)])
    x = spla.spsolve(k, f)
    u = np.zeros(len(m.nodes) * d)
    for (n, c), v, o in zip(dofs, x, ours):
        if o:
            u[n * d + c - 1] = v
    printed = ccx_elasticity(folder, m, element, e, nu, {j: 0.0 for j in fixed}, loads, thickness)
    assert np.abs(u - printed).max() <= 1e-6 * np.abs(printed).max(), "stored matrix disagrees with CalculiX's run"
    return u


def ccx_elasticity(folder, m, element, e, nu, fixed, loads, thickness=1.0):
    """CalculiX displacements as printed in its .dat file (seven digits).

    fixed: {dof: value}; loads: {dof: force}; library numbering."""
    d = m.dim
    fx = {(j // d, j % d + 1): v for j, v in fixed.items()}
    cl = {(j // d, j % d + 1): v for j, v in loads.items()}
    head = ["*MATERIAL, NAME=M", "*ELASTIC", f"{_num(e)}, {_num(nu)}", "*SOLID SECTION, ELSET=Eall, MATERIAL=M"]
    if d == 2:
        head.append(_num(thickness))
    out = _run_ccx(folder, "elastic", _deck(m, element, head, fx, cl, [], ["U"]))["displacements"]
    return np.array([out[n + 1][c] for n in range(len(m.nodes)) for c in range(d)])


def ccx_conduction(folder, m, element, k, fixed, source=0.0):
    """CalculiX temperatures as printed in its .dat file (seven digits).

    fixed: {node: temperature}; source: uniform volumetric heat source."""
    fx = {(j, 11): v for j, v in fixed.items()}
    head = ["*MATERIAL, NAME=M", "*CONDUCTIVITY", _num(k), "*SOLID SECTION, ELSET=Eall, MATERIAL=M"]
    extra = ["*DFLUX", f"Eall, BF, {_num(source)}"] if source else []
    out = _run_ccx(folder, "heat", _deck(m, element, head, fx, {}, extra, ["NT"]))["temperatures"]
    return np.array([out[n + 1][0] for n in range(len(m.nodes))])


def _hex8_source(m, q):
    """Consistent nodal vector of a uniform source q over hex8 cells (2 x 2 x 2 Gauss points)."""
    g = np.array([-1.0, 1.0]) / np.sqrt(3.0)
    corners = np.array([[-1, -1, -1], [1, -1, -1], [1, 1, -1], [-1, 1, -1],
                        [-1, -1, 1], [1, -1, 1], [1, 1, 1], [-1, 1, 1]], float)
    f = np.zeros(len(m.nodes))
    for cell in m.cells:
        x = m.nodes[cell]
        for xi in g:
            for eta in g:
                for zeta in g:
                    p = np.array([xi, eta, zeta])
                    n = np.prod(1 + corners * p, axis=1) / 8
                    dn = np.empty((8, 3))
                    for k in range(3):
                        other = np.delete(np.arange(3), k)
                        dn[:, k] = corners[:, k] * np.prod(1 + corners[:, other] * p[other], axis=1) / 8
                    f[cell] += q * n * np.linalg.det(x.T @ dn)
    return f


def ccx_conduction_exact(folder, m, k, fixed_nodes, source):
    """Temperatures of hex8 conduction to about 1e-12, from CalculiX's C3D8 stiffness.

    With u_y = u_z = 0 everywhere and an orthotropic law whose D1111, D1212
    and D1313 are k, the C3D8 stiffness of u_x is the conduction matrix
    k grad N_a . grad N_b. CalculiX writes it with 14 digits; SciPy solves it
    for the consistent source vector (fixed temperatures must be 0)."""
    import scipy.sparse.linalg as spla

    fixed = set()
    for i in range(len(m.nodes)):
        fixed.update((3 * i + 1, 3 * i + 2))
        if i in fixed_nodes:
            fixed.add(3 * i)
    ortho = ["*ELASTIC, TYPE=ORTHO", f"{_num(k)}, 0, {_num(2 * k)}, 0, 0, {_num(2 * k)}, {_num(k)}, {_num(k)},",
             _num(2 * k)]
    mat, dofs = ccx_stiffness(folder, m, "C3D8", 0.0, 0.0, fixed, elastic=ortho)
    assert all(c == 1 for _, c in dofs)
    f = _hex8_source(m, source)
    x = spla.spsolve(mat, np.array([f[n] for n, _ in dofs]))
    t = np.zeros(len(m.nodes))
    for (n, _), v in zip(dofs, x):
        t[n] = v
    return t
