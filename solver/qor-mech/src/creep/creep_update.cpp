/*
 * Scales the trial deviator back along its own direction by a factor from a scalar Newton solve,
 * then builds stress, state and tangent from that factor. The pressure part stays elastic. The
 * committed state is copied, not changed, so a step can be evaluated again with other strains.
 */
#include "creep/creep_update.hpp"

#include <algorithm>
#include <cmath>

namespace qor_mech::creep {

using plasticity::PointResponse;
using plasticity::PointState;
using plasticity::Voigt6;

PointResponse creep_update(const CreepMaterial& mat, const Voigt6& strain, const PointState& committed,
                           double di) {
    const double e = mat.youngs_modulus;
    const double nu = mat.poisson_ratio;
    const double k = e / (3.0 * (1.0 - 2.0 * nu));
    const double g = e / (2.0 * (1.0 + nu));

    const plasticity::ElasticTrial trial = plasticity::elastic_trial(strain, committed, g);
    const double tr = trial.trace;
    const Voigt6& s = trial.deviator;

    double norm = 0.0;
    double q_tr = 0.0;
    if (di > 0.0) {
        norm = plasticity::deviator_norm(s);
        q_tr = 1.224744871391589 * norm;
    }
    // Keeps norm and q_tr nonzero as divisors below; the negated tests send NaN here too.
    if (!(di > 0.0) || !(q_tr > 0.0)) return plasticity::elastic_response(trial, committed, k, g);
    PointResponse out;
    out.state = committed;
    const double n = mat.n;
    double q = q_tr;
    for (int it = 0; it < 200; ++it) {
        // For n >= 1 this residual is increasing and convex, so Newton from q_tr approaches the
        // root from above. With n = 1, 3G dI = 1 and q_tr = 100, r = 100 and d = 100 / 2, giving q
        // = 50 at once.
        const double r = q - q_tr + 3.0 * g * di * std::pow(q, n);
        const double d = r / (1.0 + 3.0 * g * di * n * std::pow(q, n - 1.0));
        q -= d;
        if (std::abs(d) <= 1e-15 * q_tr) break;
    }
    q = std::max(q, 0.0);
    const double theta = q / q_tr;
    const double dp = (q_tr - q) / (3.0 * g);
    Voigt6 nn{};
    for (int i = 0; i < 6; ++i) nn[i] = s[i] / norm;
    for (int i = 0; i < 6; ++i) {
        out.stress[i] = (i < 3 ? k * tr : 0.0) + theta * s[i];
        out.state.plastic_strain[i] += 1.224744871391589 * dp * nn[i];
    }
    out.state.eq_plastic_strain += dp;
    out.state.stress = out.stress;

    const double beta = 3.0 * g * di * n * std::pow(q, n - 1.0);
    const double c = 2.0 * g * (beta / (1.0 + beta) - (1.0 - theta));
    auto& t = out.tangent;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
            double idev = 0.0;
            if (i < 3 && j < 3) idev = i == j ? 2.0 / 3.0 : -1.0 / 3.0;
            else if (i == j) idev = 0.5;
            t[i][j] = (i < 3 && j < 3 ? k : 0.0) + 2.0 * g * theta * idev - c * nn[i] * nn[j];
        }
    return out;
}

}  // namespace qor_mech::creep
