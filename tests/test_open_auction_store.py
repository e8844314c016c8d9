"""OpenAuctionVolumeStore: opening-auction volumes from the self-updating bundle file, fed by
the data service through the store's callback, with missing trading days completed by zero
rows; written to and read from a real HDF5 file by the engine's bundle."""

import datetime
import types

import h5py
import numpy as np
import pandas as pd
import pytest
from lumeqc.share.errors import PermissionDenied
from self_updating_world import DAYS, END_DATE, at, instrument, make_world, user_warnings
from vantor.data.base_data_source import storages
from vantor.utils import i18n

from vantor_mod_orbisto_data.data_sources.local_stores import OpenAuctionVolumeStore

STOCK = "000001.XSHE"
REFUSAL = ("Lumeqc does not have permission to obtain open auction info data, daily bundle "
           "will be used for calculation.")


@pytest.fixture
def world(make_env, service):
    return make_world(make_env)


def auction_frame(order_book_id, stamps, volumes):
    index = pd.MultiIndex.from_arrays([[order_book_id] * len(stamps), pd.to_datetime(stamps)],
                                      names=["order_book_id", "datetime"])
    return pd.DataFrame({"volume": np.asarray(volumes, dtype=float)}, index=index)


class RecordingBundle(storages.AutomaticUpdateBundle):
    made = []

    def __init__(self, *args, **kwargs):
        RecordingBundle.made.append((args, kwargs))
        super().__init__(*args, **kwargs)


@pytest.fixture
def recorded_bundles(monkeypatch):
    RecordingBundle.made = []
    monkeypatch.setattr(storages, "AutomaticUpdateBundle", RecordingBundle)
    return RecordingBundle.made


def test_without_the_data_service_nothing_is_asked_or_logged(make_env, service, tmp_path,
                                                             caplog):
    make_world(make_env, lumeqc_init=False)
    store = OpenAuctionVolumeStore(str(tmp_path), END_DATE)
    assert store.init is False
    assert not hasattr(store, "_auto_update_bundle_module")
    assert service.calls == [] and caplog.records == []
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(RuntimeError, match="not initialised"):
        store.get_open_auction_volume(instrument(STOCK), at(DAYS[0], 9, 31))


def test_construction_probes_today_and_hands_the_bundle_its_arguments(world, service, tmp_path,
                                                                       recorded_bundles):
    before = datetime.date.today()
    store = OpenAuctionVolumeStore(str(tmp_path), END_DATE)
    after = datetime.date.today()
    assert store.init is True
    probe = service.calls[0]
    assert probe.name == "get_open_auction_info" and probe.kwargs == {}
    assert probe.args[0] == STOCK and before <= probe.args[1] == probe.args[2] <= after
    assert len(service.calls) == 1  # a new file: the bundle has nothing to bring up to date

    ((args, kwargs),) = recorded_bundles
    assert args == ()
    assert kwargs == {"path": str(tmp_path), "filename": "open_auction_volume.h5",
                      "api": store.get_open_auction_info, "fields": ["volume"],
                      "end_date": END_DATE}
    assert store._auto_update_bundle_module is not None
    OpenAuctionVolumeStore(str(tmp_path), END_DATE)
    assert recorded_bundles[1][1]["fields"] is not kwargs["fields"]  # a new list per store


def write_earlier_bundle(folder, order_book_id, service):
    """A bundle file that already holds `order_book_id` up to the first day."""
    service.set_open_auction(order_book_id, auction_frame(order_book_id, ["2024-01-02 09:25"],
                                                          [10]))
    OpenAuctionVolumeStore(str(folder), DAYS[0]).get_open_auction_volume(
        instrument(order_book_id), at(DAYS[0], 9, 31))
    service.reset()


@pytest.mark.parametrize("refused_at", ["probe", "first update"])
def test_a_refusal_switches_the_store_off_with_one_warning(world, service, tmp_path, caplog,
                                                           refused_at):
    if refused_at == "first update":
        # The file already holds an instrument, so the bundle's construction asks the callback
        # for the days it lacks; the probe (another instrument) is answered.
        write_earlier_bundle(tmp_path, "A2401", service)
        service.set_error("get_open_auction_info", PermissionDenied("no"), key="A2401")
    else:
        service.set_error("get_open_auction_info", PermissionDenied("no"))
    i18n.set_translations({REFUSAL: "translated refusal"})
    try:
        store = OpenAuctionVolumeStore(str(tmp_path), END_DATE)
    finally:
        i18n.set_translations(None)
    assert store.init is False
    assert not hasattr(store, "_auto_update_bundle_module")
    assert user_warnings(caplog) == ["translated refusal"]
    assert len(service.calls_of("get_open_auction_info")) == (1 if refused_at == "probe" else 2)


def test_other_errors_of_the_probe_pass_to_the_caller(world, service, tmp_path):
    service.set_error("get_open_auction_info", ConnectionError("service unreachable"))
    with pytest.raises(ConnectionError, match="unreachable"):
        OpenAuctionVolumeStore(str(tmp_path), END_DATE)


@pytest.fixture
def store(world, service, tmp_path):
    made = OpenAuctionVolumeStore(str(tmp_path), END_DATE)
    service.clear_calls()
    return made


