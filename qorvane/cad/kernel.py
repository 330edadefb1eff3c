"""The CAD kernel: designs built feature by feature in the CAD session, with
stable face and edge names.

A design (a geometry specification) is built by :func:`build` in the shared
Gmsh session (:mod:`qorvane.cad.session`): the geometry builder
(:func:`qorvane.geostore.geometry_from_spec`) writes the part's script one
feature at a time, and the build hooks :class:`KernelHooks` run each
feature's statements in the session as soon as they are written, survey the
faces, carry the names of earlier faces over to the faces that still hold
their sample points and name the new ones after the feature and the role
they play ("Pad:side:L3", "Pad:start", "Pad:end", "Drill1:hole1:wall",
"Fillet1:round:<edge>", "Chamfer1:chamfer:<edge>", "Shell1:rim:<open face>");
what no role claims is numbered by surface type
("Pad:plane1", "Pad:cyl1"). Edges are named by the faces they join, sorted
and joined by "|", or by one face name and "seam" or "free". Where several
faces or edges would share a name (a face a later feature splits) each
takes a suffix by its place ("Plate:side:L1#1", "A|B|#2"). So a fillet or
a draft still finds its picks after an earlier dimension changes, and a
rebuild of an unchanged design gives the same names; a pick whose name no
entity holds now means the pieces of that name, as the part's ``repicked``
tells. The naming rules are
those of :mod:`qorvane.cad.naming`; the session's server applies them next to
the model, so a feature costs one round trip.

A rebuild does only what changed: every build in a session leaves its
answers in the session's history, keyed by the state of the model they were
given in (the script run so far and the names given so far), and the server
keeps the state after each recent feature. A build that follows an earlier
one takes its answers from the history and starts working in the session at
the first feature that differs, from the kept state before it.

The result is a :class:`Part` of :class:`Face` and :class:`Edge` records.
The model stays in the session for the queries of scripts and of the
measuring tool: :func:`entity_info`, :func:`between`, :func:`mass_properties`
and :func:`export` (STEP, BREP or STL, in millimetres). Callers that query
hold ``Session.build_lock`` and call :func:`ensure` first.

Lengths are metres, angles degrees. A feature that cannot be built is kept
in the part's ``error`` (a ``FeatureError``), and the part is what the
features before it make; failures of the session raise ``KernelError``.
A feature on which the session's engine ended (past its computing limit, or
a crash of Gmsh) is remembered for the process with the features before it
(:func:`stopped_feature`) and by the script the session ran: later builds, and
every run of the same script by the gmsh program (a mesh, a drawing's views),
refuse it at once.
"""

import collections
import copy
import errno
import hashlib
import json
import math
import os
import re
import shutil
import tempfile
import threading
import time
import weakref

import numpy as np

from .. import geostore as _gs
from .. import sketch as _sk
from ..geostore import BuildHooks, FeatureError, geometry_from_spec
from . import naming
from .naming import GRID, TYPE_ABBR, Edge, Face, _is_list, _is_num, _vec, feature_uid
from .session import KernelError, Session, session
from .session import stopped as _engine_stopped

__all__ = ["Face", "Edge", "Part", "KernelHooks", "KernelError", "Session", "build",
           "model_key", "ensure", "entity_info", "between", "mass_properties", "export",
           "feature_uid", "TYPE_ABBR", "GRID"]

_MAX_SAMPLES = naming.MAX_SAMPLES
_CURVE_FRACTIONS = (0.5, 0.3, 0.7, 0.1, 0.9)
_DEPTH_FRACTIONS = (0.5, 0.3, 0.7, 0.1, 0.9, 0.02, 0.98)
_WALL_FRACTIONS = (0.5, 0.25, 0.75, 0.1, 0.9, 0.05, 0.02)
_CBORE_FRACTIONS = (0.5, 0.25, 0.75)
_DRILL_HALF_ANGLE = 59.0


# ---------------------------------------------------------------- records

def _nearest(items, near, key):
    """The item of ``items`` whose ``key`` point lies nearest ``near``; the first
    item when ``near`` is None or there is one item; None when there is none.
    Ties go to the earlier item."""
    if not items:
        return None
    if near is None or len(items) == 1:
        return items[0]
    p = _vec(near)
    best, best_d = None, None
    for it in items:
        d = float(np.linalg.norm(_vec(key(it)) - p))
        if best_d is None or d < best_d:
            best, best_d = it, d
    return best


def _pad(box, size, rel):
    """``box`` grown on every side by ``rel`` times its diagonal plus 1e-4 x ``size``."""
    b = [float(x) for x in box]
    lo, hi = np.array(b[:3]), np.array(b[3:])
    pad = rel * float(np.linalg.norm(hi - lo)) + 0.0001 * float(size)
    return [float(x) for x in lo - pad] + [float(x) for x in hi + pad]


class Part:
    """The result of :func:`build`.

    - ``geo``: the geometry script builder of the features built (None when
      nothing was built);
    - ``faces``, ``edges``: tag -> :class:`Face` / :class:`Edge` (with names on);
    - ``bodies``: body name -> its volume tags in the session;
    - ``error``: None, or the ``FeatureError`` of the first feature that failed;
      the part then holds what the features before it make;
    - ``built``: how many features ran; ``times``: feature index -> seconds;
    - ``mesh``: the display mesh (``ModelMesh``) when asked for;
    - ``size``: the part's largest extent; ``face_body``: face tag -> body name;
    - ``repicked``: the stored picks whose name no entity holds now (a face or
      edge split since it was picked, or a piece made whole again), each
      {"feature", "what" ("edges" or "faces"), "entry" (from 1), "pick" (the
      stored name), "now" (the names of the entities it means now)}.
    - ``warnings``: the sentences of features the part is built without (a cut
      that cuts nothing), once each, in the order the build met them.
    """

    def __init__(self):
        self.geo = None
        self.faces = {}
        self.edges = {}
        self.bodies = {}
        self.error = None
        self.built = 0
        self.times = {}
        self.mesh = None
        self.size = 1.0
        self.face_body = {}
        self.repicked = []
        self.warnings = []

    def face_named(self, name, near=None):
        """The face called ``name``; where none is, the piece of it (see
        :meth:`pieces`) nearest ``near``; None when there is neither."""
        return _nearest(self._named(self.faces, name), near, lambda f: f.point)

    def edge_named(self, name, near=None):
        """The edge called ``name``; where none is, the piece of it nearest
        ``near``; None when there is neither."""
        return _nearest(self._named(self.edges, name), near, lambda e: e.mid)

    def pieces(self, name, what="faces"):
        """The names of the faces (``what`` "faces") or edges ("edges") that
        ``name`` means now: itself while an entity holds it, else the pieces of
        the same root (a face a later feature split: "Plate:side:L1" means
        "Plate:side:L1#1" and "Plate:side:L1#2"), in the part's order."""
        table = self.edges if what == "edges" else self.faces
        return [x.name for x in self._named(table, name)]

    @staticmethod
    def _named(table, name):
        exact = [x for x in table.values() if x.name == name]
        if exact:
            return exact
        root = naming.root_name(name)
        return [x for x in table.values() if naming.root_name(x.name) == root]

    def pick(self, what, tag):
        """The stored form of the edge (``what`` "edges") or face (otherwise) with
        this tag: {"name", "at", "box"}, plain JSON, as fillets, chamfers, shells,
        drafts and threads keep their picks."""
        if what == "edges":
            e = self.edges[tag]
            return {"name": e.name, "at": [float(x) for x in e.mid],
                    "box": _pad(e.box, self.size, 0.05)}
        f = self.faces[tag]
        return {"name": f.name, "at": [float(x) for x in f.point],
                "box": _pad(f.box, self.size, 0.02)}


# ---------------------------------------------------------------- the script in the session

_caps = None


def _script_caps():
    """What the installed Gmsh takes of the script statements (probed once)."""
    global _caps
    if _caps is None:
        from .. import _gmshcompat, geometry
        try:
            cmd = geometry.gmsh_command()
        except Exception:
            cmd = None
        _caps = {} if cmd is None else _gmshcompat.capabilities(cmd, geometry._run)
    return _caps


_adapt_memo = collections.OrderedDict()
_adapt_lock = threading.Lock()


def _adapted(text, step_before=False):
    """``text`` adapted to the installed Gmsh (:func:`qorvane._gmshcompat.adapt`; with
    ``step_before`` when the build ran a STEP import before it), remembered for the last
    512 texts: a rebuild writes the same pieces again."""
    from .. import _gmshcompat
    caps = _script_caps()
    try:
        key = (text, bool(step_before), tuple(sorted(caps.items())))
        hash(key)
    except TypeError:
        return _gmshcompat.adapt(text, caps, step_before)
    with _adapt_lock:
        out = _adapt_memo.get(key)
        if out is not None:
            _adapt_memo.move_to_end(key)
            return out
    out = _gmshcompat.adapt(text, caps, step_before)
    with _adapt_lock:
        _adapt_memo[key] = out
        while len(_adapt_memo) > 512:
            _adapt_memo.popitem(last=False)
    return out


def _floats(v):
    if type(v) is np.ndarray and v.dtype == np.float64 and v.ndim == 1:
        return v.tolist()  # the same Python floats, in one step
    return [float(x) for x in v]


def _words(name):
    """The roots of the face names an edge name joins (its own suffix left out)."""
    return {naming.root_name(w) for w in str(name).split("|") if w and not w.startswith("#")}


