"""Stand-ins for the property panel's tests: a small Design workspace, builder and view.

The panel works on ``Workspace`` of the Design module and on the feature-tree functions
(``new_feature``, ``planes_before``, ``plane_label``, ``sources``, ``sketch_status``,
``_frame_of``, ``feature_icon``, ``KIND_LABEL``, ``HIGHLIGHT``). :func:`install` makes
``qorvane.gui.design`` importable with those names, taking the real ones wherever the tree
has them and filling in only what is missing, as the interfaces describe them.
"""

import copy
import importlib
import queue
import sys
import threading
import tkinter as tk
import types

from qorvane import geostore, sketch
from qorvane.gui.i18n import N_, tr

KIND_LABEL = {
    "extrude": N_("Extrusion"), "revolve": N_("Revolution"), "sweep": N_("Sweep"),
    "loft": N_("Loft"), "rib": N_("Rib"), "hole": N_("Hole tool"), "fillet": N_("Fillet"),
    "chamfer": N_("Chamfer"), "shell": N_("Shell"), "pattern_linear": N_("Linear pattern"),
    "pattern_circular": N_("Circular pattern"), "mirror": N_("Mirror"), "plane": N_("Plane"),
    "axis": N_("Axis"), "draft": N_("Draft"), "thread": N_("Thread"), "coil": N_("Coil"),
    "combine": N_("Combine bodies"), "split": N_("Split body"),
    "move": N_("Move or copy body")}
HIGHLIGHT = "#E0731F"
PLANE_LABEL = {"XY": N_("Top plane (XY)"), "XZ": N_("Front plane (XZ)"),
               "YZ": N_("Right plane (YZ)")}


def feature_icon(f):
    kind = f.get("kind")
    if kind in ("extrude", "revolve", "sweep"):
        return kind + "_cut" if f.get("op") == "cut" else kind
    if kind in ("cad", "stl"):
        return "import"
    return kind if kind in KIND_LABEL else "geometry"


def planes_before(feats, index):
    return list(geostore.BASE_PLANES) + [f.get("name") for f in feats[:index]
                                          if f.get("kind") == "plane"]


def plane_label(name):
    return tr(PLANE_LABEL[name]) if name in PLANE_LABEL else name


def sources(feats, kind):
    skip = geostore.REF_KINDS + geostore.COPY_KINDS + geostore.MODIFY_KINDS + ("cad", "stl")
    names = [f.get("name", "") for f in feats if f.get("kind") not in skip]
    return ([geostore.WHOLE_BODY] if kind == "mirror" else []) + names


def sketch_status(sk):
    try:
        from qorvane import sketch_settle
        c = sketch.from_legacy(copy.deepcopy(sk))
        if not c.get("entities"):
            return "empty"
        return sketch_settle.solve(c)["status"]
    except Exception:
        return "not solved"


def _frame_of(feats, name, upto):
    try:
        if name in geostore.BASE_PLANES:
            return geostore.base_frame(name)
        return geostore.plane_frame(feats[:upto], name, upto)
    except (ValueError, KeyError):
        return None


def _unique(feats, kind):
    base = tr(KIND_LABEL.get(kind, kind))
    names = {f.get("name") for f in feats}
    n = 1
    while f"{base} {n}" in names:
        n += 1
    return f"{base} {n}"


def new_feature(kind, op, feats, plane=""):
    plane = plane or "XY"
    bodies = geostore.body_names(feats)
    sk = sketch.new(plane)
    q = {
        "extrude": lambda: {"depth": 0.01, "mode": "through" if op == "cut" else "blind",
                            "reverse": False, "draft": 0, "sketch": sk},
        "revolve": lambda: {"axis": "v", "angle": 360, "u1": 0, "v1": 0, "u2": 0, "v2": 1,
                            "sketch": sk},
        "sweep": lambda: {"sketch": sk, "path": sketch.new("XZ" if plane == "XY" else "XY")},
        "loft": lambda: {"sections": [sketch.new(plane, 0.0), sketch.new(plane, 0.02)],
                         "ruled": False},
        "rib": lambda: {"thickness": 0.002, "depth": 0.01, "side": "both", "reverse": False,
                        "sketch": sk},
        "hole": lambda: {"type": "simple", "size": "M6", "fit": "normal", "end": "through",
                         "depth": 0.01, "reverse": False, "sketch": sk},
        "fillet": lambda: {"radius": 0.002, "edges": []},
        "chamfer": lambda: {"distance": 0.002, "edges": []},
        "shell": lambda: {"thickness": 0.002, "outward": False, "faces": []},
        "draft": lambda: {"angle": 3, "plane": plane if plane in geostore.BASE_PLANES else "XY",
                          "offset": 0, "reverse": False, "faces": []},
        "thread": lambda: {"faces": [], "size": "auto", "length": 0, "from_end": False,
                           "modelled": False},
        "coil": lambda: {"plane": plane, "x": 0, "y": 0, "offset": 0, "radius": 0.01,
                         "pitch": 0.004, "turns": 5, "section": 0.0015, "shape": "round",
                         "reverse": False},
        "plane": lambda: {"how": "offset", "base": plane, "distance": 0.01, "axis": "u",
                          "angle": 30, "p1": [0, 0, 0], "p2": [0.01, 0, 0], "p3": [0, 0.01, 0]},
        "axis": lambda: {"p1": [0, 0, 0], "p2": [0, 0, 0.01]},
        "combine": lambda: {"target": bodies[0] if bodies else "",
                            "tools": bodies[1:2], "operation": "join", "keep": False},
        "split": lambda: {"body": bodies[0] if bodies else "", "plane": plane, "offset": 0.0,
                          "new_name": ""},
        "move": lambda: {"body": bodies[-1] if bodies else "", "dx": 0.01, "dy": 0.0,
                         "dz": 0.0, "angle": 0.0, "x": 0.0, "y": 0.0, "z": 0.0, "ax": 0.0,
                         "ay": 0.0, "az": 1.0, "copy": False, "new_name": ""},
        "pattern_linear": lambda: {"source": (sources(feats, kind) or [""])[-1], "dx": 1,
                                   "dy": 0, "dz": 0, "spacing": 0.02, "count": 3},
        "pattern_circular": lambda: {"source": (sources(feats, kind) or [""])[-1], "x": 0,
                                     "y": 0, "z": 0, "ax": 0, "ay": 0, "az": 1, "count": 4,
                                     "angle": 360},
        "mirror": lambda: {"source": geostore.WHOLE_BODY, "plane": "YZ", "offset": 0},
    }[kind]()
    return {"name": _unique(feats, kind), "kind": kind, "op": op, "params": q}


