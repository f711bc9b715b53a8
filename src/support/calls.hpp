// Calls through vectorcall: call(callable, args...) and method(object, "name"_n)(args...).
//
// `method(object, name)(arguments...)` is the one way to call a method: C++ evaluates the
// function part of a call before its arguments, so the method is looked up first, then the
// arguments are evaluated, then the call is made, as Python's `object.name(arguments)`.
#pragma once

#include <cstddef>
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

inline Method method(Handle object, Handle name) {
    return Method(object, name);
}

// [object.name(item) for item in iterable]: the method looked up again for every item.
Ref map_method(Handle object, Handle name, Handle iterable);

// callable(**mapping), with the interpreter's rules and texts for a ** argument.
Ref call_with_mapping(Handle callable, Handle mapping);

}  // namespace support
