"""What makes a Gmsh run give the same output in every process.

Gmsh orders some of its work by memory address, so the same script meshes
differently from one process to the next: with address-space randomisation
its heap starts elsewhere each time, and the length of the working folder's
path (which Gmsh keeps in strings on the heap) moves later allocations. Every
process that runs Gmsh is therefore started through :func:`command`, which
turns randomisation off for that process alone (``setarch -R``, the
``ADDR_NO_RANDOMIZE`` personality flag set in the child before it starts the
program; it is kept across the program's own ``exec``), and works in a
folder from :func:`folder`, whose path has the same length every time.

Gmsh also sets PATH and PYTHONPATH as it starts. A variable the environment
does not hold yet makes the C library copy the whole list of variables onto
the heap, so one variable more or less (the worker count QORVANE_THREADS,
say) moved every later allocation and changed the mesh. A run therefore gets
an environment from :func:`environment`, which holds both (the lengths of
their values still matter, as that of the home folder's path does).

OpenCASCADE, inside Gmsh, triangulates faces (for distance fields, STL
output, the views) on a pool of one thread per processor the process may
use. The threads' stacks and heaps move Gmsh's own large allocations, so the
mesh moved with the set of processors the caller runs on (``taskset``, a
batch job's share): one, two and four processors gave three meshes. Gmsh
meshes on one thread by default, so :func:`command` also binds the run to a
single processor of the caller's set (``taskset``), and the pool is empty
whatever the set; consecutive runs take turns over the set.

Where the flag cannot be set (not Linux, no ``setarch``, or a sandbox that
forbids the personality call) commands run unchanged: Gmsh still works, its
meshes just differ slightly from run to run.

Gmsh reads the option files of its home folder as it starts (``.gmsh-options``,
which its own window saves, and ``.gmshrc``): a user's mesh size factor or
algorithm saved there changed every mesh of a script that sets its own. A run
therefore gets :func:`gmsh_home`, an empty folder of its own, as its home
(GMSH_HOME), whose path has one length as the work folders' have.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
from itertools import count

__all__ = ["command", "environment", "folder", "gmsh_home", "pinning", "prefix",
           "FOLDER_LENGTH"]

#: the length of the paths :func:`folder` makes, where the temporary folder is short enough
FOLDER_LENGTH = 128

_lock = threading.Lock()
_prefix = None
_pin = None
_home = None
_turn = count(os.getpid())


def _probe():
    """The command prefix that runs a program with randomisation off here, or []."""
    if not sys.platform.startswith("linux"):
        return []
    setarch = shutil.which("setarch")
    true = shutil.which("true")
    if setarch is None or true is None:
        return []
    # util-linux before 2.33 wants the architecture named
    for candidate in ([setarch, "-R"], [setarch, os.uname().machine, "-R"]):
        try:
            done = subprocess.run(candidate + [true], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  timeout=10)
        except (OSError, subprocess.SubprocessError):
            continue
        if done.returncode == 0:
            return candidate
    return []


def _probe_pin():
    """The words before a processor number that bind a command to that processor, or []."""
    if not hasattr(os, "sched_getaffinity"):
        return []
    taskset = shutil.which("taskset")
    true = shutil.which("true")
    if taskset is None or true is None:
        return []
    try:
        cpu = min(os.sched_getaffinity(0))
        done = subprocess.run([taskset, "-c", str(cpu), true], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
    except (OSError, ValueError, subprocess.SubprocessError):
        return []
    return [taskset, "-c"] if done.returncode == 0 else []


def pinning():
    """The words that bind a command to one processor of this process's set, taking the
    processors in turn from one call to the next ([] where that cannot be done)."""
    global _pin
    with _lock:
        if _pin is None:
            _pin = _probe_pin()
        if not _pin:
            return []
        cpus = sorted(os.sched_getaffinity(0))
        return _pin + [str(cpus[next(_turn) % len(cpus)])]


def prefix():
    """The words put before a command to run it with randomisation off ([] where
    that cannot be done), probed on the first call and kept for the process."""
    global _prefix
    with _lock:
        if _prefix is None:
            _prefix = _probe()
        return list(_prefix)


def _startable(program, cwd):
    """True when ``program`` names an executable file (a bare name: on the PATH;
    a relative path: from ``cwd``, where the child starts)."""
    if os.sep in program or (os.altsep and os.altsep in program):
        path = program if os.path.isabs(program) else os.path.join(cwd or os.curdir, program)
        return os.path.isfile(path) and os.access(path, os.X_OK)
    return shutil.which(program) is not None


def command(cmd, cwd=None):
    """``cmd`` (a list of words) as the command that runs it with address-space
    randomisation off, bound to one processor. A program that cannot be started is
    left unwrapped, so that starting it raises the operating system's own error."""
    cmd = list(cmd)
    words = prefix()
    if not words or not cmd or not _startable(cmd[0], cwd):
        return cmd
    return words + pinning() + cmd


def environment():
    """The environment for a run: this process's, with PATH (the system's default search path
    where unset) and PYTHONPATH (empty where unset, which Python reads as unset) present.
    None where :func:`prefix` finds no way to turn randomisation off: the run then
    inherits this process's environment, as its command runs unchanged."""
    if not prefix():
        return None
    env = dict(os.environ)
    env.setdefault("PATH", os.defpath)
    env.setdefault("PYTHONPATH", "")
    return env


def folder(name, base=None):
    """A new, empty temporary folder for one Gmsh run whose absolute path is
    :data:`FOLDER_LENGTH` characters long (longer only where the temporary
    folder itself leaves no room). Its name starts with ``name``; the caller
    removes it. ``base``: the folder to make it in (the temporary folder when None)."""
    base = os.path.abspath(tempfile.gettempdir() if base is None else base)
    # mkdtemp adds eight random characters after the prefix
    pad = FOLDER_LENGTH - (len(os.path.join(base, name)) + 8)
    return tempfile.mkdtemp(prefix=name + "_" * max(pad, 0), dir=base)


def gmsh_home():
    """The gmsh program's home folder for this process's runs (GMSH_HOME): empty and
    private, made on first use by :func:`folder` in the temporary folder the process
    started with, and removed when the process ends."""
    global _home
    with _lock:
        if _home is None or not os.path.isdir(_home):
            import atexit

            _home = folder("qorvane_gmsh_home", _TEMP)
            atexit.register(shutil.rmtree, _home, True)
        return _home


# the temporary folder as the process started: the home folder is not made in one a
# caller chose for a while
_TEMP = tempfile.gettempdir()
