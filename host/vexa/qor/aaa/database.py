"""Database of the stand-in host: SQLAlchemy 2 models and session, marshmallow base.

- ``MARSH.Schema``: marshmallow schema base; every name in ``Meta.fields`` that
  the class does not declare becomes a ``fields.Raw()`` (marshmallow 4 no longer
  creates such fields itself), so values are dumped unchanged.
- ``DB``: the database object (``on``, ``session``, ``Tethras``, ``configure``,
  ``create_all``, ``drop_all``, ``remove``, ``init_app``).
- ``with_db``: wraps ``__init__(self, DB)`` into an initialiser taking only ``self``.

The engine is created on first use from ``Config.database_url()`` unless
``DB.configure(url)`` was called; importing this module touches no database.

Sessions are scoped: one per Flask request while a request is active, else one
per Flask application context, else one per thread. ``DB.init_app(app)``
removes the request's and the application context's session at their teardown,
so a failed request never leaves its session to the next. Sessions do not
expire rows on commit: a new row keeps its database ``id`` and a deleted row
keeps its values after ``commit()``.

Tenants. Every account-device row carries the tenant ``domain`` it belongs to,
and each session sees only the rows of its own tenant: its queries (reads, bulk
updates and deletes) get the criterion ``domain == <tenant>`` added by a
``do_orm_execute`` hook, and its new rows get the tenant filled in before they
are flushed. The tenant of a request's session is the domain that the request's
broker was built for (``choose_tenant``, called by ``BaseBroker``): the resource
builds its broker from the ``Domain`` header, or from its own default domain,
before it touches the database, so the database serves exactly the tenant the
resource chose, and a request whose session has no tenant is refused. A session
outside a request (scripts, tests) works for the resource's default domain,
which is asked of the resource module itself rather than copied here.

Cache generations. Each tenant has a generation number, raised in the same
transaction as every write of its rows (``before_flush``, and ORM bulk updates
and deletes). The broker stores with each entry the generation that the data
was read at, and serves an entry only while that is still the tenant's
generation (``generation_seen`` and ``generation_now``).

Errors. Database errors never carry SQL, parameters, driver names, hosts or
ports to the resource: the device constraint of a tenant becomes the service's
own ``ValueError("Device is already being used.")``; every other error becomes a
``DatabaseError`` that says in plain words what failed, with the driver's error
chained and the full error logged here.
"""

import functools
import logging
import threading
import types

import flask
from marshmallow import Schema as _MarshmallowSchema
from marshmallow import fields as _fields
from marshmallow.schema import SchemaMeta as _SchemaMeta
from sqlalchemy import (
    BigInteger,
    Integer,
    Text,
    UniqueConstraint,
    create_engine,
    event,
    make_url,
    select,
    text,
)
from sqlalchemy.dialects import postgresql, sqlite
from sqlalchemy.orm import (
    DeclarativeBase,
    Mapped,
    mapped_column,
    scoped_session,
    sessionmaker,
    with_loader_criteria,
)

from vexa.qor.aaa.config import Config

log = logging.getLogger(__name__)

# Seconds to wait for a database server to accept a connection and answer its start-up.
CONNECT_TIMEOUT = 5
# Key of the PostgreSQL advisory lock held while the tables are created.
SCHEMA_LOCK = 0x76657861  # "vexa"
DEVICE_CONSTRAINT = "uq_tethras_domain_device_id"
DEVICE_IN_USE = "Device is already being used."

_TENANT = "vexa.tenant"  # session.info keys
_IN_REQUEST = "vexa.in_request"
_SEEN = "vexa.generations_seen"
_WRITTEN = "vexa.generations_written"


class DatabaseError(Exception):
    """A database failure told in plain words; the driver's error is its ``__cause__``."""


class _MetaFieldsSchemaMeta(_SchemaMeta):
    @classmethod
    def get_declared_fields(mcs, klass, cls_fields, inherited_fields, dict_cls=dict):
        declared = super().get_declared_fields(
            klass=klass, cls_fields=cls_fields, inherited_fields=inherited_fields, dict_cls=dict_cls
        )
        for name in klass.opts.fields or ():
            if name not in declared:
                declared[name] = _fields.Raw()
        return declared


class _Schema(_MarshmallowSchema, metaclass=_MetaFieldsSchemaMeta):
    """Schema base whose undeclared ``Meta.fields`` names are dumped as raw values."""


