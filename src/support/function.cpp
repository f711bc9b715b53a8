#include "support/function.hpp"

#include <frameobject.h>
#include <structmember.h>

#include <cstring>
#include <vector>

#include "support/builtins.hpp"
#include "support/types.hpp"

namespace support {

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    Body body;
    Py_ssize_t argcount;
    // The code's local names, a tuple: the parameter names first, which name the arguments,
    // then the body's other locals.
    PyObject* parameters;
    PyObject* code;  // made at the first read of __code__, then kept
    // The code of the traceback entry that a failure of the body adds: the same name,
    // qualified name, file and line as `code`, and no local variables. Made at the first
    // failure, then kept.
    PyObject* entry_code;
    PyObject* globals;
    PyObject* builtins;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;     // tuple or null
    PyObject* kwdefaults;   // dict or null
    PyObject* annotations;  // dict or null
    PyObject* closure;      // tuple of cells or null
    PyObject* dict;
    PyObject* weakreflist;
    PyObject* type_params;
    // Where and under which names the function was defined, for its code objects: __name__
    // and __qualname__ may be rebound later, a code object's names stay.
    PyObject* defined_name;
    PyObject* defined_qualname;
    const char* file;
    int line;
    bool class_cell;
};

namespace {

using literals::operator""_n;

PyObject* parameter_names(FunctionObject* f) noexcept {
    return f->parameters;
}

// ---- Argument binding, with the interpreter's texts for every way a call can miss.

[[noreturn]] void format_missing(FunctionObject* f, PyObject* const* slots, Py_ssize_t end) {
    // Called with at least one empty slot below `end`, so the list cannot end up empty. Repr
    // supplies the quotes: a, b and c become 'a', 'b', and 'c', the last two formatted into `tail`
    // and the rest joined by commas.
    Ref names = new_list();
    PyObject* varnames = parameter_names(f);
    for (Py_ssize_t i = 0; i < end; i++)
        if (slots[i] == nullptr) append(names, Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(varnames, i))));
    Py_ssize_t count = PyList_GET_SIZE(names.get());
    Ref listed;
    if (count == 1) {
        listed = Ref(Handle(PyList_GET_ITEM(names.get(), 0)));
    } else if (count == 2) {
        listed = Ref::steal(
            PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names.get(), 0), PyList_GET_ITEM(names.get(), 1)));
    } else {
        Ref tail = Ref::steal(PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names.get(), count - 2),
                                                   PyList_GET_ITEM(names.get(), count - 1)));
        if (PyList_SetSlice(names.get(), count - 2, count, nullptr) < 0) raise();
        Ref head = Ref::steal(PyUnicode_Join(str(", ").get(), names.get()));
        listed = concat(head, tail);
    }
    raise_format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", f->qualname, int(count), "positional",
                 count == 1 ? "" : "s", listed.get());
}

// With argcount 3 and two defaults, four arguments give "takes from 1 to 3 positional arguments
// but 4 were given". Without defaults a single number is printed, and the plural depends on it.
[[noreturn]] void too_many_positional(FunctionObject* f, Py_ssize_t given) {
    Py_ssize_t defcount = f->defaults == nullptr ? 0 : PyTuple_GET_SIZE(f->defaults);
    Ref signature;
    bool plural;
    if (defcount != 0) {
        plural = true;
        signature = Ref::steal(PyUnicode_FromFormat("from %zd to %zd", f->argcount - defcount, f->argcount));
    } else {
        plural = f->argcount != 1;
        signature = Ref::steal(PyUnicode_FromFormat("%zd", f->argcount));
    }
    raise_format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%s %s given", f->qualname,
                 signature.get(), plural ? "s" : "", given, "", given == 1 ? "was" : "were");
}

// A code object of no parameters under the function's name, at the line of its definition.
Ref empty_code(FunctionObject* f) {
    const char* name = PyUnicode_AsUTF8(f->defined_name);
    if (name == nullptr) raise();
    return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(f->file, name, f->line)));
}

// The code of the traceback entry: where the function is defined, under its names. It has no
// local variables (its frame's locals are a mapping), so a frame made on it has no slots
// that the frame's tools would read as the values of a running body.
Ref make_entry_code(FunctionObject* f) {
    Ref code = empty_code(f);
    return call(attr(code, "replace"_n), kw("co_qualname"_n, Handle(f->defined_qualname)));
}

