import os

import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: an example that runs longer than a minute")


def pytest_collection_modifyitems(config, items):
    """Slow examples run only with QORVANE_SLOW=1 (as ``make acceptance`` sets it)."""
    if os.environ.get("QORVANE_SLOW") == "1":
        return
    skip = pytest.mark.skip(reason="slow example: run by make acceptance (QORVANE_SLOW=1)")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)
