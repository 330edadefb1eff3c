// The flow loops' hand-over to the process's team of worker threads (qor_linalg/team.hpp).
#include "qor_fv/parallel.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/team.hpp"

#include <cerrno>
#include <new>

namespace qor_fv {

// Runs body(0) to body(k - 1), on the worker team only when both k and max_threads exceed 1,
// otherwise in index order on the calling thread.
void run_team(std::size_t k, const std::function<void(std::size_t)>& body, std::size_t max_threads) {
    if (k == 0) return;
    if (k > 1 && max_threads > 1) {
        const auto run = qor_linalg::par::team_run(k, body, qor_linalg::par::Placement::kShared, max_threads);
        if (run.start_error == EAGAIN || run.start_error == ENOMEM) throw std::bad_alloc{};
        if (run.start_error != 0) throw qor::InternalError("cannot start a worker thread");
        if (run.ran) return;
    }
    // Also reached when the team reports no start error but did not run.
    for (std::size_t j = 0; j < k; ++j) body(j);
}

}  // namespace qor_fv
