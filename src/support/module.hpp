// Module start-up for single-phase extension modules, and the statements of a module body:
// imports through the builtins' __import__, bindings and class statements.
#pragma once

#include <initializer_list>
#include <source_location>

#include "support/classes.hpp"
#include "support/ref.hpp"

namespace support {

// `__import__(name, globals, locals, fromlist, 0)` with the `__import__` of `builtins`.
Ref import_module(Handle name, Handle globals, Handle locals, Handle builtins, Handle fromlist);
// The name taken from a module by `from module import name`: its attribute, else its
// submodule of that name, else the interpreter's ImportError.
Ref import_from(Handle module, Handle name);

// The module body as it runs: every statement records its source line, so that a failure
// gets a traceback entry for the module's top-level code.
class ModuleBody {
public:
    explicit ModuleBody(Handle module);

    Handle module() const noexcept { return module_; }
    Handle globals() const noexcept { return globals_; }
    Handle builtins() const noexcept { return builtins_; }

    // The attributes an imported module's code sees before its first statement: __package__,
    // __builtins__, __loader__, __spec__ (origin __file__, has_location), __doc__, __file__,
    // __cached__.
    void standard_attributes(std::source_location where = std::source_location::current());
    // __doc__ = text
    void docstring(const char* text, std::source_location where = std::source_location::current());
    // import name
    void import(const char* name, std::source_location where = std::source_location::current());
    // from module import names...
    void from_import(const char* module, std::initializer_list<const char*> names,
                     std::source_location where = std::source_location::current());
    // A name read at module level: globals, then builtins.
    Ref global(const char* name, std::source_location where = std::source_location::current());
    // name = value
    void bind(const char* name, Handle value, std::source_location where = std::source_location::current());
    // class name(bases): body — then bound under its name.
    Ref class_(const char* name, std::initializer_list<Ref> bases, const ClassBodyFunction& body,
               std::source_location where = std::source_location::current());

    // What the imports pass to __import__ as locals: the module's namespace, as module-level
    // code does, unless a module asks for None.
    void pass_no_locals_to_imports() noexcept { import_locals_ = Handle(Py_None); }

    int line = 0;
    const char* file = "<native>";

private:
    void at(const std::source_location& where) noexcept;
    Handle module_;
    Handle globals_;
    Handle import_locals_;
    Ref builtins_;
};

using ModuleBodyFunction = void (*)(ModuleBody&);

// The whole of PyInit_<name>: creates the module under the name the import system supplies,
// enters it in sys.modules, runs the body, and on failure takes the entry out again and
// returns null with the body's exception set.
PyObject* start_module(PyModuleDef* definition, ModuleBodyFunction body) noexcept;

}  // namespace support
