"""The study open in the main window: its project record, mesh and result.

``Session`` is the one writer of what the window knows about the study: the
project record (``project``), the mesh made from it with the description
that goes to the solver (``mesh``, ``mesh_spec``), the change key of the
settings it was made from (``mesh_key``) and its quality report, and the
result with the mesh it was solved on (``result``, ``result_mesh``), the
solve key of the project state it was solved from (``result_key``) and the
display choices made for it (``view_state``). Each rule about them lives in
one method:

- ``load``: another study; the mesh, the result and the view choices of the
  last one go (a study may come with its own mesh and result);
- ``replace``: another state of the same study (undo, redo); mesh and result
  stay, their keys tell whether they still fit;
- ``change_analysis``: a new analysis of the same part; the mesh stays while
  it fits the new project, the result goes;
- ``edited``: an editor changed the project record in place;
- ``set_mesh``: a new mesh, whose quality is measured again when asked;
- ``take_result``: a run's result, paired with the mesh that run solved on,
  not with the mesh in memory now (a re-mesh may have come between);
- ``clear_result``;
- ``section`` and ``set_view``: the section-plane record of the view
  choices (made with its defaults the first time it is asked for) and a
  change of the view choices;
- ``state`` and ``restore``: the whole study as it is now, and taken back
  (a study that could not be shown gives its place back to the last one).

The session knows no widget: the window's parts ``listen`` to it and are
told, after each change, which one it was ("load", "project", "edit",
"mesh" or "result"). Change keys (``_key``) compare numbers to eight digits
and texts without surrounding blanks, so that retyping a value does not
count as a change; names, labels and file names are texts even where they
read as numbers (a project renamed "2" -> "2.0" is renamed).
"""

import copy
import json
import math
import random
import re

# Numbers written as text, compared by value in change keys.
_FLOAT_TEXT = re.compile(r"^\s*[+-]?(?:(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|inf|infinity|nan)\s*$",
                         re.IGNORECASE)

#: What a listener is told has changed.
CHANGES = ("load", "project", "edit", "mesh", "result")

# The section plane of a 3D result before it is set: off, across x at the
# middle of the model (no value yet), the result shown on the cut with arrows.
_SECTION = {"on": False, "axis": "x", "value": None, "flat": False, "arrows": True}


def _digits(x):
    """``x`` rounded to eight significant digits (not-finite values as they are)."""
    if math.isfinite(x):
        return float("%.8g" % x)
    return x


# Keys whose texts are names, labels, file names or notes, never numbers.
_TEXT_KEYS = frozenset({"name", "new_name", "body_name", "label", "title", "text", "notes",
                        "description", "file", "path"})


def _is_text_key(k):
    return isinstance(k, str) and (k in _TEXT_KEYS or k.endswith(("_name", "_file", "_path")))


def _text(x):
    """A name (or a list of names) as a change key compares it: the text without
    surrounding blanks, never its number."""
    if isinstance(x, str):
        return x.strip()
    if isinstance(x, (list, tuple)) and all(isinstance(v, str) for v in x):
        return [v.strip() for v in x]
    return _norm(x)


def _norm(x):
    """The value a change key compares: numbers (and number texts) by value to
    eight digits, texts without surrounding blanks, every "uid" left out; the
    texts of names, labels and file names (``_TEXT_KEYS``) as texts."""
    if isinstance(x, dict):
        return {k: (_text(v) if _is_text_key(k) else _norm(v)) for k, v in x.items()
                if k != "uid"}
    if isinstance(x, (list, tuple)):
        return [_norm(v) for v in x]
    if isinstance(x, bool):
        return x
    if isinstance(x, (int, float)):
        try:
            return _digits(float(x))
        except OverflowError:  # a whole number beyond any float, which copysign cannot take
            return math.inf if x > 0 else -math.inf
    if isinstance(x, str):
        if _FLOAT_TEXT.match(x):
            return _digits(float(x))
        return x.strip()
    return x


def _key(data):
    """The change key of ``data``: the sorted JSON text of its normalised form."""
    return json.dumps(_norm(data), sort_keys=True, default=str)


def mesh_key(project):
    """The change key of every setting of ``project`` the mesh depends on."""
    # Loaded here, not with the module: the session is read without NumPy or the
    # solver library, which the runs load.
    from qorvane.geostore import safe_name
    from qorvane.gui._meshbuild import mesh_face_names
    from qorvane.gui.project import element_family
    p = project
    g = copy.deepcopy(p["geometry"])
    used = mesh_face_names(p)
    g["names"] = [n for n in g.get("names", []) or []
                  if not (isinstance(n, dict) and n.get("how") == "faces")
                  or safe_name(n.get("name", "")) in used]
    return _key([p["dim"], element_family(p["analysis"]), g, p["mesh"], file_stamps(p)])


