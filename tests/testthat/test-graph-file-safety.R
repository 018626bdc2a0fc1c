# The search graph file is read into the handle's memory and checked there
# (its checksum, every offset and item number): a graph file written in
# place under an open handle is refused, and a damaged one, or one written
# before the checksum (version 1), is an error at open and in annoy_verify().

# The graph file's header: version at byte 8, edge count at 24, checksum at 56.
graph_ids_at <- function(n_items) 64 + (n_items + 1) * 8
write_at <- function(path, at, values) {
  con <- file(path, "r+b")
  on.exit(close(con))
  seek(con, at, rw = "write")
  writeBin(values, con, size = 4)
}
local_graph_index <- function(n = 300, envir = parent.frame()) {
  x <- withr::with_seed(2, matrix(rnorm(n * 4), ncol = 4))
  path <- local_index_path(envir)
  list(x = x, path = path, graph = paste0(path, ".graph"),
       index = annoy_build(x, path, n_trees = 4, seed = 1, graph = TRUE))
}

test_that("a graph file written in place under an open handle is refused", {
  other <- local_graph_index(n = 400)
  damages <- list(
    truncated = function(g) close(file(g, "wb")),
    ids_beyond = function(g) write_at(g, file.size(g) - 400, rep(1e9L, 100)),
    foreign = function(g) file.copy(other$graph, g, overwrite = TRUE))
  for (name in names(damages)) {
    built <- local_graph_index()
    handle <- annoy_open(built$index)
    expect_equal(dim(annoy_search(handle, built$x[1:3, ], k = 5)$index), c(3, 5))
    damages[[name]](built$graph)
    expect_error(annoy_search(handle, built$x[1:3, ], k = 5),
                 "search graph file .* changed after this handle read it", label = name)
    # The forest alone still answers.
    expect_equal(dim(annoy_search(handle, built$x[1:3, ], k = 5, method = "forest")$index),
                 c(3, 5), label = name)
    annoy_close(handle)
  }
})

test_that("damaged graph files are refused by searches and annoy_verify()", {
  damages <- list(
    in_range = list(damage = function(g, n) {
      write_at(g, graph_ids_at(n), rep(0L, (file.size(g) - graph_ids_at(n)) / 4))
    }, message = "checksum differs"),
    beyond = list(damage = function(g, n) write_at(g, file.size(g) - 8, c(n, n + 1L)),
                  message = "out of range"),
    # Version 1 has no checksum to show damage whose item numbers stay in range.
    version_1 = list(damage = function(g, n) write_at(g, 8, 1L), message = "has no checksum"),
    no_edges = list(damage = function(g, n) {
      write_at(g, 24, c(0L, 0L))
      write_at(g, 64, rep(0L, 2 * (n + 1)))
      con <- file(g, "r+b")
      seek(con, graph_ids_at(n), rw = "write")
      truncate(con)
      close(con)
    }, message = "no edges"))
  for (name in names(damages)) {
    built <- local_graph_index()
    expect_silent(annoy_verify(built$index))
    damages[[name]]$damage(built$graph, nrow(built$x))
    expect_error(annoy_verify(built$index), damages[[name]]$message, label = name)
    expect_error(annoy_search(built$index, built$x[1:3, ], k = 5), damages[[name]]$message,
                 label = name)
  }
})
