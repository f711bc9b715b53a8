// premium: a user's premium package subscriptions as an upper-case hexadecimal bitmask. The
// organisation's ordered package list comes from the central server, is validated, and is
// kept in the key-value store with a meta record; it is fetched again once it falls due.
//
// Module globals (json, logging, requests, time, Broker and the four constants) are read at
// each use, so rebinding one on the module changes every later call.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "support/support.hpp"

using namespace support;
using namespace support::literals;

namespace {

// The log texts, passed unformatted: logging substitutes the organisation when it formats.
constexpr FixedString fetch_failure_text =
    "\n********************************\n"
    "[PREMIUM_BITMASK] Failed to fetch premium list from Central, organization=%s"
    "\n********************************";
constexpr FixedString invalid_list_text =
    "\n********************************\n"
    "[PREMIUM_BITMASK] Invalid premium list from Central, organization=%s"
    "\n********************************";

// f"{organization}:{key}", with the key read from the module's globals now.
template <FixedString Key>
Ref store_key(const Frame& f, Handle organization, Name<Key> key_global) {
    Ref organization_text = format(organization);
    Ref key_text = format(f.global(key_global));
    return join({organization_text, ":"_n, key_text});
}

// Broker.L8, read anew for every operation.
Ref store(const Frame& f) {
    return attr(f.global("Broker"_n), "L8"_n);
}

// int(time.time())
Ref now(const Frame& f) {
    Int int_(f);
    return int_(method(f.global("time"_n), "time"_n)());
}

// The pair (None, None), one constant as the compiler would fold it.
Ref nothing_to_report() {
    static PyObject* const pair = PyTuple_Pack(2, Py_None, Py_None);
    if (pair == nullptr) raise();
    return Ref(Handle(pair));
}

// json.loads(raw), or null when it raises json.JSONDecodeError or TypeError.
Ref loads_or_null(const Frame& f, Handle raw) {
    try {
        return method(f.global("json"_n), "loads"_n)(raw);
    } catch (PyError& e) {
        e.caught(f);
        Ref json_decode_error = attr(f.global("json"_n), "JSONDecodeError"_n);
        Ref type_error = f.global("TypeError"_n);
        Ref undecodable = Ref::steal(PyTuple_Pack(2, json_decode_error.get(), type_error.get()));
        if (!e.matches(undecodable)) throw;
        return Ref();
    }
}

Ref PremiumPackages_init(const Frame& f, Handle self, Handle central_url) {
    set_attr(self, "central_url"_n, central_url);
    set_attr(self, "_session"_n, method(f.global("requests"_n), "Session"_n)());
    return none();
}

// notify_new_package(self, organization): drops the meta record, so the next retrieval fetches.
Ref PremiumPackages_notify_new_package(const Frame& f, Handle, Handle organization) {
    Method delete_ = method(store(f), "delete"_n);
    delete_(store_key(f, organization, "META_KEY"_n));
    return none();
}

Ref PremiumPackages_generate_hex(const Frame& f, Handle self, Handle organization, Handle user_subscriptions) {
    Items subscriptions(user_subscriptions);
    Ref premium_subs = new_list();
    for (Ref subscription; subscriptions.next(subscription);)
        if (equals_constant(attr(subscription, "type"_n), "premium"_n)) append(premium_subs, subscription);
    if (!is_true(premium_subs)) return nothing_to_report();

    Ref pkg_list = method(self, "_get_package_list"_n)(organization);
    if (!is_true(pkg_list)) return nothing_to_report();

    Ref user_pkg_names = Ref::steal(PySet_New(nullptr));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(premium_subs.get()); i++) {
        Ref subscription(Handle(PyList_GET_ITEM(premium_subs.get(), i)));
        if (PySet_Add(user_pkg_names.get(), attr(subscription, "name"_n).get()) < 0) raise();
    }
    Method build_bitmask = method(self, "_build_bitmask"_n);
    Ref bitmask = build_bitmask(user_pkg_names, item(pkg_list, "packages"_n));
    if (equals_constant(bitmask, Ref::steal(PyLong_FromLong(0)))) return nothing_to_report();

    Format format(f);
    Ref text = format(bitmask, "X"_n);
    Ref version = item(pkg_list, "version"_n);
    return Ref::steal(PyTuple_Pack(2, text.get(), version.get()));
}

