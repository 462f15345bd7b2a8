"""korvel: purity, normal and tumor expression, and deconvolved pure tumor
expression of mixed tumor samples, from log2 expression of pure normal
samples and of tumor samples.

The package calls the korvelv1 library, the one the command-line tool
``korvel`` and the R package korvelv1 call, and gives their results to the
bit: the same defaults, checks, warnings and rules, all the library's.

    >>> import korvel
    >>> expr = korvel.read_expression("examples/expression.tsv")
    >>> fit = korvel.fit(expr, korvel.read_groups("examples/groups.tsv"))
    >>> fit.to_frame()

See :func:`korvel.fit` for every option, :class:`korvel.Fit` for the result,
and :func:`korvel.select_genes` for the genes the fit chooses to set the
purities.
"""
try:
    from . import _native  # noqa: F401
except ImportError as e:  # pragma: no cover - a source folder on the path
    raise ImportError(
        "korvel's compiled extension (korvel._native) is missing: install the package "
        "(pip install --no-build-isolation ./python from a checkout) and import it from "
        "outside its source folder") from e

from ._errors import KorvelError, KorvelWarning, Problem
from ._fit import (EbReport, ExactReport, Fit, FitReport, JointReport, StageReport,
                   control_defaults, fit, select_genes)
from ._genes import SelectionReport
from ._io import read_expression, read_groups

__version__ = "0.99.3"

__all__ = ["fit", "Fit", "FitReport", "StageReport", "ExactReport", "EbReport", "JointReport",
           "SelectionReport", "KorvelError", "KorvelWarning", "Problem", "control_defaults",
           "read_expression", "read_groups", "select_genes"]
