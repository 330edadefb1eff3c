"""The flow bench's row of the user's call: alternating pairs of the driver and the user's
process, and the goal on the median of their ratios (both processes stood in for)."""

import types

import pytest

from bench import bench_flow

PROFILE = [0.1, -0.2, 0.3]


def _driver(seconds, iterations=500, profile=PROFILE):
    return {"profile": profile, "default_iterations": iterations, "default_seconds": seconds - 0.05,
            "setup": 0.05, "default_profile": profile, "seconds": seconds + 1.0}


@pytest.mark.parametrize("walls, iterations, median, met", [
    ((2.2, 2.6, 2.3), (500, 500, 500), "1.15", True),  # one slow pair does not decide
    ((2.6, 2.2, 2.7), (500, 500, 500), "1.30", False),
    ((2.2, 3.0, 2.6), (500, 499, 500), "1.20", False),  # another answer is left out
])
def test_the_goal_holds_for_the_median_of_alternating_pairs(monkeypatch, capsys, walls, iterations,
                                                            median, met):
    monkeypatch.syspath_prepend(bench_flow.HERE)
    import _flow_call

    order, calls = [], {"user": 0}
    extra = []

    def ours_settled(args, kind, n, re_, workers, alpha_u, files, max_iter=None):
        order.append("driver")
        extra.append(max_iter)
        return _driver(2.0)

    def run(build, kind, n, re_, workers, cpus, mesh=None, points=None):
        order.append("user")
        k = calls["user"] % len(walls)
        calls["user"] += 1
        return {"wall": walls[k], "solve_s": walls[k] - 0.2, "iterations": iterations[k],
                "converged": True, "profile": PROFILE}

    monkeypatch.setattr(bench_flow, "ours_settled", ours_settled)
    monkeypatch.setattr(_flow_call, "run", run)
    monkeypatch.setattr(bench_flow, "MISSED", [])
    at_defaults = {"ours": {1: _driver(2.0), 4: _driver(2.0)}}
    bench_flow.user_call(types.SimpleNamespace(build="build"), "quad", 128, 100, {}, at_defaults)
    out = capsys.readouterr().out
    # per thread count: driver and user in turn, the driver to one iteration past the tolerance
    assert order == ["driver", "user"] * 3 * 2
    assert extra == [501] * 6
    assert out.count("median of") == 2 and f": {median} (range" in out
    assert (bench_flow.MISSED == []) == met


def test_a_pair_of_another_answer_fails_though_the_median_of_the_rest_is_met(monkeypatch, capsys):
    monkeypatch.syspath_prepend(bench_flow.HERE)
    import _flow_call

    turn = iter([500, 499, 500] * 2)  # the user's second call stopped one iteration early
    monkeypatch.setattr(bench_flow, "ours_settled", lambda *a, **k: _driver(2.0))
    monkeypatch.setattr(_flow_call, "run", lambda *a, **k: {
        "wall": 2.2, "solve_s": 2.0, "iterations": next(turn), "converged": True, "profile": PROFILE})
    monkeypatch.setattr(bench_flow, "MISSED", [])
    at_defaults = {"ours": {1: _driver(2.0), 4: _driver(2.0)}}
    bench_flow.user_call(types.SimpleNamespace(build="build"), "quad", 128, 100, {}, at_defaults)
    out = capsys.readouterr().out
    assert out.count("median of 2 pair(s): 1.10") == 2  # met, on the pairs that agree
    assert bench_flow.MISSED == [f"user / driver, quad 128, {t} thread(s): 1 pair(s) of another answer"
                                 for t in (1, 4)]


