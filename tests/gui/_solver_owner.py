"""Stands in for a window or script that owns a solver process (run by the spawn tests)."""

import multiprocessing as mp
import time


def own_a_run(job, spec, pids):
    """Start a solver process the way the window does, report its pid once its
    first residual row comes, then wait."""
    from qorvane.gui import runner

    ctx = mp.get_context("spawn")
    queue, stop = ctx.Queue(), ctx.Event()  # held here until the child has them
    proc = ctx.Process(target=runner.worker, args=(job, spec, queue, stop), daemon=True)
    proc.start()
    while queue.get(timeout=120)[0] != "residual":
        pass
    pids.put(proc.pid)
    time.sleep(600)
