// The team of worker threads of the flow loops (see qor_fv/parallel.hpp).
//
// A loop is published by storing its ticket word (generation << 32 | part count << 16 |
// next part 0) and then its generation in `gen_`, which idle workers watch. The caller
// and every awake worker take parts by fetch_add on the ticket until the next part is
// past the count; a worker that wakes late takes parts of whatever loop is current, so
// it never runs a part twice nor one of a finished loop, and a descheduled worker holds
// up no part but the one it runs. `done_` counts the finished parts; the caller returns
// once all have ended, before the next loop is published. Idle workers spin about kSpin
// on `gen_`, then sleep on it (std::atomic wait), counted in `sleepers_` so that
// publishing wakes them only when some sleep; the caller waiting for the last parts
// does the same on `done_`.
#include "qor_fv/parallel.hpp"

#include "qor_linalg/error.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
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

class Team {
public:
    // False when the team is busy (nothing run).
    bool run(std::size_t k, const std::function<void(std::size_t)>& body) {
        std::unique_lock<std::mutex> owner(owner_, std::try_to_lock);
        if (!owner.owns_lock()) return false;
        grow(std::min<std::size_t>(k, qor_linalg::par::n_threads()) - 1);
        body_ = &body;
        errors_.assign(k, nullptr);
        done_.store(0, std::memory_order_relaxed);
        const std::uint32_t gen = gen_.load(std::memory_order_relaxed) + 1;
        ticket_.store(std::uint64_t{gen} << 32 | std::uint64_t{k} << 16, std::memory_order_release);
        gen_.store(gen, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) gen_.notify_all();
        t_in_team = true;
        take_parts();
        t_in_team = false;
        wait_for_parts(static_cast<std::uint32_t>(k));
        body_ = nullptr;
        for (auto& e : errors_)
            if (e) std::rethrow_exception(e);
        return true;
    }

    static Team& instance() {
        static std::once_flag once;
        std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { g_team.store(nullptr); }); });
        Team* team = g_team.load(std::memory_order_acquire);
        if (team != nullptr) return *team;
        auto* made = new Team;  // never freed: its threads wait until the process ends
        if (g_team.compare_exchange_strong(team, made, std::memory_order_acq_rel)) return *made;
        delete made;
        return *team;
    }

private:
    static inline std::atomic<Team*> g_team{nullptr};

    // Takes and runs parts of the current loop until none is left.
    void take_parts() {
        for (;;) {
            const std::uint64_t t = ticket_.fetch_add(1, std::memory_order_acq_rel);
            const std::size_t j = t & 0xffff, parts = (t >> 16) & 0xffff;
            if (j >= parts) return;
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
            error = pthread_create(&t, &attr, &Team::main, this);
            if (error != 0) break;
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

    static void* main(void* self) {
        auto* team = static_cast<Team*>(self);
        t_in_team = true;
        std::uint32_t seen = team->gen_.load(std::memory_order_acquire);
        for (;;) {
            seen = team->next_generation(seen);
            team->take_parts();
        }
        return nullptr;
    }

    std::mutex owner_;  // held by the loop that uses the team
    alignas(64) std::atomic<std::uint32_t> gen_{0};
    alignas(64) std::atomic<std::uint64_t> ticket_{0};
    alignas(64) std::atomic<std::uint32_t> done_{0};
    std::atomic<int> caller_sleeps_{0};
    alignas(64) std::atomic<int> sleepers_{0};
    const std::function<void(std::size_t)>* body_ = nullptr;
    std::vector<std::exception_ptr> errors_;
    std::size_t workers_ = 0;
};

}  // namespace

void run_team(std::size_t k, const std::function<void(std::size_t)>& body) {
    if (k == 0) return;
    if (k > 1 && k < 0xffff && !t_in_team && Team::instance().run(k, body)) return;
    for (std::size_t j = 0; j < k; ++j) body(j);
}

}  // namespace qor_fv
