# Query sources and result destinations: every way of passing queries and of
# receiving neighbours gives the same answer, big.matrix outputs are written
# exactly at their own positions, and refused or failed searches leave them
# as described.

sentinel <- -7L

# An output big.matrix of `n` x `k` elements of `type`, filled with the
# sentinel, in one of the layouts of make_big(). A sub-matrix output is a view
# into a larger matrix whose padding also holds the sentinel; `stored()`
# returns the whole underlying matrix, or the output itself for the others.
local_output <- function(n, k, type, layout, envir = parent.frame()) {
  fill <- if (type == "integer") sentinel else as.double(sentinel)
  if (layout != "submatrix") {
    bm <- make_big(matrix(fill, n, k), type = type, layout = layout, envir = envir)
    return(list(bm = bm, stored = function() bm[, , drop = FALSE], rows = seq_len(n),
                cols = seq_len(k)))
  }
  outer <- bigmemory::as.big.matrix(matrix(fill, n + 3, k + 2), type = type)
  rows <- 2 + seq_len(n)
  cols <- 1 + seq_len(k)
  bm <- bigmemory::sub.big.matrix(outer, firstRow = min(rows), lastRow = max(rows),
                                  firstCol = min(cols), lastCol = max(cols))
  list(bm = bm, stored = function() outer[, , drop = FALSE], rows = rows, cols = cols)
}

# Checks that `output` holds `values` at its own positions and the sentinel
# everywhere else in its storage.
expect_written <- function(output, values, info = NULL) {
  stored <- output$stored()
  expect_identical(stored[output$rows, output$cols, drop = FALSE], values, info = info)
  stored[output$rows, output$cols] <- sentinel
  expect_true(all(stored == sentinel), info = info)
}


test_that("every query source and result destination gives the same neighbours", {
  local_float_casts()
  ix <- local_clustered_index(n_ref = 30L, n_dim = 3L)
  k <- 4L
  # Whole numbers are exact in single precision, so double, float and integer
  # storage all hand the index the same query.
  query <- round(ix$reference[seq(2, ix$n_ref, by = 4), ] + 0.4)
  as_integer <- query
  storage.mode(as_integer) <- "integer"
  flags <- matrix(c(TRUE, FALSE, TRUE, FALSE, FALSE, TRUE), 2, ix$n_dim)

  sources <- list(
    list(label = "dense double", query = query, same_as = query),
    list(label = "dense integer", query = as_integer, same_as = query),
    list(label = "dense logical", query = flags, same_as = flags + 0),
    list(label = "self-search", self_search = TRUE)
  )
  for (type in c("double", "float")) {
    for (layout in big_layouts) {
      sources[[length(sources) + 1]] <- list(
        label = paste(type, layout, "big.matrix"),
        xpQuery = make_big(query, type = type, layout = layout)@address, same_as = query
      )
    }
  }
  destinations <- list(list(label = "R matrices"))
  for (layout in big_layouts) {
    destinations[[length(destinations) + 1]] <- list(label = paste("index", layout),
                                                     layout = layout, distance = FALSE)
    destinations[[length(destinations) + 1]] <- list(label = paste("index and distance", layout),
                                                     layout = layout, distance = TRUE)
  }

  search <- function(self_search = FALSE, xpQuery = NULL, query = NULL, xpIndex = NULL,
                     xpDistance = NULL) {
    search_index(ix$path, ix$n_ref, ix$n_dim, self_search = self_search, xpQuery = xpQuery,
                 query = query, k = k, search_k = ix$search_k, xpIndex = xpIndex,
                 xpDistance = xpDistance, block_size = 3L)
  }
  # The plain dense search is itself checked against brute force once.
  plain <- search(query = query)
  expect_identical(plain$index, brute_force_knn(ix$reference, query, k, 1L)$index)

  for (source in sources) {
    self_search <- isTRUE(source$self_search)
    expected <- if (self_search) search(self_search = TRUE) else search(query = source$same_as)
    n <- if (self_search) ix$n_ref else nrow(source$same_as)
    for (destination in destinations) {
      info <- paste(source$label, "->", destination$label)
      if (is.null(destination$layout)) {
        found <- search(self_search, source$xpQuery, source$query)
        expect_identical(found, expected, info = info)
        next
      }
      index_out <- local_output(n, k, "integer", destination$layout)
      distance_out <- if (destination$distance) local_output(n, k, "double", destination$layout)
      found <- search(self_search, source$xpQuery, source$query, xpIndex = index_out$bm@address,
                      xpDistance = if (destination$distance) distance_out$bm@address)
      expect_identical(found, list(n_query = as.integer(n)), info = info)
      expect_written(index_out, expected$index, info)
      if (destination$distance) expect_written(distance_out, expected$distance, info)
    }
  }
  expect_false(is_mapped(ix$path))
  expect_false(is_open(ix$path))
})

