// Instruction-set variants of the dense steps of the supernodal solves (see
// solve_kernel.inc). Internal to qor-linalg.
#pragma once

#include <cstddef>

namespace qor_linalg::sparse_chol::kernel {

// L column-major with leading dimension ld, its entries T (double, or float
// for a factor stored in single precision, each widened to double where it is
// read: the arithmetic is double either way); right-hand sides row-major with r
// columns (r == 1 or a multiple of 4).
template <class T>
struct SolveSteps {
    // T(k, :) -= sum_j L(k, j) X(j, :), k < nrows, j < ncols ascending.
    void (*product)(const T* l, std::size_t ld, std::size_t nrows, std::size_t ncols, const double* x,
                    double* t, std::size_t r);
    // T(j, :) -= sum_k L(k, j) S(k, :), j < ncols, k < nrows ascending.
    void (*product_transposed)(const T* l, std::size_t ld, std::size_t ncols, std::size_t nrows,
                               const double* s, double* t, std::size_t r);
    // Rows j0..j1-1 of X solved with L(j0:j1, j0:j1), first to last.
    void (*lower_triangle)(const T* l, std::size_t ld, std::size_t j0, std::size_t j1, double* x,
                           std::size_t r);
    // Rows j0..j1-1 of X solved with L(j0:j1, j0:j1)^T, last to first.
    void (*upper_triangle)(const T* l, std::size_t ld, std::size_t j0, std::size_t j1, double* x,
                           std::size_t r);
};

struct SolveKernel {
    SolveSteps<double> wide;
    SolveSteps<float> narrow;
    template <class T>
    const SolveSteps<T>& steps() const {
        if constexpr (sizeof(T) == sizeof(float))
            return narrow;
        else
            return wide;
    }
};

namespace portable {
extern const SolveKernel kSolve;
}
namespace avx2 {
extern const SolveKernel kSolve;  // defined only where QOR_AVX2_KERNEL is
}

// The build's own solve kernel.
inline const SolveKernel& portable_solve_kernel() { return portable::kSolve; }
// The AVX2+FMA solve kernel when this build has one and the processor runs it, else nullptr.
const SolveKernel* avx2_solve_kernel();
// The solve kernel of this process: AVX2+FMA exactly where the factorisation
// uses its AVX2+FMA kernel, else the portable one.
const SolveKernel& solve_kernel();

}  // namespace qor_linalg::sparse_chol::kernel
