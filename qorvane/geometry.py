"""Gmsh geometry scripts for the OpenCASCADE kernel, and meshing them.

A :class:`Geometry` records primitives, imported CAD parts (STEP, IGES, BREP)
or one STL surface, boolean operations, transformations, boundary names and
mesh controls as a Gmsh geometry script (".geo" text) for the OpenCASCADE
kernel; meshing writes that script, runs Gmsh as a separate process and reads
the resulting MSH 2.2 file into a :class:`qorvane.model.Mesh`.

Gmsh is never linked into this process: the gmsh program is run (the launcher
that installing the gmsh package provides, or the program named by the
environment variable ``QORVANE_GMSH``), and mapped meshing runs the small
driver script ``_mapworker`` that uses the gmsh Python package, again in a
separate process.

Three meshing methods, chosen by ``method``:

- "free": unstructured triangles or tetrahedra; quadrilaterals by
  recombination and subdivision, hexahedra by subdividing tetrahedra;
- "mapped": structured quadrilaterals or triangles on four-sided faces and
  structured hexahedra in six-sided blocks (transfinite meshing); other
  regions are meshed freely;
- "swept": layers of hexahedra (quadrilateral profile) or prisms (triangular
  profile, flow analyses) through an extrusion made with element layers.

Example: a 4 x 2 plate with a hole of radius 0.3 at (1, 1), quadratic
quadrilaterals of size 0.1, refined to 0.03 near the hole::

    g = Geometry(2)
    plate = g.rectangle(0, 0, 4, 2)
    g.cut(plate, g.disk(1, 1, 0.3))
    g.name_boundary("left", x=0)
    g.name_boundary("right", x=4)
    g.name_boundary("hole", box=(0.6, 0.6, -1, 1.4, 1.4, 1))
    mesh = g.mesh(0.1, element="quad9", refine={"hole": (0.03, 0.3)})

Every mesh has the set "domain" (all cells), one set per boundary name and
"boundary" for the rest (or ``face_<n>`` sets with ``separate_faces``; with
``entity_sets`` also ``edge_<n>`` and ``point_<n>``).

Numbers are written in the shortest text that reads back as the same double
(``repr`` of a float: 1.0, 1e-05, 1e+16, -0.0). :meth:`Geometry.script`
gives the script as this module writes it; what is handed to an installed
Gmsh (meshing, :meth:`Geometry.save_geo`) passes first through one
compatibility step that rewrites only the statements that Gmsh is found,
by a probe made once per program, not to take.

No user text goes into a script. The checks a script makes stop Gmsh with
"check N", and :meth:`Geometry.explain` turns that number into the check's
message, which may name a feature label or a file. Boundary names are known
to the script by number only (variables n_<k>, physical groups name_<k>), and
:meth:`Geometry.name_groups` gives each mesh file written the user's names
again. Imported files are copied beside the script under generated names.

A Gmsh run is stopped after the time limit of the setting
``gmsh_time_limit`` (seconds in the user settings file, 0 for none, as is one
beyond 23 days; default :data:`GMSH_TIME_LIMIT`, one hour). A geometry that
says how long its shape may take to build (``shape_cpu``, CPU seconds) gives the
gmsh program that much computing time for reading its script, where the shape is
built, before the meshing starts.
"""

import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from numbers import Integral

try:
    import resource
except ImportError:  # no process limits on this system
    resource = None

import numpy as np  # noqa: F401  (the STL and CAD operations work on arrays)

from . import _atomic, _complete, _filekind, _repeatable, _stopping
from .model import Mesh, _off_plane

_BIG = 1e100

_ELEMENTS_2D = ("tri3", "tri6", "quad4", "quad9", "quad_dominant")
_ELEMENTS_3D = ("tet4", "tet10", "hex8", "prism6")

METHODS = ("free", "mapped", "swept")

ALGORITHMS_2D = {"auto": 0, "frontal_delaunay": 6, "delaunay": 5, "meshadapt": 1,
                 "frontal_quads": 8, "packing": 9}
ALGORITHMS_3D = {"auto": 0, "delaunay": 1, "frontal": 4, "hxt": 10}

CAD_EXTENSIONS = (".step", ".stp", ".iges", ".igs", ".brep", ".brp")

UNITS = {"m": 1.0, "mm": 0.001, "cm": 0.01, "in": 0.0254, "ft": 0.3048}

#: Seconds a Gmsh run may take when the settings name no limit of their own.
GMSH_TIME_LIMIT = 3600.0

#: The longest time limit of a Gmsh run, in seconds (23 days); a longer one runs without.
_LONGEST_LIMIT = 2_000_000.0

# The mesher option text that the quadrilateral re-mesh replaces.
_QUAD_OPTION = "Mesh.Algorithm = 8; Mesh.RecombinationAlgorithm = 1;"
_QUAD_RETRY = "Mesh.Algorithm = 6; Mesh.RecombinationAlgorithm = 1;"

_GMSH_SITE = "https://gmsh.info"


def _sorted_keys(table):
    return "[" + ", ".join(repr(k) for k in sorted(table)) + "]"


def _num(x):
    """A size as given: an integer in decimal, anything else as a real."""
    if isinstance(x, Integral) and not isinstance(x, bool):
        return str(int(x))
    return repr(float(x))


# A check of the script stops Gmsh with Error("check N"); N numbers the check's message in
# Python. No user text goes into a script: Gmsh skips the body of a false If by scanning
# the raw text for its words, string literals and comments included, so a label inside a
# message could end the block and run as script.
_CHECK = re.compile(r"\bcheck (\d+)\b")
# A warning of the script has Gmsh print this and the warning's number, and go on.
_WARNING = "QORVANE warning"
_WARNED = re.compile(_WARNING + r" (\d+)\b")
# the words Gmsh puts before an error of the script's Error()
_ERROR_WORD = re.compile(r"^\s*Error\s*:\s*")
# a line of Gmsh's that names a line of its script, and the comment that starts a part
_LINE = re.compile(r"'[^'\n]*', line (\d+): ([^\n]*)")
_PART = re.compile(r"// part (\d+)")


def _group(k):
    """The script's name of the k-th boundary name (its variable is n_<k>)."""
    return f"name_{k}"


_GENERATED = re.compile(r"(?:domain|boundary|(?:face|edge|point)_[0-9]+)\Z")


def is_generated_name(name):
    """Whether the mesh names a set ``name`` itself: "domain", "boundary", face_<n>,
    edge_<n> or point_<n>. A boundary name of the user's never is one: its set would
    merge with the generated one."""
    return isinstance(name, str) and _GENERATED.match(name) is not None


def _entity_numbers(items):
    """True when ``items`` is not empty and holds integers only (entity numbers);
    anything else is read as boxes."""
    return len(items) > 0 and all(isinstance(i, Integral) for i in items)


def _extension(path):
    """The extension of the file name of ``path``, from its last dot, in lower case."""
    name = os.path.basename(path)
    return name[name.rfind("."):].lower() if "." in name else ""


_HEALING = ("OCCFixDegenerated", "OCCFixSmallEdges", "OCCFixSmallFaces", "OCCSewFaces",
            "OCCMakeSolids")


class Shape:
    """A handle to one or more Gmsh entities of the same dimension (a .geo list variable)."""

    def __init__(self, var, dim):
        self.var = var
        self.dim = dim

    def __repr__(self):
        return f"Shape({self.var}, dim={self.dim})"


def find_gmsh():
    """Path of the gmsh program, or None: ``QORVANE_GMSH``, then gmsh / gmsh.exe
    on the PATH, then the scripts folder of this Python environment (where
    ``pip install gmsh`` puts its launcher)."""
    candidates = [os.environ.get("QORVANE_GMSH"), shutil.which("gmsh"), shutil.which("gmsh.exe")]
    import sysconfig

    scripts = sysconfig.get_paths().get("scripts")
    if scripts:
        candidates += [os.path.join(scripts, "gmsh"), os.path.join(scripts, "gmsh.exe")]
    for c in candidates:
        if c and isinstance(c, str) and os.path.isfile(c):
            return c
    return None


def _is_python_script(path):
    try:
        with open(path, "rb") as f:
            head = f.read(128)
    except OSError:
        return False
    return head.startswith(b"#!") and b"python" in head.split(b"\n", 1)[0]


def _time_limit():
    """The time limit of one Gmsh run in seconds, None for none."""
    limit = GMSH_TIME_LIMIT
    try:
        from .gui import settings

        value = settings.load().get("gmsh_time_limit", limit)
        if isinstance(value, (int, float)) and not isinstance(value, bool) and value >= 0:
            limit = float(value)
    except Exception:  # an unreadable settings file leaves the default
        pass
    # the system cannot wait longer than about 24 days at once: a longer limit is none
    return limit if 0 < limit <= _LONGEST_LIMIT else None


def _stop(proc):
    """Kill a child and everything it started, and reap it."""
    try:
        if sys.platform != "win32":
            os.killpg(proc.pid, signal.SIGKILL)
        else:
            proc.kill()
    except OSError:
        pass
    proc.wait()
    for pipe in (proc.stdout, proc.stderr):
        if pipe:
            pipe.close()


GmshStopped = _stopping.GmshStopped

# the stop request and line reader of the Gmsh runs of the current thread
_CONTROL = _stopping.CONTROL


class run_control:
    """``with run_control(stop=None, on_line=None):`` the Gmsh runs that the
    current thread starts inside the block poll ``stop()`` ten times a second and
    are killed, with all they started, once it answers true (:class:`GmshStopped`
    is raised, also before a run that has not started yet), and give every line of
    their standard output to ``on_line(line)`` as it comes. The long steps around
    the runs (quality measure, boundary of a large mesh) stop between blocks of
    cells (``_stopping.check``), and so do the solver library's long calls (a
    structured mesh built, the cells of a large mesh copied out). Runs of other
    threads are not affected; blocks nest (the inner one holds)."""

    def __init__(self, stop=None, on_line=None):
        self.stop, self.on_line = stop, on_line

    def __enter__(self):
        self._outer = getattr(_CONTROL, "value", None)
        _CONTROL.value = self
        return self

    def __exit__(self, *exc):
        _CONTROL.value = self._outer
        return False

    def stopped(self):
        return bool(self.stop is not None and self.stop())


def signal_name(code):
    """"SIGKILL" for the return code -9: the name of the signal that ended a child."""
    try:
        return signal.Signals(-int(code)).name
    except (ValueError, TypeError):
        return "signal %s" % (-int(code) if isinstance(code, int) else code)


# Signals of a fault in the program itself; any other (SIGKILL above all, what the system
# sends when memory runs out) came from outside.
_FAULT_SIGNALS = frozenset(getattr(signal, n) for n in ("SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL")
                           if hasattr(signal, n))


def _crashed(code):
    """True when the return ``code`` of a child is that of a crash (a fault signal)."""
    return isinstance(code, int) and code < 0 and -code in _FAULT_SIGNALS


def killed_text(code):
    """The sentence for a Gmsh run ended by the signal of the negative return ``code``: a
    crash of Gmsh itself for a fault signal, else a kill from outside (what the system
    sends when memory runs out)."""
    if _crashed(code):
        return (f"Gmsh crashed (signal {signal_name(code)}) while meshing, a fault of Gmsh "
                "itself, not a lack of memory. Change the element size a little, or the "
                "element type or the mesh algorithm, then mesh again.")
    return (f"Gmsh ended unexpectedly (signal {signal_name(code)}): the computer may have run "
            "out of memory. Close other programs or make the mesh coarser, then mesh again.")


def _read_lines(pipe, chunks, on_line):
    """Collect the bytes of ``pipe`` in ``chunks``, giving each line to ``on_line``."""
    try:
        for line in iter(pipe.readline, b""):
            chunks.append(line)
            if on_line is not None:
                try:
                    on_line(line.decode("utf-8", errors="replace").rstrip("\r\n"))
                except Exception:  # a reader's fault must not stall the pipe
                    pass
    except (OSError, ValueError):  # the pipe closed under the reader: the run was killed
        pass


def _communicate(proc, timeout, control, on_line=None):
    """``proc.communicate`` that polls the stop request of ``control`` (when given) and
    hands standard output over line by line to ``control.on_line`` and ``on_line``.
    Raises subprocess.TimeoutExpired or :class:`GmshStopped` with the child still alive."""

    hands = [f for f in (getattr(control, "on_line", None), on_line) if f is not None]

    def heard(line):
        for f in hands:
            try:
                f(line)
            except Exception:  # a reader's fault must not stall the pipe
                pass

    out, err = [], []
    readers = [threading.Thread(target=_read_lines, args=(proc.stdout, out,
                                                          heard if hands else None),
                                daemon=True),
               threading.Thread(target=_read_lines, args=(proc.stderr, err, None), daemon=True)]
    for r in readers:
        r.start()
    end = None if timeout is None else time.monotonic() + timeout
    while True:
        try:
            proc.wait(0.1)
            break
        except subprocess.TimeoutExpired:
            if control is not None and control.stopped():
                raise GmshStopped("Meshing was stopped.") from None
            if end is not None and time.monotonic() > end:
                raise
    for r in readers:
        r.join()
    proc.stdout.close()
    proc.stderr.close()
    return b"".join(out), b"".join(err)


#: how the gmsh program says it has read a file (the script: its shape is built by then),
#: and that it starts meshing (a script that meshes as it is read has built its shape then)
_READ_DONE = "Done reading '"
_MESH_START = "Meshing 1D..."


def _group_members(group):
    """The processes of process group ``group`` but its leader (Linux; else none)."""
    found = []
    try:
        names = os.listdir("/proc")
    except OSError:
        return found
    for name in names:
        if not name.isdigit() or int(name) == group:
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
            # after the program's name in parentheses: state, parent, group
            if int(stat[stat.rindex(b")") + 2:].split()[2]) == group:
                found.append(int(name))
        except (OSError, ValueError, IndexError):
            continue
    return found


class _ShapeLimit:
    """The computing time a gmsh program ``proc`` may take until it has read its
    script ``script`` (``seconds``): past it the system ends the program (SIGXCPU);
    once the program says it has read the script (not a file the script merges) or
    starts meshing, its own limit is given back for meshing. A program that gives no
    information line in its first :data:`HEARD_S` seconds (its messages turned down in
    the user's Gmsh options, which leaves warnings and the script's own lines) cannot
    be watched and gets its own limit back then. ``on`` tells whether the limit holds
    now."""

    HEARD_S = 5.0

    def __init__(self, proc, seconds, script):
        self.proc = proc
        self.on = False
        self.seconds = seconds
        self.done = f"{_READ_DONE}{script}'"
        self.spoke = False
        self._lock = threading.Lock()
        self._timer = None
        if resource is None or not hasattr(resource, "prlimit"):
            return
        try:
            self.old = resource.prlimit(proc.pid, resource.RLIMIT_CPU)
            hard = self.old[1]
            soft = int(math.ceil(seconds))
            if hard != resource.RLIM_INFINITY:
                soft = min(soft, hard)
            resource.prlimit(proc.pid, resource.RLIMIT_CPU, (soft, hard))
            self.seconds = soft
            # a program ended so leaves no core behind
            core = resource.prlimit(proc.pid, resource.RLIMIT_CORE)
            resource.prlimit(proc.pid, resource.RLIMIT_CORE, (0, core[1]))
        except (OSError, ValueError):
            return
        # a wrapper of the user's may have started the program before its limit was set
        # (a busy machine runs the child first): its run's process group is limited too
        for pid in _group_members(proc.pid):
            try:
                resource.prlimit(pid, resource.RLIMIT_CPU, (soft, hard))
                resource.prlimit(pid, resource.RLIMIT_CORE, (0, core[1]))
            except (OSError, ValueError):   # it has ended meanwhile
                pass
        self.on = True
        self._timer = threading.Timer(self.HEARD_S, self._silent)
        self._timer.daemon = True
        self._timer.start()

    def _lift(self):
        with self._lock:
            if not self.on:
                return
            self.on = False
            if self.proc.returncode is not None:
                return
            # the program and what it started (a wrapper that runs the program as its
            # child): the run's process group
            for pid in [self.proc.pid] + _group_members(self.proc.pid):
                try:
                    resource.prlimit(pid, resource.RLIMIT_CPU, self.old)
                except (OSError, ValueError):  # it has ended meanwhile
                    pass

    def _silent(self):
        if not self.spoke:
            self._lift()

    def heard(self, line):
        if line.startswith("Info"):
            self.spoke = True
            if self.on and (self.done in line or line.endswith(_MESH_START)):
                self._lift()

    def read_in(self, out):
        """Whether the program's whole standard output ``out`` (bytes) says it had read
        the script or started meshing: a program ended at the limit after that was
        heard too late (a loaded machine keeps the reader from its lines), not stopped
        in its shape."""
        for raw in out.splitlines():
            line = raw.decode("utf-8", errors="replace").rstrip("\r")
            if line.startswith("Info") and (self.done in line or line.endswith(_MESH_START)):
                return True
        return False

    def reached(self, code):
        """Whether the program that ended with return ``code`` ran past the limit (the
        signal's own code, or a shell's that ran the program as its child)."""
        xcpu = getattr(signal, "SIGXCPU", 0)
        return bool(self.on and xcpu and code in (-xcpu, 128 + xcpu))

    def close(self):
        """The program has ended: no more watching for its silence."""
        if self._timer is not None:
            self._timer.cancel()


