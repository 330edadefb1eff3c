"""Memory facts and solver budgets: the Linux branch on this machine, the Windows
and macOS branches with the platform switched and stand-in system calls."""

import ctypes
import io
import subprocess

import numpy as np
import pytest

from qorvane import hostreport


def _free_b():
    out = subprocess.run(["free", "-b"], capture_output=True, text=True, check=True).stdout
    row = next(line for line in out.splitlines() if line.startswith("Mem:")).split()
    return float(row[1]), float(row[6])


# --- this machine ------------------------------------------------------------

def test_linux_readings_agree_with_free():
    total, available = _free_b()
    assert hostreport.total_ram() == pytest.approx(total, rel=0.01)
    assert hostreport.available_ram() == pytest.approx(available, rel=0.01)


def test_process_rss_follows_an_allocation_and_peak_never_falls():
    before, peak_before = hostreport.process_rss(), hostreport.peak_rss()
    block = np.ones(200 * 1000 * 1000 // 8)
    grown = hostreport.process_rss() - before
    assert 0.8 * block.nbytes < grown < 1.3 * block.nbytes
    peak = hostreport.peak_rss()
    del block
    assert peak >= peak_before
    assert hostreport.peak_rss() >= peak
    assert peak >= hostreport.process_rss()


# --- /proc/meminfo -------------------------------------------------------------

def _proc(monkeypatch, text):
    def fake_open(path, *args, **kwargs):
        if path == "/proc/meminfo":
            if text is None:
                raise PermissionError(path)
            return io.StringIO(text)
        raise FileNotFoundError(path)
    monkeypatch.setattr(hostreport, "open", fake_open, raising=False)


@pytest.mark.parametrize("text, total, available", [
    ("MemTotal: 100 kB\nMemAvailable: 40 kB\n", 102400.0, 40960.0),
    ("MemTotalX: 7 kB\nMemTotal: 100 kB\nMemTotal: 5 kB\nMemAvailable: 1 kB\n", 102400.0, 1024.0),
    ("MemFree: 100 kB\n", "pages", None),
    (None, "pages", None),
])
def test_meminfo(monkeypatch, text, total, available):
    monkeypatch.setattr(hostreport.sys, "platform", "linux")
    _proc(monkeypatch, text)
    pages = 4096.0 * 1000
    monkeypatch.setattr(hostreport.os, "sysconf",
                        lambda name: {"SC_PAGE_SIZE": 4096, "SC_PHYS_PAGES": 1000}[name])
    assert hostreport.total_ram() == (pages if total == "pages" else total)
    assert hostreport.available_ram() == available


def test_meminfo_without_page_figures(monkeypatch):
    monkeypatch.setattr(hostreport.sys, "platform", "freebsd")
    _proc(monkeypatch, "")

    def unknown(name):
        raise ValueError("unrecognized configuration name")
    monkeypatch.setattr(hostreport.os, "sysconf", unknown)
    assert hostreport.total_ram() is None


@pytest.mark.parametrize("line", ["MemAvailable:\n", "MemAvailable: lots kB\n"])
def test_a_damaged_meminfo_line_is_an_error(monkeypatch, line):
    monkeypatch.setattr(hostreport.sys, "platform", "linux")
    _proc(monkeypatch, line)
    with pytest.raises((IndexError, ValueError)):
        hostreport.available_ram()


def test_process_rss_falls_back_to_the_peak(monkeypatch):
    monkeypatch.setattr(hostreport.sys, "platform", "linux")
    _proc(monkeypatch, "")
    assert hostreport.process_rss() == hostreport.peak_rss()


# --- macOS ---------------------------------------------------------------------

VM_STAT = """Mach Virtual Memory Statistics: (page size of 16384 bytes)
Pages free:                               10.
Pages active:                            999.
Pages inactive:                           20.
Pages speculative:                         3.
"""


@pytest.mark.parametrize("out, expected", [
    (VM_STAT, 33 * 16384.0),
    (VM_STAT.split("\n", 1)[1], 33 * 4096.0),
    ("Pages free: 0.\nPages active: 5.\n", None),
    ("", None),
    (None, None),
])
def test_vm_stat(monkeypatch, out, expected):
    monkeypatch.setattr(hostreport.sys, "platform", "darwin")
    calls = []
    monkeypatch.setattr(hostreport, "_run", lambda args: calls.append(args) or out)
    assert hostreport.available_ram() == expected
    assert calls == [["vm_stat"]]


@pytest.mark.parametrize("out, expected", [
    (" 17179869184\n", 17179869184.0), ("", None), (None, None), ("n/a", None),
])
def test_sysctl(monkeypatch, out, expected):
    monkeypatch.setattr(hostreport.sys, "platform", "darwin")
    calls = []
    monkeypatch.setattr(hostreport, "_run", lambda args: calls.append(args) or out)
    assert hostreport.total_ram() == expected
    assert calls == [["sysctl", "-n", "hw.memsize"]]


def test_run_gives_none_for_a_missing_program_and_a_time_out(monkeypatch):
    assert hostreport._run(["qorvane-no-such-program"]) is None
    monkeypatch.setattr(hostreport, "_TIMEOUT", 0.2)
    assert hostreport._run(["sleep", "5"]) is None


def test_macos_rss_is_the_peak_in_bytes(monkeypatch):
    import resource

    class Usage:
        ru_maxrss = 5000
    monkeypatch.setattr(resource, "getrusage", lambda who: Usage)
    monkeypatch.setattr(hostreport, "open", lambda *a, **k: (_ for _ in ()).throw(
        FileNotFoundError("/proc/self/status")), raising=False)
    monkeypatch.setattr(hostreport.sys, "platform", "darwin")
    assert hostreport.peak_rss() == hostreport.process_rss() == 5000.0
    monkeypatch.setattr(hostreport.sys, "platform", "linux")
    assert hostreport.peak_rss() == 5000.0 * 1024


# --- Windows -------------------------------------------------------------------

class _Fn:
    """A stand-in Windows entry point: fills the structure it is given."""

    def __init__(self, result, **fields):
        self.result, self.fields, self.calls = result, fields, []

    def __call__(self, *args):
        self.calls.append(args)
        target = next(a._obj for a in args if hasattr(a, "_obj"))
        for name, value in self.fields.items():
            setattr(target, name, value)
        return self.result


class _Lib:
    def __init__(self, **fns):
        self.__dict__.update(fns)


def _windows(monkeypatch, **libs):
    monkeypatch.setattr(hostreport.sys, "platform", "win32")

    def windll(name):
        if libs.get(name) is None:
            raise OSError(f"cannot load {name}")
        return libs[name]
    monkeypatch.setattr(hostreport, "_windll", windll)


def test_windows_status(monkeypatch):
    fn = _Fn(1, ullTotalPhys=8 << 30, ullAvailPhys=3 << 30)
    _windows(monkeypatch, kernel32=_Lib(GlobalMemoryStatusEx=fn))
    assert hostreport.total_ram() == float(8 << 30)
    assert hostreport.available_ram() == float(3 << 30)
    status = fn.calls[0][0]._obj
    assert status.dwLength == ctypes.sizeof(hostreport._MemStatus)


@pytest.mark.parametrize("kernel32", [_Lib(GlobalMemoryStatusEx=_Fn(0)), _Lib(), None])
def test_windows_status_failures(monkeypatch, kernel32):
    _windows(monkeypatch, kernel32=kernel32)
    assert hostreport.total_ram() is None
    assert hostreport.available_ram() is None


def _process():
    fn = _Fn(0)
    fn.restype = None
    return lambda: 0x1234


@pytest.mark.parametrize("k32, psapi, rss, peak", [
    (_Fn(1, WorkingSetSize=100, PeakWorkingSetSize=200), _Fn(0), 100.0, 200.0),
    (None, _Fn(1, WorkingSetSize=7, PeakWorkingSetSize=9), 7.0, 9.0),
    (_Fn(0), _Fn(1, WorkingSetSize=7, PeakWorkingSetSize=9), 7.0, 9.0),
    (None, _Fn(0), None, None),
])
def test_windows_counters(monkeypatch, k32, psapi, rss, peak):
    kernel32 = _Lib(GetCurrentProcess=lambda: 0x1234)
    if k32 is not None:
        kernel32.K32GetProcessMemoryInfo = k32
    _windows(monkeypatch, kernel32=kernel32, psapi=_Lib(GetProcessMemoryInfo=psapi))
    assert hostreport.process_rss() == rss
    assert hostreport.peak_rss() == peak
    used = k32 if k32 is not None and k32.result else psapi
    handle, counters, size = used.calls[0]
    assert handle.value == 0x1234
    assert size == ctypes.sizeof(hostreport._Counters) == counters._obj.cb


# --- budgets -------------------------------------------------------------------

@pytest.mark.parametrize("free, direct, amg", [
    (None, 2048.0, 1024.0),
    (0.0, 2048.0, 1024.0),
    (100e6, 96.0, 50.0),
    (4e9, 1600.0, 2000.0),
    (8e9, 3200.0, 4000.0),
    (100e9, 32000.0, 50000.0),
])
def test_budget_table(monkeypatch, free, direct, amg):
    monkeypatch.setattr(hostreport, "available_ram", lambda: free)
    assert hostreport.direct_budget_mb() == pytest.approx(direct)
    assert hostreport.amg_budget_mb() == pytest.approx(amg)


@pytest.mark.parametrize("free, kwargs, expected", [
    (8e9, dict(floor=500.0, cap=100.0), 500.0),
    (1e6, dict(floor=500.0, cap=100.0), 500.0),
    (8e9, dict(cap=500.0), 500.0),
    (8e9, dict(share=0.0), 96.0),
    (None, dict(default=10.0), 10.0),
])
def test_direct_budget_arguments(monkeypatch, free, kwargs, expected):
    monkeypatch.setattr(hostreport, "available_ram", lambda: free)
    assert hostreport.direct_budget_mb(**kwargs) == expected


def test_amg_budget_arguments(monkeypatch):
    monkeypatch.setattr(hostreport, "available_ram", lambda: 8e9)
    assert hostreport.amg_budget_mb(0.0) == 0.0
    assert hostreport.amg_budget_mb(share=0.25) == 2000.0
    monkeypatch.setattr(hostreport, "available_ram", lambda: None)
    assert hostreport.amg_budget_mb(unknown=3.0) == 3.0


def test_a_factor_beyond_the_budget_is_solved_iteratively():
    from qorvane.model import Elasticity, Mesh
    mesh = Mesh.cuboid(4.0, 1.0, 1.0, 16, 4, 4)

    def solve(direct_mb):
        el = Elasticity(mesh, 200e9, 0.3).clamp("left").traction("right", (0.0, 0.0, -1e6))
        el.solver(method="auto", rtol=1e-12, direct_mb=direct_mb,
                  amg_mb=hostreport.amg_budget_mb())
        return el.solve()

    direct = solve(hostreport.direct_budget_mb())
    iterative = solve(0.001)
    assert direct.iterations <= 1 < iterative.iterations
    assert iterative.converged
    np.testing.assert_allclose(iterative.u, direct.u, rtol=0,
                               atol=1e-8 * np.abs(direct.u).max())


def test_loads_no_other_module_of_the_package():
    out = subprocess.run(
        ["/usr/bin/python3", "-c",
         "import sys, qorvane.hostreport; "
         "print(sorted(m for m in sys.modules if m.startswith('qorvane.')))"],
        capture_output=True, text=True, check=True,
        cwd=__import__("os").path.dirname(__import__("os").path.dirname(__file__)))
    # the package itself reads only its version
    assert out.stdout.strip() == "['qorvane._version', 'qorvane.hostreport']"
