"""The main window's chrome: ribbon, rainbow line, segmented control, colours.

``ToolGroup`` is the ribbon, labelled buttons and drop-downs in named tabs
and captioned groups on platters; ``RainbowLine`` the thin accent bar under
the toolbar; ``Segmented`` the navigator's mode switch. The functions draw
on Tk canvases: the brand colour ramp (``rainbow``), HSV colours
(``hue_colour``) and rounded rectangles (``round_rect``).
"""

import tkinter as tk
from collections import namedtuple
from tkinter import ttk

from .i18n import trc
from .widgets import PAL, Tooltip, laid_out_width, px

ARROW = " \u25be"

# Brown through orange and pink to violet: (t, (R, G, B)) on 0-255.
BRAND_RAMP = (
    (0.0, (150, 82, 40)),
    (0.14, (196, 96, 30)),
    (0.3, (255, 122, 26)),
    (0.48, (255, 92, 96)),
    (0.62, (255, 61, 154)),
    (0.78, (214, 61, 232)),
    (1.0, (146, 56, 247)),
)

# Hue of each workflow step (all the brand orange).
STEP_HUES = (0.085,) * 7

RibbonEntry = namedtuple("RibbonEntry", "name label icon command location")


def _hex(r, g, b):
    return "#%02X%02X%02X" % (int(r * 255), int(g * 255), int(b * 255))


def _rgb_to_hsv(r, g, b):
    v = max(r, g, b)
    m = min(r, g, b)
    if m == v:
        return 0.0, 0.0, v
    s = (v - m) / v
    rc = (v - r) / (v - m)
    gc = (v - g) / (v - m)
    bc = (v - b) / (v - m)
    if r == v:
        h = bc - gc
    elif g == v:
        h = 2.0 + rc - bc
    else:
        h = 4.0 + gc - rc
    return (h / 6.0) % 1.0, s, v


def _hsv_to_rgb(h, s, v):
    if s == 0:
        return v, v, v
    i = int(h * 6.0)
    f = h * 6.0 - i
    p = v * (1.0 - s)
    q = v * (1.0 - s * f)
    w = v * (1.0 - s * (1.0 - f))
    return ((v, w, p), (q, v, p), (p, v, w), (p, q, v), (w, p, v), (v, p, q))[i % 6]


def _brand_rgb(t):
    if t < 0:
        t = 0.0
    if t > 1:
        t = 1.0
    for (t0, c0), (t1, c1) in zip(BRAND_RAMP, BRAND_RAMP[1:]):
        if t <= t1:
            f = (t - t0) / (t1 - t0)
            return tuple(a + (b - a) * f for a, b in zip(c0, c1))
    return BRAND_RAMP[-1][1]


def rainbow(t, s=0.85, v=0.98):
    """Brown through orange and pink to violet, as in the logo (t from 0 to 1)."""
    r, g, b = (c / 255.0 for c in _brand_rgb(t))
    h, ramp_s, ramp_v = _rgb_to_hsv(r, g, b)
    sat = min(1.0, ramp_s * s / 0.85)
    val = min(1.0, max(ramp_v, 0.82) * v / 0.98)
    return _hex(*_hsv_to_rgb(h, sat, val))


def hue_colour(h, s, v):
    """The colour text of hue ``h``, saturation ``s`` and value ``v`` (0 to 1)."""
    return _hex(*_hsv_to_rgb(h, s, v))


def round_rect(c, x0, y0, x1, y1, r, **kw):
    """A rectangle with rounded corners on a canvas."""
    r = max(0, min(r, (x1 - x0) / 2, (y1 - y0) / 2))
    pts = (x0 + r, y0, x1 - r, y0, x1, y0, x1, y0 + r, x1, y1 - r, x1, y1,
           x1 - r, y1, x0 + r, y1, x0, y1, x0, y1 - r, x0, y0 + r, x0, y0)
    return c.create_polygon(pts, smooth=True, splinesteps=12, **kw)


class RainbowLine(tk.Canvas):
    """The thin accent bar under the toolbar, redrawn at every resize."""

    def __init__(self, parent, height=2):
        super().__init__(parent, height=height, highlightthickness=0, borderwidth=0,
                         background=PAL["chrome"])
        self._h = height
        self.bind("<Configure>", lambda e: self.draw())

    def draw(self):
        self.delete("all")
        w = max(1, self.winfo_width())
        self.create_rectangle(0, 0, w + 1, self._h, outline="",
                              fill=PAL.get("accent", "#FFA746"))


