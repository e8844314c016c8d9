"""The minute-bar reader over real HDF5 files in temporary folders: the file map, one day's rows
by the index, the answer layout, date ranges from `data`, empty results and the memos."""

import os

import h5py
import hdf5plugin
import numpy as np
import pytest
from h5_recording import opened  # noqa: F401  (fixture)
from vantor.data.base_data_source import storages

from vantor_mod_orbisto_data.data_sources import utils
from vantor_mod_orbisto_data.data_sources.local_stores import AbstractMinBarStore, H5MinBarStore

STOCK = "000001.XSHE"
BAR = np.dtype([("datetime", "<i8"), ("open", "<f4"), ("close", "<f8"), ("volume", "<i8"),
                ("limit_up", "<f8"), ("limit_down", "<f8")])
# Three days: 2 bars, 3 bars, 2 bars; the last day runs to the end of `data`.
DAYS = [(20240105, [93100, 93200]), (20240108, [93100, 93200, 93300]), (20240109, [93100, 150000])]


def bars():
    stamps = [day * 1000000 + clock for day, clocks in DAYS for clock in clocks]
    rows = np.zeros(len(stamps), BAR)
    rows["datetime"] = stamps
    rows["open"] = np.arange(len(rows)) + 0.5
    rows["close"] = np.arange(len(rows)) + 10.0
    rows["volume"] = np.arange(len(rows)) * 100
    rows["limit_up"] = 11.0
    rows["limit_down"] = 9.0
    return rows


def index():
    starts = np.cumsum([0] + [len(clocks) for _, clocks in DAYS[:-1]])
    return np.array([(day, start) for (day, _), start in zip(DAYS, starts)],
                    dtype=[("date", "<u4"), ("line_no", "<u8")])


