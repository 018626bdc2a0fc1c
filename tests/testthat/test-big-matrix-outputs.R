# Result destinations: every query source gives the same neighbours in R
# matrices and in big.matrix outputs of every layout, through an index or a
# handle, written exactly at the outputs' own positions; a failing row
# leaves the rows before it written and the rest untouched; refused outputs
# are never written.

sentinel <- -7L

# An output big.matrix of `n` x `k` elements of `type`, filled with the
# sentinel, in one of the layouts of make_big() or "not_shared" (in memory,
# not shared). A sub-matrix output is a view into a larger matrix whose
# padding also holds the sentinel; `stored()` returns the whole underlying
# matrix, or the output itself for the others, and `reset()` fills it all
# with the sentinel again.
local_output <- function(n, k, type, layout, envir = parent.frame()) {
  fill <- if (type == "integer") sentinel else as.double(sentinel)
  if (layout != "submatrix") {
    bm <- if (layout == "not_shared") {
      bigmemory::big.matrix(n, k, type = type, init = fill, shared = FALSE)
    } else {
      make_big(matrix(fill, n, k), type = type, layout = layout, envir = envir)
    }
    return(list(bm = bm, stored = function() bm[, , drop = FALSE],
                reset = function() bm[, ] <- fill, rows = seq_len(n), cols = seq_len(k)))
  }
  outer <- bigmemory::as.big.matrix(matrix(fill, n + 3, k + 2), type = type)
  rows <- 2 + seq_len(n)
  cols <- 1 + seq_len(k)
  bm <- bigmemory::sub.big.matrix(outer, firstRow = min(rows), lastRow = max(rows),
                                  firstCol = min(cols), lastCol = max(cols))
  list(bm = bm, stored = function() outer[, , drop = FALSE], reset = function() outer[, ] <- fill,
       rows = rows, cols = cols)
}

# Checks that `output` holds `values` at its own positions and the sentinel
# everywhere else in its storage.
expect_written <- function(output, values, info = NULL) {
  stored <- output$stored()
  expect_identical(stored[output$rows, output$cols, drop = FALSE], values, info = info)
  stored[output$rows, output$cols] <- sentinel
  expect_true(all(stored == sentinel), info = info)
}

expect_untouched <- function(output, info = NULL) {
  expect_true(all(output$stored() == sentinel), info = info)
}

