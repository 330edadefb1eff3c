"""Qorvane gui package."""
