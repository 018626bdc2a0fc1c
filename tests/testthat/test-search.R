# One-shot search: verified loading of the index file, neighbours and
# distances per metric, refusals of bad arguments in the order they are
# checked, progress output and release of the index file after every call.

# Rows of `reference` moved slightly, so that each lies inside a cluster.
near_rows <- function(reference, rows, seed = 2) {
  noise <- withr::with_seed(seed, rnorm(length(rows) * ncol(reference), sd = 0.3))
  reference[rows, , drop = FALSE] + noise
}

# Distances of the index library are computed in single precision; angular
# ones are compared squared, since the square root magnifies the rounding of
# 2 - 2 cos near zero.
expect_distances <- function(actual, expected, metric, info = NULL) {
  if (metric == metric_codes[["angular"]]) {
    actual <- actual^2
    expected <- expected^2
  }
  expect_equal(actual, expected, tolerance = 1e-5, info = info)
}

expect_released <- function(path, info = NULL) {
  expect_false(is_mapped(path), info = info)
  expect_false(is_open(path), info = info)
}

test_that("each metric finds the brute-force neighbours of queries and of indexed items", {
  k <- 5L
  for (metric in metric_codes) {
    info <- names(metric_codes)[metric_codes == metric]
    ix <- local_clustered_index(metric)
    query <- near_rows(ix$reference, seq(1, ix$n_ref, by = 3))

    found <- search_index(ix$path, ix$n_ref, ix$n_dim, metric = metric, query = query, k = k,
                          search_k = ix$search_k)
    expected <- brute_force_knn(ix$reference, query, k, metric)
    expect_identical(found$index, expected$index, info = info)
    expect_distances(found$distance, expected$distance, metric, info)
    expect_identical(found$n_query, nrow(query), info = info)
    expect_released(ix$path, info)

    self <- search_index(ix$path, ix$n_ref, ix$n_dim, metric = metric, self_search = TRUE,
                         k = k, search_k = ix$search_k)
    expected <- brute_force_knn(ix$reference, ix$reference, k, metric, exclude_self = TRUE)
    expect_identical(self$index, expected$index, info = info)
    expect_distances(self$distance, expected$distance, metric, info)
    expect_identical(self$n_query, ix$n_ref, info = info)
    expect_released(ix$path, info)
  }
})

test_that("distances follow each metric's definition", {
  # Three points whose order around the query differs between the metrics.
  reference <- rbind(c(1, 0), c(0, 3), c(4, 4))
  query <- matrix(c(2, 1), 1)
  cosines <- c(2 / sqrt(5), 1 / sqrt(5), 12 / sqrt(5 * 32))
  cases <- list(
    euclidean = list(index = 1:3, distance = sqrt(c(2, 8, 13))),
    angular = list(index = c(3L, 1L, 2L), distance = sqrt(2 - 2 * cosines[c(3, 1, 2)])),
    manhattan = list(index = 1:3, distance = c(2, 4, 5)),
    dot = list(index = c(3L, 2L, 1L), distance = c(12, 3, 2))
  )
  for (name in names(cases)) {
    path <- local_index_path()
    meta <- build_index(bigmemory::as.big.matrix(reference), path, metric = metric_codes[[name]])
    found <- search_index(path, meta$n_ref, meta$n_dim, metric = metric_codes[[name]],
                          query = query, k = 3L)
    expect_identical(found$index, matrix(cases[[name]]$index, 1), info = name)
    expect_equal(found$distance, matrix(cases[[name]]$distance, 1), tolerance = 1e-6,
                 info = name)
  }
})

