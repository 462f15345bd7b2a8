"""The table of cases the front ends share (tests/testthat/fixtures/front-ends/
cases.tsv, described there), through korvel.fit: the same starts, the same
kinds of warning and the same refusals as R and the command-line tool, by
the rules the library holds for all three; and, with the tool at hand, the
same purities and bootstrap replicates to the bit."""
import re
import warnings

import pandas as pd
import pytest

import korvel
from conftest import FRONT_ENDS, bits, read_text, run_cli

# The kinds of problem the table names; Python's warnings carry their kind.
TABLE_KINDS = {"few_replicates", "outside_bootstrap", "at_bound", "starts_disagree", "step_cap",
               "not_converged", "few_informative", "no_information", "singular",
               "replicate_nan", "too_few_genes", "degenerate"}
# Each refusal of the table, as korvel.fit words it.
REFUSALS = {"unpaired": r"does not directly follow a normal sample|is a tumor sample;"}

CASES = pd.read_csv(FRONT_ENDS / "cases.tsv", sep="\t", comment="#", dtype=str)


def fit_case(case):
    """One case through korvel.fit: (fit or the refusal, kinds warned of)."""
    folder = FRONT_ENDS / case["data"]
    args = dict(design=case["design"], method=case["method"], starts=int(case["starts"]),
                bootstrap=int(case["bootstrap"]), threads=2)
    if case["method"] == "reference":
        args["reference"] = pd.read_csv(folder / "reference.tsv", sep="\t", index_col=0)
    expr = korvel.read_expression(folder / "expression.tsv")
    groups = korvel.read_groups(folder / "groups.tsv")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = korvel.fit(expr, groups, **args)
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
        assert re.search(REFUSALS[case["refusal"]], str(result))
        return
    assert isinstance(result, korvel.Fit)
    assert kinds == case["warnings"]
    # The report keeps what was warned of.
    reported = sorted({p.kind for p in result.report.warnings} & TABLE_KINDS)
    assert (",".join(reported) or "-") == kinds
    if case["start_purity"] != "-":
        assert ",".join(bits(result.report.starts["purity"])) == case["start_purity"]


@pytest.mark.parametrize("case", [row for _, row in CASES.iterrows() if row["refusal"] == "-"],
                         ids=list(CASES["case"][CASES["refusal"] == "-"]))
def test_case_bits_of_the_tool(case, cli, tmp_path):
    folder = FRONT_ENDS / case["data"]
    args = ["--expr", folder / "expression.tsv", "--groups", folder / "groups.tsv",
            "--design", case["design"], "--method", case["method"], "--threads", 2]
    if case["method"] == "reference":
        args += ["--reference", folder / "reference.tsv"]
    else:
        args += ["--starts", case["starts"]]
    if case["bootstrap"] != "0":
        args += ["--bootstrap", case["bootstrap"]]
    status, errors = run_cli(cli, tmp_path / "out", *args)
    assert status == 0, errors
    result, _ = fit_case(case)
    purity = read_text(tmp_path / "out" / "purity.tsv")
    assert list(purity.index) == list(result.purity.index)
    assert list(purity["purity"]) == bits(result.purity)
    if case["bootstrap"] != "0":
        replicates = read_text(tmp_path / "out" / "bootstrap.tsv")
        assert replicates.to_numpy().tolist() == \
            [bits(row) for row in result.bootstrap.to_numpy()]
