"""The arguments of korvel.fit, checked and converted before the library sees them.

The library trusts its caller, so every input is checked here first, and a
bad one ends in a ValueError or TypeError that names the argument and the
first offending gene or sample; the caller's objects are only read. The
rules the front ends share (the default method, the data's scale, RNA-seq
counts' faults, library sizes, log2 counts per million and genes of low
counts, the matched layout and pairing by patient, the reference's columns,
the genes the exact fits leave out, the genes that set the purities
(korvel._genes), the exact fits' settings and their ranges) are the
library's, asked through korvel._native, as the R package and the
command-line tool ask them.
"""
from __future__ import annotations

import numbers
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Optional

import numpy as np
import pandas as pd

from . import _genes, _native
from ._errors import Problem

# What each method needs and gives: its name in messages, whether it fits
# the matched design, the least log2 value its model holds (the joint and the
# reference fit integrate the tumor part from linear 1 upwards; the exact
# likelihood's model takes any finite log2 value), whether it fits the exact
# likelihood's model (settings through control=, constant genes left out,
# each cell's posterior mean and sd), and the library's proportion mode of
# korvelft (-1: not a korvelft fit).
METHODS = {
    "eb": dict(label="empirical-Bayes fit", matched=True, min_log2=-np.inf, exact=True, code=-1),
    "ml": dict(label="maximum-likelihood fit", matched=True, min_log2=-np.inf, exact=True,
               code=-1),
    "joint": dict(label="joint fit", matched=False, min_log2=0.0, exact=False, code=0),
    "reference": dict(label="reference fit", matched=True, min_log2=0.0, exact=False, code=1),
}

# The settings of the exact likelihood's fits that control= may hold: the
# fields of the library's KorvelMlOptions (start_purity: one purity per start).
CONTROL = ("start_purity", "purity_lower", "purity_upper", "normal_var_floor", "tumor_var_floor",
           "moderate", "ratio_lower", "ratio_upper", "ratio_start", "alternations", "max_newton",
           "tolerance", "screen_genes", "screen_steps")
_CONTROL_INTS = ("alternations", "max_newton", "screen_genes", "screen_steps")
_CONTROL_DOUBLES = ("purity_lower", "purity_upper", "normal_var_floor", "tumor_var_floor",
                    "ratio_lower", "ratio_upper", "ratio_start", "tolerance")

# Marsaglia's customary KISS seed, the tool's and R's default: the
# generator's cong, xsh and sreg words.
DEFAULT_SEED = (123456789, 362436069, 521288629)

# The tool's caps: starts and replicates far beyond what a fit needs, whose
# records still take little memory.
MAX_STARTS = 10000
MAX_REPLICATES = 100000
# The library counts cells in an int.
MAX_VALUES = 2147483647

_NORMAL_WORDS = {"normal"}
_TUMOR_WORDS = {"tumor", "tumour"}


@dataclass
class Inputs:
    """The checked inputs of one fit, in the user's layout."""

    # genes x samples, float64: the log2 expression as the user gave it, or
    # the log2 counts per million of the counts
    values: np.ndarray
    genes: pd.Index
    samples: pd.Index
    codes: np.ndarray  # int32 per sample: 0 normal, 1 tumor
    method: str
    matched: bool
    order: np.ndarray  # the fit's columns, in the library's matched layout
    pairs: Optional[pd.Series]
    reference: Optional[np.ndarray]  # genes x 2: tumor means and variances
    options: Optional[dict]  # the exact fits' settings, every field
    starts: int
    integration: str
    seed: tuple
    threads: int
    bootstrap: int
    level: float
    adata: Any = None  # the AnnData given, if one was
    layer: Optional[str] = None
    library_size: Optional[np.ndarray] = None  # counts: each sample's (effective) library size
    tmm: bool = False
    # Per gene: left out of the exact fits (constant), with the mean and
    # sample variance of its normal samples; too low in counts to set the
    # purities.
    constant: Optional[np.ndarray] = None
    left_mean: Optional[np.ndarray] = None
    left_var: Optional[np.ndarray] = None
    low_count: Optional[np.ndarray] = None
    choice: Optional[_genes.Choice] = None  # the genes that set the purities
    problems: list = field(default_factory=list)  # warnings about the inputs

    @property
    def exact(self) -> bool:
        return METHODS[self.method]["exact"]


def _is_anndata(x: Any) -> bool:
    return any(c.__module__.split(".")[0] == "anndata" and c.__name__ == "AnnData"
               for c in type(x).__mro__)


def _label(names: pd.Index, i: int, what: str) -> str:
    """'T3' (column 3) for the i-th name (0-based), numbered from 1."""
    return f"{names[i]!r} ({what} {i + 1})"


def _cell(genes: pd.Index, samples: pd.Index, g: int, s: int) -> str:
    return f"gene {_label(genes, g, 'row')}, sample {_label(samples, s, 'column')}"


def _plural(n: int, one: str, many: Optional[str] = None) -> str:
    return f"{n} {one if n == 1 else (many or one + 's')}"


def _dense(x: Any) -> np.ndarray:
    """A scipy.sparse matrix or an array-like as a dense array."""
    if hasattr(x, "toarray") and callable(x.toarray):
        x = x.toarray()
    return np.asarray(x)


