#include "qor_fv/parallel.hpp"
#include "qor_linalg/par.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The sum of term(i) the way chunk_sum defines it with chunks of `chunk`, on one thread.
double reference_sum(std::size_t n, std::size_t chunk, double (*term)(std::size_t)) {
    if (n <= chunk) {
        double s = -0.0;
        for (std::size_t i = 0; i < n; ++i) s += term(i);
        return s;
    }
    double total = -0.0;
    for (std::size_t first = 0; first < n; first += chunk) {
        double s = 0.0;
        for (std::size_t i = first; i < std::min(n, first + chunk); ++i) s += term(i);
        total += s;
    }
    return total;
}

double wobble(std::size_t i) { return std::sin(0.1 * static_cast<double>(i)) * 1e3 + 1e-7 * static_cast<double>(i); }

}  // namespace

class TeamSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TeamSizes, EveryIndexRunsOnceAndSumsAddChunkByChunk) {
    const std::size_t n = GetParam();
    // Many loops in a row: a loop must not start before the last one's parts have ended,
    // nor lose a part to a worker that comes late.
    for (int round = 0; round < 200; ++round) {
        std::vector<std::atomic<int>> seen(n);
        qor_fv::for_range(n, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) seen[i].fetch_add(1, std::memory_order_relaxed);
        });
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << "index " << i << " round " << round;
    }
    const double s = qor_fv::chunk_sum(n, [](std::size_t i) { return wobble(i); });
    EXPECT_EQ(s, reference_sum(n, qor_fv::chunk_for(n), wobble));
}

// A loop fused with two sums gives each sum the bits of chunk_sum, and runs every chunk once
// with its own bounds.
TEST_P(TeamSizes, FusedSumsAddLikeChunkSum) {
    const std::size_t n = GetParam();
    const std::size_t chunk = qor_fv::chunk_for(n);
    std::vector<double> y(n, 0.0);
    const auto sums = qor_fv::chunk_sums<2>(n, chunk, [&](std::size_t first, std::size_t last, std::array<double, 2>& s) {
        EXPECT_EQ(first % chunk, 0u);
        EXPECT_EQ(last, std::min(n, first + chunk));
        for (std::size_t i = first; i < last; ++i) {
            y[i] += 1.0;
            s[0] += wobble(i);
            s[1] += wobble(i) * wobble(i);
        }
    });
    EXPECT_EQ(std::signbit(sums[0]), std::signbit(reference_sum(n, chunk, wobble)));
    EXPECT_EQ(sums[0], reference_sum(n, chunk, wobble));
    EXPECT_EQ(sums[1], qor_fv::chunk_sum(n, [](std::size_t i) { return wobble(i) * wobble(i); }));
    EXPECT_EQ(y, std::vector<double>(n, 1.0));
}

INSTANTIATE_TEST_SUITE_P(Lengths, TeamSizes, ::testing::Values(0, 1, 1023, 1024, 1025, 4096, 5828, 16384, 50001));

// Chunks grow with the loop's length: the smallest up to 32767 entries, so that a loop has
// many chunks to balance over the workers, the largest from 65536 on.
TEST(Team, ChunkLengthsFollowTheLoopLength) {
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 512},       {1, 512},       {16384, 512},
                                                         {32767, 512},   {32768, 1024},  {65535, 1024},
                                                         {65536, 2048},  {1 << 20, 2048}};
    for (auto [n, chunk] : cases) EXPECT_EQ(qor_fv::chunk_for(n), chunk) << n;
}

TEST(Team, ChunksHaveFixedBoundsAndNestedLoopsRunOnTheirCaller) {
    const std::size_t n = 10 * 777 + 5;
    std::vector<std::size_t> first_of(n), inner(n, 0);
    qor_fv::for_each_chunk(n, 777, [&](std::size_t first, std::size_t last) {
        EXPECT_EQ(first % 777, 0u);
        EXPECT_EQ(last, std::min(n, first + 777));
        for (std::size_t i = first; i < last; ++i) first_of[i] = first;
        qor_fv::for_range(last - first, [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i) inner[first + i] += 1;
        });
    });
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(first_of[i], i / 777 * 777);
        EXPECT_EQ(inner[i], 1u);
    }
}

