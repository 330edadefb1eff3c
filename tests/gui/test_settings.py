import copy
import json
import os
import subprocess
import sys

import pytest

from qorvane.gui import settings
from qorvane.gui.settings import DEFAULTS

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def home(tmp_path, monkeypatch):
    folder = tmp_path / "data"
    monkeypatch.setenv("QORVANE_HOME", str(folder))
    return folder


def write(home, content):
    home.mkdir(parents=True, exist_ok=True)
    f = home / "settings.json"
    f.write_bytes(content if isinstance(content, bytes) else json.dumps(content).encode())
    return f


def test_home_and_path(monkeypatch, tmp_path):
    monkeypatch.setenv("QORVANE_HOME", "~/x")
    assert settings.home() == "~/x"
    assert settings.path() == os.path.join("~/x", "settings.json")
    monkeypatch.setenv("QORVANE_HOME", "rel")
    assert settings.home() == "rel"
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("QORVANE_HOME", "")
    assert settings.home() == os.path.join(str(tmp_path), ".qorvane")
    monkeypatch.delenv("QORVANE_HOME")
    assert settings.home() == os.path.join(str(tmp_path), ".qorvane")
    assert not (tmp_path / ".qorvane").exists()


def test_saved_defaults_keep_their_key_order(home):
    settings.save(settings.load())
    with open(settings.path(), encoding="utf-8") as f:
        written = json.load(f)
    assert list(written) == [
        "version", "language", "theme", "accent", "ui_scale", "units", "view",
        "sketch_snap", "splash", "start_window", "new_dim", "new_category", "tips",
        "recent", "geometry", "last_dir", "side_panel", "side_width", "inspector",
        "inspector_width", "bottom_panel"]
    assert list(written["units"]) == ["preset", "custom"]
    assert list(written["view"]) == [
        "background", "cmap", "reverse", "bands", "range", "vmin", "vmax", "style", "vectors",
        "arrow_density", "arrow_colour", "dot_size", "particles", "overlay", "navigation",
        "orbit", "projection", "axes3d", "sketches", "renderer", "animate"]


def test_missing_file_gives_independent_defaults(home):
    before = copy.deepcopy(DEFAULTS)
    s = settings.load()
    assert s == DEFAULTS and list(s) == list(DEFAULTS)
    s["view"]["bands"] = 9
    s["units"]["custom"]["length"] = "mm"
    s["recent"].append("/x")
    assert DEFAULTS == before
    assert not home.exists()


@pytest.mark.parametrize("content", [
    b"[1, 2]", b"\"text\"", b"42", b"{broken", b"\xef\xbb\xbf[\"light\"]",
    b"{\"theme\": \"l\xe9ger\"}", b"", b"[" * 100000 + b"]" * 100000],
    ids=["list", "text", "number", "invalid", "bom list", "latin1", "empty", "deep"])
def test_unusable_file_gives_defaults_and_is_kept_aside(home, content):
    f = write(home, content)
    assert settings.load() == DEFAULTS
    aside = home / "settings.json.bad"
    assert aside.read_bytes() == content
    # Saving the defaults replaces settings.json but never the copy.
    settings.save(settings.load())
    assert aside.read_bytes() == content
    assert json.loads(f.read_text(encoding="utf-8")) == DEFAULTS


def test_a_file_saved_with_a_byte_order_mark_is_read(home):
    """As Notepad saves a hand-edited file: it was kept aside and the defaults taken."""
    write(home, b"\xef\xbb\xbf" + json.dumps({"theme": "light", "recent": ["/p/a.qorvane"]},
                                              indent=1).replace("\n", "\r\n").encode())
    s = settings.load()
    assert s["theme"] == "light" and s["recent"] == ["/p/a.qorvane"]
    assert not (home / "settings.json.bad").exists()
    s["accent"] = "blue"
    assert settings.save(s) is None
    raw = (home / "settings.json").read_bytes()
    assert not raw.startswith(b"\xef\xbb\xbf") and settings.load() == s


def test_aside_copies_do_not_overwrite_each_other(home):
    write(home, b"{first")
    settings.load()
    settings.load()                     # same bytes: no second copy
    write(home, b"{second")
    settings.load()
    assert (home / "settings.json.bad").read_bytes() == b"{first"
    assert (home / "settings.json.bad.1").read_bytes() == b"{second"
    assert not (home / "settings.json.bad.2").exists()