// A code object that tells inspect and debuggers the parameters, the locals and the
// closure; it never runs.
Ref make_code(FunctionObject* f) {
    Ref code = empty_code(f);
    Ref freevars = f->class_cell ? Ref::steal(PyTuple_Pack(1, "__class__"_n.get())) : Ref::steal(PyTuple_New(0));
    Ref replace = attr(code, "replace"_n);
    return call(replace, kw("co_argcount"_n, Ref::steal(PyLong_FromSsize_t(f->argcount))),
                kw("co_varnames"_n, Handle(f->parameters)),
                kw("co_nlocals"_n, Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(f->parameters)))),
                kw("co_freevars"_n, freevars),
                kw("co_flags"_n, Ref::steal(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS))),
                kw("co_qualname"_n, Handle(f->defined_qualname)));
}

// The code objects are made when first asked for: most functions never fail and are never
// inspected, and a module defines many. Making one can run a collection and so other code
// that asks for the same object; the first one kept is the one every later read sees.
template <PyObject* FunctionObject::*Member, Ref (*Make)(FunctionObject*)>
PyObject* made_once(FunctionObject* f) {
    if (f->*Member == nullptr) {
        Ref made = Make(f);
        if (f->*Member == nullptr) f->*Member = made.release();
    }
    return f->*Member;
}

PyObject* entry_code_of(FunctionObject* f) {
    return made_once<&FunctionObject::entry_code, make_entry_code>(f);
}

// Puts the body's entry in front of the traceback of the exception leaving it, as the
// interpreter does for the frame of a `def` that raises: the name and qualified name of the
// function, and the file and line of its definition. The parameters stand as the frame's
// locals, for debuggers and post-mortem tools. Only a failure pays for this; an entry that
// cannot be made is left out and the body's exception goes on unchanged.
[[gnu::cold, gnu::noinline]] void add_body_entry(FunctionObject* f, PyObject* const* arguments) noexcept {
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_SystemError, "%U() returned NULL without setting an exception", f->qualname);
        return;
    }
    Ref exception = Ref::steal_or_null(PyErr_GetRaisedException());
    Ref frame;
    try {
        Ref locals = new_dict();
        PyObject* names = parameter_names(f);
        if (arguments != nullptr)
            for (Py_ssize_t i = 0; i < f->argcount; i++)
                if (PyDict_SetItem(locals.get(), PyTuple_GET_ITEM(names, i), arguments[i]) < 0) raise();
        auto* code = reinterpret_cast<PyCodeObject*>(entry_code_of(f));
        frame =
            Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(PyThreadState_Get(), code, f->globals, locals.get())));
    } catch (const PyError&) {
        // The entry is left out; the body's exception goes on.
    }
    PyErr_SetRaisedException(Ref(exception).release());
    if (frame.is_null()) return;
    if (PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get())) < 0) {
        PyErr_Clear();
        PyErr_SetRaisedException(exception.release());
    }
}

inline PyObject* run_body(FunctionObject* f, PyObject* const* arguments) noexcept {
    return f->body(f, arguments);
}

