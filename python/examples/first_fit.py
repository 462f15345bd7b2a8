"""A first analysis with korvel: the bundled example, fitted, compared with
its truth, and drawn.

    python3 python/examples/first_fit.py [EXAMPLES [FIGURE]]

EXAMPLES is the checkout's examples/ folder (the default, found from this
file), FIGURE the image to write (default first_fit.png). The example is
drawn from the model, with its truth beside it: 8 normal and 12 tumor
samples on 300 genes.
"""
import pathlib
import sys

import matplotlib

matplotlib.use("Agg")  # a file, not a window
import matplotlib.pyplot as plt  # noqa: E402
import pandas as pd  # noqa: E402

import korvel  # noqa: E402

examples = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                        pathlib.Path(__file__).resolve().parents[2] / "examples")
figure = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "first_fit.png")

# %% The data: log2 expression (genes x samples) and each sample's group.
expr = korvel.read_expression(examples / "expression.tsv")
groups = korvel.read_groups(examples / "groups.tsv")
print(f"{expr.shape[0]} genes; {(groups['group'] == 'normal').sum()} normal and "
      f"{(groups['group'] == 'tumor').sum()} tumor samples")

# %% The fit: the library's default method for the design (here "eb"). The
# library chooses the genes that set the purities (genes= would name them,
# select=False take them all) and fits the others at the purities.
fit = korvel.fit(expr, groups)
print(fit)
chosen = fit.report.selection
print(f"{chosen.selected} of {len(fit.genes)} genes set the purities ({chosen.selected_up} with "
      f"the tumor above the normal, {chosen.selected_down} below); the others were fitted at them")

# %% The purities and their 95% intervals beside the truth.
table = fit.to_frame().join(
    pd.read_csv(examples / "truth_purity.tsv", sep="\t", index_col=0)["purity"]
    .rename("truth"))
held = ((table["lower"] <= table["truth"]) & (table["truth"] <= table["upper"])).mean()
error = ((table["purity"] - table["truth"]) ** 2).mean() ** 0.5
print(table[["purity", "lower", "upper", "truth"]].round(3))
print(f"root mean square error {error:.3f}; the intervals hold {held:.0%} of the true purities")

# %% The deconvolved tumor expression beside the true tumor expression.
truth = pd.read_csv(examples / "truth_tumor.tsv", sep="\t", index_col=0)
tumor = fit.tumor[truth.columns].loc[truth.index]

left, right = plt.subplots(1, 2, figsize=(10, 4.5))[1]
order = table.sort_values("truth").index
left.errorbar(table.loc[order, "truth"], table.loc[order, "purity"],
              yerr=[table.loc[order, "purity"] - table.loc[order, "lower"],
                    table.loc[order, "upper"] - table.loc[order, "purity"]],
              fmt="o", capsize=3)
left.plot([0, 1], [0, 1], color="grey", linestyle=":")
left.set(xlabel="true purity", ylabel="estimated purity (95% interval)",
         title=f"Purity (RMSE {error:.3f})", xlim=(0, 1), ylim=(0, 1))
for sets, label in ((True, "genes that set the purities"), (False, "genes fitted at them")):
    genes = fit.genes.loc[truth.index, "sets_purity"] == sets
    right.scatter(truth[genes].to_numpy().ravel(), tumor[genes].to_numpy().ravel(), s=2,
                  alpha=0.3, label=label)
right.legend(markerscale=4)
low, high = truth.to_numpy().min(), truth.to_numpy().max()
right.plot([low, high], [low, high], color="grey", linestyle=":")
right.set(xlabel="true log2 tumor expression", ylabel="deconvolved (posterior mean)",
          title="Tumor expression, every tumor cell")
plt.tight_layout()
plt.savefig(figure, dpi=100)
print(f"wrote {figure}")
