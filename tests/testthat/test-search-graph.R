# The search graph beside an index: graph walks exact at a high effort,
# the same for every thread count and every query source and output, files
# that are missing, damaged or foreign refused by name, and indexes without a
# graph (or of the dot metric) unchanged.

# An index of `x` at a fresh path, removed with its companions when the
# calling test ends. One thread builds the forest, so a seed gives one file.
local_graph_index <- function(x, envir = parent.frame(), n_threads = 1, ...) {
  annoy_build(x, local_index_path(envir), seed = 11, n_trees = 4, n_threads = n_threads, ...)
}

graph_points <- function(n = 300, n_dim = 6, seed = 5) {
  withr::with_seed(seed, matrix(rnorm(n * n_dim), n, n_dim))
}

# The brute-force neighbours of the helper, on the scale `metric` reports.
exact_neighbours <- function(reference, query, k, metric, exclude_self = FALSE) {
  code <- metric_codes[[if (metric == "cosine") "angular" else metric]]
  exact <- brute_force_knn(reference, query, k, code, exclude_self = exclude_self)
  if (metric == "cosine") exact$distance <- exact$distance^2 / 2
  exact
}

test_that("a graph search at a high ef finds the exact neighbours for every metric", {
  x <- graph_points()
  query <- graph_points(25, seed = 6)
  for (metric in c("euclidean", "angular", "cosine", "manhattan")) {
    index <- local_graph_index(x, metric = metric)
    expect_true(index$graph, info = metric)
    exact <- exact_neighbours(x, query, 5, metric)
    found <- annoy_search(index, query, k = 5, ef = nrow(x))
    expect_identical(found$index, exact$index, info = metric)
    expect_equal(found$distance, exact$distance, tolerance = 1e-5, info = metric)
    # The same distances as the forest reports for the same neighbours.
    forest <- annoy_search(index, query, k = 5, method = "forest", search_k = 10 * nrow(x))
    expect_identical(found, forest, info = metric)

    exact_self <- exact_neighbours(x, x[1:20, ], 4, metric, exclude_self = TRUE)
    self <- annoy_search(index, k = 4, subset = 1:20, ef = nrow(x), method = "graph")
    expect_identical(self$index, exact_self$index, info = metric)
    with_self <- annoy_search(index, k = 5, subset = 1:20, ef = nrow(x), include_self = TRUE,
                              method = "graph")
    expect_identical(with_self$index, cbind(1:20, exact_self$index), info = metric)
    # Searches of the indexed rows use the forest unless the graph is asked for.
    expect_identical(annoy_search(index, k = 4, subset = 1:20, search_k = 40),
                     annoy_search(index, k = 4, subset = 1:20, search_k = 40, method = "forest"),
                     info = metric)
  }
})

test_that("a slack on the distance walks further, exactly at a wide one, on any thread count", {
  # 16 normal columns: a walk that stops at its k-th row misses some of
  # the nearest.
  x <- graph_points(2000, 16)
  query <- graph_points(100, 16, seed = 8)
  for (metric in c("euclidean", "angular", "manhattan")) {
    index <- local_graph_index(x, metric = metric)
    exact <- exact_neighbours(x, query, 10, metric)
    hits <- function(found) sum(vapply(seq_len(nrow(query)), function(i) {
      sum(found$index[i, ] %in% exact$index[i, ])
    }, numeric(1)))
    plain <- annoy_search(index, query, k = 10, ef = 10)
    expect_identical(annoy_search(index, query, k = 10, ef = 10, epsilon = 0), plain,
                     info = metric)
    expect_lt(hits(plain), length(exact$index))
    slack <- annoy_search(index, query, k = 10, ef = 10, epsilon = 0.1)
    expect_gt(hits(slack), hits(plain))
    expect_identical(annoy_search(index, query, k = 10, ef = 10, epsilon = 3)$index, exact$index,
                     info = metric)
    handle <- annoy_open(index)
    for (threads in c(2, 3)) {
      expect_identical(annoy_search(handle, query, k = 10, ef = 10, epsilon = 0.1,
                                    n_threads = threads, block_size = 7),
                       slack, info = paste(metric, threads))
    }
    annoy_close(handle)
  }
})

