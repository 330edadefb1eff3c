// The trailing update with the build's own instruction set, and the choice
// of kernel for this process.
#define QOR_KERNEL_NS portable
#include "trailing_kernel.inc"

namespace qor_linalg::sparse_chol::kernel {

const TrailingKernel* avx2_kernel() {
#if defined(QOR_AVX2_KERNEL)
    // The processor is asked on the first call only; initialisation of a local static is
    // thread-safe, so concurrent first calls agree.
    static const bool runs = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return runs ? &avx2::kTable : nullptr;
#else
    return nullptr;
#endif
}

const TrailingKernel* avx512_kernel() {
#if defined(QOR_AVX2_KERNEL) && defined(QOR_AVX512_KERNEL)
    static const bool runs = [] {
        __builtin_cpu_init();
        // FMA is not tested here because a non-null avx2_kernel() already implies it.
        return avx2_kernel() != nullptr && __builtin_cpu_supports("avx512f");
    }();
    return runs ? &avx512::kTable : nullptr;
#else
    return nullptr;
#endif
}

const TrailingKernel* single_kernel() {
#if defined(QOR_AVX2_KERNEL) && defined(QOR_AVX512_KERNEL)
    // Shares the AVX-512 test; trailing_kernel() never picks this table, so single precision is
    // used only where a caller asks for it.
    return avx512_kernel() ? &avx512_f32::kTable : nullptr;
#else
    return nullptr;
#endif
}

const TrailingKernel& trailing_kernel() {
    // Fixed once per process, widest instruction set first; the portable fallback keeps the
    // pointer non-null for the dereference below.
    static const TrailingKernel* chosen = [] {
        if (const TrailingKernel* k = avx512_kernel()) return k;
        const TrailingKernel* k = avx2_kernel();
        return k ? k : &portable_kernel();
    }();
    return *chosen;
}

}  // namespace qor_linalg::sparse_chol::kernel
