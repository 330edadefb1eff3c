// qor_linalg::par: the worker count and the parallel loops every solver uses.
//
// Workers persist: the first loop that splits starts them and later loops reuse
// them (the process's one team, team.hpp, which the flow loops use too); the
// calling thread takes parts beside them and polls there as they do
// (a caller that polls for interrupts while it waits only waits), so a k-part
// loop wakes k - 1 workers and no core idles while a woken worker is still
// being scheduled. Every part has run when a loop returns. A loop started while they serve another loop (from another thread,
// or nested in a callback) runs on scoped threads of its own, joined before it
// returns. Parts are contiguous index ranges from `ranges`. A loop with one
// part (or none) runs on the calling thread. Callbacks run concurrently: they
// may read shared data and write only what they are handed (their chunk, their
// slot, their returned value). Workers run on 2 MiB stacks: callbacks keep
// large arrays on the heap.
//
// A callback that throws: the loop still waits for every other worker, writes
// the worker's message to stderr, and then throws InternalError on the calling
// thread: "worker thread panicked" (par_map_ranges, par_sum) or "a scoped
// thread panicked" (par_chunks_mut, par_fill). Two failures are carried to the
// caller once, as they are and without a message: qor::Interrupted (a worker
// saw the computation's stop request, see qor_linalg/interrupt.hpp) and then
// std::bad_alloc. Callers that need the worker's own error (the cell loops)
// catch it inside their callback. Workers inherit the caller's stop request;
// an armed caller inside an InterruptibleWait polls for interrupts while it
// waits and, told to stop, throws Interrupted once the workers have ended.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace qor_linalg::par {

using Range = std::pair<std::size_t, std::size_t>;

// Bytes from which fresh_array maps its storage ahead (two huge pages).
inline constexpr std::size_t kFreshArrayBytes = std::size_t{4} << 20;

// Worker count: QORVANE_THREADS (trimmed, optional '+', 0 -> 1, capped at 1024)
// or available_processors(); computed once per process and cached.
unsigned n_threads();

// The worker count for a QORVANE_THREADS value (nullptr: unset) on a machine
// with `processors` usable processors; an invalid value gives the processor
// count (1 when that is 0). n_threads() is this, cached, for the real
// environment; exposed so that tests can try values.
unsigned threads_from_env_value(const char* value, unsigned processors);

// The processors this process may use: the CPUs of the calling thread's
// affinity mask (sched_getaffinity: taskset, a cpuset), at most a cgroup's
// CPU quota rounded up (cgroup v2 cpu.max or v1 cpu.cfs_quota_us over
// cpu.cfs_period_us, the smallest along the process's cgroup and its
// parents: containers, batch jobs); the online processor count when the
// mask cannot be read; 0 when nothing is known. Not cached.
unsigned available_processors();

// min(affinity, ceil(quota)) for a quota in CPUs (none: no quota), at least
// 1 unless both are unknown (affinity 0 and no quota: 0).
unsigned processors_within(unsigned affinity, std::optional<double> quota);

// The quota of a cgroup v2 cpu.max text ("150000 100000" -> 1.5 CPUs; "max
// 100000", an unreadable text or a period of 0 -> none).
std::optional<double> cpu_max_quota(std::string_view text);

// Starts a thread for entry(arg) on a worker stack (2 MiB), as pthread_create
// (0 or the error). Under an address-space limit (RLIMIT_AS) a thread starts
// only while its stack, a malloc arena (64 MiB of address space) and its
// thread-local storage fit, else EAGAIN: the C library aborts the process
// when a thread that first touches a loaded library's thread-local storage
// finds no memory for it (an exception thrown at peak memory does so). The
// thread's entry should call touch_thread_storage() first.
int start_thread(pthread_t* thread, void* (*entry)(void*), void* arg);

// The most threads of start_thread alive at once in this process so far: the
// malloc arenas they made stay for later threads.
std::size_t peak_threads();
// The threads of start_thread alive now.
std::size_t alive_threads();

// Makes the calling thread's thread-local storage of the solver library and
// of the C++ runtime exist, while memory is still there for it.
void touch_thread_storage() noexcept;

// Address space a started thread takes beyond its data: its stack, and a
// malloc arena when more threads are alive than ever before (for memory
// estimates under an address-space limit).
inline constexpr std::size_t kThreadStackBytes = std::size_t{2} << 20;
inline constexpr std::size_t kArenaBytes = std::size_t{64} << 20;

