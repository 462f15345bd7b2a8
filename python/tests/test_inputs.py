"""Input that korvel.fit refuses, each with an error that names the argument
and the gene or sample at fault, and the readers of the tool's tables."""
import numpy as np
import pandas as pd
import pytest

import korvel
from conftest import simulate

EXPR, GROUPS = simulate(genes=40, seed=11)


def with_value(gene, sample, value):
    e = EXPR.copy()
    e.loc[gene, sample] = value
    return e


def renamed(columns):
    e = EXPR.copy()
    e.columns = columns
    return e


COUNTS = np.round(2 ** EXPR)


def counts_with(gene, sample, value):
    c = COUNTS.copy()
    c.loc[gene, sample] = value
    return c


# (case, arguments of korvel.fit, the exception, what its message says)
REFUSALS = [
    ("not finite", dict(expr=with_value("G007", "T2", np.nan)), ValueError,
     r"not a finite number.*gene 'G007' \(row 7\), sample 'T2' \(column 8\)"),
    ("2^x not a double", dict(expr=with_value("G003", "N1", 1100.0)), ValueError,
     r"outside \[-1074, 1024\).*gene 'G003'.*sample 'N1'"),
    ("linear scale", dict(expr=2 ** (0.8 * EXPR)), ValueError,
     r"looks like linear-scale expression"),
    ("below 0 for joint", dict(expr=with_value("G002", "T1", -0.5), method="joint"), ValueError,
     r"below 0 \(log2\).*gene 'G002'.*method='joint'"),
    ("sample twice", dict(expr=renamed(["N1"] * 2 + list(EXPR.columns[2:])),
                          groups=list(GROUPS)), ValueError, r"sample name 'N1' twice"),
    ("not numeric", dict(expr=EXPR.assign(T1="x")), TypeError, r"column 'T1' .* not numeric"),
    ("no genes", dict(expr=EXPR.iloc[:0]), ValueError, r"has no genes"),
    ("group word", dict(groups=GROUPS.replace({"tumor": "cancer"})), ValueError,
     r"entry 7 \(sample 'T1'\) is 'cancer'.*normal= and tumor="),
    ("one normal too few", dict(groups=GROUPS.where(GROUPS.index != "N1", "tumor")
                                .where(~GROUPS.index.isin(["N2", "N3", "N4", "N5"]), "tumor")),
     ValueError, r"at least two normal and two tumor samples; groups has 1 normal and 9"),
    ("groups short", dict(groups=list(GROUPS)[:-1]), ValueError, r"9 entries but expr has 10"),
    ("groups without a sample", dict(groups=GROUPS.drop("T3")), ValueError,
     r"no entry for sample 'T3'"),
    ("groups of another sample", dict(groups=pd.concat([GROUPS, pd.Series({"X": "tumor"})])),
     ValueError, r"entry for 'X', which is not a sample"),
    ("obs column without AnnData", dict(groups="group"), TypeError, r"names an obs column"),
    ("label of neither", dict(groups=GROUPS.replace({"normal": "N"}), normal="N", tumor="T"),
     ValueError, r"tumor='T' matches no entry of groups"),
    ("method", dict(method="em"), ValueError, r"method='em' is not a method"),
    ("joint matched", dict(method="joint", design="matched"), ValueError,
     r"nothing to fit in the matched design"),
    ("first sample a tumor", dict(design="matched", expr=EXPR[EXPR.columns[::-1]]), ValueError,
     r"the first sample, 'T4' \(column 1\), is a tumor sample"),
    ("pairs and unmatched", dict(design="unmatched", pairs=["a"] * 10), ValueError,
     r"pairs= pairs each tumor sample"),
    ("patient of one sample", dict(pairs=pd.Series(
        [None] * 6 + ["p1", "p2", "p3", "p4"], index=EXPR.columns)), ValueError,
     r"patient 'p1' has 0 normal samples and 1 tumor sample \('T1' \(column 7\)\)"),
    ("tumor of no patient", dict(pairs=[None] * 10), ValueError,
     r"tumor sample 'T1' \(column 7\) has no patient"),
    ("control setting", dict(control={"max_steps": 5}), ValueError,
     r"'max_steps' is not a setting"),
    ("control range", dict(control={"purity_lower": 0.6, "purity_upper": 0.5}), ValueError,
     r"purity_lower \(0.6\) must be below purity_upper \(0.5\)"),
    ("control start outside", dict(control={"start_purity": [0.2, 1.5]}), ValueError,
     r"control\['start_purity'\] must be one or more purities from purity_lower"),
    ("starts and start purities", dict(starts=2, control={"start_purity": [0.4, 0.5, 0.6]}),
     ValueError, r"starts=2 but control\['start_purity'\] gives 3 starts"),
    ("starts", dict(starts=0), ValueError, r"starts must be a whole number from 1 to 10000"),
    ("threads", dict(threads=2.5), TypeError, r"threads must be a whole number"),
    ("seed", dict(seed=(1, 2, -3)), ValueError, r"seed: entry 3 \(-3\)"),
    ("level", dict(level=1.0), ValueError, r"level must be one number inside \(0, 1\)"),
    ("no reference", dict(method="reference"), ValueError, r"needs reference="),
    ("reference without a gene", dict(method="reference", reference=pd.DataFrame(
        {"mean": 8.0, "var": 0.1}, index=EXPR.index[1:])), ValueError,
     r"no row for 1 gene of expr, such as 'G001'"),
    ("reference unnamed", dict(method="reference", reference=np.ones((40, 2))), ValueError,
     r"not said by name"),
    ("reference two means", dict(method="reference", reference=pd.DataFrame(
        {"mean": 8.0, "Tumor_Mean": 8.0}, index=EXPR.index)), ValueError,
     r"2 columns of tumor means \('mean', 'Tumor_Mean'\)"),
    ("reference negative variance", dict(method="reference", reference=pd.DataFrame(
        {"mean": 8.0, "var": -1.0}, index=EXPR.index)), ValueError,
     r"tumor variance of gene 'G001' \(row 1\) is negative"),
    ("layer of a DataFrame", dict(layer="counts"), TypeError, r"layer= picks a layer"),
    ("array names", dict(expr=EXPR.to_numpy(), sample_names=list("abc")), ValueError,
     r"sample_names has 3 names but expr has 10 columns"),
    # RNA-seq counts
    ("expr and counts", dict(counts=COUNTS), TypeError, r"either expr .* or counts=.*not both"),
    ("no data", dict(expr=None), TypeError, r"give the log2 expression as expr, or RNA-seq"),
    ("library size of expr", dict(library_size=[1e6] * 10), TypeError,
     r"library_size= goes with counts="),
    ("tmm of expr", dict(tmm=True), TypeError, r"tmm=True normalises the library sizes of counts"),
    ("negative count", dict(expr=None, counts=counts_with("G004", "T1", -1)), ValueError,
     r"counts has a negative count: -1.0 at gene 'G004' \(row 4\), sample 'T1' \(column 7\)"),
    ("count not finite", dict(expr=None, counts=counts_with("G002", "N3", np.inf)), ValueError,
     r"counts has a value that is not a finite number: inf at gene 'G002'"),
    ("sample without reads", dict(expr=None, counts=COUNTS.assign(N2=0.0)), ValueError,
     r"counts: sample 'N2' \(column 2\) has no reads"),
    ("counts logged", dict(expr=None, counts=EXPR), ValueError,
     r"counts looks like log values, not counts: its largest value is 1[01]\."),
    ("library size", dict(expr=None, counts=COUNTS, library_size=[1e6] * 9 + [0]), ValueError,
     r"library_size must be one positive number per sample of counts; the entry of sample "
     r"'T4' \(column 10\) is 0"),
    ("counts of the joint fit", dict(expr=None, counts=COUNTS, method="joint"), ValueError,
     r"counts= takes the fits of the exact likelihood"),
    # The genes that set the purities
    ("genes of the joint fit", dict(method="joint", genes=["G001"]), ValueError,
     r"genes= and select= choose the genes that set the purities of method=\"eb\" and \"ml\""),
    ("genes and select", dict(genes=["G001"], select=False), ValueError,
     r"genes= names the genes .* give one"),
    ("gene unknown", dict(genes=["G001", "X1"]), ValueError,
     r"genes: 1 name is not a gene of expr, such as 'X1'"),
    ("genes of a mask", dict(genes=[True, False]), ValueError,
     r"genes: 2 True and False for the 40 genes of expr"),
    ("genes constant", dict(expr=with_value("G001", "T1", 6.0).assign(T2=6.0, T3=6.0, T4=6.0),
                            genes=["G001"]), ValueError,
     r"none of the genes named by genes= can set the purities"),
    ("select", dict(select="yes"), TypeError, r"select must be None, True or False"),
]


