"""The package's compiled bytecode, for the benches that time fresh interpreters.

An installed package carries its compiled bytecode beside its sources. A bench run from a
fresh source tree on a machine that sets PYTHONDONTWRITEBYTECODE (as the bench machines
do) has none, and every child process would compile each module of the package it
imports again, inside the time measured: a start-up no user has. ``compile_package``
compiles the whole package where an installed one keeps it (its ``__pycache__`` folders,
which the children read whatever PYTHONDONTWRITEBYTECODE says), once a run."""

import compileall
import os

PACKAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "qorvane")
_DONE = []


def compile_package(package=PACKAGE):
    """Compile every module of ``package`` to its bytecode (once a run)."""
    if package in _DONE:
        return
    if not compileall.compile_dir(package, quiet=1):
        raise RuntimeError(f"the package under {package} could not be compiled to its bytecode (see the "
                           "lines above: a module that does not compile, or a folder that cannot be written)")
    _DONE.append(package)
