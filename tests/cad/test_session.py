"""The CAD session against a stand-in server (protocol, failures, restarts)
and against the real Gmsh server."""

import json
import math
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from qorvane.cad import session as sess
from qorvane.cad.session import KernelError, Session

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_cadworker.py")


@pytest.fixture
def fake(monkeypatch):
    monkeypatch.setattr(sess, "SERVER", FAKE)
    s = Session(timeout=20)
    yield s
    s.close()


def test_new_session_starts_nothing_and_first_request_starts_the_server(fake):
    assert not fake.alive and fake._proc is None
    assert fake.geo("x = 1;") == ["Info: x = 1;", 'Info: {"op": "geo", "text": "x = 1;"}']
    assert fake.alive and fake.requests == 1
    readers = [t for t in threading.enumerate() if t.name == "gmsh-session"]
    assert readers and all(t.daemon for t in readers)


def test_request_line_is_one_ascii_line(fake):
    log = fake.geo("a = 1;\nb = \"\u00e9\";")
    sent = log[1][len("Info: "):]
    assert sent == '{"op": "geo", "text": "a = 1;\\nb = \\"\\u00e9\\";"}'
    assert json.loads(sent)["text"] == "a = 1;\nb = \"\u00e9\";"


@pytest.mark.parametrize("text, message", [
    ("error log", "the second"),
    ("refuse", "Error: refused"),
    ("refuse silently", "Gmsh failed"),
])
def test_geo_failures(fake, text, message):
    with pytest.raises(KernelError) as err:
        fake.geo(text)
    assert str(err.value) == message
    assert fake.alive


def test_call_batches(fake):
    assert fake.call([("model.getEntities", (2,)), ["write", ["a.step"]]]) == [
        ["model.getEntities", [2]], ["write", ["a.step"]]]
    assert fake.one("model.occ.synchronize") == ["model.occ.synchronize", []]
    assert fake.call([("a", ()), ("fail", ()), ("b", [1])], stop=False) == [
        ["a", []], {"error": "it failed"}, ["b", [1]]]
    with pytest.raises(KernelError, match="^it failed$"):
        fake.call([("a", ()), ("fail", ()), ("b", [1])])
    assert math.isnan(fake.one("nan"))
    with pytest.raises(ValueError):
        fake.call([("lonely",)])
    with pytest.raises(TypeError):
        fake.one("x", object())
    assert fake.requests == 5


def test_clear(fake):
    fake.model_key = "k"
    fake.clear()
    assert fake.model_key is None
    fake.geo("fail clear")
    fake.model_key = "k"
    with pytest.raises(KernelError, match="^Error: no new model$"):
        fake.clear()
    assert fake.model_key is None


def test_timeout_kills_and_the_next_request_starts_afresh(fake):
    fake.geo("x")
    old = fake._proc
    fake.model_key = "k"
    with pytest.raises(KernelError) as err:
        fake._request({"op": "geo", "text": "hang"}, timeout=0.5)
    assert str(err.value) == ("Gmsh took too long (over 0.5 s) and was stopped: simplify the part "
                              "(fewer or simpler features), then build again.")
    assert err.value.__cause__ is None
    assert fake._proc is None and old.poll() is not None
    assert fake.geo("y")[0] == "Info: y" and fake._proc is not old
    assert fake.model_key is None


def test_server_that_dies_mid_request_and_between_requests(fake):
    fake.model_key = "k"
    # the fragment "the Gmsh session stopped unexpectedly" told the user nothing to do
    with pytest.raises(KernelError, match=r"^The Gmsh session stopped unexpectedly: Gmsh failed "
                                          r"on this part\. Undo or change the last edit, then "
                                          r"build again\.$"):
        fake.geo("die")
    assert fake._proc is None
    assert fake.geo("again")[0] == "Info: again"
    assert fake.model_key is None
    fake.model_key = "k"
    fake._proc.kill()
    fake._proc.wait()
    assert not fake.alive
    assert fake.geo("once more")[0] == "Info: once more"
    assert fake.model_key is None


class _BrokenPipe:
    """A server's input whose writes fail while the server still runs (a closed
    pipe would let the server see its input end and quit first, and the session
    would start a new one)."""

    def write(self, text):
        raise BrokenPipeError(32, "Broken pipe")

    def flush(self):
        pass

    def close(self):
        pass