class KernelHooks(BuildHooks, naming.Namer):
    """The build hooks that run a design in the session one feature at a time
    and, with ``names``, give its faces stable names.

    Made for one build attempt, on a session cleared for it (or on the
    session's history, see :func:`build`). After the build: ``times``
    (feature index -> seconds), ``faces`` (tag -> named :class:`Face`),
    ``size`` (the geometry's size hint), ``bodies`` (body name -> ``Shape``),
    and :meth:`edges_now` for the named edges. :meth:`close` removes the
    folder of imported files.

    With the CAD session a feature costs one round trip: its statements go
    with the roles its faces may play, and the session's server names the
    faces and answers the new face list. With a session that cannot name
    (``feature`` missing) the hooks name the faces themselves."""

    failure = KernelError

    def __init__(self, s, g, names):
        self.s = s
        self.g = g
        self.names = names
        self.sent = 0
        # where the statements of the last piece sent began
        self._sent_before = 0
        self.faces = {}
        self.edges = None
        self.size = 1.0
        self.tol = 1e-9
        self.times = {}
        self.bodies = {}
        self.geo = None
        self.feats = g.get("features") or []
        self.picked_edges = {}
        # stored picks whose name no entity holds now, and the entities they mean
        self.repicked = []
        # id of a feature -> the faces its stored picks mean (a shell's open faces)
        self.picked_faces = {}
        self._asset_dir = None
        self.carried = {}
        self._asset_words = {}
        self._digest = None
        # the volumes' adjacencies the server surveyed with the last feature, and
        # curve tag -> (its adjacencies, its first face's) told with a pick
        self._volumes = None
        self._up = {}
        self._last = None
        self.warnings = []
        # the FeatureError of a feature of this design that ended the engine in an
        # earlier build (stopped_feature): not run again
        self.stop = None
        # the digest of the statements sent, as far as it was worked out (_shape_key)
        self._shaped = None

    def _heard(self, geo, log):
        """Keep the warnings of the script that the session's ``log`` lines give."""
        warned = getattr(geo, "warned", None)
        if warned is None or not isinstance(log, (list, tuple)):
            return
        for text in warned([str(line) for line in log]):
            if text not in self.warnings:
                self.warnings.append(text)

    def close(self):
        """Remove the build's folder of imported files (the session has read them)."""
        if self._asset_dir is not None:
            shutil.rmtree(self._asset_dir, ignore_errors=True)
            self._asset_dir = None

    def _predict(self, f, prev):
        return _roles(f, self, prev)

    # -- running the script
    def volume(self, geo, shape):
        """The volume of body ``shape`` as the script so far makes it, or None."""
        self.flush(geo)
        try:
            tags = [int(v) for v in self.s.one("parser.getNumber", shape.var)]
            res = self.s.call([("model.occ.getMass", [3, t]) for t in tags], False)
        except KernelError:
            return None
        if not all(_is_num(r) for r in res):
            return None
        return float(sum(res))

    def _pending(self, geo):
        """The statements of ``geo`` not yet sent, as one text (now counted as sent)."""
        lines = geo._lines[self.sent:]
        self._sent_before = self.sent
        self.sent = len(geo._lines)
        return "\n".join(lines)

    def _script(self, geo, text):
        """(``text`` as the session runs it, adapted to the installed Gmsh; the
        build's folder of imported files it is run from, None without any)."""
        self._asset_geo = geo
        from .. import _gmshcompat

        # the unit OpenCASCADE reads an IGES file in is that of the build's STEP import
        # before it (looked for only before an IGES import)
        step_before = ('.igs"' in text or '.iges"' in text) and any(
            _gmshcompat._STEP_IMPORT.search(line) for line in geo._lines[:self._sent_before])
        return _adapted(text, step_before), self._with_assets(geo)

    def flush(self, geo):
        """Run the statements of ``geo`` not yet sent."""
        waiting = geo._lines[self.sent:]
        if any(line.startswith("//") for line in waiting) and all(
                not line.strip() or line.startswith("//") for line in waiting):
            # nothing to run: the comment that starts a feature waits for its statements
            return
        text = self._pending(geo)
        if not text.strip():
            return
        # the part changes: what was surveyed of it before no longer holds
        self.edges = self._volumes = None
        self._up = {}
        text, folder = self._script(geo, text)
        try:
            self._heard(geo, self._send(geo, lambda: self.s.geo(text, folder=folder)))
        except KernelError as e:
            # the script's checks report numbers: their messages name the features
            raise KernelError(geo.explain(str(e))) from None

    def _with_assets(self, geo):
        """The build's folder with the imported files the script names written into
        it under their generated names (part_1.step, surface.stl, ...), or None when
        it names none. The script is run from that folder and names its files
        relative to it: no path of the machine (TMPDIR, the user's folders) goes into
        script text."""
        assets = getattr(geo, "_assets", None)
        if not assets:
            return self._asset_dir
        from .. import _gmshcompat
        from ..geometry import copy_asset
        from ..stl import write_stl
        if self._asset_dir is None:
            self._asset_dir = tempfile.mkdtemp(prefix="qorvane_assets_")
        caps = _script_caps()
        for name, (kind, data) in assets.items():
            path = os.path.join(self._asset_dir, _gmshcompat.asset_name(name, caps))
            if not os.path.exists(path):
                if kind == "copy":
                    # as the mesh build copies it: a byte-order mark left out, a BREP
                    # file cut short refused
                    copy_asset(name, data, getattr(geo, "_openers", {}).get(name), path)
                else:
                    write_stl(path, data)
        return self._asset_dir

    def _key_text(self, text):
        """A piece of script as rebuilds compare it: with what the imported files
        it may name hold (a copied file by its path and stamp, a surface by its
        triangles), not where the build put them."""
        geo = getattr(self, "_asset_geo", None)
        if self._asset_dir is None or geo is None:
            return text
        words = []
        for name, (kind, data) in (getattr(geo, "_assets", None) or {}).items():
            if name not in self._asset_words:
                if kind == "copy":
                    word = f"{data}|{_gs.file_stamp(data)}"
                else:
                    word = hashlib.sha256(np.ascontiguousarray(data, dtype=float).tobytes()
                                          ).hexdigest()
                self._asset_words[name] = word
            words.append(f"{name}={self._asset_words[name]}")
        return "\n".join([text] + words)

    def after(self, index, f, geo, bodies):
        """Run feature ``index``'s statements in the session and name the faces."""
        if self.stop is not None and index == self.stop.index:
            raise FeatureError(index, str(self.stop))
        t0 = time.perf_counter()
        self.geo = geo
        self.bodies = bodies
        hint = getattr(geo, "size_hint", None)
        try:
            size = float(hint) if hint else 1.0
        except (TypeError, ValueError):
            size = 1.0
        self.size = size if size else 1.0
        self.tol = 1e-6 * self.size
        self._volumes = None
        self._up = {}
        survey = None
        if self.names:
            survey = self._run_named(index, f, geo, bodies)
        else:
            text, folder = self._script(geo, self._pending(geo))
            text += self._values_text(bodies)
            try:
                self._read_values(self._send(geo, lambda: self.s.geo(text, folder=folder)))
            except KernelError as e:
                raise KernelError(geo.explain(str(e))) from None
        self.edges = None
        if survey is not None:
            self._take_survey(survey)
        if isinstance(self.s, _Recorder):
            self.s.mark(index)
        self.times[index] = time.perf_counter() - t0

    def _send(self, geo, send):
        """``send()``, which has the session run the statements of ``geo`` sent so far.
        Refused at once, as the session refused them, where the same script ended the
        engine in this process before (a record of another form that makes it: values a
        form wrote in as the build takes them when left out, a uid that is the name)."""
        key = _shape_key(self, geo) if _stopped_scripts() else None
        said = _script_stop(key) if key is not None else None
        if said is not None:
            raise KernelError(said)
        try:
            return send()
        except KernelError as e:
            if _engine_stopped(str(e)):
                _remember_script(key if key is not None else _shape_key(self, geo), str(e))
            raise

    def take_back(self, geo, mark):
        """Forget the statements of ``geo`` from ``mark`` on, which the session
        refused: the build goes on from its state before them (its history brings
        the model back to it); False without a history to go back by."""
        if not isinstance(self.s, _Recorder) or self.sent < mark:
            return False
        self.sent = mark
        self._shaped = None
        self.edges = self._volumes = None
        self._up = {}
        return True

    def _last_index(self):
        """The index of the last feature the build takes, or None."""
        if self._last is None:
            active = _gs.active_features(self.g)
            self._last = active[-1][0] if active else -1
        return self._last if self._last >= 0 else None

    def _take_survey(self, survey):
        """Keep the edges and the volumes' adjacencies the server surveyed after
        the last feature (what the part's record asks for next)."""
        try:
            edges = {int(t): naming.edge_from_record(t, rec) for t, rec in survey["edges"]}
            volumes = {int(v): adj for v, adj in survey["volumes"]}
        except (KeyError, TypeError, ValueError):
            return
        self.edges, self._volumes = edges, volumes

    def _run_named(self, index, f, geo, bodies):
        """Run feature ``index``'s statements and name the part's faces after it:
        in the session's server when it names (one round trip), else here. For
        the last feature the server also surveys the part's edges and volumes,
        in the same round trip: returns that survey, or None."""
        if getattr(self.s, "feature", None) is None:
            self.flush(geo)
            self._name(index, f, geo)
            return None

        def feature(text, request, folder=None):
            if isinstance(self.s, _Recorder):
                return self.s.feature(text, request, folder=folder)
            return _surveyed(self.s, text, request, folder)
        text = self._pending(geo)
        samples, probes = self._predict(f, self.faces)
        plain, self._digest = _plain_samples(samples)
        request = {"word": self._word(f), "tol": self.tol, "size": self.size,
                   "samples": plain,
                   "probes": [[str(r), _floats(p), float(reach)] for r, p, reach in probes]}
        if index == self._last_index():
            request["survey"] = True
        text, folder = self._script(geo, text) if text.strip() else ("", None)
        text += self._values_text(bodies)
        # A rounded or chamfered solid is sound but for rare cases, and its repair
        # costs a seventh of the feature: it runs unrepaired in a session whose
        # states the build can go back on, and again repaired when left inside out.
        unfix = f.get("kind") in _UNFIXED and isinstance(self.s, _Recorder) and text.strip()
        try:
            if unfix:
                got = self._send(geo, lambda: feature(text, dict(request, unfixed=True),
                                                      folder=folder))
                if _INVERTED in got[1]:
                    self.s.undo()
                    unfix = False
            if not unfix:
                got = self._send(geo, lambda: feature(text, request, folder=folder))
        except KernelError as e:
            raise KernelError(geo.explain(str(e))) from None
        delta, log = got[0], got[1]
        self.faces = self._faces_after(delta)
        self._read_values(log)
        # an answer from the history may hold the survey of a build that ended here
        return got[2] if len(got) > 2 and request.get("survey") else None

    def _faces_after(self, delta):
        """The faces after the feature just run, from its ``delta``: for an answer
        the history gave again, copies of the faces worked out from it before (the
        state's key names the faces before it too)."""
        q = self.s
        if not isinstance(q, _Recorder):
            return self.apply(delta)
        memo = q.h.faces
        known = memo.get(q.key)
        if known is not None and known[0] is delta:
            memo.move_to_end(q.key)
            return {t: naming._moved(fc, t) for t, fc in known[1].items()}
        faces = self.apply(delta)
        memo[q.key] = (delta, {t: naming._moved(fc, t) for t, fc in faces.items()})
        while len(memo) > q.h.FACES:
            memo.popitem(last=False)
        return faces

    @staticmethod
    def _values_text(bodies):
        """Statements that print the volume tags of each body's variable (checked
        identifiers of the builder), read back by :meth:`_read_values`."""
        out = []
        for shape in (bodies or {}).values():
            v = getattr(shape, "var", None)
            if not (isinstance(v, str) and _IDENT.fullmatch(v)):
                continue
            out.append(f"qorvane_n = 0;\nqorvane_e = Exists({v});\n"
                       f"If (qorvane_e)\nqorvane_n = #{v}[];\nEndIf\n"
                       "For qorvane_i In {0:qorvane_n-1}\n"
                       f'Printf("QORVANE_VALUE {v} %.17g", {v}[qorvane_i]);\nEndFor')
        return "\n" + "\n".join(out) if out else ""

    def _read_values(self, log):
        """Keep the bodies' volume tags printed in ``log``, valid until the next
        statements are sent."""
        self._heard(self.geo, log)
        values = {getattr(shape, "var", None): [] for shape in (self.bodies or {}).values()}
        for line in log:
            # a Printf line of the script, the marker first after the message level
            # ("Direct: "): not a message that quotes it, such as the name of a part
            # that an imported file gives
            text = str(line)
            at = text.find("QORVANE_VALUE ")
            if at < 0 or "\n" in text or at not in (0, text.find(": ") + 2):
                continue
            var, _, number = text[at + len("QORVANE_VALUE "):].strip().partition(" ")
            if var in values:
                values[var].append(int(float(number)))
        self._values = (self.sent, values)

    def _body_tags(self, var):
        """The volume tags that body variable ``var`` holds now: as the last feature
        printed them when nothing has run since, else asked."""
        sent, values = getattr(self, "_values", (None, {}))
        if sent == self.sent and var in values:
            return list(values[var])
        return [int(v) for v in self.s.one("parser.getNumber", var)]

    # -- edges
    def edges_now(self):
        """Curve tag -> :class:`Edge` of the part now, named by the faces they join
        (cached until the next feature); worked out by the session's server when
        it names."""
        if self.edges is not None:
            return self.edges
        ask = getattr(self.s, "edges", None) if self.names else None
        if ask is None or getattr(self.s, "feature", None) is None:
            return super().edges_now()
        self.edges = {int(t): naming.edge_from_record(t, rec) for t, rec in ask()}
        return self.edges

    # -- stored picks
    def picks(self, index, f, what, entries):
        """Tags of the entities that stored picks mean now (by name, for an edge
        then by the faces it joined, last by the stored box: a record's one entity
        nearest the box's middle, a bare box's every edge lying inside it); None with
        naming off. A pick that finds nothing raises ``ValueError``."""
        if not entries:
            return []
        if self.geo is not None:
            self.flush(self.geo)
        if not self.names:
            return None
        edges = what == "edges"
        if edges:
            names, full = self._edge_index([p.get("name") for p in entries
                                            if isinstance(p, dict) and p.get("name")])
        else:
            names = {t: fc.name for t, fc in self.faces.items()}

            def full(tags):
                return [self.faces[t] for t in tags]
        everyone = list(names)
        key = (lambda e: e.mid) if edges else (lambda fc: fc.point)
        out = []
        for j, p in enumerate(entries):
            found = []
            rec = p if isinstance(p, dict) else None
            name = rec.get("name") if rec else None
            at = rec.get("at") if rec else None
            if name:
                cands = full([t for t in everyone if names[t] == name])
                if cands:
                    found = [_nearest(cands, at, key)]
                else:
                    found = self._pieces(name, rec, everyone, names, full, edges)
                    if found:
                        self.repicked.append({"feature": str(f.get("name") or f.get("kind")),
                                              "what": what, "entry": j + 1, "pick": str(name),
                                              "now": [x.name for x in found]})
                if not found and edges:
                    words = _words(name)
                    cands = full([t for t in everyone if words & _words(names[t])])
                    if at is not None:
                        a = _vec(at)
                        cands = [e for e in cands
                                 if float(np.linalg.norm(_vec(e.mid) - a)) < 0.25 * self.size]
                    found = [x for x in [_nearest(cands, at, key)] if x is not None]
            if not found:
                try:
                    box = np.asarray(rec.get("box") if rec else p, dtype=float).reshape(-1)
                except (TypeError, ValueError):
                    box = None
                if box is not None and box.size == 6:
                    lo, hi = box[:3], box[3:]
                    if rec is None and self.geo is not None:
                        # a bare box (a script's) grown as the build grows it: the
                        # entities' boxes are larger than the entities it was drawn to
                        lo, hi = lo - self.geo.sel_tol, hi + self.geo.sel_tol
                    cands = [e for e in full(everyone) if np.all(_vec(e.box, 6)[:3] >= lo)
                             and np.all(_vec(e.box, 6)[3:] <= hi)]
                    if rec is None and edges:
                        # a bare box of edges takes every edge lying inside it, as the
                        # build without the session does (a script's fillet over a face's
                        # four edges rounds all four)
                        found = cands
                    else:
                        found = [x for x in [_nearest(cands, (lo + hi) / 2, key)]
                                 if x is not None]
            if not found:
                label = f" ({name})" if name else ""
                raise ValueError(f"{what[:-1]} {j + 1}{label} is no longer there; edit the "
                                 "feature and pick it again")
            for x in found:
                if x.tag not in out:
                    out.append(x.tag)
                if edges:
                    self.picked_edges[x.tag] = x
                else:
                    mine = self.picked_faces.setdefault(id(f), [])
                    if x not in mine:
                        mine.append(x)
        return out

    @staticmethod
    def _pieces(name, rec, everyone, names, full, edges):
        """The entities a stored name no entity holds now means, among those whose
        name has the same root (:func:`naming.root_name`: the pieces of a face
        split since, or the name a split piece had before): those whose middle
        (an edge's) or centre (a face's) lies in the stored box, all of them when
        several do (the pick was of the whole), else the one nearest "at"."""
        root = naming.root_name(name)
        cands = full([t for t in everyone if naming.root_name(names[t]) == root])
        if not cands:
            return []
        try:
            box = np.asarray(rec.get("box"), dtype=float).reshape(-1)
        except (TypeError, ValueError):
            box = np.zeros(0)
        if box.size == 6 and np.all(np.isfinite(box)):
            inside = [x for x in cands
                      if np.all(_vec(x.mid if edges else x.com) >= box[:3])
                      and np.all(_vec(x.mid if edges else x.com) <= box[3:])]
            if inside:
                return inside
        at = rec.get("at")
        return [_nearest(cands, at, (lambda e: e.mid) if edges else (lambda fc: fc.point))]

    def _edge_index(self, want=()):
        """(tag -> edge name, tags -> [Edge]) of the part now: the names at once,
        with the geometry of the edges named ``want`` (the picks' names) in the
        same round trip, any other edge's when first asked for (the session's
        server works out only the edges a pick may mean)."""
        ask = getattr(self.s, "edges", None)
        if self.edges is not None or ask is None or getattr(self.s, "feature", None) is None:
            edges = self.edges_now()
            return {t: e.name for t, e in edges.items()}, lambda tags: [edges[t] for t in tags]
        rows = ask(names=True, want=sorted({str(w) for w in want})) if want else ask(names=True)
        names = {int(row[0]): str(row[1]) for row in rows}
        known = {}
        for row in rows:
            if len(row) > 3:
                t = int(row[0])
                known[t] = naming.edge_from_record(t, row[3])
                if len(row) == 6:
                    self._up[t] = (row[4], row[5])

        def full(tags):
            missing = [t for t in tags if t not in known]
            if missing:
                # with what the body's owner is told by (see owner): one round trip
                for row in ask(tags=missing, up=True):
                    t = int(row[0])
                    known[t] = naming.edge_from_record(t, row[1])
                    if len(row) == 4:
                        self._up[t] = (row[2], row[3])
            return [known[t] for t in tags if t in known]

        return names, full

    def _volume_of(self, what, t):
        """The volume that the edge or face ``t`` bounds, or None."""
        told = self._up.get(t) if what == "edges" else None
        if what == "edges":
            ups = (told[0] if told else self.s.one("model.getAdjacencies", 1, t))[0]
            if not ups:
                return None
            t = int(ups[0])
        vols = (told[1] if told else self.s.one("model.getAdjacencies", 2, t))[0]
        return int(vols[0]) if vols else None

    def owner(self, what, tags):
        """The script variable of the body whose volume the entities bound, or None.
        Entities of two bodies are refused: the feature works on one body, and the
        script found no face of its body beside an edge of the other ("Unknown
        OpenCASCADE surface with tag 0")."""
        if not tags:
            return None
        vols = [self._volume_of(what, int(tags[0]))]
        for t in tags[1:]:
            try:
                vols.append(self._volume_of(what, int(t)))
            except KernelError:  # an entity no longer there owns nothing
                continue
        vols = list(dict.fromkeys(vols))
        held = []
        for name, shape in self.bodies.items():
            try:
                held.append((name, shape.var, set(self._body_tags(shape.var))))
            except KernelError:
                continue
        owners = list(dict.fromkeys(next(((n, var) for n, var, h in held if v in h), None)
                                    for v in vols))
        found = [o for o in owners if o is not None]
        if len(found) > 1:
            raise ValueError(f"the picked {what} lie on more than one body ('{found[0][0]}' and "
                             f"'{found[1][0]}'); pick {what} of one body, or combine the bodies "
                             "first")
        return found[0][1] if found and owners[0] is not None else None

    def face(self, tag):
        """What face ``tag`` is: {"type", "point", "normal", "box", "name"}, with
        the plane's normal turned out of its solid, and for a cylinder "axis",
        "radius", "centre", "length" and "inward" (the solid lies outside the
        surface, as for a hole wall)."""
        tag = int(tag)
        rec = self.faces.get(tag)
        if rec is None:
            rec = self._describe([tag], True)[tag]
        if not rec.samples:
            self._sample([rec])
        info = {"type": rec.type, "point": _vec(rec.point), "normal": _vec(rec.normal),
                "box": [float(x) for x in rec.box], "name": rec.name}
        if rec.type == "Plane":
            vols = self.s.one("model.getAdjacencies", 2, tag)[0]
            if vols:
                q = info["point"] + info["normal"] * 100 * self.tol
                if self.s.one("model.isInside", 3, int(vols[0]), [float(x) for x in q]) > 0:
                    info["normal"] = -info["normal"]
        if rec.type == "Unknown" and _is_cylinder(self.s, tag, self.tol):
            info["type"] = "Cylinder"
        if info["type"] == "Cylinder":
            info.update(_cylinder(self.s, tag, self.tol))
            vols = self.s.one("model.getAdjacencies", 2, tag)[0]
            if vols and "axis" in info:
                p, c, a = info["point"], _vec(info["centre"]), _vec(info["axis"])
                r = (p - c) - np.dot(p - c, a) * a
                r = r / max(float(np.linalg.norm(r)), 1e-300)
                q = p + r * 0.02 * info["radius"]
                info["inward"] = self.s.one("model.isInside", 3, int(vols[0]),
                                            [float(x) for x in q]) > 0
        return info


