#include "support/names.hpp"

#include <cstdint>
#include <cstring>
#include <memory>

namespace support {

// The names a module body has interned, by the address of their text: a body spells the same
// names (self, str, its parameters) over and over, and a literal keeps its address. The text is
// compared as well, so that a buffer that holds another text by then is never taken for it.
struct RememberedName {
    const char* text;
    PyObject* name;
};

namespace {
constexpr std::size_t remembered_slots = 512;
RememberedName* remembered = nullptr;  // null unless a module body runs

PyObject* new_name(const char* text) {
    return PyUnicode_InternFromString(text);
}
}  // namespace

Ref intern(const char* text) {
    if (remembered == nullptr) return Ref::steal(new_name(text));
    std::size_t at = (reinterpret_cast<std::uintptr_t>(text) >> 3) % remembered_slots;
    for (std::size_t probes = 0; probes < remembered_slots; probes++, at = (at + 1) % remembered_slots) {
        RememberedName& slot = remembered[at];
        if (slot.text == nullptr) {
            Ref name = Ref::steal(new_name(text));
            slot = {text, Py_NewRef(name.get())};
            return name;
        }
        if (slot.text == text) {
            if (std::strcmp(PyUnicode_AsUTF8(slot.name), text) == 0) return Ref(Handle(slot.name));
            break;
        }
    }
    return Ref::steal(new_name(text));
}

RememberNames::RememberNames() : outer_(remembered) {
    remembered = new RememberedName[remembered_slots]{};
}

RememberNames::~RememberNames() {
    for (std::size_t i = 0; i < remembered_slots; i++) Py_XDECREF(remembered[i].name);
    delete[] remembered;
    remembered = outer_;
}

namespace {
// Filled while the library loads, before any code of the interpreter can run.
constinit NameSlot* registered_names = nullptr;
}  // namespace

bool register_name(NameSlot* slot) noexcept {
    slot->next = registered_names;
    registered_names = slot;
    return true;
}

// The registered names live as long as the process: the modules cannot be unloaded.
void intern_registered_names() {
    for (NameSlot* slot = registered_names; slot != nullptr; slot = slot->next)
        if (slot->object == nullptr) slot->object = intern(slot->text).release();
}

}  // namespace support