MARSH = types.SimpleNamespace(Schema=_Schema)


class _QueryProperty:
    """``Model.query``: a new ``Query`` of the model on the current session."""

    def __get__(self, instance, owner):
        return DB.session.query(owner)


class _Base(DeclarativeBase):
    query = _QueryProperty()


class Tethras(_Base):
    """One account-device binding of one tenant; timestamps are stored as text."""

    __tablename__ = "tethras"
    __table_args__ = (
        # One record per device within a tenant; the index also serves the tenant's scans.
        UniqueConstraint("domain", "device_id", name=DEVICE_CONSTRAINT),
        {"sqlite_autoincrement": True},  # SQLite never reuses a deleted id
    )

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    domain: Mapped[str] = mapped_column(Text, nullable=False)
    acc_id: Mapped[int] = mapped_column(Integer, nullable=False)
    device_id: Mapped[int] = mapped_column(Integer, nullable=False)
    created_at: Mapped[str | None] = mapped_column(Text, nullable=True)
    deleted_at: Mapped[str | None] = mapped_column(Text, nullable=True)


class TenantGeneration(_Base):
    """The cache generation of one tenant: raised by every write of its rows."""

    __tablename__ = "tenant_generations"

    domain: Mapped[str] = mapped_column(Text, primary_key=True)
    generation: Mapped[int] = mapped_column(BigInteger, nullable=False)


_MODELS = {"Tethras": Tethras}
_TENANT_MODELS = (Tethras,)


def _flask_scope():
    """Key of the current Flask request, else of the current application context."""
    if flask.has_request_context():
        return ("request", id(flask.request._get_current_object()))
    return ("app", id(flask.g._get_current_object()))


# --- the default domain ---------------------------------------------------------------------


@functools.cache
def default_domain() -> str:
    """The tenant domain the resource module gives a request without ``Domain`` header.

    The value is fixed when the module is built; the module is asked for it (it builds its
    broker for a request without the header) instead of keeping a second copy here.
    """
    from vexa.qor.aaa.resources.tethras import APITethras

    probe = flask.Flask("vexa.qor.aaa.default-domain")
    with probe.test_request_context("/"):
        try:
            APITethras()
            return DB.session.info[_TENANT]
        finally:
            DB.remove()


# --- tenancy and generations, as session events ---------------------------------------------


def _tenant(session) -> str:
    tenant = session.info.get(_TENANT)
    if tenant is None:
        if session.info.get(_IN_REQUEST):
            raise RuntimeError("no tenant chosen for this request")
        tenant = session.info[_TENANT] = default_domain()
    return tenant


def _read_generation(session, domain: str) -> int:
    generation = session.scalar(select(TenantGeneration.generation).where(TenantGeneration.domain == domain))
    return 0 if generation is None else generation


def _bump_generation(session, domain: str) -> None:
    dialect = session.get_bind().dialect.name
    insert = postgresql.insert if dialect == "postgresql" else sqlite.insert
    table = TenantGeneration.__table__
    statement = (
        insert(table)
        .values(domain=domain, generation=1)
        .on_conflict_do_update(index_elements=[table.c.domain], set_={"generation": table.c.generation + 1})
        .returning(table.c.generation)
    )
    session.info.setdefault(_WRITTEN, {})[domain] = session.execute(statement).scalar_one()


def _touches_tenant_rows(state) -> bool:
    return any(mapper.class_ in _TENANT_MODELS for mapper in state.all_mappers)


def _on_execute(state):
    if state.is_column_load or state.is_relationship_load:
        return  # loads of rows already scoped when first read
    if not (state.is_select or state.is_update or state.is_delete) or not _touches_tenant_rows(state):
        return
    session = state.session
    tenant = _tenant(session)
    statement = state.statement
    if state.is_select:
        # What is cached from this read must not claim a later generation than it was read at.
        generation_seen(tenant, session)
        if _reads_rows(statement):
            # Rows come in the order they were created, whichever index serves the scan.
            statement = statement.order_by(Tethras.id)
    else:
        _bump_generation(session, tenant)
    state.statement = statement.options(
        with_loader_criteria(Tethras, lambda cls: cls.domain == tenant, include_aliases=True)
    )


