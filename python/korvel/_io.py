"""Readers of the command-line tool's input tables, for the same fits from Python."""
from __future__ import annotations

import csv
import os
from typing import Union

import pandas as pd

PathLike = Union[str, "os.PathLike[str]"]

# The words of a group, as the tool's groups file takes them (any case).
_GROUP_WORDS = {"normal", "tumor", "0", "1"}


def _first_line(path: PathLike) -> list[str]:
    with open(path, newline="", encoding="utf-8-sig") as f:
        for line in f:
            if line.strip(" \t\r\n"):
                return [field.strip() for field in line.rstrip("\r\n").split("\t")]
    raise ValueError(f"{os.fspath(path)}: the file is empty")


def read_expression(path: PathLike) -> pd.DataFrame:
    """Read an expression table as the command-line tool reads it.

    Parameters
    ----------
    path : str or path-like
        A tab-separated file: a header row of sample names after a first
        column of gene identifiers, then one row of log2 values per gene (the
        tool's ``--expr``).

    Returns
    -------
    pandas.DataFrame
        Genes x samples, the gene identifiers as strings in the index. Every
        value is the double nearest to its decimal text (``round_trip``
        parsing), as the tool reads it, so that a fit of the frame gives the
        tool's results to the bit.

    Raises
    ------
    ValueError
        Where a value is not a number, naming its gene and sample.
    """
    header = _first_line(path)
    frame = pd.read_csv(
        path, sep="\t", index_col=0, dtype={header[0]: str}, float_precision="round_trip",
        keep_default_na=False, na_values={name: ["NA", "NaN", "nan"] for name in header[1:]},
        skip_blank_lines=True, encoding="utf-8-sig", quoting=csv.QUOTE_MINIMAL,
    )
    for sample in frame.columns:
        column = frame[sample]
        if not pd.api.types.is_float_dtype(column) and not pd.api.types.is_integer_dtype(column):
            numbers = pd.to_numeric(column, errors="coerce")
            bad = column[numbers.isna()].index[0]
            raise ValueError(
                f"{os.fspath(path)}: the value of gene {bad!r}, sample {sample!r} is not a "
                f"number: {column[bad]!r}")
    return frame.astype("float64")


def read_groups(path: PathLike) -> pd.DataFrame:
    """Read a groups table as the command-line tool reads it.

    Parameters
    ----------
    path : str or path-like
        A tab-separated file of a sample name, then its group (``normal`` or
        ``tumor``, or 0 and 1, in any case), and optionally a third column,
        the sample's patient (empty or NA for none), one sample a row, with
        an optional header line (a first row whose second field is no group).

    Returns
    -------
    pandas.DataFrame
        Indexed by sample: the column ``group`` and, where the file has a
        third column, ``patient`` (None for none). Give the frame as
        ``groups`` of :func:`korvel.fit`, and its ``patient`` column as
        ``pairs`` for the matched design by patient.
    """
    first = _first_line(path)
    has_header = len(first) < 2 or first[1].lower() not in _GROUP_WORDS
    frame = pd.read_csv(
        path, sep="\t", header=0 if has_header else None, dtype=str, keep_default_na=False,
        skip_blank_lines=True, encoding="utf-8-sig",
    )
    if frame.shape[1] not in (2, 3):
        raise ValueError(
            f"{os.fspath(path)}: a groups table has 2 or 3 columns (sample, group and "
            f"optionally patient); this one has {frame.shape[1]}")
    names = ["sample", "group", "patient"][: frame.shape[1]]
    frame.columns = names
    frame["sample"] = frame["sample"].str.strip()
    if frame["sample"].duplicated().any():
        raise ValueError(
            f"{os.fspath(path)}: sample {frame['sample'][frame['sample'].duplicated()].iloc[0]!r} "
            "has two rows")
    frame = frame.set_index("sample")
    frame.index.name = None
    frame["group"] = frame["group"].str.strip()
    if "patient" in frame:
        patient = frame["patient"].str.strip()
        frame["patient"] = patient.where(~patient.isin(["", "NA"]), None)
    return frame
