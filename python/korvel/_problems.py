"""The problems that make a fit's results doubtful, each one warning.

Which problems there are, and their thresholds, are the library's rules, as
the command-line tool and R apply them: the joint fit's starts that disagree
(korvel_joint_starts_disagree), the exact fit's (korvel_ml_starts_disagree),
the convergence problems and what may help (korvel_fit_problems), the
matched design's variance ratio at a bound (korvel_ratio_at_bound), what the
empirical-Bayes fit leaves out on small data (korvel_eb_limits) and its
intervals that are wide, with why (korvel_wide_intervals), data that
no fit can take a purity from (korvel_degenerate_data), too few
informative genes (korvel_ml_too_few_genes) or cells
(korvel_few_informative), purities without an information interval
(korvel_without_interval), what a bootstrap's intervals say of themselves
(korvel_bootstrap_checks, with the replicates korvel_bootstrap_advised
advises), deconvolved values far from anything observed
(korvel_far_from_observed), genes of a fitted variance of 0
(korvel_zero_variance). Only the words are this package's: each warning
names the samples or genes and says what may help in korvel.fit's arguments.
"""
from __future__ import annotations

import math
from typing import Optional

import numpy as np

from . import _native
from ._errors import Problem
from ._inputs import METHODS, Inputs
from ._run import Outcome

# At most this many names are listed in a warning; the rest are counted.
_NAMES_SHOWN = 10

_STOPS = {_native.ML_STOP_CONVERGED: "converged", _native.ML_STOP_STEP_LIMIT: "step_limit",
          _native.ML_STOP_NO_GAIN: "no_gain", _native.ML_STOP_SCREENED: "screened"}
BOUNDS = {_native.INSIDE: "none", _native.AT_LOWER: "lower", _native.AT_UPPER: "upper"}


def name_list(names: list) -> str:
    shown = ", ".join(str(n) for n in names[:_NAMES_SHOWN])
    if len(names) > _NAMES_SHOWN:
        shown += f" and {len(names) - _NAMES_SHOWN} more"
    return shown


def count(n: int, one: str, many: str) -> str:
    return f"{n} {one if n == 1 else many}"


def remedy(remedies: int, gives: str) -> str:
    """What a convergence warning suggests (korvel_fit_problems' remedies,
    which the library measured), in korvel.fit's arguments; "" for none."""
    steps = ""
    if remedies & _native.REMEDY_MORE_STEPS:
        steps = "; more Newton steps (control={'max_newton': ...}) let it run on"
    others = [text for bit, text in ((_native.REMEDY_EB, "method=\"eb\""),
                                     (_native.REMEDY_MORE_STARTS, "more starts (starts=9)"),
                                     (_native.REMEDY_ML, "method=\"ml\""))
              if remedies & bit]
    if not others:
        return steps
    return steps + (", and " if steps else "; ") + " or ".join(others) + f" may give {gives}"


def percent(level: float) -> str:
    return f"{100 * level:g}%"