def matrix_of(x: Any, genes: Any, samples: Any, layer: Optional[str], name: str):
    """The data of expr= or counts= (name) as (values genes x samples, as
    given, float64; gene names; sample names; the AnnData, if one was
    given; what messages call them), each name used once and no more values
    than one fit can take."""
    adata = None
    what = name
    kind = "log2 expression" if name == "expr" else "RNA-seq counts"
    if _is_anndata(x):
        if genes is not None or samples is not None:
            raise TypeError("gene_names= and sample_names= name the rows and columns of an "
                            "array; an AnnData names them itself (var_names, obs_names)")
        adata = x
        if layer is None:
            matrix = x.X
        else:
            if not isinstance(layer, str):
                raise TypeError(f"layer must name a layer of {name}, not {type(layer).__name__}")
            if layer not in x.layers:
                have = ", ".join(repr(k) for k in x.layers.keys()) or "none"
                raise ValueError(f"layer={layer!r} is not a layer of {name}; its layers: {have}")
            matrix = x.layers[layer]
            what = f"{name} (layer {layer!r})"
        if matrix is None:
            raise ValueError(f"{name} is an AnnData without X; name a layer with layer=")
        values = _dense(matrix).T
        genes, samples = pd.Index(x.var_names), pd.Index(x.obs_names)
    elif layer is not None:
        raise TypeError(f"layer= picks a layer of an AnnData; {name} is a {type(x).__name__}")
    elif isinstance(x, pd.DataFrame):
        if genes is not None or samples is not None:
            raise TypeError("gene_names= and sample_names= name the rows and columns of an "
                            "array; a DataFrame names them itself (its index and columns)")
        for j, column in enumerate(x.columns):
            dtype = x.dtypes.iloc[j]
            if not pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype):
                raise TypeError(f"{name}: column {_label(x.columns, j, 'column')} of the "
                                f"DataFrame is not numeric ({dtype})")
        values = x.to_numpy(dtype=np.float64)
        genes, samples = pd.Index(x.index), pd.Index(x.columns)
    else:
        values = _dense(x)
        if values.ndim != 2:
            raise TypeError(f"{name} must be a pandas DataFrame (genes x samples, {kind}), a 2-D "
                            "numpy array with gene_names= and sample_names=, or an AnnData "
                            f"(samples x genes); got {type(x).__name__} of {values.ndim} "
                            "dimensions")
        rows, columns = values.shape
        genes = pd.RangeIndex(rows) if genes is None else pd.Index(list(genes))
        samples = pd.RangeIndex(columns) if samples is None else pd.Index(list(samples))
        if len(genes) != rows:
            raise ValueError(f"gene_names has {_plural(len(genes), 'name')} but {name} has "
                             f"{_plural(rows, 'row')}")
        if len(samples) != columns:
            raise ValueError(f"sample_names has {_plural(len(samples), 'name')} but {name} has "
                             f"{_plural(columns, 'column')}")
    if values.dtype.kind not in "iuf":
        raise TypeError(f"{what} must hold numbers ({kind}), not {values.dtype}")
    values = np.array(values, dtype=np.float64, order="F", copy=True)
    rows, columns = values.shape
    if rows < 1:
        raise ValueError(f"{what} has no genes")
    if rows * columns > MAX_VALUES:
        raise ValueError(f"{what} has {rows} x {columns} values, more than the {MAX_VALUES} that "
                         "one fit can take")
    for names, which in ((samples, "sample"), (genes, "gene")):
        repeated = names.duplicated()
        if repeated.any():
            k = int(np.flatnonzero(repeated)[0])
            first = int(np.flatnonzero(names == names[k])[0])
            raise ValueError(f"{what} has the {which} name {names[k]!r} twice (positions "
                             f"{first + 1} and {k + 1}); every {which} needs a name of its own")
    return values, genes, samples, adata, what


def check_log2(values: np.ndarray, genes: pd.Index, samples: pd.Index, what: str) -> None:
    """Every value a finite number whose power of 2 is a finite positive
    double, as the library works with 2^x."""
    finite = np.isfinite(values)
    if not finite.all():
        g, s = _first(~finite)
        raise ValueError(f"{what} has {_plural(int((~finite).sum()), 'value')} that "
                         f"{'is' if (~finite).sum() == 1 else 'are'} not a finite number; the "
                         f"first is {values[g, s]} at {_cell(genes, samples, g, s)}")
    out = (values >= 1024) | (values < -1074)
    if out.any():
        g, s = _first(out)
        raise ValueError(f"{what} has {_plural(int(out.sum()), 'value')} outside [-1074, 1024), "
                         f"where 2^x is no finite positive number; the first is {values[g, s]} "
                         f"at {_cell(genes, samples, g, s)}. korvel expects log2 expression: give "
                         "RNA-seq counts as counts=, or log2(x + 1) of TPM")


@dataclass
class Data:
    """expr= or counts=, as the fits take them: log2 values (for counts
    their log2 counts per million) genes x samples, and for counts the
    counts themselves (samples x genes, the library's layout) and each
    sample's library size."""

    values: np.ndarray
    genes: pd.Index
    samples: pd.Index
    adata: Any
    what: str
    counts: Optional[np.ndarray] = None
    library_size: Optional[np.ndarray] = None