test_that("loading refuses a bad metric, file or item count before looking at the request", {
  ix <- local_clustered_index(n_ref = 40L, n_dim = 4L)
  missing_path <- file.path(tempdir(), "no-such-dir", "index.ann")
  empty_path <- local_index_path()
  file.create(empty_path)
  # One all-zero euclidean node of dimension 2: the library would load it as
  # an index of zero items.
  zero_items_path <- local_index_path()
  writeBin(raw(24), zero_items_path)

  not_valid <- function(path, n_dim, problem) {
    paste0("the index file ", path, " is not a valid euclidean index of dimension ", n_dim,
           ": ", problem, "; it is damaged, or was built with another metric or dimension")
  }
  item_count <- function(expected) {
    paste0("the index file ", ix$path, " has an item count of 40, not the ", expected,
           " expected; it was replaced, or the item count given for it is wrong")
  }
  cases <- list(
    list(metric = 0L, path = missing_path, message = "Unsupported metric code"),
    list(metric = 5L, path = missing_path, message = "Unsupported metric code"),
    list(metric = -1L, path = missing_path, message = "Unsupported metric code"),
    list(metric = 7L, path = missing_path, message = "Unsupported metric code"),
    list(path = missing_path,
         message = paste0("cannot open the index file ", missing_path,
                          ": No such file or directory")),
    list(path = empty_path, message = not_valid(empty_path, 4, "it is empty")),
    list(n_ref = 41L, message = item_count(41)),
    list(n_ref = 39L, message = item_count(39)),
    list(n_ref = 0L, message = item_count(0)),
    list(path = zero_items_path, n_ref = 0L, n_dim = 2L,
         message = not_valid(zero_items_path, 2, "its roots claim 0 items")),
    list(path = zero_items_path, n_ref = 0L, n_dim = 2L, xpIndex = "not a pointer",
         one_shot_only = TRUE, message = not_valid(zero_items_path, 2, "its roots claim 0 items"))
  )
  defaults <- list(metric = 1L, path = ix$path, n_ref = ix$n_ref, n_dim = ix$n_dim,
                   xpIndex = NULL, one_shot_only = FALSE, message = NULL)
  for (case in cases) {
    case <- modifyList(defaults, case, keep.null = TRUE)
    entries <- list(
      search = function() {
        search_index(case$path, case$n_ref, case$n_dim, metric = case$metric,
                     xpIndex = case$xpIndex)
      },
      open = function() {
        routine("cpp_annoy_open_index", case$metric, case$path, case$n_ref, case$n_dim, FALSE)
      }
    )
    if (case$one_shot_only) entries$open <- NULL
    for (entry in names(entries)) {
      info <- paste(entry, basename(case$path), case$metric, case$n_ref)
      diagnostics <- capture.output(message <- error_message(entries[[entry]]()),
                                    type = "message")
      expect_identical(message, case$message, info = info)
      # Refused before the library, which prints a line of its own, is reached.
      expect_identical(diagnostics, character(), info = info)
      expect_released(case$path, info)
    }
  }
})

test_that("values without meaning are refused before the index file is touched", {
  missing_path <- file.path(tempdir(), "no-such-dir", "index.ann")
  cases <- list(
    list(k = 0L, message = "`k` must be at least 1"),
    list(k = -1L, message = "`k` must be at least 1"),
    list(block_size = 0L, message = "`block_size` must be at least 1"),
    list(block_size = -4L, message = "`block_size` must be at least 1"),
    list(n_dim = 0L, message = "`n_dim` must be at least 1"),
    list(n_dim = -1L, message = "`n_dim` must be at least 1"),
    list(self_search = TRUE, k = .Machine$integer.max,
         message = "`k` is too large for a self-search")
  )
  for (case in cases) {
    args <- modifyList(list(path = missing_path, n_ref = 10L, n_dim = 3L), case)
    args$message <- NULL
    expect_identical(error_message(do.call(search_index, args)), case$message,
                     info = case$message)
  }
})

