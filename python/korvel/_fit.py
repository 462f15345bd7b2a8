"""korvel.fit and its result, Fit."""
from __future__ import annotations

import dataclasses
import math
import warnings
from dataclasses import dataclass
from typing import Any, Optional, Sequence, Union

import numpy as np
import pandas as pd

from . import _inputs, _native, _problems, _progress, _run
from ._errors import KorvelWarning
from ._genes import SelectionReport

_EB_PROBLEMS = {_native.EB_OK: "none", _native.EB_NOT_FINITE: "not_finite",
                _native.EB_NOT_POSITIVE: "not_positive"}
_EB_STAGES = ("purities", "departures", "intervals")  # by _native.EB_STAGE_*
_EB_PARTS = ("genes", "normal", "factor", "departures")  # by _native.EB_PART_*
_DEPARTURES = ("tumor_offset", "tumor_strength", "normal_offset")  # departures_kept's bits


@dataclass(frozen=True)
class StageReport:
    """One stage of a fit: what it maximised and how it stopped.

    Attributes
    ----------
    name : str
        ``"exact"`` (the exact likelihood's fit from the chosen start, or its
        fit on all genes where the starts were compared on fewer),
        ``"empirical_bayes"``, ``"joint"`` or ``"reference"``.
    objective : float
        The stage's objective at its result: the exact log-likelihood, the
        integrated log-likelihood, or the joint fit's normalised
        log-likelihood (NaN for the reference fit, which minimises a
        distance per sample).
    iterations, evaluations : int
        Its steps (alternation rounds and Newton steps; Newton steps) and its
        evaluations of the objective (passes over the tumor cells for the
        exact fit).
    converged : bool
        Whether its stopping rule was met.
    stopped : str
        Why it stopped: ``"converged"``, ``"step_limit"``, ``"no_gain"`` or
        ``"step_cap"`` (the joint fit's minimiser).
    """

    name: str
    objective: float
    iterations: int
    evaluations: int
    converged: bool
    stopped: str


@dataclass(frozen=True)
class ExactReport:
    """What the exact likelihood's fit reports (``method="ml"``, and the fit
    ``method="eb"`` starts from).

    Attributes
    ----------
    chosen : int
        The start that gave the result, numbered from 1.
    loglik : float
        Its log-likelihood (natural log of the density of the tumor cells'
        log2 values).
    iterations, evaluations : int
        The final fit's steps and passes over the cells.
    gradient : float
        The largest absolute gradient entry where it stopped.
    converged : bool
        Whether it met its stopping rule.
    stopped : str
        Why it stopped: ``"converged"``, ``"step_limit"`` or ``"no_gain"``.
    genes, screened_genes : int
        The genes of the fit, and those the starts were compared on.
    singular_genes : int
        Genes whose block of the observed information at the result is not
        positive definite.
    prior_df, prior_var : float
        The prior of the normal variances (degrees of freedom, possibly
        infinite, and scale).
    matched_ratio : float
        The matched design's variance ratio (NaN in the unmatched design).
    """

    chosen: int
    loglik: float
    iterations: int
    evaluations: int
    gradient: float
    converged: bool
    stopped: str
    genes: int
    screened_genes: int
    singular_genes: int
    prior_df: float
    prior_var: float
    matched_ratio: float


@dataclass(frozen=True)
class EbReport:
    """What the empirical-Bayes fit reports (``method="eb"``), field by
    field the library's report of it.

    The fit runs in three stages: the purities (the integrated likelihood
    maximised over them, the priors' parameters and, matched, the variance
    ratio); the sample-level departures with the purities held, each kind's
    variance tested against 0; and the intervals (each purity's standard
    error, and for a purity at a bound its one-sided bound).

    Attributes
    ----------
    shift_mean, shift_var : float
        The prior of each gene's muT - muN: Normal(shift_mean, shift_var).
    var_df, var_scale : float
        The prior of each gene's tumor variance: scaled inverse chi-square
        (var_df 0: none).
    objective : float
        The integrated log-likelihood at the result (the last stage's).
    offset_sd, strength_sd, normal_offset_sd : float
        The standard deviations of the sample-level departures: the tumor
        offset, the tumor strength and the normal offset (0 where the data
        show none; NaN where not fitted: the normal offset in the matched
        design, every kind with fewer than 3 tumor samples).
    offset_lr, strength_lr, normal_offset_lr : float
        Each kind's likelihood ratio against a variance of 0 (NaN where not
        fitted).
    shared_normal_offset : float
        The offset all mixtures' normal parts share (0 in the matched design).
    variance_factor : float
        The effective-genes factor of the genes' part of the purities'
        variances (at least 1).
    iterations, evaluations : int
        Newton steps on the purities, and evaluations of the integrated
        likelihood over all stages.
    converged : bool
        Whether the purities' and the departures' stages met their stopping
        rules.
    stopped : str
        Why the first of those stages that did not converge stopped
        (``"step_limit"`` or ``"no_gain"``), else ``"converged"``.
    problem : str
        What kept the fit from its whole result: ``"none"``;
        ``"not_finite"``, the integrated likelihood is not finite at the
        exact fit's estimates, so that no empirical-Bayes fit ran and the
        results are the exact fit's; or ``"not_positive"``, its curvature
        at the maximum is not positive definite (the results are the
        empirical-Bayes fit's, without ``laplace_se``).
    departures_kept : tuple of str
        The kinds of departure (``"tumor_offset"``, ``"tumor_strength"``,
        ``"normal_offset"``) whose test at level 0.05 kept them in the
        intervals.
    laplace_se : pandas.Series
        Per tumor sample, the standard error of logit(purity) from the
        integrated likelihood's curvature with the departures' share (NaN at
        a bound or where the curvature is not positive definite).
    tumor_offset, tumor_strength, normal_offset : pandas.Series
        Per tumor sample, its fitted departures.
    shared_share : pandas.Series
        Per tumor sample, the share of its purity's variance that goes with
        the error all samples share.
    variance_parts : pandas.DataFrame
        Tumor samples x the parts of each purity's variance on the logit
        scale (``genes``, the genes' own noise; ``normal``, the normal
        parameters' sampling error; ``factor``, what the effective-genes
        factor adds to these; ``departures``, what the departures add),
        which add up to ``se_logit`` squared (NaN at a bound).
    vcov : pandas.DataFrame
        Tumor samples x tumor samples: the covariance of the logit
        purities, every part included (its diagonal is ``se_logit``
        squared; NaN in the rows and columns of purities at a bound).
    stages : pandas.DataFrame
        One row per stage (``purities``, ``departures``, ``intervals``):
        ``objective``, the integrated log-likelihood where it ended (the
        intervals' stage: where it began); ``steps``, ``evaluations`` and
        ``rounds`` (the departures' estimates of their variances);
        ``converged``; and ``stopped``, why it stopped (``"converged"``,
        ``"step_limit"`` or ``"no_gain"``).
    """

    shift_mean: float
    shift_var: float
    var_df: float
    var_scale: float
    objective: float
    offset_sd: float
    strength_sd: float
    normal_offset_sd: float
    offset_lr: float
    strength_lr: float
    normal_offset_lr: float
    shared_normal_offset: float
    variance_factor: float
    iterations: int
    evaluations: int
    converged: bool
    stopped: str
    problem: str
    departures_kept: tuple
    laplace_se: pd.Series
    tumor_offset: pd.Series
    tumor_strength: pd.Series
    normal_offset: pd.Series
    shared_share: pd.Series
    variance_parts: pd.DataFrame
    vcov: pd.DataFrame
    stages: pd.DataFrame


