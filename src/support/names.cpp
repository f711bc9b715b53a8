#include "support/names.hpp"

namespace support {

Ref intern(const char* text) {
    return Ref::steal(PyUnicode_InternFromString(text));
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
