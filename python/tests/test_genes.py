"""The genes that set the purities (given, chosen by the library, or all) and
RNA-seq counts: the same fits from every way of giving them, every gene
fitted, and with the tool at hand its TMM-normalised counts to the bit."""
import warnings

import numpy as np
import pandas as pd
import pytest

import korvel
from conftest import FRONT_ENDS, bits, read_text, run_cli, simulate

EXPR, GROUPS = simulate(genes=80, normals=6, purity=(0.3, 0.45, 0.6, 0.75, 0.85), seed=41)


def test_genes_given_set_the_purities_and_the_others_are_fitted_at_them():
    named = list(EXPR.index[::2])
    fit = korvel.fit(EXPR, GROUPS, method="ml", genes=named)
    alone = korvel.fit(EXPR.loc[named], GROUPS, method="ml", select=False)
    assert bits(fit.purity) == bits(alone.purity)
    assert list(fit.genes["sets_purity"]) == list(EXPR.index.isin(named))
    estimates = ["normal_mean", "normal_var", "tumor_mean", "tumor_var"]
    assert fit.genes.loc[named, estimates].equals(alone.genes[estimates])
    # Every gene has its estimates and deconvolved values; the others' come
    # from their own stage, at the purities.
    assert fit.genes[estimates].notna().all().all() and fit.tumor.notna().all().all()
    assert fit.settings["genes"] == "given"
    assert [s.name for s in fit.report.stages] == ["exact", "genes_at_purity"]
    assert fit.report.parameters == 5 + 2 * 80
    # A mask, or a boolean Series by gene name in another order, names the same genes.
    mask = EXPR.index.isin(named)
    for given in (list(mask), pd.Series(mask, index=EXPR.index)[::-1]):
        assert korvel.fit(EXPR, GROUPS, method="ml", genes=given).purity.equals(fit.purity)


def test_select_genes_shows_the_fits_choice():
    fit = korvel.fit(EXPR, GROUPS)
    table = korvel.select_genes(EXPR, GROUPS)
    assert table.equals(fit.selection)
    assert table.attrs["report"] == fit.report.selection
    assert list(table["selected"]) == list(fit.genes["sets_purity"])
    assert set(table["direction"]) <= {"up", "down", "none"}
    # The choice given back as genes= is the default fit.
    chosen = korvel.fit(EXPR, GROUPS, genes=table.index[table["selected"]])
    assert chosen.purity.equals(fit.purity)
    # Genes that differ in one direction only: a warning, from both.
    folder = FRONT_ENDS / "one_direction"
    expr = korvel.read_expression(folder / "expression.tsv")
    groups = korvel.read_groups(folder / "groups.tsv")
    with pytest.warns(korvel.KorvelWarning, match="lie in one direction") as caught:
        one = korvel.select_genes(expr, groups)
    assert [w.message.kind for w in caught] == ["one_direction"]
    assert one.attrs["report"].outcome == "one_direction"


def test_counts_from_every_input_give_one_fit():
    anndata = pytest.importorskip("anndata")
    counts = np.round(2 ** EXPR)
    # Two genes of a few reads: too low to set the purities, fitted at them.
    counts.loc[["G001", "G002"]] = np.arange(11) % 3
    fit = korvel.fit(counts=counts, groups=GROUPS)
    low = fit.genes["low_count"]
    assert list(low.index[low]) == ["G001", "G002"]
    assert not fit.genes.loc[low, "sets_purity"].any()
    assert fit.genes.loc[low, "tumor_mean"].notna().all()
    assert fit.settings["counts"] and not fit.settings["tmm"]
    # The library's sizes given back, by sample name in another order; an
    # AnnData's layer of counts: the same fit.
    sizes = fit.settings["library_size"]
    adata = anndata.AnnData(X=np.log2(counts.T.to_numpy() + 1),
                            obs=pd.DataFrame({"group": GROUPS}),
                            var=pd.DataFrame(index=counts.index), layers={"counts": counts.T.to_numpy()}, dtype="float64")
    for again in (korvel.fit(counts=counts, groups=GROUPS, library_size=sizes[::-1]),
                  korvel.fit(counts=adata, groups="group", layer="counts")):
        assert bits(again.purity) == bits(fit.purity)
        assert again.tumor.equals(fit.tumor)


def test_tmm_counts_are_the_tools_to_the_bit(cli, tmp_path):
    folder = FRONT_ENDS / "counts"
    status, errors = run_cli(cli, tmp_path / "out", "--counts", folder / "counts.tsv",
                             "--groups", folder / "groups.tsv", "--tmm")
    assert status == 0, errors
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", korvel.KorvelWarning)
        fit = korvel.fit(counts=korvel.read_expression(folder / "counts.tsv"),
                         groups=korvel.read_groups(folder / "groups.tsv"), tmm=True)
    assert fit.settings["tmm"]
    purity = read_text(tmp_path / "out" / "purity.tsv")
    for column in ("purity", "lower", "upper"):
        assert list(purity[column]) == bits(fit.to_frame()[column]), column
    table = read_text(tmp_path / "out" / "tumor_expression.tsv")
    assert table.to_numpy().tolist() == [bits(row) for row in fit.tumor.to_numpy()]
