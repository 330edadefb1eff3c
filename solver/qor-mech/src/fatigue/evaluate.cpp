/*
 * Turns stress rows into fatigue life, damage and safety. evaluate checks the inputs and spreads
 * the rows over worker threads; evaluate_point reduces a row to one signed stress, forms amplitude
 * and mean from the load ratio, and asks cycles for the life. cycles uses either the stress-life
 * line with a mean-stress correction or the strain-life curve, for which neuber supplies local
 * stress and strain and solve_reversals inverts the curve. The safety factor comes from calling
 * cycles again with scaled loads.
 */
#include "qor_mech/fatigue/evaluate.hpp"

#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/par.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <functional>
#include <limits>
#include <string>

namespace qor_mech::fatigue {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Reversals beyond which a life counts as infinite (the strain-life search ends there too).
constexpr double kInfiniteReversals = 1e20;
// Cycles at the knee of the stress-life curve, where it flattens at the endurance limit.
constexpr double kKneeCycles = 1e6;

// Local stress amplitude sigma and strain eps with sigma eps = A^2 / E on the
// cyclic curve eps = sigma / E + (sigma / K')^(1 / n').
std::pair<double, double> neuber(const FatigueMaterial& m, double a) {
    // The product sigma * eps that the root must reach. With E = 200000, K' = 1000, n' = 0.2 and a
    // = 500 it is 1.25, and the local stress comes out near 304.
    const double target = a * a / m.e;
    if (!(target > 0.0)) return {0.0, 0.0};
    auto strain = [&](double s) { return s / m.e + std::pow(s / m.k_prime, 1.0 / m.n_prime); };
    // The root lies in 0..a: at sigma = a the elastic part alone already gives a^2 / E, and the
    // plastic part only adds to it.
    double lo = 0.0, hi = a, sigma = a, eps = strain(sigma);
    bool done = false;
    for (int it = 0; it < 200; ++it) {
        eps = strain(sigma);
        const double r = sigma * eps - target;
        if (std::abs(r) <= 1e-14 * target) {
            done = true;
            break;
        }
        if (r > 0.0)
            hi = sigma;
        else
            lo = sigma;
        // Derivative of sigma * eps(sigma). The max keeps the division defined if sigma gets to
        // zero.
        const double slope =
            eps + sigma * (1.0 / m.e + std::pow(sigma / m.k_prime, 1.0 / m.n_prime) / (std::max(sigma, 1e-300) * m.n_prime));
        double next = sigma - r / slope;
        // A Newton step that leaves the bracket, or is NaN, is replaced by bisection, so the
        // bracket keeps shrinking.
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
        sigma = next;
    }
    // When the iterations run out, sigma has moved since eps was computed; this makes the pair
    // match again.
    if (!done) eps = strain(sigma);
    return {sigma, eps};
}

// N for F(2N) = target with F decreasing in 2N.
double solve_reversals(const std::function<double(double)>& f, double target) {
    // At one reversal or fewer the life is held at half a cycle. Both end tests also ensure that
    // the bisection below starts with the root inside its bracket.
    if (target >= f(1.0)) return 0.5;
    if (target <= f(kInfiniteReversals)) return kInf;
    // Bisection on log10 of the reversals, as lives span 20 decades. An exponent of 4 means 10000
    // reversals, returned as 5000 cycles.
    double lo = 0.0, hi = 20.0;
    for (int i = 0; i < 200 && !(hi - lo < 1e-13); ++i) {
        const double mid = 0.5 * (lo + hi);
        if (f(std::pow(10.0, mid)) > target)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * std::pow(10.0, 0.5 * (lo + hi));
}

}  // namespace

// Eigenvalues in closed form from the deviator's invariants, largest first; callers rely on v[0]
// being the maximum and v[2] the minimum. The row order is xx, yy, zz, yz, xz, xy. Uniaxial 300
// gives p = 100, j2 = 30000, x = 1, theta = 0, r = 200 and so 300, 0, 0.
std::array<double, 3> principal(const StressRow& s) {
    const double p = (s[0] + s[1] + s[2]) / 3.0;
    const double dxx = s[0] - p, dyy = s[1] - p, dzz = s[2] - p;
    const double j2 = 0.5 * (dxx * dxx + dyy * dyy + dzz * dzz) + s[3] * s[3] + s[4] * s[4] + s[5] * s[5];
    // For a purely hydrostatic state 3 / j2 below would divide by zero.
    if (j2 <= 1e-300) return {p, p, p};
    // det of the deviator [[dxx, xy, xz], [xy, dyy, yz], [xz, yz, dzz]]
    const double j3 = dxx * (dyy * dzz - s[3] * s[3]) - s[5] * (s[5] * dzz - s[3] * s[4]) +
                      s[4] * (s[5] * s[3] - dyy * s[4]);
    // Rounding can push the ratio just past 1 in magnitude, where acos returns NaN.
    const double x = std::clamp(j3 / 2.0 * std::pow(3.0 / j2, 1.5), -1.0, 1.0);
    const double theta = std::acos(x) / 3.0;
    const double r = 2.0 * std::sqrt(j2 / 3.0);
    std::array<double, 3> v{p + r * std::cos(theta), p + r * std::cos(theta - 2.0943951023931953),
                            p + r * std::cos(theta + 2.0943951023931953)};
    std::sort(v.begin(), v.end(), [](double a, double b) { return std::strong_order(a, b) > 0; });
    return v;
}

// The sign tells tension from compression for the mean stress later on. The von Mises and Tresca
// forms take it from the hydrostatic part, with zero counted as positive; the principal form
// returns the value of larger magnitude, so 50, 0, -80 gives -80.
double equivalent(const StressRow& s, Equivalent kind) {
    const double p = (s[0] + s[1] + s[2]) / 3.0;
    switch (kind) {
        case Equivalent::SignedVonMises: {
            const double vm = std::sqrt(0.5 * ((s[0] - s[1]) * (s[0] - s[1]) + (s[1] - s[2]) * (s[1] - s[2]) +
                                               (s[2] - s[0]) * (s[2] - s[0])) +
                                        3.0 * (s[3] * s[3] + s[4] * s[4] + s[5] * s[5]));
            return p < 0.0 ? -vm : vm;
        }
        case Equivalent::MaxPrincipal: {
            const auto v = principal(s);
            return std::abs(v[0]) < std::abs(v[2]) ? v[2] : v[0];
        }
        case Equivalent::SignedTresca: {
            const auto v = principal(s);
            const double t = v[0] - v[2];
            return p < 0.0 ? -t : t;
        }
    }
    return 0.0;
}

double cycles(const FatigueMaterial& m, const FatigueSettings& st, double amplitude, double mean) {
    if (amplitude == 0.0) return kInf;
    const double a = std::abs(amplitude);
    if (!st.strain_life) {
        // Goodman, Gerber and Soderberg use this clipped mean, so compression earns no extra life
        // there. Morrow and Swt work with the signed mean.
        const double mp = std::isnan(mean) ? 0.0 : std::max(mean, 0.0);
        double corrected = a;
        switch (st.mean) {
            case MeanCorrection::None: break;
            case MeanCorrection::Goodman:
                // At this limit the denominator reaches zero and beyond it turns negative, so the
                // life is reported as zero first. Below it, a = 100, mean = 200 and su = 400 give
                // 100 / 0.5 = 200.
                if (mp >= m.su) return 0.0;
                corrected = a / (1.0 - mp / m.su);
                break;
            case MeanCorrection::Gerber:
                if (mp >= m.su) return 0.0;
                corrected = a / (1.0 - (mp / m.su) * (mp / m.su));
                break;
            case MeanCorrection::Soderberg:
                if (mp >= m.sy) return 0.0;
                corrected = a / (1.0 - mp / m.sy);
                break;
            case MeanCorrection::Morrow:
                if (mean >= m.sigma_f) return 0.0;
                corrected = a * m.sigma_f / (m.sigma_f - mean);
                break;
            case MeanCorrection::Swt:
                // With a peak stress that is not tensile the life counts as infinite; this also
                // keeps the square root's argument positive.
                if (mean + a <= 0.0) return kInf;
                corrected = std::sqrt((mean + a) * a);
                break;
        }
        const double eff = corrected / st.strength_factor;
        // Inverse of eff = sigma_f (2N)^b. A ratio of 0.5 with b = -0.1 gives 0.5^-10 = 1024
        // reversals, or 512 cycles.
        const double n = 0.5 * std::pow(eff / m.sigma_f, 1.0 / m.b);
        // The curve flattens at the knee: the life is infinite at or below the lower of S_e
        // and the line's stress at kKneeCycles, so that a limit above the line there claims
        // no life the line does not give short of the knee.
        if (m.se && eff <= std::min(*m.se, m.sigma_f * std::pow(2.0 * kKneeCycles, m.b))) return kInf;
        return n;
    }
    const auto [sigma, eps] = neuber(m, a);
    // Keeps sigma_f - mean positive, without which the elastic term below would no longer fall
    // with the reversals as solve_reversals requires.
    if (st.mean != MeanCorrection::None && mean >= m.sigma_f) return 0.0;
    if (st.mean == MeanCorrection::Swt) {
        if (mean + sigma <= 0.0) return kInf;
        const double target = (mean + sigma) * eps;
        const double a1 = m.sigma_f * m.sigma_f / m.e, b1 = m.sigma_f * m.eps_f;
        return solve_reversals(
            [&](double r) { return a1 * std::pow(r, 2.0 * m.b) + b1 * std::pow(r, m.b + m.c); }, target);
    }
    // Here each correction other than None and Swt shifts the elastic term by the signed mean, so
    // Goodman, Gerber, Soderberg and Morrow give the same life.
    const double mm = st.mean == MeanCorrection::None ? 0.0 : mean;
    if (st.mean == MeanCorrection::None && m.sigma_f <= 0.0) return 0.0;
    return solve_reversals(
        [&](double r) { return (m.sigma_f - mm) / m.e * std::pow(r, m.b) + m.eps_f * std::pow(r, m.c); }, eps);
}

FatiguePoint evaluate_point(const FatigueMaterial& m, const FatigueSettings& st, const StressRow& s) {
    FatiguePoint out;
    const double s_max = equivalent(s, st.equivalent) * st.scale;
    // s_max is the signed peak, so it may be negative and then lie below s_min. A peak of 200 with
    // R = 0 gives amplitude 100 and mean 100; R = -1 gives 200 and 0.
    const double s_min = st.load_ratio * s_max;
    out.amplitude = std::abs(s_max - s_min) / 2.0;
    out.mean = (s_max + s_min) / 2.0;
    out.life = cycles(m, st, out.amplitude, out.mean);
    // Handled apart because design_cycles may itself be infinite, and the quotient would then be
    // NaN.
    if (std::isinf(out.life) && out.life > 0.0)
        out.damage = 0.0;
    else if (out.life <= 0.0)
        out.damage = kInf;
    else
        out.damage = st.design_cycles / out.life;
    if (out.amplitude <= 0.0) {
        out.safety = kInf;
        return out;
    }
    // Life with amplitude and mean scaled together by t. The safety factor is the largest t that
    // still reaches the design life, and the search relies on life not rising as t grows.
    auto n_at = [&](double t) { return cycles(m, st, t * out.amplitude, t * out.mean); };
    if (n_at(1e6) >= st.design_cycles) {
        out.safety = kInf;
    } else if (n_at(1e-6) < st.design_cycles) {
        out.safety = 0.0;
    } else {
        // Bisection on log10 of t: lo stays at a load that reaches the design life, hi at one that
        // does not.
        double lo = -6.0, hi = 6.0;
        for (int i = 0; i < 200 && !(hi - lo < 1e-12); ++i) {
            const double mid = 0.5 * (lo + hi);
            if (n_at(std::pow(10.0, mid)) >= st.design_cycles)
                lo = mid;
            else
                hi = mid;
        }
        out.safety = std::pow(10.0, 0.5 * (lo + hi));
    }
    return out;
}

std::variant<std::vector<FatiguePoint>, std::string> evaluate(const FatigueMaterial& m, const FatigueSettings& st,
                                                              std::span<const StressRow> rows) {
    // The material comes first because the formulas divide by its moduli and exponents and need b
    // and c negative for falling curves.
    if (std::optional<std::string> err = m.validate()) return *err;
    if (!(std::isfinite(st.load_ratio) && st.load_ratio <= 1.0)) return std::string("load ratio R must be at most 1");
    if (!(st.design_cycles > 0.0) || !std::isfinite(st.scale) ||
        !(st.strength_factor > 0.0 && st.strength_factor <= 1.0))
        return std::string("fatigue: design life > 0, a finite load factor and 0 < strength factor <= 1");
    // A NaN stress gave NaN life, damage and safety, which no minimum or test of a life reports.
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (double v : rows[i])
            if (!std::isfinite(v))
                return "the stress at point " + std::to_string(i) +
                       " is not finite (NaN or infinite): check the stresses given";
    // Rows are independent: large inputs are split over the worker threads. A strain-life
    // row takes some microseconds, so millions of them poll for a stop as they go.
    std::vector<FatiguePoint> out(rows.size());
    // Asks for at most one part per 256 rows, so that small inputs are not split: 1000 rows ask
    // for 3 parts at most.
    const auto parts = qor_linalg::par::ranges(
        rows.size(), std::min<std::size_t>(qor_linalg::par::n_threads(), rows.size() / 256));
    auto run = [&](const qor_linalg::par::Range& r) {
        for (std::size_t i = r.first; i < r.second; ++i) {
            if ((i - r.first) % 256 == 0) qor::poll_interrupt();
            out[i] = evaluate_point(m, st, rows[i]);
        }
    };
    if (parts.size() <= 1) {
        for (const auto& r : parts) run(r);
    } else {
        // Held until the end of this block, and so for the whole of run_workers.
        const qor::InterruptibleWait polled;
        qor_linalg::par::run_workers(parts.size(), [&](std::size_t j) { run(parts[j]); }, "worker thread panicked");
    }
    return out;
}

}  // namespace qor_mech::fatigue
