// The team of worker threads of the flow loops (see qor_fv/parallel.hpp).
//
// Every thread of the team has a slot: the caller 0, the workers 1, 2, ... in the order they
// were started. A loop of k parts on T = min(k, slots) threads gives its thread i the contiguous
// parts [i k / T, (i + 1) k / T) in the cursor word (generation << 32 | next part << 16 | end) of
// slot s(i): 0 for the caller, else the slot whose share of a loop on every slot holds the
// middle of thread i's share (s(i) = i when T = slots). So loops of the same length hand each
// thread the same entries, and a loop on fewer threads (a coarse multigrid level) the entries
// whose finer rows that thread holds, and caches keep them from one loop to the next. A thread
// takes its own parts first, then those left in the other slots (by fetch_add on their
// cursors), so that a descheduled worker holds up no part but the one it runs. The loop is
// published by storing the cursors and then its generation in `gen_`, which idle workers watch;
// a worker that wakes late takes parts of whatever loop is current (the cursors carry it), so
// it never runs a part twice nor one of a finished loop. `done_` counts
// the finished parts; the caller returns once all have ended, before the next loop is
// published. The workers of slots without parts in a loop take none. Idle workers spin about
// kSpin on `gen_`, then sleep on it (std::atomic wait), counted in `sleepers_` so that
// publishing wakes them only when some sleep; the caller waiting for the last parts does the
// same on `done_`.
#include "qor_fv/parallel.hpp"

#include "qor_linalg/error.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace qor_fv {

namespace {

constexpr auto kSpin = std::chrono::microseconds(50);
constexpr std::size_t kWorkerStack = std::size_t{2} << 20;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

thread_local bool t_in_team = false;

// Whether a cursor word has parts left (next part below its end).
constexpr bool parts_left(std::uint64_t w) { return ((w >> 16) & 0xffff) < (w & 0xffff); }

// A slot's cursor, on its own cache line.
struct alignas(64) Cursor {
    std::atomic<std::uint64_t> word{0};
};

class Team {
public:
    Team() : slots_(std::max<std::size_t>(qor_linalg::par::n_threads(), 1)), cursors_(new Cursor[slots_]) {}

    // The most parts a loop may have: a cursor's next part must stay below 2^16 while every
    // thread overshoots its end once.
    std::size_t max_parts() const { return 0xffff - slots_; }

    // False when the team is busy (nothing run).
    bool run(std::size_t k, std::size_t max_threads, const std::function<void(std::size_t)>& body) {
        std::unique_lock<std::mutex> owner(owner_, std::try_to_lock);
        if (!owner.owns_lock()) return false;
        const std::size_t threads = std::min({k, slots_, std::max<std::size_t>(max_threads, 1)});
        grow(slot_of(threads - 1, threads));
        body_ = &body;
        parts_ = static_cast<std::uint32_t>(k);
        errors_.assign(k, nullptr);
        done_.store(0, std::memory_order_relaxed);
        const std::uint32_t gen = gen_.load(std::memory_order_relaxed) + 1;
        for (std::size_t i = 0, t = 0; t < slots_; ++t) {
            const bool has = i < threads && t == slot_of(i, threads);
            const std::uint64_t first = has ? i * k / threads : 0, last = has ? (i + 1) * k / threads : 0;
            cursors_[t].word.store(std::uint64_t{gen} << 32 | first << 16 | last, std::memory_order_release);
            if (has) ++i;
        }
        gen_.store(gen, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) gen_.notify_all();
        t_in_team = true;
        take_parts(0);
        t_in_team = false;
        wait_for_parts(static_cast<std::uint32_t>(k));
        body_ = nullptr;
        for (auto& e : errors_)
            if (e) std::rethrow_exception(e);
        return true;
    }

    static Team& instance() { return qor_linalg::par::process_team<Team>(); }

private:

    // The slot of thread i of a loop on `threads` threads: 0 for the caller, else the one at
    // the middle of its share (distinct and increasing in i, below slots_).
    std::size_t slot_of(std::size_t i, std::size_t threads) const {
        return i == 0 ? 0 : (2 * i + 1) * slots_ / (2 * threads);
    }

    // Whether slot `self` has parts left in loop `gen`.
    bool owns_parts(std::size_t self, std::uint32_t gen) const {
        const std::uint64_t w = cursors_[self].word.load(std::memory_order_acquire);
        return (w >> 32) == gen && parts_left(w);
    }

