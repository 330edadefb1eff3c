"""A spare copy of a kept state makes the memory it shares with that state its
own and maps the code of the loaded files before it serves (Linux), stops as
soon as a request comes and copies no more than its budget."""

import json
import os
import subprocess
import sys

import pytest

WORKER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                      "qorvane", "_cadworker.py")
PAGES = 1024

# A process with a written private buffer forks; the copy warms itself (or is
# told a request waits, or is given a small budget, or runs elsewhere than
# Linux) and then counts the page faults of one write to each page of the
# buffer, and the share of the pages of Python's own code that it has mapped.
CHILD = r"""
import importlib.util, json, mmap, os, resource, socket, sys
import numpy  # loaded, as in the server, before the copy looks at its mappings
spec = importlib.util.spec_from_file_location("worker", sys.argv[1])
cw = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cw)
case, pages = sys.argv[2], int(sys.argv[3])
page = os.sysconf("SC_PAGE_SIZE")
buf = mmap.mmap(-1, pages * page, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
for i in range(0, pages * page, page):
    buf[i] = 1
mine, theirs = socket.socketpair()
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    if case == "request":
        theirs.send(b"{}\n")
    elif case == "budget":
        cw._WARM_BYTES = pages * page // 4
    elif case == "elsewhere":
        cw.sys.platform = "darwin"
    cw._warm(mine)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for i in range(0, pages * page, page):
        buf[i] = 2
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
    exe = os.path.realpath(sys.executable)
    with open("/proc/self/maps") as f:
        spans = [[int(x, 16) for x in l.split()[0].split("-")] for l in f
                 if l.split()[1] == "r-xp" and l.split()[-1] == exe]
    fd = os.open("/proc/self/pagemap", os.O_RDONLY)
    held = total = 0
    for lo, hi in spans:
        data = os.pread(fd, 8 * ((hi - lo) // page), 8 * (lo // page))
        total += len(data) // 8
        held += sum(int.from_bytes(data[i:i + 8], sys.byteorder) >> 63
                    for i in range(0, len(data), 8))
    os.write(w, json.dumps([faults, held / total if total else None]).encode())
    os._exit(0)
os.close(w)
print(os.read(r, 100).decode())
os.waitpid(pid, 0)
"""


def _populates():
    """True when this kernel makes pages writable in place on request."""
    if not sys.platform.startswith("linux"):
        return False
    import ctypes
    import mmap

    libc = ctypes.CDLL(None, use_errno=True)
    libc.madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    buf = mmap.mmap(-1, mmap.PAGESIZE, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    view = ctypes.c_char.from_buffer(buf)
    try:
        return libc.madvise(ctypes.addressof(view), mmap.PAGESIZE, 23) == 0
    finally:
        del view
        buf.close()


def _faults(case):
    out = subprocess.run([sys.executable, "-I", "-c", CHILD, WORKER, case, str(PAGES)],
                         capture_output=True, text=True, timeout=60, check=True)
    return json.loads(out.stdout)


@pytest.mark.skipif(not _populates(), reason="the kernel cannot make pages writable in place")
@pytest.mark.parametrize("case, most, least, code", [
    # every shared page copied ahead: the writes fault only now and then
    ("warm", PAGES // 8, 0, True),
    # a request waits: the copy serves at once and copies on write as before
    ("request", PAGES, PAGES * 7 // 8, False),
    # a budget of a quarter of the buffer (the heap may take it first); the
    # code, which takes no memory of the copy's own, is mapped all the same
    ("budget", PAGES, PAGES * 5 // 8, True),
    ("elsewhere", PAGES, PAGES * 7 // 8, False),
])
def test_spare_copy_makes_shared_pages_its_own(case, most, least, code):
    faults, mapped = _faults(case)
    assert least <= faults <= most + 64  # Python's own writes add a few
    if code and mapped is not None:  # None: Python's code is not mapped from its file
        assert mapped == 1.0
