"""The OpenGL drawing side of the viewer, as far as the view needs it now.

``GlstageMixin`` is the first base of :class:`qorvane.gui.viewer.Viewer`. It
has no constructor; its class attributes are the values every viewer starts
with. Until the OpenGL drawing of scenes is in place ``gl_wanted`` answers
false, so every drawing takes the Matplotlib path.
"""


class GlstageMixin:
    """OpenGL state of a viewer: the surface ``gl`` (a ``GLPane``, None until
    made), ``gl_active`` (the surface shows the picture), ``_gl_failed``,
    ``_gl_last`` (the last OpenGL drawing as (method name, args, kwargs)) and
    ``_gl_overlay_args`` (the last overlay as (args, kwargs))."""

    gl = None
    gl_active = False
    _gl_failed = None
    _gl_last = None
    _gl_overlay_args = None

    def gl_wanted(self):
        """Whether a drawing should take the OpenGL path: never for now."""
        return False

    def _show_mpl(self):
        """Give the picture back to the Matplotlib canvas when OpenGL shows it."""
        if not self.gl_active:
            return
        self.gl_active = False
        try:
            self.gl.pack_forget()
        except Exception:
            pass
        self.canvas.get_tk_widget().pack(side="top", fill="both", expand=True)
        if self.viewbar is not None:
            self.viewbar.update_mode()

    def _gl_fit_home(self):
        """Fit the model's box in the OpenGL view, the orientation kept."""
        self.gl.fit()
        self.gl.redraw()

    def _gl_glide(self, w1, up1, frm=None, to=None, frames=14):
        """Turn the shared camera to look along minus ``w1`` with ``up1`` up."""
        self.camera.w = w1
        self.camera.up = up1
        self.gl.redraw()
        self._camera_moved()
