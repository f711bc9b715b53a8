#include "support/module.hpp"

#include <dlfcn.h>

#include "support/builtins.hpp"
#include "support/function.hpp"
#include "support/traceback.hpp"

namespace support {

using literals::operator""_n;

Ref import_module(Handle name, Handle globals, Handle locals, Handle builtins, Handle fromlist) {
    // A missing key surfaces as KeyError and is turned into ImportError; any other lookup error
    // goes on unchanged.
    Ref import = Ref::steal_or_null(PyObject_GetItem(builtins.get(), "__import__"_n.get()));
    if (import.is_null()) {
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            raise(PyExc_ImportError, "__import__ not found");
        }
        raise();
    }
    // Level 0 makes the import absolute.
    Ref level = Ref::steal(PyLong_FromLong(0));
    return call(import, name, globals, locals, fromlist, level);
}

Ref import_from(Handle module, Handle name) {
    PyObject* raw = nullptr;
    // The lookup gives 1 when found, 0 when missing with no error set, and -1 on failure with raw
    // still null. Testing for nonzero sends the failure to steal(), which throws the pending
    // error.
    if (_PyObject_LookupAttr(module.get(), name.get(), &raw) != 0) return Ref::steal(raw);
    // A circular import may have left the submodule in sys.modules only.
    Ref package = Ref::steal_or_null(PyObject_GetAttr(module.get(), "__name__"_n.get()));
    if (!package.is_null() && PyUnicode_Check(package.get())) {
        // For module `a.b` and name `c` this looks up `a.b.c` in sys.modules.
        Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), name.get()));
        Ref submodule = Ref::steal_or_null(PyImport_GetModule(full_name.get()));
        if (!submodule.is_null()) return submodule;
        // A null result may be a plain miss, so only a set error indicator counts as failure.
        if (PyErr_Occurred()) raise();
    } else {
        package = Ref();
    }
    // A failed `__name__` lookup leaves its error set, and the calls below must start without one.
    PyErr_Clear();
    Ref path = Ref::steal_or_null(PyModule_GetFilenameObject(module.get()));
    Ref shown_name = package.is_null() ? str("<unknown module name>") : package;
    if (path.is_null() || !PyUnicode_Check(path.get())) {
        PyErr_Clear();
        Ref message = Ref::steal(
            PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name.get(), shown_name.get()));
        // A null package is accepted here and leaves the exception's name attribute as None.
        PyErr_SetImportError(message.get(), package.get(), nullptr);
        raise();
    }
    Ref spec = Ref::steal_or_null(PyObject_GetAttr(module.get(), "__spec__"_n.get()));
    bool initializing = false;
    if (!spec.is_null()) {
        Ref flag = Ref::steal_or_null(PyObject_GetAttr(spec.get(), "_initializing"_n.get()));
        int truth = flag.is_null() ? 0 : PyObject_IsTrue(flag.get());
        initializing = truth > 0;
    }
    // Errors from reading the spec or its flag are dropped, since they only decide the wording; a
    // failed truth test (-1) counts as not initializing.
    PyErr_Clear();
    const char* format = initializing ? "cannot import name %R from partially initialized module %R "
                                        "(most likely due to a circular import) (%S)"
                                      : "cannot import name %R from %R (%S)";
    Ref message = Ref::steal(PyUnicode_FromFormat(format, name.get(), shown_name.get(), path.get()));
    PyErr_SetImportError(message.get(), package.get(), path.get());
    raise();
}

// The module and its dict are held as borrowed references, so the caller must keep the module
// alive for as long as this object is used.
ModuleBody::ModuleBody(Handle module)
    : module_(module),
      globals_(PyModule_GetDict(module.get())),
      import_locals_(globals_),
      builtins_(Handle(PyEval_GetBuiltins())) {}

void ModuleBody::at(const std::source_location& where) noexcept {
    line = int(where.line());
    file = where.file_name();
}

namespace {
// The shared library this code is linked into: the module's file.
Ref library_path() {
    Dl_info info{};
    // dladdr finds the library containing this function's own address; it returns 0 on failure,
    // and the result is then None.
    if (dladdr(reinterpret_cast<void*>(&library_path), &info) == 0 || info.dli_fname == nullptr) return none();
    return Ref::steal(PyUnicode_DecodeFSDefault(info.dli_fname));
}
}  // namespace