def data_of(expr: Any, counts: Any, genes: Any, samples: Any, layer: Optional[str],
            library_size: Any, tmm: Any) -> Data:
    """The data of korvel.fit: log2 expression (expr), or RNA-seq counts
    (counts) made log2 counts per million with library sizes over all their
    genes (or those given), times their TMM factors with tmm=True, by the
    library's rules (korvel_counts_problem, korvel_library_sizes,
    korvel_tmm_factors, korvel_log_cpm)."""
    if expr is not None and counts is not None:
        raise TypeError("give either expr (log2 expression) or counts= (RNA-seq counts), not both")
    if expr is None and counts is None:
        raise TypeError("give the log2 expression as expr, or RNA-seq counts as counts=")
    if not isinstance(tmm, (bool, np.bool_)):
        raise TypeError(f"tmm must be True or False, not {tmm!r}")
    if counts is None:
        if library_size is not None:
            raise TypeError("library_size= goes with counts= (RNA-seq counts)")
        if tmm:
            raise TypeError("tmm=True normalises the library sizes of counts= (RNA-seq counts)")
        values, gene_names, sample_names, adata, what = matrix_of(expr, genes, samples, layer,
                                                                  "expr")
        check_log2(values, gene_names, sample_names, what)
        return Data(values, gene_names, sample_names, adata, what)
    y, gene_names, sample_names, adata, what = matrix_of(counts, genes, samples, layer, "counts")
    # The library's layout: sample s, gene g at s * genes + g.
    laid = np.ascontiguousarray(y.T)
    problem, at = _native.counts_problem(laid)
    if problem != _native.COUNTS_OK:
        if problem == _native.COUNTS_EMPTY_SAMPLE:
            raise ValueError(f"{what}: sample {_label(sample_names, at, 'column')} has no reads")
        if problem == _native.COUNTS_LOGGED:
            raise ValueError(f"{what} looks like log values, not counts: its largest value is "
                             f"{y.max():g}; give log2 expression as expr instead of counts=")
        s, g = divmod(at, len(gene_names))
        cell = f"{y[g, s]} at {_cell(gene_names, sample_names, g, s)}"
        raise ValueError(f"{what} has a value that is not a finite number: {cell}"
                         if problem == _native.COUNTS_NOT_FINITE
                         else f"{what} has a negative count: {cell}")
    if library_size is None:
        sizes = _native.library_sizes(laid)
    else:
        given = _per_sample(library_size, sample_names, adata, "library_size")
        try:
            sizes = np.array(given, dtype=np.float64)
        except (TypeError, ValueError):
            sizes = np.full(len(given), np.nan)
        bad = ~(np.isfinite(sizes) & (sizes > 0))
        if bad.any():
            j = int(np.flatnonzero(bad)[0])
            raise ValueError(f"library_size must be one positive number per sample of {what}; "
                             f"the entry of sample {_label(sample_names, j, 'column')} is "
                             f"{given[j]!r}")
    if tmm:
        sizes = sizes * _native.tmm_factors(laid, sizes)
    values = _native.log_cpm(laid, sizes).T
    return Data(values, gene_names, sample_names, adata, what, counts=laid, library_size=sizes)


def _first(mask: np.ndarray) -> tuple[int, int]:
    """The first True cell of a genes x samples mask, sample by sample."""
    s = int(np.flatnonzero(mask.any(axis=0))[0])
    g = int(np.flatnonzero(mask[:, s])[0])
    return g, s


def _per_sample(x: Any, samples: pd.Index, adata: Any, argument: str) -> np.ndarray:
    """groups or pairs as one entry per sample: an obs column named by a
    string (AnnData), a Series or mapping aligned by sample name, or a
    sequence in the samples' order."""
    if isinstance(x, str):
        if adata is None:
            raise TypeError(f"{argument}={x!r} names an obs column, but expr is not an AnnData; "
                            "give one entry per sample")
        if x not in adata.obs.columns:
            have = ", ".join(repr(c) for c in adata.obs.columns) or "none"
            raise ValueError(f"{argument}={x!r} is not a column of expr.obs; its columns: {have}")
        return adata.obs[x].to_numpy(dtype=object)
    if isinstance(x, pd.DataFrame):
        column = "group" if argument == "groups" else "patient"
        if column not in x.columns:
            raise TypeError(f"{argument} is a DataFrame without a column {column!r}; give a "
                            "Series, or one entry per sample")
        x = x[column]
    if isinstance(x, Mapping):
        x = pd.Series(dict(x), dtype=object)
    if isinstance(x, pd.Series):
        missing = samples.difference(x.index, sort=False)
        if len(missing):
            raise ValueError(f"{argument} has no entry for sample {missing[0]!r} "
                             f"({_plural(len(missing), 'sample')} without one); a Series gives "
                             "each sample's entry by its name")
        extra = x.index.difference(samples, sort=False)
        if len(extra):
            raise ValueError(f"{argument} has an entry for {extra[0]!r}, which is not a sample of "
                             "expr")
        if x.index.duplicated().any():
            raise ValueError(f"{argument} has two entries for sample "
                             f"{x.index[x.index.duplicated()][0]!r}")
        return x.reindex(samples).to_numpy(dtype=object)
    if isinstance(x, (np.ndarray, Sequence, pd.Index, pd.Categorical)) and not isinstance(x, bytes):
        values = np.asarray(x, dtype=object)
        if values.ndim != 1 or len(values) != len(samples):
            raise ValueError(f"{argument} has {_plural(values.size, 'entry', 'entries')} but "
                             f"expr has {_plural(len(samples), 'sample')}; give one per sample")
        return values
    raise TypeError(f"{argument} must be one entry per sample (a sequence, a Series or mapping "
                    f"by sample name), or the name of an obs column of an AnnData; got "
                    f"{type(x).__name__}")


def _missing(v: Any) -> bool:
    return v is None or (isinstance(v, float) and np.isnan(v)) or v is pd.NA or v is pd.NaT


