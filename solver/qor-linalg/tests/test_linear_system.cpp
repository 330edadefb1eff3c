#include "qor_linalg/linear_system.hpp"

#include "linalg_problems.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/krylov.hpp"
#include "qor_linalg/sparse_chol/nested_dissection.hpp"

#include <gtest/gtest.h>

#include <vector>

using qor_linalg::CsrMatrix;
using qor_linalg::LinearSystem;
using qor_linalg::PrecondKind;
namespace sc = qor_linalg::sparse_chol;
namespace lt = qor_linalg::testing;

namespace {

// The Laplacian with every diagonal raised by `shift` (same pattern).
CsrMatrix shifted(const CsrMatrix& a, double shift) {
    CsrMatrix b = a;
    for (std::size_t i = 0; i < b.nrows; ++i) b.values[*b.find(i, i)] += shift;
    return b;
}

std::vector<double> ramp(std::size_t n) {
    std::vector<double> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = 1.0 + static_cast<double>(i % 7);
    return b;
}

}  // namespace

TEST(LinearSystem, RefactorsValuesWithOneAnalysisPerPattern) {
    const CsrMatrix a = lt::poisson3d(9);
    const std::vector<double> b = ramp(a.nrows);
    const std::size_t before = sc::analyses_made();
    LinearSystem sys(a);
    for (double shift : {0.0, 0.5, 3.0}) {
        const CsrMatrix m = shifted(a, shift);
        sys.assign(m);
        ASSERT_FALSE(sys.factorise().has_value());
        const std::vector<double> x = sys.solve(b);
        // Bit for bit what a fresh ordering, analysis and factorisation give.
        const sc::Symbolic fresh = sc::Symbolic::analyse(m);
        const auto chol = std::get<sc::SparseCholesky>(sc::SparseCholesky::factor_symbolic(m, fresh));
        EXPECT_EQ(x, chol.solve(b)) << shift;
    }
    EXPECT_EQ(sys.analyses(), 1u);
    EXPECT_EQ(sys.factorisations(), 3u);
    EXPECT_EQ(sc::analyses_made() - before, 1u + 3u);  // the system's one and the three fresh ones
}

TEST(LinearSystem, WritingValuesDropsTheFactorButKeepsTheAnalysis) {
    LinearSystem sys(lt::poisson2d(6, 5));
    ASSERT_FALSE(sys.factorise().has_value());
    ASSERT_NE(sys.factor(), nullptr);
    std::span<double> v = sys.values();
    EXPECT_EQ(sys.factor(), nullptr);
    EXPECT_TRUE(sys.analysed());
    for (double& e : v) e *= 2.0;
    ASSERT_FALSE(sys.factorise().has_value());
    const std::vector<double> x = sys.solve(std::vector<double>(30, 1.0));
    const auto r = lt::residual(sys.matrix(), std::vector<double>(30, 1.0), x);
    for (double e : r) EXPECT_NEAR(e, 0.0, 1e-12);
    EXPECT_EQ(sys.analyses(), 1u);
    sys.clear_values();
    EXPECT_EQ(sys.factor(), nullptr);
    EXPECT_THROW(sys.solve(std::vector<double>(30, 1.0)), qor::InternalError);
}

TEST(LinearSystem, FailedFactorisationLeavesNoFactorAndTheNextValuesFactorise) {
    LinearSystem sys(lt::poisson2d(4, 4));
    const CsrMatrix good = sys.matrix();
    sys.assign(shifted(good, -10.0));
    const auto err = sys.factorise();
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("not positive definite"), std::string::npos);
    EXPECT_EQ(sys.factor(), nullptr);
    sys.assign(good);
    EXPECT_FALSE(sys.factorise().has_value());
    EXPECT_EQ(sys.analyses(), 1u);
}

