#include "qor_mech/plasticity/return_map.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qor_mech::plasticity {

namespace {

// Relative margin of the loading decision, far above the round-off of |s|.
constexpr double kYieldMargin = 1e-10;

}  // namespace

Tangent6 elastic_tangent(double bulk, double shear) {
    Tangent6 c{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) c[i][j] = bulk - 2.0 * shear / 3.0;
        c[i][i] = bulk + 4.0 * shear / 3.0;
        c[i + 3][i + 3] = shear;
    }
    return c;
}

ElasticTrial elastic_trial(const Voigt6& strain, const PointState& committed, double shear) {
    Voigt6 ee{};
    for (int i = 0; i < 3; ++i) ee[i] = strain[i] - committed.plastic_strain[i];
    for (int i = 3; i < 6; ++i) ee[i] = strain[i] / 2.0 - committed.plastic_strain[i];
    ElasticTrial out;
    out.trace = ee[0] + ee[1] + ee[2];
    for (int i = 0; i < 6; ++i) out.deviator[i] = 2.0 * shear * (i < 3 ? ee[i] - out.trace / 3.0 : ee[i]);
    return out;
}

double deviator_norm(const Voigt6& s) {
    const double q = s[0] * s[0] + s[1] * s[1] + s[2] * s[2] + 2.0 * (s[3] * s[3] + s[4] * s[4] + s[5] * s[5]);
    if (q >= 0x1p-900 && q <= std::numeric_limits<double>::max()) return std::sqrt(q);
    // Stresses beyond about 1e154 overflow these squares (a modulus of 1e222 Pa: every point
    // yielded to NaN), below about 1e-135 they underflow or lose digits (a modulus of 1e-200
    // Pa: no point ever yielded): the norm of the stresses scaled by a power of two, exactly.
    double most = 0.0;
    for (double v : s) most = std::max(most, std::abs(v));
    if (!(most > 0.0) || !std::isfinite(most)) return std::sqrt(q);
    int e = 0;
    std::frexp(most, &e);
    Voigt6 t{};
    for (int i = 0; i < 6; ++i) t[i] = std::ldexp(s[i], -e);
    return std::ldexp(
        std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2] + 2.0 * (t[3] * t[3] + t[4] * t[4] + t[5] * t[5])), e);
}

PointResponse elastic_response(const ElasticTrial& trial, const PointState& committed, double bulk, double shear) {
    PointResponse out;
    out.state = committed;
    for (int i = 0; i < 6; ++i) out.stress[i] = (i < 3 ? bulk * trial.trace : 0.0) + trial.deviator[i];
    out.tangent = elastic_tangent(bulk, shear);
    out.state.stress = out.stress;
    return out;
}

PointResponse return_map(const PlasticMaterial& mat, const Voigt6& strain, const PointState& committed) {
    const double e = mat.youngs_modulus;
    const double nu = mat.poisson_ratio;
    const double g = e / (2.0 * (1.0 + nu));
    const double k = e / (3.0 * (1.0 - 2.0 * nu));
    const double h = mat.hardening;

    const ElasticTrial trial = elastic_trial(strain, committed, g);
    const double tr = trial.trace;
    const Voigt6& s = trial.deviator;
    const double norm = deviator_norm(s);
    constexpr double kSqrt23 = 0.816496580927726;
    const double radius = kSqrt23 * (mat.yield_stress + h * committed.eq_plastic_strain);
    const double f = norm - radius;

    // The loading decision is taken on the trial state with a margin: a point
    // left on the yield surface by the last step has f at round-off level of
    // either sign, and taking the plastic branch there would give unloading
    // the plastic (for perfect plasticity singular) tangent.
    if (!(f > kYieldMargin * radius)) return elastic_response(trial, committed, k, g);
    PointResponse out;
    out.state = committed;
    const double dgamma = f / (2.0 * g + 2.0 * h / 3.0);
    Voigt6 n{};
    for (int i = 0; i < 6; ++i) n[i] = s[i] / norm;
    for (int i = 0; i < 6; ++i) {
        out.stress[i] = (i < 3 ? k * tr : 0.0) + s[i] - 2.0 * g * dgamma * n[i];
        out.state.plastic_strain[i] += dgamma * n[i];
    }
    out.state.eq_plastic_strain += kSqrt23 * dgamma;
    out.state.stress = out.stress;

    const double theta = 1.0 - 2.0 * g * dgamma / norm;
    const double theta_bar = 1.0 / (1.0 + h / (3.0 * g)) - (1.0 - theta);
    Tangent6& c = out.tangent;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) c[i][j] = k - 2.0 * g * theta / 3.0;
        c[i][i] = k + 2.0 * 2.0 * g * theta / 3.0;
        c[i + 3][i + 3] = g * theta;
    }
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) c[i][j] -= 2.0 * g * theta_bar * n[i] * n[j];
    return out;
}

}  // namespace qor_mech::plasticity
