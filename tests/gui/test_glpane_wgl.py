"""The Windows layer of the OpenGL surface, run here with recording fakes of
user32, gdi32 and opengl32 under a patched platform."""

import ctypes

import pytest

from qorvane.gui import glpane
from qorvane.gui.camera import Camera
from qorvane.gui.glpane import GLPane, _PFD, _WGLContext
from tests.gui._fakegl import FakeGL
from tests.gui._tk import pump

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


class _Fn:
    """A foreign function: takes argtypes and restype, records its calls."""

    def __init__(self, lib, name, result):
        self.lib, self.name, self.result = lib, name, result
        self.argtypes = self.restype = None

    def __call__(self, *args):
        self.lib.calls.append((self.name, args))
        return self.result


class _Lib:
    def __init__(self, calls, **results):
        self.calls = calls
        for name, result in results.items():
            setattr(self, name, _Fn(self, name, result))


def fake_libs(dc=0x1234, pixel_format=7, set_ok=1, ctx=0x5678):
    calls = []
    return calls, (_Lib(calls, GetDC=dc, ReleaseDC=1),
                   _Lib(calls, ChoosePixelFormat=pixel_format, SetPixelFormat=set_ok,
                        SwapBuffers=1),
                   _Lib(calls, wglCreateContext=ctx, wglMakeCurrent=1, wglDeleteContext=1))


class _Widget:
    def winfo_id(self):
        return 0x99


@pytest.fixture
def libs(monkeypatch):
    made = {}

    def use(**results):
        made["calls"], made["libs"] = fake_libs(**results)
        monkeypatch.setattr(glpane, "_win_libs", lambda: made["libs"])
        return made["calls"]
    return use


def names(calls):
    return [n for n, _a in calls]


def test_pfd_layout():
    assert ctypes.sizeof(_PFD) == 40 and len(_PFD._fields_) == 26
    offsets = {name: getattr(_PFD, name).offset for name, _t in _PFD._fields_}
    assert offsets["dwFlags"] == 4 and offsets["iPixelType"] == 8
    assert offsets["bReserved"] == 27 and offsets["dwLayerMask"] == 28
    assert offsets["dwDamageMask"] == 36


def test_context_and_record(libs):
    calls = libs()
    c = _WGLContext(_Widget())
    assert names(calls) == ["GetDC", "ChoosePixelFormat", "SetPixelFormat", "wglCreateContext",
                            "wglMakeCurrent"]
    assert calls[0][1] == (0x99,) and c.hdc == 0x1234 and c.ctx == 0x5678
    pfd = calls[1][1][1]._obj
    assert calls[2][1][2]._obj is pfd and calls[2][1][1] == 7
    values = {name: getattr(pfd, name) for name, _t in _PFD._fields_}
    want = dict.fromkeys(values, 0)
    want.update(nSize=40, nVersion=1, dwFlags=37, cColorBits=32, cDepthBits=24)
    assert values == want
    assert c._g.SwapBuffers.argtypes == [ctypes.c_void_p]
    assert c._o.wglCreateContext.restype is ctypes.c_void_p
    c.swap()
    c.make_current()
    assert names(calls)[-2:] == ["SwapBuffers", "wglMakeCurrent"]
    c.release()
    c.release()
    assert names(calls)[-3:] == ["wglMakeCurrent", "wglDeleteContext", "ReleaseDC"]


@pytest.mark.parametrize("results, message, last", [
    (dict(dc=0), "GetDC failed", "GetDC"),
    (dict(pixel_format=0), "no OpenGL pixel format for the window", "ChoosePixelFormat"),
    (dict(set_ok=0), "no OpenGL pixel format for the window", "SetPixelFormat"),
    (dict(ctx=0), "wglCreateContext failed", "wglCreateContext"),
])
def test_failures(libs, results, message, last):
    calls = libs(**results)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        _WGLContext(_Widget())
    assert names(calls)[-1] == last


def test_pane_life_cycle_on_windows(root, libs, monkeypatch):
    calls = libs()
    gl = FakeGL()
    monkeypatch.setattr(glpane, "_PLATFORM", "win32")
    monkeypatch.setattr(glpane, "_gl", lambda: gl)

    def no_visual(master):
        raise AssertionError("no X visual on Windows")
    monkeypatch.setattr(glpane, "_linux_visual", no_visual)
    events = []
    p = GLPane(root, Camera(), lambda: ("plain", (1, 1, 1)))
    p.on_ready = lambda: events.append("ready")
    p.on_fail = events.append
    p.place(x=0, y=0, width=50, height=40)
    pump(root)
    assert events == ["ready"] and isinstance(p.ctx, _WGLContext) and p.gl_version == "1.1 Fake"
    assert p.frames >= 1 and "SwapBuffers" in names(calls) and p.failed is None
    p.destroy()
    assert names(calls)[-2:] == ["wglDeleteContext", "ReleaseDC"]


def test_pane_on_windows_without_pixel_format(root, libs, monkeypatch):
    libs(pixel_format=0)
    monkeypatch.setattr(glpane, "_PLATFORM", "win32")
    monkeypatch.setattr(glpane, "_gl", FakeGL)
    events = []
    p = GLPane(root, Camera(), lambda: ("plain", (1, 1, 1)))
    p.on_fail = events.append
    p.place(x=0, y=0, width=50, height=40)
    pump(root)
    assert events == ["no OpenGL pixel format for the window"] and p.ctx is None
    p.destroy()
