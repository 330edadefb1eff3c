"""The Gmsh process of the CAD session (started by :mod:`qorvane.cad.session`).

It reads one JSON request a line from standard input and answers each with
one JSON line on standard output, keeping one Gmsh model (OpenCASCADE) open
between requests:

- {"op": "geo", "text": ..., "folder": ...}: run the .geo text in the open
  model (what the earlier texts since the last clear defined stays defined);
  the text's relative file names are read in "folder" when it is given (the
  text is run from a file there), else in the server's own folder; answers
  "ok" and "log", the messages Gmsh logged meanwhile ("Error..." for errors);
- {"op": "name", "text": ..., "folder": ..., "naming": {...}}: run the text as
  "geo" does, then name the part's faces after the feature it made (the
  naming record holds the feature's "word", its role "samples" and "probes",
  "tol" and "size"; see :mod:`qorvane.cad.naming`); answers "log" and
  "faces", the face list as the namer's delta, and with "survey" true in the
  naming record "survey": {"edges": the answer of {"op": "edges"},
  "volumes": [[volume, its adjacencies], ...]}. With "unfixed" true in the
  naming record the text runs without OpenCASCADE's automatic repair of new
  shapes (Geometry.OCCAutoFix), which on a sound result changes nothing and
  costs a seventh of a fillet's merge; a volume left inside out then answers
  no faces and the log line INVERTED, and the caller runs the text again with
  the repair on;
- {"op": "edges"}: the named edges of the part now, [[tag, record], ...];
  with "tags" those curves' alone, with "names" true [[tag, name, face tags],
  ...] without the curves' geometry; with "up" true each [tag, record] goes on
  with the curve's adjacencies and those of its first face (as the call
  "model.getAdjacencies" answers them; None without a face), where Gmsh
  tells them; with "names" true and "want" (edge names) the row of each edge
  of those names goes on with its record and, where Gmsh tells them, those
  adjacencies;
- {"op": "call", "calls": [[name, [args...]], ...], "stop": bool}: call the
  gmsh API functions by dotted name; answers "results", one per call; with
  "stop" false a failing call answers {"error": message} in its place;
- {"op": "clear"}: start a new, empty model;
- {"op": "snap"}: keep the state of the model as it is now (the model, the
  script's variables and the face names); answers its "id";
- {"op": "restore", "id": ...}: go back to a state kept by "snap" (which
  stays kept);
- {"op": "forget", "ids": [...]}: let kept states go;
- {"op": "quit"}: end, without an answer. The process also ends when its
  input ends, with every engine it forked even when one is busy in Gmsh.

Where the system can fork, "geo" and "name" run under a computing limit
(:data:`CPU_S` CPU seconds, or the request's "cpu"): OpenCASCADE can spin for
good on a boolean, and an engine that reaches the limit, or crashes on the
text, ends; the front answers that request as failed and goes on from its
seed and its kept states.

A failure answers "ok" false and "error". Standard output carries nothing
but answers: the answers go to a copy of file descriptor 1 made before gmsh
is loaded, and descriptor 1 itself is pointed at the null device, since
OpenCASCADE's STEP writer prints its banner there. Calls that this Gmsh
answers differently from a current one go through :mod:`qorvane._gmshapi`.

Where the system can fork, this process is a front that holds no model: Gmsh
runs in an engine process forked from it, and a kept state is an idle copy
of the engine (a fork, which shares the engine's memory until either writes
to it; a snap is answered while the engine forks, and the copy is taken in
before the engine is asked anything else). Going back to a kept state forks
that copy again and drops the engine; while the session asks nothing, the
front has the state kept or gone back to last fork a spare copy, which the
next restore of it takes at once, and lets dropped engines end. A clear
starts the model anew in a copy of the first state the engine had (the
seed); the front has one such copy forked and cleared ahead while the
session is idle, so that a clear is answered at once, and that copy then
makes its memory its own as a spare copy does. On Linux a spare copy
makes the memory it shares with its kept state its own, and maps the loaded
code, while it waits, so that its first feature does not fault on those
pages one by one.
Each engine talks to the front over a socket of its own and ends when the
socket closes; all of them are in the front's process group, so a stop of
the group stops every one. Elsewhere the front runs the model itself and keeps
no states.
"""

import contextlib
import errno
import faulthandler
import gc
import json
import os
import select
import shutil
import signal
import socket
import sys
import threading
import time

try:
    import resource
except ImportError:  # no process limits on this system: pieces of script run unlimited
    resource = None

# The namer's arrays are tiny: a pool of BLAS threads would only spin, and be
# stopped and started again by every fork.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


def _reply_channel():
    """A text stream on a copy of descriptor 1; descriptor 1 and sys.stdout
    then lead to the null device."""
    out = os.fdopen(os.dup(1), "w", encoding="utf-8", newline="\n")
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)
    sys.stdout = open(os.devnull, "w")
    return out


