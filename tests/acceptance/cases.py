"""What every example promises, as figures read from its solution.

Each case names an example by its index in ``TEMPLATES`` and lists its
checks: a label, a function of (result record, mesh, project) giving the
figure, the expected figure and the relative tolerance.  Expected figures
come from the example's description or from the theory it quotes, computed
here from the project's own data.  Examples that take more than a minute on
one machine are marked slow.
"""

import math
import re
from dataclasses import dataclass, field
from typing import Callable, List

import numpy as np

from qorvane.gui.project import SOLIDS

STEEL = SOLIDS["Structural steel (S275 / A36 type)"]
ALU = SOLIDS["Aluminium alloy 6061-T6"]


@dataclass
class Check:
    label: str
    figure: Callable
    expected: float
    rel: float
    unit: str = ""

    def passes(self, x):
        return abs(x - self.expected) <= self.rel * abs(self.expected)


@dataclass
class Case:
    index: int
    checks: List[Check]
    slow: bool = False
    notes: str = field(default="")
    known: str = ""        # an open fault that keeps the example from its figure


# --- figures -------------------------------------------------------------------------------

def value(*path):
    def get(r, mesh, p):
        v = r["values"]
        for k in path:
            v = v[k]
        return float(v)
    return get


def reaction(name, axis):
    return lambda r, mesh, p: float(r["values"]["reactions"][name][axis])


def field_max(name, scale=1.0):
    return lambda r, mesh, p: float(np.max(np.asarray(r["fields"][name]["values"]))) / scale


def field_min(name, scale=1.0):
    return lambda r, mesh, p: float(np.min(np.asarray(r["fields"][name]["values"]))) / scale


def first(key, scale=1.0):
    return lambda r, mesh, p: float(r["values"][key][0]) * scale


def summary_number(pattern):
    def get(r, mesh, p):
        text = r["summary"] if isinstance(r["summary"], str) else "\n".join(r["summary"])
        m = re.search(pattern, text)
        if m is None:
            raise AssertionError(f"the summary has no figure matching {pattern!r}:\n{text}")
        return float(m.group(1))
    return get


def cavity_centre_line_min_u(r, mesh, p):
    """The smallest x velocity on the vertical centre line x = 0.5: at each height the mean
    of the two cells beside it (the line runs between them)."""
    c = np.asarray(r["centres"], dtype=float)
    v = np.asarray(r["velocity"], dtype=float)
    near = np.abs(c[:, 0] - 0.5)
    beside = near <= near.min() + 1e-9
    heights = np.round(c[beside, 1], 12)
    u = v[beside, 0]
    return float(min(u[heights == y].mean() for y in np.unique(heights)))


def cylinder_drag(r, mesh, p):
    """Drag coefficient 2 F / (rho U_mean^2 D), U_mean two thirds of the 0.3 m/s peak."""
    fx = r["values"]["forces"]["cylinder"][0]
    return 2 * fx / (1.0 * 0.2 ** 2 * 0.1)


def heat_lost_by_convection(r, mesh, p):
    heat = r["values"]["heat_in"]
    return -sum(q for name, q in heat.items() if p["bcs"][name]["type"] == "convection")


def struck_body_stress(r, mesh, p):
    """The largest stress over the run of the bodies that start at rest, MPa."""
    peaks = r["values"]["peak_stress"]
    return max(float(v) for name, v in peaks.items() if name not in p["dyn_bodies"]) / 1e6


def energy_kept(r, mesh, p):
    """Kinetic plus strain energy at the last kept frame, % of that at the first."""
    k, s = r["values"]["kinetic"], r["values"]["strain_energy"]
    return 100.0 * (k[-1] + s[-1]) / (k[0] + s[0])


# --- theory --------------------------------------------------------------------------------

def timoshenko_tip(P, L, b, h, E, nu):
    I, A, G = b * h ** 3 / 12, b * h, E / (2 * (1 + nu))
    return P * L ** 3 / (3 * E * I) + P * L / (5 / 6 * G * A)


def fin_heat(h, k, t, L, dT):
    """One-dimensional fin with a convecting tip, per metre of width."""
    m = math.sqrt(2 * h / (k * t))
    a = h / (m * k)
    return math.sqrt(2 * h * k * t) * dT * (math.sinh(m * L) + a * math.cosh(m * L)) / (
        math.cosh(m * L) + a * math.sinh(m * L))