@pytest.mark.parametrize("args, error, message", [c[1:] for c in REFUSALS],
                         ids=[c[0] for c in REFUSALS])
def test_refusals(args, error, message):
    args = {"expr": EXPR, "groups": GROUPS, **args}
    with pytest.raises(error, match=message):
        korvel.fit(args.pop("expr"), args.pop("groups"), **args)


def test_refusals_of_anndata():
    anndata = pytest.importorskip("anndata")
    adata = anndata.AnnData(X=EXPR.T.to_numpy(), obs=pd.DataFrame({"tissue": GROUPS}),
                            var=pd.DataFrame(index=EXPR.index), dtype="float64")
    with pytest.raises(ValueError, match=r"groups='kind' is not a column of expr.obs; its "
                                         r"columns: 'tissue'"):
        korvel.fit(adata, "kind")
    with pytest.raises(ValueError, match=r"layer='counts' is not a layer of expr"):
        korvel.fit(adata, "tissue", layer="counts")


def test_labels_and_words_of_groups():
    # Other labels by normal= or tumor=, the usual words in any case, 0/1
    # and booleans: the same codes.
    reference = korvel.fit(EXPR, GROUPS, method="ml")
    tissue = GROUPS.map({"normal": "Solid Tissue Normal", "tumor": "Primary Tumor"})
    for groups, labels in ((tissue, {"normal": "Solid Tissue Normal"}),
                           (tissue, {"tumor": ["Primary Tumor"]}),
                           (GROUPS.str.upper().str.replace("TUMOR", "Tumour"), {}),
                           (list((GROUPS == "tumor").astype(int)), {}),
                           (GROUPS == "tumor", {})):
        fit = korvel.fit(EXPR, groups, method="ml", **labels)
        assert list(fit.purity.index) == list(reference.purity.index)
        assert fit.purity.equals(reference.purity)