TEST(LinearSystem, TwoSystemsOfOnePatternShareOneAnalysis) {
    const CsrMatrix a = lt::poisson2d(7, 6);
    LinearSystem k(a), m(shifted(a, 1.0));
    k.share_analysis(m);  // nothing to share yet
    EXPECT_FALSE(m.analysed());
    const std::size_t before = sc::analyses_made();
    ASSERT_FALSE(k.factorise().has_value());
    k.share_analysis(m);
    ASSERT_FALSE(m.factorise().has_value());
    EXPECT_EQ(sc::analyses_made() - before, 1u);
    EXPECT_EQ(&k.analysis(), &m.analysis());
    LinearSystem other(lt::poisson2d(6, 7));
    EXPECT_THROW(k.share_analysis(other), qor::InternalError);
}

TEST(LinearSystem, OverABorrowedMatrixFactorsButWritesNothing) {
    const CsrMatrix a = lt::poisson2d(5, 5);
    LinearSystem sys = LinearSystem::over(a);
    EXPECT_EQ(&sys.matrix(), &a);
    ASSERT_FALSE(sys.factorise().has_value());
    auto f = sys.release_factor();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(sys.factor(), nullptr);
    const auto r = lt::residual(a, std::vector<double>(25, 1.0), f->solve(std::vector<double>(25, 1.0)));
    for (double e : r) EXPECT_NEAR(e, 0.0, 1e-12);
    EXPECT_THROW(sys.values(), qor::InternalError);
    EXPECT_THROW(sys.assign(a), qor::InternalError);
}

TEST(LinearSystem, AssignRefusesAnotherPattern) {
    LinearSystem sys(lt::poisson2d(4, 4));
    EXPECT_THROW(sys.assign(lt::poisson2d(4, 5)), qor::InternalError);
    EXPECT_THROW(sys.assign(lt::from_dense(std::vector<std::vector<double>>(16, std::vector<double>(16, 1.0)))),
                 qor::InternalError);
}

// The kept preconditioner gives what a preconditioner built per call gives.
class LinearSystemPcg : public ::testing::TestWithParam<PrecondKind> {};

TEST_P(LinearSystemPcg, KeepsThePreconditionerWhileValuesStay) {
    const CsrMatrix a = lt::poisson2d(30, 20);
    LinearSystem sys(a);
    for (int rhs = 0; rhs < 3; ++rhs) {
        std::vector<double> b = ramp(a.nrows);
        b[rhs] += 5.0;
        std::vector<double> x(a.nrows, 0.0), y(a.nrows, 0.0);
        const auto s1 = sys.pcg(b, x, 1e-10, GetParam(), 1000);
        const auto s2 = qor_linalg::pcg(a, b, y, 1e-10, GetParam(), 1000);
        EXPECT_TRUE(s1.converged);
        EXPECT_EQ(s1.iterations, s2.iterations);
        EXPECT_EQ(x, y);
    }
    EXPECT_EQ(sys.preconditioner_setups(), 1u);
    // New values: the kept preconditioner is refreshed and gives what a fresh
    // one gives.
    for (double& v : sys.values()) v *= 1.5;
    sys.values()[0] += 1.0;
    const CsrMatrix changed = sys.matrix();
    std::vector<double> x(a.nrows, 0.0), y(a.nrows, 0.0);
    const auto s1 = sys.pcg(ramp(a.nrows), x, 1e-10, GetParam(), 1000);
    const auto s2 = qor_linalg::pcg(changed, ramp(a.nrows), y, 1e-10, GetParam(), 1000);
    EXPECT_EQ(s1.iterations, s2.iterations);
    EXPECT_EQ(x, y);
    EXPECT_EQ(sys.preconditioner_setups(), 1u);
    EXPECT_EQ(sys.preconditioner_refreshes(), 1u);
    EXPECT_EQ(sys.analyses(), 0u);  // the iterative path never orders
}

std::string kind_name(const ::testing::TestParamInfo<PrecondKind>& info) {
    static const char* const names[] = {"None", "Jacobi", "Ssor", "AmgScalar", "AmgSystem", "Ilu0"};
    return names[info.param.number()];
}

INSTANTIATE_TEST_SUITE_P(Kinds, LinearSystemPcg,
                         ::testing::Values(PrecondKind::jacobi(), PrecondKind::ssor(1.2), PrecondKind::amg_scalar(),
                                           PrecondKind::ilu0()),
                         kind_name);
