/*
 * Evaluates a six-component point law for the strain vector of a plane or solid element model and
 * cuts the response back to that model's components. point_update spreads the strain over the
 * Voigt places xx, yy, zz, yz, xz, xy, calls the law and passes the response to pick. In plane
 * stress the thickness strain is unknown, so a Newton loop calls the law repeatedly from the same
 * committed state before the tangent is condensed. If that loop fails, the sentence saying why
 * takes the place of the result.
 */
#include "plasticity/point_update.hpp"

#include "qor_linalg/error.hpp"

#include <algorithm>
#include <cmath>

namespace qor_mech::plasticity {

namespace {

// places[i] is the Voigt index of model component i: with {0, 1, 5}, out.tangent[2][1] is
// r.tangent[5][1]. The state is copied whole, so it keeps its full six-component vectors.
PointUpdate pick(const PointResponse& r, std::span<const int> places) {
    PointUpdate out;
    out.stress.resize(places.size());
    out.tangent.assign(places.size(), std::vector<double>(places.size(), 0.0));
    for (std::size_t i = 0; i < places.size(); ++i) {
        out.stress[i] = r.stress[places[i]];
        for (std::size_t j = 0; j < places.size(); ++j) out.tangent[i][j] = r.tangent[places[i]][places[j]];
    }
    out.state = r.state;
    return out;
}

}  // namespace

std::size_t model_strain_size(Model model) {
    switch (model) {
        case Model::PlaneStress: return 3;
        case Model::PlaneStrain: return 4;
        case Model::Solid3D: return 6;
    }
    return 6;
}

std::variant<PointUpdate, std::string> point_update(Model model, const PointLaw& law,
                                                    std::span<const double> strain, const PointState& committed) {
    if (model == Model::Solid3D) {
        QOR_CHECK(strain.size() == 6, "solid point strain has 6 components");
        Voigt6 eps{};
        std::copy(strain.begin(), strain.end(), eps.begin());
        static constexpr int all[6] = {0, 1, 2, 3, 4, 5};
        return pick(law(eps, committed), all);
    }
    if (model == Model::PlaneStrain) {
        QOR_CHECK(strain.size() == 4 || strain.size() == 3, "plane-strain point strain has 3 or 4 components");
        if (strain.size() == 4) {
            Voigt6 eps{strain[0], strain[1], strain[2], 0.0, 0.0, strain[3]};
            static constexpr int places[4] = {0, 1, 2, 5};
            return pick(law(eps, committed), places);
        }
        Voigt6 eps{strain[0], strain[1], 0.0, 0.0, 0.0, strain[2]};
        static constexpr int places[3] = {0, 1, 5};
        return pick(law(eps, committed), places);
    }
    QOR_CHECK(strain.size() == 3, "plane-stress point strain has 3 components");
    double e = committed.strain_zz;
    PointResponse r;
    bool accepted = false;
    for (int eval = 1; eval <= 50; ++eval) {
        // Starting from committed and not from r.state keeps plastic flow of earlier iterates out
        // of the result.
        r = law(Voigt6{strain[0], strain[1], e, 0.0, 0.0, strain[2]}, committed);
        double w = 1e-300;
        for (double s : r.stress)
            if (std::abs(s) > w) w = std::abs(s);
        const double szz = r.stress[2];
        if (std::abs(szz) < 1e-300 || std::abs(szz) <= 1e-12 * w) {
            accepted = true;
            break;
        }
        if (eval == 50) {
            if (std::abs(szz) <= 1e-8 * w) {
                accepted = true;
                break;
            }
            return std::string("plane-stress iteration did not reach sigma_zz = 0");
        }
        const double czz = r.tangent[2][2];
        // Written as a negation so that a NaN stiffness is refused too.
        if (!(czz > 0.0)) return std::string("plane-stress iteration: no stiffness through the thickness");
        // With C_xx,zz = 0.4, C_zz = 1.2 and an elastic strain xx of 0.001, e goes from 0 to
        // -0.000333 and the next evaluation has sigma_zz at round-off. No update follows the
        // accepted evaluation, so r and e belong together.
        e -= szz / czz;
    }
    QOR_CHECK(accepted, "plane-stress iteration ends accepted");
    static constexpr int places[3] = {0, 1, 5};
    PointUpdate out = pick(r, places);
    const double czz = r.tangent[2][2];
    // A response accepted at once has not passed the stiffness test in the loop, so C_zz may still
    // be zero here.
    if (czz != 0.0) {
        // Beyond moduli of about 1e150 Pa the products overflow (a pivot of -inf), below 1e-150
        // they underflow (Newton steps that stalled, or stopped 3 % off the answer): the
        // quotient first there.
        const bool ordinary = std::abs(czz) >= 1e-150 && std::abs(czz) <= 1e150;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                out.tangent[i][j] -= ordinary ? r.tangent[places[i]][2] * r.tangent[2][places[j]] / czz
                                              : r.tangent[places[i]][2] * (r.tangent[2][places[j]] / czz);
    }
    // The next call with this state as committed starts its iteration from this strain.
    out.state.strain_zz = e;
    return out;
}

}  // namespace qor_mech::plasticity