def file_stamps(project):
    """The stamp (:func:`qorvane.geostore.file_stamp`: size, times of change, device, inode) of
    each file the mesh of ``project`` is read from (its imported parts, or the Gmsh mesh
    file it names): a file saved again on disk makes the mesh and the result out of date.
    None for a file that cannot be reached."""
    # Loaded here, as in mesh_key: the session is read without NumPy.
    from qorvane.geostore import file_stamp
    g = project.get("geometry")
    if not isinstance(g, dict):
        return []
    paths = []
    if g.get("source") == "file":
        paths.append(g.get("file"))
    for f in g.get("features") or ():
        if isinstance(f, dict) and f.get("kind") in ("cad", "stl") and isinstance(
                f.get("params"), dict):
            paths.append(f["params"].get("file"))
    return [file_stamp(path) for path in paths]


def _set_bodies(bodies):
    """The dynamics bodies' settings ``bodies`` without those left at nothing or zero
    (a body with none left is left out)."""
    kept_bodies = {}
    for body, values in (bodies or {}).items():
        kept = {k: v for k, v in (values or {}).items()
                if v is not None and v != "" and not (isinstance(v, (int, float))
                                                      and v == 0)}
        if kept:
            kept_bodies[body] = kept
    return kept_bodies


def solve_key(project):
    """The change key of every setting of ``project`` a result depends on."""
    p = copy.deepcopy(project)
    p.pop("name", None)
    p["dyn_bodies"] = _set_bodies(p.get("dyn_bodies"))
    return _key([p, file_stamps(p)])


def _entity_lists(project):
    """The drafted entity lists of ``project``: (space name, list) of each space of
    its drafting document (``project["drawing"]["draft"]["spaces"]``); none where
    that path holds no records."""
    drawing = project.get("drawing") if isinstance(project, dict) else None
    draft = drawing.get("draft") if isinstance(drawing, dict) else None
    spaces = draft.get("spaces") if isinstance(draft, dict) else None
    if not isinstance(spaces, dict):
        return []
    return [(name, ents) for name, ents in spaces.items() if isinstance(ents, list)]


class _RecordTexts:
    """The change-key texts of drafted entity records, each worked out once.

    The drafting document never changes a stored record in place once an undo
    state may hold it (see ``qorvane.draft.doc.snapshot``): a change swaps the
    record for a changed copy. So the key text of a record, kept by its identity
    (the table holds the record, so that its identity is not reused), holds as
    long as the record does. The table keeps at most about twice the records of
    the last key: beyond that it keeps only the records that key used."""

    def __init__(self):
        self._texts = {}

    def list_text(self, ents):
        """The key text of the entity list ``ents`` ("[" texts joined by ", " "]")."""
        texts = self._texts
        get = texts.get
        out = []
        put = out.append
        for e in ents:
            got = get(id(e))
            if got is not None and got[0] is e:
                put(got[1])
                continue
            text = json.dumps(_norm(e), sort_keys=True, default=str)
            if isinstance(e, dict):
                texts[id(e)] = (e, text)
            put(text)
        return "[" + ", ".join(out) + "]"

    def trim(self, lists):
        """Keep the table to the records of ``lists`` once it holds twice as many."""
        n = sum(len(ents) for ents in lists)
        if len(self._texts) > 2 * n + 1024:
            keep = {id(e) for ents in lists for e in ents}
            self._texts = {k: v for k, v in self._texts.items() if k in keep}

    def warm(self, records):
        """Work out the texts of ``records`` now (a large addition, in slices)."""
        texts = self._texts
        for rec in records:
            if isinstance(rec, dict):
                got = texts.get(id(rec))
                if got is None or got[0] is not rec:
                    texts[id(rec)] = (rec, json.dumps(_norm(rec), sort_keys=True,
                                                      default=str))


_record_texts = _RecordTexts()


def warm_keys(records):
    """Work out the change-key texts of the drafted entity ``records`` ahead of the
    next change key (a large addition spreads the work over its slices)."""
    _record_texts.warm(records)


