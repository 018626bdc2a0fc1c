# Neighbours handed on: uwot's precomputed neighbour lists and sparse kNN
# graphs, from R matrices and from big.matrix outputs read in blocks.

# Clustered points on a grid of 1/8 with rows 2 and 5 duplicates of row 1,
# and their exact neighbours (an exhaustive search).
local_graph_fixture <- function(n = 60, k = 5, metric = "euclidean", envir = parent.frame()) {
  dir <- withr::local_tempdir("graph-", .local_envir = envir)
  x <- round(clustered_points(n, 4, seed = 3) * 8) / 8
  x[c(2, 5), ] <- x[c(1, 1), ]
  index <- annoy_build(x, file.path(dir, "x.ann"), metric = metric, n_trees = 4, seed = 1)
  list(dir = dir, x = x, index = index, nn = annoy_search(index, k = k, search_k = 100000))
}

# The stored entries of a sparse matrix, explicit zeros included, as a
# matrix of rows, columns and values in column-major order.
stored <- function(graph) {
  triplets <- methods::as(graph, "TsparseMatrix")
  entries <- cbind(i = triplets@i + 1, j = triplets@j + 1, x = triplets@x)
  entries[order(entries[, "j"], entries[, "i"]), , drop = FALSE]
}

# Which entries are stored, as a logical n x n matrix.
pattern <- function(graph) {
  entries <- stored(graph)
  out <- matrix(FALSE, nrow(graph), ncol(graph))
  out[entries[, c("i", "j"), drop = FALSE]] <- TRUE
  out
}

# The result written into big.matrix outputs, read back by block.
big_result <- function(nn) {
  list(index = bigmemory::as.big.matrix(nn$index, type = "integer"),
       distance = bigmemory::as.big.matrix(nn$distance, type = "double"))
}

# A result that lists each row itself first, then its first k - 1 neighbours.
with_self <- function(nn) {
  k <- ncol(nn$index)
  list(index = cbind(seq_len(nrow(nn$index)), nn$index[, -k, drop = FALSE]),
       distance = cbind(0, nn$distance[, -k, drop = FALSE]))
}

test_that("uwot's neighbours list each row first at distance 0, then its neighbours", {
  fixture <- local_graph_fixture()
  nn <- fixture$nn
  expected <- list(idx = cbind(1:60, nn$index), dist = cbind(0, nn$distance))
  expect_identical(as_uwot_nn(nn), expected)
  # Blocks of a big.matrix result, one of them short.
  expect_identical(as_uwot_nn(big_result(nn), block_size = 7), expected)
  # A result that already includes each row keeps its shape.
  shaped <- with_self(nn)
  expect_identical(as_uwot_nn(shaped), list(idx = shaped$index, dist = shaped$distance))
  expect_identical(as_uwot_nn(big_result(shaped), block_size = 11)$idx, shaped$index)
})

test_that("uwot lays out torvinex's neighbours", {
  skip_if_not_installed("uwot")
  fixture <- local_graph_fixture(n = 80, k = 6)
  neighbours <- as_uwot_nn(fixture$nn)
  result <- withr::with_seed(1, uwot::umap(fixture$x, nn_method = neighbours, n_epochs = 20,
                                            ret_nn = TRUE, ret_extra = "fgraph"))
  expect_identical(dim(result$embedding), c(80L, 2L))
  expect_true(all(is.finite(result$embedding)))
  expect_identical(result$nn[[1]]$idx, neighbours$idx)
  # uwot's fuzzy graph joins only rows that are neighbours one way or the other.
  fuzzy <- as.matrix(result$fgraph) != 0
  expect_false(any(fuzzy & !pattern(annoy_graph(fixture$nn, "union", "binary"))))
  expect_true(any(fuzzy))
})