# ---------------------------------------------------------------- face roles

def _curves_2d(s2):
    """(curve id, five points along it) for each face-making curve of a sketch.
    The points of a circle or an arc lie on it, not on the chords of its
    outline, so they lie on the wall it makes however thin the part is."""
    out = []
    P = None
    for e in s2.get("entities") or []:
        if e.get("construction") or e.get("type") == "point" or not _sk.is_primitive(e):
            continue
        try:
            P = _sk.points(s2) if P is None else P
            pts = _sk.segment_points(s2, e, 12, P=P)
            if e.get("type") in ("circle", "arc"):
                c = np.asarray(P[e["c"]], dtype=float)
                r = float(e["r"]) if e["type"] == "circle" else \
                    float(np.linalg.norm(np.asarray(P[e["p1"]], dtype=float) - c))
        except (KeyError, ValueError, ZeroDivisionError, TypeError):
            continue
        if len(pts) < 2:
            continue
        along = _along(np.asarray(pts, dtype=float), _CURVE_FRACTIONS)
        if e.get("type") in ("circle", "arc"):
            d = along - c
            n = np.linalg.norm(d, axis=1)
            if np.all(n > 0):
                along = c + d * (r / n)[:, None]
        out.append((str(e.get("id")), along))
    return out


def _along(P, fractions):
    """Points at the given fractions of the length of polyline ``P``."""
    P = np.asarray(P, dtype=float)
    d = np.concatenate([[0.0], np.cumsum(np.linalg.norm(np.diff(P, axis=0), axis=1))])
    total = d[-1]
    fr = np.asarray(list(fractions), dtype=float)
    if not total > 0:
        return np.repeat(P[:1], len(fr), axis=0)
    s = fr * total
    return np.column_stack([np.interp(s, d, P[:, k]) for k in range(P.shape[1])])


def _segments(polys):
    """(A, B): the edges of closed polygons, start and end points."""
    A = np.vstack(polys)
    B = np.vstack([np.roll(P, -1, axis=0) for P in polys])
    return A, B


def _clearance(Q, A, B):
    """Distance from each point of ``Q`` to the nearest of the edges (A, B)."""
    d = B - A
    L2 = np.einsum("ij,ij->i", d, d)
    W = Q[:, None, :] - A[None, :, :]
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.where(L2 > 0, np.einsum("qij,ij->qi", W, d) / L2, 0.0)
    t = np.clip(t, 0.0, 1.0)
    foot = A[None, :, :] + t[:, :, None] * d[None, :, :]
    return np.min(np.linalg.norm(Q[:, None, :] - foot, axis=2), axis=1)


def _inside_many(P, Q):
    """For each point of ``Q``: inside the closed polygon ``P`` (even-odd rule,
    ray toward +u, as :func:`qorvane.sketch.inside`)."""
    xk, yk = P[:, 0], P[:, 1]
    xp, yp = np.roll(xk, 1), np.roll(yk, 1)
    x, y = Q[:, 0][:, None], Q[:, 1][:, None]
    straddle = (yk[None, :] > y) != (yp[None, :] > y)
    with np.errstate(divide="ignore", invalid="ignore"):
        xc = xk[None, :] + (xp - xk)[None, :] * (y - yk[None, :]) / (yp - yk)[None, :]
    return np.count_nonzero(straddle & (x < xc), axis=1) % 2 == 1


def _medial(A, B, limit=400):
    """Points halfway across the region from the middle of each edge: the middle
    of the segment from an edge's midpoint, along its normal either way, to the
    first edge it meets. One of the two lies inside whatever the region's
    shape, however thin (at most ``limit`` edges are tried, spread evenly)."""
    idx = np.arange(len(A))
    if len(idx) > limit:
        idx = idx[np.linspace(0, len(A) - 1, limit).astype(int)]
    M = (A[idx] + B[idx]) / 2
    t = B[idx] - A[idx]
    L = np.linalg.norm(t, axis=1)
    keep = L > 0
    M, t, L = M[keep], t[keep], L[keep]
    N = np.column_stack([-t[:, 1], t[:, 0]]) / L[:, None]
    M = np.vstack([M, M])
    N = np.vstack([N, -N])
    # ray M + s N against each edge A + w (B - A), s > 0, 0 <= w <= 1
    E = B - A
    den = N[:, None, 0] * E[None, :, 1] - N[:, None, 1] * E[None, :, 0]
    W = A[None, :, :] - M[:, None, :]
    with np.errstate(divide="ignore", invalid="ignore"):
        s = (W[:, :, 0] * E[None, :, 1] - W[:, :, 1] * E[None, :, 0]) / den
        w = (W[:, :, 0] * N[:, None, 1] - W[:, :, 1] * N[:, None, 0]) / den
    scale = float(np.max(np.abs(np.vstack([A, B])))) or 1.0
    hit = (np.abs(den) > 0) & (s > 1e-12 * scale) & (w >= 0) & (w <= 1)
    s = np.where(hit, s, np.inf)
    first = np.min(s, axis=1)
    ok = np.isfinite(first)
    return M[ok] + N[ok] * (first[ok] / 2)[:, None]


#: the fractions (a, b) of the 9 x 9 grid of :func:`_interior_point`, a slowest
_GRID_9 = np.column_stack([np.repeat(np.linspace(0.1, 0.9, 9), 9),
                           np.tile(np.linspace(0.1, 0.9, 9), 9)])


def _interior_point(P, holes=()):
    """A point of the region inside the closed polygon ``P`` and outside every
    polygon of ``holes``, or None when the region has no inside. Of the mean, a
    9 x 9 grid over the box and the points halfway across the region from each
    edge (:func:`_medial`), the one farthest from all edges wins, so the point
    does not hop between faces as a hole moves and a thin wall has one too."""
    P = np.asarray(P, dtype=float).reshape(-1, 2)
    holes = [np.asarray(h, dtype=float).reshape(-1, 2) for h in holes]
    if len(P) < 3:
        return None
    lo, hi = P.min(axis=0), P.max(axis=0)
    grid = lo + (hi - lo) * _GRID_9
    A, B = _segments([P] + holes)
    Q = np.vstack([P.mean(axis=0)[None, :], grid, _medial(A, B)])
    ok = _inside_many(P, Q)
    for h in holes:
        ok &= ~_inside_many(h, Q)
    if not np.any(ok):
        return None
    Q = Q[ok]
    reach = _clearance(Q, A, B)
    k = int(np.argmax(reach))
    if not reach[k] > 0:
        return None
    return Q[k]


def _cap_points(sk):
    """A point of each face region of the sketch (a contour minus the contours
    directly inside it), in sketch contour order; holes give none."""
    pts = []
    try:
        outs = [np.asarray(o, dtype=float) for o in _sk.outlines(sk)]
        depth = _sk.depths(sk)
    except ValueError:
        return None
    for i, o in enumerate(outs):
        if depth[i] % 2:
            continue
        holes = [outs[j] for j in range(len(outs))
                 if depth[j] == depth[i] + 1 and _sk.inside(o, outs[j][0])]
        c = _interior_point(o, holes)
        if c is not None:
            pts.append(np.asarray(_sk.to_model(sk, np.array([c])), dtype=float)[0])
    return pts


def _roles(f, hooks, prev, own=True):
    """(RoleSamples, RoleProbes) predicted for the faces feature ``f`` makes:
    [(role, points)] for faces found by the points they hold and
    [(role, point, reach)] for faces found as the nearest to a point. A fault
    while predicting ends it with the roles found so far. ``own``: ``f`` is the
    feature being built (not the source of a copy), ``prev`` the faces before it."""
    kind = f["kind"]
    q = f.get("params") or {}
    samples, probes = [], []
    through = getattr(hooks.geo, "through", 1.0) if hooks.geo is not None else 1.0
    through = float(through or 1.0)
    try:
        if kind == "extrude" and float(q.get("draft") or 0) == 0:
            box = _faces_box(prev) if own and f.get("op") == "cut" else None
            _extrude_roles(q, through, samples, hooks.tol, box, hooks.size)
        elif kind == "revolve":
            _revolve_roles(q, samples)
        elif kind == "hole":
            _hole_roles(q, hooks, through, samples, prev)
        elif kind in ("fillet", "chamfer"):
            r = q["radius"] if "radius" in q else q.get("distance", 0)
            reach = 2 * float(r or 0) + 1000 * hooks.tol
            for e in hooks.picked_edges.values():
                word = "round:" if kind == "fillet" else "chamfer:"
                probes.append((word + e.name, _vec(e.mid), reach))
        elif kind == "shell":
            _shell_roles(f, hooks, prev, samples, own)
            # the rim left where an open face was lies in that face's plane: the
            # new faces there are the nearest to its sample points
            reach = 1000 * hooks.tol
            for F in getattr(hooks, "picked_faces", {}).get(id(f), []) if own else []:
                for p, _ in F.samples:
                    probes.append(("rim:" + F.name, _vec(p), reach))
        elif kind == "draft":
            for F in prev.values():
                if F.type == "Plane":
                    probes.append(("drafted:" + F.name, _vec(F.com), 0.2 * hooks.size))
        elif kind in ("pattern_linear", "pattern_circular", "mirror"):
            _copy_roles(f, hooks, prev, samples)
    except (KeyError, TypeError, ValueError, ZeroDivisionError):
        pass
    return samples, probes


def _shell_roles(f, hooks, prev, samples, own):
    """The walls of a shell, each named after the face it offsets: the samples of
    every face moved the thickness along their normal either way, each facing
    as the face did (a point moved onto the crease of two walls lies on both);
    and where two flat faces meet, the round a wall makes about their edge
    (the walls of a concave edge, grown inwards, part and a round joins them),
    named after the edge: points the thickness from the edge along the four
    directions halfway between the faces' normals (the one into the round lies
    on it; the others lie on no wall). An open face has no wall: its points moved
    inwards may lie on the wall of a face above it (a pocket's floor)."""
    q = f.get("params") or {}
    t = float(q.get("thickness") or 0)
    sgn = 1.0 if q.get("outward") else -1.0
    opened = {id(F) for F in getattr(hooks, "picked_faces", {}).get(id(f), [])} if own else set()
    for F in prev.values():
        if id(F) in opened:
            continue
        pts, nrm = [], []
        for p, nv in F.samples:
            nv = _vec(nv)
            size = float(np.linalg.norm(nv))
            if not size > 0:
                continue
            nv = nv / size
            pts += [_vec(p) + (t * sgn) * nv, _vec(p) - (t * sgn) * nv]
            nrm += [nv, nv]
        samples.append(("wall:" + F.name, pts, nrm))
    ask = getattr(hooks, "edges_now", None)
    if not own or not t > 0 or ask is None:
        return
    try:
        edges = ask()
    except KernelError:
        return
    for e in edges.values():
        if len(e.faces) != 2:
            continue
        a, b = (prev.get(ft) for ft in e.faces)
        if a is None or b is None or a.type != "Plane" or b.type != "Plane" \
                or not a.samples or not b.samples:
            continue
        na, nb = _vec(a.samples[0][1]), _vec(b.samples[0][1])
        la, lb = float(np.linalg.norm(na)), float(np.linalg.norm(nb))
        if not (la > 0 and lb > 0):
            continue
        na, nb = na / la, nb / lb
        pts, nrm = [], []
        for d in (na + nb, na - nb):
            size = float(np.linalg.norm(d))
            if size < 1e-6:
                continue
            d = d / size
            for sg in (1.0, -1.0):
                pts.append(_vec(e.mid) + (sg * t) * d)
                nrm.append(d)
        if pts:
            samples.append(("wall:" + e.name, pts, nrm))
    _corner_roles(hooks, prev, edges, t, samples)