@pytest.mark.parametrize("taken", ["pipe", "folder", "longer"])
def test_a_copy_name_taken_by_something_else_is_passed_over(home, taken):
    write(home, b"{broken")
    first = home / "settings.json.bad"
    {"pipe": lambda: os.mkfifo(first), "folder": first.mkdir,
     "longer": lambda: first.write_bytes(b"{broken and more")}[taken]()
    assert settings.load() == DEFAULTS
    assert (home / "settings.json.bad.1").read_bytes() == b"{broken"


def test_folder_in_place_of_file(home):
    (home / "settings.json").mkdir(parents=True)
    assert settings.load() == DEFAULTS


def test_merge_holds_types(home):
    write(home, {"theme": "light", "side_width": 300.5, "side_panel": 0,
                 "language": None, "view": "dark", "new_dim": True, "recent": "x",
                 "units": {"preset": "custom", "custom": {"length": "mm"}}})
    s = settings.load()
    assert s["theme"] == "light"
    assert s["side_width"] == 300.5 and type(s["side_width"]) is float
    assert s["side_panel"] == 0 and type(s["side_panel"]) is int
    assert s["new_dim"] is True
    assert s["language"] == "en"
    assert s["view"] == DEFAULTS["view"]
    assert s["recent"] == []
    assert s["units"] == {"preset": "custom", "custom": {"length": "mm"}}
    from qorvane.units import UnitSystem
    units = UnitSystem.preset("si", s["units"]["custom"])
    assert units.unit("length") == "mm"


@pytest.mark.parametrize("text, key, value", [
    ('{"ui_scale": NaN}', "ui_scale", 1.0),
    ('{"ui_scale": Infinity}', "ui_scale", 1.0),
    ('{"ui_scale": 1e400}', "ui_scale", 1.0),
    ('{"ui_scale": 1e6}', "ui_scale", 3.0),
    ('{"ui_scale": -3}', "ui_scale", 0.5),
    ('{"ui_scale": 1.3}', "ui_scale", 1.3),
    ('{"side_width": 1e9}', "side_width", 800),
    ('{"inspector_width": -500}', "inspector_width", 100),
    ('{"inspector_width": 420}', "inspector_width", 420),
    ('{"view": {"vmin": NaN, "arrow_density": -Infinity}}', "view", DEFAULTS["view"]),
    # the view's counts and dot size: a billion particles took all the memory
    ('{"view": {"particles": 1000000000, "arrow_density": 1e300, "dot_size": 1e308}}', "view",
     {**DEFAULTS["view"], "particles": 5000, "arrow_density": 5000, "dot_size": 200}),
    ('{"view": {"particles": -7, "arrow_density": 0, "dot_size": 0.01}}', "view",
     {**DEFAULTS["view"], "particles": 20, "arrow_density": 20, "dot_size": 1}),
    ('{"view": {"particles": 900, "dot_size": 3.5}}', "view",
     {**DEFAULTS["view"], "particles": 900, "dot_size": 3.5}),
])
def test_sizes_out_of_reach_and_numbers_that_are_not_finite(home, text, key, value):
    # NaN stopped the window at start, 1e6 took its memory, a 1e9 panel an X error.
    write(home, text.encode())
    assert settings.load()[key] == value


def test_recent_files_keep_the_first_eight_texts(home):
    # a hand-edited list of a million paths made the recent-files menu a million entries
    paths = [f"/p/{i}.qvp" for i in range(20)]
    write(home, {"recent": [5, None] + paths + [["x"]] * 100000})
    assert settings.load()["recent"] == paths[:8]


def test_colour_range_takes_any_type_and_extra_keys_follow(home):
    write(home, {"palette_recent": ["a"], "view": {"anim_speed": "fast", "vmin": 0.5,
                                                   "vmax": None, "bands": "many"},
                 "theme": "contrast"})
    s = settings.load()
    assert s["view"]["vmin"] == 0.5 and s["view"]["vmax"] is None
    assert s["view"]["bands"] == 0
    assert list(s) == list(DEFAULTS) + ["palette_recent"]
    assert list(s["view"]) == list(DEFAULTS["view"]) + ["anim_speed"]
    assert s["palette_recent"] == ["a"] and s["view"]["anim_speed"] == "fast"


