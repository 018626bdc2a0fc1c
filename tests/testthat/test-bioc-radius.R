# The radius searches of the Bioconductor hand-off: findNeighbors() and
# queryNeighbors() with TorvinexParam(), against BiocNeighbors' exact ones.

# Points around four centres far apart (a radius holds a few of a centre's
# points), with row names.
radius_points <- function(n = 120, n_dim = 4) {
  withr::with_seed(9, {
    centres <- matrix(rnorm(4 * n_dim, sd = 30), 4, n_dim)
    x <- centres[rep_len(1:4, n), ] + matrix(rnorm(n * n_dim), n, n_dim)
    rownames(x) <- paste0("cell", seq_len(n))
    x
  })
}

# Each point's rows in increasing order, with their distances in that order.
by_row <- function(found) {
  order <- lapply(found$index, order)
  list(index = Map(`[`, found$index, order), distance = Map(`[`, found$distance, order))
}

test_that("findNeighbors() and queryNeighbors() find the rows within the threshold", {
  skip_if_not_installed("BiocNeighbors")
  x <- radius_points()
  dir <- withr::local_tempdir("bioc-")
  param <- TorvinexParam(seed = 4, tmpdir = dir)
  exact <- BiocNeighbors::KmknnParam()
  index <- BiocNeighbors::buildIndex(x, BNPARAM = param)
  expected <- by_row(BiocNeighbors::findNeighbors(x, threshold = 1.5, BNPARAM = exact))
  for (found in list(BiocNeighbors::findNeighbors(x, threshold = 1.5, BNPARAM = param),
                     BiocNeighbors::findNeighbors(BNINDEX = index, threshold = 1.5))) {
    found <- by_row(found)
    expect_identical(found$index, expected$index)
    expect_equal(found$distance, expected$distance, tolerance = 1e-5)
  }
  # Nearest first.
  found <- BiocNeighbors::findNeighbors(BNINDEX = index, threshold = 1.5)
  expect_false(any(vapply(found$distance, is.unsorted, logical(1))))

  query <- x[c(5, 60, 33), ] + 0.3
  expected <- by_row(BiocNeighbors::queryNeighbors(x, query, threshold = 2, BNPARAM = exact))
  for (found in list(BiocNeighbors::queryNeighbors(x, query, threshold = 2, BNPARAM = param),
                     BiocNeighbors::queryNeighbors(BNINDEX = index, query = t(query),
                                                   threshold = 2, transposed = TRUE))) {
    found <- by_row(found)
    expect_identical(found$index, expected$index)
    expect_equal(found$distance, expected$distance, tolerance = 1e-5)
  }
})

test_that("subset, thresholds per point and counts select as in BiocNeighbors", {
  skip_if_not_installed("BiocNeighbors")
  x <- radius_points()
  dir <- withr::local_tempdir("bioc-")
  index <- BiocNeighbors::buildIndex(x, BNPARAM = TorvinexParam(seed = 4, tmpdir = dir))
  exact <- BiocNeighbors::buildIndex(x, BNPARAM = BiocNeighbors::KmknnParam())
  rows <- c(70, 3, 18)
  thresholds <- c(1, 2.5, 0.5)
  cases <- list(list(subset = rows), list(subset = paste0("cell", rows)),
                list(subset = seq_len(nrow(x)) %in% rows))
  for (case in cases) {
    chosen <- if (is.logical(case$subset)) sort(rows) else rows
    limits <- thresholds[match(chosen, rows)]
    found <- BiocNeighbors::findNeighbors(BNINDEX = index, threshold = limits,
                                          subset = case$subset)
    expected <- BiocNeighbors::findNeighbors(BNINDEX = exact, threshold = limits,
                                             subset = case$subset)
    expect_identical(by_row(found)$index, by_row(expected)$index)
    expect_identical(BiocNeighbors::findNeighbors(BNINDEX = index, threshold = limits,
                                                  subset = case$subset, get.index = FALSE,
                                                  get.distance = FALSE),
                     lengths(expected$index))
  }
  # Each row is its own neighbour once, first, at distance 0, searched from a
  # subset or not.
  for (subset in list(rows, NULL)) {
    found <- BiocNeighbors::findNeighbors(BNINDEX = index, threshold = 3, subset = subset)
    own <- subset %||% seq_len(nrow(x))
    expect_identical(vapply(found$index, `[`, integer(1), 1L), as.integer(own))
    expect_identical(vapply(found$distance, `[`, double(1), 1L), rep(0, length(own)))
    expect_false(any(unlist(Map(`%in%`, own, lapply(found$index, `[`, -1L)))))
  }
  expect_error(BiocNeighbors::findNeighbors(BNINDEX = index, threshold = c(1, 2)),
               "`threshold` must be one distance")
})

test_that("bluster's neighbour purity and DBSCAN read torvinex's radius searches", {
  skip_if_not_installed("BiocNeighbors")
  skip_if_not_installed("bluster")
  x <- radius_points()
  clusters <- rep_len(1:4, nrow(x))
  dir <- withr::local_tempdir("bioc-")
  param <- TorvinexParam(seed = 4, tmpdir = dir)
  exact <- BiocNeighbors::KmknnParam()
  expect_equal(bluster::neighborPurity(x, clusters, k = 5, BNPARAM = param),
               bluster::neighborPurity(x, clusters, k = 5, BNPARAM = exact))
  # DBSCAN searches the core points' index from subsets of them.
  dbscan <- function(bnparam) {
    bluster::clusterRows(x, bluster::DbscanParam(min.pts = 6, chunk.size = 25,
                                                 BNPARAM = bnparam))
  }
  found <- dbscan(param)
  expect_identical(found, dbscan(exact))
  expect_identical(nlevels(found), 4L)
})
