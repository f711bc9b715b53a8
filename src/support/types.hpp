// The static types of the support library, each described by what its instances take part
// in: collection, calls, attributes, binding, iteration. Every slot left unnamed stays empty,
// so a type says only what differs from a plain object.
#pragma once

#include <Python.h>

namespace support {

template <class Instance>
class StaticType {
public:
    // Named under this project (so that `type(x).__module__` says where it comes from), immutable
    // like the interpreter's own types, with attributes found the generic way.
    StaticType(const char* name, unsigned long flags = 0) {
        type_.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
        type_.tp_name = name;
        type_.tp_basicsize = sizeof(Instance);
        type_.tp_getattro = PyObject_GenericGetAttr;
        type_.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | flags;
    }

    // Instances hold references the collector must see and may break.
    StaticType& collected(destructor dealloc, traverseproc traverse, inquiry clear) {
        type_.tp_flags |= Py_TPFLAGS_HAVE_GC;
        type_.tp_dealloc = dealloc;
        type_.tp_traverse = traverse;
        type_.tp_clear = clear;
        return *this;
    }

    // Instances are called through the vectorcall pointer stored at `offset`.
    StaticType& called_through(Py_ssize_t offset) {
        type_.tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
        type_.tp_vectorcall_offset = offset;
        type_.tp_call = PyVectorcall_Call;
        return *this;
    }

    // Instances have their own attributes: a `__dict__` and weak references, and the type's
    // methods, members and computed attributes.
    StaticType& with_attributes(Py_ssize_t dict, Py_ssize_t weaklist, PyMethodDef* methods, PyMemberDef* members,
                                PyGetSetDef* getset) {
        type_.tp_setattro = PyObject_GenericSetAttr;
        type_.tp_dictoffset = dict;
        type_.tp_weaklistoffset = weaklist;
        type_.tp_methods = methods;
        type_.tp_members = members;
        type_.tp_getset = getset;
        return *this;
    }

    // Instances found on a class bind to the object they are read from, as methods do.
    StaticType& binding(descrgetfunc get, reprfunc repr) {
        type_.tp_flags |= Py_TPFLAGS_METHOD_DESCRIPTOR;
        type_.tp_descr_get = get;
        type_.tp_repr = repr;
        return *this;
    }

    // Instances are their own iterators.
    StaticType& iterating(iternextfunc next) {
        type_.tp_iter = PyObject_SelfIter;
        type_.tp_iternext = next;
        return *this;
    }

    PyTypeObject type() const { return type_; }

private:
    PyTypeObject type_{};
};

}  // namespace support
