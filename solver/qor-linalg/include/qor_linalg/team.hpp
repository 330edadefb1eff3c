// qor_linalg::par's team: the process's one set of persistent worker threads, behind both
// par::run_workers (par.hpp) and the flow loops (qor_fv/parallel.hpp).
//
// Every thread of the team has a slot: the caller 0, the workers 1, 2, ... in the order they
// were started. A loop hands its thread i a contiguous run of the parts in the cursor word
// (generation << 32 | next part << 16 | end) of that thread's slot; a thread takes its own
// parts first, then those left in the other slots (by compare and swap on their cursors), so
// that a descheduled worker holds up no part but the one it runs. A loop is published by
// storing the cursors and then its generation; idle workers spin about 50 µs on the generation,
// then sleep on it (a futex), and are woken only when some sleep. A thread takes parts only of
// the loop whose generation it saw, so it never runs a part twice nor one of a finished loop,
// and no thread runs another's part before its own (parts that meet at a barrier all run);
// workers whose slot has no parts in a loop take none. The caller returns once every part has
// ended, spinning a while and then sleeping on the count of finished parts.
//
// One loop at a time uses the team: a loop started while it is busy (another thread's, or one
// nested in a part) is refused, and the caller runs it another way. Workers are started by
// start_thread (counted in peak_threads) on 2 MiB stacks. A forked child starts a new team
// when it first needs one (process_team).
#pragma once

#include <cstddef>
#include <functional>

namespace qor_linalg::par {

// How a loop's parts are placed on the team's threads.
enum class Placement {
    // k parts on min(k, max_threads, n_threads()) threads, thread i's run of parts in the
    // slot whose share of a loop on n_threads() threads holds the middle of thread i's share:
    // loops of the same length hand each thread the same parts (the flow loops' caches).
    kShared,
    // One part per thread, the caller's part 0: all k parts run at once (they may meet at a
    // barrier).
    kOnePerThread,
    // One part per worker; the caller takes none and, while it waits, polls for interrupts
    // every 50 ms (qor::poll_interrupt).
    kOnePerWorker,
};

// What team_run did.
struct TeamRun {
    bool ran = false;         // false: the team was busy or the loop too large; nothing ran
    int start_error = 0;      // a worker could not be started (errno; nothing ran)
    bool interrupted = false;  // kOnePerWorker: the waiting caller was told to stop
};

// Runs body(j) for j in 0..k (k >= 1) on the process's team, placed as `placement` says
// (max_threads counts for kShared only). Returns once every part has ended. A body that
// throws: the loop still waits for every part, then rethrows the exception of the first part
// that threw. Refused (nothing run) on a team thread, while the team serves another loop, or
// for more parts or threads than its slots hold.
TeamRun team_run(std::size_t k, const std::function<void(std::size_t)>& body, Placement placement,
                 std::size_t max_threads = static_cast<std::size_t>(-1));

}  // namespace qor_linalg::par
