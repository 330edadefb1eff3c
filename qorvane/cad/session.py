"""The CAD session: one long-lived Gmsh process in which designs are built
and queried.

Gmsh (with OpenCASCADE) runs in a child process, the server script
``qorvane/_cadworker.py``, so that a design is rebuilt without starting Gmsh
each time and its faces and edges can be looked at between features. Each
request is one JSON line on the child's standard input and gets exactly one
JSON line back on its standard output; a daemon reader thread
("gmsh-session") moves the reply lines into a queue, so that a request can
give up after its time limit.

One :class:`Session`, made by :func:`session` on first use, serves the whole
program. Its process starts with the first request, and again with the next
request after it has ended, timed out or failed on a write; a new process
starts with an empty model, and ``model_key`` is then forgotten too.

The server keeps states of its model on request (:meth:`Session.snapshot`,
:meth:`Session.restore`, :meth:`Session.forget`), idle copies of its process
that the kernel's rebuilds start from, and names faces next to the model
(:meth:`Session.feature`, :meth:`Session.edges`). Stopping the server stops
those copies with it.

Locks, in the order they are taken: ``Session.build_lock`` (re-entrant; held
by callers across a whole build or query sequence, never by the session),
then ``Session._lock`` (re-entrant; one request and its reply). The module's
``_shared_lock`` is held only while the shared session is made or closed.

Failures of the session raise :class:`KernelError` with a fixed sentence or
Gmsh's own message.
"""

import json
import os
import queue
import signal
import subprocess
import sys
import threading

__all__ = ["KernelError", "Session", "session", "available", "close", "SERVER"]

#: the server script, in the package's top folder
SERVER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "_cadworker.py")

_shared = None
_shared_lock = threading.Lock()

_CREATE_NO_WINDOW = 0x08000000
_QUIT_WAIT = 5.0  # seconds a server has to end after a quit request
_PREFIXES = ("Error   : ", "Error: ", "Error : ")


class KernelError(RuntimeError):
    """Gmsh reported an error, or the session could not be used."""


#: how the server's answer to a piece of script whose engine ended on it begins
#: (it computed past its limit, or Gmsh failed on the shape)
STOPPED = "Gmsh stopped on this feature ("


def stopped(message):
    """Whether ``message`` (a failure, perhaps after a feature's name) is the
    server's answer to a piece of script whose engine ended on it."""
    return STOPPED in str(message)


def _clean(msg):
    """``msg`` as text without Gmsh's error prefixes and surrounding blanks."""
    text = str(msg)
    for prefix in _PREFIXES:
        if text.startswith(prefix):
            text = text[len(prefix):]
    return text.strip()


def _read(stream, lines):
    """Reader thread: every line of ``stream`` into ``lines``, then None."""
    try:
        for line in stream:
            lines.put(line)
    except (OSError, ValueError):
        pass
    try:
        stream.close()
    except (OSError, ValueError):
        pass
    lines.put(None)


