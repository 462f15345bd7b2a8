\name{korvel}
\alias{korvel}
\title{Deconvolve Mixed Tumor Samples into Purity and Pure Tumor Expression}
\description{
  Given log2 expression of pure normal samples and of tumor samples that are
  mixtures of tumor and normal cells, measured on the same genes,
  \code{korvel} estimates for every tumor sample its tumor proportion
  (purity) with an interval, for every gene the distribution of its
  expression in normal and in tumor cells (a normal distribution on the log2
  scale each), and for every tumor sample and gene the deconvolved pure tumor
  expression.
}
\usage{
korvel(expr, groups, design = c("unmatched", "matched"), method = NULL,
       reference = NULL, starts = 3, integration = c("fixed", "adaptive"),
       seed = c(123456789, 362436069, 521288629), threads = NULL,
       verbose = FALSE, normal = NULL, tumor = NULL, assay = NULL,
       control = list(), bootstrap = 0, pairs = NULL, genes = NULL,
       select = NULL, counts = NULL, library_size = NULL, tmm = FALSE)
}
\arguments{
  \item{expr}{log2 expression, genes in rows and samples in columns: a
    numeric matrix, a data frame of numeric columns, a matrix of the
    \pkg{Matrix} package (sparse or dense), a \code{DelayedArray} matrix
    such as an \pkg{HDF5Array} one (read into memory: 8 bytes per value,
    160 MB for 20,000 genes x 1,000 samples), an \code{ExpressionSet}
    (needs the \pkg{Biobase} package) or a \code{SummarizedExperiment},
    whose assay \code{assay} is used. Every value must be a finite number from -1074 to below 1024
    (where \eqn{2^x} is a finite positive double), and, for the joint and
    the reference fit, at least 0: see \sQuote{The scale of the data}.
    Genes whose normal or tumor values are all equal are left out of the
    fits of the exact likelihood (\code{"eb"}, \code{"ml"}), with a
    warning: see \code{value}.
    Sample names and gene names, where there are any, must each be
    unique. Give every gene of the experiment: the fits of the exact
    likelihood choose the genes that set the purities themselves (see
    \code{select}). A \code{DGEList} (or a list of \code{counts} and
    \code{samples}) given here is taken as \code{counts}.}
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
    from different patients. \code{"matched"}: every tumor sample has its
    patient's own normal sample: either given by \code{pairs}, or, without
    it, directly before it in the columns of \code{expr} (so the first
    sample is a normal one); further normal samples may stand anywhere. The
    matched design works with \code{method = "eb"}, \code{"ml"} (which
    model each tumor sample's normal part on its own normal sample: see
    \sQuote{The exact likelihood's fits}) and \code{"reference"}; the joint
    fit's likelihood takes the same value at every purity there, so it is
    refused. \code{pairs} implies \code{"matched"}.}
  \item{method}{the estimation method (see \sQuote{Which method}), or
    \code{NULL} (the default) for the library's default of the design:
    \code{"eb"} in the unmatched design and \code{"ml"} in the matched one.
    \code{"eb"}: the empirical-Bayes fit of the exact likelihood, with the
    genes' tumor parameters integrated out and sample-level departures in
    its model (see \sQuote{The exact likelihood's fits}). \code{"ml"}: the
    exact maximum-likelihood fit of the same model, of all purities and all
    tumor means and variances together. \code{"joint"}: the original
    multi-start Nelder-Mead fit of a convolution likelihood over all tumor
    samples at once. \code{"reference"}: a golden-section fit of every tumor
    sample to the tumor profile given in \code{reference}. A unique prefix
    will do.}
  \item{reference}{for \code{method = "reference"}: the per-gene tumor
    profile on the log2 scale, read by its columns' names: a matrix or data
    frame with a column of means named \code{mean} or \code{tumor_mean} and
    optionally one of variances named \code{var}, \code{variance},
    \code{tumor_var} or \code{tumor_variance} (in any order and case;
    other columns are left alone), a single column (the means, whatever its
    name), or a numeric vector of means. Only the means enter the fit; the
    variances, when given, are checked. Two or more columns without those
    names are refused, since their order alone cannot say which is which.
    When both \code{reference} and \code{expr} have row names (or names),
    the rows are matched by gene name (every gene of \code{expr} must be
    present; further rows are ignored); otherwise \code{reference} has one
    row per gene, in the order of \code{expr}. Ignored, with a warning, by
    the other methods.}
  \item{starts}{the number of starts, a whole number of at least 1. The
    joint fit draws its starting points from the generator state
    \code{seed}. The exact fit (also the empirical-Bayes fit's first stage)
    starts with every purity at one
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
    environment variable \env{OMP_NUM_THREADS}, else half of the cores the
    process may run on (at least 1), so that a shared session keeps cores
    for other work; at most \env{OMP_THREAD_LIMIT} when that is set, and 2
    (at most 2) when \env{_R_CHECK_LIMIT_CORES_} is set (as the checks of
    CRAN and Bioconductor require). A number given here is used as it is.
    The results do not depend on it.}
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
  \item{control}{for \code{method = "eb"} and \code{"ml"}: a list of the
    exact fit's settings (the empirical-Bayes fit starts from the exact fit
    with them), as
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
    A replicate costs a whole fit; the ends of a 95\% interval need 1000
    replicates or more to be stable.}
  \item{pairs}{for the matched design by patient: the name of a column of
    the sample annotation (\code{colData}, \code{phenoData}) or one entry
    per sample (a vector or factor) giving each sample's patient, \code{NA}
    for a normal sample of no patient of the tumor samples (it enters the
    normal variances only). Each tumor sample is paired with its patient's
    normal sample whatever the columns' order: the library fits the pairs
    in the order of their patients (sorted as bytes, so that the result
    does not depend on the columns' order), and the results come back in the
    order of \code{expr}. A patient without exactly one normal and one tumor
    sample, a tumor sample without a patient, and a layout whose adjacent
    normal and tumor samples belong to different patients (the columns and
    \code{pairs} then disagree) are refused by name. \code{NULL} (the
    default): in the matched design, each tumor sample is paired with the
    normal sample directly before it.}
  \item{genes}{for \code{method = "eb"} and \code{"ml"}: the genes that set
    the purities, by name, row number or a logical per gene (\code{NULL},
    the default: chosen by \code{select}). The others get their estimates
    and deconvolved values from the fit at the purities.}
  \item{select}{for \code{method = "eb"} and \code{"ml"}: \code{TRUE}
    (\code{NULL}, the default, where \code{genes} is not given) chooses the
    genes that set the purities as \code{\link{korvel_select_genes}} does:
    those that differ between the tumor and the normal samples, balanced
    between the two directions; \code{FALSE} lets every gene set them (but
    those of low counts). See \sQuote{Which genes}.}
  \item{counts}{RNA-seq counts in place of \code{expr} (reads per gene and
    sample, whole numbers or the fractional estimates of quantifiers): a
    numeric matrix, a data frame or \pkg{Matrix} matrix, a
    \code{SummarizedExperiment} (its assay named \code{counts} unless
    \code{assay} names another) or a \code{DGEList} of \pkg{edgeR} (or a
    list of \code{counts} and \code{samples} with \code{lib.size}). For
    \code{method = "eb"} and \code{"ml"}. See \sQuote{RNA-seq counts}.}
  \item{library_size}{with \code{counts}: each sample's library size, one
    positive number per sample (by name or in order). \code{NULL} (the
    default): a \code{DGEList}'s \code{lib.size}, otherwise each sample's
    reads over all its genes.}
  \item{tmm}{with \code{counts}: \code{TRUE} multiplies the library sizes
    by their trimmed mean of M-values factors (Robinson and Oshlack 2010, as
    \pkg{edgeR}'s \code{calcNormFactors}); \code{FALSE}, the default, does
    not. See \sQuote{RNA-seq counts}.}
}
\details{
  The library's generator state is handed to it directly: a run reads and
  writes no file and does not change the working directory.

  The same doubles in give the same bits out, whatever the number of
  threads, and the same as the command-line tool \command{korvel} on the
  same machine, given the same method, settings and seed. Read from a file,
  the same text need not give the same doubles: R's \code{read.delim} may
  round a decimal to a neighbouring double where the tool's reader gives
  the nearest (differences of 1e-14 to 4e-10 in the results have been
  seen). Values that are exact in binary (such as multiples of
  \eqn{2^{-10}}), or data that both read with the same reader, give the
  same bits in both.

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
  \describe{
    \item{\code{"eb"}}{the default of both designs, and the one to use
      unless you need another: the exact likelihood with every gene's tumor
      mean and variance integrated out, so that small cohorts lose the exact
      fit's upward bias, and the departures that real arrays show (a
      sample's tumor profile higher or lower, its tumor signal stronger or
      weaker, its normal part off the reference normals) tested and, where
      the data show them, in its intervals. On the accuracy benchmark's
      model data its 95\% intervals hold the truth 0.93 to 0.96 of the time
      (12 and 30 tumors, unmatched and matched) at 3.6 to 4.1 times the
      RMSE in median width; under the departures 0.95 to 0.98.}
    \item{\code{"ml"}}{the same model by exact maximum likelihood, all
      purities and every gene's tumor mean and variance together, and
      faster. In the matched design (each tumor's normal part centred on its
      patient's own normal sample) it is as accurate as the default (RMSE
      0.006 against 0.007 at 12 tumors, coverage 0.953 against 0.943). In
      the unmatched design it keeps a small upward bias with few tumors
      (+0.045 at 12), which its intervals do not cover (coverage 0.48), and
      its intervals are too narrow under the departures (0.13 to 0.22).}
    \item{\code{"joint"}}{the original joint fit, kept as it always was so
      that earlier analyses give the same numbers; measured against the
      truth it is not an estimator to rely on (low purities come out high,
      and on larger cohorts its simplex barely leaves the random start). It
      has no intervals but the bootstrap's.}
    \item{\code{"reference"}}{fits every sample to a known tumor profile
      (of pure tumor samples, cell lines or an earlier study); only as good
      as the profile, and moved by a sample's tumor offset as by a change of
      purity. It has no intervals but the bootstrap's.}
  }
  Each method's accuracy, the coverage of its intervals and its speed, on
  fresh draws from the model and on deliberate departures from it, are the
  benchmarks' figures:
  \code{system.file("benchmarks", "README.md", package = "korvelv1")}
  (\file{bench/README.md} of the source repository).
}
\section{The exact likelihood's fits}{
  \subsection{The empirical-Bayes fit}{
    \code{method = "eb"} starts from the exact fit (below, with the same
    \code{control}) and fits the purities by the likelihood with every
    gene's tumor parameters integrated out under priors fitted across the
    genes, \eqn{\mu_{T,g} - \mu_{N,g} \sim N(m, \tau^2)}{muT_g - muN_g ~
    N(m, tau^2)} and \eqn{\sigma^2_{T,g}}{varT_g} scaled inverse
    chi-square, by Laplace's method (Tierney and Kadane, 1986), the priors'
    parameters by their marginal likelihood. The integrated likelihood has
    no incidental parameters (Neyman and Scott, 1948), so small cohorts lose
    the exact fit's upward bias. Its model adds sample-level departures,
    integrated out with the gene parameters: a tumor offset \eqn{a_j} on
    every gene of sample \eqn{j}'s tumor part, a tumor strength \eqn{b_j}
    scaling its tumor-normal differences, and in the unmatched design a
    normal offset \eqn{c_j} of its normal part (and one offset all the
    mixtures' normal parts share), each Normal around 0. The fit runs in
    three stages (\code{fit$eb$stages}): the purities with the priors,
    without departures; the departures, with the purities held where the
    first stage left them, so that they widen the intervals and never move
    the purities: their variances are estimated by the Laplace-approximate
    marginal likelihood (the working model of penalized quasi-likelihood,
    Breslow and Clayton 1993, maximised by Fisher scoring with every
    variance kept at least 0, Harville 1977), iterated to convergence, and
    each kind is tested against a variance of 0 by its likelihood ratio
    (level 0.05, the even mixture of \eqn{\chi^2_0}{chi-square(0)} and
    \eqn{\chi^2_1}{chi-square(1)}, Self and Liang 1987): a kind the data do
    not show adds nothing to the intervals; and the intervals. The
    intervals' standard errors are the exact fit's, from its profiled
    information with the normal parameters' sampling error, times an
    effective-genes factor (at least 1; Efron's 2009 double standardisation
    of the genes' score residuals) for the correlation that remains between
    genes, plus what the departures add through the purities' response to
    them (\code{fit$eb$variance_parts} gives each part). A purity at a bound
    gets a one-sided interval from the integrated likelihood profiled over
    the other purities. Where the integrated likelihood is not finite at
    the exact fit's estimates, the exact fit's results stand, with a
    warning; where its curvature at the maximum is not positive definite,
    its own results stand, with a warning that says so. The deconvolved expression is each cell's
    posterior mean given the sample's fitted departures, with its posterior
    standard deviation in \code{tumor_sd}.
  }
  \subsection{The exact maximum-likelihood fit}{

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
  log2 values; \code{\link[=logLik.korvel]{logLik}} gives it at every
  method's purities, and its degrees of freedom for \code{method = "ml"},
  whose maximum it is.
  }
}
\section{Intervals}{
  \code{\link[=confint.korvel]{confint}} gives per tumor sample an interval
  of its purity, of one of two kinds (its argument \code{method}, not to be
  confused with \code{korvel}'s \code{method}, the estimation method):
  \describe{
    \item{information}{(\code{method = "eb"} and \code{"ml"}) the Wald
      interval on the logit scale, \eqn{\mathrm{logit}(\hat\pi) \pm
      z\,se}{logit(pi) +- z se}, mapped back, so that it lies inside (0, 1).

      For \code{method = "eb"} the standard error
      (\code{fit$purity_se}) includes: the sampling error of the normal
      parameters estimated from the normal samples; the sample-level
      departures (the tumor offset, the tumor strength and the normal offset
      of the sample, whose variances are estimated from the data and each
      kept only where its test against a variance of 0 finds it); and the
      residual correlation between genes (the effective-genes factor,
      \code{fit$eb$variance_factor}); the genes' part takes the
      degrees-of-freedom correction \eqn{n / (n - 2)} of each gene's two
      tumor parameters (\eqn{n} tumors). \code{fit$eb$variance_parts}
      gives each part, \code{vcov()} the purities' covariance. It does not
      include departures of other forms, a normal reference of another
      tissue than the tumors' own normal cells, the uncertainty of the
      priors fitted across the genes, or a bias of the estimator itself
      (mixtures that share one normal array, for instance, bias the purities
      upward). A purity at a bound gets a one-sided interval from the
      integrated likelihood profiled over the other purities. An interval
      wider than 0.5 draws a warning that says which part of its variance
      makes it so and what would narrow it.

      For \code{method = "ml"} the standard error comes from the observed
      information of the full likelihood with every other parameter (the
      genes' tumor means and variances, \eqn{r}) profiled out, not from the
      sample's curvature alone. It assumes that the model holds and that the
      likelihood is close to quadratic on the logit scale, which needs many
      genes; the normal parameters, estimated from the normal samples, are
      taken as known beyond their sampling error, which the standard error
      includes. With a mean and a variance fitted per gene from few tumor
      samples, maximum likelihood keeps a small upward bias (falling roughly
      as one over the number of tumors) that the intervals do not cover:
      with few tumor samples, read them as the spread the data allow around
      a slightly high estimate. A purity at a bound has none (\code{NA}).}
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
      random starts. A resampled gene brings its cells whole, so the
      replicates keep an estimator's bias, and the interval sits around the
      biased estimate.}
  }
  \code{print}, \code{summary}, \code{as.data.frame}, the
  \code{SummarizedExperiment} and \code{plot} show the default kind at
  95\%: the information interval for \code{method = "eb"} and \code{"ml"},
  else the bootstrap's where the fit has replicates.
}
\section{Which genes}{
  Give every gene of the experiment. For \code{method = "eb"} and
  \code{"ml"} the genes that set the purities are chosen by the library's
  rule, which the command-line tool applies too
  (\code{\link{korvel_select_genes}}): per gene the \eqn{t} statistic of
  the tumor samples against the normal samples (Welch's; in the matched
  design the paired one), per direction (tumor above, tumor below) the
  genes found by the Benjamini-Hochberg procedure at a false discovery rate
  of 0.2 over that direction's one-sided p-values, at most 1000 of each
  direction and of the one that holds more at most 1.5 times as many as of
  the other, those of the smallest p-values. Not the genes that vary most
  across all samples: those are the genes that differ between tumors.
  Balanced because the purities' level rests on genes of both directions:
  where the genes differ in one direction only (the direction that holds
  fewer has less than a fifth of the other's), every gene found is taken
  and a warning says that the level then rests on the model's tumor part;
  where fewer than 20 genes differ in all, every gene sets the purities, as
  with \code{select = FALSE}. The genes that did not set the purities are
  fitted with the purities held: their normal and tumor estimates, their
  deconvolved values and posterior standard deviations are given as for
  the others, and \code{purity_genes} says which genes set the purities.
  On whole gene sets drawn from the model (2000 genes, 30\% of them
  informative), the default's purities are as accurate as those of the
  truly informative genes (see the vignette).
}
\section{RNA-seq counts}{
  \code{counts} are made log2 counts per million,
  \eqn{\log_2((y + 0.5) / (L + 1) \cdot 10^6)} with the prior count 0.5
  of \pkg{limma}'s voom, with library sizes \eqn{L} over all genes given
  (or \code{library_size}): give every gene, since library sizes over a
  chosen set follow the purities (a mixture's total over the genes where
  the tumor is higher grows with its tumor share). No composition
  normalisation is applied by default, nor a \code{DGEList}'s
  \code{norm.factors}: in mixtures the composition difference is the
  purity signal itself (on real cohorts such factors tracked the purity).
  \code{tmm = TRUE} applies the trimmed mean of M-values all the same: on
  counts drawn from the model, whose other genes are alike in every
  sample, it did no harm. Genes of low counts (counts per million below 15
  per median library size in millions, about 15 reads, in any normal or
  tumor sample) take no part in the purities, which a message says: the
  counts' own noise comes after the mixing, which the model does not hold,
  and biases the purities upwards. They get their estimates at the
  purities like any other gene. The results are on the log2
  counts-per-million scale.
}
\section{The scale of the data}{
  The model of the joint and the reference fit holds for linear expression
  of at least 1: the likelihood integrates the tumor part from linear value
  1 upwards, and a cell counts as informative when what remains after its
  normal part exceeds 1. Log2 values below 0 are outside that model and are
  refused; for TPM use \code{log2(x + 1)}, give counts as \code{counts},
  and do not center or scale the data. The exact likelihood's model
  (\code{"eb"}, \code{"ml"}) has no such floor: it takes any log2 values,
  log-CPM and negative values included, and its purities do not change when
  all values move by one constant (a common factor of the linear values).

  Data on another scale are refused or warned of by the name of their
  scale, by the rule the command-line tool applies too (the library's
  \code{korvel_expression_scale}): z-scored or centred genes (more than
  half of the genes that vary have a mean of about 0 over all samples or
  over the normal samples) and values that are all within -1 to 1 (tiny or
  rescaled) are refused; values whose largest is 6 or less and whose
  spread (\eqn{q_{99} - q_{01}}) is 5.5 or less look like log10 expression
  (refused with 1000 genes or more, warned of with fewer; log2 values
  shifted by a constant keep their spread); with
  1000 genes or more a largest value of 11.5 or less, with hardly a value
  below 0, looks like natural logs (warned of: log2 expression of a whole
  experiment reaches 12 and beyond).

  Linear-scale data are refused by every method. Values of 1024 or more cannot be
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
  naming the samples concerned, with what helps where something does, and
  one line of \code{print} and \code{summary} (\code{fit$problems}, by
  kind). The rules are the library's, which the command-line tool applies
  too.
  \itemize{
    \item \code{converged}: the exact fit (also the empirical-Bayes fit's
      first stage) did not converge: which start gave the result and why it
      stopped, with what changed such fits' outcome on the accuracy
      benchmark's draws (\code{method = "eb"}, more starts, and more Newton
      steps, \code{control = list(max_newton = )}, where it ran out of them);
    \item \code{starts}: the starts disagree: for the joint fit, a purity
      differs by more than 0.05 between the chosen start and another that
      converged, or a start stopped at the minimiser's step cap; for the
      exact fit, a converged start ended more than \eqn{\chi^2_{0.95}(n) /
      2}{qchisq(0.95, n) / 2} below the chosen start's log-likelihood
      (\eqn{n} the tumor samples), so that a better optimum may exist;
    \item \code{eb_not_finite}, \code{eb_converged}, \code{eb_not_positive}
      (\code{method = "eb"}): the empirical-Bayes fit could not start (its
      integrated likelihood not finite at the exact fit's estimates: the
      exact fit's results stand), one of its stages stopped before its
      stopping rule held, or its curvature at the result is not positive
      definite (its results and intervals stand);
    \item \code{eb_limits} (\code{method = "eb"}): fewer than 3 tumor
      samples (no departures and no effective-genes factor are fitted) or
      fewer than 10 genes (the priors rest on too few genes);
    \item \code{ratio}: in the matched design, the variance ratio \eqn{r}
      stopped at \code{ratio_lower} or \code{ratio_upper}, where it is held
      and the intervals take it as known;
    \item \code{wide} (\code{method = "eb"}): 95\% intervals wider than
      0.5, with the part of their variance that dominates them and what
      would narrow it (the matched design, more genes of both directions,
      more normal samples), with the accuracy benchmark's figures;
    \item \code{bound}: a purity at a bound of its fit (the joint fit's
      clamp of about 0.047, the reference fit's 0.001 or 0.999, the exact
      fits' \code{purity_lower} or \code{purity_upper}), with no information
      interval;
    \item \code{information}, \code{singular}: an exact fit's purity inside
      its bounds without an information interval, or genes whose observed
      information is not positive definite at the result
      (\code{fit$singular_genes});
    \item \code{informative}: fewer than half of the tumor samples' cells
      are informative for the joint and the reference fit;
    \item \code{genes}: the exact fits' intervals rest on too few
      informative genes, \eqn{G (1 - 2 / T) < 10} (ten genes' worth per
      purity; Peduzzi et al., 1996);
    \item \code{far}: deconvolved values more than 4 log2 units outside the
      range of their gene's observed values, implausible as tumor
      expression;
    \item \code{bootstrap}, \code{replicates}, \code{outside}: replicates
      without a purity, too few replicates for the 95\% bootstrap intervals
      (\eqn{(B - 1)(1 - 0.95) / 2 < 1}), or a purity outside its bootstrap
      interval.
  }
  Two more warnings concern the genes, not the fit: genes whose normal or
  tumor values are all equal (a variance of 0), which the exact fits leave
  out and whose deconvolved values the joint and the reference fit cannot
  estimate; and results that are not numbers. Warnings and messages are
  R's, so \code{suppressWarnings} and \code{suppressMessages} silence them.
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
    by sample, in the order of \code{expr}.}
  \item{tumor}{the deconvolved pure tumor expression (log2), genes in rows
    and tumor samples in columns, with the names of \code{expr}; for
    \code{method = "eb"} and \code{"ml"} each cell's posterior mean of
    \eqn{\log_2 T}, \code{NA} for the genes left out of the fit.}
  \item{tumor_sd}{(\code{method = "eb"} and \code{"ml"} only) each cell's
    posterior standard deviation of \eqn{\log_2 T}, laid out as
    \code{tumor}.}
  \item{normal_mean, normal_var}{per gene, the mean and variance of the
    normal expression (log2), named by gene. For a gene the exact fits
    left out (its normal or tumor values all equal) these are the normal
    samples' mean and sample variance.}
  \item{tumor_mean, tumor_var}{per gene, the mean and variance of the tumor
    expression (log2), named by gene; \code{NA} for the genes left out.}
  \item{observed}{the observed expression of all samples (log2), as in
    \code{expr}; \code{plot} compares the tumor samples' with \code{tumor}.}
  \item{groups}{the group codes of the samples, \code{0} normal and \code{1}
    tumor, named by sample.}
  \item{purity_genes}{per gene, named, \code{TRUE} for the genes that set
    the purities (every gene for the joint and the reference fit).}
  \item{selection}{where the genes were chosen (\code{select}), the table
    of \code{\link{korvel_select_genes}}; else \code{NULL}.}
  \item{at_bound}{per tumor sample, \code{"none"}, or \code{"lower"} or
    \code{"upper"} when its purity stands at that bound of its fit.}
  \item{fit}{how the fit went, a list. For every method: \code{method};
    \code{loglik}, the exact log-likelihood of the model at the purities
    (see \code{\link[=logLik.korvel]{logLik}}), of every gene fitted (with
    the genes chosen, that of those that set the purities plus that of the
    others at them); \code{parameters} and \code{cells}, its parameters and
    the tumor cells; \code{held}, where genes did not set the purities,
    their fit at the purities (\code{genes}, their \code{loglik}, the most
    Newton steps and evaluations a gene took, whether every gene
    \code{converged}, and how the last that did not \code{stopped});
    \code{spread};
    \code{problems}, one line per problem, named by kind (see \sQuote{How
    the fit went}). For the joint fit: \code{normalised_loglik}, the
    log-likelihood of the chosen start as the joint fit maximises it (the
    convolution log-likelihood divided by the informative cells times the
    tumor samples); \code{starts}, a data frame with one row per start
    (\code{start}, \code{normalised_loglik}, \code{evaluations},
    \code{capped}: stopped at the minimiser's step cap, \code{chosen});
    \code{start_purity}, the purities of every start (tumor samples x
    starts); \code{spread}, per tumor sample the largest difference between
    its purity in the chosen start and in any other start that did not stop
    at the step cap (the starts disagree beyond 0.05; \code{NA} for the
    other methods); \code{chosen}, the chosen start; \code{evaluations},
    the evaluations of the likelihood over all starts; \code{informative}
    and \code{mixed_cells}, the informative cells of the final tumor
    estimate and the tumor samples' cells (also for the reference fit);
    \code{flat}. For \code{method = "ml"} and \code{"eb"}, the exact fit:
    \code{starts}, a data frame with one row per start (\code{start}, its
    \code{purity}, \code{loglik} where it stopped (on the screened genes
    when they were screened), \code{iterations} (alternation rounds and
    Newton steps), \code{evaluations} (passes over the cells),
    \code{gradient} (the largest absolute gradient entry where it stopped,
    parameters at a bound left out), \code{converged} (\code{FALSE} also for
    the starts that stopped after their \code{screen_steps}, behind the
    chosen one), \code{stopped} (why it stopped: \code{"converged"},
    \code{"step_limit"} after \code{max_newton} Newton steps,
    \code{"no_gain"} where no step raised the likelihood enough however
    damped, or \code{"screened"}: it had not stopped when the starts were
    compared and another was chosen), \code{chosen}); \code{chosen},
    \code{iterations}, \code{evaluations}, \code{gradient},
    \code{converged} and \code{stopped} of the fit that gave the result
    (with the starts compared on a subset of the genes, the fit on all
    genes); \code{screened_genes} and \code{genes} (the genes in the fit);
    \code{purity_se}, per tumor sample the standard error of
    \eqn{\mathrm{logit}(\pi)}{logit(pi)} of the intervals (see
    \sQuote{Intervals}); \code{prior}, the normal variances' prior: its
    degrees of freedom (\code{df}, possibly \code{Inf}; 0 without
    moderation) and scale (\code{var}); \code{matched_ratio}, \eqn{r}
    (\code{NA} in the unmatched design); \code{singular_genes}, the genes
    whose block of the observed information is not positive definite at the
    result; \code{genes_informing}, the genes that vary over the tumor
    samples (\code{informative}), the fewest the intervals want
    (\code{least}) and whether they fall short (\code{few}). For
    \code{method = "eb"} also \code{eb}, what the empirical-Bayes fit did:
    \code{objective}, the integrated log-likelihood at the result (the last
    stage's, with the departures at their estimates);
    \code{loglik_at_estimates}, the exact log-likelihood at the result's
    purities and gene estimates (which the priors pull from that
    likelihood's maximum there); \code{iterations}, its Newton steps on the
    purities (the first stage), and \code{evaluations}, of the integrated
    likelihood in all stages; \code{converged}, whether the purities' and the
    departures' stages met their stopping rules, and \code{stopped}, why the
    first that did not stopped; \code{problem}, \code{"none"},
    \code{"not_finite"} (the exact fit's results stand) or
    \code{"not_positive"}; \code{stages}, a data frame of the three stages
    (\code{purities}, \code{departures}, \code{intervals}) with each one's
    \code{objective}, \code{steps}, \code{evaluations}, \code{rounds} (the
    departures' estimates of their variances), \code{converged} and
    \code{stopped}; \code{priors}, the genes' tumor priors (\code{shift_mean}
    and \code{shift_var} of \eqn{\mu_T - \mu_N}{muT - muN}, \code{var_df}
    and \code{var_scale} of the tumor variances); \code{departures_sd}, the
    estimated standard deviations of the tumor offset, the tumor strength
    and the normal offset (0 where the data show none, \code{NA} where not
    fitted: the normal offset in the matched design, every kind with fewer
    than 3 tumor samples), \code{departures_lr}, each kind's likelihood ratio
    against a variance of 0, and \code{departures_kept}, the kinds whose test
    kept them in the intervals; \code{shared_normal_offset}, the offset all
    the mixtures' normal parts share (0 in the matched design);
    \code{variance_factor}, the effective-genes factor (at least 1);
    \code{departures}, a data frame of every tumor sample's fitted
    \code{tumor_offset}, \code{tumor_strength} and \code{normal_offset};
    \code{laplace_se}, the standard errors of
    \eqn{\mathrm{logit}(\pi)}{logit(pi)} from the integrated likelihood's
    own curvature with the departures' share; \code{variance_parts}, per
    tumor sample the parts of \code{purity_se^2} (\code{genes},
    \code{normal}, \code{factor}, \code{departures}); \code{shared_share},
    the share of each purity's variance that all samples share; and
    \code{vcov}, the covariance of the logit purities (\code{vcov(fit)}).}
  \item{bootstrap}{with \code{bootstrap = B}: the replicates' purities, a
    \eqn{B} x tumor samples matrix with the samples' names; else
    \code{NULL}.}
  \item{settings}{a list of the settings of the run: \code{design},
    \code{method} (the one fitted, also when it was the default),
    \code{starts}, \code{integration}, \code{control} (for \code{method =
    "eb"} and \code{"ml"}: every setting of \code{control}, the defaults
    filled in), \code{bootstrap}, \code{seed} (the three words as decimal
    strings), \code{threads} (the number in effect), \code{assay} (the
    assay used, or \code{NULL}), \code{pairs} (each sample's patient, or
    \code{NULL}), \code{genes} (which genes set the purities:
    \code{"selected"}, \code{"given"} by \code{genes} or \code{"all"}),
    \code{counts} (whether the data were counts) and \code{library_size}
    (with counts, each sample's).}
  \item{col_data, row_data}{the sample and gene annotation of a
    \code{SummarizedExperiment} or \code{ExpressionSet} input, or
    \code{NULL}; \code{\link{as_summarized_experiment}} keeps them.}
  \item{call}{the matched call.}
  Methods: \code{\link[=print.korvel]{print}} and
  \code{\link[=summary.korvel]{summary}}, \code{\link[=plot.korvel]{plot}}
  and \code{\link[=autoplot.korvel]{autoplot}},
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
  Tierney, L. and Kadane, J. B. (1986). Accurate approximations for
  posterior moments and marginal densities. \emph{Journal of the American
  Statistical Association} 81, 82--86.

  Neyman, J. and Scott, E. L. (1948). Consistent estimates based on
  partially consistent observations. \emph{Econometrica} 16, 1--32.

  Smyth, G. K. (2004). Linear models and empirical Bayes methods for
  assessing differential expression in microarray experiments.
  \emph{Statistical Applications in Genetics and Molecular Biology} 3(1),
  Article 3.

  Louis, T. A. (1982). Finding the observed information matrix when using
  the EM algorithm. \emph{Journal of the Royal Statistical Society B} 44,
  226--233.

  Peduzzi, P., Concato, J., Kemper, E., Holford, T. R. and Feinstein, A. R.
  (1996). A simulation study of the number of events per variable in
  logistic regression analysis. \emph{Journal of Clinical Epidemiology} 49,
  1373--1379.

  Efron, B. and Tibshirani, R. J. (1993). \emph{An Introduction to the
  Bootstrap}. Chapman & Hall.
}
\examples{
## Simulated data: 40 genes, 5 pure normal samples and 6 tumor samples whose
## tumor proportions are 0.3 to 0.8.
set.seed(1)
genes <- 40
mu_normal <- runif(genes, 6, 10)
mu_tumor <- mu_normal + rnorm(genes, 0, 1.5)
normal <- matrix(rnorm(genes * 5, mu_normal, 0.3), genes)
purity <- c(0.3, 0.45, 0.6, 0.7, 0.8, 0.5)
tumor <- sapply(purity, function(p)
  log2(p * 2^rnorm(genes, mu_tumor, 0.3) + (1 - p) * 2^rnorm(genes, mu_normal, 0.3)))
expr <- cbind(normal, tumor)
dimnames(expr) <- list(paste0("gene", 1:genes),
                       c(paste0("N", 1:5), paste0("T", 1:6)))
groups <- rep(c("normal", "tumor"), c(5, 6))

## The default method: the empirical-Bayes fit, with intervals.
fit <- korvel(expr, groups, threads = 2)
fit
confint(fit)
fit$fit$eb$departures_sd
plot(fit)

## The exact maximum-likelihood fit. It takes log2 values below 0 too, and
## a shift leaves the purities alone.
fit_ml <- korvel(expr, groups, method = "ml", threads = 2)
all.equal(purity(korvel(expr - 8, groups, method = "ml", threads = 2)),
          purity(fit_ml))
AIC(fit, fit_ml)

## Bootstrap intervals, here from few replicates to keep the example short.
fit_boot <- korvel(expr, groups, method = "ml", bootstrap = 20, threads = 2)
confint(fit_boot, method = "bootstrap")

## The original joint fit, and the reference fit given the tumor profile
## (read by its columns' names; a vector of means would do).
fit_joint <- korvel(expr, groups, method = "joint", starts = 2, threads = 2)
fit_joint$fit$starts
ref <- cbind(var = 0.09, mean = mu_tumor)
rownames(ref) <- rownames(expr)
fit_ref <- korvel(expr, groups, method = "reference", reference = ref, threads = 2)
round(purity(fit_ref), 2)

## The matched design by patient: each tumor with its patient's normal
## sample, whatever the columns' order.
paired <- cbind(normal[, 1:3], sapply(1:3, function(j) {
  p <- c(0.4, 0.6, 0.8)[j]
  log2(p * 2^rnorm(genes, mu_tumor, 0.3) + (1 - p) * 2^rnorm(genes, normal[, j], 0.1))
}))
paired <- cbind(paired, normal[, 4:5])
colnames(paired) <- c("N1", "N2", "N3", "T1", "T2", "T3", "N4", "N5")
fit_pairs <- korvel(paired, c(0, 0, 0, 1, 1, 1, 0, 0), threads = 2,
                    pairs = c("P1", "P2", "P3", "P1", "P2", "P3", NA, NA))
purity(fit_pairs)

## The same data as a SummarizedExperiment, groups from its colData, and the
## results back in one.
if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(log2 = expr),
    colData = data.frame(tissue = rep(c("Normal", "Primary"), c(5, 6)),
                         row.names = colnames(expr)))
  out <- as(korvel(se, groups = "tissue", normal = "Normal", threads = 2),
            "SummarizedExperiment")
  SummarizedExperiment::colData(out)$korvel
}
}
\keyword{multivariate}
\keyword{models}
