"""What an installed Gmsh can take, and the rewrite of a script for it.

The geometry scripts of :mod:`qorvane.geometry` are written for a current
Gmsh. Older releases (Debian 12 ships 4.8.4) refuse or crash on a few of
their statements. :func:`capabilities` finds out, once per program, which
of them the program takes, by running tiny scripts through the very command
that meshes; :func:`adapt` then rewrites only what that record says the
program cannot take. Geometry.script() never passes through here; the text
written for a real run (meshing, a saved script, probes) does.

A capability record is a plain dict of flags, True when the program takes
the statement (:data:`CHECKS` names them), plus "version". A program that
cannot run the probes at all gets a record of True flags: nothing is
rewritten and the real run reports its own errors.

A record is kept for the process and in the user's cache folder
(``$XDG_CACHE_HOME/qorvane``, else ``~/.cache/qorvane``), one file per
program, so that a program is probed once, not by every script and window
that meshes. The file holds the files the command runs (resolved path, size,
modification time; for a Python launcher also the gmsh module's) and a hash of
the checks: when any of them changed the program is probed again and the file
replaced. A file that cannot be read, is not such a record or holds anything
but the flags and a version is ignored and replaced; a folder that cannot be
written keeps nothing and costs nothing more than the probe. Only a probe in
which every check ran to its end is kept, and one where a check failed only
while its temporary folder had room left (a check whose files could not be
written did not run).

Rewrites, each only where its flag is False:

- ``newcl``: the curve-loop tag function is ``newll`` in older releases;
- ``sampling``: the distance-field option ``Sampling`` was ``NumPointsPerCurve``;
- ``quad_frontal``: the frontal mesher for quadrilaterals (``Mesh.Algorithm = 8``)
  crashes unless ``Mesh.CrossFieldClosestPoint = 0`` comes first; that option is
  only written when the program knows it (``crossfield_option``), since an
  unknown option is itself an error;
- ``optimize_netgen``: without Netgen ``Mesh.OptimizeNetgen = 1`` fails the run,
  and is dropped (the standard optimiser still runs);
- ``frontal_3d``: without Netgen the 3D frontal mesher fails; HXT is used and the
  script prints a note for the user;
- ``oneline_for``: older releases run the body of a For loop only once when it
  starts on the line of the loop's head (as the extrusion statements write it); the
  head is made to end its line;
- ``brp_import``: older releases read BREP files only under the extension ".brep":
  an imported part_<n>.brp is read as part_<n>.brep, and :func:`rename_assets`
  gives the written copy that name;
- ``iges_unit``: older releases cannot set the target unit of an IGES import (an
  error line, and the part comes in millimetres, whatever its own unit): the
  import is made without the target unit and scaled from millimetres to metres;
- ``circle_disk``: older releases make a disk of equal radii with an ellipse for
  its edge, and a fillet along such an edge comes out as B-spline patches: a
  ``Disk`` whose radii are the same positive number is written as a circle swept
  from its start point, its Curve Loop and a Plane Surface of the same tag, with
  the point, curve and surface tags of the Disk and the same tags for the
  statements after it.
"""

import hashlib
import json
import math
import os
import re
import shutil
import sys
import tempfile
import threading

from . import _atomic

__all__ = ["CHECKS", "capabilities", "adapt", "probe", "rename_assets"]

_SQUARE = 'SetFactory("OpenCASCADE");\nRectangle(1) = {0, 0, 0, 1, 1};\n'
_CUBE = 'SetFactory("OpenCASCADE");\nBox(1) = {0, 0, 0, 1, 1, 1};\n'