def _corner_roles(hooks, prev, edges, t, samples):
    """The ball a shell's wall makes about a corner where three flat faces meet
    (the corner of a pocket, the foot of a boss's edge), named after the faces:
    points the thickness from the corner along the directions that lie evenly
    between the faces' normals (the one into the ball lies on it)."""
    if getattr(hooks, "s", None) is None:
        return
    try:
        points = [int(tag) for _, tag in hooks.s.one("model.getEntities", 0)]
        res = hooks.s.call([c for tag in points for c in (("model.getValue", [0, tag, []]),
                                                          ("model.getAdjacencies", [0, tag]))],
                           False)
    except KernelError:
        return
    for k in range(len(points)):
        at, up = res[2 * k], res[2 * k + 1]
        if not (_is_list(at) and len(at) == 3 and _is_list(up) and up and _is_list(up[0])):
            continue
        faces = []
        for c in up[0]:
            e = edges.get(abs(int(c)))
            for ft in (e.faces if e is not None else []):
                if ft not in faces:
                    faces.append(ft)
        F = [prev.get(ft) for ft in faces]
        if len(F) != 3 or any(x is None or x.type != "Plane" or not x.samples for x in F):
            continue
        N = [_vec(x.samples[0][1]) for x in F]
        if not all(float(np.linalg.norm(n)) > 0 for n in N):
            continue
        N = [n / float(np.linalg.norm(n)) for n in N]
        pts, nrm = [], []
        for sb, sc in ((1, 1), (1, -1), (-1, 1), (-1, -1)):
            d = N[0] + sb * N[1] + sc * N[2]
            size = float(np.linalg.norm(d))
            if size < 1e-6:
                continue
            d = d / size
            for sg in (1.0, -1.0):
                pts.append(_vec(at) + (sg * t) * d)
                nrm.append(d)
        name = "|".join(sorted(x.name for x in F))
        samples.append(("wall:" + name, pts, nrm))


_role_memo = collections.OrderedDict()
_role_lock = threading.Lock()
_plain_memo = collections.OrderedDict()
_plain_points = 0
#: at most this many points in the entries of _plain_memo (some tens of MB)
_PLAIN_POINTS = 200000


def _plain_samples(samples):
    """(role samples as the session's request carries them, (that list, a digest
    of its roles and numbers)). Remembered for the point arrays of
    :func:`_extrude_roles`, which every rebuild gives again: the entry holds
    the arrays, so their ids name them while it is kept."""
    global _plain_points
    key = tuple((str(e[0]),) + tuple(tuple(id(p) for p in pts) for pts in e[1:])
                for e in samples)
    with _role_lock:
        hit = _plain_memo.get(key)
        if hit is not None:
            _plain_memo.move_to_end(key)
            return hit[1], (hit[1], hit[2])
    plain = [[str(e[0])] + [[_floats(p) for p in pts] for pts in e[1:]] for e in samples]
    h = hashlib.sha256(json.dumps([[e[0]] + [[len(p) for p in pts] for pts in e[1:]]
                                   for e in plain]).encode("utf-8"))
    h.update(np.asarray([x for e in plain for pts in e[1:] for p in pts for x in p],
                        dtype=float).tobytes())
    refs = [p for e in samples for pts in e[1:] for p in pts]
    with _role_lock:
        if key not in _plain_memo:
            _plain_memo[key] = (refs, plain, h.hexdigest())
            _plain_points += len(refs)
        while len(_plain_memo) > 1 and (len(_plain_memo) > 512 or _plain_points > _PLAIN_POINTS):
            _plain_points -= len(_plain_memo.popitem(last=False)[1][0])
    return plain, (plain, h.hexdigest())


def _faces_box(faces):
    """(lo, hi) of the boxes of ``faces`` (tag -> Face), None without any."""
    if not faces:
        return None
    B = np.asarray([fc.box for fc in faces.values()], dtype=float).reshape(-1, 6)
    return B[:, :3].min(axis=0), B[:, 3:].max(axis=0)


def _caps_outside(q, through, box, size, tol):
    """Whether both caps of extrusion ``q`` lie on planes that miss ``box`` (lo,
    hi) grown by a hundredth of ``size`` and 1000 x ``tol``: a cut's faces lie
    in the box of the part before it, so such caps can name none of them."""
    if box is None:
        return False
    n, curves, _ = _sketch_roles(q["sketch"], caps=False)
    if not curves or not len(curves[0][1]):
        return False
    a, b = _gs._extrude_span(q, through)
    lo, hi = box
    corners = np.array([[x, y, z] for x in (lo[0], hi[0]) for y in (lo[1], hi[1])
                        for z in (lo[2], hi[2])], dtype=float)
    h = corners @ n
    m = 0.01 * float(size) + 1000 * float(tol)
    d0 = float(np.dot(curves[0][1][0], n))
    return all(not (h.min() - m <= d0 + t <= h.max() + m) for t in (a, b))


def _extrude_roles(q, through, samples, tol, box=None, size=1.0):
    """The side, start and end roles of an extrusion: worked out once for each
    sketch, span and tolerance (rebuilds ask again and again). With ``box`` (of
    a cut's part before it), caps whose planes miss the box are left out (a
    cut through all has no caps on the part), and their points never worked out."""
    capless = _caps_outside(q, through, box, size, tol)
    key = json.dumps([q, float(through), float(tol)] + (["capless"] if capless else []),
                     sort_keys=True, default=str)
    with _role_lock:
        known = _role_memo.get(key)
        if known is not None:
            _role_memo.move_to_end(key)
    if known is None:
        known = []
        _extrude_roles_of(q, through, known, tol, capless)
        known = tuple((role, tuple(pts)) for role, pts in known)
        with _role_lock:
            _role_memo[key] = known
            while len(_role_memo) > 512:
                _role_memo.popitem(last=False)
    samples.extend((role, list(pts)) for role, pts in known)


def _sketch_roles(sk2, caps=True):
    """(normal, [(curve id, its points in the model)], cap points or None) of a
    sketch: what its extrusions' roles take from the sketch alone, worked out
    once for each sketch (a change of depth, or of the part's span, keeps it).
    With ``caps`` false the cap points are not worked out (and given as None)."""
    key = json.dumps(sk2, sort_keys=True, default=str)
    with _role_lock:
        known = _sketch_memo.get(key)
        if known is not None:
            _sketch_memo.move_to_end(key)
    if known is None:
        sk = _sk.from_legacy(copy.deepcopy(sk2))
        n = _vec(_sk.normal(sk))
        curves = tuple((cid, np.asarray(_sk.to_model(sk, pts), dtype=float))
                       for cid, pts in _curves_2d(sk))
        known = [n, curves, _UNSET, sk]
        with _role_lock:
            _sketch_memo[key] = known
            while len(_sketch_memo) > 512:
                _sketch_memo.popitem(last=False)
    if not caps:
        return known[0], known[1], None
    if known[2] is _UNSET:
        pts = _cap_points(known[3])
        known[2] = None if pts is None else tuple(pts)
        known[3] = None
    return known[0], known[1], known[2]


#: cap points not yet worked out (see _sketch_roles)
_UNSET = object()


_sketch_memo = collections.OrderedDict()


def _extrude_roles_of(q, through, samples, tol, capless=False):
    n, curves, caps = _sketch_roles(q["sketch"], caps=not capless)
    a, b = _gs._extrude_span(q, through)
    # side points keep twice the on-face distance from the caps, so that a
    # thin plate's caps hold none of them
    edge = min(0.5, 2000 * tol / abs(b - a)) if b != a else 0.5
    depths = [min(max(t, edge), 1 - edge) for t in _DEPTH_FRACTIONS]
    for cid, M in curves:
        samples.append(("side:" + cid,
                        [p + n * (a + (b - a) * t) for t in depths for p in M]))
    if caps is None:
        return
    samples.append(("start", [c + n * a for c in caps]))
    samples.append(("end", [c + n * b for c in caps]))


def _revolve_roles(q, samples):
    sk = _sk.from_legacy(copy.deepcopy(q["sketch"]))
    _, _, p3, d3 = _gs.revolve_axis(q)
    ang = math.radians(float(q["angle"]) if "angle" in q else 360.0)
    for cid, pts in _curves_2d(sk):
        M = np.asarray(_sk.to_model(sk, pts), dtype=float)
        out = []
        for t in _CURVE_FRACTIONS:
            out += list(_gs._rotate_points(M, p3, d3, ang * t))
        samples.append(("side:" + cid, out))
    if abs(ang - 2 * math.pi) > 1e-9:
        caps = _cap_points(sk)
        if caps is None:
            return
        samples.append(("start", caps))
        samples.append(("end", list(_gs._rotate_points(np.array(caps), p3, d3, ang))
                        if caps else []))


#: the most depths between crossings of the part a hole's wall is sampled at
_CROSSING_DEPTHS = 24


def _crossing_depths(p, ax, prev, lo, hi, tol):
    """Depths along the line ``p`` + dz ``ax`` (dz in lo..hi) halfway between the
    places where it enters or leaves the box of a face of ``prev`` or crosses
    the plane of a flat one inside its box: every stretch of the line inside
    the part holds one, however far the hole's plane lies from a thin part
    (at most :data:`_CROSSING_DEPTHS`, spread evenly)."""
    if not prev:
        return []
    faces = list(prev.values())
    B = np.asarray([fc.box for fc in faces], dtype=float).reshape(-1, 6)
    m = 1000 * tol
    cuts = []
    with np.errstate(divide="ignore", invalid="ignore"):
        # the line in each box (slabs): where it enters and leaves
        t0 = (B[:, :3] - m - p) / ax
        t1 = (B[:, 3:] + m - p) / ax
        a = np.nanmax(np.where(np.abs(ax) > 0, np.minimum(t0, t1), -np.inf), axis=1)
        b = np.nanmin(np.where(np.abs(ax) > 0, np.maximum(t0, t1), np.inf), axis=1)
        inside = np.all((np.abs(ax) > 0) | ((p >= B[:, :3] - m) & (p <= B[:, 3:] + m)), axis=1)
    meet = inside & (a <= b)
    cuts += list(a[meet]) + list(b[meet])
    for fc, ok in zip(faces, meet):
        if not ok or fc.type != "Plane" or not fc.samples:
            continue
        q, n = _vec(fc.samples[0][0]), _vec(fc.samples[0][1])
        den = float(np.dot(n, ax))
        if abs(den) > 1e-9 * max(float(np.linalg.norm(n)), 1e-300):
            cuts.append(float(np.dot(q - p, n)) / den)
    cuts = np.unique(np.clip(np.asarray([c for c in cuts if np.isfinite(c)], dtype=float),
                             lo, hi))
    if len(cuts) < 2:
        return []
    mids = (cuts[1:] + cuts[:-1]) / 2
    mids = mids[(cuts[1:] - cuts[:-1]) > 2 * m]
    if len(mids) > _CROSSING_DEPTHS:
        mids = mids[np.linspace(0, len(mids) - 1, _CROSSING_DEPTHS).astype(int)]
    return [float(x) for x in mids]


def _hole_roles(q, hooks, through, samples, prev=None):
    dims = _gs.hole_dims(q)
    ax = _vec(_gs._hole_axis(q))
    perp = np.cross(ax, [1.0, 0.0, 0.0])
    if np.linalg.norm(perp) < 1e-6:
        perp = np.cross(ax, [0.0, 1.0, 0.0])
    perp = perp / np.linalg.norm(perp)
    r = dims["d"] / 2
    D = dims["depth"] if "depth" in dims else through
    typ = q.get("type", "simple")
    L = min(D, hooks.size)
    start = dims["cbore_depth"] if typ == "cbore" else 0.0
    depths = [start + (L - start) * s for s in _WALL_FRACTIONS]
    for n, p in enumerate(_gs.hole_points(q), 1):
        p = _vec(p)
        wall = [p + dz * ax + r * perp for dz in depths]
        wall += [p + dz * ax - r * perp for dz in depths[:3]]
        if "depth" not in dims:
            # a hole through all runs back from its plane too (a point under a boss)
            wall += [p - dz * ax + r * perp for dz in depths[:3]]
        # and wherever the part is along it: a thin part far from the hole's plane
        wall += [p + dz * ax + sg * r * perp
                 for dz in _crossing_depths(p, ax, prev, -D if "depth" not in dims else start,
                                            D, hooks.tol) for sg in (1.0, -1.0)]
        samples.append((f"hole{n}:wall", wall))
        if "depth" in dims:
            h = r / math.tan(math.radians(_DRILL_HALF_ANGLE))
            samples.append((f"hole{n}:tip", [p + (D + h / 2) * ax + (r / 2) * perp]))
        if typ == "cbore":
            R, H = dims["cbore_d"] / 2, dims["cbore_depth"]
            samples.append((f"hole{n}:counterbore",
                            [p + (s * H) * ax + R * perp for s in _CBORE_FRACTIONS]))
            samples.append((f"hole{n}:seat", [p + H * ax + ((r + R) / 2) * perp]))
        if typ == "csk":
            R = dims["csk_d"] / 2
            hc = (R - r) / math.tan(math.radians(dims["csk_angle"] / 2))
            samples.append((f"hole{n}:countersink", [p + (hc / 2) * ax + ((r + R) / 2) * perp]))
        if "depth" in dims:
            # a blind drill starts a thousandth of the size before its plane: inside
            # the material (a point under a boss) that leaves a flat start face
            samples.append((f"hole{n}:start", [p - (0.001 * hooks.size) * ax + (r / 2) * perp]))


def _copy_roles(f, hooks, prev, samples):
    feats = hooks.feats
    index = next((i for i, x in enumerate(feats) if x is f), None)
    if index is None:
        return
    src = _gs._source(feats, f, index)
    if src is None:
        return
    S, _ = _roles(src, hooks, prev, own=False)
    word = feature_uid(src)
    ts = _gs._transforms(f, 3)
    # the source's points are its roles' remembered arrays when it is an extrusion:
    # their moved copies are remembered by them (the entry holds them, so their ids
    # name them while it is kept), and the request's samples by those in turn
    try:
        key = (word, json.dumps(ts), tuple((str(r), tuple(id(p) for p in pts)) for r, pts in S))
    except (TypeError, ValueError):
        key = None
    with _role_lock:
        known = _copy_memo.get(key) if key is not None else None
        if known is not None:
            _copy_memo.move_to_end(key)
    if known is None:
        made = []
        for m, T in enumerate(ts, 1):
            for role, pts in S:
                if len(pts) == 0:
                    continue
                moved = _gs._apply_transform_points(np.asarray(pts, dtype=float), T)
                made.append((f"{word}:{role}@{m}", tuple(moved)))
        count = sum(len(pts) for _, pts in made)
        known = (S, tuple(made), count)
        if key is not None and count <= _PLAIN_POINTS // 4:
            global _copy_points
            with _role_lock:
                if key not in _copy_memo:
                    _copy_memo[key] = known
                    _copy_points += count
                while len(_copy_memo) > 1 and (len(_copy_memo) > 128
                                               or _copy_points > _PLAIN_POINTS):
                    _copy_points -= _copy_memo.popitem(last=False)[1][2]
    samples.extend((role, list(pts)) for role, pts in known[1])


