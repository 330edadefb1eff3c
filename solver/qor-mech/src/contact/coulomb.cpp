/*
 * Turns the gap and slip at a contact point into pressure, friction traction and their
 * stiffnesses, adding penalty terms to multipliers. coulomb_law finds the pressure first, because
 * return_map needs it for the friction limit, and then adds the returned correction to the trial
 * traction.
 */
#include "qor_mech/contact/coulomb.hpp"

#include <algorithm>
#include <cmath>

namespace qor_mech::friction {

ReturnMap return_map(unsigned nt, std::span<const double> s, double eps, double mu, double p,
                     const std::array<double, 2>& lambda_t, const std::array<double, 2>& slip_ref) {
    std::array<double, 2> t{};
    for (unsigned k = 0; k < nt && k < 2; ++k) t[k] = lambda_t[k] - eps * (s[k] - slip_ref[k]);
    const double norm = std::sqrt(t[0] * t[0] + t[1] * t[1]);
    const double c = mu * std::max(p, 0.0);
    ReturnMap out;
    if (mu > 0.0 && norm <= 1.000000000001 * c) return out;
    out.status = ContactStatus::Slip;
    // Shortens the trial to length c without turning it: t = (3, 4) with c = 2 gives (-1.8, -2.4),
    // leaving (1.2, 1.6).
    for (int k = 0; k < 2; ++k) out.correction[k] = norm * norm > 0.0 ? t[k] * (c / norm - 1.0) : -t[k];
    return out;
}

PairingLaw coulomb_law(unsigned nt, double g, std::span<const double> s, double eps_n, double eps_t, double mu,
                       double lambda_n, const std::array<double, 2>& lambda_t, const std::array<double, 2>& slip_ref,
                       bool was_closed) {
    PairingLaw out;
    const double p = lambda_n - eps_n * g;
    // A multiplier of 5, eps_n = 100 and a gap of 0.02 give p = 3, closed despite the gap. At
    // exactly zero the previous state decides.
    if (!(p > 0.0 || (p == 0.0 && was_closed))) return out;
    out.p = std::max(p, 0.0);
    out.kn = eps_n;
    const ReturnMap rm = return_map(nt, s, eps_t, mu, out.p, lambda_t, slip_ref);
    out.status = rm.status;
    if (!(mu > 0.0)) return out;  // frictionless: closed, no tangential force
    std::array<double, 2> tr{};
    for (unsigned k = 0; k < nt && k < 2; ++k) {
        tr[k] = lambda_t[k] - eps_t * (s[k] - slip_ref[k]);
        out.t[k] = tr[k] + rm.correction[k];
    }
    if (rm.status == ContactStatus::Stick) {
        for (unsigned k = 0; k < nt && k < 2; ++k) out.ktt[k][k] = eps_t;
        return out;
    }
    const double norm = std::sqrt(tr[0] * tr[0] + tr[1] * tr[1]);
    if (!(norm > 0.0)) return out;
    const double ratio = mu * out.p / norm;
    for (unsigned a = 0; a < nt && a < 2; ++a) {
        out.direction[a] = tr[a] / norm;
        out.ktn[a] = mu * eps_n * out.direction[a];
    }
    // A slipping traction can turn but not grow, so stiffness along direction is removed; with nt
    // = 1 nothing is left.
    for (unsigned a = 0; a < nt && a < 2; ++a)
        for (unsigned b = 0; b < nt && b < 2; ++b)
            out.ktt[a][b] = ratio * eps_t * ((a == b ? 1.0 : 0.0) - out.direction[a] * out.direction[b]);
    return out;
}

}  // namespace qor_mech::friction
