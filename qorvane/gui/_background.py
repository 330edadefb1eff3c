"""The worker-thread rule of the window: slow work runs on daemon threads
started by :func:`background`, and automatic garbage collection stays off
while any of them runs, so Tk objects are only ever freed on the Tk thread.
:func:`run_or_wait` and :func:`run_then` hand a worker's outcome back to the Tk
thread.

The module owns the state of the collector for the whole window: the count of
running workers (``_workers``), the holds of long work on the Tk thread
(``_held``, :func:`hold_collection`), and what such work kept out of the
collector's walks until the drawing that holds it is closed (``_kept``,
:func:`thaw`). Automatic collection is on exactly while neither a worker runs nor
a hold is open."""

import gc
import threading
import tkinter as tk

# ---- module state ----------------------------------------------------------------------

_workers = 0
_workers_lock = threading.Lock()
# open holds of automatic collection (hold_collection); under _workers_lock
_held = 0
# None: nothing kept since the last thaw; else whether the permanent generation held
# objects before the first keep (the start-up's freeze), to be made again at thaw
_kept = None
# a thaw waits to make the start-up's permanent generation again, once the widgets
# closed (weak references in _closing) are freed
_refreeze = False
_closing = []
# a keep asked while a thaw waits for a closed widget: made by that thaw once it is freed
_keep_after = False


# ---- background work -------------------------------------------------------------------

def _worker_ended():
    global _workers
    with _workers_lock:
        _workers -= 1
        if _workers == 0 and _held == 0:
            gc.enable()


def background(target, *args):
    """Run ``target(*args)`` on a new daemon thread and return the started thread.

    Call it on the Tk thread. Every start first collects the young garbage here
    (the generations that hold what was made since the last collection; a full
    collection of the window's heap would hold the Tk thread 50-110 ms at each
    mesh, export or sheet update), and automatic collection stays off from the
    first running worker until the last one ends, so that no Tk object is ever
    freed on a worker. The last worker switches it on again while its thread still
    runs; a collection that falls there frees nothing where the window has called
    ``widgets.safe_tk_deletion``. An error raised by
    the target goes to the thread's default report; callers that need the outcome
    catch it inside their target. A thread that cannot be started gives its count
    back, and the error goes to the caller."""
    global _workers
    gc.collect(1)
    with _workers_lock:
        if _workers == 0 and _held == 0:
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


# ---- long work on the Tk thread -----------------------------------------------------

class CollectionHold:
    """One open hold of automatic collection (see :func:`hold_collection`)."""

    def __init__(self):
        self.open = True

    def release(self, keep=False):
        """End the hold (a second call does nothing). With ``keep``, every object the
        collector tracks now goes into its permanent generation first: what the held
        work made and the document now holds is then never walked again by a
        collection, until :func:`thaw`; while a thaw still waits for a closed widget to
        be freed, that thaw makes the permanent generation once it is. Automatic
        collection comes back on when this was the last hold and no worker runs."""
        global _held, _kept, _keep_after
        if not self.open:
            return
        self.open = False
        with _workers_lock:
            if keep:
                if _kept is None:
                    _kept = gc.get_freeze_count() > 0 or _refreeze
                if _closing:    # frozen now, what the closed widget holds would stay so
                    _keep_after = True
                else:
                    gc.freeze()
            _held -= 1
            if _workers == 0 and _held == 0:
                gc.enable()


def hold_collection():
    """Keep automatic collection off on the Tk thread for a long piece of work made of
    many short callbacks (a large addition taken in by slices), and return the
    :class:`CollectionHold` that ends it.

    Each object such work makes survives into the old generation, and every few
    thousand of them would set off a full collection walking the whole heap (0.1 s
    of the Tk thread at 22,000 drafted objects, 0.3 s at 66,000) inside one slice.
    With the hold, no collection runs until it is released; released with ``keep``
    once the document holds what was made, that stays out of later walks."""
    global _held
    with _workers_lock:
        if _workers == 0 and _held == 0:
            gc.disable()
        _held += 1
    return CollectionHold()


#: Looks (one each this many ms) for the closed widget to be freed before the start-up's
#: permanent generation is made again (`thaw`).
THAW_LOOKS = (0, 250, 1000, 4000)


def thaw(root, closed):
    """Give what held work kept (a release with ``keep``) back to the collector, once
    the document that held it is closed: out of the permanent generation at the next
    idle turn of Tk ``root``, and one full collection there, on the Tk thread, which
    frees what the closed document held. ``closed`` is a weak reference to the closed
    widget that held it. Once a collection has freed it, the permanent generation the
    start-up had made is made again of what still lives; while anything still holds it
    (the call that closed it may not have returned yet), the collection is made again
    after each wait of `THAW_LOOKS`, and the heap stays out of the permanent generation
    if the widget outlives them all, so that nothing the closed document held can be
    kept there. From the thaw to the last look automatic collection is held: one run
    on another thread (a reader of a child process's output) would free Tk objects
    there. A keep released meanwhile (a drawing opened in the closed one's place) is made
    there too, once the closed widget is freed, and never while it lives. Sheets closed
    one after another before the first thaw's look are all freed by that look, which
    makes the permanent generation for them all; the later thaws then leave it as it is.
    Where ``root``
    is destroyed first, the heap stays frozen (the window is gone with all it held).
    Nothing kept: nothing done."""
    global _kept, _refreeze
    with _workers_lock:
        kept, _kept = _kept, None
        if kept is None:
            return
        if kept:
            _refreeze = True
        _closing.append(closed)
    hold = hold_collection()
    thawed = []

    def end():
        global _keep_after
        with _workers_lock:
            if closed in _closing:
                _closing.remove(closed)
            if not _closing:    # the window is gone: no keep waits any more
                _keep_after = False
        hold.release()

    def collect(look):
        global _refreeze, _keep_after
        if not hold.open:
            return
        with _workers_lock:
            done = closed not in _closing
        if done:    # freed by another thaw's collection, which made what was to be frozen
            hold.release()
            return
        if not thawed:
            gc.unfreeze()
            thawed.append(True)
        gc.collect()
        gone = closed() is None
        if not gone and look + 1 < len(THAW_LOOKS):
            later(look + 1)
            return
        with _workers_lock:
            if not gone:        # held for good: never frozen with what it holds
                _refreeze = _keep_after = False
            _closing[:] = [w for w in _closing if w() is not None and w is not closed]
            if (_refreeze or _keep_after) and not _closing:
                gc.freeze()
                _refreeze = _keep_after = False
        hold.release()

    def destroyed(event):
        if hold.open and str(event.widget) == str(root):
            if thawed:
                gc.freeze()
            end()

    def later(look):
        try:
            root.after(THAW_LOOKS[look], collect, look) if look else root.after_idle(collect, 0)
        except tk.TclError:     # the window is gone: what it held stays frozen
            end()
    try:
        root.bind("<Destroy>", destroyed, add="+")
    except tk.TclError:
        end()
        return
    later(0)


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