_copy_memo = collections.OrderedDict()
_copy_points = 0


# ---------------------------------------------------------------- cylinders

def _cylinder(s, tag, tol):
    """{"axis", "radius", "centre", "length"} of a cylindrical face, from its
    parametrisation (angle u, height v); {} when it gives no circle."""
    (u0, v0), (u1, v1) = [r[:2] for r in s.one("model.getParametrizationBounds", 2, tag)]
    calls = [("model.getValue", [2, tag, [u0, v0]]), ("model.getValue", [2, tag, [u0, v1]])]
    for t in (0.0, 1 / 3, 2 / 3):
        calls.append(("model.getValue", [2, tag, [u0 + (u1 - u0) * t, v0]]))
    heights = [v0 + (v1 - v0) * k / 40 for k in range(41)]
    for v in heights:
        for fr in (0.1, 0.5, 0.9):
            calls.append(("model.isInside", [2, tag, [u0 + (u1 - u0) * fr, v], True]))
    res = s.call(calls, False)
    p00, p01 = _vec(res[0]), _vec(res[1])
    ax = p01 - p00
    if np.linalg.norm(ax) < tol:
        return {}
    ax = ax / np.linalg.norm(ax)
    A, B, C = _vec(res[2]), _vec(res[3]), _vec(res[4])
    a, b = A - C, B - C
    cr = np.cross(a, b)
    if np.linalg.norm(cr) < 1e-30:
        return {}
    centre = C + np.cross(np.dot(a, a) * b - np.dot(b, b) * a, cr) / (2 * np.dot(cr, cr))
    radius = float(np.linalg.norm(A - centre))
    inside = res[5:]
    covered = [v for k, v in enumerate(heights)
               if any(_is_num(x) and x > 0 for x in inside[3 * k:3 * k + 3])]
    va, vb = (covered[0], covered[-1]) if covered else (v0, v1)
    scale = float(np.linalg.norm(p01 - p00)) / (v1 - v0) if v1 != v0 else 1.0
    base = centre - np.dot(centre - p00, ax) * ax
    lo = base + ax * (va - v0) * scale
    hi = base + ax * (vb - v0) * scale
    return {"axis": [float(x) for x in ax], "radius": radius,
            "centre": [float(x) for x in (lo + hi) / 2],
            "length": float(np.linalg.norm(hi - lo))}


def _is_cylinder(s, tag, tol):
    """Whether face ``tag`` is a cylinder: every point of a 5 x 5 parameter grid
    lies at the fitted radius from the fitted axis."""
    cyl = _cylinder(s, tag, tol)
    if not cyl or not cyl["radius"]:
        return False
    (u0, v0), (u1, v1) = [r[:2] for r in s.one("model.getParametrizationBounds", 2, tag)]
    fr = (0.0, 0.25, 0.5, 0.75, 1.0)
    res = s.call([("model.getValue", [2, tag, [u0 + (u1 - u0) * a, v0 + (v1 - v0) * b]])
                  for a in fr for b in fr], False)
    if not all(_is_list(r) and len(r) == 3 and all(_is_num(x) for x in r) for r in res):
        return False
    ax, c, r = _vec(cyl["axis"]), _vec(cyl["centre"]), cyl["radius"]
    bound = max(tol, 1e-7 * r)
    for P in res:
        d = _vec(P) - c
        if abs(float(np.linalg.norm(d - np.dot(d, ax) * ax)) - r) > bound:
            return False
    return True


# ---------------------------------------------------------------- building

def model_key(g):
    """The build key of design ``g``: its features, parameters and rollback as
    JSON text (sorted keys). Designs that differ in nothing else share a key."""
    data = [g.get("features") or [], g.get("parameters"), g.get("rollback")]
    return json.dumps(data, sort_keys=True, separators=(", ", ": "), ensure_ascii=True,
                      default=str)


def _copied(x, memo):
    """``copy.deepcopy(x, memo)``, plain dicts, lists and scalars (most of a design)
    copied directly; a dict or list met twice is copied once, as deepcopy does."""
    t = type(x)
    if t is str or t is float or t is int or t is bool or x is None:
        return x
    if t is dict or t is list:
        out = memo.get(id(x))
        if out is None:
            if t is dict:
                out = memo[id(x)] = {}
                for k, v in x.items():
                    out[_copied(k, memo)] = _copied(v, memo)
            else:
                out = memo[id(x)] = []
                out.extend(_copied(v, memo) for v in x)
        return out
    return copy.deepcopy(x, memo)


def _build_copy(g):
    work = _copied(g, {})
    tunnel = dict(g.get("didari") or {})
    tunnel["on"] = False
    work["didari"] = tunnel
    work["auto_names"] = False
    work["names"] = []
    return work


# ---------------------------------------------------------------- rebuilds

_MISSING = object()
#: features whose solids are built without OpenCASCADE's repair (see
#: KernelHooks._run_named), and the server's log line of one left inside out
_UNFIXED = ("fillet", "chamfer")
_INVERTED = "QORVANE_INVERTED"
_IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_ROOT = "qorvane-model"


def _step(key, op, *payload):
    """The key of request ``op`` with ``payload`` made in the state ``key``."""
    text = json.dumps([key, op, *payload], separators=(",", ":"), ensure_ascii=True,
                      sort_keys=True, default=str)
    return hashlib.sha256(text.encode("ascii")).hexdigest()


class _Shared:
    """An answer the history keeps as it is; its length is the bytes it is
    counted as."""

    __slots__ = ("answer", "size")

    def __init__(self, answer, size):
        self.answer, self.size = answer, size

    def __len__(self):
        return self.size


class _History:
    """What builds in one session were answered, and the states the server kept.

    A state of the session's model is named by a key: :data:`_ROOT` for a new
    model, then for each request that changes the model (a piece of script, a
    feature with the naming of its faces) the hash of the key before and the
    request. ``answers`` maps the key of a request made in a state to its
    answer, which its readers only read: the answer itself (a :class:`_Shared`,
    counted as twice the JSON text of its reply), or JSON text for a refusal;
    at most :data:`ANSWER_BYTES` in all, the least recently used go first. ``kept`` maps a state key to the server's key of the state it kept
    after a feature (at most :data:`KEPT`, the least recently used go first; a
    kept state is an idle copy of the server's process and costs the memory
    the server has written since, some tens of MB for a part of 60 features).
    ``live`` is (state key, server process id, session request count) when the
    session's model is known to be in that state: any request not made
    through the history changes the count, so the model then counts as
    unknown. ``keeps`` is false once the server has refused to keep a state."""

    ANSWER_BYTES = 64 << 20
    KEPT = 12
    #: states whose faces are remembered (``faces``: key -> (the answer, its faces))
    FACES = 128

    def __init__(self):
        self.answers = collections.OrderedDict()
        self.faces = collections.OrderedDict()
        self.size = 0
        self.kept = collections.OrderedDict()
        self.live = None
        self.pid = None
        self.keeps = True

    def recall(self, step):
        """The answer of ``step``, or :data:`_MISSING`; a refusal raises again."""
        text = self.answers.get(step)
        if text is None:
            return _MISSING
        self.answers.move_to_end(step)
        if isinstance(text, _Shared):
            return text.answer
        ok, answer = json.loads(text)
        if not ok:
            raise KernelError(answer)
        return answer

    def refusal(self, step):
        """The message ``step`` was refused with, or None (also for an answer)."""
        text = self.answers.get(step)
        if text is None or isinstance(text, _Shared):
            return None
        ok, answer = json.loads(text)
        if ok:
            return None
        self.answers.move_to_end(step)
        return answer

    def keep(self, step, answer, ok=True, shared=False, size=None):
        """Keep the answer of ``step`` (with ``ok`` false: the message it was refused
        with); with ``shared`` the answer itself, which its readers never change,
        counted by ``size``, the length of its JSON text when known (else encoded
        to measure it)."""
        if shared and ok and size:
            text = _Shared(answer, 2 * int(size))
        else:
            text = json.dumps([bool(ok), answer])
            if shared and ok:
                text = _Shared(answer, 2 * len(text))
        old = self.answers.pop(step, None)
        self.size += len(text) - (len(old) if old is not None else 0)
        self.answers[step] = text
        while self.size > self.ANSWER_BYTES and len(self.answers) > 1:
            self.size -= len(self.answers.popitem(last=False)[1])

    def check(self, s):
        """Forget the kept states when the session runs another server process."""
        if self.pid != s.pid:
            self.kept.clear()
            self.pid = s.pid
            self.keeps = True


_histories = weakref.WeakKeyDictionary()


def _history(s):
    """The :class:`_History` of session ``s`` (made on first use)."""
    h = _histories.get(s)
    if h is None:
        h = _histories[s] = _History()
    return h


def _surveyed(s, text, naming_, folder=None):
    """Session ``s``'s answer to a feature request: (faces, log), with the server's
    survey of the part after it as a third item when ``naming_`` asked for one
    and the server gave it."""
    if getattr(s, "survey", None) is not None:
        s.survey = None  # what an earlier request was told is not this one's
    faces, log = s.feature(text, naming_, folder=folder)
    survey = getattr(s, "survey", None) if naming_.get("survey") else None
    return (faces, log) if survey is None else (faces, log, survey)


class _Recorder:
    """The session as one build's hooks see it (``geo``, ``feature``, ``call``,
    ``one``, ``edges``): while the build follows an earlier one, requests are
    answered from the history; at the first request the history cannot answer
    the session's model is brought to the build's state (:meth:`sync`) and the
    build goes on in the session, leaving its answers in the history."""

    def __init__(self, s, history, hooks):
        self.s, self.h, self.hooks = s, history, hooks
        self.key = _ROOT
        self.trail = []
        self.ends = set()
        # the state was reached by answers from the history (not run by this build)
        self.recalled = False
        self.order = {i: k for k, (i, _) in enumerate(_gs.active_features(hooks.g))}

    def _synced(self):
        return self.h.live == (self.key, self.s.pid, self.s.requests)

    def _live(self):
        self.h.live = (self.key, self.s.pid, self.s.requests)

    def _send(self, send, changes):
        """Run ``send`` in the session; a changed server process fails it."""
        pid = self.s.pid
        try:
            out = send()
        except KernelError:
            if changes or self.s.pid != pid:
                self.h.live = None
            else:
                self._live()
            raise
        if self.s.pid != pid:
            self.h.live = None
            raise KernelError("the Gmsh session started again during the build; build again")
        return out

    def _query(self, step, send):
        got = self.h.recall(step)
        if got is not _MISSING:
            return got
        self.sync()
        pid = self.s.pid
        try:
            out = self._send(send, False)
        except KernelError as e:
            if self.s.pid == pid and self.h.live is not None:
                # a question the model refuses is refused again in the same state
                self.h.keep(step, str(e), ok=False)
            raise
        # the hooks only read what they ask (edge lists, values of calls)
        self.h.keep(step, out, shared=True, size=getattr(self.s, "reply_size", None))
        self._live()
        return out

    def _change(self, op, payload, key_payload, send):
        step = _step(self.key, op, key_payload)
        refused = self.h.refusal(step)
        if refused is not None:
            # refused in this state before (a shell OpenCASCADE cannot offset, which
            # the build then writes another way): the model is left as it is
            raise KernelError(refused)
        if not self._synced():
            got = self.h.recall(step)
            if got is not _MISSING:
                self.key = step
                self.recalled = True
                self.trail.append((step, op, payload))
                return got
            self.sync()
        elif self.recalled:
            self._leave()
        pid = self.s.pid
        try:
            out = self._send(send, True)
        except KernelError as e:
            if self.s.pid == pid:
                # Gmsh refuses the same text in the same state again
                self.h.keep(step, str(e), ok=False)
            raise
        self.key = step
        self.recalled = False
        self.trail.append((step, op, payload))
        # scripts' logs and face lists are only read (KernelHooks.after); the
        # reply's line is as long as the answer's JSON text
        self.h.keep(step, out, shared=True, size=getattr(self.s, "reply_size", None))
        self._live()
        return out

    # -- the session's interface
    def geo(self, text, folder=None):
        return self._change("geo", (text, folder), self.hooks._key_text(text),
                            lambda: self.s.geo(text, folder=folder))

    def feature(self, text, naming_, folder=None):
        # the survey only adds to the answer: a request with or without it is
        # the same change of the model
        key = {k: v for k, v in naming_.items() if k != "survey"}
        known = getattr(self.hooks, "_digest", None)
        if known is not None and known[0] is naming_.get("samples"):
            # the role samples by their digest: the same request, without
            # writing out their numbers again
            key = [{k: v for k, v in key.items() if k != "samples"}, known[1]]
        return self._change("name", (text, naming_, folder),
                            [self.hooks._key_text(text), key],
                            lambda: _surveyed(self.s, text, naming_, folder))

    def call(self, calls, stop=True):
        calls = [(str(name), list(args)) for name, args in calls]
        step = _step(self.key, "call", [[n, a] for n, a in calls], bool(stop))
        return self._query(step, lambda: self.s.call(calls, stop))

    def one(self, name, *args):
        return self.call([(name, args)])[0]

    def edges(self, tags=None, names=False, up=False, want=None):
        tags = None if tags is None else [int(t) for t in tags]
        if names and want:
            want = [str(w) for w in want]
            return self._query(_step(self.key, "edges", tags, True, False, want),
                               lambda: self.s.edges(names=True, want=want))
        if not up:
            return self._query(_step(self.key, "edges", tags, bool(names)),
                               lambda: self.s.edges(tags=tags, names=names))
        return self._query(_step(self.key, "edges", tags, bool(names), True),
                           lambda: self.s.edges(tags=tags, names=names, up=True))

    def undo(self):
        """Take back the last change of the trail: the build goes on from the
        state before it, to which the session's model is brought again."""
        self.trail.pop()
        self.key = self.trail[-1][0] if self.trail else _ROOT
        self.h.live = None

    # -- states
    def sync(self, leave=True):
        """Bring the session's model to this build's state: from the last state of
        the trail that the server kept (else from a new model), running the
        requests that followed it. ``leave``: a request the history cannot
        answer follows (false for the end of the build)."""
        if self._synced():
            # the model is already here: an earlier build ended in this state
            if leave and self.recalled:
                self._leave()
            return
        h, s = self.h, self.s
        h.check(s)
        while True:
            start = next((j for j in range(len(self.trail) - 1, -1, -1)
                          if self.trail[j][0] in h.kept), -1)
            if start < 0:
                s.clear()
                break
            key = self.trail[start][0]
            try:
                s.restore(h.kept[key])
            except KernelError:
                h.kept.pop(key, None)
                h.check(s)
                continue
            h.kept.move_to_end(key)
            break
        try:
            for _, op, payload in self.trail[start + 1:]:
                if op == "geo":
                    s.geo(payload[0], folder=payload[1])
                else:
                    request = {k: v for k, v in payload[1].items() if k != "survey"}
                    s.feature(payload[0], request, folder=payload[2])
        except KernelError:
            h.live = None
            raise
        self._live()
        self._leave()

    def _leave(self):
        """Keep the state of the end of a feature where this build leaves the
        earlier ones (it asks what the history cannot answer): the next build
        may leave them here too."""
        self.recalled = False
        if self.key in self.ends and self.key not in self.h.kept:
            self._keep()

    def mark(self, index):
        """The end of feature ``index``. The server keeps (a fork each) the state
        before the last feature of the build, which a change of the last feature
        starts from, and the state after every eighth but near the end; the state
        after the last feature is the session's own until another build leaves
        it."""
        h = self.h
        self.ends.add(self.key)
        if self.key in h.kept:
            h.kept.move_to_end(self.key)
            return
        pos, n = self.order.get(index, 0), len(self.order)
        if pos == n - 2 or (pos % 8 == 7 and pos < n - 5):
            self._keep()

    def keep_here(self):
        """Have the server keep this build's state (the model is brought to it)
        unless it is kept: requests made past the history then cost a return to
        it, not the features since the last kept state."""
        self.sync(leave=False)
        if self.key in self.h.kept:
            self.h.kept.move_to_end(self.key)
        else:
            self._keep()

    def _keep(self):
        """Have the server keep the state it holds, which is this build's."""
        h, s = self.h, self.s
        if not h.keeps or not self._synced():
            return
        h.check(s)
        try:
            h.kept[self.key] = s.snapshot()
        except KernelError:
            h.keeps = False
            return
        finally:
            if s.pid == h.pid:
                self._live()
        gone = []
        while len(h.kept) > h.KEPT:
            gone.append(h.kept.popitem(last=False)[1])
        if gone:
            try:
                s.forget(gone)
            except KernelError:
                pass
            self._live()


