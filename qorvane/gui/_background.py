"""The worker-thread rule of the window: slow work runs on daemon threads
started by :func:`background`, and automatic garbage collection stays off
while any of them runs, so Tk objects are only ever freed on the Tk thread.
:func:`run_or_wait` and :func:`run_then` hand a worker's outcome back to the Tk
thread. The module owns the count of running workers (``_workers``)."""

import gc
import threading

# ---- module state ----------------------------------------------------------------------

_workers = 0
_workers_lock = threading.Lock()


# ---- background work -------------------------------------------------------------------

def _worker_ended():
    global _workers
    with _workers_lock:
        _workers -= 1
        if _workers == 0:
            gc.enable()


def background(target, *args):
    """Run ``target(*args)`` on a new daemon thread and return the started thread.

    Call it on the Tk thread. Every start first collects the young garbage here
    (the generations that hold what was made since the last collection; a full
    collection of the window's heap would hold the Tk thread 50-110 ms at each
    mesh, export or sheet update), and automatic collection stays off from the
    first running worker until the last one ends, so that no Tk object is ever
    freed on a worker. An error raised by
    the target goes to the thread's default report; callers that need the outcome
    catch it inside their target. A thread that cannot be started gives its count
    back, and the error goes to the caller."""
    global _workers
    gc.collect(1)
    with _workers_lock:
        if _workers == 0:
            gc.disable()
        _workers += 1

    def run():
        try:
            target(*args)
        finally:
            _worker_ended()

    t = threading.Thread(target=run, daemon=True)
    try:
        t.start()
    except BaseException:
        _worker_ended()
        raise
    return t


def run_or_wait(root, work, finish, wait=False):
    """Run ``work()`` on a worker (see :func:`background`) and then ``finish()`` on the
    Tk thread of ``root``, which polls the worker every 50 ms; with ``wait``, both at
    once on the calling thread. ``work`` keeps its own outcome for ``finish``."""
    if wait:
        work()
        finish()
        return
    worker = background(work)

    def poll():
        if worker.is_alive():
            root.after(50, poll)
        else:
            finish()

    root.after(50, poll)


def run_then(root, work, done):
    """Run ``work()`` on a worker and call ``done`` with its result on the Tk thread.

    ``done`` gets the value ``work`` returned (None too), the exception object of an
    ordinary error it raised (never raised again), or a runtime error "no result"
    when the worker ended without either. The worker is polled every 60 ms with
    ``root.after``, so ``done`` never runs inside this call."""
    box = []

    def run():
        try:
            box.append(work())
        except Exception as e:  # noqa: BLE001 - handed to done as a value
            box.append(e)

    t = background(run)

    def poll():
        if t.is_alive():
            root.after(60, poll)
            return
        done(box[0] if box else RuntimeError("no result"))

    root.after(60, poll)
