"""The test run writes nothing into the user's home (tests/conftest.py)."""

import os
import pwd
import subprocess
import sys

from qorvane import _gmshcompat


def test_the_run_has_a_home_of_its_own():
    home = os.environ["QORVANE_TEST_HOME"]
    users = os.path.realpath(pwd.getpwuid(os.getuid()).pw_dir)
    assert os.path.realpath(home) != users
    assert os.path.expanduser("~") == home
    assert os.environ["XDG_CACHE_HOME"] == os.path.join(home, ".cache")
    assert _gmshcompat._cache_folder() == os.path.join(home, ".cache", "qorvane")
    # the programs that tests start keep to it as well
    code = "import os; print(os.path.expanduser('~'), os.environ['XDG_CACHE_HOME'])"
    seen = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True).stdout.split()
    assert seen == [home, os.path.join(home, ".cache")]
