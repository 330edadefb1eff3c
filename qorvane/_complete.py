"""Whether a file another program wrote is whole.

A program that writes by name (Gmsh and OpenCASCADE writing STEP, BREP and
STL) may stop at a full disk without an error its caller sees; the file
then ends early. :func:`problem` reads the start and the end of such a file
and tells, for its format, whether it holds what a complete file must:

- STEP: starts with "ISO-10303-21;" and ends with "END-ISO-10303-21;" (blanks,
  comments, NUL and end-of-file bytes around them aside);
- BREP (OpenCASCADE's text form): starts with its title and ends with the
  line of the main shape ("+n m", or "-", "i", "e" for its orientation) after an
  empty line;
- STL: binary, exactly 84 bytes plus 50 per triangle of its count; or text,
  starting with "solid" and ending with the line "endsolid" and the same name;
- IGES (read only, by the CAD probe): its first line that is not blank is a
  start-section line and its last a terminate-section line (the section letter in
  column 73; records of 80 columns without line ends are lines too).

A copy of a file (an MSH mesh) is checked by its size instead
(:func:`qorvane._atomic.copy_file`).

Only the first and last few hundred bytes are read, whatever the size; a STEP or IGES
file that does not pass on those is looked at again on its first and last 64 KiB and
then 1 MiB (long comments or padding around its ends).
"""

import os
import re
import struct

__all__ = ["problem", "problem_of", "FORMATS"]

_HEAD = 512
_TAIL = 512
# the main shape: its orientation (+ forward, - reversed, i internal, e external), number
# and location
_BREP_END = re.compile(rb"\n[ \t\r]*\n[+\-ie]\d+ \d+\Z")
_ENDS_EARLY = "the file ends early"


# the ends read again, in turn, for a text format whose ends may hold more than a line
_WIDER = (1 << 16, 1 << 20)


def _ends_of(f, head_size=_HEAD, tail_size=_TAIL):
    size = os.fstat(f.fileno()).st_size
    f.seek(0)
    head = f.read(head_size)
    f.seek(max(0, size - tail_size))
    tail = f.read(tail_size)
    return size, head, tail


# blanks and comments may stand before the first and after the last line (an exporter's
# signature, an editor's end-of-file mark or padding)
_STEP_START = re.compile(rb"(?:\xef\xbb\xbf)?(?:\s|/\*.*?\*/)*ISO-10303-21;", re.S)
_STEP_END = re.compile(rb"END-ISO-10303-21;(?:\s|/\*.*?\*/|\x00|\x1a)*\Z", re.S)


def _step(size, head, tail):
    if not _STEP_START.match(head):
        return "the file is not STEP"
    return None if _STEP_END.search(tail) else _ENDS_EARLY


def _brep(size, head, tail):
    if head.startswith(b"\xef\xbb\xbf"):
        head = head[3:]     # an editor's byte-order mark, which OpenCASCADE reads past
    if not head.lstrip().startswith((b"DBRep_DrawableShape", b"CASCADE Topology")):
        return "the file is not BREP"
    return None if _BREP_END.search(tail.rstrip(b" \t\r\n")) else _ENDS_EARLY


def _stl(size, head, tail):
    if size >= 84 and size == 84 + 50 * struct.unpack("<I", head[80:84])[0]:
        return None
    first = head.lstrip().split(b"\n", 1)[0].strip()
    if not first.startswith(b"solid"):
        return _ENDS_EARLY
    # the text form ends with "endsolid" and the name the file began with
    name = first[5:].strip()
    last = tail.rstrip().rsplit(b"\n", 1)[-1].strip()
    return None if last == (b"endsolid " + name if name else b"endsolid") else _ENDS_EARLY


_IGES_END = re.compile(r"T[ 0-9]{6}[0-9]")


def _iges(size, head, tail):
    # a byte-order mark (an editor's) stands before column 1; the copy for Gmsh leaves it out
    if head.startswith(b"\xef\xbb\xbf"):
        head = head[3:]
    # blank lines before the start section (a web download's), which OpenCASCADE reads past
    first = [line for line in head.decode("latin-1").splitlines() if line.strip()][:1]
    if not first or first[0][72:73] != "S":
        return "the file is not IGES"
    last = tail.decode("latin-1").rstrip(" \t\r\n\x00\x1a").splitlines()[-1:]
    # the records of 80 columns may follow one another without line ends (as a system
    # that stores records writes them, and OpenCASCADE reads them): the last is the last 80
    return None if last and _IGES_END.fullmatch(last[0][-80:][72:]) else _ENDS_EARLY


#: The checks by format name.
FORMATS = {"step": _step, "brep": _brep, "stl": _stl, "iges": _iges}


def problem(path, fmt):
    """None when the file ``path`` of the format ``fmt`` ("step", "brep", "stl" or "iges") is
    complete, else the reason in a few words ("the file ends early")."""
    with open(path, "rb") as f:
        return problem_of(f, fmt)


def problem_of(f, fmt):
    """:func:`problem` of the file ``f``, open for reading in binary (a file checked where
    it was opened)."""
    check = FORMATS[fmt]
    ends = _ends_of(f)
    said = check(*ends)
    for wider in _WIDER if fmt in ("step", "iges") else ():
        if said is None or ends[0] <= len(ends[1]):
            break
        # comments, blank lines or padding longer than the few hundred bytes first read
        ends = _ends_of(f, wider, wider)
        said = check(*ends)
    return said
