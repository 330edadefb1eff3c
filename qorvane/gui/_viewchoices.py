"""The choice tables of the view settings: setting value -> label (marked
for translation; ``COLOURMAPS`` also holds Matplotlib names shown as they
are). The view, the results panel, the preferences dialog and the view keys
read them."""

from qorvane.gui.i18n import N_

#: Colour-band counts offered for the result scale; 0 is a smooth scale.
BAND_CHOICES = [0, 5, 6, 8, 10, 12, 16, 20]

BACKGROUNDS = {
    "theme": N_("Theme colour"),
    "white": N_("White"),
    "light": N_("Light grey"),
    "grey": N_("Mid grey"),
    "dark": N_("Dark grey"),
    "black": N_("Black"),
    "gradient": N_("Gradient (blue to white)"),
    "mesh": N_("Mesh gradient (soft rainbow)"),
}

COLOURMAPS = {
    "auto": N_("Automatic"),
    "viridis": "viridis",
    "plasma": "plasma",
    "inferno": "inferno",
    "magma": "magma",
    "cividis": "cividis",
    "turbo": "turbo",
    "jet": N_("Rainbow (jet)"),
    "coolwarm": "coolwarm",
    "RdBu_r": N_("Red-blue (diverging)"),
    "Spectral_r": "Spectral",
    "Greys": N_("Greys"),
}

STYLES = {
    "contours": N_("Contours"),
    "dots": N_("Dots"),
    "arrows": N_("Arrows"),
    "streamlines": N_("Streamlines (2D)"),
    "particles": N_("Moving particles (2D flow)"),
}

VECTORS = {
    "auto": N_("Automatic"),
    "displacement": N_("Displacement"),
    "velocity": N_("Velocity"),
    "principal": N_("Principal stress directions"),
}

NAVIGATION_LABELS = {
    "qorvane": N_("Qorvane: left turns, middle pans, right zooms"),
    "middle": N_("Middle-button style: middle turns, Ctrl+middle pans, Shift+middle zooms"),
    "zoombox": N_("Zoom-box style: middle turns, Ctrl+middle pans, right drags a zoom box"),
}

ORBITS = {
    "turntable": N_("Turntable: a drag across turns about the vertical axis"),
    "free": N_("Free: turns in any direction, like a trackball"),
}

RENDERERS = {
    "auto": N_("Graphics card (OpenGL) where it works, else software"),
    "matplotlib": N_("Software (Matplotlib): slower, the same on every computer"),
}

PROJECTIONS = {
    "ortho": N_("Orthographic (parallel, as in drawings)"),
    "persp": N_("Perspective"),
}
