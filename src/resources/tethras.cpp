// tethras: the account-device REST resource. Every request builds its own service for the
// tenant that its Domain header names, and every failure that is an Exception becomes a 400
// answer with a message.
#include "support/support.hpp"

#ifndef VEXA_DEFAULT_DOMAIN
#define VEXA_DEFAULT_DOMAIN "default.vexa.local"
#endif

using namespace support;
using namespace support::literals;

namespace {

// logging.error(message), on the root logger, with the one argument given.
void log_error(const Frame& f, Handle message_of_call) {
    Method error = method(f.global("logging"_n), "error"_n);
    error(message_of_call);
}

// abort(400, message=text): raises the framework's HTTP exception.
void abort_400(const Frame& f, Handle text) {
    Ref abort = f.global("abort"_n);
    call(abort, Ref::steal(PyLong_FromLong(400)), kw("message"_n, text));
}

enum class Answer { unexpected_error, post };

// The validation errors as logged: ve.json(), or str(ve) when the errors cannot be written
// as JSON (an input holding a lone surrogate), so that the answer stays "Validation failed".
//     try: errors = ve.json()
//     except Exception: errors = str(ve)
Ref validation_errors(const Frame& f, Handle ve) {
    try {
        return method(ve, "json"_n)();
    } catch (PyError& e) {
        if (!e.caught(f).matches(f.global("Exception"_n))) throw;
        return call(f.global("str"_n), ve);
    }
}

// The shared guard of the four operations, run with the exception that left the body:
//     except ValidationError as ve: logging.error(<ve.json(), or str(ve)>); abort(400, message="Validation failed")
//     except Exception as e:       logging.error(str(e)); abort(400, message="Unexpected error: " + str(e))
// POST logs the exception object itself and answers its text alone. Anything that is not
// an Exception leaves unchanged.
Ref answer_failure(const Frame& f, PyError& raised, Answer answer) {
    if (raised.caught(f).matches(f.global("ValidationError"_n))) {
        Handle ve = raised;
        Ref errors = validation_errors(f, ve);
        log_error(f, errors);
        abort_400(f, "Validation failed"_n);
        return none();
    }
    if (raised.matches(f.global("Exception"_n))) {
        Handle e = raised;
        if (answer == Answer::post) {
            log_error(f, e);
            Ref abort = f.global("abort"_n);
            call(abort, Ref::steal(PyLong_FromLong(400)), kw("message"_n, call(f.global("str"_n), e)));
            return none();
        }
        Method error = method(f.global("logging"_n), "error"_n);
        error(call(f.global("str"_n), e));
        Ref abort = f.global("abort"_n);
        Ref message = Ref::steal(PyNumber_Add("Unexpected error: "_n.get(), call(f.global("str"_n), e).get()));
        call(abort, Ref::steal(PyLong_FromLong(400)), kw("message"_n, message));
        return none();
    }
    throw;
}

// __init__(self, DB): the request's service over a broker for its tenant and a repository
// over DB, and a mapper; then Resource's initialiser.
Ref APITethras_init(const Frame& f, Handle self, Handle DB) {
    Ref tethras_broker_class = f.global("TethrasBroker"_n);
    Ref headers = attr(f.global("request"_n), "headers"_n);
    Ref domain = method(headers, "get"_n)("Domain"_n, Name<VEXA_DEFAULT_DOMAIN>{});
    Ref broker = call(tethras_broker_class, domain);
    Ref tethras_repository = call(f.global("TethrasRepository"_n), DB);
    set_attr(self, "tethras_service"_n, call(f.global("TethrasService"_n), broker, tethras_repository));
    set_attr(self, "tethras_mapper"_n, call(f.global("TethrasMapper"_n)));
    Ref super_ = f.global("super"_n);
    Ref api_tethras = f.global("APITethras"_n);
    method(call(super_, api_tethras, self), "__init__"_n)();
    return none();
}

// post(self): a new record from the JSON body.
Ref APITethras_post(const Frame& f, Handle self) {
    try {
        Ref tethras_create_class = f.global("TethrasCreate"_n);
        Ref tethras_create = call_with_mapping(tethras_create_class, method(f.global("request"_n), "get_json"_n)());
        Ref created_tethras = method(attr(self, "tethras_service"_n), "create"_n)(tethras_create);
        return method(attr(self, "tethras_mapper"_n), "from_tethras_to_dict"_n)(created_tethras);
    } catch (PyError& e) {
        return answer_failure(f, e, Answer::post);
    }
}

// put(self, id): the record named by id rewritten from the JSON body.
Ref APITethras_put(const Frame& f, Handle self, Handle id) {
    try {
        Ref data = method(f.global("request"_n), "get_json"_n)();
        Ref tethra_update = call_with_mapping(f.global("TethrasCreate"_n), data);
        Ref updated_tethra = method(attr(self, "tethras_service"_n), "update"_n)(id, tethra_update);
        return method(attr(self, "tethras_mapper"_n), "from_tethras_to_dict"_n)(updated_tethra);
    } catch (PyError& e) {
        return answer_failure(f, e, Answer::unexpected_error);
    }
}

// get(self, id=None): all records when id is false, else the one record or [].
Ref APITethras_get(const Frame& f, Handle self, Handle id) {
    try {
        if (!is_true(id)) {
            Method to_dict_list = method(attr(self, "tethras_mapper"_n), "to_dict_list"_n);
            return to_dict_list(method(attr(self, "tethras_service"_n), "all"_n)());
        }
        Ref device = method(attr(self, "tethras_service"_n), "get"_n)(id);
        if (!is_true(device)) return new_list();
        return method(attr(self, "tethras_mapper"_n), "from_tethras_to_dict"_n)(device);
    } catch (PyError& e) {
        return answer_failure(f, e, Answer::unexpected_error);
    }
}

// delete(self, id): the deleted record, or False.
Ref APITethras_delete(const Frame& f, Handle self, Handle id) {
    try {
        Ref device = method(attr(self, "tethras_service"_n), "delete"_n)(id);
        if (!is_true(device)) return py_bool(false);
        return method(attr(self, "tethras_mapper"_n), "from_tethras_to_dict"_n)(device);
    } catch (PyError& e) {
        return answer_failure(f, e, Answer::unexpected_error);
    }
}

void body(ModuleBody& m) {
    m.pass_no_locals_to_imports();
    m.docstring("Account-device REST resource: create, update, read and delete the device bound to an account.");
    m.import("logging");
    m.from_import("flask", {"request"});
    m.from_import("flask_restful", {"Resource", "abort"});
    m.from_import("pydantic_core", {"ValidationError"});
    m.from_import("vexa.qor.aaa.database", {"with_db"});
    m.from_import("vexa.qor.aaa.services.tethras_service",
                  {"TethrasBroker", "TethrasCreate", "TethrasMapper", "TethrasRepository", "TethrasService"});

    m.class_("APITethras", {m.global("Resource")}, [](ClassBody& c) {
        Ref with_db = c.name("with_db");
        Ref init = c.function<APITethras_init>("__init__", {"self", "DB"}, {"broker", "tethras_repository"}, {});
        c.store("__init__", call(with_db, init));
        c.def<APITethras_post>("post", {"self"}, {"tethras_create", "created_tethras", "ve", "errors", "e"}, {});
        c.def<APITethras_put>("put", {"self", "id"}, {"data", "tethra_update", "updated_tethra", "ve", "errors", "e"},
                              {});
        c.def<APITethras_get>("get", {"self", "id"}, {"device", "ve", "errors", "e"}, {},
                              Ref::steal(PyTuple_Pack(1, Py_None)));
        c.def<APITethras_delete>("delete", {"self", "id"}, {"device", "ve", "errors", "e"}, {});
    });
}

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "tethras", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_tethras() {
    return start_module(&definition, body);
}
