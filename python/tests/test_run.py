"""How a fit runs: with the GIL released, stopped by Ctrl-C through the
library's cancellation, showing its progress, one at a time per process."""
import os
import signal
import threading

import numpy as np
import pytest

import korvel
from korvel import _native, _progress
from conftest import simulate

EXPR, GROUPS = simulate(genes=300, normals=8, purity=np.linspace(0.25, 0.85, 12), seed=31)


def slow_fit(**kwargs):
    """The joint fit on one thread: some seconds."""
    return korvel.fit(EXPR, GROUPS, method="joint", threads=1, **kwargs)


def test_ctrl_c_stops_the_fit_and_leaves_nothing_behind():
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            slow_fit()
    finally:
        timer.cancel()
    # The library's hooks are gone with the run: the next fits run and give
    # what they always give.
    first = korvel.fit(EXPR, GROUPS, method="ml")
    assert first.purity.equals(korvel.fit(EXPR, GROUPS, method="ml").purity)


def test_the_gil_is_released_while_a_fit_runs():
    done = threading.Event()
    result = {}

    def work():
        result["fit"] = slow_fit(starts=1)
        done.set()

    worker = threading.Thread(target=work)
    worker.start()
    ticks = 0
    while not done.is_set():
        ticks += 1  # Python runs beside the fit
        done.wait(0.01)
    worker.join()
    assert ticks >= 10
    assert isinstance(result["fit"], korvel.Fit)


def test_fits_of_two_threads_take_turns():
    fits = [None, None]

    def work(k):
        fits[k] = korvel.fit(EXPR, GROUPS, method="ml", threads=1)

    workers = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert fits[0].purity.equals(fits[1].purity)


class RecordingBar:
    """A stand-in for tqdm's bar that keeps what it was told."""

    shown = []

    def __init__(self, total, **_):
        self.total, self.n = total, 0

    def set_postfix_str(self, text, refresh=False):
        RecordingBar.shown.append((self.n, self.total, text))

    def refresh(self):
        pass

    def close(self):
        RecordingBar.shown.append("closed")


def test_progress_bar_of_the_fit_and_its_bootstrap(monkeypatch):
    monkeypatch.setattr(_progress, "bar_class", lambda: RecordingBar)
    RecordingBar.shown = []
    korvel.fit(EXPR, GROUPS, bootstrap=3, progress=True, threads=2)
    texts = [s[2] for s in RecordingBar.shown[:-1]]
    assert texts[0].startswith("start 1/3 | ")
    assert any(t.startswith("empirical-Bayes step") for t in texts)
    assert texts[-1] == "replicate 3/3"
    assert RecordingBar.shown[-2][1] == 4 + 3  # three starts, the step, three replicates
    assert RecordingBar.shown[-1] == "closed"
    RecordingBar.shown = []
    korvel.fit(EXPR, GROUPS, progress=False)
    assert RecordingBar.shown == []


def test_a_failing_display_does_not_fail_the_fit_and_an_interrupt_in_it_stops_it():
    data = np.ascontiguousarray(EXPR.to_numpy().T)
    codes = (GROUPS == "tumor").to_numpy().astype(np.int32)
    options = korvel.control_defaults()
    calls = []

    def broken(*event):
        calls.append(event)
        raise RuntimeError("a display that fails")

    out = _native.exact_fit(data, codes, False, options, False, 1, broken, False)
    assert out["status"] == _native.DONE and len(calls) == 1

    def interrupting(*event):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _native.exact_fit(data, codes, False, options, False, 1, interrupting, False)
