"""Random sequences of scripting calls: what a script sets last is what is solved.

A seed chooses a small mesh and a sequence of the calls a user makes on an
``Elasticity``, a ``Conduction``, a ``Flow`` or a ``Study``: materials, loads and
supports added, replaced and cleared, solver settings and mesh settings changed,
calls with bad input among them, solves in between. After each solve:

- the answer equals, bit for bit, that of a fresh object given only the final
  set-up in one go (a flow, which goes on from the flow it has, to a tight
  tolerance);
- a call with bad input raised a sentence and left the object as it was;
- every result read earlier still holds what it held when it was read.

The seeds of ``SEEDS`` run in every test run; ``QORVANE_FRESH_SEED`` adds one
(``make test`` draws a new one each run and prints it), and
``QORVANE_SEQUENCE_SEEDS`` ("1 2 3") runs those alone. A seed that found a fault
stays in ``SEEDS``."""

import json
import math
import os
import random
import warnings

import numpy as np
import pytest

from qorvane import Conduction, Elasticity, Flow, Mesh
from qorvane.composites import Laminate
from qorvane.flows import CompressibleFlow, TwoPhaseFlow

# seed -> what it found when it was kept
SEEDS = {
    1: "Conduction: solver(method='iterative', direct_mb=-1) was refused and left the "
       "iterative method set; Structure: add_nodes with a NaN row kept the rows before it",
    2: "Elasticity: fix('left', x=1e-4, y=nan) was refused and kept the x constraint; "
       "Structure: beam_line with E='steel' was refused after adding its nodes",
    3: "Elasticity: a NaN among the nodal temperature changes was taken and failed every later "
       "solve; Study: a refused mesh size stayed in the project; Structure: fix([0, n]) was "
       "refused after fixing node 0",
    4: "Elasticity: orthotropic with a NaN angle was taken; every later solve failed",
    7: "Study: a misspelt mesh option (curvatur) was stored and meshed without",
    9: "Structure: beam_line(end_node=n) joined the line to a node it made itself",
    16: "Elasticity: a refused solver() call left its method set: the answer was not a fresh "
        "problem's",
    17: "Elasticity: temperature(alpha, nan) was taken and failed every later solve",
    12: "Elasticity: gravity with a negative density was taken and turned the weight upwards; "
        "Study: pressure('top', inf) was taken, check() found nothing and the solve refused it",
    18: "Elasticity: gravity with a negative density was taken; a text density failed with "
        "\"can't multiply sequence by non-int of type 'float'\"",
    83: "Elasticity: a plastic run after clear() with the iterative method, the part held by "
        "nothing, took 55 s and blamed the limit load",
}
CALLS = int(os.environ.get("QORVANE_SEQUENCE_CALLS") or 24)


def _seeds():
    chosen = os.environ.get("QORVANE_SEQUENCE_SEEDS", "").replace(",", " ").split()
    if chosen:
        return [int(s) for s in chosen]
    fresh = os.environ.get("QORVANE_FRESH_SEED", "").strip()
    return list(SEEDS) + ([int(fresh)] if fresh and int(fresh) not in SEEDS else [])


def _sentence(e):
    text = str(e)
    assert len(text.split()) >= 4, f"{type(e).__name__} {text!r} is no sentence"


class _Run:
    """The calls made so far, for a failure message."""

    def __init__(self, seed):
        self.seed, self.rng, self.log = seed, random.Random(seed), []

    def fail(self, text):
        pytest.fail("seed %d (QORVANE_SEQUENCE_SEEDS=%d): %s\ncalls: %s"
                    % (self.seed, self.seed, text, "; ".join(self.log)))

    def refused(self, call, *errors):
        """``call()`` must raise one of ``errors`` with a sentence."""
        try:
            call()
        except errors as e:
            _sentence(e)
            return
        self.fail("the bad call %s was taken" % self.log[-1])


# -- Elasticity --------------------------------------------------------------------------

_ELASTIC_MESHES = [
    lambda: Mesh.rectangle(2.0, 1.0, 6, 3, "quad4"),
    lambda: Mesh.rectangle(2.0, 1.0, 4, 2, "quad9"),
    lambda: Mesh.rectangle(2.0, 1.0, 5, 3, "tri6"),
    lambda: Mesh.cuboid(2.0, 1.0, 1.0, 3, 2, 2, "hex8"),
]
_PLY = {"E1": 140e9, "E2": 10e9, "nu12": 0.3, "G12": 5e9}
_PLY_STRONG = dict(_PLY, Xt=1.5e9, Xc=1.2e9, Yt=50e6, Yc=200e6, S=70e6)
# the initial solver settings, the ones a fresh object starts with
_SOLVER_CHOICES = {"method": ["auto", "direct", "iterative"], "rtol": [1e-12, 1e-10],
                   "incompatible_modes": [True, False], "bubble": [False, True]}


class _ElasticSetup:
    """The set-up as the calls so far define it, to build a fresh object from."""

    def __init__(self, mesh, density):
        self.mesh, self.density = mesh, density
        self.records = []          # ("fix" | "traction" | "point_load", args, kwargs) in order
        self.body = None
        self.temperature = None
        self.ortho = None
        self.solver = {}

    def fresh(self):
        e = Elasticity(self.mesh, 70e9, 0.3, density=self.density)
        if self.solver:
            e.solver(**self.solver)
        if self.ortho is not None:
            e.orthotropic(*self.ortho)
        for name, args, kwargs in self.records:
            getattr(e, name)(*args, **kwargs)
        if self.body is not None:
            e.body_force(self.body)
        if self.temperature is not None:
            e.temperature(*self.temperature)
        return e


def _spelt(rng, v):
    """``v`` (a float or a list of floats) as a script may spell it: an int where the value is
    whole, a NumPy scalar, a NumPy array or a tuple; the answer must be the same bit for bit."""
    if isinstance(v, list):
        return rng.choice([list, tuple, np.array, lambda x: [_spelt(rng, c) for c in x]])(v)
    how = [float, np.float64]
    if v == int(v):
        how += [int, np.int64]
    return rng.choice(how)(v)