def _run(cmd, cwd, timeout=None, shape_cpu=None):
    """Run Gmsh (or the driver) in ``cwd``; file names in ``cmd`` are relative to
    it, which avoids passing paths with non-ASCII characters on the command line.
    On Windows no console window opens. Returns a completed-process record with
    ``returncode`` and the cleaned texts ``stdout`` and ``stderr``.

    The child runs in a process group of its own and is killed with all it
    started when the time limit passes (``timeout`` seconds, by default the
    setting ``gmsh_time_limit``), when the wait is interrupted or when the
    thread's :class:`run_control` asks it to stop; a run that hits the limit
    raises RuntimeError, a stopped one :class:`GmshStopped`. Output bytes that
    are not text in the platform encoding are replaced, not fatal. With
    ``shape_cpu`` (the gmsh program itself, meshing a script it reads) the program
    may compute that many seconds until it has read the script: one that runs
    past them raises RuntimeError saying that the shape did not finish, and one ended
    after it had said so (its line read too late) meshes again without that limit.

    The child runs with address-space randomisation off, PATH and PYTHONPATH set and an
    empty home folder of its own (see :mod:`qorvane._repeatable`), so that Gmsh gives the
    same mesh every time, whatever option files the user's own Gmsh saved."""
    if timeout is None:
        timeout = _time_limit()
    control = getattr(_CONTROL, "value", None)
    if control is not None and control.stopped():
        raise GmshStopped("Meshing was stopped.")
    flags = 0x08000000 if sys.platform == "win32" else 0
    env = _repeatable.environment() or dict(os.environ)
    # no option file of the user's (a size factor saved by Gmsh's own window) enters the run
    env["GMSH_HOME"] = _repeatable.gmsh_home()
    started = time.monotonic()
    proc = subprocess.Popen(_repeatable.command(cmd, cwd), cwd=cwd, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, creationflags=flags,
                            start_new_session=sys.platform != "win32")
    script = next((c for c in cmd if str(c).endswith(".geo")), None)
    limit = _ShapeLimit(proc, shape_cpu, script) if shape_cpu and script else None
    try:
        if control is None and limit is None:
            out, err = proc.communicate(timeout=timeout)
        else:
            out, err = _communicate(proc, timeout, control,
                                    limit.heard if limit is not None else None)
    except subprocess.TimeoutExpired:
        _stop(proc)
        raise RuntimeError(
            f"Gmsh did not finish within {timeout:g} s and was stopped: simplify the model or "
            "coarsen the mesh, or raise the setting gmsh_time_limit (seconds, 0 for no limit)"
        ) from None
    except BaseException:
        _stop(proc)
        raise
    finally:
        if limit is not None:
            limit.close()
    if limit is not None and limit.reached(proc.returncode):
        if limit.read_in(out):
            # its shape was built within the limit: the meshing runs again without it
            left = None if not timeout else max(timeout - (time.monotonic() - started), 1.0)
            return _run(cmd, cwd, timeout=left)
        raise RuntimeError(
            f"Gmsh computed for over {limit.seconds:g} s building the part's shape and was "
            "stopped before meshing: one of its features does not finish. Build the design "
            "in the Design workspace, which shows the feature Gmsh stops on, and change that "
            "feature's size or where it meets the part; then mesh again")
    import locale

    encoding = locale.getpreferredencoding(False)

    def text(data):
        s = (data or b"").decode(encoding, errors="replace")
        return _ANSI.sub("", s.replace("\r\n", "\n").replace("\r", "\n"))

    return subprocess.CompletedProcess(cmd, proc.returncode, text(out), text(err))


_ANSI = re.compile(r"\x1b\[[0-9;?]*[ -/]*[@-~]")

# the line in which Gmsh tells the name an imported STEP file gives a part
_LABEL = re.compile(r"Info\s*:\s*- Label '")


#: The most layers a boundary layer may have. On a small 2D part Gmsh 4.8 takes about
#: 1 s for 1000 layers, 3.6 s for 2000, 5.7 s for 3000, 34 s for 4600 and 107 s for
#: 10000 through its Python interface on two cores, and the 4.8.4 program on one core
#: 2.3 s, 5.3 s and 9.4 s for 1000, 2000 and 3000 (the time grows about with the square
#: of the count); a count in the millions runs to the meshing time limit.
MOST_BOUNDARY_LAYERS = 2000


def boundary_layer_count(first, thickness, ratio):
    """The number of layers, heights first, first * ratio, first * ratio ** 2 ..., that
    reach ``thickness`` (a float, perhaps infinite; a ratio below 1 must reach it)."""
    if abs(ratio - 1.0) < 1e-12:
        n = thickness / first
    else:
        n = math.log1p(thickness * (ratio - 1.0) / first) / math.log1p(ratio - 1.0)
    if not math.isfinite(n):
        return math.inf
    # a count a rounding error above a whole number is that number
    return max(1.0, n - 1e-9 * n)


def _positive_layer_value(what, value):
    """``value`` as a finite float greater than zero, else ValueError naming it."""
    try:
        x = float(value)
    except (TypeError, ValueError, OverflowError):
        x = None
    if x is None or not (0 < x < math.inf):
        shown = format(x, "g") if x is not None else repr(value)
        raise ValueError(f"the {what} of a boundary layer must be a number greater than zero, "
                         f"not {shown}")
    return x


# Gmsh's error of a region it could not fill with cells (an element size too coarse for a
# faceted or thin region, most often).
_EMPTY_REGION = re.compile(r"No elements in (?:volume|surface) \d+")
_EMPTY_REGION_TEXT = ("Gmsh made no elements in a region of the part at the element size "
                      "{size:g} (Gmsh: {gmsh}). Give a smaller element size: a few elements "
                      "across the thinnest part of the region.")


# Gmsh's error of a closed face it cannot lay out flat; the repair on import removes the
# degenerate edge at a cone's point (a drill point's tip) or a sphere's pole, and Gmsh then
# fails on that face at any element size, where the file read without the repair meshes
_PERIODIC_FACE = re.compile(r"Impossible to mesh periodic surface \d+")
_PERIODIC_FACE_TEXT = ("Gmsh could not mesh a closed face of {files}, imported with the repair "
                       "of small edges and faces (Gmsh: {gmsh}): the repair can remove the "
                       "edge at the point of a cone (a drill point's tip) or at the pole of a "
                       "sphere that such a face needs, and a smaller element size does not "
                       "help. Import the part with the repair switched off.")


# Gmsh 4.8's Python package ends the process with this line after an error of its own
# while meshing (the mapped mesher's driver): the error, not a crash or a lack of memory
_THROWN_ERROR = re.compile(r"terminate called after throwing an instance of "
                           r"'std::(?:__cxx11::)?(?:basic_)?string")


# Gmsh 4.8 aborts after this line: a structured face or block whose facing edges were
# given different numbers of elements
_UNMATCHED_SIDES = re.compile(r"(?:Surface|Volume) \d+ cannot be meshed using the transfinite "
                              r"algo(?: \([^)]*\))?")
_UNMATCHED_SIDES_TEXT = ("Facing edges of a four-sided face were given different numbers of "
                         "elements along edges, which a mapped mesh cannot join (Gmsh: {gmsh}). "
                         "Give facing edges the same number of elements (one of them is enough: "
                         "the facing side takes it), or mesh freely.")


# Gmsh's error where a face to be filled with quadrilaterals only (a swept profile) has an odd
# number of elements round it
_ODD_QUADS = "1D mesh cannot be divided by 2"
_ODD_QUADS_TEXT = ("The numbers of elements along the edges round a face of the extruded profile "
                   "(its holes included) add up to an odd number, which quadrilaterals cannot "
                   "fill (Gmsh: {gmsh}). Make them add up to an even number: one more or one "
                   "fewer element along one edge is enough.")


# a line of Gmsh's once it has read the script and begun to mesh
_MESHING = re.compile(r"Meshing [123]D")


def _said(output):
    """The lines of Gmsh's ``output`` that its messages and the script's Printf lines
    are read from: all but those that tell the names of imported parts, which hold the
    file's own text (a part named "Error ..." failed every mesh of it)."""
    return [line for line in output.splitlines() if not _LABEL.match(line)]


def _move_files(source, target):
    """Move what the folder ``source`` holds into ``target``, replacing what is
    there under the same names."""
    for name in os.listdir(source):
        dest = os.path.join(target, name)
        if os.path.isdir(dest) and not os.path.islink(dest):
            shutil.rmtree(dest)
        shutil.move(os.path.join(source, name), dest)


def gmsh_api_available():
    """True when the gmsh Python package is installed (needed for mapped meshing)."""
    import importlib.util

    return importlib.util.find_spec("gmsh") is not None


class GmshNotStarted(OSError, RuntimeError):
    """The gmsh program is there but cannot be started (gone since it was found, not
    executable): the operating system's error, and to callers that catch RuntimeError
    for a missing program, that too."""


def _part_mesh(msh):
    """The mesh of a part from the MSH file ``msh`` its run wrote; a 2D part turned out of
    the xy plane (about the x or y axis) is refused naming the part, not the file of the
    run, which the user never made."""
    mesh = Mesh._read(msh)
    off = _off_plane(mesh)
    if off is not None:
        raise ValueError(
            f"The 2D part does not lie in the xy plane (its z runs from {off[0]:.6g} to "
            f"{off[1]:.6g}), and 2D analyses are solved in that plane: build it of shapes "
            f"that lie in a plane of constant z, turned about the z axis only.")
    return mesh


def gmsh_command():
    """Command that starts gmsh.

    The launcher that installing the gmsh Python package creates is a script
    without a file extension, which Windows cannot run directly and whose
    ``#!/usr/bin/env python`` line fails where only python3 exists; such a
    script is always run by the current interpreter, in a separate process."""
    exe = find_gmsh()
    if exe is None:
        return None
    if exe.lower().endswith(".py") or _is_python_script(exe):
        return [sys.executable, exe]
    return [exe]


def _mapworker_command():
    return [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                         "_mapworker.py")]


def _load(name):
    """The package module ``name``, loaded only by the operations that need it."""
    import importlib

    return importlib.import_module("." + name, __package__)


#: How Gmsh begins the message of an exception OpenCASCADE threw.
_OCC_EXCEPTION = "OpenCASCADE exception"
#: OpenCASCADE's words for a fillet or chamfer none of whose edges it can work on.
_NO_SUITABLE_EDGES = "OpenCASCADE exception There are no suitable edges for chamfer or fillet"
_NONE_SUITABLE = ("none of the picked edges can be {} (there the faces meet smoothly, as a line "
                  "meets a tangent arc, or along the seam of a round face); pick other edges")


