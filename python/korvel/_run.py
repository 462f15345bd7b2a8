"""One fit through the library, as the command-line tool and R make it.

The data go to the library as its fits take them: the columns in the
matched layout (pairs by patient), and for the exact likelihood's fits
only the genes that set the purities (korvel._genes), never those whose
normal or tumor values are all equal (korvel_constant_genes), which no fit
of that model can take. The fit is korvel_ml_fit or korvel_eb_fit with the
library's default settings but for the starts (korvel_ml_start_purities),
or korvelft_seeded for the joint and the reference fit, and with
bootstrap= the bootstrap of the same method. The exact fits' other genes
are then fitted with the purities held (korvel_ml_genes_at_purity). The
results come back in the user's layout: every per-sample entry at its
column, every per-gene one at its gene, the genes left out with the mean
and sample variance of their normal samples as their normal estimates and
NaN for the rest, as the tool and R give them.
"""
from __future__ import annotations

import math
import threading
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np

from . import _native
from ._errors import KorvelError
from ._inputs import METHODS, Inputs, control_options

# One fit at a time in a process: the library's hooks and its korvelft run
# state are process-wide. A second thread's fit waits for the first.
_LOCK = threading.Lock()


@dataclass
class Outcome:
    """What a fit gives, in the user's layout (samples in their columns'
    order, genes in their rows' order)."""

    purity: np.ndarray  # per sample, NaN for the normal samples
    at_bound: np.ndarray  # per sample: _native.INSIDE, AT_LOWER or AT_UPPER
    se: Optional[np.ndarray]  # per sample: the exact fits' standard error of logit(purity)
    cells: np.ndarray  # genes x samples: the deconvolved tumor expression (log2)
    cells_sd: Optional[np.ndarray]  # genes x samples: its posterior sd (exact fits)
    normal_mean: np.ndarray
    normal_var: np.ndarray
    tumor_mean: np.ndarray
    tumor_var: np.ndarray
    left_out: np.ndarray  # per gene: left out of the fit (constant)
    native: dict  # the library's report of the fit, as _native gives it
    held: Optional[dict]  # the fit of the genes that did not set the purities, at them
    start_purity: Optional[np.ndarray]  # joint fit: starts x samples
    # The empirical-Bayes report's per-sample arrays: one entry per sample,
    # variance_part samples x parts, purity_cov samples x samples.
    eb_samples: Optional[dict]
    replicates: Optional[np.ndarray]  # replicates x samples
    loglik: float  # the exact log-likelihood at the purities (korvel_profile_loglik)
    threads: int
    fit_data: np.ndarray  # the data as the fit took them (samples x genes)
    fit_codes: np.ndarray
    fitted_genes: int  # the genes with estimates: those that set the purities and the held


def _failed(what: str, status: int, errors: str, reason: Optional[str] = None) -> Exception:
    text = errors.strip()
    if status == _native.FAILED and ("out of memory" in text or not text):
        return MemoryError(f"korvel: not enough memory for the {what}"
                           + (f" ({text})" if text else ""))
    if status == _native.BUSY:
        return KorvelError(f"korvel: another run of the library is in progress in this process "
                           f"(the {what} was refused)")
    return KorvelError(f"korvel: the {what} ended with status {status}"
                       + (f": {reason}" if reason else "") + (f" ({text})" if text else ""))


# Why korvel_ml_fit refused its input; korvel.fit checks all of it first, so
# these name a fault of the package.
_REASONS = {
    _native.ML_TOO_FEW_NORMALS: "fewer than two normal samples",
    _native.ML_TOO_FEW_TUMORS: "fewer than two tumor samples",
    _native.ML_NO_GENES: "no genes",
    _native.ML_UNPAIRED: "a tumor sample without its normal sample",
    _native.ML_NOT_FINITE: "a value that is not finite",
    _native.ML_BAD_OPTIONS: "a setting out of its range",
}


