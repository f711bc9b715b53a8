#include "support/ref.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace support {

namespace detail {
void raise_key_error(Handle key) {
    if (!PyErr_Occurred()) {
        // As the dict raises it: the key is the one argument, even when it is a tuple.
        Ref arguments = Ref::steal(PyTuple_Pack(1, key.get()));
        PyErr_SetObject(PyExc_KeyError, arguments.get());
    }
    raise();
}

Ref find_by_subscription(Handle mapping, Handle key) {
    Ref value = Ref::steal_or_null(PyObject_GetItem(mapping.get(), key.get()));
    if (!value.is_null()) return value;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) raise();
    PyErr_Clear();
    return Ref();
}
}  // namespace detail

Ref join(std::initializer_list<Handle> parts) {
    Py_ssize_t length = 0;
    Py_UCS4 widest = 0;
    for (Handle part : parts) {
        length += PyUnicode_GET_LENGTH(part.get());
        widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(part.get()));
    }
    Ref text = Ref::steal(PyUnicode_New(length, widest));
    // A part of the text's own width is copied as it is; a narrower one is widened.
    int kind = PyUnicode_KIND(text.get());
    auto* data = static_cast<char*>(PyUnicode_DATA(text.get()));
    Py_ssize_t at = 0;
    for (Handle part : parts) {
        Py_ssize_t size = PyUnicode_GET_LENGTH(part.get());
        if (PyUnicode_KIND(part.get()) == kind)
            std::memcpy(data + at * kind, PyUnicode_DATA(part.get()), std::size_t(size * kind));
        else if (PyUnicode_CopyCharacters(text.get(), at, part.get(), 0, size) < 0)
            raise();
        at += size;
    }
    return text;
}

Ref f_string(Handle prefix, Handle value) {
    PyObject* object = value.get();
    if (PyLong_CheckExact(object) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(object)) &&
        PyUnicode_CheckExact(prefix.get()) && PyUnicode_IS_ASCII(prefix.get())) {
        // An int of one internal digit has the decimal text that std::to_chars writes: the
        // text is made in one allocation, without the int's own text in between.
        char digits[24];
        Py_ssize_t number = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(object));
        char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        Py_ssize_t head = PyUnicode_GET_LENGTH(prefix.get());
        Ref text = Ref::steal(PyUnicode_New(head + (end - digits), 127));
        auto* data = static_cast<char*>(PyUnicode_DATA(text.get()));
        std::memcpy(data, PyUnicode_DATA(prefix.get()), std::size_t(head));
        std::memcpy(data + head, digits, std::size_t(end - digits));
        return text;
    }
    return concat(prefix, format(value));
}

Ref load_global(Handle globals, Handle builtins, Handle name) {
    Ref value = find_in_dict(globals, name);
    if (value.is_null()) value = find_item(builtins, name);
    if (value.is_null()) raise_format(PyExc_NameError, "name '%U' is not defined", name.get());
    return value;
}

void unpack2(Handle item, Ref& first, Ref& second) {
    PyObject* object = item.get();
    if ((PyTuple_CheckExact(object) && PyTuple_GET_SIZE(object) == 2) ||
        (PyList_CheckExact(object) && PyList_GET_SIZE(object) == 2)) {
        PyObject** items = PyTuple_CheckExact(object) ? &PyTuple_GET_ITEM(object, 0) : &PyList_GET_ITEM(object, 0);
        Ref a(Handle{items[0]}), b(Handle{items[1]});
        first = std::move(a);
        second = std::move(b);
        return;
    }
    Ref iterator = Ref::steal_or_null(PyObject_GetIter(object));
    if (iterator.is_null()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(object)->tp_iter == nullptr &&
            !PySequence_Check(object)) {
            PyErr_Clear();
            raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(object)->tp_name);
        }
        raise();
    }
    Ref values[2];
    for (int i = 0; i < 2; i++)
        if (!next(iterator, values[i]))
            raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
    Ref extra;
    if (next(iterator, extra)) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    first = std::move(values[0]);
    second = std::move(values[1]);
}

}  // namespace support