_NAMES = ("KIND_LABEL", "HIGHLIGHT", "PLANE_LABEL", "feature_icon", "planes_before",
          "plane_label", "sources", "sketch_status", "_frame_of", "new_feature")


def install(monkeypatch=None):
    """``qorvane.gui.design`` with every name the panel uses (the real ones where present).

    With pytest's ``monkeypatch`` everything put in place goes again after the test."""
    def put(obj, name, value):
        if monkeypatch is not None:
            monkeypatch.setattr(obj, name, value, raising=False)
        else:
            setattr(obj, name, value)

    import qorvane.gui
    try:
        mod = importlib.import_module("qorvane.gui.design")
    except ImportError:
        mod = types.ModuleType("qorvane.gui.design")
        mod.__doc__ = "Stand-in of the Design module for the property panel's tests."
        if monkeypatch is not None:
            monkeypatch.setitem(sys.modules, "qorvane.gui.design", mod)
        else:
            sys.modules["qorvane.gui.design"] = mod
        put(qorvane.gui, "design", mod)
    here = sys.modules[__name__]
    for name in _NAMES:
        if not hasattr(mod, name):
            put(mod, name, getattr(here, name))
    return mod


# ---- workspace, builder and view --------------------------------------------------------------

class Viewer:
    """Records what the panel shows and arms."""

    def __init__(self):
        self.solids = []
        self.picks = []

    def solid(self, mm, title="", faces=None, curves=None, edges=None):
        self.solids.append({"mm": mm, "title": title, "faces": faces, "curves": curves})

    def set_pick(self, callback, candidates=None, areas=None, hover=None):
        self.picks.append((callback, candidates))


class App:
    def __init__(self, root, icons=None):
        self.root = root
        self.icons = icons
        self.viewer = Viewer()


class ScriptedBuilder:
    """A builder whose answers the test gives: ``make(g)`` answers at once (as from the
    cache) unless ``hold`` is set, when requests wait in ``pending`` for :meth:`answer`."""

    def __init__(self, make=None):
        self.make = make or (lambda g: None)
        self.hold = False
        self.pending = []
        self.requests = []

    def get(self, g, callback, fine=False):
        self.requests.append(copy.deepcopy(g))
        if self.hold:
            self.pending.append((g, callback))
        else:
            callback(self.make(g))

    def busy(self):
        return bool(self.pending)

    def answer(self, i=0, result=None):
        g, callback = self.pending.pop(i)
        callback(self.make(g) if result is None else result)


class GmshBuilder:
    """Builds display meshes with the real Gmsh in a worker thread, polled every 60 ms on
    the Tk thread, with a cache of the last ten builds (failures too)."""

    def __init__(self, root, size=0.002):
        self.root, self.size = root, size
        self.cache, self.waiting, self.results = {}, {}, queue.Queue()
        self.builds = 0
        self.polling = False

    @staticmethod
    def key(g):
        import json
        return json.dumps(g, sort_keys=True, default=str)

    def get(self, g, callback, fine=False):
        k = self.key(g)
        if k in self.cache:
            callback(self.cache[k])
            return
        if k in self.waiting:
            self.waiting[k].append(callback)
            return
        self.waiting[k] = [callback]
        self.builds += 1
        threading.Thread(target=self._work, args=(k, copy.deepcopy(g)), daemon=True).start()
        if not self.polling:
            self.polling = True
            self.root.after(60, self._poll)

    def _work(self, k, g):
        from qorvane.drawing import model_mesh
        try:
            geo, _ = geostore.geometry_from_spec(g, 3)
            out = model_mesh(geo, self.size)
        except Exception as e:  # every failure is an answer
            out = e
        self.results.put((k, out))

    def _poll(self):
        try:
            while True:
                k, out = self.results.get_nowait()
                self.cache[k] = out
                for cb in self.waiting.pop(k, []):
                    try:
                        cb(out)
                    except tk.TclError:
                        pass
        except queue.Empty:
            pass
        self.polling = bool(self.waiting)
        if self.polling:
            self.root.after(60, self._poll)

    def busy(self):
        return bool(self.waiting)


