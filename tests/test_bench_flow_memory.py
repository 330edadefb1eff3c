"""The flow bench's memory section: each code's peak in a process of its own, and the goal."""

import os
import stat
import sys
import types

import pytest

from bench import bench_flow


def stub_flow(build, megabytes):
    """A DIR/bench/flow that holds `megabytes` of touched memory and prints nothing."""
    path = build / "bench" / "flow"
    path.parent.mkdir(parents=True)
    path.write_text(f"#!{sys.executable}\nblock = bytearray({megabytes} * 1024 * 1024)\n")
    path.chmod(path.stat().st_mode | stat.S_IEXEC)


@pytest.fixture
def no_foam(monkeypatch, tmp_path):
    monkeypatch.setattr(bench_flow, "FOAM_RC", str(tmp_path / "no-openfoam"))


def test_peak_memory_of_our_process_on_1_and_4_threads(tmp_path, no_foam, capsys):
    stub_flow(tmp_path / "build", 120)
    bench_flow.cavity_memory(types.SimpleNamespace(build=str(tmp_path / "build"), quick=True))
    out = capsys.readouterr().out.splitlines()
    lines = [line for line in out if line.startswith("  ours on")]
    assert len(lines) == 2
    for workers, line in zip((1, 4), lines):
        assert line.startswith(f"  ours on {workers} thread(s): ")
        assert 120 <= float(line.split(": ")[1].split(" MB")[0]) < 200
    # the user's call, a Python process of its own that solves the cube (the package's module)
    user = [line for line in out if line.startswith("  the user's Flow(...).solve() on")]
    assert [line.split(" thread(s)")[0][-1] for line in user] == ["1", "4"]
    assert all(float(line.split(": ")[1].split(" MB")[0]) > 20 for line in user)


def test_a_peak_above_simplefoams_is_a_missed_goal(tmp_path, monkeypatch, capsys):
    stub_flow(tmp_path / "build", 120)
    monkeypatch.setattr(bench_flow, "FOAM_RC", os.devnull)  # "OpenFOAM installed"
    monkeypatch.setattr(bench_flow, "box_case", lambda folder, *a: os.makedirs(os.path.join(folder, "system")))
    foam_peaks = iter([[100.0], [30.0, 31.0, 29.0, 30.0]])
    user_peaks = iter([[150.0], [90.0]])  # the user's call on 1 thread above, on 4 below
    real = bench_flow.peak_mb
    monkeypatch.setattr(bench_flow, "peak_mb", lambda command, folder: (
        real(command, folder) if "profile-3d" in command else
        next(user_peaks) if bench_flow.USER_MEMORY_CALL in command else next(foam_peaks)))
    real_foam = bench_flow.foam
    monkeypatch.setattr(bench_flow, "foam", lambda folder, command: (
        real_foam(folder, command) if "profile-3d" in command else ""))
    monkeypatch.setattr(bench_flow, "MISSED", [])
    bench_flow.cavity_memory(types.SimpleNamespace(build=str(tmp_path / "build"), quick=True))
    out = capsys.readouterr().out
    assert "simpleFoam serial: 100 MB" in out
    assert "largest rank 31 MB, all 4 ranks 120 MB" in out
    assert "the user's call on 1 thread(s) / simpleFoam serial: 1.50" in out
    # ratios at equal processors only: 4 threads against the 4 ranks' sum, never the serial run
    assert "the user's call on 4 thread(s) / simpleFoam on 4 ranks (all ranks): 0.75" in out
    assert "on 4 thread(s) / simpleFoam serial" not in out
    assert "the user's call on 4 thread(s): 90 MB, at most simpleFoam serial's 100 MB: met" in out
    assert bench_flow.MISSED == ["cube cavity 24^3 peak memory on 1 thread(s)",
                                 "cube cavity 24^3 peak memory on 4 thread(s) against 4 ranks",
                                 "cube cavity 24^3 peak memory on 4 thread(s)",
                                 "cube cavity 24^3 peak memory of the user call on 1 thread(s)"]