void ModuleBody::standard_attributes(std::source_location where) {
    at(where);
    Ref name = attr(module_, "__name__"_n);
    Ref dot = str(".");
    // Direction -1 searches from the end, so `a.b.c` gives position 3 and package `a.b`. Without a
    // dot the result is -1 and `__package__` is left as it was; -2 signals an error.
    Py_ssize_t position = PyUnicode_Find(name.get(), dot.get(), 0, PY_SSIZE_T_MAX, -1);
    if (position == -2) raise();
    if (position >= 0) set_item(globals_, "__package__"_n, Ref::steal(PyUnicode_Substring(name.get(), 0, position)));
    int has_builtins = PyDict_Contains(globals_.get(), "__builtins__"_n.get());
    if (has_builtins < 0) raise();
    if (has_builtins == 0) set_item(globals_, "__builtins__"_n, builtins_);
    Ref file_name = library_path();
    // The import system's own classes, from the modules it runs on: taking them must not
    // show up as an import of this module.
    Ref bootstrap = Ref::steal(PyImport_GetModule("_frozen_importlib"_n.get()));
    Ref external = Ref::steal(PyImport_GetModule("_frozen_importlib_external"_n.get()));
    Ref loader = call(attr(external, "ExtensionFileLoader"_n), name, file_name);
    Ref spec = call(attr(bootstrap, "ModuleSpec"_n), name, loader, kw("origin"_n, file_name));
    set_attr(spec, "has_location"_n, py_bool(true));
    set_item(globals_, "__loader__"_n, loader);
    set_item(globals_, "__spec__"_n, spec);
    // A later docstring() call replaces this None, so it has to come after standard_attributes().
    set_item(globals_, "__doc__"_n, none());
    set_item(globals_, "__file__"_n, file_name);
    set_item(globals_, "__cached__"_n, none());
}

void ModuleBody::docstring(const char* text, std::source_location where) {
    at(where);
    set_item(globals_, "__doc__"_n, str(text));
}

void ModuleBody::import(const char* name, std::source_location where) {
    at(where);
    Ref module = import_module(str(name), globals_, import_locals_, builtins_, Handle(Py_None));
    set_item(globals_, intern(name), module);
}

void ModuleBody::from_import(const char* module_name, std::initializer_list<const char*> names,
                             std::source_location where) {
    at(where);
    Ref fromlist = Ref::steal(PyTuple_New(Py_ssize_t(names.size())));
    Py_ssize_t i = 0;
    for (const char* name : names) PyTuple_SET_ITEM(fromlist.get(), i++, intern(name).release());
    Ref module = import_module(str(module_name), globals_, import_locals_, builtins_, fromlist);
    for (const char* name : names) set_item(globals_, intern(name), import_from(module, intern(name)));
}

Ref ModuleBody::global(const char* name, std::source_location where) {
    at(where);
    return load_name(globals_, globals_, builtins_, intern(name));
}

void ModuleBody::bind(const char* name, Handle value, std::source_location where) {
    at(where);
    set_item(globals_, intern(name), value);
}

Ref ModuleBody::class_(const char* name, std::initializer_list<Ref> bases, const ClassBodyFunction& body,
                       std::source_location where) {
    at(where);
    Ref cls = build_class(name, bases, globals_, builtins_, body, nullptr, where);
    // Reached only when build_class returns, so a class body that throws leaves the name unbound
    // or at its old value.
    set_item(globals_, intern(name), cls);
    return cls;
}

namespace {
// Takes the module's entry out of sys.modules, under its __name__ as it is now; the pending
// exception stays, an error of the removal itself is dropped.
void forget_module(Handle module) noexcept {
    // The pending exception is set aside first, because the calls below could overwrite it or
    // misbehave with an error set.
    PyObject* exception = PyErr_GetRaisedException();
    PyObject* name = PyDict_GetItemWithError(PyModule_GetDict(module.get()), "__name__"_n.get());
    if (name != nullptr) {
        // The name is borrowed from the module's dict, so it is held across a deletion that may
        // run other code.
        Py_INCREF(name);
        if (PyObject_DelItem(PyImport_GetModuleDict(), name) < 0) PyErr_Clear();
        Py_DECREF(name);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(exception);
}
}  // namespace

PyObject* start_module(PyModuleDef* definition, ModuleBodyFunction body) noexcept {
    // What the module keeps for the process (its interned names, the function type, the
    // classes that the import system copies into later imports) must belong to the main
    // interpreter, which outlives every other: a subinterpreter frees what it made when it
    // ends. A subinterpreter that shares the main one's lock gets the module once the main
    // interpreter has loaded it; before that, and always in one with a lock of its own, the
    // import fails, as the import system fails it for such a module.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters", definition->m_name);
        return nullptr;
    }
    Ref module;
    try {
        intern_registered_names();
        ready_function_type();
        ready_lazy_values_type();
        // The import system supplies the package-qualified name while it loads the module.
        module = Ref::steal(PyModule_Create2(definition, 1013));
        Ref name = Ref::steal(PyModule_GetNameObject(module.get()));
        set_item(Handle(PyImport_GetModuleDict()), name, module);
    } catch (...) {
        restore_current_exception();
        return nullptr;
    }
    ModuleBody module_body(module);
    try {
        RememberNames names;
        body(module_body);
    } catch (...) {
        restore_current_exception();
        add_traceback_entry("<module>", module_body.file, module_body.line);
        forget_module(module);
        return nullptr;
    }
    return module.release();
}

}  // namespace support
