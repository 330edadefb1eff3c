/*
 * Turns a solve's iteration count and relative residual into one line of text, flagging a run that
 * did not converge.
 */
#include "qor_linalg/solve_stats.hpp"

#include "qor_linalg/format.hpp"

namespace qor_linalg {

std::string SolveStats::to_string() const {
    std::string s = std::to_string(iterations) + " iterations, relative residual " + qor::fmt_exp(residual, 3);
    if (!converged) s += " (NOT converged)";
    return s;
}

}  // namespace qor_linalg