def _load(name):
    """A module of the package loaded from its file, without the package (the
    server runs in isolated mode)."""
    import importlib.util

    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, *name.split("/")) + ".py"
    spec = importlib.util.spec_from_file_location("qorvane_" + name.replace("/", "_"), path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _load_api():
    """The capability layer :mod:`qorvane._gmshapi`."""
    return _load("_gmshapi")


_NUMBERS = (float, int)


def _plain(x):
    """A gmsh return value as JSON: tuples and arrays as (nested) lists."""
    if isinstance(x, (list, tuple)):
        # most answers are flat lists of plain numbers: taken as they are
        if all(type(v) in _NUMBERS for v in x):
            return list(x)
        return [_plain(v) for v in x]
    if hasattr(x, "tolist"):
        return x.tolist()
    if isinstance(x, (str, bool, int, float)) or x is None:
        return x
    return str(x)


def _message(e):
    text = str(e).strip()
    return text or type(e).__name__


#: the log line of a "name" answer whose text, run with "unfixed", left a
#: volume inside out
INVERTED = "QORVANE_INVERTED"

# An error inside a loop head leaves the parser of older releases inside that
# loop for good, even across a clear: every later text then fails.
_STUCK = ("Gmsh's script reader stopped working after an earlier error; "
          "start a new model to go on")


class GeoError(RuntimeError):
    """A .geo text that Gmsh refused; ``log`` holds what it logged."""

    def __init__(self, message, log):
        super().__init__(message)
        self.log = log


class Server:
    """One Gmsh model, the names of its faces, and the requests on them.

    ``work`` is the folder for the pieces of script; ``restart`` is set when
    only a new process can serve the next request (the script reader is stuck
    and a clear was asked for)."""

    def __init__(self, gmsh, gmshapi, naming, work):
        self.gmsh = gmsh
        self.work = work
        self.count = 0
        self._link = None
        self.boxed = False
        self.stuck = False
        self.restart = False
        gmsh.initialize(readConfigFiles=False)
        gmsh.option.setNumber("General.Terminal", 0)
        self.api = gmshapi.Api(gmsh, gmshapi.probe(gmsh), self.run_geo)
        self.naming = naming

        class Namer(naming.Namer):
            # gmsh answers here; the feature's word and roles come with the request
            local = True

            def _word(self, f):
                return str(f.get("word") or "")

            def _predict(self, f, prev):
                return f.get("samples") or [], f.get("probes") or []

        self._Namer = Namer
        self.namer = self._namer()
        gmsh.model.add("qorvane")

    def _namer(self):
        return self._Namer(self.naming.LocalApi(self.gmsh, self.api, _plain))

    def run_geo(self, text, folder=None):
        """Merge the .geo ``text`` into the open model from a file in ``folder``
        (default the server's own), where Gmsh looks for its relative file names;
        returns the log lines. A failure raises :class:`GeoError` with Gmsh's
        message and log."""
        if self.stuck:
            raise GeoError(_STUCK, [])
        text = str(text)
        if not text.endswith("\n"):
            text += "\n"
        self.count += 1
        folder = self.work if folder is None else str(folder)
        if not os.path.isdir(folder):
            raise GeoError(f"the folder of the imported files is gone: {folder}", [])
        path = os.path.join(self._entry(folder),
                            f".qorvane_piece{os.getpid():010d}_{self.count:012d}.geo")
        # created anew: a file or link of that name is never written through
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w",
                  encoding="utf-8") as f:
            f.write(text)
        gmsh = self.gmsh
        # messages name the piece's file, which means nothing to the user
        where = f"'{path}', "
        gmsh.logger.start()
        try:
            gmsh.merge(path)
        except Exception as e:
            log = [line.replace(where, "") for line in gmsh.logger.get()]
            raise GeoError(str(e).replace(where, ""), log) from None
        else:
            return [line.replace(where, "") for line in gmsh.logger.get()]
        finally:
            gmsh.logger.stop()
            os.remove(path)

    def _entry(self, folder):
        """The path ``folder`` is reached by from the server's own folder, of one
        length whatever the folder and the process id (Gmsh keeps the path of
        each script on its heap, where a path of another length would move its
        later allocations): a link in the server's folder to ``folder``;
        ``folder`` itself where links cannot be made."""
        target = os.path.abspath(folder)
        pid = os.getpid()
        link = os.path.join(self.work, f"in{pid:010d}")
        if self._link != (pid, target):
            fresh = link + ".new"
            try:
                if os.path.lexists(fresh):
                    os.remove(fresh)
                os.symlink(target, fresh, target_is_directory=True)
                os.replace(fresh, link)
            except (OSError, NotImplementedError):
                return folder
            self._link = (pid, target)
        return link

    def _parser_works(self):
        try:
            self.run_geo("qorvane_parser_works = 1;")
        except GeoError:
            return False
        return True

    def _geo(self, text, folder=None):
        """The answer to a piece of script: {"ok": True, "log"} or the failure."""
        try:
            return {"ok": True, "log": self.run_geo(text, folder)}
        except Exception as e:
            if not self.stuck and not self._parser_works():
                self.stuck = True
            return {"ok": False, "log": getattr(e, "log", []), "error": _message(e)}

    # Calls that only look at the model: the box Gmsh keeps of it may stay held.
    _LOOKS = ("model.get", "model.occ.get", "model.isInside", "parser.getNumber")

    def _hold_box(self):
        """Hold the box Gmsh keeps of the model (a box statement) while features
        are merged: Gmsh then works out the box of the whole model fewer times
        after each merged text, and the box after each merge is the same, but a
        merge on a part of 30 to 60 features costs a third less. Only requests
        that look at the model are answered with the box held."""
        if self.boxed or self.stuck:
            return
        get = self.gmsh.option.getNumber
        lo = [get(f"General.Min{c}") for c in "XYZ"]
        hi = [get(f"General.Max{c}") for c in "XYZ"]
        numbers = ", ".join(f"{x!r}" for pair in zip(lo, hi) for x in pair)
        try:
            self.run_geo(f"BoundingBox {{{numbers}}};")
        except GeoError:
            return
        self.boxed = True

    def _free_box(self):
        """Let Gmsh work out the model's box again after every change, as before
        :meth:`_hold_box` (meshes, texts and other calls may depend on it)."""
        if not self.boxed:
            return
        self.boxed = False
        try:
            self.run_geo("BoundingBox;")
        except GeoError:
            pass

    def _frees_box(self, req):
        """True when ``req`` may depend on the box being worked out anew."""
        op = req.get("op")
        if op in ("name", "edges"):
            return False
        if op == "call":
            try:
                return not all(str(name).startswith(self._LOOKS)
                               for name, _ in req.get("calls", []))
            except (TypeError, ValueError):
                return True
        return True

    def _name(self, req):
        self._hold_box()
        text = str(req.get("text") or "")
        naming = req.get("naming") or {}
        unfixed = bool(naming.get("unfixed")) and bool(text.strip())
        if unfixed:
            fix = self.gmsh.option.getNumber("Geometry.OCCAutoFix")
            self.gmsh.option.setNumber("Geometry.OCCAutoFix", 0)
        try:
            answer = self._geo(text, req.get("folder")) if text.strip() else {"ok": True, "log": []}
        finally:
            if unfixed:
                self.gmsh.option.setNumber("Geometry.OCCAutoFix", fix)
        if not answer["ok"] or any(str(line).startswith("Error") for line in answer["log"]):
            # the session reports the error; the names stay those before the text
            return answer
        if unfixed and self._inverted():
            # the caller runs the text again with the repair on; this state is dropped
            answer["log"] = list(answer["log"]) + [INVERTED]
            answer["faces"] = []
            return answer
        namer = self.namer
        try:
            namer.tol = float(naming.get("tol", namer.tol))
            namer.size = float(naming.get("size", namer.size))
            namer.edges = None
            with self._lists():
                namer._name(naming.get("index"), naming, None)
        except Exception as e:  # noqa: BLE001 - reported to the caller
            return {"ok": False, "error": _message(e)}
        answer["faces"] = namer.delta()
        if naming.get("survey"):
            survey = self._survey()
            if survey is not None:
                answer["survey"] = survey
        return answer

    def _survey(self):
        """What a build asks of the part once its last feature is named: the named
        edges, as {"op": "edges"} answers them, and each volume's adjacencies,
        as the call "model.getAdjacencies" (3, volume) answers them; None when
        Gmsh cannot tell them (the build then asks on its own)."""
        try:
            with self._lists():
                edges = self.namer.edges_now(None)
                vols = [t for _, t in self.gmsh.model.getEntities(3)]
                adjacent = [[v, _plain(self.api.call("model.getAdjacencies", [3, v]))]
                            for v in vols]
        except Exception:  # noqa: BLE001 - asked again by the build
            return None
        return {"edges": [[t, self.naming.edge_record(e)] for t, e in edges.items()],
                "volumes": adjacent}

    @contextlib.contextmanager
    def _lists(self):
        """gmsh answering vectors as lists while the namer asks its many small
        questions: the same numbers, without the cost of an array for each
        answer (calls with large answers, such as a mesh's nodes, keep arrays)."""
        was = getattr(self.gmsh, "use_numpy", None)
        if was is None:
            yield
            return
        self.gmsh.use_numpy = False
        try:
            yield
        finally:
            self.gmsh.use_numpy = was

    def _inverted(self):
        """True when a volume of the model is inside out (its volume not above
        zero), as a result left unrepaired can be."""
        occ = self.gmsh.model.occ
        try:
            return any(not occ.getMass(3, t) > 0 for _, t in occ.getEntities(3))
        except Exception:  # noqa: BLE001 - a volume OpenCASCADE cannot measure
            return True

    def _edges(self, req):
        """The named edges: all of them, those of "tags", or with "names" only
        [tag, name, face tags] of each, which for an edge named in "want" goes
        on with its record and what "up" adds."""
        naming = self.naming
        try:
            with self._lists():
                if req.get("names"):
                    rows = [[t, n, f] for t, n, f in self.namer.edge_names()]
                    want = {str(w) for w in req.get("want") or ()}
                    tags = [row[0] for row in rows if row[1] in want]
                    if tags:
                        full = self.namer.edges_now(tags)
                        for row in rows:
                            e = full.get(row[0])
                            if e is not None:
                                row.append(naming.edge_record(e))
                                row += self._up(row[0])
                    return {"ok": True, "edges": rows}
                tags = req.get("tags")
                edges = self.namer.edges_now(None if tags is None else [int(t) for t in tags])
                rows = [[t, naming.edge_record(e)] for t, e in edges.items()]
                if req.get("up"):
                    for row in rows:
                        row += self._up(row[0])
        except Exception as e:  # noqa: BLE001 - reported to the caller
            return {"ok": False, "error": _message(e)}
        return {"ok": True, "edges": rows}

    def _up(self, curve):
        """[the adjacencies of ``curve``, those of its first face (None without
        one)] as the call "model.getAdjacencies" answers them; [] when Gmsh
        cannot tell them."""
        try:
            up = _plain(self.api.call("model.getAdjacencies", [1, curve]))
            face = _plain(self.api.call("model.getAdjacencies", [2, up[0][0]])) if up[0] else None
        except Exception:  # noqa: BLE001 - the caller asks on its own
            return []
        return [up, face]

    def handle(self, req):
        op = req.get("op")
        if self.boxed and op != "clear" and self._frees_box(req):
            self._free_box()
        if op == "geo":
            return self._geo(req.get("text", ""), req.get("folder"))
        if op == "name":
            return self._name(req)
        if op == "edges":
            return self._edges(req)
        if op == "call":
            stop = req.get("stop", True)
            results = []
            for item in req.get("calls", []):
                try:
                    name, args = item
                    results.append(_plain(self.api.call(name, list(args))))
                except Exception as e:
                    message = _message(e.args[0] if isinstance(e, KeyError) and e.args else e)
                    if stop:
                        return {"ok": False, "error": message}
                    results.append({"error": message})
            return {"ok": True, "results": results}
        if op == "clear":
            if self.stuck:
                # only a new process has a working parser again
                self.restart = True
                return {"ok": True}
            try:
                # Gmsh anew, not only its model: the options a script sets
                # (Geometry.Tolerance, ...) and the box of the last model outlive a
                # clear, and booleans depend on them
                self.gmsh.finalize()
                self.gmsh.initialize(readConfigFiles=False)
                self.gmsh.option.setNumber("General.Terminal", 0)
                self.boxed = False
                self.gmsh.model.add("qorvane")
                self.namer = self._namer()
                return {"ok": True}
            except Exception as e:
                return {"ok": False, "error": _message(e)}
        if op in ("snap", "restore", "forget"):
            return {"ok": False, "error": "this system keeps no states of the model"}
        return {"ok": False, "error": f"unknown request '{op}'"}