def _reads_rows(statement) -> bool:
    descriptions = getattr(statement, "column_descriptions", None) or ()
    return len(descriptions) == 1 and descriptions[0].get("expr") is Tethras


def _before_flush(session, flush_context, instances):
    changed = False
    for row in session.new:
        if isinstance(row, _TENANT_MODELS):
            row.domain = _tenant(session)
            changed = True
    changed = changed or any(isinstance(row, _TENANT_MODELS) for row in (*session.dirty, *session.deleted))
    if changed:
        _bump_generation(session, _tenant(session))


def _after_commit(session):
    # The next transaction starts from what this one wrote; what it only read may be old.
    session.info[_SEEN] = session.info.pop(_WRITTEN, {})


def _after_rollback(session):
    session.info.pop(_WRITTEN, None)
    session.info.pop(_SEEN, None)


def generation_seen(domain: str, session=None) -> int:
    """The generation of ``domain`` that the current transaction's data is no older than:
    the first one it read, or the one it wrote. Cache entries are stored with it."""
    session = session if session is not None else DB.session
    seen = session.info.setdefault(_SEEN, {})
    if domain not in seen:
        seen[domain] = _read_generation(session, domain)
    return seen[domain]


def generation_now(domain: str) -> int:
    """The generation of ``domain`` as the database holds it now."""
    session = DB.session
    generation = _read_generation(session, domain)
    session.info.setdefault(_SEEN, {}).setdefault(domain, generation)
    return generation


# --- errors ---------------------------------------------------------------------------------

# PostgreSQL error classes (SQLSTATE prefixes) and codes told in plain words.
_PLAIN_BY_SQLSTATE = {
    "22003": "value out of range",
    "22001": "value too long",
    "23502": "a required value is missing",
    "57014": "database did not answer in time",
    "08": "database unavailable",
    "53": "database out of resources",
    "57P": "database unavailable",
}


def _out_of_range_column(context) -> str | None:
    """The column whose integer parameter the database cannot hold, named as the row has it."""
    bits = 64 if context.dialect.name == "sqlite" else 32  # Integer columns: SQLite's, PostgreSQL's
    names = getattr(getattr(context.execution_context, "compiled", None), "positiontup", None)
    batches = context.parameters if isinstance(context.parameters, list) else [context.parameters]
    for batch in batches:
        if names and isinstance(batch, (tuple, list)):
            batch = dict(zip(names, batch))
        if isinstance(batch, dict):
            for key, value in batch.items():
                if isinstance(value, int) and not -(2 ** (bits - 1)) <= value < 2 ** (bits - 1):
                    stem, _, suffix = key.rpartition("_")
                    return stem if suffix.isdigit() and stem else key
    return None


def _plain_words(context) -> str:
    error = context.original_exception
    name = type(error).__name__
    if context.is_disconnect or name == "InterfaceError":
        return "database unavailable"
    code = getattr(error, "pgcode", None) or ""
    for prefix, words in _PLAIN_BY_SQLSTATE.items():
        if code.startswith(prefix):
            if words == "value out of range":
                column = _out_of_range_column(context)
                return f"value out of range for {column}" if column else words
            return words
    if isinstance(error, ValueError) and "NUL" in str(error):  # PostgreSQL text holds no NUL
        return "text with a NUL character cannot be stored"
    if isinstance(error, OverflowError):  # SQLite's driver: an int beyond 64 bits
        column = _out_of_range_column(context)
        return f"value out of range for {column}" if column else "value out of range"
    if "Integrity" in name:
        return "database refused the change"
    if "Operational" in name:
        return "database unavailable"
    if "Data" in name:
        return "database refused a value"
    return "database error"


def _is_device_conflict(error) -> bool:
    diag = getattr(error, "diag", None)
    if diag is not None and getattr(diag, "constraint_name", None) == DEVICE_CONSTRAINT:
        return True
    # SQLite names the columns of the constraint that failed, not the constraint.
    return type(error).__name__ == "IntegrityError" and "tethras.domain, tethras.device_id" in str(error)


def _on_error(context):
    if context.is_pre_ping:
        return None  # the pool deals with a dead connection itself
    error = context.original_exception
    if _is_device_conflict(error):
        log.info("device already bound in this tenant: %s", error)
        return ValueError(DEVICE_IN_USE)
    log.error("database error", exc_info=context.sqlalchemy_exception or error)
    return DatabaseError(_plain_words(context))