def _elastic_step(run, e, s):
    rng, mesh = run.rng, s.mesh
    dim, n = mesh.dim, mesh.n_nodes
    vec = [float(rng.choice([0, 250, -1000])) if rng.random() < 0.3
           else round(rng.uniform(-1, 1), 3) * 1e3 for _ in range(dim)]
    sets = ["left", "right", "top", "bottom"]
    kind = rng.choice(["fix", "fix", "clamp", "traction", "traction", "point_load", "body",
                       "gravity", "temperature", "clear", "solver", "ortho", "density",
                       "bad"])
    run.log.append(kind)
    if kind == "fix":
        where = rng.choice(sets + [[0, 1, 2]])
        kw = {c: rng.choice([0.0, 1e-4]) for c in "xyz"[:dim] if rng.random() < 0.7}
        spelt = {c: _spelt(rng, v) for c, v in kw.items()}
        run.log[-1] = f"fix({where!r}, **{spelt})"
        e.fix(np.array(where) if isinstance(where, list) and rng.random() < 0.5 else where,
              **spelt)
        if kw:
            s.records.append(("fix", (where,), kw))
    elif kind == "clamp":
        where = rng.choice(sets)
        run.log[-1] = f"clamp({where!r})"
        e.clamp(where)
        s.records.append(("clamp", (where,), {}))
    elif kind == "traction":
        where = rng.choice(sets)
        given = _spelt(rng, vec)
        run.log[-1] = f"traction({where!r}, {given!r})"
        e.traction(where, given)
        s.records.append(("traction", (where, vec), {}))
    elif kind == "point_load":
        node = rng.randrange(n)
        given = _spelt(rng, vec)
        run.log[-1] = f"point_load({node}, {given!r})"
        e.point_load(rng.choice([int, np.int64])(node), given)
        s.records.append(("point_load", (node, vec), {}))
    elif kind == "body":
        given = _spelt(rng, vec)
        run.log[-1] = f"body_force({given!r})"
        e.body_force(given)
        s.body = list(vec)
    elif kind == "gravity":
        g = [0.0] * dim
        g[1] = -9.81
        run.log[-1] = f"gravity({g}) with density {e.density}"
        if e.density is None:
            return run.refused(lambda: e.gravity(g), ValueError)
        e.gravity(g)
        s.body = [e.density * c for c in g]
    elif kind == "temperature":
        alpha = rng.choice([0.0, 12e-6])
        dt = rng.choice([50.0, list(np.linspace(0.0, 30.0, n))])
        run.log[-1] = f"temperature({alpha}, {'per node' if isinstance(dt, list) else dt})"
        e.temperature(alpha, dt)
        s.temperature = (alpha, dt)
    elif kind == "clear":
        run.log[-1] = "clear()"
        e.clear()
        s.records, s.body, s.temperature = [], None, None
    elif kind == "solver":
        key = rng.choice(sorted(_SOLVER_CHOICES))
        value = rng.choice(_SOLVER_CHOICES[key])
        run.log[-1] = f"solver({key}={value!r})"
        e.solver(**{key: value})
        s.solver[key] = value
    elif kind == "ortho":
        ortho = rng.choice([None, (dict(_PLY), 30.0), (dict(_PLY), 0.0)])
        run.log[-1] = f"orthotropic{ortho!r}" if ortho else "orthotropic(None)"
        e.orthotropic(*(ortho or (None,)))
        s.ortho = ortho
    elif kind == "density":
        rho = rng.choice([None, 2700.0, 7850.0])
        run.log[-1] = f"density = {rho}"
        e.density = rho
        s.density = rho
    else:
        _elastic_bad(run, e, s, vec)


def _elastic_bad(run, e, s, vec):
    rng, n = run.rng, s.mesh.n_nodes
    before = repr(e)
    bad = rng.choice([
        ("fix('left', x=1e-4, y=nan)", lambda: e.fix("left", x=1e-4, y=float("nan")),
         ValueError),
        ("fix('nowhere', x=0)", lambda: e.fix("nowhere", x=0.0), ValueError),
        ("fix([0, n], x=0, y=0)", lambda: e.fix([0, n], x=0.0, y=0.0), ValueError),
        ("traction('right', inf)", lambda: e.traction("right", [math.inf] + vec[1:]),
         ValueError),
        ("traction('nowhere')", lambda: e.traction("nowhere", vec), ValueError),
        ("point_load(n)", lambda: e.point_load(n, vec), ValueError),
        ("temperature(alpha nan)", lambda: e.temperature(float("nan"), 5.0), ValueError),
        ("temperature(n - 1 values)", lambda: e.temperature(1e-5, [1.0] * (n - 1)),
         ValueError),
        ("temperature(1e-5, nan)", lambda: e.temperature(1e-5, float("nan")), ValueError),
        ("temperature(1e-5, a nan among n)",
         lambda: e.temperature(1e-5, [1.0] * (n - 1) + [float("nan")]), ValueError),
        ("solver(iterative, rtol=-1)", lambda: e.solver(method="iterative", rtol=-1.0),
         ValueError),
        ("solver(bubble, direct_mb=-1)", lambda: e.solver(bubble=True, direct_mb=-1.0),
         ValueError),
        ("solver(iterative, max_iter=0)", lambda: e.solver(method="iterative", max_iter=0),
         ValueError),
        ("orthotropic(no G12)", lambda: e.orthotropic({"E1": 1e9, "E2": 1e9, "nu12": 0.3}),
         ValueError),
        ("orthotropic(angle nan)", lambda: e.orthotropic(dict(_PLY), float("nan")),
         ValueError),
        ("gravity(density=-7850)", lambda: e.gravity([0.0, -9.81], density=-7850.0), ValueError),
        ("gravity(density='steel')", lambda: e.gravity([0.0, -9.81], density="steel"),
         ValueError),
        ("gravity('down')", lambda: e.gravity("down", density=1.0), TypeError),
        ("temperature('warm', 5)", lambda: e.temperature("warm", 5.0), ValueError),
        ("temperature(1e-5, 1e300)", lambda: e.temperature(1e-5, 1e300), ValueError),
        ("fix('left', xx=0)", lambda: e.fix("left", xx=0.0), TypeError),
        ("fix('', x=0)", lambda: e.fix("", x=0.0), ValueError),
        ("traction('', vec)", lambda: e.traction("", vec), ValueError),
        ("traction('right', None)", lambda: e.traction("right", None), TypeError),
        ("point_load(0, None)", lambda: e.point_load(0, None), TypeError),
        ("point_load(0, 1e300)", lambda: e.point_load(0, [1e300] + vec[1:]), ValueError),
        ("solver(metod='direct')", lambda: e.solver(metod="direct"), TypeError),
    ])
    run.log[-1] = "bad " + bad[0]
    run.refused(bad[1], *bad[2:])
    if repr(e) != before:
        run.fail(f"the refused call changed the problem from {before} to {e!r}")


_ANALYSES = {
    "solve": lambda e: e.solve(),
    "modal": lambda e: e.modal(3),
    "buckling": lambda e: e.buckling(2),
    "transient": lambda e: e.transient(1e-4, 4, monitor=[(1, "y")], snapshots=2,
                                       rayleigh=(0.0, 1e-5)),
    "plastic": lambda e: e.plastic(2e6, [0.5, 1.0], hardening=1e9),
    "large_deformation": lambda e: e.large_deformation([0.5, 1.0]),
    "contact": lambda e: e.contact("bottom", [0.0, -1e-7, 0.0], [0.0, 1.0, 0.0]),
}
# what each result holds, compared bit for bit with a fresh problem's
_ANSWERS = {
    "solve": ("u", "stress", "reactions"), "modal": ("frequencies", "omega"),
    "buckling": ("load_factors",), "transient": ("u", "v", "frames", "times"),
    "plastic": ("u", "stress", "eq_plastic_strain", "load_factors"),
    "large_deformation": ("u", "stress", "load_factors"), "contact": ("u", "forces"),
}


def _elastic_answer(run, problem, analysis="solve"):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            r = _ANALYSES[analysis](problem)
    except (ValueError, RuntimeError) as err:
        return ("refused", str(err))
    r.analysis = analysis
    return ("solved", r)


def _same_static(run, got, want):
    if got[0] != want[0]:
        run.fail(f"the problem gave {got[0]} {got[1]!s:.300}, a fresh one {want[0]} "
                 f"{want[1]!s:.300}")
    if got[0] == "refused":
        if got[1] != want[1]:
            run.fail(f"refused with {got[1]!r}, a fresh one with {want[1]!r}")
        return
    for name in _ANSWERS[want[1].analysis]:
        a, b = getattr(got[1], name), getattr(want[1], name)
        if not np.array_equal(a, b, equal_nan=True):
            run.fail(f"{name} differs from a fresh problem's by "
                     f"{np.nanmax(np.abs(a - b)):.3g} (largest {np.abs(b).max():.3g})")