def _project_key(project):
    """``_key(project)``, with the text of each drafted entity record taken from
    ``_record_texts``: the key of the rest of the project is made with a marker in
    place of each entity list, and each marker replaced by its list's text. The
    same text as ``_key`` gives, character for character; a project whose markers
    do not come out once each (a text of its own that holds one) is keyed whole."""
    lists = _entity_lists(project)
    if not lists:
        _record_texts.trim([])
        return _key(project)
    marks = {}
    for k, (name, ents) in enumerate(lists):
        marks[name] = "\x00entities %d %s\x00" % (k, _MARK_NONCE)
    text = _key(_with_spaces(project, marks))
    found = [json.dumps(m) for m in marks.values()]
    if any(text.count(m) != 1 for m in found):
        return _key(project)
    for m, (_name, ents) in zip(found, lists):
        text = text.replace(m, _record_texts.list_text(ents), 1)
    _record_texts.trim([ents for _name, ents in lists])
    return text


def _with_spaces(project, spaces):
    """``project`` with the values ``spaces`` (name -> value) in place of its drafting
    document's spaces: the dicts on the way copied, all else shared."""
    drawing = dict(project["drawing"])
    draft = dict(drawing["draft"])
    draft["spaces"] = dict(draft["spaces"])
    draft["spaces"].update(spaces)
    drawing["draft"] = draft
    return dict(project, drawing=drawing)


# Makes the markers of `_project_key` unlike any text a project holds.
_MARK_NONCE = "%016x" % random.getrandbits(64)


def _plain_copy(x):
    """A copy of the JSON-shaped value ``x`` (dicts and lists copied, the rest shared)."""
    if isinstance(x, dict):
        return {k: _plain_copy(v) for k, v in x.items()}
    if isinstance(x, list):
        return [_plain_copy(v) for v in x]
    return x


def held_records(project):
    """(record, copy) of each drafted entity record of ``project``, taken before code that
    may change a record in place (the Python tab's): ``put_back_changed`` then tells
    which it changed."""
    return [(e, _plain_copy(e)) for _name, ents in _entity_lists(project) for e in ents
            if isinstance(e, dict)]


def put_back_changed(held, states):
    """The records of ``held`` (``held_records``) changed in place since: their change-key
    texts are forgotten, so that the key sees the change, and in each project record of
    ``states`` (undo states sharing the records) each is replaced by its copy as it was.
    The number of records changed."""
    changed = {id(e): c for e, c in held if e != c}
    if not changed:
        return 0
    texts = _record_texts._texts
    for k in changed:
        texts.pop(k, None)
    for state in states:
        for _name, ents in _entity_lists(state):
            for i, e in enumerate(ents):
                c = changed.get(id(e))
                if c is not None:
                    ents[i] = c
    return len(changed)


def project_copy(project):
    """A deep copy of ``project`` for an undo state that shares the drafted entity
    records (each space's list is new, its records the same): a change of the
    drawing swaps records and changes none in place, so an undo state costs a
    pointer per drafted entity, not a copy of each."""
    lists = _entity_lists(project)
    if not lists:
        return copy.deepcopy(project)
    out = copy.deepcopy(_with_spaces(project, {name: None for name, _e in lists}))
    out["drawing"]["draft"]["spaces"].update((name, list(ents)) for name, ents in lists)
    return out


def study_key(project):
    """The change key of ``project`` as a document (unsaved changes, undo states):
    the record's, but a dynamics body's start left at nothing or zero counts as
    absent, as the Solve step shows it and writes it back."""
    if "dyn_bodies" not in project:
        return _project_key(project)
    p = dict(project)
    p["dyn_bodies"] = _set_bodies(p["dyn_bodies"])
    return _project_key(p)


