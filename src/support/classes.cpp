#include "support/classes.hpp"

#include <marshal.h>

#include <cstring>
#include <vector>

#include "support/traceback.hpp"

#include "metaclass_call.inc"

namespace support {

using literals::operator""_n;

Ref load_name(Handle namespace_, Handle globals, Handle builtins, Handle name) {
    Ref value = find_item(namespace_, name);
    return value.is_null() ? load_global(globals, builtins, name) : value;
}

namespace {

void store_name(Handle namespace_, Handle name, Handle value) {
    int failed = PyDict_CheckExact(namespace_.get()) ? PyDict_SetItem(namespace_.get(), name.get(), value.get())
                                                     : PyObject_SetItem(namespace_.get(), name.get(), value.get());
    if (failed < 0) raise();
}

// Replaces the bases that are not classes but have __mro_entries__.
Ref resolve_bases(Handle bases) {
    // For bases (A, G) where G is no class and its __mro_entries__ returns (B, C), the slice at i
    // = 1 starts the list as [A] and the splice makes it [A, B, C]. An empty tuple from
    // __mro_entries__ drops the base.
    Py_ssize_t count = PyTuple_GET_SIZE(bases.get());
    Ref resolved;  // a list, made at the first replacement
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject* base = PyTuple_GET_ITEM(bases.get(), i);
        if (PyType_Check(base)) {
            if (!resolved.is_null()) append(resolved, base);
            continue;
        }
        PyObject* raw = nullptr;
        if (_PyObject_LookupAttr(base, "__mro_entries__"_n.get(), &raw) < 0) raise();
        Ref method = Ref::steal_or_null(raw);
        if (method.is_null()) {
            if (!resolved.is_null()) append(resolved, base);
            continue;
        }
        Ref entries = call(method, bases);
        if (!PyTuple_Check(entries.get())) raise(PyExc_TypeError, "__mro_entries__ must return a tuple");
        if (resolved.is_null())
            resolved = Ref::steal(PySequence_List(Ref::steal(PyTuple_GetSlice(bases.get(), 0, i)).get()));
        Py_ssize_t end = PyList_GET_SIZE(resolved.get());
        if (PyList_SetSlice(resolved.get(), end, end, entries.get()) < 0) raise();
    }
    // Returning the same tuple when nothing was replaced matters: build_class compares the
    // pointers to decide whether to set __orig_bases__.
    if (resolved.is_null()) return Ref(bases);
    return Ref::steal(PyList_AsTuple(resolved.get()));
}

// The most derived metaclass among `meta` and the metaclasses of the bases.
Ref calculate_metaclass(Handle meta, Handle bases) {
    auto* winner = reinterpret_cast<PyTypeObject*>(meta.get());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases.get()); i++) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases.get(), i));
        // With `type` as winner and a base whose metaclass is ABCMeta, this test fails and the
        // next one makes ABCMeta the winner; a later base of plain `type` then leaves it so. Two
        // metaclasses of which neither derives from the other end in the TypeError.
        if (PyType_IsSubtype(winner, candidate)) continue;
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
              "metaclasses of all its bases");
    }
    return Ref(Handle(reinterpret_cast<PyObject*>(winner)));
}

// The code of that call, as the build's interpreter compiled it, under the module's file name:
// every class statement of a module runs the same code. A module is built once, in the main
// interpreter, which keeps the code for the process.
Ref metaclass_call_code(const char* file_name) {
    static const char* made_for = nullptr;
    static PyObject* code = nullptr;
    if (code == nullptr || std::strcmp(made_for, file_name) != 0) {
        Ref loaded = Ref::steal(PyMarshal_ReadObjectFromString(reinterpret_cast<const char*>(metaclass_call_marshalled),
                                                               sizeof metaclass_call_marshalled));
        Ref placed =
            call(attr(loaded, "replace"_n), kw("co_filename"_n, Ref::steal(PyUnicode_DecodeFSDefault(file_name))));
        Py_XSETREF(code, placed.release());
        made_for = file_name;
    }
    return Ref(Handle(code));
}

// Calls the metaclass from a frame of module-level code over the module's globals, as a class
// statement at module level does: code that looks at its caller's frame (pydantic does, to
// find the namespace a model is defined in) then sees module-level code, not whatever Python
// frame happens to lie below the native module body.
Ref call_metaclass(Handle meta, Handle name, Handle bases, Handle namespace_, Handle globals, const char* file_name) {
    Ref code = metaclass_call_code(file_name);
    Ref locals = new_dict();
    set_item(locals, "__metaclass"_n, meta);
    set_item(locals, "__name"_n, name);
    set_item(locals, "__bases"_n, bases);
    set_item(locals, "__namespace"_n, namespace_);
    Ref done = Ref::steal_or_null(PyEval_EvalCode(code.get(), globals.get(), locals.get()));
    if (done.is_null()) {
        // That frame is this function's own detail: its traceback entry goes.
        Ref exception = Ref::steal_or_null(PyErr_GetRaisedException());
        Ref traceback = Ref::steal_or_null(PyException_GetTraceback(exception.get()));
        if (!traceback.is_null()) {
            Ref rest = Ref::steal_or_null(PyObject_GetAttr(traceback.get(), "tb_next"_n.get()));
            if (rest.is_null()) PyErr_Clear();
            PyException_SetTraceback(exception.get(), rest.is_null() ? Py_None : rest.get());
        }
        PyErr_SetRaisedException(exception.release());
        raise();
    }
    return item(locals, "__class"_n);
}

}  // namespace

