"""Recording stand-ins for the OpenGL bindings and a context, for tests of the
OpenGL surface that need no graphics: every ``gl*`` call is kept in
``calls`` as (name, args); ``GL_*`` names are distinct integers."""

import zlib


class FakeGL:
    def __init__(self, version=b"1.1 Fake"):
        self.calls = []
        self.version = version
        self._next = {"glGenLists": 0, "glGenTextures": 0}
        self.fail_on = None        # name of a call that raises

    def __getattr__(self, name):
        if name.startswith("GL_"):
            value = zlib.crc32(name.encode()) & 0xFFFFFF
            setattr(self, name, value)
            return value
        if not name.startswith("gl"):
            raise AttributeError(name)

        def call(*args):
            self.calls.append((name, args))
            if name == self.fail_on:
                raise RuntimeError(f"{name} failed")
            if name in self._next:
                self._next[name] += 1
                return self._next[name]
            if name == "glGetString":
                return self.version if args[0] == self.GL_VERSION else b"Fake renderer"
            if name == "glReadPixels":
                return bytes(args[2] * args[3] * 3)
            return None
        return call

    def names(self):
        return [n for n, _a in self.calls]

    def of(self, name):
        return [a for n, a in self.calls if n == name]


class FakeContext:
    def __init__(self):
        self.calls = []

    def make_current(self):
        self.calls.append("make_current")

    def swap(self):
        self.calls.append("swap")

    def release(self):
        self.calls.append("release")
