#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/par.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <new>
#include <set>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>

namespace par = qor_linalg::par;

namespace {

struct EnvCase {
    const char* value;  // nullptr: unset
    unsigned expected;  // 0: the processor count
};

class ThreadsFromEnv : public ::testing::TestWithParam<EnvCase> {};

TEST_P(ThreadsFromEnv, ParsesOrFallsBack) {
    const unsigned processors = 13;
    const EnvCase& c = GetParam();
    unsigned want = c.expected == 0 ? processors : c.expected;
    EXPECT_EQ(par::threads_from_env_value(c.value, processors), want) << (c.value ? c.value : "(unset)");
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadsFromEnv, ::testing::Values(
    EnvCase{"0", 1}, EnvCase{"4", 4}, EnvCase{"  8 ", 8}, EnvCase{"+8", 8}, EnvCase{"5000", 1024},
    EnvCase{"1024", 1024}, EnvCase{"\xC2\xA0" "3\t", 3}, EnvCase{"-2", 0}, EnvCase{"eight", 0},
    EnvCase{"", 0}, EnvCase{"8 threads", 0}, EnvCase{"1_000", 0},
    EnvCase{"1234567890123456789012345", 0}, EnvCase{"\xFF" "8", 0}, EnvCase{nullptr, 0}));

TEST(ThreadsFromEnv, UnknownProcessorCountGivesOne) {
    EXPECT_EQ(par::threads_from_env_value(nullptr, 0), 1u);
    EXPECT_EQ(par::threads_from_env_value("x", 0), 1u);
}

struct QuotaCase {
    unsigned affinity;
    std::optional<double> quota;
    unsigned expected;
};

class ProcessorsWithin : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(ProcessorsWithin, TheQuotaRoundedUpCapsTheMask) {
    const QuotaCase& c = GetParam();
    EXPECT_EQ(par::processors_within(c.affinity, c.quota), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcessorsWithin, ::testing::Values(
    QuotaCase{15, std::nullopt, 15}, QuotaCase{15, 3.0, 3}, QuotaCase{15, 2.5, 3}, QuotaCase{15, 0.2, 1},
    QuotaCase{3, 8.0, 3}, QuotaCase{0, 4.0, 4}, QuotaCase{0, std::nullopt, 0}, QuotaCase{15, 0.0, 15}));

struct CpuMaxCase {
    const char* text;
    std::optional<double> quota;
};

class CpuMax : public ::testing::TestWithParam<CpuMaxCase> {};

TEST_P(CpuMax, ParsesQuotaOverPeriod) {
    EXPECT_EQ(par::cpu_max_quota(GetParam().text), GetParam().quota) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, CpuMax, ::testing::Values(
    CpuMaxCase{"300000 100000\n", 3.0}, CpuMaxCase{"150000 100000", 1.5}, CpuMaxCase{"max 100000\n", std::nullopt},
    CpuMaxCase{"-1 100000", std::nullopt}, CpuMaxCase{"100 0", std::nullopt}, CpuMaxCase{"", std::nullopt},
    CpuMaxCase{"100000", std::nullopt}));

// A thread whose affinity mask holds one or two CPUs sees that many (or its
// cgroup's quota, when lower).
TEST(AvailableProcessors, FollowTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    for (std::size_t k : {std::size_t(1), std::size_t(2)}) {
        if (cpus.size() < k) continue;
        unsigned seen = 0;
        std::thread t([&] {
            cpu_set_t few;
            CPU_ZERO(&few);
            for (std::size_t i = 0; i < k; ++i) CPU_SET(cpus[i], &few);
            if (sched_setaffinity(0, sizeof few, &few) == 0) seen = par::available_processors();
        });
        t.join();
        EXPECT_GE(seen, 1u);
        EXPECT_LE(seen, unsigned(k));
        if (k == 1) { EXPECT_EQ(seen, 1u); }
    }
    EXPECT_LE(par::available_processors(), unsigned(cpus.size()));
}

TEST(NThreads, ComesFromTheEnvironmentOnceAndIsCached) {
    const char* env = std::getenv("QORVANE_THREADS");
    const std::string saved = env ? env : "";
    const unsigned first = par::n_threads();
    EXPECT_EQ(first, par::threads_from_env_value(env, par::available_processors()));
    ::setenv("QORVANE_THREADS", first == 3 ? "5" : "3", 1);
    EXPECT_EQ(par::n_threads(), first);
    if (env)
        ::setenv("QORVANE_THREADS", saved.c_str(), 1);
    else
        ::unsetenv("QORVANE_THREADS");
}

TEST(NThreads, ConcurrentFirstCallsAgree) {
    std::vector<unsigned> seen(8);
    std::vector<std::thread> ts;
    for (std::size_t j = 0; j < seen.size(); ++j) ts.emplace_back([&seen, j] { seen[j] = par::n_threads(); });
    for (auto& t : ts) t.join();
    for (unsigned v : seen) EXPECT_EQ(v, par::n_threads());
    EXPECT_GE(par::n_threads(), 1u);
}

TEST(Ranges, SplitCases) {
    using V = std::vector<par::Range>;
    EXPECT_EQ(par::ranges(10, 3), (V{{0, 3}, {3, 6}, {6, 10}}));
    EXPECT_EQ(par::ranges(2, 8), (V{{0, 1}, {1, 2}}));
    EXPECT_EQ(par::ranges(0, 4), V{});
    EXPECT_EQ(par::ranges(5, 0), (V{{0, 5}}));
}

TEST(Loops, ResultsIndependentOfPartCount) {
    std::vector<double> slots(1000);
    par::par_fill(slots, 8, [](std::size_t i) { return 2.0 * static_cast<double>(i); });
    for (std::size_t i = 0; i < slots.size(); ++i) ASSERT_EQ(slots[i], 2.0 * static_cast<double>(i));

    std::vector<double> out(777, -1.0);
    par::par_chunks_mut(std::span<double>(out), 5, [](std::size_t first, std::span<double> chunk) {
        for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<double>(first + k);
    });
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<double>(i));

