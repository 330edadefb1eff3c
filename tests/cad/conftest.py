"""Shared fixtures of the CAD tests."""

import pytest

from qorvane.cad import session as sess


@pytest.fixture(scope="module")
def s():
    """One CAD session for the tests of a module."""
    ses = sess.Session(timeout=120)
    yield ses
    ses.close()