class ToolGroup(ttk.Frame):
    """A row of toolbar buttons, each an icon over a short label, and drop-down menus.

    Commands stand in named tabs (one shown at a time) and captioned groups;
    in the "Glass" style each group sits on a platter with its caption,
    upper-cased, along the bottom, and a click on the caption lists every
    command of the group. In the compact form the labels go and the icons
    stay, with the label in the tooltip. ``widgets`` maps a command name to
    its button, ``owner`` a command to the widget that reaches it, and
    ``entries`` lists every command for the command search. When even the
    compact form is wider than the room it is given (``fit_room``), the
    platters at the row's end go behind a "»" button whose menu lists their
    commands under their captions (``hidden`` holds them).
    """

    def __init__(self, parent, icons, style="Glass", small=False):
        super().__init__(parent, style="Chrome.TFrame")
        self.icons = icons
        self._blanks = {}
        self.style_name = style
        self.small = small
        self._tab = ""
        self.tab_names = []
        self.shown_tab = ""
        self._parts = []
        self._platter = None
        self._caption = None
        self._captions = []
        self._group = None
        self.compact = False
        self.widgets = {}
        self.owner = {}
        self.entries = []
        self._platter_groups = {}
        self.hidden = []
        self._more = None
        self._more_groups = []
        # commands whose platter stays in sight when the row is too narrow
        self.keep = ()

    # -- state and platters ------------------------------------------------

    def clear(self):
        """Remove every command, tab and group; the compact form stays."""
        for w in self.winfo_children():
            w.destroy()
        self.widgets = {}
        self.owner = {}
        self.entries = []
        self._tab = ""
        self.shown_tab = ""
        self.tab_names = []
        self._parts = []
        self._platter = None
        self._caption = None
        self._group = None
        self._captions = []
        self._platter_groups = {}
        self.hidden = []
        self._more = None
        self._more_groups = []

    def host(self):
        """The widget the next command goes into (a platter row in "Glass")."""
        if self.style_name != "Glass":
            return self
        if self._platter is not None and self._platter.winfo_exists():
            return self._platter
        if any(tab == self._tab and _style_of(w) == "Platter.TFrame"
               for tab, w, _ in self._parts):
            rule = ttk.Frame(self, style="RibbonRule.TFrame", width=1)
            self._add_part(rule, {"side": "left", "fill": "y", "pady": px(6)})
        platter = ttk.Frame(self, style="Platter.TFrame",
                            padding=(px(6), px(4), px(6), px(2)))
        self._add_part(platter, {"side": "left", "fill": "y", "padx": 2, "pady": 2})
        row = ttk.Frame(platter, style="PlatterRow.TFrame")
        row.pack(side="top", fill="both", expand=True)
        self._platter_groups[str(platter)] = (self._caption, self._group)
        if self._caption:
            cap = ttk.Label(platter, text=self._caption.upper() + ARROW,
                            style="PlatterCaption.TLabel", anchor="center", cursor="hand2")
            group = self._group
            cap.bind("<Button-1>", lambda e, g=group, w=cap: self._group_menu(g, w))
            if not self.compact:
                cap.pack(side="bottom", fill="x")
            self._captions.append(cap)
        self._caption = None
        self._platter = row
        return row

    def _add_part(self, w, kw):
        self._parts.append((self._tab, w, kw))
        if self._tab == self.shown_tab:
            w.pack(**kw)

    # -- tabs and groups ---------------------------------------------------

    def tab(self, name):
        """Start the tab ``name``; later commands are filed under it."""
        self.separator()
        self._tab = name
        if name not in self.tab_names:
            self.tab_names.append(name)
        if not self.shown_tab:
            self.shown_tab = name

    def show_tab(self, name):
        """Show the platters of tab ``name`` (the first tab when unknown)."""
        if name not in self.tab_names and self.tab_names:
            name = self.tab_names[0]
        self.shown_tab = name
        self._unhide()
        for _, w, _ in self._parts:
            try:
                w.pack_forget()
            except tk.TclError:
                pass
        for tab, w, kw in self._parts:
            if tab == name:
                try:
                    w.pack(**kw)
                except tk.TclError:
                    pass

    def group(self, caption):
        """Start a captioned group; its caption labels the next platter."""
        self.separator()
        self._caption = caption
        self._group = [(None, [])]

    def _group_menu(self, group, widget):
        if not group:
            return
        m = tk.Menu(widget, tearoff=False)
        images = self._menu_images([c[2] for _, commands in group for c in commands])
        added = False
        for heading, commands in group:
            if not commands:
                continue
            if heading:
                if added:
                    m.add_separator()
                m.add_command(label=heading, state="disabled")
            for name, label, icon, callback in commands:
                m.add_command(label="  " + label, image=images.pop(0), compound="left",
                              command=callback)
            added = True
        try:
            m.tk_popup(widget.winfo_rootx(), widget.winfo_rooty() + widget.winfo_height())
        finally:
            m.grab_release()

    def _menu_images(self, icons):
        """The images of menu rows showing ``icons``: when some rows have an
        icon, a row without one gets a blank image of the same size, so that
        all labels start in one column."""
        images = [self.icons.get(icon) or "" for icon in icons]
        shown = next((image for image in images if image), None)
        if shown is None:
            return images
        size = (shown.width(), shown.height())
        blank = self._blanks.get(size)
        if blank is None:
            blank = self._blanks[size] = tk.PhotoImage(master=self, width=size[0],
                                                      height=size[1])
        return [image or blank for image in images]

    def _remember(self, heading, items):
        if self._group is None:
            return
        if heading is None:
            self._group[0][1].extend(items)
        else:
            self._group.append((heading, list(items)))

    # -- commands ----------------------------------------------------------

    def button(self, name, label, icon, command, tip=""):
        """A command button: its icon over ``label``."""
        box = self.host()
        image = self.icons.get(icon, ribbon=not self.small) or ""
        b = ttk.Button(box, text=label, image=image, compound=self._compound(),
                       style=self.style_name + ".TButton", command=command, takefocus=False)
        b.pack(side="left", padx=1)
        Tooltip(b, tip or label)
        self.widgets[name] = b
        self.owner[name] = name
        self.entries.append(RibbonEntry(name, label, icon, command, ""))
        self._remember(None, [(name, label, icon, command)])
        return b

    def menu(self, name, label, icon, items, tip=""):
        """A drop-down: items are (command name, label, icon, command)."""
        box = self.host()
        image = self.icons.get(icon, ribbon=not self.small) or ""
        mb = ttk.Menubutton(box, text=label + ARROW, image=image, compound=self._compound(),
                            style=self.style_name + ".TMenubutton", takefocus=False)
        m = tk.Menu(mb, tearoff=False)
        images = self._menu_images([item[2] for item in items])
        for item, item_image in zip(items, images):
            item_name, item_label, item_icon, item_command = item
            m.add_command(label="  " + item_label, image=item_image,
                          compound="left", command=item_command)
            self.owner[item_name] = name
            self.entries.append(RibbonEntry(item_name, item_label, item_icon, item_command,
                                            label))
        mb.configure(menu=m)
        mb.pack(side="left", padx=1)
        self._remember(label, items)
        Tooltip(mb, tip or label)
        self.widgets[name] = mb
        return mb

    def separator(self):
        """Close the open platter ("Glass"), or draw a vertical rule."""
        if self.style_name == "Glass":
            self._platter = None
            return
        ttk.Separator(self, orient="vertical").pack(side="left", fill="y", padx=6, pady=8)

    def _compound(self):
        return "image" if self.compact else "top"

    # -- form and pressed state ---------------------------------------------

    def set_compact(self, on):
        """Icons only (``on``) or icons over labels; captions hide with the labels."""
        if on == self.compact:
            return
        self._unhide()
        self.compact = on
        for w in self.widgets.values():
            try:
                w.configure(compound=self._compound())
            except tk.TclError:
                pass
        for cap in self._captions:
            try:
                if on:
                    cap.pack_forget()
                else:
                    cap.pack(side="bottom", fill="x")
            except tk.TclError:
                pass

    # -- room ----------------------------------------------------------------

    def fit_room(self, room):
        """In the compact form, put the platters of the shown tab that ``room``
        pixels cannot hold behind the "»" button at the row's end; None, or the
        full form, shows every platter. Platters go from the row's end first,
        but one holding a command named in ``keep`` (the step's main action)
        stays in sight while any other can go."""
        self._unhide()
        if room is None or not self.compact or self.style_name != "Glass":
            return
        try:
            shown = [(w, kw) for tab, w, kw in self._parts if tab == self.shown_tab]
            widths = [_packed_width(w, kw) for w, kw in shown]
            if sum(widths) <= room:
                return
            more = self._more_button()
            left = room - _packed_width(more, {"padx": 2})
            kept = self._kept_platters()
            platters = [i for i, (w, _kw) in enumerate(shown)
                        if _style_of(w) != "RibbonRule.TFrame"]
            # the platters that go, from the row's end, the kept ones last
            order = [i for i in reversed(platters) if str(shown[i][0]) not in kept]
            order += [i for i in reversed(platters) if str(shown[i][0]) in kept]
            gone = set()
            for i in order:
                if sum(widths[j] for j in self._in_sight(shown, gone)) <= left:
                    break
                gone.add(i)
            sight = set(self._in_sight(shown, gone))
            self.hidden = [shown[i] for i in range(len(shown)) if i not in sight]
            groups = []
            for w, _kw in self.hidden:
                caption, group = self._platter_groups.get(str(w), (None, None))
                for heading, commands in group or ():
                    if commands:
                        groups.append((heading or caption, commands))
                w.pack_forget()
            self._more_groups = groups
            more.pack(side="left", fill="y", padx=2, pady=2)
        except tk.TclError:
            pass

    def _kept_platters(self):
        """The platters (by widget path) that hold a command named in ``keep``."""
        kept = set()
        for name in getattr(self, "keep", ()):
            w = self.widgets.get(name)
            while w is not None and w is not self:
                if _style_of(w) == "Platter.TFrame":
                    kept.add(str(w))
                    break
                w = w.master
        return kept

    @staticmethod
    def _in_sight(shown, gone):
        """The indices of ``shown`` left in the row when the platters ``gone``
        go: a rule only between two platters in sight."""
        sight = []
        for i, (w, _kw) in enumerate(shown):
            if i in gone:
                continue
            if _style_of(w) == "RibbonRule.TFrame":
                if not sight or _style_of(shown[sight[-1]][0]) == "RibbonRule.TFrame":
                    continue
            sight.append(i)
        while sight and _style_of(shown[sight[-1]][0]) == "RibbonRule.TFrame":
            sight.pop()
        return sight

    def _more_button(self):
        if self._more is None or not self._more.winfo_exists():
            b = ttk.Button(self, text="\u00bb", style=self.style_name + ".TButton",
                           takefocus=False,
                           command=lambda: self._group_menu(self._more_groups, self._more))
            Tooltip(b, trc("ribbon", "More"))
            self._more = b
        return self._more

    def _unhide(self):
        """Every platter of the shown tab back in the row, in its order, the "»"
        button out."""
        hidden, self.hidden = self.hidden, []
        self._more_groups = []
        try:
            if self._more is not None:
                self._more.pack_forget()
            if not hidden:
                return
            shown = [(w, kw) for tab, w, kw in self._parts if tab == self.shown_tab]
            for w, _kw in shown:
                w.pack_forget()
            for w, kw in shown:
                w.pack(**kw)
        except tk.TclError:
            pass

    def press(self, name):
        """Show which command is active (the menu holding it, for a command in a menu)."""
        holder = self.owner.get(name or "")
        for key, w in self.widgets.items():
            try:
                w.state(["pressed"] if key == holder else ["!pressed"])
            except tk.TclError:
                pass


