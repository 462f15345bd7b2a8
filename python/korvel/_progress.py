"""The progress bar of a long fit: a tqdm bar where tqdm is installed and
the session is interactive, nothing otherwise.

The library calls back on the fitting thread (korvel._native limits the
calls to some ten a second): ("start", start, starts, evaluations) during
the fit, start 0-based (the exact fits count passes over the cells as their
evaluations, report their fit on all genes as one start more when they
compared the starts on a subset of the genes, and the empirical-Bayes fit
its own step as the last start), and ("replicate", done, replicates, 0)
during the bootstrap. The bar has one step per start and one per
replicate, and says what runs and how far it has come.
"""
from __future__ import annotations

import sys
from typing import Optional


def interactive() -> bool:
    """An interactive interpreter, or a notebook's kernel."""
    if hasattr(sys, "ps1") or sys.flags.interactive:
        return True
    shell = sys.modules.get("IPython")
    try:
        return shell is not None and shell.get_ipython() is not None
    except Exception:  # an IPython that cannot say
        return False


def bar_class():
    """tqdm's bar for this session (the notebook's where there is one), or None."""
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return None
    return tqdm


class Display:
    """The bar of one fit and its bootstrap: starts starts (0 for none),
    replicates replicates; eb: the last start is the empirical-Bayes step."""

    def __init__(self, bar_type, starts: int, replicates: int, unit: str, eb: bool):
        self.starts = starts
        self.replicates = replicates
        self.unit = unit
        self.eb = eb
        self.bar = bar_type(total=starts + replicates, leave=False, desc="korvel",
                            bar_format="{l_bar}{bar}| {postfix} [{elapsed}]")

    def __call__(self, kind: str, a: int, b: int, c: int) -> None:
        if kind == "replicate":
            self.bar.n = self.starts + a
            self.bar.set_postfix_str(f"replicate {a}/{b}", refresh=False)
        else:
            if b != self.starts:
                self.starts = b
                self.bar.total = b + self.replicates
            self.bar.n = a
            if self.eb and a + 1 == b:
                status = f"empirical-Bayes step | {c} evaluations"
            else:
                status = f"start {a + 1}/{b} | {c} {self.unit}"
            self.bar.set_postfix_str(status, refresh=False)
        self.bar.refresh()

    def close(self) -> None:
        self.bar.close()


def display(progress: Optional[bool], starts: int, replicates: int, unit: str,
            eb: bool) -> Optional[Display]:
    """The display korvel.fit shows: progress=None shows a bar in
    interactive sessions when tqdm is installed, True always when it is,
    False never."""
    if progress is False:
        return None
    bar_type = bar_class()
    if bar_type is None or (progress is None and not interactive()):
        return None
    return Display(bar_type, starts, replicates, unit, eb)
