"""Memory facts of this computer and process, and the solver memory budgets.

Four readings, each a number of bytes (a float) or None when the system does
not give it; nothing is cached, every call reads the system afresh:

- ``total_ram()``: physical memory of the computer;
- ``available_ram()``: memory free for a new task now;
- ``process_rss()``: memory this process occupies now (working set on Windows);
- ``peak_rss()``: the most this process has occupied so far.

Only the operating system's own interfaces are used: /proc and the POSIX
configuration and resource-usage calls on Linux (every platform name other
than "win32" and "darwin"), kernel32 and psapi on Windows, the programs
``sysctl`` and ``vm_stat`` on macOS.

The budgets turn the free memory into limits for the solver library, in
megabytes of 1,000,000 bytes (``MB``, 2**20 bytes, is the unit the benchmark
reports in)::

    >>> from qorvane import hostreport
    >>> hostreport.direct_budget_mb() >= 96.0
    True

``direct_budget_mb`` bounds the direct solver's factor (40 % of the free
memory, 96 to 32000 MB); ``amg_budget_mb`` bounds a multigrid preconditioner
(half the free memory). Neither returns None: memory that cannot be read gives
the fallback argument. Pass both to ``Elasticity.solver`` or
``Conduction.solver`` as ``direct_mb`` and ``amg_mb``; a model whose factor
would not fit the direct budget is then solved iteratively.

:data:`NOT_ENOUGH_MEMORY` is the one sentence of a MemoryError, the solver's,
which reading a file or meshing gives as well.
"""

import ctypes
import os
import subprocess
import sys

MB = 1048576.0

#: The sentence of every MemoryError the package raises for the user: the solver
#: library's own, also for reading files and meshing.
NOT_ENOUGH_MEMORY = ("there is not enough memory for this computation: use a coarser model or "
                     "free memory")

_TIMEOUT = 5.0
_VM_STAT_PREFIXES = ("Pages free", "Pages inactive", "Pages speculative")


class _MemStatus(ctypes.Structure):
    """The Windows MEMORYSTATUSEX structure."""
    _fields_ = [
        ("dwLength", ctypes.c_uint32),
        ("dwMemoryLoad", ctypes.c_uint32),
        ("ullTotalPhys", ctypes.c_uint64),
        ("ullAvailPhys", ctypes.c_uint64),
        ("ullTotalPageFile", ctypes.c_uint64),
        ("ullAvailPageFile", ctypes.c_uint64),
        ("ullTotalVirtual", ctypes.c_uint64),
        ("ullAvailVirtual", ctypes.c_uint64),
        ("ullAvailExtendedVirtual", ctypes.c_uint64),
    ]


class _Counters(ctypes.Structure):
    """The Windows PROCESS_MEMORY_COUNTERS structure."""
    _fields_ = [
        ("cb", ctypes.c_uint32),
        ("PageFaultCount", ctypes.c_uint32),
        ("PeakWorkingSetSize", ctypes.c_size_t),
        ("WorkingSetSize", ctypes.c_size_t),
        ("QuotaPeakPagedPoolUsage", ctypes.c_size_t),
        ("QuotaPagedPoolUsage", ctypes.c_size_t),
        ("QuotaPeakNonPagedPoolUsage", ctypes.c_size_t),
        ("QuotaNonPagedPoolUsage", ctypes.c_size_t),
        ("PagefileUsage", ctypes.c_size_t),
        ("PeakPagefileUsage", ctypes.c_size_t),
    ]


def _windll(name):
    """The Windows library ``name``; a seam the tests replace off Windows."""
    return ctypes.WinDLL(name)


def _run(args):
    """Standard output of a program, or None when it cannot be started, runs
    past the time-out or fails to run."""
    try:
        done = subprocess.run(args, capture_output=True, text=True, timeout=_TIMEOUT)
    except (OSError, subprocess.SubprocessError, ValueError):
        return None
    return done.stdout