// _fetch_from_central(self, organization): the organisation's package list, numbered by
// position in the central answer; raises on any failure. A "packages" value that is not a
// list is a broken answer, not a list of its characters or member names.
Ref PremiumPackages_fetch_from_central(const Frame& f, Handle self, Handle organization) {
    Ref url = concat(format(attr(self, "central_url"_n)), "/api/channel-packages-version/active?type=premium"_n);
    Ref headers = new_dict();
    set_item(headers, "Domain"_n, organization);
    Ref resp = method(attr(self, "_session"_n), "get"_n)(url, kw("headers"_n, headers),
                                                         kw("timeout"_n, Ref::steal(PyLong_FromLong(10))));
    method(resp, "raise_for_status"_n)();
    Ref raw = method(resp, "json"_n)();

    Ref names = method(raw, "get"_n)("packages"_n, new_list());
    IsInstance isinstance(f);
    if (!is_true(isinstance(names, f.global("list"_n)))) {
        Ref type_error = f.global("TypeError"_n);
        Ref type_name = attr(call(f.global("type"_n), names), "__name__"_n);
        Ref message = Ref::steal(PyNumber_Remainder("packages must be a list, not %s"_n.get(), type_name.get()));
        raise_object(call(type_error, message));
    }

    Ref packages = new_list();
    auto add_package = [&](Handle name, Handle bit) {
        Ref entry = new_dict();
        set_item(entry, "name"_n, name);
        set_item(entry, "bit"_n, bit);
        append(packages, entry);
    };
    Enumerate enumerate(f);
    Interrupts interrupts;
    if (enumerate.original() && PyList_CheckExact(names.get())) {
        // By index, as the list's iterator goes: its length is read at each step, since a
        // signal handler may change the list between steps.
        for (Py_ssize_t bit = 0; bit < PyList_GET_SIZE(names.get()); bit++) {
            Ref name(Handle(PyList_GET_ITEM(names.get(), bit)));
            add_package(name, Ref::steal(PyLong_FromSsize_t(bit)));
            interrupts.poll();
        }
    } else if (enumerate.original()) {
        Ref numbered = iter(names);
        Py_ssize_t bit = 0;
        for (Ref name; next(numbered, name); bit++) {
            add_package(name, Ref::steal(PyLong_FromSsize_t(bit)));
            interrupts.poll();
        }
    } else {
        Ref numbered = iter(enumerate(names));
        Ref bit, name;
        for (Ref pair; next(numbered, pair);) {
            unpack2(pair, bit, name);
            add_package(name, bit);
            interrupts.poll();
        }
    }
    Ref version = method(raw, "get"_n)("packages_version"_n);
    Ref result = new_dict();
    set_item(result, "version"_n, version);
    set_item(result, "packages"_n, packages);
    return result;
}

// p.get(key), or p.get(key, otherwise) when one is given: a dict's own lookup when p is
// exactly a dict, whose get no subclass can change, else the method call.
Ref get_member(Handle p, Handle key, Handle otherwise = Handle(nullptr)) {
    bool given = otherwise.get() != nullptr;
    if (PyDict_CheckExact(p.get())) {
        Ref value = find_item(p, key);
        if (!value.is_null()) return value;
        return given ? Ref(otherwise) : none();
    }
    Method get = method(p, "get"_n);
    return given ? get(key, otherwise) : get(key);
}

// isinstance(p.get("name"), str) and isinstance(p.get("bit"), int), with the three names
// as the caller read them.
Ref package_test(const IsInstance& isinstance, Handle str_, Handle int_, Handle p) {
    Ref name = get_member(p, "name"_n);
    Ref value = isinstance(name, str_);
    if (!is_true(value)) return value;
    Ref bit = get_member(p, "bit"_n);
    return isinstance(bit, int_);
}

// all()'s test of one package. With the builtin isinstance both answers are plain truths; a
// shadowing one answers objects, which `and` and then all() each truth-test.
bool package_passes(const IsInstance& isinstance, Handle str_, Handle int_, Handle p) {
    if (!isinstance.original()) return is_true(package_test(isinstance, str_, int_, p));
    return is_instance(get_member(p, "name"_n), str_) && is_instance(get_member(p, "bit"_n), int_);
}

