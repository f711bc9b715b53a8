"""gunicorn settings of the stand-in host: where it listens and how many workers it runs.

    gunicorn -c host/gunicorn.conf.py 'vexa.qor.aaa.app:create_app()'

VEXA_HOST (default 127.0.0.1), VEXA_PORT (default 8000) and VEXA_WORKERS (default 1: the
embedded defaults, a SQLite file and an in-process store, are per process).
"""

import os


def _env(name, default):
    return os.environ.get(name) or default


bind = f"{_env('VEXA_HOST', '127.0.0.1')}:{int(_env('VEXA_PORT', '8000'))}"
workers = int(_env("VEXA_WORKERS", "1"))
threads = 4
accesslog = "-"