test_that("query rows searched out of their order give every source's answers", {
  # Blocks of 7 rows of 40 search them in the order of their paths down the
  # first tree, which reads each row twice or, from an R matrix, holds it
  # from the first pass to the second; one block of 40 reads rows in order.
  x <- graph_points()
  query <- graph_points(40, seed = 3)
  index <- local_graph_index(x)
  for (method in c("graph", "forest")) {
    in_order <- annoy_search(index, query, k = 6, method = method, block_size = 40)
    expect_identical(annoy_search(index, query, k = 6, method = method, block_size = 7), in_order,
                     info = method)
    expect_identical(annoy_search(index, make_big(query), k = 6, method = method, block_size = 7),
                     in_order, info = method)
    failing <- query
    failing[c(33, 12), 2] <- 1e39  # beyond single precision
    expect_error(annoy_search(index, failing, k = 6, method = method, block_size = 7),
                 "Query matrix contains non-finite values (query row 12)", fixed = TRUE,
                 class = "torvinex_error", info = method)
  }
})

test_that("a graph in pieces is searched exactly once search_k seeds every row", {
  # Four clusters far apart, of more rows than a row keeps neighbours: no
  # edge joins them, and queries between two clusters have neighbours in both.
  centres <- rbind(c(-60, 0), c(60, 0), c(0, -60), c(0, 60))
  x <- withr::with_seed(3, centres[rep(1:4, each = 40), ] + matrix(rnorm(320), 160, 2))
  query <- rbind((centres[1, ] + centres[3, ]) / 2, (centres[2, ] + centres[4, ]) / 2,
                 centres + 0.5)
  index <- local_graph_index(x)
  exact <- exact_neighbours(x, query, 6, "euclidean")
  found <- annoy_search(index, query, k = 6, ef = 6, search_k = 10 * nrow(x), method = "graph")
  expect_identical(found$index, exact$index)
  expect_equal(found$distance, exact$distance, tolerance = 1e-5)
})

test_that("the graph and its searches are the same for every thread count", {
  x <- graph_points(1500, 8)
  query <- graph_points(300, 8, seed = 9)
  one <- local_graph_index(x, n_threads = 1)
  graph_file <- paste0(one$path, ".graph")
  built_on_one <- md5(graph_file)
  for (threads in c(2, 3)) {
    annoy_add_graph(one, n_threads = threads)
    expect_identical(md5(graph_file), built_on_one, info = threads)
  }

  handle <- annoy_open(one)
  withr::defer(annoy_close(handle))
  expected <- annoy_search(handle, query, k = 10, ef = 20, n_threads = 1)
  for (threads in c(2, 8)) {
    # Blocks of 7 rows give more blocks than threads; 300-row blocks fewer.
    for (block_size in c(7, 300)) {
      expect_identical(annoy_search(handle, query, k = 10, ef = 20, n_threads = threads,
                                    block_size = block_size),
                       expected, info = paste(threads, block_size))
    }
    expect_identical(annoy_search(handle, k = 10, ef = 20, n_threads = threads, block_size = 7,
                                  method = "graph"),
                     annoy_search(handle, k = 10, ef = 20, n_threads = 1, method = "graph"))
  }
})

test_that("every query source and output gives the same graph search", {
  local_float_casts()
  x <- graph_points()
  query <- graph_points(40, seed = 3)
  index <- local_graph_index(x)
  expected <- annoy_search(index, query, k = 6, ef = 30)
  for (layout in big_layouts) {
    expect_identical(annoy_search(index, make_big(query, layout = layout), k = 6, ef = 30),
                     expected, info = layout)
  }
  out_index <- bigmemory::big.matrix(40, 6, type = "integer")
  out_distance <- bigmemory::big.matrix(40, 6, type = "double")
  annoy_search(index, make_big(query, type = "float"), k = 6, ef = 30, index_out = out_index,
               distance_out = out_distance)
  float_expected <- annoy_search(index, make_big(query, type = "float"), k = 6, ef = 30)
  expect_identical(out_index[, ], float_expected$index)
  expect_identical(out_distance[, ], float_expected$distance)
})

