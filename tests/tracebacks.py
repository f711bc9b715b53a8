"""What a test compares of a traceback: the entries below the test's own frame."""


def entries(error, skip=1):
    """(co_name, co_qualname) of each traceback entry of `error`, after the first `skip`."""
    found = []
    tb = error.__traceback__
    while tb is not None:
        found.append((tb.tb_frame.f_code.co_name, tb.tb_frame.f_code.co_qualname))
        tb = tb.tb_next
    return found[skip:]


def native_entries(error):
    """(qualified name, file, line) of the entries that native bodies added."""
    return [(tb.tb_frame.f_code.co_qualname, tb.tb_frame.f_code.co_filename, tb.tb_lineno)
            for tb in walk(error.__traceback__) if tb.tb_frame.f_code.co_filename.endswith(".cpp")]


def walk(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


def raised(call):
    """The exception that call() raises; fails when it returns."""
    try:
        call()
    except BaseException as error:  # noqa: B036 - whatever leaves the call is compared
        return error
    raise AssertionError("the call returned")
