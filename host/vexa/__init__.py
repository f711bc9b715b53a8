"""Namespace root of the stand-in host."""
