#include "qor_linalg/par.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/format.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/memory.hpp"
#include "qor_linalg/team.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace qor_linalg::par {

unsigned threads_from_env_value(const char* value, unsigned processors) {
    unsigned fallback = processors == 0 ? 1u : processors;
    if (value == nullptr) return fallback;
    std::string_view text(value);
    if (!qor::is_utf8(text)) return fallback;
    auto parsed = qor::parse_u64(qor::trim_unicode(text));
    if (!parsed) return fallback;
    if (*parsed == 0) return 1;
    if (*parsed > 1024) return 1024;
    return static_cast<unsigned>(*parsed);
}

unsigned processors_within(unsigned affinity, std::optional<double> quota) {
    if (!quota || !(*quota > 0.0)) return affinity;
    const double limit = std::ceil(*quota);
    if (affinity != 0 && limit >= static_cast<double>(affinity)) return affinity;
    return limit >= 1024.0 ? 1024u : std::max(1u, static_cast<unsigned>(limit));
}

std::optional<double> cpu_max_quota(std::string_view text) {
    text = qor::trim_unicode(text);
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto quota = qor::parse_u64(text.substr(0, space));
    const auto period = qor::parse_u64(qor::trim_unicode(text.substr(space + 1)));
    if (!quota || !period || *period == 0) return std::nullopt;
    return static_cast<double>(*quota) / static_cast<double>(*period);
}

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t next = text.find(sep, at);
        out.push_back(text.substr(at, next == std::string_view::npos ? next : next - at));
        if (next == std::string_view::npos) return out;
        at = next + 1;
    }
}

bool has_token(std::string_view list, std::string_view token) {
    for (std::string_view t : split(list, ','))
        if (t == token) return true;
    return false;
}

// The smallest quota along `dir` and its parents up to the mount point.
template <class Read>
std::optional<double> smallest_quota(std::string dir, const std::string& mount, Read read) {
    std::optional<double> best;
    for (;;) {
        if (const auto q = read(dir); q && (!best || *q < *best)) best = q;
        if (dir.size() <= mount.size()) return best;
        const std::size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash < mount.size()) return best;
        dir.resize(std::max(slash, mount.size()));
    }
}

// The CPU quota of the process's cgroups (v2 and v1 "cpu"), in CPUs.
std::optional<double> cgroup_quota() {
    const std::string groups = read_text("/proc/self/cgroup");
    const std::string mounts = read_text("/proc/self/mountinfo");
    std::optional<double> best;
    for (std::string_view mline : split(mounts, '\n')) {
        // id parent dev root mountpoint options [optional...] - fstype source superoptions
        const std::size_t dash = mline.find(" - ");
        if (dash == std::string_view::npos) continue;
        const std::vector<std::string_view> head = split(mline.substr(0, dash), ' ');
        const std::vector<std::string_view> tail = split(mline.substr(dash + 3), ' ');
        if (head.size() < 5 || tail.size() < 3) continue;
        const bool v2 = tail[0] == "cgroup2";
        if (!v2 && !(tail[0] == "cgroup" && has_token(tail[2], "cpu"))) continue;
        const std::string_view root = head[3];
        const std::string mount(head[4]);
        for (std::string_view gline : split(groups, '\n')) {
            // id:controllers:path
            const std::vector<std::string_view> f = split(gline, ':');
            if (f.size() < 3) continue;
            if (v2 ? !(f[0] == "0" && f[1].empty()) : !has_token(f[1], "cpu")) continue;
            std::string_view path = gline.substr(f[0].size() + f[1].size() + 2);
            if (path.substr(0, root.size()) != root) continue;
            path.remove_prefix(root == "/" ? 0 : root.size());
            std::string dir = mount + std::string(path);
            while (dir.size() > mount.size() && dir.back() == '/') dir.pop_back();
            const auto q = smallest_quota(dir, mount, [&](const std::string& d) -> std::optional<double> {
                if (v2) return cpu_max_quota(read_text(d + "/cpu.max"));
                const std::string quota = read_text(d + "/cpu.cfs_quota_us");
                const std::string period = read_text(d + "/cpu.cfs_period_us");
                return cpu_max_quota(std::string(qor::trim_unicode(quota)) + " " +
                                     std::string(qor::trim_unicode(period)));
            });
            if (q && (!best || *q < *best)) best = q;
        }
    }
    return best;
}

}  // namespace

unsigned available_processors() {
    unsigned affinity = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        affinity = static_cast<unsigned>(CPU_COUNT(&set));
    else
        affinity = std::thread::hardware_concurrency();
    return processors_within(affinity, cgroup_quota());
}