def _parse(line):
    """(request, None) or (None, the answer to a line that is not a request)."""
    try:
        req = json.loads(line)
        if not isinstance(req, dict):
            raise ValueError("a request is a JSON object")
    except ValueError as e:
        return None, {"ok": False, "error": f"the request is not valid: {e}"}
    return req, None


# ---------------------------------------------------------------- engines

#: the computing time (CPU seconds) one piece of script ("geo", "name") may take
#: in an engine when its request names none ("cpu"): OpenCASCADE can spin for
#: good on a boolean (the merge of a union's faces), and the engine then ends,
#: which the front answers as the request's failure
CPU_S = 40.0


def _cpu_seconds(req):
    """The CPU seconds request ``req`` may take, None for no limit."""
    if req.get("op") not in ("geo", "name"):
        return None
    cpu = req.get("cpu", CPU_S)
    if isinstance(cpu, bool) or not isinstance(cpu, (int, float)) or not cpu > 0:
        return None
    return float(cpu)


@contextlib.contextmanager
def _cpu_limit(seconds):
    """Let this process compute ``seconds`` more (None: no limit) until the
    block ends: past them the system ends it (SIGXCPU). The limit counts the
    computing time, not the time a loaded machine takes to give it, so a
    request gets the same answer at any load."""
    if seconds is None or resource is None:
        yield
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_CPU)
    used = resource.getrusage(resource.RUSAGE_SELF)
    limit = int(used.ru_utime + used.ru_stime + seconds) + 1
    if hard != resource.RLIM_INFINITY:
        limit = min(limit, hard)
    try:
        resource.setrlimit(resource.RLIMIT_CPU, (limit, hard))
    except (ValueError, OSError):
        yield
        return
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_CPU, (soft, hard))


