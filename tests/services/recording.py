"""A recording fake: every call lands in one shared, ordered log.

Imported as ``from recording import Recorder``: the test files of this directory
have no package ``__init__``, so pytest's default ``prepend`` import mode puts
this directory on ``sys.path``.

    rec = Recorder()
    db = rec.fake("DB")
    rec.set("DB.on().query.filter_by().first", None)   # what that call returns
    rec.set("DB.session.commit", raises=RuntimeError("down"))
    db.on("Tethras").query.filter_by(id=1).first()
    rec.log  # [("DB.on", ("Tethras",), {}), ("DB.on().query.filter_by", (), {"id": 1}), ...]

Attributes are paths; the result of calling ``p`` is a new fake at ``p()`` unless
``set`` gave a value. Assigning ``fake.x = v`` is logged as ``("<path>.x=", (v,), {})``.
"""

_UNSET = object()


class Recorder:
    def __init__(self):
        self.log = []
        self._outcomes = {}

    def fake(self, path):
        return Fake(self, path)

    def set(self, path, value=None, *, raises=None, call=None):
        """What calling ``path`` gives: ``value``, or raise ``raises``, or ``call(*args, **kwargs)``."""
        self._outcomes[path] = (value, raises, call)

    def give(self, outcomes):
        """set() for each path of ``outcomes``: an exception instance is raised, any other value given."""
        for path, value in outcomes.items():
            if isinstance(value, BaseException):
                self.set(path, raises=value)
            else:
                self.set(path, value)

    def paths(self):
        return [entry[0] for entry in self.log]

    def hit(self, path, args, kwargs):
        self.log.append((path, args, kwargs))
        value, raises, call = self._outcomes.get(path, (_UNSET, None, None))
        if raises is not None:
            raise raises
        if call is not None:
            return call(*args, **kwargs)
        return Fake(self, path + "()") if value is _UNSET else value


class Fake:
    __slots__ = ("_rec", "_path")

    def __init__(self, rec, path):
        object.__setattr__(self, "_rec", rec)
        object.__setattr__(self, "_path", path)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return Fake(self._rec, f"{self._path}.{name}")

    def __setattr__(self, name, value):
        self._rec.hit(f"{self._path}.{name}=", (value,), {})

    def __call__(self, *args, **kwargs):
        return self._rec.hit(self._path, args, kwargs)

    def __repr__(self):
        return f"<Fake {self._path}>"
