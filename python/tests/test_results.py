"""What a fit gives back: its intervals, tables, report and AnnData."""
import dataclasses
import math
import statistics
import warnings

import numpy as np
import pandas as pd
import pytest

import korvel
from korvel import _native
from conftest import simulate

EXPR, GROUPS = simulate(genes=60, normals=6, purity=(0.3, 0.45, 0.55, 0.7, 0.85), seed=21)


@pytest.fixture(scope="module")
def eb_fit():
    return korvel.fit(EXPR, GROUPS, bootstrap=50, threads=2)


def test_intervals_and_the_table_by_sample(eb_fit):
    fit = eb_fit
    frame = fit.to_frame()
    assert list(frame.columns) == ["purity", "lower", "upper", "bootstrap_lower",
                                   "bootstrap_upper", "se_logit", "tumor_offset",
                                   "tumor_strength", "normal_offset", "shared_share",
                                   "var_genes", "var_normal", "var_factor", "var_departures",
                                   "at_bound"]
    assert frame[["lower", "upper"]].equals(fit.confint())
    # The parts of each purity's variance add up to it.
    parts = frame[["var_genes", "var_normal", "var_factor", "var_departures"]].sum(axis=1)
    assert np.allclose(parts, frame["se_logit"] ** 2, rtol=1e-12, atol=0)
    wide, narrow = fit.confint(0.99), fit.confint(0.5)
    assert ((wide["lower"] < narrow["lower"]) & (narrow["upper"] < wide["upper"])).all()
    assert ((fit.confint()["lower"] < fit.purity) & (fit.purity < fit.confint()["upper"])).all()
    boot = fit.confint(method="bootstrap")
    assert frame["bootstrap_lower"].equals(boot["lower"])
    # R's quantile of type 7 of the replicates.
    assert np.allclose(boot["lower"], fit.bootstrap.quantile(0.025), rtol=0, atol=1e-15)
    with pytest.raises(ValueError, match="level must be one number inside"):
        fit.confint(0)


def test_report_of_the_empirical_bayes_fit(eb_fit):
    r = eb_fit.report
    assert (r.method, r.design) == ("eb", "unmatched")
    # The library chose the genes that set the purities; the others were
    # fitted at them, a stage of their own.
    assert r.selection.outcome == "balanced" and not eb_fit.genes["sets_purity"].all()
    assert [s.name for s in r.stages] == ["exact", "empirical_bayes", "genes_at_purity"]
    assert r.exact.chosen == int(r.starts.index[r.starts["chosen"]][0])
    assert r.eb.problem == "none" and r.eb.variance_factor >= 1
    assert list(r.eb.tumor_offset.index) == list(eb_fit.purity.index)
    # Its three stages, the last one's objective the report's.
    stages = r.eb.stages
    assert list(stages.index) == ["purities", "departures", "intervals"]
    assert list(stages.columns) == ["objective", "steps", "evaluations", "rounds", "converged",
                                    "stopped"]
    assert stages["converged"].all() and (stages["stopped"] == "converged").all()
    assert stages.loc["purities", "steps"] == r.eb.iterations and r.eb.stopped == "converged"
    assert stages["objective"].iloc[-1] == r.eb.objective
    assert set(r.eb.departures_kept) <= {"tumor_offset", "tumor_strength", "normal_offset"}
    assert r.parameters == 5 + 2 * 60 and r.cells == 5 * 60
    assert math.isfinite(r.loglik)
    # The dataclass holds the library's report field by field.
    assert [f.name for f in dataclasses.fields(korvel.EbReport)] == _native.eb_report_fields()


def test_covariance_of_the_logit_purities(eb_fit):
    v = eb_fit.vcov()
    names = list(eb_fit.purity.index)
    assert list(v.index) == names and list(v.columns) == names
    assert v.equals(v.T)
    assert np.allclose(np.diag(v), eb_fit.se_logit ** 2, rtol=1e-12, atol=0)
    # A copy: the report keeps its own.
    v.iloc[0, 0] = -1
    assert eb_fit.vcov().iloc[0, 0] > 0
    with pytest.raises(ValueError, match=r"empirical-Bayes fit's .*gives their standard errors "
                                         r"alone"):
        korvel.fit(EXPR, GROUPS, method="ml").vcov()


def test_the_interval_at_a_bound_is_one_sided():
    # T5's purity (0.85) held at an upper bound of 0.6.
    control = {"purity_upper": 0.6}
    with pytest.warns(korvel.KorvelWarning, match=r"T5 \(upper\); its interval there is "
                                                  r"one-sided"):
        fit = korvel.fit(EXPR, GROUPS, control=control, threads=2)
    assert list(fit.at_bound) == ["none"] * 4 + ["upper"]
    se = fit.se_logit["T5"]
    z = statistics.NormalDist().inv_cdf(0.95)
    p = fit.purity["T5"]
    lower = 1 / (1 + math.exp(-(math.log(p / (1 - p)) - z * se)))
    interval = fit.confint().loc["T5"]
    assert interval["upper"] == 1 and interval["lower"] == pytest.approx(lower, rel=1e-12)
    assert fit.confint(0.99).loc["T5", "lower"] < interval["lower"]
    # No covariance with the others, nor variance parts; the others keep theirs.
    assert fit.vcov()["T5"].isna().all() and fit.vcov().loc["T5"].isna().all()
    assert np.isfinite(fit.vcov().iloc[:4, :4]).all().all()
    assert fit.to_frame().loc["T5", "var_genes":"var_departures"].isna().all()
    # The exact fit gives none there.
    ml = korvel.fit(EXPR, GROUPS, method="ml", control=control)
    assert ml.confint().loc["T5"].isna().all()


