"""Command search: find and run any command of the window by typing part of it.

Every usable menu entry (with the icon its command has in the window's
command table, ``MENU_ICONS``), every ribbon entry of the current workspace, the
theme switches and the help topics (shortcuts, tutorials, sections of the
two guides) become ``Command`` records, collected afresh each time the list
opens. Matching is blind to case and accents; help topics rank after
commands and need two typed characters. With nothing typed the recently run
commands ("palette_recent") come first. Enter or a click records the command
among the recent ones, closes the list and runs it 30 ms later.
"""

import math
import re
import time
import tkinter as tk
import unicodedata
from dataclasses import dataclass
from tkinter import font as tkfont
from typing import Callable, Optional

from .i18n import N_, tr
from .widgets import PAL, PX, _mix, px
from . import _commandtable, _keytexts
from ._commandtable import COMMAND, MENU_ICONS
from .skin import draw_search, photo, to_photo
from .tutorials import TUTORIALS

RECENT_MAX = 6
ROWS = 9

THEMES = (("light", N_("Use the light theme")), ("dark", N_("Use the dark theme")),
          ("contrast", N_("Use the high-contrast theme")))

GUIDES = (("CAPABILITIES.md", N_("Abilities and results")),
          ("CHEATSHEET.md", N_("Coding cheat sheet")))

HEADER_CELLS = ("Ability", "What", "Case", "Test", "Item")
BOLD_TITLE = re.compile(r"^\s*(?:[*-]\s+)?\*\*([^*]{3,80}?)[.:]?\*\*")
LEADING_NUMBER = re.compile(r"^\d+\.\s*")


# --------------------------------------------------------------------------
# Records and matching


def fold(text):
    """``text`` for matching: no accents, lower case, no "...", trimmed.

    >>> fold("  Géométrie ... ")
    'geometrie'
    """
    t = unicodedata.normalize("NFKD", text)
    t = "".join(c for c in t if unicodedata.combining(c) == 0)
    return t.lower().replace("...", "").strip()


@dataclass
class Command:
    """One searchable entry: a command, a setting or a help topic."""

    label: str
    path: str
    run: Callable[[], object]
    accel: str = ""
    icon: Optional[str] = None
    key: str = ""
    words: str = ""
    help: bool = False

    def __post_init__(self):
        if not self.key:
            self.key = self.path + "|" + self.label
        self.words = fold(self.label + " " + self.path)


def score(cmd, query):
    """How well ``cmd`` matches the typed ``query``; 0 is no match."""
    q = fold(query)
    if not q:
        return 1.0
    label = fold(cmd.label)
    words = q.split()
    initials = "".join(part[0] for part in label.replace("(", " ").split())
    total = 0.0
    for word in words:
        if label.startswith(word):
            total += 10
        elif (" " + word) in (" " + label) or ("(" + word) in label:
            total += 7
        elif word in label:
            total += 5
        elif word in cmd.words:
            if len(words) == 1:
                return 0.0
            total += 2.5
        elif initials.startswith(word):
            total += 6
        else:
            pos, prev, gaps = 0, None, 0
            for letter in word:
                found = label.find(letter, pos)
                if found < 0:
                    return 0.0
                if prev is not None:
                    gaps += found - prev - 1
                prev, pos = found, found + 1
            total += max(0.5, 3 - 0.15 * gaps)
    return total - 0.01 * len(label)


def ranked(commands, query):
    """(weighted score, record) of the records that match ``query``, best first."""
    q = query.strip()
    out = []
    for cmd in commands:
        if cmd.help and len(q) < 2:
            continue
        s = score(cmd, q)
        if s <= 0:
            continue
        out.append((0.8 * s - 0.5 if cmd.help else s, cmd))
    out.sort(key=lambda pair: -pair[0])
    return out


# --------------------------------------------------------------------------
# Collection