unsigned n_threads() {
    static const unsigned count = threads_from_env_value(std::getenv("QORVANE_THREADS"), available_processors());
    return count;
}

void map_fresh(void* base, std::size_t bytes, bool huge_pages) {
    map_fresh(base, bytes, huge_pages, kSlowHugePageBytesPerSecond);
}

bool map_fresh(void* base, std::size_t bytes, bool huge_pages, double slow_bytes_per_s) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    auto* at = static_cast<unsigned char*>(base);
    const auto start = reinterpret_cast<std::uintptr_t>(at);
    const auto first = (start + kHuge - 1) & ~std::uintptr_t(kHuge - 1);
    const auto last = (start + bytes) & ~std::uintptr_t(kHuge - 1);
    const bool advised = huge_pages && last > first;
    if (advised) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    const auto rs = ranges(bytes, std::min<std::size_t>(n_threads(), bytes / kHuge));
    std::atomic<bool> kept{advised};
    // Each part times its huge pages a probe at a time: where the system must
    // compact or the host hand memory back for them, they come slower than
    // small pages, and the rest of the part takes small ones.
    auto touch = [&](std::size_t j) {
        std::size_t b = rs[j].first;
        const std::size_t e = rs[j].second;
        if (advised) {
            while (b < e) {
                const std::size_t probe = std::min(e - b, kHugePageProbeBytes);
                const std::size_t probe_end = b + probe;
                const auto t0 = std::chrono::steady_clock::now();
                for (; b < probe_end; b += 4096) at[b] = 0;
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                if (double(probe) >= s * slow_bytes_per_s) continue;
                const std::uintptr_t from = std::max<std::uintptr_t>(first, (start + b + kHuge - 1) & ~std::uintptr_t(kHuge - 1));
                const std::uintptr_t to = std::min<std::uintptr_t>(last, (start + e) & ~std::uintptr_t(kHuge - 1));
                if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_NOHUGEPAGE);
                kept.store(false, std::memory_order_relaxed);
                break;
            }
        }
        for (; b < e; b += 4096) at[b] = 0;
    };
    if (rs.size() <= 1)
        touch(0);
    else
        run_parts(rs.size(), touch, "a scoped thread panicked");
    return kept.load();
}

std::vector<Range> ranges(std::size_t len, std::size_t parts) {
    std::size_t p = parts < 1 ? 1 : parts;
    std::size_t cap = len < 1 ? 1 : len;
    if (p > cap) p = cap;
    std::vector<Range> out;
    out.reserve(p);
    for (std::size_t j = 0; j < p; ++j) {
        // j*len/p in 128-bit arithmetic: len*p may exceed 64 bits.
        auto start = static_cast<std::size_t>(static_cast<unsigned __int128>(j) * len / p);
        auto end = static_cast<std::size_t>(static_cast<unsigned __int128>(j + 1) * len / p);
        if (start < end) out.emplace_back(start, end);
    }
    return out;
}

namespace {

// Worker stacks of 2 MiB: glibc keeps about 40 MiB of finished thread stacks
// for reuse, so with 8 MiB stacks every loop on more than five workers would
// map and unmap fresh stacks; 2 MiB is ample for the numeric callbacks.
constexpr std::size_t kWorkerStack = kThreadStackBytes;
// Address space a new thread needs beyond its stack (and a new malloc arena)
// before it may start: its thread-local storage and first allocations.
constexpr std::size_t kThreadRoom = std::size_t{1} << 20;

thread_local bool t_storage = false;

// Threads of start_thread alive now, and the most at once.
std::atomic<std::size_t> g_alive{0};
std::atomic<std::size_t> g_peak{0};

struct Start {
    void* (*entry)(void*);
    void* arg;
};

void* thread_main(void* p) {
    const Start start = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    void* result = start.entry(start.arg);
    g_alive.fetch_sub(1);
    return result;
}

}  // namespace

std::size_t peak_threads() { return g_peak.load(); }

std::size_t alive_threads() { return g_alive.load(); }

void touch_thread_storage() noexcept {
    t_storage = true;
    // The C++ runtime's per-thread exception state, which the first throw would otherwise
    // allocate (with no memory left at peak: a fatal error of the C library).
    (void)std::uncaught_exceptions();
}

