# Loading registers the native routines and routes the library's output to
# R's console (R_init_korvelv1, src/init.cpp and src/r_console.cpp); unloading
# releases the library.
.onUnload <- function(libpath) {
  library.dynam.unload("korvelv1", libpath)
}

# The columns of the data frames that autoplot.korvel maps in ggplot2::aes(),
# which R CMD check would otherwise take for undefined variables.
utils::globalVariables(c("sample", "purity", "lower", "upper", "group", "observed",
                         "deconvolved", "start", "gap", "stopped", "chosen", "bound",
                         "covariate", "departure", "kind"))