def _meminfo(key):
    """The field ``key`` of /proc/meminfo in bytes, or None."""
    try:
        with open("/proc/meminfo", encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return float(line.split()[1]) * 1024
    except OSError:
        return None
    return None


def _windows_status():
    """A filled ``_MemStatus``, or None."""
    status = _MemStatus()
    status.dwLength = ctypes.sizeof(_MemStatus)
    try:
        kernel32 = _windll("kernel32")
        ok = kernel32.GlobalMemoryStatusEx(ctypes.byref(status))
    except (OSError, AttributeError):
        return None
    return status if ok else None


def _windows_counters():
    """A filled ``_Counters`` of this process, or None."""
    counters = _Counters()
    counters.cb = ctypes.sizeof(_Counters)
    try:
        kernel32 = _windll("kernel32")
        kernel32.GetCurrentProcess.restype = ctypes.c_void_p
        handle = kernel32.GetCurrentProcess()
        psapi = _windll("psapi")
        for lib, name in ((kernel32, "K32GetProcessMemoryInfo"),
                          (psapi, "GetProcessMemoryInfo")):
            try:
                fn = getattr(lib, name)
            except AttributeError:
                continue
            fn.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Counters), ctypes.c_uint32]
            fn.restype = ctypes.c_int32
            if fn(ctypes.c_void_p(handle), ctypes.byref(counters), counters.cb):
                return counters
    except (OSError, AttributeError):
        return None
    return None


def _number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def total_ram():
    """Physical memory of the computer in bytes, or None."""
    if sys.platform == "win32":
        status = _windows_status()
        return None if status is None else float(status.ullTotalPhys)
    if sys.platform == "darwin":
        out = _run(["sysctl", "-n", "hw.memsize"])
        return None if out is None else _number(out.strip())
    value = _meminfo("MemTotal")
    if value is not None:
        return value
    try:
        return float(os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES"))
    except (AttributeError, ValueError, OSError):
        return None


def available_ram():
    """Memory free for a new task now, in bytes, or None."""
    if sys.platform == "win32":
        status = _windows_status()
        return None if status is None else float(status.ullAvailPhys)
    if sys.platform == "darwin":
        return _vm_stat_available(_run(["vm_stat"]))
    return _meminfo("MemAvailable")


def _vm_stat_available(out):
    if out is None:
        return None
    page, pages = 4096.0, 0.0
    for line in out.splitlines():
        if "page size of" in line:
            words = line.split("page size of", 1)[1].split()
            page = _number(words[0]) if words else None
            if page is None:
                return None
        for prefix in _VM_STAT_PREFIXES:
            if line.startswith(prefix):
                count = _number(line.split(":", 1)[-1].strip().rstrip("."))
                if count is None:
                    return None
                pages += count
    return pages * page if pages else None


def _maxrss():
    try:
        import resource
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    except (ImportError, AttributeError, OSError, ValueError):
        return None
    return float(peak) if sys.platform == "darwin" else float(peak) * 1024


def process_rss():
    """Memory this process occupies now in bytes, or None; on macOS (no /proc)
    the peak resident size."""
    if sys.platform == "win32":
        counters = _windows_counters()
        return None if counters is None else float(counters.WorkingSetSize)
    try:
        with open("/proc/self/status", encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return float(line.split()[1]) * 1024
    except OSError:
        pass
    return _maxrss()


def peak_rss():
    """The most memory this process has occupied so far, in bytes, or None."""
    if sys.platform == "win32":
        counters = _windows_counters()
        return None if counters is None else float(counters.PeakWorkingSetSize)
    return _maxrss()


def refuse_unless_room(need, needs, advice, error=MemoryError):
    """Raise ``error`` when ``need`` bytes are more than the memory free now (nothing
    when the free memory cannot be read), with the sentence "{needs} about N GB of
    memory, more than the M GB free on this computer: {advice}". For work that would
    otherwise fill the memory piece by piece before anything failed."""
    free = available_ram()
    if free is not None and need > free:
        raise error("%s about %.3g GB of memory, more than the %.3g GB free on this "
                    "computer: %s" % (needs, need / 1e9, free / 1e9, advice))


def direct_budget_mb(default=2048.0, share=0.4, floor=96.0, cap=32000.0):
    """Megabytes (1e6 bytes) the direct solver's factor may take: ``share`` of the
    free memory, cut to ``cap`` and then raised to ``floor``; ``default`` when the
    free memory cannot be read."""
    free = available_ram()
    if not free:
        return default
    mb = share * free / 1e6
    mb = mb if mb < cap else cap
    return mb if mb > floor else floor


def amg_budget_mb(share=0.5, unknown=1024.0):
    """Megabytes (1e6 bytes) a multigrid preconditioner may take: ``share`` of the
    free memory; ``unknown`` when it cannot be read."""
    free = available_ram()
    if not free:
        return unknown
    return share * free / 1e6
