"""The walks' windows are made as the window tests make theirs: each process of a
parallel run on an X server of its own, every root or toplevel destroyed leaving
Tk's record of the display's focus on no freed window, and destroyed roots freed
on the main thread before the next test (see tests/gui/conftest.py)."""

import os

import pytest

from tests.gui._tk import free_retired_roots, guard_focus_record
from tests.gui._xserver import own_display_for_worker


@pytest.fixture(autouse=True)
def _free_retired_roots():
    free_retired_roots()


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: an example that runs longer than a minute")
    guard_focus_record()
    own_display_for_worker()


def pytest_collection_modifyitems(config, items):
    """Slow examples run only with QORVANE_SLOW=1 (as ``make acceptance`` sets it)."""
    if os.environ.get("QORVANE_SLOW") == "1":
        return
    skip = pytest.mark.skip(reason="slow example: run by make acceptance (QORVANE_SLOW=1)")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)