// Cuts 0..len into min(max(parts,1), max(len,1)) contiguous non-empty parts.
std::vector<Range> ranges(std::size_t len, std::size_t parts);

// Storage of `bytes` at base that holds no objects yet: its whole huge pages
// are advised to the system's huge pages (where it allows them, and unless
// huge_pages is false) and its pages first touched on the workers, 2 MiB a
// part at least. Mapping a fresh page costs more than the zeros later
// written into it, most of all on one thread and with small pages. Storage
// that lives a few milliseconds (the ordering's graphs) is better without
// huge pages: where the system compacts memory for them at the first touch,
// that touch took up to twice as long. Each part's pages are timed
// kHugePageProbeBytes at a time: from the first probe that maps slower than
// kSlowHugePageBytesPerSecond (the system compacts memory for huge pages or
// the host hands it back: 0.35-0.8 GB/s seen, where small pages map at about
// 2.5) the rest of that part takes small pages. Page sizes never change a
// value.
inline constexpr std::size_t kHugePageProbeBytes = std::size_t{4} << 20;
inline constexpr double kSlowHugePageBytesPerSecond = 2.5e9;
void map_fresh(void* base, std::size_t bytes, bool huge_pages = true);
// The same with the rate below which huge pages are dropped; whether every
// part kept its advice to take huge pages (false without that advice).
bool map_fresh(void* base, std::size_t bytes, bool huge_pages, double slow_bytes_per_s);

// v becomes empty with room for n entries in fresh storage, a large room
// mapped by map_fresh first, for entries the caller then constructs (any T).
template <class T>
void reserve_fresh(std::vector<T>& v, std::size_t n, bool huge_pages = true) {
    v.clear();
    v.shrink_to_fit();
    v.reserve(n);
    if (n * sizeof(T) >= kFreshArrayBytes) map_fresh(v.data(), n * sizeof(T), huge_pages);
}

// v becomes n value-initialised entries of fresh storage, a large one mapped
// by map_fresh first (T trivially constructible).
template <class T>
void fresh_array(std::vector<T>& v, std::size_t n, bool huge_pages = true) {
    reserve_fresh(v, n, huge_pages);
    v.resize(n);
}

// Runs body(j) for j in 0..k (k >= 2) on the persistent workers, or on k
// scoped threads when the workers are busy (another thread's loop, or one
// nested in a part). Every part starts only once k threads exist (parts may
// meet at a barrier) and inherits the caller's stop request; the caller polls
// for interrupts while it waits. Throws Interrupted, else std::bad_alloc, else
// InternalError(message) if any body threw, after every part has ended. When
// a thread cannot be started no body runs and the call throws std::bad_alloc
// for a lack of resources (EAGAIN, ENOMEM: a stack is memory), InternalError
// otherwise.
void run_workers(std::size_t k, const std::function<void(std::size_t)>& body, const char* message);

// run_workers for parts that never wait for one another: when a worker
// cannot be started (no part has run), every part runs on the calling thread
// in index order instead. For work whose result does not depend on where it
// runs, which then goes on under an address-space limit.
void run_parts(std::size_t k, const std::function<void(std::size_t)>& body, const char* message);

// Runs body(slot, part) for every part in 0..parts on min(threads, parts)
// threads (slot: the thread's index, 0..threads, for scratch of its own),
// each taking the next part not yet taken as it finishes one, so that a
// thread slowed by others on its core or its memory takes fewer parts. For
// parts that never wait for one another; when threads or parts is 1 they run
// on the calling thread in index order. Failures as run_workers.
void run_dealt(std::size_t parts, std::size_t threads, const std::function<void(std::size_t, std::size_t)>& body,
               const char* message);

template <class T, class F>
std::vector<T> par_map_ranges(const std::vector<Range>& rs, F&& f) {
    std::vector<T> out(rs.size());
    if (rs.size() <= 1) {
        for (std::size_t j = 0; j < rs.size(); ++j) out[j] = f(rs[j]);
        return out;
    }
    run_workers(rs.size(), [&](std::size_t j) { out[j] = f(rs[j]); }, "worker thread panicked");
    return out;
}