test_that("results uwot cannot use are refused", {
  fixture <- local_graph_fixture()
  nn <- fixture$nn
  dot <- local_graph_fixture(metric = "dot")
  queried <- annoy_search(fixture$index, fixture$x[1:10, ], k = 3)
  # Searching the indexed rows as queries puts row 1's duplicates beside it.
  as_query <- annoy_search(fixture$index, fixture$x, k = 3, search_k = 100000)
  cases <- list(
    list(dot$nn, "`nn` has distances that fall along a row or are negative"),
    list(queried, "`nn` names rows outside 1..10"),
    list(as_query, "`nn` lists row [125] among its own neighbours but not first"),
    list(nn["index"], "`nn` has no distances"),
    list(list(index = nn$index, distance = nn$distance[, -1]),
         "`nn\\$distance` must be a matrix of the shape of `nn\\$index` \\(60 x 5\\)"),
    list(nn$index, "`nn` must be the result of annoy_knn\\(\\) or annoy_search\\(\\)")
  )
  for (case in cases) {
    expect_error(as_uwot_nn(case[[1]]), case[[2]], class = "torvinex_error")
  }
  expect_error(as_uwot_nn(nn, block_size = 0), "`block_size` must be a positive whole number",
               class = "torvinex_error")
})

test_that("the kNN graph holds each row's neighbours, exact duplicates as stored zeros", {
  fixture <- local_graph_fixture()
  nn <- fixture$nn
  graph <- annoy_graph(nn)
  expect_s4_class(graph, "dgCMatrix")
  expect_identical(dim(graph), c(60L, 60L))
  expected <- cbind(i = rep(1:60, 5), j = as.vector(nn$index), x = as.vector(nn$distance))
  expect_identical(stored(graph), expected[order(expected[, "j"], expected[, "i"]), ])
  expect_identical(sum(stored(graph)[, "x"] == 0), 6L)
  expect_identical(stored(annoy_graph(big_result(nn), block_size = 7)), stored(graph))
  # The column of each row itself is left out: no self loops.
  shaped <- annoy_graph(with_self(nn))
  expect_identical(stored(shaped), stored(annoy_graph(lapply(nn, function(m) m[, 1:4]))))
  expect_false(any(diag(pattern(shaped))))
  # Binary weights need no distances.
  binary <- annoy_graph(list(index = big_result(nn)$index), weights = "binary", block_size = 13)
  expect_identical(stored(binary)[, c("i", "j")], stored(graph)[, c("i", "j")])
  expect_true(all(binary@x == 1))
})

test_that("symmetric graphs join rows listed either way or both ways, keeping the distances", {
  fixture <- local_graph_fixture()
  directed <- pattern(annoy_graph(fixture$nn))
  exact <- as.matrix(dist(fixture$x))
  for (symmetric in c("union", "mutual")) {
    graph <- annoy_graph(fixture$nn, symmetric = symmetric)
    expect_s4_class(graph, "dgCMatrix")
    expect_true(Matrix::isSymmetric(graph), label = symmetric)
    joined <- if (symmetric == "union") directed | t(directed) else directed & t(directed)
    expect_identical(pattern(graph), joined, label = symmetric)
    entries <- stored(graph)
    expect_equal(entries[, "x"], exact[entries[, c("i", "j")]], tolerance = 1e-6,
                 label = symmetric)
    # Rows 1, 2 and 5 are one another's nearest neighbours, at distance 0.
    expect_identical(sum(entries[, "x"] == 0), 6L, label = symmetric)
  }
  expect_gt(sum(directed | t(directed)), sum(directed))
  expect_lt(sum(directed & t(directed)), sum(directed))
  expect_error(annoy_graph(fixture$nn, symmetric = "mean"),
               '`symmetric` must be one of "none", "union", "mutual"', class = "torvinex_error")
  expect_error(annoy_graph(fixture$nn, weights = "binery"), 'did you mean "binary"\\?',
               class = "torvinex_error")
  expect_error(annoy_graph(fixture$nn["index"]), "`nn` has no distances",
               class = "torvinex_error")
})

# Five rows with two neighbours each, written out by hand: rows 4 and 5 are
# duplicates of each other, and the distances agree both ways.
hand_nn <- function() {
  list(index = rbind(c(2L, 3L), c(1L, 3L), c(2L, 4L), c(5L, 3L), c(4L, 3L)),
       distance = rbind(c(1, 2), c(1, 1.5), c(1.5, 2.5), c(0, 2.5), c(0, 3)))
}

