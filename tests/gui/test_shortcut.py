"""Desktop shortcuts: names, version icons, removal rules, and the Windows and macOS
writers with the platform switched and stand-in programs."""

import os
import plistlib
import stat
import subprocess
import sys

import pytest

from qorvane.gui import shortcut as sc


@pytest.fixture
def version(monkeypatch):
    def set_version(v):
        monkeypatch.setattr(sc, "_version", lambda: v)
    return set_version


@pytest.fixture
def home(tmp_path, monkeypatch):
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    monkeypatch.setattr(sys, "prefix", str(tmp_path / "prefix"))
    return h


# -- names -------------------------------------------------------------------

@pytest.mark.parametrize("v, beta", [
    ("0.9.1.3b1", True), ("0.9.1.3rc2", True), ("0.9.1.3a", True), ("0.9.1.3B1", True),
    ("2.0-beta", True), ("0.9.1.1", False), ("0.9.1.3.dev1", False), ("1.0.post2", False),
    ("rc1", False),
])
def test_is_beta(v, beta):
    assert sc.is_beta(v) is beta


@pytest.mark.parametrize("v, num", [
    ("0.9.1.3b1", "0.9.1.3"), ("0.9.1.1", "0.9.1.1"), ("1.2.dev3", "1.2"), ("10", "10"),
    ("1..2", "1"), ("rel-1.2", "rel-1.2"), ("dev", "dev"),
])
def test_number(v, num):
    assert sc.number(v) == num


def test_names_default_to_the_installed_version(version):
    version("0.9.1.3b1")
    assert (sc.is_beta(), sc.number(""), sc.product(), sc.label()) == \
        (True, "0.9.1.3", "Qorvane Beta", "Qorvane Beta 0.9.1.3")
    assert sc.label("0.9.1.1") == "Qorvane 0.9.1.1" and sc.product("0.9.1.1") == "Qorvane"
    version("")
    assert (sc.is_beta(), sc.number(), sc.label()) == (False, "", "Qorvane")


def test_version_missing_from_the_package(monkeypatch):
    import qorvane
    assert sc._version() == qorvane.__version__
    monkeypatch.delattr(qorvane, "__version__")
    assert sc._version() == "" and sc.label() == "Qorvane"


@pytest.mark.parametrize("platform, pythonw, gui", [
    ("win32", True, "pythonw.exe"), ("win32", False, "python.exe"),
    ("darwin", True, "python.exe"), ("linux", True, "python.exe"),
])
def test_python_gui(monkeypatch, tmp_path, platform, pythonw, gui):
    (tmp_path / "python.exe").touch()
    if pythonw:
        (tmp_path / "pythonw.exe").touch()
    monkeypatch.setattr(sys, "executable", str(tmp_path / "python.exe"))
    monkeypatch.setattr(sys, "platform", platform)
    assert sc._python_gui() == str(tmp_path / gui)


# -- icons -------------------------------------------------------------------

def test_version_icon_pixels(home):
    beta = sc.version_icon("0.9.1.3b1", 512)
    assert beta.mode == "RGBA" and beta.size == (512, 512)
    assert beta.getpixel((256, 500)) == (8, 6, 7, 245)
    assert beta.getpixel((508, 51)) == (255, 167, 70, 255)
    release = sc.version_icon("0.9.1.1", 512)
    assert release.getpixel((508, 51)) != (255, 167, 70, 255)
    assert sc.version_icon().size == (256, 256)


def test_version_icon_without_a_version(version):
    version("")
    img = sc.version_icon(size=512)
    assert img.getpixel((256, 436)) == (8, 6, 7, 245)  # the band, no lettering
    assert img.getpixel((508, 51)) != (255, 167, 70, 255)


def test_version_icon_without_fonts_and_with_a_long_version(monkeypatch, tmp_path):
    monkeypatch.setattr(sc, "FONT_DIR", str(tmp_path / "none"))
    for size in (512, 64, 16):  # the built-in font is wider than 0.88 S at the small sizes
        img = sc.version_icon("0.9.1.3b1" + ".1" * 20, size)
        assert img.size == (size, size)


def test_write_icons(home):
    from PIL import Image
    icons = sc.write_icons("0.9.1.3b1")
    folder = os.path.join(sys.prefix, "qorvane-icon")
    assert icons == {k: os.path.join(folder, "qorvane." + k) for k in ("png", "ico", "icns")}
    assert list(icons) == ["png", "ico", "icns"]
    assert Image.open(icons["png"]).size == (256, 256)
    assert Image.open(icons["ico"]).info["sizes"] == {(n, n) for n in (16, 24, 32, 48, 64, 128, 256)}
    with Image.open(icons["icns"]) as im:
        im.load()
        assert im.format == "ICNS"


