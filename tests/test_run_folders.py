"""The test run writes no caches into the user's home (tests/conftest.py)."""

import os
import subprocess
import sys

from qorvane import _gmshcompat


def test_the_runs_caches_are_a_folder_of_its_own():
    cache = os.environ["XDG_CACHE_HOME"]
    assert cache == os.environ["QORVANE_TEST_CACHE"] and os.path.isdir(cache)
    users = os.path.realpath(os.path.join(os.path.expanduser("~"), ".cache"))
    assert os.path.commonpath([os.path.realpath(cache), users]) != users
    assert _gmshcompat._cache_folder() == os.path.join(cache, "qorvane")
    # the programs that tests start keep to it as well
    code = "import os; print(os.environ['XDG_CACHE_HOME'])"
    seen = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True).stdout.strip()
    assert seen == cache