# The directed n x n matrix of weight(i, column) for every listed neighbour.
by_hand <- function(nn, weight) {
  out <- matrix(0, nrow(nn$index), nrow(nn$index))
  for (i in seq_len(nrow(nn$index))) {
    for (column in seq_len(ncol(nn$index))) out[i, nn$index[i, column]] <- weight(i, column)
  }
  out
}

test_that("Gaussian weights use each row's scale, the distance to a chosen neighbour", {
  nn <- hand_nn()
  for (scale_neighbour in list(NULL, 1L)) {
    sigma <- nn$distance[, if (is.null(scale_neighbour)) 2 else 1]
    expected <- by_hand(nn, function(i, column) {
      j <- nn$index[i, column]
      d <- nn$distance[i, column]
      if (d == 0) 1 else if (sigma[i] * sigma[j] == 0) 0 else exp(-d^2 / (sigma[i] * sigma[j]))
    })
    graph <- annoy_graph(nn, weights = "gaussian", scale_neighbour = scale_neighbour)
    expect_equal(as.matrix(graph), expected, tolerance = 1e-12)
    expect_equal(as.matrix(annoy_graph(nn, "union", "gaussian", scale_neighbour = scale_neighbour)),
                 pmax(expected, t(expected)), tolerance = 1e-12)
  }
  # The kernel of a listed pair is 1 at distance 0, whatever the scales.
  expect_identical(as.matrix(annoy_graph(nn, weights = "gaussian", scale_neighbour = 1))[4, 5], 1)
})

test_that("UMAP weights are fuzzy memberships joined by the fuzzy union, as uwot's", {
  nn <- hand_nn()
  # With two neighbours the nearest has membership 1 and sigma solves
  # 1 + exp(-(d2 - rho) / sigma) = log2(3); rows 4 and 5, whose one positive
  # distance is rho, have 1 for both.
  expected <- by_hand(nn, function(i, column) {
    d <- nn$distance[i, ]
    rho <- min(d[d > 0])
    if (d[2] <= rho) return(1)
    sigma <- (d[2] - rho) / -log(log2(3) - 1)
    exp(-max(0, d[column] - rho) / sigma)
  })
  expect_equal(as.matrix(annoy_graph(nn, weights = "umap")), expected, tolerance = 1e-4)
  expect_equal(as.matrix(annoy_graph(nn, "union", "umap")),
               expected + t(expected) - expected * t(expected), tolerance = 1e-4)
  expect_equal(as.matrix(annoy_graph(nn, "mutual", "umap")), expected * t(expected),
               tolerance = 1e-4)

  skip_if_not_installed("uwot")
  fixture <- local_graph_fixture(n = 80, k = 6)
  result <- uwot::umap(fixture$x, nn_method = as_uwot_nn(fixture$nn), n_epochs = 0,
                       ret_extra = "fgraph")
  expect_equal(as.matrix(annoy_graph(big_result(fixture$nn), "union", "umap", block_size = 7)),
               as.matrix(result$fgraph), tolerance = 1e-6)
})

