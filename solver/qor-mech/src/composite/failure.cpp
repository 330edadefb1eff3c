/*
 * Rates a ply's stress by three criteria (maximum stress, Tsai-Hill and Tsai-Wu) and finds how far
 * a load can grow before each is reached. An index of 1 is the limit, and indices are taken on the
 * total stress. The ratios instead look for the factor lambda > 0 at which fixed + lambda *
 * proportional reaches that limit, so the fixed part is never scaled. Infinity means that no
 * positive factor was found.
 */
#include "qor_mech/composite/failure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qor_mech::composite {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Tension strength for s >= 0 or NaN, compression otherwise.
double pick(double s, double tension, double compression) { return s < 0.0 ? compression : tension; }

// The strengths follow the sign of each stress, and the interaction term divides by the same x
// strength as the first term.
double tsai_hill_index(const PlyStrengths& p, const Stress12& s) {
    const double x = pick(s[0], p.Xt, p.Xc), y = pick(s[1], p.Yt, p.Yc);
    const double a = s[0] / x, b = s[1] / y, c = s[2] / p.S;
    return a * a - s[0] * s[1] / (x * x) + b * b + c * c;
}

struct TsaiWu {
    // Members initialise in this order, so f12, computed from f11 and f22, must stay after them.
    double f1, f2, f11, f22, f66, f12;
    explicit TsaiWu(const PlyStrengths& p)
        : f1(1.0 / p.Xt - 1.0 / p.Xc),
          f2(1.0 / p.Yt - 1.0 / p.Yc),
          f11(1.0 / (p.Xt * p.Xc)),
          f22(1.0 / (p.Yt * p.Yc)),
          f66(1.0 / (p.S * p.S)),
          f12(-0.5 * std::sqrt(f11 * f22)) {}
    double index(const Stress12& s) const {
        return f1 * s[0] + f2 * s[1] + f11 * s[0] * s[0] + f22 * s[1] * s[1] + f66 * s[2] * s[2] +
               2.0 * f12 * s[0] * s[1];
    }
};

// Solves each component for the limit on the side q pushes towards. With Xt = 1000, f = 200 and q
// = 400, r = (1000 - 200) / 400 = 2; the smallest positive r governs.
double ratio_max_stress(const PlyStrengths& p, const Stress12& f, const Stress12& q) {
    double r_min = kInf;
    if (q[0] != 0.0) {
        const double r = ((q[0] > 0.0 ? p.Xt : -p.Xc) - f[0]) / q[0];
        if (r > 0.0 && std::isfinite(r)) r_min = r;
    }
    if (q[1] != 0.0) {
        const double r = ((q[1] > 0.0 ? p.Yt : -p.Yc) - f[1]) / q[1];
        if (r > 0.0) r_min = std::min(r_min, r);
    }
    if (q[2] != 0.0) {
        const double r = ((q[2] > 0.0 ? p.S : -p.S) - f[2]) / q[2];
        if (r > 0.0) r_min = std::min(r_min, r);
    }
    return r_min;
}

// Puts f + lambda q into the index, giving a lambda^2 + b lambda + c = 0. With f = 0, q = (1000,
// 0, 0), Xt = 1000 and Xc = 500: a = 2, b = -1, c = -1, roots -0.5 and 1, so 1 is returned.
double ratio_tsai_wu(const TsaiWu& t, const Stress12& f, const Stress12& q) {
    const double a = t.f11 * q[0] * q[0] + t.f22 * q[1] * q[1] + t.f66 * q[2] * q[2] + 2.0 * t.f12 * q[0] * q[1];
    const double b = 2.0 * (t.f11 * f[0] * q[0] + t.f22 * f[1] * q[1] + t.f66 * f[2] * q[2]) +
                     2.0 * t.f12 * (f[0] * q[1] + f[1] * q[0]) + t.f1 * q[0] + t.f2 * q[1];
    const double c = t.index(f) - 1.0;
    // Without a quadratic term the root formula would divide by zero; a zero q also ends here,
    // with infinity.
    if (std::abs(a) < 1e-300) {
        if (std::abs(b) < 1e-300) return kInf;
        const double lambda = -c / b;
        return lambda > 0.0 ? lambda : kInf;
    }
    const double disc = b * b - 4.0 * a * c;
    if (disc < 0.0) return kInf;
    const double sq = std::sqrt(disc);
    double best = kInf;
    for (double root : {(-b - sq) / (2.0 * a), (-b + sq) / (2.0 * a)})
        if (root > 0.0 && std::isfinite(root)) best = std::min(best, root);
    return best;
}

// Searched numerically because the strengths switch when a stress changes sign along lambda, so no
// single quadratic holds.
double ratio_tsai_hill(const PlyStrengths& p, const Stress12& f, const Stress12& q) {
    auto g = [&](double lambda) {
        const Stress12 s{f[0] + lambda * q[0], f[1] + lambda * q[1], f[2] + lambda * q[2]};
        return tsai_hill_index(p, s) - 1.0;
    };
    auto fails = [](double v) { return !(v < 0.0); };  // NaN counts as failed
    if (fails(g(0.0))) return 0.0;
    double lambda = 1.0;
    // Doubles lambda until the ply fails, then bisects, keeping g(lo) < 0 and hi failed, down to a
    // relative width of 1e-14.
    for (int trial = 0; trial <= 200; ++trial, lambda *= 2.0) {
        if (!fails(g(lambda))) continue;
        double lo = 0.0, hi = lambda;
        for (int i = 0; i < 200 && !(hi * 1e-14 >= hi - lo); ++i) {
            const double mid = 0.5 * (lo + hi);
            if (g(mid) < 0.0)
                lo = mid;
            else
                hi = mid;
        }
        return 0.5 * (lo + hi);
    }
    return kInf;
}

}  // namespace

PlyFailure failure(const PlyStrengths& p, const Stress12& total, const Stress12& fixed, const Stress12& proportional) {
    const TsaiWu tw(p);
    PlyFailure out;
    out.max_stress = std::max({std::abs(total[0] / pick(total[0], p.Xt, p.Xc)),
                               std::abs(total[1] / pick(total[1], p.Yt, p.Yc)), std::abs(total[2] / p.S)});
    out.tsai_hill = tsai_hill_index(p, total);
    out.tsai_wu = tw.index(total);
    out.ratio_max_stress = ratio_max_stress(p, fixed, proportional);
    out.ratio_tsai_hill = ratio_tsai_hill(p, fixed, proportional);
    out.ratio_tsai_wu = ratio_tsai_wu(tw, fixed, proportional);
    return out;
}

}  // namespace qor_mech::composite