@pytest.mark.parametrize("seed", _seeds())
def test_elasticity_solves_what_was_set_last(seed):
    run = _Run(seed)
    mesh = run.rng.choice(_ELASTIC_MESHES)()
    density = run.rng.choice([None, 7850.0])
    run.log.append(f"Elasticity({mesh.element}, density={density})")
    e = Elasticity(mesh, 70e9, 0.3, density=density)
    s = _ElasticSetup(mesh, density)
    kept = []   # (result, copies of its arrays as read)
    for _ in range(CALLS):
        if run.rng.random() < 0.25:
            analysis = run.rng.choice(["solve", "solve", "solve"] + sorted(_ANALYSES))
            run.log.append(analysis + "()")
            got = _elastic_answer(run, e, analysis)
            _same_static(run, got, _elastic_answer(run, s.fresh(), analysis))
            if got[0] == "solved" and analysis == "solve":
                r = got[1]
                kept.append((r, _static_reads(r)))
        else:
            _elastic_step(run, e, s)
    run.log.append("solve()")
    _same_static(run, _elastic_answer(run, e), _elastic_answer(run, s.fresh()))
    for r, reads in kept:
        for k, a in _static_reads(r).items():
            if not np.array_equal(a, reads[k], equal_nan=True):
                run.fail(f"a result read earlier changed its {k}")


def _static_reads(r):
    """Every array a static result gives, attributes and methods."""
    return {"u": r.u.copy(), "stress": r.stress.copy(), "von_mises": r.von_mises.copy(),
            "|u|": r.displacement_magnitude, "principal": r.principal_stresses(),
            "reaction left": r.reaction("left"), "sxy": r.stress_component("xy").copy(),
            "point data": np.concatenate([np.ravel(v) for v in r.point_data().values()])}


# -- Conduction ---------------------------------------------------------------------------

class _ThermalSetup:
    def __init__(self, mesh):
        self.mesh, self.records, self.source, self.solver = mesh, [], None, {}

    def fresh(self):
        c = Conduction(self.mesh, 15.0)
        if self.solver:
            c.solver(**self.solver)
        for name, args in self.records:
            getattr(c, name)(*args)
        if self.source is not None:
            c.source(self.source)
        return c


def _thermal_step(run, c, s):
    rng, n = run.rng, s.mesh.n_nodes
    sets = ["left", "right", "top", "bottom"]
    kind = rng.choice(["fix", "fix", "flux", "convection", "source", "clear", "solver", "bad"])
    where = rng.choice(sets)
    if kind == "fix":
        args = (rng.choice(sets + [[0, 1]]), rng.choice([20.0, 100.0]))
        where = np.array(args[0]) if isinstance(args[0], list) and rng.random() < 0.5 \
            else args[0]
        given = _spelt(rng, args[1])
        run.log.append(f"fix({where!r}, {given!r})")
        c.fix(where, given)
        s.records.append(("fix", args))
    elif kind == "flux":
        args = (where, rng.choice([500.0, -200.0]))
        given = _spelt(rng, args[1])
        run.log.append(f"heat_flux({where!r}, {given!r})")
        c.heat_flux(where, given)
        s.records.append(("heat_flux", args))
    elif kind == "convection":
        args = (where, 25.0, rng.choice([0.0, 40.0]))
        given = tuple(_spelt(rng, v) for v in args[1:])
        run.log.append(f"convection({where!r}, *{given!r})")
        c.convection(where, *given)
        s.records.append(("convection", args))
    elif kind == "source":
        q = rng.choice([1e3, 5e4])
        given = _spelt(rng, q)
        run.log.append(f"source({given!r})")
        c.source(given)
        s.source = q
    elif kind == "clear":
        run.log.append("clear()")
        c.clear()
        s.records, s.source = [], None
    elif kind == "solver":
        key = rng.choice(["method", "rtol"])
        value = rng.choice(_SOLVER_CHOICES[key])
        run.log.append(f"solver({key}={value!r})")
        c.solver(**{key: value})
        s.solver[key] = value
    else:
        before = repr(c)
        bad = rng.choice([
            ("fix('nowhere')", lambda: c.fix("nowhere", 20.0)),
            ("fix([n], 20)", lambda: c.fix([n], 20.0)),
            ("heat_flux('nowhere')", lambda: c.heat_flux("nowhere", 1.0)),
            ("solver(iterative, rtol=-1)", lambda: c.solver(method="iterative", rtol=-1.0)),
            ("solver(iterative, direct_mb=-1)",
             lambda: c.solver(method="iterative", direct_mb=-1.0)),
            ("fix('', 20)", lambda: c.fix("", 20.0)),
            ("fix('left', nan)", lambda: c.fix("left", float("nan"))),
            ("convection(h=-5)", lambda: c.convection(where, -5.0, 20.0)),
            ("heat_flux(nan)", lambda: c.heat_flux(where, float("nan"))),
            ("source(inf)", lambda: c.source(math.inf)),
        ])
        run.log.append("bad " + bad[0])
        run.refused(bad[1], ValueError)
        if repr(c) != before:
            run.fail(f"the refused call changed the problem from {before} to {c!r}")


@pytest.mark.parametrize("seed", _seeds())
def test_conduction_solves_what_was_set_last(seed):
    run = _Run(seed)
    mesh = run.rng.choice(_ELASTIC_MESHES)()
    run.log.append(f"Conduction({mesh.element})")
    c = Conduction(mesh, 15.0)
    s = _ThermalSetup(mesh)
    kept = []
    for k in range(CALLS + 1):
        if k == CALLS or run.rng.random() < 0.25:
            run.log.append("solve()")
            got, want = _elastic_answer(run, c), _elastic_answer(run, s.fresh())
            if got[0] != want[0] or (got[0] == "refused" and got[1] != want[1]):
                run.fail(f"the problem gave {got!s:.300}, a fresh one {want!s:.300}")
            if got[0] == "solved":
                for name in ("t", "reactions"):
                    if not np.array_equal(getattr(got[1], name), getattr(want[1], name)):
                        run.fail(f"{name} differs from a fresh problem's")
                kept.append((got[1], got[1].t.copy()))
        else:
            _thermal_step(run, c, s)
    for r, t in kept:
        if not np.array_equal(r.t, t):
            run.fail("a result read earlier changed its temperatures")


# -- Flow ---------------------------------------------------------------------------------

def _flow_fresh(lid, settings, rng=None):
    f = Flow(Mesh.rectangle(1.0, 1.0, 6, 6, "quad4"), 1.0, 0.1)
    # the flow under test is given the lid speed as a script may spell it
    f.wall("top", velocity=_spelt(rng, [lid, 0.0]) if rng else [lid, 0.0])
    f.settings(**settings)
    return f


def _flow_solve(f):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return f.solve(report_every=0)


