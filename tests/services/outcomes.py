"""What a call gives, in a form that compares equal between the native module and its Python
rendering: ("ok", the result's type name, the result), pydantic's errors by their list (less
the parts that name a documentation page or hold the input), or the exception's type and text.

    from outcomes import outcome
"""

from pydantic_core import ValidationError


def outcome(function, *args, kwargs=None):
    try:
        result = function(*args, **(kwargs or {}))
    except ValidationError as e:
        return "ValidationError", e.title, [{k: v for k, v in err.items() if k not in ("url", "input")}
                                            for err in e.errors()]
    except Exception as e:
        return type(e).__name__, str(e)
    return "ok", type(result).__name__, result