@dataclass(frozen=True)
class JointReport:
    """What the joint and the reference fit report (korvelft's fit report).

    Attributes
    ----------
    normalised_loglik : float
        The joint fit's chosen start's log-likelihood divided by the
        informative cells times the tumor samples, which it maximises (NaN
        for the reference fit).
    chosen : int or None
        The joint fit's start that gave the purities, numbered from 1.
    evaluations : int
        Evaluations of the objective over all starts.
    informative, mixed_cells : int
        Informative cells of the final tumor estimate, of all tumor cells.
    start_purity : pandas.DataFrame
        Starts x tumor samples: each start's purities at its best point.
    spread : pandas.Series
        Per tumor sample, the largest difference of its purity between the
        chosen start and another that converged (NaN without a joint fit).
    """

    normalised_loglik: float
    chosen: Optional[int]
    evaluations: int
    informative: int
    mixed_cells: int
    start_purity: pd.DataFrame
    spread: pd.Series


@dataclass(frozen=True)
class FitReport:
    """How a fit went.

    Attributes
    ----------
    method : str
        The method that fitted the purities.
    design : str
        ``"unmatched"`` or ``"matched"``.
    loglik : float
        The exact log-likelihood of the model at the purities, every gene's
        tumor mean and variance at their maximum there, on every gene
        fitted (not constant; those that set the purities and those fitted
        at them): for every method the same function of the data, so that
        fits compare.
    parameters, cells : int
        The parameters behind loglik (the purities, two per gene, and the
        matched design's variance ratio) and the tumor cells it counts.
    converged : bool
        Whether the stage that gave the purities met its stopping rule.
    stages : tuple of StageReport
        The fit's stages, in the order they ran; for ``"eb"`` and ``"ml"``
        where some genes did not set the purities, a last stage
        ``"genes_at_purity"``: those genes' fit with the purities held.
    starts : pandas.DataFrame
        One row per start, numbered from 1.
    exact, eb, joint : ExactReport, EbReport, JointReport or None
        What each kind of fit reports, for the fits that have it.
    selection : SelectionReport or None
        What the library's choice of the genes that set the purities found,
        where it chose them.
    warnings : tuple of Problem
        Each warning of the fit, its kind and message, as it was warned of.
    threads : int
        The threads the fit ran on.
    """

    method: str
    design: str
    loglik: float
    parameters: int
    cells: int
    converged: bool
    stages: tuple
    starts: pd.DataFrame
    exact: Optional[ExactReport]
    eb: Optional[EbReport]
    joint: Optional[JointReport]
    selection: Optional[SelectionReport]
    warnings: tuple
    threads: int

    @property
    def problems(self) -> dict:
        """The warnings by kind: kind -> the messages of that kind."""
        out: dict = {}
        for p in self.warnings:
            out.setdefault(p.kind, []).append(p.message)
        return out


def eb_report(native: dict, tumors: pd.Index, columns: np.ndarray, samples: dict) -> EbReport:
    """The empirical-Bayes report from the library's, every field by its
    name: the per-sample arrays as Series over the tumor samples, the
    variance parts and the covariance as tables of them, the stages as a
    table of the stages."""
    stages = native["stages"]
    tables = {
        "variance_parts": pd.DataFrame(samples["variance_part"][columns], index=tumors,
                                       columns=list(_EB_PARTS)),
        "vcov": pd.DataFrame(samples["purity_cov"][np.ix_(columns, columns)], index=tumors,
                             columns=tumors),
        "stages": pd.DataFrame(
            {"objective": stages["objective"], "steps": stages["steps"],
             "evaluations": stages["evaluations"], "rounds": stages["rounds"],
             "converged": [bool(c) for c in stages["converged"]],
             "stopped": [_problems.stop_word(k) for k in stages["stopped"]]},
            index=pd.Index(_EB_STAGES, name="stage")),
    }
    values: dict = {}
    for f in dataclasses.fields(EbReport):
        if f.name in tables:
            values[f.name] = tables[f.name]
        elif f.name in samples:
            values[f.name] = pd.Series(samples[f.name][columns], index=tumors, name=f.name)
        elif f.name == "problem":
            values[f.name] = _EB_PROBLEMS.get(native[f.name], str(native[f.name]))
        elif f.name == "stopped":
            values[f.name] = _problems.stop_word(native[f.name])
        elif f.name == "departures_kept":
            values[f.name] = tuple(kind for k, kind in enumerate(_DEPARTURES)
                                   if native[f.name] >> k & 1)
        elif f.name == "converged":
            values[f.name] = bool(native[f.name])
        else:
            values[f.name] = native[f.name]
    return EbReport(**values)