// Sum of term(i), i in 0..n, split into `parts` ranges: partial sums from +0.0
// in index order, then added in range order from -0.0. Deterministic for a
// given part count.
template <class F>
double par_sum(std::size_t n, std::size_t parts, F&& term) {
    auto rs = ranges(n, parts);
    auto partial = par_map_ranges<double>(rs, [&](Range r) {
        double s = 0.0;
        for (std::size_t i = r.first; i < r.second; ++i) s += term(i);
        return s;
    });
    double total = -0.0;
    for (double p : partial) total += p;
    return total;
}

// Sum of term(i), i in 0..n, in fixed chunks of `chunk` terms (the last may be
// shorter): each chunk summed from +0.0 in index order, then the chunk sums
// added in chunk order from -0.0. The chunks are dealt to at most `workers`
// threads in contiguous runs, so the result does not depend on the worker
// count.
template <class F>
double chunked_sum(std::size_t n, std::size_t chunk, unsigned workers, F&& term) {
    if (chunk == 0) chunk = 1;
    const std::size_t n_chunks = (n + chunk - 1) / chunk;
    std::vector<double> sums(n_chunks);
    auto sum_chunks = [&](Range r) {
        for (std::size_t k = r.first; k < r.second; ++k) {
            const std::size_t last = std::min(n, (k + 1) * chunk);
            double s = 0.0;
            for (std::size_t i = k * chunk; i < last; ++i) s += term(i);
            sums[k] = s;
        }
        return 0;
    };
    par_map_ranges<int>(ranges(n_chunks, workers), sum_chunks);
    double total = -0.0;
    for (double s : sums) total += s;
    return total;
}

// Gives the memory free in every malloc arena back to the system now.
void trim_arenas();

// While one is alive, memory freed at the top of a thread's malloc arena goes
// back to the system at once (above kept_top bytes, 1 MiB by default): glibc
// otherwise keeps up to twice its largest mmapped block there (64 MiB at
// most) in every arena, and what a phase's workers leave in theirs adds to
// the peak of the next phase. The first of nested ones sets kept_top. When
// the last one ends, what every arena holds free goes back to the system and
// the thresholds become glibc's own largest (mmap 32 MiB, trim 64 MiB), where
// its dynamic ones settle in a process that has freed a large block. Phases
// with more than one worker hold one; a phase that frees and takes again
// blocks of a few MiB many times (the ordering's parts) keeps more, so that
// their pages are not given back and mapped anew each time.
inline constexpr std::size_t kTrimmedTopBytes = std::size_t{1} << 20;

class TrimmedArenas {
public:
    explicit TrimmedArenas(bool active = true, std::size_t kept_top = kTrimmedTopBytes);
    ~TrimmedArenas();
    TrimmedArenas(const TrimmedArenas&) = delete;
    TrimmedArenas& operator=(const TrimmedArenas&) = delete;

private:
    bool active_;
};

// The process's one T (a team of worker threads), made by the first call and
// never freed: its threads wait until the process ends. A child made by fork()
// has none of its parent's threads, so there the next call makes a new one.
// Two threads calling first at once make one T each; one is kept, the other
// (whose constructor must start no thread) is deleted.
template <class T>
T& process_team() {
    static std::atomic<T*> team{nullptr};
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { team.store(nullptr); }); });
    T* kept = team.load(std::memory_order_acquire);
    if (kept != nullptr) return *kept;
    auto* made = new T;
    if (team.compare_exchange_strong(kept, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *kept;
}

// Splits `out` at the boundaries of ranges(out.size(), parts) and calls
// f(first_index, chunk) for each chunk, on its own thread when parts >= 2.
template <class T, class F>
void par_chunks_mut(std::span<T> out, std::size_t parts, F&& f) {
    auto rs = ranges(out.size(), parts);
    if (rs.size() <= 1) {
        if (!out.empty()) f(std::size_t{0}, out);
        return;
    }
    run_workers(rs.size(), [&](std::size_t j) {
        f(rs[j].first, out.subspan(rs[j].first, rs[j].second - rs[j].first));
    }, "a scoped thread panicked");
}

// slots[i] = f(i) for every slot; the index is the slot's index in the whole array.
template <class T, class F>
void par_fill(std::vector<T>& slots, std::size_t parts, F&& f) {
    auto rs = ranges(slots.size(), parts);
    if (rs.size() <= 1) {
        for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = f(i);
        return;
    }
    run_workers(rs.size(), [&](std::size_t j) {
        for (std::size_t i = rs[j].first; i < rs[j].second; ++i) slots[i] = f(i);
    }, "a scoped thread panicked");
}

}  // namespace qor_linalg::par