def unfitted_message(report: dict) -> str:
    """The joint fit never moved: its purities are its random start."""
    return (f"the purities were not fitted: every one of the joint fit's "
            f"{report['evaluations']} evaluations gave the same value, so it never left its "
            f"random start ({report['informative']} of {report['mixed_cells']} mixed cells were "
            "informative); this happens when no cell informs the likelihood, when every gene is "
            "constant, or when the values are not log2 expression on its usual scale. Check that "
            "expr holds log2 expression (not centred, scaled or shifted), or use "
            "method=\"reference\"")


def run(inputs: Inputs, progress: Optional[Callable], verbose: bool) -> Outcome:
    """The fit, its bootstrap, the genes held at its purities and its
    log-likelihood, in the user's layout."""
    constant = inputs.constant
    exact = inputs.exact
    sets = inputs.choice.use
    genes = np.flatnonzero(sets & ~constant) if exact else np.arange(len(inputs.genes))
    held_genes = np.flatnonzero(~sets & ~constant) if exact else genes[:0]
    order = inputs.order
    data = np.ascontiguousarray(inputs.values[np.ix_(genes, order)].T)
    codes = np.ascontiguousarray(inputs.codes[order], dtype=np.int32)
    matched = inputs.matched
    method = inputs.method

    with _LOCK:
        threads = _native.set_threads(inputs.threads)
        if exact:
            out = _native.exact_fit(data, codes, matched, inputs.options, method == "eb",
                                    inputs.threads, progress, verbose)
            if out["status"] != _native.DONE:
                raise _failed(f"{METHODS[method]['label']}", out["status"], out["errors"],
                              _REASONS.get(out["reason"]))
            cells, cells_sd = out["post_mean"], out["post_sd"]
            start_purity = None
        else:
            reference = inputs.reference if inputs.reference is not None else np.zeros((0, 2))
            out = _native.korvelft_fit(
                data, codes, matched, METHODS[method]["code"], reference, inputs.starts,
                1 if inputs.integration == "fixed" else 2, list(inputs.seed), inputs.threads,
                progress, verbose)
            if out["status"] != _native.DONE:
                raise _failed(f"{METHODS[method]['label']}", out["status"], out["errors"])
            if out["flat"]:
                raise KorvelError(unfitted_message(out))
            cells, cells_sd = out["result"], None
            start_purity = out["start_purity"]

        held = _held(inputs, out, held_genes, codes)

        replicates = None
        if inputs.bootstrap > 0:
            boot = _native.bootstrap(
                data, codes, matched, inputs.options, method == "eb", METHODS[method]["code"],
                inputs.reference if inputs.reference is not None else np.zeros((0, 2)),
                inputs.starts, 1 if inputs.integration == "fixed" else 2, list(inputs.seed),
                inputs.bootstrap, inputs.threads, progress)
            if boot["status"] != _native.DONE:
                raise _failed("bootstrap", boot["status"], boot["errors"])
            replicates = boot["purity"]

        loglik = _loglik(inputs, out, data, codes, constant, genes)
        if held is not None:
            loglik += held["loglik"]

    # Back to the user's layout.
    ns, ng = len(inputs.samples), len(inputs.genes)

    def per_sample(v: np.ndarray, fill=np.nan) -> np.ndarray:
        """Per sample, or samples x columns, the rows to their samples."""
        v = np.asarray(v)
        to = np.full((ns,) + v.shape[1:], fill, dtype=v.dtype)
        to[order] = v
        return to

    def per_gene(name: str, left_out: np.ndarray) -> np.ndarray:
        to = np.array(left_out, dtype=np.float64)
        to[genes] = out[name]
        if held is not None:
            to[held_genes] = held[name]
        return to

    def per_cell(m: np.ndarray, name: str) -> np.ndarray:
        to = np.full((ng, ns), np.nan)
        to[np.ix_(genes, order)] = m
        if held is not None:
            to[np.ix_(held_genes, order)] = held[name]
        return to

    nan_genes = np.full(ng, np.nan)
    normal_left = inputs.left_mean if exact else nan_genes
    normal_left_var = inputs.left_var if exact else nan_genes
    eb_samples = None
    if method == "eb":
        eb = out["eb"]
        eb_samples = {name: per_sample(eb[name]) for name in
                      ("laplace_se", "tumor_offset", "tumor_strength", "normal_offset",
                       "shared_share", "variance_part")}
        if matched:  # the matched design's model has no normal offsets
            eb_samples["normal_offset"][:] = np.nan
        cov = np.full((ns, ns), np.nan)
        cov[np.ix_(order, order)] = eb["purity_cov"]
        eb_samples["purity_cov"] = cov
    return Outcome(
        purity=per_sample(out["purity"]),
        at_bound=per_sample(out["at_bound"], _native.INSIDE),
        se=per_sample(out["purity_se"]) if exact else None,
        cells=per_cell(cells, "post_mean"),
        cells_sd=per_cell(cells_sd, "post_sd") if cells_sd is not None else None,
        normal_mean=per_gene("normal_mean", normal_left),
        normal_var=per_gene("normal_var", normal_left_var),
        tumor_mean=per_gene("tumor_mean", nan_genes),
        tumor_var=per_gene("tumor_var", nan_genes),
        left_out=constant & exact,
        native=out,
        held=held,
        start_purity=(np.stack([per_sample(row) for row in start_purity])
                      if start_purity is not None and len(start_purity) else start_purity),
        eb_samples=eb_samples,
        replicates=(np.stack([per_sample(row) for row in replicates])
                    if replicates is not None else None),
        loglik=loglik,
        threads=threads,
        fit_data=data,
        fit_codes=codes,
        fitted_genes=len(genes) + (len(held_genes) if held is not None else 0),
    )