    auto term = [](std::size_t i) { return 1.0 / (1.0 + static_cast<double>(i)); };
    double serial = par::par_sum(100000, 1, term);
    double split = par::par_sum(100000, 8, term);
    EXPECT_NEAR(serial, split, 1e-12);
    EXPECT_EQ(par::par_sum(100000, 8, term), split);  // deterministic for a part count
    EXPECT_TRUE(std::signbit(par::par_sum(0, 4, term)));  // empty sum is -0.0

    const double chunked = par::chunked_sum(100001, 1000, 1, term);
    for (unsigned w : {2u, 7u, 8u, 500u}) EXPECT_EQ(par::chunked_sum(100001, 1000, w, term), chunked);
    EXPECT_NEAR(chunked, serial + term(100000), 1e-12);
    EXPECT_TRUE(std::signbit(par::chunked_sum(0, 1000, 4, term)));
    EXPECT_EQ(par::chunked_sum(3, 0, 4, [](std::size_t i) { return double(i); }), 3.0);  // chunk 0 taken as 1
}

std::size_t live_threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A joined thread can linger in /proc for a moment after pthread_join returns
// (threads of an earlier test too, so the count may also drop below the
// start); a thread that outlives its loop never leaves.
std::size_t live_threads_settled(std::size_t expected) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::size_t n = live_threads();
    while (n > expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = live_threads();
    }
    return n;
}

namespace {
struct Counted {
    static inline std::atomic<int> made{0};
    Counted() { ++made; }
};
}  // namespace