int start_thread(pthread_t* thread, void* (*entry)(void*), void* arg) {
    // A thread beyond the most alive so far finds no malloc arena to reuse.
    const bool new_arena = g_alive.load() >= g_peak.load();
    if (qor_linalg::address_space_left() < kWorkerStack + kThreadRoom + (new_arena ? kArenaBytes : 0)) return EAGAIN;
    auto* start = new (std::nothrow) Start{entry, arg};
    if (start == nullptr) return ENOMEM;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete start;
        return EINVAL;
    }
    pthread_attr_setstacksize(&attr, kWorkerStack);
    const std::size_t alive = g_alive.fetch_add(1) + 1;
    const int error = pthread_create(thread, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        g_alive.fetch_sub(1);
        delete start;
        return error;
    }
    std::size_t peak = g_peak.load();
    while (alive > peak && !g_peak.compare_exchange_weak(peak, alive)) {
    }
    return 0;
}

namespace {

// What a worker ended with: 0 done, or one of the failures below.
enum : char { kDone = 0, kFailed = 1, kOutOfMemory = 2, kInterrupted = 3 };

// Bodies start only once every worker exists (gate kOpen): a body that meets
// the others at a barrier would wait forever for a worker that could not be
// started. kShut: some worker could not be started and no body runs.
enum : int { kClosed = 0, kOpen = 1, kShut = 2 };

// The workers still running, for a caller that polls for interrupts while
// it waits, and the start gate.
struct Pending {
    std::mutex lock;
    std::condition_variable ended;
    std::size_t running = 0;
    std::atomic<int> gate{kClosed};
};

std::mutex& stderr_lock() {
    static std::mutex m;
    return m;
}

// Runs one part under the caller's stop request and records how it ended.
void run_part(const std::function<void(std::size_t)>& body, std::size_t index, char* outcome,
              std::atomic<bool>* stop) {
    qor::InheritedStop inherited(stop);
    try {
        body(index);
    } catch (const qor::Interrupted&) {
        *outcome = kInterrupted;
    } catch (const std::bad_alloc&) {
        *outcome = kOutOfMemory;
    } catch (const std::exception& e) {
        *outcome = kFailed;
        std::lock_guard<std::mutex> g(stderr_lock());
        std::fprintf(stderr, "worker %zu failed: %s\n", index, e.what());
    } catch (...) {
        *outcome = kFailed;
        std::lock_guard<std::mutex> g(stderr_lock());
        std::fprintf(stderr, "worker %zu failed\n", index);
    }
}

// The error for a thread that could not be started: a thread's stack is memory, so a lack
// of resources means the computation needs less memory.
// A thread that could not be started, before any part ran.
struct StartFailed {
    int error;
};

[[noreturn]] void throw_start_failed(int error) {
    if (error == EAGAIN || error == ENOMEM) throw std::bad_alloc{};
    throw qor::InternalError(std::string("cannot start a worker thread: ") + std::strerror(error));
}

// Waits on `ended` until done() holds, polling the interrupt hook every 50 ms when the
// caller is armed for interrupts; true when the hook said stop (the stop request is then
// set and the parts end soon).
template <class Done>
bool wait_for_parts(std::unique_lock<std::mutex>& g, std::condition_variable& ended, Done done) {
    if (!qor::polls_while_waiting()) {
        ended.wait(g, done);
        return false;
    }
    bool interrupted = false;
    while (!done()) {
        ended.wait_for(g, std::chrono::milliseconds(50));
        if (done() || interrupted) continue;
        g.unlock();
        try {
            qor::poll_interrupt();
        } catch (const qor::Interrupted&) {
            interrupted = true;
        }
        g.lock();
    }
    return interrupted;
}

struct WorkerArgs {
    const std::function<void(std::size_t)>* body;
    std::size_t index;
    char* outcome;
    std::atomic<bool>* stop;
    Pending* pending;
};

void* worker_main(void* p) {
    touch_thread_storage();
    auto* w = static_cast<WorkerArgs*>(p);
    w->pending->gate.wait(kClosed, std::memory_order_acquire);
    if (w->pending->gate.load(std::memory_order_acquire) == kOpen) run_part(*w->body, w->index, w->outcome, w->stop);
    std::lock_guard<std::mutex> g(w->pending->lock);
    if (--w->pending->running == 0) w->pending->ended.notify_one();
    return nullptr;
}

// One scoped thread per part, joined before the call returns; true when the waiting
// caller was told to stop.
bool run_scoped(std::size_t k, const std::function<void(std::size_t)>& body, std::vector<char>& outcome,
                std::atomic<bool>* stop) {
    std::vector<WorkerArgs> args(k);
    std::vector<pthread_t> workers;
    workers.reserve(k);
    Pending pending;
    int start_error = 0;
    for (std::size_t j = 0; j < k; ++j) {
        args[j] = {&body, j, &outcome[j], stop, &pending};
        {
            std::lock_guard<std::mutex> g(pending.lock);
            ++pending.running;
        }
        pthread_t t;
        start_error = start_thread(&t, worker_main, &args[j]);
        if (start_error != 0) {
            std::lock_guard<std::mutex> g(pending.lock);
            --pending.running;
            break;
        }
        workers.push_back(t);
    }
    pending.gate.store(start_error == 0 ? kOpen : kShut, std::memory_order_release);
    pending.gate.notify_all();
    bool interrupted = false;
    {
        std::unique_lock<std::mutex> g(pending.lock);
        interrupted = wait_for_parts(g, pending.ended, [&] { return pending.running == 0; });
    }
    for (pthread_t t : workers) pthread_join(t, nullptr);
    if (start_error != 0) throw StartFailed{start_error};
    return interrupted;
}

}  // namespace