def test_failed_write_closes_the_session(fake):
    fake.geo("x")
    proc = fake._proc
    pipe, proc.stdin = proc.stdin, _BrokenPipe()
    try:
        with pytest.raises(KernelError, match=r"^The Gmsh session could not be reached \(.*\); "
                                              r"build again, which starts a new session\.$") as err:
            fake.geo("y")
    finally:
        pipe.close()
    assert isinstance(err.value.__cause__, OSError)
    assert fake._proc is None and proc.wait(5) is not None
    assert fake.geo("z")[0] == "Info: z"


def test_reply_that_is_not_json(fake):
    with pytest.raises(json.JSONDecodeError):
        fake.geo("garbage")
    assert fake.requests == 1 and fake.alive


def test_zero_or_none_timeout_means_the_session_timeout(fake):
    fake.timeout = 0.5
    for timeout in (0, None):
        with pytest.raises(KernelError, match="too long"):
            fake._request({"op": "geo", "text": "hang"}, timeout=timeout)


def test_close(fake, monkeypatch):
    fake.close()
    fake.close()
    fake.geo("x")
    proc = fake._proc
    fake.close()
    assert proc.wait(5) == 0 and fake._proc is None
    monkeypatch.setattr(sess, "_QUIT_WAIT", 0.3)
    fake.geo("ignore quit")
    proc = fake._proc
    fake.close()
    assert proc.poll() == -signal.SIGKILL


@pytest.mark.parametrize("prefix, expected", [
    ("Error: Error : x", "x"),
    ("Error : Error: x", "Error: x"),
    ("Error   : Error: x ", "x"),
    ("  plain  ", "plain"),
    (12, "12"),
])
def test_clean(prefix, expected):
    assert sess._clean(prefix) == expected


def test_shared_session(monkeypatch):
    monkeypatch.setattr(sess, "_shared", None)
    got = []
    threads = [threading.Thread(target=lambda: got.append(sess.session())) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({id(s) for s in got}) == 1 and not got[0].alive
    sess.close()
    assert sess._shared is None and sess.session() is not got[0]


def test_available(monkeypatch):
    import qorvane.geometry as geometry
    checked = []
    monkeypatch.setattr(geometry, "gmsh_api_available", lambda: False)
    monkeypatch.setattr(sess.os.path, "isfile", lambda p: checked.append(p) or True)
    assert not sess.available() and checked == []
    monkeypatch.setattr(geometry, "gmsh_api_available", lambda: True)
    assert sess.available() and checked == [sess.SERVER]


def test_not_available_without_the_server_script(monkeypatch, tmp_path):
    import qorvane.geometry as geometry
    monkeypatch.setattr(geometry, "gmsh_api_available", lambda: True)
    monkeypatch.setattr(sess, "SERVER", str(tmp_path / "_cadworker.py"))
    assert not sess.available()
    monkeypatch.setattr(sess, "SERVER", str(tmp_path))
    assert not sess.available()


def test_server_path():
    assert sess.SERVER == os.path.join(os.path.dirname(os.path.dirname(sess.__file__)), "_cadworker.py")
    assert os.path.isabs(sess.SERVER) and os.path.isfile(sess.SERVER)


# ---------------------------------------------------------------------------
# The real Gmsh server

real = pytest.mark.skipif(not sess.available(), reason="the gmsh Python package is not installed")

BOX = 'SetFactory("OpenCASCADE");\nBox(1) = {0, 0, 0, 1, 1, 1};'


@pytest.fixture
def gmsh_session():
    s = Session(timeout=60)
    yield s
    s.close()


@real
def test_real_box_has_six_surfaces(gmsh_session):
    gmsh_session.geo(BOX)
    assert gmsh_session.one("model.getEntities", 2) == [[2, t] for t in range(1, 7)]


@real
def test_real_endless_loop_is_stopped_and_the_next_request_works(gmsh_session):
    gmsh_session.timeout = 1.0
    with pytest.raises(KernelError, match=r"^Gmsh took too long \(over 1 s\) and was stopped: "):
        gmsh_session.geo("For i In {1:1e15}\nj = i;\nEndFor")
    gmsh_session.timeout = 60
    gmsh_session.geo(BOX)
    assert len(gmsh_session.one("model.getEntities", 2)) == 6


@real
@pytest.mark.skipif(not hasattr(os, "fork"), reason="the server keeps states only where it forks")
def test_real_script_past_its_computing_time_fails_alone_and_the_kept_states_stay(gmsh_session):
    # a piece of script that never ends (OpenCASCADE merging a union's faces
    # can spin so) fails by its computing time, long before the session's time
    # limit; the server process and its kept states stay
    s = gmsh_session
    s.geo(BOX)
    key = s.snapshot()
    pid, s.cpu = s.pid, 1
    t = time.monotonic()
    with pytest.raises(KernelError, match=r"^Gmsh stopped on this feature \(it computed for over "
                                          r"1 s, or failed on the shape\): change the feature"):
        s.geo("For i In {1:1e15}\nj = i;\nEndFor")
    assert time.monotonic() - t < 30 and s.pid == pid and s.alive
    assert s.one("model.getEntities", 3) == []  # a new model
    s.restore(key)
    assert s.one("model.getEntities", 3) == [[3, 1]]
    s.geo("Box(2) = {2, 0, 0, 1, 1, 1};")
    assert s.one("model.getEntities", 3) == [[3, 1], [3, 2]]


def _busiest_engine(front):
    """The process of the front's group that computes most over a short while."""
    def times():
        out = {}
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) == front:
                continue
            try:
                with open(f"/proc/{name}/stat", "rb") as f:
                    stat = f.read()
            except OSError:
                continue
            rest = stat[stat.rindex(b")") + 2:].split()
            if int(rest[2]) == front:
                out[int(name)] = int(rest[11]) + int(rest[12])
        return out

    first = times()
    time.sleep(0.5)
    later = times()
    return max(later, key=lambda pid: later[pid] - first.get(pid, 0))


