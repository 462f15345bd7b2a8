"""What korvel raises and warns of."""
from __future__ import annotations

from typing import NamedTuple


class KorvelError(RuntimeError):
    """A fit that could not give results: purities that were not fitted, or
    a failure of the library."""


class KorvelWarning(UserWarning):
    """A result that is doubtful, or an input that may not be what was meant.

    Attributes
    ----------
    kind : str
        What the warning is about, one word: ``"degenerate"``, ``"starts_disagree"``,
        ``"step_cap"``, ``"not_converged"``, ``"eb_not_finite"``,
        ``"eb_not_positive"``, ``"eb_not_converged"``, ``"eb_limits"``,
        ``"ratio_at_bound"``, ``"singular"``, ``"at_bound"``,
        ``"no_information"``, ``"wide_intervals"``, ``"too_few_genes"``,
        ``"few_informative"``,
        ``"few_replicates"``, ``"replicate_nan"``, ``"outside_bootstrap"``,
        ``"not_finite"``, ``"far"``, ``"zero_variance"``, ``"left_out"``,
        ``"one_direction"`` (the genes that differ lie in one direction),
        the scale of the data (``"large"``, ``"log10"``, ``"natural_log"``),
        ``"ignored"`` or ``"anndata_columns"``. Where the front ends' shared
        table of cases names a kind of warning of R and the command-line
        tool, this is its name.
    """

    def __init__(self, kind: str, message: str):
        super().__init__(message)
        self.kind = kind


class Problem(NamedTuple):
    """One warning of a fit: its kind and its message."""

    kind: str
    message: str

    def warning(self) -> KorvelWarning:
        return KorvelWarning(self.kind, self.message)