// One step of the generator that _validate hands to a shadowing `all`: the names are read
// at each step, as the generator's own code reads them.
Ref package_step(const Frame& f, Handle p) {
    IsInstance isinstance(f);
    Ref name = get_member(p, "name"_n);
    Ref value = isinstance(name, f.global("str"_n));
    if (!is_true(value)) return value;
    IsInstance isinstance_again(f);
    Ref bit = get_member(p, "bit"_n);
    return isinstance_again(bit, f.global("int"_n));
}

// _validate(self, data): whether data has the shape of a package list. isinstance is read once
// for the call, where the first test reads it.
Ref PremiumPackages_validate(const Frame& f, Handle, Handle data) {
    IsInstance isinstance(f);
    if (!is_true(isinstance(data, f.global("dict"_n)))) return py_bool(false);
    int has_version = PySequence_Contains(data.get(), "version"_n.get());
    if (has_version < 0) raise();
    if (!has_version) return py_bool(false);
    {
        Ref packages = method(data, "get"_n)("packages"_n);
        if (!is_true(isinstance(packages, f.global("list"_n)))) return py_bool(false);
    }
    // all(isinstance(p.get("name"), str) and isinstance(p.get("bit"), int) for p in data["packages"])
    All all(f);
    Ref packages = iter(item(data, "packages"_n));
    if (!all.original()) return all(lazy_values(f, packages, package_step));
    // all() itself, stopping at the first false test; str and int are read once for the loop.
    Ref str_ = f.global("str"_n);
    Ref int_ = f.global("int"_n);
    Interrupts interrupts;
    for (Ref p; next(packages, p);) {
        if (!package_passes(isinstance, str_, int_, p)) return py_bool(false);
        interrupts.poll();
    }
    return py_bool(true);
}

// _save_cache(self, organization, data): the list and its meta record, in one batch.
Ref PremiumPackages_save_cache(const Frame& f, Handle, Handle organization, Handle data) {
    Ref meta = new_dict();
    set_item(meta, "last_fetch"_n, now(f));
    Len len(f);
    Ref count = len(method(data, "get"_n)("packages"_n, new_list()));
    set_item(meta, "package_count"_n, count);
    set_item(meta, "version"_n, method(data, "get"_n)("version"_n));

    Ref pipe = method(store(f), "pipeline"_n)();
    {
        Method set = method(pipe, "set"_n);
        Ref key = store_key(f, organization, "CACHE_KEY"_n);
        Ref value = method(f.global("json"_n), "dumps"_n)(data);
        set(key, value, kw("ex"_n, f.global("CACHE_TTL"_n)));
    }
    {
        Method set = method(pipe, "set"_n);
        Ref key = store_key(f, organization, "META_KEY"_n);
        Ref value = method(f.global("json"_n), "dumps"_n)(meta);
        set(key, value, kw("ex"_n, f.global("CACHE_TTL"_n)));
    }
    method(pipe, "execute"_n)();
    return none();
}

// _get_cached(self, organization): the stored list as decoded, or None.
Ref PremiumPackages_get_cached(const Frame& f, Handle, Handle organization) {
    Method get = method(store(f), "get"_n);
    Ref raw = get(store_key(f, organization, "CACHE_KEY"_n));
    if (!is_true(raw)) return none();
    Ref decoded = loads_or_null(f, raw);
    return decoded.is_null() ? none() : decoded;
}

// _get_package_list(self, organization): the stored list unless it is due; then a fetch,
// falling back to the stored list when the fetch fails or brings an invalid list.
Ref PremiumPackages_get_package_list(const Frame& f, Handle self, Handle organization) {
    Ref cached = method(self, "_get_cached"_n)(organization);
    if (is_true(cached) && !is_true(method(self, "_should_refresh"_n)(organization))) return cached;
    Ref fresh;
    try {
        fresh = method(self, "_fetch_from_central"_n)(organization);
    } catch (PyError& e) {
        if (!e.caught(f).matches(f.global("Exception"_n))) throw;
        Method error = method(f.global("logging"_n), "error"_n);
        error(Name<fetch_failure_text>{}, organization);
        return cached;
    }
    if (!is_true(method(self, "_validate"_n)(fresh))) {
        Method error = method(f.global("logging"_n), "error"_n);
        error(Name<invalid_list_text>{}, organization);
        return cached;
    }
    method(self, "_save_cache"_n)(organization, fresh);
    Method info = method(f.global("logging"_n), "info"_n);
    Ref version = item(fresh, "version"_n);
    Len len(f);
    Ref count = len(item(fresh, "packages"_n));
    info("Premium list updated, organization=%s version=%s packages=%d"_n, organization, version, count);
    return fresh;
}

