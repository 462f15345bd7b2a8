"""The bundled example through korvel.fit and through the command-line tool,
both reading the same files: the same results to the bit, for every method
and design the example takes, at any thread count and from every kind of
input."""
import numpy as np
import pandas as pd
import pytest

import korvel
from conftest import EXAMPLES, bits, read_text, run_cli, simulate


def test_default_fit_is_the_tools_to_the_bit(example, cli, tmp_path):
    expr, groups = example
    status, errors = run_cli(cli, tmp_path / "out", "--expr", EXAMPLES / "expression.tsv",
                             "--groups", EXAMPLES / "groups.tsv", "--threads", 3)
    assert status == 0, errors
    fit = korvel.fit(expr, groups, threads=2)
    purity = read_text(tmp_path / "out" / "purity.tsv")
    frame = fit.to_frame()
    for column in ("purity", "lower", "upper", "se_logit", "tumor_offset", "tumor_strength",
                   "normal_offset", "at_bound"):
        shown = list(frame[column]) if column == "at_bound" else bits(frame[column])
        assert shown == list(purity[column]), column
    genes = read_text(tmp_path / "out" / "genes.tsv")
    for column in ("normal_mean", "normal_var", "tumor_mean", "tumor_var"):
        assert bits(fit.genes[column]) == list(genes[column]), column
    for name, frame in (("tumor_expression", fit.tumor), ("tumor_sd", fit.tumor_sd)):
        table = read_text(tmp_path / "out" / f"{name}.tsv")
        assert list(table.columns) == list(frame.columns)
        assert table.to_numpy().tolist() == [bits(row) for row in frame.to_numpy()], name


@pytest.mark.parametrize("args", [
    ["--method", "ml", "--bootstrap", "30", "--level", "0.8"],
    ["--method", "joint", "--starts", "2"],
    ["--method", "reference", "--reference", EXAMPLES / "reference.tsv"],
], ids=["ml_bootstrap", "joint", "reference"])
def test_other_methods_are_the_tools_to_the_bit(example, cli, tmp_path, args):
    expr, groups = example
    status, errors = run_cli(cli, tmp_path / "out", "--expr", EXAMPLES / "expression.tsv",
                             "--groups", EXAMPLES / "groups.tsv", *args)
    assert status == 0, errors
    options = dict(zip(args[::2], args[1::2]))
    kwargs = {"method": options["--method"], "starts": int(options.get("--starts", 3)),
              "bootstrap": int(options.get("--bootstrap", 0)),
              "level": float(options.get("--level", 0.95))}
    if "--reference" in options:
        kwargs["reference"] = pd.read_csv(EXAMPLES / "reference.tsv", sep="\t", index_col=0)
    fit = korvel.fit(expr, groups, **kwargs)
    purity = read_text(tmp_path / "out" / "purity.tsv")
    frame = fit.to_frame()
    for column in purity.columns:
        shown = list(frame[column]) if column == "at_bound" else bits(frame[column])
        assert shown == list(purity[column]), column


def test_same_bits_from_every_input_and_thread_count(example):
    expr, groups = example
    reference = korvel.fit(expr, groups, method="ml", threads=1)
    anndata = pytest.importorskip("anndata")
    adata = anndata.AnnData(X=expr.T.to_numpy(), obs=pd.DataFrame(groups),
                            var=pd.DataFrame(index=expr.index), dtype="float64")
    # The groups by name in another order, the groups of an obs column, an
    # array with its names: the same fit.
    shuffled = groups["group"].sample(frac=1, random_state=3)
    for fit in (korvel.fit(expr, shuffled, method="ml", threads=4),
                korvel.fit(adata, "group", method="ml", threads=0),
                korvel.fit(expr.to_numpy(), list(groups["group"]), method="ml",
                           gene_names=expr.index, sample_names=expr.columns)):
        assert bits(fit.purity) == bits(reference.purity)
        assert np.array_equal(fit.tumor.to_numpy(), reference.tumor.to_numpy(), equal_nan=True)


def test_pairs_of_a_groups_table_are_the_tools(cli, tmp_path):
    expr, groups = simulate(genes=50, purity=(0.35, 0.5, 0.6, 0.8), seed=7, matched=True)
    order = [5, 0, 3, 6, 1, 2, 7, 4]  # the pairs apart, the tool pairs them by patient
    expr = expr.iloc[:, order]
    expr.index.name = "gene"
    expr.to_csv(tmp_path / "expr.tsv", sep="\t", float_format="%.17g")
    table = pd.DataFrame({"group": groups[expr.columns],
                          "patient": [f"p{c[1:]}" for c in expr.columns]})
    table.to_csv(tmp_path / "groups.tsv", sep="\t", header=False)
    status, errors = run_cli(cli, tmp_path / "out", "--expr", tmp_path / "expr.tsv", "--groups",
                             tmp_path / "groups.tsv", "--design", "matched")
    assert status == 0, errors
    fit = korvel.fit(korvel.read_expression(tmp_path / "expr.tsv"),
                     korvel.read_groups(tmp_path / "groups.tsv"), design="matched")
    assert fit.settings["method"] == "eb"
    purity = read_text(tmp_path / "out" / "purity.tsv")
    assert list(purity.index) == list(fit.purity.index)
    assert list(purity["purity"]) == bits(fit.purity)
    with pytest.warns(korvel.KorvelWarning, match="unmatched fit does not use it"):
        korvel.fit(expr, table, method="ml")


def test_pairs_by_patient_whatever_the_columns_order():
    expr, groups = simulate(genes=50, purity=(0.35, 0.5, 0.6, 0.8), seed=5, matched=True)
    patients = pd.Series([c[1:] for c in expr.columns], index=expr.columns)
    by_columns = korvel.fit(expr, groups, design="matched", method="ml")
    # Patients sorted as bytes: "1" < "2" < ..., the columns' own order here.
    by_patient = korvel.fit(expr, groups, pairs=patients, method="ml")
    shuffled = expr.columns[[3, 0, 6, 1, 7, 4, 2, 5]]
    moved = korvel.fit(expr[shuffled], groups, pairs=patients, method="ml")
    assert by_patient.settings["design"] == "matched"
    assert bits(by_patient.purity) == bits(by_columns.purity)
    assert bits(moved.purity[by_patient.purity.index]) == bits(by_patient.purity)
    assert list(moved.purity.index) == [c for c in shuffled if c.startswith("T")]
