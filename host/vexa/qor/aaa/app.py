"""The stand-in host's web application: Flask with Flask-RESTful, serving the account-device
resource under /tethras (GET, POST) and /tethras/<id> (GET, PUT, DELETE); every other method
answers 405.

``create_app()`` checks the settings (``Config.check()``: a bad one raises ``SettingError``
naming it, before anything is opened), binds the database (``Config.database_url()`` unless a
URL is given), creates its missing tables (once, also when many processes start together),
and connects the broker's key-value client to ``Config.redis_url()`` (the in-process store
when none is set). Under gunicorn: ``gunicorn -c host/gunicorn.conf.py
'vexa.qor.aaa.app:create_app()'``.
"""

import flask
import flask_restful

from vexa.qor.aaa.broker import Broker
from vexa.qor.aaa.config import Config, SettingError, whole_number
from vexa.qor.aaa.database import DB


def create_app(database_url: str | None = None, redis_url: str | None = None) -> flask.Flask:
    from vexa.qor.aaa.resources.tethras import APITethras

    Config.check()
    app = flask.Flask("vexa.qor.aaa")
    DB.configure(database_url or Config.database_url())
    DB.create_all()
    DB.init_app(app)
    Broker.connect(redis_url or Config.redis_url())
    add_routes(flask_restful.Api(app), APITethras)
    return app


def add_routes(api: flask_restful.Api, resource: type) -> None:
    """The account-device URL rules, each with the methods it serves: the framework answers 405
    for the others instead of calling a handler that takes no id, or needs one."""
    # Flask-RESTful's 405 handling matches the URL again for another method and does not
    # expect werkzeug's redirect of a doubled slash; such a URL is simply not found.
    api.app.url_map.merge_slashes = False
    api.add_resource(resource, "/tethras", endpoint="tethras", methods=["GET", "POST"])
    api.add_resource(resource, "/tethras/<int:id>", endpoint="tethras_id", methods=["GET", "PUT", "DELETE"])


def main() -> None:
    import os
    import sys

    try:
        port = whole_number("VEXA_PORT", 8000, 1, 65535)
        app = create_app()
    except SettingError as error:
        sys.exit(f"vexa: {error}")
    app.run(host=os.environ.get("VEXA_HOST") or "127.0.0.1", port=port)


if __name__ == "__main__":
    main()
