"""Thread sizes and groove sections of the ISO metric thread."""

import pytest

from qorvane import geostore as G


@pytest.mark.parametrize("size, minor", [("M6", 4.917), ("M8", 6.647), ("M10", 8.376), ("M12", 10.106),
                                         ("M16", 13.835), ("M20", 17.294)])
def test_basic_minor_diameters(size, minor):
    D, P, d1 = G.thread_size({"size": size}, 0.05, True)
    assert D == pytest.approx(float(size[1:]) * 1e-3) and d1 * 1e3 == pytest.approx(minor, abs=5e-4)
    assert P == G.HOLE_SIZES[size][7] * 1e-3


@pytest.mark.parametrize("d_face, internal, want", [
    (0.0061, False, (0.006, 0.001, 0.004917468245269452)),
    (0.0068, True, (0.008, 0.00125, 0.006646835306586815)),
    (0.007, False, (0.006, 0.001, 0.004917468245269452)),  # a tie goes to the smaller size
    (0.1, False, (0.02, 0.0025, None)),
    (1e-5, True, (0.003, 0.0005, None))])
def test_auto_size_is_the_nearest(d_face, internal, want):
    got = G.thread_size({"size": "auto"}, d_face, internal)
    assert got[:2] == pytest.approx(want[:2])
    if want[2] is not None:
        assert got[2] == pytest.approx(want[2], rel=1e-12)
    assert G.thread_size({}, d_face, internal) == got


def test_custom_size():
    D, P, d1 = G.thread_size({"size": "custom", "diameter": 0.007, "pitch": 0.0008}, 0, False)
    assert (D, P) == (0.007, 0.0008) and d1 == pytest.approx(0.007 - 1.25 * 3 ** 0.5 / 2 * 0.0008)


@pytest.mark.parametrize("q, message", [
    ({"size": "M7"}, "unknown thread size 'M7'"),
    ({"size": None}, "unknown thread size 'None'"),
    ({"size": "custom", "diameter": 0.006}, "give the thread's diameter and pitch"),
    ({"size": "custom", "diameter": 0.006, "pitch": ""}, "give the thread's diameter and pitch"),
    ({"size": "custom", "diameter": float("nan"), "pitch": 0.001}, "give the thread's diameter and pitch")])
def test_size_errors(q, message):
    with pytest.raises(ValueError) as e:
        G.thread_size(q, 0.006, False)
    assert str(e.value) == message


@pytest.mark.parametrize("internal, r_in, want", [
    (True, 0.0025, [(0.00245, -0.0004038675134594814), (0.003, -0.0000625), (0.003, 0.0000625),
                    (0.00245, 0.0004038675134594814)]),
    (False, 0.002458734122634726, [(0.002458734122634726, -0.000125), (0.00305, -0.0004663675134594814),
                                   (0.00305, 0.0004663675134594814), (0.002458734122634726, 0.000125)])])
def test_groove_section(internal, r_in, want):
    got = G._thread_section(0.001, r_in, 0.003, internal, 0.00005)
    assert len(got) == 4
    for g, w in zip(got, want):
        assert g == pytest.approx(w, rel=1e-12, abs=1e-18)
