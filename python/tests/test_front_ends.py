"""The table of cases the front ends share (tests/testthat/fixtures/front-ends/
cases.tsv, described there), through korvel.fit: the same starts, the same
kinds of warning, the same kind of default interval and the same refusals as
R and the command-line tool, by the rules the library holds for all three;
and, with the tool at hand, the same purities, bootstrap replicates,
interval bounds and genes that set the purities to the bit."""
import re
import warnings

import pandas as pd
import pytest

import korvel
from conftest import FRONT_ENDS, bits, read_text, run_cli

# The kinds of problem the table names; Python's warnings carry their kind.
TABLE_KINDS = {"few_replicates", "outside_bootstrap", "at_bound", "starts_disagree", "step_cap",
               "not_converged", "few_informative", "no_information", "singular",
               "replicate_nan", "too_few_genes", "ratio_at_bound", "eb_limits", "wide_intervals",
               "eb_not_positive", "eb_not_finite", "degenerate", "one_direction", "natural_log",
               "large"}
# Each refusal of the table, as korvel.fit words it.
REFUSALS = {"unpaired": r"does not directly follow a normal sample|is a tumor sample;",
            "log10": r"looks like log10 expression", "tiny": r"lies beyond -1 to 1",
            "z_scored": r"looks z-scored", "centred": r"looks centred",
            "linear": r"looks like linear-scale expression"}

CASES = pd.read_csv(FRONT_ENDS / "cases.tsv", sep="\t", comment="#", dtype=str)
FITTED = CASES[CASES["refusal"] == "-"]


def fit_case(case):
    """One case through korvel.fit: (fit or the refusal, kinds warned of)."""
    folder = FRONT_ENDS / case["data"]
    args = dict(design=case["design"], method=case["method"], starts=int(case["starts"]),
                bootstrap=int(case["bootstrap"]), threads=2)
    if case["method"] == "reference":
        args["reference"] = pd.read_csv(folder / "reference.tsv", sep="\t", index_col=0)
    if case["input"] == "counts":
        args["counts"] = korvel.read_expression(folder / "counts.tsv")
    else:
        args["expr"] = korvel.read_expression(folder / "expression.tsv")
    if case["input"] == "genes":
        args["genes"] = (folder / "genes.txt").read_text().split()
    if case["input"] == "no_select":
        args["select"] = False
    groups = korvel.read_groups(folder / "groups.tsv")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = korvel.fit(groups=groups, **args)
        except ValueError as e:
            result = e
    kinds = sorted({w.message.kind for w in caught
                    if issubclass(w.category, korvel.KorvelWarning)} & TABLE_KINDS)
    return result, ",".join(kinds) or "-"


@pytest.mark.parametrize("case", [row for _, row in CASES.iterrows()], ids=list(CASES["case"]))
def test_case(case):
    result, kinds = fit_case(case)
    if case["refusal"] != "-":
        assert isinstance(result, ValueError)
        assert [k for k, pattern in REFUSALS.items() if re.search(pattern, str(result))] == \
            [case["refusal"]]
        return
    assert isinstance(result, korvel.Fit)
    assert kinds == case["warnings"]
    # The report keeps what was warned of.
    reported = sorted({p.kind for p in result.report.warnings} & TABLE_KINDS)
    assert (",".join(reported) or "-") == kinds
    if case["start_purity"] != "-":
        assert ",".join(bits(result.report.starts["purity"])) == case["start_purity"]
    # The default interval is the table's kind: confint() and to_frame() give it.
    if case["interval"] == "-":
        with pytest.raises(ValueError, match="no information interval"):
            result.confint()
        assert result.to_frame()[["lower", "upper"]].isna().all().all()
    else:
        assert result.confint().equals(result.confint(method=case["interval"]))


@pytest.mark.parametrize("case", [row for _, row in FITTED.iterrows()], ids=list(FITTED["case"]))
def test_case_bits_of_the_tool(case, cli, tmp_path):
    folder = FRONT_ENDS / case["data"]
    data = ["--counts", folder / "counts.tsv"] if case["input"] == "counts" else \
        ["--expr", folder / "expression.tsv"]
    args = data + ["--groups", folder / "groups.tsv", "--design", case["design"],
                   "--method", case["method"], "--threads", 2]
    if case["method"] == "reference":
        args += ["--reference", folder / "reference.tsv"]
    else:
        args += ["--starts", case["starts"]]
    if case["bootstrap"] != "0":
        args += ["--bootstrap", case["bootstrap"]]
    if case["input"] == "genes":
        args += ["--genes", folder / "genes.txt"]
    if case["input"] == "no_select":
        args += ["--no-select"]
    status, errors = run_cli(cli, tmp_path / "out", *args)
    assert status == 0, errors
    result, _ = fit_case(case)
    purity = read_text(tmp_path / "out" / "purity.tsv")
    assert list(purity.index) == list(result.purity.index)
    frame = result.to_frame()
    # The purities and the default interval's bounds, and beside an
    # information interval the bootstrap's.
    columns = ["purity"] + (["lower", "upper"] if case["interval"] != "-" else [])
    if case["interval"] == "information" and case["bootstrap"] != "0":
        columns += ["bootstrap_lower", "bootstrap_upper"]
    for column in columns:
        assert list(purity[column]) == bits(frame[column]), column
    if case["interval"] == "-":
        assert "lower" not in purity.columns
    if case["bootstrap"] != "0":
        replicates = read_text(tmp_path / "out" / "bootstrap.tsv")
        assert replicates.to_numpy().tolist() == \
            [bits(row) for row in result.bootstrap.to_numpy()]
    # The same genes set the purities, of those fitted (genes.tsv says which
    # where some did not).
    genes = read_text(tmp_path / "out" / "genes.tsv")
    fitted = ~result.genes["left_out"]
    sets = genes["sets_purity"] == "yes" if "sets_purity" in genes.columns else \
        pd.Series(True, index=genes.index)
    assert list(sets[fitted]) == list(result.genes["sets_purity"][fitted])
