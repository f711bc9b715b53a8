#include "support/errors.hpp"

#include <exception>
#include <new>

#include "support/function.hpp"
#include "support/ref.hpp"
#include "support/traceback.hpp"

namespace support {

namespace {
PyObject* take_raised_exception() noexcept {
    // A body that throws without the interpreter's error set would turn into a null return
    // without an exception; make that a visible SystemError instead.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native code failed without setting an exception");
    return PyErr_GetRaisedException();
}
}  // namespace

PyError::PyError() noexcept : exception_(take_raised_exception()) {}

PyError::~PyError() {
    if (handling_) {
        PyErr_SetHandledException(previous_handled_);
        Py_XDECREF(previous_handled_);
    }
    Py_XDECREF(exception_);
}

PyError::operator Handle() const noexcept {
    return Handle(exception_);
}

PyError& PyError::caught(const Frame& f) {
    if (!entry_added_) {
        entry_added_ = true;
        f.add_entry(*this);
    }
    if (!handling_) {
        handling_ = true;
        previous_handled_ = PyErr_GetHandledException();
        PyErr_SetHandledException(exception_);
    }
    return *this;
}

bool PyError::matches(Handle cls) const {
    auto valid = [](PyObject* candidate) { return PyExceptionClass_Check(candidate) != 0; };
    bool ok = true;
    if (PyTuple_Check(cls.get())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls.get()); i++) ok = ok && valid(PyTuple_GET_ITEM(cls.get(), i));
    } else {
        ok = valid(cls.get());
    }
    if (!ok) raise(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    return PyErr_GivenExceptionMatches(exception_, cls.get()) != 0;
}

void PyError::restore() const noexcept {
    PyErr_SetRaisedException(Py_XNewRef(exception_));
}

void PyError::add_traceback_entry(const char* function_name, const char* file_name, int line) noexcept {
    PyErr_SetRaisedException(exception_);
    support::add_traceback_entry(function_name, file_name, line);
    exception_ = PyErr_GetRaisedException();
}

void raise() {
    throw PyError();
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PyError();
}

void restore_current_exception() noexcept {
    try {
        throw;
    } catch (const PyError& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_SystemError, "native code raised a C++ exception: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "native code raised an unknown C++ exception");
    }
}

}  // namespace support
