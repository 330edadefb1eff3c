#!/usr/bin/env python3
"""Collect the user texts of the package for the translation catalogues.

A user text is a string literal passed to ``tr``, ``N_`` (the text is the key)
or ``trc``, ``NC_`` (the key is "context|text").  The script reads the
package's sources with ``ast`` and never imports them.

    extract_texts.py                 every key, one JSON list, sorted
    extract_texts.py --missing de    the keys that locale/de.json lacks
    extract_texts.py --check         check every shipped catalogue; exit 1 on problems
    extract_texts.py --check --stale  also list keys that are no literal text
"""

import argparse
import ast
import json
import os
import string
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "qorvane")
LOCALE = os.path.join(ROOT, "gui", "locale")
PLAIN = {"tr", "N_"}
CONTEXT = {"trc", "NC_"}


def _name(func):
    if isinstance(func, ast.Name):
        return func.id
    if isinstance(func, ast.Attribute):
        return func.attr
    return ""


def _text(node):
    return node.value if isinstance(node, ast.Constant) and isinstance(node.value, str) else None


def texts_of(source):
    """The catalogue keys of one module's source text."""
    keys = set()
    for node in ast.walk(ast.parse(source)):
        if not isinstance(node, ast.Call):
            continue
        name = _name(node.func)
        if name in PLAIN and len(node.args) == 1:
            t = _text(node.args[0])
            if t:
                keys.add(t)
        elif name in CONTEXT and len(node.args) == 2:
            c, t = _text(node.args[0]), _text(node.args[1])
            if c and t:
                keys.add(f"{c}|{t}")
    return keys


def all_texts(root=ROOT):
    """Every catalogue key of the package under ``root``."""
    keys = set()
    for folder, _dirs, files in os.walk(root):
        for f in files:
            if f.endswith(".py"):
                with open(os.path.join(folder, f), encoding="utf-8") as fh:
                    keys |= texts_of(fh.read())
    return keys


def placeholders(text):
    """The named fields of a format text, or None when it is not a valid one."""
    try:
        return sorted({f for _lit, f, _spec, _conv in string.Formatter().parse(text)
                       if f is not None})
    except ValueError:
        return None


def problems(catalogue, keys=None):
    """The problems of one catalogue (a dict), as sentences.

    With ``keys`` a key that is no literal text of the package is a problem too
    (texts that reach ``tr`` from unmarked tables are such keys, so this is
    only a hint)."""
    out = []
    for k, v in catalogue.items():
        if keys is not None and k not in keys:
            out.append(f"{k!r} is not a text of the package.")
        if not isinstance(v, str) or not v.strip():
            out.append(f"{k!r} has no translation.")
        elif placeholders(k) is not None and placeholders(v) != placeholders(k):
            out.append(f"{k!r}: the translation has the fields {placeholders(v)}, "
                       f"the text {placeholders(k)}.")
    return out


def _catalogues():
    for f in sorted(os.listdir(LOCALE)):
        if f.endswith(".json"):
            with open(os.path.join(LOCALE, f), encoding="utf-8") as fh:
                yield f[:-5], json.load(fh)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--missing", metavar="CODE")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--stale", action="store_true")
    a = ap.parse_args(argv)
    keys = all_texts()
    if a.check:
        bad = 0
        for code, cat in _catalogues():
            for p in problems(cat, keys if a.stale else None):
                print(f"{code}: {p}")
                bad += 1
        return 1 if bad else 0
    if a.missing:
        with open(os.path.join(LOCALE, a.missing + ".json"), encoding="utf-8") as fh:
            have = json.load(fh)
        keys = {k for k in keys if k not in have}
    json.dump(sorted(keys), sys.stdout, ensure_ascii=False, indent=0)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
