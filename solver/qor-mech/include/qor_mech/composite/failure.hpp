// Failure of one unidirectional ply at one point from its in-plane stresses
// in the material axes (1, 2, 12): the maximum-stress, Tsai-Hill and Tsai-Wu
// indices of the total stress, and for each criterion the strength ratio, the
// factor lambda on the load-proportional part at which the criterion reaches
// failure along sigma(lambda) = fixed + lambda proportional. Compression
// strengths are magnitudes. An index >= 1 means failure; a ratio < 1 means
// failure under the applied load; a ratio of +inf means no positive factor
// fails the ply. Pure; no errors.
#pragma once

#include "qor_mech/composite/orthotropic.hpp"

#include <array>

namespace qor_mech::composite {

struct PlyFailure {
    double max_stress = 0.0;
    double tsai_hill = 0.0;
    double tsai_wu = 0.0;
    double ratio_max_stress = 0.0;
    double ratio_tsai_hill = 0.0;
    double ratio_tsai_wu = 0.0;
};

using Stress12 = std::array<double, 3>;

// total = fixed + proportional (the caller's contract).
PlyFailure failure(const PlyStrengths& s, const Stress12& total, const Stress12& fixed, const Stress12& proportional);

}  // namespace qor_mech::composite
