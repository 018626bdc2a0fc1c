# Where the search graph file goes: it takes the index file's mode, and a
# directory in its place is refused with the advice to remove it.

test_that("the graph file takes the mode of the index file", {
  x <- withr::with_seed(6, matrix(rnorm(100 * 3), ncol = 3))
  path <- local_index_path()
  index <- annoy_build(x, path, n_trees = 3, seed = 1, graph = TRUE)
  Sys.chmod(c(path, paste0(path, ".meta")), "600", use_umask = FALSE)
  rebuilt <- list(rebuild = function() annoy_build(x, path, n_trees = 3, seed = 2, graph = TRUE),
                  add_graph = function() annoy_add_graph(path))
  for (how in names(rebuilt)) {
    rebuilt[[how]]()
    expect_identical(file.mode(paste0(path, ".graph")), file.mode(path), label = how)
    expect_identical(format(file.mode(path)), "600", label = how)
  }
})

test_that("a directory where the graph goes is refused with advice to remove it", {
  x <- withr::with_seed(6, matrix(rnorm(100 * 3), ncol = 3))
  path <- local_index_path()
  index <- annoy_build(x, path, n_trees = 3, seed = 1, graph = FALSE)
  dir.create(paste0(path, ".graph"))
  withr::defer(unlink(paste0(path, ".graph"), recursive = TRUE))
  for (call in list(function() annoy_add_graph(index),
                    function() annoy_build(x, path, n_trees = 3, seed = 1, graph = TRUE))) {
    expect_error(call(), "a directory is at .*[.]graph.*remove it")
  }
  # An index whose graph was replaced by a directory: its searches say so too.
  unlink(paste0(path, ".graph"), recursive = TRUE)
  annoy_build(x, path, n_trees = 3, seed = 1, graph = TRUE)
  unlink(paste0(path, ".graph"))
  dir.create(paste0(path, ".graph"))
  expect_error(annoy_search(index, x[1:2, ], k = 3), "[.]graph is not a regular file; remove it")
})
