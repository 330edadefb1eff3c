#include "run_watch.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace _core::flow;

namespace {

// The first iteration at which the watch reports growth over a run of larger residuals (the
// continuity residual a tenth of the momentum one), or 0.
std::uint64_t grown_at(const std::vector<double>& momentum) {
    GrowthWatch watch;
    for (std::size_t i = 0; i < momentum.size(); ++i)
        if (watch.grown({i + 1, 0.1 * momentum[i], momentum[i], 0.0})) return i + 1;
    return 0;
}

std::vector<double> run(std::initializer_list<std::pair<double, std::size_t>> stretches) {
    std::vector<double> out;
    for (auto [value, count] : stretches) out.insert(out.end(), count, value);
    return out;
}

struct WatchCase {
    const char* name;
    std::vector<double> momentum;
    std::uint64_t grown;
};

class Watch : public ::testing::TestWithParam<WatchCase> {};

TEST_P(Watch, ReportsResidualsThatStayFarAboveTheirLowest) {
    EXPECT_EQ(grown_at(GetParam().momentum), GetParam().grown);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Watch,
    ::testing::Values(
        // Falls to 1e-3, then settles at 1e4 times that: reported after 50 iterations up there.
        WatchCase{"settles_above", run({{1.0, 5}, {1e-3, 5}, {10.0, 60}}), 60},
        // A start from rest that jumps 300 times above its first residual, then falls.
        WatchCase{"start_from_rest", run({{0.2, 1}, {60.0, 80}, {1e-3, 100}}), 0},
        // Up there 49 iterations, down, up again: each stretch too short.
        WatchCase{"short_stretches", run({{1e-4, 3}, {1.0, 49}, {1e-4, 1}, {1.0, 49}}), 0},
        // Zero residuals set no level: the first driven iteration does.
        WatchCase{"zero_first", run({{0.0, 10}, {1.0, 100}}), 0}),
    [](const auto& info) { return info.param.name; });

TEST(Diverged, NonFiniteOrFarBeyondTheFirstIteration) {
    const double scale = residual_scale({1, 20.0, 3.0, 0.0});
    EXPECT_EQ(scale, 20.0);
    EXPECT_EQ(residual_scale({1, 1e-3, 1e-2, 0.0}), 1.0);
    EXPECT_FALSE(diverged({9, 1e9, 1.0, 0.0}, scale));
    EXPECT_TRUE(diverged({9, 1.0, 2.1e9, 0.0}, scale));
    EXPECT_TRUE(diverged({9, std::nan(""), 1.0, 0.0}, scale));
    EXPECT_TRUE(diverged({9, 1.0, HUGE_VAL, 0.0}, scale));
}

}  // namespace