// The general case: keywords, defaults or a wrong count. The slots borrow from the caller's
// arguments and from `defaults`, which this frame keeps alive in case the function's
// __defaults__ is replaced while the body runs.
PyObject* bind_and_call(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Py_ssize_t argcount = f->argcount;
    // Methods have few parameters: the slots live on the stack unless there are many.
    PyObject* few[8] = {};
    std::vector<PyObject*> many;
    PyObject** slots = few;
    if (argcount > 8) {
        many.assign(std::size_t(argcount), nullptr);
        slots = many.data();
    }
    Py_ssize_t n = nargs > argcount ? argcount : nargs;
    for (Py_ssize_t j = 0; j < n; j++) slots[j] = args[j];

    PyObject* varnames = parameter_names(f);
    if (kwnames != nullptr) {
        Py_ssize_t kwcount = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < kwcount; i++) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
            PyObject* value = args[nargs + i];
            if (!PyUnicode_Check(keyword)) raise_format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
            Py_ssize_t j = 0;
            for (; j < argcount; j++)
                if (PyTuple_GET_ITEM(varnames, j) == keyword) break;
            if (j == argcount) {
                for (j = 0; j < argcount; j++) {
                    int equal = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(varnames, j), Py_EQ);
                    if (equal < 0) raise();
                    if (equal) break;
                }
            }
            if (j == argcount)
                raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, keyword);
            if (slots[j] != nullptr)
                raise_format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, keyword);
            slots[j] = value;
        }
    }
    if (nargs > argcount) too_many_positional(f, nargs);

    Ref defaults(Handle(f->defaults));
    if (nargs < argcount) {
        Py_ssize_t defcount = defaults.is_null() ? 0 : PyTuple_GET_SIZE(defaults.get());
        Py_ssize_t m = argcount - defcount;
        for (Py_ssize_t i = nargs; i < m; i++)
            if (slots[i] == nullptr) format_missing(f, slots, m);
        for (Py_ssize_t i = n > m ? n - m : 0; i < defcount; i++)
            if (slots[m + i] == nullptr) slots[m + i] = PyTuple_GET_ITEM(defaults.get(), i);
    }
    return run_body(f, slots);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Native bodies may call each other without passing through the interpreter's loop, so
    // the recursion limit is checked here too.
    RecursionGuard guard;
    if (!guard.enter()) return nullptr;
    PyObject* result;
    if (kwnames == nullptr && nargs == f->argcount) {
        result = run_body(f, args);
    } else {
        try {
            result = bind_and_call(f, args, nargs, kwnames);
        } catch (...) {
            restore_current_exception();
            result = nullptr;
        }
    }
    guard.leave();
    if (result == nullptr && !PyErr_Occurred())
        PyErr_Format(PyExc_SystemError, "%U() returned NULL without setting an exception", f->qualname);
    return result;
}

// ---- The type's slots, modelled on the interpreter's own function type.

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    // Read from the class, obj is null and the plain function comes back; read from an instance, a
    // bound method supplies that instance as the first argument.
    if (obj == Py_None || obj == nullptr) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// The references a function owns that the collector may break; the code object and the names
// stay until the function goes, since the argument binding reads them.
constexpr PyObject* FunctionObject::*collectable[] = {
    &FunctionObject::globals,  &FunctionObject::builtins,    &FunctionObject::module,      &FunctionObject::doc,
    &FunctionObject::defaults, &FunctionObject::kwdefaults,  &FunctionObject::annotations, &FunctionObject::closure,
    &FunctionObject::dict,     &FunctionObject::type_params,
};

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->parameters);
    Py_VISIT(f->code);
    Py_VISIT(f->entry_code);
    for (PyObject* FunctionObject::*member : collectable) Py_VISIT(f->*member);
    return 0;
}

int function_clear(PyObject* self) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    for (PyObject* FunctionObject::*member : collectable) Py_CLEAR(f->*member);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    // The code object and the names are what the argument binding reads, so they go last.
    Py_CLEAR(f->parameters);
    Py_CLEAR(f->code);
    Py_CLEAR(f->entry_code);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->defined_name);
    Py_CLEAR(f->defined_qualname);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
}

FunctionObject* self_of(PyObject* self) {
    return reinterpret_cast<FunctionObject*>(self);
}

PyObject* get_code(PyObject* self, void*) noexcept {
    try {
        PyObject* code = made_once<&FunctionObject::code, make_code>(self_of(self));
        return Py_NewRef(code);
    } catch (...) {
        restore_current_exception();
        return nullptr;
    }
}

// The audit event of a store into a function attribute that changes how calls bind, as for
// a `def`: object.__setattr__ with the value, or object.__delattr__ when it is removed
// (None removes it too). A hook that raises refuses the store.
int audit_store(PyObject* self, const char* name, PyObject* value) noexcept {
    if (value != nullptr) return PySys_Audit("object.__setattr__", "OsO", self, name, value);
    return PySys_Audit("object.__delattr__", "Os", self, name);
}

// An optional attribute read as None when unset.
template <PyObject* FunctionObject::*Member>
PyObject* get_optional(PyObject* self, void*) noexcept {
    PyObject* value = self_of(self)->*Member;
    return Py_NewRef(value != nullptr ? value : Py_None);
}

// A store into an attribute that holds an object of one type or nothing (None or del),
// with the interpreter's text for a value of another type. `Audited`: the store changes how
// calls bind, and passes the audit hook first.
template <PyObject* FunctionObject::*Member, int (*Check)(PyObject*), FixedString Message, FixedString Attribute,
          bool Audited>
