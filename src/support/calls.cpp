#include "support/calls.hpp"

namespace support {

namespace detail {
PyObject* make_kwnames(PyObject* const* names, std::size_t count) {
    PyObject* tuple = PyTuple_New(Py_ssize_t(count));
    if (tuple == nullptr) raise();
    for (std::size_t i = 0; i < count; i++) PyTuple_SET_ITEM(tuple, Py_ssize_t(i), Py_NewRef(names[i]));
    return tuple;
}

void call_failed(PyObject* callable) {
    if (!PyErr_Occurred()) _Py_CheckFunctionResult(PyThreadState_Get(), callable, nullptr, nullptr);
    raise();
}
}  // namespace detail

Ref map_method(Handle object, Handle name, Handle iterable) {
    Items items(iterable);
    Ref result = new_list();
    for (Ref item; items.next(item);) append(result, method(object, name)(item));
    return result;
}

Ref call_with_mapping(Handle callable, Handle mapping) {
    static PyObject* const no_arguments = PyTuple_New(0);
    if (no_arguments == nullptr) raise();
    // The mapping is merged into a new dict, as the interpreter does for f(**mapping): a dict
    // is copied, any other mapping read through keys() and one subscription per key, a key
    // seen twice being an error; the texts are the interpreter's.
    Ref keywords = new_dict();
    if (_PyDict_MergeEx(keywords.get(), mapping.get(), 2) < 0) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            Ref function = Ref::steal(_PyObject_FunctionStr(callable.get()));
            raise_format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", function.get(),
                         Py_TYPE(mapping.get())->tp_name);
        }
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            Ref exception = Ref::steal_or_null(PyErr_GetRaisedException());
            Ref arguments = Ref::steal_or_null(PyException_GetArgs(exception.get()));
            PyObject* args = arguments.get();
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
