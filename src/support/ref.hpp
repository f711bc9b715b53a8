// Owned and borrowed references, and the plain operations of the interpreter on them.
#pragma once

#include "support/errors.hpp"

#include <initializer_list>
#include <utility>

namespace support {

// A borrowed reference: valid only while its owner keeps the object alive.
class Handle {
public:
    Handle(PyObject* object) noexcept : object_(object) {}
    PyObject* get() const noexcept { return object_; }

private:
    PyObject* object_;
};

// An owned (strong) reference. Null only when default-constructed or moved from.
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(Handle handle) noexcept : object_(Py_XNewRef(handle.get())) {}
    Ref(const Ref& other) noexcept : object_(Py_XNewRef(other.object_)) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    // Takes ownership of a new reference returned by the C API; null means the call failed.
    static Ref steal(PyObject* object) {
        if (object == nullptr) raise();
        return Ref(object, Stolen{});
    }
    // Takes ownership of a new reference that may be null without an error (a miss).
    static Ref steal_or_null(PyObject* object) noexcept { return Ref(object, Stolen{}); }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    bool is_null() const noexcept { return object_ == nullptr; }
    operator Handle() const noexcept { return Handle(object_); }

private:
    struct Stolen {};
    Ref(PyObject* object, Stolen) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// ---- Plain operations, each the interpreter's own.

inline Ref none() noexcept {
    return Ref(Handle(Py_None));
}
inline Ref py_bool(bool value) noexcept {
    return Ref(Handle(value ? Py_True : Py_False));
}
inline bool is_none(Handle object) noexcept {
    return object.get() == Py_None;
}
// True, False and None answer at once, as the interpreter's own truth test answers them first.
inline bool is_true(Handle object) {
    PyObject* value = object.get();
    if (value == Py_True) return true;
    if (value == Py_False || value == Py_None) return false;
    int truth = PyObject_IsTrue(value);
    if (truth < 0) raise();
    return truth != 0;
}
inline Ref eq(Handle left, Handle right) {
    return Ref::steal(PyObject_RichCompare(left.get(), right.get(), Py_EQ));
}
inline Ref ne(Handle left, Handle right) {
    return Ref::steal(PyObject_RichCompare(left.get(), right.get(), Py_NE));
}
// object.name, the name being a str: straight to the type's look-up, as PyObject_GetAttr
// ends up doing.
inline Ref attr(Handle object, Handle name) {
    getattrofunc getattro = Py_TYPE(object.get())->tp_getattro;
    if (getattro != nullptr) return Ref::steal(getattro(object.get(), name.get()));
    return Ref::steal(PyObject_GetAttr(object.get(), name.get()));
}
// object.name = value. An interned str is what PyObject_SetAttr would hand the type's slot
// after interning the name, so such a name goes to the slot straight away.
inline void set_attr(Handle object, Handle name, Handle value) {
    PyObject* key = name.get();
    setattrofunc setattro = Py_TYPE(object.get())->tp_setattro;
    int failed = setattro != nullptr && PyUnicode_CheckExact(key) && PyUnicode_CHECK_INTERNED(key)
                     ? setattro(object.get(), key, value.get())
                     : PyObject_SetAttr(object.get(), key, value.get());
    if (failed < 0) raise();
}
// globals[key], globals being a dict: null on a miss.
inline Ref find_in_dict(Handle dict, Handle key) {
    PyObject* value = PyDict_GetItemWithError(dict.get(), key.get());
    if (value == nullptr && PyErr_Occurred()) raise();
    return Ref(Handle(value));
}
namespace detail {
[[noreturn, gnu::cold]] void raise_key_error(Handle key);
Ref find_by_subscription(Handle mapping, Handle key);
}  // namespace detail
// object[key]; an exact dict answers from its own look-up, with the KeyError it raises.
inline Ref item(Handle object, Handle key) {
    if (!PyDict_CheckExact(object.get())) return Ref::steal(PyObject_GetItem(object.get(), key.get()));
    PyObject* value = PyDict_GetItemWithError(object.get(), key.get());
    if (value == nullptr) detail::raise_key_error(key);
    return Ref(Handle(value));
}
// mapping[key] as a name look-up reads it: an exact dict's own look-up, else subscription,
// where a KeyError means a miss. Null on a miss.
inline Ref find_item(Handle mapping, Handle key) {
    if (PyDict_CheckExact(mapping.get())) return find_in_dict(mapping, key);
    return detail::find_by_subscription(mapping, key);
}
// A global name as a function reads it: the globals, then the builtins (any mapping), else
// the interpreter's NameError.
Ref load_global(Handle globals, Handle builtins, Handle name);
inline void set_item(Handle object, Handle key, Handle value) {
    int failed = PyDict_CheckExact(object.get()) ? PyDict_SetItem(object.get(), key.get(), value.get())
                                                 : PyObject_SetItem(object.get(), key.get(), value.get());
    if (failed < 0) raise();
}
// `value == constant` as a truth, the constant a str or int of this code's own: a value that
// is the constant itself is then a str or int, whose == is reflexive, so the identity
// shortcut answers as the comparison would.
inline bool equals_constant(Handle value, Handle constant) {
    int equal = PyObject_RichCompareBool(value.get(), constant.get(), Py_EQ);
    if (equal < 0) raise();
    return equal != 0;
}
inline Ref str(const char* text) {
    return Ref::steal(PyUnicode_FromString(text));
}
inline Ref str(Handle object) {
    return Ref::steal(PyObject_Str(object.get()));
}
// The builtin format(value, spec); an empty spec when none is given. Without a spec, an exact
// str is itself and an exact int its decimal text, as PyObject_Format answers them, but
// without its signal check on the way: a pending signal waits for the interpreter's next
// check, as it does in Cython's f-strings.
inline Ref format(Handle value, Handle spec = Handle(nullptr)) {
    PyObject* object = value.get();
    if (spec.get() == nullptr) {
        if (PyUnicode_CheckExact(object)) return Ref(value);
        if (PyLong_CheckExact(object)) return Ref::steal(PyLong_Type.tp_repr(object));
    }
    return Ref::steal(PyObject_Format(object, spec.get()));
}
inline Ref concat(Handle left, Handle right) {
    return Ref::steal(PyUnicode_Concat(left.get(), right.get()));
}
// f"{prefix}{value}" with a str prefix: concat(prefix, format(value)).
Ref f_string(Handle prefix, Handle value);
inline Ref new_list() {
    return Ref::steal(PyList_New(0));
}
// list.append(value): in place while the list has room, as the list's own append does
// before it grows the list.
inline void append(Handle list, Ref&& value) {
    if (PyList_Check(list.get())) [[likely]] {
        auto* items = reinterpret_cast<PyListObject*>(list.get());
        Py_ssize_t size = Py_SIZE(items);
        if (items->allocated > size) [[likely]] {
            PyList_SET_ITEM(items, size, value.release());
            Py_SET_SIZE(items, size + 1);
            return;
        }
    }
    if (PyList_Append(list.get(), value.get()) < 0) raise();
}
inline void append(Handle list, Handle value) {
    append(list, Ref(value));
}
inline Ref new_dict() {
    return Ref::steal(PyDict_New());
}
inline Ref iter(Handle iterable) {
    return Ref::steal(PyObject_GetIter(iterable.get()));
}
// Advances an iterator: false when it is exhausted, throws when it raised.
inline bool next(Handle iterator, Ref& out) {
    out = Ref::steal_or_null(PyIter_Next(iterator.get()));
    if (!out.is_null()) return true;
    if (PyErr_Occurred()) raise();
    return false;
}

// `for item in iterable`: an exact list is walked by index, its length read at each step, as
// its own iterator walks it; anything else through iter() and next().
class Items {
public:
    explicit Items(Handle iterable)
        : list_(PyList_CheckExact(iterable.get()) ? Ref(iterable) : Ref()),
          iterator_(list_.is_null() ? iter(iterable) : Ref()) {}
    bool next(Ref& out) {
        if (iterator_.is_null()) {
            if (index_ >= PyList_GET_SIZE(list_.get())) return false;
            out = Ref(Handle(PyList_GET_ITEM(list_.get(), index_++)));
            return true;
        }
        return support::next(iterator_, out);
    }

private:
    Ref list_;
    Ref iterator_;
    Py_ssize_t index_ = 0;
};

// One text from str parts, in one allocation.
Ref join(std::initializer_list<Handle> parts);

// The builtin len().
inline Py_ssize_t len(Handle object) {
    Py_ssize_t length = PyObject_Length(object.get());
    if (length < 0) raise();
    return length;
}

// for a, b in ...: unpacks one item into exactly two values, with the interpreter's texts.
void unpack2(Handle item, Ref& first, Ref& second);

}  // namespace support