class Fit:
    """The result of :func:`korvel.fit`.

    Attributes
    ----------
    purity : pandas.Series
        Each tumor sample's purity, the tumor share of its cells.
    tumor : pandas.DataFrame
        Genes x tumor samples: the deconvolved pure tumor expression (log2;
        for ``"eb"`` and ``"ml"`` each cell's posterior mean of log2 tumor
        expression).
    tumor_sd : pandas.DataFrame or None
        Its posterior standard deviation (``"eb"`` and ``"ml"``).
    genes : pandas.DataFrame
        Per gene: ``normal_mean``, ``normal_var``, ``tumor_mean``,
        ``tumor_var`` (log2; for ``"eb"`` and ``"ml"`` the normal variance
        moderated towards the prior of all genes); ``left_out``, True for
        the genes the exact fits leave out (all normal or all tumor values
        equal; their tumor estimates are NaN); ``low_count``, True for the
        genes of counts too low to set the purities; and ``sets_purity``,
        True for the genes that set the purities (for ``"eb"`` and ``"ml"``
        the others are fitted with the purities held).
    selection : pandas.DataFrame or None
        Where the library chose the genes that set the purities (the
        default of ``"eb"`` and ``"ml"``), its table, as
        :func:`korvel.select_genes` gives it.
    at_bound : pandas.Series
        Per tumor sample ``"none"``, or ``"lower"`` or ``"upper"`` where the
        purity stopped at an end of its fit's range.
    se_logit : pandas.Series or None
        The standard error of logit(purity) (``"eb"`` and ``"ml"``).
    bootstrap : pandas.DataFrame or None
        Replicates x tumor samples: the bootstrap replicates' purities.
    groups : pandas.Series
        Per sample ``"normal"`` or ``"tumor"``.
    report : FitReport
        How the fit went.
    settings : dict
        The settings of the fit.
    """

    def __init__(self, inputs: _inputs.Inputs, o: _run.Outcome, found: list):
        tumors = np.flatnonzero(inputs.codes == 1)
        names = inputs.samples[tumors]
        self._inputs = inputs
        self._level = inputs.level
        self.purity = pd.Series(o.purity[tumors], index=names, name="purity")
        self.tumor = pd.DataFrame(o.cells[:, tumors], index=inputs.genes, columns=names)
        self.tumor_sd = (pd.DataFrame(o.cells_sd[:, tumors], index=inputs.genes, columns=names)
                         if o.cells_sd is not None else None)
        self.genes = pd.DataFrame(
            {"normal_mean": o.normal_mean, "normal_var": o.normal_var,
             "tumor_mean": o.tumor_mean, "tumor_var": o.tumor_var, "left_out": o.left_out,
             "low_count": inputs.low_count, "sets_purity": inputs.choice.use},
            index=inputs.genes)
        self.selection = inputs.choice.table
        self._bound_codes = np.ascontiguousarray(o.at_bound[tumors], dtype=np.int32)
        self.at_bound = pd.Series([_problems.BOUNDS[int(b)] for b in self._bound_codes],
                                  index=names, name="at_bound", dtype=object)
        self.se_logit = (pd.Series(o.se[tumors], index=names, name="se_logit")
                         if o.se is not None else None)
        self.bootstrap = (pd.DataFrame(o.replicates[:, tumors], columns=names,
                                       index=pd.RangeIndex(1, len(o.replicates) + 1,
                                                           name="replicate"))
                          if o.replicates is not None else None)
        self.groups = pd.Series(np.where(inputs.codes == 1, "tumor", "normal"),
                                index=inputs.samples, name="group")
        self.settings = {
            "method": inputs.method, "design": "matched" if inputs.matched else "unmatched",
            "starts": inputs.starts, "integration": inputs.integration,
            "seed": inputs.seed, "threads": o.threads, "bootstrap": inputs.bootstrap,
            "level": inputs.level, "control": dict(inputs.options) if inputs.options else None,
            "pairs": inputs.pairs, "layer": inputs.layer, "genes": inputs.choice.how,
            "counts": inputs.library_size is not None,
            "library_size": (pd.Series(inputs.library_size, index=inputs.samples,
                                       name="library_size")
                             if inputs.library_size is not None else None),
            "tmm": inputs.tmm,
        }
        self.report = self._report(inputs, o, tumors, names, found)

    # --- The report -------------------------------------------------------

    @staticmethod
    def _report(inputs, o, tumors, names, found) -> FitReport:
        r = o.native
        method = inputs.method
        exact = eb = joint = None
        stages = []
        if inputs.exact:
            stopped = _problems.stop_word(r["stop"])
            exact = ExactReport(
                chosen=r["chosen"] + 1, loglik=r["loglik"], iterations=r["iterations"],
                evaluations=r["evaluations"], gradient=r["gradient"], converged=r["converged"],
                stopped=stopped, genes=r["post_mean"].shape[0],
                screened_genes=r["screened_genes"], singular_genes=r["singular_genes"],
                prior_df=r["prior_df"], prior_var=r["prior_var"],
                matched_ratio=r["matched_ratio"])
            stages.append(StageReport("exact", r["loglik"], r["iterations"], r["evaluations"],
                                      r["converged"], stopped))
            k = len(r["start_loglik"])
            starts = pd.DataFrame(
                {"purity": r["start_purity"], "loglik": r["start_loglik"],
                 "iterations": r["start_iterations"], "evaluations": r["start_evaluations"],
                 "gradient": r["start_gradient"], "converged": r["start_converged"].astype(bool),
                 "stopped": [_problems.stop_word(s) for s in r["start_stop"]],
                 "chosen": np.arange(k) == r["chosen"]},
                index=pd.RangeIndex(1, k + 1, name="start"))
            converged = bool(r["converged"])
            if method == "eb":
                eb = eb_report(r["eb"], names, tumors, o.eb_samples)
                stages.append(StageReport(
                    "empirical_bayes", eb.objective, eb.iterations, eb.evaluations, eb.converged,
                    eb.stopped))
                # Where it could not start, the exact fit's results stand.
                if eb.problem != "not_finite":
                    converged = eb.converged
            h = o.held
            if h is not None:
                stages.append(StageReport("genes_at_purity", h["loglik"], h["iterations"],
                                          h["evaluations"], h["converged"],
                                          _problems.stop_word(h["stop"])))
        else:
            k = len(r["start_capped"])
            chosen = r["chosen"]
            spread = pd.Series(np.nan, index=names, name="spread")
            if method == "joint" and chosen >= 0 and k:
                values, _ = _native.joint_starts_disagree(o.start_purity, r["start_capped"],
                                                          chosen, inputs.codes)
                spread[:] = values[tumors]
            joint = JointReport(
                normalised_loglik=r["loglik"] if method == "joint" else math.nan,
                chosen=chosen + 1 if chosen >= 0 else None, evaluations=r["evaluations"],
                informative=r["informative"], mixed_cells=r["mixed_cells"],
                start_purity=pd.DataFrame(
                    o.start_purity[:, tumors] if k else np.empty((0, len(tumors))),
                    columns=names, index=pd.RangeIndex(1, k + 1, name="start")),
                spread=spread)
            capped = bool(k and chosen >= 0 and r["start_capped"][chosen])
            converged = not capped
            stages.append(StageReport(
                method, joint.normalised_loglik, 0, r["evaluations"], converged,
                "step_cap" if capped else "converged"))
            starts = pd.DataFrame(
                {"normalised_loglik": r["start_loglik"], "evaluations": r["start_evaluations"],
                 "step_cap": r["start_capped"].astype(bool), "chosen": np.arange(k) == chosen},
                index=pd.RangeIndex(1, k + 1, name="start"))
        return FitReport(
            method=method, design="matched" if inputs.matched else "unmatched", loglik=o.loglik,
            parameters=len(tumors) + 2 * o.fitted_genes + int(inputs.matched),
            cells=len(tumors) * o.fitted_genes, converged=converged, stages=tuple(stages),
            starts=starts, exact=exact, eb=eb, joint=joint, selection=inputs.choice.report,
            warnings=tuple(found), threads=o.threads)

    # --- Intervals ----------------------------------------------------------

    def confint(self, level: Optional[float] = None, method: Optional[str] = None) -> pd.DataFrame:
        """Intervals of the purities.

        Parameters
        ----------
        level : float, optional
            The confidence level, inside (0, 1); default the fit's
            (``level=`` of :func:`korvel.fit`, 0.95 unless it said otherwise).
        method : {"information", "bootstrap"}, optional
            ``"information"``: the Wald interval on the logit scale,
            logit(purity) -/+ z se mapped back to (0, 1), with the exact
            fits' standard error (for ``"eb"`` with the sample-level
            departures' share and the effective-genes factor), and for a
            purity at a bound that has a standard error (``"eb"``) the
            one-sided interval from the bound's end of (0, 1): [expit(logit(p)
            - z se), 1] at the upper bound, [0, expit(logit(p) + z se)] at the
            lower, z the level quantile of the standard normal;
            ``"bootstrap"``: the percentile interval of the bootstrap
            replicates (R's quantile type 7). Default: the information
            interval where the fit has one, else the bootstrap's.

        Returns
        -------
        pandas.DataFrame
            Per tumor sample, ``lower`` and ``upper`` (NaN where a sample has
            none, such as a purity of ``"ml"`` at a bound).

        Raises
        ------
        ValueError
            For a level outside (0, 1), or a kind of interval the fit does
            not have.
        """
        level = self._level if level is None else level
        if isinstance(level, bool) or not isinstance(level, (int, float)) or not 0 < level < 1:
            raise ValueError(f"level must be one number inside (0, 1), such as 0.95; not "
                             f"{level!r}")
        label = _inputs.METHODS[self.settings["method"]]["label"]
        if method is None:
            method = "information" if self.se_logit is not None else \
                "bootstrap" if self.bootstrap is not None else None
            if method is None:
                raise ValueError(
                    f"the {label} has no information interval and the fit has no bootstrap "
                    "replicates; fit with bootstrap=B for bootstrap intervals, or with "
                    "method=\"eb\" or \"ml\"")
        if method == "information":
            if self.se_logit is None:
                raise ValueError(
                    f"the {label} has no information interval (its objective gives no standard "
                    "errors of the purities); fit with bootstrap=B and use "
                    "confint(method=\"bootstrap\"), or fit with method=\"eb\" or \"ml\"")
            lower, upper = _native.information_interval(
                self.purity.to_numpy(), self.se_logit.to_numpy(), self._bound_codes, level)
        elif method == "bootstrap":
            if self.bootstrap is None:
                advised = _native.bootstrap_advised(level)
                raise ValueError(f"the fit has no bootstrap replicates; fit with bootstrap=B, B "
                                 f"replicates ({advised} or more give stable bounds)")
            lower, upper = _native.percentile_intervals(
                np.ascontiguousarray(self.bootstrap.to_numpy()), level)
        else:
            raise ValueError(f"method must be \"information\" or \"bootstrap\", not {method!r}")
        return pd.DataFrame({"lower": lower, "upper": upper}, index=self.purity.index)

    def vcov(self) -> pd.DataFrame:
        """The covariance of the logit purities: tumor samples x tumor
        samples, every part of their variance included (the genes', the
        normal parameters', the effective-genes factor's and the
        departures'), so that its diagonal is ``se_logit`` squared. NaN in
        the rows and columns of purities at a bound, whose intervals are
        one-sided.

        Raises
        ------
        ValueError
            For a fit of another method than ``"eb"``, which gives none.
        """
        if self.report.eb is None:
            method = self.settings["method"]
            label = _inputs.METHODS[method]["label"]
            raise ValueError(
                "vcov(): the covariance of the purities is the empirical-Bayes fit's "
                f"(method=\"eb\"); the {label} gives "
                + ("their standard errors alone (se_logit)" if _inputs.METHODS[method]["exact"]
                   else "none"))
        return self.report.eb.vcov.copy()

    # --- Tables -------------------------------------------------------------

    def to_frame(self) -> pd.DataFrame:
        """One row per tumor sample, as the tool's purity.tsv: ``purity``, the
        default interval's ``lower`` and ``upper`` at the fit's level (NaN
        without one), for ``"eb"`` and ``"ml"`` with a bootstrap also
        ``bootstrap_lower`` and ``bootstrap_upper``, for ``"eb"`` and
        ``"ml"`` ``se_logit``, for ``"eb"`` each sample's fitted departures
        (``tumor_offset``, ``tumor_strength``, ``normal_offset``), the share
        of its purity's variance that all samples share (``shared_share``)
        and the parts of that variance (``var_genes``, ``var_normal``,
        ``var_factor``, ``var_departures``: ``report.eb.variance_parts``),
        then ``at_bound``, and for the joint fit ``spread`` (how far its
        starts' purities lie apart)."""
        frame = pd.DataFrame({"purity": self.purity})
        try:
            frame = frame.join(self.confint())
        except ValueError:
            frame["lower"] = frame["upper"] = np.nan
        if self.se_logit is not None:
            if self.bootstrap is not None:
                boot = self.confint(method="bootstrap")
                frame["bootstrap_lower"], frame["bootstrap_upper"] = boot["lower"], boot["upper"]
            frame["se_logit"] = self.se_logit
        eb = self.report.eb
        if eb is not None:
            for name in _DEPARTURES + ("shared_share",):
                frame[name] = getattr(eb, name)
            for part in _EB_PARTS:
                frame[f"var_{part}"] = eb.variance_parts[part]
        frame["at_bound"] = self.at_bound
        if self.report.joint is not None and self.settings["method"] == "joint":
            frame["spread"] = self.report.joint.spread
        frame.index.name = "sample"
        return frame

    def to_anndata(self):
        """The input as an AnnData with the results beside it.

        For an AnnData input, a copy of it (as it is now) with, in ``obs``,
        ``korvel_group``, ``korvel_purity`` (0 for the normal samples, which
        the model takes as pure normal), ``korvel_lower``, ``korvel_upper``,
        for ``"eb"`` ``korvel_shared_share`` and the parts of the purity's
        variance (``korvel_var_genes`` ... ``korvel_var_departures``, as
        :meth:`to_frame` gives them; NaN for the normal samples), and
        ``korvel_at_bound``; in ``var`` the per-gene estimates
        (``korvel_normal_mean`` ... ``korvel_left_out``); in ``layers``
        ``korvel_tumor`` (and ``korvel_tumor_sd``), samples x genes, NaN for
        the normal samples; and in ``uns["korvel"]`` the settings and how the
        fit went. No column of the user's is overwritten: where a name is
        taken, every result takes the prefix ``korvel.2`` (``korvel.3``, ...)
        instead, as a warning says. For other inputs, a new AnnData of the
        values fitted (log2; for counts, their log2 counts per million) with
        the same results.

        Returns
        -------
        anndata.AnnData

        Raises
        ------
        ImportError
            Where anndata is not installed.
        """
        try:
            import anndata
        except ImportError as e:  # pragma: no cover - anndata is optional
            raise ImportError("to_anndata() needs the anndata package (Debian's "
                              "python3-anndata, or pip install anndata)") from e
        inputs = self._inputs
        if inputs.adata is not None:
            out = inputs.adata.copy()
        else:
            out = anndata.AnnData(obs=pd.DataFrame(index=[str(s) for s in inputs.samples]),
                                  var=pd.DataFrame(index=[str(g) for g in inputs.genes]))
            # Set afterwards, X keeps its doubles (some versions of anndata's
            # constructor make float32 of them).
            out.X = np.ascontiguousarray(inputs.values.T)
        tumors = inputs.codes == 1
        frame = self.to_frame()
        obs = {"group": self.groups.to_numpy(), "purity": np.zeros(len(tumors))}
        obs["purity"][tumors] = self.purity.to_numpy()
        shown = ["lower", "upper"]
        if self.report.eb is not None:
            shown += ["shared_share"] + [f"var_{part}" for part in _EB_PARTS]
        for name in shown:
            obs[name] = np.full(len(tumors), np.nan)
            obs[name][tumors] = frame[name].to_numpy()
        obs["at_bound"] = np.full(len(tumors), None, dtype=object)
        obs["at_bound"][tumors] = self.at_bound.to_numpy()
        var = {name: self.genes[name].to_numpy() for name in self.genes.columns}
        layers = {"tumor": self.tumor}
        if self.tumor_sd is not None:
            layers["tumor_sd"] = self.tumor_sd
        prefix = _free_prefix(out, obs, var, layers)
        if prefix != "korvel":
            warnings.warn(KorvelWarning(
                "anndata_columns",
                f"the input's AnnData already has a column, layer or uns entry named korvel_...; "
                f"the results are under {prefix}_... (obs, var, layers) and uns[{prefix!r}]"),
                stacklevel=2)
        for name, values in obs.items():
            out.obs[f"{prefix}_{name}"] = values
        for name, values in var.items():
            out.var[f"{prefix}_{name}"] = values
        for name, frame in layers.items():
            full = np.full((out.n_obs, out.n_vars), np.nan)
            full[tumors, :] = frame.to_numpy().T
            out.layers[f"{prefix}_{name}"] = full
        out.uns[prefix] = self._summary()
        return out

    def _summary(self) -> dict:
        """The settings and how the fit went, in types every AnnData file holds."""
        s = self.settings
        r = self.report
        return {
            "method": s["method"], "design": s["design"], "starts": s["starts"],
            "integration": s["integration"], "seed": [str(w) for w in s["seed"]],
            "threads": s["threads"], "bootstrap": s["bootstrap"], "level": s["level"],
            "genes": s["genes"], "counts": s["counts"], "tmm": s["tmm"],
            "loglik": r.loglik, "converged": r.converged,
            "warnings": [f"{p.kind}: {p.message}" for p in r.warnings],
        }

    def __repr__(self) -> str:
        s = self.settings
        n = len(self.purity)
        lines = [f"korvel fit: {len(self.genes)} genes; {int((self.groups == 'normal').sum())} "
                 f"normal and {n} tumor samples",
                 f"  {s['design']} design, {_inputs.METHODS[s['method']]['label']}"
                 + (f" ({s['starts']} starts)" if s["method"] != "reference" else "")
                 + (f"; {s['bootstrap']} bootstrap replicates" if s["bootstrap"] else ""),
                 f"  log-likelihood {self.report.loglik:.6g}; "
                 + ("converged" if self.report.converged else "not converged")]
        sets = int(self.genes["sets_purity"].sum())
        if sets < len(self.genes) or s["counts"]:
            line = f"  the purities from {sets} of {len(self.genes)} genes"
            chosen = self.report.selection
            if chosen is not None and chosen.outcome != "too_few":
                line += (f" ({chosen.selected_up} with the tumor above the normal, "
                         f"{chosen.selected_down} below)")
            elif chosen is not None:
                line += " (too few differ between the tumor and the normal samples to choose from)"
            elif s["genes"] == "given":
                line += " (given by genes=)"
            if s["counts"]:
                low = int(self.genes["low_count"].sum())
                line += ("; counts as log2 counts per million" + (", TMM-normalised" if s["tmm"]
                                                                  else "")
                         + (f", {low} of low counts" if low else ""))
            lines.append(line)
        lines += [f"  problem: {p.message}" for p in self.report.warnings]
        # The purities and their default interval; for "eb" also the share of
        # each purity's variance that all samples share, which no widening
        # of a sample's own interval shows.
        columns = ["purity", "lower", "upper"]
        if self.report.eb is not None:
            columns.append("shared_share")
        shown = self.to_frame().iloc[:20][columns]
        title = f"Purity (first 20 of {n})" if n > 20 else "Purity"
        return "\n".join(lines + [title + ":", shown.round(3).to_string()])


