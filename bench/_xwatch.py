"""Watching another process's windows from outside it: the names of the top-level windows
of the X display that are viewable now, read through libX11, so that a bench can time a
program as it runs without touching its code."""

import ctypes
import ctypes.util
import os


class _Attributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


_VIEWABLE = 2

# Xlib's error handler is the process's, kept after any one Display is gone: a Tk of the same
# process that meets an X error later calls it (a freed one crashed the process)
_IGNORE_ERRORS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)


class Display:
    """A connection to the display of $DISPLAY; ``viewable()`` lists the names of its
    viewable top-level windows (children of the root window; without a window manager, as
    under Xvfb, these are the programs' own top-level windows)."""

    def __init__(self):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x = self.x
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_Attributes)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        # a window that goes away between the listing and the question is no error here
        x.XSetErrorHandler(_IGNORE_ERRORS)
        self.d = x.XOpenDisplay(os.environ.get("DISPLAY", "").encode() or None)
        if not self.d:
            raise RuntimeError("The display %r cannot be opened." % os.environ.get("DISPLAY"))
        self.root = x.XDefaultRootWindow(self.d)

    def viewable(self):
        """The names of the viewable children of the root window (unnamed ones left out)."""
        x = self.x
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not x.XQueryTree(self.d, self.root, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                            ctypes.byref(count)):
            return []
        names = []
        try:
            for i in range(count.value):
                w = children[i]
                a = _Attributes()
                if not x.XGetWindowAttributes(self.d, w, ctypes.byref(a)) or a.map_state != _VIEWABLE:
                    continue
                name = ctypes.c_char_p()
                if x.XFetchName(self.d, w, ctypes.byref(name)) and name.value is not None:
                    names.append(name.value.decode("utf-8", "replace"))
                    x.XFree(name)
        finally:
            if children:
                x.XFree(children)
        x.XSync(self.d, 0)
        return names
