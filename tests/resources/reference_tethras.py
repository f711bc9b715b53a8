"""Account-device REST resource: create, update, read and delete the device bound to an account."""

# The resource module as its Python source reads: the same imports, class, handlers, log calls
# and abort texts as the native `vexa.qor.aaa.resources.tethras`, over the native service
# classes, so that only the resource layer differs. The tests compare the native resource with
# it, and bench/bench_resource.py measures the two side by side. The default tenant domain is
# the one the native module is built with by default.

import logging

from flask import request
from flask_restful import Resource, abort
from pydantic_core import ValidationError

from vexa.qor.aaa.database import with_db
from vexa.qor.aaa.services.tethras_service import (
    TethrasBroker,
    TethrasCreate,
    TethrasMapper,
    TethrasRepository,
    TethrasService,
)


class APITethras(Resource):
    @with_db
    def __init__(self, DB):
        broker = TethrasBroker(request.headers.get("Domain", "default.vexa.local"))
        tethras_repository = TethrasRepository(DB)
        self.tethras_service = TethrasService(broker, tethras_repository)
        self.tethras_mapper = TethrasMapper()
        super(APITethras, self).__init__()

    def post(self):
        try:
            tethras_create = TethrasCreate(**request.get_json())
            created_tethras = self.tethras_service.create(tethras_create)
            return self.tethras_mapper.from_tethras_to_dict(created_tethras)
        except ValidationError as ve:
            try:
                errors = ve.json()
            except Exception:
                errors = str(ve)
            logging.error(errors)
            abort(400, message="Validation failed")
        except Exception as e:
            logging.error(e)
            abort(400, message=str(e))

    def put(self, id):
        try:
            data = request.get_json()
            tethra_update = TethrasCreate(**data)
            updated_tethra = self.tethras_service.update(id, tethra_update)
            return self.tethras_mapper.from_tethras_to_dict(updated_tethra)
        except ValidationError as ve:
            try:
                errors = ve.json()
            except Exception:
                errors = str(ve)
            logging.error(errors)
            abort(400, message="Validation failed")
        except Exception as e:
            logging.error(str(e))
            abort(400, message="Unexpected error: " + str(e))

    def get(self, id=None):
        try:
            if not id:
                return self.tethras_mapper.to_dict_list(self.tethras_service.all())
            device = self.tethras_service.get(id)
            if not device:
                return []
            return self.tethras_mapper.from_tethras_to_dict(device)
        except ValidationError as ve:
            try:
                errors = ve.json()
            except Exception:
                errors = str(ve)
            logging.error(errors)
            abort(400, message="Validation failed")
        except Exception as e:
            logging.error(str(e))
            abort(400, message="Unexpected error: " + str(e))

    def delete(self, id):
        try:
            device = self.tethras_service.delete(id)
            if not device:
                return False
            return self.tethras_mapper.from_tethras_to_dict(device)
        except ValidationError as ve:
            try:
                errors = ve.json()
            except Exception:
                errors = str(ve)
            logging.error(errors)
            abort(400, message="Validation failed")
        except Exception as e:
            logging.error(str(e))
            abort(400, message="Unexpected error: " + str(e))
