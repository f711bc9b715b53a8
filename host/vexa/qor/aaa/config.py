"""Settings of the stand-in host, read from the environment at each call.

An unset or empty variable means its default.

=====================  ==========================================================
variable               meaning and default
=====================  ==========================================================
``VEXA_CENTRAL_URL``   base URL of the central server;
                       default ``http://127.0.0.1:8700``
``VEXA_DATABASE_URL``  SQLAlchemy URL of the database, naming its driver for
                       PostgreSQL (e.g. ``postgresql+psycopg2://user@host/db``);
                       default ``sqlite:///<VEXA_DATA_DIR>/vexa-aaa.sqlite3``
                       with an absolute path
``VEXA_DATA_DIR``      directory of the default SQLite file, created when the
                       default URL is asked for; default ``./var`` (relative to
                       the working directory)
``VEXA_REDIS_URL``     Redis URL of the key-value store (e.g.
                       ``redis://127.0.0.1:6379/0``); default: none, meaning an
                       in-process store
``VEXA_BROKER_TTL``    lifetime of broker cache entries in whole seconds, an
                       integer >= 0; ``0`` means no expiry; default ``3600``
=====================  ==========================================================

``Config.check()`` reads every setting once and raises ``SettingError`` with one
line naming the first bad one and its value; ``create_app()`` calls it before
anything else, so no request is ever served with a bad setting.
"""

import os
import urllib.parse
from pathlib import Path

from sqlalchemy.engine import make_url
from sqlalchemy.exc import ArgumentError, NoSuchModuleError

_SQLITE_FILE = "vexa-aaa.sqlite3"


class SettingError(ValueError):
    """A setting that the host cannot start with; the text is one line for the operator."""


def _bad(name: str, raw: str, why: str) -> SettingError:
    return SettingError(f"{name}={raw!r}: {why}")


def whole_number(name: str, default: int, low: int, high: int | None = None) -> int:
    """The setting ``name`` as an integer in [low, high], else ``SettingError``."""
    raw = _env(name)
    if raw is None:
        return default
    limits = f">= {low}" if high is None else f"from {low} to {high}"
    try:
        value = int(raw, 10)
    except ValueError:
        raise _bad(name, raw, f"must be a whole number {limits}") from None
    if value < low or (high is not None and value > high):
        raise _bad(name, raw, f"must be a whole number {limits}")
    return value


def _env(name: str) -> str | None:
    value = os.environ.get(name)
    return value if value else None


class Config:
    """Host configuration; every method reads the environment anew."""

    @staticmethod
    def central_url() -> str:
        return _env("VEXA_CENTRAL_URL") or "http://127.0.0.1:8700"

    @staticmethod
    def database_url() -> str:
        url = _env("VEXA_DATABASE_URL")
        if url:
            return url
        data_dir = Path(_env("VEXA_DATA_DIR") or "./var").resolve()
        data_dir.mkdir(parents=True, exist_ok=True)
        return f"sqlite:///{data_dir / _SQLITE_FILE}"

    @staticmethod
    def redis_url() -> str | None:
        return _env("VEXA_REDIS_URL")

    @staticmethod
    def broker_ttl() -> int:
        return whole_number("VEXA_BROKER_TTL", 3600, 0)

    @staticmethod
    def check() -> None:
        """Raise ``SettingError`` for the first setting the host cannot start with."""
        Config.broker_ttl()
        _check_http_url("VEXA_CENTRAL_URL", Config.central_url())
        _check_database_url(Config.database_url())
        redis_url = Config.redis_url()
        if redis_url is not None:
            _check_redis_url(redis_url)


def _check_http_url(name: str, raw: str) -> None:
    try:
        parts = urllib.parse.urlsplit(raw)
        parts.port  # noqa: B018 - raises on a port that is not a number
    except ValueError:
        raise _bad(name, raw, "is not a URL") from None
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise _bad(name, raw, "must be an http:// or https:// URL with a host")


def _check_database_url(raw: str) -> None:
    name = "VEXA_DATABASE_URL"
    shown = raw
    try:
        url = make_url(raw)
        shown = url.render_as_string(hide_password=True)
        url.get_dialect()  # the driver must be installed
    except (ArgumentError, ValueError):
        raise _bad(name, shown, "is not an SQLAlchemy database URL") from None
    except NoSuchModuleError:
        raise _bad(name, shown, "names a database or driver that is not installed") from None
    except ImportError:
        raise _bad(name, shown, "names a driver that is not installed") from None
    if url.get_backend_name() not in ("sqlite", "postgresql"):
        raise _bad(name, shown, "must be a SQLite or PostgreSQL URL")


def _check_redis_url(raw: str) -> None:
    name = "VEXA_REDIS_URL"
    try:
        parts = urllib.parse.urlsplit(raw)
        parts.port  # noqa: B018
    except ValueError:
        raise _bad(name, _hide_password(raw), "is not a URL") from None
    if parts.scheme not in ("redis", "rediss", "unix") or (parts.scheme != "unix" and not parts.hostname):
        raise _bad(name, _hide_password(raw), "must be a redis://, rediss:// or unix:// URL")
    path = parts.path.lstrip("/")
    if parts.scheme != "unix" and path and not path.isdigit():
        raise _bad(name, _hide_password(raw), "must name its database by number")


def _hide_password(raw: str) -> str:
    parts = urllib.parse.urlsplit(raw)
    if parts.password is None:
        return raw
    netloc = parts.netloc.replace(f":{parts.password}@", ":***@", 1)
    return urllib.parse.urlunsplit(parts._replace(netloc=netloc))
