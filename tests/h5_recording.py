"""The engine's h5_file watched by the HDF5 store tests: which files a store opened through it,
and with which arguments."""

import pytest

import vantor.data.base_data_source.storages as storages


class Opened(list):
    """The paths h5_file was asked to open, in call order; `calls` holds each call's
    (path, positional arguments, keyword arguments)."""

    def __init__(self):
        super().__init__()
        self.calls = []


@pytest.fixture
def opened(monkeypatch):
    log = Opened()
    original = storages.h5_file

    def recording(path, *args, **kwargs):
        log.append(path)
        log.calls.append((path, args, kwargs))
        return original(path, *args, **kwargs)

    monkeypatch.setattr(storages, "h5_file", recording)
    return log