// One team per process, kept between calls; a forked child (which has none of
// its parent's threads) makes its own and can run loops on it.
TEST(ProcessTeam, OnePerProcessAndANewOneInAForkedChild) {
    Counted& first = qor_linalg::par::process_team<Counted>();
    EXPECT_EQ(&first, &qor_linalg::par::process_team<Counted>());
    EXPECT_EQ(Counted::made.load(), 1);
    qor_linalg::par::par_sum(64, 4, [](std::size_t i) { return static_cast<double>(i); });  // start the pool's workers
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool fresh = &qor_linalg::par::process_team<Counted>() != &first && Counted::made.load() == 2;
        const double s = qor_linalg::par::par_sum(64, 4, [](std::size_t i) { return static_cast<double>(i); });
        _exit(fresh && s == 2016.0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(&first, &qor_linalg::par::process_team<Counted>());
}

TEST(Loops, LaterLoopsReuseTheWorkers) {
    // Kernel thread ids are not reused soon: a thread started per loop shows as a new id.
    std::mutex m;
    std::set<pid_t> ids;
    std::vector<double> slots(8);
    auto fill = [&] {
        par::par_fill(slots, 8, [&](std::size_t i) {
            std::lock_guard<std::mutex> g(m);
            ids.insert(static_cast<pid_t>(syscall(SYS_gettid)));
            return double(i);
        });
    };
    fill();
    const std::size_t after_first = live_threads();
    for (int i = 0; i < 200; ++i) fill();
    // every id is a live worker (the pool may be larger than eight after earlier loops)
    EXPECT_LE(ids.size(), live_threads());
    EXPECT_LE(live_threads_settled(after_first), after_first);
    try {
        par::par_fill(slots, 8, [](std::size_t i) -> double {
            if (i == 0) throw std::runtime_error("boom");
            return 1.0;
        });
    } catch (const qor::InternalError&) {
    }
    EXPECT_LE(live_threads_settled(after_first), after_first);
    for (std::size_t i = 1; i < slots.size(); ++i) EXPECT_EQ(slots[i], 1.0);  // every other part ran
}

TEST(Loops, TheCallerTakesPartsUnlessItPollsWhileWaiting) {
    const auto caller = static_cast<pid_t>(syscall(SYS_gettid));
    auto ran_on_caller = [&] {
        std::atomic<bool> seen{false};
        for (int r = 0; r < 20 && !seen; ++r)
            par::run_workers(3, [&](std::size_t) {
                if (static_cast<pid_t>(syscall(SYS_gettid)) == caller) seen = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }, "loop");
        return seen.load();
    };
    EXPECT_TRUE(ran_on_caller());
    qor::InterruptScope armed;
    EXPECT_TRUE(ran_on_caller());
    qor::InterruptibleWait polled;
    EXPECT_FALSE(ran_on_caller());
}

TEST(Loops, NestedAndConcurrentLoopsRunEveryPartOnce) {
    // A loop inside a part, and loops from several threads at once: the workers serve one
    // of them, the others start their own threads.
    auto nested_sum = [] {
        std::vector<double> outer(6);
        par::par_fill(outer, 6, [](std::size_t i) {
            return par::par_sum(1000, 4, [i](std::size_t j) { return double(i * 1000 + j); });
        });
        double s = 0;
        for (double v : outer) s += v;
        return s;
    };
    const double expected = 5999.0 * 6000.0 / 2.0;
    std::vector<double> seen(4);
    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < seen.size(); ++t)
        callers.emplace_back([&, t] {
            for (int r = 0; r < 20; ++r) seen[t] += nested_sum();
        });
    for (auto& c : callers) c.join();
    for (double s : seen) EXPECT_EQ(s, 20 * expected);
}

