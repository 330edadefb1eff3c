class CanvasMixin:
    """The drawing workspace's canvas: layout job, drawing, input and direct editing."""
