"""The package's own imports run one way.

Every import statement of ``qorvane`` (at module level and inside functions) is
read with ``ast`` into a graph of the package's modules. No circle may be left
in it but those that the run-time loads named below close: each is an import
made inside a function, when it first runs, of a module that imports the
loader back. The run-time side of the solver (``qorvane.gui.runner``) reaches
nothing of the window."""

import ast
import os

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = os.path.join(ROOT, "qorvane")

# Run-time loads that close a circle: (loader, loaded, why).
RUN_TIME_LOADS = (
    ("qorvane.geostore", "qorvane.cad.kernel", "the geometry store loads the CAD kernel, "
                                               "which builds on the store"),
    ("qorvane.geostore", "qorvane.cad.params", "the store evaluates parameters of the CAD "
                                               "session"),
    ("qorvane.geostore", "qorvane.naca", "the aerofoil module is loaded on the first "
                                         "expand_naca"),
    ("qorvane.cad.kernel", "qorvane.drawing", "the kernel's build loads the drawing module"),
    ("qorvane.model", "qorvane.geometry", "a mesh file in another MSH form is turned into "
                                          "MSH 2.2 text by the gmsh program the geometry "
                                          "module runs"),
    ("qorvane.draft.geom", "qorvane.draft.annotate", "entity geometry loads the annotation "
                                                     "graphics for texts and dimensions"),
    ("qorvane.gui.widgets", "qorvane.gui.skin", "the widgets hand their styles to the theme "
                                                "painter"),
    ("qorvane.gui.start", "qorvane.gui.app", "the start-up loads the window at its stage"),
    ("qorvane.qordyn", "qorvane.study", "a scene binds the study facade at its first shape "
                                        "from a script; the facade solves through the runner, "
                                        "whose dynamics run builds scenes"),
)

# Circles still left outside the window's code, each by the load that closes it: none.
LEFT = ()


def _modules():
    """Module name -> (file, is a package)."""
    out = {}
    for folder, _dirs, files in os.walk(PACKAGE):
        for f in files:
            if f.endswith(".py"):
                path = os.path.join(folder, f)
                name = os.path.relpath(path, ROOT)[:-3].replace(os.sep, ".")
                package = name.endswith(".__init__")
                out[name[:-len(".__init__")] if package else name] = (path, package)
    return out


def _targets(module, package, node, known):
    """The package modules that the import statement ``node`` of ``module`` loads."""
    if isinstance(node, ast.Import):
        names = [a.name for a in node.names]
    else:
        if node.level:
            base = module.split(".")
            if not package:
                base = base[:-1]
            base = base[:len(base) - (node.level - 1)]
            base = ".".join(base + ([node.module] if node.module else []))
        else:
            base = node.module
        names = [base] + [base + "." + a.name for a in node.names]
    return {n for n in names if n in known and n != module}


def _graph():
    """Module -> {imported module: True when any of those imports is inside a function}."""
    known = _modules()
    graph = {}
    for module, (path, package) in known.items():
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read(), path)
        edges = graph.setdefault(module, {})

        def walk(node, inside):
            for child in ast.iter_child_nodes(node):
                deeper = inside or isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef,
                                                      ast.Lambda))
                if isinstance(child, (ast.Import, ast.ImportFrom)):
                    for t in _targets(module, package, child, known):
                        edges[t] = edges.get(t, False) or deeper
                walk(child, deeper)
        walk(tree, False)
    return graph


def _circles(graph):
    """The strongly connected groups of more than one module (Tarjan)."""
    index, low, stack, on, out = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in graph.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = set()
            while True:
                w = stack.pop()
                on.discard(w)
                group.add(w)
                if w == v:
                    break
            if len(group) > 1:
                out.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


@pytest.fixture(scope="module")
def graph():
    return _graph()


def test_no_circle_is_left_but_the_named_run_time_loads(graph):
    cut = {m: dict(e) for m, e in graph.items()}
    for loader, loaded, _why in RUN_TIME_LOADS + LEFT:
        cut[loader].pop(loaded)
    assert _circles(cut) == []


@pytest.mark.parametrize("loader, loaded, why", RUN_TIME_LOADS + LEFT)
def test_each_named_load_is_made_inside_a_function_and_closes_a_circle(graph, loader, loaded,
                                                                       why):
    assert graph[loader].get(loaded) is True, why
    assert any(loader in c and loaded in c for c in _circles(graph)), why


def _reach(graph, start):
    seen, todo = set(), [start]
    while todo:
        m = todo.pop()
        for t in graph.get(m, ()):
            if t not in seen:
                seen.add(t)
                todo.append(t)
    return seen