class Session:
    """One Gmsh server process and its model, spoken to in JSON lines.

    ``timeout`` is how long a request waits for its reply (seconds) when it
    names no time of its own; ``reply_size`` is the length of the last reply's
    JSON line, ``survey`` the survey of the last :meth:`feature`; ``cpu`` is the
    computing time (CPU seconds) the server lets one piece of script take before
    it answers the request as failed and goes on with its kept states (None: the
    server's own limit). The constructor starts nothing."""

    def __init__(self, timeout=600.0):
        self.timeout = float(timeout)
        self._proc = None
        self._lines = queue.Queue()
        self._lock = threading.RLock()
        self.build_lock = threading.RLock()
        self.model_key = None
        self.requests = 0
        self.reply_size = 0
        self.survey = None
        self.cpu = None

    @property
    def alive(self):
        """True while the server process runs."""
        proc = self._proc
        return proc is not None and proc.poll() is None

    def _start(self):
        """Start a server process and its reader thread. The new process holds
        an empty model, so the build key of the old one is forgotten. The server
        runs with address-space randomisation off and PATH and PYTHONPATH set, so
        that the same requests give the same meshes and shapes in every session."""
        from qorvane import _repeatable

        flags = _CREATE_NO_WINDOW if sys.platform == "win32" else 0
        cmd = _repeatable.command([sys.executable, "-I", SERVER])
        proc = subprocess.Popen(cmd, env=_repeatable.environment(), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True, encoding="utf-8", bufsize=1, creationflags=flags)
        self._proc = proc
        self.model_key = None
        lines = queue.Queue()
        self._lines = lines
        threading.Thread(target=_read, args=(proc.stdout, lines), name="gmsh-session",
                         daemon=True).start()

    def _request(self, req, timeout=None):
        """Send ``req`` and return the decoded reply; ``timeout`` in seconds
        (None or 0: ``self.timeout``)."""
        line = json.dumps(req, separators=(", ", ": "), ensure_ascii=True) + "\n"
        with self._lock:
            if not self.alive:
                self._start()
            proc = self._proc
            try:
                proc.stdin.write(line)
                proc.stdin.flush()
            except (OSError, ValueError) as e:
                self.close()
                raise KernelError(f"The Gmsh session could not be reached ({e}); build "
                                  "again, which starts a new session.") from e
            try:
                item = self._lines.get(timeout=timeout or self.timeout)
            except queue.Empty:
                self._proc = None
                _kill(proc)
                raise KernelError(f"Gmsh took too long (over {timeout or self.timeout:g} s) "
                                  "and was stopped: simplify the part (fewer or simpler "
                                  "features), then build again.") from None
            if item is None:
                self._proc = None
                _reap(proc)
                raise KernelError("The Gmsh session stopped unexpectedly: Gmsh failed on "
                                  "this part. Undo or change the last edit, then build "
                                  "again.")
            self.requests += 1
            self.reply_size = len(item)
            return json.loads(item)

    def geo(self, text, folder=None):
        """Run a piece of .geo script in the open model; returns Gmsh's log
        lines. A logged error fails the request even when the server says ok.
        The relative file names of the script (its imported parts) are read in
        ``folder`` (default: a private folder of the server)."""
        req = {"op": "geo", "text": text}
        if folder is not None:
            req["folder"] = os.fspath(folder)
        self._limit(req)
        reply = self._request(req)
        self._check(reply)
        return reply.get("log") or []

    def _limit(self, req):
        if self.cpu is not None:
            req["cpu"] = float(self.cpu)

    @staticmethod
    def _check(reply):
        """Raise the failure of a script reply: not ok, or an error in its log."""
        log = reply.get("log") or []
        errors = [line for line in log if str(line).startswith("Error")]
        if reply.get("ok") is not True or errors:
            raise KernelError(_clean(errors[-1] if errors else reply.get("error") or "Gmsh failed"))

    def call(self, calls, stop=True):
        """Call gmsh API functions by dotted name ("model.getEntities") in one
        round trip: ``calls`` is a sequence of (name, arguments). Returns one
        result per call. With ``stop`` false a failed call gives
        {"error": message} in its place instead of raising."""
        pairs = []
        for item in calls:
            name, args = item
            pairs.append([name, list(args)])
        reply = self._request({"op": "call", "calls": pairs, "stop": bool(stop)})
        if reply.get("ok") is not True:
            raise KernelError(_clean(reply.get("error") or "Gmsh failed"))
        return reply["results"]

    def one(self, name, *args):
        """The result of one API call ``name(*args)``."""
        return self.call([(name, args)])[0]

    def feature(self, text, naming, folder=None):
        """Run a feature's piece of .geo script (its file names read in ``folder``
        as for :meth:`geo`) and name the part's faces after it, in one round trip:
        ``naming`` holds the feature's "word", its role "samples" and "probes",
        "tol" and "size" (see :mod:`qorvane.cad.naming`), and "unfixed" to run
        the text without OpenCASCADE's repair of new shapes (the server's
        module says how a volume left inside out is answered). Returns (the face list
        as :meth:`~qorvane.cad.naming.Namer.delta` gives it, Gmsh's log lines);
        failures as for :meth:`geo`. With "survey" true in ``naming`` the server
        also surveys the part after the feature: ``survey`` is then that survey
        ({"edges", "volumes"}), else None."""
        self.survey = None
        req = {"op": "name", "text": text, "naming": naming}
        if folder is not None:
            req["folder"] = os.fspath(folder)
        self._limit(req)
        reply = self._request(req)
        self._check(reply)
        survey = reply.get("survey")
        self.survey = survey if isinstance(survey, dict) else None
        return reply.get("faces") or [], reply.get("log") or []

    def edges(self, tags=None, names=False, up=False, want=None):
        """The named edges of the part now: a list of [tag, edge record] (of the
        curves ``tags`` alone when given), or with ``names`` of [tag, name, face
        tags]. With ``up`` each [tag, edge record] may go on with the curve's
        adjacencies and those of its first face (see the server's "edges"); with
        ``names`` and ``want`` (edge names) each [tag, name, face tags] of an edge
        of those names goes on in the same way with its record and adjacencies."""
        req = {"op": "edges"}
        if names:
            req["names"] = True
            if want:
                req["want"] = [str(w) for w in want]
        elif tags is not None:
            req["tags"] = [int(t) for t in tags]
        if up and not names:
            req["up"] = True
        reply = self._request(req)
        if reply.get("ok") is not True:
            raise KernelError(_clean(reply.get("error") or "Gmsh failed"))
        return reply.get("edges") or []

    def snapshot(self):
        """Keep the state of the model as it is now (the model, the script's
        variables and the face names); returns the key :meth:`restore` takes.
        Raises ``KernelError`` where the server cannot keep states."""
        reply = self._request({"op": "snap"})
        if reply.get("ok") is not True:
            raise KernelError(_clean(reply.get("error") or "Gmsh could not keep the model"))
        return reply["id"]

    def restore(self, key):
        """Go back to a state kept by :meth:`snapshot` (it stays kept)."""
        reply = self._request({"op": "restore", "id": key})
        if reply.get("ok") is not True:
            raise KernelError(_clean(reply.get("error") or "Gmsh could not go back"))

    def forget(self, keys):
        """Let states kept by :meth:`snapshot` go."""
        reply = self._request({"op": "forget", "ids": list(keys)})
        if reply.get("ok") is not True:
            raise KernelError(_clean(reply.get("error") or "Gmsh failed"))

    @property
    def pid(self):
        """The server process's id, None without one: a new process holds none of
        the old one's model and kept states."""
        proc = self._proc
        return proc.pid if proc is not None else None

    def clear(self):
        """Forget ``model_key`` and start a new, empty model."""
        self.model_key = None
        reply = self._request({"op": "clear"})
        if reply.get("ok") is not True:
            raise KernelError(reply.get("error") or "Gmsh could not start a new model")

    def close(self):
        """Ask the server to quit (killing it after 5 s) and forget it."""
        with self._lock:
            proc, self._proc = self._proc, None
            if proc is None or proc.poll() is not None:
                return
            try:
                proc.stdin.write(json.dumps({"op": "quit"}) + "\n")
                proc.stdin.flush()
                proc.wait(_QUIT_WAIT)
            except (OSError, ValueError, subprocess.TimeoutExpired):
                _kill(proc)
            else:
                _reap(proc)


def _kill(proc):
    """Stop a server and the processes it forked (its process group, where it
    made one)."""
    try:
        if hasattr(os, "killpg") and os.getpgid(proc.pid) == proc.pid:
            os.killpg(proc.pid, signal.SIGKILL)
        else:
            proc.kill()
    except OSError:
        pass
    _reap(proc)


def _reap(proc):
    """Collect the exit status of an ended process and close its pipes."""
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        pass
    for stream in (proc.stdin,):
        try:
            stream.close()
        except (OSError, ValueError):
            pass


def session():
    """The program's shared :class:`Session`, made on first use."""
    global _shared
    with _shared_lock:
        if _shared is None:
            _shared = Session()
        return _shared


def available():
    """True when a session can be started: the gmsh package can be found and
    the server script is there."""
    from qorvane.geometry import gmsh_api_available

    return gmsh_api_available() and os.path.isfile(SERVER)


def close():
    """Close the shared session and forget it."""
    global _shared
    with _shared_lock:
        if _shared is not None:
            _shared.close()
            _shared = None