test_that("a graph file that is missing, damaged or foreign is refused by name", {
  x <- graph_points(200, 5)
  query <- graph_points(10, 5, seed = 2)
  other <- local_graph_index(graph_points(200, 5, seed = 99))
  damages <- list(
    missing = function(file) unlink(file),
    truncated = function(file) writeBin(readBin(file, "raw", 100), file),
    magic = function(file) {
      bytes <- readBin(file, "raw", file.size(file))
      bytes[1:8] <- charToRaw("NOTGRAPH")
      writeBin(bytes, file)
    },
    # An item number past the last row, in the last edge of the file.
    item = function(file) {
      bytes <- readBin(file, "raw", file.size(file))
      bytes[length(bytes) - 3:0] <- as.raw(c(0xff, 0xff, 0x00, 0x00))
      writeBin(bytes, file)
    },
    foreign = function(file) file.copy(paste0(other$path, ".graph"), file, overwrite = TRUE)
  )
  problems <- c(missing = "cannot be opened", truncated = "damaged", magic = "not a search graph",
                item = "out of range", foreign = "belongs to another index")
  for (name in names(damages)) {
    index <- local_graph_index(x)
    forest <- annoy_search(index, query, k = 3, method = "forest")
    file <- paste0(index$path, ".graph")
    damages[[name]](file)
    pattern <- paste0(file, " ", ".*", problems[[name]], ".*annoy_add_graph\\(\\)")
    expect_error(annoy_search(index, query, k = 3), pattern, class = "torvinex_error",
                 info = name)
    expect_error(annoy_search(index, query, k = 3, method = "graph"), pattern, info = name)
    handle <- annoy_open(index)
    expect_match(format(handle)[3], "search graph cannot be used", info = name)
    expect_error(annoy_search(handle, query, k = 3), pattern, info = name)
    # The forest alone still answers when asked for.
    expect_identical(annoy_search(handle, query, k = 3, method = "forest"), forest, info = name)
    annoy_close(handle)
    # Adding the graph again repairs it.
    annoy_add_graph(index, n_threads = 1)
    expect_identical(dim(annoy_search(index, query, k = 3)$index), c(10L, 3L), info = name)
  }
})

test_that("a graph replaced under an open handle, or with its index, is handled", {
  x <- graph_points(200, 5)
  query <- graph_points(10, 5, seed = 2)
  index <- local_graph_index(x)
  handle <- annoy_open(index)
  withr::defer(annoy_close(handle))
  before <- annoy_search(handle, query, k = 4)
  # A new graph is renamed into place: the handle keeps the one it read.
  annoy_add_graph(index, degree = 4, k = 5, n_threads = 1)
  expect_identical(annoy_search(handle, query, k = 4), before)

  # The index rebuilt at its path: the old object is refused, graph or not.
  annoy_build(x, index$path, seed = 12, n_trees = 4, graph = FALSE)
  expect_false(file.exists(paste0(index$path, ".graph")))
  expect_error(annoy_search(index, query, k = 4), "replaced after this index object was made",
               class = "torvinex_error")
  expect_error(annoy_add_graph(index), "replaced after this index object was made")
})

test_that("an index without a graph is unchanged, its file the same as with a graph", {
  x <- graph_points(400, 6)
  query <- graph_points(20, 6, seed = 4)
  with_graph <- local_graph_index(x)
  without <- local_graph_index(x, graph = FALSE)
  expect_identical(md5(with_graph$path), md5(without$path))
  expect_false(without$graph)
  expect_false(file.exists(paste0(without$path, ".graph")))
  expect_match(format(without)[4], "search graph: none")
  expect_match(format(with_graph)[4], paste0("search graph: ", with_graph$path, ".graph"),
               fixed = TRUE)
  expect_identical(annoy_search(without, query, k = 5),
                   annoy_search(with_graph, query, k = 5, method = "forest"))
  expect_error(annoy_search(without, query, k = 5, method = "graph"),
               "has no search graph; add one with annoy_add_graph()", class = "torvinex_error")

  added <- annoy_add_graph(without, n_threads = 1)
  expect_true(added$graph)
  expect_true(annoy_index(without$path)$graph)
  expect_identical(md5(without$path), md5(with_graph$path))
  expect_identical(md5(paste0(without$path, ".graph")), md5(paste0(with_graph$path, ".graph")))

  skip_if_not_installed("RcppAnnoy")
  loaded <- methods::new(RcppAnnoy::AnnoyEuclidean, ncol(x))
  loaded$load(with_graph$path)
  expect_identical(loaded$getNItems(), nrow(x))
  loaded$unload()
})