#: features that ended the CAD engine (past its computing limit, or a crash of
#: Gmsh): the key of the design up to and with the feature (:func:`_stop_key`)
#: -> (the feature's place among the active features, the failure's message, the
#: frames it ended in, see :func:`_stop_frame`, whether the message began with the
#: feature's name, left out of it); the least recently met go first. A script of the
#: same features runs into the same shape, so a mesh or a view made by the gmsh
#: program refuses it at once (:func:`stopped_feature`). Beside them, under
#: ("script", digest) keys (:func:`_shape_key`), the script texts the session was
#: running when its engine ended -> (None, the session's message): the session is not
#: given them again (:meth:`KernelHooks._send`)
_STOPPED = collections.OrderedDict()
_STOPPED_MOST = 64
_STOPPED_FRAMES = 8
_STOPPED_LOCK = threading.Lock()


def _shape_key(hooks, geo):
    """The key of the shape that the statements of ``geo`` the ``hooks`` have sent make:
    their text without comments, with what the imported files it names hold. The hooks
    keep the digest of the lines hashed so far (``_shaped``: (count, digest)); taking
    statements back starts it again."""
    upto, digest = getattr(hooks, "_shaped", None) or (0, None)
    if digest is None or upto > hooks.sent:
        upto, digest = 0, hashlib.sha256()
    for line in geo._lines[upto:hooks.sent]:
        if not line.startswith("//"):
            digest.update(line.encode("utf-8", "surrogatepass") + b"\n")
    hooks._shaped = (hooks.sent, digest)
    digest = digest.copy()
    digest.update(hooks._key_text("").encode("utf-8", "surrogatepass"))
    return ("script", digest.hexdigest())


def _stopped_scripts():
    """Whether a script ended the engine in this process."""
    with _STOPPED_LOCK:
        return any(not isinstance(k, str) for k in _STOPPED)


def _script_stop(key):
    """The session's message for the script of ``key`` (:func:`_shape_key`), or None."""
    with _STOPPED_LOCK:
        known = _STOPPED.get(key)
        if known is None:
            return None
        _STOPPED.move_to_end(key)
        return known[1]


def _remember_script(key, said):
    with _STOPPED_LOCK:
        _STOPPED[key] = (None, said)
        _STOPPED.move_to_end(key)
        while len(_STOPPED) > _STOPPED_MOST:
            _STOPPED.popitem(last=False)


def _shape_sketch(sk):
    """Sketch record ``sk`` as its shape goes: without its dimensions and the relations
    other than coincidences (their values are in the points by then: a label moved or a
    dimension that holds already makes no other shape), a list left out as an empty one
    (the sketch editor gives every sketch its lists); a form no build reads stays."""
    if not isinstance(sk, dict):
        return sk
    out = dict(sk)
    dims, rels = sk.get("dims") or [], sk.get("relations") or []
    if isinstance(dims, list) and all(isinstance(d, dict) for d in dims):
        out.pop("dims", None)
    if isinstance(rels, list) and all(isinstance(r, dict) for r in rels):
        out["relations"] = [r for r in rels if r.get("type") == "coincident"]
    if not out.get("entities"):
        out["entities"] = []
    return out


def _shape_record(f):
    """Feature record ``f`` (its parameters' values written in) as its shape goes: its
    expressions' texts and its sketches' dimensions left out, its uid as the word its
    faces are named after (a uid given as its name, as the Design workspace gives one
    to a feature made without, names them alike)."""
    if not isinstance(f, dict):
        return f
    out = dict(f, uid=feature_uid(f))
    if isinstance(f.get("expr"), dict):
        out.pop("expr")
    q = f.get("params")
    if isinstance(q, dict):
        q = out["params"] = dict(q)
        for k in ("sketch", "path"):
            if isinstance(q.get(k), dict):
                q[k] = _shape_sketch(q[k])
        if isinstance(q.get("sections"), list):
            q["sections"] = [_shape_sketch(x) for x in q["sections"]]
    return out


def _stop_key(g, index):
    """(the key of design ``g``'s active features up to ``index`` with the values its
    parameters give them (a parameter that drives none of them, an expression of the
    same value or a suppressed feature leaves the key as it is), how many they are);
    None where the parameters cannot be worked out (the build then says why)."""
    work = {"features": _copied((g.get("features") or [])[:index + 1], {}),
            "parameters": g.get("parameters")}
    try:
        _gs._apply_parameters(work)
    except (ValueError, TypeError, KeyError, AttributeError, ArithmeticError, RecursionError):
        return None
    work["rollback"] = g.get("rollback")
    try:
        active = _gs.active_features(work)
    except (ValueError, TypeError, AttributeError):
        return None
    if not active or active[-1][0] != index:
        return None
    feats = [_shape_record(f) for _, f in active]
    # its own name and uid make no other shape (they reach no script): one renamed
    # stops too
    feats[-1] = dict(feats[-1], name=None, uid=None)
    return json.dumps(feats, sort_keys=True, separators=(",", ":"), ensure_ascii=True,
                      default=str), len(feats)


def _stop_label(g, index):
    """The word the failure of feature ``index`` of design ``g`` begins with."""
    f = (g.get("features") or [])[index]
    return str((f.get("name") or f.get("kind")) if isinstance(f, dict) else "")


def _stop_frame(g, index, dim):
    """What else decides the shape design ``g``'s features up to ``index`` make: the
    dimension the design is built in, its extrusion where it is extruded, and the
    versions of the part files those features import (one saved again is another
    shape under the same record)."""
    files = [_gs.file_stamp(f["params"].get("file"))
             for i, f in _gs.active_features(g) if i <= index
             and isinstance(f, dict) and f.get("kind") in ("cad", "stl")
             and isinstance(f.get("params"), dict)]
    extrude = g.get("extrude") if _gs.extruded(g, dim) else None
    return json.dumps([int(dim), extrude, files], sort_keys=True, separators=(",", ":"),
                      ensure_ascii=True, default=str)


def remember_stop(g, error, dim=3):
    """Keep ``error``, the failure of a feature of design ``g`` built in ``dim``
    dimensions, when the CAD engine ended on the feature (see :func:`stopped_feature`)."""
    if not _engine_stopped(str(error)):
        return
    known = _stop_key(g, error.index)
    if known is None:
        return
    key, place = known
    frame = _stop_frame(g, error.index, dim)
    said = str(error)
    label = _stop_label(g, error.index) + ": "
    named = said.startswith(label)
    if named:
        said = said[len(label):]  # the feature's name is put in as it is then
    with _STOPPED_LOCK:
        known = _STOPPED.get(key)
        frames = known[2] if known is not None else ()
        frames = tuple(f for f in frames if f != frame)[-(_STOPPED_FRAMES - 1):] + (frame,)
        _STOPPED[key] = (place, said, frames, named)
        _STOPPED.move_to_end(key)
        while len(_STOPPED) > _STOPPED_MOST:
            _STOPPED.popitem(last=False)


def stopped_feature(g, dim=3):
    """The ``FeatureError`` of the first active feature of design ``g`` (built in
    ``dim`` dimensions) on which a build in this process ended the CAD engine (the
    same active features before it with the same values and the same part files), or
    None."""
    with _STOPPED_LOCK:
        if not _STOPPED:
            return None
        at = sorted({known[0] for key, known in _STOPPED.items() if isinstance(key, str)})
    active = [i for i, _ in _gs.active_features(g)]
    for place in at:
        if place > len(active):
            break
        i = active[place - 1]
        keyed = _stop_key(g, i)
        if keyed is None or keyed[1] != place:
            continue
        frame = _stop_frame(g, i, dim)
        with _STOPPED_LOCK:
            known = _STOPPED.get(keyed[0])
            if known is None or frame not in known[2]:
                continue
            _STOPPED.move_to_end(keyed[0])
        _, said, _, named = known
        return FeatureError(i, f"{_stop_label(g, i)}: {said}" if named else said)
    return None


def build(g, dim=3, names=True, display=None, s=None):
    """Build design ``g`` feature by feature in the session ``s`` (the shared one
    when None) and return its :class:`Part`.

    ``names``: name faces and edges; ``display``: (h, per_turn) for a display
    mesh (``Part.mesh``, with exact mass properties as ``mesh.exact``). A
    feature that cannot be built is the part's ``error`` and the part is what
    the features before it make. The caller's record is not changed; the
    session remembers the design's key (see :func:`ensure`).

    In the CAD session a build follows the earlier builds as far as they
    agree (the same script and names so far) and works only from the first
    feature that differs; the part, its names and the session's model are the
    same as those of a build from scratch."""
    s = s if s is not None else session()
    part = Part()
    # a feature that ended the engine before (a build with or without names, a
    # display or not) is refused without running it again
    stop = stopped_feature(g, dim)
    work = _build_copy(g)
    with s.build_lock, _sk.contours_remembered():
        _build(s, part, work, dim, names, display, stop=stop)
        s.model_key = model_key(g)
    if part.error is not None:
        remember_stop(g, part.error, dim)
    return part


def _build(s, part, g, dim, names, display, stop=None):
    # a session that keeps states is worked through its history; any other is
    # cleared for every attempt
    history = _history(s) if hasattr(s, "snapshot") else None
    hooks = None
    try:
        hooks = _attempts(s, history, part, g, dim, names, stop)
        if part.geo is not None:
            _finish(s, hooks, part, hooks.g, dim, names, display)
        if isinstance(hooks.s, _Recorder):
            # the session holds what the part describes
            hooks.s.sync(leave=False)
    finally:
        if hooks is not None:
            hooks.close()
    return part


def _attempts(s, history, part, g, dim, names, stop=None):
    """Run the builder: once, and once more up to the first feature that failed
    (``stop``: the FeatureError of a feature known to end the engine, which
    fails without being run). Returns the hooks of the last attempt; ``part.geo``
    stays None when nothing was built (``part.error`` says why)."""
    first = True
    hooks = None
    while True:
        if hooks is not None:
            hooks.close()
        if history is None:
            s.clear()
        hooks = KernelHooks(s, g, names)
        hooks.stop = stop
        if history is not None:
            hooks.s = _Recorder(s, history, hooks)
        try:
            part.geo = geometry_from_spec(g, dim, hooks=hooks)[0]
            return hooks
        except FeatureError as e:
            if not first or part.error is not None:
                if part.error is None:
                    part.error = e
                part.built = 0
                part.geo = None
                return hooks
            part.error = e
            g = copy.deepcopy(g)
            g["rollback"] = e.index
            if not any(not f.get("suppressed") for f in (g.get("features") or [])[:e.index]):
                part.built = 0
                return hooks
            first = False
        except BaseException:
            hooks.close()
            raise


def _finish(s, hooks, part, g, dim, names, display):
    """Fill the part from the hooks of the attempt that built it."""
    q = hooks.s
    part.times = hooks.times
    part.built = len(hooks.times)
    part.warnings = list(hooks.warnings)
    part.faces = hooks.faces
    part.repicked = list(hooks.repicked)
    try:
        # g is the build's own copy, which nothing reads after this; the builder
        # worked out the box of the same features when it ran every one of them
        lo, hi, feats = getattr(part.geo, "body_box", None) or (None, None, None)
        mine = g.get("features") or []
        if feats is None or len(feats) != len(mine) or any(a is not b
                                                           for a, b in zip(feats, mine)):
            lo, hi = _gs.body_bbox(g, dim)
        part.size = float(np.max(np.asarray(hi, dtype=float) - np.asarray(lo, dtype=float)))
    except (ValueError, MemoryError):  # a feature refused for its values or its memory
        part.size = hooks.size
    if names:
        part.edges = hooks.edges_now()
    for name, shape in (hooks.bodies or {}).items():
        try:
            part.bodies[name] = hooks._body_tags(shape.var)
        except KernelError:
            part.bodies[name] = []
    owner = {}
    for name, tags in part.bodies.items():
        for t in tags:
            owner[t] = name
    vols = list(owner)
    if vols:
        known = hooks._volumes
        if known is not None and all(v in known for v in vols):
            res = [known[v] for v in vols]
        else:
            res = q.call([("model.getAdjacencies", [3, v]) for v in vols], False)
        for v, r in zip(vols, res):
            if _is_list(r):
                for ft in r[1]:
                    part.face_body[abs(int(ft))] = owner[v]
    if display is not None:
        if isinstance(q, _Recorder):
            # the mesh is made in the session's model itself: the state before it
            # is kept, and the build goes back to it afterwards
            q.keep_here()
        h, per_turn = display
        part.mesh = _display_mesh(s, part, h, per_turn)
        part.mesh.exact = _exact_properties(s, vols)


