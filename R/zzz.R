# Loading registers the native routines and routes the library's output to
# R's console (R_init_korvelv1, src/init.cpp); unloading releases the library.
.onUnload <- function(libpath) {
  library.dynam.unload("korvelv1", libpath)
}
