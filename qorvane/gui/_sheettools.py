class ToolsMixin:
    """The drawing workspace's sheet tools: sections, view dimensions and details."""
