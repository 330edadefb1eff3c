"""What a file that no reader of the package takes holds instead, from its first bytes.

A file can carry the right extension and still not be in its format: packed by a mail
program or a web server (gzip, ZIP), or saved by a Windows editor or a .NET program as
UTF-16 text (with or without its byte-order mark). The readers (STL, MSH, DXF,
STEP/IGES/BREP, project and geometry files) ask :func:`kind` or :func:`refusal` before
they would refuse such a file in their own, less helpful words, and say its sentence
instead.
"""

__all__ = ["kind", "foreign", "refusal", "undecodable_at", "HEAD"]

#: The leading bytes :func:`kind` needs to tell every kind.
HEAD = 8

_GZIP, _ZIP, _UTF16 = "gzip", "zip", "utf-16"

#: (leading bytes, kind), first match wins.
_MAGIC = (
    (b"\x1f\x8b", _GZIP),
    (b"PK\x03\x04", _ZIP),
    (b"\xff\xfe", _UTF16),
    (b"\xfe\xff", _UTF16),
)

#: kind: (what the file is, what to do)
_SAID = {
    _GZIP: ("compressed with gzip",
            "unpack it first (gunzip, or 7-Zip on Windows) and open the file it holds"),
    _ZIP: ("a ZIP archive", "unpack it first and open the file it holds"),
    _UTF16: ("UTF-16 text", "save it again as UTF-8 text in its editor and open it again"),
}

# a character of the text every format read here starts with: ASCII, tab or a line end
_TEXT = frozenset(range(0x20, 0x7f)) | {0x09, 0x0a, 0x0d}


def _utf16_unmarked(head):
    """Whether the first HEAD bytes of ``head`` are four ASCII characters in UTF-16 (little-
    or big-endian): the text of an STL, MSH, DXF, STEP or project file saved so without a
    byte-order mark. The text of these formats has no zero byte among its first characters
    (a binary STL file is told by its size before)."""
    if len(head) < HEAD:
        return False
    head = head[:HEAD]
    for text, zero in ((head[0::2], head[1::2]), (head[1::2], head[0::2])):
        if not any(zero) and all(b in _TEXT for b in text):
            return True
    return False


def kind(head):
    """"gzip", "zip" or "utf-16" for the leading bytes ``head`` (HEAD of them, or all of a
    shorter file) of a file packed with gzip or ZIP or saved as UTF-16 text; None for any
    other."""
    for magic, name in _MAGIC:
        if head.startswith(magic):
            return name
    return _UTF16 if _utf16_unmarked(head) else None


def foreign(head):
    """(what the file is, what to do) for the leading bytes ``head`` of a file
    :func:`kind` knows; None for any other."""
    name = kind(head)
    return None if name is None else _SAID[name]


def refusal(name, head, form):
    """The sentence "{name} is {what}, which is not read as {form}: {advice}." for a file whose
    leading bytes ``head`` :func:`foreign` knows; None for any other."""
    said = foreign(head)
    if said is None:
        return None
    what, advice = said
    return f"{name} is {what}, which is not read as {form}: {advice}."


def undecodable_at(data, err):
    """(line, column), both from 1, of the byte where decoding ``data`` as "utf-8-sig"
    failed with ``err``: the column counts the characters before it on its line, the line
    ends are line feeds (as the JSON reader counts)."""
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]     # the decoder's place counts from after the mark
    at = err.start
    start = data.rfind(b"\n", 0, at) + 1
    column = len(data[start:at].decode("utf-8", errors="replace")) + 1
    return data.count(b"\n", 0, at) + 1, column