TEST(Loops, DealtPartsRunOnceAndASlowThreadTakesFewer) {
    // 40 parts on 4 threads: part 0 holds its thread for longer than the other 39 take
    // together, so that thread takes no share of them.
    std::vector<std::atomic<int>> runs(40);
    std::vector<std::size_t> slot_of(40);
    std::mutex m;
    std::vector<std::set<pid_t>> tids(4);
    par::run_dealt(40, 4, [&](std::size_t slot, std::size_t j) {
        ++runs[j];
        slot_of[j] = slot;
        {
            std::lock_guard<std::mutex> g(m);
            tids.at(slot).insert(static_cast<pid_t>(syscall(SYS_gettid)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(j == 0 ? 200 : 1));
    }, "loop");
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
    for (const auto& t : tids) EXPECT_LE(t.size(), 1u);  // a slot is one thread
    std::size_t with_first = 0;
    for (std::size_t j = 0; j < 40; ++j) with_first += slot_of[j] == slot_of[0] ? 1 : 0;
    EXPECT_LT(with_first, 10u);  // an even split would give it 10

    // One thread: the parts in order on the calling thread, slot 0.
    std::vector<std::size_t> order;
    const auto caller = static_cast<pid_t>(syscall(SYS_gettid));
    par::run_dealt(5, 1, [&](std::size_t slot, std::size_t j) {
        EXPECT_EQ(slot, 0u);
        EXPECT_EQ(static_cast<pid_t>(syscall(SYS_gettid)), caller);
        order.push_back(j);
    }, "loop");
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));

    try {
        par::run_dealt(12, 3, [](std::size_t, std::size_t j) {
            if (j == 5) throw std::runtime_error("boom");
        }, "dealt loop failed");
        FAIL() << "no exception";
    } catch (const qor::InternalError& e) {
        EXPECT_STREQ(e.what(), "dealt loop failed");
    }
}

TEST(Loops, WorkerFailureReachesCallerAfterAllWorkersEnd) {
    std::atomic<int> finished{0};
    std::vector<double> slots(64 * 8);
    try {
        par::par_fill(slots, 8, [&](std::size_t i) -> double {
            if (i == 3) throw std::runtime_error("boom");
            if (i % 64 == 63) ++finished;
            return 1.0;
        });
        FAIL() << "no exception";
    } catch (const qor::InternalError& e) {
        EXPECT_STREQ(e.what(), "a scoped thread panicked");
    }
    EXPECT_EQ(finished.load(), 7);  // every other part ran to its end

    auto rs = par::ranges(10, 2);
    try {
        par::par_map_ranges<int>(rs, [](par::Range r) -> int {
            if (r.first == 0) throw std::runtime_error("boom");
            return 1;
        });
        FAIL() << "no exception";
    } catch (const qor::InternalError& e) {
        EXPECT_STREQ(e.what(), "worker thread panicked");
    }
    // Chunk loops fail the same way.
    std::vector<double> out(1000);
    EXPECT_THROW(par::par_chunks_mut(std::span<double>(out), 4,
                                     [](std::size_t first, std::span<double>) {
                                         if (first > 0) throw std::runtime_error("boom");
                                     }),
                 qor::InternalError);
    // On the calling thread the callback's own error passes through.
    EXPECT_THROW(par::par_fill(slots, 1, [](std::size_t) -> double { throw std::runtime_error("own"); }),
                 std::runtime_error);
}

TEST(Loops, OutOfMemoryReachesTheCallerOnceAsItself) {
    ::testing::internal::CaptureStderr();
    std::vector<double> slots(64 * 8);
    EXPECT_THROW(par::par_fill(slots, 8, [](std::size_t i) -> double {
        if (i % 64 == 0) throw std::bad_alloc{};
        return 1.0;
    }), std::bad_alloc);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // no "worker N failed" lines
}

namespace {
std::atomic<bool> g_say_stop{false};
bool stop_hook() { return g_say_stop.load(); }
}  // namespace

// An armed caller in an InterruptibleWait polls while its workers run; told
// to stop, its workers (and theirs) see the request and the loop throws
// Interrupted once they have ended.
TEST(Loops, AnInterruptReachesTheWorkersAndTheCaller) {
    qor::set_interrupt_hook(stop_hook);
    g_say_stop = false;
    std::atomic<int> stopped{0};
    const auto started = std::chrono::steady_clock::now();
    {
        qor::InterruptScope armed;
        qor::InterruptibleWait polled;
        std::thread later([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            g_say_stop = true;
        });
        EXPECT_THROW(par::run_workers(3, [&](std::size_t) {
            par::run_workers(2, [&](std::size_t) {
                try {
                    for (;;) qor::poll_interrupt();
                } catch (const qor::Interrupted&) {
                    ++stopped;
                    throw;
                }
            }, "inner");
        }, "outer"), qor::Interrupted);
        later.join();
    }
    qor::set_interrupt_hook(nullptr);
    EXPECT_EQ(stopped.load(), 6);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_FALSE(qor::interrupt_requested());  // the request ended with its scope
}

