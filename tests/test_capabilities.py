"""The capabilities guide, which the command search cuts into help topics,
names every public module of the package."""

import pkgutil
import re

import qorvane
from qorvane import docs


def _public_modules():
    """Dotted names below ``qorvane`` of every module and package whose
    name has no leading underscore, examples left out."""
    out = []
    for info in pkgutil.walk_packages(qorvane.__path__, "qorvane."):
        parts = info.name.split(".")[1:]
        if parts[0] == "examples" or any(p.startswith("_") for p in parts):
            continue
        out.append(".".join(parts))
    return out


def test_every_public_module_is_in_the_capabilities_guide():
    text = docs._read("CAPABILITIES.md")
    named = set(re.findall(r"`([a-z_][\w.]*)", text))
    modules = _public_modules()
    assert "fatigue" in modules and "gui.sheetdesk" in modules and "draft.dxf" in modules
    missing = [m for m in modules if not any(n == m or n.startswith(m + ".") for n in named)]
    assert missing == []


def test_guide_has_sections_for_the_whole_system():
    titles = docs._sections(docs._read("CAPABILITIES.md"))
    for word in ("Fluid flow", "Contact", "Plasticity", "fatigue", "Dynamics", "Drawings",
                 "desktop application"):
        assert any(word in t for t in titles), word
