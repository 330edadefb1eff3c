"""Worker threads: garbage collection off while any runs, counts given back, and
results handed to the Tk thread by run_then."""

import gc
import threading

import pytest

from qorvane.gui import _background
from qorvane.gui import design as D
from tests.gui._tk import pump

# targets that raise on purpose end their threads with a report
pytestmark = pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")


@pytest.fixture(autouse=True)
def _collection_on():
    yield
    assert _background._workers == 0
    gc.enable()


@pytest.mark.parametrize("first_ends_first", [True, False])
def test_collection_stays_off_until_the_later_of_two_workers_ends(first_ends_first):
    gates = [threading.Event(), threading.Event()]
    assert gc.isenabled()
    a = D.background(gates[0].wait, 5)
    assert not gc.isenabled()
    b = D.background(gates[1].wait, 5)
    first, second = (a, b) if first_ends_first else (b, a)
    gates[0 if first_ends_first else 1].set()
    first.join(5)
    assert not gc.isenabled()
    gates[1 if first_ends_first else 0].set()
    second.join(5)
    assert gc.isenabled() and _background._workers == 0


def test_arguments_in_order_and_thread_alive_until_the_target_returns():
    seen, gate = [], threading.Event()

    def target(x, y):
        gate.wait(5)
        seen.append((x, y))
    t = D.background(target, 1, "two")
    assert t.daemon and t.is_alive()
    gate.set()
    t.join(5)
    assert seen == [(1, "two")]


def test_a_target_that_raises_gives_its_count_back(capsys):
    def boom():
        raise ValueError("boom")
    D.background(target=boom).join(5)
    assert _background._workers == 0 and gc.isenabled()


def test_a_thread_that_cannot_start_gives_its_count_back(monkeypatch):
    def refuse(self):
        raise RuntimeError("can't start new thread")
    monkeypatch.setattr(threading.Thread, "start", refuse)
    with pytest.raises(RuntimeError):
        D.background(lambda: None)
    assert _background._workers == 0 and gc.isenabled()


@pytest.mark.parametrize("worker_ends_first", [True, False])
def test_a_hold_and_a_worker_keep_collection_off_until_both_end(worker_ends_first):
    gate = threading.Event()
    worker = D.background(gate.wait, 5)
    hold = _background.hold_collection()
    if worker_ends_first:
        gate.set()
        worker.join(5)
        assert not gc.isenabled()
        hold.release()
    else:
        hold.release()
        hold.release()      # a second release changes nothing
        assert not gc.isenabled() and _background._held == 0
        gate.set()
        worker.join(5)
    assert gc.isenabled() and _background._held == 0


def test_what_a_hold_kept_goes_back_to_the_collector_once_the_closed_widget_is_freed(root):
    import weakref

    class Sheet:
        pass
    gc.unfreeze()
    try:
        gc.freeze()             # the start-up's permanent generation
        hold = _background.hold_collection()
        sheet = Sheet()
        sheet.me = sheet        # freed by a collection only
        hold.release(keep=True)
        assert gc.get_freeze_count() > 0 and _background._kept is True
        _background.thaw(root, weakref.ref(sheet))
        # out of the permanent generation at the next idle turn, with no automatic
        # collection until then; made again once the sheet is freed
        assert _background._refreeze and not gc.isenabled()
        closed = weakref.ref(sheet)
        del sheet
        pump(root, 0.05)
        assert closed() is None and gc.get_freeze_count() > 0
        assert not _background._refreeze and not _background._closing
        assert gc.isenabled() and _background._held == 0
        _background.thaw(root, closed)      # nothing kept since: nothing done
        assert gc.get_freeze_count() > 0
    finally:
        gc.unfreeze()


def test_a_keep_released_while_a_thaw_waits_for_the_closed_widget_is_made_once_it_is_freed(root):
    import time
    import weakref

    class Sheet:
        pass
    gc.unfreeze()
    try:
        hold = _background.hold_collection()
        sheet = Sheet()
        sheet.me = sheet        # freed by a collection only
        hold.release(keep=True)
        closed = weakref.ref(sheet)
        _background.thaw(root, closed)
        root.update_idletasks()     # the thaw's first look: the sheet still lives
        assert gc.get_freeze_count() == 0 and _background._closing
        # a drawing opened in its place keeps what lives: not the closed sheet
        _background.hold_collection().release(keep=True)
        assert gc.get_freeze_count() == 0 and _background._kept is not None
        del sheet
        t0 = time.monotonic()
        while _background._closing and time.monotonic() - t0 < 20:
            pump(root, 0.05)
        assert closed() is None and gc.get_freeze_count() > 0
        assert not _background._keep_after and gc.isenabled() and _background._held == 0
    finally:
        gc.unfreeze()
        _background._kept, _background._refreeze, _background._keep_after = None, False, False


def test_sheets_closed_one_after_another_before_the_thaws_run_leave_the_last_keep_made(root):
    # each close is followed by a keep of the sheet opened in its place, all before an
    # idle turn: the first thaw's look frees both closed sheets and makes the last keep,
    # which the second thaw must leave made
    import time
    import weakref

    class Sheet:
        pass
    gc.unfreeze()
    try:
        gc.freeze()     # the start-up's
        kept = Sheet()  # what the sheet shown last holds
        _background.hold_collection().release(keep=True)
        refs = []
        for _ in range(2):
            sheet = Sheet()
            sheet.me = sheet        # freed by a collection only
            refs.append(weakref.ref(sheet))
            _background.thaw(root, refs[-1])
            del sheet
            _background.hold_collection().release(keep=True)
        t0 = time.monotonic()
        while _background._closing and time.monotonic() - t0 < 20:
            pump(root, 0.05)
        pump(root, 0.05)
        assert [r() for r in refs] == [None, None]
        assert gc.is_tracked(kept) and gc.get_freeze_count() > 0
        assert id(kept) not in {id(o) for o in gc.get_objects()}
        assert not _background._keep_after and gc.isenabled() and _background._held == 0
    finally:
        gc.unfreeze()
        _background._kept, _background._refreeze, _background._keep_after = None, False, False


def _run(root, work, seconds=5.0):
    got = []
    D.run_then(root, work, got.append)
    assert got == []            # never inside the call, even for work that ends at once
    import time
    end = time.monotonic() + seconds
    while not got and time.monotonic() < end:
        pump(root, 0.02)
    return got


def _exit():
    raise SystemExit


@pytest.mark.parametrize("work, check", [
    (lambda: None, lambda r: r is None),
    (lambda: 42, lambda r: r == 42),
    (lambda: int("x"), lambda r: isinstance(r, ValueError)),
    (_exit, lambda r: isinstance(r, RuntimeError) and str(r) == "no result"),
])
def test_run_then_hands_over_value_exception_or_no_result(root, work, check):
    got = _run(root, work)
    assert len(got) == 1 and check(got[0])