// Without an InterruptibleWait the caller only joins: loops whose callers
// check for interrupts themselves run to their end.
TEST(Loops, WithoutAnInterruptibleWaitTheLoopIsNotCutShort) {
    qor::set_interrupt_hook(stop_hook);
    g_say_stop = true;
    {
        qor::InterruptScope armed;
        std::atomic<int> done{0};
        par::run_workers(2, [&](std::size_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            qor::poll_interrupt();  // on the caller as on a worker: the hook is not called
            ++done;
        }, "loop");
        EXPECT_EQ(done.load(), 2);
    }
    qor::set_interrupt_hook(nullptr);
    g_say_stop = false;
}

}  // namespace

namespace {

// Bytes of [p, p + n) in mappings whose VmFlags hold `flag` ("hg", "nh").
std::size_t bytes_flagged(const void* p, std::size_t n, const std::string& flag) {
    const auto b = reinterpret_cast<std::uintptr_t>(p), e = b + n;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    std::uintptr_t lo = 0, hi = 0;
    std::size_t total = 0;
    while (std::getline(smaps, line)) {
        if (line.rfind("VmFlags:", 0) == 0) {
            std::istringstream words(line.substr(8));
            std::string w;
            bool has = false;
            while (words >> w) has = has || w == flag;
            if (has && hi > b && lo < e) total += std::min(hi, e) - std::max(lo, b);
            continue;
        }
        unsigned long long a = 0, z = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &a, &z) == 2 && line.find(':') > line.find(' '))
            lo = std::uintptr_t(a), hi = std::uintptr_t(z);
    }
    return total;
}

}  // namespace

// Huge pages that map slower than the rate given are dropped for the rest of
// each part (small pages there), kept where they are fast enough; either way
// every page is mapped, reads zero, and the caller's storage is the same.
TEST(MapFresh, SlowHugePagesGiveWayToSmallOnes) {
    constexpr std::size_t kBytes = std::size_t{256} << 20;
    // Parts longer than two probes and a huge page (up to 25 workers) leave small pages to find.
    const std::size_t parts = std::min<std::size_t>(par::n_threads(), kBytes >> 21);
    if (kBytes / parts < 2 * par::kHugePageProbeBytes + (std::size_t{2} << 20)) GTEST_SKIP() << parts << " parts";
    for (const bool slow : {true, false}) {
        void* raw = mmap(nullptr, kBytes + (std::size_t{2} << 20), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(raw, MAP_FAILED);
        auto* p = reinterpret_cast<unsigned char*>(
            (reinterpret_cast<std::uintptr_t>(raw) + (std::size_t{2} << 20) - 1) & ~std::uintptr_t((2u << 20) - 1));
        const bool kept = par::map_fresh(p, kBytes, true, slow ? HUGE_VAL : 0.0);
        EXPECT_EQ(kept, !slow);
        const std::size_t small = bytes_flagged(p, kBytes, "nh");
        if (slow) {
            // Each part keeps its first probe's huge advice (and the huge page it ends in);
            // the rest has small pages.
            EXPECT_GE(small, kBytes - parts * (par::kHugePageProbeBytes + (std::size_t{2} << 20)));
        } else {
            EXPECT_EQ(small, 0u);
            EXPECT_EQ(bytes_flagged(p, kBytes, "hg"), kBytes);
        }
        std::vector<unsigned char> resident((kBytes + 4095) / 4096);
        ASSERT_EQ(mincore(p, kBytes, resident.data()), 0);
        std::size_t mapped = 0;
        for (unsigned char r : resident) mapped += r & 1;
        EXPECT_EQ(mapped, resident.size());
        std::size_t nonzero = 0;
        for (std::size_t i = 0; i < kBytes; i += 512) nonzero += p[i] != 0;
        EXPECT_EQ(nonzero, 0u);
        munmap(raw, kBytes + (std::size_t{2} << 20));
    }
    EXPECT_FALSE(par::map_fresh(nullptr, 0, true, 0.0));
}
