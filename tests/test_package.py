import qorvane
import qorvane._core as core


def test_core_version_matches_package():
    assert core.__version__ == "0.9.1"
    assert qorvane.__version__ == core.__version__
