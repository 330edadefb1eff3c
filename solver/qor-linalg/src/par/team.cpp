// The process's team of worker threads (see qor_linalg/team.hpp).
#include "qor_linalg/team.hpp"

#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/par.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace qor_linalg::par {

namespace {

constexpr auto kSpin = std::chrono::microseconds(50);
// A waiting caller that polls for interrupts wakes this often.
constexpr long kPollNanoseconds = 50'000'000;
// Slots: the caller and as many workers as QORVANE_THREADS allows at most (1024).
constexpr std::size_t kMaxSlots = 1025;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Sleeps while `word` holds `expected` (at most `timeout` when given).
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* timeout = nullptr) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word, int count) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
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
    Team() : spread_(std::max<std::size_t>(n_threads(), 1)), cursors_(new Cursor[kMaxSlots]) {}

    TeamRun run(std::size_t k, const std::function<void(std::size_t)>& body, Placement placement,
                std::size_t max_threads) {
        TeamRun out;
        std::size_t threads = k;
        if (placement == Placement::kShared)
            threads = std::min({k, spread_, std::max<std::size_t>(max_threads, 1)});
        const std::size_t first_slot = placement == Placement::kOnePerWorker ? 1 : 0;
        // A cursor holds its next part and its end in 16 bits each.
        if (k > 0xffff || threads + first_slot > kMaxSlots) return out;
        std::unique_lock<std::mutex> owner(owner_, std::try_to_lock);
        if (!owner.owns_lock()) return out;
        out.start_error = grow(slot(threads - 1, threads, placement));
        if (out.start_error != 0) return out;
        out.ran = true;
        body_ = &body;
        parts_ = static_cast<std::uint32_t>(k);
        errors_.assign(k, nullptr);
        done_.store(0, std::memory_order_relaxed);
        const std::uint32_t gen = gen_.load(std::memory_order_relaxed) + 1;
        const std::size_t slots = workers_ + 1;
        for (std::size_t i = 0, t = 0; t < slots; ++t) {
            const bool has = i < threads && t == slot(i, threads, placement);
            const std::uint64_t first = has ? i * k / threads : 0, last = has ? (i + 1) * k / threads : 0;
            cursors_[t].word.store(std::uint64_t{gen} << 32 | first << 16 | last, std::memory_order_release);
            if (has) ++i;
        }
        slots_.store(slots, std::memory_order_relaxed);
        gen_.store(gen, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) futex_wake(gen_, INT32_MAX);
        if (placement == Placement::kOnePerWorker) {
            out.interrupted = wait_polling(static_cast<std::uint32_t>(k));
        } else {
            t_in_team = true;
            take_parts(0, gen);
            t_in_team = false;
            wait_for_parts(static_cast<std::uint32_t>(k));
        }
        body_ = nullptr;
        for (auto& e : errors_)
            if (e) std::rethrow_exception(e);
        return out;
    }