def problems(inputs: Inputs, o: Outcome) -> list:
    """Every problem of the fit, in the order the tool gives them."""
    out: list = []
    samples = inputs.samples
    tumors = np.flatnonzero(inputs.codes == 1)
    method = inputs.method
    exact = inputs.exact
    report = o.native

    def names(columns) -> list:
        return [samples[j] for j in columns]

    degenerate = _degenerate(inputs, o)
    if degenerate:
        out.append(degenerate)
    if method == "joint":
        out.extend(_joint_starts(inputs, o, tumors))
    if exact:
        out.extend(_exact(inputs, o, tumors))

    bounded = [j for j in tumors if o.at_bound[j] != _native.INSIDE]
    if bounded:
        out.append(Problem(
            "at_bound",
            f"the purity of {count(len(bounded), 'sample', 'samples')} lies at a bound of the "
            f"{METHODS[method]['label']}'s range, which may have held it from its best value: "
            + name_list([f"{samples[j]} ({BOUNDS[int(o.at_bound[j])]})" for j in bounded])
            + ("; its interval there is one-sided, from the bound's end of (0, 1) to where "
               "the integrated likelihood profiled over the other purities falls far enough "
               "(with the departures' and the effective-genes factor's share)"
               if method == "eb" else
               "; the information gives no interval there" if exact else "")))

    out.extend(_intervals(inputs, o, tumors))
    if method == "eb":
        wide = _wide(inputs, o, tumors)
        if wide:
            out.append(wide)

    if not inputs.matched and not exact and \
            _native.few_informative(report["informative"], report["mixed_cells"]):
        share = 100.0 * report["informative"] / report["mixed_cells"]
        out.append(Problem(
            "few_informative",
            f"only {report['informative']} of {report['mixed_cells']} mixed cells ({share:.1f}%) "
            "were informative (a cell is informative when its linear value exceeds its normal "
            "part by more than 1), so the "
            + ("purities and tumor estimates" if method == "joint" else "tumor estimates")
            + " rest on few cells"))

    if exact:
        few = _few_genes(inputs, o)
        if few:
            out.append(few)

    bad = [j for j in tumors if not math.isfinite(o.purity[j])]
    if bad:
        out.append(Problem("not_finite", f"the purity of {count(len(bad), 'sample', 'samples')} "
                                         f"is not a finite number: {name_list(names(bad))}"))
    for matrix, what in ((o.cells, "tumor"), (o.cells_sd, "tumor_sd")):
        if matrix is not None:
            p = _cells(inputs, o, matrix, tumors, what)
            if p:
                out.append(p)
    far = _far(inputs, o, tumors)
    if far:
        out.append(far)

    genes = inputs.genes
    estimates = np.stack([o.normal_mean, o.normal_var, o.tumor_mean, o.tumor_var])
    fitted = ~o.left_out
    bad = np.flatnonzero(fitted & ~np.isfinite(estimates).all(axis=0))
    if len(bad):
        out.append(Problem(
            "not_finite", f"the estimates of {count(len(bad), 'gene include', 'genes include')} "
                          f"values that are not finite numbers: {name_list(list(genes[bad]))}"))
    flat = np.flatnonzero(_native.zero_variance(o.normal_var, o.tumor_var,
                                                o.left_out.astype(np.int32)))
    if len(flat):
        out.append(Problem(
            "zero_variance",
            f"{count(len(flat), 'gene has', 'genes have')} a normal or tumor variance of 0, so "
            f"their deconvolved values are no estimates: {name_list(list(genes[flat]))}"))
    left = np.flatnonzero(o.left_out)
    if len(left):
        out.append(Problem(
            "left_out",
            f"{count(len(left), 'gene has', 'genes have')} a normal or tumor variance of 0 (all "
            "values equal among the normal or among the tumor samples), so the fit left them "
            "out: their tumor estimates and deconvolved values are NaN: "
            + name_list(list(genes[left]))))
    return out


def _joint_starts(inputs: Inputs, o: Outcome, tumors: np.ndarray) -> list:
    """The joint fit's starts: samples whose purity differs too much between
    the chosen start and another that converged, and starts stopped at the
    minimiser's step cap."""
    report = o.native
    out = []
    starts = len(report["start_capped"])
    if starts:
        spread, apart = _native.joint_starts_disagree(
            o.start_purity, report["start_capped"], report["chosen"], inputs.codes)
        wide = [j for j in tumors if apart[j]]
        if wide:
            out.append(Problem(
                "starts_disagree",
                f"the starts disagree: the purity of {count(len(wide), 'sample', 'samples')} "
                f"differs by up to {max(spread[j] for j in wide):.2f} between the chosen start "
                "and another that converged ("
                + name_list([f"{inputs.samples[j]} by {spread[j]:.2f}" for j in wide])
                + f"); the default method, method=\"{_native.default_method(False)}\", fits "
                "them without random starts; more starts (starts=) or method=\"reference\" may "
                "also help"))
    capped = [k + 1 for k in range(starts) if report["start_capped"][k]]
    if capped:
        out.append(Problem(
            "step_cap",
            f"{len(capped)} of {count(starts, 'start', 'starts')} (start "
            + ", ".join(str(k) for k in capped) + ") stopped at the minimiser's step cap before "
            "converging, so the purities may not be the best fit"))
    return out


