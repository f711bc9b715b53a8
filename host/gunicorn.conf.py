"""gunicorn configuration of the stand-in host:

    gunicorn -c host/gunicorn.conf.py 'vexa.qor.aaa.app:create_app()'

Bind and workers come from VEXA_HOST (default 127.0.0.1), VEXA_PORT (8000) and VEXA_WORKERS
(1). Every setting of the host is checked here, in the master, before a worker starts: a bad
one stops the server with one line naming it and its value.

Worker class: gthread. A request spends most of its time waiting on the database and Redis;
threads let one process wait on several at once and keep idle keep-alive connections off the
worker's only thread, which a sync worker cannot. Four threads per worker stay within the
database pool's five connections; add processes (VEXA_WORKERS, about one per core) for CPU.
"""

import sys

from vexa.qor.aaa.config import Config, SettingError, whole_number

try:
    _port = whole_number("VEXA_PORT", 8000, 1, 65535)
    workers = whole_number("VEXA_WORKERS", 1, 1, 256)
    Config.check()
except SettingError as error:
    sys.exit(f"vexa: {error}")

import os  # noqa: E402

bind = f"{os.environ.get('VEXA_HOST') or '127.0.0.1'}:{_port}"
worker_class = "gthread"
threads = 4
# A request that takes longer is stuck (the database and Redis time out well before this);
# its worker is replaced. Workers get as long to finish their requests on a stop or reload.
timeout = 30
graceful_timeout = 30
keepalive = 5
accesslog = "-"
errorlog = "-"