@pytest.mark.parametrize("seed", _seeds())
def test_a_flow_solves_what_was_set_last(seed):
    run = _Run(seed)
    rng = run.rng
    lid = rng.choice([0.5, 1.0])
    # the relaxation is always set: the adaptive one of a laminar SIMPLEC run depends on
    # the path
    settings = {"tol": 1e-9, "max_iter": 3000, "alpha_u": 0.7}
    run.log.append(f"Flow(lid {lid}, {settings})")
    f = _flow_fresh(lid, settings, rng)
    kept = []
    for k in range(6):
        kind = rng.choice(["scheme", "alpha_u", "tol", "bad", "bad_bc"])
        if kind == "scheme":
            change = {"scheme": rng.choice(["upwind", "linear_upwind"])}
        elif kind == "alpha_u":
            change = {"alpha_u": rng.choice([0.6, 0.7, 0.8])}
        elif kind == "tol":
            change = {"tol": rng.choice([1e-9, 1e-10])}
        if kind in ("scheme", "alpha_u", "tol"):
            run.log.append(f"settings({change})")
            f.settings(**change)
            settings.update(change)
        elif kind == "bad":
            before, velocity = f.settings(), (f.velocity if k > 0 else None)
            other = "upwind" if settings.get("scheme") != "upwind" else "linear_upwind"
            text, bad, error = rng.choice([
                ("max_iter=77, alpha_u=5", {"max_iter": 77, "alpha_u": 5.0}, ValueError),
                (f"scheme={other!r}, algorithm='piso'", {"scheme": other, "algorithm": "piso"},
                 ValueError),
                (f"scheme={other!r}, algorithm='simple', alpha_u=5",
                 {"scheme": other, "algorithm": "simple", "alpha_u": 5.0}, ValueError),
                (f"scheme={other!r}, tol=nan", {"scheme": other, "tol": float("nan")},
                 ValueError),
                ("energy='yes'", {"energy": "yes"}, TypeError),
                ("alpha_uu=0.5", {"alpha_uu": 0.5}, ValueError),
            ])
            run.log.append(f"bad settings({text})")
            run.refused(lambda: f.settings(**bad), error)
            if f.settings() != before:
                run.fail("the refused settings changed the flow's settings")
            if velocity is not None and not np.array_equal(f.velocity, velocity):
                run.fail("the refused settings changed the flow's velocity")
        elif k > 0:
            run.log.append("bad wall('top') after a solve")
            run.refused(lambda: f.wall("top", velocity=[2.0, 0.0]), ValueError)
        run.log.append("solve()")
        out = _flow_solve(f)
        fresh = _flow_fresh(lid, settings)
        want = _flow_solve(fresh)
        if out.get("converged") and want.get("converged"):
            gap = np.abs(f.velocity - fresh.velocity).max()
            if gap > 1e-6 * np.abs(fresh.velocity).max():
                run.fail(f"the velocity differs from a fresh flow's by {gap:.3g}")
        v = f.velocity
        kept.append((v, v.copy()))
    for v, copy in kept:
        if not np.array_equal(v, copy):
            run.fail("a velocity read earlier changed")


# -- Study --------------------------------------------------------------------------------

def _study_answer(s):
    try:
        r = s.solve()
    except ValueError as err:
        return ("refused", str(err).split("\n"))
    return ("solved", r)


@pytest.mark.parametrize("seed", _seeds())
def test_a_study_solves_what_was_set_last(seed, tmp_path):
    from qorvane.gui import project as P
    from qorvane.study import Study

    run = _Run(seed)
    rng = run.rng
    s = Study("static", "sequence", dim=2)
    s.rectangle(0, 0, 1.0, 0.2)
    s.fix("left").force("right", fy=-100.0)
    run.log.append("Study(static 2D rectangle, fix left, force right)")
    kept = []
    for k in range(10):
        kind = rng.choice(["material", "material_dict", "force", "displacement", "mesh",
                           "mesh", "bad_mesh", "save_load", "fix", "name", "gravity",
                           "close", "copy", "bad_material", "bad_force", "bad_force",
                           "nowhere"])
        if kind == "material":
            m = rng.choice(["Structural steel", "Aluminium alloy 6061-T6"])
            run.log.append(f"material({m!r})")
            s.material(m)
        elif kind == "material_dict":
            m = {"E": rng.choice([70e9, 200e9])}
            run.log.append(f"material({m!r})")
            s.material(m)
        elif kind == "force":
            face, fy = rng.choice(["right", "top"]), rng.choice([-100.0, 50.0])
            run.log.append(f"force({face!r}, fy={fy})")
            s.force(face, fy=fy)
        elif kind == "displacement":
            run.log.append("displacement('left', ux=0, uy=0)")
            s.displacement("left", ux=0.0, uy=0.0)
        elif kind == "fix":
            run.log.append("fix('left')")
            s.fix("left")
        elif kind == "nowhere":
            # a boundary the mesh does not have: refused by the solve, as a fresh study's,
            # until the condition is replaced by one on a boundary that exists
            face = rng.choice(["nowhere", ""])
            run.log.append(f"fix({face!r}) then check()")
            s.fix(face)
            if not any("does not have" in m for m in s.check()) and s.meshed:
                run.fail(f"check() did not name the boundary {face!r} the mesh does not have")
            del s.project["bcs"][face]
        elif kind == "mesh":
            size, element = rng.choice([0.05, 0.08]), rng.choice(["tri3", "tri6", "quad4"])
            run.log.append(f"mesh({size}, {element!r})")
            s.mesh(size, element)
        elif kind == "bad_mesh":
            args, kw = rng.choice([((0.05, "bogus"), {}), ((-1.0,), {}), (("abc",), {}),
                                   ((0.05,), {"curvatur": 12})])
            run.log.append(f"bad mesh(*{args}, **{kw})")
            before = json.dumps(s.project, sort_keys=True)
            meshed, result = s.meshed, s.result
            run.refused(lambda: s.mesh(*args, **kw), ValueError, TypeError)
            if json.dumps(s.project, sort_keys=True) != before or s.meshed != meshed \
                    or s.result is not result:
                run.fail("the refused mesh call changed the study")
        elif kind == "name":
            # the right end named "End tab" too (set end_tab), and loaded there
            run.log.append("name('End tab', right end); force('End tab', fx=30)")
            if "End tab" not in [n.get("name") for n in s.project["geometry"].get("names", [])]:
                s.name("End tab", (0.99, -0.01, -1.0, 1.01, 0.21, 1.0))
            s.force("End tab", fx=30.0)
        elif kind == "gravity":
            run.log.append("gravity((0, -9.81))")
            s.gravity((0.0, -9.81))
        elif kind == "close":
            run.log.append("close()")
            s.close()
        elif kind == "copy":
            run.log.append("copy: Study.from_project(s.project)")
            original, before = s, json.dumps(s.project, sort_keys=True)
            s = Study.from_project(s.project)
            s.force("right", fy=7.0)
            if json.dumps(original.project, sort_keys=True) != before:
                run.fail("a change of the copy changed the study it was made from")
        elif kind in ("bad_material", "bad_force"):
            bad = rng.choice({
                "bad_material": [("material('no such metal')",
                                  lambda: s.material("no such metal"), KeyError),
                                 ("material(7850)", lambda: s.material(7850), TypeError)],
                "bad_force": [("force('right', fy='ten')",
                               lambda: s.force("right", fy="ten"), TypeError),
                              ("force('right', fy=nan)",
                               lambda: s.force("right", fy=float("nan")), ValueError),
                              ("pressure('top', inf)", lambda: s.pressure("top", math.inf),
                               ValueError),
                              ("displacement('left', ux=nan)",
                               lambda: s.displacement("left", ux=float("nan")), ValueError),
                              ("gravity((0, nan))", lambda: s.gravity((0.0, float("nan"))),
                               ValueError),
                              ("force('right', fyy=1)", lambda: s.force("right", fyy=1.0),
                               TypeError)]}[kind])
            run.log.append("bad " + bad[0])
            before, result = json.dumps(s.project, sort_keys=True), s.result
            run.refused(bad[1], bad[2])
            if json.dumps(s.project, sort_keys=True) != before or s.result is not result:
                run.fail("the refused call changed the study")
        else:
            path = str(tmp_path / f"s{k}.qorvane")
            run.log.append("save and load")
            s.save(path)
            s = Study.from_project(P.load(path))
        if rng.random() < 0.4:
            run.log.append("solve()")
            got = _study_answer(s)
            want = _study_answer(Study.from_project(s.project))
            if got[0] != want[0] or (got[0] == "refused" and got[1] != want[1]):
                run.fail(f"the study gave {got!s:.300}, a fresh one {want!s:.300}")
            if got[0] == "solved":
                a, b = got[1], want[1]
                if not np.array_equal(a.mesh.nodes, b.mesh.nodes):
                    run.fail("the study solved on another mesh than a fresh one makes")
                for name in a.fields:
                    if not np.array_equal(a.field(name), b.field(name)):
                        run.fail(f"the field {name} differs from a fresh study's")
                kept.append((a, {n: a.field(n).copy() for n in a.fields}))
    for r, fields in kept:
        for n, v in fields.items():
            if not np.array_equal(r.field(n), v):
                run.fail(f"a result read earlier changed its field {n}")


