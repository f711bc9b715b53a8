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
"""

import functools
import threading
import types

import flask
from marshmallow import Schema as _MarshmallowSchema
from marshmallow import fields as _fields
from marshmallow.schema import SchemaMeta as _SchemaMeta
from sqlalchemy import Integer, Text, UniqueConstraint, create_engine, make_url
from sqlalchemy.orm import DeclarativeBase, Mapped, mapped_column, scoped_session, sessionmaker

from vexa.qor.aaa.config import Config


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
    """One account-device binding; timestamps are stored as text."""

    __tablename__ = "tethras"
    __table_args__ = (
        UniqueConstraint("device_id", name="uq_tethras_device_id"),
        {"sqlite_autoincrement": True},  # SQLite never reuses a deleted id
    )

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    acc_id: Mapped[int] = mapped_column(Integer, nullable=False)
    device_id: Mapped[int] = mapped_column(Integer, nullable=False)
    created_at: Mapped[str | None] = mapped_column(Text, nullable=True)
    deleted_at: Mapped[str | None] = mapped_column(Text, nullable=True)


_MODELS = {"Tethras": Tethras}


def _flask_scope():
    """Key of the current Flask request, else of the current application context."""
    if flask.has_request_context():
        return ("request", id(flask.request._get_current_object()))
    return ("app", id(flask.g._get_current_object()))


class _Bound:
    """Engine and session registries for one database URL."""

    def __init__(self, url: str):
        url = make_url(url)
        kwargs = {}
        if url.get_backend_name() == "sqlite":
            # Tests and threaded servers share one file from several threads;
            # each session still holds its own pooled connection.
            kwargs["connect_args"] = {"check_same_thread": False}
        self.engine = create_engine(url, **kwargs)
        factory = sessionmaker(bind=self.engine, expire_on_commit=False)
        self.flask_sessions = scoped_session(factory, scopefunc=_flask_scope)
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

    def remove(self) -> None:
        """Close and forget the current scope's session (uncommitted work is rolled back)."""
        if self._bound is not None:
            self._bound.current().remove()

    def init_app(self, app: flask.Flask) -> None:
        """Remove the scoped session at each request and application-context teardown."""
        app.teardown_request(self._teardown)
        app.teardown_appcontext(self._teardown)

    def _teardown(self, exc: BaseException | None) -> None:
        self.remove()

    def on(self, name: str) -> type[_Base]:
        """The model class called ``name``; its ``query`` runs on the current session."""
        return _MODELS[name]

    def create_all(self) -> None:
        _Base.metadata.create_all(self._get().engine)

    def drop_all(self) -> None:
        _Base.metadata.drop_all(self._get().engine)


DB = Database()


def with_db(function):
    """Turn ``function(self, DB)`` into an initialiser ``__init__(self)`` that passes ``DB``."""

    @functools.wraps(function)
    def __init__(self):
        function(self, DB)

    return __init__
