"""Key-value client and per-tenant record cache of the stand-in host.

``Broker.L8`` is the key-value client: a redis-py client (``decode_responses=True``)
when ``Config.redis_url()`` is set at import, else an in-process ``MemoryStore``
with the same small interface. Tests and the app may replace it at any time
(``Broker.L8 = client`` or ``Broker.connect(url)``); every user reads
``Broker.L8`` at each call.

``BaseBroker(domain, entity, record_class)`` caches pydantic records of one
tenant and entity: the list of all records and single records by key, as the
JSON of ``model_dump()``, expiring after ``Config.broker_ttl()`` seconds
(0: never). Store keys are ``broker:<len(domain)>:<domain>:<len(entity)>:<entity>:``
followed by ``all`` or ``key:<key>``; the length prefixes keep any two
(domain, entity) pairs apart, whatever text they hold.

Coherence. Every entry is stored as ``<generation>:<JSON>``: the tenant's
generation (kept in the database and raised in the same transaction as every
write of the tenant's rows) that the data was read at. A read serves an entry
only while its generation is still the tenant's current one, so an entry saved
from a read that a write overtook, or left over from before an outage or a
restart from a dump, is a miss and the service reads the database.

Outages. The client gives up on an unreachable Redis after a short time-out.
Reads then miss; writes are logged and skipped, which is harmless: the write
that made them necessary has already raised the generation, so whatever the
store still holds is never served.
"""

import functools
import json
import logging
import threading
import time
from collections.abc import Callable

import redis
from redis.backoff import NoBackoff
from redis.retry import Retry

from vexa.qor.aaa import database
from vexa.qor.aaa.config import Config

log = logging.getLogger(__name__)

# Seconds to wait for Redis to accept a connection, and to answer a command.
CONNECT_TIMEOUT = 0.5
COMMAND_TIMEOUT = 2.0


class MemoryStore:
    """Thread-safe in-process stand-in for the redis-py client (text values).

    ``clock`` gives the current time in seconds; expiry is judged by it.
    """

    def __init__(self, clock: Callable[[], float] = time.monotonic):
        self._clock = clock
        self._lock = threading.Lock()
        self._data: dict[str, tuple[str, float | None]] = {}  # key -> (value, deadline)

    def _live(self, key: str) -> str | None:
        entry = self._data.get(key)
        if entry is None:
            return None
        value, deadline = entry
        if deadline is not None and self._clock() >= deadline:
            del self._data[key]
            return None
        return value

    def _set(self, key: str, value, ex: int | None) -> bool:
        if isinstance(value, bytes):
            value = value.decode()
        elif isinstance(value, (int, float)) and not isinstance(value, bool):
            value = repr(value)
        elif not isinstance(value, str):
            raise TypeError(f"cannot store a value of type {type(value).__name__}")
        if ex is not None and ex <= 0:
            raise ValueError("ex must be a positive number of seconds")
        self._data[key] = (value, None if ex is None else self._clock() + ex)
        return True

    def _delete(self, keys) -> int:
        removed = 0
        for key in keys:
            if self._live(key) is not None:
                del self._data[key]
                removed += 1
        return removed

    def get(self, key: str) -> str | None:
        with self._lock:
            return self._live(key)

    def set(self, key: str, value, ex: int | None = None) -> bool:
        with self._lock:
            return self._set(key, value, ex)

    def delete(self, *keys: str) -> int:
        with self._lock:
            return self._delete(keys)

    def pipeline(self) -> "MemoryPipeline":
        return MemoryPipeline(self)


class MemoryPipeline:
    """Batch of writes applied together, under the store's lock, by ``execute()``."""

    def __init__(self, store: MemoryStore):
        self._store = store
        self._ops: list[tuple] = []

    def set(self, key: str, value, ex: int | None = None) -> "MemoryPipeline":
        self._ops.append(("set", key, value, ex))
        return self

    def delete(self, *keys: str) -> "MemoryPipeline":
        self._ops.append(("delete", keys))
        return self

    def execute(self) -> list:
        ops, self._ops = self._ops, []
        store = self._store
        with store._lock:
            return [store._set(*op[1:]) if op[0] == "set" else store._delete(op[1]) for op in ops]


def _client(url: str | None):
    if url:
        return redis.Redis.from_url(
            url,
            decode_responses=True,
            socket_connect_timeout=CONNECT_TIMEOUT,
            socket_timeout=COMMAND_TIMEOUT,
            # One immediate retry on a new connection covers a pooled socket that a Redis
            # restart closed; backing off longer would only hold the request up.
            retry=Retry(NoBackoff(), 1),
            health_check_interval=30,
        )
    return MemoryStore()


class Broker:
    """Holder of the process-wide key-value client ``L8``."""

    L8 = _client(Config.redis_url())

    @classmethod
    def connect(cls, url: str | None):
        """Replace ``L8`` by a client for ``url`` (None: a new in-process store); return it."""
        cls.L8 = _client(url)
        return cls.L8


class BaseBroker:
    """Record cache of one tenant ``domain`` and one ``entity``.

    In a request, the broker's domain is the tenant the request's database session serves.
    """

    def __init__(self, domain: str, entity: str, record_class: type):
        if not isinstance(domain, str) or not isinstance(entity, str):
            raise TypeError("domain and entity must be text")
        self.domain = domain
        self.entity = entity
        self.record_class = record_class
        database.DB.choose_tenant(domain)

    def _prefix(self) -> str:
        return f"broker:{len(self.domain)}:{self.domain}:{len(self.entity)}:{self.entity}:"

    def _list_key(self) -> str:
        return self._prefix() + "all"

    def _record_key(self, key) -> str:
        return f"{self._prefix()}key:{key}"

    def _put(self, store_key: str, data) -> None:
        value = f"{database.generation_seen(self.domain)}:{json.dumps(data)}"
        self._write("set", store_key, value, ex=Config.broker_ttl() or None)

    def _write(self, operation: str, *args, **kwargs) -> None:
        try:
            getattr(Broker.L8, operation)(*args, **kwargs)
        except redis.RedisError as error:
            log.warning("cache %s of %s skipped: %s", operation, args[0], error)

    def _fetch(self, store_key: str) -> str | None:
        """The JSON of the entry, when there is one and it is of the current generation."""
        try:
            raw = Broker.L8.get(store_key)
        except redis.RedisError as error:
            log.warning("cache read of %s missed: %s", store_key, error)
            return None
        if raw is None:
            return None
        generation, _, payload = raw.partition(":")
        if generation != str(database.generation_now(self.domain)):
            return None
        return payload

    def get_all(self) -> list | None:
        payload = self._fetch(self._list_key())
        return None if payload is None else _list_adapter(self.record_class).validate_json(payload)

    def save_all(self, records) -> None:
        self._put(self._list_key(), [record.model_dump() for record in records])

    def clear_all(self) -> None:
        # Only the list: entries by key are kept up to date by their callers.
        self._write("delete", self._list_key())

    def save_by_key(self, key, record) -> None:
        self._put(self._record_key(key), record.model_dump())

    def find_by_key(self, key):
        payload = self._fetch(self._record_key(key))
        return None if payload is None else self.record_class.model_validate_json(payload)

    def delete_by_key(self, key) -> None:
        self._write("delete", self._record_key(key))


@functools.cache
def _list_adapter(record_class: type):
    # Imported here: the broker module loads before the record models' pydantic.
    from pydantic import TypeAdapter

    return TypeAdapter(list[record_class])
