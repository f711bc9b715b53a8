"""Any central answer and any subscriptions: generate_hex answers, raises, logs, requests and
writes exactly as its Python source does, and a result is always a well-formed pair."""

import json
import re
import types

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

ORG = "acme.example"
NAMES = ["sport", "kids", "news"]

json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=6),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=6), inner, max_size=4),
    max_leaves=12,
)
package_names = st.sampled_from(NAMES) | json_values
valid = st.fixed_dictionaries(
    {"packages": st.lists(st.sampled_from([*NAMES, "cinema"]), min_size=1, max_size=6)},
    optional={"packages_version": json_values},
)
shaped = st.fixed_dictionaries(
    {},
    optional={
        "packages": st.lists(package_names, max_size=6) | json_values,
        "packages_version": json_values,
        "other": json_values,
    },
)
bodies = st.one_of(
    valid.map(lambda value: json.dumps(value).encode()),
    st.one_of(shaped, json_values).map(lambda value: json.dumps(value).encode()),
    st.binary(max_size=24),
    st.sampled_from([b"", b"{", b"\xff\xfe{}", b"[]", b"null"]),
)
statuses = st.sampled_from([200, 200, 200, 200, 201, 404, 500])

# mostly ordinary subscriptions, some with odd values, a few lacking `type` or `name`
ordinary = st.builds(types.SimpleNamespace, type=st.sampled_from(["premium", "premium", "Premium", "basic"]),
                     name=st.sampled_from([*NAMES, "cinema"]))
odd_values = st.builds(types.SimpleNamespace, type=st.sampled_from(["premium", None, 1]) | json_values,
                       name=st.sampled_from(NAMES) | json_values)
incomplete = st.builds(object) | st.builds(types.SimpleNamespace, type=st.just("premium"))
subscriptions = st.one_of(
    st.lists(ordinary, min_size=1, max_size=5),
    st.lists(ordinary | odd_values, min_size=1, max_size=5),
    st.lists(ordinary | odd_values | incomplete, max_size=4),
)

STORED = {"version": "v1", "packages": [{"name": name, "bit": bit} for bit, name in enumerate(NAMES)]}
states = st.sampled_from(["absent", "fresh", "due", "notified", "odd"])


@settings(max_examples=150, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(status=statuses, body=bodies, state=states, user=subscriptions, odd=json_values)
def test_any_answer_and_any_subscriptions(premium, status, body, state, user, odd):
    premium.central.answer(status, body)

    def setup(side):
        if state != "absent":
            premium.put_list(odd if state == "odd" else STORED)
        if state in ("fresh", "due", "odd"):
            premium.put_meta(age=0 if state != "due" else 8 * 86400 - 1)

    seen = premium.same(lambda side: side.pp.generate_hex(ORG, user), setup)
    if seen["outcome"][0] == "ok":
        text, version = seen["outcome"][1]
        assert (text, version) == (None, None) or re.fullmatch("[1-9A-F][0-9A-F]*", text)
    assert len(seen["requests"]) <= 1
