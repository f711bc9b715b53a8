// Builtin names as the code reads them, and iterators handed to them.
//
// A name that the code calls (isinstance, len, format, setattr, all, enumerate, int, str,
// super, the exception classes it raises or names in an except clause) is read as Python
// reads it: the module's globals first, then the builtins, each time the code gets there;
// inside a loop, once per call of the method is enough. f-strings and %-formatting read no
// name. When the name holds the interpreter's own builtin, the body takes the direct C path;
// otherwise it calls what the name holds with the same arguments, as Python would. Where the
// code hands a generator to a builtin (`all(... for p in ...)`), a shadowing object gets an
// iterator that computes the same values lazily, one per step it asks for.
#pragma once

#include <cstdint>

#include "support/function.hpp"
#include "support/ref.hpp"

namespace support {

// ---- Global names read through a cache.
//
// A read of a name spelled in the code keeps its answer, with the two dicts it searched and
// their version tags, as the interpreter's LOAD_GLOBAL does: every change to a dict (a name
// bound, rebound to another object, deleted) gives it a new version, and versions are not
// reused, so while both tags are the same the answer is the one a new search would give, and
// the dict that holds it keeps it alive. Only exact dicts are cached; a mapping of another type
// as builtins is searched at every read.

namespace detail {
// The dict's version tag: deprecated since 3.12, and still kept by every change in 3.12.
inline std::uint64_t version_of(PyObject* dict) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}
// The search itself, and the answer kept when neither dict changed while it ran.
Ref load_global_and_keep(Handle globals, Handle builtins, Handle name, GlobalCache& cache);
}  // namespace detail

// load_global(globals, builtins, name), answered from `cache` while neither dict has changed.
inline Ref load_global(Handle globals, Handle builtins, Handle name, GlobalCache& cache) {
    PyObject* g = globals.get();
    PyObject* b = builtins.get();
    if (cache.value != nullptr && cache.globals == g && cache.builtins == b &&
        cache.globals_version == detail::version_of(g) && cache.builtins_version == detail::version_of(b))
        return Ref(Handle(cache.value));
    return detail::load_global_and_keep(globals, builtins, name, cache);
}

namespace detail {
// Whether `value` is the function `name` of the interpreter's `builtins` module; `known`
// caches its method record once one is found.
bool is_builtin_function(Handle value, const char* name, PyMethodDef*& known) noexcept;
}  // namespace detail

namespace detail {
// What tells the interpreter's own builtin from a shadowing object.
template <FixedString S>
struct IsBuiltinFunction {
    // A builtin function is the same C function (and method record) in every interpreter;
    // `known` keeps the record once one is found.
    static bool test(Handle value) noexcept { return is_builtin_function(value, S.data, known); }
    static inline PyMethodDef* known = nullptr;
};
// A builtin class is one static type, the same in every interpreter.
template <PyTypeObject* Type>
struct IsType {
    static bool test(Handle value) noexcept { return value.get() == reinterpret_cast<PyObject*>(Type); }
};
}  // namespace detail

// A builtin read by name now. `Direct` is what the interpreter's own builtin does, taken as a
// C call when nothing shadows the name.
template <FixedString S, auto Direct, class Original>
class Builtin {
public:
    explicit Builtin(const Frame& f) : value_(f.global(Name<S>{})), original_(Original::test(value_)) {}

    // Nothing shadows the name: the body may do what the builtin does itself.
    bool original() const noexcept { return original_; }
    Handle get() const noexcept { return value_; }

    template <class... A>
    Ref operator()(const A&... arguments) const {
        if constexpr (!std::is_same_v<decltype(Direct), std::nullptr_t>)
            if (original_) return Direct(Handle(arguments)...);
        return call(value_, arguments...);
    }

private:
    Ref value_;
    bool original_;
};

// A builtin function (isinstance, len, ...) or class (int, enumerate, ...) read by name now.
template <FixedString S, auto Direct = nullptr>
using BuiltinFunction = Builtin<S, Direct, detail::IsBuiltinFunction<S>>;
template <FixedString S, PyTypeObject* Type, auto Direct = nullptr>
using BuiltinClass = Builtin<S, Direct, detail::IsType<Type>>;

// What the builtin isinstance answers, as a C++ truth.
inline bool is_instance(Handle object, Handle classinfo) {
    int result = PyObject_IsInstance(object.get(), classinfo.get());
    if (result < 0) raise();
    return result != 0;
}

namespace detail {
inline Ref isinstance(Handle object, Handle classinfo) {
    return py_bool(is_instance(object, classinfo));
}
inline Ref len(Handle object) {
    return Ref::steal(PyLong_FromSsize_t(support::len(object)));
}
// format(value, "X") of an exact int whose magnitude fits a machine word, as int.__format__
// writes it (upper-case digits, a minus sign before a negative one); null for any other.
Ref upper_hex_or_null(Handle value, Handle spec);
inline Ref format(Handle value, Handle spec) {
    if (PyLong_CheckExact(value.get()))
        if (Ref text = upper_hex_or_null(value, spec); !text.is_null()) return text;
    return support::format(value, spec);
}
inline Ref setattr(Handle object, Handle name, Handle value) {
    set_attr(object, name, value);
    return none();
}
inline Ref int_(Handle value) {
    return Ref::steal(PyNumber_Long(value.get()));
}
}  // namespace detail

using IsInstance = BuiltinFunction<"isinstance", &detail::isinstance>;
using Len = BuiltinFunction<"len", &detail::len>;
using Format = BuiltinFunction<"format", &detail::format>;
using SetAttr = BuiltinFunction<"setattr", &detail::setattr>;
// These two take what the code would make for them (a generator, an enumerate object): when
// they are the originals the body runs the loop itself, else it calls them.
using All = BuiltinFunction<"all">;
using Enumerate = BuiltinClass<"enumerate", &PyEnum_Type>;
// int(x) of one argument.
using Int = BuiltinClass<"int", &PyLong_Type, &detail::int_>;

// `raise value`: an exception instance, or a class called with no arguments; anything else
// is the interpreter's TypeError. Used with what a name such as `ValueError` holds now.
[[noreturn]] void raise_object(Handle value);

// The values of a generator expression over `iterator`, computed lazily: each step takes the
// next item and yields `step(f, item)`, where `f` gives the function's globals, as the
// generator's own frame would.
using LazyStep = Ref (*)(const Frame& f, Handle item);
Ref lazy_values(const Frame& f, Ref iterator, LazyStep step);
// Ready its type; called once by module start-up.
void ready_lazy_values_type();

}  // namespace support