def group_codes(groups: Any, samples: pd.Index, adata: Any, normal: Any, tumor: Any) -> np.ndarray:
    """groups as codes, 0 normal and 1 tumor. Without normal= and tumor= the
    entries are 0/1, booleans (True: tumor) or the words normal and tumor
    (or tumour), in any case; with them, the labels they name: with normal=
    alone every other label is tumor, with tumor= alone every other is
    normal, with both every label must be one of them."""
    if groups is None:
        raise TypeError("groups is required: one group per sample (\"normal\"/\"tumor\", 0/1), "
                        "or the name of an obs column of an AnnData")
    values = _per_sample(groups, samples, adata, "groups")

    def entry(j: int) -> str:
        return f"entry {j + 1} (sample {samples[j]!r}) is {values[j]!r}"

    if normal is not None or tumor is not None:
        codes = _labelled_codes(values, normal, tumor, entry)
    else:
        codes = np.full(len(values), -1, dtype=np.int32)
        for j, v in enumerate(values):
            if isinstance(v, (bool, np.bool_)):
                codes[j] = int(v)
            elif isinstance(v, numbers.Number) and not _missing(v) and v in (0, 1):
                codes[j] = int(v)
            elif isinstance(v, str) and v.strip().lower() in _NORMAL_WORDS | _TUMOR_WORDS:
                codes[j] = 1 if v.strip().lower() in _TUMOR_WORDS else 0
            else:
                labels = _label_list(values)
                raise ValueError(
                    f"groups must be \"normal\"/\"tumor\" (in any case), 0/1 or True/False "
                    f"(True: tumor); {entry(j)}. Name other labels with normal= and tumor= (the "
                    f"labels of groups: {labels})")
    normals, tumors = int((codes == 0).sum()), int((codes == 1).sum())
    if normals < 2 or tumors < 2:
        raise ValueError(f"korvel needs at least two normal and two tumor samples; groups has "
                         f"{normals} normal and {tumors} tumor")
    return codes


def _label_list(values: np.ndarray) -> str:
    seen = list(dict.fromkeys(str(v) for v in values))
    shown = [repr(v) for v in seen[:8]]
    if len(seen) > 8:
        shown.append(f"and {len(seen) - 8} more")
    return ", ".join(shown)


def _labelled_codes(values: np.ndarray, normal: Any, tumor: Any, entry) -> np.ndarray:
    text = np.array([None if _missing(v) else str(v) for v in values], dtype=object)

    def labels(v: Any, name: str) -> Optional[set]:
        if v is None:
            return None
        v = [v] if isinstance(v, (str, numbers.Number)) else list(v)
        if not v or any(_missing(x) for x in v):
            raise ValueError(f"{name} must be one or more labels of groups")
        v = {str(x) for x in v}
        unknown = sorted(v - set(text[text != None]))  # noqa: E711
        if unknown:
            raise ValueError(f"{name}={unknown[0]!r} matches no entry of groups; the labels of "
                             f"groups: {_label_list(values)}")
        return v

    normal, tumor = labels(normal, "normal"), labels(tumor, "tumor")
    if normal and tumor and normal & tumor:
        raise ValueError(f"the label {sorted(normal & tumor)[0]!r} is given as both normal and "
                         "tumor")
    codes = np.full(len(values), -1, dtype=np.int32)
    for j, t in enumerate(text):
        is_tumor = (t not in normal) if tumor is None else (t in tumor)
        is_normal = (t not in tumor) if normal is None else (t in normal)
        if t is None or not (is_tumor or is_normal):
            raise ValueError(f"groups: {entry(j)}, which is neither a normal= nor a tumor= label")
        codes[j] = 1 if is_tumor else 0
    return codes


def design_of(design: Optional[str], pairs: Any) -> bool:
    """Whether the design is matched; pairs= implies it."""
    if design is not None and design not in ("unmatched", "matched"):
        raise ValueError(f"design must be \"unmatched\" or \"matched\", not {design!r}")
    if pairs is not None:
        if design == "unmatched":
            raise ValueError("pairs= pairs each tumor sample with its patient's normal sample, "
                             "the matched design; design=\"unmatched\" says otherwise: leave one "
                             "of them out")
        return True
    return design == "matched"


def method_of(method: Optional[str], matched: bool) -> str:
    """The method: None takes the library's default for the design."""
    if method is None:
        return _native.default_method(matched)
    if method not in METHODS:
        raise ValueError(f"method={method!r} is not a method; the methods: "
                         + ", ".join(repr(m) for m in METHODS) + ", or None for the default of "
                         "the design")
    if matched and not METHODS[method]["matched"]:
        works = [repr(m) for m in METHODS if METHODS[m]["matched"]]
        raise ValueError(
            f"design=\"matched\" with method={method!r}: the {METHODS[method]['label']} has "
            "nothing to fit in the matched design (its likelihood takes the same value at every "
            "purity, so the purities would be its random start); use method="
            + ", ".join(works[:-1]) + f" or {works[-1]}, or design=\"unmatched\" if the normal "
            "samples are not the tumor samples' own")
    return method


