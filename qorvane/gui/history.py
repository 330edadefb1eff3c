"""The history bar along the bottom of the Design workspace.

The features of the part stand as square tiles in build order, with the
rollback marker after the last feature built. Four buttons move the marker
to the start, one back, one forward and to the end; the marker can be
dragged; a click selects a feature, a double click edits it, a right click
opens its commands, and hovering shows its name, settings and any build
failure. Suppressed tiles are struck through, tiles after the marker faded
and the failed one outlined in red.

The bar keeps no copy of the features: every redraw reads the feature list,
the rollback, the selection and the failing feature from the workspace, and
the bar changes the rollback only through ``Workspace.set_rollback``.
"""

import tkinter as tk
from tkinter import ttk

from ._designtree import feature_icon, summary
from .i18n import N_, tr
from .toolbar import round_rect
from .widgets import PAL, Tooltip, _mix, px

BUTTONS = (
    ("hist_first", N_("Roll back to the start"), "first"),
    ("hist_prev", N_("One feature back"), "prev"),
    ("hist_next", N_("One feature forward"), "next"),
    ("hist_last", N_("Roll forward to the end"), "last"),
)

NO_MARKER = -999        # far from everything, until the first redraw


class HistoryBar(ttk.Frame):
    """The feature tiles of the design in build order, with the rollback marker."""

    def __init__(self, parent, ws):
        super().__init__(parent, style="Chrome.TFrame")
        self.ws = ws
        group = ttk.Frame(self, style="Chrome.TFrame")
        group.pack(side="left", fill="y", padx=(px(8), px(4)))
        ttk.Label(group, text=tr("History"), style="ChromeHead.TLabel").pack(
            side="left", padx=(0, px(6)))
        commands = {"first": lambda: self.ws.set_rollback(0), "prev": lambda: self.step(-1),
                    "next": lambda: self.step(1), "last": lambda: self.ws.set_rollback(None)}
        icons = getattr(ws.app, "icons", None)
        for icon, tip, word in BUTTONS:
            image = icons.get(icon) if icons is not None else None
            b = ttk.Button(group, style="Bar.TButton", takefocus=False, command=commands[word])
            if image is not None:
                b.configure(image=image)
            else:
                b.configure(text=icon[5:])
            b.pack(side="left")
            Tooltip(b, tr(tip))
        self.canvas = tk.Canvas(self, height=px(40), highlightthickness=0, borderwidth=0,
                                background=PAL["chrome"], xscrollcommand=self._scrolled)
        self.canvas.pack(side="left", fill="x", expand=True)
        self.hbar = ttk.Scrollbar(self, orient="horizontal", command=self.canvas.xview)
        self.tiles = []
        self._drag = False
        self._hover = None
        c = self.canvas
        c.bind("<Configure>", lambda e: self.refresh())
        c.bind("<Button-1>", self._press)
        c.bind("<B1-Motion>", self._motion)
        c.bind("<ButtonRelease-1>", self._release)
        c.bind("<Double-1>", self._double)
        c.bind("<Button-3>", self._menu)
        c.bind("<Motion>", self._hover_at)
        c.bind("<Leave>", lambda e: self._set_hover(None))
        c.bind("<MouseWheel>", lambda e: c.xview_scroll(-1 if e.delta > 0 else 1, "units"))
        c.bind("<Button-4>", lambda e: c.xview_scroll(-1, "units"))
        c.bind("<Button-5>", lambda e: c.xview_scroll(1, "units"))
        self.tip = Tooltip(c, "")

    # ------------------------------------------------------------- state

    @property
    def feats(self):
        return self.ws.feats

    def marker(self):
        """The number of features before the marker."""
        n = len(self.feats)
        rollback = (self.ws.p.get("geometry") or {}).get("rollback")
        if rollback is None:
            return n
        return max(0, min(int(rollback), n))

    def step(self, d):
        """Move the marker by ``d`` features."""
        n = self.marker() + d
        if n >= len(self.feats):
            self.ws.set_rollback(None)
        else:
            self.ws.set_rollback(max(0, n))

    def _scrolled(self, first, last):
        if float(first) <= 0 and float(last) >= 1:
            self.hbar.pack_forget()
        elif not self.hbar.winfo_manager():
            self.hbar.pack(side="bottom", fill="x", before=self.canvas)
        self.hbar.set(first, last)

    # ------------------------------------------------------------ drawing

    def refresh(self):
        """Redraw the whole row from the workspace's current state."""
        c = self.canvas
        try:
            c.delete("all")
        except tk.TclError:
            return
        icons = getattr(self.ws.app, "icons", None)
        size, gap, x = px(30), px(6), px(8)
        height = c.winfo_height()
        y0 = (height - size) // 2 if height > size else px(5)
        mark = self.marker()
        sel = self.ws.selected_feature()
        err = self.ws.error_index
        tiles = []
        accent, muted, line, chrome = PAL["accent"], PAL["muted"], PAL["line"], PAL["chrome"]
        feats = self.feats
        for i, f in enumerate(feats):
            if i == mark:
                x = self._draw_marker(x, y0, size) + gap
            after = i >= mark
            sup = bool(f.get("suppressed"))
            fill, outline = _mix(chrome, PAL["panel"], 0.6), line
            if i == sel:
                fill, outline = PAL["accent_soft"], accent
            if i == self._hover and i != sel:
                outline = _mix(line, accent, 0.5)
            if err is not None and i == err:
                outline = PAL.get("bad", "#D03030")
            round_rect(c, x, y0, x + size, y0 + size, px(7), fill=fill, outline=outline,
                       width=2 if outline != line else 1)
            image = icons.get(feature_icon(f)) if icons is not None else None
            if image is not None:
                c.create_image(x + size / 2, y0 + size / 2, image=image)
            if after or sup:
                c.create_rectangle(x + 1, y0 + 1, x + size - 1, y0 + size - 1, fill=chrome,
                                   outline="", stipple="gray50")
            if sup:
                c.create_line(x + px(5), y0 + size - px(5), x + size - px(5), y0 + px(5),
                              fill=muted, width=2)
            tiles.append((x, x + size, i))
            x += size + gap
        if mark >= len(feats):
            x = self._draw_marker(x, y0, size) + gap
        self.tiles = tiles
        c.configure(scrollregion=(0, 0, x + px(8), max(height, 1)))
        if not feats:
            c.create_text(px(14), y0 + size / 2, anchor="w", fill=muted,
                          text=tr("Features you add appear here, in the order they are built."))

    def _draw_marker(self, x, y0, size):
        c = self.canvas
        accent = PAL["accent"]
        c.create_line(x + px(3), y0 - px(2), x + px(3), y0 + size + px(2), fill=accent,
                      width=px(3), tags="marker")
        c.create_polygon(x - px(2), y0 - px(4), x + px(8), y0 - px(4), x + px(3), y0 + px(3),
                         fill=accent, outline=accent, tags="marker")
        self._marker_x = x + px(3)
        return x + px(6)

    # ---------------------------------------------------------- hit tests

    def _tile_at(self, x):
        for left, right, i in self.tiles:
            if left <= x <= right:
                return i
        return None

    def _slot_at(self, x):
        """The marker position nearest a point: the number of tiles to its left."""
        n = 0
        for left, right, i in self.tiles:
            if x > (left + right) / 2:
                n = i + 1
        return n

    def _near_marker(self, x):
        return abs(x - getattr(self, "_marker_x", NO_MARKER)) < px(8)

    # ------------------------------------------------------------ pointer

    def _press(self, e):
        x = self.canvas.canvasx(e.x)
        self._drag = self._near_marker(x)
        if not self._drag:
            i = self._tile_at(x)
            if i is not None:
                self.ws.select_feature(i)

    def _motion(self, e):
        if not self._drag:
            return
        x = self.canvas.canvasx(e.x)
        c = self.canvas
        c.delete("ghost")
        c.create_line(x, 0, x, c.winfo_height(), fill=PAL["accent"], dash=(3, 2), tags="ghost")

    def _release(self, e):
        if not self._drag:
            return
        self._drag = False
        self.canvas.delete("ghost")
        n = self._slot_at(self.canvas.canvasx(e.x))
        self.ws.set_rollback(None if n >= len(self.feats) else n)

    def _double(self, e):
        i = self._tile_at(self.canvas.canvasx(e.x))
        if i is not None:
            self.ws.edit_feature(i)

    def _menu(self, e):
        i = self._tile_at(self.canvas.canvasx(e.x))
        if i is None:
            return
        self.ws.select_feature(i)
        menu = tk.Menu(self.canvas, tearoff=0)
        self.ws.feature_menu(menu, i)
        try:
            menu.tk_popup(e.x_root, e.y_root)
        finally:
            menu.grab_release()

    def _hover_at(self, e):
        x = self.canvas.canvasx(e.x)
        i = self._tile_at(x)
        self.canvas.configure(cursor="sb_h_double_arrow" if self._near_marker(x) else "")
        self._set_hover(i)

    def _set_hover(self, i):
        if i == self._hover:
            return
        self._hover = i
        feats = self.feats
        if i is not None and i < len(feats):
            f = feats[i]
            t = f["name"] if "name" in f else f.get("kind")
            t = "" if t is None else str(t)
            s = summary(f)
            if s:
                t += " · " + s
            if f.get("suppressed"):
                t += " (" + tr("suppressed") + ")"
            if self.ws.error_index == i and self.ws.error:
                t += "\n" + self.ws.error
            self.tip.text = t
        else:
            self.tip.text = ""
        self.tip._hide()
        if self.tip.text:
            self.tip._schedule()
        self.refresh()
