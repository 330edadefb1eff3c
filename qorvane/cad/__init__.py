"""Qorvane cad package."""