test_that("every query source and result destination gives the same neighbours", {
  local_float_casts()
  ix <- local_clustered_index(n_ref = 30L, n_dim = 3L)
  k <- 4L
  # Whole numbers are exact in single precision, so double, float and integer
  # storage all hand the index the same query.
  query <- round(ix$reference[seq(2, ix$n_ref, by = 4), ] + 0.4)
  flags <- matrix(c(TRUE, FALSE, TRUE, FALSE, FALSE, TRUE), 2, ix$n_dim)
  sources <- list(
    list(label = "dense double", query = query, same_as = query),
    list(label = "dense integer", query = query + 0L, same_as = query),
    list(label = "dense logical", query = flags, same_as = flags + 0),
    list(label = "self-search")
  )
  for (type in c("double", "float")) {
    for (layout in big_layouts) {
      sources[[length(sources) + 1]] <- list(
        label = paste(type, layout, "big.matrix"),
        query = make_big(query, type = type, layout = layout), same_as = query
      )
    }
  }
  destinations <- list(list(label = "R matrices"))
  for (layout in c(big_layouts, "not_shared")) {
    for (distance in c(FALSE, TRUE)) {
      destinations[[length(destinations) + 1]] <- list(
        label = paste(if (distance) "index and distance" else "index", layout),
        layout = layout, distance = distance)
    }
  }
  # Outputs are made once for each shape, type and layout (making a shared
  # big.matrix takes a while), and filled with the sentinel before each use.
  made <- list()
  output <- function(n, type, layout) {
    key <- paste(n, type, layout)
    if (is.null(made[[key]])) made[[key]] <<- local_output(n, k, type, layout, envir = test_env)
    made[[key]]$reset()
    made[[key]]
  }
  test_env <- environment()
  handle <- annoy_open(ix$index)
  search <- function(given, query, ...) {
    annoy_search(given, query, k = k, search_k = ix$search_k, block_size = 3, n_threads = 2, ...)
  }
  # The plain dense search is itself checked against brute force once.
  expect_identical(search(ix$index, query)$index,
                   brute_force_knn(ix$reference, query, k, "euclidean")$index)

  for (source in sources) {
    expected <- search(ix$index, source$same_as)
    n <- nrow(expected$index)
    for (destination in destinations) {
      for (given in c("index", "handle")) {
        searched <- if (given == "index") ix$index else handle
        info <- paste(source$label, "->", destination$label, "through the", given)
        if (is.null(destination$layout)) {
          expect_identical(search(searched, source$query), expected, info = info)
          next
        }
        index_out <- output(n, "integer", destination$layout)
        distance_out <- if (destination$distance) output(n, "double", destination$layout)
        returned <- withVisible(search(searched, source$query, index_out = index_out$bm,
                                       distance_out = distance_out$bm))
        expect_false(returned$visible, info = info)
        expect_identical(returned$value, list(index = index_out$bm, distance = distance_out$bm),
                         info = info)
        expect_written(index_out, expected$index, info)
        if (destination$distance) expect_written(distance_out, expected$distance, info)
      }
    }
  }
  annoy_close(handle)
  expect_false(is_mapped(ix$path))
  expect_false(is_open(ix$path))
})

test_that("outputs given by descriptor or descriptor file are written alike", {
  ix <- local_clustered_index(n_ref = 30L, n_dim = 3L)
  dir <- withr::local_tempdir("outputs-")
  expected <- annoy_search(ix$index, k = 3)
  backed <- bigmemory::filebacked.big.matrix(30, 3, type = "integer", backingfile = "nn.bin",
                                             descriptorfile = "nn.desc", backingpath = dir)
  for (given in list(file.path(dir, "nn.desc"), bigmemory::describe(backed))) {
    backed[, ] <- sentinel
    annoy_search(ix$index, k = 3, index_out = given)
    expect_identical(backed[, ], expected$index)
  }
})

test_that("a failing query row leaves earlier rows written and later rows untouched", {
  local_float_casts()
  ix <- local_clustered_index(n_ref = 30L, n_dim = 3L)
  k <- 3L
  query <- ix$reference[1:10, ] + 0.25
  with_value <- function(value, row) replace(query, cbind(row, 2), value)
  # Queries in big.matrix storage are read row by row as they are searched;
  # ordinary matrices are checked whole before the search begins.
  cases <- list(
    list(label = "double big.matrix NA", row = 6,
         query = make_big(with_value(NA, 6), layout = "submatrix")),
    list(label = "float big.matrix NaN", row = 6,
         query = make_big(with_value(NaN, 6), type = "float", layout = "separated")),
    list(label = "integer big.matrix NA", row = 6, clean = round(query),
         query = make_big(round(with_value(NA, 6)), type = "integer")),
    list(label = "Inf in the first row", row = 1, query = make_big(with_value(Inf, 1))),
    list(label = "-Inf in the last row", row = 10, query = make_big(with_value(-Inf, 10))),
    list(label = "dense NA", query = with_value(NA, 6)),
    list(label = "dense NaN", query = with_value(NaN, 6)),
    list(label = "dense Inf", query = with_value(Inf, 1)),
    list(label = "integer NA", query = local({
      q <- round(with_value(NA, 6))
      storage.mode(q) <- "integer"
      q
    }))
  )
  for (case in cases) {
    index_out <- local_output(10, k, "integer", "contiguous")
    distance_out <- local_output(10, k, "double", "filebacked")
    message <- if (is.null(case$row)) {
      "`query` must not contain missing or infinite values"
    } else {
      sprintf("Query matrix contains non-finite values (query row %d)", case$row)
    }
    expect_error(annoy_search(ix$index, case$query, k = k, index_out = index_out$bm,
                              distance_out = distance_out$bm, block_size = 4, n_threads = 1),
                 message, fixed = TRUE, class = "torvinex_error", info = case$label)
    # Rows before the failing one are those of a search of them alone.
    done <- seq_len(if (is.null(case$row)) 0 else case$row - 1)
    untouched <- setdiff(1:10, done)
    index_rows <- index_out$bm[, , drop = FALSE]
    distance_rows <- distance_out$bm[, , drop = FALSE]
    if (length(done)) {
      clean <- case$clean %||% query
      expected <- annoy_search(ix$index, clean[done, , drop = FALSE], k = k)
      expect_identical(index_rows[done, , drop = FALSE], expected$index, info = case$label)
      expect_identical(distance_rows[done, , drop = FALSE], expected$distance, info = case$label)
    }
    expect_true(all(index_rows[untouched, ] == sentinel), info = case$label)
    expect_true(all(distance_rows[untouched, ] == sentinel), info = case$label)
    expect_false(is_mapped(ix$path), info = case$label)
    expect_false(is_open(ix$path), info = case$label)
  }
})

