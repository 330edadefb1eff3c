#include "qor_linalg/par.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/format.hpp"
#include "qor_linalg/interrupt.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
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

struct WorkerArgs {
    const std::function<void(std::size_t)>* body;
    std::size_t index;
    char* outcome;
    std::atomic<bool>* stop;
    Pending* pending;
};

std::mutex& stderr_lock() {
    static std::mutex m;
    return m;
}

void* worker_main(void* p) {
    auto* w = static_cast<WorkerArgs*>(p);
    w->pending->gate.wait(kClosed, std::memory_order_acquire);
    if (w->pending->gate.load(std::memory_order_acquire) == kOpen) {
        qor::InheritedStop inherited(w->stop);
        try {
            (*w->body)(w->index);
        } catch (const qor::Interrupted&) {
            *w->outcome = kInterrupted;
        } catch (const std::bad_alloc&) {
            *w->outcome = kOutOfMemory;
        } catch (const std::exception& e) {
            *w->outcome = kFailed;
            std::lock_guard<std::mutex> g(stderr_lock());
            std::fprintf(stderr, "worker %zu failed: %s\n", w->index, e.what());
        } catch (...) {
            *w->outcome = kFailed;
            std::lock_guard<std::mutex> g(stderr_lock());
            std::fprintf(stderr, "worker %zu failed\n", w->index);
        }
    }
    std::lock_guard<std::mutex> g(w->pending->lock);
    if (--w->pending->running == 0) w->pending->ended.notify_one();
    return nullptr;
}

// Waits until every started worker has ended, polling the hook meanwhile;
// true when it said stop.
bool wait_polling(Pending& pending) {
    bool interrupted = false;
    std::unique_lock<std::mutex> g(pending.lock);
    while (pending.running != 0) {
        pending.ended.wait_for(g, std::chrono::milliseconds(50));
        if (pending.running == 0 || interrupted) continue;
        g.unlock();
        try {
            qor::poll_interrupt();
        } catch (const qor::Interrupted&) {
            interrupted = true;  // the stop request is set: the workers end soon
        }
        g.lock();
    }
    return interrupted;
}

}  // namespace

void run_workers(std::size_t k, const std::function<void(std::size_t)>& body, const char* message) {
    std::vector<char> outcome(k, kDone);
    std::vector<WorkerArgs> args(k);
    std::vector<pthread_t> workers;
    workers.reserve(k);
    Pending pending;
    std::atomic<bool>* stop = qor::stop_request();
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) throw qor::InternalError("cannot start a worker thread: no attributes");
    pthread_attr_setstacksize(&attr, kWorkerStack);
    int start_error = 0;
    for (std::size_t j = 0; j < k; ++j) {
        args[j] = {&body, j, &outcome[j], stop, &pending};
        {
            std::lock_guard<std::mutex> g(pending.lock);
            ++pending.running;
        }
        pthread_t t;
        start_error = pthread_create(&t, &attr, worker_main, &args[j]);
        if (start_error != 0) {
            std::lock_guard<std::mutex> g(pending.lock);
            --pending.running;
            break;
        }
        workers.push_back(t);
    }
    pthread_attr_destroy(&attr);
    pending.gate.store(start_error == 0 ? kOpen : kShut, std::memory_order_release);
    pending.gate.notify_all();
    const bool interrupted = qor::polls_while_waiting() && wait_polling(pending);
    for (pthread_t t : workers) pthread_join(t, nullptr);
    // A thread's stack is memory: without room for it the computation needs less memory.
    if (start_error == EAGAIN || start_error == ENOMEM) throw std::bad_alloc{};
    if (start_error != 0)
        throw qor::InternalError(std::string("cannot start a worker thread: ") + std::strerror(start_error));
    bool out_of_memory = false, failed = false, stopped = interrupted;
    for (char o : outcome) {
        stopped = stopped || o == kInterrupted;
        out_of_memory = out_of_memory || o == kOutOfMemory;
        failed = failed || o == kFailed;
    }
    if (stopped) throw qor::Interrupted{};
    if (out_of_memory) throw std::bad_alloc{};
    if (failed) throw qor::InternalError(message);
}

}  // namespace qor_linalg::par