# -- Structure ----------------------------------------------------------------------------

def _frame():
    from qorvane.structure import BeamSection, Structure

    s = Structure()
    s.beam_line((0, 0, 0), (2, 0, 0), 4, BeamSection.rectangle(0.1, 0.05), 210e9,
                density=7850.0)
    return s


def _structure_calls(rng, n):
    """One accepted call (name, args) of a frame of ``n`` nodes."""
    from qorvane.structure import BeamSection

    kind = rng.choice(["fix", "fix", "load", "load", "gravity", "solver", "beam_line"])
    if kind == "fix":
        return "fix", (rng.choice([0, [0, 1], n - 1]), rng.choice(["all", "pinned", "uz"]))
    if kind == "load":
        return "load", (rng.randrange(n), (0.0, 0.0, rng.choice([-1e3, 5e2])))
    if kind == "gravity":
        return "gravity", (rng.choice([(0.0, 0.0, -9.81), (0.0, 0.0, 0.0)]),)
    if kind == "solver":
        return "set_solver", (rng.choice(["auto", "direct", "iterative"]),)
    return "beam_line", ((2, 0, 0), (2, 1, 0), 2, BeamSection.circle(0.05), 210e9, 0.3, 7850.0,
                         (0.0, 0.0, 1.0), (0.0, 0.0, 0.0), n - 1)


def _structure_bad(rng, s):
    from qorvane.structure import BeamSection

    n = len(s._nodes)
    return rng.choice([
        ("fix([0, n])", lambda: s.fix([0, n]), ValueError),
        ("fix(0, 'all', 'ten')", lambda: s.fix(0, "all", "ten"), ValueError),
        ("load(1, force=(1e3, 'x', 0))", lambda: s.load(1, force=(1e3, "x", 0.0)), ValueError),
        ("add_nodes([(5, 0, 0), (nan, 0, 0)])",
         lambda: s.add_nodes([(5.0, 0.0, 0.0), (float("nan"), 0.0, 0.0)]), ValueError),
        ("beam_line(end_node=n)",
         lambda: s.beam_line((2, 0, 0), (3, 0, 0), 2, BeamSection.circle(0.05), 210e9,
                             end_node=n), ValueError),
        ("beam_line(E='steel')",
         lambda: s.beam_line((2, 0, 0), (3, 0, 0), 2, BeamSection.circle(0.05), "steel"),
         ValueError),
        ("load(1, force=(0, 0, nan))", lambda: s.load(1, force=(0.0, 0.0, float("nan"))),
         ValueError),
        ("load(1, moment=(0, inf, 0))", lambda: s.load(1, moment=(0.0, math.inf, 0.0)),
         ValueError),
        ("fix(0, 'uz', 'ten')", lambda: s.fix(0, "uz", "ten"), ValueError),
        ("gravity('down')", lambda: s.gravity("down"), ValueError),
        ("add_beam(0, 1, E=nan)",
         lambda: s.add_beam(0, 1, BeamSection.circle(0.05), float("nan")), ValueError),
        ("beam_line(load=(0, 0, -inf))",
         lambda: s.beam_line((2, 0, 0), (3, 0, 0), 2, BeamSection.circle(0.05), 210e9,
                             load=(0.0, 0.0, -math.inf)), ValueError),
        ("set_solver('direct', direct_mb='lots')", lambda: s.set_solver("direct", "lots"),
         ValueError),
    ])


def _tables(s):
    return (list(s._nodes), list(s._beams), list(s._shells), dict(s._fixed), dict(s._loads),
            s._gravity, dict(s._solver))


@pytest.mark.parametrize("seed", _seeds())
def test_a_frame_solves_what_was_set_last(seed):
    run = _Run(seed)
    s, accepted = _frame(), []
    run.log.append("a cantilever frame of 4 beams")
    kept = []
    for k in range(CALLS + 1):
        if k == CALLS or run.rng.random() < 0.25:
            run.log.append("solve()")
            fresh = _frame()
            for name, args in accepted:
                getattr(fresh, name)(*args)
            got, want = _elastic_answer(run, s), _elastic_answer(run, fresh)
            if got[0] != want[0] or (got[0] == "refused" and got[1] != want[1]):
                run.fail(f"the frame gave {got!s:.300}, a fresh one {want!s:.300}")
            if got[0] == "solved":
                reads, fresh_reads = _frame_reads(got[1]), _frame_reads(want[1])
                for name, a in reads.items():
                    if not np.array_equal(a, fresh_reads[name]):
                        run.fail(f"the {name} differs from a fresh frame's")
                kept.append((got[1], reads))
        elif run.rng.random() < 0.25:
            text, call, error = _structure_bad(run.rng, s)
            run.log.append("bad " + text)
            before = _tables(s)
            run.refused(call, error)
            if _tables(s) != before:
                run.fail("the refused call changed the frame")
        else:
            name, args = _structure_calls(run.rng, len(s._nodes))
            given = args
            if name == "load":
                given = (run.rng.choice([int, np.int64])(args[0]), _spelt(run.rng, list(args[1])))
            elif name == "fix" and isinstance(args[0], list) and run.rng.random() < 0.5:
                given = (np.array(args[0]),) + args[1:]
            run.log.append(f"{name}{given!r:.80}")
            getattr(s, name)(*given)
            accepted.append((name, args))
    for r, reads in kept:
        for name, a in _frame_reads(r).items():
            if not np.array_equal(a, reads[name]):
                run.fail(f"a result read earlier changed its {name}")


def _frame_reads(r):
    """Every array a frame result gives, attributes and methods."""
    return {"displacements": r.displacement.copy(), "rotations": r.rotation.copy(),
            "reactions": r.reactions.copy(), "beam forces": r.beam_forces.copy(),
            "beam stresses": r.beam_stress(), "largest displacement": r.max_displacement}