def ensure(g, s=None):
    """The session (``s`` or the shared one) holding design ``g``: built again
    unless the session's ``model_key`` is the design's. Call it with the
    session's ``build_lock`` held, across the queries that follow."""
    s = s if s is not None else session()
    if getattr(s, "model_key", None) != model_key(g):
        build(g, s=s)
    return s


# ---------------------------------------------------------------- queries

#: Why a face or edge of an imported STL surface (Gmsh's "Discrete" entities) is not measured.
_NOT_MEASURED = ("An imported STL surface has no exact faces or edges to measure: import the "
                 "part from a STEP file to measure it, or read its size from the Mass "
                 "properties.")


def entity_info(s, dim, tag):
    """What the face (``dim`` 2) or edge (``dim`` 1) ``tag`` of the session's
    model is: {"dim", "tag", "type", "size"} plus, for edges, "ends",
    "direction" (lines) and "radius" (circles, ellipses); for faces "normal"
    and "point" (planes), "radius" and "axis" (cylinders, also those Gmsh
    calls "Unknown") or "radius" (spheres). A face or edge of an imported STL
    surface raises ``KernelError`` with a sentence: it has no exact geometry."""
    typ = s.one("model.getType", dim, tag)
    if str(typ).startswith("Discrete"):
        raise KernelError(_NOT_MEASURED)
    info = {"dim": dim, "tag": tag, "type": typ,
            "size": float(s.one("model.occ.getMass", dim, tag))}
    if dim == 1:
        (u0,), (u1,) = [r[:1] for r in s.one("model.getParametrizationBounds", 1, tag)]
        a = _vec(s.one("model.getValue", 1, tag, [u0]))
        b = _vec(s.one("model.getValue", 1, tag, [u1]))
        info["ends"] = [a, b]
        if info["type"] == "Line":
            d = b - a
            info["direction"] = d / max(float(np.linalg.norm(d)), 1e-300)
        if info["type"] in ("Circle", "Ellipse"):
            k = s.one("model.getCurvature", 1, tag, [0.5 * (u0 + u1)])
            k = float(k[0] if isinstance(k, list) else k)
            if k > 0:
                info["radius"] = 1 / k
        return info
    c = s.one("model.occ.getCenterOfMass", 2, tag)
    try:
        p, uv = s.one("model.getClosestPoint", 2, tag, [float(x) for x in c])
    except KernelError:
        # the centre lies as near to a whole ring of the face as to any point of it (the
        # axis of a round along a circular edge): the middle of its parameters instead
        lo, hi = s.one("model.getParametrizationBounds", 2, tag)
        uv = [0.5 * (float(a) + float(b)) for a, b in zip(lo, hi)]
        p = s.one("model.getValue", 2, tag, uv)
    n = _vec(s.one("model.getNormal", tag, uv))
    if info["type"] == "Plane":
        info["normal"] = n / max(float(np.linalg.norm(n)), 1e-300)
        info["point"] = _vec(p)
    if info["type"] == "Unknown" and _is_cylinder(s, tag, 1e-9):
        info["type"] = "Cylinder"
    if info["type"] == "Cylinder":
        fit = _cylinder(s, tag, 1e-12)
        if fit:
            info["radius"] = fit["radius"]
            info["axis"] = _vec(fit["axis"])
    if info["type"] == "Sphere":
        k = s.one("model.getCurvature", 2, tag, uv)
        k = float(k[0] if isinstance(k, list) else k)
        if k != 0:
            info["radius"] = abs(1 / k)
    return info


def between(s, a, b):
    """The least distance between entities ``a`` and ``b`` (each (dim, tag)):
    {"distance", "p1", "p2"} and, when both have a direction (a flat face's
    normal, a line's direction, a cylinder's axis), "angle" in degrees (0 to
    90; a line or axis against a plane is measured from the plane)."""
    va, vb = entity_info(s, *a), entity_info(s, *b)
    r = s.one("model.occ.getDistance", a[0], a[1], b[0], b[1])
    out = {"distance": float(r[0]), "p1": _vec(r[1:4]), "p2": _vec(r[4:7])}

    def direction(v):
        for key in ("normal", "direction", "axis"):
            if key in v:
                return _vec(v[key])
        return None

    da, db = direction(va), direction(vb)
    if da is None or db is None:
        return out
    c = max(-1.0, min(1.0, float(np.dot(da, db))))
    angle = math.degrees(math.acos(abs(c)))
    if ("normal" in va) != ("normal" in vb):
        angle = 90.0 - angle
    out["angle"] = angle
    return out


def _combine(V, C, M):
    """Total volume, centre and inertia about it of solids (V_i, c_i, M_i)."""
    Vt = float(sum(V))
    Ct = sum(v * c for v, c in zip(V, C)) / Vt if Vt != 0 else np.zeros(3)
    I = np.zeros((3, 3))
    for v, c, m in zip(V, C, M):
        d = c - Ct
        I += m + v * (np.dot(d, d) * np.eye(3) - np.outer(d, d))
    return Vt, Ct, I


def _exact_properties(s, vols):
    """Exact {"volume", "area", "centre", "inertia"} (unit density, about the
    centre of mass) of the solids ``vols``, or None when the kernel cannot
    tell. Two round trips."""
    if not vols:
        return None
    try:
        calls = []
        for t in vols:
            calls += [("model.occ.getMass", [3, t]), ("model.occ.getCenterOfMass", [3, t]),
                      ("model.occ.getMatrixOfInertia", [3, t]),
                      ("model.getBoundary", [[[3, t]], False, False, False])]
        res = s.call(calls, False)
        V, C, M, faces = [], [], [], set()
        for i in range(len(vols)):
            m, c, inertia, bnd = res[4 * i:4 * i + 4]
            if not _is_num(m):
                raise TypeError("no volume")
            V.append(float(m))
            C.append(_vec(c))
            M.append(_vec(inertia, 9).reshape(3, 3))
            for pair in bnd:
                faces.add(abs(int(pair[1])))
        order = sorted(faces)
        areas = s.call([("model.occ.getMass", [2, t]) for t in order], False)
        area = 0.0
        for x in areas:
            if not _is_num(x):
                raise TypeError("no area")
            area += float(x)
    except (KernelError, TypeError, ValueError):
        return None
    total = float(sum(V))
    if not total > 0:
        return None
    Vt, Ct, I = _combine(V, C, M)
    return {"volume": Vt, "area": area, "centre": Ct, "inertia": I}


def mass_properties(s=None, density=1.0):
    """Volume, area, mass, centre of mass and inertia (about the centre, scaled
    by ``density``) of every solid the session holds now."""
    s = s if s is not None else session()
    vols = [t for _, t in s.one("model.getEntities", 3)]
    surfs = [t for _, t in s.one("model.getEntities", 2)]
    calls = []
    for t in vols:
        calls += [("model.occ.getMass", [3, t]), ("model.occ.getCenterOfMass", [3, t]),
                  ("model.occ.getMatrixOfInertia", [3, t])]
    calls += [("model.occ.getMass", [2, t]) for t in surfs]
    res = s.call(calls)
    V = [res[3 * i] for i in range(len(vols))]
    C = [_vec(res[3 * i + 1]) for i in range(len(vols))]
    M = [_vec(res[3 * i + 2], 9).reshape(3, 3) for i in range(len(vols))]
    Vt = 0.0 + sum(V)
    F = sum((m * c for m, c in zip(V, C)), np.zeros(3))
    Ct = F / Vt if Vt != 0 else np.zeros(3)
    I = np.zeros((3, 3))
    for v, c, m in zip(V, C, M):
        d = c - Ct
        I += m + v * (np.dot(d, d) * np.eye(3) - np.outer(d, d))
    area = float(0 + sum(res[3 * len(vols):]))
    return {"volume": Vt, "area": area, "mass": Vt * density, "centre": Ct,
            "inertia": density * I}


# ---------------------------------------------------------------- meshing

def _round_curves(s, per_turn):
    """Give every curved edge of the session's model per_turn points a full turn
    (turning measured from 33 tangents; straight and nearly straight curves are
    left to the element size)."""
    tags = [t for _, t in s.one("model.getEntities", 1)]
    if not tags:
        return
    res = s.call([("model.getType", [1, t]) for t in tags]
                 + [("model.getParametrizationBounds", [1, t]) for t in tags], False)
    types, bounds = res[:len(tags)], res[len(tags):]
    kept = []
    for t, typ, b in zip(tags, types, bounds):
        # the curves of a classified STL surface follow its triangles as they are
        if typ in ("Line", "Discrete curve") or not _is_list(b) or len(b) != 2:
            continue
        try:
            u0, u1 = float(b[0][0]), float(b[1][0])
        except (TypeError, ValueError, IndexError):
            continue
        kept.append((t, [float(u) for u in np.linspace(u0, u1, 33)]))
    if not kept:
        return
    ders = s.call([("model.getDerivative", [1, t, us]) for t, us in kept], False)
    settings = []
    for (t, _), r in zip(kept, ders):
        if not _is_list(r) or len(r) != 99:
            continue
        try:
            T = np.asarray(r, dtype=float).reshape(33, 3)
        except (TypeError, ValueError):
            continue
        n = np.linalg.norm(T, axis=1)
        if np.any(n < 1e-300):
            continue
        T = T / n[:, None]
        turn = float(np.sum(np.arccos(np.clip(np.sum(T[:-1] * T[1:], axis=1), -1.0, 1.0))))
        if turn < math.radians(5):
            continue
        k = max(2, math.ceil(per_turn * min(turn, 2 * math.pi) / (2 * math.pi)))
        settings.append(("model.mesh.setTransfiniteCurve", [t, k + 1]))
    if settings:
        s.call(settings, False)


def _short_seams(s, h):
    """Give the straight seam of every closed face (a hole, a rod) points at most a
    third of the way round apart where ``h`` would space them further.

    Such a face is meshed between its rounded ends and its seam: with the seam's
    elements at ``h``, many times the spacing round the ends, Gmsh's surface
    refinement swaps edges for minutes on a long tube (a 5 mm hole 1 m deep took
    close to a minute). A short hole, whose seam gets as many points from ``h``, is
    left to the size."""
    faces = [t for _, t in s.one("model.getEntities", 2)]
    if not faces:
        return
    res = s.call([("model.getBoundary", [[[2, f]], False, False, False]) for f in faces], False)
    closed = []
    for f, r in zip(faces, res):
        if not _is_list(r):
            continue
        tags = [abs(int(e[1])) for e in r if _is_list(e) and len(e) == 2]
        seams = sorted({t for t in tags if tags.count(t) == 2})
        if seams:
            closed.append((f, seams))
    if not closed:
        return
    seams = sorted({t for _, ts in closed for t in ts})
    res = s.call([("model.occ.getMass", [2, f]) for f, _ in closed]
                 + [("model.occ.getMass", [1, t]) for t in seams]
                 + [("model.getType", [1, t]) for t in seams], False)
    areas = res[:len(closed)]
    length = dict(zip(seams, res[len(closed):len(closed) + len(seams)]))
    kind = dict(zip(seams, res[len(closed) + len(seams):]))
    straight = {t for t in seams if kind[t] == "Line"}
    straight |= _straight_curves(s, [t for t in seams if kind[t] != "Line"], length)
    counts = {}
    for (f, ts), area in zip(closed, areas):
        for t in ts:
            try:
                a, n = float(area), float(length[t])
            except (TypeError, ValueError):
                continue
            if t not in straight or not (n > 0 and a > 0):
                continue
            k = math.ceil(3 * n / (a / n))
            if k > math.ceil(n / h):
                counts[t] = max(counts.get(t, 0), k)
    if counts:
        s.call([("model.mesh.setTransfiniteCurve", [t, k + 1])
                for t, k in sorted(counts.items())], False)


def _straight_curves(s, tags, length):
    """The curves of ``tags`` that are straight though not of the type "Line": their ends
    lie their ``length`` apart (to 1e-9 of it). A whole-body mirror turns a rod's seam into
    such a trimmed curve."""
    if not tags:
        return set()
    bounds = s.call([("model.getParametrizationBounds", [1, t]) for t in tags], False)
    ends, kept = [], []
    for t, b in zip(tags, bounds):
        try:
            u0, u1 = float(b[0][0]), float(b[1][0])
        except (TypeError, ValueError, IndexError):
            continue
        kept.append(t)
        ends += [("model.getValue", [1, t, [u0]]), ("model.getValue", [1, t, [u1]])]
    res = s.call(ends, False) if ends else []
    out = set()
    for i, t in enumerate(kept):
        try:
            a, b = np.asarray(res[2 * i], float), np.asarray(res[2 * i + 1], float)
            n = float(length[t])
        except (TypeError, ValueError):
            continue
        if a.shape == b.shape == (3,) and n > 0 and abs(float(np.linalg.norm(b - a)) - n) \
                <= 1e-9 * n:
            out.add(t)
    return out


def _clear_mesh(s):
    """Clear the mesh of every entity of the session's model, naming them all: Gmsh
    4.8's clear of the whole model (no entities given) also loses what the curves of
    a classified STL surface are made of, and the next meshing of it aborts the
    process."""
    s.call([("model.mesh.clear", [[list(e) for e in s.one("model.getEntities")]])])


def _surface_size(h):
    """The option calls that mesh surfaces at the size ``h`` (down to h / 20) with the
    frontal-Delaunay algorithm."""
    return [("option.setNumber", ["Mesh.MeshSizeMax", h]),
            ("option.setNumber", ["Mesh.MeshSizeMin", h / 20]),
            ("option.setNumber", ["Mesh.Algorithm", 6])]


