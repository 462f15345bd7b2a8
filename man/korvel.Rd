\name{korvel}
\alias{korvel}
\title{Deconvolve Mixed Tumor Samples into Purity and Pure Tumor Expression}
\description{
  Given log2 expression of pure normal samples and of tumor samples that are
  mixtures of tumor and normal cells, measured on the same genes,
  \code{korvel} estimates for every tumor sample its tumor proportion
  (purity), for every gene the distribution of its expression in normal and
  in tumor cells (a normal distribution on the log2 scale each), and for
  every tumor sample and gene the deconvolved pure tumor expression.
}
\usage{
korvel(expr, groups, design = c("unmatched", "matched"),
       method = c("joint", "reference", "ml"), reference = NULL, starts = 3,
       integration = c("fixed", "adaptive"),
       seed = c(123456789, 362436069, 521288629), threads = NULL,
       verbose = FALSE, normal = NULL, tumor = NULL, assay = NULL,
       control = list(), bootstrap = 0)
}
\arguments{
  \item{expr}{log2 expression, genes in rows and samples in columns: a
    numeric matrix, a data frame of numeric columns, a matrix of the
    \pkg{Matrix} package (sparse or dense), an \code{ExpressionSet}
    (needs the \pkg{Biobase} package) or a \code{SummarizedExperiment} (needs
    the \pkg{SummarizedExperiment} package), whose assay \code{assay} is
    used. Every value must be a finite number from -1074 to below 1024
    (where \eqn{2^x} is a finite positive double), and, for the joint and
    the reference fit, at least 0: see \sQuote{The scale of the data}.
    Sample names and gene names, where there are any, must each be
    unique.}
  \item{groups}{one entry per sample (column of \code{expr}): \code{0} for a
    pure normal sample and \code{1} for a tumor (mixed) sample, or logical
    (\code{TRUE} = tumor), or labels (a character vector or factor):
    \code{"normal"} and \code{"tumor"} (or \code{"tumour"}) in any case,
    or any labels that \code{normal} and \code{tumor} name. For a
    \code{SummarizedExperiment} or \code{ExpressionSet}, \code{groups} may
    also be the name of a column of its sample annotation (\code{colData},
    \code{phenoData}) that holds them. At least two samples of each group are
    needed. If \code{groups} has names, they must be the column names of
    \code{expr}, in the same order.}
  \item{design}{\code{"unmatched"}: the normal and the tumor samples come
    from different patients. \code{"matched"}: every tumor sample directly
    follows, in the columns of \code{expr}, the normal sample of the same
    patient (so the first sample is a normal one); further normal samples
    may stand anywhere. The matched design works with
    \code{method = "reference"} and \code{method = "ml"} (which models each
    tumor sample's normal part on its own normal sample: see \sQuote{The
    maximum-likelihood fit}); the joint fit's likelihood takes the same
    value at every purity there, so it is refused.}
  \item{method}{the estimation method (see \sQuote{Which method}).
    \code{"joint"} (the default): a multi-start Nelder-Mead fit of a
    convolution likelihood over all tumor samples at once.
    \code{"reference"}: a golden-section fit of every tumor sample to the
    tumor profile given in \code{reference}. \code{"ml"}: the exact
    maximum-likelihood fit of the same model, of all purities and all tumor
    means and variances together (see \sQuote{The maximum-likelihood
    fit}).}
  \item{reference}{for \code{method = "reference"}: the per-gene tumor mean
    and variance on the log2 scale, a two-column numeric matrix or data
    frame (mean first). When both \code{reference} and \code{expr} have row
    names, the rows are matched by gene name (every gene of \code{expr} must
    be present; further rows are ignored); otherwise \code{reference} has one
    row per gene, in the order of \code{expr}. Only the means enter the fit.
    Ignored, with a warning, by the other methods.}
  \item{starts}{the number of starts, a whole number of at least 1. The
    joint fit draws its starting points from the generator state
    \code{seed}. The maximum-likelihood fit starts with every purity at one
    value: 0.3, 0.5 and 0.7 for the default 3 starts, else \code{starts}
    values spread evenly from 0.3 to 0.7 (0.5 for one; start \eqn{k} the
    double nearest to \eqn{0.3 + 0.4 k / (n - 1)}, the library's rule, so
    that the command-line tool's \code{--starts} gives the same bits), or
    the values of \code{control$start_purity}. Not used by the reference
    fit.}
  \item{integration}{how the joint fit's likelihood integrates over the
    unknown tumor part of every observation. \code{"fixed"}: a grid of 50
    points for every informative observation. \code{"adaptive"}: a grid
    whose size grows with the observed value, over the observations whose
    log2 value lies between 1 and 5 units from the gene's normal mean
    (slower on highly expressed genes). Used by the joint fit only.}
  \item{seed}{the state of the random generator (the KISS generator of
    Marsaglia): three whole numbers from 0 to \eqn{2^{64} - 1}, as numbers or
    as character strings of digits. Doubles hold every whole number only up
    to \eqn{2^{53}}; give larger words as strings (for example
    \code{"18446744073709551615"}). The same seed and data give the same
    results, bit for bit, whatever the number of threads, the bootstrap's
    replicates included (their genes are drawn from a stream of their own
    made from the seed). The default is Marsaglia's customary seed.}
  \item{threads}{the number of threads of the library's per-cell loops;
    \code{0} uses every core that the R process may run on. The default,
    \code{NULL}, takes \code{getOption("korvel.threads")}, else the
    environment variable \env{OMP_NUM_THREADS}, else every core; at most
    \env{OMP_THREAD_LIMIT} when that is set, and at most 2 when
    \env{_R_CHECK_LIMIT_CORES_} is set (as the checks of CRAN and
    Bioconductor require). A number given here is used as it is. The
    results do not depend on it.}
  \item{verbose}{\code{FALSE} (the default) keeps the library quiet: in an
    interactive session a fit shows one progress bar (see
    \sQuote{Progress}), and nothing else is printed. \code{TRUE} prints
    the library's own lines to the R console instead: the opening lines, one
    line per sample read, the steps of the run and, for the joint fit, one
    line per evaluation of the likelihood. Errors, warnings and messages are
    given either way.}
  \item{normal, tumor}{the labels of \code{groups} that mark normal and
    tumor samples, compared exactly. With only \code{normal} given every
    other label is tumor; with only \code{tumor} given every other label is
    normal; with both, every label must be one of them. \code{NULL} (the
    default for both) takes the usual words (see \code{groups}).}
  \item{assay}{for a \code{SummarizedExperiment} or \code{ExpressionSet}:
    the assay to use, by name or number; \code{NULL} (the default) takes
    the first (\code{exprs} for an \code{ExpressionSet}).}
  \item{control}{for \code{method = "ml"}: a list of its settings, as
    \code{\link{optim}} takes its \code{control}; what it leaves out keeps
    its default. Each setting is checked, and an unknown name is an error.
    \describe{
      \item{\code{start_purity}}{the purity that every tumor sample takes at
        each start, one value per start (see \code{starts}).}
      \item{\code{purity_lower}, \code{purity_upper}}{the bounds of every
        purity, \eqn{0 <} lower \eqn{<} upper \eqn{< 1} (0.001 and 0.999).}
      \item{\code{normal_var_floor}}{the least normal variance (log2 scale),
        \eqn{> 0} (\code{1e-4}).}
      \item{\code{tumor_var_floor}}{the least tumor variance (log2 scale),
        \eqn{> 0} (0.01).}
      \item{\code{moderate}}{\code{TRUE} (the default): moderate the normal
        variances by empirical Bayes; \code{FALSE}: each gene keeps its
        sample variance.}
      \item{\code{ratio_lower}, \code{ratio_upper}, \code{ratio_start}}{in
        the matched design, the bounds of the variance ratio \eqn{r},
        \eqn{0 <} lower \eqn{\le} upper (0.05 and 4), and its value at every
        start (0.25).}
      \item{\code{alternations}}{rounds of EM and per-sample search before
        the Newton steps, \eqn{\ge 0} (1).}
      \item{\code{max_newton}}{Newton steps per start at most, \eqn{\ge 0}
        (100).}
      \item{\code{tolerance}}{the stopping rule: stop when a full Newton
        step would raise the log-likelihood by less than this per tumor
        cell, \eqn{> 0} (\code{1e-9}).}
      \item{\code{screen_genes}}{with more genes than this, the starts are
        compared on this many genes spread evenly over all, and the best is
        then fitted on all genes; 0: every start uses all genes (2000).}
      \item{\code{screen_steps}}{the Newton steps every start takes before
        the starts are compared; the best then runs on to convergence; 0:
        every start runs to convergence (8).}
    }
    Ignored, with a warning, by the other methods.}
  \item{bootstrap}{the number \eqn{B} of bootstrap replicates of the
    purities, a whole number of at least 0 (0, the default: none). Each
    replicate refits the same method with the same settings on the genes
    drawn \eqn{n} times with replacement; \code{confint(fit, method =
    "bootstrap")} gives their percentile intervals (see \sQuote{Intervals}).
    A replicate costs a whole fit: a few hundred replicates are a usual
    choice, and the ends of a 95\% interval need about 1000 to be stable.}
}
\details{
  The library's generator state is handed to it directly: a run reads and
  writes no file and does not change the working directory.

  Every argument is checked before the library is called, and a bad one is
  reported as an error of class \code{"korvel_error"} that names the
  problem. A run that the library itself refuses or cannot complete becomes
  an error of class \code{"korvel_run_error"} with the library's message.
  The arguments are only read, never modified.

  A long run can be interrupted (Ctrl-C, or the stop button of a GUI): the
  library notices the request within a fraction of a second, releases its
  state and returns, and R handles the interrupt as usual (a condition of
  class \code{"interrupt"}, which \code{tryCatch(..., interrupt = )} can
  catch).
}
\section{Which method}{
  The joint fit is the default and stays as it has always been, so that
  earlier analyses give the same numbers. Measured against the truth it is
  not an estimator to rely on: on data drawn from its own model (12 and 30
  tumors on 300 genes) its purities have a root mean square error (RMSE) of
  0.10 to 0.27 and a bias of up to 0.24, low purities come out too high, and
  on cohorts of 30 to 50 tumors its 200 simplex steps barely leave the
  random start, so that a purity may move by up to 0.7 from one seed to
  another.

  \code{method = "ml"} fits the same model by exact maximum likelihood and is
  the one to use where the purities matter (comparing samples and cohorts,
  adjusting downstream models, filtering). On 50 fresh draws from the model
  per setting, with 300 genes and 8 normal samples, its purities had an RMSE
  of 0.05 with 12 tumors and 0.02 with 30 (bias +0.045 and +0.01), where
  the joint fit's had 0.17 and 0.21 (bias +0.04 and -0.15); in the matched
  design 0.006 (the joint fit has nothing to fit there); with heavier-tailed
  tumor expression (Student t, 5 degrees of freedom) or 10\% of the genes
  off the model, 0.02 to 0.05 still. It gives every purity an
  information-based interval, posterior standard deviations of the
  deconvolved expression and a real log-likelihood, works in both designs,
  takes any log2 values (log-CPM, negative log2), and at the bundled
  example's size it is 12 to 19 times faster than the joint fit.

  \code{method = "reference"} fits every sample to a known tumor profile (of
  pure tumor samples, cell lines or an earlier study): use it when such a
  profile exists and is trusted: given the true profile, its purities had an
  RMSE of 0.03 in the same draws. They are only as good as the profile; it
  has no intervals but the bootstrap's.
}
\section{The maximum-likelihood fit}{
  The model: for tumor sample \eqn{j} and gene \eqn{g} the observed linear
  value is \eqn{y = (1 - \pi_j) N + \pi_j T}, with \eqn{\log_2 T \sim
  N(\mu_{T,g}, \sigma^2_{T,g})}{log2 T ~ N(muT_g, varT_g)} and, independent of it, in the unmatched
  design \eqn{\log_2 N \sim N(\mu_{N,g}, \sigma^2_{N,g})}{log2 N ~
  N(muN_g, varN_g)}. The normal
  parameters come from the normal samples: \eqn{\mu_{N,g}} their mean and
  \eqn{\sigma^2_{N,g}} their sample variance moderated by empirical Bayes
  (Smyth, 2004: a scaled inverse chi-square prior whose degrees of freedom
  and scale are fitted to all genes' sample variances, the posterior
  variance \eqn{(d_0 s_0^2 + d s_g^2) / (d_0 + d)}), then floored at
  \code{normal_var_floor}. In the matched design each tumor sample's normal
  part is centred on its own patient's normal sample instead:
  \eqn{\log_2 N \sim N(x_{g}, r \sigma^2_{N,g})}{log2 N ~ N(x_g, r
  varN_g)}, \eqn{x_g} the value of the
  normal sample that precedes the tumor sample and \eqn{r} one variance
  ratio for the whole data set, fitted with the rest (within
  \code{ratio_lower} and \code{ratio_upper}): how far a tumor's normal cells
  stray from its patient's normal sample, relative to the spread between
  normal samples. Further normal samples enter the normal variances.

  The density of a cell's log2 value is a one-dimensional integral over how
  \eqn{y} splits between the two parts, computed to about \eqn{10^{-10}}
  relative. The fit maximises the sum of all tumor cells' log-likelihoods
  over all purities (within \code{purity_lower} and \code{purity_upper}),
  all tumor means and variances (the variances at least
  \code{tumor_var_floor}) and, in the matched design, \eqn{r}. From each
  start (every purity at the start's value) it runs \code{alternations}
  rounds of EM on the genes alternating with a search per sample, then
  damped Newton steps on all parameters together (Levenberg-Marquardt, the
  Hessian from the posterior moments by Louis' identity, the genes'
  blocks eliminated). Every start takes \code{screen_steps} of them; the
  start with the highest log-likelihood then runs on until a full Newton
  step would raise the log-likelihood by less than \code{tolerance} per
  tumor cell, or no step raises it, or after \code{max_newton} steps. Data
  with more than \code{screen_genes} genes compare the starts on that many
  genes and fit the best on all of them. The deconvolved expression
  (\code{tumor}) is each cell's posterior mean of \eqn{\log_2 T} given its
  value, and \code{tumor_sd} its posterior standard deviation.

  The log-likelihood is the natural log of the density of the tumor cells'
  log2 values; \code{\link[=logLik.korvel]{logLik}} gives it with its
  degrees of freedom, so that fits of the same data compare by AIC and BIC.
}
\section{Intervals}{
  \code{\link[=confint.korvel]{confint}} gives per tumor sample an interval
  of its purity, of one of two kinds (its argument \code{method}, not to be
  confused with \code{korvel}'s \code{method}, the estimation method):
  \describe{
    \item{information}{(\code{method = "ml"} only) the Wald interval on the
      logit scale, \eqn{\mathrm{logit}(\hat\pi) \pm z\,se}{logit(pi) +- z se}, mapped back, so
      that it lies inside (0, 1). The standard error comes from the observed
      information of the full likelihood with every other parameter (the
      genes' tumor means and variances, \eqn{r}) profiled out, not from the
      sample's curvature alone. It assumes that the model holds and that the
      likelihood is close to quadratic on the logit scale, which needs many
      genes; the normal parameters, estimated from the normal samples, are
      taken as known beyond their sampling error, which the standard error
      includes. On the draws above, 95\% intervals held the true purity 92\%
      of the time with 30 tumors and 95\% in the matched design, but only
      46\% with 12 tumors: with a mean and a variance fitted per gene from
      few tumor samples, maximum likelihood keeps a small bias (about +0.045
      with 12 tumors, falling roughly as one over the number of tumors) that
      is then some three standard errors. With few tumor samples, read the
      intervals as the spread the data allow around a slightly high
      estimate. A purity at a bound has none (\code{NA}).}
    \item{bootstrap}{(every method, with \code{bootstrap = B}) the
      percentile interval of the \eqn{B} replicates' purities. The
      replicates refit on genes resampled with replacement, so the interval
      shows how much each purity owes to the particular genes measured. It
      does not capture what all genes share: a wrong model, a biased method
      or a wrong normal reference (or, for the reference fit, a wrong
      reference profile) moves every replicate alike, and the interval is
      then narrow around the wrong value. For the joint and the reference
      fit it is the only interval; for the joint fit it also carries the
      search's own variation, since every replicate refits from the same
      random starts. With 100 replicates, on the 50 draws above, 95\%
      intervals of the maximum-likelihood fit held the true purity 85\% of
      the time with 30 tumors and 35\% with 12: a resampled gene brings its
      cells whole, so the replicates keep the estimator's small bias and
      the interval sits around the slightly high estimate. Those of the
      reference fit, given the true tumor profile, held it 90\% of the time
      with 12 tumors and 91\% with 30.}
  }
  \code{print}, \code{summary}, \code{as.data.frame}, the
  \code{SummarizedExperiment} and \code{plot} show the default kind at
  95\%: the information interval for \code{method = "ml"}, else the
  bootstrap's where the fit has replicates.
}
\section{The scale of the data}{
  The model of the joint and the reference fit holds for linear expression
  of at least 1: the likelihood integrates the tumor part from linear value
  1 upwards, and a cell counts as informative when what remains after its
  normal part exceeds 1. Log2 values below 0 are outside that model and are
  refused; for counts or TPM use \code{log2(x + 1)}, and do not center or
  scale the data. The maximum-likelihood fit's model has no such floor: it
  takes any log2 values, log-CPM and negative values included, and its
  purities do not change when all values move by one constant (a common
  factor of the linear values).

  Linear-scale data are refused as well. Values of 1024 or more cannot be
  log2 expression (\eqn{2^{1024}} overflows). Below that, \code{expr} is
  taken to be on the linear scale when its largest value is above 30
  (\eqn{2^{30}}, about \eqn{10^9}, is beyond any expression level) and its
  values are heavily right-skewed, as linear expression is: the skew is
  measured by quantiles, \eqn{(q_{99} - q_{50}) / (q_{50} - q_{1})}, which
  is about 1 for a symmetric distribution such as log2 expression and is
  taken as linear above 1.5. A largest value above 30 without that skew (log2
  data shifted by a constant, say) draws a warning only; such data give the
  likelihood nothing to fit, which the run then reports as an error.
}
\section{How the fit went}{
  The result's \code{fit} element reports how the purities were fitted; the
  purities at a bound of their fit are flagged in \code{at_bound}. A joint
  fit whose objective took the same value at every evaluation (no
  informative cell, or every gene constant) did not fit the purities at all:
  it is an error of class \code{"korvel_unfitted_error"} (also a
  \code{"korvel_error"}). Otherwise each of these problems is one warning,
  naming the samples concerned, and one line of \code{print} and
  \code{summary}:
  \itemize{
    \item the starts disagree: for the joint fit, some sample's purity
      differs by more than 0.05 between the chosen start and another start
      that converged, or a start stopped at the minimiser's step cap before
      converging (more starts, or the reference method, may help); for the
      maximum-likelihood fit, the fit that gave the result (the chosen
      start, or with the starts compared on a subset of the genes the fit on
      all genes) did not converge, or a converged start ended at another
      optimum, one more than \eqn{\chi^2_{0.95}(n) / 2}{qchisq(0.95, n) / 2} below the chosen
      start's log-likelihood (\eqn{n} the tumor samples: outside the chosen
      purities' 95\% likelihood-ratio region, so that a yet better optimum
      may exist). These rules are the library's, which the command-line tool
      applies too. Starts that stopped short below the chosen one are no
      problem of the result (more starts or Newton steps may help);
    \item a purity stands at a bound of its fit: the joint fit's lower clamp
      (a purity of about 0.047), the reference fit's search bracket (0.001
      or 0.999), the maximum-likelihood fit's \code{purity_lower} or
      \code{purity_upper} (such a purity has no information interval);
    \item a purity of the maximum-likelihood fit inside its bounds has no
      information interval: the observed information is not positive
      definite there (\code{confint} gives \code{NA}; the bootstrap still
      gives an interval);
    \item the observed information of some genes of the maximum-likelihood
      fit is not positive definite at the result (\code{fit$singular_genes}):
      where a gene's tumor part is hidden under its normal part, the data do
      not inform one direction of its parameters, and the information
      intervals take the gene as known there; where the result is no
      maximum in a gene's parameters, there are no information intervals;
    \item bootstrap replicates that gave a sample no purity (its bootstrap
      interval then rests on the others);
    \item too few bootstrap replicates for the 95\% bootstrap intervals of
      \code{print} and \code{summary}: fewer than one replicate beyond each
      bound (\eqn{(B - 1)(1 - 0.95) / 2 < 1}, \eqn{B} the replicates that
      gave a purity), where R's \code{quantile} of type 7 interpolates
      between the two outermost replicates; or else, a purity outside its
      95\% bootstrap interval (\code{confint} warns the same way at its
      own level);
    \item fewer than half of the tumor samples' cells are informative (in the
      unmatched design).
  }
  Warnings and messages are R's, so \code{suppressWarnings} and
  \code{suppressMessages} silence them.
}
\section{Progress}{
  With \code{verbose = FALSE}, an interactive session shows one progress
  bar during a fit and its bootstrap (after two seconds; through the
  \pkg{cli} package, whose options such as \code{cli.progress_show_after}
  apply): one step per start and one per replicate, the start that runs and
  its evaluations of the likelihood so far (for the maximum-likelihood fit,
  its passes over the cells), or the replicates done, and the elapsed time.
  How many evaluations a start takes is not known in advance, since the
  fit stops when it converges. No bar is shown in
  non-interactive sessions; \code{options(korvel.progress = FALSE)} turns it
  off, \code{TRUE} shows it everywhere.

  The library's own lines (\code{verbose = TRUE}) are routed through R's
  console output (\code{Rprintf}), which every front end (RStudio, the
  Windows and macOS GUIs), \code{sink} and \code{capture.output} see.
}
\value{
  An object of class \code{"korvel"}, a list with
  \item{purity}{the estimated tumor proportion of every tumor sample, named
    by sample.}
  \item{tumor}{the deconvolved pure tumor expression (log2), genes in rows
    and tumor samples in columns, with the names of \code{expr}; for
    \code{method = "ml"} each cell's posterior mean of \eqn{\log_2 T}.}
  \item{tumor_sd}{(\code{method = "ml"} only) each cell's posterior standard
    deviation of \eqn{\log_2 T}, laid out as \code{tumor}.}
  \item{normal_mean, normal_var}{per gene, the mean and variance of the
    normal expression (log2), named by gene.}
  \item{tumor_mean, tumor_var}{per gene, the mean and variance of the tumor
    expression (log2), named by gene.}
  \item{observed}{the observed expression of all samples (log2), as in
    \code{expr}; \code{plot} compares the tumor samples' with \code{tumor}.}
  \item{groups}{the group codes of the samples, \code{0} normal and \code{1}
    tumor, named by sample.}
  \item{at_bound}{per tumor sample, \code{"none"}, or \code{"lower"} or
    \code{"upper"} when its purity stands at that bound of its fit.}
  \item{fit}{how the fit went, a list: \code{method}; \code{loglik}, the
    log-likelihood of the chosen start as the joint fit maximises it (the
    convolution log-likelihood divided by the informative cells times the
    tumor samples; \code{NA} for the reference fit); \code{starts}, a data
    frame with one row per start of the joint fit (\code{start},
    \code{normalised_loglik}, its log-likelihood as \code{loglik} has it,
    \code{evaluations}, \code{capped}: stopped at the
    minimiser's step cap, \code{chosen}); \code{start_purity}, the purities
    of every start (tumor samples x starts); \code{spread}, per tumor sample
    the largest difference between its purity in the chosen start and in
    any other start that did not stop at the step cap (\code{NA} for the
    reference fit; the starts disagree beyond 0.05); \code{chosen}, the chosen start; \code{evaluations},
    the evaluations of the likelihood over all starts; \code{informative}
    and \code{mixed_cells}, the informative cells of the final tumor
    estimate and the tumor samples' cells; \code{flat}; and
    \code{problems}, one line per problem (see \sQuote{How the fit went}).
    For \code{method = "ml"}: \code{method}; \code{loglik}, the
    log-likelihood; \code{starts}, a data frame with one row per start
    (\code{start}, its \code{purity}, \code{loglik} where it stopped (on the
    screened genes when they were screened), \code{iterations} (alternation
    rounds and Newton steps), \code{evaluations} (passes over the cells),
    \code{gradient} (the largest absolute gradient entry where it stopped,
    parameters at a bound left out), \code{converged} (\code{FALSE} also for
    the starts that stopped after their \code{screen_steps}, behind the
    chosen one), \code{stopped} (why it stopped: \code{"converged"},
    \code{"step_limit"} after \code{max_newton} Newton steps,
    \code{"no_gain"} where no step raised the likelihood enough however
    damped, or \code{"screened"}: it had not stopped when the starts were
    compared and another was chosen), \code{chosen});
    \code{spread} (\code{NA}: the fit reports no purities per start);
    \code{chosen}, \code{iterations}, \code{evaluations}, \code{gradient},
    \code{converged} and \code{stopped} of the fit that gave the result (with
    the starts compared on a subset of the genes, the fit on all genes); \code{screened_genes} and \code{genes};
    \code{purity_se}, per tumor sample the standard error of
    \eqn{\mathrm{logit}(\pi)}{logit(pi)} (see \sQuote{Intervals}); \code{prior}, the
    variance prior's degrees of freedom (\code{df}, possibly \code{Inf}; 0
    without moderation) and scale (\code{var}); \code{matched_ratio},
    \eqn{r} (\code{NA} in the unmatched design); \code{singular_genes}, the
    genes whose block of the observed information is not positive definite
    at the result (see \sQuote{How the fit went}); \code{parameters} and
    \code{cells}, the fitted parameters and the tumor cells; and
    \code{problems}.}
  \item{bootstrap}{with \code{bootstrap = B}: the replicates' purities, a
    \eqn{B} x tumor samples matrix with the samples' names; else
    \code{NULL}.}
  \item{settings}{a list of the settings of the run: \code{design},
    \code{method}, \code{starts}, \code{integration}, \code{control} (for
    \code{method = "ml"}: every setting of \code{control}, the defaults
    filled in), \code{bootstrap}, \code{seed} (the three words as decimal
    strings), \code{threads} (the number in effect) and \code{assay} (the
    assay used, or \code{NULL}).}
  \item{col_data, row_data}{the sample and gene annotation of a
    \code{SummarizedExperiment} or \code{ExpressionSet} input, or
    \code{NULL}; \code{\link{as_summarized_experiment}} keeps them.}
  \item{call}{the matched call.}
  Methods: \code{\link[=print.korvel]{print}} and
  \code{\link[=summary.korvel]{summary}}, \code{\link[=plot.korvel]{plot}},
  \code{\link{purity}} and \code{\link[=coef.korvel]{coef}} (the purities),
  \code{\link[=confint.korvel]{confint}} (their intervals),
  \code{\link[=logLik.korvel]{logLik}},
  \code{\link[=as.data.frame.korvel]{as.data.frame}} (per sample or per gene)
  and \code{as(fit, "SummarizedExperiment")}
  (\code{\link{as_summarized_experiment}}).
}
\seealso{
  \code{\link{korvel_cohorts}} to fit many cohorts in parallel;
  \code{\link{print.korvel}}, \code{\link{plot.korvel}},
  \code{\link{purity}}, \code{\link{confint.korvel}},
  \code{\link{logLik.korvel}}, \code{\link{as.data.frame.korvel}},
  \code{\link{as_summarized_experiment}}.
}
\references{
  Smyth, G. K. (2004). Linear models and empirical Bayes methods for
  assessing differential expression in microarray experiments.
  \emph{Statistical Applications in Genetics and Molecular Biology} 3(1),
  Article 3.

  Louis, T. A. (1982). Finding the observed information matrix when using
  the EM algorithm. \emph{Journal of the Royal Statistical Society B} 44,
  226--233.

  Efron, B. and Tibshirani, R. J. (1993). \emph{An Introduction to the
  Bootstrap}. Chapman & Hall.
}
\examples{
## Simulated data: 30 genes, 5 pure normal samples and 5 tumor samples whose
## tumor proportions are 0.3 to 0.8.
set.seed(1)
genes <- 30
mu_normal <- runif(genes, 6, 10)
mu_tumor <- mu_normal + rnorm(genes, 0, 1.5)
normal <- matrix(rnorm(genes * 5, mu_normal, 0.3), genes)
purity <- c(0.3, 0.45, 0.6, 0.7, 0.8)
tumor <- sapply(purity, function(p)
  log2(p * 2^rnorm(genes, mu_tumor, 0.3) + (1 - p) * 2^rnorm(genes, mu_normal, 0.3)))
expr <- cbind(normal, tumor)
dimnames(expr) <- list(paste0("gene", 1:genes),
                       c(paste0("N", 1:5), paste0("T", 1:5)))
groups <- rep(c("normal", "tumor"), each = 5)

## The joint fit. Small data: korvel() may warn about how the fit went.
fit <- korvel(expr, groups, threads = 1)
fit
fit$fit$starts
plot(fit)

## The maximum-likelihood fit, with its information intervals.
fit_ml <- korvel(expr, groups, method = "ml", threads = 1)
fit_ml
confint(fit_ml)
## It takes log2 values below 0 too, and a shift leaves the purities alone.
all.equal(purity(korvel(expr - 8, groups, method = "ml", threads = 1)),
          purity(fit_ml))

## Bootstrap intervals, here from few replicates to keep the example short.
fit_boot <- korvel(expr, groups, method = "ml", bootstrap = 20, threads = 1)
confint(fit_boot, method = "bootstrap")

## The reference fit, given the tumor profile.
ref <- cbind(mean = mu_tumor, var = 0.09)
rownames(ref) <- rownames(expr)
fit2 <- korvel(expr, groups, method = "reference", reference = ref, threads = 1)
round(purity(fit2), 2)

## The same data as a SummarizedExperiment, groups from its colData.
if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(log2 = expr),
    colData = data.frame(tissue = rep(c("Normal", "Primary"), each = 5),
                         row.names = colnames(expr)))
  fit3 <- korvel(se, groups = "tissue", normal = "Normal", method = "reference",
                 reference = ref, threads = 1)
  as(fit3, "SummarizedExperiment")
}
}
\keyword{multivariate}
\keyword{models}