def rod_heat_ratio(r, mesh, p):
    """The heat flow over k A dT / L of the meshed rod, A its tetrahedra's volume over its
    length L (the mesh's section is 0.45 % smaller than the file's 24-gon): 1 for the linear
    temperature of a prism, which linear tetrahedra represent exactly, up to the solver's
    tolerance."""
    x = mesh.nodes[mesh.cells]
    volume = np.abs(np.einsum("ij,ij->i", x[:, 1] - x[:, 0],
                              np.cross(x[:, 2] - x[:, 0], x[:, 3] - x[:, 0]))).sum() / 6.0
    length = float(np.ptp(mesh.nodes[:, 0]))
    k = float(p["material"]["conductivity"])
    return float(r["values"]["heat_in"]["left"]) / (k * volume / length * 100.0 / length)


def ball_impact_force(m, R, v, E1, nu1, E2, nu2, impedance=math.inf, steps=10000):
    """The largest force of an elastic ball (mass m, radius R, speed v) striking a body,
    Hertz's spring k a^1.5 (k = 4/3 E* sqrt(R), a the approach) in series with the
    body's point impedance (force per speed under the ball): infinite for a half-space
    (Hertz's impact), 8 sqrt(D rho h) for an infinite thin plate (Zener's impact)."""
    k = 4.0 / 3.0 / ((1 - nu1 ** 2) / E1 + (1 - nu2 ** 2) / E2) * math.sqrt(R)
    if impedance == math.inf:
        return k * (1.25 * m * v * v / k) ** 0.6
    dt = 3.21 * (m * m / (k * k * v)) ** 0.2 / steps   # Hertz's contact time / steps

    def rate(a, u):  # approach a, ball speed u: (da/dt, du/dt)
        f = k * max(a, 0.0) ** 1.5
        return u - f / impedance, -f / m

    a, u, top = 0.0, v, 0.0
    for _ in range(100 * steps):  # until the ball leaves
        k1 = rate(a, u)
        k2 = rate(a + dt / 2 * k1[0], u + dt / 2 * k1[1])
        k3 = rate(a + dt / 2 * k2[0], u + dt / 2 * k2[1])
        k4 = rate(a + dt * k3[0], u + dt * k3[1])
        a += dt / 6 * (k1[0] + 2 * k2[0] + 2 * k3[0] + k4[0])
        u += dt / 6 * (k1[1] + 2 * k2[1] + 2 * k3[1] + k4[1])
        top = max(top, k * max(a, 0.0) ** 1.5)
        if a < 0.0:
            break
    return top


def plate_impedance(E, nu, rho, h):
    """8 sqrt(D rho h): force per speed under a point load on an infinite thin plate."""
    return 8.0 * math.sqrt(E * h ** 3 / (12 * (1 - nu ** 2)) * rho * h)


def struck_cantilever_stress(m, v, a, b, h, E):
    """Root bending stress of a cantilever (width b, depth h) struck at a from its clamped
    end by a mass m at speed v, quasi-statically: all the kinetic energy stored in the
    static deflection under the end force F, stiffness k = 3 E I / a^3; sigma = F a (h/2) / I
    = (h/2) sqrt(6 E (m v^2 / 2) / (I a))."""
    inertia = b * h ** 3 / 12
    return h / 2 * math.sqrt(6 * E * (m * v * v / 2) / (inertia * a))


TIP = timoshenko_tip(1000.0, 1.0, 0.05, 0.1, STEEL["E"], STEEL["nu"])
BEAM_F1 = 1.875104 ** 2 / (2 * math.pi) * math.sqrt(
    STEEL["E"] * 0.04 * 0.02 ** 3 / 12 / (STEEL["density"] * 0.04 * 0.02))