#: flag -> (dimension, script that meshes when the program takes the statement)
CHECKS = {
    "newcl": (2, _SQUARE + "k = newcl;\nMesh.MeshSizeMax = 0.5;\n"),
    "sampling": (2, _SQUARE + "Field[1] = Distance; Field[1].CurvesList = {1}; "
                              "Field[1].Sampling = 10;\nMesh.MeshSizeMax = 0.5;\n"),
    "crossfield_option": (2, _SQUARE + "Mesh.CrossFieldClosestPoint = 0;\nMesh.MeshSizeMax = 0.5;\n"),
    "quad_frontal": (2, _SQUARE + "Mesh.RecombineAll = 1; Mesh.Algorithm = 8; "
                                  "Mesh.RecombinationAlgorithm = 1;\nMesh.MeshSizeMax = 0.3;\n"),
    "optimize_netgen": (3, _CUBE + "Mesh.Optimize = 1; Mesh.OptimizeNetgen = 1;\n"
                                   "Mesh.MeshSizeMax = 0.5;\n"),
    "frontal_3d": (3, _CUBE + "Mesh.Algorithm3D = 4;\nMesh.MeshSizeMax = 0.5;\n"),
    "oneline_for": (2, _SQUARE + "n = 0; For i In {0:2} n += 1; EndFor\n"
                                 'If (n != 3) Error("the loop ran %g times", n); EndIf\n'
                                 "Mesh.MeshSizeMax = 0.5;\n"),
    "brp_import": (2, _SQUARE + 'v[] = ShapeFromFile("probe.brp");\n'
                                'If (#v[] == 0) Error("nothing imported"); EndIf\n'
                                "Mesh.MeshSizeMax = 0.5;\n"),
    "iges_unit": (2, _SQUARE + 'Geometry.OCCTargetUnit = "M";\nv[] = ShapeFromFile("probe.igs");\n'
                               'Geometry.OCCTargetUnit = "";\nbb[] = BoundingBox Surface{v[0]};\n'
                               'If (Fabs(bb[3] - 0.04) > 1e-6) Error("not in metres"); EndIf\n'
                               "Mesh.MeshSizeMax = 0.5;\n"),
    # two stacked extrusions of circles fuse into one cylinder side; those of
    # ellipses keep two sides
    "circle_disk": (2, 'SetFactory("OpenCASCADE");\nGeometry.OCCUnionUnify = 1;\n'
                       "Disk(1) = {0, 0, 0, 1, 1};\nDisk(2) = {0, 0, 1, 1, 1};\n"
                       "a[] = Extrude {0, 0, 1} { Surface{1}; };\n"
                       "b[] = Extrude {0, 0, 1} { Surface{2}; };\n"
                       "BooleanUnion{ Volume{a[1]}; Delete; }{ Volume{b[1]}; Delete; }\n"
                       "s[] = Surface{:};\n"
                       'If (#s[] != 3) Error("the disks have no circle"); EndIf\n'
                       "Mesh.MeshSizeMax = 0.5;\n"),
    # two squares that share an edge unite into one face of their area
    "union_unify": (2, 'SetFactory("OpenCASCADE");\nGeometry.OCCUnionUnify = 1;\n'
                       "Rectangle(1) = {0, 0, 0, 1, 1};\nRectangle(2) = {1, 0, 0, 1, 1};\n"
                       "BooleanUnion{ Surface{1}; Delete; }{ Surface{2}; Delete; }\n"
                       "s[] = Surface{:};\n"
                       'If (#s[] != 1) Error("%g faces", #s[]); EndIf\n'
                       "a = Mass Surface{s[0]};\n"
                       'If (Fabs(a - 2) > 1e-9) Error("area %g", a); EndIf\n'
                       "Mesh.MeshSizeMax = 0.5;\n"),
}

# A BREP file holding one vertex at the origin (written by Gmsh 4.8 with OpenCASCADE 7.6).
_BREP_POINT = ("DBRep_DrawableShape\n\nCASCADE Topology V3, (c) Open Cascade\nLocations 0\n"
               "Curve2ds 0\nCurves 0\nPolygon3D 0\nPolygonOnTriangulations 0\nSurfaces 0\n"
               "Triangulations 0\n\nTShapes 2\nVe\n1e-07\n0 0 0\n0 0\n\n0101101\n*\nCo\n\n"
               "1100000\n+2 0 *\n\n+1 0 ")

# An IGES file holding one face: a plate of 40 by 20 millimetres in the plane z = 0.
_IGES_PLATE = "".join(line + "\n" for line in (
    "A flat plate, 40 by 20 millimetres.                                     S      1",
    "1H,,1H;,5Hplate,9Hplate.igs,4Hhand,3H1.0,32,38,6,308,15,5Hplate,1.,2,2HMG      1",
    "M,1,1.,15H20260101.000000,1E-06,100.,1Ha,1Ha,11,0,15H20260101.000000;   G      2",
    "     128       1       0       0       0       0       0       000000000D      1",
    "     128       0       0       2       0                               0D      2",
    "128,1,1,1,1,0,0,1,0,0,0.,0.,1.,1.,0.,0.,1.,1.,1.,1.,1.,1.,0.,0.,       1P      1",
    "0.,40.,0.,0.,0.,20.,0.,40.,20.,0.,0.,1.,0.,1.;                         1P      2",
    "S      1G      2D      2P      2                                        T      1"))