def matched_order(codes: np.ndarray, samples: pd.Index, adata: Any, matched: bool,
                  pairs: Any) -> tuple[np.ndarray, Optional[pd.Series]]:
    """The fit's columns: as given, or with pairs= each tumor sample directly
    after its patient's normal sample (the library's korvel_pair_by_patient:
    the normal samples of no patient first, then the pairs sorted by
    patient, so that the fit does not depend on the columns' order). A
    matched design by the columns' order must pair every tumor sample
    (korvel_unpaired_tumor)."""
    order = np.arange(len(codes), dtype=np.int64)
    how = ("in the matched design every tumor sample directly follows the normal sample of the "
           "same patient, or pairs= gives every sample's patient")
    if not matched:
        return order, None
    if pairs is None:
        j = _native.unpaired_tumor(codes)
        if j == 0:
            raise ValueError(f"design=\"matched\": the first sample, "
                             f"{_label(samples, 0, 'column')}, is a tumor sample; {how}")
        if j > 0:
            raise ValueError(f"design=\"matched\": tumor sample {_label(samples, j, 'column')} "
                             f"does not directly follow a normal sample; {how}")
        return order, None
    values = _per_sample(pairs, samples, adata, "pairs")
    patient = [None if _missing(v) else str(v) for v in values]
    status, fit_order, at = _native.pair_by_patient(codes, [p if p else None for p in patient])
    if status < 0:
        raise MemoryError("korvel: out of memory pairing the samples by patient")

    def sample(j: int) -> str:
        return _label(samples, j, "column")

    if status == _native.PAIRS_NO_PATIENT:
        raise ValueError(f"pairs: tumor sample {sample(at)} has no patient; every tumor sample "
                         "needs its patient's normal sample")
    if status == _native.PAIRS_NOT_ONE_EACH:
        same = [j for j, p in enumerate(patient) if p == patient[at]]
        raise ValueError(
            f"pairs: patient {patient[at]!r} has "
            f"{_plural(sum(codes[j] == 0 for j in same), 'normal sample')} and "
            f"{_plural(sum(codes[j] == 1 for j in same), 'tumor sample')} ("
            + ", ".join(sample(j) for j in same) + "); the matched design pairs each patient's "
            "one normal and one tumor sample (give a normal sample of no patient None)")
    if status == _native.PAIRS_COLUMNS_DISAGREE:
        before = patient[at - 1]
        raise ValueError(
            f"pairs: tumor sample {sample(at)}, of patient {patient[at]!r}, directly follows "
            f"normal sample {sample(at - 1)}, of "
            + ("no patient" if before is None else f"patient {before!r}")
            + ": the columns pair them and pairs= does not; correct one of them, or leave pairs "
            "out to pair by the columns' order")
    return np.asarray(fit_order, dtype=np.int64), pd.Series(patient, index=samples,
                                                            dtype=object, name="patient")


# The scales of korvel_expression_scale, by the names warnings and the
# front ends' table of cases give them.
SCALES = {_native.SCALE_LOG2: "log2", _native.SCALE_LARGE: "large",
          _native.SCALE_LINEAR: "linear", _native.SCALE_NATURAL_LOG: "natural_log",
          _native.SCALE_LOG10: "log10", _native.SCALE_TINY: "tiny",
          _native.SCALE_CENTRED: "centred", _native.SCALE_Z_SCORED: "z_scored"}


def scale_message(scale: dict, what: str) -> str:
    """What korvel.fit says of data on a scale other than log2 (the
    library's korvel_expression_scale), in the R package's words."""
    share = f"{100 * scale['centred_share']:.0f}%"
    largest = f"{scale['largest']:.3g}"
    bound = f"{scale['bound']:g}"

    def before(step: str) -> str:
        return ("korvel needs log2 expression that keeps each gene's level, which the mixture of "
                "tumor and normal cells adds on the linear scale: give the log2 expression "
                f"before {step}")

    name = SCALES[scale["scale"]]
    if name == "linear":
        return (f"{what} looks like linear-scale expression: its largest value is "
                f"{scale['largest']:g} and its values are heavily right-skewed ((q99 - q50) / "
                f"(q50 - q1) = {scale['skew']:.3g}); korvel expects log2 expression: give RNA-seq "
                "counts as counts=, or log2(x + 1) of TPM")
    if name == "large":
        return (f"the largest value of {what} is {scale['largest']:g}, unusually large for log2 "
                f"expression (2^{bound} is about 10^9); check the scale of the data")
    if name == "z_scored":
        return (f"{what} looks z-scored: {share} of its genes that vary have a mean of about 0 "
                "(over all samples or the normal samples) and a standard deviation of 1; "
                + before("scaling"))
    if name == "centred":
        return (f"{what} looks centred: {share} of its genes that vary have a mean of about 0 "
                "(over all samples or the normal samples); " + before("centring"))
    if name == "tiny":
        return (f"no value of {what} lies beyond -1 to 1 (the largest is {largest}): log2 "
                "expression spans several units, so the values look rescaled; give log2 "
                "expression")
    if name == "log10":
        return (f"{what} looks like log10 expression: its largest value is {largest} and its "
                f"values span {scale['spread']:.2g} (q99 - q01), where log2 expression of 1000 "
                f"genes or more reaches beyond {bound} (2^{bound} is {2 ** scale['bound']:g}) "
                "and spans more; "
                + ("give log2 expression (log10 values times log2(10))" if scale["refuse"]
                   else "if it is, give it times log2(10)"))
    return (f"{what} looks like natural-log expression: its largest value is {largest}, where "
            "log2 expression of a whole experiment (1000 genes or more) reaches 12 and beyond, "
            f"and natural logs stay below {bound}; if it is, give it divided by log(2)")


