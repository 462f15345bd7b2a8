"""The genes that set the purities, by the library's rules as R's korvel()
and the command-line tool apply them.

For the exact likelihood's fits ("eb", "ml") the purities come from the
genes the user names (genes=), or by default from the library's choice
(korvel_select_genes: the genes that differ between the tumor and the
normal samples, balanced between the two directions of the difference), or
with select=False from every gene; never from a gene the fits leave out
(constant: all its normal or all its tumor values equal) nor, unless named,
from one of low counts. The other genes are fitted afterwards with the
purities held (korvel_ml_genes_at_purity, korvel._run). The joint and the
reference fit take every gene they are given.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
import pandas as pd

from . import _native
from ._errors import Problem

_OUTCOMES = {_native.SELECTION_BALANCED: "balanced",
             _native.SELECTION_ONE_DIRECTION: "one_direction",
             _native.SELECTION_TOO_FEW: "too_few"}


@dataclass(frozen=True)
class SelectionReport:
    """What the library's choice of the genes found, field by field its
    report (korvel_select_genes).

    Attributes
    ----------
    outcome : str
        ``"balanced"``: up to 1000 genes of each direction of the
        tumor-normal difference, of the direction that holds more at most
        1.5 times the other's; ``"one_direction"``: the direction that holds
        fewer has less than a fifth of the other's, and every gene found of
        both directions sets the purities (a warning says that their level
        then rests on the model's tumor part); ``"too_few"``: fewer than 20
        genes differ, and every eligible gene sets them.
    candidates : int
        The eligible genes (neither constant nor of low counts) with a statistic.
    informative_up, informative_down : int
        The genes found different with the tumor above, and below, the normal.
    selected_up, selected_down : int
        Of those, the genes chosen (0 for ``"too_few"``).
    selected : int
        The genes chosen in all.
    """

    outcome: str
    candidates: int
    informative_up: int
    informative_down: int
    selected_up: int
    selected_down: int
    selected: int


@dataclass
class Choice:
    """The genes that set the purities: use (per gene), how they were
    chosen ("given", "selected" or "all"), and for the library's choice its
    table and report."""

    use: np.ndarray
    how: str
    table: Optional[pd.DataFrame] = None
    report: Optional[SelectionReport] = None


def named_genes(genes: Any, names: pd.Index, what: str) -> np.ndarray:
    """genes= as one flag per gene: a boolean per gene (a Series by gene
    name, or a sequence in the genes' order), or the names of genes."""
    if isinstance(genes, pd.Series) and pd.api.types.is_bool_dtype(genes.dtype):
        missing = names.difference(genes.index, sort=False)
        if len(missing) or len(genes) != len(names) or genes.index.duplicated().any():
            raise ValueError(f"genes: a Series of True and False needs one entry per gene of "
                             f"{what}, by gene name" + (f"; it has none for {missing[0]!r}"
                                                        if len(missing) else ""))
        return genes.reindex(names).to_numpy(dtype=bool)
    if isinstance(genes, (str, bytes)) or not hasattr(genes, "__iter__"):
        genes = [genes]
    values = list(genes)
    if values and all(isinstance(v, (bool, np.bool_)) for v in values):
        if len(values) != len(names):
            raise ValueError(f"genes: {len(values)} True and False for the {len(names)} genes of "
                             f"{what}; give one per gene, or the names of the genes")
        return np.array(values, dtype=bool)
    at = names.get_indexer(pd.Index(values, dtype=object))
    unknown = [v for v, k in zip(values, at) if k < 0]
    if unknown:
        raise ValueError(f"genes: {len(unknown)} {'name is' if len(unknown) == 1 else 'names are'}"
                         f" not a gene of {what}, such as {unknown[0]!r}")
    use = np.zeros(len(names), dtype=bool)
    use[at] = True
    return use


def purity_genes(x: np.ndarray, codes: np.ndarray, matched: bool, exact: bool, label: str,
                 genes: Any, select: Any, constant: np.ndarray, low: np.ndarray,
                 names: pd.Index, what: str) -> Choice:
    """The genes that set the purities. x: genes x samples and codes, in the
    fit's layout of the samples (the matched design's pairs in order)."""
    if select is not None and not isinstance(select, (bool, np.bool_)):
        raise TypeError(f"select must be None, True or False, not {select!r}")
    if not exact:
        if genes is not None or select:
            raise ValueError(f"genes= and select= choose the genes that set the purities of "
                             f"method=\"eb\" and \"ml\"; the {label} fits every gene it is "
                             f"given: pass those genes' rows of {what}")
        return Choice(np.ones(len(names), dtype=bool), "all")
    if genes is not None:
        if select is not None:
            raise ValueError("genes= names the genes that set the purities and select= has the "
                             "library choose them: give one")
        use = named_genes(genes, names, what) & ~constant
        if not use.any():
            raise ValueError("none of the genes named by genes= can set the purities: each has "
                             "all its normal or all its tumor values equal")
        return Choice(use, "given")
    eligible = ~constant & ~low
    if not eligible.any():
        raise ValueError(f"no gene of {what} can set the purities: every one has all its normal "
                         "or all its tumor values equal, or too few counts")
    if select is not None and not select:  # select=False: every eligible gene
        return Choice(eligible, "all")
    table = selection_table(x, codes, matched, constant, low, names)
    return Choice(table["selected"].to_numpy(), "selected", table, table.attrs["report"])


def selection_table(x: np.ndarray, codes: np.ndarray, matched: bool, constant: np.ndarray,
                    low: np.ndarray, names: pd.Index) -> pd.DataFrame:
    """korvel_select_genes among the genes that are neither constant nor of
    low counts: per gene its statistic, one-sided p-value, direction
    ("up", "down" or "none"), whether it is constant or of low counts, and
    whether it was chosen; the report in attrs["report"]."""
    s = _native.select_genes(np.ascontiguousarray(x.T), np.ascontiguousarray(codes, np.int32),
                             matched, (~constant & ~low).astype(np.int32))
    table = pd.DataFrame({
        "statistic": s["statistic"], "p_value": s["p_value"],
        "direction": np.array(["down", "none", "up"], dtype=object)[s["direction"] + 1],
        "constant": constant, "low_count": low, "selected": s["selected"].astype(bool),
    }, index=names)
    report = SelectionReport(
        outcome=_OUTCOMES[s["outcome"]], candidates=s["candidates"],
        informative_up=s["informative_up"], informative_down=s["informative_down"],
        selected_up=s["selected_up"], selected_down=s["selected_down"],
        selected=s["selected_genes"])
    table.attrs["report"] = report
    return table


def selection_problems(report: Optional[SelectionReport]) -> list:
    """The warning of a choice whose genes lie in one direction. (Where too
    few differ for a choice, every gene sets the purities, as without one:
    the report says so.)"""
    if report is None or report.outcome != "one_direction":
        return []
    return [Problem(
        "one_direction",
        f"the genes that differ between the tumor and the normal samples lie in one direction: "
        f"{report.informative_up} with the tumor above, {report.informative_down} below; the "
        "purities' level then rests on the model's tumor part rather than on the data: with "
        "genes of both directions at hand, give them as genes=")]