TEST(Team, AnExceptionOfAPartReachesTheCallerAndTheTeamGoesOn) {
    const std::size_t n = 20000;
    EXPECT_THROW(qor_fv::for_range(n,
                                   [&](std::size_t first, std::size_t last) {
                                       if (first <= 15000 && 15000 < last) throw std::runtime_error("part failed");
                                   }),
                 std::runtime_error);
    std::vector<int> seen(n, 0);
    qor_fv::for_range(n, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) seen[i] += 1;
    });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], 1);
}

// A thread held up in one part does not hold up the parts dealt to it with that one: the
// other threads take them. (With one worker the parts run on the caller: nothing to check.)
TEST(Team, PartsOfAHeldUpThreadAreTakenByTheOthers) {
    if (qor_linalg::par::n_threads() < 2) GTEST_SKIP() << "one worker thread";
    const std::size_t parts = 4 * qor_linalg::par::n_threads();
    std::atomic<std::size_t> done{0};
    bool all_others_ran = false;
    qor_fv::run_team(parts, [&](std::size_t j) {
        if (j == 0) {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (done.load() + 1 < parts && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
            all_others_ran = done.load() + 1 == parts;
        }
        done.fetch_add(1);
    });
    EXPECT_TRUE(all_others_ran);
    EXPECT_EQ(done.load(), parts);
}

// A short loop runs on one thread per two chunks at most, one of fewer than four on its caller.
TEST(Team, ShortLoopsRunOnFewThreads) {
    const std::pair<std::size_t, std::size_t> cases[] = {{1, 1}, {3, 1}, {4, 2}, {7, 3}};
    for (auto [chunks, most] : cases) {
        const std::size_t n = chunks * qor_fv::kMinChunk;
        ASSERT_EQ(qor_fv::chunk_for(n), qor_fv::kMinChunk);
        for (int round = 0; round < 50; ++round) {
            std::mutex m;
            std::set<std::thread::id> ran_on;
            qor_fv::for_range(n, [&](std::size_t, std::size_t) {
                std::lock_guard<std::mutex> lock(m);
                ran_on.insert(std::this_thread::get_id());
            });
            EXPECT_LE(ran_on.size(), most) << chunks << " chunks";
            if (most == 1) {
                EXPECT_EQ(*ran_on.begin(), std::this_thread::get_id());
            }
        }
    }
}

// The flow loops and par::run_workers share the process's one team: loops of n_threads()
// parts that meet at a barrier run on n_threads() threads each, workers of the same team, which
// count among the threads start_thread keeps.
TEST(Team, FlowLoopsAndRunWorkersShareOneTeam) {
    const std::size_t threads = qor_linalg::par::n_threads();
    if (threads < 2) GTEST_SKIP() << "one worker thread";
    auto threads_of = [&](auto run) {
        std::mutex m;
        std::set<std::thread::id> ran_on;
        std::barrier all(static_cast<std::ptrdiff_t>(threads));
        run([&](std::size_t) {
            {
                std::lock_guard<std::mutex> lock(m);
                ran_on.insert(std::this_thread::get_id());
            }
            all.arrive_and_wait();
        });
        return ran_on;
    };
    const auto flow = threads_of([&](auto body) { qor_fv::run_team(threads, body); });
    const auto linalg = threads_of([&](auto body) { qor_linalg::par::run_workers(threads, body, "loop"); });
    EXPECT_EQ(flow.size(), threads);
    EXPECT_EQ(linalg.size(), threads);
    std::set<std::thread::id> both;
    for (const auto& id : flow)
        if (linalg.count(id) != 0 && id != std::this_thread::get_id()) both.insert(id);
    EXPECT_FALSE(both.empty()) << "no worker ran parts of both loops";
    EXPECT_GE(qor_linalg::par::alive_threads(), threads - 1);
}
