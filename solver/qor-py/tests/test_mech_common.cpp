/*
 * Checks how solver arguments, boundary targets and stress rows are converted and refused, down to
 * the exact text of the errors. Refusals go through message_of, which turns a thrown ValueErr into
 * a string, so a wrong message and a missing error both show up as a string mismatch. The tests
 * share no state: they build their own settings or mesh and can run in any order.
 */
#include "embedded_python.hpp"

#include "mech_common.hpp"

#include <qor_mesh/structured.hpp>

#include <cmath>
#include <limits>

using namespace _core;
using namespace _core::mech;

namespace {

// Other exception types are not caught here and fail the test by themselves. A call that succeeds
// gives "(no error)", which matches no expected message.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ValueErr& e) {
        return e.message();
    }
    return "(no error)";
}

// The last two arguments are megabytes of 10^6 bytes. The first of them is stored as entries of 8
// bytes, so 1.0 gives 1000000 / 8 = 125000, while 1e-7 is 0.0125 entries and is cut to 0. At 1e300
// the count does not fit in 64 bits, where a bare cast would be undefined, so it stops at the
// largest uint64.
TEST(SolverArgs, MegabytesBecomeEntriesAndBytesTruncatedAndSaturated) {
    qor_mech::SolverSettings s;
    store_solver({std::nullopt, std::nullopt, std::nullopt, 1.0, 2.5}, s);
    EXPECT_EQ(s.direct_entries, 125000u);
    EXPECT_EQ(s.amg_bytes, 2500000u);
    store_solver({std::nullopt, std::nullopt, std::nullopt, 1e-7, 1e300}, s);
    EXPECT_EQ(s.direct_entries, 0u);
    EXPECT_EQ(s.amg_bytes, std::numeric_limits<std::uint64_t>::max());
    store_solver({std::nullopt, std::nullopt, std::nullopt, 1e300, 0.0}, s);
    EXPECT_EQ(s.direct_entries, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(s.amg_bytes, 0u);
}

// The fourth value is the bad one. The three before it are valid, so storing them one by one while
// checking would leave s half changed: the checks have to pass before the first store.
TEST(SolverArgs, ARejectedValueStoresNoneOfTheOthers) {
    qor_mech::SolverSettings s;
    const qor_mech::SolverSettings initial = s;
    const SolverArgs args{"iterative", 1e-3, 7, -1.0, 4.0};
    EXPECT_EQ(message_of([&] { store_solver(args, s); }), "direct_mb must be a positive number of megabytes");
    EXPECT_EQ(s.amg_bytes, initial.amg_bytes);
    EXPECT_EQ(s.method, initial.method);
    EXPECT_EQ(s.rtol, initial.rtol);
    EXPECT_EQ(s.max_iter, initial.max_iter);
    EXPECT_EQ(s.direct_entries_given, initial.direct_entries_given);
}

TEST(SolverArgs, ToleranceAndIterationLimitThatCanNeverBeMetAreRefused) {
    struct Case {
        SolverArgs args;
        const char* message;
    };
    // NaN compares false with everything, so a check written as "rtol <= 0 or rtol >= 1" would let
    // it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {{std::nullopt, -1.0, std::nullopt, std::nullopt, std::nullopt},
         "rtol must be a relative tolerance between 0 and 1, such as 1e-10, not -1"},
        {{std::nullopt, 0.0, std::nullopt, std::nullopt, std::nullopt},
         "rtol must be a relative tolerance between 0 and 1, such as 1e-10, not 0"},
        {{std::nullopt, nan, std::nullopt, std::nullopt, std::nullopt},
         "rtol must be a relative tolerance between 0 and 1, such as 1e-10, not NaN"},
        {{std::nullopt, 1.5, std::nullopt, std::nullopt, std::nullopt},
         "rtol must be a relative tolerance between 0 and 1, such as 1e-10, not 1.5"},
        {{std::nullopt, 1e-6, 0, std::nullopt, std::nullopt}, "max_iter must be at least 1 iteration"},
    };
    for (const Case& c : cases) {
        qor_mech::SolverSettings s;
        EXPECT_EQ(message_of([&] { store_solver(c.args, s); }), c.message);
    }
    qor_mech::SolverSettings s;
    store_solver({std::nullopt, 1e-6, 1, std::nullopt, std::nullopt}, s);
    EXPECT_EQ(s.rtol, 1e-6);
    EXPECT_EQ(s.max_iter, 1u);
}

