"""The stand-in host's web application: Flask with Flask-RESTful, serving the account-device
resource under /tethras and /tethras/<id>.

``create_app()`` binds the database (``Config.database_url()`` unless a URL is given), creates
its tables, and connects the broker's key-value client to ``Config.redis_url()`` (the
in-process store when none is set). Under gunicorn: ``gunicorn 'vexa.qor.aaa.app:create_app()'``.
"""

import flask
import flask_restful

from vexa.qor.aaa.broker import Broker
from vexa.qor.aaa.config import Config
from vexa.qor.aaa.database import DB


def create_app(database_url: str | None = None, redis_url: str | None = None) -> flask.Flask:
    from vexa.qor.aaa.resources.tethras import APITethras

    app = flask.Flask("vexa.qor.aaa")
    DB.configure(database_url or Config.database_url())
    DB.create_all()
    DB.init_app(app)
    Broker.connect(redis_url or Config.redis_url())
    api = flask_restful.Api(app)
    api.add_resource(APITethras, "/tethras", "/tethras/<int:id>")
    return app


def main() -> None:
    import os

    create_app().run(host=os.environ.get("VEXA_HOST", "127.0.0.1"), port=int(os.environ.get("VEXA_PORT", "8000")))


if __name__ == "__main__":
    main()
