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
"""

import os
from pathlib import Path

_SQLITE_FILE = "vexa-aaa.sqlite3"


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
        raw = _env("VEXA_BROKER_TTL")
        if raw is None:
            return 3600
        ttl = int(raw)
        if ttl < 0:
            raise ValueError(f"VEXA_BROKER_TTL must be >= 0, got {raw!r}")
        return ttl