@pytest.mark.parametrize("call, error, words", [
    (lambda e: e.add_contact("top", "bottom", friction=float("nan")), ValueError,
     "the friction coefficient must be a finite number, zero or positive, not nan"),
    (lambda e: e.add_contact("top", "bottom", friction="high"), ValueError,
     "the friction coefficient must be a finite number, zero or positive, not 'high'"),
    (lambda e: e.add_contact("top", "bottom", friction=True), ValueError,   # taken as 1
     "the friction coefficient must be a finite number, zero or positive, not True"),
    (lambda e: e.fix("left", x="fixed"), ValueError,
     "a value is a number, a list of numbers or a function f(x, y, z), not str 'fixed'"),
    (lambda e: e.traction("right", [0.0, "down"]), ValueError,
     "a value is a number, a list of numbers or a function f(x, y, z), not list [0.0, 'down']"),
])
def test_a_refused_value_says_what_is_wanted_and_changes_nothing(call, error, words):
    e = Elasticity(Mesh.rectangle(2.0, 1.0, 2, 1), 70e9, 0.3)
    before = (repr(e), list(e._contacts))
    with pytest.raises(error) as err:
        call(e)
    assert str(err.value) == words
    assert (repr(e), list(e._contacts)) == before


@pytest.mark.parametrize("make, name", [
    (lambda m: Elasticity(m, 70e9, 0.3), "E"),
    (lambda m: Elasticity(m, 70e9, 0.3), "nu"),
    (lambda m: Flow(m, 1.0, 0.1), "density"),
    (lambda m: Flow(m, 1.0, 0.1), "viscosity"),
    # speed_of_sound and initial(where=...) used the assigned value, the solver the first
    (lambda m: CompressibleFlow(m), "gamma"),
    (lambda m: CompressibleFlow(m), "gas_constant"),
    # response and first_ply_failure used the assigned plies, A, B and D the first ones
    (lambda m: Laminate.from_layup(_PLY_STRONG, 1e-4, [0.0, 90.0], symmetric=True), "plies"),
])
def test_a_property_the_solver_took_at_construction_cannot_be_assigned(make, name):
    # the assigned value was kept on the object and solved without
    problem = make(Mesh.rectangle(1.0, 1.0, 2, 2))
    before = getattr(problem, name)
    with pytest.raises(AttributeError, match=r"^the .* \(" + name + r"\) is the one this "
                       r"(Elasticity|Flow|CompressibleFlow|Laminate) was made with, .*: make a "
                       r"new "):
        setattr(problem, name, 2 * before)
    assert getattr(problem, name) == before


def test_a_heat_source_of_another_count_than_the_cells_is_refused_in_words():
    f = Flow(Mesh.rectangle(1.0, 1.0, 2, 2), 1.0, 0.1)
    with pytest.raises(ValueError, match=r"^the heat source is one value, one value per cell "
                                         r"\(4 cells\) or a function f\(x, y, z\), not 3 values$"):
        f.heat_source(np.ones(3))


def test_a_unit_that_is_not_of_the_kind_is_refused_in_words():
    from qorvane.units import SI

    with pytest.raises(ValueError, match=r"^'Mpa' is not a unit of stress; its units are Pa, "
                                         r"kPa, MPa, GPa, psi, ksi, bar$"):
        SI.to_si(1.0, "stress", "Mpa")
    assert SI.to_si(2.0, "stress", "MPa") == 2e6


@pytest.mark.parametrize("seed", _seeds())
def test_a_modal_or_thermal_study_solves_what_was_set_last(seed, tmp_path):
    from qorvane.study import Study

    run = _Run(seed)
    rng = run.rng
    analysis = rng.choice(["modal", "thermal"])
    s = Study(analysis, "sequence", dim=2)
    s.rectangle(0, 0, 1.0, 0.2)
    if analysis == "modal":
        s.fix("left")
    else:
        s.temperature("left", 100.0).temperature("right", 20.0)
    run.log.append(f"Study({analysis} 2D rectangle)")
    for k in range(8):
        kind = rng.choice(["material", "mesh", "modes", "bc", "solve", "close", "save_load"])
        if kind == "material":
            m = rng.choice(["Structural steel", "Aluminium alloy 6061-T6", "Copper"])
            run.log.append(f"material({m!r})")
            try:
                s.material(m)
            except KeyError:
                run.log[-1] += " (refused: several match)"
        elif kind == "mesh":
            size, element = rng.choice([0.05, 0.08]), rng.choice(["tri3", "tri6", "quad4"])
            run.log.append(f"mesh({size}, {element!r})")
            s.mesh(size, element)
        elif kind == "modes":
            n = rng.choice([2, 3, 4])
            run.log.append(f"modes({n})")
            kept = s.result
            s.modes(n)
            if s.result is not kept:
                run.fail("modes() dropped the result solved before")
        elif kind == "bc":
            if analysis == "modal":
                face = rng.choice(["left", "right"])
                run.log.append(f"fix({face!r})")
                s.fix(face)
            else:
                t = rng.choice([20.0, 60.0, 100.0])
                run.log.append(f"temperature('right', {t})")
                s.temperature("right", _spelt(rng, t))
        elif kind == "close":
            run.log.append("close()")
            s.close()
        elif kind == "save_load":
            from qorvane.gui import project as P

            path = str(tmp_path / f"s{k}.qorvane")
            run.log.append("save and load")
            s.save(path)
            s = Study.from_project(P.load(path))
        else:
            run.log.append("solve()")
            got = _study_answer(s)
            want = _study_answer(Study.from_project(s.project))
            if got[0] != want[0] or (got[0] == "refused" and got[1] != want[1]):
                run.fail(f"the study gave {got!s:.300}, a fresh one {want!s:.300}")
            if got[0] == "solved":
                a, b = got[1], want[1]
                if a.values.get("frequencies") != b.values.get("frequencies"):
                    run.fail(f"frequencies {a.values.get('frequencies')} against a fresh "
                             f"study's {b.values.get('frequencies')}")
                for name in a.fields:
                    if not np.array_equal(a.field(name), b.field(name)):
                        run.fail(f"the field {name} differs from a fresh study's")


@pytest.mark.parametrize("settings, words", [
    ({"method": 3}, "method must be 'auto', 'direct' or 'iterative', not int 3"),
    ({"method": "iterative", "incompatible_modes": "yes"},
     "incompatible_modes must be True or False, not str 'yes'"),
    ({"bubble": 2}, "bubble must be True or False, not int 2"),
    ({"method": "iterative", "rtol": "x"}, "rtol must be a number, not str 'x'"),
    ({"direct_mb": "big"}, "direct_mb must be a number, not str 'big'"),
])
def test_a_solver_setting_of_the_wrong_kind_is_named_and_changes_nothing(settings, words):
    mesh = Mesh.rectangle(2.0, 1.0, 4, 2)
    e = Elasticity(mesh, 70e9, 0.3).fix("left", x=0.0, y=0.0).traction("right", (0.0, -1e3))
    want = e.solve().u
    with pytest.raises(TypeError) as err:
        e.solver(**settings)
    assert str(err.value) == words
    assert np.array_equal(e.solve().u, want)
    # NumPy's scalars are numbers and truth values like any other
    e.solver(rtol=np.float64(1e-10), bubble=np.bool_(False))


