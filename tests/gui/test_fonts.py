import ctypes
import os
import sys

import pytest

from qorvane.gui import fonts

REAL_DIR = fonts.FONT_DIR


class FakeFunction:
    """A stand-in for a ctypes foreign function: records its calls and
    answers from ``results`` (a callable of the arguments)."""

    def __init__(self, log, name, results):
        self.log, self.name, self.results = log, name, results
        self.argtypes = self.restype = "undeclared"

    def __call__(self, *args):
        self.log.append((self.name,) + args)
        return self.results(*args)


class FakeLibrary:
    def __init__(self, log, **functions):
        for name, results in functions.items():
            setattr(self, name, FakeFunction(log, name, results))


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """A font folder holding empty stand-ins for every bundled file, and an
    empty registration state."""
    for name in fonts.BUNDLED:
        (tmp_path / name).write_bytes(b"")
    monkeypatch.setattr(fonts, "FONT_DIR", str(tmp_path))
    monkeypatch.setattr(fonts, "_registered", [])
    return tmp_path


def paths(folder, names):
    return [os.path.join(str(folder), n) for n in names]


@pytest.fixture
def fontconfig(monkeypatch):
    """Linux with a stand-in fontconfig; ``refuse`` holds file names that
    the stand-in refuses."""
    log, refuse, finds = [], set(), []
    lib = FakeLibrary(log, FcConfigAppFontAddFile=lambda cfg, p: 0 if
                      os.path.basename(p.decode()) in refuse else 1)
    monkeypatch.setattr(sys, "platform", "linux")
    monkeypatch.setattr(fonts, "_find_library", lambda n: finds.append(n) or "libfontconfig.so.1")
    monkeypatch.setattr(fonts, "_open_library", lambda n: lib)
    return log, refuse, finds, lib


def test_fontconfig_registers_all_in_order_once(folder, fontconfig):
    log, _refuse, finds, lib = fontconfig
    first = fonts.register_bundled()
    assert first == paths(folder, fonts.BUNDLED)
    assert finds == ["fontconfig"]
    fn = lib.FcConfigAppFontAddFile
    assert fn.argtypes == [ctypes.c_void_p, ctypes.c_char_p] and fn.restype is ctypes.c_int
    assert log[0] == ("FcConfigAppFontAddFile", None, first[0].encode("utf-8"))
    calls = len(log)
    second = fonts.register_bundled()
    assert second == first and second is not first and second is not fonts._registered
    assert len(log) == calls and finds == ["fontconfig"]


def test_missing_and_refused_files_are_skipped(folder, fontconfig):
    log, refuse, _finds, _lib = fontconfig
    os.remove(folder / "Archivo-SemiBold.ttf")
    refuse.add("SourceSans3-Bold.otf")
    expected = [n for n in fonts.BUNDLED if n not in ("Archivo-SemiBold.ttf", "SourceSans3-Bold.otf")]
    assert fonts.register_bundled() == paths(folder, expected)
    assert len(log) == 6


def test_folder_name_that_is_not_utf8(tmp_path, monkeypatch, fontconfig):
    # A package installed under a folder whose name is not UTF-8: the path holds
    # lone surrogates, and fontconfig needs the folder's own bytes.
    raw = os.path.join(os.fsencode(str(tmp_path)), b"caf\xe9")
    os.mkdir(raw)
    for name in fonts.BUNDLED:
        open(os.path.join(raw, os.fsencode(name)), "wb").close()
    monkeypatch.setattr(fonts, "FONT_DIR", os.fsdecode(raw))
    monkeypatch.setattr(fonts, "_registered", [])
    log = []
    lib = FakeLibrary(log, FcConfigAppFontAddFile=lambda cfg, p: int(os.path.exists(p)))
    monkeypatch.setattr(fonts, "_open_library", lambda n: lib)
    assert len(fonts.register_bundled()) == len(fonts.BUNDLED)
    assert log[0][2] == os.path.join(raw, b"Archivo-Regular.ttf")


