#include "qor_linalg/linear_system.hpp"

#include "linalg_problems.hpp"
#include "test_sparse_chol_matrices.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/krylov.hpp"
#include "qor_linalg/sparse_chol/nested_dissection.hpp"
#include "sparse_chol/numeric.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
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

namespace {

struct StorageCase {
    sc::UpdatePrecision first, second;
    unsigned workers;
    unsigned first_workers = 0;  // of the first factor (0: workers)
};

class FactorStorage : public ::testing::TestWithParam<StorageCase> {};

bool same_blocks(const sc::SparseCholesky& x, const sc::SparseCholesky& y) {
    if (x.blocks.size() != y.blocks.size() || x.single_blocks.size() != y.single_blocks.size()) return false;
    for (std::size_t k = 0; k < x.blocks.size(); ++k)
        if (x.blocks[k].size() != y.blocks[k].size() ||
            std::memcmp(x.blocks[k].data(), y.blocks[k].data(), x.blocks[k].size_bytes()) != 0)
            return false;
    for (std::size_t k = 0; k < x.single_blocks.size(); ++k)
        if (x.single_blocks[k].size() != y.single_blocks[k].size() ||
            std::memcmp(x.single_blocks[k].data(), y.single_blocks[k].data(), x.single_blocks[k].size_bytes()) != 0)
            return false;
    return true;
}


}  // namespace

