// Calls through vectorcall: call(callable, args...) and method(object, "name"_n)(args...).
//
// `method(object, name)(arguments...)` is the one way to call a method: C++ evaluates the
// function part of a call before its arguments, so the method is looked up first, then the
// arguments are evaluated, then the call is made, as Python's `object.name(arguments)`.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "support/names.hpp"
#include "support/ref.hpp"

namespace support {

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

// A call that returned null: the callee's exception, or the interpreter's SystemError for a
// callee that failed without setting one.
[[noreturn, gnu::cold]] void call_failed(PyObject* callable);

// callable(*args) through the callee's own vectorcall entry, read from the object as
// PyVectorcall_Function reads it; an object without one goes through the interpreter's
// PyObject_Vectorcall, which makes the tp_call. The direct entry spares the thread-state
// look-up of PyObject_Vectorcall; its check of the result is kept for a null result, where it
// names a callee that failed without an exception.
inline Ref vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    PyTypeObject* type = Py_TYPE(callable);
    if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL)) [[likely]] {
        vectorcallfunc entry;
        std::memcpy(&entry, reinterpret_cast<char*>(callable) + type->tp_vectorcall_offset, sizeof entry);
        if (entry != nullptr) [[likely]] {
            PyObject* result = entry(callable, args, nargsf, kwnames);
            if (result == nullptr) [[unlikely]]
                call_failed(callable);
            return Ref::steal(result);
        }
    }
    return Ref::steal(PyObject_Vectorcall(callable, args, nargsf, kwnames));
}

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
    return detail::vectorcall(callable.get(), stack + 1, (total - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                              detail::kwnames<A...>());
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
    [[gnu::always_inline]] Method(Handle object, Handle name) : Method(object, Lookup(object, name)) {}

    template <class... A>
    Ref operator()(const A&... arguments) const {
        static_assert(detail::keywords_last<A...>(), "keyword arguments come last");
        constexpr std::size_t total = sizeof...(A);
        constexpr std::size_t keywords = (0 + ... + std::size_t(detail::is_kw<A>::value));
        PyObject* stack[total + 2] = {nullptr, self_.get(), detail::pointer(arguments)...};
        // Without self, the arguments start one slot later and the slot before them is free.
        PyObject** start = self_.is_null() ? stack + 2 : stack + 1;
        std::size_t count = (total - keywords) + (self_.is_null() ? 0 : 1);
        return detail::vectorcall(callable_.get(), start, count | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                  detail::kwnames<A...>());
    }

private:
    struct Lookup {
        [[gnu::always_inline]] Lookup(Handle object, Handle name)
            : unbound(_PyObject_GetMethod(object.get(), name.get(), &found) != 0) {}
        PyObject* found = nullptr;
        bool unbound;
    };
    // The members are made in place, from what the look-up found.
    [[gnu::always_inline]] Method(Handle object, const Lookup& found)
        : callable_(Ref::steal(found.found)), self_(found.unbound ? Ref(object) : Ref()) {}

    Ref callable_;
    Ref self_;
};

[[gnu::always_inline]] inline Method method(Handle object, Handle name) {
    return Method(object, name);
}

// [object.name(item) for item in iterable]: the method looked up again for every item.
Ref map_method(Handle object, Handle name, Handle iterable);

// callable(**mapping), with the interpreter's rules and texts for a ** argument.
Ref call_with_mapping(Handle callable, Handle mapping);

}  // namespace support