@pytest.mark.parametrize("make", [lambda m: Elasticity(m, 70e9, 0.3),
                                  lambda m: Conduction(m, 15.0), lambda m: Flow(m, 1.0, 0.1)])
def test_a_model_is_not_copied_into_one_that_shares_its_set_up(make):
    import copy

    problem = make(Mesh.rectangle(1.0, 1.0, 2, 2))
    for how in (copy.copy, copy.deepcopy):
        # a shallow copy shared the solver library's problem: a load given to the copy
        # went on the original too
        with pytest.raises(TypeError, match=r"^this (Elasticity|Conduction|Flow) cannot be "
                                            r"copied .*: make a new "):
            how(problem)


def test_a_frame_result_keeps_the_frame_it_was_solved_on():
    import matplotlib

    matplotlib.use("Agg")
    from qorvane.structure import BeamSection

    s = _frame()
    s.fix(0, "all").load(4, (0.0, 0.0, -1e3))
    r, modes = s.solve(), s.modal(2)
    stress = r.beam_stress()
    # members added after the solve: the result's plot met arrays of two lengths
    s.beam_line((2, 0, 0), (2, 1, 0), 2, BeamSection.circle(0.05), 210e9, end_node=None,
                start_node=4)
    assert np.array_equal(r.beam_stress(), stress)
    assert len(r.plot().lines) == 2 * 4 and len(modes.plot(1).lines) == 2 * 4


def _solved_frame():
    s = _frame()
    return s.fix(0, "all").load(4, (0.0, 0.0, -1e3)).solve()


_WATER, _AIR = {"density": 1000.0, "viscosity": 1e-3}, {"density": 1.2, "viscosity": 1.8e-5}


@pytest.mark.parametrize("make, name, instead", [
    (lambda m: Elasticity(m, 70e9, 0.3), "model", r"make a new Elasticity\(mesh, E, nu, model="),
    (lambda m: m, "nodes", r"make another with Mesh\.rectangle"),
    (lambda m: m, "n_nodes", r"make another with Mesh\.rectangle"),
    (lambda m: Flow(m, 1.0, 0.1), "velocity", r"call set_velocity\(values\)"),
    (lambda m: Flow(m, 1.0, 0.1), "temperature", r"call set_temperature\(values\)"),
    (lambda m: Flow(m, 1.0, 0.1), "patches", r"give them conditions with wall, inlet"),
    (lambda m: Flow(m, 1.0, 0.1), "pressure", r"change the set-up and call solve or advance"),
    (lambda m: (g := CompressibleFlow(m).initial(1e5, 300.0), g.advance(1e-7))[0], "density",
     r"initial\(\.\.\.\), then call advance or solve"),
    (lambda m: TwoPhaseFlow(m, _WATER, _AIR), "alpha", r"call set_alpha\(values\) or fill"),
    (lambda m: Elasticity(m, 70e9, 0.3).clamp("left").traction("right", (0.0, -1e3)).solve(),
     "displacement_magnitude", r"change the set-up and solve again"),
    (lambda m: _frame(), "nodes", r"add nodes with add_node, add_nodes or beam_line"),
    (lambda m: _solved_frame(), "displacement", r"change the set-up and solve again"),
])
def test_a_read_only_property_says_what_to_call_instead(make, name, instead):
    # the interpreter's "property 'velocity' of 'Flow' object has no setter" named no call
    obj = make(Mesh.rectangle(1.0, 1.0, 2, 2))
    before = np.array(getattr(obj, name), copy=True)
    for change in (lambda: setattr(obj, name, before), lambda: delattr(obj, name)):
        with pytest.raises(AttributeError, match=r"^%s\.%s cannot be assigned: .*%s"
                           % (type(obj).__name__, name, instead)):
            change()
    assert np.array_equal(np.array(getattr(obj, name)), before)


def _elastic(density=7850.0):
    e = Elasticity(Mesh.rectangle(2.0, 1.0, 4, 2), 70e9, 0.3, density=density)
    return e.clamp("left").traction("right", (0.0, -1e3))


@pytest.mark.parametrize("call, error, words", [
    (lambda e: e.gravity((0.0, -9.81), density=-7850.0), ValueError,
     "the density must be zero or a positive finite number (kg/m^3), not -7850.0"),
    (lambda e: e.gravity((0.0, -9.81), density="steel"), ValueError,
     "the density must be a number, not str 'steel'"),
    (lambda e: e.gravity("down"), TypeError, "the gravity vector is a vector of components "
     "(x, y) or (x, y, z), not str 'down'; for example (0.0, -9.81)"),
    (lambda e: e.gravity(9.81), TypeError, "the gravity vector is a vector of components "
     "(x, y) or (x, y, z), not float 9.81; for example (0.0, -9.81)"),
    (lambda e: e.gravity(None), TypeError, "the gravity vector is a vector of components "
     "(x, y) or (x, y, z), not NoneType None; for example (0.0, -9.81)"),
    (lambda e: e.modal(2, density="steel"), ValueError,
     "the density must be a number, not str 'steel'"),
    (lambda e: e.transient(1e-4, 2, density=[7850.0]), TypeError,
     "the density must be a number, not list [7850.0]"),
    (lambda e: e.temperature("warm", 5.0), ValueError,
     "the expansion coefficient alpha must be a number, not str 'warm'"),
    (lambda e: e.transient(1e-4, 2, rayleigh=0.1), TypeError,
     "rayleigh is the pair (a, b) of the damping a M + b K, such as (0.0, 1e-4), not float 0.1"),
    (lambda e: e.transient(1e-4, 2, monitor=(4, 1)), TypeError,
     "monitor is a list of (node, component) pairs such as [(12, 'y')], and 4 is no pair"),
    (lambda e: e.transient(1e-4, 2, monitor=[(4, "q")]), KeyError,
     "the component of a monitored pair is 0, 1, 2 or 'x', 'y', 'z', not 'q'"),
    (lambda e: e.transient(1e-4, 2, monitor=[("tip", 1)]), ValueError,
     "the node of a monitored pair is a node number, not str 'tip'"),
    (lambda e: e.plastic("high", [1.0]), ValueError,
     "the yield stress must be a number, not str 'high'"),
    (lambda e: e.creep(None, 3.0, 10.0), TypeError,
     "the creep coefficient A must be a number, not NoneType None"),
    (lambda e: e.creep(1e-20, 3.0, "long"), ValueError,
     "the end time must be a number, not str 'long'"),
    # taken, the stresses overflowed to infinity and the solve read "converged"
    (lambda e: e.temperature(1e-5, 1e300), ValueError, "the temperature change of 1e+300 K is "
     "too large to compute with (at most 1e+100 in size): give the temperature change the "
     "part undergoes"),
    (lambda e: e.temperature(1e-5, [0.0] * 14 + [-1e200]), ValueError, "the temperature "
     "change at node 14 of -1e+200 K is too large to compute with (at most 1e+100 in size): "
     "give the temperature change the part undergoes"),
    # the solver library's words: "must be real number, not list"
    (lambda e: e.fix([0, 5, 10], x=np.array([0.0, 1e-3, 0.0])), TypeError, "the prescribed "
     "displacement x is one number or a function f(x, y, z) of the position, not a sequence "
     "of 3 values; give a function for a value that varies from place to place"),
    (lambda e: e.fix("right", y=[1e-3]), TypeError, "the prescribed displacement y is one "
     "number or a function f(x, y, z) of the position, not a sequence of 1 value; give a "
     "function for a value that varies from place to place"),
    # named as the body force it makes: "Whole part: the body force y is nan, not a finite number"
    (lambda e: e.gravity((0.0, float("nan"))), ValueError,
     "a component of the gravity vector must be a finite number, not nan"),
    (lambda e: e.gravity(np.array([-math.inf, 0.0])), ValueError,
     "a component of the gravity vector must be a finite number, not -inf"),
    (lambda e: e.gravity((0.0, -1e306)), ValueError, "the weight of a density of 7850 kg/m^3 "
     "under a gravity component of -1e+306 m/s^2 is beyond the largest number: give the density "
     "and the gravity in SI units"),
    # the same free strain through the coefficient: "linear solver failed (... residual NaN)"
    (lambda e: e.temperature(1e300, 1.0), ValueError, "the free thermal strain alpha * dT of "
     "1e+300 is too large to compute with (at most 1e+100 in size): give the expansion "
     "coefficient (1/K) and the temperature change the part undergoes"),
    (lambda e: e.temperature(1e60, [0.0] * 14 + [1e50]), ValueError, "the free thermal strain "
     "alpha * dT at node 14 of 1e+110 is too large to compute with (at most 1e+100 in size): "
     "give the expansion coefficient (1/K) and the temperature change the part undergoes"),
])
def test_a_bad_argument_is_refused_in_words_and_changes_nothing(call, error, words):
    # each failed with the interpreter's words ("can't multiply sequence by non-int of type
    # 'float'", "'float' object is not iterable", a bare KeyError) or, for a negative
    # density, turned the weight upwards
    e = _elastic()
    want, before = e.solve().u, repr(e)
    with pytest.raises(error) as err:
        call(e)
    assert err.value.args[0] == words
    assert repr(e) == before and np.array_equal(e.solve().u, want)