@real
@pytest.mark.skipif(not hasattr(os, "fork"), reason="the server keeps states only where it forks")
def test_real_script_whose_engine_is_ended_from_outside_is_not_said_to_stop_gmsh(gmsh_session):
    # The system's kill when memory runs out was answered as the feature's own stop
    # ("Gmsh stopped on this feature ..."), which the kernel remembers: the design was
    # refused until the program restarted, though it may build once memory is free.
    s = gmsh_session
    s.geo(BOX)
    key = s.snapshot()
    pid, s.cpu = s.pid, 60
    failed = []

    def run():
        try:
            s.geo("For i In {1:1e15}\nj = i;\nEndFor")
        except KernelError as e:
            failed.append(str(e))

    worker = threading.Thread(target=run)
    worker.start()
    time.sleep(1.0)
    os.kill(_busiest_engine(pid), signal.SIGKILL)
    worker.join(30)
    assert failed == ["Gmsh was ended from outside while it built this feature (the computer "
                      "may have run out of memory): close other programs, then build again"]
    assert not sess.stopped(failed[0]) and s.pid == pid
    s.restore(key)
    assert s.one("model.getEntities", 3) == [[3, 1]]
    # its own limit is still told as the stop it is
    s.cpu = 1
    with pytest.raises(KernelError, match=r"^Gmsh stopped on this feature \(it computed for over "
                                          r"1 s, or failed on the shape\)"):
        s.geo("For i In {1:1e15}\nj = i;\nEndFor")


RECTANGLE = 'SetFactory("OpenCASCADE");\nRectangle(1) = {0, 0, 0, 1, 1};'


@real
@pytest.mark.skipif(not hasattr(os, "fork"), reason="the server keeps states only where it forks")
# frontal-Delaunay for quads without Mesh.CrossFieldClosestPoint crashes this Gmsh
@pytest.mark.parametrize("crash, stays, message", [
    # a piece of script: the server answers it, as a feature that failed
    (lambda s: s.geo("Mesh.Algorithm = 8;\nMesh 2;"), True,
     r"^Gmsh stopped on this feature \(it computed for over 40 s, or failed on the shape\)"),
    # a call (the mesher of the display mesh, of an export): the session stops, as its
    # callers expect
    (lambda s: s.call([("option.setNumber", ["Mesh.Algorithm", 8]),
                       ("model.mesh.generate", [2])]), False,
     r"^The Gmsh session stopped unexpectedly"),
], ids=["geo", "call"])
def test_real_gmsh_that_crashes_on_a_request(gmsh_session, crash, stays, message):
    s = gmsh_session
    s.geo(RECTANGLE)
    key = s.snapshot()
    pid = s.pid
    with pytest.raises(KernelError, match=message):
        crash(s)
    assert s.alive == stays and (s.pid == pid) == stays
    if stays:
        s.restore(key)
        assert s.one("model.getEntities", 2) == [[2, 1]]


@real
def test_real_step_export_keeps_the_reply_channel_clean(gmsh_session, tmp_path):
    gmsh_session.geo(BOX)
    path = str(tmp_path / "box.step")
    assert gmsh_session.one("write", path) is None
    assert os.path.getsize(path) > 1000
    for _ in range(10):
        assert gmsh_session.one("model.getEntities", 3) == [[3, 1]]
    assert gmsh_session.requests == 12


