// The single-precision trailing update for AVX-512 processors (see
// trailing_kernel.inc): compiled with the flags of trailing_avx512.cpp, its
// panels' rows taken from that kernel. Only single_kernel() decides whether
// it runs.
#if defined(__x86_64__) && defined(__AVX512F__) && defined(__FMA__)
#define QOR_KERNEL_NS avx512_f32
#define QOR_KERNEL_PANEL_NS avx512
#define QOR_KERNEL_FUSED 1
#define QOR_KERNEL_WIDE 1
#define QOR_KERNEL_F32 1
#include "trailing_kernel.inc"
#endif