ClassBody::ClassBody(std::string qualname, Ref namespace_, Handle globals, Handle builtins)
    : qualname_(std::move(qualname)),
      namespace_object_(std::move(namespace_)),
      globals_(globals),
      builtins_(builtins) {}

Ref ClassBody::name(const char* name, std::source_location where) {
    line = int(where.line());
    return load_name(namespace_object_, globals_, builtins_, intern(name));
}

Ref ClassBody::subscript(const char* generic, const char* argument, std::source_location where) {
    Ref container = name(generic, where);
    Ref key = name(argument, where);
    return item(container, key);
}

void ClassBody::store(const char* name, Handle value, std::source_location where) {
    line = int(where.line());
    store_name(namespace_object_, intern(name), value);
}

void ClassBody::setup_annotations(std::source_location where) {
    line = int(where.line());
    Handle key = "__annotations__"_n;
    if (find_item(namespace_object_, key).is_null()) store_name(namespace_object_, key, new_dict());
}

void ClassBody::annotate(const char* name, Handle annotation, std::source_location where) {
    line = int(where.line());
    Ref annotations = load_name(namespace_object_, globals_, builtins_, "__annotations__"_n);
    set_item(annotations, intern(name), annotation);
}

Ref ClassBody::make(const FunctionDef& def, Annotations annotations, Ref defaults, const std::source_location& where) {
    line = int(where.line());
    Ref mapping = new_dict();
    for (const auto& [key, value] : annotations) set_item(mapping, intern(key), value);
    Ref closure;
    if (def.class_cell) {
        // One cell serves all methods of the class that need it, so the single PyCell_Set in
        // build_class reaches each of their closures. It starts empty because the class does not
        // exist yet.
        if (class_cell_.is_null()) class_cell_ = Ref::steal(PyCell_New(nullptr));
        closure = Ref::steal(PyTuple_Pack(1, class_cell_.get()));
    }
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%s.%s", qualname_.c_str(), def.name));
    return make_function(def, qualname, globals_, std::move(mapping), std::move(defaults), std::move(closure), where);
}

Ref ClassBody::define(const FunctionDef& def, Annotations annotations, Ref defaults,
                      const std::source_location& where) {
    Ref function = make(def, annotations, std::move(defaults), where);
    store_name(namespace_object_, intern(def.name), function);
    return function;
}

Ref build_class(const char* name, std::initializer_list<Ref> bases_written, Handle globals, Handle builtins,
                const ClassBodyFunction& body, const char* outer_qualname, std::source_location where) {
    Ref class_name = intern(name);
    std::string qualname = outer_qualname == nullptr ? std::string(name) : std::string(outer_qualname) + "." + name;
    Ref namespace_;
    Ref bases;
    Ref orig_bases = Ref::steal(PyTuple_New(Py_ssize_t(bases_written.size())));
    {
        Py_ssize_t i = 0;
        for (const Ref& base : bases_written) PyTuple_SET_ITEM(orig_bases.get(), i++, Py_NewRef(base.get()));
    }
    Ref meta;
    if (bases_written.size() == 0) {
        // No bases: `type` builds the class from a plain dict.
        bases = orig_bases;
        meta = Ref(Handle(reinterpret_cast<PyObject*>(&PyType_Type)));
        namespace_ = new_dict();
    } else {
        bases = resolve_bases(orig_bases);
        meta = PyTuple_GET_SIZE(bases.get()) == 0
                   ? Ref(Handle(reinterpret_cast<PyObject*>(&PyType_Type)))
                   : Ref(Handle(reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(bases.get(), 0)))));
        meta = calculate_metaclass(meta, bases);
        PyObject* raw = nullptr;
        if (_PyObject_LookupAttr(meta.get(), "__prepare__"_n.get(), &raw) < 0) raise();
        Ref prepare = Ref::steal_or_null(raw);
        namespace_ = prepare.is_null() ? new_dict() : call(prepare, class_name, bases);
        if (!PyMapping_Check(namespace_.get()))
            raise_format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                         reinterpret_cast<PyTypeObject*>(meta.get())->tp_name, Py_TYPE(namespace_.get())->tp_name);
    }

    ClassBody class_body(qualname, namespace_, globals, builtins);
    class_body.line = int(where.line());
    try {
        class_body.store("__module__", class_body.name("__name__", where), where);
        class_body.store("__qualname__", str(qualname.c_str()), where);
        body(class_body);
    } catch (PyError& e) {
        e.add_traceback_entry(name, where.file_name(), class_body.line);
        throw;
    }
    if (bases.get() != orig_bases.get()) set_item(namespace_, "__orig_bases__"_n, orig_bases);
    Ref cls = call_metaclass(meta, class_name, bases, namespace_, globals, where.file_name());
    if (class_body.has_class_cell() && PyType_Check(cls.get())) PyCell_Set(class_body.class_cell().get(), cls.get());
    return cls;
}

}  // namespace support