def _exact(inputs: Inputs, o: Outcome, tumors: np.ndarray) -> list:
    """The exact fit's and the empirical-Bayes fit's convergence and problems
    (the library's rule of which stand and what may help), the exact fit's
    starts, the matched design's variance ratio at a bound, what the
    empirical-Bayes fit leaves out on small data, and genes whose
    information is not positive definite."""
    r = o.native
    eb = r.get("eb")
    out = []
    mask, remedies = _native.fit_problems(
        eb is not None, r["converged"], r["stop"], bool(eb and eb["converged"]),
        eb["problem"] if eb else _native.EB_OK)
    if mask & _native.PROBLEM_EB_NOT_FINITE:
        out.append(Problem(
            "eb_not_finite",
            "the empirical-Bayes fit could not start (its integrated likelihood is not finite "
            "at the exact fit's estimates), so the purities and their intervals are the exact "
            "fit's (those of method=\"ml\"), with its upward bias with few tumor samples"
            + remedy(remedies[1], "the same result under its own name")))
    if mask & _native.PROBLEM_EB_NOT_POSITIVE:
        out.append(Problem(
            "eb_not_positive",
            "the integrated likelihood's curvature at the empirical-Bayes fit's result is not "
            "positive definite (report.eb.problem), so its purities may lie at a saddle of it "
            "rather than at a maximum; their intervals stand (they rest on the exact fit's "
            "information, the departures and the effective-genes factor)"
            + remedy(remedies[3], "a maximum")))
    if mask & _native.PROBLEM_EXACT_NOT_CONVERGED and r["chosen"] >= 0:
        genes = r["post_mean"].shape[0]
        chosen = r["chosen"] + 1
        which = (f"start {chosen}'s fit on all {genes} genes (the starts were compared on "
                 f"{r['screened_genes']})" if r["screened_genes"] < genes
                 else f"start {chosen} of {len(r['start_stop'])}")
        why = ("it took the most Newton steps a start may take (control['max_newton'])"
               if r["stop"] == _native.ML_STOP_STEP_LIMIT
               else "no step raised the likelihood enough, however damped")
        out.append(Problem(
            "not_converged",
            f"the fit that gave the results, {which}, did not converge ({why}: "
            f"{count(r['iterations'], 'iteration', 'iterations')}, the largest gradient entry "
            f"{r['gradient']:.3g}), so the results may fall short of the likelihood's maximum"
            + remedy(remedies[0], "one that converges" if eb else "a fit that converges")))
    if mask & _native.PROBLEM_EB_NOT_CONVERGED:
        out.append(_eb_not_converged(eb, remedies[2]))
    if r["chosen"] >= 0:
        apart = _native.ml_starts_disagree(r["start_loglik"], r["start_stop"], r["chosen"],
                                           len(tumors))
        lower = [k for k in range(len(apart)) if apart[k]]
        if lower:
            best = r["start_loglik"][r["chosen"]]
            gaps = [best - r["start_loglik"][k] for k in lower]
            out.append(Problem(
                "starts_disagree",
                f"the starts disagree: {count(len(lower), 'start', 'starts')} converged to a "
                f"lower maximum of the likelihood, up to {max(gaps):.2f} below the chosen start's "
                "log-likelihood ("
                + name_list([f"start {k + 1} by {g:.2f}" for k, g in zip(lower, gaps)])
                + "); the likelihood may have a higher maximum that no start reached, which more "
                "starts (starts=, or control={'start_purity': [...]}) may find"))
    if inputs.matched:
        ratio = _ratio_at_bound(inputs, r["matched_ratio"])
        if ratio:
            out.append(ratio)
    if eb is not None:
        limits = _eb_limits(len(tumors), r["post_mean"].shape[0])
        if limits:
            out.append(limits)
    if r["singular_genes"] > 0:
        out.append(Problem(
            "singular",
            f"the observed information of {count(r['singular_genes'], 'gene', 'genes')} is not "
            f"positive definite at the {'exact fit' + chr(39) + 's ' if eb else ''}result "
            "(report.exact.singular_genes): the information intervals take a gene as known in "
            "a direction the data do not inform (a tumor part hidden under the normal part), and "
            "there are none where the result is no maximum in a gene's parameters"))
    return out