def test_write_icons_without_the_mark(home, monkeypatch, tmp_path):
    monkeypatch.setattr(sc, "ICON_DIR", str(tmp_path / "gone"))
    assert sc.write_icons() == {"png": str(tmp_path / "gone" / "qorvane.png"),
                                "ico": str(tmp_path / "gone" / "qorvane.ico")}
    assert os.listdir(os.path.join(sys.prefix, "qorvane-icon")) == []


def test_package_icons_and_fonts_are_there():
    from PIL import Image
    for f in ("Archivo-Bold.ttf", "SourceSans3-Bold.otf"):
        assert os.path.isfile(os.path.join(sc.FONT_DIR, f))
    assert Image.open(os.path.join(sc.ICON_DIR, "qorvane.png")).size == (256, 256)
    assert len(Image.open(os.path.join(sc.ICON_DIR, "qorvane.ico")).info["sizes"]) == 7


# -- editions and removal ----------------------------------------------------

@pytest.mark.parametrize("v, name, same", [
    ("0.9.1.1", "Qorvane.lnk", True), ("0.9.1.1", "Qorvane 0.9.1.1.lnk", True),
    ("0.9.1.1", "/x/Qorvane 0.9.1.3.app", True), ("0.9.1.1", "qorvane.desktop", True),
    ("0.9.1.1", "QORVANE 0.9.1.1.LNK", True),
    ("0.9.1.1", "Qorvane Beta 0.9.1.3.lnk", False), ("0.9.1.1", "qorvane-beta.desktop", False),
    ("0.9.1.1", "Qorvane Tools.lnk", False), ("0.9.1.1", "Qorvane2.lnk", False),
    ("0.9.1.3b1", "Qorvane Beta 0.9.1.3.lnk", True), ("0.9.1.3b1", "Qorvane Beta.app", True),
    ("0.9.1.3b1", "qorvane-beta.desktop", True),
    ("0.9.1.3b1", "Qorvane 0.9.1.1.lnk", False), ("0.9.1.3b1", "qorvane.desktop", False),
])
def test_same_edition(version, v, name, same):
    version(v)
    assert sc._same_edition(name) is same


def test_nothing_requested_removes_nothing(monkeypatch):
    monkeypatch.setattr(sc, "remove_shortcut", lambda: pytest.fail("removed"))
    assert sc.create_shortcut(False, False) == "No shortcut requested."


def test_remove_keeps_what_cannot_be_deleted(home, version, monkeypatch):
    version("0.9.1.1")
    apps = home / ".local" / "share" / "applications"
    apps.mkdir(parents=True)
    (apps / "qorvane.desktop").write_text("x")
    monkeypatch.setattr(os, "remove", lambda p: (_ for _ in ()).throw(PermissionError(p)))
    assert sc.remove_shortcut() == "No shortcuts found."
    assert (apps / "qorvane.desktop").exists()


# -- Windows -----------------------------------------------------------------

FAKE_PS = """#!/bin/sh
printf '%s\\n' "$@" > "$PS_LOG/$(date +%s%N)"
case "$4" in
  *GetFolderPath*\\)) case "$4" in *Desktop*) echo "$PS_DESK";; *) echo "$PS_PROG";; esac;;
esac
if [ -n "$PS_FAIL" ]; then echo "$PS_FAIL" >&2; exit 1; fi
"""