@real
def test_real_crashed_server_restarts_and_the_model_is_rebuilt(gmsh_session):
    def ensure(key):
        if gmsh_session.model_key != key:
            gmsh_session.clear()
            gmsh_session.geo(BOX)
            gmsh_session.model_key = key
            return True
        return False

    assert ensure("box")
    assert not ensure("box")
    os.kill(gmsh_session._proc.pid, signal.SIGKILL)
    gmsh_session._proc.wait()
    assert gmsh_session.one("model.getEntities", 2) == []
    assert ensure("box")
    assert len(gmsh_session.one("model.getEntities", 2)) == 6


@real
def test_real_geo_texts_continue_each_other_and_clear_forgets(gmsh_session):
    gmsh_session.geo(BOX + "\nv[] = {1, 2.5};\nw = 3;")
    gmsh_session.geo("u[] = {v[], w};")
    assert gmsh_session.one("parser.getNumber", "u") == [1.0, 2.5, 3.0]
    gmsh_session.clear()
    assert gmsh_session.one("parser.getNumber", "u") == []
    assert gmsh_session.one("model.getEntities") == []
    with pytest.raises(KernelError, match="syntax error"):
        gmsh_session.geo("Box(2) = {0, 0, 0;")
    assert "'" not in str(pytest.raises(KernelError, gmsh_session.geo, "Box(2) = {0;").value)


@real
def test_real_unterminated_last_line_is_run(gmsh_session):
    gmsh_session.geo("a = 1;\nb = 2;")
    assert gmsh_session.call([("parser.getNumber", ["a"]), ("parser.getNumber", ["b"])]) == [[1.0], [2.0]]


@real
def test_real_calls_reach_only_gmsh_functions(gmsh_session):
    got = gmsh_session.call([("os.system", ["true"]), ("_gmsh", []), ("model", []),
                             ("model.getEntities", [3])], stop=False)
    assert got == [{"error": "Gmsh has no function 'os.system'"},
                   {"error": "Gmsh has no function '_gmsh'"},
                   {"error": "Gmsh has no function 'model'"}, []]
    with pytest.raises(KernelError, match="^'x\\[\\]; Exit' is not the name of a script variable$"):
        gmsh_session.one("parser.getNumber", "x[]; Exit")


@real
def test_real_parser_stuck_after_an_error_recovers_with_clear(gmsh_session):
    gmsh_session.geo("a = 1;")
    with pytest.raises(KernelError, match="^line 1: Unknown variable 'nope'$"):
        gmsh_session.geo("For i In {0:#nope[]-1}\nEndFor")
    try:
        gmsh_session.geo("b = 1;")
    except KernelError as e:
        assert str(e).startswith("Gmsh's script reader stopped working after an earlier error")
    pid = gmsh_session._proc.pid
    gmsh_session.clear()
    gmsh_session.geo(BOX + "\nc = 2;")
    assert gmsh_session.one("parser.getNumber", "c") == [2.0]
    assert gmsh_session.one("parser.getNumber", "a") == []
    assert len(gmsh_session.one("model.getEntities", 2)) == 6
    assert gmsh_session._proc.pid == pid