def test_no_fontconfig_registers_nothing_and_tries_again(folder, monkeypatch):
    finds = []
    monkeypatch.setattr(sys, "platform", "linux")
    monkeypatch.setattr(fonts, "_find_library", lambda n: finds.append(n))
    assert fonts.register_bundled() == []
    assert fonts.register_bundled() == []
    assert finds == ["fontconfig", "fontconfig"]


@pytest.mark.parametrize("failure", ["load", "function"])
def test_broken_fontconfig_ends_quietly(folder, monkeypatch, failure):
    monkeypatch.setattr(sys, "platform", "linux")
    monkeypatch.setattr(fonts, "_find_library", lambda n: "libfontconfig.so.1")

    def open_library(name):
        if failure == "load":
            raise OSError("cannot open shared object file")
        return FakeLibrary([])

    monkeypatch.setattr(fonts, "_open_library", open_library)
    assert fonts.register_bundled() == []


def test_nothing_in_folder(tmp_path, monkeypatch, fontconfig):
    monkeypatch.setattr(fonts, "FONT_DIR", str(tmp_path / "none"))
    monkeypatch.setattr(fonts, "_registered", [])
    assert fonts.register_bundled() == []
    assert fontconfig[0] == []


def test_windows_private_registration(folder, monkeypatch):
    log = []
    gdi32 = FakeLibrary(log, AddFontResourceExW=lambda p, flags, res:
                        0 if p.endswith("osifont.ttf") else 1)
    opened = []
    monkeypatch.setattr(sys, "platform", "win32")
    monkeypatch.setattr(fonts, "_open_windll", lambda n: opened.append(n) or gdi32)
    monkeypatch.setattr(fonts, "_find_library", lambda n: pytest.fail("fontconfig on Windows"))
    got = fonts.register_bundled()
    assert got == paths(folder, fonts.BUNDLED[:-1])
    assert opened == ["gdi32"]
    fn = gdi32.AddFontResourceExW
    assert fn.argtypes == [ctypes.c_wchar_p, ctypes.c_uint32, ctypes.c_void_p]
    assert fn.restype is ctypes.c_int
    assert log[0] == ("AddFontResourceExW", got[0], 0x10, None)
    assert len(log) == 7


def test_windows_without_gdi32_ends_quietly(folder, monkeypatch):
    # Off Windows ctypes has no WinDLL at all: the real loader fails.
    monkeypatch.setattr(sys, "platform", "win32")
    if hasattr(ctypes, "WinDLL"):
        monkeypatch.setattr(fonts, "_open_windll", lambda n: (_ for _ in ()).throw(OSError(n)))
    assert fonts.register_bundled() == []


class FakeMac:
    """Stand-ins for Core Foundation and Core Text."""

    def __init__(self, no_url=(), refuse=(), fail_after=None):
        self.log, self.opened = [], []
        self.no_url, self.refuse, self.fail_after = no_url, refuse, fail_after
        self.cf = FakeLibrary(
            self.log,
            CFURLCreateFromFileSystemRepresentation=lambda alloc, raw, n, is_dir:
                0 if os.path.basename(raw.decode()) in self.no_url else 1000 + len(self.log),
            CFRelease=lambda url: None)
        self.ct = FakeLibrary(
            self.log,
            CTFontManagerRegisterFontsForURL=lambda url, scope, err:
                not any(self._path_of(url).endswith(r) for r in self.refuse))

    def _path_of(self, url):
        for entry in reversed(self.log):
            if entry[0] == "CFURLCreateFromFileSystemRepresentation":
                return entry[2].decode()
        return ""

    def open(self, name):
        self.opened.append(name)
        if self.fail_after is not None and len(self.opened) > self.fail_after:
            raise OSError("image not found")
        return {fonts._CORE_TEXT: self.ct, fonts._CORE_FOUNDATION: self.cf}[name]

    def names(self):
        return [e[0] for e in self.log]


