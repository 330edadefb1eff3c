// The solve kernel with the build's own instruction set, and the choice of
// kernel for this process.
#define QOR_SOLVE_NS portable
#include "solve_kernel.inc"

#include "trailing_kernel.hpp"

namespace qor_linalg::sparse_chol::kernel {

const SolveKernel* avx2_solve_kernel() {
#if defined(QOR_AVX2_KERNEL)
    return avx2_kernel() ? &avx2::kSolve : nullptr;
#else
    return nullptr;
#endif
}

const SolveKernel& solve_kernel() {
    static const SolveKernel* chosen = [] {
        const SolveKernel* k = avx2_solve_kernel();
        return k ? k : &portable_solve_kernel();
    }();
    return *chosen;
}

}  // namespace qor_linalg::sparse_chol::kernel
