"""Child processes of the algorithmic-order cache tests (started with the "spawn" method, so
they import nothing of the parent's state). Every wait is bounded."""

import signal  # noqa: F401  (the parent kills with SIGKILL)

WAIT = 60


def _store(cache_dir, minute_dir, lock_timeout=300):
    from vantor_mod_orbisto_data.data_sources.local_stores import AlgoStore

    return AlgoStore(cache_dir, minute_dir, lock_timeout=lock_timeout)


def _instrument(order_book_id, multiplier=1.0):
    from vantor.model.instrument import Instrument

    return Instrument({"order_book_id": order_book_id, "type": "CS",
                       "contract_multiplier": multiplier})


def hold_lock(lock_path, ready, release):
    """Holds a cache file's lock until told to let go."""
    from filelock import FileLock

    with FileLock(lock_path):
        ready.set()
        release.wait(WAIT)


def hold_h5(path, ready, release, mode="a"):
    """Keeps an HDF5 file open (for writing by default), as another program might."""
    import h5py

    with h5py.File(path, mode):
        ready.set()
        release.wait(WAIT)


def paused_writer(cache_dir, minute_dir, order_book_id, start, end, in_update, go, results):
    """Asks for a window and pauses inside its update, holding the lock, until told to go."""
    from vantor_mod_orbisto_data.data_sources.local_stores import AlgoStore

    update = AlgoStore._update

    def paused(self, *args):
        in_update.set()
        go.wait(WAIT)
        return update(self, *args)

    AlgoStore._update = paused
    bars = _store(cache_dir, minute_dir).get_bars(_instrument(order_book_id), start, end)
    results.put(("writer", bars.tolist()))


def reader(cache_dir, minute_dir, order_book_id, start, end, results):
    """Asks for a window and reports whether it had to compute anything."""
    from vantor_mod_orbisto_data.data_sources.local_stores import AlgoStore

    updates = []
    update = AlgoStore._update

    def counted(self, *args):
        updates.append(args)
        return update(self, *args)

    AlgoStore._update = counted
    store = _store(cache_dir, minute_dir)
    results.put(("asking", None))
    bars = store.get_bars(_instrument(order_book_id), start, end)
    results.put(("reader", (bars.tolist(), len(updates))))


def killed_writer(cache_dir, minute_dir, order_book_id, start, end, in_write):
    """Asks for a window and stops inside its write (after the new rows went into the open
    cache file) to be killed there."""
    import threading

    from vantor_mod_orbisto_data.data_sources.local_stores import AlgoStore

    append = AlgoStore._append

    def stalled(origin, new):
        append(origin, new)
        in_write.set()
        threading.Event().wait(WAIT)

    AlgoStore._append = staticmethod(stalled)
    _store(cache_dir, minute_dir).get_bars(_instrument(order_book_id), start, end)