@pytest.mark.parametrize("iterations, profile", [
    (499, PROFILE),
    (500, PROFILE[:2]),  # a profile of fewer points is not the same answer, though they agree
])
def test_no_pair_of_the_same_answer_leaves_the_goal_unchecked(monkeypatch, capsys, iterations, profile):
    monkeypatch.syspath_prepend(bench_flow.HERE)
    import _flow_call

    monkeypatch.setattr(bench_flow, "ours_settled", lambda *a, **k: _driver(2.0))
    monkeypatch.setattr(_flow_call, "run", lambda *a, **k: {
        "wall": 2.2, "solve_s": 2.0, "iterations": iterations, "converged": True, "profile": profile})
    monkeypatch.setattr(bench_flow, "MISSED", [])
    at_defaults = {"ours": {1: _driver(2.0), 4: _driver(2.0)}}
    bench_flow.user_call(types.SimpleNamespace(build="build"), "quad", 128, 100, {}, at_defaults)
    out = capsys.readouterr().out
    assert out.count("not the same answer: no ratio") == 6 and "median of" not in out
    assert bench_flow.MISSED == [f"user / driver, quad 128, {t} thread(s): not checked" for t in (1, 4)]


@pytest.mark.parametrize("k, fastest, printed", [
    # simpleFoam's defaults reached its answer in 4 s, its tight solvers in 2 s
    (10, {1: (2.0, "its tight linear solvers"), 4: (2.0, "its tight linear solvers")},
     ["(own defaults, 4.00 s) on 1 core(s): 0.55", "(its tight linear solvers, 2.00 s) on 1 core(s): 1.10"]),
    # its defaults never reached it: the fastest way's ratio alone
    (None, {1: (2.0, "its tight linear solvers"), 4: (2.0, "its tight linear solvers")},
     ["(its tight linear solvers, 2.00 s) on 4 core(s): 1.10"]),
    (None, {}, ["no ratio on 1 core(s): simpleFoam never reached its converged answer"]),
])
def test_the_users_call_against_simplefoams_defaults_and_its_fastest_way(monkeypatch, capsys, k, fastest,
                                                                         printed):
    monkeypatch.syspath_prepend(bench_flow.HERE)
    import _flow_call

    monkeypatch.setattr(bench_flow, "ours_settled", lambda *a, **kw: _driver(2.0))
    monkeypatch.setattr(_flow_call, "run", lambda *a, **kw: {
        "wall": 2.2, "solve_s": 2.0, "iterations": 500, "converged": True, "profile": PROFILE})
    monkeypatch.setattr(bench_flow, "MISSED", [])
    at_defaults = {"ours": {1: _driver(2.0), 4: _driver(2.0)}, "answer": PROFILE, "fastest": fastest,
                   "foam": {w: (k, 4.0 if k else None, 100, PROFILE) for w in (1, 4)}}
    bench_flow.user_call(types.SimpleNamespace(build="build"), "quad", 128, 100, {}, at_defaults)
    out = capsys.readouterr().out
    for text in printed:
        assert text in out, out
    assert ("own defaults" in out) == (k is not None)


@pytest.mark.parametrize("counts, printed", [
    # simpleFoam's answer 3e-4 from ours, ours judged at least as near the grid-converged one
    (True, "(its tight linear solvers, 2.00 s) on 1 core(s): 1.10"),
    (False, "no ratio on 1 core(s): the two answers are 3.0e-04 apart"),
])
def test_the_users_call_counts_against_simplefoam_where_the_rows_judged_the_answers(monkeypatch, capsys, counts,
                                                                                   printed):
    monkeypatch.syspath_prepend(bench_flow.HERE)
    import _flow_call

    monkeypatch.setattr(bench_flow, "ours_settled", lambda *a, **kw: _driver(2.0))
    monkeypatch.setattr(_flow_call, "run", lambda *a, **kw: {
        "wall": 2.2, "solve_s": 2.0, "iterations": 500, "converged": True, "profile": PROFILE})
    monkeypatch.setattr(bench_flow, "MISSED", [])
    fastest = {w: (2.0, "its tight linear solvers") for w in (1, 4)}
    at_defaults = {"ours": {1: _driver(2.0), 4: _driver(2.0)}, "answer": [v + 3e-4 for v in PROFILE],
                   "fastest": fastest, "counts": counts, "foam": {w: (10, 4.0, 100, PROFILE) for w in (1, 4)}}
    bench_flow.user_call(types.SimpleNamespace(build="build"), "quad", 128, 100, {}, at_defaults)
    out = capsys.readouterr().out
    assert printed in out, out
