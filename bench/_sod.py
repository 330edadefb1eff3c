"""The exact solution of Sod's shock tube, the density the compressible benches compare with."""

import math


def sod_exact_density(x, t, g=1.4):
    """Density of Sod's problem (rho, u, p = 1, 0, 1 | 0.125, 0, 0.1; gamma ``g``) at the points
    ``x`` and time ``t``, the diaphragm at 0.5: the exact solution, its star pressure by bisection."""
    rl, pl, rr, pr = 1.0, 1.0, 0.125, 0.1
    cl, cr = math.sqrt(g * pl / rl), math.sqrt(g * pr / rr)

    def f(p, rk, pk, ck):
        if p > pk:
            a, b = 2 / ((g + 1) * rk), (g - 1) / (g + 1) * pk
            return (p - pk) * math.sqrt(a / (p + b))
        return 2 * ck / (g - 1) * ((p / pk) ** ((g - 1) / (2 * g)) - 1)

    lo, hi = 1e-6, 1.0
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if f(mid, rl, pl, cl) + f(mid, rr, pr, cr) > 0:
            hi = mid
        else:
            lo = mid
    ps = 0.5 * (lo + hi)
    us = 0.5 * (f(ps, rr, pr, cr) - f(ps, rl, pl, cl))
    csl = cl * (ps / pl) ** ((g - 1) / (2 * g))
    shock = cr * math.sqrt((g + 1) / (2 * g) * ps / pr + (g - 1) / (2 * g))
    r_star_r = rr * (ps / pr + (g - 1) / (g + 1)) / ((g - 1) / (g + 1) * ps / pr + 1)
    out = []
    for xi in x:
        s = (xi - 0.5) / t
        if s < -cl:
            out.append(rl)
        elif s < us - csl:
            out.append(rl * (2 / (g + 1) + (g - 1) / ((g + 1) * cl) * (-s)) ** (2 / (g - 1)))
        elif s < us:
            out.append(rl * (ps / pl) ** (1 / g))
        elif s < shock:
            out.append(r_star_r)
        else:
            out.append(rr)
    return out
