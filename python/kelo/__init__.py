"""kelo: an event-sourced runtime for pipelines of LLM agents and tools."""

from kelo import _kelo_core
from kelo._kelo_core import *  # noqa: F401,F403

__all__ = list(getattr(_kelo_core, "__all__", []))