def _group(pgid):
    """The processes of process group ``pgid`` (zombies left out)."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            out.append(int(name))
    return out


def _gone(pgid, seconds=10.0):
    end = time.monotonic() + seconds
    while _group(pgid) and time.monotonic() < end:
        time.sleep(0.05)
    return not _group(pgid)


@real
def test_real_server_ends_with_its_input_while_gmsh_is_busy():
    # a window killed mid-request never sends "quit": its end of the input
    # closes while the engine runs a script loop that does not end
    proc = subprocess.Popen([sys.executable, "-I", sess.SERVER], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        proc.stdin.write(b'{"op": "geo", "text": "a = 1;"}\n')
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline())["ok"] is True
        pgid = os.getpgid(proc.pid)
        assert pgid == proc.pid and len(_group(pgid)) > 1
        proc.stdin.write(b'{"op": "geo", "text": "For i In {1:1e15}\\nj = i;\\nEndFor"}\n')
        proc.stdin.flush()
        proc.stdin.close()
        assert _gone(pgid, 20.0), "the server's engines outlived its input"
    finally:
        if _group(proc.pid):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(5)


@real
def test_real_kept_states_come_back_and_go(gmsh_session):
    s = gmsh_session
    s.geo(BOX + "\na = 1;")
    key = s.snapshot()
    s.geo("Box(2) = {2, 0, 0, 1, 1, 1};\na = 2;")
    s.restore(key)
    assert s.one("model.getEntities", 3) == [[3, 1]]
    assert s.one("parser.getNumber", "a") == [1.0]
    s.geo("Box(3) = {4, 0, 0, 1, 1, 1};")
    s.restore(key)  # a state stays kept when it is gone back to
    assert s.one("model.getEntities", 3) == [[3, 1]]
    s.geo("Box(4) = {6, 0, 0, 1, 1, 1};")
    other = s.snapshot()
    s.geo("Box(5) = {8, 0, 0, 1, 1, 1};")
    s.restore(key)
    assert s.one("model.getEntities", 3) == [[3, 1]]
    s.restore(other)
    assert s.one("model.getEntities", 3) == [[3, 1], [3, 4]]
    s.restore(key)
    s.forget([other])
    s.forget([key, "no such key"])
    with pytest.raises(KernelError, match="^that state of the model is not kept$"):
        s.restore(key)
    assert s.one("model.getEntities", 3) == [[3, 1]]


# The server's front driven step by step in a process of its own: "idle" runs
# the chores that wait for idle time; every restore notes whether it was
# served from a spare copy.
FRONT = r"""
import importlib.util, json, os, signal, sys, tempfile
spec = importlib.util.spec_from_file_location("cadworker", sys.argv[1])
cw = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cw)
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
taken, take = [], cw.Front._take_spare
def counted(self, key):
    fresh = take(self, key)
    taken.append(fresh is not None)
    return fresh
cw.Front._take_spare = counted
front = cw.Front(open(os.devnull, "w"), tempfile.mkdtemp())
keys, answers = {}, []
for step in json.loads(sys.argv[2]):
    if step == "idle":
        while front.idle():
            pass
        continue
    req = {k: keys.get(v, v) if k == "id" else v for k, v in step.items() if k != "as"}
    if "ids" in req:
        req["ids"] = [keys.get(v, v) for v in req["ids"]]
    out = json.loads(front.handle(json.dumps(req).encode() + b"\n"))
    if "as" in step:
        keys[step["as"]] = out["id"]
    answers.append(out["results"][0] if "results" in out else out.get("error", out["ok"]))
front.close()
with open(sys.argv[3], "w") as f:
    json.dump([answers, taken], f)
"""


def _solids():
    return {"op": "call", "calls": [["model.getEntities", [3]]], "stop": True}


def _front_run(tmp_path, idle):
    gap = ["idle"] if idle else []
    steps = [{"op": "geo", "text": BOX + "\na = 1;"}, {"op": "snap", "as": "key"},
             {"op": "geo", "text": "Box(2) = {2, 0, 0, 1, 1, 1};\na = 2;"}, *gap,
             {"op": "restore", "id": "key"}, _solids(),
             {"op": "call", "calls": [["parser.getNumber", ["a"]]], "stop": True},
             {"op": "geo", "text": "Box(3) = {4, 0, 0, 1, 1, 1};"}, *gap,
             {"op": "restore", "id": "key"}, _solids(),
             {"op": "geo", "text": "Box(4) = {6, 0, 0, 1, 1, 1};"}, {"op": "snap", "as": "other"},
             {"op": "geo", "text": "Box(5) = {8, 0, 0, 1, 1, 1};"}, *gap,
             {"op": "restore", "id": "key"}, _solids(),
             {"op": "restore", "id": "other"}, _solids(), *gap,
             {"op": "restore", "id": "key"}, {"op": "forget", "ids": ["other"]}, *gap,
             {"op": "forget", "ids": ["key", "no such key"]}, {"op": "restore", "id": "key"},
             _solids()]
    out = tmp_path / "front.json"
    subprocess.run([sys.executable, "-I", "-c", FRONT, sess.SERVER, json.dumps(steps), str(out)],
                   capture_output=True, timeout=120, check=True)
    answers, taken = json.loads(out.read_text())
    return [a for a in answers if a is not True], taken


@real
@pytest.mark.skipif(not hasattr(os, "fork"), reason="the server keeps states only where it forks")
# idle before each restore, the front forks a spare copy of the state kept or
# gone back to last, and a restore of that state is served from it
@pytest.mark.parametrize("idle, taken", [
    (False, [False] * 5),
    (True, [True, True, False, False, False]),
])
def test_real_kept_states_are_served_from_their_spare_copy_after_idle_time(tmp_path, idle, taken):
    answers, spare = _front_run(tmp_path, idle)
    assert answers == [[[3, 1]], [1.0], [[3, 1]], [[3, 1]], [[3, 1], [3, 4]],
                       "that state of the model is not kept", [[3, 1]]]
    assert spare == taken


# The front driven step by step, counting the forks it waits for while it
# answers each clear.
CLEARS = r"""
import importlib.util, json, os, signal, sys, tempfile
spec = importlib.util.spec_from_file_location("cadworker", sys.argv[1])
cw = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cw)
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
forks, fork = [0], cw.Front._fork
def counted(self, peer):
    forks[0] += 1
    return fork(self, peer)
