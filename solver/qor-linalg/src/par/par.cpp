#include "qor_linalg/par.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/format.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <atomic>
#include <condition_variable>
#include <mutex>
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

unsigned n_threads() {
    static const unsigned count =
        threads_from_env_value(std::getenv("QORVANE_THREADS"), std::thread::hardware_concurrency());
    return count;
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
constexpr std::size_t kWorkerStack = std::size_t{2} << 20;

struct WorkerArgs {
    const std::function<void(std::size_t)>* body;
    std::size_t index;
    char* failed;
};

std::mutex& stderr_lock() {
    static std::mutex m;
    return m;
}

void* worker_main(void* p) {
    auto* w = static_cast<WorkerArgs*>(p);
    try {
        (*w->body)(w->index);
    } catch (const std::exception& e) {
        *w->failed = 1;
        std::lock_guard<std::mutex> g(stderr_lock());
        std::fprintf(stderr, "worker %zu failed: %s\n", w->index, e.what());
    } catch (...) {
        *w->failed = 1;
        std::lock_guard<std::mutex> g(stderr_lock());
        std::fprintf(stderr, "worker %zu failed\n", w->index);
    }
    return nullptr;
}

// Workers that persist between loops, so that a loop does not pay for starting and joining
// threads (at a few hundred loops per flow iteration that cost grew past the gain of the
// split). One loop at a time uses them: a loop started while they are busy (another thread's,
// or one nested in a callback) starts its own scoped threads as before. Workers take the parts
// of the loop in any order while the calling thread waits (it may be armed for interrupts,
// workers never are); each part runs once, so results do not depend on which thread ran it.
// A child process after fork() starts a new set when it first needs one.
class Pool {
public:
    // Runs body(j) for j in 0..k; false (nothing run) when the pool is busy.
    bool run(std::size_t k, const std::function<void(std::size_t)>& body, std::vector<char>& failed) {
        if (t_in_pool) return false;
        std::unique_lock<std::mutex> owner(owner_, std::try_to_lock);
        if (!owner.owns_lock()) return false;
        grow(k);
        {
            std::lock_guard<std::mutex> g(m_);
            body_ = &body;
            failed_ = &failed;
            next_ = 0;
            end_ = k;
            pending_ = k;
        }
        work_.notify_all();
        std::unique_lock<std::mutex> g(m_);
        done_.wait(g, [&] { return pending_ == 0; });
        body_ = nullptr;
        return true;
    }

    static Pool& instance() {
        static std::once_flag once;
        std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { g_pool.store(nullptr); }); });
        Pool* pool = g_pool.load(std::memory_order_acquire);
        if (pool != nullptr) return *pool;
        auto* made = new Pool;  // never freed: its threads wait until the process ends
        if (g_pool.compare_exchange_strong(pool, made, std::memory_order_acq_rel)) return *made;
        delete made;  // another thread's came first; no thread was started for this one
        return *pool;
    }

private:
    static inline std::atomic<Pool*> g_pool{nullptr};
    static inline thread_local bool t_in_pool = false;

    void grow(std::size_t want) {
        if (threads_ >= want) return;
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) throw qor::InternalError("cannot start a worker thread: no attributes");
        pthread_attr_setstacksize(&attr, kWorkerStack);
        int error = 0;
        while (threads_ < want) {
            pthread_t t;
            error = pthread_create(&t, &attr, &Pool::main, this);
            if (error != 0) break;
            pthread_detach(t);
            ++threads_;
        }
        pthread_attr_destroy(&attr);
        if (error != 0) throw qor::InternalError(std::string("cannot start a worker thread: ") + std::strerror(error));
    }

    // Runs parts until none is left to take.
    void take_parts() {
        for (;;) {
            WorkerArgs args{};
            {
                std::lock_guard<std::mutex> g(m_);
                if (body_ == nullptr || next_ >= end_) return;
                args = {body_, next_, &(*failed_)[next_]};
                ++next_;
            }
            worker_main(&args);
            std::lock_guard<std::mutex> g(m_);
            if (--pending_ == 0) done_.notify_one();
        }
    }

    static void* main(void* self) {
        auto* pool = static_cast<Pool*>(self);
        t_in_pool = true;
        for (;;) {
            {
                std::unique_lock<std::mutex> g(pool->m_);
                pool->work_.wait(g, [&] { return pool->body_ != nullptr && pool->next_ < pool->end_; });
            }
            pool->take_parts();
        }
        return nullptr;
    }

    std::mutex owner_;  // held by the loop that uses the pool
    std::mutex m_;
    std::condition_variable work_, done_;
    const std::function<void(std::size_t)>* body_ = nullptr;
    std::vector<char>* failed_ = nullptr;
    std::size_t next_ = 0, end_ = 0, pending_ = 0, threads_ = 0;
};

// One scoped thread per part, joined before the call returns.
void run_scoped(std::size_t k, const std::function<void(std::size_t)>& body, std::vector<char>& failed) {
    std::vector<WorkerArgs> args(k);
    std::vector<pthread_t> workers;
    workers.reserve(k);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) throw qor::InternalError("cannot start a worker thread: no attributes");
    pthread_attr_setstacksize(&attr, kWorkerStack);
    int start_error = 0;
    for (std::size_t j = 0; j < k; ++j) {
        args[j] = {&body, j, &failed[j]};
        pthread_t t;
        start_error = pthread_create(&t, &attr, worker_main, &args[j]);
        if (start_error != 0) break;
        workers.push_back(t);
    }
    pthread_attr_destroy(&attr);
    for (pthread_t t : workers) pthread_join(t, nullptr);
    if (start_error != 0)
        throw qor::InternalError(std::string("cannot start a worker thread: ") + std::strerror(start_error));
}

}  // namespace

void run_workers(std::size_t k, const std::function<void(std::size_t)>& body, const char* message) {
    std::vector<char> failed(k, 0);
    if (!Pool::instance().run(k, body, failed)) run_scoped(k, body, failed);
    for (char f : failed)
        if (f) throw qor::InternalError(message);
}

}  // namespace qor_linalg::par
