"""Shared fixtures of korvel's tests: the checkout's example and the table of
cases the front ends share, small data sets drawn from the model, and the
command-line tool of the same sources (KORVEL_CLI, as CTest gives it) where
it is at hand."""
import os
import pathlib
import subprocess

import numpy as np
import pandas as pd
import pytest

import korvel

ROOT = pathlib.Path(os.environ.get("KORVEL_SOURCE_DIR",
                                   pathlib.Path(__file__).resolve().parents[2]))
EXAMPLES = ROOT / "examples"
FRONT_ENDS = ROOT / "tests" / "testthat" / "fixtures" / "front-ends"


@pytest.fixture(scope="session")
def example():
    """The bundled example: expression (genes x samples) and groups."""
    return (korvel.read_expression(EXAMPLES / "expression.tsv"),
            korvel.read_groups(EXAMPLES / "groups.tsv"))


@pytest.fixture(scope="session")
def cli():
    """The command-line tool built from the same sources, or a skip."""
    path = os.environ.get("KORVEL_CLI", "")
    if not path or not os.path.isfile(path):
        pytest.skip("the command-line tool is not at hand (KORVEL_CLI)")
    return path


def run_cli(cli, out, *args):
    """One run of the tool: (exit status, standard error)."""
    done = subprocess.run([cli, *map(str, args), "--out", str(out), "--quiet"],
                          capture_output=True, text=True)
    return done.returncode, done.stderr


def read_text(path):
    """A tab-separated output table of the tool, its numbers as written."""
    return pd.read_csv(path, sep="\t", dtype=str, keep_default_na=False, index_col=0)


def bits(values):
    """Doubles as the tool writes them (%.17g, NaN, Inf), to compare to the bit."""
    words = {"nan": "NaN", "inf": "Inf", "-inf": "-Inf"}
    return [words.get(t, t) for t in ("%.17g" % v for v in values)]


def simulate(genes=60, normals=6, purity=(0.3, 0.45, 0.6, 0.75), seed=1, matched=False,
             sd=0.25, shift=1.2):
    """Log2 expression drawn from the model (genes x samples; values on a grid
    of 2^-10, written exactly in any decimal form) and its groups: normal
    cells N(muN, sd^2), tumor cells N(muT, sd^2), a tumor sample of purity p
    the log2 of p 2^tumor + (1 - p) 2^normal. matched: each tumor sample
    after its patient's normal sample, its normal part drawn about that
    sample's values."""
    rng = np.random.default_rng(seed)
    tumors = len(purity)
    mu_n = rng.uniform(5, 11, genes)
    mu_t = mu_n + rng.normal(0, shift, genes)
    if matched:
        normals = tumors
    normal = rng.normal(mu_n[:, None], sd, (genes, normals))
    tumor = []
    for j, p in enumerate(purity):
        t = rng.normal(mu_t, sd)
        n = rng.normal(normal[:, j], 0.5 * sd) if matched else rng.normal(mu_n, sd)
        tumor.append(np.log2(p * 2 ** t + (1 - p) * 2 ** n))
    if matched:
        values = np.column_stack([c for j in range(tumors) for c in (normal[:, j], tumor[j])])
        names = [f"{k}{j + 1}" for j in range(tumors) for k in "NT"]
        groups = ["normal", "tumor"] * tumors
    else:
        values = np.column_stack([normal] + tumor)
        names = [f"N{j + 1}" for j in range(normals)] + [f"T{j + 1}" for j in range(tumors)]
        groups = ["normal"] * normals + ["tumor"] * tumors
    expr = pd.DataFrame(np.round(values * 1024) / 1024, columns=names,
                        index=[f"G{g + 1:03d}" for g in range(genes)])
    return expr, pd.Series(groups, index=names, name="group")