cw.Front._fork = counted
front = cw.Front(open(os.devnull, "w"), tempfile.mkdtemp())
answers = []
for step in json.loads(sys.argv[2]):
    if step == "idle":
        while front.idle():
            pass
        continue
    forks[0] = 0
    out = json.loads(front.handle(json.dumps(step, separators=(", ", ": ")).encode() + b"\n"))
    answers.append([out.get("results", out["ok"]), forks[0]] if step["op"] == "clear"
                   else out.get("results", out["ok"]))
front.close()
with open(sys.argv[3], "w") as f:
    json.dump(answers, f)
"""


@real
@pytest.mark.skipif(not hasattr(os, "fork"), reason="the server keeps states only where it forks")
# idle before a clear, the front has a copy of its first state clear the model
# ahead: the clear waits for no fork, and gives the same new model
@pytest.mark.parametrize("idle, forks", [(False, 1), (True, 0)])
def test_real_clear_after_idle_time_is_served_from_a_copy_cleared_ahead(tmp_path, idle, forks):
    gap = ["idle"] if idle else []
    tol = {"op": "call", "calls": [["option.getNumber", ["Geometry.Tolerance"]],
                                   ["model.getEntities", [3]]], "stop": True}
    steps = [{"op": "geo", "text": BOX + "\nGeometry.Tolerance = 0.001;"}, tol, *gap,
             {"op": "clear"}, tol, {"op": "geo", "text": BOX}, tol, *gap, {"op": "clear"}, tol]
    out = tmp_path / "clears.json"
    subprocess.run([sys.executable, "-I", "-c", CLEARS, sess.SERVER, json.dumps(steps), str(out)],
                   capture_output=True, timeout=120, check=True)
    answers = [a for a in json.loads(out.read_text()) if a is not True]
    assert answers == [[0.001, [[3, 1]]], [True, forks], [1e-8, []], [1e-8, [[3, 1]]],
                       [True, forks], [1e-8, []]]


# The front driven step by step; each engine notes its process id in a file
# when it makes its memory its own and when it runs a piece of script.
WARMS = r"""
import importlib.util, json, os, signal, sys, tempfile
spec = importlib.util.spec_from_file_location("cadworker", sys.argv[1])
cw = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cw)
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
log = sys.argv[3]
def note(word):
    with open(log, "a") as f:
        f.write(f"{word} {os.getpid()}\n")
warm, handle = cw._warm, cw.Server.handle
def warmed(sock):
    note("warm")
    return warm(sock)
def handled(self, req):
    if req.get("op") == "geo":
        note("geo")
    return handle(self, req)
cw._warm, cw.Server.handle = warmed, handled
front = cw.Front(open(os.devnull, "w"), tempfile.mkdtemp())
for step in json.loads(sys.argv[2]):
    if step == "idle":
        while front.idle():
            pass
        continue
    line = json.dumps(step, separators=(", ", ": ")).encode() + b"\n"
    assert json.loads(front.handle(line))["ok"]
front.close()
"""


@real
@pytest.mark.skipif(not hasattr(os, "fork"), reason="the server keeps states only where it forks")
# the copy cleared ahead in idle time makes its memory its own once it has
# answered the clear, so that the build after the clear does not copy the
# pages it shares with the first state one by one; a clear served by a fork
# at the request goes straight on
@pytest.mark.parametrize("idle, warmed", [(False, False), (True, True)])
def test_real_copy_cleared_ahead_makes_its_memory_its_own(tmp_path, idle, warmed):
    gap = ["idle"] if idle else []
    steps = [{"op": "geo", "text": BOX}, *gap, {"op": "clear"}, {"op": "geo", "text": BOX}]
    log = tmp_path / "pids.txt"
    subprocess.run([sys.executable, "-I", "-c", WARMS, sess.SERVER, json.dumps(steps), str(log)],
                   capture_output=True, timeout=120, check=True)
    notes = [line.split() for line in log.read_text().splitlines()]
    geo = [pid for word, pid in notes if word == "geo"]
    assert len(geo) == 2 and geo[0] != geo[1]
    assert (geo[1] in {pid for word, pid in notes if word == "warm"}) is warmed


# The front driven step by step, noting in which request it waits for the
# engine's answer to a fork it asked for.
SNAPS = r"""
import importlib.util, json, os, signal, sys, tempfile
spec = importlib.util.spec_from_file_location("cadworker", sys.argv[1])
cw = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cw)
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
waits, forked = [0], cw.Front._forked
def counted(peer, mine):
    waits[0] += 1
    return forked(peer, mine)