@pytest.fixture
def windows(home, monkeypatch, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    ps = bin_dir / "powershell"
    ps.write_text(FAKE_PS)
    ps.chmod(0o755)
    log = tmp_path / "log"
    log.mkdir()
    desk, prog = tmp_path / "Desk top", tmp_path / "Programs"
    desk.mkdir()
    prog.mkdir()
    monkeypatch.setenv("PATH", str(bin_dir) + os.pathsep + os.environ["PATH"])
    monkeypatch.setenv("PS_LOG", str(log))
    monkeypatch.setenv("PS_DESK", str(desk))
    monkeypatch.setenv("PS_PROG", str(prog))
    monkeypatch.delenv("PS_FAIL", raising=False)
    monkeypatch.setattr(sys, "platform", "win32")

    def calls():
        return [(log / f).read_text().splitlines() for f in sorted(os.listdir(log))]
    return {"desk": desk, "prog": prog, "calls": calls}


def test_windows_script_pieces():
    s = sc.windows_script("C:\\Py\\pythonw.exe", "", "C:\\it's\\q.ico", "C:\\Users\\o'k",
                          name="Qorvane 0.9.1.3")
    assert s == (
        "$w = New-Object -ComObject WScript.Shell; foreach ($d in @("
        "[Environment]::GetFolderPath('Desktop'), [Environment]::GetFolderPath('Programs')"
        ")) { $s = $w.CreateShortcut((Join-Path $d 'Qorvane 0.9.1.3.lnk')); "
        "$s.TargetPath = 'C:\\Py\\pythonw.exe'; $s.Arguments = ''; "
        "$s.IconLocation = 'C:\\it''s\\q.ico,0'; $s.WorkingDirectory = 'C:\\Users\\o''k'; "
        "$s.Description = 'Qorvane 0.9.1.3: structural, thermal and CFD simulation'; "
        "$s.Save() }; try { Start-Process -FilePath 'ie4uinit.exe' -ArgumentList '-show' "
        "-WindowStyle Hidden } catch { }")
    assert "\n" not in s
    assert "@([Environment]::GetFolderPath('Programs')))" in sc.windows_script("t", "a", "i", "h",
                                                                                desktop=False)
    assert "@())" in sc.windows_script("t", "a", "i", "h", False, False)


def test_windows_create_and_remove(windows, version, monkeypatch, tmp_path):
    version("0.9.1.3")
    monkeypatch.setattr("sysconfig.get_path", lambda name, *scheme: None)
    monkeypatch.setattr(sys, "executable", str(tmp_path / "python.exe"))
    monkeypatch.chdir(tmp_path)
    (tmp_path / "qorvane-gui.exe").touch()  # in the working folder: not the launcher
    old = windows["desk"] / "Qorvane 0.9.1.1.lnk"
    beta = windows["desk"] / "Qorvane Beta 0.9.1.3.lnk"
    old.touch()
    beta.touch()
    assert sc.create_shortcut() == \
        "Created 'Qorvane 0.9.1.3' shortcuts on the desktop and in the Start menu."
    assert not old.exists() and beta.exists()
    calls = windows["calls"]()
    assert [c[3] for c in calls[:2]] == ["[Environment]::GetFolderPath('Desktop')",
                                         "[Environment]::GetFolderPath('Programs')"]
    args = calls[2]
    assert args[:3] == ["-NoProfile", "-NonInteractive", "-Command"]
    script = args[3]
    # no launcher in a scripts folder: the console-less interpreter (no launcher in the
    # working folder is looked for either)
    assert ("$s.TargetPath = '%s'; $s.Arguments = '-m qorvane.gui'" % sys.executable) in script
    ico = os.path.join(sys.prefix, "qorvane-icon", "qorvane.ico")
    assert ("$s.IconLocation = '%s,0'" % ico) in script
    assert sc._windows(False, True) == "Created 'Qorvane 0.9.1.3' shortcuts in the Start menu."


def test_windows_launcher_in_the_scripts_folder(windows, version, monkeypatch, tmp_path):
    version("0.9.1.3b1")
    (tmp_path / "Scripts").mkdir()
    exe = tmp_path / "Scripts" / "qorvane-gui.exe"
    exe.touch()
    monkeypatch.setattr("sysconfig.get_path", lambda name, *scheme: str(tmp_path / "Scripts"))
    assert sc._windows(True, False) == "Created 'Qorvane Beta 0.9.1.3' shortcuts on the desktop."
    script = windows["calls"]()[-1][3]
    assert ("$s.TargetPath = '%s'; $s.Arguments = ''" % exe) in script
    assert "Join-Path $d 'Qorvane Beta 0.9.1.3.lnk'" in script


def test_windows_failure_raises(windows, monkeypatch):
    monkeypatch.setenv("PS_FAIL", "Access is denied.")
    with pytest.raises(RuntimeError, match=r"^Could not create the shortcut:\nAccess is denied."):
        sc._windows()


def test_windows_folders_without_powershell_and_on_time_out(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    assert sc._windows_folders() == []
    import subprocess

    def slow(*a, **kw):
        assert kw["timeout"] == 60
        raise subprocess.TimeoutExpired(a[0], kw["timeout"])
    monkeypatch.setattr(subprocess, "run", slow)
    assert sc._windows_folders() == []


# -- macOS -------------------------------------------------------------------

@pytest.fixture
def mac(home, monkeypatch):
    monkeypatch.setattr(sys, "platform", "darwin")
    (home / "Desktop").mkdir()
    return home


@pytest.mark.parametrize("v, ident, icns", [
    ("0.9.1.3b1", "org.qorvane.Qorvane.beta", True),
    ("0.9.1.1", "org.qorvane.Qorvane", True),
    ("0.9.1.1", "org.qorvane.Qorvane", False),
])
def test_macos_bundle(mac, version, monkeypatch, v, ident, icns):
    version(v)
    if not icns:
        real = sc.write_icons
        monkeypatch.setattr(sc, "write_icons", lambda: {k: p for k, p in real().items()
                                                        if k != "icns"})
    name = sc.label()
    app = mac / "Applications" / (name + ".app")
    link = mac / "Desktop" / (name + ".app")
    assert sc.create_shortcut(True, False) == (
        "Created %s. Linked it on the desktop (%s). Open it from Finder (Go, Home, "
        "Applications) and drag it to the Dock to keep it." % (app, link))
    launcher = app / "Contents" / "MacOS" / "Qorvane"
    assert stat.S_IMODE(launcher.stat().st_mode) == 0o755
    assert launcher.read_text().splitlines() == \
        ["#!/bin/sh", 'exec "%s" -m qorvane.gui "$@"' % sys.executable]
    with open(app / "Contents" / "Info.plist", "rb") as fh:
        info = plistlib.load(fh)
    assert info["CFBundleShortVersionString"] == sc.number(v)
    assert info["CFBundleVersion"] == v
    assert info["CFBundleIdentifier"] == ident
    assert info["CFBundleExecutable"] == "Qorvane" and info["CFBundleName"] == name
    assert ("CFBundleIconFile" in info) is icns
    assert (app / "Contents" / "Resources" / "qorvane.icns").exists() is icns
    assert (app / "Contents" / "Resources" / "qorvane.png").exists()
    assert os.path.realpath(link) == str(app)
    assert sc.remove_shortcut() == "Removed %s, %s." % (link, app)
    assert not os.path.lexists(link) and not app.exists()


@pytest.mark.parametrize("plist", [None, b"not a list", plistlib.dumps(
    {"CFBundleIdentifier": "com.example.Results"})])
def test_macos_a_folder_of_the_users_named_like_a_bundle_is_kept(mac, version, plist):
    """Only a bundle this program made is removed: a folder "Qorvane 2024 results.app"
    of the user's (no Info.plist, an unreadable one, another program's) stays whole; it
    was deleted with all it held."""
    version("0.9.1.1")
    sc._macos(False)
    ours = mac / "Applications" / "Qorvane 0.9.1.1.app"
    theirs = mac / "Desktop" / "Qorvane 2024 results.app"
    (theirs / "Contents").mkdir(parents=True)
    (theirs / "data.csv").write_text("1,2\n")
    if plist is not None:
        (theirs / "Contents" / "Info.plist").write_bytes(plist)
    assert sc.remove_shortcut() == "Removed %s." % ours
    assert not ours.exists() and (theirs / "data.csv").read_text() == "1,2\n"


def test_macos_launcher_starts_an_interpreter_whose_path_has_shell_signs(mac, version,
                                                                         monkeypatch, tmp_path):
    # the path stood in double quotes as it was: a $ or a backquote in it ran as shell code
    version("0.9.1.1")
    folder = tmp_path / 'Py $(touch hit) `touch hit2` "q" \\ 100%'
    folder.mkdir()
    fake = folder / "python3"
    fake.write_text('#!/bin/sh\nprintf "%s|" "$0" "$@"\n')
    fake.chmod(0o755)
    monkeypatch.setattr(sys, "executable", str(fake))
    monkeypatch.setattr(sc, "_installed_gui", lambda: None)
    sc._macos(False)
    launcher = mac / "Applications" / "Qorvane 0.9.1.1.app" / "Contents" / "MacOS" / "Qorvane"
    out = subprocess.run(["/bin/sh", str(launcher), "a b"], capture_output=True, text=True,
                         cwd=tmp_path, timeout=60).stdout
    assert out == "%s|-m|qorvane.gui|a b|" % fake
    assert not (tmp_path / "hit").exists() and not (tmp_path / "hit2").exists()


def test_macos_desktop_link(mac, version):
    version("0.9.1.1")
    link = mac / "Desktop" / "Qorvane 0.9.1.1.app"
    os.symlink(mac / "gone", link)  # stale, and not of the edition's pattern once removed
    assert "Linked it" in sc._macos(True)
    assert os.readlink(link) == str(mac / "Applications" / "Qorvane 0.9.1.1.app")
    os.remove(link)
    link.mkdir()
    assert "Linked it" not in sc._macos(True)
    assert link.is_dir() and not link.is_symlink()
    assert "Linked it" not in sc.create_shortcut(False, True)