def answer_with(service, frame):
    service.set_handler("get_open_auction_info", lambda *args, **kwargs: frame)


@pytest.mark.parametrize("answer", [None, auction_frame(STOCK, [], [])], ids=["none", "empty"])
def test_the_callback_answers_none_when_the_client_has_nothing(store, service, answer):
    answer_with(service, answer)
    assert store.get_open_auction_info(STOCK, DAYS[0], DAYS[2], ["volume"]) is None


def test_a_client_answer_whose_emptiness_cannot_be_told_passes_the_error(store, service):
    answer_with(service, types.SimpleNamespace(empty=np.array([True, False])))
    with pytest.raises(ValueError, match="ambiguous"):
        store.get_open_auction_info(STOCK, DAYS[0], DAYS[2], ["volume"])


def test_the_callback_asks_the_client_positionally(store, service):
    fields = ["volume"]
    store.get_open_auction_info(STOCK, DAYS[0], DAYS[2], fields)
    ((name, args, kwargs),) = service.calls
    assert (name, args, kwargs) == ("get_open_auction_info", (STOCK, DAYS[0], DAYS[2], fields), {})


def test_missing_trading_days_get_zero_rows_at_nine(store, service):
    answer_with(service, auction_frame(STOCK, ["2024-01-03 09:25"], [500]))
    frame = store.get_open_auction_info(STOCK, DAYS[0], DAYS[2], ["volume"])
    assert frame.index.names == ["order_book_id", "datetime"]
    assert frame.index.tolist() == [(STOCK, pd.Timestamp("2024-01-02 09:00")),
                                    (STOCK, pd.Timestamp("2024-01-03 09:25")),
                                    (STOCK, pd.Timestamp("2024-01-04 09:00"))]
    assert frame["volume"].tolist() == [0, 500, 0]


@pytest.mark.parametrize("stamps", [
    ["2024-01-02 09:25", "2024-01-03 09:25", "2024-01-04 09:25"],
    # as many rows as the range has trading days, one day late: only counts are compared
    ["2024-01-03 09:25", "2024-01-04 09:25", "2024-01-05 09:25"],
], ids=["complete", "shifted"])
def test_a_frame_with_one_row_per_trading_day_comes_back_unchanged(store, service, stamps):
    frame = auction_frame(STOCK, stamps, [1, 2, 3])
    answer_with(service, frame)
    assert store.get_open_auction_info(STOCK, DAYS[0], DAYS[2], ["volume"]) is frame


def test_a_frame_with_more_rows_than_days_is_rebuilt_sorted_without_additions(store, service):
    frame = auction_frame(STOCK, ["2024-01-03 09:25", "2024-01-02 09:26", "2024-01-02 09:25"],
                          [3, 2, 1])
    answer_with(service, frame)
    rebuilt = store.get_open_auction_info(STOCK, DAYS[0], DAYS[1], ["volume"])
    assert rebuilt is not frame
    assert rebuilt["volume"].tolist() == [1, 2, 3]
    assert rebuilt.index.get_level_values("datetime").is_monotonic_increasing


def test_volumes_reach_the_reader_through_the_bundle_file(store, service, tmp_path):
    service.set_open_auction(STOCK, auction_frame(STOCK, ["2024-01-03 09:25", "2024-01-08 09:25"],
                                                  [700, 800]))
    stock = instrument(STOCK)
    assert store.get_open_auction_volume(stock, at(DAYS[1], 9, 31)) == 700
    # a day the client left out was completed with a zero row in the file
    zero = store.get_open_auction_volume(stock, at(DAYS[2], 9, 31))
    assert zero == 0
    with h5py.File(tmp_path / "open_auction_volume.h5", "r") as h5:
        stored = h5[STOCK][:]
    assert stored["volume"].tolist() == [0, 700, 0, 0, 800, 0]
    assert (stored["trading_dt"] % 1000000).tolist() == [90000, 92500, 90000, 90000, 92500, 90000]
    # the file answers later readings: the client is asked once
    assert store.get_open_auction_volume(stock, at(DAYS[4], 9, 31)) == 800
    assert len(service.calls_of("get_open_auction_info")) == 1


def test_no_record_gives_the_integer_zero(store, service):
    volume = store.get_open_auction_volume(instrument(STOCK), at(DAYS[0], 9, 31))
    assert volume == 0 and type(volume) is int


@pytest.mark.parametrize("call, name", [
    (lambda store, path: OpenAuctionVolumeStore(None, END_DATE), "auto_update_bundle_path"),
    (lambda store, path: OpenAuctionVolumeStore(path.as_posix().encode(), END_DATE),
     "auto_update_bundle_path"),
    (lambda store, path: store.get_open_auction_info(1, DAYS[0], DAYS[1], ["volume"]),
     "order_book_id"),
    (lambda store, path: store.get_open_auction_info(STOCK, DAYS[0], DAYS[1], "volume"),
     "fields"),
    (lambda store, path: store.get_open_auction_info(STOCK, DAYS[0], DAYS[1], None), "fields"),
])
def test_argument_types_are_checked_before_anything_runs(store, service, tmp_path, call, name):
    with pytest.raises(TypeError, match=name):
        call(store, tmp_path)
    assert service.calls == []