namespace {

// run_workers; 0, or the error of a worker that could not be started (nothing run). The parts
// run on the process's team (team.hpp), one per thread so that parts meeting at a barrier all
// run: beside the caller, which runs its part as a worker (polling never calls the hook there;
// loops nested in parts start scoped threads), or, when the caller polls for interrupts while
// it waits, on workers alone (workers are never armed; they inherit its stop request). A loop
// the team refuses (busy: another thread's loop, or one nested in a part) starts scoped
// threads. Each part runs once, so results do not depend on which thread ran it.
int run_started(std::size_t k, const std::function<void(std::size_t)>& body, const char* message) {
    std::vector<char> outcome(k, kDone);
    std::atomic<bool>* stop = qor::stop_request();
    const bool polls = qor::polls_while_waiting();
    const std::function<void(std::size_t)> part = [&](std::size_t j) { run_part(body, j, &outcome[j], stop); };
    TeamRun team;
    if (polls) {
        team = team_run(k, part, Placement::kOnePerWorker);
    } else {
        const qor::PollAsWorker as_worker;
        team = team_run(k, part, Placement::kOnePerThread);
    }
    if (team.start_error != 0) return team.start_error;
    bool interrupted = team.interrupted;
    if (!team.ran) {
        try {
            interrupted = run_scoped(k, body, outcome, stop);
        } catch (const StartFailed& e) {
            return e.error;
        }
    }
    bool out_of_memory = false, failed = false, stopped = interrupted;
    for (char o : outcome) {
        stopped = stopped || o == kInterrupted;
        out_of_memory = out_of_memory || o == kOutOfMemory;
        failed = failed || o == kFailed;
    }
    if (stopped) throw qor::Interrupted{};
    if (out_of_memory) throw std::bad_alloc{};
    if (failed) throw qor::InternalError(message);
    return 0;
}

}  // namespace

void run_workers(std::size_t k, const std::function<void(std::size_t)>& body, const char* message) {
    if (const int error = run_started(k, body, message)) throw_start_failed(error);
}

void run_dealt(std::size_t parts, std::size_t threads, const std::function<void(std::size_t, std::size_t)>& body,
               const char* message) {
    const std::size_t k = std::min(threads, parts);
    if (k <= 1) {
        for (std::size_t j = 0; j < parts; ++j) body(0, j);
        return;
    }
    std::atomic<std::size_t> next{0};
    run_workers(k, [&](std::size_t slot) {
        for (std::size_t j = next.fetch_add(1, std::memory_order_relaxed); j < parts;
             j = next.fetch_add(1, std::memory_order_relaxed))
            body(slot, j);
    }, message);
}

void run_parts(std::size_t k, const std::function<void(std::size_t)>& body, const char* message) {
    if (run_started(k, body, message) == 0) return;
    for (std::size_t j = 0; j < k; ++j) {
        qor::poll_interrupt();
        body(j);
    }
}

namespace {
std::mutex g_trim_mutex;
int g_trim_scopes = 0;
constexpr int kSettledMmap = 32 << 20;
constexpr int kSettledTrim = 64 << 20;
}  // namespace

void trim_arenas() {
    const std::lock_guard<std::mutex> lock(g_trim_mutex);
    malloc_trim(0);
}

TrimmedArenas::TrimmedArenas(bool active, std::size_t kept_top) : active_(active) {
    if (!active_) return;
    const std::lock_guard<std::mutex> lock(g_trim_mutex);
    if (g_trim_scopes++ == 0) {
        mallopt(M_MMAP_THRESHOLD, kSettledMmap);
        mallopt(M_TRIM_THRESHOLD, int(std::min<std::size_t>(kept_top, kSettledTrim)));
    }
}

TrimmedArenas::~TrimmedArenas() {
    if (!active_) return;
    const std::lock_guard<std::mutex> lock(g_trim_mutex);
    if (--g_trim_scopes == 0) {
        malloc_trim(0);
        mallopt(M_TRIM_THRESHOLD, kSettledTrim);
    }
}

}  // namespace qor_linalg::par