int set_optional(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !Check(value)) {
        PyErr_SetString(PyExc_TypeError, Message.data);
        return -1;
    }
    if constexpr (Audited)
        if (audit_store(self, Attribute.data, value) < 0) return -1;
    Py_XSETREF(self_of(self)->*Member, Py_XNewRef(value));
    return 0;
}

int is_tuple(PyObject* value) {
    return PyTuple_Check(value);
}
int is_dict(PyObject* value) {
    return PyDict_Check(value);
}
int is_text(PyObject* value) {
    return PyUnicode_Check(value);
}

// A store into an attribute that always holds an object of one type.
template <PyObject* FunctionObject::*Member, int (*Check)(PyObject*), FixedString Message>
int set_required(PyObject* self, PyObject* value, void*) noexcept {
    if (value == nullptr || !Check(value)) {
        PyErr_SetString(PyExc_TypeError, Message.data);
        return -1;
    }
    Py_XSETREF(self_of(self)->*Member, Py_NewRef(value));
    return 0;
}

template <PyObject* FunctionObject::*Member>
PyObject* get_required(PyObject* self, void*) noexcept {
    return Py_NewRef(self_of(self)->*Member);
}

PyObject* get_annotations(PyObject* self, void*) noexcept {
    FunctionObject* f = self_of(self);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

PyObject* get_type_params(PyObject* self, void*) noexcept {
    FunctionObject* f = self_of(self);
    if (f->type_params == nullptr) return PyTuple_New(0);
    return Py_NewRef(f->type_params);
}

// Functions are copied and pickled by reference, as the interpreter's own are.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    // A string returned from __reduce__ names a global: pickle stores that name for loading, and
    // copy returns the same object.
    return Py_NewRef(self_of(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_optional<&FunctionObject::defaults>,
     set_optional<&FunctionObject::defaults, is_tuple, "__defaults__ must be set to a tuple object", "__defaults__",
                  true>,
     nullptr, nullptr},
    {"__kwdefaults__", get_optional<&FunctionObject::kwdefaults>,
     set_optional<&FunctionObject::kwdefaults, is_dict, "__kwdefaults__ must be set to a dict object", "__kwdefaults__",
                  true>,
     nullptr, nullptr},
    {"__annotations__", get_annotations,
     set_optional<&FunctionObject::annotations, is_dict, "__annotations__ must be set to a dict object",
                  "__annotations__", false>,
     nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__name__", get_required<&FunctionObject::name>,
     set_required<&FunctionObject::name, is_text, "__name__ must be set to a string object">, nullptr, nullptr},
    {"__qualname__", get_required<&FunctionObject::qualname>,
     set_required<&FunctionObject::qualname, is_text, "__qualname__ must be set to a string object">, nullptr, nullptr},
    {"__type_params__", get_type_params,
     set_required<&FunctionObject::type_params, is_tuple, "__type_params__ must be set to a tuple">, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a null field as None, so a function without a closure shows None for __closure__.
PyMemberDef function_members[] = {
    {"__closure__", T_OBJECT, offsetof(FunctionObject, closure), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__builtins__", T_OBJECT, offsetof(FunctionObject, builtins), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject function_type = StaticType<FunctionObject>("vexa.qor.aaa.native_function")
                                 .collected(function_dealloc, function_traverse, function_clear)
                                 .called_through(offsetof(FunctionObject, vectorcall))
                                 .with_attributes(offsetof(FunctionObject, dict), offsetof(FunctionObject, weakreflist),
                                                  function_methods, function_members, function_getset)
                                 .binding(function_descr_get, function_repr)
                                 .type();

}  // namespace

bool keywords_in_order(FunctionObject* function, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    if (nargs + count != function->argcount) return false;
    for (Py_ssize_t i = 0; i < count; i++)
        if (PyTuple_GET_ITEM(kwnames, i) != PyTuple_GET_ITEM(function->parameters, nargs + i)) return false;
    return true;
}

PyObject* general_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    return function_vectorcall(callable, args, nargsf, kwnames);
}

PyObject* null_without_error(FunctionObject* function) noexcept {
    PyErr_Format(PyExc_SystemError, "%U() returned NULL without setting an exception", function->qualname);
    return nullptr;
}

void ready_function_type() {
    if (PyType_Ready(&function_type) < 0) raise();
}

// The type does not allow subclassing, so the exact test covers all its instances.
bool is_native_function(Handle object) noexcept {
    return Py_IS_TYPE(object.get(), &function_type);
}

Ref make_function(const FunctionDef& def, Handle qualname, Handle globals, Ref annotations, Ref defaults, Ref closure,
                  const std::source_location& where) {
    if (def.arity != def.parameters.size())
        raise_format(PyExc_SystemError, "%s: the body takes %zu arguments but %zu parameters are named", def.name,
                     def.arity, def.parameters.size());
    ready_function_type();
    Ref name = intern(def.name);
    Ref parameters = Ref::steal(PyTuple_New(Py_ssize_t(def.parameters.size() + def.locals.size())));
    {
        Py_ssize_t i = 0;
        for (const char* parameter : def.parameters)
            PyTuple_SET_ITEM(parameters.get(), i++, intern(parameter).release());
        for (const char* local : def.locals) PyTuple_SET_ITEM(parameters.get(), i++, intern(local).release());
    }
    PyObject* module_name = PyDict_GetItemWithError(globals.get(), "__name__"_n.get());
    if (module_name == nullptr && PyErr_Occurred()) raise();
    Ref module(Handle{module_name});
    // Builtins as the interpreter picks them for a new function: the globals' __builtins__.
    PyObject* builtins = PyDict_GetItemWithError(globals.get(), "__builtins__"_n.get());
    if (builtins == nullptr && PyErr_Occurred()) raise();
    Ref builtins_dict;
    if (builtins != nullptr && PyModule_Check(builtins))
        builtins_dict = Ref(Handle(PyModule_GetDict(builtins)));
    else if (builtins != nullptr)
        builtins_dict = Ref(Handle(builtins));
    else
        builtins_dict = Ref(Handle(PyEval_GetBuiltins()));

    auto* f = PyObject_GC_New(FunctionObject, &function_type);
    if (f == nullptr) raise();
    f->vectorcall = def.vectorcall != nullptr ? def.vectorcall : function_vectorcall;
    f->body = def.body;
    f->argcount = Py_ssize_t(def.parameters.size());
    f->parameters = parameters.release();
    f->code = nullptr;
    f->entry_code = nullptr;
    f->globals = Py_NewRef(globals.get());
    f->builtins = builtins_dict.release();
    f->defined_name = Py_NewRef(name.get());
    f->name = name.release();
    f->qualname = Py_NewRef(qualname.get());
    f->module = module.release();
    f->doc = Py_NewRef(Py_None);
    f->defaults = defaults.release();
    f->kwdefaults = nullptr;
    f->annotations = annotations.release();
    f->closure = closure.release();
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->type_params = nullptr;
    f->defined_qualname = Py_NewRef(qualname.get());
    f->file = where.file_name();
    f->line = int(where.line());
    f->class_cell = def.class_cell;
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

Ref Frame::global(Handle name) const {
    return load_global(function_->globals, function_->builtins, name);
}

Ref Frame::global(Handle name, GlobalCache& cache) const {
    return load_global(function_->globals, function_->builtins, name, cache);
}

void Frame::add_entry(PyError& error) const noexcept {
    PyErr_SetRaisedException(std::exchange(error.exception_, nullptr));
    add_body_entry(function_, arguments_);
    error.exception_ = PyErr_GetRaisedException();
}

void body_failed(FunctionObject* function, PyObject* const* arguments) noexcept {
    bool entry_added = false;
    try {
        throw;
    } catch (const PyError& e) {
        entry_added = e.entry_added();
    } catch (...) {
    }
    restore_current_exception();
    if (!entry_added) add_body_entry(function, arguments);
}

Ref Frame::super(Handle self) const {
    // As the interpreter runs `super()` in a method: the name `super` is read like any global,
    // then the `__class__` cell, then super(__class__, self).
    Ref super_type = global("super"_n);
    PyObject* cell = function_->closure == nullptr ? nullptr : PyTuple_GET_ITEM(function_->closure, 0);
    // The cell is empty until build_class has the finished class, so a method that reaches super()
    // while the metaclass is still running gets the NameError.
    Ref owner(Handle(cell == nullptr ? nullptr : PyCell_GET(cell)));
    if (owner.is_null())
        raise(PyExc_NameError,
              "cannot access free variable '__class__' where it is not associated with a value in enclosing scope");
    return call(super_type, owner, self);
}

}  // namespace support
