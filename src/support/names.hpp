// Interned names and keyword arguments: "text"_n and kw("id"_n, value).
#pragma once

#include <algorithm>
#include <cstddef>

#include "support/ref.hpp"

namespace support {

// ---- Interned names: "text"_n is interned once and kept for the process.
//
// The names are interned by module start-up, in the main interpreter, before the module body
// runs: each one spelled anywhere in the code registers itself when the library is loaded.
// A name interned on first use could be interned by a subinterpreter, which frees its
// interned strings when it ends, while the process keeps using the name.

template <std::size_t N>
struct FixedString {
    char data[N];
    constexpr FixedString(const char (&text)[N]) { std::copy_n(text, N, data); }
};

// A new reference to the interned text.
Ref intern(const char* text);

// While one lives, intern() keeps what it interned and gives it again for the same text: the
// module body's statements intern their names as they run. Only module start-up makes one, in
// the main interpreter, so nothing a subinterpreter interned is ever kept.
class RememberNames {
public:
    RememberNames();
    ~RememberNames();
    RememberNames(const RememberNames&) = delete;
    RememberNames& operator=(const RememberNames&) = delete;

private:
    struct RememberedName* outer_;
};

struct NameSlot {
    const char* text;
    PyObject* object;
    NameSlot* next;
};
// Links a slot into the library's list; it runs while the library loads and calls nothing
// of the interpreter.
bool register_name(NameSlot* slot) noexcept;
// Interns every registered name that is not yet interned.
void intern_registered_names();

template <FixedString S>
struct Name {
    static PyObject* get() noexcept {
        (void)registered;
        return slot.object;
    }
    operator Handle() const { return get(); }

private:
    static inline NameSlot slot{S.data, nullptr, nullptr};
    static inline const bool registered = register_name(&slot);
};

namespace literals {
template <FixedString S>
constexpr Name<S> operator""_n() {
    return {};
}
}  // namespace literals

// A keyword argument of a call: kw("id"_n, value).
template <FixedString S>
struct Kw {
    static constexpr auto text = S;
    Handle value;
};
template <FixedString S>
Kw<S> kw(Name<S>, Handle value) {
    return {value};
}

}  // namespace support