    // Takes and runs the parts of slot `self`, then those left in the other slots.
    void take_parts(std::size_t self) {
        for (std::size_t o = 0; o < slots_; ++o) {
            std::atomic<std::uint64_t>& cursor = cursors_[(self + o) % slots_].word;
            for (;;) {
                std::uint64_t w = cursor.load(std::memory_order_acquire);
                if (!parts_left(w)) break;
                w = cursor.fetch_add(std::uint64_t{1} << 16, std::memory_order_acq_rel);
                const std::size_t j = (w >> 16) & 0xffff;
                if (j >= (w & 0xffff)) break;
                const std::uint32_t parts = parts_;  // read before the loop may end
                try {
                    (*body_)(j);
                } catch (...) {
                    errors_[j] = std::current_exception();
                }
                if (done_.fetch_add(1, std::memory_order_seq_cst) + 1 == parts &&
                    caller_sleeps_.load(std::memory_order_seq_cst) != 0)
                    done_.notify_one();
            }
        }
    }

    // Spins a while on `done_`, then sleeps until the worker that ends the last part wakes it.
    void wait_for_parts(std::uint32_t k) {
        const auto t0 = std::chrono::steady_clock::now();
        for (unsigned spins = 0;; ++spins) {
            std::uint32_t done = done_.load(std::memory_order_acquire);
            if (done == k) return;
            relax();
            if ((spins & 63) == 63 && std::chrono::steady_clock::now() - t0 > kSpin) {
                caller_sleeps_.store(1, std::memory_order_seq_cst);
                done = done_.load(std::memory_order_seq_cst);
                if (done != k) done_.wait(done, std::memory_order_acquire);
                caller_sleeps_.store(0, std::memory_order_relaxed);
            }
        }
    }

    // Starts workers until there are `want`; throws (nothing run) when one cannot be started.
    void grow(std::size_t want) {
        if (workers_ >= want) return;
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) throw qor::InternalError("cannot start a worker thread: no attributes");
        pthread_attr_setstacksize(&attr, kWorkerStack);
        int error = 0;
        while (workers_ < want) {
            pthread_t t;
            auto* start = new Start{this, workers_ + 1, gen_.load(std::memory_order_relaxed)};
            error = pthread_create(&t, &attr, &Team::main, start);
            if (error != 0) {
                delete start;
                break;
            }
            pthread_detach(t);
            ++workers_;
        }
        pthread_attr_destroy(&attr);
        if (error != 0) {
            if (error == EAGAIN || error == ENOMEM) throw std::bad_alloc{};
            throw qor::InternalError("cannot start a worker thread");
        }
    }

    // Waits for a generation other than `seen`: spins about kSpin, then sleeps.
    std::uint32_t next_generation(std::uint32_t seen) {
        std::uint32_t g = gen_.load(std::memory_order_acquire);
        const auto t0 = std::chrono::steady_clock::now();
        for (unsigned spins = 0; g == seen; ++spins) {
            relax();
            if ((spins & 63) == 63 && std::chrono::steady_clock::now() - t0 > kSpin) {
                sleepers_.fetch_add(1, std::memory_order_seq_cst);
                g = gen_.load(std::memory_order_seq_cst);
                if (g == seen) gen_.wait(seen, std::memory_order_acquire);
                sleepers_.fetch_sub(1, std::memory_order_relaxed);
            }
            g = gen_.load(std::memory_order_acquire);
        }
        return g;
    }

    // A new worker's slot, and the generation before the loop that starts it, so that it
    // takes parts of that loop too.
    struct Start {
        Team* team;
        std::size_t slot;
        std::uint32_t seen;
    };

    static void* main(void* arg) {
        const Start start = *static_cast<Start*>(arg);
        delete static_cast<Start*>(arg);
        Team* team = start.team;
        t_in_team = true;
        std::uint32_t seen = start.seen;
        for (;;) {
            seen = team->next_generation(seen);
            // A loop on fewer threads leaves the workers of the other slots out (its parts stay
            // with the threads whose caches hold their entries).
            if (team->owns_parts(start.slot, seen)) team->take_parts(start.slot);
        }
        return nullptr;
    }

    const std::size_t slots_;  // the caller and at most n_threads() - 1 workers
    std::unique_ptr<Cursor[]> cursors_;
    std::mutex owner_;  // held by the loop that uses the team
    alignas(64) std::atomic<std::uint32_t> gen_{0};
    alignas(64) std::atomic<std::uint32_t> done_{0};
    std::atomic<int> caller_sleeps_{0};
    alignas(64) std::atomic<int> sleepers_{0};
    const std::function<void(std::size_t)>* body_ = nullptr;
    std::uint32_t parts_ = 0;
    std::vector<std::exception_ptr> errors_;
    std::size_t workers_ = 0;
};

}  // namespace

void run_team(std::size_t k, const std::function<void(std::size_t)>& body, std::size_t max_threads) {
    if (k == 0) return;
    if (k > 1 && max_threads > 1 && !t_in_team) {
        Team& team = Team::instance();
        if (k <= team.max_parts() && team.run(k, max_threads, body)) return;
    }
    for (std::size_t j = 0; j < k; ++j) body(j);
}

}  // namespace qor_fv
