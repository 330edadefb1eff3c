#include "qor_linalg/par.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/format.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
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

}  // namespace

void run_workers(std::size_t k, const std::function<void(std::size_t)>& body, const char* message) {
    std::vector<char> failed(k, 0);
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
    for (char f : failed)
        if (f) throw qor::InternalError(message);
}

}  // namespace qor_linalg::par
