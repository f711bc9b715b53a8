// Owned and borrowed references, the error bridge, interned names and calls.
//
// A Python error travels through C++ as the exception `Error`: the interpreter's error
// indicator is already set when it is thrown, and every entry from the interpreter turns
// it back into a null return. No other C++ exception may leave an entry.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace support {

// The interpreter's error indicator is set.
struct Error {};

[[noreturn]] void raise();
[[noreturn]] void raise(PyObject* type, const char* message);
template <class... A>
[[noreturn]] void raise_format(PyObject* type, const char* format, A... args) {
    PyErr_Format(type, format, args...);
    raise();
}

// Sets the interpreter's error for a C++ exception that is not `Error`; used at entries.
void set_error_from_current_exception() noexcept;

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

// ---- Interned names: "text"_n is interned once and kept for the process.
//
// The names are interned by module start-up, in the main interpreter, before the module body
// runs: each one spelled anywhere in the code registers itself when the library is loaded.
// A name interned on first use could be interned by a subinterpreter, which frees its
// interned strings when it ends, while the process keeps using the name.

template <std::size_t N>
struct FixedString {
    char data[N];
    constexpr FixedString(const char (&text)[N]) { std::copy_n(text, N, data); }
};

PyObject* intern(const char* text);

struct NameSlot {
    const char* text;
    PyObject* object;
    NameSlot* next;
};
// Links a slot into the library's list; it runs while the library loads and calls nothing
// of the interpreter.
bool register_name(NameSlot* slot) noexcept;
// Interns every registered name that is not yet interned.
void intern_registered_names();

template <FixedString S>
struct Name {
    static PyObject* get() noexcept {
        (void)registered;
        return slot.object;
    }
    operator Handle() const { return get(); }

private:
    static inline NameSlot slot{S.data, nullptr, nullptr};
    static inline const bool registered = register_name(&slot);
};

namespace literals {
template <FixedString S>
constexpr Name<S> operator""_n() {
    return {};
}
}  // namespace literals

