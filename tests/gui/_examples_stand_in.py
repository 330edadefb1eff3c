"""Example and tutorial tables for the new-project dialog's tests, in the
form of the examples and tutorials modules: ten examples whose first 3D
fluid one sits at index 9, and tutorials for some (dimension, category)
pairs but none for 2D dynamics."""

import types

_ROWS = [
    ("Cantilever beam (2D)", "static"), ("Plate with a hole (2D)", "static"),
    ("Bracket with a bolt hole (3D)", "static"), ("Cantilever natural frequencies (3D)", "modal"),
    ("Column buckling (2D)", "buckling"), ("Cooling fin (2D)", "thermal"),
    ("Lid-driven cavity (2D CFD)", "cfd"), ("Flow past a cylinder (2D CFD)", "cfd"),
    ("Heated cavity (2D CFD)", "cfd"), ("Developing duct flow (3D CFD)", "cfd"),
]
_CATEGORY = {"static": "mechanical", "modal": "mechanical", "buckling": "mechanical",
             "thermal": "thermal", "cfd": "fluid", "dynamics": "dynamics"}

TEMPLATES = [(title, key, None, "About " + title + ".") for title, key in _ROWS]


def templates_for(dim, category):
    return [i for i, (title, key, _b, _d) in enumerate(TEMPLATES)
            if (2 if "2D" in title else 3) == dim and _CATEGORY[key] == category]


examples = types.SimpleNamespace(TEMPLATES=TEMPLATES, templates_for=templates_for)

TUTORIALS = [
    {"title": "Your first beam", "summary": "Sketch, mesh and solve a beam.", "dim": 2,
     "category": "mechanical"},
    {"title": "A bracket in 3D", "summary": "Load a bracket and read its stress.", "dim": 3,
     "category": "mechanical"},
    {"title": "Flow in a duct", "summary": "Set up an inlet and an outlet.", "dim": 3,
     "category": "fluid"},
    {"title": "Modes of a plate", "summary": "Find the first natural frequencies.", "dim": 3,
     "category": "mechanical"},
]


def tutorials_for(dim, category):
    return [i for i, t in enumerate(TUTORIALS) if t["dim"] == dim and t["category"] == category]


def install(monkeypatch, module):
    """Give the dialog module ``module`` these tables."""
    monkeypatch.setattr(module, "T", examples)
    monkeypatch.setattr(module, "TUTORIALS", TUTORIALS)
    monkeypatch.setattr(module, "tutorials_for", tutorials_for)
