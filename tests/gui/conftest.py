"""Each process of a parallel window-test run works on an X server of its own.

Keyboard focus, pointer grabs and window stacking belong to a display: windows
of test processes sharing one server take them from each other, and a focus
moved between two processes' windows at the wrong moment has ended processes.
The server started here ends with the process, which keeps a connection to it
open for its whole life (a server left without clients would end before the
first window connects).

Tk's record of a display's focus window is shared by every root of a process;
each root or toplevel destroyed in a test process while its application holds
no focus first takes the record (``guard_focus_record``), so that no later
``focus_force`` follows it to a freed window. Destroyed roots are freed on the
main thread before the next test (``free_retired_roots``), never by a worker
thread's garbage collection."""


import pytest

from tests.gui import _appwin, _tk
from tests.gui._tk import free_retired_roots, guard_focus_record
from tests.gui._xserver import own_display_for_worker

# A start-up hook for window processes that tests start (its name is the
# interpreter's, so it is no module of the test package).
collect_ignore = ["_launcher_hook"]

# The shared fixtures of the window tests, for any module of the folder to ask for
# by name: Tk roots (``private_root`` on an X server of the test process's own), the
# main window's settings home, windows and answered dialogs, and the live widget
# state given back after a test.
root, private_root, _private_display = _tk.root, _tk.private_root, _tk._private_display
_restore_widget_state = _tk._restore_widget_state
home, tkroot, make_app, boxes = _appwin.home, _appwin.tkroot, _appwin.make_app, _appwin.boxes


@pytest.fixture(autouse=True)
def _free_retired_roots():
    free_retired_roots()


@pytest.fixture(autouse=True)
def _si_display_units_after():
    # A test that changes the process's display units (directly or through a
    # window's settings) must not hand them to the next test of its process.
    yield
    from qorvane.gui import widgets
    from qorvane.units import SI
    widgets.set_units(SI)


@pytest.fixture(autouse=True)
def _english_after():
    # A test that switches the process's language (directly or through the
    # Preferences window) must not hand it to the next test of its process.
    yield
    from qorvane.gui import i18n
    if i18n.language() != "en":
        i18n.set_language("en")


def pytest_configure(config):
    guard_focus_record()
    own_display_for_worker()
