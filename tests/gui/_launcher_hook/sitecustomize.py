"""Read-only state of a window program started by a test, for the test to read.

With QORVANE_TEST_STATE naming a file, the process that enters Tk's main loop first
writes the window's state there as JSON every 0.2 s: the step, whether a mesh and a
result are held, whether a solver process lives, the status line and the message
log, and how many main windows exist. Processes started by it (a spawned solver)
inherit a marker and write nothing. The window program itself is not changed.
"""

import os

_PATH = os.environ.get("QORVANE_TEST_STATE")
_CHILD = os.environ.get("_QORVANE_TEST_STATE_CHILD")
if _PATH:
    os.environ["_QORVANE_TEST_STATE_CHILD"] = "1"

if _PATH and not _CHILD:
    import gc
    import tkinter

    _real_mainloop = tkinter.Misc.mainloop
    _real_freeze = gc.freeze
    # the windows the start-up froze out of the collector's lists (gc.get_objects)
    _frozen_apps = []

    def _freeze():
        from qorvane.gui.app import App
        _frozen_apps.extend(o for o in gc.get_objects() if isinstance(o, App))
        _real_freeze()

    gc.freeze = _freeze

    def _state():
        from qorvane.gui.app import App
        apps = _frozen_apps + [o for o in gc.get_objects() if isinstance(o, App)
                               and not any(o is f for f in _frozen_apps)]
        a = apps[-1]
        return {"apps": len(apps), "step": a.step, "mesh": a.mesh is not None,
                "meshing": bool(a.meshing), "result": a.result is not None,
                "proc": a.proc is not None, "status": a.solve_status,
                "log": a.msg.get("1.0", "end"), "title": a.root.title()}

    def _mainloop(self, n=0):
        import json

        def write():
            try:
                text = json.dumps(_state())
            except Exception as e:  # the state is read by a test: say what broke
                text = json.dumps({"hook_error": repr(e)})
            with open(_PATH + ".tmp", "w", encoding="utf-8") as f:
                f.write(text)
            os.replace(_PATH + ".tmp", _PATH)
            self.after(200, write)

        self.after(200, write)
        return _real_mainloop(self, n)

    tkinter.Misc.mainloop = _mainloop