def test_mac_registration(folder, monkeypatch):
    mac = FakeMac(refuse=("osifont.ttf",))
    monkeypatch.setattr(sys, "platform", "darwin")
    monkeypatch.setattr(fonts, "_open_library", mac.open)
    got = fonts.register_bundled()
    assert got == paths(folder, fonts.BUNDLED[:-1])
    assert mac.opened[:2] == ["/System/Library/Frameworks/CoreText.framework/CoreText",
                              "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation"]
    # Each file: URL, registration with the process scope, release (also when refused).
    assert mac.names() == ["CFURLCreateFromFileSystemRepresentation",
                           "CTFontManagerRegisterFontsForURL", "CFRelease"] * 7
    url = mac.log[1][1]
    assert mac.log[1] == ("CTFontManagerRegisterFontsForURL", url, 1, None)
    assert mac.log[2] == ("CFRelease", url)
    make = mac.cf.CFURLCreateFromFileSystemRepresentation
    assert make.argtypes == [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_long, ctypes.c_bool]
    assert make.restype is ctypes.c_void_p
    reg = mac.ct.CTFontManagerRegisterFontsForURL
    assert reg.argtypes == [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p]
    assert reg.restype is ctypes.c_bool


def test_mac_url_failure_and_byte_length(monkeypatch):
    mac = FakeMac(no_url=("é.ttf",))
    monkeypatch.setattr(fonts, "_open_library", mac.open)
    assert fonts._register_mac("/fonts/é.ttf") is False
    raw = "/fonts/é.ttf".encode("utf-8")
    assert mac.log == [("CFURLCreateFromFileSystemRepresentation", None, raw, len(raw), False)]
    assert len(raw) == len("/fonts/é.ttf") + 1


def test_mac_missing_framework_stops_the_loop(folder, monkeypatch):
    mac = FakeMac(fail_after=4)          # the third file cannot load Core Text
    monkeypatch.setattr(sys, "platform", "darwin")
    monkeypatch.setattr(fonts, "_open_library", mac.open)
    assert fonts.register_bundled() == paths(folder, fonts.BUNDLED[:2])
    assert len(mac.opened) == 5


@pytest.mark.parametrize("known,expected", [
    ({"Archivo", "Source Sans 3", "DejaVu Sans"}, "Archivo"),
    ({"Source Sans 3", "DejaVu Sans"}, "Source Sans 3"),
    ({"Segoe UI", "DejaVu Sans"}, "Segoe UI"),
    ({"DejaVu Sans"}, "DejaVu Sans"),
    ({"archivo", "source sans 3", "Comic"}, ""),
    (set(), ""),
])
def test_ui_family(monkeypatch, known, expected):
    import tkinter.font
    monkeypatch.setattr(tkinter.font, "families", lambda root=None, displayof=None: tuple(known))
    assert fonts.ui_family(object()) == expected


CHAIN = ["Archivo", "Source Sans 3", "SF Pro Text", "Segoe UI Variable Text", "Segoe UI",
         "Cantarell", "Noto Sans", "DejaVu Sans"]


def test_ui_family_falls_back_along_the_chain(monkeypatch):
    import tkinter.font
    picked = []
    for i in range(len(CHAIN) + 1):
        monkeypatch.setattr(tkinter.font, "families",
                            lambda root=None, displayof=None, i=i: tuple(CHAIN[i:]) + ("Comic",))
        picked.append(fonts.ui_family(object()))
    assert picked == CHAIN + [""]


def test_ui_family_when_tk_fails(monkeypatch):
    import tkinter
    import tkinter.font

    def broken(root=None, displayof=None):
        raise tkinter.TclError("no display")

    monkeypatch.setattr(tkinter.font, "families", broken)
    assert fonts.ui_family(object()) == ""


def test_constants():
    assert fonts.UI_FAMILIES[0] == fonts.FAMILY == SHIPPED["Archivo-Regular.ttf"]
    assert os.path.isabs(fonts.FONT_DIR)


def test_semibold_faces_are_asked_for_by_the_names_their_files_carry():
    ttLib = pytest.importorskip("fontTools.ttLib")
    carried = {}
    for name, family in SHIPPED.items():
        if "semibold" in name.lower():
            names = ttLib.TTFont(os.path.join(REAL_DIR, name), lazy=True)["name"]
            carried[family] = names.getDebugName(1)
    assert fonts.SEMIBOLD == carried


