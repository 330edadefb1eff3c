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
    for (int k = 0; k < 2; ++k) out.correction[k] = norm * norm > 0.0 ? t[k] * (c / norm - 1.0) : -t[k];
    return out;
}

}  // namespace qor_mech::friction