#: files a check reads beside its script
_FILES = {"brp_import": {"probe.brp": _BREP_POINT}, "iges_unit": {"probe.igs": _IGES_PLATE}}

_VERSION = (2, _SQUARE + 'Printf(StrCat("QOR version ", General.Version));\n')

_cache = {}
_lock = threading.Lock()


def _key(prefix):
    """Cache key of a command prefix: the program (or driver script) and its file's
    modification time, so that a replaced program is probed again."""
    path = prefix[-1]
    try:
        stamp = os.stat(path).st_mtime_ns
    except OSError:
        stamp = None
    return tuple(prefix), stamp


def _command(prefix, name, dim):
    """The command that meshes ``name`` with the program or the mapped-mesh driver."""
    if prefix[-1].endswith("_mapworker.py"):
        return list(prefix) + [name + ".geo", name + ".msh", '{"dim": %d}' % dim]
    return list(prefix) + [name + ".geo", f"-{dim}", "-o", name + ".msh", "-format", "msh22"]


def probe(prefix, run):
    """Run the checks through the command ``prefix`` (``run`` as geometry._run)
    and return the capability record."""
    return _probe(prefix, run)[0]


def _probe(prefix, run):
    """(the capability record, whether every check ran to its end: no program
    that could not start and no time limit)."""
    record = {}
    with tempfile.TemporaryDirectory(prefix="qorvane_probe_") as work:
        jobs = dict(CHECKS, version=_VERSION)
        results = {}

        def one(name):
            dim, text = jobs[name]
            try:
                with open(os.path.join(work, name + ".geo"), "w") as f:
                    f.write(text)
                for file, content in _FILES.get(name, {}).items():
                    with open(os.path.join(work, file), "w") as f:
                        f.write(content)
                results[name] = run(_command(prefix, name, dim), work, timeout=120)
            except (OSError, RuntimeError) as e:
                results[name] = e

        threads = [threading.Thread(target=one, args=(name,)) for name in jobs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        version = results["version"]
        if isinstance(version, Exception) or version.returncode != 0:
            # the program does not run at all: rewrite nothing
            return {"version": None, **{name: True for name in CHECKS}}, False
        found = re.search(r"QOR version (\S+)", version.stdout + version.stderr)
        record["version"] = found.group(1) if found else None
        for name in CHECKS:
            r = results[name]
            record[name] = (not isinstance(r, Exception) and r.returncode == 0
                            and "Error" not in r.stdout + r.stderr
                            and os.path.exists(os.path.join(work, name + ".msh")))
        # a check that failed on a full temporary folder says nothing of the program
        complete = (not any(isinstance(r, Exception) for r in results.values())
                    and (all(record[name] for name in CHECKS) or _has_room(work)))
    return record, complete


_ROOM = 1 << 20  # bytes a probe's files need, many times over


def _has_room(folder):
    """Whether the file system of ``folder`` still has room for a probe's files."""
    try:
        return shutil.disk_usage(folder).free >= _ROOM
    except OSError:
        return False


def capabilities(prefix, run):
    """The capability record of the program that ``prefix`` starts: kept for the
    process, read from the user's cache folder, or probed on the first call for
    that program (and then saved there)."""
    key = _key(prefix)
    with _lock:
        if key not in _cache:
            _cache[key] = _saved_or_probed(prefix, run)
        return _cache[key]


# ---- the records kept in the user's cache folder

_KIND = "qorvane gmsh capabilities"
_READ_LIMIT = 64 * 1024
_VERSION_TEXT = re.compile(r"[\w.+-]{1,64}")


def _cache_folder():
    """The package's folder in the user's cache folder, or None without one."""
    base = os.environ.get("XDG_CACHE_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "qorvane") if os.path.isabs(base) else None


def _checks_digest():
    """A hash of everything the probe runs: a changed check is probed again."""
    text = json.dumps([CHECKS, _FILES, _VERSION], sort_keys=True)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def _stamp(path):
    st = os.stat(path)
    return [os.path.realpath(path), st.st_size, st.st_mtime_ns]


def _identity(prefix):
    """(file name of the program's record, the key the record must hold), or None
    when a file of the command cannot be looked at."""
    words = []
    try:
        for word in prefix:
            words.append(_stamp(word) if os.path.isfile(word) else str(word))
        if len(prefix) > 1 and prefix[0] == sys.executable:
            # a launcher or the driver: what answers is the interpreter's gmsh module
            import importlib.util

            spec = importlib.util.find_spec("gmsh")
            if spec is not None and spec.origin and os.path.isfile(spec.origin):
                words.append(_stamp(spec.origin))
    except (OSError, ValueError, ImportError):
        return None
    if not any(isinstance(w, list) for w in words):
        return None
    program = json.dumps([w[0] if isinstance(w, list) else w for w in words])
    name = "gmsh-probe-" + hashlib.sha256(program.encode("utf-8")).hexdigest()[:24]
    return name + ".json", {"command": words, "checks": _checks_digest()}


def _valid(record):
    """Whether ``record`` is a capability record: the flags and a version, nothing else."""
    if not isinstance(record, dict) or set(record) != set(CHECKS) | {"version"}:
        return False
    version = record["version"]
    return (all(type(record[name]) is bool for name in CHECKS)
            and (version is None or (type(version) is str
                                     and _VERSION_TEXT.fullmatch(version) is not None)))


def _saved(path, key):
    """The record saved at ``path`` for ``key``, or None (no file, another key, or
    anything but a record)."""
    try:
        data = json.loads(_atomic.read_bytes(path, _READ_LIMIT).decode("utf-8"))
    except (OSError, ValueError, RecursionError):
        return None
    if not isinstance(data, dict) or data.get("kind") != _KIND or data.get("key") != key:
        return None
    record = data.get("record")
    return dict(record) if _valid(record) else None


def _saved_or_probed(prefix, run):
    folder = _cache_folder()
    ident = _identity(prefix) if folder else None
    if ident is not None:
        record = _saved(os.path.join(folder, ident[0]), ident[1])
        if record is not None:
            return record
    record, complete = _probe(prefix, run)
    if ident is not None and complete and _valid(record):
        try:
            os.makedirs(folder, mode=0o700, exist_ok=True)
            _atomic.write_text(os.path.join(folder, ident[0]),
                               _atomic.json_text({"kind": _KIND, "key": ident[1],
                                                  "record": record}, indent=1) + "\n")
        except (OSError, ValueError):
            pass  # an unwritable cache: the record is kept for the process only
    return record


_NOTE_HXT = ('Printf("QORVANE note: this Gmsh has no 3D frontal mesher (it needs Netgen); '
             'the HXT mesher was used instead.");')


_STRING = re.compile(r'"[^"]*"')


def _outside_strings(text, rewrite):
    """``rewrite`` applied to the text between string literals (Gmsh strings have
    no escapes, so a double quote always opens or closes one): a boundary name
    or a message that holds a statement's words is never changed."""
    out, last = [], 0
    for m in _STRING.finditer(text):
        out += [rewrite(text[last:m.start()]), m.group()]
        last = m.end()
    out.append(rewrite(text[last:]))
    return "".join(out)


# a Disk as the scripts write it: a plain tag, five numbers
_NUMBER = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?"
_DISK = re.compile(r"\bDisk\(([A-Za-z_]\w*|\d+)\) = \{\s*(%s)\s*,\s*(%s)\s*,\s*(%s)\s*,"
                   r"\s*(%s)\s*,\s*(%s)\s*\};" % ((_NUMBER,) * 5))


def _circle_disk(m):
    """A full disk of equal radii as a circle, its loop and a plane surface."""
    tag, x, y, z, rx, ry = m.groups()
    r = float(rx)
    # a tag function or one of the rewrite's own variables stays a Disk
    if tag.startswith("new") or tag in ("k", "ex") or not (r == float(ry) and 0 < r < math.inf):
        return m.group()
    # The circle is swept from its start point, so that the program numbers the
    # point and the curve as it numbers those of a Disk. The loop's tag is taken
    # before the curve is made and is the surface's own where that is free: a
    # release that draws all but point tags from one counter then gives the next
    # statement the tag that the Disk would have left.
    return (f"k = Max({tag}, newcl); ex[] = {{newp}}; Point(ex[0]) = {{{x} + {rx}, {y}, {z}}}; "
            f"ex[] = Extrude {{{{0, 0, 1}}, {{{x}, {y}, {z}}}, 2*Pi}} {{ Point{{ex[0]}}; }}; "
            f"Curve Loop(k) = {{ex[1]}}; Plane Surface({tag}) = {{k}};")


_BRP_IMPORT = re.compile(r'(ShapeFromFile\(")([^"]*)\.brp("\))')


def asset_name(name, caps):
    """The file name under which the program reads the imported file ``name``."""
    if not caps.get("brp_import", True) and name.endswith(".brp"):
        return name[:-4] + ".brep"
    return name


def rename_assets(folder, assets, caps):
    """Give the imported files written into ``folder`` (the keys of ``assets``) the
    names that :func:`adapt` made the script read."""
    for name in assets:
        new = asset_name(name, caps)
        if new != name:
            os.replace(os.path.join(folder, name), os.path.join(folder, new))


# an IGES import as Geometry.import_cad writes it: the target unit, the healing
# options, the import
_IGES_IMPORT = re.compile(r'Geometry\.OCCTargetUnit = "M";((?:\nGeometry\.OCC\w+ = \d;)*)\n'
                          r'(\w+\[\] = ShapeFromFile\("[^"\n]*\.(?:igs|iges)"\);)')

# a STEP import's statement
_STEP_IMPORT = re.compile(r'\w+\[\] = ShapeFromFile\("[^"\n]*\.(?:step|stp)"\);')


def _iges_in_millimetres(text, step_before=False):
    """``text`` with its IGES imports read in millimetres and scaled to metres, for a
    program that cannot set the metre unit of an IGES file read before any other. An
    IGES import after a STEP import (in ``text``, or run before it when ``step_before``)
    keeps its metre unit: OpenCASCADE reads a file in the unit of the last one read,
    the STEP import's metres, and a plate read after a STEP part came in a thousand
    times too small."""
    out, at = [], 0
    for m in _IGES_IMPORT.finditer(text):
        before = text[at:m.start()]
        step_before = step_before or _STEP_IMPORT.search(before) is not None
        out.append(before)
        out.append(m.group(0) if step_before else m.expand(
            'Geometry.OCCTargetUnit = "";\\1\nGeometry.OCCScaling = 0.001;\n\\2\n'
            'Geometry.OCCScaling = 1;'))
        at = m.end()
    out.append(text[at:])
    return "".join(out)


# a union of surfaces as Geometry._boolean writes it (not one already rewritten)
_SURFACE_UNION = re.compile(r"(?<!Geometry\.OCCUnionUnify = 0;\n)"
                            r"\b(\w+)\[\] = BooleanUnion\{ Surface\{\w+\[\]\}; Delete; \}"
                            r"\{ (?:Surface\{\w+\[\]\}; )+Delete; \};")

# The merge after an unmerged union held in R[], where two of its faces share an
# edge (a curve comes twice in their boundaries): uu_m[] the faces sharing an
# edge with another (one of their curves is missing from the combined boundary
# uu_b[]), uu_k[] the others; the copies uu_q[] of uu_m[] are united with
# merging, and uu_n[] are the faces of that union that are not copies (it keeps
# the copies beside the merged faces). Membership is tested with Unique: the
# interpreter's loops cost far more.
_UNION_MERGE = """
Geometry.OCCUnionUnify = uu_o;
uu_c[] = Abs(Boundary{ Surface{R[]}; }); uu_b[] = Unique(uu_c[]);
If (uu_o && #uu_b[] < #uu_c[])
  uu_b[] = Abs(CombinedBoundary{ Surface{R[]}; }); uu_b[] = Unique(uu_b[]);
  uu_m[] = {}; uu_k[] = {};
  For uu_i In {0:#R[]-1}
    uu_c[] = uu_b[]; uu_c[] += Abs(Boundary{ Surface{R[uu_i]}; }); uu_c[] = Unique(uu_c[]);
    If (#uu_c[] > #uu_b[]) uu_m[] += R[uu_i]; Else uu_k[] += R[uu_i]; EndIf
  EndFor
  If (#uu_m[] > 1)
    uu_q[] = Translate {0, 0, 0} { Duplicata { Surface{uu_m[]}; } }; uu_a = 0;
    For uu_i In {0:#uu_q[]-1}
      uu_a += Mass Surface{uu_q[uu_i]};
    EndFor
    uu_r[] = BooleanUnion{ Surface{uu_q[0]}; Delete; }{ Surface{uu_q[{1:#uu_q[]-1}]}; Delete; };
    uu_n[] = {}; uu_d[] = {}; uu_e = 0;
    For uu_i In {0:#uu_r[]-1}
      uu_c[] = uu_q[]; uu_c[] += uu_r[uu_i]; uu_c[] = Unique(uu_c[]);
      If (#uu_c[] == #uu_q[]) uu_d[] += uu_r[uu_i]; Else uu_n[] += uu_r[uu_i]; uu_e += Mass Surface{uu_r[uu_i]}; EndIf
    EndFor
    If (#uu_n[] > 0 && Fabs(uu_e - uu_a) <= 1e-9 * uu_a)
      Recursive Delete { Surface{uu_m[], uu_d[]}; }
      R[] = {uu_k[], uu_n[]};
    Else
      Recursive Delete { Surface{uu_r[]}; }
    EndIf
  EndIf
EndIf"""


def _union_unify(m):
    """A union of surfaces made unmerged, then merged where faces share an edge."""
    return ("uu_o = Geometry.OCCUnionUnify; Geometry.OCCUnionUnify = 0;\n" + m.group()
            + _UNION_MERGE.replace("R[", m.group(1) + "["))


# an import statement as Geometry.import_cad writes it
_IMPORT = re.compile(r'\b\w+\[\] = ShapeFromFile\("[^"\n]*"\);')


def quiet_imports(text):
    """``text`` with the program's information messages off during each import: Gmsh
    tells the names that an imported file gives its parts, newlines included, and
    those lines would read as the program's own errors or the script's messages.
    Warnings and errors of the import are still printed."""
    return _IMPORT.sub(lambda m: "qorvane_v = General.Verbosity; General.Verbosity = 2; "
                       + m.group() + " General.Verbosity = qorvane_v;", text)


def for_run(text, caps):
    """``text`` as a run of the program with the capability record ``caps`` reads
    it: adapted (:func:`adapt`), its imports quiet (:func:`quiet_imports`)."""
    return quiet_imports(adapt(text, caps))


def adapt(text, caps, step_before=False):
    """``text`` rewritten for a program with the capability record ``caps``: only
    the statements whose flag is False change; a missing flag counts as True.
    ``step_before``: the program that runs ``text`` has run a STEP import before it
    (the statements of a CAD session's build sent earlier)."""
    if not caps.get("brp_import", True):
        # the one rewrite inside a string: the file name of an import statement
        text = _BRP_IMPORT.sub(r"\1\2.brep\3", text)
    if not caps.get("iges_unit", True):
        text = _iges_in_millimetres(text, step_before)
    rules = []
    if not caps.get("circle_disk", True):
        # before the newcl rule: the rewrite writes newcl
        rules.append((_DISK, _circle_disk))
    if not caps.get("union_unify", True):
        rules.append((_SURFACE_UNION, _union_unify))
    if not caps.get("newcl", True):
        rules.append((r"\bnewcl\b", "newll"))
    if not caps.get("sampling", True):
        rules.append((r"(Field\[[^\]\n]+\])\.Sampling\b", r"\1.NumPointsPerCurve"))
    if not caps.get("quad_frontal", True) and caps.get("crossfield_option", True):
        rules.append((r"(?<!Mesh\.CrossFieldClosestPoint = 0; )\bMesh\.Algorithm = 8;",
                      "Mesh.CrossFieldClosestPoint = 0; Mesh.Algorithm = 8;"))
    if not caps.get("optimize_netgen", True):
        rules.append((r" ?\bMesh\.OptimizeNetgen = 1;", ""))
    if not caps.get("oneline_for", True):
        rules.append((r"(\bFor\s+\w+\s+In\s+\{[^{}\n]*\})[ \t]+(?=\S)", "\\1\n"))
    hxt = not caps.get("frontal_3d", True)
    if hxt:
        rules.append((r"\bMesh\.Algorithm3D = 4;", "Mesh.Algorithm3D = 10;"))
    if not rules:
        return text
    changed = []

    def rewrite(part):
        for pattern, repl in rules:
            part, n = re.subn(pattern, repl, part)
            if n and pattern == r"\bMesh\.Algorithm3D = 4;":
                changed.append(n)
        return part

    text = _outside_strings(text, rewrite)
    if changed:
        text += _NOTE_HXT + "\n"
    return text
