# What a builder that died leaves beside an index: its temporary graph and
# record files are removed by the next annoy_add_graph(), and a finished
# graph that belongs to the index (by its fingerprint) is put in place rather
# than deleted.

# The name of a temporary file of `path` left by a process that has ended.
dead_builder_path <- function(path, suffix) {
  pid <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote("cat(Sys.getpid())")),
                 stdout = TRUE)
  host <- gsub("[^A-Za-z0-9.-]", "_", Sys.info()[["nodename"]])
  file.path(dirname(path), paste0(basename(path), "-", pid, "@", host, "-1a2b", suffix))
}

test_that("annoy_add_graph() removes the temporary files of a dead builder", {
  x <- withr::with_seed(4, matrix(rnorm(200 * 4), ncol = 4))
  path <- local_index_path()
  index <- annoy_build(x, path, n_trees = 4, seed = 1, graph = FALSE)
  left <- c(dead_builder_path(path, ".tmp.graph"), dead_builder_path(path, ".tmp.meta"))
  for (file in left) writeLines("left behind", file)
  annoy_add_graph(index)
  expect_false(any(file.exists(left)))
  expect_equal(dim(annoy_search(index, x[1:3, ], k = 5, method = "graph")$index), c(3, 5))
})

test_that("a finished graph of the index left by a stopped build is put in place", {
  x <- withr::with_seed(4, matrix(rnorm(200 * 4), ncol = 4))
  other <- local_index_path()
  annoy_build(x[1:150, ], other, n_trees = 4, seed = 2, graph = TRUE)
  path <- local_index_path()
  index <- annoy_build(x, path, n_trees = 4, seed = 1, graph = TRUE)
  expected <- annoy_search(index, x[1:5, ], k = 5)
  finished <- dead_builder_path(path, ".tmp.graph")
  file.copy(paste0(path, ".graph"), finished)
  # The graph in place is an earlier index's, as a build stopped between its
  # two moves leaves it.
  file.copy(paste0(other, ".graph"), paste0(path, ".graph"), overwrite = TRUE)
  expect_identical(annoy_search(index, x[1:5, ], k = 5), expected)
  expect_false(file.exists(finished))
  # A leftover graph of another index is removed, not put in place.
  foreign <- dead_builder_path(path, ".tmp.graph")
  file.copy(paste0(other, ".graph"), foreign)
  file.copy(paste0(other, ".graph"), paste0(path, ".graph"), overwrite = TRUE)
  expect_error(annoy_search(index, x[1:5, ], k = 5), "belongs to another index")
  expect_false(file.exists(foreign))
})