class Session:
    """The study of one window, starting with the project record ``project``
    and no mesh or result."""

    def __init__(self, project):
        self._listeners = []
        self._project = project
        self._mesh = self._mesh_spec = self._mesh_key = self._quality = None
        self._result = self._result_key = self._result_mesh = None
        self._view_state = {}

    # -- what the window reads -----------------------------------------------------

    @property
    def project(self):
        """The project record (editors change it in place and say so with ``edited``)."""
        return self._project

    @property
    def mesh(self):
        """The mesh in memory, or None."""
        return self._mesh

    @property
    def mesh_spec(self):
        """The description of ``mesh`` that goes to the solver process, or None."""
        return self._mesh_spec

    @property
    def mesh_key(self):
        """The mesh key of the project state ``mesh`` was made from, or None."""
        return self._mesh_key

    @property
    def result(self):
        """The result record in memory, or None."""
        return self._result

    @property
    def result_key(self):
        """The solve key of the project state ``result`` was solved from, or None."""
        return self._result_key

    @property
    def result_mesh(self):
        """The mesh ``result`` was solved on, or None."""
        return self._result_mesh

    @property
    def view_state(self):
        """The display choices for the result (changed through ``set_view``)."""
        return self._view_state

    def section(self):
        """A copy of the section-plane record of the view choices ("on", "axis",
        "value", "flat", "arrows"); the first time, the defaults are stored and
        given."""
        sec = self._view_state.get("section")
        if sec is None:
            sec = self._view_state["section"] = dict(_SECTION)
        return dict(sec)

    def set_view(self, **choices):
        """Set the view choices ``choices`` (name -> value: "field", "mode",
        "deform", "scale", "edges", "section", ...) of the result; the others stay."""
        self._view_state.update(choices)

    @property
    def quality_report(self):
        """The quality report of ``mesh`` once measured, else None."""
        return self._quality

    def project_mesh_key(self):
        """The mesh key of the project as it is now."""
        return mesh_key(self._project)

    def project_solve_key(self):
        """The solve key of the project as it is now."""
        return solve_key(self._project)

    def mesh_stale(self):
        """Whether a mesh exists and no longer fits the project."""
        return self._mesh is not None and self._mesh_key != self.project_mesh_key()

    def result_stale(self):
        """Whether a result exists and no longer fits the project."""
        return self._result is not None and self._result_key != self.project_solve_key()

    def quality(self):
        """The quality report of the mesh, measured once per mesh (an empty
        dictionary without a mesh)."""
        if self._quality is None and self._mesh is not None:
            # the session is read without NumPy, which the measure loads
            from qorvane import quality
            self._quality = quality.report(self._mesh)
        return self._quality if self._quality else {}

    # -- listeners -------------------------------------------------------------------

    def listen(self, fn):
        """Call ``fn(change)`` after every change, ``change`` one of ``CHANGES``;
        listeners are called in the order they came."""
        self._listeners.append(fn)

    def unlisten(self, fn):
        """Call ``fn`` no more (a window that followed the study is closed)."""
        if fn in self._listeners:
            self._listeners.remove(fn)

    def _tell(self, change):
        for fn in list(self._listeners):
            fn(change)

    # -- the changes ---------------------------------------------------------------------

    def load(self, project, mesh=None, spec=None, result=None):
        """Take ``project`` as another study: the mesh, result and view choices
        of the last one go. A study may come with a ``mesh`` made from it
        (with its ``spec``), and then with a ``result`` solved on that mesh;
        both count as made from the project as it is."""
        if result is not None and mesh is None:
            raise ValueError("A result comes with the mesh it was solved on.")
        self._project = project
        self._mesh, self._mesh_spec, self._quality = mesh, spec, None
        self._mesh_key = mesh_key(project) if mesh is not None else None
        self._result, self._result_mesh = result, (mesh if result is not None else None)
        self._result_key = solve_key(project) if result is not None else None
        self._view_state = {}
        self._tell("load")

    def replace(self, project):
        """Take ``project`` as another state of the same study (undo, redo):
        mesh and result stay, and their keys tell whether they still fit."""
        self._project = project
        self._tell("project")

    def change_analysis(self, project):
        """Take ``project``, a new analysis of the same part: the mesh stays
        while it fits it, the result goes (the view choices stay)."""
        self._project = project
        if self._mesh is not None and self._mesh_key != mesh_key(project):
            self._mesh = self._mesh_spec = self._mesh_key = self._quality = None
        self._result = self._result_key = self._result_mesh = None
        self._tell("project")

    def edited(self):
        """An editor has changed the project record in place."""
        self._tell("edit")

    def set_mesh(self, mesh, spec, key, quality=None):
        """Make ``mesh`` (described by ``spec``, made from the project state
        whose mesh key is ``key``) the mesh; its quality is ``quality`` when
        measured already (``quality.report`` of this mesh), else measured anew
        when first asked. A result keeps the mesh it was solved on."""
        self._mesh, self._mesh_spec, self._mesh_key = mesh, spec, key
        self._quality = quality
        self._tell("mesh")

    def take_result(self, result, mesh, key):
        """Make ``result`` the result: solved on ``mesh`` from the project
        state whose solve key is ``key``. The view choices start anew."""
        self._result, self._result_mesh, self._result_key = result, mesh, key
        self._view_state = {}
        self._tell("result")

    def state(self):
        """Everything the session holds now, for ``restore`` (records not copied)."""
        return {k: v for k, v in vars(self).items() if k != "_listeners"}

    def restore(self, state):
        """Take back a ``state`` taken before: listeners hear "load"."""
        vars(self).update(state)
        self._tell("load")

    def clear_result(self):
        """Forget the result and the mesh it was solved on."""
        self._result = self._result_key = self._result_mesh = None
        self._tell("result")