def menu_commands(root, menu, path, out, _on_path=()):
    """Append a record for each usable entry of ``menu`` and its sub-menus; a cascade
    back to a menu already on the path is not walked again."""
    on_path = tuple(_on_path) + (str(menu),)
    try:
        post = str(menu.cget("postcommand"))
        if post:
            root.tk.eval(post)
        last = menu.index("end")
    except tk.TclError:
        return
    if last is None:
        return
    for i in range(last + 1):
        try:
            kind = menu.type(i)
            if kind in ("separator", "tearoff"):
                continue
            label = str(menu.entrycget(i, "label")).strip()
            if kind == "cascade":
                sub = root.nametowidget(str(menu.entrycget(i, "menu")))
                if str(sub) not in on_path:
                    menu_commands(root, sub, path + [label], out, on_path)
                continue
            if str(menu.entrycget(i, "state")) == "disabled" or not label:
                continue
            accel = menu.entrycget(i, "accelerator")
            accel = str(accel) if accel else ""
        except (tk.TclError, KeyError):
            continue
        icon = next((name for text, name in MENU_ICONS.items() if tr(text) == label), None)
        out.append(Command(label, " > ".join(path), lambda m=menu, k=i: m.invoke(k),
                           accel=accel, icon=icon))


def collect(app):
    """Every command of the window now, then the help topics."""
    out = []
    try:
        bar = app.root.nametowidget(str(app.root.cget("menu")))
    except (tk.TclError, KeyError):
        bar = None
    if bar is not None:
        menu_commands(app.root, bar, [], out)
    toolbar = tr("Toolbar")
    ribbon = app.ribbon_contexts.context
    for name, label, icon, command, drop in getattr(ribbon, "entries", None) or []:
        out.append(Command(label, toolbar + (" > " + drop if drop else ""), command,
                           icon=icon, key="tool|" + name))
    current = app.settings.get("theme", "dark")
    for theme, label in THEMES:
        if theme != current:
            out.append(Command(tr(label), tr("Preferences"),
                               lambda t=theme: app.live_settings.set_theme(t), icon="settings",
                               key="theme|" + theme))
    try:
        topics = help_topics(app)
    except Exception:               # noqa: BLE001 - help never hides the commands
        topics = []
    return out + topics


# --------------------------------------------------------------------------
# Help topics


def help_topics(app):
    """Records of the shortcut rows, the tutorials and the guides' topics."""
    out = []
    help_ = tr("Help")
    for _title, rows in _commandtable.SHORTCUTS:
        for keys, action in rows:
            shown = tr(keys) if tr(keys) != keys else _keytexts.keys(keys)
            out.append(Command(_keytexts.with_keys(action),
                               help_ + " > " + tr("Mouse and keyboard shortcuts"),
                               app.help.show_shortcuts, accel=shown, icon="help",
                               key="help|key|" + action, help=True))
    for i, t in enumerate(TUTORIALS):
        # as the File menu opens one: the tutorial window open before is closed
        out.append(Command(tr(t["title"]), help_ + " > " + tr("Tutorials"),
                           lambda i=i: app.start_tutorial(i), icon="examples",
                           key=f"help|tutorial|{i}", help=True))
    for name, title in GUIDES:
        title = tr(title)
        for topic, section, find in _topics(name):
            label = topic if len(topic) <= 90 else topic[:87] + "..."
            section_name = section.split(". ", 1)[1] if ". " in section else section
            path = help_ + " > " + title + (" > " + section_name if section_name else "")
            out.append(Command(label, path,
                               lambda n=name, t=title, f=find: app.help.show_doc(n, t, f),
                               icon="help", key=f"help|{name}|{find}", help=True))
    return out


def _topics(name):
    """(topic, section, text to find) of a guide's headings, table rows and bold titles."""
    # loaded on first use, not with the window (start-up time)
    from .. import docs

    out = []
    section = ""
    fenced = False
    for line in docs._read(name).splitlines():
        if line.strip().startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            continue
        if line.startswith("## "):
            section = line[3:].strip()
            out.append((LEADING_NUMBER.sub("", section, count=1), "", line.strip()))
            continue
        if line.startswith("| "):
            parts = line.split("|")
            raw = parts[1]
            cell = raw.strip()
            if not cell or cell in HEADER_CELLS or not cell.strip("-: "):
                continue
            out.append((cell.replace("`", "").replace("**", ""), section, raw))
            continue
        m = BOLD_TITLE.match(line)
        if m:
            title = m.group(1)
            out.append((title.strip().rstrip(".:"), section, "**" + title))
    return out


