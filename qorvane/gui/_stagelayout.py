"""The main window's stage: where its floating panels, their fold strips and the view lie.

``StageLayout`` places the navigator and the inspector on the stage (``stage_body``) as
floating cards, or their fold strips when they are folded, and the view (or the widget
shown in its place) between them; slides a panel in or out when it is folded or
unfolded; paints the backdrop (the view's gradient with the panels' cards and their
shadows); and draws the fold strips. Layout requests are merged into one layout at idle
time. It keeps no state of its own: the fold states and offsets (``_side_on``,
``_insp_on``, ``_side_off``, ``_insp_off``), the card rectangles (``_cards``), the
view's place (``_view_geo``) and the backdrop's keys (``_backdrop_ground``,
``_backdrop_cards``) are fields of its window (``app.App``), whose methods of these
names hand the call on here.
"""

import tkinter as tk

from qorvane.gui._keytexts import tip
from qorvane.gui._settingswriter import write_settings
from qorvane.gui._steps import STEPS
from qorvane.gui._steprail import flat_tile_colour
from qorvane.gui.i18n import N_, tr
from qorvane.gui.toolbar import STEP_HUES, round_rect
from qorvane.gui.viewer import DESIGN_GRADIENT
from qorvane.gui.widgets import PAL, PX, _mix, px

_SHADOWS = ((5, 0.05), (3, 0.08), (1, 0.12))