def _held(inputs: Inputs, out: dict, held_genes: np.ndarray, codes: np.ndarray):
    """The genes that did not set the purities, fitted with the purities
    (and the matched design's variance ratio) held
    (korvel_ml_genes_at_purity), in the fit's layout of the samples; None
    where there are none, or where a tumor sample has no purity inside
    (0, 1), without which they have no estimates."""
    if not len(held_genes):
        return None
    purity = np.where(codes == 1, out["purity"], 0.0)
    tumors = purity[codes == 1]
    if not np.all((tumors > 0) & (tumors < 1)):
        return None
    data = np.ascontiguousarray(inputs.values[np.ix_(held_genes, inputs.order)].T)
    ratio = out["matched_ratio"] if inputs.matched else 1.0
    held = _native.genes_at_purity(data, codes, inputs.matched, purity, ratio, inputs.options,
                                   inputs.threads)
    if held["status"] != _native.DONE:
        raise _failed("fit of the genes at the purities", held["status"], held["errors"],
                      _REASONS.get(held["reason"]))
    return held


def _loglik(inputs: Inputs, out: dict, data: np.ndarray, codes: np.ndarray,
            constant: np.ndarray, genes: np.ndarray) -> float:
    """The exact log-likelihood at the fit's purities, every other parameter
    at its maximum there (korvel_profile_loglik), on the genes that are not
    constant: the exact fit's own maximum; for the empirical-Bayes fit at
    its purities (the exact fit's maximum where it could not start and the
    exact fit's results stand, as the tool reports it); for the joint and
    the reference fit at theirs, as R's logLik() gives it, so that the
    methods' fits compare. NaN where a
    purity is not inside (0, 1) or no gene is left."""
    method = inputs.method
    if method == "ml" or (method == "eb" and out["eb"]["problem"] == _native.EB_NOT_FINITE):
        return float(out["loglik"])
    purity = np.where(codes == 1, out["purity"], 0.0)
    tumors = purity[codes == 1]
    if method != "eb":
        data = np.ascontiguousarray(data[:, ~constant[genes]])
    if data.shape[1] == 0 or not np.all((tumors > 0) & (tumors < 1)):
        return math.nan
    # The exact fits' settings, or for the other methods the library's defaults.
    options = inputs.options if inputs.options is not None else control_options(None, 3, False)
    status, loglik = _native.profile_loglik(data, codes, inputs.matched, purity, options,
                                            inputs.threads)
    if status == _native.FAILED:
        raise _failed("log-likelihood at the purities", status, "")
    return float(loglik) if status == _native.DONE else math.nan