class Geometry:
    """Build a 2D (dim=2) or 3D (dim=3) geometry and mesh it.

    ``tolerance`` is Gmsh's geometry tolerance; ``select_tolerance`` is the
    half-thickness of the slab that naming a boundary on a coordinate plane
    uses (default: the tolerance). Since Gmsh pads entity bounding boxes
    slightly, it should not be much smaller than about 1e-6 of the model size.

    Every modelling operation appends one entry to ``_lines`` and returns a
    :class:`Shape`; names and mesh controls are records read whenever a script
    is written, so a geometry can be scripted and meshed any number of times.
    The messages of the checks in ``_lines`` are kept in ``_checks`` (check N is
    ``_checks[N - 1]``); the checks of required boundary names follow them. A
    build marks where each feature's lines start (:meth:`part`), so that Gmsh's
    errors on a line name the feature.
    """

    def __init__(self, dim=2, tolerance=1e-6, select_tolerance=None):
        if not (dim == 2 or dim == 3):
            raise ValueError("dim must be 2 or 3")
        self.dim = dim
        self.tol = tolerance
        self.sel_tol = tolerance if select_tolerance is None else select_tolerance
        self._lines = ['SetFactory("OpenCASCADE");', "Geometry.Tolerance = %g;" % tolerance]
        self._n = 0
        self._names = {}
        self._required = {}
        self._faces = {}
        self._layers = []
        self._local = []
        self._divisions = []
        self._conformal = False
        self._assets = {}
        # the names of the CAD files imported with the repair (their messages name them)
        self._healed = []
        # asset name -> the function that opens its file checked (import_cad's opener)
        self._openers = {}
        self._checks = []
        self._warnings = []
        self._parts = []
        self._said = {}
        self._stl = None
        self._swept = False
        # the profiles extruded with element layers (their variables)
        self._profiles = []
        self._n_shapes = 0
        self.notes = []
        self.warnings = []
        # CPU seconds the gmsh program may take to build the shape (None: no limit)
        self.shape_cpu = None

    # ---- builder core ---------------------------------------------------------------

    def _var(self):
        self._n += 1
        return f"s{self._n}"

    @staticmethod
    def _kind(dim):
        try:
            return {1: "Curve", 2: "Surface", 3: "Volume"}[dim]
        except (KeyError, TypeError):
            raise KeyError(f"no entity keyword for dimension {dim!r} (1, 2 or 3)") from None

    def _new(self, dim, statement, after=""):
        self._no_stl()
        v = self._var()
        tag = "news" if dim == 2 else "newv"
        entry = f"t = {tag}; {statement.replace('#', '(t)')}; {v}[] = {{t}};"
        self._lines.append(entry + (" " + after.replace("@", v) if after else ""))
        self._n_shapes += 1
        return Shape(v, dim)

    def _check(self, message):
        """The statement that stops Gmsh with the check number of ``message``; the
        message itself stays in Python (see :meth:`explain`)."""
        self._checks.append(str(message))
        return f'Error("check {len(self._checks)}")'

    def _warn(self, message):
        """The statement that has Gmsh say the warning ``message`` and go on: after the
        run the message (kept in Python, as a check's is) is in ``warnings`` and leads
        ``notes``."""
        self._warnings.append(str(message))
        return f'Printf("{_WARNING} {len(self._warnings)}")'

    def warned(self, said):
        """The messages of the warnings that the lines ``said`` of a run give, once each."""
        picked = dict.fromkeys(int(m.group(1)) for m in map(_WARNED.search, said) if m)
        return [self._warnings[k - 1] for k in picked if 1 <= k <= len(self._warnings)]

    def _boundary_checks(self):
        """(user name, message) of the required boundary names, in the order the
        script tests them; their check numbers follow those of the modelling lines."""
        return [(name, f"boundary '{name}' selects nothing") for name in self._box_order()
                if self._required.get(name, True)]

    def _entity_checks(self):
        """(entities tested only if the number is one of them (None: all), entities the number
        must be one of, entity number, message) of the entities the local sizes and edge
        divisions name, in the order the script tests them; their check numbers follow those
        of the boundary names. A number the part no longer has (it was edited or imported
        anew) refines nothing: Gmsh passed over it without a word. Then, in a swept mesh,
        each divided edge the part has must be one of the extruded profile's."""
        face = "Surface" if self.dim == 3 else "Curve"
        words = {"Surface": "face", "Curve": "edge", "Point": "point"}
        out = []
        for what, records in (("local mesh size", self._local),
                              ("number of elements along edges", self._divisions)):
            for rec in records:
                key = {"faces": face, "edges": "Curve", "points": "Point"}[rec.get("kind", "edges")]
                for tag in rec["tags"]:
                    out.append((None, key + "{:}", tag, f"a {what} names {words[key]} {tag}, which "
                                                  f"the part does not have (its entities are "
                                                  f"numbered anew when it changes): choose the "
                                                  f"entities again"))
        if self._swept and not self._conformal:
            # a swept mesh divides the edges along the extrusion by its layers and copies the
            # profile's edges to the far end: Gmsh passed over a count on any of those
            edges = "Abs(Boundary{ Surface{%s}; })" % ", ".join(f"{v}[]" for v in self._profiles)
            for rec in self._divisions:
                for tag in rec["tags"]:
                    out.append(("Curve{:}", edges, tag,
                                f"a number of elements along edges names edge {tag}, which is "
                                f"not an edge of the extruded profile: in a mesh swept through "
                                f"an extrusion the element layers divide the edges along it and "
                                f"the far end's edges follow the profile's; choose an edge of the "
                                f"profile (or set the element layers)"))
        return out

    def _box_order(self):
        return ([n for n in self._names if self._required.get(n, True)]
                + [n for n in self._names if not self._required.get(n, True)])

    def _group_numbers(self):
        """User boundary name -> its number k in the script (variable n_<k>, physical
        group name_<k>), in the order the names were given."""
        return {name: k for k, name in enumerate(dict.fromkeys([*self._faces, *self._names]), 1)}

    def explain(self, text, script=None):
        """``text`` (Gmsh's output or error) with each "check N" of this geometry's
        script replaced by the check's message, which names the user's labels. With
        ``script``, the text Gmsh ran, a line of Gmsh's "'<file>', line N: <words>"
        names the part of the script that line belongs to (see :meth:`part`) in place
        of the file and line; without it, Gmsh's words alone are taken as said on a line
        of the last part. Words that an operation of the part has put in a sentence
        (:meth:`_say`) are given in it."""
        table = (self._checks + [m for _n, m in self._boundary_checks()]
                 + [m for _w, _k, _t, m in self._entity_checks()])

        def one(match):
            k = int(match.group(1))
            return table[k - 1] if 1 <= k <= len(table) else match.group()

        if script is not None:
            lines = str(script).splitlines()

            def at(match):
                n = int(match.group(1))
                k = next((int(m.group(1)) for m in map(_PART.fullmatch, reversed(lines[:n]))
                          if m), 0)
                label = self._parts[k - 1] if 1 <= k <= len(self._parts) else None
                if label is None:
                    return match.group()
                words = match.group(2).strip()
                return self._said_of(k, words) or f"{label}: {words}"

            text = _LINE.sub(at, str(text))
        else:
            text = self._said_of(len(self._parts), str(text).strip()) or text
        return _CHECK.sub(one, str(text))

    @staticmethod
    def _mass_sum(var, dim, total):
        """Script lines that put into the variable ``total`` the volume (``dim`` 3) or area
        of the entities in the list ``var[]`` as the script has made them so far."""
        kind = "Volume" if dim == 3 else "Surface"
        return (f"{total} = 0;\nFor {total}i In {{0:#{var}[]-1}}\n"
                f"  {total} += Mass {kind}{{{var}[{total}i]}};\nEndFor")

    def part(self, label):
        """The script lines appended from now on make ``label`` (a feature as the user
        names it; None for no one's), up to the next call. The script gets a comment
        with the part's number only; :meth:`explain` gives the label where Gmsh fails
        on one of its lines."""
        self._parts.append(None if label is None else str(label))
        self._lines.append(f"// part {len(self._parts)}")

    def _say(self, words, message):
        """Have :meth:`explain` give ``message`` where Gmsh fails with ``words`` on a line
        of the present part."""
        self._said[(len(self._parts), words)] = str(message)

    def _said_of(self, k, words):
        """The message that part ``k`` gives for Gmsh's ``words``, or None: the one said
        for these words, else for "OpenCASCADE exception" where the words are one of
        OpenCASCADE's exceptions (their names and texts are its own, of many kinds)."""
        got = self._said.get((k, words))
        if got is None and words.startswith(_OCC_EXCEPTION):
            got = self._said.get((k, _OCC_EXCEPTION))
        return got

    def name_groups(self, msh):
        """Give the physical groups of the MSH 2.2 file ``msh`` that the script named
        name_<k> the user's boundary names again (the file is replaced in one step)."""
        back = {_group(k): name for name, k in self._group_numbers().items()}
        if back:
            _rename_groups(msh, back)

    def _need(self, dim, what):
        if self.dim != dim:
            raise ValueError(f"{what} is a {dim}D primitive but this is a {self.dim}D geometry")

    def _no_stl(self):
        if self._stl is not None:
            raise ValueError("an STL surface cannot be combined with other shapes; use STEP for that")

    @staticmethod
    def _f(*values):
        return ", ".join(repr(float(v)) for v in values)

    # ---- plane and solid primitives ------------------------------------------------

    def rectangle(self, x, y, dx, dy, corner_radius=0.0):
        """Rectangle with lower-left corner (x, y)."""
        self._need(2, "rectangle")
        nums = [x, y, 0, dx, dy]
        if corner_radius > 0:
            nums.append(float(corner_radius))
        return self._new(2, "Rectangle# = {" + self._f(*nums) + "}")

    def disk(self, xc, yc, r, ry=None):
        """Circle (or ellipse with semi-axes r along x and ry along y)."""
        self._need(2, "disk")
        if ry is not None and float(ry) > float(r):
            # Gmsh wants the larger semi-axis first: build the ellipse along x, turn it
            turn = (f"Rotate {{{{0.0, 0.0, 1.0}}, {{{self._f(xc, yc, 0)}}}, {math.pi / 2!r}}} "
                    "{ Surface{@[]}; }")
            return self._new(2, "Disk# = {" + self._f(xc, yc, 0, ry, r) + "}", after=turn)
        return self._new(2, "Disk# = {" + self._f(xc, yc, 0, r, r if ry is None else ry) + "}")

    def polygon(self, points):
        """Closed polygon through (x, y) points, in order (in z = 0, also inside a 3D geometry
        as a profile for extrude and revolve)."""
        self._no_stl()
        if len(points) < 3:
            raise ValueError("a polygon needs at least 3 points")
        v = self._var()
        p, c = v + "p", v + "c"
        groups = [f"{p}[] = {{}}; {c}[] = {{}};"]
        for point in points:
            x, y = point
            groups.append(f"k = newp; Point(k) = {{{self._f(x, y, 0)}}}; {p}[] += k;")
        n = len(points)
        for i in range(n):
            groups.append(f"k = newc; Line(k) = {{{p}[{i}], {p}[{(i + 1) % n}]}}; {c}[] += k;")
        groups.append(f"k = newcl; Curve Loop(k) = {{{c}[]}}; t = news; Plane Surface(t) = {{k}}; "
                      f"{v}[] = {{t}};")
        self._lines.append(" ".join(groups))
        self._n_shapes += 1
        return Shape(v, 2)

    def box(self, x, y, z, dx, dy, dz):
        self._need(3, "box")
        return self._new(3, "Box# = {" + self._f(x, y, z, dx, dy, dz) + "}")

    def cylinder(self, base, axis, r):
        """Cylinder from `base` along the vector `axis` (its length is the height)."""
        self._need(3, "cylinder")
        return self._new(3, "Cylinder# = {" + self._f(*base, *axis, r) + "}")

    def cone(self, base, axis, r1, r2):
        """Cone or truncated cone from `base` along `axis`: radius r1 at the base, r2 at the top."""
        self._need(3, "cone")
        return self._new(3, "Cone# = {" + self._f(*base, *axis, r1, r2) + "}")

    def sphere(self, centre, r):
        self._need(3, "sphere")
        return self._new(3, "Sphere# = {" + self._f(*centre, r) + "}")

    def torus(self, centre, r1, r2):
        """Torus about the z axis: r1 ring radius, r2 tube radius."""
        self._need(3, "torus")
        return self._new(3, "Torus# = {" + self._f(*centre, r1, r2) + "}")

    # ---- extrusions, revolutions, sweeps and lofts -----------------------------------

    def extrude(self, profile, vector, layers=None):
        """Extrude planar surfaces (built in a 3D geometry with the 2D primitives, which lie in
        z = 0) along `vector`. layers=n makes the extrusion a swept mesh of n element layers
        (hexahedra from a quadrilateral profile, prisms from a triangular one); use it with
        method='swept' and do not apply boolean operations to the result."""
        self._need(3, "extrude")
        if profile.dim != 2:
            raise ValueError("extrude needs a surface")
        v, p = self._var(), profile.var
        layer_text = ""
        if layers is not None:
            n = int(layers)
            if n < 1:
                raise ValueError("layers must be at least 1")
            layer_text = f" Layers{{{n}}}; Recombine;"
        self._lines.append(f"{v}[] = {{}}; For i In {{0:#{p}[]-1}} ex[] = Extrude {{{self._f(*vector)}}} "
                           f"{{ Surface{{{p}[i]}};{layer_text} }}; {v}[] += ex[1]; EndFor")
        if layer_text:
            self._swept = True
            self._profiles.append(p)
        return Shape(v, 3)

    def revolve(self, profile, point, axis, angle):
        """Revolve planar surfaces about the axis through `point` (angle in radians)."""
        self._need(3, "revolve")
        if profile.dim != 2:
            raise ValueError("revolve needs a surface")
        v, p = self._var(), profile.var
        turn = float(angle)
        entry = (f"{v}[] = {{}}; For i In {{0:#{p}[]-1}} ex[] = Extrude {{{{{self._f(*axis)}}}, "
                 f"{{{self._f(*point)}}}, {self._f(turn)}}} {{ Surface{{{p}[i]}}; }}; "
                 f"{v}[] += ex[1]; EndFor")
        self._lines.append(entry)
        if abs(abs(turn) - 2 * math.pi) < 1e-12:
            # a full turn leaves the profile inside the solid it swept out
            self._lines.append(f"Recursive Delete {{ Surface{{{p}[]}}; }}")
        return Shape(v, 3)

    def sweep(self, profile, wire):
        """Sweep planar surfaces along a wire (the script variable holding its tag, see
        sketch.wire). The profile should sit at the start of the path, across it."""
        self._need(3, "sweep")
        if profile.dim != 2:
            raise ValueError("sweep needs a surface")
        v, p = self._var(), profile.var
        self._lines.append(v + "[] = {}; For i In {0:#" + p + "[]-1} ex[] = Extrude { Surface{" + p
                           + "[i]}; } Using Wire {" + wire + "}; " + v + "[] += ex[]; EndFor")
        return Shape(v, 3)

    def loft(self, wires, ruled=False, what="loft"):
        """A solid through closed wires in order (the sections of a loft); ``what`` names
        it in the sentence for OpenCASCADE's failure."""
        self._need(3, "loft")
        if len(wires) < 2:
            raise ValueError("a loft needs at least two sections")
        v = self._var()
        head = "Ruled ThruSections" if ruled else "ThruSections"
        self._lines.append("t = newv; " + head + "(t) = {" + ", ".join(wires) + "}; " + v + "[] = {t};")
        self._n_shapes += 1
        # OpenCASCADE's words tell neither the feature nor what to change; it joins the
        # sections side to side, and fails (or twists) where their numbers of sides differ
        self._say("Could not create ThruSection",
                  f"{what}: OpenCASCADE could not make a solid through the sections; give "
                  "every section the same number of sides (a circle goes with any)")
        return Shape(v, 3)

    # ---- shells and planar profiles ----------------------------------------------------

    #: the ways a shell is tried (see :meth:`shell`): whether the solid's faces that
    #: continue each other in one plane are merged first, and the relative change of
    #: the offset (a ten-millionth: far below the geometry's tolerance)
    SHELL_TRIES = ((False, 0.0), (False, 1e-7), (True, 0.0), (True, 1e-7), (False, -1e-7),
                   (True, -1e-7))

    def shell(self, s, faces, thickness, outward=False, what="shell", attempt=0):
        """Hollow out a solid, leaving walls of the given thickness; the faces inside the
        boxes (xmin, ymin, zmin, xmax, ymax, zmax) are removed (left open).

        ``faces`` may also be face entity numbers. The walls grow inwards, or outwards
        from the faces with ``outward``; ``what`` names the feature in the messages of the
        checks that stop Gmsh when the body is not one solid or a box finds no face (see
        :meth:`explain`). With no face to open the shell is closed, a wall round a void;
        walls that grow outwards need an open face.

        OpenCASCADE's offset of the faces fails on some solids at some thicknesses
        (a plate with a boss at walls of 0.8 to 1 mm but not at 0.5 or 1.1 mm), and
        wherever two faces that meet lie in one plane (a boss's side over a pocket's
        wall). ``attempt`` picks one of :data:`SHELL_TRIES`: the solid united with a
        copy of itself first, which merges such faces (the open faces are then
        found by boxes, and numbers are refused), and the offset changed by a
        ten-millionth. :attr:`shell_failed` holds the messages of such failures (no
        solid, or faces of none of its area), which a caller that runs the script as
        it goes may answer with the next attempt."""
        self._need(3, "shell")
        if not (thickness > 0):
            raise ValueError("the wall thickness must be greater than zero")
        items = list(faces)
        if outward and not items:
            # with no face to open, OpenCASCADE grows the solid and turns it inside out
            raise ValueError(f"{what}: walls that grow outwards need a face to leave open; "
                             "pick one, or let the walls grow inwards")
        unify, change = self.SHELL_TRIES[int(attempt)]
        v, body = self._var(), s.var
        numbers = _entity_numbers(items)
        if not numbers and any(len(box) != 6 for box in items):
            raise ValueError(f"{what}: each face is given by a box of six numbers")
        if numbers and unify:
            raise ValueError(f"{what}: a solid merged before its shell takes its open faces "
                             "by boxes")
        single = self._check(f"{what}: the body must be a single solid")
        lines = [f"If (#{body}[] != 1) {single}; EndIf", f"{v}f[] = {{}};"]
        if unify:
            # a union with its own copy merges the faces that continue each other
            lines += [f"{v}d[] = Translate {{0, 0, 0}} {{ Duplicata {{ Volume{{{body}[0]}}; }} }};",
                      f"{v}u[] = BooleanUnion{{ Volume{{{body}[0]}}; Delete; }}"
                      f"{{ Volume{{{v}d[]}}; Delete; }};",
                      f"If (#{v}u[] != 1) {single}; EndIf",
                      f"{body}[] = {{{v}u[0]}};"]
        if numbers:
            lines.append(f"{v}f[] = {{{', '.join(str(int(i)) for i in items)}}};")
        else:
            for n, box in enumerate(items, 1):
                found = self._check(f"{what}: face {n} was not found where it was picked; "
                                    f"edit the {what} and pick the faces again")
                lines += [f"{v}q[] = Surface In BoundingBox{{{self._f(*box)}}};",
                          f"If (#{v}q[] == 0) {found}; EndIf",
                          f"{v}f[] += {v}q[];"]
        offset = (float(thickness) if outward else -float(thickness)) * (1.0 + change)
        wall = f"walls of {float(thickness) * 1000:.6g} mm"
        # Walls OpenCASCADE cannot make came out as made: nothing, or a solid of no volume,
        # where inner walls meet; faces of no area where faces of the shell come closer
        # than its offset tolerance, 1 mm (a hollow of a third of its volume, or none at
        # all, in a box 20 mm deep shelled 19.9 mm). The checks stop Gmsh there.
        if outward:
            meets = (f"{what}: {wall} cannot be grown outwards from this part; make them "
                     "thinner, or let them grow inwards")
            failed = meets
        else:
            across = ("meet inside the part (it must be more than twice as thick everywhere)"
                      if not items else "meet or reach through the part (it must be thicker "
                      "everywhere)")
            meets = (f"{what}: {wall} cannot be made: they would {across} or round an edge "
                     "of a smaller radius; make them thinner")
            # OpenCASCADE made no solid (on a closed shell, where the walls fit across
            # the part's box): its offset failed, which says nothing of the part's
            # thickness (the same part may build thinner or thicker)
            failed = (f"{what}: OpenCASCADE could not offset the part's faces by "
                      f"{float(thickness) * 1000:.6g} mm to make {wall} (its offset fails on "
                      "some parts at some thicknesses, and where faces that meet lie in one "
                      "plane); try another thickness, or make them thinner where the part is "
                      "thin or an edge is rounded by less")
        fail = self._check(failed)
        meet = self._check(meets)
        # OpenCASCADE may also throw where the offset faces cannot be joined
        for words in ("Could not build thick solid", "Could not add thick solid",
                      _OCC_EXCEPTION):
            self._say(words, failed)
        merging = (f"{what}: {wall} bring faces of the shell closer than 1 mm, which "
                   "OpenCASCADE merges, so the shell would come out wrong; make the "
                   "walls thinner, or the part thicker there")
        merged = self._check(merging)
        self.shell_failed = (failed, merging)
        # {v}o: a solid was made that the next statements may work on, so that no
        # statement fails on a missing one after a check
        inside = "" if outward else f" || {v}t >= {v}m"
        if not items:
            # closed walls twice as thick as the part's box is across meet: not tried
            # (open faces may leave room for walls thicker than the part: a frame
            # open above and below)
            lines += [f"{v}b[] = BoundingBox Volume{{{body}[0]}};",
                      f"{v}e = Min({v}b[3] - {v}b[0], Min({v}b[4] - {v}b[1], {v}b[5] - {v}b[2]));",
                      f"If ({v}e <= {2 * float(thickness)!r}) {meet}; EndIf"]
        lines += [f"{v}c[] = Volume{{:}}; {v}m = Mass Volume{{{body}[0]}};",
                  f"t = newv; ThickSolid(t) = {{{body}[0], {self._f(offset)}, {v}f[]}};",
                  f"{v}k[] = Volume{{:}}; {v}o = #{v}k[] > #{v}c[]; If (!{v}o) {fail}; EndIf",
                  f"{v}t = 0; If ({v}o) {v}t = Mass Volume{{t}}; EndIf",
                  f"If ({v}o && ({v}t <= 0{inside})) {meet}; {v}o = 0; EndIf",
                  f"{v}s[] = {{}}; If ({v}o) {v}s[] = Abs(Boundary{{ Volume{{t}}; }}); EndIf",
                  f"{v}a = 0; {v}z = 1e300;",
                  f"For {v}i In {{0:#{v}s[]-1}}",
                  f"  {v}w = Mass Surface{{{v}s[{v}i]}}; {v}a += {v}w; {v}z = Min({v}z, {v}w);",
                  "EndFor",
                  f"If ({v}o && {v}z <= 1e-9 * {v}a) {merged}; {v}o = 0; EndIf",
                  f"{v}[] = {{}};"]
        if items and outward:
            # OpenCASCADE's solid grown outwards holds its faces turned the wrong way round:
            # its volume reads right, but every cut of it after came out inside out (a
            # negative volume). A solid made again from its faces is turned the right way.
            lines.append(f"If ({v}o) Recursive Delete {{ Volume{{{body}[0]}}; }} "
                         f"{v}l = newsl; Surface Loop({v}l) = {{{v}s[]}}; {v}n = newv; "
                         f"Volume({v}n) = {{{v}l}}; Delete {{ Volume{{t}}; }} {v}[] = {{{v}n}}; "
                         "EndIf")
        elif items:
            lines.append(f"If ({v}o) Recursive Delete {{ Volume{{{body}[0]}}; }} {v}[] = {{t}}; "
                         "EndIf")
        else:
            # with no face to open, OpenCASCADE makes the shrunk solid alone: the closed
            # shell is the solid less the shrunk one, a wall round a void
            wrong = self._check(f"{what}: the shell of {wall} came out with a volume other "
                                "than the part's less its hollow; make the walls thinner")
            lines += [f"If ({v}o) {v}[] = BooleanDifference{{ Volume{{{body}[0]}}; Delete; }}"
                      "{ Volume{t}; Delete; }; EndIf",
                      self._mass_sum(v, 3, f"{v}r"),
                      f"If ({v}o && Fabs({v}r - ({v}m - {v}t)) > 1e-6 * {v}m) {wrong}; EndIf"]
        self._lines.append("\n".join(lines))
        return Shape(v, 3)

    def profile_rectangle(self, x, y, dx, dy):
        """Planar rectangle in z = 0 inside a 3D geometry (for extrude and revolve)."""
        return self._new(2, "Rectangle# = {" + self._f(x, y, 0, dx, dy) + "}")

    def profile_disk(self, xc, yc, r):
        """Planar disk in z = 0 inside a 3D geometry (for extrude and revolve)."""
        return self._new(2, "Disk# = {" + self._f(xc, yc, 0, r, r) + "}")

    # ---- CAD and STL import ------------------------------------------------------------

    def import_cad(self, path, units="auto", heal=True, scale=1.0, opener=None):
        """Import a STEP (.step, .stp), IGES (.iges, .igs) or BREP (.brep) file with the
        OpenCASCADE kernel built into Gmsh; returns its solids (3D geometry) or faces
        (2D geometry, which must lie in the plane z = 0), which can be combined with other
        shapes by cut, fuse and intersect.

        STEP and IGES files store their length unit and are converted to metres; BREP
        files carry no unit and take it from ``units`` (m, mm, cm, in or ft; auto means
        metres). ``scale`` is an extra factor applied after the unit conversion (1 =
        none). ``heal`` repairs small edges and faces, sews faces and makes solids on
        import; in 3D, a file that sewing leaves without a solid (the separate bodies of
        an assembly, whose faces it joins into one shell) is read again repaired but
        unsewn. The file is copied beside the script whenever the script is written;
        ``opener`` (path -> binary file object), when given, opens it for every copy, so
        that a caller checks the file where it is read (a project's part). A 3D import
        with the repair is refused when the repair drops a face of the file that closes a
        shell alone (a spherical cavity), as the project's import refuses it: the file is
        probed once by :func:`cad_info` here, not at every mesh."""
        return self._import_cad(path, units, heal, scale, opener, probe=True)

    def _import_cad(self, path, units, heal, scale, opener, probe):
        """:meth:`import_cad`; ``probe`` false leaves out the probe of the faces the repair
        drops (the probe's own import, and a project's part, measured at its import)."""
        self._no_stl()
        path = os.path.abspath(path)
        ext = _extension(path)
        if ext not in CAD_EXTENSIONS:
            raise ValueError(f"unsupported CAD file type '{ext}' (use {', '.join(CAD_EXTENSIONS)}; "
                             "STL: import_stl)")
        if not os.path.lexists(path):
            raise FileNotFoundError(path)
        with (opener or _open_any)(path) as f:
            head = f.read(_filekind.HEAD)
        if os.path.getsize(path) == 0:
            raise ValueError(f"{os.path.basename(path)} is empty: it holds no shapes")
        packed = _filekind.refusal(os.path.basename(path), head, "a CAD file")
        if packed:
            raise ValueError(packed)
        brep = ext not in (".step", ".stp", ".iges", ".igs")
        if units != "auto":
            if not brep:
                raise ValueError("STEP and IGES files carry their own unit (use scale= to resize)")
            if units not in UNITS:
                raise ValueError("units must be 'auto' or one of " + _sorted_keys(UNITS))
        if not (scale > 0):
            raise ValueError("scale must be positive")
        if probe and heal and self.dim == 3 and gmsh_command() is not None:
            try:
                lost = cad_info(path, units=units, heal=True, scale=scale,
                                opener=opener).get("lost_faces")
            except (RuntimeError, ValueError, OSError):
                # a file Gmsh cannot read: the mesh says so in its words, as before
                lost = None
            if lost:
                raise ValueError(LOST_FACES_TEXT.format(file=os.path.basename(path)))
        factor = float(scale) * (UNITS[units] if brep and units != "auto" else 1.0)
        key = f"part_{len(self._assets) + 1}{ext}"
        self._assets[key] = ("copy", path)
        if heal:
            self._healed.append(os.path.basename(path))
        if opener is not None:
            self._openers[key] = opener
        v, kind = self._var(), self._kind(self.dim)
        flag = "1" if heal else "0"
        unit = 'Geometry.OCCTargetUnit = "%s";' % ("" if brep else "M")
        lines = [unit]
        lines += [f"Geometry.{option} = {flag};" for option in _HEALING]
        lines += [f'{v}[] = ShapeFromFile("{key}");']
        if heal and self.dim == 3:
            # Sewing joins the faces of separate solids (the bodies of an assembly) into
            # one shell that makes no solid: when the healed file brings no solid, the
            # faces it brought are dropped and it is read again, repaired but not sewn.
            # Each import stays the unit line, option lines and import line in a row
            # that the program adaptations rewrite.
            lines.insert(0, f"{v}_v[] = Volume{{:}}; {v}_s[] = Surface{{:}};")
            lines += [f"{v}_w[] = Volume{{:}};",
                      f"If (#{v}_w[] == #{v}_v[])",
                      f"{v}_n[] = Surface{{:}}; {v}_n[] -= {v}_s[];",
                      f"Recursive Delete {{ Surface{{{v}_n[]}}; }}",
                      unit,
                      "Geometry.OCCSewFaces = 0;",
                      f'{v}[] = ShapeFromFile("{key}");',
                      "Geometry.OCCSewFaces = 1;",
                      "EndIf"]
        lines.append('Geometry.OCCTargetUnit = "";')
        if factor != 1.0:
            lines.append(f"Dilate {{{{0, 0, 0}}, {{{self._f(factor, factor, factor)}}}}} "
                         f"{{ {kind}{{{v}[]}}; }}")
        empty = self._check(f"{os.path.basename(path)} contains no {kind.lower()}s")
        lines.append(f"If (#{v}[] == 0) {empty}; EndIf")
        self._lines.append("\n".join(lines))
        self._n_shapes += 1
        return Shape(v, self.dim)

    def import_stl(self, path, scale=1.0, angle=40.0, remesh=True, opener=None):
        """Use a closed STL surface as the boundary of a 3D region.

        ``scale`` multiplies the coordinates (STL has no units: 1e-3 for a file in
        millimetres). Faces are found by splitting the surface where neighbouring
        triangles meet at more than ``angle`` degrees. ``remesh`` true rebuilds smooth
        patches and remeshes them at the requested element size; false keeps the STL
        triangles as the surface mesh. An STL region cannot be combined with other
        shapes. ``opener`` as for :meth:`import_cad`."""
        self._need(3, "STL import")
        if self._n_shapes != 0:
            raise ValueError("an STL surface cannot be combined with other shapes; use STEP for that")
        stl = _load("stl")
        triangles = stl.read_stl(path, opener) * float(scale)
        info = stl.check(triangles)
        if not info["watertight"]:
            raise ValueError(f"{os.path.basename(path)} is not a closed surface "
                             f"({int(info['open_edges'])} open edges, "
                             f"{int(info['nonmanifold_edges'])} non-manifold edges); "
                             "repair it in a CAD or mesh tool first")
        angle, remesh = float(angle), bool(remesh)
        self._assets["surface.stl"] = ("stl", triangles)
        self._stl = {"angle": angle, "remesh": remesh, "info": info}
        # the built-in kernel classifies and closes a merged surface: no factory line
        self._lines = ["Geometry.Tolerance = %g;" % self.tol]
        self._lines.append("\n".join([
            'Merge "surface.stl";',
            f"ClassifySurfaces{{{angle!r} * Pi / 180, 1, {int(remesh)}, Pi}};",
            "CreateGeometry;" if remesh else "CreateTopology;",
            "sl = newsl; Surface Loop(sl) = Surface{:}; t = newv; Volume(t) = {sl}; stl[] = {t};"]))
        self._n_shapes += 1
        return Shape("stl", 3)

    # ---- boolean operations and transforms ---------------------------------------------

    def _boolean(self, op, a, b, keep_tool=False):
        """``op`` of object ``a`` and tool ``b``, or of several tools at once in one
        statement when ``b`` is a list of shapes."""
        self._no_stl()
        tools = list(b) if isinstance(b, (list, tuple)) else [b]
        if any(t.dim != a.dim for t in tools):
            raise ValueError("boolean operands must have the same dimension")
        kind = self._kind(a.dim)
        v = self._var()
        tool = "" if keep_tool else " Delete;"
        names = " ".join(f"{kind}{{{t.var}[]}};" for t in tools)
        self._lines.append(f"{v}[] = {op}{{ {kind}{{{a.var}[]}}; Delete; }}"
                           f"{{ {names}{tool} }};")
        return Shape(v, a.dim)

    def cut(self, a, b):
        """a minus b."""
        return self._boolean("BooleanDifference", a, b)

    def fuse(self, a, b):
        """Union of a and b."""
        return self._boolean("BooleanUnion", a, b)

    def intersect(self, a, b):
        return self._boolean("BooleanIntersection", a, b)

    def _transform(self, s, kind, make, copy):
        """``make()`` gives the operation text; with ``copy`` it is built after the new
        variable is taken."""
        if copy:
            v = self._var()
            self._lines.append(f"{v}[] = {make()} {{ Duplicata {{ {kind}{{{s.var}[]}}; }} }};")
            return Shape(v, s.dim)
        self._lines.append(f"{make()} {{ {kind}{{{s.var}[]}}; }}")
        return s

    def translate(self, s, vector, copy=False):
        """Move the shape by ``vector``, or with ``copy`` a moved copy of it."""
        self._no_stl()
        kind = self._kind(s.dim)
        return self._transform(s, kind, lambda: "Translate {" + self._f(*vector) + "}", copy)

    def rotate(self, s, point, axis, angle, copy=False):
        """Turn the shape by ``angle`` radians about the axis through ``point`` along
        ``axis``, or with ``copy`` a turned copy of it."""
        self._no_stl()
        kind = self._kind(s.dim)
        text = f"Rotate {{{{{self._f(*axis)}}}, {{{self._f(*point)}}}, {self._f(angle)}}}"
        return self._transform(s, kind, lambda: text, copy)

    def scale(self, s, centre, factors):
        """Scale the shape about ``centre`` by one factor per axis (three equal factors
        for a uniform scaling)."""
        self._no_stl()
        kind = self._kind(s.dim)
        text = f"Dilate {{{{{self._f(*centre)}}}, {{{self._f(*factors)}}}}}"
        return self._transform(s, kind, lambda: text, False)

    def mirror(self, s, plane, copy=False):
        """Mirror in the plane a x + b y + c z + d = 0 (plane = (a, b, c, d))."""
        self._no_stl()
        kind = self._kind(s.dim)
        text = "Symmetry {" + self._f(*plane) + "}"
        return self._transform(s, kind, lambda: text, copy)

    # ---- edge selection, fillets and chamfers ------------------------------------------

    def _edges_in_boxes(self, v, boxes, what):
        """Script lines that gather the chosen curves into the list ``v`` + "e": curve
        entity numbers as given, or every curve inside each box, with a check that
        stops Gmsh when a box finds none; its message names ``what``."""
        items = list(boxes)
        if _entity_numbers(items):
            return f"{v}e[] = {{{', '.join(str(int(i)) for i in items)}}};"
        if any(len(box) != 6 for box in items):
            raise ValueError(f"{what}: each edge is given by a box of six numbers")
        lines = [f"{v}e[] = {{}};"]
        for n, box in enumerate(items, 1):
            found = self._check(f"{what}: edge {n} was not found where it was picked; "
                                f"edit the {what} and pick the edges again")
            lines += [f"{v}q[] = Curve In BoundingBox{{{self._f(*box)}}};",
                      f"If (#{v}q[] == 0) {found}; EndIf",
                      f"{v}e[] += {v}q[];"]
        return "\n".join(lines)

    def fillet(self, s, edges, radius, what="fillet"):
        """Round the edges of a solid.

        ``edges`` are boxes (xmin, ymin, zmin, xmax, ymax, zmax), each selecting the
        curves that lie entirely inside it, or curve entity numbers (the edge_N sets of
        a mesh made with separate faces and entity sets). One radius serves every edge."""
        self._need(3, "fillet")
        if not (radius > 0):
            raise ValueError("the fillet radius must be greater than zero")
        v = self._var()
        selection = self._edges_in_boxes(v, edges, what)
        self._lines.append(selection)
        self._lines.append(f"{v}[] = Fillet{{{s.var}[]}}{{{v}e[]}}{{{self._f(radius)}}};")
        why = (f"{what}: the edges cannot be rounded with a radius of {radius * 1000:.6g} mm "
               "(the round would run past the faces next to them); make the radius smaller or "
               "pick other edges")
        self._say_edge_words("fillet", why, f"{what}: {_NONE_SUITABLE.format('rounded')}")
        return Shape(v, 3)

    def chamfer(self, s, edges, distance, what="chamfer"):
        """Bevel the edges of a solid by ``distance`` on both faces of each edge; ``edges``
        as for :meth:`fillet`. Gmsh finds a face of the solid next to each edge."""
        self._need(3, "chamfer")
        if not (distance > 0):
            raise ValueError("the chamfer distance must be greater than zero")
        v, body = self._var(), s.var
        d = self._f(distance)
        lines = [self._edges_in_boxes(v, edges, what),
                 f"{v}b[] = Boundary{{ Volume{{{body}[]}}; }}; {v}f[] = {{}};",
                 f"For {v}i In {{0:#{v}e[]-1}}",
                 f"  {v}fd = 0;",
                 f"  For {v}j In {{0:#{v}b[]-1}}",
                 f"    If ({v}fd == 0)",
                 f"      {v}cb[] = Boundary{{ Surface{{Abs({v}b[{v}j])}}; }};",
                 f"      For {v}k In {{0:#{v}cb[]-1}}",
                 f"        If (Abs({v}cb[{v}k]) == Abs({v}e[{v}i])) {v}fd = Abs({v}b[{v}j]); EndIf",
                 "      EndFor",
                 "    EndIf",
                 "  EndFor",
                 f"  {v}f[] += {v}fd;",
                 "EndFor",
                 f"{v}[] = Chamfer{{{body}[]}}{{{v}e[]}}{{{v}f[]}}{{{d}}};"]
        self._lines.append("\n".join(lines))
        why = (f"{what}: the edges cannot be bevelled by {distance * 1000:.6g} mm (the bevel "
               "would run past the faces next to them); make the distance smaller or pick other "
               "edges")
        self._say_edge_words("chamfer", why, f"{what}: {_NONE_SUITABLE.format('bevelled')}")
        return Shape(v, 3)

    def _say_edge_words(self, op, why, none_suitable):
        """OpenCASCADE's words where the ``op`` ("fillet" or "chamfer") just written fails
        read as ``why``, its "no suitable edges" as ``none_suitable``: its own words tell
        neither the feature nor what to change."""
        for words in (f"Could not compute {op}", f"Could not {op} shapes", _OCC_EXCEPTION):
            self._say(words, why)
        self._say(_NO_SUITABLE_EDGES, none_suitable)

    # ---- boundary names and local mesh controls ------------------------------------

    def conformal(self):
        """Make all touching shapes share their interfaces, so that an assembly of
        touching parts becomes several regions of one mesh, bonded together."""
        self._conformal = True

    @staticmethod
    def _check_name(name):
        # names become .geo identifiers and group names: Gmsh's parser reads ASCII only
        rest = name.replace("_", "") if isinstance(name, str) else ""
        if not (rest and rest.isascii() and rest.isalnum()):
            raise ValueError("boundary names may contain letters, digits and underscores only")
        if is_generated_name(name):
            raise ValueError(f"'{name}' is the name of a set the mesh makes itself (domain, "
                             "boundary, face_<n>, edge_<n>, point_<n>): choose another "
                             "boundary name")

    def name_boundary(self, name, box=None, x=None, y=None, z=None, required=True, add=False):
        """Name the boundary curves (2D) or surfaces (3D) that lie entirely inside a box,
        or on a coordinate plane such as x = 0. Boundary parts that no name covers end
        in one set "boundary", or one set per face with separate faces. With
        ``required`` false an empty selection is skipped when the script runs instead
        of stopping it; with ``add`` true the box is added to an existing name, so that
        one boundary is made of several planes or boxes."""
        self._check_name(name)
        if box is None:
            lo, hi = [-_BIG] * 3, [_BIG] * 3
            given = False
            for axis, value in enumerate((x, y, z)):
                if value is not None:
                    lo[axis] = value - self.sel_tol
                    hi[axis] = value + self.sel_tol
                    given = True
            if not given:
                raise ValueError("give a box or one of x, y, z")
            box = lo + hi
        if len(box) != 6:
            raise ValueError("box is (xmin, ymin, zmin, xmax, ymax, zmax)")
        text = self._f(*box)
        if add and name in self._names:
            self._names[name].append(text)
        else:
            self._names[name] = [text]
            self._required[name] = required

    @staticmethod
    def _tags(values, message):
        tags = sorted({abs(int(v)) for v in values})
        if not tags:
            raise ValueError(message)
        return tags

    def name_faces(self, name, faces):
        """Name boundary faces (3D) or edges (2D) by their Gmsh entity numbers, the
        numbers shown in the face_N sets of a mesh made with separate faces."""
        self._check_name(name)
        self._faces[name] = self._tags(faces, "give at least one face number")

    def local_size(self, kind, tags, size, distance=0.0):
        """Element size ``size`` on the chosen entities, growing to the global size over
        ``distance`` (0: three times the size). ``kind`` is "faces" (the boundary curves
        in 2D), "edges" (3D) or "points"; the tags are Gmsh entity numbers as in the
        face_N, edge_N and point_N sets of a mesh made with separate faces and entity
        sets."""
        if kind not in ("faces", "edges", "points"):
            raise ValueError("kind must be 'faces', 'edges' or 'points'")
        if kind == "edges" and self.dim == 2:
            kind = "faces"
        if not (size > 0) or distance < 0:
            raise ValueError("local size must be positive and the distance not negative")
        tags = self._tags(tags, "give at least one entity number")
        self._local.append({"kind": kind, "tags": tags, "size": float(size),
                            "distance": float(distance)})

    def edge_divisions(self, tags, n, progression=1.0):
        """Exactly ``n`` elements along each chosen curve (edges in 3D, boundary curves in
        2D), graded geometrically by ``progression``. Methods that subdivide every cell
        (free quadrilaterals and hexahedra) mesh half the count before subdivision, so
        the final number is ``n`` rounded up to an even number."""
        n = int(n)
        if n < 1 or not (progression > 0):
            raise ValueError("divisions must be at least 1 and the progression positive")
        tags = self._tags(tags, "give at least one curve number")
        self._divisions.append({"tags": tags, "n": n, "progression": float(progression)})

    def boundary_layer(self, name, first, thickness, ratio=1.15):
        """Structured quadrilateral layers on a named boundary of a 2D geometry, for
        wall-bounded flow: first-cell height, total thickness, growth ratio."""
        if self.dim != 2:
            raise ValueError("boundary layers are available for 2D geometries")
        if name not in self._names and name not in self._faces:
            raise ValueError(f"'{name}' is not a named boundary (call name_boundary first)")
        # Gmsh grows layers until they reach the thickness: values that never do keep it
        # running for minutes, so they are refused here
        first = _positive_layer_value("first-cell height", first)
        thickness = _positive_layer_value("thickness", thickness)
        ratio = _positive_layer_value("growth ratio", ratio)
        if not thickness > first:
            raise ValueError(f"the thickness of a boundary layer must be greater than its "
                             f"first-cell height {first:g}, not {thickness:g}")
        if ratio < 1 and first / (1 - ratio) <= thickness:
            raise ValueError(f"with the growth ratio {ratio:g} the layers of a boundary layer "
                             f"never reach the thickness {thickness:g}: give a ratio of 1 or "
                             "more")
        n = boundary_layer_count(first, thickness, ratio)
        if not n <= MOST_BOUNDARY_LAYERS:
            shown = f"{math.ceil(n)}" if n < 1e12 else f"about {n:.2g}"
            raise ValueError(f"a boundary layer of first-cell height {first:g}, thickness "
                             f"{thickness:g} and growth ratio {ratio:g} has {shown} layers, "
                             f"more than the {MOST_BOUNDARY_LAYERS} Gmsh makes in a few "
                             "seconds: give a larger first-cell height or growth ratio, or a "
                             "smaller thickness")
        self._layers.append({"name": name, "first": first, "thickness": thickness,
                             "ratio": ratio})

    # ---- script assembly --------------------------------------------------------------

    def _options(self, element, method, algorithm, size):
        """Mesh options, the size Gmsh should aim for, and driver options for mapped meshing."""
        quad = element in ("quad4", "quad9")
        hexa = element == "hex8"
        table = ALGORITHMS_2D if self.dim == 2 else ALGORITHMS_3D
        if algorithm not in table:
            raise ValueError(f"algorithm must be one of {_sorted_keys(table)} in {self.dim}D")
        number = table[algorithm]
        target, driver, lines = size, {}, []
        if method == "swept":
            if self.dim != 3 or not self._swept:
                raise ValueError("the swept method needs a 3D extrusion made with extrude(..., layers=n)")
            if element not in ("hex8", "prism6"):
                raise ValueError("swept meshes are made of hexahedra (hex8) or prisms (prism6)")
            if element == "hex8":
                lines.append("Mesh.RecombineAll = 1; Mesh.Algorithm = 8; Mesh.RecombinationAlgorithm = 2;")
            else:
                lines.append(f"Mesh.Algorithm = {ALGORITHMS_3D[algorithm] or 6};")
        elif method == "mapped":
            if self.dim == 3 and element != "hex8":
                raise ValueError("mapped meshing in 3D makes hexahedra: choose hex8 "
                                 "(or the free method for tetrahedra)")
            if element == "quad_dominant":
                raise ValueError(f"{element} is not available with the mapped method")
            driver["mapped"] = True
            driver["recombine"] = True if quad else hexa
            if quad:
                lines.append("Mesh.RecombineAll = 1; " + _QUAD_OPTION)
                driver["subdivide_fallback"] = 1
            elif hexa:
                driver["subdivide_fallback"] = 2
            elif number:
                lines.append(f"Mesh.Algorithm = {number};")
        elif method == "free":
            if element == "prism6":
                raise ValueError("prism6 needs the swept method")
            if element == "quad_dominant":
                lines.append("Mesh.RecombineAll = 1; " + _QUAD_OPTION)
            elif quad:
                lines.append(f"Mesh.RecombineAll = 1; Mesh.Algorithm = {number or 8}; "
                             "Mesh.RecombinationAlgorithm = 1; Mesh.SubdivisionAlgorithm = 1;")
                target = 2 * size
            else:
                if hexa:
                    lines.append("Mesh.SubdivisionAlgorithm = 2;")
                    target = 2 * size
                if number:
                    key = "Algorithm" if self.dim == 2 else "Algorithm3D"
                    lines.append(f"Mesh.{key} = {number};")
        else:
            raise ValueError(f"method must be one of {METHODS}")
        if element in ("tri6", "quad9", "tet10"):
            lines.append("Mesh.ElementOrder = 2; Mesh.SecondOrderIncomplete = 0;")
        return lines, target, driver

    def script(self, size, element=None, refine=None, refine_boxes=None, curvature=0,
               method="free", algorithm="auto", min_size=0.0, optimise=True,
               separate_faces=False, entity_sets=False, smoothing=None, face_algorithm=None):
        """The complete .geo script (see mesh for the arguments)."""
        return self._script(size, element, refine, refine_boxes, curvature, method, algorithm,
                            min_size, optimise, separate_faces, entity_sets, smoothing,
                            face_algorithm)[0]

    def _script(self, size, element, refine, refine_boxes, curvature, method, algorithm,
                min_size, optimise, separate_faces, entity_sets=False, smoothing=None,
                face_algorithm=None, coarser=False):
        """The script and the driver options; ``coarser``: every size at twice its value
        (the mapped mesher's run that is subdivided once afterwards)."""
        if not element:
            element = "tri3" if self.dim == 2 else "tet4"
        table = _ELEMENTS_2D if self.dim == 2 else _ELEMENTS_3D
        if element not in table:
            raise ValueError(f"element '{element}' not available in {self.dim}D (choose from {table})")
        if not 0 < size < math.inf:
            # NaN and infinity passed a test for size <= 0 and went into the script as the
            # words nan and inf, which Gmsh read as unknown variables
            raise ValueError("size must be positive")
        if self._n_shapes == 0:
            raise ValueError("the geometry is empty: add a shape or import a file")
        if self._swept and method != "swept":
            raise ValueError("an extrusion with layers must be meshed with method='swept'")
        region = "Surface" if self.dim == 2 else "Volume"
        bkey = "Curve" if self.dim == 2 else "Surface"
        options, target, driver = self._options(element, method, algorithm, size)
        if coarser:
            target = 2 * target
        for name in [*self._faces, *self._names]:
            self._check_name(name)  # the names go into the mesh file: never an unchecked one
        # the user's names stay in Python: the script knows them by number only
        num = self._group_numbers()
        out = list(self._lines)
        if self._conformal and self._stl is None:
            out.append("Coherence;")
        # C, D, E: regions, their combined boundary, the names taken so far
        out.append(f"dom[] = {region} In BoundingBox{{{self._f(*[-_BIG] * 3, *[_BIG] * 3)}}};")
        out.append('If (#dom[] == 0) Error("the geometry has no regions"); EndIf')
        out.append(f'Physical {region}("domain") = {{dom[]}};')
        out.append(f"bnd[] = CombinedBoundary{{ {region}{{dom[]}}; }};")
        out.append("named[] = {};")
        # F: names by entity numbers
        for name, tags in self._faces.items():
            n = f"n_{num[name]}"
            out.append(f"{n}[] = {{{', '.join(str(t) for t in tags)}}};")
            out.append(f'Physical {bkey}("{_group(num[name])}") = {{{n}[]}};')
            out.append(f"named[] += {n}[];")
        # G: names by boxes, required ones first
        checks = {name: len(self._checks) + j
                  for j, (name, _m) in enumerate(self._boundary_checks(), 1)}
        for name in self._box_order():
            n = f"n_{num[name]}"
            out.append(f"{n}[] = {{}};")
            for box in self._names[name]:
                out.append(f"{n}[] += {bkey} In BoundingBox{{{box}}};")
            if name in checks:
                out.append(f'If (#{n}[] == 0) Error("check {checks[name]}"); EndIf')
            out += ["keep[] = {};",
                    f"For i In {{0:#{n}[]-1}}",
                    f"  tg = Abs({n}[i]); fnd = 0;",
                    "  For j In {0:#named[]-1}",
                    "    If (Abs(named[j]) == tg) fnd = 1; EndIf",
                    "  EndFor",
                    "  For j In {0:#keep[]-1}",
                    "    If (keep[j] == tg) fnd = 1; EndIf",
                    "  EndFor",
                    "  If (fnd == 0) keep[] += tg; EndIf",
                    "EndFor",
                    f"{n}[] = keep[];",
                    f'If (#{n}[] > 0) Physical {bkey}("{_group(num[name])}") = {{{n}[]}}; EndIf',
                    f"named[] += {n}[];"]
        # H: what no name took
        out += ["rest[] = {};",
                "For i In {0:#bnd[]-1}",
                "  tg = Abs(bnd[i]); fnd = 0;",
                "  For j In {0:#named[]-1}",
                "    If (Abs(named[j]) == tg) fnd = 1; EndIf",
                "  EndFor",
                "  If (fnd == 0) rest[] += tg; EndIf",
                "EndFor"]
        if separate_faces:
            out += ["For i In {0:#rest[]-1}",
                    f'  Physical {bkey}(Sprintf("face_%g", rest[i])) = {{rest[i]}};',
                    "EndFor"]
        else:
            out.append(f'If (#rest[] > 0) Physical {bkey}("boundary") = {{rest[]}}; EndIf')
        # I: entity sets
        if entity_sets:
            if self.dim == 3:
                out += ["ae[] = Curve{:};",
                        "For i In {0:#ae[]-1}",
                        '  Physical Curve(Sprintf("edge_%g", ae[i])) = {ae[i]};',
                        "EndFor"]
            out += ["ap[] = Point{:};",
                    "For i In {0:#ap[]-1}",
                    '  Physical Point(Sprintf("point_%g", ap[i])) = {ap[i]};',
                    "EndFor"]
        out += self._sizes(bkey, element, target, size, refine, refine_boxes, curvature,
                           min_size, driver)
        out += options
        if optimise:
            if self.dim == 3 and element in ("tet4", "tet10"):
                out.append("Mesh.Optimize = 1; Mesh.OptimizeNetgen = 1;")
            elif self.dim == 2 and smoothing is None:
                out.append("Mesh.Smoothing = 5;")
        elif self.dim == 3 and element in ("tet4", "tet10"):
            # Gmsh optimises tetrahedra unless told not to: a mesh asked for without the
            # optimisation was the optimised one. Hexahedra split from tetrahedra keep
            # Gmsh's pass, without which their cells fold on curved faces.
            out.append("Mesh.Optimize = 0;")
        if smoothing is not None:
            out.append(f"Mesh.Smoothing = {int(smoothing)};")
        if face_algorithm is not None:
            if self.dim != 3 or face_algorithm not in ALGORITHMS_2D:
                raise ValueError("face_algorithm is the face mesher of a 3D part, one of "
                                 f"{_sorted_keys(ALGORITHMS_2D)}")
            out.append(f"Mesh.Algorithm = {ALGORITHMS_2D[face_algorithm] or 6};")
        out.append("Mesh.MshFileVersion = 2.2; Mesh.Binary = 0;")
        driver["dim"] = self.dim
        return "\n".join(out) + "\n", driver

    def _sizes(self, bkey, element, target, size, refine, refine_boxes, curvature, min_size,
               driver):
        """Blocks J to M: global sizes, size fields, boundary layers, transfinite curves."""
        scale = float(target) / float(size)
        t = _num(target)
        f = self._f
        # Gmsh gives points without a size of their own a tenth of the model's diagonal, which
        # would cap every coarser size: only the sizes asked for here count.
        out = [f"Mesh.MeshSizeMax = {t}; Mesh.MeshSizeFromPoints = 0;"]
        first = len(self._checks) + len(self._boundary_checks()) + 1
        for j, (within, key, tag, _m) in enumerate(self._entity_checks(), first):
            if within is not None:
                # a number the part lacks has its own check: this one passes it
                out += [f"lc_all[] = {within}; lc_fnd = 1;",
                        "For lc_j In {0:#lc_all[]-1}",
                        f"  If (lc_all[lc_j] == {int(tag)}) lc_fnd = 0; EndIf",
                        "EndFor",
                        f"lc_all[] = {key};"]
            else:
                out.append(f"lc_all[] = {key}; lc_fnd = 0;")
            out += ["For lc_j In {0:#lc_all[]-1}",
                    f"  If (lc_all[lc_j] == {int(tag)}) lc_fnd = 1; EndIf",
                    "EndFor",
                    f'If (lc_fnd == 0) Error("check {j}"); EndIf']
        if min_size and min_size > 0:
            out.append(f"Mesh.MeshSizeMin = {f(float(min_size) * scale)};")
        elif curvature and int(curvature) > 0:
            # sizes from curvature shrink to nothing at the point of a cone (a drill point,
            # a cone of one radius 0), where Gmsh then meshed the face until its time limit
            # ran out (an hour by default); a thousandth of the size binds nowhere else
            # short of a circle of radius size * elements per circle / 6283
            out.append(f"Mesh.MeshSizeMin = {f(float(target) / 1000)};")
        if curvature:
            count = int(curvature)
            if scale > 1.0 and count > 0:
                # the subdivision splits each element along a circle in two: half the count
                # (rounded up) gives the elements per circle asked for, as for divisions
                count = -(-count // 2)
            out.append(f"Mesh.MeshSizeFromCurvature = {count};")
        k, fields, typed = 0, [], []

        def threshold(n, s, d):
            return (f"Field[{n}] = Threshold; Field[{n}].InField = {n - 1}; "
                    f"Field[{n}].SizeMin = {f(s)}; Field[{n}].SizeMax = {t}; "
                    f"Field[{n}].DistMin = 0; Field[{n}].DistMax = {f(d)};")

        num = self._group_numbers()
        for name, value in (refine or {}).items():
            if name not in num:
                raise ValueError(f"refine: '{name}' is not a named boundary")
            s, d = value
            s = float(s) * scale
            typed.append(s)
            out.append(f"Field[{k + 1}] = Distance; Field[{k + 1}].{bkey}sList = {{n_{num[name]}[]}}; "
                       f"Field[{k + 1}].Sampling = 200;")
            out.append(threshold(k + 2, s, float(d)))
            fields.append(k + 2)
            k += 2
        for rec in self._local:
            s = rec["size"] * scale
            typed.append(s)
            # distances are lengths in the part: the default is three times the size asked
            # for, also in a mesh made at twice every size and subdivided
            d = rec["distance"] if rec["distance"] > 0 else 3.0 * rec["size"]
            key = {"faces": bkey + "sList", "edges": "CurvesList", "points": "PointsList"}[rec["kind"]]
            out.append(f"Field[{k + 1}] = Distance; Field[{k + 1}].{key} = "
                       f"{{{', '.join(str(tag) for tag in rec['tags'])}}}; "
                       f"Field[{k + 1}].Sampling = 100;")
            out.append(threshold(k + 2, s, d))
            fields.append(k + 2)
            k += 2
        for box, s in (refine_boxes or []):
            s = float(s) * scale
            typed.append(s)
            k += 1
            if len(box) != 6:
                raise ValueError(f"a refinement box needs 6 values "
                                 f"(xmin, ymin, zmin, xmax, ymax, zmax), not {len(box)}")
            x0, y0, z0, x1, y1, z1 = (float(v) for v in box)
            out.append(f"Field[{k}] = Box; Field[{k}].VIn = {f(s)}; Field[{k}].VOut = {t}; "
                       f"Field[{k}].XMin = {f(x0)}; Field[{k}].XMax = {f(x1)}; "
                       f"Field[{k}].YMin = {f(y0)}; Field[{k}].YMax = {f(y1)}; "
                       f"Field[{k}].ZMin = {f(z0)}; Field[{k}].ZMax = {f(z1)};")
            fields.append(k)
        if fields:
            k += 1
            listed = ", ".join(map(str, fields))
            if curvature and int(curvature) > 0 and self._stl is None:
                # the fields alone size the faces and volumes (below), so the finer sizes
                # along curved curves would stay on the curves: fields give them (the
                # curves of a surface mesh read in have no length the script can ask for)
                apex_min = None
                if not (min_size and min_size > 0):
                    # a finer size typed for a refinement, a local size or a box is kept,
                    # down to the thousandth of the size parts without a cone's point have
                    # (a cone's field at a larger size left such a box at that size)
                    apex_min = f(max(float(target) / 1000,
                                     min([float(target) / _APEX_MIN, *typed])))
                out += _curvature_fields(t, count, _CURVATURE_FIELDS, self.dim, apex_min)
                listed += ", cz_fl[]"
            out.append(f"Field[{k}] = Min; Field[{k}].FieldsList = {{{listed}}};")
            out.append(f"Background Field = {k};")
            # the fields alone set the sizes: the boundary's sizes spread into the faces and
            # volumes carried a refinement far past its distance
            out.append("Mesh.MeshSizeExtendFromBoundary = 0; Mesh.MeshSizeFromPoints = 0;")
        halve = scale > 1.0
        for rec in self._layers:
            k += 1
            first, ratio = rec["first"], rec["ratio"]
            if halve:
                # the subdivision splits each layer in two: layers twice as high, growing
                # by the ratio squared, give the first-cell height typed
                first, ratio = 2 * first, ratio * ratio
            out.append(f"Field[{k}] = BoundaryLayer; Field[{k}].CurvesList = {{n_{num[rec['name']]}[]}}; "
                       f"Field[{k}].Size = {f(first)}; Field[{k}].Ratio = {f(ratio)}; "
                       f"Field[{k}].Thickness = {f(rec['thickness'])}; Field[{k}].Quads = 1; "
                       f"BoundaryLayer Field = {k};")
        for rec in self._divisions:
            n, p = rec["n"], rec["progression"]
            if halve:
                n, p = max(1, -(-n // 2)), p * p
            out.append(f"Transfinite Curve{{{', '.join(map(str, rec['tags']))}}} = {n + 1} "
                       f"Using Progression {f(p)};")
        if self._divisions and driver.get("mapped"):
            driver["divisions"] = [[list(r["tags"]), r["n"], r["progression"]]
                                   for r in self._divisions]
        return out

    # ---- saving -------------------------------------------------------------------------

    def save_geo(self, path, size, **options):
        """Write the .geo script, plus any imported files it reads, into the folder of `path`
        (open it in the Gmsh GUI to inspect the geometry).

        The script is the one :meth:`script` gives, passed through the same
        compatibility step as a mesh run when a gmsh program is found, so that the
        installed Gmsh opens it. As in every script, its boundary groups are name_1,
        name_2, ...: the names given by face numbers, then the others, in the order
        they were given."""
        from . import _gmshcompat

        text = self.script(size, **options)
        cmd = gmsh_command()
        caps = {} if cmd is None else _gmshcompat.capabilities(cmd, _run)
        folder = os.path.dirname(os.path.abspath(path))
        # a part that would be refused leaves the folder as it was
        for name, (kind, data) in self._assets.items():
            if kind == "copy":
                self._refuse_same(data, os.path.join(folder, name))
                check_asset(name, data, self._openers.get(name))
        _atomic.write_text(path, _gmshcompat.adapt(text, caps))
        self._write_assets(folder)
        _gmshcompat.rename_assets(folder, self._assets, caps)

    @staticmethod
    def _refuse_same(source, target):
        if os.path.exists(target) and os.path.samefile(source, target):
            raise shutil.SameFileError(f"{source!r} and {target!r} are the same file")

    def _part_crash(self, said, code):
        """What the CAD probe says of an imported part when Gmsh crashed (return ``code``)
        before it began to mesh (no line of ``said`` tells of meshing): the probe reads
        each part alone, and its sentence names the part that breaks Gmsh down. None when
        every part reads, or for any other run."""
        if not _crashed(code) or any(_MESHING.search(line) for line in said):
            return None
        for name, (kind, data) in self._assets.items():
            if kind != "copy":
                continue
            try:
                cad_info(data, opener=self._openers.get(name))
            except (RuntimeError, ValueError) as e:
                return str(e)
        return None

    def _write_assets(self, folder):
        for name, (kind, data) in self._assets.items():
            target = os.path.join(folder, name)
            if kind == "copy":
                self._refuse_same(data, target)
                copy_asset(name, data, self._openers.get(name), target)
            else:
                _load("stl").write_stl(target, data)

    # ---- meshing ------------------------------------------------------------------------

    def mesh(self, size, element=None, refine=None, refine_boxes=None, curvature=0, keep=None,
             verbose=False, method="free", algorithm="auto", min_size=0.0, optimise=True,
             separate_faces=False, entity_sets=False, smoothing=None, face_algorithm=None):
        """Mesh the geometry with Gmsh and return a qorvane.Mesh.

        A run that fails while the temporary folder (or ``keep``) has no room left
        raises RuntimeError saying which folder is full, whatever Gmsh or the mesh
        reader made of the files cut short.

        size: target element size.
        element: tri3, tri6, quad4, quad9, quad_dominant (2D); tet4, tet10, hex8, prism6
            (3D; prism6 with the swept method only; quad_dominant and prism6 for flow
            runs only). None: tri3 in 2D, tet4 in 3D.
        refine: {boundary name: (size at the boundary, distance over which it grows to size)}.
        refine_boxes: [((xmin, ymin, zmin, xmax, ymax, zmax), size), ...].
        curvature: elements per 2 pi of curvature in the mesh made (a mesh subdivided once is
            made with half as many, rounded up); 0 is off. With refinements, boxes or local
            sizes the faces beside a curved curve grow from its size as circles round it do.
        verbose: print Gmsh's output.
        method: "free", "mapped" (transfinite on four-sided faces and six-sided blocks)
            or "swept" (through an extrusion with element layers).
        algorithm: 2D "auto", "frontal_delaunay", "delaunay", "meshadapt", "frontal_quads",
            "packing"; 3D "auto", "delaunay", "frontal", "hxt".
        min_size: smallest element size; 0 is no limit.
        optimise: improve element shapes after meshing.
        separate_faces: one set face_<n> per unnamed boundary face instead of "boundary".
        entity_sets: node sets edge_<n> (3D) and point_<n> for every edge and corner point.
        smoothing: passes of Laplacian smoothing of the face meshes, which the volume mesh
            is then built on; None is the default (5 passes in 2D when optimising, none in 3D).
        face_algorithm: the mesher of a 3D part's faces (a 2D algorithm name); None is
            Gmsh's default.
        Local sizes and edge divisions come from local_size and edge_divisions.
        keep: a directory in which to keep the .geo, .msh and imported files.
        """
        try:
            return self._mesh(size, element, refine, refine_boxes, curvature, keep, verbose,
                              method, algorithm, min_size, optimise, separate_faces,
                              entity_sets, smoothing, face_algorithm)
        except GmshStopped:
            raise
        except (OSError, RuntimeError, ValueError) as e:
            for folder in (tempfile.gettempdir(), keep):
                if folder and os.path.isdir(folder) and _atomic.folder_full(folder):
                    raise RuntimeError(
                        f"The folder {os.path.abspath(folder)} is full, so the mesh could not "
                        "be written: free space on its disk (or set TMPDIR to a folder on "
                        "another disk), then mesh again.") from e
            raise

    def _mesh(self, size, element, refine, refine_boxes, curvature, keep, verbose, method,
              algorithm, min_size, optimise, separate_faces, entity_sets, smoothing,
              face_algorithm):
        from . import _gmshcompat

        text, driver = self._script(size, element, refine, refine_boxes, curvature, method,
                                    algorithm, min_size, optimise, separate_faces, entity_sets,
                                    smoothing, face_algorithm)
        use_api = bool(driver.get("mapped"))
        if use_api and not gmsh_api_available():
            raise RuntimeError("mapped meshing needs the gmsh Python package: python -m pip install gmsh")
        launcher = gmsh_command()
        if not use_api and launcher is None:
            raise RuntimeError(f"the gmsh program was not found: install Gmsh ({_GMSH_SITE}) or "
                               "`pip install gmsh`, or set QORVANE_GMSH to its path")
        half = None
        if use_api and driver.get("subdivide_fallback"):
            # the run subdivided once meshes at twice every size: the element size, and
            # the refinements' and local controls' sizes too (doubling the largest size
            # alone left them as typed, to be halved by the subdivision)
            half = self._script(size, element, refine, refine_boxes, curvature, method,
                                algorithm, min_size, optimise, separate_faces, entity_sets,
                                smoothing, face_algorithm, coarser=True)[0]
            driver["half"] = "geometry_half.geo"
        if use_api:
            import json

            prefix = _mapworker_command()
            cmd = prefix + ["geometry.geo", "geometry.msh", json.dumps(driver)]
        else:
            prefix = launcher
            cmd = launcher + ["geometry.geo", f"-{self.dim}", "-o", "geometry.msh", "-format", "msh22"]
        caps = _gmshcompat.capabilities(prefix, _run)
        # Gmsh runs in a folder of its own, whose path has the same length in every run
        # (the mesh depends on it); a kept folder gets the files afterwards.
        kept = os.path.abspath(keep) if keep else None
        if kept:
            os.makedirs(kept, exist_ok=True)
            stale = os.path.join(kept, "geometry.msh")
            if os.path.exists(stale):
                os.remove(stale)
        work = _repeatable.folder("qorvane_geo_")
        geo = os.path.join(work, "geometry.geo")
        msh = os.path.join(work, "geometry.msh")
        try:
            ran = _with_volume_probe(_gmshcompat.for_run(text, caps), self.dim)
            with open(geo, "w") as f:
                f.write(ran)
            if half is not None:
                with open(os.path.join(work, driver["half"]), "w") as f:
                    f.write(_with_volume_probe(_gmshcompat.for_run(half, caps), self.dim))
            self._write_assets(work)
            _gmshcompat.rename_assets(work, self._assets, caps)
            # the program, a launcher of it or the mapped mesher's driver reads the
            # script before it meshes
            try:
                run = _run(cmd, work, shape_cpu=getattr(self, "shape_cpu", None))
            except OSError as e:
                # the operating system's words alone ("[Errno 13] Permission denied")
                # named no program
                raise GmshNotStarted(f"the gmsh program could not be started ({prefix[-1]}): "
                                     f"{e.strerror or e}. Make it executable, or set "
                                     "QORVANE_GMSH to the path of a gmsh program.") from e
            crash_note = None
            if _crashed(run.returncode) and _QUAD_OPTION in text:
                # Gmsh 4.8's quadrilateral mesher crashes on some sizes of a part with a
                # boundary layer (size 0.168 of the cylinder in a channel: 0.165 and 0.17
                # mesh): the frontal-Delaunay mesher, recombined, makes the mesh instead
                text = text.replace(_QUAD_OPTION, _QUAD_RETRY)
                ran = _gmshcompat.for_run(text, caps)
                with open(geo, "w") as f:
                    f.write(ran)
                if os.path.exists(msh):
                    os.remove(msh)
                crash_note = (f"Gmsh's quadrilateral mesher crashed (signal "
                              f"{signal_name(run.returncode)}); the mesh was made with the "
                              "frontal-Delaunay mesher and recombined instead.")
                run = _run(cmd, work)
            log = run.stdout + run.stderr
            said = _said(log)
            marker = "QORVANE note:"
            self.warnings = self.warned(said)
            self.notes = self.warnings + [line.split(marker, 1)[1].strip() for line in said
                                          if marker in line]
            if crash_note:
                self.notes.append(crash_note)
            if verbose:
                print(log)
            if use_api:
                # the errors of a mapped attempt that the driver meshed freely instead
                from ._mapworker import FREE_INSTEAD
                freed = [i for i, line in enumerate(said) if FREE_INSTEAD in line]
                if freed:
                    said = said[freed[-1]:]
            errors = list(dict.fromkeys(line for line in said if "Error" in line))
            unmatched = next((m for m in map(_UNMATCHED_SIDES.search, said) if m), None)
            if run.returncode < 0 and unmatched is not None:
                raise RuntimeError(_UNMATCHED_SIDES_TEXT.format(gmsh=unmatched.group()))
            thrown = (errors and run.returncode == -signal.SIGABRT
                      and any(_THROWN_ERROR.search(line) for line in said))
            if run.returncode < 0 and not thrown:
                raise RuntimeError(self._part_crash(said, run.returncode)
                                   or killed_text(run.returncode))
            if run.returncode != 0 or errors or not os.path.exists(msh):
                tail = errors or log.splitlines()[-15:]
                said_as = {t: self.explain(t, ran) for t in tail}
                shown = dict.fromkeys(said_as.values())
                empty = next((t for t in tail if _EMPTY_REGION.search(t)), None)
                # a sentence of the part's own (a check, a feature that failed) names the
                # cause; an empty region is what it leaves behind
                own = any(t != said for t, said in said_as.items())
                if self._divisions and not own and any(_ODD_QUADS in t for t in said):
                    # the counts typed, not the element size, left the face unfillable
                    raise RuntimeError(_ODD_QUADS_TEXT.format(gmsh=_ODD_QUADS))
                periodic = next((m for m in map(_PERIODIC_FACE.search, said) if m), None)
                if periodic is not None and self._healed and not own:
                    raise RuntimeError(_PERIODIC_FACE_TEXT.format(
                        files=", ".join(dict.fromkeys(self._healed)), gmsh=periodic.group()))
                if empty is not None and not own:
                    # Gmsh's words, then its summary lines, said nothing of what to change
                    raise RuntimeError(_EMPTY_REGION_TEXT.format(
                        size=float(size), gmsh=_EMPTY_REGION.search(empty).group()))
                checks = [_ERROR_WORD.sub("", said_as[t]) for t in tail if _CHECK.search(t)]
                if checks:
                    # a check of the script stopped it: its sentence says what to change,
                    # and what Gmsh said after it only follows from it
                    raise RuntimeError("\n".join(dict.fromkeys(checks)))
                raise RuntimeError("Gmsh failed:\n" + "\n".join(shown))
            self.name_groups(msh)
            folded = self._straightened(msh, element)
            result = _part_mesh(msh)
            result, folded = self._mend_short(result, folded, element, said, ran, use_api, cmd,
                                              work, geo, msh)
            if folded:
                self.notes.append(folded)
            if element == "quad_dominant" and self.dim == 2 and not use_api:
                result = self._remesh_folded(result, text, cmd, caps, work, geo, msh)
        finally:
            if kept:
                _move_files(work, kept)
            shutil.rmtree(work, ignore_errors=True)
        wanted = element or ("tri3" if self.dim == 2 else "tet4")
        if method in ("mapped", "swept") and result.element != wanted:
            kinds = ", ".join(sorted(result.cells_by_type()))
            advice = ("Mapped meshing needs four-sided faces (2D) or six-sided blocks (3D); "
                      "use the free method." if method == "mapped"
                      else "Try another element type or the free method.")
            raise RuntimeError(f"the {method} method produced {kinds} cells instead of only "
                               f"{wanted}. {advice}")
        return result

    def measure(self, timeout=60):
        """The part's volume (3D) or area (2D) as the geometry kernel builds it, from the
        gmsh program reading the script without meshing or writing; None when it cannot be
        told (no gmsh program, a part of an STL surface, a run that fails or passes
        ``timeout`` seconds). Cheap beside a mesh: the memory estimate asks it only for a
        part whose box alone is too large to mesh."""
        from . import _gmshcompat

        launcher = gmsh_command()
        if launcher is None or self._n_shapes == 0 or self._stl is not None:
            return None
        region = "Surface" if self.dim == 2 else "Volume"
        out = list(self._lines)
        if self._conformal:
            out.append("Coherence;")
        out.append(f"dom[] = {region} In BoundingBox{{{self._f(*[-_BIG] * 3, *[_BIG] * 3)}}};")
        # the loop's lines each of their own: a statement after EndFor on its line runs at
        # every pass (the first printed sum was the first region's alone)
        out.append(self._mass_sum("dom", self.dim, "qvm"))
        out.append(f'Printf("{_VOLUME_MARKER} %.17g", qvm);')
        work = _repeatable.folder("qorvane_geo_")
        try:
            caps = _gmshcompat.capabilities(launcher, _run)
            with open(os.path.join(work, "geometry.geo"), "w") as f:
                f.write(_gmshcompat.for_run("\n".join(out) + "\n", caps))
            self._write_assets(work)
            _gmshcompat.rename_assets(work, self._assets, caps)
            # read only: "-0" also writes the part out as a script, which fails (and with
            # it the run) on faces a script cannot hold, as many imported STEP parts have
            run = _run(launcher + ["geometry.geo", "-"], work, timeout=timeout)
        except (OSError, RuntimeError, ValueError):
            return None
        finally:
            shutil.rmtree(work, ignore_errors=True)
        if run.returncode != 0:
            return None
        return _part_volume(_said(run.stdout + run.stderr))

    def _straightened(self, msh, element):
        """Straighten the quadratic cells of the MSH file ``msh`` that curving folded; the
        note that says so, or None."""
        if element not in ("tri6", "quad9", "tet10"):
            return None
        n = _load("meshmend").straighten_inverted(msh, self.dim)
        if not n:
            return None
        return (f"{n} quadratic elements were folded by curving them onto tight curves "
                "(fillets, small holes); their edges were made straight so they stay "
                "valid. A finer mesh there keeps more of the curvature.")

    def _mend_short(self, result, folded, element, said, ran, use_api, cmd, work, geo, msh):
        """``result`` and its note of folded cells ``folded``, or the mesh of a second run
        with the Delaunay face mesher and its own note, where the tetrahedra of ``result``
        fill markedly less than the part, no face mesher was chosen and the second mesh
        closes at least half of the gap; a note says so. (A coarse mesh of a curved part
        may fall as short by its faceting alone, which the other mesher hardly changes:
        such a mesh is kept without a note.)"""
        part = _part_volume(said)
        total = _tet_volume(result)
        if use_api or not _short(total, part) or "Mesh.Algorithm = " in ran:
            return result, folded
        first = msh + ".first"
        os.replace(msh, first)
        with open(geo, "w") as f:
            f.write(ran.rstrip("\n") + "\n" + _FACE_RETRY + "\n")
        run = _run(cmd, work)
        if run.returncode < 0:
            raise RuntimeError(killed_text(run.returncode))
        errors = [line for line in _said(run.stdout + run.stderr) if "Error" in line]
        again = redone = None
        if run.returncode == 0 and not errors and os.path.exists(msh):
            self.name_groups(msh)
            # the first mesh's folded cells were straightened; the second's are its own
            folded_again = self._straightened(msh, element)
            again = _part_mesh(msh)
            redone = _tet_volume(again)
        if redone is None or part - redone > 0.5 * (part - total):
            # the first mesh stands, and its files with it
            with open(geo, "w") as f:
                f.write(ran)
            os.replace(first, msh)
            return result, folded
        os.remove(first)
        self.notes.append(
            f"The frontal-Delaunay face mesher left the tetrahedra "
            f"{100.0 * (1.0 - total / part):.1f} % short of the part's volume (a curved face "
            f"meshed across instead of along it); the faces were meshed again with the "
            f"Delaunay mesher, {100.0 * (1.0 - redone / part):.1f} % short.")
        return again, folded_again

    def _remesh_folded(self, result, text, cmd, caps, work, geo, msh):
        """Mesh again with the frontal-Delaunay mesher when the quadrilateral mesher
        folded cells over."""
        from . import _gmshcompat

        mend = _load("meshmend")
        n = mend.folded_2d(result)
        if n == 0 or _QUAD_OPTION not in text:
            return result
        with open(geo, "w") as f:
            f.write(_gmshcompat.for_run(text.replace(_QUAD_OPTION, _QUAD_RETRY), caps))
        if os.path.exists(msh):
            os.remove(msh)
        run = _run(cmd, work)
        if run.returncode < 0:
            raise RuntimeError(killed_text(run.returncode))
        if run.returncode != 0 or not os.path.exists(msh):
            tail = (run.stdout + run.stderr).splitlines()[-15:]
            raise RuntimeError("Gmsh failed:\n" + "\n".join(self.explain(t) for t in tail))
        self.name_groups(msh)
        result = _part_mesh(msh)
        left = mend.folded_2d(result)
        note = (f"{n} cells were folded over by the quadrilateral mesher; the mesh was made "
                "again with the frontal-Delaunay mesher")
        if left:
            note += f" ({left} still folded: try triangles)"
        self.notes.append(note + ".")
        return result


_DOMAIN = "dom[] = Volume In BoundingBox"
# the part's volume as the geometry kernel measures it, read back after the run
_VOLUME_MARKER = "QORVANE volume"
# the first of the fields that carry sizes from curvature: past any number the fields of
# refinements, local sizes, boxes and boundary layers take
_CURVATURE_FIELDS = 100001
# the smallest size beside a cone's point, as a share of the element size, where fields
# size the volume (Gmsh's face mesher failed on a cone's face from a two-hundredth down)
_APEX_MIN = 100


def _curvature_fields(t, count, first, dim, apex_min=None):
    """Script lines that give each curved curve of the part a Threshold field: the size
    from curvature (circumference / ``count``) at the curve, growing as that of the circles
    round it (by 2 pi / ``count`` per unit of distance) up to the element size ``t``.

    A cone's point (a straight edge of a face whose end no other edge of a face reaches, or
    a degenerate edge's end where only straight edges end; a sphere's pole ends arcs) has a curvature without bound: Gmsh's sizes on its face shrink to the
    smallest size, which alone sized the volume beside it, and below a hundredth of ``t``
    Gmsh's face mesher could fail there and fell back to a slow one (a cone cut from a block
    took minutes and left thousands of flat tetrahedra). Such points get a field of the
    same growth from ``apex_min``, which is then also the smallest size (None: the
    smallest size stays as set).

    Gmsh knows the curvature of a curve, the script only its length and end points: the
    radius is that of the circular arc of the same length and chord (a closed curve: the
    circle of that length). Curves whose sizes lie within a hundredth of each other share
    one distance field at the largest of them, on a ladder of sizes t * 0.99^k, so that
    a part with many curves has few fields. Seams get none. The list ``cz_fl[]`` holds the
    fields made."""
    lines = [
        f"cz_t = {t}; cz_n = {int(count)}; cz_q = 0.99; cz_top = 700; cz_fl[] = {{}};",
        "For cz_k In {0:cz_top}",
        "  cz~{cz_k}[] = {}; czl~{cz_k} = 0;",
        "EndFor",
        "cz_used[] = {}; cz_all[] = Curve{:};",
        "For cz_i In {0:#cz_all[]-1}",
        "  czs~{cz_all[cz_i]} = 0;",
        "EndFor",
        # a seam (a curve twice in the boundary of one face) has no other face beside it:
        # its field would only follow where the geometry kernel put it (one side of a sphere)
        "cz_fs[] = Surface{:};" if dim == 3 else "cz_fs[] = {};",
        "For cz_i In {0:#cz_fs[]-1}",
        "  cz_b[] = Boundary{ Surface{cz_fs[cz_i]}; };",
        "  For cz_j In {0:#cz_b[]-2}",
        "    For cz_k In {cz_j+1:#cz_b[]-1}",
        "      If (Abs(cz_b[cz_j]) == Abs(cz_b[cz_k]))",
        "        czs~{Abs(cz_b[cz_j])} = 1;",
        "      EndIf",
        "    EndFor",
        "  EndFor",
        "EndFor",
        "For cz_i In {0:#cz_all[]-1}",
        "  cz_c = cz_all[cz_i]; cz_len = Mass Curve{cz_c}; cz_ch = 0;",
        "  cz_p[] = PointsOf{ Curve{cz_c}; };",
        "  If (#cz_p[] == 2)",
        "    cz_a[] = Point{cz_p[0]}; cz_b[] = Point{cz_p[1]};",
        "    cz_ch = Sqrt((cz_a[0] - cz_b[0])^2 + (cz_a[1] - cz_b[1])^2 + (cz_a[2] - cz_b[2])^2);",
        "  EndIf",
        "  czm~{cz_c} = cz_len; czh~{cz_c} = cz_ch;",
        # a degenerate curve (the pole of a sphere) has a length of rounding errors
        "  If (czs~{cz_c} == 0 && cz_len > cz_t * 1e-6 && cz_ch < cz_len * (1 - 1e-9))",
        # sin(x) / x = chord / length, x half the arc's angle, by bisection on (0, pi]
        "    cz_lo = 0; cz_hi = Pi;",
        "    For cz_j In {1:60}",
        "      cz_x = 0.5 * (cz_lo + cz_hi);",
        "      If (Sin(cz_x) > cz_x * cz_ch / cz_len)",
        "        cz_lo = cz_x;",
        "      Else",
        "        cz_hi = cz_x;",
        "      EndIf",
        "    EndFor",
        "    cz_s = 2 * Pi * cz_len / (2 * cz_hi) / cz_n;",
        "    If (cz_s < cz_t * (1 - 1e-9))",
        "      cz_k = Floor(Log(cz_s / cz_t) / Log(cz_q) + 1e-9);",
        "      If (cz_k > cz_top)",
        "        cz_k = cz_top;",
        "      EndIf",
        "      If (#cz~{cz_k}[] == 0)",
        "        cz_used[] += cz_k;",
        "      EndIf",
        "      cz~{cz_k}[] += cz_c; czl~{cz_k} = Max(czl~{cz_k}, cz_len);",
        "    EndIf",
        "  EndIf",
        "EndFor",
        f"cz_f = {int(first)};",
        "For cz_j In {0:#cz_used[]-1}",
        "  cz_k = cz_used[cz_j]; cz_s = cz_t * cz_q^cz_k;",
        "  Field[cz_f] = Distance; Field[cz_f].CurvesList = {cz~{cz_k}[]};",
        "  Field[cz_f].Sampling = Ceil(2 * czl~{cz_k} / cz_s) + 2;",
        "  Field[cz_f + 1] = Threshold; Field[cz_f + 1].InField = cz_f;",
        "  Field[cz_f + 1].SizeMin = cz_s; Field[cz_f + 1].SizeMax = cz_t;",
        "  Field[cz_f + 1].DistMin = 0; Field[cz_f + 1].DistMax = (cz_t - cz_s) * cz_n / (2 * Pi);",
        "  cz_fl[] += cz_f + 1; cz_f += 2;",
        "EndFor"]
    if apex_min is not None and dim == 3:
        lines += [
            # the points of cones: the end of a straight curve where no other curve of
            # any length ends (a degenerate one may: healing removes those), or where a
            # degenerate curve ends among straight ones only (a cone cut in half: a
            # sphere's pole cut so has arcs there); only curves of faces count, not the
            # free path a sweep leaves, whose ends are no points
            "cz_ap[] = {}; cz_pa[] = Point{:};",
            "For cz_i In {0:#cz_pa[]-1}",
            "  czd~{cz_pa[cz_i]} = 0; czr~{cz_pa[cz_i]} = 0; czg~{cz_pa[cz_i]} = 0; czk~{cz_pa[cz_i]} = 0;",
            "EndFor",
            "For cz_i In {0:#cz_all[]-1}",
            "  czf~{cz_all[cz_i]} = 0;",
            "EndFor",
            "For cz_i In {0:#cz_fs[]-1}",
            "  cz_b[] = Boundary{ Surface{cz_fs[cz_i]}; };",
            "  For cz_j In {0:#cz_b[]-1}",
            "    czf~{Abs(cz_b[cz_j])} = 1;",
            "  EndFor",
            "EndFor",
            "For cz_i In {0:#cz_all[]-1}",
            "  cz_c = cz_all[cz_i]; cz_p[] = PointsOf{ Curve{cz_c}; };",
            "  If (czf~{cz_c} == 1 && czm~{cz_c} > cz_t * 1e-6)",
            "    For cz_j In {0:#cz_p[]-1}",
            "      czd~{cz_p[cz_j]} += 1;",
            "      If (#cz_p[] == 2 && czh~{cz_c} >= czm~{cz_c} * (1 - 1e-9))",
            "        czr~{cz_p[cz_j]} = 1;",
            "      Else",
            "        czk~{cz_p[cz_j]} = 1;",
            "      EndIf",
            "    EndFor",
            "  EndIf",
            "  If (czf~{cz_c} == 1 && czm~{cz_c} <= cz_t * 1e-6 && #cz_p[] > 0)",
            "    czg~{cz_p[0]} = 1;",
            "  EndIf",
            "EndFor",
            "For cz_i In {0:#cz_pa[]-1}",
            "  If (czr~{cz_pa[cz_i]} == 1 && (czd~{cz_pa[cz_i]} == 1 || (czg~{cz_pa[cz_i]} == 1 && czk~{cz_pa[cz_i]} == 0)))",
            "    cz_ap[] += cz_pa[cz_i];",
            "  EndIf",
            "EndFor",
            "If (#cz_ap[] > 0)",
            f"  cz_s = {apex_min}; Mesh.MeshSizeMin = cz_s;",
            "  Field[cz_f] = Distance; Field[cz_f].PointsList = {cz_ap[]};",
            "  Field[cz_f + 1] = Threshold; Field[cz_f + 1].InField = cz_f;",
            "  Field[cz_f + 1].SizeMin = cz_s; Field[cz_f + 1].SizeMax = cz_t;",
            "  Field[cz_f + 1].DistMin = 0; Field[cz_f + 1].DistMax = (cz_t - cz_s) * cz_n / (2 * Pi);",
            "  cz_fl[] += cz_f + 1; cz_f += 2;",
            "EndIf"]
    return lines


_VOLUME_PROBE = ('qvm = 0; For qvi In {0:#dom[]-1} qvm += Mass Volume{dom[qvi]}; EndFor\n'
                 f'Printf("{_VOLUME_MARKER} %.17g", qvm);\n')
# faceting a curved part at a coarse size loses far less than this share of it
_VOLUME_SHORT = 0.02
# the face mesher of a retry: Gmsh 4.8's frontal-Delaunay can leave a cylindrical face
# as one fan of triangles across the part, without inner nodes
_FACE_RETRY = "Mesh.Algorithm = 5;"


def _with_volume_probe(text, dim):
    """``text`` printing the part's volume after it is built, where the part is the
    kernel's own (not a surface mesh made into a volume)."""
    if dim != 3 or _DOMAIN not in text or "ClassifySurfaces" in text:
        return text
    return text.rstrip("\n") + "\n" + _VOLUME_PROBE


def _part_volume(said):
    line = next((t for t in said if _VOLUME_MARKER in t), None)
    if line is None:
        return None
    try:
        part = float(line.split(_VOLUME_MARKER, 1)[1].split()[0])
    except (ValueError, IndexError):
        return None
    return part if part > 0 else None


def _tet_volume(mesh):
    """The volume of the tetrahedra of ``mesh``; None for a mesh of other cells."""
    groups = mesh.cells_by_type()
    if not groups or any(not k.startswith("tet") for k in groups):
        return None
    x = np.asarray(mesh.nodes, dtype=float)
    total = 0.0
    for conn, _ in groups.values():
        q = x[conn[:, :4]]
        total += float(np.abs(np.linalg.det(q[:, 1:] - q[:, :1])).sum()) / 6.0
    return total


def _short(total, part):
    return total is not None and part is not None and total < part * (1.0 - _VOLUME_SHORT)


# ---- MSH 2.2 physical-group regrouping ---------------------------------------------------

_MSH_MARKERS = ("$PhysicalNames\n", "$EndPhysicalNames\n", "$Elements\n", "$EndElements\n")

# boundary element types by mesh dimension: lines (2, 3 nodes) in 2D; triangles and
# quadrangles (3, 4, 6, 9 nodes) otherwise
_BOUNDARY_TYPES = {2: frozenset((1, 8))}
_SURFACE_TYPES = frozenset((2, 3, 9, 10))


def _msh_name(src, n, d, tag, text):
    """The physical name ``text`` of group (``d``, ``tag``) on line ``n`` of ``src``
    without its quotes; a name whose quotes do not both stand on its line (a name cut
    by a line break) or that holds a control character is refused with ValueError."""
    name = text.strip()
    where = f"{src} line {n}: the physical name of group ({d}, {tag})"
    if name.startswith('"') != (len(name) >= 2 and name.endswith('"')):
        raise ValueError(f"{where} has a double quote at one end only; write the whole name in "
                         f"double quotes on one line")
    name = name.strip('"')
    for c in name:
        if c < " " or c == "\x7f" or c in "\x85\u2028\u2029":
            raise ValueError(f"{where} holds the control character U+{ord(c):04X}; rename the "
                             f"group without it")
    return name


def regroup_msh(src, dst, groups, dim):
    """Copy the MSH 2.2 ASCII mesh ``src`` to ``dst``, moving the boundary elements of
    chosen faces into named physical groups, so that faces can be named on an existing
    mesh without meshing again.

    ``groups`` maps a name to face numbers: the Gmsh entity numbers of boundary
    surfaces (3D, ``dim`` 3) or curves (2D), as the face_<n> groups of a mesh made
    with separate faces show them; the sign of a number is ignored. A name that is
    already a group of the boundary dimension receives the faces in its own group;
    any other name becomes a new group. Elements are matched by their elementary
    entity tag and get the group's physical tag; groups that no element carries any
    more (such as face_<n> groups whose elements all moved) are dropped. Returns the
    names of the groups of the written file, ascending by tag.

    Nothing is written when a face is not found: ValueError "face numbers not found
    in the mesh: ...". ``dst`` is replaced in one step, so it may be ``src``."""
    with open(src) as f:
        text = f.read()
    cuts, pos = [], 0
    try:
        for marker in _MSH_MARKERS:
            at = text.index(marker, pos)
            cuts.append((at, at + len(marker)))
            pos = at + len(marker)
    except ValueError as e:
        raise ValueError(f"{src} is not an ASCII MSH 2.2 file with physical names") from e
    head = text[:cuts[0][0]]
    pn, mid, el = (text[cuts[i][1]:cuts[i + 1][0]] for i in range(3))
    tail = text[cuts[3][1]:]

    names = {}
    # cut at line feeds only: a name holding another line break is refused whole
    pn_lines = pn.split("\n")
    if pn_lines[-1] == "":
        pn_lines.pop()
    first = text.count("\n", 0, cuts[0][1]) + 1   # the line number of the count line
    for n, line in enumerate(pn_lines[1:], first + 1):
        d, tag, name = line.lstrip().split(None, 2)
        names[int(tag)] = (int(d), _msh_name(src, n, d, tag, name))
    next_tag = max(names) + 1 if names else 1
    owner = {}
    for name, faces in groups.items():
        Geometry._check_name(name)
        existing = [t for t, (d, n) in names.items() if n == name and d == dim - 1]
        if existing:
            tag = existing[0]
        else:
            tag = next_tag
            names[tag] = (dim - 1, name)
            next_tag += 1
        for face in faces:
            owner[abs(int(face))] = tag

    lines = el.splitlines()
    out, used = [lines[0]], set()
    types = _BOUNDARY_TYPES.get(dim, _SURFACE_TYPES)
    missing = set(owner)
    for line in lines[1:]:
        fields = line.split()
        ntags = int(fields[2])
        if int(fields[1]) in types and ntags >= 2 and int(fields[4]) in owner:
            face = int(fields[4])
            missing.discard(face)
            fields[3] = str(owner[face])
            line = " ".join(fields)
        if ntags >= 1:
            used.add(int(fields[3]))
        out.append(line)
    if missing:
        raise ValueError("face numbers not found in the mesh: "
                         + ", ".join(str(n) for n in sorted(missing)))
    kept = sorted((t, entry) for t, entry in names.items() if t in used)
    pn_out = [str(len(kept))] + [f'{d} {t} "{n}"' for t, (d, n) in kept]
    from ._atomic import write_text

    # through a temporary file: a failed write leaves the old file, also when dst is src
    write_text(dst, "".join([head, "$PhysicalNames\n", "\n".join(pn_out), "\n$EndPhysicalNames\n",
                             mid, "$Elements\n", "\n".join(out), "\n$EndElements\n", tail]))
    return [n for _t, (_d, n) in kept]


def _rename_groups(path, names):
    """Rename the physical groups of the MSH 2.2 ASCII file ``path`` by the table
    ``names`` (old name -> new name); groups not in it keep their names. Only the
    section $PhysicalNames changes; the file is replaced in one step."""
    start, end = b"$PhysicalNames", b"$EndPhysicalNames"
    with open(path, "rb") as f:
        head = b""
        while end not in head:
            chunk = f.read(1 << 16)
            if not chunk:
                return  # no named groups: nothing to rename
            head += chunk
        cut = head.index(end)
        at = head.find(start)
        if at < 0 or at > cut:
            return
        lines = head[at:cut].decode("utf-8").split("\n")
        for i, line in enumerate(lines[2:], 2):
            parts = line.split(None, 2)
            if len(parts) == 3 and parts[2].strip().strip('"') in names:
                new = names[parts[2].strip().strip('"')]
                lines[i] = f'{parts[0]} {parts[1]} "{new}"' + ("\r" if line.endswith("\r") else "")
        from ._atomic import write_with

        def write(out):
            out.write(head[:at])
            out.write("\n".join(lines).encode("utf-8"))
            out.write(head[cut:])
            shutil.copyfileobj(f, out, 1 << 20)

        write_with(path, write)


# ---- CAD file probe --------------------------------------------------------------------

#: The refusal of a repaired import whose repair drops a face that closes a shell alone
#: (the probe's "lost_faces"); {file} is the file's name.
LOST_FACES_TEXT = ("{file} holds a solid with a face that closes a shell alone (such as a "
                   "spherical cavity), which the repair of small edges and faces drops: "
                   "import it with the repair switched off")


def _probe_edges(word, volumes):
    """Probe lines that print each face of each solid in the list variable ``volumes``
    ("QOR WORD solid face 0 0") and each edge of that face, as often as it bounds it, with
    its length ("QOR WORD solid face edge length"), which :func:`_closed_faces` reads."""
    return f"""
For qe_i In {{0:#{volumes}[]-1}}
  qe_f[] = Abs(Boundary{{ Volume{{{volumes}[qe_i]}}; }});
  For qe_j In {{0:#qe_f[]-1}}
    Printf("QOR {word} %g %g 0 0", {volumes}[qe_i], qe_f[qe_j]);
    qe_c[] = Abs(Boundary{{ Surface{{qe_f[qe_j]}}; }});
    For qe_k In {{0:#qe_c[]-1}}
      Printf("QOR {word} %g %g %g %.6g", {volumes}[qe_i], qe_f[qe_j], qe_c[qe_k],
             Mass Curve{{qe_c[qe_k]}});
    EndFor
  EndFor
EndFor
"""


def _closed_faces(output, mark, word):
    """The number of faces printed by :func:`_probe_edges` that close a shell of their
    solid alone (the face of a sphere or a torus): a face none of whose edges bounds
    another face of the same solid, and that is closed in itself, each of its edges
    bounding it twice (a seam) or being a point (a sphere's pole). The faces of a solid
    whose faces are not sewn together (each with edges of its own, which the repair
    joins) bound their edges once and are not counted."""
    faces = {}
    for solid, face, edge, length in _marked(output, mark, word, 4):
        edges = faces.setdefault((solid, face), [])
        if edge:
            edges.append((edge, length))
    bounded = {}
    for (solid, face), edges in faces.items():
        for edge, _ in edges:
            bounded.setdefault((solid, edge), set()).add(face)

    def closed(solid, face, edges):
        # a pole's length is the round-off of a length none, far below any edge's
        small = 1e-9 * sum(length for _, length in edges)
        once = [length for edge, length in edges if [e for e, _ in edges].count(edge) == 1]
        return (all(bounded[(solid, e)] == {face} for e, _ in edges)
                and all(length <= small for length in once))

    return sum(closed(solid, face, edges) for (solid, face), edges in faces.items())


# The probe's printed lines start with a mark drawn anew for each run ("QOR" in the
# text below stands for it): Gmsh echoes the names an imported file gives its parts,
# newlines included, and a name cannot hold a mark it cannot know.
_PROBE_TAIL = """
av[] = Volume{:}; as[] = Surface{:}; ac[] = Curve{:}; nv = #av[]; ns = #as[]; nc = #ac[];
Printf("QOR counts %g %g %g", nv, ns, nc);
If (nv > 0) ent[] = Volume{:}; k = 3; Else ent[] = Surface{:}; k = 2; EndIf
For i In {0:#ent[]-1}
  If (k == 3) bb[] = BoundingBox Volume{ent[i]}; Else bb[] = BoundingBox Surface{ent[i]}; EndIf
  Printf("QOR box %.12g %.12g %.12g %.12g %.12g %.12g", bb[0], bb[1], bb[2], bb[3], bb[4], bb[5]);
EndFor
"""
# before the counts: the imported solids' faces by their edges (the faces that close a
# shell alone)
_PROBE_TAIL = "\nqe_v[] = Volume{:};" + _probe_edges("edges", "qe_v") + _PROBE_TAIL.lstrip("\n")


# The file read again whole, beside the import: Gmsh's import keeps only the file's
# highest dimension (and sewing with solids made drops the faces left over), so that
# faces outside its solids, and edges outside its faces, come in without a word.
# Merging reads every dimension; what that read adds, unrepaired (the file as it is),
# is counted (its solids, the faces bounding none, the edges bounding no face) and
# deleted before the counts below are taken. FILE stands for the file's name in the
# script's folder.
_PROBE_LOOSE = """
lq_v[] = Volume{:}; lq_s[] = Surface{:}; lq_c[] = Curve{:}; lq_p[] = Point{:};
""" + "\n".join(f"Geometry.{option} = 0;" for option in _HEALING) + """
qorvane_v = General.Verbosity; General.Verbosity = 2; Merge "FILE"; General.Verbosity = qorvane_v;
lq_nv[] = Volume{:}; lq_nv[] -= lq_v[]; lq_ns[] = Surface{:}; lq_ns[] -= lq_s[];
lq_nc[] = Curve{:}; lq_nc[] -= lq_c[]; lq_np[] = Point{:}; lq_np[] -= lq_p[];
lq_fs[] = lq_ns[]; If (#lq_nv[] > 0) lq_fs[] -= Abs(Boundary{ Volume{lq_nv[]}; }); EndIf
lq_fc[] = lq_nc[]; If (#lq_ns[] > 0) lq_fc[] -= Abs(Boundary{ Surface{lq_ns[]}; }); EndIf
Printf("QOR loose %g %g %g", #lq_nv[], #lq_fs[], #lq_fc[]);
""" + _probe_edges("file edges", "lq_nv") + """If (#lq_nv[] > 0) Recursive Delete { Volume{lq_nv[]}; } EndIf
lq_ns[] = Surface{:}; lq_ns[] -= lq_s[];
If (#lq_ns[] > 0) Recursive Delete { Surface{lq_ns[]}; } EndIf
lq_nc[] = Curve{:}; lq_nc[] -= lq_c[];
If (#lq_nc[] > 0) Recursive Delete { Curve{lq_nc[]}; } EndIf
lq_np[] = Point{:}; lq_np[] -= lq_p[];
If (#lq_np[] > 0) Recursive Delete { Point{lq_np[]}; } EndIf"""


def _run_mark():
    """A mark for the lines a script prints in one run, unknown beforehand."""
    import secrets

    return "QOR-" + secrets.token_hex(12)


def _marked(output, mark, word, count):
    """The number lists of the whole lines of ``output`` that read ``mark``, ``word``
    and ``count`` numbers, in order."""
    pattern = re.compile(re.escape(f"{mark} {word}") + r"((?: \S+){%d})" % count)
    found = []
    for line in output.splitlines():
        m = pattern.fullmatch(line.rstrip())
        if m:
            try:
                found.append([float(x) for x in m.group(1).split()])
            except ValueError:
                continue
    return found


# cad_info's records of CAD files, by the file as it is on disk, the import options and
# the gmsh program: a file probed once is not probed again while it stays the same
_CAD_INFO = {}
_CAD_INFO_LOCK = threading.Lock()
_CAD_INFO_KEPT = 64


def _cad_info_key(path, units, heal, scale, cmd):
    """The key of a probe of ``path`` in ``_CAD_INFO``; None when the file cannot be
    looked at (the probe then says what is wrong)."""
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    # the inode's time of change too: a file copied over it keeping its size and time
    return (os.path.realpath(path), st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns,
            st.st_ctime_ns, str(units), bool(heal), repr(scale), tuple(cmd))


def _open_any(path):
    """A CAD file open for reading, with only the checks of _atomic.open_regular."""
    return _atomic.open_regular(path, sys.maxsize)


def cad_info(path, units="auto", heal=True, scale=1.0, opener=None):
    """Count the solids, faces and edges of a CAD file and measure its bounding box, in
    metres after unit conversion, without meshing.

    STEP, IGES and BREP files are imported as :meth:`Geometry.import_cad` imports them
    (``units``, ``heal`` and ``scale`` as there) and probed by one run of the gmsh
    program; the record is kept, and a file probed again with the same options and the
    same program while its size and time of change stay the same is not run again.
    STL files are read directly: ``units`` is "auto" (metres) or a key of UNITS,
    ``scale`` an extra factor, and the record also holds "stl", the closure check of
    the scaled surface.

    Returns a record with "volumes", "surfaces", "curves" and the corners "lo" and
    "hi" of the box (over all volumes, or all surfaces when there is none). For an STL
    file: volumes is 1 when the surface is closed, else 0; surfaces the number of
    triangles; curves 0. A CAD file whose solids, read as they are, have faces that
    close a shell alone which the repair drops also holds "lost_faces", their number.
    ``opener`` opens the file where it is read, as for :meth:`Geometry.import_cad`."""
    if _extension(path) == ".stl":
        factor = scale * (1 if units == "auto" else UNITS[units])
        stl = _load("stl")
        record = stl.check(stl.read_stl(path, opener) * factor)
        lo, hi = record["bounds"]
        return {"volumes": 1 if record["watertight"] else 0, "surfaces": record["triangles"],
                "curves": 0, "lo": [float(x) for x in lo], "hi": [float(x) for x in hi],
                "stl": record}
    cmd = gmsh_command()
    if cmd is None:
        raise RuntimeError("the gmsh program was not found: python -m pip install gmsh")
    key = _cad_info_key(path, units, heal, scale, cmd)
    with _CAD_INFO_LOCK:
        kept = _CAD_INFO.get(key) if key is not None else None
    if kept is not None:
        return _copied_info(kept)
    record = _probed_info(path, units, heal, scale, cmd, opener)
    if key is not None:
        with _CAD_INFO_LOCK:
            if len(_CAD_INFO) >= _CAD_INFO_KEPT:
                _CAD_INFO.pop(next(iter(_CAD_INFO)))
            _CAD_INFO[key] = _copied_info(record)
    return record


def part_dimension(path):
    """The dimension of the study a part file needs: 3 for an STL surface or a CAD file
    that holds a solid, 2 for one of faces only. The file is counted as it is, unhealed:
    repairing it is an import option the user chooses (a valid solid that sewing turns
    into loose faces still counts as the solid it is)."""
    if _extension(path) == ".stl":
        return 3
    return 3 if cad_info(path, heal=False)["volumes"] > 0 else 2


def _copied_info(record):
    return {k: list(v) if isinstance(v, list) else v for k, v in record.items()}


def _probed_info(path, units, heal, scale, cmd, opener=None):
    """:func:`cad_info` of a CAD file by one run of the gmsh program ``cmd``."""
    g = Geometry(3)
    g._import_cad(path, units, heal, scale, opener, probe=False)
    from . import _gmshcompat

    caps = _gmshcompat.capabilities(cmd, _run)
    folder = tempfile.mkdtemp(prefix="qorvane_cad_")
    try:
        mark = _run_mark()
        loose = _PROBE_LOOSE.replace('Printf("QOR ', f'Printf("{mark} ').replace(
            "FILE", _gmshcompat.asset_name(next(iter(g._assets)), caps))
        text = ('SetFactory("OpenCASCADE");\n' + "\n".join(g._lines[2:]) + loose
                + _PROBE_TAIL.replace('Printf("QOR ', f'Printf("{mark} '))
        with open(os.path.join(folder, "info.geo"), "w") as f:
            f.write(_gmshcompat.for_run(text, caps))
        g._write_assets(folder)
        _gmshcompat.rename_assets(folder, g._assets, caps)
        try:
            run = _run(cmd + ["info.geo", "-0", "-o", "x.geo_unrolled"], folder)
        except OSError as e:
            raise GmshNotStarted(f"the gmsh program could not be started ({cmd[-1]}): "
                                 f"{e.strerror or e}") from e
        output = (run.stdout or "") + (run.stderr or "")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    counts = _marked(output, mark, "counts", 3)
    counts = [int(x) for x in counts[-1]] if counts else None
    boxes = _marked(output, mark, "box", 6)
    base = os.path.basename(path)
    if counts is None:
        lines = output.splitlines()
        errors = [x for x in _said(output) if "Error" in x]
        if not errors and (run.returncode < 0 or run.returncode > 128):
            # killed by a signal: the reader broke down on the file's content
            raise RuntimeError(f"could not read {base}: Gmsh broke down reading it; the file "
                               "is damaged or of another format than its extension says")
        shown = [g.explain(line) for line in errors or lines[-10:]]
        raise RuntimeError(f"could not read {base}:\n" + "\n".join(shown))
    if not boxes:
        raise RuntimeError(f"{base} contains no solids or faces")
    record = {"volumes": counts[0], "surfaces": counts[1], "curves": counts[2],
              "lo": [min(b[i] for b in boxes) for i in range(3)],
              "hi": [max(b[3 + i] for b in boxes) for i in range(3)]}
    loose = _marked(output, mark, "loose", 3)
    if loose:
        # what the import leaves out: faces beside the solids, unless the repair made
        # solids of faces (then those faces are in them), and edges beside the faces
        solids, faces, edges = (int(x) for x in loose[-1])
        if counts[0] > 0 and faces > 0 and solids == counts[0]:
            record["loose_surfaces"] = faces
        if edges > 0:
            record["loose_curves"] = edges
        # the repair's sewing gives a face that closes a shell alone (a spherical cavity, a
        # body of one face) as a face outside any shell, which making solids then drops
        lost = _closed_faces(output, mark, "file edges") - _closed_faces(output, mark, "edges")
        if heal and lost > 0:
            record["lost_faces"] = lost
    return record


# STEP and IGES parts are text, which an editor may have saved with a UTF-8 byte-order mark:
# OpenCASCADE reads no shape from such a file, so its copy for Gmsh leaves the mark out.
_TEXT_CAD = (".step", ".stp", ".iges", ".igs")


def _open_binary(path):
    return open(path, "rb")


#: What a STEP or IGES part that is not whole lacks, by the check's format name.
_LACKS = {"step": "it does not begin with ISO-10303-21; or not end with END-ISO-10303-21;",
          "iges": "its start or terminate section is missing"}


def copy_asset(name, path, opener, target):
    """Copy the imported part ``path`` (opened by ``opener`` when given) to ``target``, the
    file Gmsh reads as the asset ``name`` (part_1.step, ...), as every build writes it: a
    STEP or IGES part without a byte-order mark, each part only when it is whole
    (qorvane._complete): else ValueError "{file} is not a readable BREP file ..." and
    RuntimeError "could not read {file}: it is not a readable STEP file ..." (IGES
    likewise), the sentences of the CAD probe, since OpenCASCADE reads a BREP file cut short
    for as long as Gmsh is let run and no shape of a STEP or IGES one."""
    if opener is None and _CHECKED.get(_extension(name)) is None:
        _atomic.copy_file(path, target)
        return
    with (opener or _open_binary)(path) as source:
        _refuse_cut(name, path, source)
        _atomic.copy_open(source, target, skip=_mark_length(name, source))


def check_asset(name, path, opener):
    """Raise what :func:`copy_asset` raises for a part it would refuse (or could not open),
    writing nothing."""
    with (opener or _open_binary)(path) as source:
        _refuse_cut(name, path, source)


def _refuse_cut(name, path, source):
    fmt = _CHECKED.get(_extension(name))
    cut = fmt and _complete.problem_of(source, fmt)
    base = os.path.basename(path)
    if cut and fmt == "brep":
        raise ValueError(f"{base} is not a readable BREP file ({cut}); it is damaged, cut "
                         "short or of another format than its extension says")
    if cut:
        raise RuntimeError(f"could not read {base}: it is not a readable {fmt.upper()} file "
                           f"({_LACKS[fmt]}); the file is damaged, cut short or of another "
                           "format than its extension says")


#: The parts checked whole before Gmsh reads them, by extension: the check's format.
_CHECKED = {".brep": "brep", ".brp": "brep", ".step": "step", ".stp": "step",
            ".iges": "iges", ".igs": "iges"}


def _mark_length(name, f):
    """3 when ``f``, the STEP or IGES part ``name``, begins with a UTF-8 byte-order mark;
    else 0."""
    if not name.lower().endswith(_TEXT_CAD):
        return 0
    f.seek(0)
    return 3 if f.read(3) == b"\xef\xbb\xbf" else 0
