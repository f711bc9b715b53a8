# The tethras_service module written in plain Python, statement for statement: the tests
# compare the native module with it, and bench/bench_service.py times the two side by side.

from datetime import datetime
from typing import Dict, List, Optional

from pydantic.main import BaseModel

from vexa.qor.aaa.broker import BaseBroker
from vexa.qor.aaa.database import MARSH


class TethrasBase(BaseModel):
    acc_id: int
    device_id: int
    created_at: Optional[str] = None
    deleted_at: Optional[str] = None


class Tethras(TethrasBase):
    id: int


class TethrasCreate(TethrasBase):
    acc_id: int
    device_id: int


class TethrasBroker(BaseBroker):
    def __init__(self, domain: str) -> None:
        super().__init__(domain, "tethras", Tethras)


class TethrasSchema(MARSH.Schema):
    class Meta:
        fields = ("id", "acc_id", "device_id", "created_at", "deleted_at")


class TethrasRepository:
    def __init__(self, DB):
        self.DB = DB
        self.schema_many = TethrasSchema(many=True)
        self.schema_one = TethrasSchema(many=False)
        self.tethras_mapper = TethrasMapper()

    def all(self) -> List[Tethras]:
        tethras = self.DB.on("Tethras").query.all()
        return self.tethras_mapper.to_tethras_list(self.schema_many.dump(tethras))

    def delete(self, id: int) -> Optional[Tethras]:
        result = self.DB.on("Tethras").query.filter_by(id=id).first()
        if not result:
            return None
        self.DB.session.delete(result)
        self.DB.session.commit()
        tethra_schema = self.schema_one.dump(result)
        return self.tethras_mapper.from_schema_to_tethras(tethra_schema)

    def find_by_id(self, id: int) -> Optional[Tethras]:
        result = self.DB.on("Tethras").query.filter_by(id=id).first()
        if not result:
            return None
        return self.tethras_mapper.from_schema_to_tethras(self.schema_one.dump(result))

    def find_by_device_id(self, device_id: int) -> Optional[Tethras]:
        result = self.DB.on("Tethras").query.filter_by(device_id=device_id).first()
        if not result:
            return None
        return self.tethras_mapper.from_schema_to_tethras(self.schema_one.dump(result))

    def save(self, tethras_data: TethrasCreate) -> Tethras:
        tethras_create = self.tethras_mapper.from_tethras_create_to_dict(tethras_data)
        tethras_model = self.DB.Tethras(**tethras_create)
        self.DB.session.add(tethras_model)
        self.DB.session.commit()
        tethras_schema = self.schema_one.dump(tethras_model)
        return self.tethras_mapper.from_schema_to_tethras(tethras_schema)

    def update(self, id: int, tethra_data: TethrasCreate) -> Tethras:
        result = self.DB.on("Tethras").query.filter_by(id=id).first()
        if not result:
            raise ValueError("Device not found")
        for key, value in tethra_data.model_dump().items():
            if value is not None:
                setattr(result, key, value)
        self.DB.session.commit()
        self.DB.session.refresh(result)
        tethra_schema = self.schema_one.dump(result)
        return self.tethras_mapper.from_schema_to_tethras(tethra_schema)


class TethrasMapper:
    def from_schema_to_tethras(self, tethras: Dict) -> Tethras:
        return Tethras(**tethras)

    def to_tethras_list(self, acc_dict_list: List[Dict]) -> List[Tethras]:
        return [self.from_schema_to_tethras(item) for item in acc_dict_list]

    def from_tethras_to_dict(self, tethras: Tethras) -> Dict:
        return tethras.model_dump()

    def to_dict_list(self, tethra_list: List[Tethras]) -> List[Dict]:
        return [self.from_tethras_to_dict(item) for item in tethra_list]

    def from_tethras_create_to_dict(self, tethras_create: TethrasCreate) -> Dict:
        return tethras_create.model_dump()


class TethrasService:
    def __init__(self, tethras_broker: TethrasBroker, tethras_repository: TethrasRepository):
        self.tethras_broker = tethras_broker
        self.tethras_repository = tethras_repository

    def all(self) -> List[Tethras]:
        result = self.tethras_broker.get_all()
        if result:
            return result
        result = self.tethras_repository.all()
        self.tethras_broker.save_all(result)
        return result

    def delete(self, id: int):
        deleted_device = self.tethras_repository.delete(id)
        if not deleted_device:
            return None
        self.tethras_broker.clear_all()
        result = self.tethras_repository.all()
        self.tethras_broker.save_all(result)
        self.tethras_broker.delete_by_key(f"id_{id}")
        return deleted_device

    def create(self, tethras_create: TethrasCreate):
        existing_device = self.tethras_repository.find_by_device_id(device_id=tethras_create.device_id)
        if existing_device:
            raise ValueError("Device is already being used.")
        self.tethras_broker.clear_all()
        result = self.tethras_repository.save(tethras_create)
        self.tethras_broker.save_by_key(f"id_{result.id}", result)
        return result

    def update(self, id: int, tethra_update: TethrasCreate):
        existing_device = self.tethras_repository.find_by_device_id(device_id=tethra_update.device_id)
        if existing_device and existing_device.id != id:
            raise ValueError("Device is already being used.")
        result = self.tethras_repository.update(id, tethra_update)
        self.tethras_broker.clear_all()
        self.tethras_broker.save_by_key(f"id_{id}", result)
        return result

    def get(self, id: int) -> Optional[Tethras]:
        result = self.tethras_broker.find_by_key(f"id_{id}")
        if not result:
            result = self.tethras_repository.find_by_id(id=id)
        return result if result else None
