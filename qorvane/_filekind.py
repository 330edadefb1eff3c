"""What a file that no reader of the package takes holds instead, from its first bytes.

A file can carry the right extension and still not be in its format: packed by a mail
program or a web server (gzip, ZIP), or saved by a Windows editor as UTF-16 text. The
readers (STL, MSH, DXF, STEP/IGES/BREP) ask :func:`refusal` before they would refuse such a
file in their own, less helpful words, and say its sentence instead.
"""

__all__ = ["foreign", "refusal"]

#: (leading bytes, what the file is, what to do), first match wins.
_KINDS = (
    (b"\x1f\x8b", "compressed with gzip",
     "unpack it first (gunzip, or 7-Zip on Windows) and open the file it holds"),
    (b"PK\x03\x04", "a ZIP archive",
     "unpack it first and open the file it holds"),
    (b"\xff\xfe", "UTF-16 text",
     "save it again as UTF-8 text in its editor and open it again"),
    (b"\xfe\xff", "UTF-16 text",
     "save it again as UTF-8 text in its editor and open it again"),
)


def foreign(head):
    """(what the file is, what to do) for the leading bytes ``head`` of a file packed
    with gzip or ZIP or saved as UTF-16 text; None for any other."""
    for magic, what, advice in _KINDS:
        if head.startswith(magic):
            return what, advice
    return None


def refusal(name, head, form):
    """The sentence "{name} is {what}, which is not read as {form}: {advice}." for a file whose
    leading bytes ``head`` :func:`foreign` knows; None for any other."""
    kind = foreign(head)
    if kind is None:
        return None
    what, advice = kind
    return f"{name} is {what}, which is not read as {form}: {advice}."
