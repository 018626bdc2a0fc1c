# Passes over data bigger than memory give back the pages of the rows they
# are done with; the values stay in the file or segment, in every layout.

test_that("rows given back keep their values, written before and after", {
  values <- matrix(1:(3000 * 6), 3000, 6)
  layouts <- list(
    shared = function() make_big(values),
    private = function() bigmemory::as.big.matrix(values, shared = FALSE),
    filebacked = function() make_big(values, layout = "filebacked"),
    filebacked_view = function() {
      outer <- make_big(rbind(values, values), layout = "filebacked", envir = parent.frame(2))
      bigmemory::sub.big.matrix(outer, firstRow = 3001, lastRow = 6000, firstCol = 1, lastCol = 6)
    },
    separated = function() make_big(values, layout = "separated"),
    integer = function() make_big(values, type = "integer")
  )
  for (name in names(layouts)) {
    bm <- layouts[[name]]()
    bm[1:10, 2] <- -1L
    torvinex:::release_rows(bm, 1, 3000)
    expected <- values
    expected[1:10, 2] <- -1
    expect_equal(bm[, ], expected, label = name)
    torvinex:::release_rows(bm, 1000, 2000)
    bm[1500, ] <- 0L
    torvinex:::release_rows(bm, 1, 3000)
    expected[1500, ] <- 0
    expect_equal(bm[, ], expected, label = name)
  }
  expect_error(torvinex:::release_rows(make_big(values, layout = "filebacked"), 2000, 3001),
               "not rows of the big.matrix")
})