// _should_refresh(self, organization): whether the stored list is due to be fetched again.
Ref PremiumPackages_should_refresh(const Frame& f, Handle, Handle organization) {
    Method get = method(store(f), "get"_n);
    Ref raw = get(store_key(f, organization, "META_KEY"_n));
    if (!is_true(raw)) return py_bool(true);
    Ref meta = loads_or_null(f, raw);
    if (meta.is_null()) return py_bool(true);
    Ref current = now(f);
    Ref last_fetch = get_member(meta, "last_fetch"_n, Ref::steal(PyLong_FromLong(0)));
    Ref elapsed = Ref::steal(PyNumber_Subtract(current.get(), last_fetch.get()));
    return Ref::steal(PyObject_RichCompare(elapsed.get(), f.global("REFRESH_INTERVAL"_n).get(), Py_GT));
}

// The next element of a list, as its iterator gives it: false past the end.
bool next_item(Handle list, Py_ssize_t& index, Ref& out) {
    if (index >= PyList_GET_SIZE(list.get())) return false;
    out = Ref(Handle(PyList_GET_ITEM(list.get(), index++)));
    return true;
}

// Bits set so far by exact ints, kept as machine words until the integer is needed; the
// first 1,024 bits need no allocation.
class BitSet {
public:
    static constexpr Py_ssize_t limit = Py_ssize_t(1) << 24;
    void set(Py_ssize_t bit) {
        auto word = std::size_t(bit / 64);
        std::uint64_t mask = std::uint64_t(1) << (bit % 64);
        if (word < near_words) {
            near_[word] |= mask;
        } else {
            if (word - near_words >= far_.size()) far_.resize(word - near_words + 1, 0);
            far_[word - near_words] |= mask;
        }
        if (word >= used_) used_ = word + 1;
    }
    bool empty() const noexcept { return used_ == 0; }
    // bitmask | these bits, and the set emptied.
    Ref or_into(Handle bitmask) {
        Ref bits = used_ == 1 ? Ref::steal(PyLong_FromUnsignedLongLong(near_[0])) : to_int();
        std::fill(std::begin(near_), std::end(near_), 0);
        far_.clear();
        used_ = 0;
        // 0 | bits is bits: the one object is answer enough.
        if (bitmask.get() == zero().get()) return bits;
        return Ref::steal(PyNumber_InPlaceOr(bitmask.get(), bits.get()));
    }
    static Ref zero() { return Ref::steal(PyLong_FromLong(0)); }

private:
    static constexpr std::size_t near_words = 16;
    // The words in use as one little-endian number.
    Ref to_int() const {
        std::vector<unsigned char> bytes(used_ * 8);
        for (std::size_t i = 0; i < used_; i++) {
            std::uint64_t word = i < near_words ? near_[i] : far_[i - near_words];
            for (std::size_t b = 0; b < 8; b++) bytes[i * 8 + b] = static_cast<unsigned char>(word >> (8 * b));
        }
        return Ref::steal(_PyLong_FromByteArray(bytes.data(), bytes.size(), 1, 0));
    }
    std::uint64_t near_[near_words] = {};
    std::vector<std::uint64_t> far_;
    std::size_t used_ = 0;
};