# ---- the shipped files -----------------------------------------------------

SHIPPED = {"Archivo-Regular.ttf": "Archivo", "Archivo-SemiBold.ttf": "Archivo",
           "Archivo-Bold.ttf": "Archivo", "SourceSans3-Regular.otf": "Source Sans 3",
           "SourceSans3-Semibold.otf": "Source Sans 3",
           "SourceSans3-Bold.otf": "Source Sans 3", "osifont.ttf": "osifont",
           "Inter-Regular.otf": "Inter", "Inter-Bold.otf": "Inter"}


def test_shipped_files_and_licences():
    assert set(fonts.BUNDLED) <= set(SHIPPED)
    total = sum(os.path.getsize(os.path.join(REAL_DIR, name)) for name in SHIPPED)
    assert total < 4 * 1024 * 1024
    for licence in ("LICENSE-Archivo.txt", "LICENSE-SourceSans3.md", "LICENSE-Inter.txt",
                    "LICENSE-osifont.txt", "LICENSE-osifont-GPL-3.txt"):
        assert os.path.getsize(os.path.join(REAL_DIR, licence)) > 1000


@pytest.mark.parametrize("name", sorted(SHIPPED))
def test_shipped_file_family(name):
    ttLib = pytest.importorskip("fontTools.ttLib")
    names = ttLib.TTFont(os.path.join(REAL_DIR, name), lazy=True)["name"]
    assert (names.getDebugName(16) or names.getDebugName(1)) == SHIPPED[name]


# ---- Matplotlib --------------------------------------------------------------

@pytest.fixture
def font_manager(monkeypatch):
    fm = pytest.importorskip("matplotlib.font_manager")
    added = []
    real = fm.fontManager.addfont
    monkeypatch.setattr(fm.fontManager, "addfont", lambda p: added.append(p) or real(p))
    monkeypatch.setattr(fm.fontManager, "ttflist", list(fm.fontManager.ttflist))
    return fm, added


def test_plot_families_before_registration(font_manager, monkeypatch):
    fm, added = font_manager
    monkeypatch.setattr(fonts, "_registered", [])
    out = fonts.plot_families()
    assert added == []
    known = {f.name for f in fm.fontManager.ttflist}
    assert out == [n for n in fonts.UI_FAMILIES + ("Helvetica Neue",) if n in known]


def test_plot_families_with_registered_files(font_manager, monkeypatch, tmp_path):
    fm, added = font_manager
    broken = tmp_path / "broken.ttf"
    broken.write_bytes(b"not a font")
    files = [os.path.join(REAL_DIR, n) for n in fonts.BUNDLED]
    monkeypatch.setattr(fonts, "_registered", [str(broken)] + files)
    out = fonts.plot_families()
    assert added == [str(broken)] + files
    assert out[:2] == ["Archivo", "Source Sans 3"]
    assert len(out) == len(set(out))
    if "Helvetica Neue" in out:
        assert out[-1] == "Helvetica Neue"
    assert fonts.plot_families() == out      # adding again changes nothing


def test_plot_families_without_matplotlib(monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.font_manager", None)
    assert fonts.plot_families() == []


# ---- Tk under a display ------------------------------------------------------

@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="fontconfig registration")
def test_tk_lists_registered_families(monkeypatch):
    tkinter = pytest.importorskip("tkinter")
    if not os.environ.get("DISPLAY"):
        pytest.skip("no display")
    monkeypatch.setattr(fonts, "_registered", [])
    got = fonts.register_bundled()
    assert got == [os.path.join(REAL_DIR, n) for n in fonts.BUNDLED]
    try:
        root = tkinter.Tk()
    except tkinter.TclError as exc:
        pytest.skip("no display: %s" % exc)
    try:
        root.withdraw()
        import tkinter.font
        known = set(tkinter.font.families(root))
        assert {"Archivo", "Source Sans 3", "osifont"} <= known
        assert fonts.ui_family(root) == "Archivo"
    finally:
        root.destroy()