class StageLayout:
    """The stage layout, backdrop, folding and fold strips of the window ``app``."""

    def __init__(self, app):
        self.app = app

    def fold(self, which, show):
        app = self.app
        side = which == "side"
        cur = app._side_on if side else app._insp_on
        want = (not cur) if show is None else bool(show)
        if want == cur:
            return
        panel = app.side if side else app.inspector
        key, default = ("side_width", 250) if side else ("inspector_width", 380)
        width = max(int(float(app.settings.get(key, default)) * PX["f"]), panel.winfo_width())
        if side:
            app._side_on = want
        else:
            app._insp_on = want
        app.settings["side_panel" if side else "inspector"] = want
        write_settings(app.settings, app.hint)
        far = width + px(16)
        if want:
            self.slide(which, far, 0)
        else:
            self.slide(which, 0, far)
        app._sync_panel_buttons()

    def slide(self, which, start, end):
        app = self.app
        view = app.settings.get("view") or {}
        quick = bool(getattr(app.viewer, "gl_active", False)) and bool(view.get("animate", True))
        steps = 8
        token = object()
        token_field, off_field = "_" + which + "_slide", "_" + which + "_off"
        setattr(app, token_field, token)

        def frame(k):
            if getattr(app, token_field, None) is not token:
                return
            e = 1 - (1 - k / steps) ** 3
            setattr(app, off_field, int(start + (end - start) * e))
            app._layout_stage()
            if k < steps:
                app.root.after(18, frame, k + 1)
            else:
                setattr(app, off_field, 0)
                app._layout_stage()

        if quick:
            frame(1)
        else:
            setattr(app, off_field, 0)
            app._layout_stage()

    def schedule(self):
        app = self.app
        if getattr(app, "_layout_pending", True):
            return
        app._layout_pending = True

        def run():
            app._layout_pending = False
            app._layout_stage()

        try:
            app.root.after_idle(run)
        except tk.TclError:
            pass

    def layout(self):
        app = self.app
        if getattr(app, "_in_layout", False):
            app._schedule_layout()
            return
        app._in_layout = True
        try:
            app._layout_now()
        finally:
            app._in_layout = False

    def layout_now(self):
        app = self.app
        try:
            W, H = app.stage_body.winfo_width(), app.stage_body.winfo_height()
        except tk.TclError:
            return
        if W < 40 or H < 40:
            return
        f = PX["f"]
        g, gap = px(8), px(3)
        cards = []
        left, right = 0, W
        sw = int(float(app.settings.get("side_width", 250)) * f)
        moving = app._side_off != 0
        if app._side_on or moving:
            x = g - app._side_off
            sh = max(min(app.side.winfo_reqheight(), H - 2 * g), int(160 * f))
            app.side.place(x=x, y=g, width=sw, height=sh)
            app.side.lift()
            cards.append((x, g, x + sw, g + sh, PAL["nav"]))
        else:
            app.side.place_forget()
        if app._side_on:
            left = g + sw + gap + 1
            app.side_strip.place_forget()
        elif not moving:
            stw = int(app.side_strip.cget("width"))
            sth = min(int((len(STEPS) * 36 + 44) * f), H - 2 * g)
            app.side_strip.place(x=g, y=g, width=stw, height=sth)
            cards.append((g, g, g + stw, g + sth, PAL["nav"]))
            left = g + stw + gap + 1
        iw = int(float(app.settings.get("inspector_width", 380)) * f)
        moving = app._insp_off != 0
        if app._insp_on or moving:
            x = W - g - iw + app._insp_off
            try:
                ih = app.form.inner.winfo_reqheight() + px(8)
            except tk.TclError:
                ih = H
            ih = max(min(ih, H - 2 * g), int(120 * f))
            app.inspector.place(x=x, y=g, width=iw, height=ih)
            app.inspector.lift()
            cards.append((x, g, x + iw, g + ih, PAL["panel"]))
        else:
            app.inspector.place_forget()
        if app._insp_on:
            right = W - g - iw - gap - 1
            app.inspector_strip.place_forget()
        elif not moving:
            itw = int(app.inspector_strip.cget("width"))
            ith = min(int(240 * f), H - 2 * g)
            app.inspector_strip.place(x=W - g - itw, y=g, width=itw, height=ith)
            cards.append((W - g - itw, g, W - g, g + ith, PAL["panel"]))
            right = W - g - itw - gap - 1
        widget = app._stage_widget if app._stage_widget is not None else app.viewer
        geo = (left, max(right - left, 50))
        if getattr(app, "_view_geo", None) != (geo, H) or not widget.winfo_manager():
            widget.place(x=left, y=0, width=geo[1], height=H)
            app._view_geo = (geo, H)
        app._cards = cards
        app.draw_backdrop()
        try:
            app.draw_strips()
        except tk.TclError:
            pass

    def backdrop_colours(self):
        """(top, foot) of the backdrop behind the panels: the view's gradient,
        or the flat colour of what the stage shows."""
        app = self.app
        if app._stage_widget is not None:
            try:
                c = str(app._stage_widget.cget("background"))
            except tk.TclError:
                c = PAL["panel"]
            if not c.startswith("#"):
                try:
                    c = "#%02X%02X%02X" % tuple(v // 257 for v in app.root.winfo_rgb(c))
                except tk.TclError:
                    c = PAL["panel"]
            return c, c
        v = app.viewer
        theme = PAL.get("theme")
        if hasattr(v, "ax") and v.ax is None and theme != "contrast":
            return DESIGN_GRADIENT["dark" if theme == "dark" else "light"]
        pair = v._design_gradient()
        if pair:
            return pair
        if v.view.get("background") == "gradient":
            return "#FFFFFF", "#AFC3DC"
        b = v.background()
        return b, b

    def draw_backdrop(self):
        """Paint the view's gradient and the panels' cards with their shadows."""
        app = self.app
        c = app.backdrop
        try:
            W, H = c.winfo_width(), c.winfo_height()
        except tk.TclError:
            return
        if W < 2 or H < 2:
            return
        top, foot = app.backdrop_colours()
        dark = PAL.get("theme") == "dark"
        cards = tuple(getattr(app, "_cards", ()) or ())
        ground_key = (W, H, top, foot)
        cards_key = (ground_key, cards, dark, PAL["line"])
        if getattr(app, "_backdrop_cards", None) == cards_key:
            return
        try:
            if getattr(app, "_backdrop_ground", None) != ground_key:
                c.delete("all")
                c.configure(background=foot)
                if top != foot:
                    for y in range(0, H, 3):
                        c.create_rectangle(0, y, W, y + 3, outline="",
                                           fill=_mix(top, foot, y / max(1, H - 1)))
                app._backdrop_ground = ground_key
            else:
                c.delete("card")
            r, pad = px(9), px(3)
            for x0, y0, x1, y1, fill in cards:
                ground = _mix(top, foot, min((y1 + 4) / max(1, H), 1.0))
                for k, a in _SHADOWS:
                    round_rect(c, x0 - pad, y0 - pad + k, x1 + pad, y1 + pad + k, r + k,
                               fill=_mix(ground, "#000000", 2 * a if dark else a), outline="",
                               tags=("card",))
                round_rect(c, x0 - pad, y0 - pad, x1 + pad, y1 + pad, r, fill=fill,
                           outline=_mix(fill, "#FFFFFF", 0.1) if dark else PAL["line"],
                           tags=("card",))
        except tk.TclError:
            return
        app._backdrop_cards = cards_key

    def strip_button(self, c, x, y, size, icon, tag, hint, command):
        app = self.app
        h = size / 2
        box = round_rect(c, x - h, y - h, x + h, y + h, 6, fill=c.cget("background"),
                         outline="", tags=(tag,))
        image = app.icons.get(icon)
        if image is not None:
            c.create_image(x, y, image=image, tags=(tag,))

        def enter(e):
            c.itemconfigure(box, fill=PAL.get("sel", PAL.get("accent_soft")))
            c.configure(cursor="hand2")
            app.hint(hint)

        def leave(e):
            c.itemconfigure(box, fill=c.cget("background"))
            c.configure(cursor="")
            app.hint("")

        c.tag_bind(tag, "<Enter>", enter)
        c.tag_bind(tag, "<Leave>", leave)
        if command is not None:
            c.tag_bind(tag, "<Button-1>", command)

    def draw_strips(self):
        """Redraw the fold strips that are placed."""
        app = self.app
        ss, ist = getattr(app, "side_strip", None), getattr(app, "inspector_strip", None)
        if ss is None or ist is None:
            return
        f = PX["f"]
        dark = PAL.get("theme") == "dark"
        fonts = getattr(app, "_rail_fonts", None)
        bold = fonts[1] if fonts else ("TkDefaultFont", 10, "bold")
        tile = int(28 * f)
        t = tile * 0.86
        if ss.winfo_manager():
            c = ss
            c.delete("all")
            w = int(c.cget("width"))
            c.configure(background=PAL["nav"])
            y = int(10 * f)
            app._strip_button(c, w / 2, y + tile / 2, tile, "fold_right", "unfold",
                               tip(N_("Show or hide the navigator"), "navigator"),
                               lambda e: app.toggle_side_panel(True))
            y += tile + int(8 * f)
            c.create_line(8 * f, y, w - 8 * f, y, fill=PAL["line"])
            y += int(8 * f)
            st = app.statuses()
            for i, (key, label, icon, _panel) in enumerate(STEPS):
                tag = "strip_" + key
                cy = y + tile / 2
                cur = key == app.step
                box = (3, cy - tile / 2 - 3, w - 4, cy + tile / 2 + 3)
                if cur:
                    round_rect(c, *box, 7 * f, fill=PAL["sel"], outline="", tags=(tag,))
                else:
                    c.create_rectangle(*box, fill=PAL["nav"], outline="", tags=(tag,))
                hue = STEP_HUES[i % len(STEP_HUES)]
                img = app.step_tile(icon, t, hue, PAL["sel"] if cur else PAL["nav"])
                if img is not None:
                    c.create_image(w / 2, cy, image=img, tags=(tag,))
                else:
                    round_rect(c, w / 2 - t / 2, cy - t / 2, w / 2 + t / 2, cy + t / 2, 6 * f,
                               fill=flat_tile_colour(hue, dark), outline="", tags=(tag,))
                colour = {"done": PAL["ok"], "stale": PAL["warn"],
                          "running": PAL["accent"]}.get(st.get(key, "todo"))
                if colour:
                    dx, dy, r = w / 2 + t / 2 - 1, cy - t / 2 + 1, 4 * f
                    c.create_oval(dx - r, dy - r, dx + r, dy + r, fill=colour,
                                  outline=PAL["nav"], tags=(tag,))
                text = tip(label, "step_" + key)
                c.tag_bind(tag, "<Button-1>", lambda e, k=key: app.go_step(k))
                c.tag_bind(tag, "<Enter>", lambda e, s=text: (ss.configure(cursor="hand2"),
                                                              app.hint(s)))
                c.tag_bind(tag, "<Leave>", lambda e: (ss.configure(cursor=""), app.hint("")))
                y += tile + int(8 * f)
        if ist.winfo_manager():
            c = ist
            c.delete("all")
            w = int(c.cget("width"))
            c.configure(background=PAL["panel"])
            hint = tip(N_("Show or hide the inspector"), "inspector")
            y = int(10 * f)
            app._strip_button(c, w / 2, y + tile / 2, tile, "fold_left", "unfold", hint, None)
            y += tile + int(10 * f)
            i, cur = next(((i, s) for i, s in enumerate(STEPS) if s[0] == app.step),
                          (0, STEPS[0]))
            cy = y + t / 2
            hue = STEP_HUES[i % len(STEP_HUES)]
            img = app.step_tile(cur[2], t, hue, PAL["panel"])
            if img is not None:
                c.create_image(w / 2, cy, image=img)
            else:
                round_rect(c, w / 2 - t / 2, cy - t / 2, w / 2 + t / 2, cy + t / 2, 6 * f,
                           fill=flat_tile_colour(hue, dark), outline="")
            c.create_text(w / 2, cy + t / 2 + int(12 * f), text=tr(cur[1]), angle=-90,
                          anchor="w", fill=PAL["ink"], font=bold, tags=("name",))
            c.tag_bind("name", "<Enter>", lambda e: app.hint(hint))
            c.tag_bind("name", "<Leave>", lambda e: app.hint(""))