cw.Front._forked = staticmethod(counted)
front = cw.Front(open(os.devnull, "w"), tempfile.mkdtemp())
keys, answers = {}, []
for step in json.loads(sys.argv[2]):
    req = {k: keys.get(v, v) if k == "id" else v for k, v in step.items() if k != "as"}
    waits[0] = 0
    out = json.loads(front.handle(json.dumps(req).encode() + b"\n"))
    if "as" in step:
        keys[step["as"]] = out["id"]
    answers.append([step["op"], out.get("results", out["ok"]), waits[0]])
front.close()
with open(sys.argv[3], "w") as f:
    json.dump(answers, f)
"""


@real
@pytest.mark.skipif(not hasattr(os, "fork"), reason="the server keeps states only where it forks")
def test_real_snap_is_answered_while_the_engine_forks_and_the_state_is_kept(tmp_path):
    """A snap waits for no fork: the engine's copy is taken in with the next
    request, and the state it kept comes back as it was."""
    steps = [{"op": "geo", "text": BOX}, {"op": "snap", "as": "key"},
             {"op": "geo", "text": "Box(2) = {2, 0, 0, 1, 1, 1};"}, _solids(),
             {"op": "restore", "id": "key"}, _solids(), {"op": "snap", "as": "other"},
             {"op": "restore", "id": "other"}, _solids()]
    out = tmp_path / "snaps.json"
    subprocess.run([sys.executable, "-I", "-c", SNAPS, sess.SERVER, json.dumps(steps), str(out)],
                   capture_output=True, timeout=120, check=True)
    answers = json.loads(out.read_text())
    assert answers == [["geo", True, 0], ["snap", True, 0], ["geo", True, 1],
                       ["call", [[[3, 1], [3, 2]]], 0], ["restore", True, 1],
                       ["call", [[[3, 1]]], 0], ["snap", True, 0], ["restore", True, 2],
                       ["call", [[[3, 1]]], 0]]


# A front whose engines answer on its reply channel themselves: what the
# front's handle gives, and the lines the channel carries.
DIRECT = r"""
import importlib.util, json, os, signal, sys, tempfile
spec = importlib.util.spec_from_file_location("cadworker", sys.argv[1])
cw = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cw)
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
r, w = os.pipe()
front = cw.Front(os.fdopen(w, "w"), tempfile.mkdtemp(), direct=True)
gave = []
for step in json.loads(sys.argv[2]):
    out = front.handle(json.dumps(step).encode() + b"\n")
    gave.append("sent" if out is cw.Front.SENT else json.loads(out))
front.close()
front.reply.close()  # the channel ends when the engines have ended too
with os.fdopen(r) as channel, open(sys.argv[3], "w") as f:
    json.dump([gave, [json.loads(line) for line in channel]], f)
