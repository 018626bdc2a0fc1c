library(testthat)
library(torvinex)

test_check("torvinex")