test_that("malformed queries and outputs are refused with their own messages, in order", {
  local_float_casts()
  ix <- local_clustered_index(n_ref = 30L, n_dim = 3L)
  k <- 2L
  query <- near_rows(ix$reference, 1:4)
  zero_rows <- function(type) {
    bm <- bigmemory::big.matrix(2, ix$n_dim, type = type, init = 0)
    bigmemory:::SetRowOffsetInfo(bm@address, 0, 0)
    bm
  }
  output <- function(type, rows = nrow(query), cols = k) {
    bigmemory::big.matrix(rows, cols, type = type, init = 0)@address
  }
  null_pointer <- unserialize(serialize(output("integer"), NULL))
  with_value <- function(value, row = 2, col = 3) {
    query[row, col] <- value
    query
  }

  columns <- "`query` must have the same number of columns as the indexed reference matrix"
  non_finite <- "Query matrix contains non-finite values"
  fewer <- "Annoy returned fewer than `k` neighbours"
  cases <- list(
    list(query = NULL, message = "Expecting an external pointer: [type=NULL]."),
    list(query = matrix(letters[1:6], 2),
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(query = c(1, 2, 3), message = "Not a matrix."),
    list(query = NULL, xpQuery = zero_rows("double")@address,
         message = "Query matrix must contain at least one row and one column"),
    list(query = NULL, xpQuery = zero_rows("integer")@address,
         message = "Query matrix must contain at least one row and one column"),
    list(query = NULL,
         xpQuery = bigmemory::as.big.matrix(matrix(1L, 2, 3), type = "integer")@address,
         xpIndex = output("double"), message = "`xpIndex` big.matrix must store integers"),
    list(query = cbind(query, 1), xpIndex = output("double"), message = columns),
    list(query = matrix(0, 4, 0), message = columns),
    list(query = NULL, xpQuery = make_big(query[, 1:2])@address, message = columns),
    list(xpIndex = output("double"), message = "`xpIndex` big.matrix must store integers"),
    list(xpIndex = output("integer", cols = k + 1),
         message = "`xpIndex` must have shape `n_query x k`"),
    list(xpIndex = output("integer", rows = nrow(query) + 1),
         message = "`xpIndex` must have shape `n_query x k`"),
    list(xpIndex = output("integer"), xpDistance = output("integer"),
         message = "`xpDistance` big.matrix must store doubles"),
    list(xpIndex = output("integer"), xpDistance = output("double", cols = k + 1),
         message = "`xpDistance` must have shape `n_query x k`"),
    list(xpIndex = output("integer"), xpDistance = output("double", rows = nrow(query) - 1),
         message = "`xpDistance` must have shape `n_query x k`"),
    # The outputs are resolved before the query arguments are looked at.
    list(query = NULL, xpIndex = null_pointer, message = "Null big.matrix pointer for `xpIndex`"),
    list(query = NULL, xpIndex = output("integer"), xpDistance = null_pointer,
         message = "Null big.matrix pointer for `xpDistance`"),
    list(query = NULL, xpIndex = 1L, message = "Expecting an external pointer: [type=integer]."),
    list(k = ix$n_ref + 1L, message = fewer),
    list(self_search = TRUE, query = NULL, k = ix$n_ref, message = fewer),
    list(query = with_value(NA), message = non_finite),
    list(query = with_value(NaN), message = non_finite),
    list(query = with_value(Inf, row = 4, col = 1), message = non_finite),
    list(query = with_value(-Inf, row = 1), message = non_finite),
    list(query = NULL, xpQuery = make_big(with_value(NA), layout = "separated")@address,
         message = non_finite),
    # bigmemory stores NA and infinities of a float matrix as its finite NA
    # marker, so only NaN reaches the module as a non-finite float.
    list(query = NULL, xpQuery = make_big(with_value(NaN), type = "float")@address,
         message = non_finite)
  )
  defaults <- list(self_search = FALSE, xpQuery = NULL, query = query, k = k, xpIndex = NULL,
                   xpDistance = NULL)
  for (i in seq_along(cases)) {
    args <- modifyList(defaults, cases[[i]], keep.null = TRUE)
    message <- error_message(search_index(ix$path, ix$n_ref, ix$n_dim,
                                          self_search = args$self_search, xpQuery = args$xpQuery,
                                          query = args$query, k = args$k,
                                          xpIndex = args$xpIndex, xpDistance = args$xpDistance))
    expect_identical(message, cases[[i]]$message, info = paste("case", i))
    expect_released(ix$path, paste("case", i))
  }
})

test_that("k reaches every other item but no further", {
  ix <- local_clustered_index(n_ref = 12L, n_dim = 3L)
  n <- ix$n_ref
  all_items <- search_index(ix$path, n, ix$n_dim, query = ix$reference[1:3, ], k = n,
                            search_k = ix$search_k)
  for (i in 1:3) expect_setequal(all_items$index[i, ], seq_len(n))

  others <- search_index(ix$path, n, ix$n_dim, self_search = TRUE, k = n - 1L,
                         search_k = ix$search_k)
  for (i in seq_len(n)) expect_setequal(others$index[i, ], setdiff(seq_len(n), i))
})

test_that("result matrices too large for memory fail cleanly and release the index file", {
  ix <- local_clustered_index(n_ref = 100L)
  # 100 rows of 2^31 - 2 neighbours would need hundreds of gigabytes.
  huge_k <- .Machine$integer.max - 1L
  expect_error(search_index(ix$path, ix$n_ref, ix$n_dim, self_search = TRUE, k = huge_k),
               "cannot allocate|too large")
  expect_released(ix$path)
  expect_error(search_index(ix$path, ix$n_ref, ix$n_dim, query = ix$reference, k = huge_k),
               "cannot allocate|too large")
  expect_released(ix$path)
})

test_that("progress lines report each block and its number of queries", {
  ix <- local_clustered_index(n_ref = 10L, n_dim = 3L)
  query <- near_rows(ix$reference, 1:10)
  line <- function(b, n, q) sprintf("Searching Annoy index: block %d/%d (%d queries)", b, n, q)
  cases <- list(
    list(block_size = 4L, lines = c(line(1, 3, 4), line(2, 3, 4), line(3, 3, 2))),
    list(block_size = 10L, lines = line(1, 1, 10)),
    list(block_size = 64L, lines = line(1, 1, 10)),
    list(block_size = 1L, lines = line(1:10, 10, 1)),
    list(block_size = 3L, self_search = TRUE,
         lines = c(line(1, 4, 3), line(2, 4, 3), line(3, 4, 3), line(4, 4, 1)))
  )
  reference <- search_index(ix$path, ix$n_ref, ix$n_dim, query = query)
  for (case in cases) {
    self_search <- isTRUE(case$self_search)
    printed <- capture.output(
      found <- search_index(ix$path, ix$n_ref, ix$n_dim, self_search = self_search,
                            query = query, block_size = case$block_size, verbose = TRUE)
    )
    expect_identical(printed, case$lines, info = case$block_size)
    if (!self_search) expect_identical(found, reference, info = case$block_size)
  }
  expect_silent(search_index(ix$path, ix$n_ref, ix$n_dim, query = query, block_size = 4L))
  expect_silent(search_index(ix$path, ix$n_ref, ix$n_dim, self_search = TRUE, block_size = 4L))
})

test_that("a dense query without rows returns empty matrices and prints nothing", {
  ix <- local_clustered_index(n_ref = 10L, n_dim = 3L)
  expect_silent(
    found <- search_index(ix$path, ix$n_ref, ix$n_dim, query = matrix(0, 0, 3), k = 2L,
                          verbose = TRUE)
  )
  expect_identical(found, list(index = matrix(integer(), 0, 2), distance = matrix(0, 0, 2),
                               n_query = 0L))
  expect_released(ix$path)
})

test_that("prefault and repeated calls leave the results unchanged", {
  ix <- local_clustered_index(metric = metric_codes[["angular"]])
  query <- near_rows(ix$reference, 1:8)
  search <- function(prefault) {
    search_index(ix$path, ix$n_ref, ix$n_dim, metric = ix$metric, query = query, k = 4L,
                 prefault = prefault)
  }
  first <- search(FALSE)
  expect_identical(search(FALSE), first)
  expect_identical(search(TRUE), first)
  expect_released(ix$path)
})

test_that("the dense query wins over the big.matrix one, and a self-search reads neither", {
  ix <- local_clustered_index(n_ref = 20L, n_dim = 3L)
  query <- near_rows(ix$reference, 1:5)
  plain <- search_index(ix$path, ix$n_ref, ix$n_dim, query = query)
  expect_identical(search_index(ix$path, ix$n_ref, ix$n_dim, xpQuery = "not a pointer",
                                query = query), plain)
  other <- make_big(near_rows(ix$reference, 6:10))
  expect_identical(search_index(ix$path, ix$n_ref, ix$n_dim, xpQuery = other@address,
                                query = query), plain)

  self <- search_index(ix$path, ix$n_ref, ix$n_dim, self_search = TRUE)
  expect_identical(search_index(ix$path, ix$n_ref, ix$n_dim, self_search = TRUE, xpQuery = 1L,
                                query = matrix("a", 2, 2)), self)
})