def _window(graph):
    """The window's modules: those of ``qorvane.gui`` that load Tk when they load (a
    function that measures fonts of a root it is given may import Tk's font module)."""
    out = set()
    for module in graph:
        if module.startswith("qorvane.gui."):
            with open(_modules()[module][0], encoding="utf-8") as f:
                tree = ast.parse(f.read())
            for node in tree.body:
                names = ([a.name for a in node.names] if isinstance(node, ast.Import) else
                         [node.module or ""] if isinstance(node, ast.ImportFrom) else [])
                if any(n.split(".")[0] == "tkinter" for n in names):
                    out.add(module)
    return out


def test_the_runs_import_nothing_of_the_window(graph):
    window = _window(graph)
    assert {"qorvane.gui.app", "qorvane.gui._commands", "qorvane.gui.panels"} <= window
    assert sorted(_reach(graph, "qorvane.gui.runner") & window) == []


def test_mesh_building_sits_below_the_runner_the_study_and_the_scenes(graph):
    builder = "qorvane.gui._meshbuild"
    assert builder in graph["qorvane.study"] and builder in graph["qorvane.gui.runner"]
    above = {"qorvane.gui.runner", "qorvane.study", "qorvane.qordyn"} | _window(graph)
    assert sorted(_reach(graph, builder) & above) == []


GUI = os.path.join(PACKAGE, "gui")


def _unexplained_imports(path, module, package, known):
    """(line, text) of each import of a package module made inside a function of the file
    at ``path`` with no comment on its line, on the line above, or above the run of
    import lines it belongs to."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    lines = text.splitlines()

    def explained(n):
        if "#" in lines[n - 1]:
            return True
        k = n - 2
        while k >= 0:
            above = lines[k].strip()
            if above.startswith("#"):
                return True
            if not above.startswith(("from ", "import ")):
                return False
            k -= 1
        return False

    out = []

    def walk(node, inside):
        for child in ast.iter_child_nodes(node):
            if (inside and isinstance(child, (ast.Import, ast.ImportFrom))
                    and _targets(module, package, child, known)
                    and not explained(child.lineno)):
                out.append((child.lineno, lines[child.lineno - 1].strip()))
            walk(child, inside or isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef,
                                                     ast.Lambda)))
    walk(ast.parse(text, path), False)
    return out


@pytest.mark.parametrize("name", sorted(f for f in os.listdir(GUI) if f.endswith(".py")))
def test_each_import_the_window_defers_says_why(name):
    """An import inside a function of ``qorvane.gui`` that loads a module of the package
    carries the reason it waits (start-up time, an optional dependency, a load at run
    time), in a comment on its line or above its run of imports."""
    known = _modules()
    module = "qorvane.gui." + name[:-3] if name != "__init__.py" else "qorvane.gui"
    assert _unexplained_imports(os.path.join(GUI, name), module, name == "__init__.py",
                                known) == []


def _library_loads_of_the_window_folder(graph):
    """(loader, loaded, deferred) of each import that a module outside ``qorvane.gui``
    makes of a module inside it."""
    return sorted((m, t, inside) for m, edges in graph.items()
                  if m != "qorvane.gui" and not m.startswith("qorvane.gui.")
                  for t, inside in edges.items()
                  if t == "qorvane.gui" or t.startswith("qorvane.gui."))


def test_the_library_loads_the_window_folder_only_when_a_function_runs(graph):
    """The project model, mesh building, translations and settings live in the window's
    folder; a scripting module reaches them inside the function that needs them, so that
    loading it loads nothing of that folder."""
    loads = _library_loads_of_the_window_folder(graph)
    assert loads, "the folder rule checks nothing"
    assert [(m, t) for m, t, inside in loads if not inside] == []


def test_what_the_library_takes_from_the_window_folder_loads_no_tk(graph):
    window = _window(graph)
    reached = {}
    for loader, loaded, _inside in _library_loads_of_the_window_folder(graph):
        hit = sorted(({loaded} | _reach(graph, loaded)) & window)
        if hit:
            reached[loader + " -> " + loaded] = hit
    assert reached == {}


def test_the_folder_rule_sees_a_planted_load():
    planted = {"qorvane.model": {"qorvane.gui.project": False},
               "qorvane.study": {"qorvane.gui.panels": True},
               "qorvane.gui.project": {}, "qorvane.gui.panels": {}}
    loads = _library_loads_of_the_window_folder(planted)
    assert ("qorvane.model", "qorvane.gui.project", False) in loads
    assert ("qorvane.study", "qorvane.gui.panels", True) in loads


def test_loading_the_scripting_modules_loads_nothing_of_the_window_folder():
    import subprocess
    import sys
    code = ("import sys, qorvane, qorvane.model, qorvane.study, qorvane.drawing, "
            "qorvane.geometry, qorvane.structure, qorvane.flows\n"
            "print(sorted(m for m in sys.modules if m.startswith('qorvane.gui')))")
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True,
                         text=True, check=True).stdout
    assert out.strip() == "[]"
