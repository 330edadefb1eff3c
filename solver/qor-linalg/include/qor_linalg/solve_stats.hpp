// Outcome of one iterative linear solve (pcg, bicgstab).
//
// Non-convergence and breakdown are results, not errors: callers test
// `converged` and word their own message around to_string().
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace qor_linalg {

struct SolveStats {
    std::size_t iterations = 0;  // iterations started; 0 when the start vector already passed
    double residual = 0.0;       // last relative residual |r| / max(|b|, 1e-300)
    bool converged = false;      // tolerance >= residual
    std::string note;            // why the solve departed from its settings; empty when it did not

    SolveStats() = default;
    SolveStats(std::size_t iterations_, double residual_, bool converged_, std::string note_ = {})
        : iterations(iterations_), residual(residual_), converged(converged_), note(std::move(note_)) {}

    // "12 iterations, relative residual 8.123e-9", plus " (NOT converged)"
    // when not converged.
    std::string to_string() const;
};

}  // namespace qor_linalg