def _packed_width(w, kw):
    """The width ``w`` takes in a row packed with the options ``kw``."""
    pad = kw.get("padx", 0)
    pad = sum(pad) if isinstance(pad, (tuple, list)) else 2 * pad
    return laid_out_width(w) + pad


def _style_of(w):
    try:
        return str(w.cget("style"))
    except tk.TclError:
        return ""


def layout_names(layout):
    """Every command name in a toolbar layout (names, and (caption, [names]) menus)."""
    names = []
    for item in layout:
        if isinstance(item, str) and item.startswith("|"):
            continue
        if isinstance(item, tuple):
            names.extend(item[1])
        else:
            names.append(item)
    return names


class Segmented(ttk.Frame):
    """Two or more buttons side by side, one of them chosen (the navigator's Model / Drawing):

    ``set`` fills it with (key, label, icon name) choices, ``choose`` marks
    one without a call, and a click calls ``on_change`` with the key."""

    def __init__(self, parent, icons):
        super().__init__(parent, style="Segmented.TFrame", padding=2)
        self.icons = icons
        self.var = tk.StringVar(self, "")
        self.on_change = lambda key: None
        self.buttons = {}

    def set(self, choices, current=""):
        """Replace the segments by ``choices``, ``current`` chosen."""
        for w in self.winfo_children():
            w.destroy()
        self.buttons = {}
        if not choices:
            return
        self.var.set(current)
        for i, choice in enumerate(choices):
            key, label, icon = choice
            b = ttk.Radiobutton(self, text=label, image=self.icons.get(icon) or "",
                                compound="top", value=key, variable=self.var,
                                style="Segment.TRadiobutton", takefocus=False,
                                command=lambda k=key: self.on_change(k))
            b.grid(row=0, column=i, sticky="ew", padx=(0 if i == 0 else 1, 0))
            self.columnconfigure(i, weight=1, uniform="seg")
            self.buttons[key] = b

    def choose(self, key):
        """Show ``key`` chosen without calling ``on_change``."""
        self.var.set(key)
