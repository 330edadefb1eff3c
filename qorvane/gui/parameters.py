"""The Parameters window of the Design workspace.

A parameter is a name, an equation with units and a comment
({"name", "expr": {"text", "unit"}, "comment"}). The window edits a working
copy of the design's "parameters" list, shows every parameter's worked-out
value beside its equation, and writes the list back only on Apply or OK.
Renaming a parameter renames its uses at once in the other parameters and,
on Apply, in every feature value and sketch dimension of the design. Apply
also works the parameters into the design's numbers in the same undo step,
so the tree and the part agree at once, and the mesh's element size follows
the part as after a feature's change. Several windows may be open at once: one
whose list the design no longer holds as it showed it (another window applied,
or an undo) says so on Apply instead of writing over it, and writes on the
next Apply.
"""

import copy
import re
import tkinter as tk
import weakref
from tkinter import ttk

from .. import geostore
from ..cad import params
from ..cad.params import ParameterError, format_value, parameter_values
from . import widgets
from .project import auto_mesh_size, follow_mesh_size
from ._exprtexts import reason
from .i18n import N_, tr
from .widgets import PAL, Form, Tooltip, WrapLabel, equation_text, px, return_presses

EQUATION_TIP = (N_("Units: mm, cm, m, in, ft for lengths, deg or rad for angles; + - * / ^ ( ); "
                   "sqrt, sin, cos, tan (degrees), min, max, abs, round. A number without a unit "
                   "takes the length unit in use."))

COLUMNS = (("name", N_("Name"), 120, False), ("expr", N_("Equation"), 200, True),
           ("value", N_("Value"), 110, False), ("comment", N_("Comment"), 160, True))


def _text(e):
    """The equation text of an ``ExpressionRecord`` or a plain value."""
    return params._text_of(e)


# The words of an equation as its reader parts them: a number first (its exponent with
# it, as in 2.E+3), then a name; "2h" is the number 2 and the name h.
_WORDS = re.compile(r"\d[\d_]*\.?\d*(?:[eE][-+]?\d+)?|[^\W\d]\w*")

# a name the number before it would take in: its exponent (2e5) or a digit group (2_k)
_TAKEN_IN = re.compile(r"[eE]\d|_")


def _rename(e, old, new):
    """``e`` with every name ``old`` replaced by ``new``; ``e`` is not changed. After a
    number, a new name that the number would take in is written with a ``*`` before it.

    >>> _rename({"text": "h*2 + height + 2h", "unit": "in"}, "h", "k")
    {'text': 'k*2 + height + 2k', 'unit': 'in'}
    >>> _rename("2h + 2 h", "h", "e5")
    '2*e5 + 2 *e5'
    """
    source = _text(e)
    after_number = False
    parts, at = [], 0
    for m in _WORDS.finditer(source):
        word = m.group(0)
        between = source[at:m.start()]
        parts.append(between)
        after_number = after_number and not between.strip()
        if word == old:
            word = ("*" + new) if after_number and _TAKEN_IN.match(new) else new
        parts.append(word)
        after_number = m.group(0)[0].isdigit()
        at = m.end()
    parts.append(source[at:])
    text = "".join(parts)
    if isinstance(e, dict):
        out = dict(e)
        out["text"] = text
        return out
    return text


def _sketches(f):
    """The sketches of feature ``f``: "sketch", "path", then its "sections" maps."""
    return params._sketches(f)


def _bg():
    return PAL["panel"]