// A keyword argument of a call: kw("id"_n, value).
template <FixedString S>
struct Kw {
    static constexpr auto text = S;
    Handle value;
};
template <FixedString S>
Kw<S> kw(Name<S>, Handle value) {
    return {value};
}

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
inline bool is_true(Handle object) {
    int truth = PyObject_IsTrue(object.get());
    if (truth < 0) raise();
    return truth != 0;
}
inline Ref eq(Handle left, Handle right) {
    return Ref::steal(PyObject_RichCompare(left.get(), right.get(), Py_EQ));
}
inline Ref ne(Handle left, Handle right) {
    return Ref::steal(PyObject_RichCompare(left.get(), right.get(), Py_NE));
}
inline Ref attr(Handle object, Handle name) {
    return Ref::steal(PyObject_GetAttr(object.get(), name.get()));
}
inline void set_attr(Handle object, Handle name, Handle value) {
    if (PyObject_SetAttr(object.get(), name.get(), value.get()) < 0) raise();
}
inline Ref item(Handle object, Handle key) {
    return Ref::steal(PyObject_GetItem(object.get(), key.get()));
}
inline void set_item(Handle object, Handle key, Handle value) {
    if (PyObject_SetItem(object.get(), key.get(), value.get()) < 0) raise();
}
inline Ref str(const char* text) {
    return Ref::steal(PyUnicode_FromString(text));
}
inline Ref str(Handle object) {
    return Ref::steal(PyObject_Str(object.get()));
}
// The builtin format(value, spec); an empty spec when none is given.
inline Ref format(Handle value, Handle spec = Handle(nullptr)) {
    return Ref::steal(PyObject_Format(value.get(), spec.get()));
}
inline Ref concat(Handle left, Handle right) {
    return Ref::steal(PyUnicode_Concat(left.get(), right.get()));
}
inline Ref new_list() {
    return Ref::steal(PyList_New(0));
}
inline void append(Handle list, Handle value) {
    if (PyList_Append(list.get(), value.get()) < 0) raise();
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
// The builtin len().
inline Py_ssize_t len(Handle object) {
    Py_ssize_t length = PyObject_Length(object.get());
    if (length < 0) raise();
    return length;
}

// for a, b in ...: unpacks one item into exactly two values, with the interpreter's texts.
void unpack2(Handle item, Ref& first, Ref& second);

// ---- Calls, through vectorcall: positional arguments first, then kw(...) arguments.

namespace detail {
template <class T>
struct is_kw : std::false_type {};
template <FixedString S>
struct is_kw<Kw<S>> : std::true_type {};

template <class T>
PyObject* pointer(const T& argument) {
    if constexpr (is_kw<T>::value)
        return argument.value.get();
    else
        return Handle(argument).get();
}
template <class T>
PyObject* keyword_name() {
    if constexpr (is_kw<T>::value)
        return Name<T::text>::get();
    else
        return nullptr;
}

PyObject* make_kwnames(PyObject* const* names, std::size_t count);

template <class... A>
constexpr bool keywords_last() {
    bool seen = false, ok = true;
    ((seen = seen || is_kw<A>::value, ok = ok && (!seen || is_kw<A>::value)), ...);
    return ok;
}

template <class... A>
PyObject* kwnames() {
    constexpr std::size_t count = (0 + ... + std::size_t(is_kw<A>::value));
    if constexpr (count == 0) {
        return nullptr;
    } else {
        static PyObject* const names = [] {
            PyObject* all[] = {keyword_name<A>()...};
            PyObject* only[count];
            std::size_t n = 0;
            for (PyObject* name : all)
                if (name != nullptr) only[n++] = name;
            return make_kwnames(only, count);
        }();
        return names;
    }
}
}  // namespace detail

template <class... A>
Ref call(Handle callable, const A&... arguments) {
    static_assert(detail::keywords_last<A...>(), "keyword arguments come last");
    constexpr std::size_t total = sizeof...(A);
    constexpr std::size_t keywords = (0 + ... + std::size_t(detail::is_kw<A>::value));
    PyObject* stack[total + 1] = {nullptr, detail::pointer(arguments)...};
    return Ref::steal(PyObject_Vectorcall(
        callable.get(), stack + 1, (total - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET, detail::kwnames<A...>()));
}

// object.name(arguments...), without a bound-method object when the attribute is a method.
template <class... A>
Ref call_method(Handle object, Handle name, const A&... arguments) {
    static_assert(detail::keywords_last<A...>(), "keyword arguments come last");
    constexpr std::size_t total = sizeof...(A) + 1;
    constexpr std::size_t keywords = (0 + ... + std::size_t(detail::is_kw<A>::value));
    PyObject* stack[total] = {object.get(), detail::pointer(arguments)...};
    return Ref::steal(PyObject_VectorcallMethod(name.get(), stack, (total - keywords), detail::kwnames<A...>()));
}

// Exported by the interpreter (the attribute look-up of a method call), declared only in its
// internal headers: 1 and an unbound function when the attribute is a method of the type,
// else 0 and the attribute itself.
extern "C" int _PyObject_GetMethod(PyObject* object, PyObject* name, PyObject** method);

// object.name looked up now, as the interpreter does for a call, and called later, after the
// arguments are evaluated: the order of `obj.name(args)` in Python, without a bound-method
// object when the attribute is a plain method.
class Method {
public:
    Method(Handle object, Handle name) {
        PyObject* found = nullptr;
        bool unbound = _PyObject_GetMethod(object.get(), name.get(), &found) != 0;
        callable_ = Ref::steal(found);
        if (unbound) self_ = Ref(object);
    }

    template <class... A>
    Ref operator()(const A&... arguments) const {
        static_assert(detail::keywords_last<A...>(), "keyword arguments come last");
        constexpr std::size_t total = sizeof...(A);
        constexpr std::size_t keywords = (0 + ... + std::size_t(detail::is_kw<A>::value));
        PyObject* stack[total + 2] = {nullptr, self_.get(), detail::pointer(arguments)...};
        // Without self, the arguments start one slot later and the slot before them is free.
        PyObject** start = self_.is_null() ? stack + 2 : stack + 1;
        std::size_t count = (total - keywords) + (self_.is_null() ? 0 : 1);
        return Ref::steal(PyObject_Vectorcall(callable_.get(), start, count | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              detail::kwnames<A...>()));
    }

private:
    Ref callable_;
    Ref self_;
};

// callable(**mapping), with the interpreter's rules and texts for a ** argument.
Ref call_with_mapping(Handle callable, Handle mapping);

}  // namespace support

namespace support {

// The exception an except clause is looking at, taken from the error indicator.
class Caught {
public:
    // Takes the raised exception off the error indicator.
    static Caught take() noexcept { return Caught(Ref::steal_or_null(PyErr_GetRaisedException())); }
    // `except cls:` — with the interpreter's refusal of classes that are not exceptions.
    bool matches(Handle cls) const;
    Handle exception() const noexcept { return exception_; }
    // Raises it again, unchanged.
    [[noreturn]] void reraise();

private:
    explicit Caught(Ref exception) noexcept : exception_(std::move(exception)) {}
    Ref exception_;
};

// While an except clause runs: the caught exception is the one being handled, so that
// sys.exception() shows it and what the clause raises carries it as __context__.
class Handling {
public:
    explicit Handling(const Caught& caught) noexcept : previous_(Ref::steal_or_null(PyErr_GetHandledException())) {
        PyErr_SetHandledException(caught.exception().get());
    }
    ~Handling() { PyErr_SetHandledException(previous_.get()); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    Ref previous_;
};

}  // namespace support