private:
    // The slot of thread i of a loop on `threads` threads.
    std::size_t slot(std::size_t i, std::size_t threads, Placement placement) const {
        switch (placement) {
            case Placement::kShared:
                // 0 for the caller, else the one at the middle of its share (distinct and
                // increasing in i, below spread_).
                return i == 0 ? 0 : (2 * i + 1) * spread_ / (2 * threads);
            case Placement::kOnePerThread:
                return i;
            case Placement::kOnePerWorker:
                return i + 1;
        }
        return i;
    }

    // Whether slot `self` has parts left in loop `gen`.
    bool owns_parts(std::size_t self, std::uint32_t gen) const {
        const std::uint64_t w = cursors_[self].word.load(std::memory_order_acquire);
        return (w >> 32) == gen && parts_left(w);
    }

    // Takes and runs the parts of loop `gen` in slot `self`, then those left in the other
    // slots. A thread takes parts of no later loop in that scan: every thread takes its own
    // parts before any other, so parts that meet at a barrier all run.
    void take_parts(std::size_t self, std::uint32_t gen) {
        const std::size_t slots = slots_.load(std::memory_order_relaxed);
        for (std::size_t o = 0; o < slots; ++o) {
            std::atomic<std::uint64_t>& cursor = cursors_[(self + o) % slots].word;
            std::uint64_t w = cursor.load(std::memory_order_acquire);
            while ((w >> 32) == gen && parts_left(w)) {
                // Compare and swap, so that no scan takes a part of a later loop.
                if (!cursor.compare_exchange_weak(w, w + (std::uint64_t{1} << 16), std::memory_order_acq_rel,
                                                  std::memory_order_acquire))
                    continue;
                const std::size_t j = (w >> 16) & 0xffff;
                const std::uint32_t parts = parts_;  // read before the loop may end
                try {
                    (*body_)(j);
                } catch (...) {
                    errors_[j] = std::current_exception();
                }
                if (done_.fetch_add(1, std::memory_order_seq_cst) + 1 == parts &&
                    caller_sleeps_.load(std::memory_order_seq_cst) != 0)
                    futex_wake(done_, 1);
                w = cursor.load(std::memory_order_acquire);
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
                if (done != k) futex_wait(done_, done);
                caller_sleeps_.store(0, std::memory_order_relaxed);
            }
        }
    }

    // Sleeps on `done_` in steps of kPollNanoseconds, polling for interrupts between them;
    // true when told to stop (the stop request is then set and the parts end soon).
    bool wait_polling(std::uint32_t k) {
        bool interrupted = false;
        const timespec step{0, kPollNanoseconds};
        caller_sleeps_.store(1, std::memory_order_seq_cst);
        for (;;) {
            const std::uint32_t done = done_.load(std::memory_order_seq_cst);
            if (done == k) break;
            futex_wait(done_, done, &step);
            if (done_.load(std::memory_order_acquire) == k || interrupted) continue;
            try {
                qor::poll_interrupt();
            } catch (const qor::Interrupted&) {
                interrupted = true;
            }
        }
        caller_sleeps_.store(0, std::memory_order_relaxed);
        return interrupted;
    }

    // Starts workers until slot `last` has one; 0, or the error of one that could not be
    // started (nothing run).
    int grow(std::size_t last) {
        while (workers_ < last) {
            pthread_t t;
            auto* start = new Start{this, workers_ + 1, gen_.load(std::memory_order_relaxed)};
            const int error = start_thread(&t, &Team::main, start);
            if (error != 0) {
                delete start;
                return error;
            }
            pthread_detach(t);
            ++workers_;
        }
        return 0;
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
                if (g == seen) futex_wait(gen_, seen);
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
        touch_thread_storage();
        const Start start = *static_cast<Start*>(arg);
        delete static_cast<Start*>(arg);
        Team* team = start.team;
        t_in_team = true;
        std::uint32_t seen = start.seen;
        for (;;) {
            seen = team->next_generation(seen);
            // A loop on fewer threads leaves the workers of the other slots out (its parts stay
            // with the threads whose caches hold their entries).
            if (team->owns_parts(start.slot, seen)) team->take_parts(start.slot, seen);
        }
        return nullptr;
    }

    const std::size_t spread_;  // the threads a kShared loop spreads its slots over
    std::unique_ptr<Cursor[]> cursors_;
    std::mutex owner_;  // held by the loop that uses the team
    alignas(64) std::atomic<std::uint32_t> gen_{0};
    alignas(64) std::atomic<std::uint32_t> done_{0};
    std::atomic<int> caller_sleeps_{0};
    alignas(64) std::atomic<int> sleepers_{0};
    std::atomic<std::size_t> slots_{1};  // the slots the current loop's cursors cover
    const std::function<void(std::size_t)>* body_ = nullptr;
    std::uint32_t parts_ = 0;
    std::vector<std::exception_ptr> errors_;
    std::size_t workers_ = 0;
};

}  // namespace

TeamRun team_run(std::size_t k, const std::function<void(std::size_t)>& body, Placement placement,
                 std::size_t max_threads) {
    if (k == 0 || t_in_team) return {};
    return process_team<Team>().run(k, body, placement, max_threads);
}

}  // namespace qor_linalg::par