// New values factorised into the memory of the factor they replace give the
// blocks of a factorisation into fresh memory byte for byte (upper triangles
// zero, a wide root's included), whether they take it over (which factors
// do: SparseCholesky.BlockMemoryIsTakenOverOnlyWhereThePeakStays) or free it first.
TEST_P(FactorStorage, NewValuesFactoriseIntoTheDroppedFactorsMemoryAsIntoFreshPages) {
    const StorageCase c = GetParam();
    const bool single = sc::SparseCholesky::single_updates_available();
    if ((c.first == sc::UpdatePrecision::Single || c.second == sc::UpdatePrecision::Single) && !single)
        GTEST_SKIP() << "no single-precision updates on this processor";
    // 3 x 400 columns at the root: past the wide-column bound (upper parts on the zero page).
    const CsrMatrix a = chol_test::blocked(chol_test::laplace(20, 20, 20), chol_test::elastic_block());
    const CsrMatrix b = chol_test::reweighted(a, 7);
    LinearSystem sys(a);
    ASSERT_FALSE(sys.factorise(c.first_workers ? c.first_workers : c.workers, c.first).has_value());
    sys.assign(b);
    EXPECT_EQ(sys.factor(), nullptr);
    EXPECT_GT(sys.kept_factor_bytes(), 0u);
    ASSERT_FALSE(sys.factorise(c.workers, c.second).has_value());
    EXPECT_EQ(sys.kept_factor_bytes(), 0u);
    const auto fresh = std::get<sc::SparseCholesky>(sc::SparseCholesky::factor_symbolic(b, sys.analysis(), 1, c.second));
    EXPECT_TRUE(same_blocks(*sys.factor(), fresh));
    const std::vector<double> rhs = ramp(a.nrows);
    EXPECT_EQ(sys.solve(rhs), fresh.solve(rhs, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Precisions, FactorStorage,
    ::testing::Values(StorageCase{sc::UpdatePrecision::Double, sc::UpdatePrecision::Double, 1},
                      StorageCase{sc::UpdatePrecision::Double, sc::UpdatePrecision::Double, 4},
                      StorageCase{sc::UpdatePrecision::Single, sc::UpdatePrecision::Single, 1},
                      StorageCase{sc::UpdatePrecision::Single, sc::UpdatePrecision::Single, 4},
                      StorageCase{sc::UpdatePrecision::Double, sc::UpdatePrecision::Single, 4},
                      StorageCase{sc::UpdatePrecision::Single, sc::UpdatePrecision::Double, 1},
                      StorageCase{sc::UpdatePrecision::Single, sc::UpdatePrecision::Single, 1, 4}));

// A copy of the factor still read by its holder keeps its memory: the next
// factorisation maps its own and the copy solves as before.
TEST(LinearSystem, AFactorStillHeldIsNotWrittenOver) {
    const CsrMatrix a = lt::poisson3d(12);
    LinearSystem sys(a);
    ASSERT_FALSE(sys.factorise(2).has_value());
    const sc::SparseCholesky held = *sys.factor();
    const std::vector<double> rhs = ramp(a.nrows);
    const std::vector<double> x = held.solve(rhs, 1);
    sys.assign(shifted(a, 2.0));
    EXPECT_EQ(sys.kept_factor_bytes(), 0u);
    ASSERT_FALSE(sys.factorise(2).has_value());
    EXPECT_NE(sys.factor()->block_memory.get(), held.block_memory.get());
    EXPECT_EQ(held.solve(rhs, 1), x);
    EXPECT_NE(sys.solve(rhs), x);
}

// The memory kept for a factorisation goes when none is to come.
TEST(LinearSystem, KeptFactorMemoryGoesWithReleaseAndPcg) {
    const CsrMatrix a = lt::poisson2d(30, 30);
    LinearSystem sys(a);
    ASSERT_FALSE(sys.factorise(1).has_value());
    sys.assign(shifted(a, 1.0));
    EXPECT_GT(sys.kept_factor_bytes(), 0u);
    EXPECT_FALSE(sys.release_factor().has_value());
    EXPECT_EQ(sys.kept_factor_bytes(), 0u);
    ASSERT_FALSE(sys.factorise(1).has_value());
    sys.assign(a);
    EXPECT_GT(sys.kept_factor_bytes(), 0u);
    std::vector<double> x(a.nrows, 0.0);
    sys.pcg(ramp(a.nrows), x, 1e-8, PrecondKind::jacobi(), 1000);
    EXPECT_EQ(sys.kept_factor_bytes(), 0u);
}

// A dropped refactorisation's memory that the next factorisation takes over
// counts its update region too: the pages it keeps mapped (held) and its
// whole mapping (address space), beside the blocks.
TEST(LinearSystem, KeptFactorMemoryCountsTheCarriedUpdateRegion) {
    if (!sc::SparseCholesky::single_updates_available()) GTEST_SKIP() << "no single-precision updates on this processor";
    const sc::UpdatePrecision single = sc::UpdatePrecision::Single;
    const CsrMatrix a = chol_test::blocked(chol_test::laplace(10, 10, 10), chol_test::elastic_block());
    LinearSystem sys(a);
    ASSERT_FALSE(sys.factorise(1, single).has_value());
    sys.assign(chol_test::reweighted(a, 5));
    ASSERT_FALSE(sys.factorise(1, single).has_value());
    ASSERT_NE(sys.factor()->update_region, nullptr);
    const auto* region = static_cast<const sc::KeptRegion*>(sys.factor()->update_region.get());
    const std::size_t blocks = sys.factor()->block_bytes, mapped = region->bytes, kept = region->kept_bytes;
    ASSERT_GT(kept, 0u);
    sys.assign(a);
    EXPECT_EQ(sys.kept_factor_bytes(), blocks + kept);
    EXPECT_EQ(sys.kept_factor_address(), blocks + mapped);
    ASSERT_FALSE(sys.factorise(1, single).has_value());
    EXPECT_EQ(sys.kept_factor_bytes(), 0u);
    EXPECT_EQ(sys.kept_factor_address(), 0u);
}

// A factor handed out by a system that factored again leaves the update
// region of its factorisation (the pages its updates kept) behind: its
// holder keeps it beside the next factorisation, which maps its own.
TEST(LinearSystem, AReleasedRefactorisationHoldsItsBlocksAlone) {
    // Blocks of floats of this pattern are taken over (see
    // SparseCholesky.UpdateRegionCarriedToTheNextFactorisationGivesTheSameFactor).
    if (!sc::SparseCholesky::single_updates_available()) GTEST_SKIP() << "no single-precision updates on this processor";
    const sc::UpdatePrecision single = sc::UpdatePrecision::Single;
    const CsrMatrix a = chol_test::blocked(chol_test::laplace(10, 10, 10), chol_test::elastic_block());
    const CsrMatrix b = chol_test::reweighted(a, 5);
    LinearSystem sys(a);
    ASSERT_FALSE(sys.factorise(1, single).has_value());
    sys.assign(b);
    ASSERT_FALSE(sys.factorise(1, single).has_value());
    ASSERT_NE(sys.factor()->update_region, nullptr);  // the refactorisation kept its region
    const std::vector<double> rhs = ramp(a.nrows);
    const std::vector<double> x = sys.solve(rhs);
    std::optional<sc::SparseCholesky> f = sys.release_factor();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->update_region, nullptr);
    EXPECT_EQ(f->solve(rhs), x);
    sys.assign(a);
    EXPECT_EQ(sys.kept_factor_bytes(), 0u);
    ASSERT_FALSE(sys.factorise(1, single).has_value());
    EXPECT_EQ(sys.factor()->update_region, nullptr);  // nothing was handed on
    EXPECT_EQ(f->solve(rhs), x);
}

// Refactorisations that carry the update region on (floats on one worker),
// then one that cannot take it (other precision, more workers) or fails (a
// matrix that is not positive definite), then more: every factor is byte for
// byte a fresh factorisation of its values.
TEST(LinearSystem, ARegionCarriedOnThenRefusedOrFailedLeavesFactorsAsFresh) {
    if (!sc::SparseCholesky::single_updates_available()) GTEST_SKIP() << "no single-precision updates on this processor";
    using P = sc::UpdatePrecision;
    struct Step {
        P precision;
        unsigned workers;
        int values;  // reweighting seed; -1: not positive definite
    };
    const std::vector<std::vector<Step>> sequences = {
        {{P::Single, 1, 0}, {P::Single, 1, 3}, {P::Double, 1, 5}, {P::Single, 1, 7}, {P::Single, 1, 9}},
        {{P::Single, 1, 0}, {P::Single, 1, 3}, {P::Single, 4, 5}, {P::Single, 1, 7}, {P::Single, 1, 9}},
        {{P::Single, 1, 0}, {P::Single, 1, 3}, {P::Single, 1, -1}, {P::Single, 1, 7}, {P::Single, 1, 9}},
    };
    const CsrMatrix a = chol_test::blocked(chol_test::laplace(10, 10, 10), chol_test::elastic_block());
    const std::vector<double> rhs = ramp(a.nrows);
    for (std::size_t q = 0; q < sequences.size(); ++q) {
        LinearSystem sys(a);
        for (std::size_t i = 0; i < sequences[q].size(); ++i) {
            const Step st = sequences[q][i];
            const CsrMatrix m = st.values < 0 ? shifted(a, -1e3) : st.values == 0 ? a : chol_test::reweighted(a, st.values);
            sys.assign(m);
            const auto err = sys.factorise(st.workers, st.precision);
            const std::string at = "sequence " + std::to_string(q) + " step " + std::to_string(i);
            if (st.values < 0) {
                EXPECT_TRUE(err.has_value()) << at;
                continue;
            }
            ASSERT_FALSE(err.has_value()) << at;
            const auto fresh = std::get<sc::SparseCholesky>(sc::SparseCholesky::factor_symbolic(m, sys.analysis(), 1, st.precision));
            EXPECT_TRUE(same_blocks(*sys.factor(), fresh)) << at;
            EXPECT_EQ(sys.solve(rhs), fresh.solve(rhs, 1)) << at;
        }
    }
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