TEST(SolverArgs, MethodNamesAreExact) {
    EXPECT_EQ(method("auto"), qor_mech::SolveMethod::Auto);
    EXPECT_EQ(method("direct"), qor_mech::SolveMethod::Direct);
    EXPECT_EQ(method("iterative"), qor_mech::SolveMethod::Iterative);
    EXPECT_EQ(message_of([] { method("AUTO"); }), "unknown solver method 'AUTO' (auto, direct, iterative)");
    EXPECT_EQ(message_of([] { method(""); }), "unknown solver method '' (auto, direct, iterative)");
}

TEST(Targets, SetsAndNodeLists) {
    qor_mesh::Mesh m = qor_mesh::rectangle(1, 1, 2, 1, qor_mesh::CellType::Quad4);
    m.node_sets["left"] = {5};  // a node set shadows the facet set of the same name
    EXPECT_EQ(target_nodes(m, Target::set("left")), (std::vector<std::uint64_t>{5}));
    // The list comes back as given, with its order and the repeated 2, so code that uses the
    // result must cope with duplicates.
    EXPECT_EQ(target_nodes(m, Target::nodes({2, 2, 0})), (std::vector<std::uint64_t>{2, 2, 0}));
    EXPECT_EQ(message_of([&] { target_nodes(m, Target::set("gone")); }), "no node or facet set named 'gone'");
    EXPECT_EQ(message_of([&] { require_set(m, "x\ty"); }),
              "no set named 'x\ty' (sets: [\"bottom\", \"left\", \"right\", \"top\"])");
    // Indices start at 0, so 6 nodes allow 0 to 5. The first bad entry, 6, is named and not the 7
    // after it.
    EXPECT_EQ(message_of([] { require_nodes({1, 6, 7}, 6); }), "node 6 out of range (n_nodes = 6)");
    EXPECT_EQ(message_of([] { require_monitor({0, 12}, 12); }), "monitored dof 12 out of range (12 dofs)");
}

// The three normal stresses come first, then the three shears. Equal normal stresses have no
// deviatoric part, hence exactly 0.
TEST(VonMises, RowsOfSixStresses) {
    EXPECT_EQ(von_mises({1, 0, 0, 0, 0, 0}), 1.0);
    EXPECT_DOUBLE_EQ(von_mises({0, 0, 0, 1, 0, 0}), std::sqrt(3.0));
    EXPECT_EQ(von_mises({2, 2, 2, 0, 0, 0}), 0.0);
}

TEST(VonMises, StressesPastTheSquaresRangeScaleExactly) {
    // the squares overflow past about 1e154: the answer is the small one scaled back
    const std::array<double, 6> s{1.5, -0.25, 3.0, 0.75, -2.0, 0.125};
    std::array<double, 6> big{};
    // Multiplying by 2^900 changes just the exponent, so the results can be compared bit for bit.
    // The square of 3.0 * 2^900 would be above 2^1800, far past the limit of 2^1024.
    for (std::size_t i = 0; i < s.size(); ++i) big[i] = std::ldexp(s[i], 900);
    EXPECT_EQ(von_mises(big), std::ldexp(von_mises(s), 900));
    // Stresses a and -a give sqrt(3) * a. With 1.7e308 that is about 2.9e308, above the largest
    // double, so infinity is the right answer there.
    EXPECT_EQ(von_mises({1e300, -1e300, 0, 0, 0, 0}), std::sqrt(3.0) * 1e300);
    EXPECT_TRUE(std::isinf(von_mises({1.7e308, -1.7e308, 0, 0, 0, 0})));  // beyond the doubles
}

TEST(FloatText, PositionalShortest) {
    EXPECT_EQ(float_text(2e11), "200000000000");
    EXPECT_EQ(float_text(0.3), "0.3");
    EXPECT_EQ(float_text(1e-7), "0.0000001");
}

}  // namespace