def _eb_not_converged(eb: dict, remedies: int) -> Problem:
    """The empirical-Bayes fit's first stage that did not converge: the
    purities' (its Newton steps) or the departures' (its rounds)."""
    stages = eb["stages"]
    purities = not stages["converged"][_native.EB_STAGE_PURITIES]
    k = _native.EB_STAGE_PURITIES if purities else _native.EB_STAGE_DEPARTURES
    if stages["stopped"][k] == _native.ML_STOP_STEP_LIMIT:
        why = f"it took the most {'Newton steps' if purities else 'rounds'} it may take"
    else:
        why = "no step raised the integrated likelihood enough, however damped"
    return Problem(
        "eb_not_converged",
        f"the empirical-Bayes fit's {'purities' if purities else 'departures'}' stage "
        f"(report.eb.stages) stopped before it converged ({why}: "
        f"{count(stages['steps'][k], 'step', 'steps')} and "
        f"{count(stages['evaluations'][k], 'evaluation', 'evaluations')} of the integrated "
        "likelihood), so "
        + ("its purities may fall short of that likelihood's maximum" if purities else
           "the departures' variances, and the intervals' share of them, may be off")
        + remedy(remedies, "one that converges"))


def _ratio_at_bound(inputs: Inputs, ratio: float) -> Optional[Problem]:
    """The matched design's variance ratio at a bound of its range under the
    fit's settings (the library's rule, korvel_ratio_at_bound)."""
    where = BOUNDS[_native.ratio_at_bound(ratio, inputs.options)]
    if where == "none":
        return None
    return Problem(
        "ratio_at_bound",
        "the matched design's variance ratio (how far each tumor sample's normal part strays "
        "from its own normal sample, over the normal samples' variance) stopped at its "
        f"{where} bound {ratio:g} (report.exact.matched_ratio), where it is held: the data "
        "would take it "
        + ("lower (the normal parts are their own normal samples or nearly)" if where == "lower"
           else "higher (the normal samples are poor stand-ins for the normal parts)")
        + ", and the intervals take it as known; control={'ratio_lower': ..., "
        "'ratio_upper': ...} moves the bounds")


def _eb_limits(tumors: int, genes: int) -> Optional[Problem]:
    """What the empirical-Bayes fit leaves out on small data (the library's
    rule, korvel_eb_limits): too few tumor samples for the departures and
    the effective-genes factor, too few genes for its priors."""
    limits = _native.eb_limits(tumors, genes)
    parts = []
    if limits & _native.EB_FEW_TUMORS:
        parts.append(
            f"the empirical-Bayes fit has {count(tumors, 'tumor sample', 'tumor samples')}, "
            f"fewer than the {_native.EB_MIN_TUMORS} its sample-level departures and "
            "effective-genes factor need: it fits neither, and the intervals leave out what "
            "they would add")
    if limits & _native.EB_FEW_GENES:
        parts.append(
            f"{'it' if parts else 'the empirical-Bayes fit'} fits its priors of the genes' "
            f"tumor parameters to {count(genes, 'gene', 'genes')}, fewer than the "
            f"{_native.EB_MIN_GENES} they want, so that they are little more than the exact "
            "fit's estimates and the purities may keep that fit's upward bias with few tumor "
            "samples")
    return Problem("eb_limits", "; ".join(parts)) if parts else None