"""


@real
@pytest.mark.skipif(not hasattr(os, "fork"), reason="the engines are forked")
def test_real_engine_answers_on_the_reply_channel_itself(tmp_path):
    """The requests the front passes on are answered by the engine on the
    session's channel, in order with the front's own answers."""
    steps = [{"op": "geo", "text": BOX}, {"op": "snap"}, _solids(), {"op": "forget", "ids": []},
             {"op": "call", "calls": [["no.such"]], "stop": True}]
    out = tmp_path / "direct.json"
    subprocess.run([sys.executable, "-I", "-c", DIRECT, sess.SERVER, json.dumps(steps), str(out)],
                   capture_output=True, timeout=120, check=True)
    gave, channel = json.loads(out.read_text())
    assert gave[0] == gave[2] == gave[4] == "sent"
    assert gave[1]["ok"] is True and gave[3] == {"ok": True}
    assert [a["ok"] for a in channel] == [True, True] + [False]
    assert channel[1]["results"] == [[[3, 1]]]


def _raw(s, line):
    """The decoded answer of the server to one raw request line."""
    s._proc.stdin.write(line + "\n")
    s._proc.stdin.flush()
    return json.loads(s._lines.get(timeout=60))


@real
@pytest.mark.parametrize("line, answer", [
    # begins as a request the front passes on: the engine finds it is not one
    ('{"op": "call", "calls": [', {"ok": False}),
    # a second "op" (the last one counts): the front reads it as a state request
    ('{"op": "call", "calls": [], "op": "snap"}', {"ok": True}),
])
def test_real_lines_the_front_passes_on_or_reads_itself(gmsh_session, line, answer):
    s = gmsh_session
    s.geo(BOX)
    got = _raw(s, line)
    assert {k: got[k] for k in answer} == answer
    assert ("id" in got) == (answer == {"ok": True})
    if not got["ok"]:
        assert got["error"].startswith("the request is not valid")
    assert s.one("model.getEntities", 3) == [[3, 1]]


@real
@pytest.mark.skipif(not os.path.isdir("/proc"), reason="reads process groups from /proc")
@pytest.mark.parametrize("stop", ["close", "timeout"])
def test_real_stopping_the_session_stops_its_kept_states(gmsh_session, stop):
    s = gmsh_session
    s.geo(BOX)
    s.snapshot()
    s.snapshot()
    pgid = s.pid
    assert len(_group(pgid)) >= 4  # the front, the engine and the two kept states
    if stop == "close":
        s.close()
    else:
        s.timeout = 1.0
        with pytest.raises(KernelError, match="too long"):
            s.geo("For i In {1:1e15}\nj = i;\nEndFor")
    assert _gone(pgid)


@real
def test_real_server_runs_with_address_space_randomisation_off(gmsh_session):
    from qorvane import _repeatable

    if not _repeatable.prefix():
        pytest.skip("the personality flag cannot be set here")
    gmsh_session.geo(BOX)
    with open(f"/proc/{gmsh_session._proc.pid}/personality") as f:
        assert int(f.read(), 16) & 0x0040000


@real
def test_real_pieces_of_script_are_read_from_paths_of_one_length(gmsh_session, tmp_path):
    """Whatever the folder the text's files are read in, and in a kept state's
    process too, the server reads each piece of script from a path of the same
    length; the files named in the text are those of the folder asked for."""
    s = gmsh_session
    folders = [tmp_path / "a", tmp_path / ("b" * 60)]
    for k, d in enumerate(folders):
        d.mkdir()
        (d / "inc.geo").write_text(f'Printf("FROM %g", {k});\n')
    s.geo(BOX)
    key = s.snapshot()
    logs = [s.geo('Include "inc.geo";', folder=str(folders[0])),
            s.geo('Include "inc.geo";', folder=str(folders[1])),
            s.geo("x = 1;")]
    s.restore(key)  # a fork: another process id
    logs.append(s.geo('Include "inc.geo";', folder=str(folders[1])))
    pieces = [line.split("'")[1] for log in logs for line in log
              if line.startswith("Info: Reading '") and ".qorvane_piece" in line]
    assert len(pieces) == 4 and len({len(p) for p in pieces}) == 1
    assert [[line for line in log if "FROM" in line] for log in logs] == [
        ["Direct: FROM 0"], ["Direct: FROM 1"], [], ["Direct: FROM 1"]]
    assert [sorted(os.listdir(d)) for d in folders] == [["inc.geo"], ["inc.geo"]]


@real
def test_real_box_of_the_model_is_the_same_when_features_are_named(gmsh_session):
    """Named features are merged with the model's box held; the box Gmsh keeps
    after each merge is the one it keeps after plain script requests, and a
    script request after them sees it as well."""
    naming = {"word": "B", "tol": 1e-9, "size": 1.0, "samples": [], "probes": []}
    show = 'Printf("BOX %.17g %.17g %.17g %.17g", General.MinX, General.MaxX, General.MaxY, General.MaxZ);'
    texts = [BOX, "Box(2) = {5, 0, 0, 1, 1, 2};\n" + show, "Box(3) = {0, 4, 0, 1, 1, 1};\n" + show,
             show]

    def boxes(logs):
        return [line for log in logs for line in log if "BOX" in line]

    s = gmsh_session
    plain = boxes([s.geo(t) for t in texts])
    s.clear()
    named = boxes([s.feature(t, naming)[1] for t in texts[:-1]] + [s.geo(texts[-1])])
    assert len(plain) == 3 and named == plain
    assert [float(x) for x in plain[-1].split()[-3:]] == pytest.approx([6, 5, 2], abs=1e-6)
