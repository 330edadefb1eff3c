// The solve kernel for AVX2 and FMA processors: x86-64 builds compile this
// file with -mavx2 -mfma. Only solve_kernel() (portable code) decides whether
// it runs.
#if defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)
#define QOR_SOLVE_NS avx2
#define QOR_SOLVE_FMA 1
#include "solve_kernel.inc"
#endif
