// Rotations between an element's local frame and the global frame.
//
// R (3 x 3) has the local unit axes as rows: local = R global. T is the
// block-diagonal matrix with R in every 3 x 3 diagonal block. Only complete
// triples take part; entries of an incomplete last triple come out 0, and a
// size below 3 gives zeros. Pure; no errors.
#pragma once

#include "qor_mech/types.hpp"

#include <span>
#include <vector>

namespace qor_mech::structural {

// T^T K T for a square K in local components (to global components).
Matrix rotate(const Matrix& k, const Matrix& r);

// T v: each consecutive triple of v (global components) multiplied by R.
std::vector<double> to_local(std::span<const double> v, const Matrix& r);

}  // namespace qor_mech::structural