test_that("a refused output is never written, nor is any other output of the call", {
  ix <- local_clustered_index(n_ref = 30L, n_dim = 3L)
  k <- 3L
  query <- ix$reference[1:5, ] + 0.25
  writable <- make_big(matrix(sentinel, 5, k), type = "integer", layout = "filebacked")
  read_only <- bigmemory::attach.big.matrix(bigmemory::describe(writable), readonly = TRUE)
  cases <- list(
    list(label = "index stores doubles", index = list("double", 5, k),
         message = "`index_out` must be a big.matrix of type \"integer\""),
    list(label = "index has k + 1 columns", index = list("integer", 5, k + 1),
         message = "`index_out` must have 5 rows \\(one per query\\) and 3 columns"),
    list(label = "index has n_query + 1 rows", index = list("integer", 6, k),
         message = "`index_out` must have 5 rows \\(one per query\\) and 3 columns"),
    list(label = "distance stores integers", distance = list("integer", 5, k),
         message = "`distance_out` must be a big.matrix of type \"double\" or \"float\""),
    list(label = "distance has k + 1 columns", distance = list("double", 5, k + 1),
         message = "`distance_out` must have 5 rows"),
    list(label = "query has too many columns", query = cbind(query, 0),
         message = "`query` must have 3 columns"),
    list(label = "k beyond the indexed rows", k = ix$n_ref + 1L,
         index = list("integer", 5, ix$n_ref + 1), distance = list("double", 5, ix$n_ref + 1),
         message = "`k` must be at most 30"),
    list(label = "a distance output without an index output", no_index = TRUE,
         message = "`distance_out` can only be given together with `index_out`"),
    list(label = "a read-only index output", read_only = TRUE,
         message = "`index_out` is read-only and cannot receive results")
  )
  for (case in cases) {
    # Each output is given as list(type, rows, columns).
    index <- case$index %||% list("integer", 5, k)
    distance <- case$distance %||% list("double", 5, k)
    index_out <- local_output(index[[2]], index[[3]], index[[1]], "separated")
    distance_out <- local_output(distance[[2]], distance[[3]], distance[[1]], "submatrix")
    given_index <- if (isTRUE(case$no_index)) NULL else if (isTRUE(case$read_only)) read_only else
      index_out$bm
    expect_error(annoy_search(ix$index, case$query %||% query, k = case$k %||% k,
                              index_out = given_index, distance_out = distance_out$bm),
                 case$message, class = "torvinex_error", info = case$label)
    expect_untouched(index_out, case$label)
    expect_untouched(distance_out, case$label)
  }
  expect_true(all(writable[, ] == sentinel))
})
