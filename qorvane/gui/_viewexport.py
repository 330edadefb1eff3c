"""Images of the viewer: the view written to a file.

``ViewExport`` writes the picture on show, its type following the file
name's extension: raster types straight from the OpenGL pane when it draws
the picture, everything else drawn by Matplotlib (at 200 dots per inch, a
tight box and the figure's background, moving particles held still). It
keeps no state; the figure, the stage and the particles are its viewer's.
"""

import contextlib
import os

from qorvane._atomic import write_with


# File types taken straight from the OpenGL pane's picture.
_RASTER = (".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff")


def _image_format(ext):
    """The Pillow format name of a file extension (".png" -> "PNG")."""
    from PIL import Image
    fmt = Image.registered_extensions().get(ext)
    if fmt is None:
        raise ValueError(f"Images cannot be written as {ext or 'files without an extension'}; "
                         "choose PNG, JPEG, BMP or TIFF.")
    return fmt


class ViewExport:
    """Image files of the viewer ``vw``."""

    def __init__(self, vw):
        self.vw = vw

    def _save_figure(self, path):
        vw = self.vw
        ext = os.path.splitext(path)[1][1:].lower() or None
        if ext is not None and ext not in vw.canvas.get_supported_filetypes():
            raise ValueError(f"The view cannot be saved as .{ext}; choose PNG, PDF or SVG.")
        write_with(path, lambda f: vw.fig.savefig(f, format=ext, dpi=200, bbox_inches="tight",
                                                  facecolor=vw.fig.get_facecolor()))

    def image_writer(self, path):
        """A function that writes the view as :meth:`save` does, safe to call on
        another thread: the Matplotlib figure of the view (for an OpenGL view, the
        same scene drawn by Matplotlib; a raster OpenGL view is its snapshot, saved
        now) is copied now, and the copy is made again and drawn into the file in
        the call. A figure that cannot be copied is saved now, and the function
        does nothing."""
        vw = self.vw
        ext = os.path.splitext(path)[1][1:].lower() or None
        if ext is not None and ext not in vw.canvas.get_supported_filetypes():
            raise ValueError(f"The view cannot be saved as .{ext}; choose PNG, PDF or SVG.")
        copied = None
        if not (vw.stage.gl_active and vw.stage.gl_last is not None):
            copied = self._figure_copy(path)
        elif "." + (ext or "") in _RASTER:
            write = self._gl_raster_writer(path)
            if write is not None:
                return write
            with self._drawn_by_matplotlib():
                copied = self._figure_copy(path)
        else:
            with self._drawn_by_matplotlib():
                copied = self._figure_copy(path)
        if copied is None:
            return lambda: None
        face = vw.fig.get_facecolor()

        def write():
            import pickle
            fig = pickle.loads(copied)
            write_with(path, lambda f: fig.savefig(
                f, format=ext, dpi=200, bbox_inches="tight", facecolor=face))

        return write

    @contextlib.contextmanager
    def _drawn_by_matplotlib(self):
        """The view's last OpenGL drawing drawn by Matplotlib (with its overlay) for the
        body of the block, and by OpenGL again (with its overlay) after it. The
        hidden canvas is not painted for the Matplotlib drawing."""
        vw = self.vw
        name, args, kwargs = vw.stage.gl_last
        overlay = vw.stage.gl_overlay_args
        pending = getattr(vw.canvas, "_idle_draw_id", None)
        # drawn at the size of the pane shown: the hidden canvas keeps the size it had
        # when it was last shown (or the figure's first one)
        kept = vw.fig.get_size_inches()
        try:
            w, h = vw.stage.gl.winfo_width(), vw.stage.gl.winfo_height()
        except Exception:  # noqa: BLE001 - no pane to measure: the figure's size
            w = h = 0
        try:
            if w > 1 and h > 1:
                vw.fig.set_size_inches(w / vw.fig.dpi, h / vw.fig.dpi, forward=False)
            with vw.stage.matplotlib_forced():
                getattr(vw, name)(*args, **kwargs)
                if overlay is not None:
                    vw.overlay(*overlay[0], **overlay[1])
                yield
        finally:
            vw.fig.set_size_inches(*kept, forward=False)
            getattr(vw, name)(*args, **kwargs)
            if overlay is not None:
                vw.overlay(*overlay[0], **overlay[1])
            job = getattr(vw.canvas, "_idle_draw_id", None)
            if job and not pending and vw.stage.gl_active:
                vw.canvas.get_tk_widget().after_cancel(job)
                vw.canvas._idle_draw_id = None

    def _figure_copy(self, path):
        """The pickled bytes of the view's figure (particles drawn like the rest), or
        None after saving the figure to ``path`` here when it cannot be copied."""
        vw = self.vw
        import pickle
        sc = vw._particles.get("sc") if vw._particles else None
        if sc is not None:
            sc.set_animated(False)
        try:
            try:
                return pickle.dumps(vw.fig)
            except Exception:  # an artist that cannot be copied: saved here instead
                self._save_figure(path)
                return None
        finally:
            if sc is not None:
                sc.set_animated(True)

    def save(self, path):
        """Write the view to the image file ``path``; the extension names the
        format (PNG, PDF, SVG, ...). The file is replaced in one step, so a
        failed save leaves an earlier picture as it was."""
        vw = self.vw
        if vw.stage.gl_active and vw.stage.gl_last is not None:
            self._gl_save(path)
            return
        sc = vw._particles.get("sc") if vw._particles else None
        if sc is not None:
            sc.set_animated(False)
        try:
            self._save_figure(path)
        finally:
            if sc is not None:
                sc.set_animated(True)

    def _gl_save(self, path):
        """Write the OpenGL view: a snapshot for raster formats, else the same
        scene drawn once more by Matplotlib; the OpenGL view is drawn again after."""
        if os.path.splitext(path)[1].lower() in _RASTER:
            write = self._gl_raster_writer(path)
            if write is not None:
                write()
                return
        with self._drawn_by_matplotlib():
            self._save_figure(path)

    def _gl_raster_writer(self, path):
        """A function that writes the OpenGL view's snapshot, with the title, legend
        and colour bar drawn over it, to the raster file ``path``, safe to call on
        another thread; None when the view gives no snapshot. The pixels are read
        and the picture composed now (the OpenGL context is this thread's); the
        drawing, the encoding and the writing happen in the call."""
        vw = self.vw
        shot = vw.stage.gl.snapshot()
        if shot is None:
            return None
        picture = vw.stage.gl_picture(shot)
        fmt = _image_format(os.path.splitext(path)[1].lower())
        title = vw.stage.gl_texts.get("title")

        def write():
            import io

            from PIL import Image
            from PIL.PngImagePlugin import PngInfo
            raw = io.BytesIO()
            picture.savefig(raw, format="png", dpi=100)
            raw.seek(0)
            image = Image.open(raw).convert("RGB")
            extra = {}
            if fmt == "PNG" and title:
                extra["pnginfo"] = PngInfo()
                extra["pnginfo"].add_text("Title", title)
            write_with(path, lambda f: image.save(f, format=fmt, **extra))

        return write