class ParametersDialog(tk.Toplevel):
    """Name values once and use them in features and sketch dimensions."""

    def __init__(self, app, ws):
        super().__init__(app.root)
        widgets.hand_back_focus(self)
        self.app = app
        self.ws = ws
        self.title(tr("Parameters"))
        self.transient(app.root)
        self.configure(background=_bg())
        g = ws.p.get("geometry") or {}
        self.rows = copy.deepcopy(g.get("parameters") or [])
        # the design's list as this window last saw it: another window's Apply (or an undo)
        # since then is not written over unasked
        self._base = copy.deepcopy(self.rows)
        self.unit = widgets.units().unit("length")
        self._renamed = []
        # every rename made here since the window opened, and each list this window gave
        # the design (the one it opened on first) with the count of renames made before it:
        # a list the design holds again after an undo has its features' names matched
        self._renames = []
        self._written = [(copy.deepcopy(self.rows), 0)]
        # the window belongs to the project it opened on: once another is opened (or a
        # new one started) its list is applied nowhere
        self._elsewhere = False
        session = getattr(getattr(app, "document", None), "session", None)
        if session is not None:
            me = weakref.ref(self)

            def heard(change):
                d = me()
                if d is not None and change == "load":
                    d._elsewhere = True

            session.listen(heard)

        outer = ttk.Frame(self, style="Panel.TFrame", padding=px(12))
        outer.pack(fill="both", expand=True)
        WrapLabel(outer, style="Muted.TLabel", wraplength=px(560), justify="left",
                  text=tr("Name values once and use them in features and sketch dimensions: "
                          "type the name, or an equation such as width / 2 + 3 mm, where a "
                          "number would go.")).pack(anchor="w")
        self.table = ttk.Treeview(outer, columns=[c[0] for c in COLUMNS], show="headings",
                                  height=10, selectmode="browse")
        for key, heading, width, grows in COLUMNS:
            self.table.heading(key, text=tr(heading))
            self.table.column(key, width=px(width), stretch=grows)
        self.table.pack(fill="both", expand=True, pady=(px(8), px(6)))
        self.table.bind("<<TreeviewSelect>>", lambda e: self._load_selected())

        self.v_name, self.v_expr, self.v_comment = (tk.StringVar(self) for _ in range(3))
        form = Form(outer, label_width=12).pack()
        fields = (form.entry(tr("Name"), self.v_name, width=24),
                  form.entry(tr("Equation"), self.v_expr, width=34),
                  form.entry(tr("Comment"), self.v_comment, width=34))
        Tooltip(fields[1], tr(EQUATION_TIP))
        for e in fields:
            for key in ("<Return>", "<KP_Enter>"):
                e.bind(key, self._enter_in_fields)

        row = ttk.Frame(outer, style="Panel.TFrame")
        row.pack(fill="x", pady=(px(6), 0))
        for text, command in ((tr("Add"), self.add), (tr("Change"), self.change),
                              (tr("Delete"), self.delete), ("▲", lambda: self.move(-1)),
                              ("▼", lambda: self.move(1))):
            ttk.Button(row, text=text, command=command).pack(side="left", padx=(0, px(4)))
        self.msg = WrapLabel(outer, text="", style="Bad.TLabel", wraplength=px(560),
                             justify="left")
        self.msg.pack(anchor="w", pady=(px(6), 0))
        bottom = ttk.Frame(outer, style="Panel.TFrame")
        bottom.pack(fill="x", pady=(px(8), 0))
        ttk.Button(bottom, text=tr("OK"), style="Primary.TButton", command=self.ok).pack(side="right")
        ttk.Button(bottom, text=tr("Cancel"), command=self.destroy).pack(side="right", padx=(0, px(6)))
        ttk.Button(bottom, text=tr("Apply"), command=self.apply).pack(side="right", padx=(0, px(6)))
        self.bind("<Escape>", lambda e: self.destroy())
        # Return presses OK, or the button that has the keyboard (Cancel cancels)
        return_presses(self, self.ok)
        self.refresh()
        # the keys typed next are the window's (Escape, Return, a name), not the main
        # window's behind it
        fields[0].focus_set()

    # ---------------------------------------------------------------- table

    def refresh(self, select=None):
        """Work the values out again, rebuild the table, select row ``select``."""
        try:
            values = parameter_values({"parameters": self.rows})
            self.msg.configure(text="")
        except ParameterError as err:
            values = {}
            self.msg.configure(text=reason(err))
        self.table.delete(*self.table.get_children())
        for k, r in enumerate(self.rows):
            q = values.get(r.get("name"))
            shown = "?" if q is None else format_value(q, self.unit)
            self.table.insert("", "end", iid=str(k), values=(
                r.get("name", ""), _text(r.get("expr", "")), shown, r.get("comment", "")))
        if select is not None and self.table.exists(str(select)):
            self.table.selection_set(str(select))
            self._load_selected()
        self._fields_seen = self._fields()

    def _enter_in_fields(self, _event=None):
        """Enter in a field takes in the parameter typed there instead of closing the
        window over it: the selected parameter is changed when the name is its own, a
        new one is added otherwise; with nothing new in the fields Enter means OK."""
        i = self._sel()
        typed = (self.v_name.get().strip(), self.v_expr.get().strip(),
                 self.v_comment.get().strip())
        shown = None
        if i is not None:
            r = self.rows[i]
            shown = (r.get("name", ""), _text(r.get("expr", "")), r.get("comment", ""))
        if not any(typed) or typed == shown:
            self.ok()
        elif shown is not None and typed[0] == shown[0]:
            self.change()
        else:
            self.add()
        return "break"

    def _sel(self):
        chosen = self.table.selection()
        return int(chosen[0]) if chosen else None

    def _load_selected(self):
        k = self._sel()
        if k is None:
            return
        r = self.rows[k]
        self.v_name.set(r.get("name", ""))
        self.v_expr.set(_text(r.get("expr", "")))
        self.v_comment.set(r.get("comment", ""))
        self._fields_seen = self._fields()

    def _fields(self):
        return (self.v_name.get().strip(), self.v_expr.get().strip(),
                self.v_comment.get().strip())

    def _take_fields(self):
        """Take in a parameter typed into the fields since the window last filled them,
        as Enter there does (the selected one changed when the name is its own, a new one
        added otherwise); whether the list may be written (False: refused, the message
        says why). Fields left as the window filled them, or emptied, add nothing."""
        typed = self._fields()
        if typed == getattr(self, "_fields_seen", None) or not any(typed):
            return True
        before = self.rows
        i = self._sel()
        if i is not None:
            r = self.rows[i]
            shown = (r.get("name", ""), _text(r.get("expr", "")), r.get("comment", ""))
            if typed == shown:
                return True
            if typed[0] == shown[0]:
                self.change()
                return self.rows is not before
        self.add()
        return self.rows is not before

    def _row(self, kept=()):
        """The parameter of the fields, or None with the window's line saying why. An
        equation equal to one of ``kept`` (the text stored in the parameter the fields
        change) is taken as it is; any other is read as typed in the window's language."""
        name, expr = self.v_name.get().strip(), self.v_expr.get().strip()
        if not name or not expr:
            self.msg.configure(text=tr("Give a name and an equation"))
            return None
        try:
            expr = equation_text(expr, name, kept=kept)
        except ValueError as err:
            self.msg.configure(text=str(err))
            return None
        return {"name": name, "expr": {"text": expr, "unit": self.unit},
                "comment": self.v_comment.get().strip()}

    def _check(self, rows):
        try:
            parameter_values({"parameters": rows})
        except ParameterError as err:
            self.msg.configure(text=reason(err))
            return False
        return True

    # -------------------------------------------------------------- editing

    def add(self):
        """Append the parameter of the fields when the list stays valid."""
        row = self._row()
        if row is None:
            return
        candidate = self.rows + [row]
        if not self._check(candidate):
            return
        self.rows = candidate
        self.refresh(select=len(candidate) - 1)

    def change(self):
        """Replace the selected parameter by the fields; a new name renames its uses. An
        equation left as it was keeps the unit it was typed in (a rename or a new comment
        leaves the value as it is); one typed anew takes the window's unit."""
        i = self._sel()
        # the selected parameter's equation as it is stored is taken as it is
        row = self._row(kept=() if i is None else (_text(self.rows[i].get("expr", "")),))
        if i is None or row is None:
            return
        old, new = self.rows[i].get("name"), row["name"]
        kept = self.rows[i].get("expr", "")
        if _text(kept).strip() == row["expr"]["text"]:
            row["expr"] = copy.deepcopy(kept)
        candidate = copy.deepcopy(self.rows)
        candidate[i] = row
        if old != new:
            for r in candidate:
                r["expr"] = _rename(r.get("expr", ""), old, new)
        if not self._check(candidate):
            return
        self.rows = candidate
        if old != new:
            self._renamed.append((old, new))
            self._renames.append((old, new))
        self.refresh(select=i)

    def delete(self):
        """Remove the selected parameter unless another one uses it."""
        i = self._sel()
        if i is None:
            return
        candidate = self.rows[:i] + self.rows[i + 1:]
        if self._check(candidate):
            self.rows = candidate
            self.refresh()
        else:
            self.msg.configure(text=tr("Another parameter uses '{name}'").format(
                name=self.rows[i].get("name", "")))

    def move(self, d):
        """Move the selected parameter ``d`` places."""
        i = self._sel()
        if i is None or not 0 <= i + d < len(self.rows):
            return
        self.rows[i], self.rows[i + d] = self.rows[i + d], self.rows[i]
        self.refresh(select=i + d)

    # ---------------------------------------------------------------- apply

    def _workspace(self):
        """The workspace shown now: the step panel may have been rebuilt since opening."""
        ws = self.app.workspaces.design
        return ws if ws is not None else self.ws

    def apply(self):
        """Write the working list into the design; True when the design holds it. The
        renames made since the design's list was the one written go into its features:
        those since the last Apply, or since an earlier list of this window (or the one it
        opened on) when an undo has given the design that list again; after a list
        written elsewhere, those since the last Apply. A parameter typed into the fields
        and not yet added or changed is taken in first."""
        if not self._take_fields():
            return False
        if not self._check(self.rows):
            return False
        if self._elsewhere:
            self.msg.configure(text=tr(
                "Another project was opened since this window opened, so its list was not "
                "applied there. Close this window and open Parameters again for that project."))
            return False
        ws = self._workspace()
        g = ws.p.setdefault("geometry", {})
        stored = g.get("parameters") or []
        if stored == self.rows and not self._renamed:
            self._base = copy.deepcopy(self.rows)
            return True
        if self.rows == self._base and not self._renamed:
            return True             # nothing edited here: the design's newer list stays
        if getattr(ws, "mode", "model") not in ("model", "drawing"):
            self.msg.configure(text=tr("Finish or cancel the open feature or sketch first, "
                                       "then apply the parameters."))
            return False
        if stored != self._base:
            self._base = copy.deepcopy(stored)
            self.msg.configure(text=tr(
                "The parameters were changed elsewhere (in another Parameters window, or by "
                "an undo) since this window showed them. Press OK or Apply again to put this "
                "window's list in their place, or Cancel to keep them."))
            return False
        renamed = self._renamed
        for written, made in reversed(self._written):
            if written == stored:
                renamed = self._renames[made:]
                break
        ws.panel.save()
        g = ws.p.setdefault("geometry", {})
        before = auto_mesh_size(g)
        g["parameters"] = copy.deepcopy(self.rows)
        self._base = copy.deepcopy(self.rows)
        self._written.append((copy.deepcopy(self.rows), len(self._renames)))
        for old, new in renamed:
            for f in ws.feats:
                expr = f.get("expr") or {}
                for key in list(expr):
                    expr[key] = _rename(expr[key], old, new)
                for sk in _sketches(f):
                    for d in sk.get("dims") or []:
                        if d.get("expr"):
                            d["expr"] = _rename(d["expr"], old, new)
        self._renamed = []
        try:
            # as a build works them in: a feature left out stops none of the others
            geostore._apply_parameters(g)
        except ValueError:
            pass        # the build names the feature that cannot take its values
        follow_mesh_size(ws.p, before)
        self.app.changed()
        ws.panel.refresh()
        return True

    def ok(self):
        """Apply, then close when the design took the list."""
        if self.apply():
            self.destroy()
