// The native function type: a C++ body behind an object that behaves as a `def` function.
//
// It binds as a method through the descriptor protocol, is called through vectorcall (and
// flagged as a method descriptor, so `obj.method(...)` makes no bound-method object), binds
// positional and keyword arguments and defaults as the interpreter does, with its TypeError
// texts, and carries the attributes that inspect, functools.wraps and debuggers read,
// including a real `__code__`.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <tuple>
#include <type_traits>
#include <utility>

#include "support/calls.hpp"
#include "support/errors.hpp"
#include "support/names.hpp"
#include "support/ref.hpp"

namespace support {

struct FunctionObject;

// What the last read of one name spelled in the code found, and in which dicts in which state:
// the interpreter keeps its answer to a LOAD_GLOBAL the same way, for as long as the dicts'
// versions say that neither has changed.
struct GlobalCache {
    PyObject* globals = nullptr;
    PyObject* builtins = nullptr;
    std::uint64_t globals_version = 0;
    std::uint64_t builtins_version = 0;
    PyObject* value = nullptr;  // borrowed: one of the two dicts holds it while neither changes
};

// What a body sees of its own function: the module's globals, its closure and its arguments.
class Frame {
public:
    explicit Frame(FunctionObject* function, PyObject* const* arguments = nullptr) noexcept
        : function_(function), arguments_(arguments) {}
    // A module global read by name at call time, else the builtin of that name.
    Ref global(Handle name) const;
    // The same read of a name spelled in the code ("json"_n), with one cache per name.
    template <FixedString S>
    Ref global(Name<S> name) const {
        static constinit GlobalCache cache{};
        return global(name, cache);
    }
    Ref global(Handle name, GlobalCache& cache) const;
    // super() without arguments: super(__class__, self).
    Ref super(Handle self) const;
    FunctionObject* function() const noexcept { return function_; }
    // Puts the body's traceback entry on `error`, as the interpreter does for a frame that an
    // exception passes through.
    void add_entry(PyError& error) const noexcept;

private:
    FunctionObject* function_;
    PyObject* const* arguments_;
};

// The body failed with the C++ exception being handled: its error set, with the body's
// traceback entry unless a handler in the body has put it there already.
[[gnu::cold]] void body_failed(FunctionObject* function, PyObject* const* arguments) noexcept;

using Body = PyObject* (*)(FunctionObject*, PyObject* const* arguments) noexcept;

namespace detail {
template <class F>
struct body_traits;
template <class R, class... A>
struct body_traits<R (*)(A...)> {
    static constexpr bool takes_frame =
        sizeof...(A) > 0 && std::is_same_v<std::tuple_element_t<0, std::tuple<A..., void>>, const Frame&>;
    static constexpr std::size_t arity = sizeof...(A) - (takes_frame ? 1 : 0);
};

// Runs `Ref f([const Frame&,] Handle...)` on bound arguments: the body's result, or null with
// the body's error set. Inlined into the function's own entry.
template <auto F>
[[gnu::always_inline]] inline PyObject* run(FunctionObject* function, PyObject* const* arguments) noexcept {
    using Traits = body_traits<decltype(F)>;
    try {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            Ref result;
            if constexpr (Traits::takes_frame)
                result = F(Frame(function, arguments), Handle(arguments[I])...);
            else
                result = F(Handle(arguments[I])...);
            return result.release();
        }
        (std::make_index_sequence<Traits::arity>{});
    } catch (...) {
        body_failed(function, arguments);
        return nullptr;
    }
}

// Adapts the body to the calling convention of the function type, for the argument binder.
template <auto F>
PyObject* adapt(FunctionObject* function, PyObject* const* arguments) noexcept {
    return run<F>(function, arguments);
}
}  // namespace detail

// Whether a call's keywords name, by the same interned names and in order, exactly the
// parameters after its positional arguments: its arguments then stand in the parameters' order
// already, as binding would place them.
bool keywords_in_order(FunctionObject* function, Py_ssize_t nargs, PyObject* kwnames) noexcept;
// The entry for every other call that is not the body's own count of positional arguments.
PyObject* general_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept;
// A body that returned null without setting an exception: the interpreter's SystemError.
[[gnu::cold]] PyObject* null_without_error(FunctionObject* function) noexcept;

// The interpreter's C recursion guard, as `Py_EnterRecursiveCall`/`Py_LeaveRecursiveCall`
// keep it, but with one thread-state look-up per call instead of one in each exported
// function: the counter lives in the thread state of the calling thread, which stays the same
// for the whole call even if the body releases the lock. When the counter runs out, the
// interpreter's own check runs, so the RecursionError and its headroom are the interpreter's.
class RecursionGuard {
public:
    RecursionGuard() noexcept : thread_(PyThreadState_Get()) {}
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    // False with RecursionError set when the limit is reached; on true, `leave()` must follow.
    [[nodiscard]] bool enter() noexcept {
        if (thread_->c_recursion_remaining-- > 0) [[likely]]
            return true;
        ++thread_->c_recursion_remaining;
        return Py_EnterRecursiveCall(" while calling a Python object") == 0;
    }
    void leave() noexcept { ++thread_->c_recursion_remaining; }

private:
    PyThreadState* thread_;
};

namespace detail {
// The entry of one function: a call with exactly the body's positional arguments, or with
// keywords that follow them in the parameters' order, runs the body inline; any other goes
// through the argument binder.
template <auto F>
PyObject* fast_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    constexpr auto arity = Py_ssize_t(body_traits<decltype(F)>::arity);
    auto* function = reinterpret_cast<FunctionObject*>(callable);
    if (kwnames != nullptr || PyVectorcall_NARGS(nargsf) != arity) [[unlikely]] {
        if (kwnames == nullptr || !keywords_in_order(function, PyVectorcall_NARGS(nargsf), kwnames))
            return general_vectorcall(callable, args, nargsf, kwnames);
    }
    // Native bodies may call each other without passing through the interpreter's loop, so
    // the recursion limit is checked here too.
    RecursionGuard guard;
    if (!guard.enter()) return nullptr;
    PyObject* result = run<F>(function, args);
    guard.leave();
    if (result == nullptr && !PyErr_Occurred()) [[unlikely]]
        return null_without_error(function);
    return result;
}
}  // namespace detail

// One `def`: its name, parameters and local names, and the C++ body.
struct FunctionDef {
    const char* name;
    std::initializer_list<const char*> parameters;
    std::initializer_list<const char*> locals = {};
    Body body = nullptr;
    std::size_t arity = 0;
    bool class_cell = false;              // the body uses super(): a closure with the `__class__` cell
    vectorcallfunc vectorcall = nullptr;  // the function's own entry, else the general one
};

template <auto F>
constexpr Body body_of() {
    return &detail::adapt<F>;
}
template <auto F>
constexpr vectorcallfunc vectorcall_of() {
    return &detail::fast_vectorcall<F>;
}
template <auto F>
constexpr std::size_t arity_of() {
    return detail::body_traits<decltype(F)>::arity;
}

// Creates the function object, as the interpreter's MAKE_FUNCTION does.
// `annotations` is a new dict the function keeps; `defaults` a tuple or null; `closure` a
// tuple of cells or null.
Ref make_function(const FunctionDef& def, Handle qualname, Handle globals, Ref annotations, Ref defaults, Ref closure,
                  const std::source_location& where);

// Ready the type; called once by module start-up.
void ready_function_type();
bool is_native_function(Handle object) noexcept;

}  // namespace support