def check_scale(values: np.ndarray, codes: np.ndarray, method: str, genes: pd.Index,
                samples: pd.Index, what: str, problems: list) -> None:
    """Whether the values look like log2 expression (the library's rule,
    korvel_expression_scale: data on another scale are refused or warned of
    by the name of their scale), and what the method's model holds of them
    (the joint and the reference fit integrate the tumor part from linear 1
    upwards, so log2 values below 0 are outside their model)."""
    # The library reads the values sample by sample, as it fits them.
    scale = _native.expression_scale(np.ascontiguousarray(values.T), codes)
    if scale["scale"] != _native.SCALE_LOG2:
        text = scale_message(scale, what)
        if scale["refuse"]:
            raise ValueError(text)
        problems.append(Problem(SCALES[scale["scale"]], text))
    floor = METHODS[method]["min_log2"]
    below = values < floor
    if below.any():
        g, s = _first(below)
        raise ValueError(
            f"{what} has {_plural(int(below.sum()), 'value')} below {floor:g} (log2); the first "
            f"is {values[g, s]} at {_cell(genes, samples, g, s)}. method={method!r} needs linear "
            f"values of at least 1 (log2 of at least 0): for TPM give log2(x + 1), and do not "
            "center or scale the data; method=\"eb\" and method=\"ml\" take any log2 value, "
            "and counts= RNA-seq counts")


