// The trailing update for AVX2 and FMA processors: x86-64 builds compile this
// file with -mavx2 -mfma. Its tiles are 12 rows high and fuse every
// multiply-subtract. Only trailing_kernel() (portable code) decides whether it
// runs.
#if defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)
#define QOR_KERNEL_NS avx2
#define QOR_KERNEL_FUSED 1
#include "trailing_kernel.inc"
#endif