# --- the engine and its sessions ------------------------------------------------------------


class _Bound:
    """Engine and session registries for one database URL."""

    def __init__(self, url: str):
        url = make_url(url)
        backend = url.get_backend_name()
        kwargs = {"pool_pre_ping": True}  # a connection the server dropped is replaced, not used
        if backend == "sqlite":
            # Tests and threaded servers share one file from several threads;
            # each session still holds its own pooled connection.
            kwargs["connect_args"] = {"check_same_thread": False, "timeout": CONNECT_TIMEOUT}
        elif backend == "postgresql":
            kwargs["connect_args"] = {"connect_timeout": CONNECT_TIMEOUT}
        self.engine = create_engine(url, **kwargs)
        event.listen(self.engine, "handle_error", _on_error)
        factory = sessionmaker(bind=self.engine, expire_on_commit=False)
        for name, listener in (
            ("do_orm_execute", _on_execute),
            ("before_flush", _before_flush),
            ("after_commit", _after_commit),
            ("after_rollback", _after_rollback),
        ):
            event.listen(factory, name, listener)
        self.flask_sessions = scoped_session(
            lambda: factory(info={_IN_REQUEST: flask.has_request_context()}), scopefunc=_flask_scope
        )
        self.thread_sessions = scoped_session(factory)  # thread-local

    def current(self) -> scoped_session:
        return self.flask_sessions if flask.has_app_context() else self.thread_sessions

    def close(self) -> None:
        self.current().remove()
        self.engine.dispose()


class Database:
    """The host database object ``DB``."""

    Tethras = Tethras

    def __init__(self):
        self._lock = threading.Lock()
        self._bound: _Bound | None = None

    def _get(self) -> _Bound:
        bound = self._bound
        if bound is None:
            with self._lock:
                if self._bound is None:
                    self._bound = _Bound(Config.database_url())
                bound = self._bound
        return bound

    def configure(self, url: str | None = None) -> None:
        """Bind to ``url`` (default ``Config.database_url()``), dropping the old engine."""
        new = _Bound(url or Config.database_url())
        with self._lock:
            old, self._bound = self._bound, new
        if old is not None:
            old.close()

    @property
    def session(self) -> scoped_session:
        """The session of the current request, application context or thread."""
        return self._get().current()

    def choose_tenant(self, domain: str) -> None:
        """Make ``domain`` the tenant of the current request's session (no-op outside one)."""
        if not flask.has_request_context():
            return
        info = self.session.info
        chosen = info.get(_TENANT)
        if chosen is not None and chosen != domain:
            raise RuntimeError("a request serves one tenant")
        info[_TENANT] = domain

    def remove(self) -> None:
        """Close and forget the current scope's session (uncommitted work is rolled back)."""
        if self._bound is not None:
            self._bound.current().remove()

    def init_app(self, app: flask.Flask) -> None:
        """Remove the scoped session at each request and application-context teardown."""
        app.teardown_request(self._teardown)
        app.teardown_appcontext(self._teardown)

    def _teardown(self, exc: BaseException | None) -> None:
        # The answer is already decided: a rollback that fails on a dead connection must not
        # turn it into an error. The pool's pre-ping discards such a connection.
        try:
            self.remove()
        except Exception:
            log.exception("closing the request's database session failed")

    def on(self, name: str) -> type[_Base]:
        """The model class called ``name``; its ``query`` runs on the current session."""
        return _MODELS[name]

    def create_all(self) -> None:
        """Create the missing tables, once even when many processes start together."""
        engine = self._get().engine
        with engine.connect() as connection:
            if engine.dialect.name == "postgresql":
                connection.execute(text("SELECT pg_advisory_xact_lock(:key)"), {"key": SCHEMA_LOCK})
            elif engine.dialect.name == "sqlite":
                connection.exec_driver_sql("BEGIN IMMEDIATE")  # the file's write lock
            _Base.metadata.create_all(connection)
            connection.commit()

    def drop_all(self) -> None:
        _Base.metadata.drop_all(self._get().engine)


DB = Database()


def with_db(function):
    """Turn ``function(self, DB)`` into an initialiser ``__init__(self)`` that passes ``DB``."""

    @functools.wraps(function)
    def __init__(self):
        function(self, DB)

    return __init__