class _Lines:
    """Request lines from a socket, with the descriptors that came with them."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.fds = []

    def next(self):
        """(line, descriptors) of the next request; (None, []) at the end."""
        while b"\n" not in self.buf:
            try:
                data, fds, _, _ = socket.recv_fds(self.sock, 1 << 20, 4)
            except OSError:
                data, fds = b"", []
            self.fds += fds
            if not data:
                return None, []
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        fds, self.fds = self.fds, []
        return line, fds


#: madvise advice of Linux 5.14 and later: the pages of a range mapped in
#: place as a read of each would map them, or made writable in place as a
#: write would (their contents unchanged)
_POPULATE_READ, _POPULATE_WRITE = 22, 23
#: pages filled at a time between looks for a request
_WARM_STEP = 64
#: pages whose /proc/self/pagemap entries are read at a time
_SCAN = 4096
#: the most memory a spare copy makes its own (bytes)
_WARM_BYTES = 64 << 20
#: the most of the loaded code a spare copy maps (bytes; no memory of its own)
_CODE_BYTES = 256 << 20
#: bits of a pagemap entry: the page is present, a page of a file (or shared
#: memory), mapped by this process alone
_PRESENT, _FILE, _ALONE = 1 << 63, 1 << 61, 1 << 56


def _shared_runs(pagemap, a, b, page):
    """(first, end) page offsets from ``a`` of the runs of pages in a..b that
    this process shares copy-on-write with the one it was forked from:
    present, anonymous and not mapped by this process alone."""
    import numpy as np

    n = (b - a) // page
    data = os.pread(pagemap, 8 * n, 8 * (a // page))
    if len(data) != 8 * n:
        return []
    e = np.frombuffer(data, dtype=np.uint64)  # native order, as the kernel writes them
    mask = np.uint64(_PRESENT | _FILE | _ALONE)
    shared = np.concatenate([[0], (e & mask) == np.uint64(_PRESENT), [0]]).astype(np.int8)
    edges = np.flatnonzero(np.diff(shared))
    return [(int(i), int(j)) for i, j in zip(edges[0::2], edges[1::2])]


def _mappings():
    """(writable, code): the (start, end) of this process's private writable
    mappings, the heap first, then anonymous memory, then the writable parts
    of loaded files; and of the code of loaded files."""
    writable, code = [], []
    with open("/proc/self/maps") as f:
        for line in f:
            parts = line.split()
            if len(parts) < 2 or not parts[1].endswith("p"):
                continue
            lo, hi = (int(x, 16) for x in parts[0].split("-"))
            path = parts[5] if len(parts) > 5 else ""
            if parts[1].startswith("rw"):
                writable.append((0 if path == "[heap]" else 1 if not path else 2, lo, hi))
            elif parts[1] == "r-xp" and path.startswith("/"):
                code.append((lo, hi))
    return [(lo, hi) for _, lo, hi in sorted(writable)], code


def _warm(sock):
    """Make the memory this copy shares with the engine it was forked from its
    own ahead of use: those pages, which its first writes would copy one by
    one, are copied now (the heap first, at most :data:`_WARM_BYTES`), and
    the code of the loaded libraries, which a fork leaves unmapped in the
    copy, is mapped (at most :data:`_CODE_BYTES`, of the files' pages the
    system holds anyway). A restore of a kept state starts from such a copy,
    and the feature it runs first writes to about a thousand shared pages and
    runs code from a few hundred more, which costs it a sixth of its time. The
    copy is forked while the session is idle and stops here as soon as a
    request comes on ``sock``. Linux only: elsewhere, and where the kernel
    cannot do it, nothing is done."""
    if not sys.platform.startswith("linux"):
        return
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        madvise = libc.madvise
        madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        madvise.restype = ctypes.c_int
        page = os.sysconf("SC_PAGE_SIZE")
        writable, code = _mappings()
        pagemap = os.open("/proc/self/pagemap", os.O_RDONLY)
    except (OSError, ValueError, AttributeError):
        return

    def asked():
        return bool(select.select([sock], [], [], 0)[0])

    def fill(lo, runs, advice, left):
        """Fill the runs of pages from ``lo``; the pages left of ``left``, or
        None when a request came or the kernel cannot do it."""
        for start, end in runs:
            for k in range(start, end, _WARM_STEP):
                count = min(_WARM_STEP, end - k, left)
                if count <= 0:
                    return 0
                if asked():
                    return None
                if madvise(lo + k * page, count * page, advice) != 0:
                    if ctypes.get_errno() == errno.EINVAL:
                        return None  # a kernel without it, or memory it cannot fill
                    break  # a part it cannot fill (the mapping changed): the next run
                left -= count
        return left

    try:
        left = _WARM_BYTES // page
        for lo, hi in writable:
            for a in range(lo, hi, _SCAN * page):
                if left > 0:
                    left = fill(a, _shared_runs(pagemap, a, min(hi, a + _SCAN * page), page),
                                _POPULATE_WRITE, left)
                if left is None:
                    return
        left = _CODE_BYTES // page
        for lo, hi in code:
            if left > 0:
                left = fill(lo, [(0, (hi - lo) // page)], _POPULATE_READ, left)
            if left is None:
                return
    except (OSError, ValueError, ImportError):
        return
    finally:
        os.close(pagemap)


def _serve(server, sock, out=None):
    """An engine: answer the front's requests on ``sock`` until it closes.
    {"op": "fork"} comes with a new socket: the engine forks, the child serves
    that socket with a copy of this state, and the parent answers the child's
    process id. With "warm" true the child first makes the memory it shares
    with the engine its own (:func:`_warm`); a clear with "warm" true does the
    same once it is answered, until the next request comes. A request line that begins with
    :data:`_DIRECT` is answered on descriptor ``out`` (the session's reply
    channel), and the front is then told :data:`_SENT` alone."""
    lines = _Lines(sock)
    while True:
        warm = False
        line, fds = lines.next()
        if line is None:
            os._exit(0)
        direct = out is not None and line.startswith(_DIRECT)
        if direct:
            line = line[len(_DIRECT):]
        req, answer = _parse(line)
        if req is not None and req.get("op") == "fork":
            if len(fds) != 1:
                for fd in fds:
                    os.close(fd)
                answer = {"ok": False, "error": "a fork needs one socket"}
            else:
                child = socket.socket(fileno=fds[0])
                pid = os.fork()
                if pid == 0:
                    sock.close()
                    sock, lines = child, _Lines(child)
                    if req.get("warm"):
                        _warm(child)
                    continue
                child.close()
                answer = {"ok": True, "pid": pid}
        elif req is not None:
            # the limit ends before the answer is written: a cut-off line never
            # reaches the session
            with _cpu_limit(_cpu_seconds(req)):
                answer = server.handle(req)
            if server.restart:
                answer = dict(answer, restart=True)
                server.restart = False
            elif req.get("op") == "clear" and req.get("warm") is True and answer.get("ok"):
                warm = True
        data = (json.dumps(answer) + "\n").encode("utf-8")
        try:
            if direct:
                view = memoryview(data)
                while view:
                    view = view[os.write(out, view):]
                data = _SENT
            sock.sendall(data)
        except OSError:
            os._exit(0)
        if warm:
            _warm(sock)


def _engine(sock, work, out=None, note=None):
    """The first engine, in a process forked from the front (``out``: the
    session's reply channel, see :func:`_serve`; ``note``: where it and its copies
    say why they end, see :func:`_last_words`)."""
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # kept states end unwatched
    if resource is not None:
        # an engine ended by its computing limit (or a crash in Gmsh) leaves no core
        try:
            resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
        except (ValueError, OSError):
            pass
    if note is not None:
        _last_words(note)
    gmshapi, naming = _load_api(), _load("cad/naming")
    import gmsh

    server = Server(gmsh, gmshapi, naming, work)
    # What is loaded by now lives as long as the engine: out of the collector's
    # sweeps, which would otherwise write to every object of it and so copy the
    # pages a kept state shares with the engine it was forked from.
    gc.freeze()
    _serve(server, sock, out)


def _last_words(fd):
    """Have this engine, and the copies forked from it, write their stack to ``fd``
    before they end on their computing limit (SIGXCPU, then ended by it as before) or on
    a fault of their own (faulthandler's fatal signals): an engine ended from outside (the
    system's kill when memory runs out) goes without a word."""
    faulthandler.enable(fd, all_threads=False)
    if hasattr(signal, "SIGXCPU"):
        faulthandler.register(signal.SIGXCPU, fd, all_threads=False, chain=True)


class _Peer:
    """The front's end of one engine's socket."""

    def __init__(self, sock):
        self.sock = sock
        self.reader = sock.makefile("rb")

    def ask(self, req, fds=()):
        """The engine's answer to ``req``, or None when the engine has ended."""
        data = (json.dumps(req) + "\n").encode("utf-8")
        return self.ask_line(data, fds)

    def ask_line(self, data, fds=()):
        try:
            if fds:
                socket.send_fds(self.sock, [data], list(fds))
            else:
                self.sock.sendall(data)
            line = self.reader.readline()
        except OSError:
            return None
        if not line:
            return None
        return line

    def close(self):
        for item in (self.reader, self.sock):
            try:
                item.close()
            except OSError:
                pass


#: the clear request as the session sends it, and as the front sends it to a
#: copy of the seed that it clears ahead (which then warms, see :func:`_serve`)
_CLEAR = b'{"op": "clear"}'
_CLEAR_AHEAD = b'{"op": "clear", "warm": true}'
#: the mark before a request line that the engine answers on the session's
#: reply channel itself, and what it then tells the front
_DIRECT = b"\x01"
_SENT = b'{"sent": true}\n'

#: how the session's requests that the front passes on to the engine begin
_PASSED = (b'{"op": "name", ', b'{"op": "geo", ', b'{"op": "call", ', b'{"op": "edges"')
#: those of them that run under the engine's computing limit
_LIMITED = _PASSED[:2]


class Front:
    """The process the session speaks to: it relays requests to the engine and
    keeps the states that "snap" asked for as idle engines. With ``direct``
    the engines answer the requests relayed to them on the reply channel
    themselves (one process less to wake on the way back), and :meth:`handle`
    gives :data:`SENT` for those."""

    #: what :meth:`handle` gives for a request the engine has answered itself
    SENT = object()

    def __init__(self, reply, work, direct=False):
        self.reply = reply
        self.work = work
        self.direct = bool(direct)
        self.token = os.urandom(6).hex()
        self.count = 0
        self.kept = {}
        # (key, kept engine, our end of the socket) of a copy of a kept state
        # forked ahead of a restore of it, and what waits for idle time
        self.spare = None
        self.chores = []
        # what the engines write as they end (see _last_words); never blocks a writer
        self.notes, note = os.pipe()
        for fd in (self.notes, note):
            os.set_blocking(fd, False)
        try:
            self.engine = self._first(note)
        finally:
            os.close(note)
        self.seed = self._fork(self.engine)
        # a copy of the seed that has run a clear request already (its answer
        # waits on its socket), forked while the session is idle: the next clear
        # is served from it at once
        self.fresh = None
        self._want_fresh()
        # (key, our end of its socket) of the kept state the engine was asked to
        # fork by the last snap, taken in before the engine is asked anything
        # else: the snap is answered without waiting for the fork
        self.forking = None
        self.broken = False

    def _first(self, note):
        mine, theirs = socket.socketpair()
        pid = os.fork()
        if pid == 0:
            mine.close()
            os.close(self.notes)
            out = os.dup(self.reply.fileno()) if self.direct else None
            self.reply.close()
            null = os.open(os.devnull, os.O_RDONLY)
            os.dup2(null, 0)
            os.close(null)
            try:
                _engine(theirs, self.work, out, note)
            finally:
                os._exit(1)
        theirs.close()
        return _Peer(mine)

    def _fork(self, peer):
        """A copy of engine ``peer``'s state, as a new idle engine; None when
        ``peer`` has ended."""
        return self._forked(peer, self._ask_fork(peer))

    @staticmethod
    def _ask_fork(peer, warm=False):
        """Ask engine ``peer`` for a copy of its state without waiting for it:
        our end of the copy's socket, or None when ``peer`` has ended. With
        ``warm`` the copy makes its memory its own before it serves
        (:func:`_warm`)."""
        mine, theirs = socket.socketpair()
        request = b'{"op": "fork", "warm": true}\n' if warm else b'{"op": "fork"}\n'
        try:
            socket.send_fds(peer.sock, [request], [theirs.fileno()])
        except OSError:
            mine.close()
            return None
        finally:
            theirs.close()
        return mine

    @staticmethod
    def _forked(peer, mine):
        """The copy asked of ``peer`` by :meth:`_ask_fork` (socket ``mine``), as a
        new idle engine; None when it was not made."""
        if mine is None:
            return None
        try:
            line = peer.reader.readline()
        except OSError:
            line = b""
        if not line or not json.loads(line).get("ok"):
            mine.close()
            return None
        return _Peer(mine)

    # -- idle time
    def _settle(self):
        """Take in the kept state the last snap asked the engine for; False when
        the engine ended without making it (the front then ends)."""
        if self.forking is not None:
            key, mine = self.forking
            self.forking = None
            peer = self._forked(self.engine, mine)
            if peer is None:
                self.broken = True
            else:
                self.kept[key] = peer
                self._want_spare(key)
        return not self.broken

    def idle(self):
        """Do the first chore that waits for idle time (the session has asked
        nothing for a while); False when none waits."""
        self._settle()
        if not self.chores:
            return False
        self.chores.pop(0)()
        return True

    def _drop(self, peer):
        """Let engine ``peer`` go once the front is idle: its process ends then,
        and its end takes no time from the requests in hand."""
        self.chores.append(peer.close)

    def _want_spare(self, key):
        """Have kept state ``key`` fork a spare copy of itself once the front is
        idle, for a restore of it to take (one spare at most, of the state kept
        or gone back to last)."""
        self.chores = [c for c in self.chores if getattr(c, "spare", None) is None]

        def chore():
            self._drop_spare()
            peer = self.kept.get(key)
            mine = None if peer is None else self._ask_fork(peer, warm=True)
            if mine is not None:
                self.spare = (key, peer, mine)

        chore.spare = key
        self.chores.append(chore)

    def _take_spare(self, key):
        """The spare copy of kept state ``key``, or None; any other spare is
        dropped."""
        if self.spare is None or self.spare[0] != key:
            self._drop_spare()
            return None
        _, peer, mine = self.spare
        self.spare = None
        return self._forked(peer, mine)

    def _drop_spare(self):
        if self.spare is not None:
            _, peer, mine = self.spare
            self.spare = None
            fresh = self._forked(peer, mine)
            if fresh is not None:
                fresh.close()

    def _want_fresh(self):
        """Have the seed fork a copy of itself once the front is idle and send it
        the clear request, which it answers as an engine forked at the request
        would: from the same state, by the same steps (a clear served from it
        builds the same shapes). The copy then makes the memory it shares with
        the seed its own while it waits (:func:`_warm`): the first features of
        a build would otherwise fault on a thousand of those pages one by one."""
        if self.seed is None or self.fresh is not None or any(
                getattr(c, "fresh", False) for c in self.chores):
            return

        def chore():
            if self.fresh is not None or self.seed is None:
                return
            peer = self._fork(self.seed)
            if peer is None:
                return
            try:
                peer.sock.sendall(_CLEAR_AHEAD + b"\n")
            except OSError:
                peer.close()
                return
            self.fresh = peer

        chore.fresh = True
        self.chores.append(chore)

    def _take_fresh(self):
        """(the copy of the seed that ran a clear, its answer line), or None."""
        peer, self.fresh = self.fresh, None
        if peer is None:
            return None
        try:
            out = peer.reader.readline()
        except OSError:
            out = b""
        if not out or json.loads(out).get("ok") is not True:
            peer.close()
            return None
        return peer, out

    def _restore(self, peer, key=None):
        """Serve from a copy of ``peer``'s state, for kept state ``key`` its spare
        copy when there is one; False when that fails."""
        fresh = self._take_spare(key) if key is not None else None
        if fresh is None:
            fresh = self._fork(peer)
        if fresh is None:
            return False
        self._drop(self.engine)
        self.engine = fresh
        if key is not None:
            self._want_spare(key)
        return True

    def handle(self, line):
        """The answer line to one request line, or None when the front must end
        (a quit, or the engine has ended)."""
        if not self._settle():
            return None
        if line.startswith(_PASSED) and line.count(b'"op"') == 1:
            # a request the engine alone answers: passed on without decoding it
            line = line if line.endswith(b"\n") else line + b"\n"
            if self.direct:
                out = self.engine.ask_line(_DIRECT + line)
                return self._lost(line) if out is None else self.SENT
            out = self.engine.ask_line(line)
            return self._lost(line) if out is None else out.decode("utf-8").rstrip("\n")
        req, answer = _parse(line)
        if req is None:
            return json.dumps(answer)
        op = req.get("op")
        if op == "quit":
            return None
        if op == "snap":
            mine = self._ask_fork(self.engine)
            if mine is None:
                return None
            self.count += 1
            key = f"{self.token}-{self.count}"
            self.forking = (key, mine)
            return json.dumps({"ok": True, "id": key})
        if op == "restore":
            peer = self.kept.get(req.get("id"))
            if peer is None:
                return json.dumps({"ok": False, "error": "that state of the model is not kept"})
            if not self._restore(peer, req.get("id")):
                self.kept.pop(req.get("id")).close()
                return json.dumps({"ok": False, "error": "that state of the model is lost"})
            return json.dumps({"ok": True})
        if op == "forget":
            for key in req.get("ids") or []:
                if self.spare is not None and self.spare[0] == key:
                    self._drop_spare()
                peer = self.kept.pop(key, None)
                if peer is not None:
                    peer.close()
            return json.dumps({"ok": True})
        if op == "clear" and self.seed is not None:
            # each build from the same process state: what OpenCASCADE makes of a
            # boolean depends on where its shapes lie in memory, so a model cleared
            # in a process that built others before can come out otherwise
            fresh = self._take_fresh() if line.rstrip(b"\n") == _CLEAR else None
            if fresh is not None:
                self._drop(self.engine)
                self.engine, out = fresh
                self._want_fresh()
                return out.decode("utf-8").rstrip("\n")
            self._restore(self.seed)
            self._want_fresh()
        out = self.engine.ask_line(line if line.endswith(b"\n") else line + b"\n")
        if out is None:
            return None
        if op == "clear" and json.loads(out).get("restart"):
            # a stuck script reader: serve from the state of a new engine
            if self.seed is None or not self._restore(self.seed):
                return None
            out = b'{"ok": true}'
        return out.decode("utf-8").rstrip("\n")

    def _lost(self, line):
        """The answer to request ``line``, whose engine ended on it (it reached its
        computing limit, or Gmsh failed); None when the front must end. The front
        goes on with a copy of the seed, a new model, and the states kept so far:
        the session brings the model back to the state it wants. Only pieces of script
        are answered so: an engine that ends on any other request ends the front too, as
        the session's callers expect of a Gmsh that fails there (the mesher's crash)."""
        if not line.startswith(_LIMITED):
            return None
        said = self._heard()
        self._drop(self.engine)
        fresh = self._fork(self.seed) if self.seed is not None else None
        if fresh is None:
            return None
        self.engine = fresh
        if not said:
            # neither its limit nor a fault of its own: the same feature may build later
            return json.dumps({"ok": False, "error": (
                "Gmsh was ended from outside while it built this feature (the computer may "
                "have run out of memory): close other programs, then build again")})
        req, _ = _parse(line)
        cpu = _cpu_seconds(req) if req is not None else None
        spent = f"it computed for over {cpu:g} s, " if cpu is not None else ""
        return json.dumps({"ok": False, "error": (
            f"Gmsh stopped on this feature ({spent}or failed on the shape): "
            "change the feature's size or where it meets the part, then build again")})

    def _heard(self):
        """What the engines wrote as they ended since this was last asked."""
        said = []
        while True:
            try:
                chunk = os.read(self.notes, 65536)
            except OSError:  # nothing more written (the pipe never blocks)
                break
            if not chunk:
                break
            said.append(chunk)
        return b"".join(said)

    def close(self):
        self._settle()
        self._drop_spare()
        for chore in self.chores:
            if getattr(chore, "spare", None) is None and not getattr(chore, "fresh", False):
                chore()
        self.chores = []
        for peer in [self.engine, self.seed, self.fresh, *self.kept.values()]:
            if peer is not None:
                peer.close()
        self.kept.clear()
        os.close(self.notes)


def _forks():
    return hasattr(os, "fork") and hasattr(socket, "send_fds") and hasattr(socket, "socketpair")


#: seconds without a request after which the front counts as idle
_IDLE = 0.006


class _Input:
    """Request lines from a descriptor, with a wait for the next one."""

    def __init__(self, fd):
        self.fd = fd
        self.buf = b""
        self.end = False

    def ready(self, timeout):
        """True when a line (or the end) can be read now or within ``timeout``
        seconds."""
        if b"\n" in self.buf or self.end:
            return True
        try:
            return bool(select.select([self.fd], [], [], timeout)[0])
        except (OSError, ValueError):
            return True

    def readline(self):
        """The next line with its line feed; at the end what is left (b"" when
        nothing is)."""
        while b"\n" not in self.buf and not self.end:
            try:
                data = os.read(self.fd, 1 << 20)
            except InterruptedError:
                continue
            except OSError:
                data = b""
            if not data:
                self.end = True
            self.buf += data
        if b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            return line + b"\n"
        line, self.buf = self.buf, b""
        return line


#: seconds the front is given to end by itself once its input is closed
_HANGUP_GRACE = 1.0


def _end_with_input(fd, work):
    """Stop this process group once the writer of input ``fd`` has gone and the
    front has not ended by itself within :data:`_HANGUP_GRACE`.

    The front reads its input only between requests: while it waits for an
    engine busy in Gmsh (a mesh that does not end, an endless script loop) a
    session that went away without stopping it (a window killed or crashed)
    would leave the front waiting and the engine running for good. The watch
    polls ``fd`` for its hang-up alone, so it takes none of the input."""

    def watch():
        hangup = select.POLLHUP | select.POLLERR | select.POLLNVAL
        try:
            poller = select.poll()
            poller.register(fd, 0)
            while not any(ev & hangup for _, ev in poller.poll()):
                pass
        except (OSError, ValueError):
            return
        time.sleep(_HANGUP_GRACE)
        shutil.rmtree(work, ignore_errors=True)
        os.killpg(0, signal.SIGKILL)

    threading.Thread(target=watch, name="hangup", daemon=True).start()


def _front_main(reply, work):
    try:
        os.setpgid(0, 0)
    except OSError:
        pass
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    front = Front(reply, work, direct=True)
    stdin = _Input(sys.stdin.fileno())
    # the group holds the front and its engines alone only where it leads it;
    # the thread starts after the front's one fork of its own
    if os.getpgrp() == os.getpid() and hasattr(select, "poll"):
        _end_with_input(stdin.fd, work)
    while True:
        while front.chores and not stdin.ready(_IDLE):
            front.idle()
        line = stdin.readline()
        if not line:
            break
        out = front.handle(line)
        if out is None:
            break
        if out is Front.SENT:
            continue
        reply.write(out + "\n")
        reply.flush()
    front.close()


def _plain_main(reply, work):
    """The model in this process, for systems that cannot fork."""
    gmshapi, naming = _load_api(), _load("cad/naming")
    import gmsh

    server = Server(gmsh, gmshapi, naming, work)
    while True:
        line = sys.stdin.readline()
        if not line:
            break
        req, answer = _parse(line)
        if req is not None:
            if req.get("op") == "quit":
                break
            answer = server.handle(req)
        reply.write(json.dumps(answer) + "\n")
        reply.flush()
        if server.restart:
            _restart(reply, work)


def _restart(reply, work):
    """Run this script again in this process: the new image starts with a new
    Gmsh and reads the next request from the same input."""
    shutil.rmtree(work, ignore_errors=True)
    os.dup2(reply.fileno(), 1)
    os.execv(sys.executable, [sys.executable, "-I", os.path.abspath(__file__)])


def main():
    reply = _reply_channel()
    # a path of one length in every run, as those of the pieces of script in it
    work = _load("_repeatable").folder("qorvane_cad")
    try:
        if _forks():
            _front_main(reply, work)
        else:
            _plain_main(reply, work)
    finally:
        reply.close()
        shutil.rmtree(work, ignore_errors=True)
    # Gmsh's own shutdown is not needed for a process that ends here
    os._exit(0)


if __name__ == "__main__":
    main()