def _free_prefix(adata, obs: dict, var: dict, layers: dict) -> str:
    """korvel, or korvel.2, korvel.3, ...: the first prefix none of whose
    names the AnnData holds already."""
    k = 1
    while True:
        prefix = "korvel" if k == 1 else f"korvel.{k}"
        taken = (any(f"{prefix}_{n}" in adata.obs.columns for n in obs)
                 or any(f"{prefix}_{n}" in adata.var.columns for n in var)
                 or any(f"{prefix}_{n}" in adata.layers for n in layers)
                 or prefix in adata.uns)
        if not taken:
            return prefix
        k += 1


def fit(
    expr: Any = None,
    groups: Any = None,
    *,
    counts: Any = None,
    library_size: Any = None,
    tmm: bool = False,
    method: Optional[str] = None,
    design: Optional[str] = None,
    pairs: Any = None,
    genes: Any = None,
    select: Optional[bool] = None,
    reference: Any = None,
    normal: Any = None,
    tumor: Any = None,
    starts: Optional[int] = None,
    integration: str = "fixed",
    seed: Optional[Sequence[Union[int, str]]] = None,
    threads: Optional[int] = None,
    bootstrap: int = 0,
    level: float = 0.95,
    control: Optional[dict] = None,
    layer: Optional[str] = None,
    gene_names: Optional[Sequence] = None,
    sample_names: Optional[Sequence] = None,
    progress: Optional[bool] = None,
    verbose: bool = False,
) -> Fit:
    """Fit the purities, the genes' normal and tumor expression and the
    deconvolved tumor expression of mixed tumor samples.

    Parameters
    ----------
    expr : pandas.DataFrame, numpy.ndarray or anndata.AnnData
        Log2 expression of pure normal samples and of tumor samples, every
        gene of the experiment (for ``"eb"`` and ``"ml"`` the library
        chooses the genes that set the purities; see ``select``). A
        DataFrame or array is genes x samples (an array's names in
        ``gene_names`` and ``sample_names``); an AnnData is samples x genes,
        as AnnData holds them (``X``, or the layer ``layer``). Every value a
        finite number whose power of 2 is a positive double; for
        ``"joint"`` and ``"reference"`` at least 0 (log2(x + 1) of TPM),
        while ``"eb"`` and ``"ml"`` take values below 0 too. Data on another
        scale are refused or warned of by the library's rule, by the name
        of their scale: linear (the largest above 30, with the right skew
        of linear expression: refused), unusually large (warned), z-scored
        or centred genes (more than half with a mean of about 0: refused),
        tiny or rescaled values (none beyond -1 to 1: refused), log10 (the
        largest 6 or less and q99 - q01 5.5 or less: refused with 1000 genes
        or more, else warned) and natural logs (with 1000 genes or more,
        the largest 11.5 or less and q01 at least 0: warned). Give either
        ``expr`` or ``counts``.
    groups : sequence, pandas.Series, mapping or str
        Each sample's group: ``"normal"`` or ``"tumor"`` (any case), 0 or 1,
        or False and True (True: tumor). A Series or mapping gives them by
        sample name, a sequence in the samples' order; for an AnnData, the
        name of an ``obs`` column; a DataFrame, its column ``group`` (as
        :func:`korvel.read_groups` gives it), whose column ``patient``, if it
        has one, pairs the matched design as ``pairs`` does. At least two of
        each group.
    counts : pandas.DataFrame, numpy.ndarray or anndata.AnnData, optional
        RNA-seq counts in place of ``expr``, for ``"eb"`` and ``"ml"``:
        reads per gene and sample (whole numbers or fractional estimates,
        at least 0), laid out as ``expr`` (an AnnData's ``X`` or the layer
        ``layer``, such as ``layer="counts"``). They become log2 counts per
        million, log2((y + 0.5) / (L + 1) 10^6), L each sample's library
        size; the results are on that scale. Give every gene: genes whose
        counts are too low to inform (counts per million below 15 / the
        median library size in millions, about 15 reads, in any sample)
        take no part in the purities.
    library_size : sequence, pandas.Series, mapping or str, optional
        With ``counts``: each sample's library size, by sample as
        ``groups`` (for an AnnData also the name of an ``obs`` column).
        Default: each sample's reads over all its genes, the library's
        sizes. Sizes over a choice of genes would follow the purities.
    tmm : bool, default False
        With ``counts``: the library sizes times their trimmed mean of
        M-values factors (Robinson and Oshlack, 2010). Not the default: in
        mixtures of tumor and normal cells the composition difference such
        factors correct is the purity signal itself.
    method : {None, "eb", "ml", "joint", "reference"}, default None
        How the purities are fitted; None takes the library's default for
        the design (``"eb"`` in both). ``"eb"``: the exact likelihood's
        model with every gene's tumor mean and variance integrated out
        under priors fitted across the genes, and sample-level departures
        whose uncertainty widens the intervals.
        ``"ml"``: the exact maximum likelihood of the same model.
        ``"joint"``: the original multi-start Nelder-Mead fit of a
        convolution likelihood (unmatched design only), to reproduce
        earlier results. ``"reference"``: each sample alone against a tumor
        profile given as ``reference``.
    design : {None, "unmatched", "matched"}, default None
        ``"matched"``: each tumor sample is paired with its patient's normal
        sample, by ``pairs`` or else by the columns' order (each tumor
        sample's column directly after its normal sample's). None:
        ``"matched"`` with ``pairs``, else ``"unmatched"``.
    pairs : sequence, pandas.Series, mapping or str, optional
        Each sample's patient (None or NaN for a normal sample of no
        patient), by sample as ``groups``; implies the matched design. Every
        patient has one normal and one tumor sample; the fit does not
        depend on the columns' order.
    genes : sequence or pandas.Series, optional
        For ``"eb"`` and ``"ml"``: the genes that set the purities, by their
        names (labels of the genes' index), or one True or False per gene
        (a sequence in the genes' order, or a boolean Series by gene name).
        The other genes are fitted with the purities held, so that every
        gene gets its estimates and deconvolved values. Give either
        ``genes`` or ``select``.
    select : bool, optional
        For ``"eb"`` and ``"ml"``, without ``genes``: None or True (the
        default) has the library choose the genes that set the purities:
        those whose Welch t of the tumor against the normal samples (matched:
        the paired t), less the median of all genes', finds them different
        by the Benjamini-Hochberg procedure at a false discovery rate of
        0.2, per direction (tumor above, below), at most 1000 of each and of
        the direction that holds more at most 1.5 times the other's, those
        of the smallest p-values; where one direction holds less than a
        fifth of the other's every gene found is taken, and a warning says
        that the purities' level then rests on the model's tumor part;
        where fewer than 20 genes differ, every gene sets them
        (:func:`korvel.select_genes` shows the choice). False: every gene
        sets them, but those of low counts.
    reference : pandas.DataFrame, pandas.Series or array, optional
        For ``method="reference"``: the tumor profile, a DataFrame with a
        column of means (``mean`` or ``tumor_mean``) and optionally one of
        variances (``var``, ``variance``, ``tumor_var`` or
        ``tumor_variance``), any case, or a Series or array of means; rows
        by gene name where it has names, else in the genes' order.
    normal, tumor : label or sequence of labels, optional
        The labels of ``groups`` that mean normal and tumor, for groups of
        other labels (``normal="Solid Tissue Normal"``): with ``normal``
        alone every other label is tumor, with ``tumor`` alone every other
        is normal.
    starts : int, optional
        Starts of the fit, 1 to 10000 (default 3): for ``"eb"`` and
        ``"ml"`` starts with every purity equal, spread evenly from 0.3 to
        0.7 (0.5 for one); for ``"joint"`` random starts.
    integration : {"fixed", "adaptive"}, default "fixed"
        The integration grid of the joint fit's likelihood.
    seed : three ints, optional
        The three 64-bit words of the random generator that draws the joint
        fit's starts and the bootstrap's genes (default 123456789,
        362436069, 521288629, the tool's and R's).
    threads : int, optional
        Threads of the computation, 0 for every core; the results are the
        same bits for every number. Default: ``OMP_NUM_THREADS`` where it is
        set, else every core the process may use.
    bootstrap : int, default 0
        Also refit this many times (0 to 100000) on genes resampled with
        replacement, for percentile intervals of the purities.
    level : float, default 0.95
        The confidence level of the intervals of ``to_frame()`` and of the
        warnings about them.
    control : dict, optional
        Settings of the exact likelihood's fits (``"eb"``, ``"ml"``), by the
        names of the library's KorvelMlOptions: ``start_purity``,
        ``purity_lower``, ``purity_upper``, ``normal_var_floor``,
        ``tumor_var_floor``, ``moderate``, ``ratio_lower``, ``ratio_upper``,
        ``ratio_start``, ``alternations``, ``max_newton``, ``tolerance``,
        ``screen_genes``, ``screen_steps``; the others keep the library's
        defaults (:func:`korvel.control_defaults`).
    layer : str, optional
        For an AnnData (``expr`` or ``counts``), the layer to fit instead of
        ``X``.
    gene_names, sample_names : sequence, optional
        The names of an array's rows and columns (default 0, 1, 2, ...).
    progress : bool, optional
        A tqdm progress bar: None shows one in interactive sessions when
        tqdm is installed, True wherever tqdm is installed, False never.
    verbose : bool, default False
        Print the library's own progress lines on standard output.

    Returns
    -------
    Fit
        The purities, the deconvolved expression, the per-gene estimates,
        the intervals (``confint()``) and how the fit went (``report``).

    Raises
    ------
    TypeError, ValueError
        For input the fit cannot take, naming the argument and the first
        gene or sample at fault; nothing is fitted.
    KorvelError
        When the purities could not be fitted (the joint fit's objective
        never changed) or the library failed.
    MemoryError
        When the fit's memory ran out.
    KeyboardInterrupt
        When interrupted (Ctrl-C): the library stops at once, and nothing
        is returned.

    Warns
    -----
    KorvelWarning
        Once per problem where a result is doubtful (its ``kind`` says
        which), each also in ``report.warnings``.

    Examples
    --------
    >>> expr = korvel.read_expression("examples/expression.tsv")
    >>> fit = korvel.fit(expr, korvel.read_groups("examples/groups.tsv"))
    >>> fit.to_frame().head()
    """
    inputs = _inputs.check(
        expr, groups, counts=counts, library_size=library_size, tmm=tmm, genes=genes,
        select=select, gene_names=gene_names, sample_names=sample_names, layer=layer,
        normal=normal, tumor=tumor, design=design, pairs=pairs, method=method,
        reference=reference, starts=starts, integration=integration, seed=seed,
        threads=threads, bootstrap=bootstrap, level=level, control=control)
    if not isinstance(verbose, (bool, np.bool_)):
        raise TypeError(f"verbose must be True or False, not {verbose!r}")
    if progress is not None and not isinstance(progress, (bool, np.bool_)):
        raise TypeError(f"progress must be None, True or False, not {progress!r}")
    for p in inputs.problems:
        warnings.warn(p.warning(), stacklevel=2)

    bar = None if verbose else _progress.display(
        progress, 0 if inputs.method == "reference" else inputs.starts, inputs.bootstrap,
        "passes" if inputs.exact else "evaluations", inputs.method == "eb")
    try:
        outcome = _run.run(inputs, bar, bool(verbose))
    finally:
        if bar is not None:
            bar.close()
    found = _problems.problems(inputs, outcome)
    for p in found:
        warnings.warn(p.warning(), stacklevel=2)
    return Fit(inputs, outcome, list(inputs.problems) + found)