def whole_number(value: Any, name: str, low: int, high: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        if not (isinstance(value, numbers.Real) and float(value).is_integer()):
            raise TypeError(f"{name} must be a whole number from {low} to {high}, not {value!r}")
    value = int(value)
    if not low <= value <= high:
        raise ValueError(f"{name} must be a whole number from {low} to {high}, not {value}")
    return value


def seed_words(seed: Any) -> tuple:
    """The three words of the generator state, each from 0 to 2^64 - 1 (ints,
    or strings of digits)."""
    if seed is None:
        return DEFAULT_SEED
    words = list(seed) if isinstance(seed, (Sequence, np.ndarray)) and not isinstance(seed, str) \
        else None
    if words is None or len(words) != 3:
        raise TypeError("seed must be three whole numbers from 0 to 2^64 - 1 (the words of the "
                        "generator state), such as (123456789, 362436069, 521288629)")
    out = []
    for k, w in enumerate(words):
        if isinstance(w, str) and w.isascii() and w.isdigit():
            w = int(w)
        if isinstance(w, (bool, np.bool_)) or not isinstance(w, numbers.Integral) or \
                not 0 <= int(w) < 2 ** 64:
            raise ValueError(f"seed: entry {k + 1} ({w!r}) is not a whole number from 0 to "
                             "2^64 - 1")
        out.append(int(w))
    return tuple(out)


def thread_count(threads: Any) -> int:
    """threads=None: OMP_NUM_THREADS where it is set, else every core the
    process may use (0, the library's default)."""
    if threads is None:
        first = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
        return int(first) if first.isdigit() and int(first) >= 1 else 0
    return whole_number(threads, "threads", 0, _native.MAX_THREADS)


def control_options(control: Any, starts: int, starts_given: bool) -> dict:
    """control= with the library's defaults for what it leaves out, every
    setting of KorvelMlOptions. Without start_purity the starts are the
    library's default starts for their number (korvel_ml_start_purities);
    the ranges are the library's (korvel_ml_bad_option)."""
    names = ", ".join(CONTROL)
    if control is None:
        control = {}
    if not isinstance(control, Mapping):
        raise TypeError(f"control must be a dict of settings of the exact likelihood's fits, "
                        f"such as {{'max_newton': 200}}; the settings: {names}")
    unknown = [k for k in control if k not in CONTROL]
    if unknown:
        raise ValueError(f"control: {unknown[0]!r} is not a setting of the exact likelihood's "
                         f"fits; the settings: {names}")
    o = _native.ml_default_options()
    for name in _CONTROL_DOUBLES:
        if name in control:
            v = control[name]
            if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
                raise TypeError(f"control[{name!r}] must be one number, not {v!r}")
            o[name] = float(v)
    for name in _CONTROL_INTS:
        if name in control:
            o[name] = whole_number(control[name], f"control[{name!r}]", 0, 2 ** 31 - 1)
    if "moderate" in control:
        if not isinstance(control["moderate"], (bool, np.bool_)):
            raise TypeError(f"control['moderate'] must be True or False, not "
                            f"{control['moderate']!r}")
        o["moderate"] = bool(control["moderate"])
    if "start_purity" in control:
        s = np.atleast_1d(np.asarray(control["start_purity"]))
        if s.ndim != 1 or s.size == 0 or s.dtype.kind not in "iuf":
            raise TypeError("control['start_purity'] must be one or more purities, one per start")
        if starts_given and starts != s.size:
            raise ValueError(f"starts={starts} but control['start_purity'] gives "
                             f"{_plural(s.size, 'start')}; give one of them, or both alike")
        o["start_purity"] = [float(v) for v in s]
    else:
        o["start_purity"] = list(_native.ml_start_purities(o, starts))
    o["starts"] = len(o["start_purity"])
    o["moderate"] = bool(o["moderate"])
    bad = _native.ml_bad_option(o)
    if bad is not None:
        raise ValueError(_range_message(bad, o))
    return o


def _range_message(name: str, o: dict) -> str:
    """The library's range of the setting out of it, as the error says it."""
    bounds = f"from purity_lower to purity_upper ({o['purity_lower']:g} to {o['purity_upper']:g})"
    if name == "purity_upper" and 0 < o["purity_upper"] < 1:
        return (f"control: purity_lower ({o['purity_lower']:g}) must be below purity_upper "
                f"({o['purity_upper']:g})")
    ranges = {
        "starts": f"from 1 to {MAX_STARTS}",
        "start_purity": f"one or more purities {bounds}, one per start",
        "purity_lower": "one number inside (0, 1)",
        "purity_upper": "one number inside (0, 1)",
        "ratio_upper": f"one number of at least ratio_lower ({o['ratio_lower']:g})",
        "ratio_start": f"one number from ratio_lower to ratio_upper ({o['ratio_lower']:g} to "
                       f"{o['ratio_upper']:g})",
    }
    what = ranges.get(name, "one whole number from 0" if name in _CONTROL_INTS
                      else "one number above 0")
    return f"control[{name!r}] must be {what}"


def reference_table(reference: Any, genes: pd.Index) -> np.ndarray:
    """The reference fit's tumor profile as genes x 2 (means, variances): a
    DataFrame whose columns the library finds by name
    (korvel_reference_columns: mean or tumor_mean, var, variance, tumor_var
    or tumor_variance, any case; other columns left alone; a single column
    is the means), a Series or 1-D array of means, or a 2-D array of one
    column. Rows are matched to the genes by name where the reference has
    names of its own (an index that is not 0, 1, 2, ...), else taken in the
    genes' order. The fit uses the means; variances left out are 0."""
    kinds = ("a DataFrame with columns named mean and var (log2), or a Series or array of "
             "per-gene tumor means")
    if reference is None:
        raise ValueError(f"method=\"reference\" needs reference=: {kinds}")
    if isinstance(reference, pd.Series):
        reference = reference.to_frame(name="mean")
    elif not isinstance(reference, pd.DataFrame):
        array = np.asarray(reference)
        if array.ndim == 1:
            array = array[:, None]
        if array.ndim != 2 or array.dtype.kind not in "iuf":
            raise TypeError(f"reference must be {kinds}")
        names = ["mean"] if array.shape[1] == 1 else [None] * array.shape[1]
        reference = pd.DataFrame(array, columns=names)
    names = [c if isinstance(c, str) else None for c in reference.columns]
    status, kind, mean, variance = _native.reference_columns(names)
    if status < 0:
        raise MemoryError("korvel: out of memory reading the reference's column names")
    if status in (_native.REFERENCE_TWO_MEANS, _native.REFERENCE_TWO_VARIANCES):
        two = _native.REFERENCE_MEAN if status == _native.REFERENCE_TWO_MEANS \
            else _native.REFERENCE_VARIANCE
        which = [repr(reference.columns[j]) for j in range(len(names)) if kind[j] == two]
        raise ValueError(f"reference has {len(which)} columns of "
                         f"{'tumor means' if two == _native.REFERENCE_MEAN else 'tumor variances'}"
                         f" ({', '.join(which)}); give one")
    if status == _native.REFERENCE_NO_MEANS:
        raise ValueError(
            "reference: " + ("no column of tumor means beside the variances" if variance >= 0
                             else f"which of its {reference.shape[1]} columns holds the tumor "
                                  "means, and which the variances, is not said by name")
            + "; name the columns mean and var, in either order, or give a Series of means")
    columns = [mean] + ([variance] if variance >= 0 else [])
    for j in columns:
        dtype = reference.dtypes.iloc[j]
        if not pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype):
            raise TypeError(f"reference: column {reference.columns[j]!r} is not numeric")
    by_name = not isinstance(reference.index, pd.RangeIndex) or isinstance(genes, pd.RangeIndex)
    if by_name:
        if reference.index.duplicated().any():
            raise ValueError(f"reference has two rows for gene "
                             f"{reference.index[reference.index.duplicated()][0]!r}")
        missing = genes.difference(reference.index, sort=False)
        if len(missing):
            raise ValueError(f"reference has no row for {_plural(len(missing), 'gene')} of expr, "
                             f"such as {missing[0]!r}")
        reference = reference.reindex(genes)
    elif len(reference) != len(genes):
        raise ValueError(f"reference has {_plural(len(reference), 'row')} but expr has "
                         f"{_plural(len(genes), 'gene')}; give one row per gene in the order of "
                         "expr, or an index of gene names")
    table = np.zeros((len(genes), 2))
    table[:, 0] = reference.iloc[:, mean].to_numpy(dtype=np.float64)
    if variance >= 0:
        table[:, 1] = reference.iloc[:, variance].to_numpy(dtype=np.float64)
    for k, what in ((0, "mean"), (1, "variance")):
        bad = ~np.isfinite(table[:, k])
        if bad.any():
            g = int(np.flatnonzero(bad)[0])
            raise ValueError(f"reference: the tumor {what} of gene {_label(genes, g, 'row')} is "
                             f"not a finite number ({table[g, k]})")
    bad = (table[:, 0] >= 1024) | (table[:, 0] < -1074)
    if bad.any():
        g = int(np.flatnonzero(bad)[0])
        raise ValueError(f"reference: the tumor mean of gene {_label(genes, g, 'row')} is "
                         f"{table[g, 0]}; the means are log2 expression")
    bad = table[:, 1] < 0
    if bad.any():
        g = int(np.flatnonzero(bad)[0])
        raise ValueError(f"reference: the tumor variance of gene {_label(genes, g, 'row')} is "
                         f"negative ({table[g, 1]})")
    return table


