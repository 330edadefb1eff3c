// The caller's choice of preconditioner: a tag with an optional parameter.
//
//   0 None       z = r
//   1 Jacobi     inverse diagonal
//   2 Ssor       symmetric SOR on row blocks, relaxation factor `omega`
//   3 AmgScalar  pairwise-aggregation multigrid W-cycle, negative couplings
//   4 AmgSystem  the same, aggregating only unknowns of one component
//                (unknowns numbered node by node, `block` per node; 0 counts as 1)
//   5 Ilu0       incomplete LU without fill, for BiCGStab (not symmetric)
//   6 AmgElastic smoothed-aggregation multigrid V-cycle for elasticity:
//                `block` unknowns per node (2 or 3), the rigid-body modes
//                made from `coords` (3 per node; shared, compared by address)
//   7 AmgSmoothed the same multigrid for a scalar problem (one unknown per
//                node: heat conduction, Poisson), on the constant vector
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace qor_linalg {

struct PrecondKind {
    enum class Tag : unsigned { None = 0, Jacobi = 1, Ssor = 2, AmgScalar = 3, AmgSystem = 4, Ilu0 = 5, AmgElastic = 6, AmgSmoothed = 7 };

    Tag tag = Tag::None;
    double omega = 1.0;                                // Ssor only
    std::size_t block = 1;                             // AmgSystem, AmgElastic
    std::shared_ptr<const std::vector<double>> coords;  // AmgElastic only

    static PrecondKind none() { return {}; }
    static PrecondKind jacobi() { return {Tag::Jacobi, 1.0, 1, nullptr}; }
    static PrecondKind ssor(double omega) { return {Tag::Ssor, omega, 1, nullptr}; }
    static PrecondKind amg_scalar() { return {Tag::AmgScalar, 1.0, 1, nullptr}; }
    static PrecondKind amg_system(std::size_t block) { return {Tag::AmgSystem, 1.0, block, nullptr}; }
    static PrecondKind ilu0() { return {Tag::Ilu0, 1.0, 1, nullptr}; }
    static PrecondKind amg_elastic(std::size_t block, std::shared_ptr<const std::vector<double>> coords) {
        return {Tag::AmgElastic, 1.0, block, std::move(coords)};
    }
    static PrecondKind amg_smoothed() { return {Tag::AmgSmoothed, 1.0, 1, nullptr}; }

    unsigned number() const { return static_cast<unsigned>(tag); }
    bool operator==(const PrecondKind&) const = default;
};

}  // namespace qor_linalg