test_that("a failing query row leaves earlier rows written and later rows untouched", {
  local_float_casts()
  ix <- local_clustered_index(n_ref = 30L, n_dim = 3L)
  k <- 3L
  query <- ix$reference[1:10, ] + 0.25
  with_value <- function(value, row) {
    query[row, 2] <- value
    query
  }
  cases <- list(
    list(label = "dense NA", row = 6, query = with_value(NA, 6)),
    list(label = "dense NaN", row = 6, query = with_value(NaN, 6)),
    list(label = "dense Inf in the first row", row = 1, query = with_value(Inf, 1)),
    list(label = "dense -Inf in the last row", row = 10, query = with_value(-Inf, 10)),
    list(label = "integer NA", row = 6,
         query = local({ q <- round(with_value(NA, 6)); storage.mode(q) <- "integer"; q })),
    list(label = "double big.matrix NA", row = 6,
         xpQuery = make_big(with_value(NA, 6), layout = "submatrix")@address),
    list(label = "float big.matrix NaN", row = 6,
         xpQuery = make_big(with_value(NaN, 6), type = "float", layout = "separated")@address)
  )
  for (case in cases) {
    # Rows before the failing one are those of the same query without it.
    clean <- if (is.null(case$query)) query else case$query
    done <- seq_len(case$row - 1)
    expected <- search_index(ix$path, ix$n_ref, ix$n_dim,
                             query = clean[done, , drop = FALSE], k = k)
    index_out <- local_output(10, k, "integer", "contiguous")
    distance_out <- local_output(10, k, "double", "filebacked")
    message <- error_message(search_index(ix$path, ix$n_ref, ix$n_dim, xpQuery = case$xpQuery,
                                          query = case$query, k = k,
                                          xpIndex = index_out$bm@address,
                                          xpDistance = distance_out$bm@address, block_size = 4L))
    expect_identical(message, "Query matrix contains non-finite values", info = case$label)
    index_rows <- index_out$bm[, , drop = FALSE]
    distance_rows <- distance_out$bm[, , drop = FALSE]
    expect_identical(index_rows[done, , drop = FALSE], expected$index, info = case$label)
    expect_identical(distance_rows[done, , drop = FALSE], expected$distance, info = case$label)
    untouched <- setdiff(1:10, done)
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
  cases <- list(
    list(label = "index stores doubles", index = list("double", 5, k),
         message = "`xpIndex` big.matrix must store integers"),
    list(label = "index has k + 1 columns", index = list("integer", 5, k + 1),
         message = "`xpIndex` must have shape `n_query x k`"),
    list(label = "index has n_query + 1 rows", index = list("integer", 6, k),
         message = "`xpIndex` must have shape `n_query x k`"),
    list(label = "distance stores integers", distance = list("integer", 5, k),
         message = "`xpDistance` big.matrix must store doubles"),
    list(label = "distance has k + 1 columns", distance = list("double", 5, k + 1),
         message = "`xpDistance` must have shape `n_query x k`"),
    list(label = "query has too many columns", query = cbind(query, 0),
         message = "`query` must have the same number of columns as the indexed reference matrix"),
    list(label = "k beyond the indexed items", k = ix$n_ref + 1L,
         index = list("integer", 5, ix$n_ref + 1), distance = list("double", 5, ix$n_ref + 1),
         message = "Annoy returned fewer than `k` neighbours")
  )
  for (case in cases) {
    # Each output is given as list(type, rows, columns).
    index <- if (is.null(case$index)) list("integer", 5, k) else case$index
    distance <- if (is.null(case$distance)) list("double", 5, k) else case$distance
    index_out <- local_output(index[[2]], index[[3]], index[[1]], "separated")
    distance_out <- local_output(distance[[2]], distance[[3]], distance[[1]], "submatrix")
    message <- error_message(search_index(
      ix$path, ix$n_ref, ix$n_dim, query = if (is.null(case$query)) query else case$query,
      k = if (is.null(case$k)) k else case$k, xpIndex = index_out$bm@address,
      xpDistance = distance_out$bm@address
    ))
    expect_identical(message, case$message, info = case$label)
    expect_true(all(index_out$stored() == sentinel), info = case$label)
    expect_true(all(distance_out$stored() == sentinel), info = case$label)
  }
})

test_that("a distance output without an index output is ignored", {
  ix <- local_clustered_index(n_ref = 30L, n_dim = 3L)
  query <- ix$reference[1:4, ] + 0.25
  plain <- search_index(ix$path, ix$n_ref, ix$n_dim, query = query, k = 2L)
  # Neither its type nor its shape is checked, and nothing is written into it.
  for (distance_type in c("double", "integer")) {
    distance_out <- local_output(7, 5, distance_type, "contiguous")
    found <- search_index(ix$path, ix$n_ref, ix$n_dim, query = query, k = 2L,
                          xpDistance = distance_out$bm@address)
    expect_identical(found, plain, info = distance_type)
    expect_true(all(distance_out$stored() == sentinel), info = distance_type)
  }
})

test_that("external pointers that are not a big.matrix are refused by every routine taking one", {
  ix <- local_clustered_index(n_ref = 30L, n_dim = 3L)
  handle <- list(pointer = routine("cpp_annoy_open_index", 1L, ix$path, ix$n_ref, ix$n_dim, FALSE))
  withr::defer(routine("cpp_annoy_close_index", handle$pointer))
  lock <- torvinex:::lock_index(local_index_path(), exclusive = TRUE)
  withr::defer(torvinex:::unlock_index(lock))
  query <- make_big(ix$reference[1:4, ])
  nn <- make_big(matrix(c(2:30, 1L), 30, 1), type = "integer")
  out <- function(n, type) make_big(matrix(vector(type, 2 * n), n, 2), type = type)@address
  # Each entry calls a routine with `p` as the big.matrix argument it names.
  entries <- list(
    list(arg = "x", call = function(p) {
      routine("cpp_annoy_build_bigmatrix", p, 1L, local_index_path(), 2L, 1L, TRUE, 1L, 64L,
              FALSE)
    }),
    list(arg = "x", call = function(p) {
      routine("cpp_annoy_build_index", p, 1L, local_index_path(), 2L, 1L, 1L, 64L, NULL)
    }),
    list(arg = "query", call = function(p) search_index(ix$path, ix$n_ref, ix$n_dim, xpQuery = p)),
    list(arg = "xpIndex", call = function(p) {
      search_index(ix$path, ix$n_ref, ix$n_dim, query = ix$reference[1:4, ], k = 2L, xpIndex = p)
    }),
    list(arg = "xpDistance", call = function(p) {
      routine("cpp_annoy_handle_search", handle$pointer, FALSE, NULL, ix$reference[1:4, ], 2L,
              -1L, out(4, "integer"), p, 64L, FALSE)
    }),
    list(arg = "query", call = function(p) {
      routine("cpp_annoy_search_rows", handle$pointer, p, NULL, NULL, 0L, 2L, 0L, 2L, -1L, FALSE,
              0L, NULL, NULL, FALSE, FALSE, 1L, 64L, NULL)
    }),
    list(arg = "xpIndex", call = function(p) {
      routine("cpp_annoy_search_rows", handle$pointer, query@address, NULL, NULL, 0L, 4L, 0L,
              2L, -1L, FALSE, 0L, p, NULL, FALSE, FALSE, 1L, 64L, NULL)
    }),
    list(arg = "xpIndex", call = function(p) {
      routine("cpp_annoy_refine_graph", handle$pointer, p, NULL, NULL, 2L, 0.001, 1, 1L, 1L,
              FALSE, NULL)
    }),
    list(arg = "xpDistance", call = function(p) {
      routine("cpp_annoy_refine_graph", handle$pointer, nn@address, p, NULL, 2L, 0.001, 1, 1L,
              1L, FALSE, NULL)
    })
  )
  foreign <- list(
    list(pointer = lock, message = "is an external pointer that bigmemory did not make"),
    list(pointer = handle$pointer, message = "is an Annoy index handle, not a big.matrix")
  )
  for (entry in entries) {
    for (kind in foreign) {
      expect_error(entry$call(kind$pointer), paste0("^`", entry$arg, "` ", kind$message),
                   info = deparse(body(entry$call))[2])
    }
  }
  # The graph refused above was left as it was.
  expect_identical(nn[, 1], c(2:30, 1L))
})

test_that("a read-only output is refused before the search writes anything", {
  ix <- local_clustered_index(n_ref = 30L, n_dim = 3L)
  index <- annoy_build(ix$reference, local_index_path(), n_trees = 2, seed = 1, n_threads = 1)
  writable <- make_big(matrix(sentinel, 30, 2), type = "integer", layout = "filebacked")
  read_only <- bigmemory::attach.big.matrix(bigmemory::describe(writable), readonly = TRUE)
  expect_error(annoy_search(index, k = 2, index_out = read_only),
               "`index_out` is read-only and cannot receive results", class = "torvinex_error")
  expect_error(search_index(ix$path, ix$n_ref, ix$n_dim, self_search = TRUE, k = 2L,
                            xpIndex = read_only@address),
               "`xpIndex` big.matrix is read-only and cannot receive results")
  expect_true(all(writable[, ] == sentinel))
})
