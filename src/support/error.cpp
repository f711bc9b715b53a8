#include <new>

#include "support/ref.hpp"
#include "support/traceback.hpp"

namespace support {

void raise() {
    // A body that throws without the interpreter's error set would turn into a null return
    // without an exception; make that a visible SystemError instead.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native code failed without setting an exception");
    throw Error{};
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw Error{};
}

// Call it from within a catch block: the rethrow needs a current exception, and without one the
// program terminates. bad_alloc has to be caught before std::exception, its base.
void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const Error&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native code failed without setting an exception");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_SystemError, "native code raised a C++ exception: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "native code raised an unknown C++ exception");
    }
}

// Callers need not release the result; code that hands it to a reference-stealing call such as
// PyTuple_SET_ITEM must add a reference first.
PyObject* intern(const char* text) {
    // Interned names live as long as the process: the modules cannot be unloaded.
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) raise();
    return name;
}

namespace {
// Filled while the library loads, before any code of the interpreter can run.
constinit NameSlot* registered_names = nullptr;
}  // namespace

bool register_name(NameSlot* slot) noexcept {
    slot->next = registered_names;
    registered_names = slot;
    return true;
}

void intern_registered_names() {
    for (NameSlot* slot = registered_names; slot != nullptr; slot = slot->next)
        if (slot->object == nullptr) slot->object = intern(slot->text);
}

// Needs the Python exception still set, as in build_class's catch block, because the entry goes
// onto that exception's traceback.
void add_traceback_entry(const char* function_name, const char* file_name, int line) noexcept {
    _PyTraceback_Add(function_name, file_name, line);
}

namespace detail {
PyObject* make_kwnames(PyObject* const* names, std::size_t count) {
    PyObject* tuple = PyTuple_New(Py_ssize_t(count));
    if (tuple == nullptr) raise();
    for (std::size_t i = 0; i < count; i++) PyTuple_SET_ITEM(tuple, Py_ssize_t(i), Py_NewRef(names[i]));
    return tuple;
}
}  // namespace detail

bool Caught::matches(Handle cls) const {
    auto valid = [](PyObject* candidate) { return PyExceptionClass_Check(candidate) != 0; };
    bool ok = true;
    if (PyTuple_Check(cls.get())) {
        // All members are validated before matching starts, so (ValueError, 3) is a TypeError even
        // while a ValueError is being handled. An empty tuple passes and matches nothing.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls.get()); i++) ok = ok && valid(PyTuple_GET_ITEM(cls.get(), i));
    } else {
        ok = valid(cls.get());
    }
    if (!ok) raise(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    return PyErr_GivenExceptionMatches(exception_.get(), cls.get()) != 0;
}

void Caught::reraise() {
    // The interpreter takes over the reference, so this object must not be asked to match or
    // reraise afterwards.
    PyErr_SetRaisedException(exception_.release());
    throw Error{};
}

void unpack2(Handle item, Ref& first, Ref& second) {
    PyObject* object = item.get();
    if ((PyTuple_CheckExact(object) && PyTuple_GET_SIZE(object) == 2) ||
        (PyList_CheckExact(object) && PyList_GET_SIZE(object) == 2)) {
        PyObject** items = PyTuple_CheckExact(object) ? &PyTuple_GET_ITEM(object, 0) : &PyList_GET_ITEM(object, 0);
        // Both items are held before an output changes: assigning to `first` may drop its old
        // value, and that can free the container or run code that alters the list.
        Ref a(Handle{items[0]}), b(Handle{items[1]});
        first = std::move(a);
        second = std::move(b);
        return;
    }
    Ref iterator = Ref::steal_or_null(PyObject_GetIter(object));
    if (iterator.is_null()) {
        // The text is replaced just for a type that offers no iteration; a TypeError raised inside
        // an object's own __iter__ goes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(object)->tp_iter == nullptr &&
            !PySequence_Check(object)) {
            PyErr_Clear();
            raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(object)->tp_name);
        }
        raise();
    }
    // Exact tuples and lists of other lengths come here too: length 1 reports "got 1", length 3
    // fails on the extra item. The outputs are assigned after that check, so a failure leaves them
    // untouched.
    Ref values[2];
    for (int i = 0; i < 2; i++)
        if (!next(iterator, values[i]))
            raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
    Ref extra;
    if (next(iterator, extra)) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    first = std::move(values[0]);
    second = std::move(values[1]);
}

Ref call_with_mapping(Handle callable, Handle mapping) {
    static PyObject* const no_arguments = PyTuple_New(0);
    if (no_arguments == nullptr) raise();
    // The mapping is merged into a new dict, as the interpreter does for f(**mapping): a dict
    // is copied, any other mapping read through keys() and one subscription per key, a key
    // seen twice being an error; the texts are the interpreter's.
    Ref keywords = new_dict();
    // Mode 2 makes a repeated key a KeyError whose one argument is the key, the shape the handler
    // below looks for. A KeyError of another shape is put back and raised as it is.
    if (_PyDict_MergeEx(keywords.get(), mapping.get(), 2) < 0) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            Ref function = Ref::steal(_PyObject_FunctionStr(callable.get()));
            raise_format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", function.get(),
                         Py_TYPE(mapping.get())->tp_name);
        }
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            Ref exception = Ref::steal_or_null(PyErr_GetRaisedException());
            PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(exception.get())->args;
            if (args != nullptr && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1) {
                Ref function = Ref::steal(_PyObject_FunctionStr(callable.get()));
                raise_format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", function.get(),
                             PyTuple_GET_ITEM(args, 0));
            }
            PyErr_SetRaisedException(exception.release());
        }
        raise();
    }
    return Ref::steal(PyObject_Call(callable.get(), no_arguments, keywords.get()));
}

}  // namespace support