class Workspace:
    """The parts of the Design workspace the panel uses."""

    def __init__(self, root, feats=(), parameters=(), builder=None, icons=None, parent=None):
        self.app = App(root, icons)
        self.p = {"geometry": {"features": list(feats), "parameters": list(parameters)}}
        self.builder = builder or ScriptedBuilder()
        self.prop = None
        self.mode = "model"
        self._shown_key = "shown"
        self.parent = parent
        self.calls = []
        self.finished = []

    @property
    def feats(self):
        return self.p["geometry"]["features"]

    def geometry(self, upto=None, extra=None):
        g = copy.deepcopy(self.p["geometry"])
        if upto is not None:
            g["features"] = g["features"][:upto]
        if extra is not None:
            g["features"].append(copy.deepcopy(extra))
        return g

    def open_property(self, f, index, new):
        from qorvane.gui._designprops import PropertyPanel
        self.mode = "property"
        self.prop = PropertyPanel(self, f, index, new)
        self.show_property()
        return self.prop

    def show_property(self):
        self.calls.append(("show_property",))
        if self.parent is not None:
            for w in self.parent.winfo_children():
                w.destroy()
            self.prop.build(self.parent)

    def show_model(self, upto=None, extra=None, faces=None, curves=None, then=None, title=""):
        self.calls.append(("show_model", upto, extra))
        g = self.geometry(upto, extra)
        g.pop("rollback", None)

        def done(mm):
            if mm is not None and not isinstance(mm, BaseException):
                self.app.viewer.solid(mm, title=title)
            if then is not None:
                then(mm)

        self.builder.get(g, done)

    def show_sketches(self, upto=None, current=None):
        self.calls.append(("show_sketches", upto, current))

    def pick_face_plane(self, upto, then):
        self.calls.append(("pick_face_plane", upto, then))

    def edit_sketch(self, sk, title, upto, done):
        self.mode = "sketch"
        self.calls.append(("edit_sketch", sk, title, upto, done))

    def finish_property(self, f):
        self.prop = None
        self.mode = "model"
        self.finished.append(f)


class TimerRoot:
    """The Tk root with its timers held back: ``after`` records, :meth:`fire` runs one."""

    def __init__(self, root):
        self._root_widget = root
        self.timers = {}
        self.cancelled = []
        self.idle = []
        self._n = 0

    def __getattr__(self, name):
        return getattr(self._root_widget, name)

    def _root(self):
        return self._root_widget._root()

    def after(self, ms, func=None, *args):
        self._n += 1
        tid = "after#%d" % self._n
        self.timers[tid] = (ms, func, args)
        return tid

    def after_cancel(self, tid):
        self.cancelled.append(tid)
        self.timers.pop(tid, None)

    def after_idle(self, func, *args):
        self.idle.append((func, args))

    def run_idle(self):
        while self.idle:
            func, args = self.idle.pop(0)
            func(*args)

    def pending(self):
        return sorted(ms for ms, _, _ in self.timers.values())

    def fire_last(self):
        """Run the timer set last."""
        return self.fire(max(self.timers, key=lambda t: int(t.split("#")[1])))

    def fire(self, tid=None):
        """Run the timer ``tid`` (default: the only pending one)."""
        if tid is None:
            (tid,) = list(self.timers)
        ms, func, args = self.timers.pop(tid)
        return func(*args)


def open_panel(root, kind=None, f=None, feats=(), index=None, new=True, parameters=(),
               builder=None, params=None, op="add", plane="XY", timers=True):
    """A stand-in workspace with the panel of one feature laid out in a frame of the root.

    ``f`` defaults to ``new_feature(kind, op, feats[:index], plane)``; ``params`` replace
    its params. With ``timers`` the root's timers are held back (``ws.app.root.fire``)."""
    from tkinter import ttk
    feats = list(feats)
    index = len(feats) if index is None else index
    if f is None:
        f = new_feature(kind, op, feats[:index], plane)
    if params is not None:
        f["params"] = params
    holder = ttk.Frame(root, style="Panel.TFrame", width=400)
    holder.pack(fill="both", expand=True)
    ws = Workspace(root, feats=feats, parameters=parameters, builder=builder, parent=holder)
    if timers:
        ws.app.root = TimerRoot(root)
    ws.open_property(f, index, new)
    if timers:
        ws.app.root.run_idle()
    return ws, ws.prop


def feature(name, kind="extrude", op="add", **params):
    return {"name": name, "kind": kind, "op": op, "params": params}
