// Instruction-set variants of the trailing update of the multifrontal
// factorisation (see trailing_kernel.inc). Internal to qor-linalg.
#pragma once

#include <cstddef>

namespace qor_linalg::sparse_chol::kernel {

// Scratch of update_trailing for nq groups of `quad` trailing columns and a
// panel of pw columns: kcount nq, kidx nq * pw entries (need not be zeroed).
struct Scratch {
    std::size_t* kcount;
    std::size_t* kidx;
};

// Column c of the front (m x m, lower triangle) is held from its diagonal on:
// entry (r, c), r >= c, is col[c][r - c].
struct TrailingKernel {
    std::size_t tile_rows;  // rows of a packed tile
    std::size_t quad;       // trailing columns sharing one zero-multiplier decision
    // Packs rows j1..m-1 of panel columns j0..j1-1 into
    // ceil((m - j1) / tile_rows) * (j1 - j0) * tile_rows values.
    void (*pack_panel)(const double* const* col, std::size_t m, std::size_t j0, std::size_t j1, double* pack);
    // Trailing columns t_begin..t_end-1 (t_begin < t_end): F(r, t) -= F(r, k) F(t, k).
    void (*update_trailing)(double* const* col, std::size_t m, std::size_t j0, std::size_t j1, std::size_t t_begin,
                            std::size_t t_end, const double* pack, Scratch s);
    // Rows r0..r1-1 (at or below j1) of panel columns j0..j1-1 of the
    // column-major f (leading dimension m), whose pivot block is done:
    // F(r, jj) -= F(r, j) F(jj, j) for j = j0..jj-1 ascending (skipped where
    // F(jj, j) is zero), then F(r, jj) *= inv[jj - j0]. Each entry gets the
    // same operations for any r0, r1.
    void (*panel_rows)(double* f, std::size_t m, std::size_t j0, std::size_t j1, std::size_t r0, std::size_t r1,
                       const double* inv);
    // pack_panel and update_trailing on a pack whose blocks of `quad` rows
    // hold ld >= (j1 - j0) * quad values each (panel column kk of a block at
    // kk * quad): the panels of a group packed side by side into one pack,
    // each from its own first row on (ld = group width * quad).
    void (*pack_panel_ld)(const double* const* col, std::size_t m, std::size_t j0, std::size_t j1, double* pack,
                          std::size_t ld);
    void (*update_trailing_ld)(double* const* col, std::size_t m, std::size_t j0, std::size_t j1,
                               std::size_t t_begin, std::size_t t_end, const double* pack, std::size_t ld,
                               Scratch s);
    // Bytes of one packed value: 8, or 4 for the single-precision kernel,
    // whose packs hold floats (in buffers sized in doubles) and whose tiles
    // sum their products in floats before adding them to the front.
    std::size_t value_bytes = sizeof(double);
};

// The packed value `count` values on from `pack`, in the kernel's values.
inline double* pack_at(const TrailingKernel& k, double* pack, std::size_t count) {
    return reinterpret_cast<double*>(reinterpret_cast<char*>(pack) + count * k.value_bytes);
}
inline const double* pack_at(const TrailingKernel& k, const double* pack, std::size_t count) {
    return reinterpret_cast<const double*>(reinterpret_cast<const char*>(pack) + count * k.value_bytes);
}

namespace portable {
extern const TrailingKernel kTable;
}
namespace avx2 {
extern const TrailingKernel kTable;  // defined only where QOR_AVX2_KERNEL is
}
namespace avx512 {
extern const TrailingKernel kTable;  // defined only where QOR_AVX2_KERNEL is
void panel_rows(double* f, std::size_t m, std::size_t j0, std::size_t j1, std::size_t r0, std::size_t r1,
                const double* inv);
}
namespace avx512_f32 {
extern const TrailingKernel kTable;  // defined only where QOR_AVX512_KERNEL is
}

// The build's own kernel.
inline const TrailingKernel& portable_kernel() { return portable::kTable; }
// The AVX2+FMA kernel when this build has one and the processor runs it, else nullptr.
const TrailingKernel* avx2_kernel();
// The AVX-512F+FMA kernel when this build has one and the processor runs it, else nullptr.
const TrailingKernel* avx512_kernel();
// The kernel of this process: AVX-512 where available, else AVX2+FMA, else
// the portable one.
const TrailingKernel& trailing_kernel();
// The single-precision trailing update (AVX-512, its panels' rows those of
// the AVX-512 kernel) when this build has one and the processor runs it,
// else nullptr.
const TrailingKernel* single_kernel();

}  // namespace qor_linalg::sparse_chol::kernel
