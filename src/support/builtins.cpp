#include "support/builtins.hpp"

#include <cstring>
#include <iterator>

#include "support/types.hpp"

namespace support {

namespace detail {
bool is_builtin_function(Handle value, const char* name, PyMethodDef*& known) noexcept {
    PyObject* object = value.get();
    if (!PyCFunction_Check(object)) return false;
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(object)->m_ml;
    if (def == known) return true;
    if (known != nullptr || std::strcmp(def->ml_name, name) != 0) return false;
    PyObject* owner = PyCFunction_GET_SELF(object);
    if (owner == nullptr || !PyModule_Check(owner)) return false;
    PyModuleDef* module = PyModule_GetDef(owner);
    if (module == nullptr || module->m_name == nullptr || std::strcmp(module->m_name, "builtins") != 0) return false;
    known = def;
    return true;
}
}  // namespace detail

namespace detail {
Ref load_global_and_keep(Handle globals, Handle builtins, Handle name, GlobalCache& cache) {
    PyObject* g = globals.get();
    PyObject* b = builtins.get();
    bool exact = PyDict_CheckExact(g) && PyDict_CheckExact(b);
    // Read before the search: a key's __eq__ may change either dict while it runs, and then
    // the answer is this read's alone.
    std::uint64_t globals_version = exact ? version_of(g) : 0;
    std::uint64_t builtins_version = exact ? version_of(b) : 0;
    Ref value = load_global(globals, builtins, name);
    if (exact && version_of(g) == globals_version && version_of(b) == builtins_version)
        cache = GlobalCache{g, b, globals_version, builtins_version, value.get()};
    else
        cache.value = nullptr;
    return value;
}

Ref upper_hex_or_null(Handle value, Handle spec) {
    PyObject* text = spec.get();
    if (!PyUnicode_CheckExact(text) || PyUnicode_GET_LENGTH(text) != 1 || PyUnicode_READ_CHAR(text, 0) != 'X')
        return Ref();
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (overflow != 0) return Ref();
    // Written from the end: 16 digits at most, and the sign.
    char digits[17];
    char* start = std::end(digits);
    unsigned long long magnitude = number < 0 ? 0ULL - static_cast<unsigned long long>(number) : number;
    do {
        *--start = "0123456789ABCDEF"[magnitude % 16];
        magnitude /= 16;
    } while (magnitude != 0);
    if (number < 0) *--start = '-';
    auto length = Py_ssize_t(std::end(digits) - start);
    Ref result = Ref::steal(PyUnicode_New(length, 127));
    std::memcpy(PyUnicode_1BYTE_DATA(result.get()), start, std::size_t(length));
    return result;
}
}  // namespace detail

void raise_object(Handle value) {
    PyObject* object = value.get();
    if (PyExceptionClass_Check(object)) {
        Ref instance = Ref::steal(PyObject_CallNoArgs(object));
        if (!PyExceptionInstance_Check(instance.get()))
            raise_format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R",
                         object, Py_TYPE(instance.get()));
        PyErr_SetObject(object, instance.get());
        raise();
    }
    if (PyExceptionInstance_Check(object)) {
        PyErr_SetObject(PyExceptionInstance_Class(object), object);
        raise();
    }
    raise(PyExc_TypeError, "exceptions must derive from BaseException");
}

namespace {

// A generator expression's values, one step at a time: finished once its items run out or a
// step raises, and refusing to be advanced from inside its own step, as a generator does.
struct LazyValues {
    PyObject_HEAD PyObject* function;  // the function whose code the generator belongs to
    PyObject* iterator;                // null once finished
    LazyStep step;
    bool running;
};

LazyValues* self_of(PyObject* self) {
    return reinterpret_cast<LazyValues*>(self);
}

// A StopIteration that leaves a generator's step would read as its end; the interpreter
// turns it into a RuntimeError, chained to it.
void stop_iteration_to_runtime_error() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    Ref stop = Ref::steal_or_null(PyErr_GetRaisedException());
    Ref error = Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, str("generator raised StopIteration").get()));
    PyException_SetCause(error.get(), Ref(stop).release());
    PyException_SetContext(error.get(), stop.release());
    PyErr_SetRaisedException(error.release());
}

PyObject* lazy_next(PyObject* self) noexcept {
    LazyValues* g = self_of(self);
    if (g->iterator == nullptr) return nullptr;
    if (g->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    g->running = true;
    PyObject* result = nullptr;
    try {
        Ref iterator(Handle{g->iterator});
        Ref function(Handle{g->function});
        Ref item;
        if (next(iterator, item))
            result = g->step(Frame(reinterpret_cast<FunctionObject*>(function.get())), item).release();
    } catch (...) {
        restore_current_exception();
        stop_iteration_to_runtime_error();
    }
    g->running = false;
    if (result == nullptr) Py_CLEAR(g->iterator);
    return result;
}

int lazy_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(self_of(self)->function);
    Py_VISIT(self_of(self)->iterator);
    return 0;
}

int lazy_clear(PyObject* self) noexcept {
    Py_CLEAR(self_of(self)->function);
    Py_CLEAR(self_of(self)->iterator);
    return 0;
}

void lazy_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    lazy_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject lazy_values_type = StaticType<LazyValues>("vexa.qor.aaa.native_genexpr", Py_TPFLAGS_DISALLOW_INSTANTIATION)
                                    .collected(lazy_dealloc, lazy_traverse, lazy_clear)
                                    .iterating(lazy_next)
                                    .type();

}  // namespace

void ready_lazy_values_type() {
    if (PyType_Ready(&lazy_values_type) < 0) raise();
}

Ref lazy_values(const Frame& f, Ref iterator, LazyStep step) {
    ready_lazy_values_type();
    auto* g = PyObject_GC_New(LazyValues, &lazy_values_type);
    if (g == nullptr) raise();
    g->function = Py_NewRef(reinterpret_cast<PyObject*>(f.function()));
    g->iterator = iterator.release();
    g->step = step;
    g->running = false;
    PyObject_GC_Track(g);
    return Ref::steal(reinterpret_cast<PyObject*>(g));
}

}  // namespace support