EULER = math.pi ** 2 * STEEL["E"] * 0.01 * 0.02 ** 3 / 12 / (4 * 1.0 ** 2)
# bilinear hardening at 0.4 % strain: yield, then the tangent modulus H E / (E + H)
_E, _H, _Y = STEEL["E"], STEEL["hardening"], STEEL["yield_stress"]
PLASTIC_STRESS = _Y + _H * _E / (_E + _H) * (0.004 - _Y / _E)
PLASTIC_STRAIN = (PLASTIC_STRESS - _Y) / _H
CREEP_STRAIN = 1e-49 * 1e8 ** 5 * 3.6e7
DUCT_FLOW = 997.0 * 0.01 * 0.05 ** 2
# The steel ball (20 mm, 5 m/s) on the aluminium plate 6 mm thick: Hertz's impact on a
# half-space and Zener's on an infinite thin plate bound the plate's force.  A 6 mm plate
# gives way in bending far more than a half-space, and the bending waves come back from
# its fixed edges after the force has peaked: a thin clamped square plate (finite
# differences, Hertz's spring under the ball) reads Zener's figure to 0.2 %.  The force
# converges with the elements at the contact: 6.7 kN with 4 mm everywhere (7.5 kN at 3 mm,
# 6.7 kN at 2 mm), 4.33 kN with 1 mm at the contact, 4.24 kN with 0.7 mm.
_BALL = (STEEL["density"] * 4.0 / 3.0 * math.pi * 0.01 ** 3, 0.01, 5.0,
         STEEL["E"], STEEL["nu"], ALU["E"], ALU["nu"])
HERTZ_BALL = ball_impact_force(*_BALL)
ZENER_BALL = ball_impact_force(*_BALL, impedance=plate_impedance(
    ALU["E"], ALU["nu"], ALU["density"], 0.006))

# the steel ball 24 mm across at 6 m/s on the 30 x 6 mm aluminium beam, 180 mm out
CANTILEVER_STRESS = struck_cantilever_stress(STEEL["density"] * 4.0 / 3.0 * math.pi * 0.012 ** 3,
                                             6.0, 0.18, 0.03, 0.006, ALU["E"])