def test_merge_at_depth():
    dst = {"a": {"b": {"c": 1, "d": "x"}}, "n": None, "l": [1]}
    settings._merge(dst, {"a": {"b": {"c": 2.5, "e": {}}}, "n": None, "l": []})
    assert dst == {"a": {"b": {"c": 2.5, "d": "x", "e": {}}}, "n": None, "l": []}
    assert settings._merge(dst, {"n": 3})["n"] is None


def test_save_load_round_trip_and_format(home):
    s = settings.load()
    s["last_dir"] = "/home/zoë/Projekte/Brücke"
    s["view"]["vmin"] = 1.5
    s["draft_palette_folded"] = {}
    settings.save(s)
    raw = (home / "settings.json").read_bytes()
    assert not raw.startswith(b"\xef\xbb\xbf")
    text = raw.decode("utf-8")
    assert "Brücke" in text and "\\u" not in text
    assert text == json.dumps(s, indent=2, ensure_ascii=False)
    assert not text.endswith("\n")
    assert '"recent": [],' in text and '"custom": {}' in text
    assert text.startswith('{\n  "version": 1,\n  "language": "en",')
    back = settings.load()
    assert back == s and list(back) == list(s) and list(back["view"]) == list(s["view"])
    assert os.listdir(home) == ["settings.json"]


def test_names_the_platform_could_not_decode_are_saved(home):
    # A folder name with bytes that are not UTF-8 reaches Python as lone
    # surrogates; a file holding such an escape loads them as well.
    write(home, b'{"last_dir": "/data/caf\\udce9"}')
    s = settings.load()
    assert s["last_dir"] == "/data/caf\udce9"
    settings.add_recent(s, "/data/caf\udce9/p.qorvane")
    settings.save(s)
    raw = (home / "settings.json").read_bytes()
    raw.decode("utf-8")
    assert settings.load() == s


def test_save_uses_platform_line_ends(home, monkeypatch):
    monkeypatch.setattr(os, "linesep", "\r\n")
    settings.save({"a": [1], "b": {}})
    assert (home / "settings.json").read_bytes() == b'{\r\n  "a": [\r\n    1\r\n  ],\r\n  "b": {}\r\n}'
    assert settings.load()["a"] == [1]


def test_save_creates_folder(tmp_path, monkeypatch):
    folder = tmp_path / "a" / "b"
    monkeypatch.setenv("QORVANE_HOME", str(folder))
    settings.save(settings.load())
    assert settings.load() == DEFAULTS
    assert (folder / "settings.json").is_file()


def test_save_failures_are_silent_and_keep_the_file(tmp_path, monkeypatch):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    monkeypatch.setenv("QORVANE_HOME", str(blocker / "sub"))
    # folder cannot be created
    assert settings.save(DEFAULTS) == str(blocker / "sub" / "settings.json") \
        + " could not be written: Not a directory"
    assert blocker.read_text() == "x"

    home = tmp_path / "data"
    monkeypatch.setenv("QORVANE_HOME", str(home))
    first = dict(DEFAULTS, theme="light")
    assert settings.save(first) is None
    before = (home / "settings.json").read_bytes()

    def refuse(*_args):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "replace", refuse)
    assert settings.save(dict(DEFAULTS, theme="contrast")) == str(home / "settings.json") \
        + " could not be written: the disk is full; the old file is kept"
    assert (home / "settings.json").read_bytes() == before
    assert os.listdir(home) == ["settings.json"]  # no temporary file left


def test_unserialisable_record_touches_nothing(home):
    with pytest.raises(TypeError):
        settings.save({"bad": object()})
    assert not home.exists()


_WRITER = r"""
import sys
from qorvane.gui import settings
me = int(sys.argv[1])
for i in range(int(sys.argv[2])):
    s = settings.load()
    s["writer"] = me
    s["count"] = i
    s["pad"] = "x" * (20000 + 997 * me)   # records of different sizes
    settings.save(s)
"""


def test_concurrent_saves_never_break_the_file(home):
    home.mkdir()
    env = dict(os.environ, QORVANE_HOME=str(home), PYTHONPATH=ROOT)
    rounds = 60
    procs = [subprocess.Popen([sys.executable, "-c", _WRITER, str(n), str(rounds)], env=env)
             for n in range(4)]
    seen = 0
    while any(p.poll() is None for p in procs):
        try:
            raw = (home / "settings.json").read_bytes()
        except FileNotFoundError:
            continue
        data = json.loads(raw.decode("utf-8"))   # every state is a complete record
        assert data["pad"] == "x" * (20000 + 997 * data["writer"])
        seen += 1
    assert all(p.wait() == 0 for p in procs)
    final = json.loads((home / "settings.json").read_text(encoding="utf-8"))
    assert final["count"] == rounds - 1
    assert sorted(os.listdir(home)) == ["settings.json"]


