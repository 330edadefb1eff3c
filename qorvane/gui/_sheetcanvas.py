class CanvasMixin:
    """The drawing workspace's canvas: layout job, drawing, pointer, keys, bridge, undo."""