def test_large_values_and_ignored_arguments_warn():
    shifted = EXPR + 25  # log2 data moved up: large, but not skewed as linear data are
    with pytest.warns(korvel.KorvelWarning, match="unusually large for log2") as caught:
        korvel.fit(shifted, GROUPS, method="ml")
    assert "large" in {w.message.kind for w in caught}
    with pytest.warns(korvel.KorvelWarning, match="reference= is used only with"):
        korvel.fit(EXPR, GROUPS, method="ml", reference=EXPR.iloc[:, 0])


def test_read_tables(tmp_path):
    (tmp_path / "groups.tsv").write_text("sample\tgroup\tpatient\nN1\tnormal\tp1\n"
                                         "T1\tTumor\tp1\nN2\t0\t\nT2\t1\tNA\n")
    g = korvel.read_groups(tmp_path / "groups.tsv")
    assert list(g.index) == ["N1", "T1", "N2", "T2"]
    assert list(g["group"]) == ["normal", "Tumor", "0", "1"]
    assert list(g["patient"]) == ["p1", "p1", None, None]
    (tmp_path / "plain.tsv").write_text("N1\tnormal\nT1\ttumor\n")
    assert list(korvel.read_groups(tmp_path / "plain.tsv").index) == ["N1", "T1"]
    (tmp_path / "expr.tsv").write_text("gene\tN1\tT1\n007\t1.5\t2\nNA\t0.1\tx\n")
    with pytest.raises(ValueError, match=r"gene 'NA', sample 'T1' is not a number: 'x'"):
        korvel.read_expression(tmp_path / "expr.tsv")
    (tmp_path / "expr.tsv").write_text("gene\tN1\tT1\n007\t1.5\t2\nNA\t0.1\t0.3\n")
    e = korvel.read_expression(tmp_path / "expr.tsv")
    assert list(e.index) == ["007", "NA"] and e.loc["NA", "T1"] == 0.3