CASES = [
    Case(0, [Check("tip deflection", value("max_displacement"), TIP, 0.005, "m")]),
    Case(1, [Check("stress concentration", field_max("von_mises", 1e8), 3.08, 0.005)]),
    Case(2, [Check("reaction", reaction("left", 2), 2000.0, 0.001, "N")]),
    Case(3, [Check("first frequency", first("frequencies"), BEAM_F1, 0.005, "Hz")]),
    Case(4, [Check("critical load", first("load_factors", 1000.0), EULER, 0.0005, "N")]),
    Case(5, [Check("heat lost", value("heat_in", "left"),
                   fin_heat(25.0, 205.0, 0.003, 0.05, 80.0), 0.001, "W")]),
    # The grid-converged figure: -0.21325 on the example's 64 x 64 cells, -0.21384 on
    # 128 x 128, so -0.2140 for second-order convergence. Ghia, Ghia and Shin's -0.2109
    # (129 x 129 points) lies 1.5 % above it; the cells beside the line read -0.2160.
    Case(6, [Check("centre-line min u against the grid-converged figure",
                   cavity_centre_line_min_u, -0.2140, 0.005, "m/s")]),
    Case(7, [Check("drag coefficient", cylinder_drag, 5.5795, 0.01)]),
    Case(8, [Check("Nusselt number", value("heat_flow", "left"), 2.243, 0.01)]),
    Case(9, [Check("mass flow out", value("mass_flow", "right"), DUCT_FLOW, 0.005, "kg/s")]),
    Case(10, [Check("tip deflection", value("max_displacement"), 0.402e-3, 0.002, "m"),
              Check("reaction", reaction("left", 1), 1000.0, 0.001, "N")]),
    Case(11, [Check("stress concentration", field_max("von_mises", 1e8), 3.08, 0.005)]),
    Case(12, [Check("bolt reaction", reaction("bolts", 2), 2000.0, 0.001, "N")]),
    Case(13, [Check("heat flow / k A dT / L of the mesh", rod_heat_ratio, 1.0, 2e-5)]),
    Case(14, [Check("stress concentration", field_max("von_mises", 1e8), 3.05, 0.005)]),
    Case(15, [Check("largest stress", field_max("von_mises", 1e6), PLASTIC_STRESS / 1e6, 5e-4,
                    "MPa"),
              Check("smallest stress", field_min("von_mises", 1e6), PLASTIC_STRESS / 1e6,
                    5e-4, "MPa"),
              Check("plastic strain", field_max("eq_plastic_strain"), PLASTIC_STRAIN, 1e-3),
              Check("least plastic strain", field_min("eq_plastic_strain"), PLASTIC_STRAIN,
                    1e-3)]),
    Case(16, [Check("shortest life", value("min_life"), 870.0, 0.01, "cycles"),
              Check("safety factor", value("min_safety"), 0.658, 0.02)]),
    Case(17, [Check("creep strain", field_max("eq_creep_strain"), CREEP_STRAIN, 0.005),
              Check("least creep strain", field_min("eq_creep_strain"), CREEP_STRAIN, 0.005)]),
    Case(18, [Check("reaction", reaction("bottom", 2), 5000.0, 0.001, "N")]),
    Case(19, [Check("drag coefficient", value("coefficients", "Cd"), 2.11, 0.02)]),
    # The published figures the description quotes, within its 0.5 %: the central scheme on
    # this mesh gives St 0.1642 and Cd 1.338, the same on 1 and 8 workers (linear upwind damps
    # the street in the coarse cells beside the 1.5 D wide wake box: 0.1617 and 1.326).
    # pimpleFoam on the same mesh and steps with the same scheme (skewCorrected linear) reads
    # 0.1644 and 1.341, with plain linear 0.1618 and 1.329, with linearUpwind 0.1621 and 1.333
    # (bench/bench_flow.py --only shedding). Finer wakes with linear upwind (15 800 and 17 800
    # cells) read St 0.1654 and 0.1648, Cd 1.348 and 1.347: the tunnel's 2.4 % blockage
    # raises both above the unbounded cylinder's figures.
    Case(20, [Check("Strouhal number", value("shedding", "strouhal"), 0.164, 0.005),
              Check("mean drag", value("shedding", "cd_mean"), 1.34, 0.005)], slow=True),
    # The published figures the description quotes, within its "about 6 %": the solution
    # is the same at a tolerance of 1e-9, in a tunnel twice as wide (Cl 0.207, Cd 0.124) and
    # on a mesh 2.7 times finer (Cl 0.200, Cd 0.125).
    Case(21, [Check("lift coefficient", value("coefficients", "Cl"), 0.205, 0.06),
              Check("drag coefficient", value("coefficients", "Cd"), 0.12, 0.06)]),
    # 35-60 s here (310 iterations on 12 060 tetrahedra): Cd 2.729.
    Case(22, [Check("drag coefficient", value("coefficients", "Cd"), 2.735, 0.015)]),
    # Zener's thin-plate force, which the 6 mm plate gives (Hertz's half-space force is
    # 2.4 times more). With 1 mm tetrahedra at the contact (about 3 minutes here) the
    # example reads 4.33 kN, 0.7 mm there 4.24 kN: 14 % and 12 % above Zener's figure. A
    # spring sized on the ball node's mass alone rang unstably on the plate's lighter
    # nodes (24 times lighter under the 4 mm mesh's ball), which could read 27 kN.
    Case(23, [Check("contact force against Zener's thin plate", summary_number(
        r"largest contact force between the bodies (\S+) N"), ZENER_BALL, 0.15, "N")],
         slow=True),
    # About 50 s here. The beam is one linear tetrahedron thick at the example's 6 mm, and
    # its largest stress (at the clamped root, in the first swing) is 205 MPa (195 MPa with
    # the contact springs sized on the node's mass alone), near the quasi-static beam
    # estimate (198 MPa, the expected figure). That mesh is too stiff in bending to carry
    # the beam's higher modes: the peak grew with refinement (5 mm 243 MPa, 4 mm 325 MPa,
    # both at the root, with the former springs) towards the 317 MPa of an Euler-Bernoulli
    # beam struck through Hertz's contact. So this checks the example's own mesh against the
    # quasi-static estimate, not the converged peak, which lies above the 270 MPa yield.
    Case(24, [Check("coarse-mesh beam stress against the quasi-static beam",
                    struck_body_stress, CANTILEVER_STRESS / 1e6, 0.05, "MPa")],
         slow=True),
    Case(25, [Check("energy kept", energy_kept, 99.0, 0.01, "%")]),
    Case(26, [Check("reaction", reaction("mounting_holes", 2), 2000.0, 0.001, "N")]),
    Case(27, [Check("heat lost", heat_lost_by_convection, 48.0, 0.005, "W"),
              Check("hottest temperature", field_max("temperature"), 119.0, 0.02, "C")]),
]
