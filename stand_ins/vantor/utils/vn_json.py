"""JSON texts of the engine's persisted state."""

import datetime
import json


def _default(value):
    if isinstance(value, (datetime.datetime, datetime.date)):
        return value.isoformat()
    if hasattr(value, "item"):  # numpy scalars
        return value.item()
    raise TypeError(f"{type(value).__name__} is not JSON serialisable")


def convert_dict_to_json(mapping):
    return json.dumps(mapping, default=_default)


def convert_json_to_dict(text):
    value = json.loads(text)
    if not isinstance(value, dict):
        raise ValueError("the JSON text is not an object")
    return value
