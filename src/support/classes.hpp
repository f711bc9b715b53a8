// The class statement as the interpreter runs it: bases and __mro_entries__, the metaclass
// and its conflict error, __prepare__, the namespace filled in order by the body, and the
// `__class__` cell for zero-argument super().
#pragma once

#include <functional>
#include <initializer_list>
#include <source_location>
#include <string>
#include <utility>

#include "support/function.hpp"
#include "support/ref.hpp"

namespace support {

using Annotations = std::initializer_list<std::pair<const char*, Ref>>;

// The running body of one class statement: its namespace, looked up before the module's
// globals and the builtins, as a class body's names are.
class ClassBody {
public:
    ClassBody(std::string qualname, Ref namespace_, Handle globals, Handle builtins);

    // A name as the class body reads it: namespace, then globals, then builtins.
    Ref name(const char* name, std::source_location where = std::source_location::current());
    // generic[argument], both read as names of the body, in that order.
    Ref subscript(const char* generic, const char* argument,
                  std::source_location where = std::source_location::current());
    // name = value, by item assignment into the namespace.
    void store(const char* name, Handle value, std::source_location where = std::source_location::current());
    // The start of a body with annotations: a new `__annotations__` dict unless one is there.
    void setup_annotations(std::source_location where = std::source_location::current());
    // `name: annotation`, stored into the namespace's `__annotations__`.
    void annotate(const char* name, Handle annotation, std::source_location where = std::source_location::current());

    // A `def` in the class body: annotations are evaluated by the caller in parameter order,
    // the return annotation last; then the function is created and stored.
    template <auto F>
    Ref def(const char* name, std::initializer_list<const char*> parameters, std::initializer_list<const char*> locals,
            Annotations annotations, Ref defaults = Ref(),
            std::source_location where = std::source_location::current()) {
        return define(FunctionDef{name, parameters, locals, body_of<F>(), arity_of<F>(), false, vectorcall_of<F>()},
                      annotations, std::move(defaults), where);
    }
    // As def, for a body that calls super() with no arguments.
    template <auto F>
    Ref def_with_class_cell(const char* name, std::initializer_list<const char*> parameters,
                            std::initializer_list<const char*> locals, Annotations annotations,
                            std::source_location where = std::source_location::current()) {
        return define(FunctionDef{name, parameters, locals, body_of<F>(), arity_of<F>(), true, vectorcall_of<F>()},
                      annotations, Ref(), where);
    }
    // The function of a def without storing it (for decorators: the caller stores the result).
    template <auto F>
    Ref function(const char* name, std::initializer_list<const char*> parameters,
                 std::initializer_list<const char*> locals, Annotations annotations, Ref defaults = Ref(),
                 std::source_location where = std::source_location::current()) {
        return make(FunctionDef{name, parameters, locals, body_of<F>(), arity_of<F>(), false, vectorcall_of<F>()},
                    annotations, std::move(defaults), where);
    }

    Handle namespace_() const noexcept { return namespace_object_; }
    Handle globals() const noexcept { return globals_; }
    Handle builtins() const noexcept { return builtins_; }
    const std::string& qualname() const noexcept { return qualname_; }
    bool has_class_cell() const noexcept { return !class_cell_.is_null(); }
    Handle class_cell() const noexcept { return class_cell_; }
    // The line of the body's statement that runs, for the traceback entry of a failure.
    int line = 0;

private:
    Ref define(const FunctionDef& def, Annotations annotations, Ref defaults, const std::source_location& where);
    Ref make(const FunctionDef& def, Annotations annotations, Ref defaults, const std::source_location& where);
    std::string qualname_;
    Ref namespace_object_;
    Handle globals_;
    Handle builtins_;
    Ref class_cell_;
};

using ClassBodyFunction = std::function<void(ClassBody&)>;

// class <name>(<bases>): <body>, in the module whose globals are given. `bases` are the
// bases as written; an empty list makes a class without bases through `type` and a plain
// dict. Returns the new class; the caller binds it.
Ref build_class(const char* name, std::initializer_list<Ref> bases, Handle globals, Handle builtins,
                const ClassBodyFunction& body, const char* outer_qualname = nullptr,
                std::source_location where = std::source_location::current());

// Look-ups in a namespace that may be any mapping, as a class body's LOAD_NAME does.
Ref load_name(Handle namespace_, Handle globals, Handle builtins, Handle name);

}  // namespace support
