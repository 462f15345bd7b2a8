"""What a fit gives back: its intervals, tables, report and AnnData."""
import dataclasses
import math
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
                                   "tumor_strength", "normal_offset", "at_bound"]
    assert frame[["lower", "upper"]].equals(fit.confint())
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
    assert r.eb.fallback == "none" and r.eb.variance_factor >= 1
    assert list(r.eb.tumor_offset.index) == list(eb_fit.purity.index)
    assert r.parameters == 5 + 2 * 60 and r.cells == 5 * 60
    assert math.isfinite(r.loglik)
    # The dataclass holds the library's report field by field.
    assert [f.name for f in dataclasses.fields(korvel.EbReport)] == _native.eb_report_fields()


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


def test_anndata_in_and_out_keeps_every_user_column(tmp_path):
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