test_that("shared-neighbour weights join rows sharing a neighbour by rank or by Jaccard index", {
  nn <- hand_nn()
  k <- 2
  # Each row's set: itself at rank 0, then its neighbours at ranks 1 and 2.
  sets <- lapply(1:5, function(i) setNames(0:k, c(i, nn$index[i, ])))
  rank_weight <- matrix(0, 5, 5)
  jaccard <- matrix(0, 5, 5)
  for (i in 1:5) for (j in setdiff(1:5, i)) {
    shared <- intersect(names(sets[[i]]), names(sets[[j]]))
    if (!length(shared)) next
    r <- min(sets[[i]][shared] + sets[[j]][shared])
    rank_weight[i, j] <- max(k - r / 2, 1e-6)
    jaccard[i, j] <- length(shared) / length(union(names(sets[[i]]), names(sets[[j]])))
  }
  # Rows 1 and 4 share only their farthest neighbour, row 3: r = 4.
  expect_identical(rank_weight[1, 4], 1e-6)
  for (symmetric in c("none", "union")) {
    expect_equal(as.matrix(annoy_graph(nn, symmetric, "snn_rank")), rank_weight)
    expect_equal(as.matrix(annoy_graph(nn, symmetric, "snn_jaccard")), jaccard)
  }
  # No distances needed, blocks and a result listing each row first agree.
  fixture <- local_graph_fixture()
  for (weights in c("snn_rank", "snn_jaccard")) {
    graph <- annoy_graph(fixture$nn, weights = weights)
    expect_true(Matrix::isSymmetric(graph))
    expect_false(any(Matrix::diag(graph) != 0))
    expect_identical(annoy_graph(list(index = big_result(fixture$nn)$index), weights = weights,
                                 block_size = 7), graph)
    shorter <- lapply(fixture$nn, function(m) m[, 1:4])
    expect_identical(annoy_graph(with_self(fixture$nn), weights = weights),
                     annoy_graph(shorter, weights = weights))
  }
})

test_that("weightings refuse what they cannot use", {
  nn <- hand_nn()
  dot <- local_graph_fixture(metric = "dot")
  cases <- list(
    list(function() annoy_graph(nn, "mutual", "snn_rank"),
         '`symmetric = "mutual"` does not apply to shared-neighbour weights'),
    list(function() annoy_graph(nn, weights = "umap", scale_neighbour = 1),
         '`scale_neighbour` is only used with `weights = "gaussian"`'),
    list(function() annoy_graph(nn, weights = "gaussian", scale_neighbour = 3),
         "`scale_neighbour` must be at most 2, the neighbours per row"),
    list(function() annoy_graph(nn, weights = "gaussian", scale_neighbour = 0),
         "`scale_neighbour` must be a positive whole number"),
    list(function() annoy_graph(nn["index"], weights = "umap"), "`nn` has no distances"),
    list(function() annoy_graph(dot$nn, weights = "gaussian"),
         '`nn` has distances that fall along a row or are negative.*`weights = "gaussian"` needs'),
    list(function() annoy_graph(nn, weights = "snn"), '`weights` must be one of .*"snn_rank"')
  )
  for (case in cases) expect_error(case[[1]](), case[[2]], class = "torvinex_error")
})

test_that("results that list each row first carry uwot's names and lay out as they are", {
  x <- clustered_points(80, 4, seed = 3)
  found <- annoy_knn(x, k = 6, n_trees = 10, seed = 1, include_self = TRUE)
  refined <- annoy_knn(x, k = 6, n_trees = 2, seed = 1, include_self = TRUE, max_rounds = 2)
  for (result in list(found, refined)) {
    expect_named(result, c("index", "distance", "idx", "dist"))
    expect_identical(result$idx, result$index)
    expect_identical(result$dist, result$distance)
    expect_identical(result$idx[, 1], 1:80)
  }
  expect_named(annoy_knn(x, k = 6, n_trees = 10, seed = 1), c("index", "distance"))
  skip_if_not_installed("uwot")
  layout <- withr::with_seed(1, uwot::umap(x, nn_method = found, n_epochs = 20, ret_nn = TRUE))
  expect_identical(layout$nn[[1]]$idx, found$index)
  expect_true(all(is.finite(layout$embedding)))
})

test_that("neighbours found among big.matrix rows come with the call uwot takes", {
  x <- clustered_points(120, 4, seed = 3)
  from_matrix <- annoy_knn(x, k = 5, n_trees = 2, seed = 1, n_threads = 1)
  from_big <- annoy_knn(make_big(x), k = 5, n_trees = 2, seed = 1, n_threads = 1)
  expect_silent(expected <- as_uwot_nn(from_matrix))
  expect_message(handed <- as_uwot_nn(from_big), "umap(NULL, nn_method = as_uwot_nn(nn))",
                 fixed = TRUE, class = "torvinex_message")
  expect_identical(handed, expected)
})