def _display_mesh(s, part, h, per_turn):
    """The part's surfaces meshed in the session for showing: a ``ModelMesh``
    with ``face_names``, ``curve_names`` and ``part``; the session's mesh is
    cleared again (a part kept as its STL triangles is shown by them, untouched)."""
    stl = getattr(part.geo, "_stl", None)
    if stl is not None and not stl.get("remesh", True):
        # surfaces kept as the file's triangles have no geometry but those
        # triangles: Gmsh meshes them to nothing, so they are shown as they are
        return _read_display_mesh(s, part)
    s.call(_surface_size(h) + [
        ("option.setNumber", ["Mesh.MeshSizeFromCurvature", 0]),
        ("option.setNumber", ["Mesh.MinimumCurvePoints", max(3, int(per_turn) // 4)])])
    _round_curves(s, per_turn)
    _short_seams(s, h)
    _clear_mesh(s)
    s.one("model.mesh.generate", 2)
    mm = _read_display_mesh(s, part)
    _clear_mesh(s)
    return mm


def _mesh_nodes(s):
    """The mesh nodes of the session's model: their coordinates (n, 3) and the row of
    each node tag in them (an array indexed by tag)."""
    ntags, coords, _ = s.one("model.mesh.getNodes")
    ntags = np.asarray(ntags, dtype=np.int64)
    nodes = np.asarray(coords, dtype=float).reshape(-1, 3)
    index = np.zeros(int(ntags.max()) + 1 if len(ntags) else 1, dtype=np.int64)
    index[ntags] = np.arange(len(ntags))
    return nodes, index


def _read_display_mesh(s, part):
    """The ``ModelMesh`` of the triangles and lines the session's model holds now."""
    from ..drawing import ModelMesh, _chain

    nodes, index = _mesh_nodes(s)
    flist = list(part.faces)
    clist = list(part.edges) if part.edges else [t for _, t in s.one("model.getEntities", 1)]
    res = s.call([("model.mesh.getElements", [2, t]) for t in flist]
                 + [("model.mesh.getElements", [1, t]) for t in clist], False)
    faces, curves = {}, {}
    for t, r in zip(flist, res[:len(flist)]):
        if not _is_list(r):
            continue
        for typ, _, nt in zip(*r):
            if typ == 2:
                faces[t] = index[np.asarray(nt, dtype=np.int64)].reshape(-1, 3)
    for t, r in zip(clist, res[len(flist):]):
        if not _is_list(r):
            continue
        for typ, _, nt in zip(*r):
            if typ == 1:
                curves[t] = _chain(index[np.asarray(nt, dtype=np.int64)].reshape(-1, 2))
    mm = ModelMesh(nodes, curves, faces)
    mm.face_names = {t: f.name for t, f in part.faces.items()}
    mm.curve_names = {t: e.name for t, e in part.edges.items()}
    mm.part = part
    return mm


# ---------------------------------------------------------------- export

_FAMILY = {"step": "step", "stp": "step", "brep": "brep", "brp": "brep", "stl": "stl"}
_LABEL = {"step": "STEP", "brep": "BREP", "stl": "STL"}


def _write(s, path, family, scratch=None):
    """Gmsh's write of ``path`` in the format ``family``, through a temporary file beside
    it named with the format's plain extension (the only ones Gmsh knows), read back and
    renamed over ``path`` only when complete, with the rules of every writer of the
    package (see :func:`qorvane._atomic.write_by`): a full disk is one sentence and
    keeps the old file.

    Gmsh takes UTF-8 file names only: where the temporary's path holds other bytes (a
    folder or file name in another encoding), Gmsh writes into the folder ``scratch``
    (a new temporary folder when None) and the file is copied to the temporary."""
    from .. import _atomic, _complete

    def make(tmp):
        try:
            tmp.encode("utf-8")
        except UnicodeEncodeError:
            folder = scratch or tempfile.mkdtemp(prefix="qorvane_export_")
            try:
                plain = os.path.join(folder, "part." + family)
                _scratch_write(s, plain, family, path)
                shutil.copyfile(plain, tmp)
            finally:
                if scratch is None:
                    shutil.rmtree(folder, ignore_errors=True)
        else:
            s.one("write", tmp)

    _atomic.write_by(path, make, ext="." + family,
                     check=lambda tmp: _complete.problem(tmp, family))


def _scratch_write(s, scratch, family, path):
    """Gmsh's write of the session's model to the scratch file ``scratch`` on the way to
    the export's target ``path``. A write that fails or stops early at a full disk, quota
    or file size limit raises :class:`qorvane._atomic.NotWritten` naming ``path`` (the
    old file is kept); another incomplete file raises KernelError saying so. A cut-off
    file is never read back (OpenCASCADE can hang on one)."""
    from .. import _atomic, _complete

    try:
        s.one("write", scratch)
    except KernelError as e:
        limit = _atomic.limit_met(scratch, path)
        if limit is not None:
            raise limit from e
        raise
    problem = _complete.problem(scratch, family)
    if problem:
        limit = _atomic.limit_met(scratch, path)
        if limit is not None:
            raise limit
        raise KernelError(f"Gmsh could not write the part for {path}: {problem}; the old "
                          "file is kept.")


def _discrete_only(s):
    """Whether the session's model is an imported STL surface: faces, none of them
    OpenCASCADE's (no exact geometry to write)."""
    return bool(s.one("model.getEntities", 2)) and not s.one("model.occ.getEntities", 2)


def _triangles(s):
    """The corners (k, 3, 3) of the triangles the session's model holds now."""
    nodes, index = _mesh_nodes(s)
    types, _, conn = s.one("model.mesh.getElements", 2, -1)
    tri = [np.asarray(c, dtype=np.int64).reshape(-1, 3) for t, c in zip(types, conn) if t == 2]
    if not tri:
        return np.zeros((0, 3, 3))
    return nodes[index[np.vstack(tri)]]


def _export_stl_surface(s, path, h):
    """Write the imported STL surface the session holds to ``path`` in millimetres: its
    own triangles where it keeps them, else remeshed at ``h`` (the mesh is cleared
    again)."""
    from ..stl import write_stl

    tri = _triangles(s)
    if not len(tri):
        s.call(_surface_size(h))
        _clear_mesh(s)
        s.one("model.mesh.generate", 2)
        tri = _triangles(s)
        _clear_mesh(s)
    write_stl(path, tri * 1000.0)


def export(path, fmt=None, s=None, h=0.0):
    """Write the part the session holds to ``path`` in millimetres and return the
    absolute path: "step"/"stp" or "brep"/"brp" (exact geometry) or "stl"
    (binary, triangles of size ``h`` metres). ``fmt`` defaults to the path's
    extension; a file name whose extension is not one of that format's is
    refused, as is an unknown format.

    The file is written from a millimetre copy of the model: the model is saved
    as BREP, read into a scratch model scaled by 1000 and written from there.
    An imported STL surface has no exact geometry: it is written as STL only
    (its own triangles, or remeshed at ``h`` where it was remeshed on import).
    A model without faces (a cut that removed the whole part) is refused, as
    Gmsh would write a file holding no shape. The session's own model is left
    exactly as it was (its entity numbers and geometry), so the session still
    holds the design it held."""
    s = s if s is not None else session()
    ext = os.path.splitext(str(path))[1][1:]
    word = (fmt if fmt else ext).lower()
    family = _FAMILY.get(word)
    if family is None:
        raise ValueError(f"cannot write '{word}' files (STEP, BREP or STL)")
    if _FAMILY.get(ext.lower()) != family:
        raise ValueError(f"the file name '{os.path.basename(str(path))}' does not match the "
                         f"{_LABEL[family]} format: give it the extension '.{word}'")
    if family == "stl" and not h > 0:
        raise ValueError("give the element size for an STL file")
    path = os.path.abspath(str(path))
    if not s.one("model.getEntities", 2):
        # Gmsh writes a model without faces as a file that holds no shape at all
        raise ValueError(f"The part is empty: its features leave no solid or face to write "
                         f"(a cut may remove the whole part), so no {_LABEL[family]} file was "
                         "written; change or suppress the feature that removes it.")
    if _discrete_only(s):
        # Gmsh writes such a model as an empty STEP or BREP file
        if family != "stl":
            raise ValueError(f"The part is an imported STL surface, which has no exact "
                             f"geometry for a {_LABEL[family]} file: export it as STL, or "
                             "import the part from a STEP file to export it as "
                             f"{_LABEL[family]}.")
        _export_stl_surface(s, path, h)
        return path
    try:
        _export_exact(s, path, family, h)
    except (OSError, RuntimeError, ValueError) as e:
        from .. import _atomic

        # A full temporary folder is said as such (the scratch copies go there); a file
        # size limit or a full target disk keeps its own sentence.
        space = (errno.ENOSPC, errno.EDQUOT)
        if _atomic.folder_full(tempfile.gettempdir()) not in space or (
                isinstance(e, _atomic.NotWritten) and e.errno not in space):
            raise
        raise _atomic.NotWritten(errno.ENOSPC, "the temporary folder %s is full: free space on "
                                 "its disk (or set TMPDIR to a folder on another disk), then "
                                 "export again" % tempfile.gettempdir(), path,
                                 os.path.exists(path)) from e
    return path


def _stl_mesh(s, path, h):
    """Mesh the surfaces of the session's millimetre copy at the STL size ``h`` metres.

    The seams of holes and rods are spaced as in the display mesh: a seam divided at
    ``h``, where ``h`` is several times the way round the hole (a 5 mm hole at 0.2 m),
    left Gmsh's mesher of the hole's face to crash the process. A Gmsh that stops all
    the same is said as such, with what to change."""
    _short_seams(s, h * 1000)
    try:
        s.call([("model.mesh.generate", [2])])
    except KernelError as e:
        if s.alive:
            raise
        raise KernelError(f"The Gmsh session stopped unexpectedly while it meshed the part "
                          f"for {os.path.basename(path)} at an element size of "
                          f"{h * 1000:g} mm; no file was written. Export again with a "
                          "smaller element size.") from e


def _step_holds(s, folder, path):
    """Refuse a STEP file that would not read back as the part: the current model (the
    millimetre copy) is written to ``folder`` and read into a model of its own, and its
    solids must count and measure as the copy's. OpenCASCADE's STEP translation can turn a
    trimmed face of a closed surface (a sphere cut by a box) into the rest of that surface,
    and the file then reads back as a smaller solid."""
    vols = s.one("model.getEntities", 3)
    if not vols:
        return
    want = float(sum(s.call([("model.occ.getMass", [3, t]) for _, t in vols])))
    probe = os.path.join(folder, "probe.step")
    _scratch_write(s, probe, "step", path)
    current = s.one("model.getCurrent")
    s.one("model.add", "qorvane_step_probe")
    try:
        s.call([("model.occ.importShapes", [probe]), ("model.occ.synchronize", [])])
        back = s.one("model.getEntities", 3)
        got = float(sum(s.call([("model.occ.getMass", [3, t]) for _, t in back]))) if back else 0.0
    finally:
        s.call([("model.remove", []), ("model.setCurrent", [current])])
    if len(back) != len(vols) or not abs(got - want) <= 1e-6 * abs(want):
        raise ValueError(f"The STEP file would not hold the part as built: read back, its "
                         f"{len(back)} solid(s) measure {got:.6g} mm³ where the part's "
                         f"{len(vols)} measure {want:.6g} mm³ (a face of the part does not "
                         f"survive the STEP translation), so {os.path.basename(path)} was not "
                         "written; export the part as BREP, which keeps its exact geometry.")


def _export_exact(s, path, family, h):
    """The export of a part with exact geometry, through a millimetre copy made in a
    temporary folder (see :func:`export`)."""
    folder = tempfile.mkdtemp(prefix="qorvane_export_")
    at_target = False
    try:
        brep = os.path.join(folder, "model.brep")
        current = s.one("model.getCurrent")
        _scratch_write(s, brep, "brep", path)
        s.one("model.add", "qorvane_export")
        written = False
        try:
            # OpenCASCADE keeps the unit of the last STEP or IGES file read ("M" for every
            # import, which Gmsh's empty target unit does not undo) and its STEP writer
            # converts from that unit to the millimetres it declares: the millimetre copy
            # of a part holding an import came out a thousand times too large. The copy's
            # own unit (OpenCASCADE's default) is set for the write and the probe read.
            s.call([("option.setNumber", ["Geometry.OCCScaling", 1000]),
                    ("model.occ.importShapes", [brep]), ("model.occ.synchronize", []),
                    ("option.setNumber", ["Geometry.OCCScaling", 1]),
                    ("option.setString", ["Geometry.OCCTargetUnit", "MM"])])
            if family == "stl":
                s.call([("option.setNumber", ["Mesh.MeshSizeMax", h * 1000]),
                        ("option.setNumber", ["Mesh.MeshSizeMin", h * 50]),
                        ("option.setNumber", ["Mesh.MeshSizeFromCurvature", 36]),
                        ("option.setNumber", ["Mesh.StlOneSolidPerSurface", 0]),
                        ("option.setNumber", ["Mesh.Binary", 1])])
                _stl_mesh(s, path, h)
            elif family == "step":
                _step_holds(s, folder, path)
            at_target = True
            _write(s, path, family, folder)
            written = True
        finally:
            try:
                s.call([("option.setNumber", ["Geometry.OCCScaling", 1]),
                        ("option.setString", ["Geometry.OCCTargetUnit", ""]),
                        ("option.setNumber", ["Mesh.Binary", 0]),
                        ("model.remove", []), ("model.setCurrent", [current])])
            except KernelError:
                # after a Gmsh that stopped, the session's new one holds neither
                # model: the failure that stopped it is the one to tell
                if written:
                    raise
    except (OSError, RuntimeError, ValueError) as e:
        # told while the scratch copies still take their room: once they are removed the
        # folder has room again, and a copy cut short there reads as a fault of the part
        # (or of the target's disk)
        if at_target or _full_temporary(folder) is None:
            raise
        raise _full_temporary(folder, path) from e
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _full_temporary(folder, path=None):
    """Whether the temporary folder holding the scratch folder ``folder`` is full (None
    when not); with ``path``, the NotWritten naming the temporary folder for the export to
    ``path``, as meshing names it."""
    from .. import _atomic

    full = _atomic.folder_full(folder)
    if full not in (errno.ENOSPC, errno.EDQUOT) or path is None:
        return full if full in (errno.ENOSPC, errno.EDQUOT) else None
    return _atomic.NotWritten(errno.ENOSPC, "the temporary folder %s is full: free space on "
                              "its disk (or set TMPDIR to a folder on another disk), then "
                              "export again" % os.path.dirname(folder), path,
                              os.path.exists(path))
