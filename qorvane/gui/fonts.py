"""The package's font files, made usable by the running process.

The font files in the ``fonts`` folder beside this module are registered for
this process only, without installing anything on the computer: through
gdi32's ``AddFontResourceExW`` with ``FR_PRIVATE`` on Windows, Core Text's
``CTFontManagerRegisterFontsForURL`` with the process scope on macOS, and
fontconfig's ``FcConfigAppFontAddFile`` on the current configuration
elsewhere. The platform libraries are loaded at run time through ctypes, so a
missing library or function only means fewer fonts: registration stops
quietly with the files registered so far. Nothing here reports a failure.

The interface typeface is Archivo, with Source Sans 3 as its first fallback;
:func:`ui_family` picks the first of :data:`UI_FAMILIES` that Tk can see, and
:func:`plot_families` hands Matplotlib the registered files and the families
it can then use.

The library loaders (:func:`_find_library`, :func:`_open_library`,
:func:`_open_windll`) are the only places that touch the platform, so tests
can put stand-ins for gdi32, Core Text and fontconfig in their place.
"""

import ctypes
import ctypes.util
import os
import sys

__all__ = [
    "FONT_DIR",
    "FAMILY",
    "BUNDLED",
    "SEMIBOLD",
    "UI_FAMILIES",
    "register_bundled",
    "ui_family",
    "plot_families",
]

#: Folder of the package's font files.
FONT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fonts")

#: The interface family.
FAMILY = "Archivo"

#: Files registered for the process, in this order.
BUNDLED = (
    "Archivo-Regular.ttf",
    "Archivo-SemiBold.ttf",
    "Archivo-Bold.ttf",
    "SourceSans3-Regular.otf",
    "SourceSans3-Semibold.otf",
    "SourceSans3-Bold.otf",
    "osifont.ttf",
)

#: Family name of the semibold face of each interface family.
SEMIBOLD = {"Archivo": "Archivo SemiBold", "Source Sans 3": "Source Sans 3 Semibold"}

#: Interface families, most wanted first.
UI_FAMILIES = (
    FAMILY,
    "Source Sans 3",
    "SF Pro Text",
    "Segoe UI Variable Text",
    "Segoe UI",
    "Cantarell",
    "Noto Sans",
    "DejaVu Sans",
)

_FR_PRIVATE = 0x10
_CT_SCOPE_PROCESS = 1
_CORE_TEXT = "/System/Library/Frameworks/CoreText.framework/CoreText"
_CORE_FOUNDATION = "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation"

# Full paths registered in this process, in registration order.
_registered = []


class _StopRegistering(Exception):
    """A platform library or function is missing: no further file can be
    registered in this call."""


def _find_library(name):
    return ctypes.util.find_library(name)


def _open_library(name):
    return ctypes.CDLL(name)


def _open_windll(name):
    return ctypes.WinDLL(name)


def _add_windows(path, state):
    fn = state.get("gdi32")
    if fn is None:
        try:
            fn = _open_windll("gdi32").AddFontResourceExW
        except (OSError, AttributeError) as exc:
            raise _StopRegistering() from exc
        fn.argtypes = [ctypes.c_wchar_p, ctypes.c_uint32, ctypes.c_void_p]
        fn.restype = ctypes.c_int
        state["gdi32"] = fn
    return fn(path, _FR_PRIVATE, None) != 0


def _add_fontconfig(path, state):
    fn = state.get("fontconfig")
    if fn is None:
        name = _find_library("fontconfig")
        if not name:
            raise _StopRegistering()
        try:
            fn = _open_library(name).FcConfigAppFontAddFile
        except (OSError, AttributeError) as exc:
            raise _StopRegistering() from exc
        fn.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        fn.restype = ctypes.c_int
        state["fontconfig"] = fn
    # The file system's own bytes: UTF-8, and a name that is not UTF-8 as it is.
    return fn(None, os.fsencode(path)) != 0


def _register_mac(path):
    """Register one file with Core Text for this process; True on success.
    A framework or function that cannot be found raises (OSError or
    AttributeError), which ends the caller's registration."""
    ct = _open_library(_CORE_TEXT)
    cf = _open_library(_CORE_FOUNDATION)
    make_url = cf.CFURLCreateFromFileSystemRepresentation
    make_url.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_long, ctypes.c_bool]
    make_url.restype = ctypes.c_void_p
    release = cf.CFRelease
    release.argtypes = [ctypes.c_void_p]
    release.restype = None
    register = ct.CTFontManagerRegisterFontsForURL
    register.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p]
    register.restype = ctypes.c_bool

    raw = path.encode("utf-8")
    url = make_url(None, raw, len(raw), False)
    if not url:
        return False
    try:
        return bool(register(url, _CT_SCOPE_PROCESS, None))
    finally:
        release(url)


def _add_mac(path, state):
    try:
        return _register_mac(path)
    except (OSError, AttributeError) as exc:
        raise _StopRegistering() from exc


def register_bundled():
    """Register the package's font files for this process; return a new list
    of the paths registered. Once something is registered, later calls
    return the same paths without touching the platform."""
    if _registered:
        return list(_registered)
    if sys.platform == "win32":
        add = _add_windows
    elif sys.platform == "darwin":
        add = _add_mac
    else:
        add = _add_fontconfig
    state = {}
    for name in BUNDLED:
        path = os.path.join(FONT_DIR, name)
        if not os.path.exists(path):
            continue
        try:
            ok = add(path, state)
        except _StopRegistering:
            break
        if ok:
            _registered.append(path)
    return list(_registered)


def ui_family(root):
    """The interface family Tk knows for ``root``, or "" to keep Tk's default."""
    try:
        import tkinter.font
        known = set(tkinter.font.families(root))
    except Exception:  # no Tk font support or a Tk error: keep the default
        return ""
    for name in UI_FAMILIES:
        if name in known:
            return name
    return ""


def plot_families():
    """Family names for Matplotlib, most wanted first. Adds the registered
    files to Matplotlib's font manager (again, on every call)."""
    out = []
    try:
        from matplotlib import font_manager
    except ImportError:
        return out
    for path in _registered:
        try:
            font_manager.fontManager.addfont(path)
        except (OSError, RuntimeError, ValueError):
            pass
    known = {f.name for f in font_manager.fontManager.ttflist}
    for name in UI_FAMILIES + ("Helvetica Neue",):
        if name in known and name not in out:
            out.append(name)
    return out
