library(testthat)
library(korvelv1)

test_check("korvelv1")