@pytest.mark.parametrize("call, error, words", [
    (lambda m: CompressibleFlow(m).initial(T=300.0), TypeError,
     "the initial pressure p must be a number, not NoneType None"),
    (lambda m: CompressibleFlow(m).inlet("left", "fast", 300.0), TypeError,
     "the velocity is a vector of components (x, y) or (x, y, z), not str 'fast'"),
    (lambda m: CompressibleFlow(m).initial(where=lambda x, y, z: (np.ones(3), 300.0, (0, 0))),
     ValueError, "where(x, y, z) gives p, T and the velocity, each one value (one vector) or "
     "one per cell (4 cells), not p of 3, T of 1 and a velocity of 2 values"),
    (lambda m: CompressibleFlow(m).speed_of_sound("hot"), ValueError,
     "the temperature T must be a number, not str 'hot'"),
    (lambda m: TwoPhaseFlow(m, _WATER, _AIR, bcs={"top": ("pressure", 0.0)}), ValueError,
     "the condition of patch 'top' is 'wall', 'slip' or ('pressure', p, alpha_in), not "
     "('pressure', 0.0)"),
    (lambda m: TwoPhaseFlow(m, _WATER, _AIR, gravity="down"), TypeError,
     "gravity is a vector of components (x, y) or (x, y, z), not str 'down'"),
])
def test_a_bad_flow_argument_is_refused_in_words(call, error, words):
    # float() and the unpacking said "float() argument must be a string or a real number,
    # not 'NoneType'", "could not convert string to float: 'f'", "not enough values to unpack"
    with pytest.raises(error) as err:
        call(Mesh.rectangle(1.0, 0.1, 4, 1))
    assert str(err.value) == words


@pytest.mark.parametrize("method", ["auto", "iterative"])
@pytest.mark.parametrize("analysis", [
    lambda e: e.plastic(2e6, [0.5, 1.0], hardening=1e9),
    lambda e: e.large_deformation([0.5, 1.0]),
    lambda e: e.creep(1e-20, 3.0, 10.0),
], ids=["plastic", "large_deformation", "creep"])
def test_an_incremental_analysis_without_supports_is_refused_as_a_static_solve_is(analysis, method):
    # with the iterative method, the plastic run spent 45 s of Newton iterations and halved
    # steps on a 12-cell part held by nothing and blamed "the limit load of the structure"
    e = Elasticity(Mesh.cuboid(2.0, 1.0, 1.0, 3, 2, 2, "hex8"), 70e9, 0.3).solver(method=method)
    e.traction("top", (-435.0, -282.0, -422.0))
    for run in (lambda e: e.solve(), analysis):
        with pytest.raises(ValueError, match=r"^no displacement constraints: the stiffness "
                                             r"matrix is singular$"):
            run(e)


def test_a_study_and_its_result_say_what_to_call_instead_of_an_assignment():
    from qorvane.study import Study

    s = Study("static", "read-only", dim=2)
    s.rectangle(0, 0, 1.0, 0.2).fix("left").force("right", fy=-100.0)
    r = s.solve()
    for obj, name, instead in [(s, "result", r"call solve\(\)"),
                               (s, "meshed", r"call mesh\(size, element\)"),
                               (r, "fields", r"call solve\(\) again"),
                               (r, "values", r"call solve\(\) again")]:
        with pytest.raises(AttributeError, match=r"^%s\.%s cannot be assigned: .*%s"
                           % (type(obj).__name__, name, instead)):
            setattr(obj, name, None)
    assert s.result is r and r.fields


@pytest.mark.parametrize("call", [
    lambda s: s.force("right", fy=float("nan")),
    lambda s: s.pressure("right", math.inf),
    lambda s: s.displacement("right", uy=-math.inf),
    lambda s: s.gravity((0.0, float("nan"))),
], ids=["force", "pressure", "displacement", "gravity"])
def test_a_study_value_that_is_not_finite_is_refused_at_the_call(call):
    # taken, check() found nothing wrong and the solve refused it ("Force on 'right' fy: must
    # be finite"); the window's fields refuse it as typed
    from qorvane.study import Study

    s = Study("static", "finite", dim=2)
    s.rectangle(0, 0, 1.0, 0.2).fix("left").force("right", fy=-100.0)
    before = json.dumps(s.project, sort_keys=True)
    with pytest.raises(ValueError, match=r"must be a finite number, not (nan|inf|-inf)$"):
        call(s)
    assert json.dumps(s.project, sort_keys=True) == before and s.check() == []


@pytest.mark.parametrize("bad, error", [
    ({"scheme": "upwind", "algorithm": "piso"}, ValueError),
    ({"scheme": "upwind", "algorithm": "simple", "alpha_u": 5.0}, ValueError),
    ({"algorithm": "simple", "alpha_t": 0.0}, ValueError),
    ({"scheme": "central", "tol": -1.0}, ValueError),
    ({"scheme": "upwind", "energy": "yes"}, TypeError),
    ({"scheme": "upwind", "reference_velocity": "fast"}, ValueError),
])
def test_refused_flow_settings_store_none_of_the_call(bad, error):
    # a refused algorithm, relaxation or tolerance left the scheme, the algorithm and
    # SIMPLE's alpha_p of the same call in place; a text for energy failed with "'str' object
    # cannot be converted to 'bool'"
    f = Flow(Mesh.rectangle(1.0, 1.0, 4, 4), 1.0, 0.1)
    before = f.settings()
    with pytest.raises(error) as err:
        f.settings(**bad)
    _sentence(err.value)
    assert f.settings() == before
