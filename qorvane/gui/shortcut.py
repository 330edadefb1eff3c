"""Create or remove the shortcuts that open the Qorvane application.

qorvane-gui --create-shortcut [--no-desktop] [--no-menu]
qorvane-gui --remove-shortcut      (or: python -m qorvane.gui ...)

From 0.9.1.3 each shortcut carries its version, in its name and on its icon: "Qorvane 0.9.1.3"
for a release, "Qorvane Beta 0.9.1.3" for a beta, which installs as a product of its own beside
the release. Windows: a .lnk on the desktop and in the Start menu. macOS: an .app in
~/Applications and a link to it on the desktop. Linux: a .desktop file in the applications menu
and on the desktop. On macOS and Linux an installed package's shortcuts start its installed
qorvane-gui command, a checkout's the interpreter with -m qorvane.gui. Making a shortcut first
removes the same edition's earlier ones, so an update never leaves an old version's shortcut
behind.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
from qorvane import _atomic

_HERE = os.path.dirname(os.path.abspath(__file__))
ICON_DIR = os.path.join(_HERE, "icons")
FONT_DIR = os.path.join(_HERE, "fonts")

# Reverse-domain identifier of the macOS bundle; a beta appends ".beta".
_BUNDLE_ID = "org.qorvane.Qorvane"
_PS_TIMEOUT = 60  # seconds for one folder question to PowerShell


def _version():
    try:
        # a package half-loaded or without its version gives no version, not an error
        from .. import __version__
        return str(__version__)
    except Exception:
        return ""


def is_beta(version=""):
    v = (version or _version()).lower()
    if re.search(r"\d(a|b|rc)\d*$", v):
        return True
    return "beta" in v


def number(version=""):
    """'0.9.1.3b1' -> '0.9.1.3'; '0.9.1.1' -> '0.9.1.1'."""
    s = version or _version()
    m = re.match(r"^(\d+(?:\.\d+)*)", s)
    return m.group(1) if m else s


def product(version=""):
    return "Qorvane Beta" if is_beta(version) else "Qorvane"


def label(version=""):
    """The shortcut's name: 'Qorvane 0.9.1.1', 'Qorvane Beta 0.9.1.3'."""
    return (product(version) + " " + number(version)).strip()


def _installation():
    """The sysconfig scheme whose library folder holds this package: the package
    installer's user, environment or system installation; None for a checkout."""
    import sysconfig
    parent = os.path.dirname(os.path.realpath(os.path.dirname(_HERE)))
    for scheme in sysconfig.get_scheme_names():
        for key in ("purelib", "platlib"):
            try:
                lib = sysconfig.get_path(key, scheme)
            except KeyError:
                continue
            if lib and os.path.realpath(lib) == parent:
                return scheme
    return None


def _installed_gui():
    """The ``qorvane-gui`` command that installing the package put in its
    installation's scripts folder, or None (a checkout, or no such command)."""
    import sysconfig
    scheme = _installation()
    if scheme is None:
        return None
    exe = os.path.join(sysconfig.get_path("scripts", scheme), "qorvane-gui")
    return exe if os.path.isfile(exe) and os.access(exe, os.X_OK) else None


def _python_gui():
    """The interpreter without a console window where one exists (pythonw on Windows)."""
    exe = sys.executable
    if sys.platform == "win32":
        w = os.path.join(os.path.dirname(exe), "pythonw.exe")
        if os.path.exists(w):
            return w
    return exe


# -- version icons -----------------------------------------------------------

_BAND = (8, 6, 7, 245)
_AMBER = (255, 167, 70, 255)
_NAVY = (8, 15, 28, 255)
_ICO_SIZES = [(16, 16), (24, 24), (32, 32), (48, 48), (64, 64), (128, 128), (256, 256)]


