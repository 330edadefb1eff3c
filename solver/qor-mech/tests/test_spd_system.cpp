// SpdSolver on a kept LinearSystem: one analysis per pattern, the same
// numbers as a fresh set-up.
#include "qor_mech/spd_solver.hpp"

#include "qor_linalg/sparse_chol/symbolic.hpp"

#include <gtest/gtest.h>

#include <variant>

using qor_linalg::CsrMatrix;
using qor_linalg::LinearSystem;
using qor_mech::SolveMethod;
using qor_mech::SolverSettings;
using qor_mech::SpdSolver;

namespace {

// Five-point matrix on an n by n grid, row i * n + j. The shift touches the diagonal alone, so
// matrices of equal n share one sparsity pattern whatever their shift, which the reuse counts
// below depend on.
CsrMatrix laplace2d(std::size_t n, double shift) {
    // Five entries per row is an upper bound, as edge rows drop neighbours: for n = 14 it reserves
    // 980 and 924 are pushed.
    auto t = qor_linalg::Triplets::with_capacity(n * n, n * n, 5 * n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t r = i * n + j;
            t.push(r, r, 4.0 + shift);
            if (i > 0) t.push(r, r - n, -1.0);
            if (i + 1 < n) t.push(r, r + n, -1.0);
            if (j > 0) t.push(r, r - 1, -1.0);
            if (j + 1 < n) t.push(r, r + 1, -1.0);
        }
    return t.to_csr();
}

std::vector<double> ramp(std::size_t n) {
    std::vector<double> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = 1.0 + double(i % 5);
    return b;
}

struct SystemCase {
    const char* name;
    SolveMethod method;
    // Entry budget that steers Auto: 10 pushes this matrix to the iterative form, while Direct
    // factorises even with 0.
    std::uint64_t direct_entries;
    bool direct;
    std::size_t analyses;
};

class SpdOnSystem : public ::testing::TestWithParam<SystemCase> {};

TEST_P(SpdOnSystem, SameNumbersAsAFreshSetupWithOneAnalysis) {
    const auto& c = GetParam();
    SolverSettings s;
    s.method = c.method;
    s.direct_entries = c.direct_entries;
    s.rtol = 1e-10;
    LinearSystem sys(laplace2d(14, 0.0));
    const std::vector<double> b = ramp(sys.size());
    for (double shift : {0.0, 0.25, 2.0}) {
        const CsrMatrix a = laplace2d(14, shift);
        // New values go in before each setup; the unchanged pattern lets the earlier analysis
        // serve again.
        sys.assign(a);
        auto made = SpdSolver::setup(sys, s);
        ASSERT_TRUE(std::holds_alternative<SpdSolver>(made));
        const SpdSolver& on_system = std::get<SpdSolver>(made);
        EXPECT_EQ(on_system.is_direct(), c.direct);
        // Built from the matrix alone, so it shares nothing with sys and serves as the reference.
        auto fresh = SpdSolver::setup(a, s);
        std::vector<double> x(b.size(), 0.0), y(b.size(), 0.0);
        const auto s1 = on_system.solve(b, x);
        const auto s2 = std::get<SpdSolver>(fresh).solve(b, y);
        EXPECT_TRUE(s1.converged);
        EXPECT_EQ(s1.iterations, s2.iterations);
        // Exact comparison, no tolerance: reuse must not alter even the last bit.
        EXPECT_EQ(x, y) << shift;
        // A second right-hand side on the same values.
        std::vector<double> b2 = b;
        // Entry 3 was 4.0; a changed right-hand side would expose state left over from the first
        // solve.
        b2[3] = -7.0;
        std::vector<double> x2(b.size(), 0.0), y2(b.size(), 0.0);
        on_system.solve(b2, x2);
        std::get<SpdSolver>(fresh).solve(b2, y2);
        EXPECT_EQ(x2, y2);
    }
    // Auto over its budget still costs one analysis, though it ends up iterative; Iterative does
    // none.
    EXPECT_EQ(sys.analyses(), c.analyses);
    EXPECT_EQ(sys.factorisations(), c.direct ? 3u : 0u);
    if (!c.direct) {
        EXPECT_EQ(sys.preconditioner_setups(), 1u);
        // Three shifts: the first sets the preconditioner up, the other two refresh it.
        EXPECT_EQ(sys.preconditioner_refreshes(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, SpdOnSystem,
                         ::testing::Values(SystemCase{"Auto", SolveMethod::Auto, 40000000, true, 1},
                                           SystemCase{"Direct", SolveMethod::Direct, 0, true, 1},
                                           SystemCase{"AutoOverBudget", SolveMethod::Auto, 10, false, 1},
                                           SystemCase{"Iterative", SolveMethod::Iterative, 40000000, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SpdOnSystem, FailedFactorisationIsTheErrorText) {
    // The diagonal becomes 4 - 10 = -6, so the matrix cannot be positive definite.
    LinearSystem sys(laplace2d(5, -10.0));
    SolverSettings s;
    s.method = SolveMethod::Direct;
    auto made = SpdSolver::setup(sys, s);
    ASSERT_TRUE(std::holds_alternative<std::string>(made));
    EXPECT_NE(std::get<std::string>(made).find("not positive definite"), std::string::npos);
    // Same pattern with valid values: the system recovers after the failure, and the count stays
    // at one because the first analysis is kept.
    sys.assign(laplace2d(5, 0.0));
    EXPECT_TRUE(std::holds_alternative<SpdSolver>(SpdSolver::setup(sys, s)));
    EXPECT_EQ(sys.analyses(), 1u);
}

}  // namespace
