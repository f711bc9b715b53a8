// Python errors as C++ exceptions.
//
// A Python error travels through C++ as `PyError`, which owns the exception object taken off
// the interpreter's error indicator when it is thrown; the indicator stays clear while C++
// unwinds. Every entry from the interpreter gives it back (`restore_current_exception`) and
// returns null. No other C++ exception may leave an entry.
//
// A handler reads as Python's `except X as e:`:
//     catch (PyError& e) { if (!e.caught(f).matches(f.global("X"_n))) throw; ... }
// `caught(f)` is what entering the clause does: the native body's traceback entry goes on the
// exception, and the exception becomes the one being handled (sys.exception(), and the
// __context__ of what the clause raises) until the clause ends.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace support {

class Frame;
class Handle;

class PyError {
public:
    // Takes the raised exception off the error indicator (a SystemError when none is set).
    PyError() noexcept;
    // A copy carries the exception, not the clause that handles it.
    PyError(const PyError& other) noexcept : exception_(Py_XNewRef(other.exception_)) {}
    PyError(PyError&& other) noexcept
        : exception_(std::exchange(other.exception_, nullptr)),
          previous_handled_(std::exchange(other.previous_handled_, nullptr)),
          handling_(std::exchange(other.handling_, false)),
          entry_added_(std::exchange(other.entry_added_, false)) {}
    PyError& operator=(const PyError&) = delete;
    // Ends the clause that handles it, if any: the exception handled before comes back.
    ~PyError();

    PyObject* exception() const noexcept { return exception_; }
    operator Handle() const noexcept;

    // Entering an except clause of the native body `f`; once per exception and body.
    PyError& caught(const Frame& f);
    // `except cls:`, with the interpreter's refusal of classes that are not exceptions.
    bool matches(Handle cls) const;

    // Puts the exception back on the error indicator; for the entries from the interpreter.
    void restore() const noexcept;
    // Whether the body's traceback entry is already on the exception.
    bool entry_added() const noexcept { return entry_added_; }
    // Puts an entry for `function_name` at `file_name`:`line` in front of its traceback.
    void add_traceback_entry(const char* function_name, const char* file_name, int line) noexcept;

private:
    friend class Frame;
    PyObject* exception_;
    PyObject* previous_handled_ = nullptr;
    bool handling_ = false;
    bool entry_added_ = false;
};

// Throws the error the interpreter has set.
[[noreturn]] void raise();
[[noreturn]] void raise(PyObject* type, const char* message);
template <class... A>
[[noreturn]] void raise_format(PyObject* type, const char* format, A... args) {
    PyErr_Format(type, format, args...);
    raise();
}

// At an entry from the interpreter, inside `catch (...)`: sets the interpreter's error from
// the C++ exception being handled (a PyError's own exception, else a SystemError or
// MemoryError that names it).
void restore_current_exception() noexcept;

}  // namespace support
