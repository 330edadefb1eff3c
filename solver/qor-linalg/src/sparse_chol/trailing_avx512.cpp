// The trailing update for AVX-512 processors: x86-64 builds compile this file
// with -mavx512f -mavx2 -mfma. Its tiles are 16 rows high in 512-bit vectors
// and fuse every multiply-subtract as the AVX2 variant does, entry by entry
// the same operations. Only trailing_kernel() (portable code) decides whether
// it runs.
#if defined(__x86_64__) && defined(__AVX512F__) && defined(__FMA__)
#define QOR_KERNEL_NS avx512
#define QOR_KERNEL_FUSED 1
#define QOR_KERNEL_WIDE 1
#include "trailing_kernel.inc"
#endif
