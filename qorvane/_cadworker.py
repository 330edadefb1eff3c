"""The Gmsh process of the CAD session (started by :mod:`qorvane.cad.session`).

It reads one JSON request a line from standard input and answers each with
one JSON line on standard output, keeping one Gmsh model (OpenCASCADE) open
between requests:

- {"op": "geo", "text": ..., "folder": ...}: run the .geo text in the open
  model (what the earlier texts since the last clear defined stays defined);
  the text's relative file names are read in "folder" when it is given (the
  text is run from a file there), else in the server's own folder; answers
  "ok" and "log", the messages Gmsh logged meanwhile ("Error..." for errors);
- {"op": "call", "calls": [[name, [args...]], ...], "stop": bool}: call the
  gmsh API functions by dotted name; answers "results", one per call; with
  "stop" false a failing call answers {"error": message} in its place;
- {"op": "clear"}: start a new, empty model;
- {"op": "quit"}: end, without an answer. The process also ends when its
  input ends.

A failure answers "ok" false and "error". Standard output carries nothing
but answers: the answers go to a copy of file descriptor 1 made before gmsh
is loaded, and descriptor 1 itself is pointed at the null device, since
OpenCASCADE's STEP writer prints its banner there. Calls that this Gmsh
answers differently from a current one go through :mod:`qorvane._gmshapi`.
"""

import json
import os
import sys
import tempfile


def _reply_channel():
    """A text stream on a copy of descriptor 1; descriptor 1 and sys.stdout
    then lead to the null device."""
    out = os.fdopen(os.dup(1), "w", encoding="utf-8", newline="\n")
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)
    sys.stdout = open(os.devnull, "w")
    return out


def _load_api():
    """The capability layer, loaded from beside this file without the package
    (the server runs in isolated mode)."""
    import importlib.util

    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_gmshapi.py")
    spec = importlib.util.spec_from_file_location("qorvane_gmshapi", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _plain(x):
    """A gmsh return value as JSON: tuples and arrays as (nested) lists."""
    if isinstance(x, (list, tuple)):
        return [_plain(v) for v in x]
    if hasattr(x, "tolist"):
        return x.tolist()
    if isinstance(x, (str, bool, int, float)) or x is None:
        return x
    return str(x)


def _message(e):
    text = str(e).strip()
    return text or type(e).__name__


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
    """One Gmsh model and the requests on it."""

    def __init__(self, gmsh, gmshapi):
        self.gmsh = gmsh
        self.work = tempfile.mkdtemp(prefix="qorvane_cad_")
        self.count = 0
        self.stuck = False
        self.restart = False
        gmsh.initialize(readConfigFiles=False)
        gmsh.option.setNumber("General.Terminal", 0)
        self.api = gmshapi.Api(gmsh, gmshapi.probe(gmsh), self.run_geo)
        gmsh.model.add("qorvane")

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
        path = os.path.join(folder, f".qorvane_piece{os.getpid()}_{self.count}.geo")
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

    def _parser_works(self):
        try:
            self.run_geo("qorvane_parser_works = 1;")
        except GeoError:
            return False
        return True

    def handle(self, req):
        op = req.get("op")
        if op == "geo":
            try:
                return {"ok": True, "log": self.run_geo(req.get("text", ""), req.get("folder"))}
            except Exception as e:
                if not self.stuck and not self._parser_works():
                    self.stuck = True
                return {"ok": False, "log": getattr(e, "log", []), "error": _message(e)}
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
                self.gmsh.clear()
                self.gmsh.model.add("qorvane")
                return {"ok": True}
            except Exception as e:
                return {"ok": False, "error": _message(e)}
        return {"ok": False, "error": f"unknown request '{op}'"}


def _restart(reply, server):
    """Run this script again in this process: the new image starts with a new
    Gmsh and reads the next request from the same input."""
    import shutil

    shutil.rmtree(server.work, ignore_errors=True)
    os.dup2(reply.fileno(), 1)
    os.execv(sys.executable, [sys.executable, "-I", os.path.abspath(__file__)])


def main():
    reply = _reply_channel()
    gmshapi = _load_api()
    import gmsh

    server = Server(gmsh, gmshapi)
    while True:
        line = sys.stdin.readline()
        if not line:
            break
        try:
            req = json.loads(line)
            if not isinstance(req, dict):
                raise ValueError("a request is a JSON object")
        except ValueError as e:
            answer = {"ok": False, "error": f"the request is not valid: {e}"}
        else:
            if req.get("op") == "quit":
                break
            answer = server.handle(req)
        reply.write(json.dumps(answer) + "\n")
        reply.flush()
        if server.restart:
            _restart(reply, server)
    reply.close()
    import shutil

    shutil.rmtree(server.work, ignore_errors=True)
    # Gmsh's own shutdown is not needed for a process that ends here
    os._exit(0)


if __name__ == "__main__":
    main()
