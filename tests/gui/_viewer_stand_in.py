"""A small stand-in of the 3D viewer for the widgets that float over it: a
Tk frame with a camera, a backdrop, view settings and view commands that turn
the camera at once and record each call in ``calls``."""

import tkinter as tk

import numpy as np

from qorvane.gui.camera import Camera


class _Canvas:
    def __init__(self, widget):
        self.widget = widget

    def get_tk_widget(self):
        return self.widget


class StandInViewer(tk.Frame):
    def __init__(self, master, corner="#F4F6F9", gradient=None, width=600, height=400):
        super().__init__(master, width=width, height=height, background=corner)
        self.camera = Camera()
        self.corner = corner
        self.gradient = gradient
        self.view = {}
        self.design = True
        self.gl_active = False
        surface = tk.Frame(self, background=corner)
        surface.place(x=0, y=0, relwidth=1, relheight=1)
        self.canvas = _Canvas(surface)
        self.calls = []

    def corner_colour(self):
        return self.corner

    def _design_gradient(self):
        return self.gradient

    def orient(self, towards_eye, up):
        self.calls.append(("orient", towards_eye, up))
        w = np.asarray(towards_eye, float)
        w = w / np.linalg.norm(w)
        u = np.asarray(up, float)
        u = u - w * np.dot(u, w)
        self.camera.w, self.camera.up = w, u / np.linalg.norm(u)

    def view_preset(self, key):
        self.calls.append(("view_preset", key))
        if key == "iso":
            self.camera.set_view(35.264, -45)

    def home(self):
        self.calls.append(("home",))

    def set_projection(self, kind):
        self.calls.append(("set_projection", kind))
        self.view["projection"] = kind