def test_add_recent(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    a, b, c = (str(tmp_path / n) for n in ("a.qor", "b.qor", "c.qor"))
    s = {"recent": [a, b, c]}
    settings.add_recent(s, "b.qor")
    assert s["recent"] == [b, a, c]

    s = {"recent": [a, str(tmp_path / "sub" / ".." / "b.qor"), c, b]}
    settings.add_recent(s, "./sub//../b.qor")
    assert s["recent"] == [b, a, c]

    many = [str(tmp_path / ("f%d" % i)) for i in range(8)]
    s = {"recent": list(many)}
    settings.add_recent(s, "new")
    assert s["recent"] == [str(tmp_path / "new")] + many[:7]

    s = {}
    settings.add_recent(s, "x", keep=1)
    assert s["recent"] == [str(tmp_path / "x")]
    settings.add_recent(s, "y", keep=2)
    assert s["recent"] == [str(tmp_path / "y"), str(tmp_path / "x")]


@pytest.mark.parametrize("kind", ["fifo", "link to a device"])
def test_a_pipe_or_device_at_the_path_reads_as_defaults_and_is_moved_aside(home, kind):
    home.mkdir(parents=True)
    f = home / "settings.json"
    if kind == "fifo":
        os.mkfifo(f)
    else:
        f.symlink_to("/dev/zero")
    assert settings.load() == DEFAULTS
    s = settings.load()
    s["theme"] = "light"
    settings.save(s)
    assert f.is_file() and not f.is_symlink()
    assert settings.load()["theme"] == "light"
    aside = home / "settings.json.bad"
    assert aside.is_symlink() if kind != "fifo" else aside.is_fifo()


def test_an_unreadable_file_is_kept_aside_before_a_save(home, monkeypatch):
    f = write(home, {"theme": "light", "mine": 1})
    real = settings._atomic.read_bytes

    def refused(path, limit):
        if os.path.basename(path) == "settings.json":
            raise PermissionError(13, "Permission denied", path)
        return real(path, limit)

    monkeypatch.setattr(settings._atomic, "read_bytes", refused)
    assert settings.load() == DEFAULTS
    settings.save(settings.load())
    monkeypatch.undo()
    assert json.loads((home / "settings.json.bad").read_text()) == {"theme": "light", "mine": 1}
    assert json.loads(f.read_text())["theme"] == DEFAULTS["theme"]


def test_a_link_at_the_path_is_written_through(home, tmp_path):
    home.mkdir(parents=True)
    target = tmp_path / "shared-settings.json"
    target.write_text("{}")
    (home / "settings.json").symlink_to(target)
    s = settings.load()
    s["theme"] = "light"
    settings.save(s)
    assert (home / "settings.json").is_symlink()
    assert json.loads(target.read_text())["theme"] == "light"


def test_two_records_saved_in_turn_keep_what_the_other_changed(home):
    a, b = settings.load(), settings.load()
    a["view"]["dot_size"] = 9
    a["recent"] = ["/p/a1"]
    assert settings.save(a) is None
    b["view"]["particles"] = 300
    b["theme"] = "dark"
    settings.add_recent(b, "/p/b1")
    assert settings.save(b) is None
    stored = settings.load()
    assert (stored["view"]["dot_size"], stored["view"]["particles"]) == (9, 300)
    assert stored["theme"] == "dark" and stored["recent"] == ["/p/b1", "/p/a1"]
    assert b["recent"] == ["/p/b1", "/p/a1"]
    # a list cleared keeps only what the other saved since this record was saved; a
    # record load did not give, and a file that cannot be read, are written whole
    a["recent"] = []
    settings.add_recent(b, "/p/b2")
    assert settings.save(b) is None and settings.save(a) is None
    assert settings.load()["recent"] == ["/p/b2", "/p/b1"]
    plain = copy.deepcopy(DEFAULTS)
    assert settings.save(plain) is None and settings.load() == plain
    (home / "settings.json").write_text("{ broken")
    a["theme"] = "contrast"
    assert settings.save(a) is None
    assert json.loads((home / "settings.json").read_text()) == a
