// The caller's choice of preconditioner: a tag with an optional parameter.
//
//   0 None       z = r
//   1 Jacobi     inverse diagonal
//   2 Ssor       symmetric SOR on row blocks, relaxation factor `omega`
//   3 AmgScalar  pairwise-aggregation multigrid W-cycle, negative couplings
//   4 AmgSystem  the same, aggregating only unknowns of one component
//                (unknowns numbered node by node, `block` per node; 0 counts as 1)
//   5 Ilu0       incomplete LU without fill, for BiCGStab (not symmetric)
#pragma once

#include <cstddef>

namespace qor_linalg {

struct PrecondKind {
    enum class Tag : unsigned { None = 0, Jacobi = 1, Ssor = 2, AmgScalar = 3, AmgSystem = 4, Ilu0 = 5 };

    Tag tag = Tag::None;
    double omega = 1.0;     // Ssor only
    std::size_t block = 1;  // AmgSystem only

    static PrecondKind none() { return {}; }
    static PrecondKind jacobi() { return {Tag::Jacobi}; }
    static PrecondKind ssor(double omega) { return {Tag::Ssor, omega}; }
    static PrecondKind amg_scalar() { return {Tag::AmgScalar}; }
    static PrecondKind amg_system(std::size_t block) { return {Tag::AmgSystem, 1.0, block}; }
    static PrecondKind ilu0() { return {Tag::Ilu0}; }

    unsigned number() const { return static_cast<unsigned>(tag); }
    bool operator==(const PrecondKind&) const = default;
};

}  // namespace qor_linalg
