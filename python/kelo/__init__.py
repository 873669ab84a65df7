"""kelo: an event-sourced runtime for pipelines of LLM agents and tools."""

from kelo import _kelo_core
from kelo._kelo_core import *  # noqa: F401,F403

__all__ = list(getattr(_kelo_core, "__all__", [])) + ["tool"]


def tool(func=None, /, *, name=None, description=None, intention=None, requires_approval=None, no_resume=None):
    """Mark a function in ``tools/*.py`` as a project tool.

    Use it bare (``@tool``) or with options (``@tool(name="x", requires_approval=True)``).
    The function itself is returned unchanged, so it stays callable with its own signature;
    discovery reads the ``_kelo_tool*`` attributes set here.
    """

    def mark(f):
        f._kelo_tool = True
        f._kelo_tool_name = name
        f._kelo_tool_description = description
        f._kelo_tool_intention = intention
        f._kelo_tool_requires_approval = requires_approval
        f._kelo_tool_no_resume = no_resume
        return f

    if func is not None:
        return mark(func)
    return mark