def _samples(data: Data, groups: Any, normal: Any, tumor: Any, design: Any, pairs: Any,
             method: Any, problems: list):
    """The groups, the design and the method, and the fit's layout of the
    samples: (codes, matched, method, order, patients)."""
    codes = group_codes(groups, data.samples, data.adata, normal, tumor)
    # A groups table with the patients (korvel.read_groups of the tool's
    # file of three columns) pairs the matched design by patient, as the
    # tool's does; the unmatched design does not use them.
    if isinstance(groups, pd.DataFrame) and "patient" in groups.columns and pairs is None:
        if design == "matched":
            pairs = groups["patient"]
        else:
            problems.append(Problem(
                "ignored", "groups has a column patient, which pairs the samples in the matched "
                           "design only (design=\"matched\"); this unmatched fit does not use it"))
    matched = design_of(design, pairs)
    method = method_of(method, matched)
    order, patients = matched_order(codes, data.samples, data.adata, matched, pairs)
    return codes, matched, method, order, patients


def _scale(data: Data, codes: np.ndarray, method: str, problems: list) -> None:
    """The data's scale (log2 expression), or for counts what the method takes."""
    if data.counts is None:
        check_scale(data.values, codes, method, data.genes, data.samples, data.what, problems)
    elif not METHODS[method]["exact"]:
        raise ValueError(f"counts= takes the fits of the exact likelihood (method=\"eb\" or "
                         f"\"ml\"), which take log2 counts per million of any level; the "
                         f"{METHODS[method]['label']} needs log2 values of at least 0")


def low_count_genes(data: Data, codes: np.ndarray) -> np.ndarray:
    """The genes of counts too low to set the purities (korvel_low_count_genes);
    none for log2 expression."""
    if data.counts is None:
        return np.zeros(len(data.genes), dtype=bool)
    return _native.low_count_genes(data.counts, codes, data.library_size).astype(bool)


def check(expr, groups, *, counts, library_size, tmm, genes, select, gene_names, sample_names,
          layer, normal, tumor, design, pairs, method, reference, starts, integration, seed,
          threads, bootstrap, level, control) -> Inputs:
    """Every argument of korvel.fit, checked, in the order R's korvel() checks them."""
    problems: list = []
    data = data_of(expr, counts, gene_names, sample_names, layer, library_size, tmm)
    codes, matched, method, order, patients = _samples(data, groups, normal, tumor, design,
                                                        pairs, method, problems)
    _scale(data, codes, method, problems)
    starts_given = starts is not None
    starts = whole_number(3 if starts is None else starts, "starts", 1, MAX_STARTS)
    if integration not in ("fixed", "adaptive"):
        raise ValueError(f"integration must be \"fixed\" or \"adaptive\", not {integration!r}")
    words = seed_words(seed)
    threads = thread_count(threads)
    bootstrap = whole_number(bootstrap, "bootstrap", 0, MAX_REPLICATES)
    if isinstance(level, (bool, np.bool_)) or not isinstance(level, numbers.Real) or \
            not 0 < level < 1:
        raise ValueError(f"level must be one number inside (0, 1), such as 0.95; not {level!r}")
    exact = METHODS[method]["exact"]
    label = METHODS[method]["label"]
    options = None
    if exact:
        options = control_options(control, starts, starts_given)
        starts = options["starts"]
    elif control:
        problems.append(Problem("ignored", f"control= is used only with method=\"eb\" or "
                                           f"\"ml\"; the {label} ignores it"))
    table = None
    if method == "reference":
        table = reference_table(reference, data.genes)
    elif reference is not None:
        problems.append(Problem("ignored", f"reference= is used only with method=\"reference\"; "
                                           f"the {label} ignores it"))
    # Genes whose normal or tumor values are all equal carry nothing the
    # exact likelihood can fit (a variance of 0): the exact fits leave them
    # out. Of the others, the genes that set the purities (all, for the
    # joint and the reference fit) enter the fit; the exact fits' other
    # genes are fitted with the purities held.
    constant, left_mean, left_var = _native.constant_genes(np.ascontiguousarray(data.values.T),
                                                           codes)
    constant = constant.astype(bool)
    if exact and constant.all():
        raise ValueError(f"every gene of {data.what} has all its normal or all its tumor values "
                         f"equal, so the {label} has nothing to fit")
    low = low_count_genes(data, codes)
    choice = _genes.purity_genes(data.values[:, order], codes[order], matched, exact, label,
                                 genes, select, constant, low, data.genes, data.what)
    problems.extend(_genes.selection_problems(choice.report))
    return Inputs(values=data.values, genes=data.genes, samples=data.samples, codes=codes,
                  method=method, matched=matched, order=order, pairs=patients, reference=table,
                  options=options, starts=starts, integration=integration, seed=words,
                  threads=threads, bootstrap=bootstrap, level=float(level), adata=data.adata,
                  layer=layer, library_size=data.library_size, tmm=bool(tmm),
                  constant=constant, left_mean=left_mean, left_var=left_var, low_count=low,
                  choice=choice, problems=problems)


def check_selection(expr, groups, *, counts, library_size, tmm, gene_names, sample_names, layer,
                    normal, tumor, design, pairs):
    """The arguments of korvel.select_genes, checked as korvel.fit checks
    them; returns the library's choice (its table, the report in its
    attrs) and the warnings about the inputs."""
    problems: list = []
    data = data_of(expr, counts, gene_names, sample_names, layer, library_size, tmm)
    codes, matched, method, order, _ = _samples(data, groups, normal, tumor, design, pairs, None,
                                                problems)
    _scale(data, codes, method, problems)
    constant = _native.constant_genes(np.ascontiguousarray(data.values.T), codes)[0].astype(bool)
    low = low_count_genes(data, codes)
    table = _genes.selection_table(data.values[:, order], codes[order], matched, constant, low,
                                   data.genes)
    return table, problems + _genes.selection_problems(table.attrs["report"])