def _wide(inputs: Inputs, o: Outcome, tumors: np.ndarray) -> Optional[Problem]:
    """The empirical-Bayes fit's information intervals at the fit's level
    that are wider than the library's threshold, and what makes them so
    (korvel_wide_intervals, korvel_wide_intervals_why)."""
    level = inputs.level
    lower, upper = _native.information_interval(o.purity, o.se, o.at_bound.astype(np.int32),
                                                level)
    wide, _, why = _native.wide_intervals(inputs.codes, lower, upper,
                                          o.eb_samples["variance_part"])
    names = [inputs.samples[j] for j in tumors if wide[j]]
    if not names:
        return None
    threshold = _native.rule_threshold(_native.RULE_WIDE_INTERVAL)
    return Problem(
        "wide_intervals",
        f"the {percent(level)} intervals of {count(len(names), 'purity is', 'purities are')} "
        f"wider than {threshold:g} ({name_list(names)})" + (f": {why}" if why else ""))


def _intervals(inputs: Inputs, o: Outcome, tumors: np.ndarray) -> list:
    """Purities inside their range without an information interval; a
    bootstrap of too few replicates, replicates without a purity, or
    purities outside their bootstrap interval."""
    out = []
    samples = inputs.samples
    if o.se is not None:
        none = _native.without_interval(inputs.codes, o.purity, o.se,
                                        o.at_bound.astype(np.int32))
        names = [samples[j] for j in tumors if none[j]]
        if names:
            out.append(Problem(
                "no_information",
                f"{count(len(names), 'sample has', 'samples have')} no information interval "
                "(confint() gives NaN), as the observed information is not positive definite "
                f"there: {name_list(names)}; the bootstrap (bootstrap=B) gives an interval"))
    b = o.replicates
    if b is None:
        return out
    level = inputs.level
    lower, upper = _native.percentile_intervals(b, level)
    found, missing, outside, least = _native.bootstrap_checks(b, inputs.codes, o.purity, lower,
                                                              upper, level)
    if found & _native.BOOTSTRAP_TOO_FEW:
        advised = _native.bootstrap_advised(level)
        out.append(Problem(
            "few_replicates",
            f"{count(least, 'bootstrap replicate is', 'bootstrap replicates are')} few for "
            f"{percent(level)} intervals: their bounds rest on the most extreme replicates alone; "
            f"{advised} replicates or more (bootstrap={advised}) give stable bounds"))
    if found & _native.BOOTSTRAP_MISSING:
        gaps = [samples[j] for j in tumors if missing[j]]
        out.append(Problem(
            "replicate_nan",
            f"{count(int(missing.sum()), 'replicate purity is', 'replicate purities are')} NaN, "
            f"of {count(len(gaps), 'sample', 'samples')} ({name_list(gaps)}); the intervals of "
            "these samples rest on the other replicates"))
    if found & _native.BOOTSTRAP_OUTSIDE:
        away = [samples[j] for j in tumors if outside[j]]
        out.append(Problem(
            "outside_bootstrap",
            f"the purity of {count(len(away), 'sample', 'samples')} lies outside its "
            f"bootstrap interval ({name_list(away)}): the replicates' fits centre away from "
            "the fit itself, as those of a fit biased on these data do, so the bootstrap "
            "interval shows their spread but not how far the purity may be off"))
    return out


