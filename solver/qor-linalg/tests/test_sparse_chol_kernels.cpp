// Each instruction-set variant of the trailing update against the plain
// column-by-column update, and the run-time choice between them.
#include "../src/sparse_chol/trailing_kernel.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace kernel = qor_linalg::sparse_chol::kernel;

namespace {

void check_kernel(const kernel::TrailingKernel& k) {
    for (std::size_t m : {5u, 61u, 203u}) {
        const std::size_t j0 = 0, j1 = std::min<std::size_t>(m - 2, 48);
        std::vector<double> f(m * m);
        std::mt19937_64 rng(m);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (double& v : f) v = u(rng);
        for (std::size_t r = j1; r < m; r += 3) f[2 * m + r] = 0.0;
        std::vector<double> ref = f;
        for (std::size_t t = j1; t < m; ++t)
            for (std::size_t kk = j0; kk < j1; ++kk) {
                const double x = f[kk * m + t];
                if (x == 0.0) continue;
                for (std::size_t r = t; r < m; ++r) ref[t * m + r] -= f[kk * m + r] * x;
            }
        const std::size_t nt = (m - j1 + k.tile_rows - 1) / k.tile_rows;
        std::vector<double> pack(nt * (j1 - j0) * k.tile_rows);
        k.pack_panel(f.data(), m, j0, j1, pack.data());
        const std::size_t pw = j1 - j0;
        const std::size_t nq = (m - 1 - j1) / k.quad + 1;
        std::vector<std::size_t> kcount(nq), kidx(nq * pw);
        std::vector<double> xs(nq * pw * k.quad);
        std::vector<double> out = f;
        k.update_trailing(out.data(), m, j0, j1, j1, m, pack.data(), {kcount.data(), kidx.data(), xs.data()});
        for (std::size_t t = j1; t < m; ++t)
            for (std::size_t r = 0; r < m; ++r) {
                if (r < t) ASSERT_EQ(out[t * m + r], f[t * m + r]) << "upper triangle changed";
                else ASSERT_NEAR(out[t * m + r], ref[t * m + r], 1e-13) << m << " " << r << "," << t;
            }
    }
}

TEST(TrailingKernels, PortableMatchesThePlainUpdate) { check_kernel(kernel::portable_kernel()); }

TEST(TrailingKernels, Avx2MatchesThePlainUpdateWhereItRuns) {
    const kernel::TrailingKernel* k = kernel::avx2_kernel();
    if (k == nullptr) GTEST_SKIP() << "no AVX2+FMA kernel on this build or processor";
    check_kernel(*k);
}

TEST(TrailingKernels, ProcessUsesTheFastestAvailable) {
    const kernel::TrailingKernel* fast = kernel::avx2_kernel();
    EXPECT_EQ(&kernel::trailing_kernel(), fast ? fast : &kernel::portable_kernel());
}

}  // namespace
