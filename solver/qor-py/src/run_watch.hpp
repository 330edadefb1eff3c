// Divergence checks of a steady flow run, applied by Flow.solve after every outer
// iteration to the residuals the solver reports (qor_fv::solver::Residuals).
#pragma once

#include "qor_fv/solver/fv_solver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace _core::flow {

using qor_fv::solver::Residuals;

inline bool finite_flow(const Residuals& r) { return std::isfinite(r.continuity) && std::isfinite(r.momentum); }

// A steady run has diverged when a residual is not finite, or has grown this many times
// beyond the larger residual of the run's first iteration (at least 1: the residuals are
// relative to the reference flux). A converging run, even one badly scaled by its reference
// velocity, stays within a few thousand times its first residuals; a blowing-up run passes
// the bound long before its values overflow.
constexpr double kDivergedGrowth = 1e8;

inline double residual_scale(const Residuals& r) { return std::max({1.0, r.continuity, r.momentum}); }

inline bool diverged(const Residuals& r, double scale) {
    return !finite_flow(r) || std::max(r.continuity, r.momentum) > kDivergedGrowth * scale;
}

// A steady run has also diverged when its larger residual stays more than kGrownFactor times
// above the lowest it has reached for kGrownIterations iterations in a row: such a run settles
// on residuals orders of magnitude above its start and its field means nothing. The start of
// a run from rest can jump by a few hundred times for some iterations and then converge;
// it does not pass this test.
constexpr double kGrownFactor = 1e3;
constexpr std::uint64_t kGrownIterations = 50;

struct GrowthWatch {
    double lowest = std::numeric_limits<double>::infinity();
    std::uint64_t above = 0;

    // True once the residuals have stayed far above their lowest level long enough. Zero
    // residuals (a flow with nothing driving it yet) set no level.
    bool grown(const Residuals& r) {
        const double x = std::max(r.continuity, r.momentum);
        if (x > 0) lowest = std::min(lowest, x);
        above = x > kGrownFactor * lowest ? above + 1 : 0;
        return above >= kGrownIterations;
    }
};

}  // namespace _core::flow