def select_genes(
    expr: Any = None,
    groups: Any = None,
    *,
    counts: Any = None,
    library_size: Any = None,
    tmm: bool = False,
    design: Optional[str] = None,
    pairs: Any = None,
    normal: Any = None,
    tumor: Any = None,
    layer: Optional[str] = None,
    gene_names: Optional[Sequence] = None,
    sample_names: Optional[Sequence] = None,
) -> pd.DataFrame:
    """The genes that :func:`korvel.fit` chooses to set the purities of
    ``"eb"`` and ``"ml"``, and why: the library's choice
    (korvel_select_genes), as the fit makes it.

    Parameters
    ----------
    expr, groups, counts, library_size, tmm, design, pairs
        As for :func:`korvel.fit`, checked alike.
    normal, tumor, layer, gene_names, sample_names
        As for :func:`korvel.fit`.

    Returns
    -------
    pandas.DataFrame
        Per gene: ``statistic``, the t statistic of the tumor against the
        normal samples (Welch's, or matched the paired t) less the median
        of all genes'; ``p_value``, its one-sided p-value in its own
        direction (NaN where not computed); ``direction``, ``"up"`` or
        ``"down"`` for the genes found different with the tumor above or
        below the normal, ``"none"`` otherwise; ``constant`` and
        ``low_count``, the genes that take no part; and ``selected``, the
        genes chosen. Its ``attrs["report"]`` is the
        :class:`korvel.SelectionReport` of the choice. Pass a changed
        choice to the fit as ``genes=table.index[table["selected"]]``.

    Warns
    -----
    KorvelWarning
        Of kind ``"one_direction"`` where the genes found lie in one
        direction, and of the inputs as :func:`korvel.fit` warns of them.
    """
    table, problems = _inputs.check_selection(
        expr, groups, counts=counts, library_size=library_size, tmm=tmm, gene_names=gene_names,
        sample_names=sample_names, layer=layer, normal=normal, tumor=tumor, design=design,
        pairs=pairs)
    for p in problems:
        warnings.warn(p.warning(), stacklevel=2)
    return table


def control_defaults() -> dict:
    """The library's default settings of the exact likelihood's fits, by
    the names ``control=`` of :func:`korvel.fit` takes."""
    d = _native.ml_default_options()
    d["moderate"] = bool(d["moderate"])
    return {name: d[name] for name in _inputs.CONTROL}