// _build_bitmask(user_pkg_names, packages): bit n set for each entry with "bit" n whose
// "name" is among the user's names. Exact ints in range set their bit without making an int
// per package; anything else takes the interpreter's `bitmask |= 1 << bit`, after the bits
// so far are folded in, so every step sees the value it would in Python; once the bitmask is
// no longer a plain int, every later step takes that path too.
Ref PremiumPackages_build_bitmask(Handle user_pkg_names, Handle packages) {
    Ref bitmask = BitSet::zero();
    BitSet bits;
    // A list is walked by index as its iterator would (its length read at each step); any
    // other iterable through its iterator.
    bool walk_list = PyList_CheckExact(packages.get());
    Ref entries = walk_list ? Ref() : iter(packages);
    Py_ssize_t index = 0;
    Interrupts interrupts;
    for (Ref pkg; walk_list ? next_item(packages, index, pkg) : next(entries, pkg); interrupts.poll()) {
        Ref name = item(pkg, "name"_n);
        int member = PySequence_Contains(user_pkg_names.get(), name.get());
        if (member < 0) raise();
        if (!member) continue;
        Ref bit = item(pkg, "bit"_n);
        // Only while the bitmask is a plain int: another type's `|` must see every step.
        if (PyLong_CheckExact(bitmask.get()) && (PyLong_CheckExact(bit.get()) || PyBool_Check(bit.get()))) {
            int overflow = 0;
            long long position = PyLong_AsLongLongAndOverflow(bit.get(), &overflow);
            if (overflow == 0 && position >= 0 && position < BitSet::limit) {
                bits.set(Py_ssize_t(position));
                continue;
            }
        }
        if (!bits.empty()) bitmask = bits.or_into(bitmask);
        Ref shifted = Ref::steal(PyNumber_Lshift(Ref::steal(PyLong_FromLong(1)).get(), bit.get()));
        bitmask = Ref::steal(PyNumber_InPlaceOr(bitmask.get(), shifted.get()));
    }
    if (!bits.empty()) bitmask = bits.or_into(bitmask);
    return bitmask;
}

void body(ModuleBody& m) {
    m.import("json");
    m.import("logging");
    m.import("requests");
    m.import("time");
    m.from_import("typing", {"Set", "List"});
    m.from_import("vexa.qor.aaa.broker", {"Broker"});
    m.from_import("vexa.qor.aaa.config", {"Config"});
    m.bind("REFRESH_INTERVAL", Ref::steal(PyLong_FromLong(604800)));
    m.bind("CACHE_TTL", Ref::steal(PyLong_FromLong(691200)));
    m.bind("CACHE_KEY", "premium_packages_list"_n);
    m.bind("META_KEY", "premium_packages_meta"_n);

    m.class_("PremiumPackages", {}, [](ClassBody& c) {
        c.def<PremiumPackages_init>("__init__", {"self", "central_url"}, {}, {{"central_url", c.name("str")}});
        c.def<PremiumPackages_notify_new_package>("notify_new_package", {"self", "organization"}, {},
                                                  {{"organization", c.name("str")}});
        c.def<PremiumPackages_generate_hex>("generate_hex", {"self", "organization", "user_subscriptions"},
                                            {"premium_subs", "pkg_list", "user_pkg_names", "bitmask"},
                                            {{"organization", c.name("str")}});
        c.def<PremiumPackages_fetch_from_central>("_fetch_from_central", {"self", "organization"},
                                                  {"url", "resp", "raw", "names", "packages"},
                                                  {{"organization", c.name("str")}});
        c.def<PremiumPackages_validate>("_validate", {"self", "data"}, {}, {});
        c.def<PremiumPackages_save_cache>("_save_cache", {"self", "organization", "data"}, {"meta", "pipe"},
                                          {{"organization", c.name("str")}, {"data", c.name("dict")}});
        c.def<PremiumPackages_get_cached>("_get_cached", {"self", "organization"}, {"raw"},
                                          {{"organization", c.name("str")}});
        c.def<PremiumPackages_get_package_list>("_get_package_list", {"self", "organization"}, {"cached", "fresh"},
                                                {{"organization", c.name("str")}});
        c.def<PremiumPackages_should_refresh>("_should_refresh", {"self", "organization"}, {"raw", "meta", "elapsed"},
                                              {{"organization", c.name("str")}});
        Ref staticmethod = c.name("staticmethod");
        Ref build_bitmask = c.function<PremiumPackages_build_bitmask>("_build_bitmask", {"user_pkg_names", "packages"},
                                                                      {"bitmask", "pkg"},
                                                                      {{"user_pkg_names", c.subscript("Set", "str")},
                                                                       {"packages", c.subscript("List", "dict")},
                                                                       {"return", c.name("int")}});
        c.store("_build_bitmask", call(staticmethod, build_bitmask));
    });

    Ref premium_packages_class = m.global("PremiumPackages");
    Ref central_url = method(m.global("Config"), "central_url"_n)();
    m.bind("premium_packages", call(premium_packages_class, central_url));
}

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "premium", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_premium() {
    return start_module(&definition, body);
}
