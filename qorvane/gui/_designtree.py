"""The feature tree, selection, edit flow and sketch planes of the Design workspace."""


class TreeMixin:
    """The tree and sketch-plane methods of the Design workspace."""
