"""The property panel of the Design workspace and its pick and form-reading functions."""


class PropertyPanel:
    """The settings of one feature beside the graphics area, with OK and Cancel."""