def test_joint_and_reference_fits_have_their_reports():
    fit = korvel.fit(EXPR, GROUPS, method="joint", starts=2, threads=2)
    assert fit.tumor_sd is None and fit.se_logit is None
    assert fit.report.joint.start_purity.shape == (2, 5)
    assert list(fit.to_frame().columns) == ["purity", "lower", "upper", "at_bound", "spread"]
    assert fit.to_frame()["lower"].isna().all()
    with pytest.raises(ValueError, match="no information interval and the fit has no bootstrap"):
        fit.confint()
    with pytest.raises(ValueError, match="has no information interval"):
        fit.confint(method="information")
    # The exact log-likelihood at its purities, comparable with the exact fit's.
    ml = korvel.fit(EXPR, GROUPS, method="ml")
    assert fit.report.loglik <= ml.report.loglik + 1e-6


def test_constant_genes_are_left_out_of_the_exact_fits():
    expr = EXPR.copy()
    expr.loc["G002", GROUPS.index[GROUPS == "tumor"]] = 7.0
    expr.loc["G005", GROUPS.index[GROUPS == "normal"]] = 6.0
    with pytest.warns(korvel.KorvelWarning, match=r"2 genes have .* left them out.*G002, G005"):
        fit = korvel.fit(expr, GROUPS, method="ml")
    left = fit.genes.loc[["G002", "G005"]]
    assert left["left_out"].all() and left[["tumor_mean", "tumor_var"]].isna().all().all()
    assert fit.tumor.loc[["G002", "G005"]].isna().all().all()
    normals = expr.loc["G002", GROUPS.index[GROUPS == "normal"]]
    assert left.loc["G002", "normal_mean"] == pytest.approx(normals.mean(), rel=1e-14)
    assert left.loc["G005", "normal_var"] == 0
    # The other genes give the fit of the data without them.
    kept = korvel.fit(expr.drop(["G002", "G005"]), GROUPS, method="ml")
    assert fit.purity.equals(kept.purity)


def test_anndata_in_and_out_keeps_every_user_column(tmp_path, eb_fit):
    anndata = pytest.importorskip("anndata")
    obs = pd.DataFrame({"tissue": GROUPS, "korvel_purity": "the user's"}, index=EXPR.columns)
    var = pd.DataFrame({"symbol": [f"S{g}" for g in EXPR.index]}, index=EXPR.index)
    adata = anndata.AnnData(X=EXPR.T.to_numpy(), obs=obs, var=var, dtype="float64",
                            layers={"raw": EXPR.T.to_numpy() + 1})
    fit = korvel.fit(adata, "tissue", method="ml")
    with pytest.warns(korvel.KorvelWarning, match=r"under korvel.2_"):
        out = fit.to_anndata()
    assert out is not adata and "korvel.2_purity" not in adata.obs
    assert list(out.obs["korvel_purity"]) == ["the user's"] * len(GROUPS)
    assert list(out.obs["tissue"]) == list(GROUPS)
    assert list(out.var["symbol"]) == list(var["symbol"])
    assert np.array_equal(out.layers["raw"], adata.layers["raw"])
    tumors = GROUPS == "tumor"
    assert out.obs["korvel.2_purity"][tumors.to_numpy()].equals(
        fit.purity.rename("korvel.2_purity"))
    assert (out.obs["korvel.2_purity"][~tumors.to_numpy()] == 0).all()
    assert np.isnan(out.layers["korvel.2_tumor"][~tumors.to_numpy()]).all()
    assert np.array_equal(out.layers["korvel.2_tumor_sd"][tumors.to_numpy()], fit.tumor_sd.T)
    assert out.uns["korvel.2"]["method"] == "ml"
    # It keeps in a file, results and all.
    out.write_h5ad(tmp_path / "fit.h5ad")
    back = anndata.read_h5ad(tmp_path / "fit.h5ad")
    assert back.obs["korvel.2_purity"].equals(out.obs["korvel.2_purity"])
    assert list(back.obs["korvel.2_at_bound"][tumors.to_numpy()]) == list(fit.at_bound)
    # Without a clash the results take korvel_; a DataFrame's fit builds an AnnData.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        plain = korvel.fit(EXPR, GROUPS, method="ml").to_anndata()
    assert list(plain.obs_names) == list(EXPR.columns)
    assert np.array_equal(plain.var["korvel_normal_var"], fit.genes["normal_var"])
    # The empirical-Bayes fit's per-sample columns, as to_frame() gives them.
    obs = eb_fit.to_anndata().obs
    assert list(obs.columns) == ["korvel_" + c for c in
                                 ["group", "purity", "lower", "upper", "shared_share", "var_genes",
                                  "var_normal", "var_factor", "var_departures", "at_bound"]]
    assert obs.loc[GROUPS == "normal", "korvel_shared_share"].isna().all()
    assert obs["korvel_var_genes"][eb_fit.purity.index].equals(
        eb_fit.to_frame()["var_genes"].rename("korvel_var_genes"))
