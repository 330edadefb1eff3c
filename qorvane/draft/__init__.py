"""Qorvane draft package."""