def _degenerate(inputs: Inputs, o: Outcome) -> Optional[Problem]:
    """Data that no fit can take a purity from (the library's rule,
    korvel_degenerate_data, on the data as the fit took them)."""
    verdict, statistic, limit, genes = _native.degenerate_data(o.fit_data, o.fit_codes,
                                                               inputs.matched)
    if verdict == _native.DEGENERATE_FEW_GENES:
        return Problem(
            "degenerate",
            "fewer than two of the genes in the fit vary over the tumor samples, so each tumor "
            "sample gives no more values than its purity and the genes' own tumor parameters "
            "take: the data do not determine the purities, whatever their intervals say")
    if verdict != _native.DEGENERATE_LIKE_NORMALS:
        return None
    test = ("signed-rank statistic of the tumor samples' differences from their own normal "
            "samples" if inputs.matched else
            "rank-sum statistic of its tumor values against its normal values")
    return Problem(
        "degenerate",
        "the tumor samples are indistinguishable from the normal samples by a test of their "
        f"differences (the mean z^2 of each gene's {test} is {statistic:.2f} over {genes} genes, "
        f"at most {limit:.2f} where they are alike): such data cannot tell a purity from tumor "
        "cells that express like normal ones, so the purities and their intervals say nothing "
        "of the tumor content; check that the groups are right and that no tumor column is a "
        "copy of a normal one")


def _few_genes(inputs: Inputs, o: Outcome) -> Optional[Problem]:
    """The exact fits' intervals rest on too few informative genes (the
    library's rule, korvel_ml_too_few_genes, on the genes of the fit)."""
    few, informative, least = _native.ml_too_few_genes(o.fit_data, o.fit_codes)
    if not few:
        return None
    tumors = int((inputs.codes == 1).sum())
    per = _native.ML_MIN_GENES_PER_PURITY
    why = ("with 2 tumor samples each gene's own tumor mean and variance take all that its cells "
           "tell, and no number of genes gives the purities' intervals their footing"
           if least < 0 else
           f"the intervals want at least {least} with {tumors} tumor samples: each purity's "
           "information is a sum over the genes, of which each gene's own tumor mean and "
           f"variance take 2 of its {tumors} cells' share, and below {per} genes' worth per "
           "purity the intervals' normal approximation fails")
    return Problem(
        "too_few_genes",
        f"the purities rest on {count(informative, 'informative gene', 'informative genes')} (of "
        f"{len(inputs.genes)}; a gene informs when its values vary over the tumor samples), and "
        f"{why}; the purities and their intervals are rough")


def _cells(inputs: Inputs, o: Outcome, matrix: np.ndarray, tumors: np.ndarray,
           what: str) -> Optional[Problem]:
    """Deconvolved values (or their sds) that are not finite numbers, but for
    the genes left out of the fit."""
    block = ~np.isfinite(matrix[np.ix_(~o.left_out, tumors)])
    if not block.any():
        return None
    genes = inputs.genes[~o.left_out][block.any(axis=1)]
    samples = [inputs.samples[j] for j in tumors[block.any(axis=0)]]
    values = count(int(block.sum()), "value is not a finite number",
                   "values are not finite numbers")
    return Problem(
        "not_finite",
        f"{what}: {values}, in {count(len(genes), 'gene', 'genes')} ({name_list(list(genes))}) of "
        f"{count(len(samples), 'sample', 'samples')} ({name_list(samples)})")


def _far(inputs: Inputs, o: Outcome, tumors: np.ndarray) -> Optional[Problem]:
    """Deconvolved values far outside their gene's observed range (the
    library's rule, korvel_far_from_observed)."""
    per_sample = _native.far_from_observed(
        np.ascontiguousarray(o.cells), np.ascontiguousarray(inputs.values.T), inputs.codes)
    far = int(per_sample.sum())
    if far == 0:
        return None
    reach = _native.rule_threshold(_native.RULE_FAR_REACH)
    shown = [f"{inputs.samples[j]} ({per_sample[j]})" for j in tumors if per_sample[j] > 0]
    return Problem(
        "far",
        f"{count(far, 'deconvolved value lies', 'deconvolved values lie')} more than {reach:g} "
        f"log2 units outside the range of their gene's values, in "
        f"{count(len(shown), 'sample', 'samples')} ({name_list(shown)}): no observed value is "
        "near them, so they are no plausible tumor expression (a purity near 0 leaves a "
        "sample's tumor part barely seen)")


def stop_word(stop: int) -> str:
    return _STOPS.get(int(stop), "none")
