#include "qor_mech/spd_solver.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/format.hpp"
#include "qor_mech/dynamics/assembly.hpp"
#include "qor_mech/elasticity.hpp"
#include "qor_mesh/structured.hpp"
#include "qor_linalg/memory.hpp"
#include "qor_linalg/sparse_chol/nested_dissection.hpp"
#include "qor_linalg/sparse_chol/symbolic.hpp"
#include "qor_linalg/tuning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>

using qor_linalg::CsrMatrix;
using qor_linalg::PrecondKind;
using qor_linalg::SolveStats;
using qor_mech::SolveMethod;
using qor_mech::SolverSettings;
using qor_mech::SpdSolver;

namespace {

// 5-point Laplacian of an n x n grid plus a small shift (SPD, n^2 rows).
CsrMatrix laplace2d(std::size_t n, double shift = 0.0) {
    qor_linalg::Triplets t = qor_linalg::Triplets::with_capacity(n * n, n * n, 5 * n * n);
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

CsrMatrix hilbert(std::size_t n) {
    qor_linalg::Triplets t = qor_linalg::Triplets::with_capacity(n, n, n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) t.push(i, j, 1.0 / double(i + j + 1));
    return t.to_csr();
}

std::vector<double> ramp(std::size_t n) {
    std::vector<double> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = 1.0 + double(i % 7);
    return b;
}

double rel_residual(const CsrMatrix& a, const std::vector<double>& b, const std::vector<double>& x) {
    auto ax = a.matvec(x);
    double r = 0, n = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        r += (b[i] - ax[i]) * (b[i] - ax[i]);
        n += b[i] * b[i];
    }
    return std::sqrt(r / n);
}

std::size_t factor_entries(const CsrMatrix& a) {
    return qor_linalg::sparse_chol::Symbolic::with_order(a, qor_linalg::sparse_chol::nested_dissection(a))
        .factor_entries;
}

SolverSettings with(SolveMethod m, PrecondKind p = PrecondKind::ssor(1.2)) {
    SolverSettings s;
    s.method = m;
    s.precond = p;
    return s;
}

TEST(SolverSettings, Defaults) {
    const SolverSettings s;
    EXPECT_EQ(s.precond, PrecondKind::ssor(1.2));
    EXPECT_EQ(s.rtol, 1e-12);
    EXPECT_EQ(s.max_iter, 50000u);
    EXPECT_EQ(s.direct_entries, 40000000u);
    EXPECT_EQ(s.amg_bytes, UINT64_MAX);
    EXPECT_EQ(s.method, SolveMethod::Auto);
}

struct FormCase {
    const char* name;
    SolveMethod method;
    int budget;  // direct_entries relative to the factor size: -1 one less, 0 equal, 1 huge, -9 zero
    bool direct;
};

class SetupForm : public ::testing::TestWithParam<FormCase> {};

TEST_P(SetupForm, DirectOrIterative) {
    const auto& c = GetParam();
    const CsrMatrix a = laplace2d(12);
    const std::size_t fe = factor_entries(a);
    SolverSettings s = with(c.method);
    s.direct_entries = c.budget == -9 ? 0 : c.budget == 1 ? 1u << 30 : fe + c.budget;
    auto made = SpdSolver::setup(a, s);
    ASSERT_TRUE(std::holds_alternative<SpdSolver>(made));
    const SpdSolver& solver = std::get<SpdSolver>(made);
    EXPECT_EQ(solver.is_direct(), c.direct);
    const std::vector<double> b = ramp(a.nrows);
    std::vector<double> x(a.nrows, 0.0);
    const SolveStats st = solver.solve(b, x);
    EXPECT_TRUE(st.converged);
    EXPECT_EQ(st.iterations == 0, c.direct);
    EXPECT_LT(rel_residual(a, b, x), 1e-10);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetupForm,
    ::testing::Values(FormCase{"auto_equal_budget_factorises", SolveMethod::Auto, 0, true},
                      FormCase{"auto_one_entry_over_is_iterative", SolveMethod::Auto, -1, false},
                      FormCase{"direct_ignores_the_budget", SolveMethod::Direct, -9, true},
                      FormCase{"iterative_ignores_the_budget", SolveMethod::Iterative, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An analysis that solves with one matrix many times factorises past the
// default budget, but keeps a budget its caller gave and the other methods.
struct RepeatedCase {
    const char* name;
    SolveMethod method;
    bool given;
    bool direct;
};

class RepeatedSolves : public ::testing::TestWithParam<RepeatedCase> {};

TEST_P(RepeatedSolves, FactoriseUnlessTheBudgetWasGiven) {
    const auto& c = GetParam();
    const CsrMatrix a = laplace2d(12);
    SolverSettings s = with(c.method);
    s.direct_entries = factor_entries(a) - 1;
    s.direct_entries_given = c.given;
    auto made = SpdSolver::setup(a, qor_mech::for_repeated_solves(s));
    ASSERT_TRUE(std::holds_alternative<SpdSolver>(made));
    EXPECT_EQ(std::get<SpdSolver>(made).is_direct(), c.direct);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatedSolves,
    ::testing::Values(RepeatedCase{"auto_default_budget_factorises", SolveMethod::Auto, false, true},
                      RepeatedCase{"auto_given_budget_is_kept", SolveMethod::Auto, true, false},
                      RepeatedCase{"iterative_stays_iterative", SolveMethod::Iterative, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpdSolver, DirectSolveReplacesTheStartVectorAndServesManyRightHandSides) {
    const CsrMatrix a = laplace2d(10);
    auto made = SpdSolver::setup(a, with(SolveMethod::Direct));
    const SpdSolver& solver = std::get<SpdSolver>(made);
    for (double scale : {1.0, -3.0}) {
        std::vector<double> b = ramp(a.nrows);
        for (double& v : b) v *= scale;
        std::vector<double> x(a.nrows, 1e9);
        const SolveStats st = solver.solve(b, x);
        EXPECT_EQ(st.iterations, 0u);
        EXPECT_EQ(st.residual, 0.0);
        EXPECT_TRUE(st.converged);
        EXPECT_LT(rel_residual(a, b, x), 1e-12);
    }
}

TEST(SpdSolver, IterativeToleranceIsRelativeToTheStartResidual) {
    const CsrMatrix a = laplace2d(10);
    const std::vector<double> b = ramp(a.nrows);
    std::vector<double> x0(a.nrows, 0.0);
    std::get<SpdSolver>(SpdSolver::setup(a, with(SolveMethod::Direct))).solve(b, x0);
    x0[17] += 1e-6;  // a start vector close to the solution
    const double start = rel_residual(a, b, x0);
    SolverSettings s = with(SolveMethod::Iterative);
    s.rtol = 1e-2;
    std::vector<double> x = x0;
    const SolveStats st = SpdSolver::iterative(a, s).solve(b, x);
    EXPECT_TRUE(st.converged);
    EXPECT_GE(st.iterations, 1u);
    EXPECT_LE(rel_residual(a, b, x), 1.01e-2 * start);
}

// [[0, 1], [1, 0]] has a zero pivot; conjugate gradients without a
// preconditioner solve it in one step from a zero start.
CsrMatrix zero_pivot() {
    qor_linalg::Triplets t = qor_linalg::Triplets::with_capacity(2, 2, 2);
    t.push(0, 1, 1.0);
    t.push(1, 0, 1.0);
    return t.to_csr();
}

class ZeroPivot : public ::testing::TestWithParam<SolveMethod> {};

TEST_P(ZeroPivot, SetupReportsTheFactorisationText) {
    const CsrMatrix a = zero_pivot();
    auto made = SpdSolver::setup(a, with(GetParam(), PrecondKind::none()));
    ASSERT_TRUE(std::holds_alternative<std::string>(made));
    EXPECT_NE(std::get<std::string>(made).find("not positive definite"), std::string::npos);
}

TEST_P(ZeroPivot, SolveSpdFallsBackToConjugateGradients) {
    const CsrMatrix a = zero_pivot();
    std::vector<double> b{1.0, 1.0}, x{0.0, 0.0};
    const SolveStats st = qor_mech::solve_spd(a, b, x, with(GetParam(), PrecondKind::none()));
    EXPECT_TRUE(st.converged);
    EXPECT_EQ(st.iterations, 1u);
    EXPECT_DOUBLE_EQ(x[0], 1.0);
    EXPECT_DOUBLE_EQ(x[1], 1.0);
}

INSTANTIATE_TEST_SUITE_P(Methods, ZeroPivot, ::testing::Values(SolveMethod::Auto, SolveMethod::Direct));

TEST(SolveSpd, DirectStatisticsCarryTheRefinedResidual) {
    const CsrMatrix a = laplace2d(15);
    const std::vector<double> b = ramp(a.nrows);
    std::vector<double> x(a.nrows, 0.0);
    const SolveStats st = qor_mech::solve_spd(a, b, x, with(SolveMethod::Direct));
    EXPECT_EQ(st.iterations, 0u);
    EXPECT_TRUE(st.converged);
    EXPECT_LT(st.residual, 1e-10);
    EXPECT_NEAR(st.residual, rel_residual(a, b, x), 1e-15);
}

TEST(SolveSpd, ZeroRightHandSideGivesZeros) {
    const CsrMatrix a = laplace2d(6);
    const std::vector<double> b(a.nrows, 0.0);
    std::vector<double> x(a.nrows, 0.5);
    const SolveStats st = qor_mech::solve_spd(a, b, x, with(SolveMethod::Direct));
    EXPECT_TRUE(st.converged);
    EXPECT_EQ(st.residual, 0.0);
    for (double v : x) EXPECT_EQ(v, 0.0);
}

TEST(SolveSpd, EmptySystem) {
    const CsrMatrix a = qor_linalg::Triplets::with_capacity(0, 0, 0).to_csr();
    std::vector<double> b, x;
    const SolveStats st = qor_mech::solve_spd(a, b, x, with(SolveMethod::Direct));
    EXPECT_TRUE(st.converged);
}

double backward_error(const CsrMatrix& a, const std::vector<double>& b, const std::vector<double>& x) {
    const std::vector<double> ax = a.matvec(x);
    double r = 0, an = 0, xn = 0, bn = 0;
    for (std::size_t i = 0; i < a.nrows; ++i) {
        double s = 0;
        for (std::size_t e = a.row_ptr[i]; e < a.row_ptr[i + 1]; ++e) s += std::abs(a.values[e]);
        an = std::max(an, s);
        r = std::max(r, std::abs(b[i] - ax[i]));
        xn = std::max(xn, std::abs(x[i]));
        bn = std::max(bn, std::abs(b[i]));
    }
    return r / (an * xn + bn);
}

// Hilbert(13), condition 1e18: the factor's answer is backward stable, so it
// stands; no other solver runs.
TEST(SolveSpd, ADirectAnswerIsJudgedByItsBackwardError) {
    const CsrMatrix a = hilbert(13);
    const std::vector<double> b(13, 1.0);
    std::vector<double> x(13, 0.0);
    const SolveStats st = qor_mech::solve_spd(a, b, x, with(SolveMethod::Direct));
    EXPECT_TRUE(st.converged);
    EXPECT_EQ(st.iterations, 0u);
    EXPECT_EQ(st.note, "");
    EXPECT_LE(backward_error(a, b, x), qor_mech::kBackwardErrorBound);
    EXPECT_NEAR(st.residual, rel_residual(a, b, x), 1e-15);
}

CsrMatrix scaled(CsrMatrix a, double s) {
    for (double& v : a.values) v *= s;
    return a;
}

qor_linalg::sparse_chol::SparseCholesky factor_of(const CsrMatrix& a) {
    auto made = qor_linalg::sparse_chol::SparseCholesky::factor_symbolic(
        a, qor_linalg::sparse_chol::Symbolic::analyse(a));
    return std::get<qor_linalg::sparse_chol::SparseCholesky>(std::move(made));
}

// Refinement runs with the factor it is given: the factor of (1 + 1e-4) A
// reaches A's answer in a few steps; that of 4 A gains only a quarter per
// step, so refinement stops and the answer is reported unconverged with its
// backward error, without any other solver.
TEST(RefinedSolve, RefinesWithTheFactorItGets) {
    const CsrMatrix a = laplace2d(15);
    const std::vector<double> b = ramp(a.nrows);
    std::vector<double> x(a.nrows, 7.0);
    const SolveStats near = qor_mech::refined_solve(a, factor_of(scaled(a, 1.0 + 1e-4)), b, x);
    EXPECT_TRUE(near.converged);
    EXPECT_EQ(near.iterations, 0u);
    EXPECT_LE(backward_error(a, b, x), qor_mech::kBackwardErrorBound);
    EXPECT_NEAR(near.residual, rel_residual(a, b, x), 1e-15);

    std::vector<double> y(a.nrows, 0.0);
    const SolveStats far = qor_mech::refined_solve(a, factor_of(scaled(a, 4.0)), b, y);
    EXPECT_FALSE(far.converged);
    EXPECT_EQ(far.iterations, 0u);
    EXPECT_GT(backward_error(a, b, y), 1e-4);
    EXPECT_EQ(far.note.rfind("the direct solution's backward error is ", 0), 0u) << far.note;
    EXPECT_NE(far.note.find(" refinement steps, above the 1.42e-14 accepted"), std::string::npos) << far.note;
}

// A rank-k Gram matrix G G^T (G n x k, entries in -1..1) plus `shift` times
// the identity, dense: one front, whose trailing updates hold the flops.
CsrMatrix gram(std::size_t n, std::size_t k, double shift) {
    std::vector<double> g(n * k);
    std::uint64_t state = 12345;
    for (double& v : g) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        v = double(state >> 11) / double(1ull << 53) * 2.0 - 1.0;
    }
    qor_linalg::Triplets t = qor_linalg::Triplets::with_capacity(n, n, n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double v = i == j ? shift : 0.0;
            for (std::size_t c = 0; c < k; ++c) v += g[i * k + c] * g[j * k + c];
            t.push(i, j, v);
        }
    return t.to_csr();
}

struct SingleCase {
    const char* name;
    CsrMatrix (*make)();
    double agree;  // the largest difference from the double factor's answer, over its largest entry
};

class SingleUpdates : public ::testing::TestWithParam<SingleCase> {};

// A direct solve whose factor takes single-precision updates reaches the
// double factor's answer: in a few conjugate-gradient steps on well
// conditioned systems, and where the single factor is too coarse through a
// double factorisation, whose answer is then the double one bit for bit
// (rank 30 and shift 1e-9: a single pivot fails; rank 100 and shift 1e-5:
// the single factorisation succeeds and its 25 steps stop near 1e-13;
// entries near 1e39, past the floats' range: the products overflow).
TEST_P(SingleUpdates, DirectSolveReachesTheDoubleAnswer) {
    const CsrMatrix a = GetParam().make();
    const std::vector<double> b = ramp(a.nrows);
    std::vector<double> ref(a.nrows, 0.0), x(a.nrows, 3.0);
    SolverSettings plain = with(SolveMethod::Direct);
    const SolveStats exact = qor_mech::solve_spd_sys(a, b, ref, plain, 1, nullptr);
    ASSERT_TRUE(exact.converged);
    SolverSettings single = plain;
    single.single_from_flops = 0.0;
    const SolveStats st = qor_mech::solve_spd_sys(a, b, x, single, 1, nullptr);
    EXPECT_TRUE(st.converged) << st.note;
    EXPECT_EQ(st.iterations, 0u);
    EXPECT_LE(backward_error(a, b, x), qor_mech::kBackwardErrorBound);
    EXPECT_NEAR(st.residual, rel_residual(a, b, x), 1e-15);
    double diff = 0.0, most = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        diff = std::max(diff, std::abs(x[i] - ref[i]));
        most = std::max(most, std::abs(ref[i]));
    }
    EXPECT_LE(diff, GetParam().agree * most);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SingleUpdates,
    ::testing::Values(SingleCase{"laplace2d", [] { return laplace2d(90, 0.01); }, 1e-12},
                      SingleCase{"dense", [] { return gram(300, 300, 1.0); }, 1e-12},
                      SingleCase{"pivot_lost", [] { return gram(300, 30, 1e-9); }, 0.0},
                      SingleCase{"steps_fail", [] { return gram(300, 100, 1e-5); }, 0.0},
                      SingleCase{"beyond_float_range", [] { return scaled(gram(300, 300, 1.0), 1e37); }, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The single factor's own solve refuses what the true residual does not
// accept: where its steps stop above the accepted backward error it gives up
// (nullopt), on a well-conditioned system it converges.
TEST(SingleUpdates, TheirSolveIsJudgedByTheTrueResidual) {
    if (!qor_linalg::sparse_chol::SparseCholesky::single_updates_available()) GTEST_SKIP();
    using qor_linalg::sparse_chol::SparseCholesky;
    using qor_linalg::sparse_chol::UpdatePrecision;
    for (const double shift : {1.0, 1e-5}) {
        const CsrMatrix a = gram(300, shift == 1.0 ? 300 : 100, shift);
        const auto sym = qor_linalg::sparse_chol::Symbolic::analyse(a);
        auto made = SparseCholesky::factor_symbolic(a, sym, 1, UpdatePrecision::Single);
        ASSERT_TRUE(std::holds_alternative<SparseCholesky>(made)) << shift;
        const SparseCholesky& f = std::get<SparseCholesky>(made);
        ASSERT_TRUE(f.single);
        const std::vector<double> b = ramp(a.nrows);
        std::vector<double> x(a.nrows, 0.0);
        const auto st = qor_mech::single_factor_solve(a, f, b, x);
        EXPECT_EQ(st.has_value(), shift == 1.0) << shift;
        if (st) {
            EXPECT_LE(backward_error(a, b, x), qor_mech::kBackwardErrorBound);
        } else {
            EXPECT_GT(backward_error(a, b, x), qor_mech::kBackwardErrorBound);  // its best, not accepted
        }
    }
}

// An answer that is not finite, or whose residual overflows, cannot be judged
// and is never reported converged: a matrix scaled to the smallest normal
// numbers factors into NaN, and a load near the largest double overflows A x.
TEST(RefinedSolve, AnAnswerThatIsNotFiniteIsNotConverged) {
    const CsrMatrix a = laplace2d(6);
    struct Case { double matrix_scale, load; };
    for (const Case c : {Case{1e-308, 1.0}, Case{1.0, 1e308}}) {
        const CsrMatrix m = scaled(a, c.matrix_scale);
        const std::vector<double> b(m.nrows, c.load);
        std::vector<double> x(m.nrows, 0.0);
        const SolveStats st = qor_mech::refined_solve(m, factor_of(m), b, x);
        EXPECT_FALSE(st.converged) << c.matrix_scale << " " << c.load;
        EXPECT_NE(st.note.find("backward error is inf"), std::string::npos) << st.note;
    }
}

// A forced direct solve whose factorisation fails says what ran instead.
TEST(SolverChoice, AFailedForcedFactorisationIsRecordedAsIterative) {
    const CsrMatrix a = zero_pivot();
    std::vector<double> b{1.0, 1.0}, x{0.0, 0.0};
    qor_mech::SolverChoice choice;
    const SolveStats st =
        qor_mech::solve_spd_sys(a, b, x, with(SolveMethod::Direct, PrecondKind::none()), 1, nullptr, &choice);
    EXPECT_TRUE(st.converged);
    EXPECT_EQ(st.iterations, 1u);
    EXPECT_EQ(choice.solver, "iterative");
    EXPECT_EQ(choice.reason.rfind("the method is \"direct\"; the factorisation failed (matrix is not positive", 0), 0u)
        << choice.reason;
    EXPECT_NE(st.note.find("): solved iteratively"), std::string::npos) << st.note;
}

struct AmgCase {
    const char* name;
    std::size_t rows, nnz, amg_bytes;
    SolveMethod method;
    PrecondKind precond;
    bool attempted;
};

class AmgAttempt : public ::testing::TestWithParam<AmgCase> {};

TEST_P(AmgAttempt, Conditions) {
    const auto& c = GetParam();
    CsrMatrix a;
    a.nrows = a.ncols = c.rows;
    a.col_idx.resize(c.nnz);
    SolverSettings s = with(c.method, c.precond);
    s.amg_bytes = c.amg_bytes;
    EXPECT_EQ(qor_mech::amg_attempted(a, s), c.attempted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AmgAttempt,
    ::testing::Values(
        AmgCase{"budget_exactly_80_bytes_per_entry", 50000, 1000000, 80000000, SolveMethod::Auto, PrecondKind::ssor(1.2), true},
        AmgCase{"one_byte_short", 50000, 1000000, 79999999, SolveMethod::Auto, PrecondKind::ssor(1.2), false},
        AmgCase{"zero_budget", 50000, 1000, 0, SolveMethod::Auto, PrecondKind::ssor(1.2), false},
        AmgCase{"from_1000_rows", 1000, 1000, 1u << 30, SolveMethod::Auto, PrecondKind::ssor(1.2), true},
        AmgCase{"too_few_rows", 999, 1000, 1u << 30, SolveMethod::Auto, PrecondKind::ssor(1.2), false},
        AmgCase{"jacobi", 50000, 1000, 1u << 30, SolveMethod::Auto, PrecondKind::jacobi(), false},
        AmgCase{"any_ssor_factor", 50000, 1000, 1u << 30, SolveMethod::Iterative, PrecondKind::ssor(1.0), true},
        AmgCase{"direct", 50000, 1000, 1u << 30, SolveMethod::Direct, PrecondKind::ssor(1.2), false}),
    [](const auto& info) { return std::string(info.param.name); });

// The crossover holds as measured with 3 unknowns a node; with fewer the
// ordering's share of the direct time grows (with one it alone is slower
// than the multigrid), and once the ordering is made only the factorisation
// is weighed, whatever the unknowns a node.
TEST(SolverChoice, IterativePaysAboveTheCrossoverPerStoredEntry) {
    const double c = qor_linalg::tuning::kIterativeFlopsPerEntry;
    struct Case {
        double flops_per_entry;
        std::size_t block;
        bool ordered;
        bool pays;
    } cases[] = {{1.0, 3, false, false},  {1.0 + 1e-3, 3, false, true}, {0.0, 1, false, true},
                 {0.3, 2, false, false},  {0.5, 2, false, true},        {1.4, 3, true, false},
                 {1.4, 1, true, false},   {1.6, 3, true, true}};
    for (const Case& k : cases)
        EXPECT_EQ(qor_mech::iterative_pays(k.flops_per_entry * c * 1000.0, 1000, false, k.block, k.ordered), k.pays)
            << k.flops_per_entry << " x the crossover, " << k.block << " a node, ordered " << k.ordered;
    EXPECT_TRUE(qor_mech::iterative_pays(1e12, 0));
    // On quadratic cells the ordering's share is smaller with 3 a node; with one
    // its ordering alone is as slow as the multigrid there too.
    const double cq = qor_linalg::tuning::kIterativeFlopsPerEntryQuadratic;
    EXPECT_FALSE(qor_mech::iterative_pays(cq * 1000.0, 1000, true));
    EXPECT_TRUE(qor_mech::iterative_pays(cq * 1000.0 + 1.0, 1000, true));
    EXPECT_FALSE(qor_mech::iterative_pays(1.1 * cq * 1000.0, 1000, true, 3, true));
    EXPECT_TRUE(qor_mech::iterative_pays(1.0, 1000, true, 1));
}

// 7-point Laplacian of an n^3 grid (SPD).
CsrMatrix laplace3d(std::size_t n) {
    qor_linalg::Triplets t = qor_linalg::Triplets::with_capacity(n * n * n, n * n * n, 7 * n * n * n);
    auto id = [n](std::size_t i, std::size_t j, std::size_t k) { return (k * n + j) * n + i; };
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t r = id(i, j, k);
                t.push(r, r, 6.0);
                if (i > 0) t.push(r, id(i - 1, j, k), -1.0);
                if (i + 1 < n) t.push(r, id(i + 1, j, k), -1.0);
                if (j > 0) t.push(r, id(i, j - 1, k), -1.0);
                if (j + 1 < n) t.push(r, id(i, j + 1, k), -1.0);
                if (k > 0) t.push(r, id(i, j, k - 1), -1.0);
                if (k + 1 < n) t.push(r, id(i, j, k + 1), -1.0);
            }
    return t.to_csr();
}

// A with each entry a 3 x 3 block: a_ij times an SPD block (SPD as A is).
CsrMatrix with_blocks_of_3(const CsrMatrix& a) {
    constexpr double kBlock[3][3] = {{4.0, 1.0, 0.0}, {1.0, 4.0, 1.0}, {0.0, 1.0, 4.0}};
    qor_linalg::Triplets t = qor_linalg::Triplets::with_capacity(3 * a.nrows, 3 * a.ncols, 9 * a.nnz());
    for (std::size_t i = 0; i < a.nrows; ++i)
        for (std::size_t e = a.row_ptr[i]; e < a.row_ptr[i + 1]; ++e)
            for (std::size_t p = 0; p < 3; ++p)
                for (std::size_t q = 0; q < 3; ++q) t.push(3 * i + p, 3 * a.col_idx[e] + q, a.values[e] * kBlock[p][q]);
    return t.to_csr();
}

// Auto decides from the guess where it is clear: a 22^3 grid with 3 unknowns
// a node (1.2e4 flops per stored entry) goes to the multigrid without any
// ordering, and so does any matrix of one unknown a node (a 40^3 grid's, a
// 60 x 60 grid's of a few hundred flops per entry), whose ordering alone is
// slower than the multigrid. A guess within its margin of the crossover is
// ordered once and the factorisation alone weighed: a 16^3 grid with 3 a
// node (3.8e3 flops per entry) and a 40 x 40 grid with 3 a node are
// factorised on the ordering; the 22^3 grid's guess, taken to overstate as
// much as on a 2D mesh, leaves it to the ordering, whose figures send it to
// the multigrid.
TEST(SolverChoice, AClearGuessSparesTheOrdering) {
    const qor_mesh::Mesh flat = qor_mesh::rectangle(1.0, 1.0, 4, 4, qor_mesh::CellType::Quad4);
    struct Case {
        CsrMatrix a;
        std::size_t block;
        const char* solver;
        std::size_t analyses;
        const char* reason;
        const qor_mesh::Mesh* mesh = nullptr;
    } cases[] = {
        {with_blocks_of_3(laplace3d(22)), 3, "iterative", 0, ", above the measured crossover of 3.00e3 flops per "
                                                            "stored entry where the multigrid is faster"},
        {with_blocks_of_3(laplace3d(16)), 3, "direct", 1, ", below the measured crossover of 4.50e3 flops per "
                                                         "stored entry where the multigrid would be faster than the "
                                                         "factorisation after the ordering"},
        {laplace3d(40), 1, "iterative", 0, "; with 1 unknown a node its ordering alone would take longer than the "
                                           "multigrid solve"},
        {laplace2d(60), 1, "iterative", 0, "; with 1 unknown a node its ordering alone would take longer than the "
                                           "multigrid solve"},
        {with_blocks_of_3(laplace2d(40)), 3, "direct", 1, ", below the measured crossover of 4.50e3 flops per "
                                                          "stored entry where the multigrid would be faster than the "
                                                          "factorisation after the ordering"},
        {with_blocks_of_3(laplace3d(22)), 3, "iterative", 1, ", above the measured crossover of 4.50e3 flops per "
                                                            "stored entry where the multigrid is faster than the "
                                                            "factorisation after the ordering",
         &flat}};
    for (const Case& c : cases) {
        const std::vector<double> b = ramp(c.a.nrows);
        std::vector<double> x(c.a.nrows, 0.0);
        SolverSettings s;
        s.rtol = 1e-8;
        qor_mech::SolverChoice choice;
        const std::size_t before = qor_linalg::sparse_chol::analyses_made();
        const SolveStats st = qor_mech::solve_spd_sys(c.a, b, x, s, c.block, nullptr, &choice, c.mesh);
        EXPECT_EQ(qor_linalg::sparse_chol::analyses_made() - before, c.analyses) << c.solver;
        EXPECT_TRUE(st.converged);
        EXPECT_EQ(choice.solver, c.solver);
        EXPECT_EQ(choice.reason.rfind("the factor would hold ", 0), 0u) << choice.reason;
        EXPECT_NE(choice.reason.find(c.reason), std::string::npos) << choice.reason;
        EXPECT_LT(rel_residual(c.a, b, x), 1e-7);
    }
}

// The factor's size caps the automatic choice only where the caller gave
// direct_mb; the library's default budget leaves the choice to time and to
// the memory that is free.
TEST(SolverChoice, OnlyAGivenBudgetOverridesTheTimeChoice) {
    struct Case {
        bool given;
        const char* solver;
        const char* reason;
    } cases[] = {{false, "direct", "the factor would hold "},
                 {true, "iterative", "more than direct_mb allows"}};
    const CsrMatrix a = laplace2d(12);
    for (const Case& c : cases) {
        const std::vector<double> b = ramp(a.nrows);
        std::vector<double> x(a.nrows, 0.0);
        SolverSettings s;
        s.rtol = 1e-10;
        s.direct_entries = factor_entries(a) - 1;
        s.direct_entries_given = c.given;
        qor_mech::SolverChoice choice;
        const SolveStats st = qor_mech::solve_spd_sys(a, b, x, s, 1, nullptr, &choice);
        EXPECT_TRUE(st.converged);
        EXPECT_EQ(choice.solver, c.solver) << choice.reason;
        EXPECT_NE(choice.reason.find(c.reason), std::string::npos) << choice.reason;
        EXPECT_LT(rel_residual(a, b, x), 1e-8);
    }
}

// Diagonally dominant matrix of the pattern of hexahedral cells on a grid of
// nx x ny x nz nodes, one row a node; the nodes of the plane x = fixed_x
// (when given) fixed: rows of their own.
CsrMatrix hex_grid_matrix(std::size_t nx, std::size_t ny, std::size_t nz, long fixed_x = -1) {
    const std::size_t n = nx * ny * nz;
    CsrMatrix a = CsrMatrix::with_pattern(n, n, [&](std::size_t i, std::vector<std::size_t>& out) {
        const long x = long(i % nx), y = long(i / nx % ny), z = long(i / (nx * ny));
        if (x == fixed_x) {
            out.push_back(i);
            return;
        }
        for (long dz = -1; dz <= 1; ++dz)
            for (long dy = -1; dy <= 1; ++dy)
                for (long dx = -1; dx <= 1; ++dx) {
                    const long X = x + dx, Y = y + dy, Z = z + dz;
                    if (X < 0 || Y < 0 || Z < 0 || X >= long(nx) || Y >= long(ny) || Z >= long(nz)) continue;
                    if (X == fixed_x) continue;
                    out.push_back((std::size_t(Z) * ny + std::size_t(Y)) * nx + std::size_t(X));
                }
    });
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t e = a.row_ptr[i]; e < a.row_ptr[i + 1]; ++e) a.values[e] = a.col_idx[e] == i ? 26.5 : -1.0;
    return a;
}

// On a structured grid mesh the choice counts the factor from the grid's
// sizes: with one unknown a node every grid goes to the multigrid without
// any ordering; with 3 a node a plate is ordered once and factorised, as the
// ordering's exact figures decide. Fixed nodes on the outside keep the
// count, a fixed plane inside (which splits the grid) leaves the guess to
// the graph.
TEST(SolverChoice, AGridMeshIsCountedWithoutTheGraph) {
    struct Case {
        unsigned cx, cy, cz;
        long fixed_x;
        std::size_t block;
        const char* solver;
        std::size_t analyses;
        bool counted;
    } cases[] = {{30, 30, 30, -1, 1, "iterative", 0, true},
                 {30, 30, 30, 0, 1, "iterative", 0, true},
                 {30, 30, 30, 15, 1, "iterative", 0, false},
                 {60, 60, 1, -1, 1, "iterative", 0, true},
                 {60, 60, 1, -1, 3, "direct", 1, true}};
    for (const Case& c : cases) {
        const qor_mesh::Mesh mesh = qor_mesh::cuboid(1.0, 1.0, 0.1, c.cx, c.cy, c.cz, qor_mesh::CellType::Hex8);
        const CsrMatrix scalar = hex_grid_matrix(c.cx + 1, c.cy + 1, c.cz + 1, c.fixed_x);
        const CsrMatrix a = c.block == 3 ? with_blocks_of_3(scalar) : scalar;
        const std::vector<double> b = ramp(a.nrows);
        std::vector<double> x(a.nrows, 0.0);
        SolverSettings s;
        s.rtol = 1e-8;
        qor_mech::SolverChoice choice;
        const std::size_t before = qor_linalg::sparse_chol::analyses_made();
        const SolveStats st = qor_mech::solve_spd_sys(a, b, x, s, c.block, nullptr, &choice, &mesh);
        EXPECT_EQ(qor_linalg::sparse_chol::analyses_made() - before, c.analyses) << c.solver;
        EXPECT_TRUE(st.converged);
        EXPECT_LT(rel_residual(a, b, x), 1e-7);
        EXPECT_EQ(choice.solver, c.solver) << choice.reason;
        if (c.analyses == 1) {
            const auto exact = qor_linalg::sparse_chol::Symbolic::with_order(
                a, qor_linalg::sparse_chol::nested_dissection(a, 1));
            const bool iterative = qor_mech::iterative_pays(exact.flops, a.nnz(), false, c.block, true);
            EXPECT_EQ(choice.solver, iterative ? "iterative" : "direct") << c.fixed_x;
        }
        const auto grid = qor_linalg::sparse_chol::grid_factor_guess(c.cx + 1, c.cy + 1, c.cz + 1, c.block);
        const std::string grid_text = "the factor would hold about " + qor::fmt_exp(grid.entries, 2) +
                                      " entries (" + qor::fmt_exp(grid.flops, 2) + " flops)";
        EXPECT_EQ(choice.reason.rfind(grid_text, 0) == 0, c.counted && c.analyses == 0) << choice.reason;
    }
}

bool same(const SolveStats& a, const SolveStats& b) {
    return a.iterations == b.iterations && a.residual == b.residual && a.converged == b.converged;
}

// 225 x 225 = 50625 rows: large enough for the multigrid attempt.
class Multigrid : public ::testing::Test {
protected:
    static void SetUpTestSuite() { a_ = new CsrMatrix(laplace2d(225, 1e-3)); }
    static void TearDownTestSuite() { delete a_; }
    static CsrMatrix* a_;
};
CsrMatrix* Multigrid::a_ = nullptr;

TEST_F(Multigrid, ConvergedAttemptIsTheAnswer) {
    const CsrMatrix& a = *a_;
    const std::vector<double> b = ramp(a.nrows);
    for (std::size_t block : {1u, 2u}) {
        SolverSettings s = with(SolveMethod::Iterative);
        s.rtol = 1e-6;
        s.amg_bytes = 80 * a.nnz();
        std::vector<double> x(a.nrows, 0.0), y(a.nrows, 0.0);
        const SolveStats st = qor_mech::solve_spd_sys(a, b, x, s, block);
        SolverSettings amg = s;
        amg.precond = block < 2 ? PrecondKind::amg_smoothed() : PrecondKind::amg_system(block);
        const SolveStats ref = qor_mech::solve_spd(a, b, y, amg);
        EXPECT_TRUE(st.converged);
        EXPECT_TRUE(same(st, ref)) << block;
        EXPECT_EQ(x, y);
    }
}

TEST_F(Multigrid, FailedAttemptIsFollowedByARunFromTheCallersStart) {
    const CsrMatrix& a = *a_;
    const std::vector<double> b = ramp(a.nrows);
    SolverSettings s = with(SolveMethod::Iterative);
    s.max_iter = 2;
    s.amg_bytes = 80 * a.nnz();
    std::vector<double> x(a.nrows, 0.25), y(a.nrows, 0.25);
    const SolveStats st = qor_mech::solve_spd_sys(a, b, x, s, 1);
    s.amg_bytes = 0;
    const SolveStats ref = qor_mech::solve_spd(a, b, y, s);
    EXPECT_FALSE(st.converged);
    EXPECT_TRUE(same(st, ref));
    EXPECT_EQ(x, y);
}

}  // namespace

namespace {

struct ScarceMemory : ::testing::Test {
    void SetUp() override { qor_linalg::set_available_memory_for_tests(std::uint64_t{200000}); }
    void TearDown() override { qor_linalg::set_available_memory_for_tests(std::nullopt); }
};

}  // namespace

// The factor of a 60 x 60 grid needs about a megabyte: more than the 0.2 MB left.
TEST_F(ScarceMemory, DirectRefusesNamingBothFigures) {
    const CsrMatrix a = laplace2d(60);
    SolverSettings s;
    s.method = SolveMethod::Direct;
    try {
        (void)SpdSolver::setup(a, s);
        FAIL() << "no exception";
    } catch (const qor::OutOfMemory& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("the direct factorisation needs about "), std::string::npos) << text;
        EXPECT_NE(text.find(" MB but only 1 MB of memory are available (use the iterative method"),
                  std::string::npos)
            << text;
    }
}

TEST_F(ScarceMemory, AutoSolvesIterativelyAndSaysSo) {
    const CsrMatrix a = laplace2d(60);
    const std::vector<double> b = ramp(a.nrows);
    std::vector<double> x(a.nrows, 0.0);
    const SolveStats st = qor_mech::solve_spd(a, b, x, SolverSettings{});
    EXPECT_GT(st.iterations, 0u);
    EXPECT_TRUE(st.converged);
    EXPECT_NE(st.note.find("but only 1 MB of memory are available: solved iteratively"), std::string::npos)
        << st.note;
    EXPECT_LT(rel_residual(a, b, x), 1e-10);
}

TEST(SpdSolver, AFactorThatFitsCarriesNoNote) {
    qor_linalg::set_available_memory_for_tests(std::uint64_t{1} << 40);
    const CsrMatrix a = laplace2d(60);
    const std::vector<double> b = ramp(a.nrows);
    std::vector<double> x(a.nrows, 0.0);
    const SolveStats st = qor_mech::solve_spd(a, b, x, SolverSettings{});
    qor_linalg::set_available_memory_for_tests(std::nullopt);
    EXPECT_EQ(st.iterations, 0u);
    EXPECT_EQ(st.note, "");
}

namespace {

// A clamped hex8 block's stiffness (3 unknowns per node) and its node coordinates.
struct ElasticBlock {
    qor_mesh::Mesh mesh = qor_mesh::cuboid(4.0, 1.0, 1.0, 16, 4, 4, qor_mesh::CellType::Hex8);
    CsrMatrix k;
    qor_mech::NodeCoords coords = qor_mech::node_coords(mesh);
    ElasticBlock() {
        qor_mech::ElasticityProblem p(mesh, qor_mech::Material{210e3, 0.3, 1.0, qor_mech::Model::Solid3D});
        for (std::size_t i = 0; i < mesh.nodes.size(); ++i)
            if (mesh.nodes[i][0] == 0.0)
                for (unsigned c = 0; c < 3; ++c) p.fixed[i * 3 + c] = 0.0;
        k = qor_mech::dynamics::stiffness(p);
    }
};

struct MultigridCase {
    const char* name;
    SolveMethod method;
    PrecondKind precond;
    std::size_t block;
    std::uint64_t amg_bytes;
    bool elastic;
};

class ElasticMultigridSettings : public ::testing::TestWithParam<MultigridCase> {};

TEST_P(ElasticMultigridSettings, OnlyWhereTheMultigridIsAllowed) {
    static const ElasticBlock b;
    const MultigridCase& c = GetParam();
    SolverSettings s = with(c.method, c.precond);
    s.amg_bytes = c.amg_bytes;
    const SolverSettings out = qor_mech::with_elastic_multigrid(b.k, s, c.block, b.coords);
    if (c.elastic) {
        EXPECT_EQ(out.precond, PrecondKind::amg_elastic(c.block, b.coords));
    } else {
        EXPECT_EQ(out.precond, c.precond);
    }
    EXPECT_EQ(out.method, c.method);
}

INSTANTIATE_TEST_SUITE_P(
    SpdSolver, ElasticMultigridSettings,
    ::testing::Values(MultigridCase{"iterative", SolveMethod::Iterative, PrecondKind::ssor(1.2), 3, UINT64_MAX, true},
                      MultigridCase{"auto", SolveMethod::Auto, PrecondKind::ssor(1.2), 3, UINT64_MAX, true},
                      MultigridCase{"direct", SolveMethod::Direct, PrecondKind::ssor(1.2), 3, UINT64_MAX, false},
                      MultigridCase{"chosen_kind", SolveMethod::Iterative, PrecondKind::jacobi(), 3, UINT64_MAX, false},
                      MultigridCase{"scalar", SolveMethod::Iterative, PrecondKind::ssor(1.2), 1, UINT64_MAX, false},
                      MultigridCase{"no_memory", SolveMethod::Iterative, PrecondKind::ssor(1.2), 3, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST(SpdSolver, IterativeFormKeepsItsElasticMultigrid) {
    // Repeated solves (shift-invert, time steps) on the multigrid: few
    // iterations each, the direct answer, far fewer iterations than SSOR.
    const ElasticBlock b;
    std::vector<double> rhs(b.k.nrows);
    for (std::size_t i = 0; i < rhs.size(); ++i) rhs[i] = std::sin(0.37 * double(i)) + (i % 3 == 2 ? -1.0 : 0.0);
    SolverSettings s = with(SolveMethod::Iterative);
    s.rtol = 1e-10;
    const SpdSolver amg = SpdSolver::iterative(b.k, qor_mech::with_elastic_multigrid(b.k, s, 3, b.coords));
    const SpdSolver ssor = SpdSolver::iterative(b.k, s);
    std::vector<double> want(b.k.nrows, 0.0);
    std::get<SpdSolver>(SpdSolver::setup(b.k, with(SolveMethod::Direct))).solve(rhs, want);
    double scale = 0.0;
    for (double v : want) scale = std::max(scale, std::abs(v));
    for (int round = 0; round < 2; ++round) {
        std::vector<double> x(b.k.nrows, 0.0), y(b.k.nrows, 0.0);
        const SolveStats st = amg.solve(rhs, x);
        const SolveStats plain = ssor.solve(rhs, y);
        ASSERT_TRUE(st.converged);
        EXPECT_LE(st.iterations, 40u);
        EXPECT_GT(plain.iterations, 2 * st.iterations);
        for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], want[i], 1e-7 * scale) << i;
    }
}