def version_icon(version="", size=256):
    """The Qorvane mark with its version on a navy band across its foot, in the website's
    amber, and for a beta an amber BETA tag at its top right (a Pillow image)."""
    from PIL import Image, ImageDraw, ImageFont

    def font(px):
        for name in ("Archivo-Bold.ttf", "SourceSans3-Bold.otf"):
            try:
                return ImageFont.truetype(os.path.join(FONT_DIR, name), int(px))
            except OSError:
                continue
        return ImageFont.load_default()

    def px_of(f):
        return getattr(f, "size", None)

    S = size
    mark = Image.open(os.path.join(ICON_DIR, "qorvane.png")).convert("RGBA")
    mark = mark.resize((S, S), Image.LANCZOS)
    img = Image.new("RGBA", (S, S), (0, 0, 0, 0))
    img.alpha_composite(mark)
    d = ImageDraw.Draw(img)
    text = number(version)
    band_h = int(0.3 * S)
    y0 = S - band_h
    d.rounded_rectangle((int(0.02 * S), y0, int(0.98 * S), S - 1), radius=int(0.32 * band_h),
                        fill=_BAND, outline=_AMBER, width=max(1, S // 96))
    f = font(0.62 * band_h)
    while f.getlength(text) > 0.88 * S and (px_of(f) or 0) > 6:
        smaller = font(px_of(f) - 1)
        if px_of(smaller) is None or px_of(smaller) >= px_of(f):
            break  # the built-in font has one size: shrinking stops here
        f = smaller
    tw = f.getlength(text)
    bb = f.getbbox(text) if text else (0, 0, 0, 0)
    d.text(((S - tw) / 2, y0 + (band_h - (bb[3] - bb[1])) / 2 - bb[1]), text,
           font=f, fill=_AMBER)
    if is_beta(version):
        tf = font(0.15 * S)
        pad = 0.03 * S
        w = tf.getlength("BETA") + 2 * pad
        h = 0.2 * S
        x1 = S - 1
        d.rounded_rectangle((x1 - w, 0, x1, h), radius=int(0.3 * h), fill=_AMBER)
        tb = tf.getbbox("BETA")
        d.text((x1 - w + pad, (h - (tb[3] - tb[1])) / 2 - tb[1]), "BETA", font=tf, fill=_NAVY)
    return img


def write_icons(version=""):
    """The versioned icon as .png, .ico (Windows) and .icns (macOS), kept in the installation's
    own folder: the data folder of the installation that holds the package (for a user's
    installation in their home), else sys.prefix."""
    import sysconfig
    out = {}
    scheme = _installation()
    base = sysconfig.get_path("data", scheme) if scheme else sys.prefix
    folder = os.path.join(base, "qorvane-icon")
    os.makedirs(folder, exist_ok=True)
    try:
        img = version_icon(version, 512)
    except Exception:
        return {"png": os.path.join(ICON_DIR, "qorvane.png"),
                "ico": os.path.join(ICON_DIR, "qorvane.ico")}
    png = os.path.join(folder, "qorvane.png")
    img.resize((256, 256)).save(png)
    out["png"] = png
    ico = os.path.join(folder, "qorvane.ico")
    img.save(ico, sizes=_ICO_SIZES)
    out["ico"] = ico
    icns = os.path.join(folder, "qorvane.icns")
    try:
        img.save(icns, format="ICNS")
        out["icns"] = icns
    except Exception:
        pass
    return out


# -- creation and removal ----------------------------------------------------

def create_shortcut(desktop=True, menu=True):
    """Make the installed edition's shortcuts (desktop, menu) after removing its earlier
    ones; returns the report line."""
    if not desktop and not menu:
        return "No shortcut requested."
    remove_shortcut()
    if sys.platform == "win32":
        return _windows(desktop, menu)
    if sys.platform == "darwin":
        return _macos(desktop)
    return _linux(desktop, menu)


def remove_shortcut():
    """Delete every shortcut of the installed edition, of any version; returns the report line.

    A shortcut is a file or a link; only on macOS is it a folder, an application bundle,
    and a folder is removed only when it is one this module made (its Info.plist holds
    the program's bundle identifier): a folder of the user's named like a shortcut
    ("qorvane 2 notes.desktop", "Qorvane 2024 results.app") stays with all it holds."""
    removed = []
    for p in _shortcut_paths():
        try:
            if os.path.islink(p) or os.path.isfile(p):
                os.remove(p)
            elif os.path.isdir(p) and sys.platform == "darwin" and _made_bundle(p):
                shutil.rmtree(p)
            else:
                continue
        except OSError:
            continue
        removed.append(p)
    if not removed:
        return "No shortcuts found."
    return "Removed " + ", ".join(removed) + "."


def _made_bundle(folder):
    """Whether ``folder`` is an application bundle made by :func:`_macos`: its
    Contents/Info.plist names this program's bundle identifier."""
    import plistlib

    try:
        info = plistlib.loads(_atomic.read_bytes(
            os.path.join(folder, "Contents", "Info.plist"), 1_000_000))
    except Exception:  # noqa: BLE001 - no readable list: not a bundle of ours
        return False
    ident = info.get("CFBundleIdentifier") if isinstance(info, dict) else None
    return ident in (_BUNDLE_ID, _BUNDLE_ID + ".beta")


def _same_edition(name):
    stem = os.path.splitext(os.path.basename(name))[0].lower()
    if is_beta():
        return stem.startswith("qorvane beta") or stem.startswith("qorvane-beta")
    return stem == "qorvane" or re.match(r"^qorvane \d", stem) is not None


def _shortcut_paths():
    home = os.path.expanduser("~")
    if sys.platform == "win32":
        return [p for d in _windows_folders()
                for p in glob.glob(os.path.join(glob.escape(d), "Qorvane*.lnk"))
                if _same_edition(p)]
    if sys.platform == "darwin":
        return [p for d in ("Desktop", "Applications")
                for p in glob.glob(os.path.join(glob.escape(os.path.join(home, d)), "Qorvane*.app"))
                if _same_edition(p)]
    folders = (os.path.join(home, ".local", "share", "applications"), os.path.join(home, "Desktop"))
    return [p for d in folders
            for p in glob.glob(os.path.join(glob.escape(d), "qorvane*.desktop"))
            if _same_edition(p.replace("qorvane-beta", "qorvane beta"))]


def _windows_folders():
    out = []
    for name in ("Desktop", "Programs"):
        try:
            r = subprocess.run(["powershell", "-NoProfile", "-NonInteractive", "-Command",
                                "[Environment]::GetFolderPath('" + name + "')"],
                               capture_output=True, text=True, timeout=_PS_TIMEOUT)
        except (OSError, subprocess.TimeoutExpired):
            continue
        path = (r.stdout or "").strip()
        if path:
            out.append(path)
    return out


# -- Windows -----------------------------------------------------------------

def windows_script(target, args, icon, home, desktop=True, menu=True, name="Qorvane"):
    """The PowerShell command, one line, that saves the .lnk shortcuts through WScript.Shell
    in the chosen folders and refreshes the icon cache; it starts nothing itself."""

    def ps_quote(s):
        return "'" + s.replace("'", "''") + "'"

    places = (["Desktop"] if desktop else []) + (["Programs"] if menu else [])
    folders = ", ".join("[Environment]::GetFolderPath('" + p + "')" for p in places)
    return "".join([
        "$w = New-Object -ComObject WScript.Shell; foreach ($d in @(",
        folders,
        ")) { $s = $w.CreateShortcut((Join-Path $d ",
        ps_quote(name + ".lnk"),
        ")); $s.TargetPath = ",
        ps_quote(target),
        "; $s.Arguments = ",
        ps_quote(args),
        "; $s.IconLocation = ",
        ps_quote(icon + ",0"),
        "; $s.WorkingDirectory = ",
        ps_quote(home),
        "; $s.Description = ",
        ps_quote(name + ": structural, thermal and CFD simulation"),
        "; $s.Save() }; try { Start-Process -FilePath 'ie4uinit.exe' -ArgumentList '-show'"
        " -WindowStyle Hidden } catch { }",
    ])


def _launcher():
    """The installation's qorvane-gui.exe, or None; only the scripts folder is looked in."""
    import sysconfig
    scripts = sysconfig.get_path("scripts")
    if not scripts:
        return None
    exe = os.path.join(scripts, "qorvane-gui.exe")
    return exe if os.path.isfile(exe) else None


def _windows(desktop=True, menu=True):
    exe = _launcher()
    if exe:
        target, args = exe, ""
    else:
        target, args = _python_gui(), "-m qorvane.gui"
    icon = write_icons().get("ico") or os.path.join(ICON_DIR, "qorvane.ico")
    name = label()
    script = windows_script(target, args, icon, os.path.expanduser("~"), desktop, menu, name)
    r = subprocess.run(["powershell", "-NoProfile", "-NonInteractive", "-Command", script],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("Could not create the shortcut:\n" + (r.stderr or r.stdout))
    places = (["on the desktop"] if desktop else []) + (["in the Start menu"] if menu else [])
    return "Created '" + name + "' shortcuts " + " and ".join(places) + "."


# -- Linux -------------------------------------------------------------------

def _value_escape(text):
    """``text`` as a desktop entry's string value: a backslash doubled, and a line
    break, tab or carriage return as its escape, so that it cannot end the line."""
    text = text.replace("\\", "\\\\")
    return text.replace("\n", "\\n").replace("\t", "\\t").replace("\r", "\\r")


def _exec_quote(path):
    """``path`` as one double-quoted argument of a desktop entry's Exec value: quoting
    escapes, then %% for a literal percent, then the value's own escapes."""
    s = re.sub(r'([\\"`$])', r"\\\1", path).replace("%", "%%")
    return '"' + _value_escape(s) + '"'


def _command_line():
    """The Exec command of the desktop entry: the installed ``qorvane-gui``, else the
    interpreter that runs the creation with ``-m qorvane.gui``."""
    exe = _installed_gui()
    if exe:
        return _exec_quote(exe)
    return _exec_quote(sys.executable) + " -m qorvane.gui"


def _linux(desktop=True, menu=True):
    icon = write_icons().get("png") or os.path.join(ICON_DIR, "qorvane.png")
    name = label()
    fname = "qorvane-beta.desktop" if is_beta() else "qorvane.desktop"
    text = "".join(line + "\n" for line in (
        "[Desktop Entry]",
        "Type=Application",
        "Name=" + name,
        "Comment=Structural, thermal and CFD simulation",
        "Exec=" + _command_line() + " %f",
        "Icon=" + _value_escape(icon),
        "Terminal=false",
        "Categories=Science;Engineering;Education;",
    ))
    home = os.path.expanduser("~")
    desk = os.path.join(home, "Desktop")
    targets = []
    if menu:
        apps = os.path.join(home, ".local", "share", "applications")
        os.makedirs(apps, exist_ok=True)
        targets.append(os.path.join(apps, fname))
    if desktop and os.path.isdir(desk):
        targets.append(os.path.join(desk, fname))
    if not targets:
        return "No desktop folder found; no shortcut made."
    for t in targets:
        # in one step, and never into a pipe or a device of that name (which would wait)
        _atomic.write_text(t, text, newline="\n")
        os.chmod(t, os.stat(t).st_mode | 0o111)
    note = ""
    if desktop and any(t.startswith(desk) for t in targets):
        note = " On GNOME, right-click the desktop icon once and choose 'Allow Launching'."
    return "Created " + " and ".join(targets) + "." + note


# -- macOS -------------------------------------------------------------------

def _sh_quote(path):
    """``path`` as one double-quoted word of a shell script: a backslash, a double quote,
    a dollar sign or a backquote in it stands for itself, not for the shell's own."""
    return '"' + re.sub(r'([\\"`$])', r"\\\1", path) + '"'


def _macos(desktop=True):
    name = label()
    home = os.path.expanduser("~")
    app = os.path.join(home, "Applications", name + ".app")
    macos = os.path.join(app, "Contents", "MacOS")
    os.makedirs(macos, exist_ok=True)
    launcher = os.path.join(macos, "Qorvane")
    with open(launcher, "w", encoding="utf-8", newline="\n") as fh:
        exe = _installed_gui()
        start = _sh_quote(exe) if exe else _sh_quote(sys.executable) + " -m qorvane.gui"
        fh.write('#!/bin/sh\nexec ' + start + ' "$@"\n')
    os.chmod(launcher, 0o755)
    res = os.path.join(app, "Contents", "Resources")
    os.makedirs(res, exist_ok=True)
    icons = write_icons()
    icon_line = ""
    if icons.get("icns"):
        shutil.copyfile(icons["icns"], os.path.join(res, "qorvane.icns"))
        icon_line = "<key>CFBundleIconFile</key><string>qorvane</string>\n"
    shutil.copyfile(icons.get("png") or os.path.join(ICON_DIR, "qorvane.png"),
                    os.path.join(res, "qorvane.png"))
    ident = _BUNDLE_ID + (".beta" if is_beta() else "")
    plist = (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
        '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
        '<plist version="1.0"><dict>\n'
        "<key>CFBundleName</key><string>" + name + "</string>\n"
        "<key>CFBundleDisplayName</key><string>" + name + "</string>\n"
        "<key>CFBundleExecutable</key><string>Qorvane</string>\n"
        "<key>CFBundleIdentifier</key><string>" + ident + "</string>\n"
        "<key>CFBundleShortVersionString</key><string>" + number() + "</string>\n"
        "<key>CFBundleVersion</key><string>" + _version() + "</string>\n"
        + icon_line +
        "<key>CFBundlePackageType</key><string>APPL</string>\n"
        "</dict></plist>\n")
    with open(os.path.join(app, "Contents", "Info.plist"), "w", encoding="utf-8",
              newline="\n") as fh:
        fh.write(plist)
    linked = ""
    desk = os.path.join(home, "Desktop")
    if desktop and os.path.isdir(desk):
        link = os.path.join(desk, name + ".app")
        try:
            if os.path.islink(link):
                os.remove(link)
            os.symlink(app, link)
            linked = " Linked it on the desktop (" + link + ")."
        except OSError:
            pass
    try:
        os.utime(app, None)
    except OSError:
        pass
    return ("Created " + app + "." + linked
            + " Open it from Finder (Go, Home, Applications) and drag it to the Dock to keep it.")
