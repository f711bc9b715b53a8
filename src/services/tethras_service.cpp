// tethras_service: the account-device service layer. Records, their schema, the per-tenant
// cache broker, the repository over the host database, the mapper and the service, which
// keeps one record per device.
//
// Each method body follows the algorithm step by step; attribute, method and global look-ups
// happen where the same code in Python makes them, so overrides and rebinding take effect
// exactly as they would there.
#include "support/support.hpp"

using namespace support;
using namespace support::literals;

namespace {

// f"id_{id}": the key of one cached record.
Ref record_key(Handle id) {
    return f_string("id_"_n, id);
}

// ---- TethrasBroker

// __init__(self, domain): the base class keeps the tenant's cache for the entity "tethras".
Ref TethrasBroker_init(const Frame& f, Handle self, Handle domain) {
    Method init = method(f.super(self), "__init__"_n);
    init(domain, "tethras"_n, f.global("Tethras"_n));
    return none();
}

// ---- TethrasRepository

Ref TethrasRepository_init(const Frame& f, Handle self, Handle DB) {
    set_attr(self, "DB"_n, DB);
    set_attr(self, "schema_many"_n, call(f.global("TethrasSchema"_n), kw("many"_n, py_bool(true))));
    set_attr(self, "schema_one"_n, call(f.global("TethrasSchema"_n), kw("many"_n, py_bool(false))));
    set_attr(self, "tethras_mapper"_n, call(f.global("TethrasMapper"_n)));
    return none();
}

// DB.on("Tethras").query
Ref query_of(Handle self) {
    return attr(method(attr(self, "DB"_n), "on"_n)("Tethras"_n), "query"_n);
}

// DB.session, read anew for every session call.
Ref session_of(Handle self) {
    return attr(attr(self, "DB"_n), "session"_n);
}

// self.tethras_mapper.from_schema_to_tethras(self.schema_one.dump(row))
Ref record_of_row(Handle self, Handle row) {
    Method from_schema_to_tethras = method(attr(self, "tethras_mapper"_n), "from_schema_to_tethras"_n);
    return from_schema_to_tethras(method(attr(self, "schema_one"_n), "dump"_n)(row));
}

Ref TethrasRepository_all(Handle self) {
    Ref tethras = method(query_of(self), "all"_n)();
    Method to_tethras_list = method(attr(self, "tethras_mapper"_n), "to_tethras_list"_n);
    return to_tethras_list(method(attr(self, "schema_many"_n), "dump"_n)(tethras));
}

Ref TethrasRepository_delete(Handle self, Handle id) {
    Ref result = method(method(query_of(self), "filter_by"_n)(kw("id"_n, id)), "first"_n)();
    if (!is_true(result)) return none();
    method(session_of(self), "delete"_n)(result);
    method(session_of(self), "commit"_n)();
    Ref tethra_schema = method(attr(self, "schema_one"_n), "dump"_n)(result);
    return method(attr(self, "tethras_mapper"_n), "from_schema_to_tethras"_n)(tethra_schema);
}

Ref TethrasRepository_find_by_id(Handle self, Handle id) {
    Ref result = method(method(query_of(self), "filter_by"_n)(kw("id"_n, id)), "first"_n)();
    if (!is_true(result)) return none();
    return record_of_row(self, result);
}

Ref TethrasRepository_find_by_device_id(Handle self, Handle device_id) {
    Ref result = method(method(query_of(self), "filter_by"_n)(kw("device_id"_n, device_id)), "first"_n)();
    if (!is_true(result)) return none();
    return record_of_row(self, result);
}

Ref TethrasRepository_save(Handle self, Handle tethras_data) {
    Ref tethras_create = method(attr(self, "tethras_mapper"_n), "from_tethras_create_to_dict"_n)(tethras_data);
    Ref tethras_model = call_with_mapping(attr(attr(self, "DB"_n), "Tethras"_n), tethras_create);
    method(session_of(self), "add"_n)(tethras_model);
    method(session_of(self), "commit"_n)();
    Ref tethras_schema = method(attr(self, "schema_one"_n), "dump"_n)(tethras_model);
    return method(attr(self, "tethras_mapper"_n), "from_schema_to_tethras"_n)(tethras_schema);
}

// raise ValueError(message), with ValueError read as a name now.
[[noreturn]] void raise_value_error(const Frame& f, const char* message) {
    Ref value_error = f.global("ValueError"_n);
    raise_object(call(value_error, str(message)));
}

Ref TethrasRepository_update(const Frame& f, Handle self, Handle id, Handle tethra_data) {
    Ref result = method(method(query_of(self), "filter_by"_n)(kw("id"_n, id)), "first"_n)();
    if (!is_true(result)) raise_value_error(f, "Device not found");
    Ref items = iter(method(method(tethra_data, "model_dump"_n)(), "items"_n)());
    Ref key, value;
    for (Ref pair; next(items, pair);) {
        unpack2(pair, key, value);
        // Only None keeps the stored value: 0 and an empty text are written.
        if (!is_none(value)) {
            SetAttr setattr(f);
            setattr(result, key, value);
        }
    }
    method(session_of(self), "commit"_n)();
    method(session_of(self), "refresh"_n)(result);
    Ref tethra_schema = method(attr(self, "schema_one"_n), "dump"_n)(result);
    return method(attr(self, "tethras_mapper"_n), "from_schema_to_tethras"_n)(tethra_schema);
}

// ---- TethrasMapper

Ref TethrasMapper_from_schema_to_tethras(const Frame& f, Handle, Handle tethras) {
    // The dict's keys become keyword arguments, and the model validates them: a null id, acc_id or
    // device_id raises ValidationError, while null dates pass because those fields are optional.
    return call_with_mapping(f.global("Tethras"_n), tethras);
}

// [self.from_schema_to_tethras(item) for item in acc_dict_list]
Ref TethrasMapper_to_tethras_list(Handle self, Handle acc_dict_list) {
    return map_method(self, "from_schema_to_tethras"_n, acc_dict_list);
}

Ref TethrasMapper_from_tethras_to_dict(Handle, Handle tethras) {
    return method(tethras, "model_dump"_n)();
}

// [self.from_tethras_to_dict(item) for item in tethra_list]
Ref TethrasMapper_to_dict_list(Handle self, Handle tethra_list) {
    return map_method(self, "from_tethras_to_dict"_n, tethra_list);
}

Ref TethrasMapper_from_tethras_create_to_dict(Handle, Handle tethras_create) {
    return method(tethras_create, "model_dump"_n)();
}

// ---- TethrasService

Ref TethrasService_init(Handle self, Handle tethras_broker, Handle tethras_repository) {
    set_attr(self, "tethras_broker"_n, tethras_broker);
    set_attr(self, "tethras_repository"_n, tethras_repository);
    return none();
}

// all(self): the cached list, else the table's, which then fills the cache.
Ref TethrasService_all(Handle self) {
    Ref result = method(attr(self, "tethras_broker"_n), "get_all"_n)();
    if (is_true(result)) return result;
    result = method(attr(self, "tethras_repository"_n), "all"_n)();
    method(attr(self, "tethras_broker"_n), "save_all"_n)(result);
    return result;
}

// delete(self, id): the deleted record, or None; the tenant's list is refilled afterwards.
Ref TethrasService_delete(Handle self, Handle id) {
    Ref deleted_device = method(attr(self, "tethras_repository"_n), "delete"_n)(id);
    if (!is_true(deleted_device)) return none();
    method(attr(self, "tethras_broker"_n), "clear_all"_n)();
    Ref result = method(attr(self, "tethras_repository"_n), "all"_n)();
    method(attr(self, "tethras_broker"_n), "save_all"_n)(result);
    Method delete_by_key = method(attr(self, "tethras_broker"_n), "delete_by_key"_n);
    delete_by_key(record_key(id));
    return deleted_device;
}

// create(self, tethras_create): refuses a device that any record holds.
Ref TethrasService_create(const Frame& f, Handle self, Handle tethras_create) {
    Method find_by_device_id = method(attr(self, "tethras_repository"_n), "find_by_device_id"_n);
    Ref existing_device = find_by_device_id(kw("device_id"_n, attr(tethras_create, "device_id"_n)));
    if (is_true(existing_device)) raise_value_error(f, "Device is already being used.");
    method(attr(self, "tethras_broker"_n), "clear_all"_n)();
    Ref result = method(attr(self, "tethras_repository"_n), "save"_n)(tethras_create);
    Method save_by_key = method(attr(self, "tethras_broker"_n), "save_by_key"_n);
    save_by_key(record_key(attr(result, "id"_n)), result);
    return result;
}

// update(self, id, tethra_update): refuses a device that another record holds.
Ref TethrasService_update(const Frame& f, Handle self, Handle id, Handle tethra_update) {
    Method find_by_device_id = method(attr(self, "tethras_repository"_n), "find_by_device_id"_n);
    Ref existing_device = find_by_device_id(kw("device_id"_n, attr(tethra_update, "device_id"_n)));
    if (is_true(existing_device) && is_true(ne(attr(existing_device, "id"_n), id)))
        raise_value_error(f, "Device is already being used.");
    Ref result = method(attr(self, "tethras_repository"_n), "update"_n)(id, tethra_update);
    method(attr(self, "tethras_broker"_n), "clear_all"_n)();
    Method save_by_key = method(attr(self, "tethras_broker"_n), "save_by_key"_n);
    save_by_key(record_key(id), result);
    return result;
}

// get(self, id): the cached record, else the database's; a miss is not cached.
Ref TethrasService_get(Handle self, Handle id) {
    Method find_by_key = method(attr(self, "tethras_broker"_n), "find_by_key"_n);
    Ref result = find_by_key(record_key(id));
    if (!is_true(result)) result = method(attr(self, "tethras_repository"_n), "find_by_id"_n)(kw("id"_n, id));
    return is_true(result) ? result : none();
}

// ---- The module body

void body(ModuleBody& m) {
    m.standard_attributes();
    m.from_import("datetime", {"datetime"});
    m.from_import("typing", {"Dict", "List", "Optional"});
    m.from_import("pydantic.main", {"BaseModel"});
    m.from_import("vexa.qor.aaa.broker", {"BaseBroker"});
    m.from_import("vexa.qor.aaa.database", {"MARSH"});

    m.class_("TethrasBase", {m.global("BaseModel")}, [](ClassBody& c) {
        c.setup_annotations();
        c.annotate("acc_id", c.name("int"));
        c.annotate("device_id", c.name("int"));
        c.store("created_at", none());
        c.annotate("created_at", c.subscript("Optional", "str"));
        c.store("deleted_at", none());
        c.annotate("deleted_at", c.subscript("Optional", "str"));
    });

    m.class_("Tethras", {m.global("TethrasBase")}, [](ClassBody& c) {
        c.setup_annotations();
        c.annotate("id", c.name("int"));
    });

    m.class_("TethrasCreate", {m.global("TethrasBase")}, [](ClassBody& c) {
        c.setup_annotations();
        c.annotate("acc_id", c.name("int"));
        c.annotate("device_id", c.name("int"));
    });

    m.class_("TethrasBroker", {m.global("BaseBroker")}, [](ClassBody& c) {
        c.def_with_class_cell<TethrasBroker_init>("__init__", {"self", "domain"}, {},
                                                  {{"domain", c.name("str")}, {"return", none()}});
    });

    m.class_("TethrasSchema", {attr(m.global("MARSH"), "Schema"_n)}, [&m](ClassBody& c) {
        c.store("Meta", build_class(
                            "Meta", {}, m.globals(), m.builtins(),
                            [](ClassBody& meta) {
                                Ref fields =
                                    Ref::steal(PyTuple_Pack(5, "id"_n.get(), "acc_id"_n.get(), "device_id"_n.get(),
                                                            "created_at"_n.get(), "deleted_at"_n.get()));
                                meta.store("fields", fields);
                            },
                            "TethrasSchema"));
    });

    m.class_("TethrasRepository", {}, [](ClassBody& c) {
        c.def<TethrasRepository_init>("__init__", {"self", "DB"}, {}, {});
        c.def<TethrasRepository_all>("all", {"self"}, {"tethras"}, {{"return", c.subscript("List", "Tethras")}});
        c.def<TethrasRepository_delete>("delete", {"self", "id"}, {"result", "tethra_schema"},
                                        {{"id", c.name("int")}, {"return", c.subscript("Optional", "Tethras")}});
        c.def<TethrasRepository_find_by_id>("find_by_id", {"self", "id"}, {"result"},
                                            {{"id", c.name("int")}, {"return", c.subscript("Optional", "Tethras")}});
        c.def<TethrasRepository_find_by_device_id>(
            "find_by_device_id", {"self", "device_id"}, {"result"},
            {{"device_id", c.name("int")}, {"return", c.subscript("Optional", "Tethras")}});
        c.def<TethrasRepository_save>("save", {"self", "tethras_data"},
                                      {"tethras_create", "tethras_model", "tethras_schema"},
                                      {{"tethras_data", c.name("TethrasCreate")}, {"return", c.name("Tethras")}});
        c.def<TethrasRepository_update>(
            "update", {"self", "id", "tethra_data"}, {"result", "key", "value", "tethra_schema"},
            {{"id", c.name("int")}, {"tethra_data", c.name("TethrasCreate")}, {"return", c.name("Tethras")}});
    });

    m.class_("TethrasMapper", {}, [](ClassBody& c) {
        c.def<TethrasMapper_from_schema_to_tethras>("from_schema_to_tethras", {"self", "tethras"}, {},
                                                    {{"tethras", c.name("Dict")}, {"return", c.name("Tethras")}});
        c.def<TethrasMapper_to_tethras_list>(
            "to_tethras_list", {"self", "acc_dict_list"}, {"item"},
            {{"acc_dict_list", c.subscript("List", "Dict")}, {"return", c.subscript("List", "Tethras")}});
        c.def<TethrasMapper_from_tethras_to_dict>("from_tethras_to_dict", {"self", "tethras"}, {},
                                                  {{"tethras", c.name("Tethras")}, {"return", c.name("Dict")}});
        c.def<TethrasMapper_to_dict_list>(
            "to_dict_list", {"self", "tethra_list"}, {"item"},
            {{"tethra_list", c.subscript("List", "Tethras")}, {"return", c.subscript("List", "Dict")}});
        c.def<TethrasMapper_from_tethras_create_to_dict>(
            "from_tethras_create_to_dict", {"self", "tethras_create"}, {},
            {{"tethras_create", c.name("TethrasCreate")}, {"return", c.name("Dict")}});
    });

    m.class_("TethrasService", {}, [](ClassBody& c) {
        c.def<TethrasService_init>(
            "__init__", {"self", "tethras_broker", "tethras_repository"}, {},
            {{"tethras_broker", c.name("TethrasBroker")}, {"tethras_repository", c.name("TethrasRepository")}});
        c.def<TethrasService_all>("all", {"self"}, {"result"}, {{"return", c.subscript("List", "Tethras")}});
        c.def<TethrasService_delete>("delete", {"self", "id"}, {"deleted_device", "result"}, {{"id", c.name("int")}});
        c.def<TethrasService_create>("create", {"self", "tethras_create"}, {"existing_device", "result"},
                                     {{"tethras_create", c.name("TethrasCreate")}});
        c.def<TethrasService_update>("update", {"self", "id", "tethra_update"}, {"existing_device", "result"},
                                     {{"id", c.name("int")}, {"tethra_update", c.name("TethrasCreate")}});
        c.def<TethrasService_get>("get", {"self", "id"}, {"result"},
                                  {{"id", c.name("int")}, {"return", c.subscript("Optional", "Tethras")}});
    });
}

// The size of -1 tells Python that the module keeps global state and does not support
// sub-interpreters. The definition is static because the module object goes on referring to it
// after initialisation.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "tethras_service", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// The import system finds this function by name, so the part after PyInit_ must equal the module's
// name. It stands outside the unnamed namespace because internal linkage would hide it from the
// loader.
PyMODINIT_FUNC PyInit_tethras_service() {
    return start_module(&definition, body);
}