test_that("the dot metric has no graph and searches its forest", {
  x <- graph_points(100, 4)
  index <- local_graph_index(x, metric = "dot")
  expect_false(index$graph)
  expect_false(file.exists(paste0(index$path, ".graph")))
  expect_identical(dim(annoy_search(index, x[1:3, ], k = 2)$index), c(3L, 2L))
  for (call in list(quote(annoy_search(index, x[1:3, ], k = 2, method = "graph")),
                    quote(annoy_add_graph(index)),
                    quote(annoy_build(x, local_index_path(), metric = "dot", graph = TRUE)))) {
    expect_error(eval(call), "\"dot\" metric has no search graph", class = "torvinex_error",
                 info = deparse(call))
  }
})

test_that("graph arguments are checked and named", {
  x <- graph_points(100, 4)
  index <- local_graph_index(x)
  cases <- list(
    list(call = quote(annoy_search(index, x[1:2, ], k = 5, ef = 4)), arg = "`ef`"),
    list(call = quote(annoy_search(index, x[1:2, ], k = 5, ef = 0)), arg = "`ef`"),
    list(call = quote(annoy_search(index, x[1:2, ], method = "graf")), arg = "`method`"),
    list(call = quote(annoy_search(index, x[1:2, ], epsilon = -0.1)), arg = "`epsilon`"),
    list(call = quote(annoy_search(index, x[1:2, ], epsilon = NA)), arg = "`epsilon`"),
    list(call = quote(annoy_search(index, x[1:2, ], epsilon = Inf)), arg = "`epsilon`"),
    list(call = quote(annoy_search(index, x[1:2, ], epsilon = c(0.1, 0.2))), arg = "`epsilon`"),
    list(call = quote(annoy_search(index, x[1:2, ], epsilon = "0.1")), arg = "`epsilon`"),
    list(call = quote(annoy_add_graph(index, degree = 0)), arg = "`degree`"),
    list(call = quote(annoy_add_graph(index, k = 1.5)), arg = "`k`"),
    list(call = quote(annoy_build(x, local_index_path(), graph = NA)), arg = "`graph`"),
    list(call = quote(annoy_tune(index, x, k = 5, ef = 3)), arg = "`ef`")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$arg, fixed = TRUE, class = "torvinex_error",
                 info = deparse(case$call))
  }
  # Searches of an index in shards take no slack rather than ignore it.
  sharded <- annoy_build(x, local_shards_path(), n_trees = 2, seed = 1, shards = 2)
  expect_error(annoy_search(sharded, x[1:2, ], k = 3, epsilon = 0.1), "`epsilon`", fixed = TRUE,
               class = "torvinex_error")
  # A one-row index has no graph unless one is asked for.
  expect_false(local_graph_index(x[1, , drop = FALSE])$graph)
  expect_error(local_graph_index(x[1, , drop = FALSE], graph = TRUE), "one row")
})

test_that("tuning an index with a graph tunes ef, and its forest on request", {
  x <- clustered_points(1000, 6)
  index <- local_graph_index(x)
  tuning <- annoy_tune(index, x, k = 5, target = 0.95, n_sample = 60)
  expect_identical(tuning$knob, "ef")
  expect_identical(names(tuning$table)[1], "ef")
  expect_identical(tuning$table$ef, as.integer(10 * 2^(seq_len(nrow(tuning$table)) - 1)))
  expect_true(tuning$table$recall[tuning$table$ef == tuning$ef] >= 0.95)
  expect_match(tuning$note, paste0("ef = ", tuning$ef, " reaches the target"))
  printed <- format(tuning)
  expect_match(printed[2], "^ +ef +recall")
  pdf(NULL)
  withr::defer(dev.off())
  expect_identical(plot(tuning), tuning)

  forest <- annoy_tune(index, x, k = 5, target = 0.95, n_sample = 60, method = "forest")
  expect_identical(forest$knob, "search_k")
  expect_false(is.na(forest$search_k))
  recall <- annoy_recall(index, x, k = 5, n_sample = 30, ef = 12, method = "graph")
  expect_identical(c(recall$method, recall$ef), c("graph", "12"))
  expect_match(format(recall)[2], "graph search, ef: 12")
})