# --------------------------------------------------------------------------
# The search field and its list


def _elide(text, font, room):
    """``text`` cut to fit ``room`` pixels of ``font``, ending in "..." when cut."""
    if room <= 0 or font.measure(text) <= room:
        return text
    lo, hi = 0, len(text)
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if font.measure(text[:mid].rstrip() + "...") <= room:
            lo = mid
        else:
            hi = mid - 1
    return text[:lo].rstrip() + "..."


class CommandSearch:
    """The search field in the toolbar and its list of results."""

    def __init__(self, app, parent):
        self.app = app
        self.var = tk.StringVar(parent, value="")
        base = tkfont.nametofont("TkDefaultFont", root=parent)
        family = base.actual("family")
        size = abs(int(base.actual("size")))
        self.f_label = tkfont.Font(parent, family=family, size=size)
        self.f_small = tkfont.Font(parent, family=family, size=max(size - 1, 7))
        self.level = 0
        self.focused = False
        self.frame = tk.Canvas(parent, highlightthickness=0, borderwidth=0,
                               background=PAL["chrome"])
        fill = self._fill()
        self.entry = tk.Entry(self.frame, textvariable=self.var, relief="flat", borderwidth=0,
                              highlightthickness=0, font=self.f_label, background=fill,
                              foreground=PAL["ink"], insertbackground=PAL["ink"],
                              selectbackground=PAL["accent"], selectforeground=PAL["on_accent"],
                              disabledbackground=fill)
        self._pill = self.frame.create_image(0, 0, anchor="nw")
        self._win = self.frame.create_window(0, 0, anchor="w", window=self.entry)
        self.frame.bind("<Button-1>", lambda e: self.focus())
        self.hint_on = False
        self._layout()
        self._hint(True)
        e = self.entry
        e.bind("<FocusIn>", lambda ev: self._focus_event())
        e.bind("<FocusOut>", lambda ev: self._focus_out())
        e.bind("<Button-1>", lambda ev: None if self.focused else e.after_idle(self.focus),
               add="+")
        e.bind("<Down>", lambda ev: self.move(1))
        e.bind("<Up>", lambda ev: self.move(-1))
        e.bind("<Next>", lambda ev: self.move(ROWS))
        e.bind("<Prior>", lambda ev: self.move(-ROWS))
        e.bind("<Return>", lambda ev: self.run_selected())
        e.bind("<KP_Enter>", lambda ev: self.run_selected())
        e.bind("<Escape>", lambda ev: (self.close(), "break")[1])
        self.var.trace_add("write", lambda *a: self.refresh())
        self.pop = None
        self.canvas = None
        self.commands = []
        self.shown = []
        self.sel = 0
        self.top = 0

    # ------------------------------------------------------------ the field

    @staticmethod
    def _fill():
        if PAL.get("theme") == "contrast":
            return PAL["panel"]
        return _mix(PAL["chrome"], PAL["ink"], 0.06)

    def _width(self):
        if self.level <= 0:
            try:
                need = self.f_label.measure(tr("Search commands and help") + "  " + self.app_key())
            except tk.TclError:
                need = px(230)
            return max(px(210), min(px(340), need + px(30) + px(22)))
        return px({1: 112, 2: 104, 3: 104, 4: 96}.get(min(self.level, 5), 96))

    def _layout(self):
        w, h = self._width(), px(30)
        fill = PAL["field_focus"] if self.focused else self._fill()
        if self.focused:
            outline = PAL["accent"]
        elif PAL.get("theme") == "contrast":
            outline = PAL["ink"]
        else:
            outline = None
        key = (w, h, fill, outline)
        if key != getattr(self, "_pill_key", None):
            image = draw_search(w, h, fill, PAL["chrome"], PAL["muted"], outline, 1.6 * PX["f"])
            self._pill_img = to_photo(image, self.frame)
            self._pill_key = key
        self.frame.configure(width=w, height=h + px(10))
        self.frame.coords(self._pill, 0, px(5))
        self.frame.itemconfigure(self._pill, image=self._pill_img)
        self.frame.coords(self._win, 0.95 * h, px(5) + h / 2)
        self.frame.itemconfigure(self._win, width=w - 0.95 * h - px(10), height=h - px(8))
        self.entry.configure(background=fill, disabledbackground=fill)

    def _hint_text(self):
        if self.level <= 0:
            return tr("Search commands and help") + "  " + self.app_key()
        return tr("Search")

    def _hint(self, on):
        if on and not self.var.get():
            self.hint_on = True
            self.var.set(self._hint_text())
            self.entry.configure(foreground=PAL["muted"])
        elif not on and self.hint_on:
            self.hint_on = False
            self.var.set("")
            self.entry.configure(foreground=PAL["ink"])

    @staticmethod
    def app_key():
        """The key text of the command search: its Cmd key on macOS."""
        mac = next((k for k in COMMAND["search"].keys if k.startswith("Cmd+")), None)
        return "\u2318" + mac[len("Cmd+"):] if mac else _keytexts.key_text("search")

    def query(self):
        return "" if self.hint_on else self.var.get()

    def set_compact(self, level):
        """Narrower when the toolbar runs out of room."""
        if level == self.level:
            return
        self.level = level
        self._layout()
        if self.hint_on:
            self.var.set(self._hint_text())

    # ------------------------------------------------------ list lifecycle

    def _focus_widget(self):
        return self.app.root.focus_get()

    def focus(self):
        """Take the keyboard and open the list at once."""
        self.entry.focus_set()
        self._focus_in()
        self.entry.selection_range(0, "end")

    def _focus_event(self):
        if time.monotonic() - getattr(self, "_closed_at", -1e9) < 0.5:
            return
        try:
            if self._focus_widget() is not self.entry:
                return
        except (tk.TclError, KeyError):
            return
        self._focus_in()

    def _focus_in(self):
        if self.pop is not None and self.focused:
            return
        self.focused = True
        self._layout()
        self._hint(False)
        self.open()

    def _focus_out(self):
        self.app.root.after(120, self._maybe_close)

    def _maybe_close(self):
        try:
            w = self._focus_widget()
        except (tk.TclError, KeyError):
            w = None
        if w is self.entry:
            return
        if w is not None and self.pop is not None and str(w).startswith(str(self.pop)):
            try:
                self.entry.focus_set()
            except tk.TclError:
                pass
            return
        self.close()

    def open(self):
        """Collect the commands, make the list window when needed and fill it."""
        self.commands = collect(self.app)
        if self.pop is None:
            pop = tk.Toplevel(self.app.root)
            pop.withdraw()
            pop.overrideredirect(True)
            try:
                pop.transient(self.app.root)
            except tk.TclError:
                pass
            pop.configure(background=PAL["line"])
            c = tk.Canvas(pop, background=PAL["panel"], highlightthickness=0, borderwidth=0)
            c.pack(fill="both", expand=True, padx=1, pady=1)
            c.bind("<Motion>", self._hover)
            c.bind("<Button-1>", self._click)
            for seq in ("<MouseWheel>", "<Button-4>", "<Button-5>"):
                c.bind(seq, self._wheel)
            self.pop, self.canvas = pop, c
        self.refresh()

    def close(self):
        """Remove the list and return the field to rest."""
        if self.pop is not None:
            try:
                self.pop.destroy()
            except tk.TclError:
                pass
        self.pop = self.canvas = None
        self._closed_at = time.monotonic()
        try:
            if self._focus_widget() is self.entry:
                self.app.root.focus_set()
        except (tk.TclError, KeyError):
            pass
        self.focused = False
        self.var.set("")
        try:
            self._layout()
            self._hint(True)
        except tk.TclError:
            pass

    def refresh(self):
        """List the records for the typed text and redraw."""
        if self.pop is None or self.hint_on:
            return
        q = self.query().strip()
        if q:
            self.shown = [cmd for _, cmd in ranked(self.commands, q)]
        else:
            recent = self.app.settings.get("palette_recent") or []
            first = [c for key in recent for c in self.commands if c.key == key]
            picked = {id(c) for c in first}
            rest = [c for c in self.commands if id(c) not in picked and not c.help]
            self.shown = first + rest
        self.sel = self.top = 0
        self.draw()

    def place(self, rows):
        e = self.frame
        w = max(e.winfo_width(), px(440))
        row_h = px(40)
        h = max(rows, 1) * row_h + px(12) + 2
        x = e.winfo_rootx() + e.winfo_width() - w
        x = max(x, self.app.root.winfo_rootx() + px(8))
        y = e.winfo_rooty() + e.winfo_height() + px(2)
        self.pop.geometry(f"{w}x{h}+{x}+{y}")
        self.pop.deiconify()
        self.pop.lift()

    # -------------------------------------------------------------- drawing

    def draw(self):
        """Repaint the list from ``shown``, ``sel`` and ``top``."""
        if self.canvas is None:
            return

        self.place(min(max(len(self.shown), 1), ROWS))
        self.pop.update_idletasks()
        c = self.canvas
        c.delete("all")
        w = c.winfo_width()
        row_h, y = px(40), px(6)
        if not self.shown:
            c.create_text(px(16), px(6) + row_h / 2, anchor="w", text=tr("No command matches"),
                          fill=PAL["muted"], font=self.f_label)
            return
        icons = getattr(self.app, "icons", None)
        x_text = px(18) + px(30)
        for i in range(self.top, min(self.top + ROWS, len(self.shown))):
            cmd = self.shown[i]
            cy = y + row_h / 2
            if i == self.sel:
                c.create_image(px(6), y + px(1), anchor="nw",
                               image=photo(w - px(12), row_h - px(2), px(9), PAL["accent_soft"],
                                           PAL["panel"], master=c))
            if cmd.icon and icons is not None:
                img = icons.get(cmd.icon)
                if img is not None:
                    c.create_image(px(18) + px(10), cy, image=img)
            extra = self.f_small.measure(cmd.accel) + px(14) if cmd.accel else 0
            room = w - x_text - px(18) - extra
            c.create_text(x_text, cy - px(7), anchor="w", fill=PAL["ink"], font=self.f_label,
                          text=_elide(cmd.label, self.f_label, room))
            c.create_text(x_text, cy + px(9), anchor="w", fill=PAL["muted"], font=self.f_small,
                          text=_elide(cmd.path, self.f_small, room))
            if cmd.accel:
                c.create_text(w - px(18), cy, anchor="e", fill=PAL["muted"], font=self.f_small,
                              text=cmd.accel)
            y += row_h

    # ---------------------------------------------------- input and running

    def move(self, d):
        if not self.shown:
            return "break"
        self.sel = max(0, min(self.sel + d, len(self.shown) - 1))
        if self.sel < self.top:
            self.top = self.sel
        elif self.sel >= self.top + ROWS:
            self.top = self.sel - ROWS + 1
        self.draw()
        return "break"

    def _row_at(self, y):
        i = self.top + math.floor((y - px(6)) / px(40))
        if self.top <= i < self.top + ROWS and i < len(self.shown):
            return i
        return None

    def _hover(self, e):
        i = self._row_at(e.y)
        if i is not None and i != self.sel:
            self.sel = i
            self.draw()

    def _click(self, e):
        i = self._row_at(e.y)
        if i is not None:
            self.sel = i
            self.run_selected()

    def _wheel(self, e):
        num, delta = getattr(e, "num", 0) or 0, getattr(e, "delta", 0) or 0
        d = -1 if num == 4 or delta > 0 else 1
        self.top = max(0, min(self.top + d, max(0, len(self.shown) - ROWS)))
        self.sel = max(self.top, min(self.top + ROWS - 1, self.sel))
        self.draw()

    def run_selected(self):
        if not self.shown:
            return "break"
        cmd = self.shown[self.sel]
        recent = [k for k in self.app.settings.get("palette_recent") or [] if k != cmd.key]
        self.app.settings["palette_recent"] = ([cmd.key] + recent)[:RECENT_MAX]
        self.close()
        self.app.root.after(30, lambda: self._run(cmd))
        return "break"

    def _run(self, cmd):
        try:
            cmd.run()
        except tk.TclError as e:
            self.app.log(tr("Could not run '{name}': {e}").format(name=cmd.label, e=e), "err")