def write(path, data=None, idx=None, compress=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    options = dict(hdf5plugin.LZ4()) if compress else {}
    with h5py.File(path, "w") as f:
        if data is not None:
            f.create_dataset("data", data=data, chunks=True, **options)
        if idx is not None:
            f.create_dataset("index", data=idx)
    return str(path)


@pytest.fixture
def folder(tmp_path):
    write(tmp_path / f"{STOCK}.h5", bars(), index(), compress=True)
    return tmp_path


def is_closed(path):
    # HDF5 refuses to open for writing a file this process still holds open for reading.
    with h5py.File(path, "a"):
        return True


def test_the_file_is_compressed_with_a_plugin_filter(folder):
    with h5py.File(folder / f"{STOCK}.h5") as f:
        assert f["data"]._filters  # lz4 from hdf5plugin


@pytest.mark.parametrize("date, datetimes", [
    (20240105, [20240105093100, 20240105093200]),
    (20240108, [20240108093100, 20240108093200, 20240108093300]),
    (20240109, [20240109093100, 20240109150000]),
])
def test_a_day_s_rows(folder, date, datetimes):
    store = H5MinBarStore(str(folder))
    day = store.get_minute_bar(STOCK, date, ["datetime", "close", "volume"])
    assert day.dtype.names == ("limit_up", "limit_down", "datetime", "close", "volume")
    assert [day.dtype[n].str for n in day.dtype.names] == ["<f8", "<f8", "<u8", "<f8", "<f8"]
    assert day["datetime"].tolist() == datetimes
    expected = bars()[np.isin(bars()["datetime"], datetimes)]
    assert day["close"].tolist() == expected["close"].tolist()
    assert day["volume"].tolist() == expected["volume"].astype(float).tolist()


def test_limits_not_asked_for_are_nan_not_leftover_memory(folder):
    store = H5MinBarStore(str(folder))
    for _ in range(3):  # fresh allocations each time
        day = store.get_minute_bar(STOCK, 20240108, ["datetime", "close"])
        assert np.isnan(day["limit_up"]).all() and np.isnan(day["limit_down"]).all()
    one_limit = store.get_minute_bar(STOCK, 20240108, ["limit_up", "close"])
    assert one_limit.dtype.names == ("limit_up", "limit_down", "close")
    assert one_limit["limit_up"].tolist() == [11.0] * 3
    assert np.isnan(one_limit["limit_down"]).all()


@pytest.mark.parametrize("date", [20240104, 20240106, 20240110])
def test_days_not_in_the_index(folder, date):
    assert H5MinBarStore(str(folder)).get_minute_bar(STOCK, date, ["close"]) is None


# (start, end, the days whose rows come back, as one array; None: no day of the index)
@pytest.mark.parametrize("start, end, days", [
    (20240105, 20240109, [20240105, 20240108, 20240109]),
    (20240101, 20240131, [20240105, 20240108, 20240109]),
    (20240106, 20240108, [20240108]),
    (20240108, 20240109, [20240108, 20240109]),  # to the end of `data`
    (20240105, 20240105, [20240105]),
    (20240106, 20240107, None),
    (20240110, 20240131, None),
    (20240109, 20240105, None),
])
def test_the_rows_of_a_range_of_days_in_one_read(folder, opened, start, end, days):
    store = H5MinBarStore(str(folder))
    store._get_index(STOCK)
    opened.clear()
    rows = store.get_minute_bars(STOCK, start, end, ["datetime", "close"])
    if days is None:
        assert rows is None and opened == []
        return
    assert len(opened) == 1  # one file opening, one slice
    expected = np.concatenate([store.get_minute_bar(STOCK, day, ["datetime", "close"]) for day in days])
    assert rows.dtype == expected.dtype
    assert rows[["datetime", "close"]].tolist() == expected[["datetime", "close"]].tolist()


def test_a_range_of_days_without_a_file_or_an_index(tmp_path):
    write(tmp_path / f"{STOCK}.h5", bars())
    store = H5MinBarStore(str(tmp_path))
    assert store.get_minute_bars(STOCK, 20240101, 20240131, None) is None
    assert store.get_minute_bars("000002.XSHE", 20240101, 20240131, None) is None


@pytest.mark.parametrize("fields, expected", [
    (["close"], ("close", "<f8", [12.0, 13.0, 14.0])),
    (["open"], ("open", "<f4", [2.5, 3.5, 4.5])),
    (["limit_up"], ("limit_up", "<f8", [11.0] * 3)),
    (["volume"], ("volume", "<f8", [200.0, 300.0, 400.0])),
])
def test_one_field_answers_its_plain_array(folder, fields, expected):
    name, dtype, values = expected
    column = H5MinBarStore(str(folder)).get_minute_bar(STOCK, 20240108, fields)
    assert column.ndim == 1 and column.dtype.names is None
    assert column.dtype.str == dtype and column.tolist() == values


@pytest.mark.parametrize("fields", [None, [], ()])
def test_no_fields_gives_every_stored_field_after_the_limits(folder, fields):
    day = H5MinBarStore(str(folder)).get_minute_bar(STOCK, 20240109, fields)
    assert day.dtype.names == ("limit_up", "limit_down", "datetime", "open", "close", "volume")
    assert day["limit_up"].tolist() == [11.0, 11.0] and day["limit_down"].tolist() == [9.0, 9.0]
    assert day["datetime"].dtype.str == "<u8" and day["open"].dtype.str == "<f4"


def test_a_file_with_a_single_field(tmp_path):
    rows = np.array([(20240105093100,), (20240105093200,)], dtype=[("datetime", "<i8")])
    write(tmp_path / f"{STOCK}.h5", rows, np.array([(20240105, 0)], dtype=index().dtype))
    column = H5MinBarStore(str(tmp_path)).get_minute_bar(STOCK, 20240105, None)
    assert column.dtype.str == "<u8" and column.tolist() == [20240105093100, 20240105093200]


@pytest.mark.parametrize("fields, error", [
    (["datetime", "open_interest"], KeyError),  # the stored layout has no such field
    (["limit_up", "close"], ValueError),  # numpy's answer when the rows lack the column
])
def test_a_field_the_file_lacks_passes_and_the_file_is_closed(tmp_path, fields, error):
    path = write(tmp_path / f"{STOCK}.h5", bars()[["datetime", "close"]], index())
    with pytest.raises(error):
        H5MinBarStore(str(tmp_path)).get_minute_bar(STOCK, 20240105, fields)
    assert is_closed(path)


def test_a_file_without_index_or_data(tmp_path, opened):
    no_index = write(tmp_path / "A.h5", bars())
    no_data = write(tmp_path / "B.h5", None, index())
    store = H5MinBarStore(str(tmp_path))
    assert store.get_minute_bar("A", 20240105, ["close"]) is None
    assert store.get_minute_bar("A", 20240105, ["close"]) is None
    assert opened == [no_index]  # the None index is remembered
    with pytest.raises(KeyError):
        store.get_minute_bar("B", 20240105, ["close"])
    with pytest.raises(KeyError):
        store.get_date_range("B")
    assert is_closed(no_data) and is_closed(no_index)


def test_the_index_is_read_once_and_each_day_opens_the_file_again(folder, opened):
    store = H5MinBarStore(str(folder))
    path = os.path.join(str(folder), f"{STOCK}.h5")
    store.get_minute_bar(STOCK, 20240105, ["close"])
    store.get_minute_bar(STOCK, 20240108, ["close"])
    store.get_minute_bar(STOCK, 20240107, ["close"])  # not a day: answered from the index
    assert opened == [path] * 3
    assert store._get_index(STOCK) is store._get_index(STOCK)


def test_files_in_subfolders_and_the_sample_fallback(tmp_path):
    write(tmp_path / f"{STOCK}.h5", bars()[:2], index()[:1])
    deeper = write(tmp_path / "a" / "b" / f"{STOCK}.h5", bars(), index())
    sample_only = write(tmp_path / "c" / "600000.XSHG-sample.h5", bars(), index())
    write(tmp_path / "IF2401.h5", bars(), index())
    write(tmp_path / "IF2401-sample.h5", bars()[:2], index()[:1])
    store = H5MinBarStore(str(tmp_path))
    assert store._get_h5_file_path(STOCK) == deeper
    assert store._get_h5_file_path("600000.XSHG") == sample_only
    assert store._get_h5_file_path("IF2401") == os.path.join(str(tmp_path), "IF2401.h5")
    assert store._file_map["IF2401-sample.h5"] == os.path.join(str(tmp_path), "IF2401-sample.h5")
    assert store.get_minute_bar(STOCK, 20240109, ["close"]).tolist() == [15.0, 16.0]


def test_the_file_map_is_built_once(tmp_path):
    store = H5MinBarStore(str(tmp_path))
    write(tmp_path / f"{STOCK}.h5", bars(), index())
    assert store.get_minute_bar(STOCK, 20240105, ["close"]) is None
    assert store.get_date_range(STOCK) == (19800101, 19800101)
    with pytest.raises(RuntimeError, match=r"^Missing data for 000001\.XSHE\.$"):
        store._get_h5_file_path(STOCK)
    with pytest.raises(RuntimeError):
        store._get_index(STOCK)


def test_a_folder_that_does_not_exist(tmp_path):
    store = H5MinBarStore(str(tmp_path / "missing"))
    assert store._directory == str(tmp_path / "missing") and store._file_map == {}
    assert store.get_minute_bar(STOCK, 20240105, None) is None
    assert store.get_date_range(STOCK) == (19800101, 19800101)


def test_date_range_from_the_first_and_last_bars(tmp_path):
    rows = np.zeros(3, BAR)
    rows["datetime"] = [20240105093100, 20240301093100, 20240628150000]
    # The index claims later days: the range comes from `data`.
    write(tmp_path / f"{STOCK}.h5", rows, np.array([(20240110, 0)], dtype=index().dtype))
    assert H5MinBarStore(str(tmp_path)).get_date_range(STOCK) == (20240105, 20240628)


def test_date_range_of_an_empty_data(tmp_path):
    write(tmp_path / f"{STOCK}.h5", np.zeros(0, BAR), index())
    with pytest.raises(IndexError):
        H5MinBarStore(str(tmp_path)).get_date_range(STOCK)


@pytest.mark.parametrize("stored, first, last, expected", [
    ("<u8", 2 ** 63, 2 ** 64 - 1, (9223372036854, 18446744073709)),
    ("<u8", 20240105093100, 2 ** 63 + 999999, (20240105, 9223372036855)),
    ("<i8", -20240105093100, 20240628150000, (-20240105, 20240628)),  # the fraction dropped
    ("<f8", 20240105093100.0, 2.0 ** 64, (20240105, 18446744073709)),
    ("<u4", 0, 2 ** 32 - 1, (0, 4294)),
])
def test_date_range_divides_every_stored_datetime(tmp_path, stored, first, last, expected):
    data = np.zeros(2, [("datetime", stored), ("close", "<f8")])
    data["datetime"] = [first, last]
    write(tmp_path / f"{STOCK}.h5", data, np.array([(20240105, 0)], index().dtype))
    date_range = H5MinBarStore(str(tmp_path)).get_date_range(STOCK)
    assert date_range == expected and [type(d) for d in date_range] == [int, int]


@pytest.mark.parametrize("value, error", [(np.inf, OverflowError), (-np.inf, OverflowError)])
def test_date_range_of_an_infinite_datetime_passes_int_s_error(tmp_path, value, error):
    data = np.zeros(2, [("datetime", "<f8"), ("close", "<f8")])
    data["datetime"] = [20240105093100.0, value]
    write(tmp_path / f"{STOCK}.h5", data, np.array([(20240105, 0)], index().dtype))
    with pytest.raises(error):
        H5MinBarStore(str(tmp_path)).get_date_range(STOCK)


def test_date_range_of_a_datetime_without_a_date_passes_int_s_error(tmp_path):
    data = np.zeros(2, [("datetime", "<f8"), ("close", "<f8")])
    data["datetime"] = [20240105093100.0, np.nan]
    path = write(tmp_path / f"{STOCK}.h5", data, np.array([(20240105, 0)], index().dtype))
    with pytest.raises(ValueError, match="NaN"):
        H5MinBarStore(str(tmp_path)).get_date_range(STOCK)
    assert is_closed(path)


def test_empty_results(folder):
    store = H5MinBarStore(str(folder))
    empty = store.get_empty(["datetime", "close", "limit_up", "volume"], "CS")
    assert len(empty) == 0
    assert empty.dtype == np.dtype([("datetime", "<u8"), ("close", "<f8"), ("limit_up", "<f8"),
                                    ("volume", "<f8")])
    assert store.get_empty([], "Future").dtype == utils.DTYPE_MAP["Future"].dtype
    assert store.get_empty(["open_interest"], "CS") is None
    assert store.get_empty(["close"], "CS") is store.get_empty(("close",), "CS")
    with pytest.raises(KeyError):
        store.get_empty(["close"], "Bond")
    with pytest.raises(TypeError):
        store.get_empty(None, "CS")


def test_the_default_layouts_are_the_utilities_map(tmp_path):
    assert H5MinBarStore(str(tmp_path))._dtypes_map is utils.DTYPE_MAP
    own = {"CS": utils.RecordLayout([("datetime", "<u8"), ("close", "<f4")])}
    store = H5MinBarStore(str(tmp_path), dtypes_map=own)
    assert store.get_empty(["close"], "CS").dtype == np.dtype([("close", "<f4")])


def test_the_interface_raises_not_implemented():
    store = AbstractMinBarStore()
    for call in (lambda: store.get_minute_bar(STOCK, 20240105, None),
                 lambda: store.get_date_range(STOCK), lambda: store.get_empty([], "CS")):
        with pytest.raises(NotImplementedError) as error:
            call()
        assert error.value.args == ()
    assert issubclass(H5MinBarStore, AbstractMinBarStore)


def test_each_file_s_own_stored_types(tmp_path):
    # Two files asked for the same fields: each answer takes the types its own file stores.
    narrow = np.dtype([("datetime", "<i8"), ("close", "<f4")])
    wide = np.dtype([("datetime", "<i8"), ("close", "<f8")])
    for name, dtype in (("A", narrow), ("B", wide)):
        rows = np.zeros(2, dtype)
        rows["close"] = 1.5
        write(tmp_path / f"{name}.h5", rows, np.array([(20240105, 0)], dtype=index().dtype))
    store = H5MinBarStore(str(tmp_path))
    for name, expected in (("A", "<f4"), ("B", "<f8"), ("A", "<f4")):
        day = store.get_minute_bar(name, 20240105, ["datetime", "close"])
        assert day.dtype["close"].str == expected and day["close"].tolist() == [1.5, 1.5]


class Ambiguous:
    """A value whose truth test raises, as a numpy array of several elements does."""

    def __bool__(self):
        raise ValueError("the truth value is ambiguous")


def test_a_file_map_entry_whose_truth_test_raises_passes_its_error(folder):
    store = H5MinBarStore(str(folder))
    store._file_map[f"{STOCK}.h5"] = Ambiguous()
    with pytest.raises(ValueError, match="ambiguous"):
        store._get_h5_file_path(STOCK)


def test_an_exit_answer_whose_truth_test_raises_passes_its_error(tmp_path, monkeypatch):
    write(tmp_path / f"{STOCK}.h5", None, index())

    class Context:
        def __init__(self, path, *args, **kwargs):
            self.file = h5py.File(path, "r")

        def __enter__(self):
            return self.file

        def __exit__(self, *exc_info):
            self.file.close()
            return Ambiguous() if exc_info[0] else None

    monkeypatch.setattr(storages, "h5_file", Context)
    with pytest.raises(ValueError, match="ambiguous"):  # as a `with` block tests the answer
        H5MinBarStore(str(tmp_path)).get_date_range(STOCK)
