# Searches spread over the workers of a future plan when asked for with
# parallel = TRUE: the same answers as a search in one process for every form
# of query, reference and output, errors naming the failing range, and
# refusals of inputs the workers cannot reach.

skip_if_not_installed("future")

# Two multisession workers (fresh R processes loading the installed package)
# until the calling test ends, when the previous plan comes back.
local_workers <- function(envir = parent.frame()) {
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old), envir = envir)
}

local_parallel_fixture <- function(n = 300, n_dim = 5, metric = "euclidean",
                                   envir = parent.frame()) {
  dir <- withr::local_tempdir("api-parallel-", .local_envir = envir)
  x <- clustered_points(n, n_dim, seed = 7)
  index <- annoy_build(x, file.path(dir, "index.ann"), metric = metric, n_trees = 4, seed = 3)
  list(x = x, index = index, query = clustered_points(260, n_dim, seed = 8))
}

# Integer and double big.matrix outputs of `layout`, filled with -1.
local_outputs <- function(n, k, layout, envir = parent.frame()) {
  make <- function(type) {
    withr::with_options(list(bigmemory.typecast.warning = FALSE),
                        make_big(matrix(-1, n, k), type = type, layout = layout, envir = envir))
  }
  list(index = make("integer"), distance = make("double"))
}

test_that("queries searched on workers equal the search in one process", {
  fixture <- local_parallel_fixture()
  expected <- annoy_search(fixture$index, fixture$query, k = 4, search_k = 200)
  backed <- make_big(fixture$query, layout = "filebacked")
  queries <- list(
    dense = fixture$query,
    contiguous = make_big(fixture$query),
    separated = make_big(fixture$query, layout = "separated"),
    submatrix = make_big(fixture$query, layout = "submatrix"),
    float = withr::with_options(list(bigmemory.typecast.warning = FALSE),
                                make_big(fixture$query, type = "float")),
    descriptor = bigmemory::describe(backed)
  )
  float_expected <- annoy_search(fixture$index, queries$float, k = 4, search_k = 200)
  handle <- annoy_open(fixture$index)
  withr::defer(annoy_close(handle))

  local_workers()
  for (name in names(queries)) {
    want <- if (name == "float") float_expected else expected
    expect_identical(annoy_search(fixture$index, queries[[name]], k = 4, search_k = 200,
                                  parallel = TRUE),
                     want, label = name)
  }
  expect_identical(annoy_search(handle, fixture$query, k = 4, search_k = 200, parallel = TRUE),
                   expected)
  for (layout in c("contiguous", "filebacked", "submatrix")) {
    out <- local_outputs(260, 4, layout)
    returned <- annoy_search(fixture$index, queries$contiguous, k = 4, search_k = 200,
                             index_out = out$index, distance_out = out$distance,
                             parallel = TRUE)
    expect_identical(returned$index, out$index)
    expect_identical(out$index[, ], expected$index, label = layout)
    expect_identical(out$distance[, ], expected$distance, label = layout)
  }
  # An index output alone: distances are not asked for.
  out <- local_outputs(260, 4, "contiguous")
  returned <- annoy_search(fixture$index, fixture$query, k = 4, search_k = 200,
                           index_out = out$index, parallel = TRUE)
  expect_null(returned$distance)
  expect_identical(out$index[, ], expected$index)
})

test_that("self-searches on workers equal the search in one process for every metric", {
  fixtures <- lapply(c(euclidean = "euclidean", angular = "angular", manhattan = "manhattan",
                       dot = "dot"), function(metric) local_parallel_fixture(metric = metric,
                                                                            envir = parent.frame(3)))
  expected <- lapply(fixtures, function(f) annoy_search(f$index, k = 6))
  local_workers()
  for (metric in names(fixtures)) {
    f <- fixtures[[metric]]
    expect_identical(annoy_search(f$index, k = 6, parallel = TRUE), expected[[metric]],
                     label = metric)
  }
  f <- fixtures$euclidean
  out <- local_outputs(300, 6, "filebacked")
  annoy_search(f$index, k = 6, index_out = bigmemory::describe(out$index),
               distance_out = out$distance, parallel = TRUE)
  expect_identical(out$index[, ], expected$euclidean$index)
  expect_identical(out$distance[, ], expected$euclidean$distance)
})

test_that("a self-search on workers leaves each row out as the search in one process does", {
  # Twelve identical rows: ties go to the lowest item numbers, so the later
  # copies do not find themselves among their k + 1 nearest.
  x <- clustered_points(200, 3, seed = 9)
  x[101:112, ] <- rep(x[101, ], each = 12)
  dir <- withr::local_tempdir()
  index <- annoy_build(x, file.path(dir, "dup.ann"), n_trees = 3, seed = 5)
  expected <- annoy_search(index, k = 3)
  expect_false(all(vapply(101:112, function(i) i %in% c(expected$index[i, ]), logical(1))))
  local_workers()
  expect_identical(annoy_search(index, k = 3, parallel = TRUE), expected)
  expect_identical(annoy_search(index, k = 3, subset = c(112, 5, 101), parallel = TRUE),
                   lapply(expected, function(m) m[c(112, 5, 101), ]))
})

test_that("annoy_knn() on workers equals annoy_knn() in one process", {
  x <- clustered_points(240, 4, seed = 10)
  # One build thread, so that the two builds write the same file.
  expected <- annoy_knn(x, k = 5, n_trees = 4, seed = 11, n_threads = 1)
  local_workers()
  expect_identical(annoy_knn(x, k = 5, n_trees = 4, seed = 11, n_threads = 1, parallel = TRUE),
                   expected)
  out <- local_outputs(240, 5, "contiguous")
  annoy_knn(make_big(x, layout = "filebacked"), k = 5, n_trees = 4, seed = 11, n_threads = 1,
            index_out = out$index, distance_out = out$distance, parallel = TRUE)
  expect_identical(out$index[, ], expected$index)
  expect_identical(out$distance[, ], expected$distance)
})

test_that("an error on a worker names its range and leaves the other ranges written", {
  fixture <- local_parallel_fixture()
  query <- fixture$query[1:100, ]
  expected <- annoy_search(fixture$index, query, k = 3)
  query[77, 2] <- NA
  big_query <- make_big(query)
  out <- local_outputs(100, 3, "contiguous")
  local_workers()
  expect_error(annoy_search(fixture$index, big_query, k = 3, index_out = out$index,
                            distance_out = out$distance, parallel = TRUE),
               "^rows 51-100: Query matrix contains non-finite values")
  expect_identical(out$index[1:50, ], expected$index[1:50, ])
  expect_identical(out$distance[1:50, ], expected$distance[1:50, ])
  # Two failing ranges: the first is named, the other counted and named after it.
  query[7, 1] <- Inf
  expect_error(annoy_search(fixture$index, make_big(query), k = 3, parallel = TRUE),
               "^rows 1-50: .*and 1 more ranges failed: rows 51-100")
})

test_that("an interrupted search on workers stops their ranges and removes its stop file", {
  dir <- withr::local_tempdir("api-parallel-interrupt-")
  x <- clustered_points(20000, 16, seed = 4)
  index <- annoy_build(x, file.path(dir, "long.ann"), n_trees = 10, seed = 1)
  out <- local_outputs(20000, 10, "filebacked")
  local_workers()
  # Each worker's range takes far longer than the second before the signal.
  outcome <- interrupt_after_a_second(
    annoy_search(index, k = 10, search_k = 200000, index_out = out$index,
                 distance_out = out$distance, block_size = 10, parallel = TRUE))
  expect_identical(outcome, "interrupt")
  # A search on both workers runs once they are free: had the abandoned
  # ranges not stopped, they would have written every row by then. An
  # interrupt can upset a worker's connection; the search that meets one
  # says how to start new workers, and once they are started the next runs.
  search_both <- function() annoy_search(index, x[1:200, ], k = 3, parallel = TRUE)
  searched <- tryCatch(suppressWarnings(search_both()), torvinex_error = function(e) {
    expect_match(conditionMessage(e), "current <- future::plan(); future::plan(current)",
                 fixed = TRUE)
    current <- future::plan()
    future::plan(current)
    search_both()
  })
  expect_identical(dim(searched$index), c(200L, 3L))
  expect_true(any(out$index[, 1] == -1L))
  # Each stopped range removes its stop file as it ends.
  stop_files <- function() list.files(tempdir(), pattern = "^torvinex-stop-")
  for (i in 1:500) if (length(stop_files())) Sys.sleep(0.02) else break
  expect_identical(stop_files(), character())
})

test_that("inputs workers cannot reach are refused before any search", {
  fixture <- local_parallel_fixture(n = 120)
  in_memory <- function(x, type = "double") {
    bm <- bigmemory::big.matrix(nrow(x), ncol(x), type = type, shared = FALSE)
    bm[, ] <- x
    bm
  }
  out <- local_outputs(260, 3, "contiguous")
  local_workers()
  fix <- "use a shared or file-backed big.matrix"
  cases <- list(
    query = function() {
      annoy_search(fixture$index, in_memory(fixture$query), k = 3, parallel = TRUE)
    },
    index_out = function() annoy_search(fixture$index, fixture$query, k = 3, parallel = TRUE,
                                        index_out = in_memory(matrix(0L, 260, 3), "integer")),
    distance_out = function() annoy_search(fixture$index, fixture$query, k = 3, parallel = TRUE,
                                           index_out = out$index,
                                           distance_out = in_memory(matrix(0, 260, 3))),
    index_out_of_knn = function() {
      annoy_knn(fixture$x, k = 3, n_trees = 2, parallel = TRUE,
                index_out = in_memory(matrix(0L, 120, 3), "integer"))
    }
  )
  for (arg in names(cases)) {
    expect_error(cases[[arg]](), paste0("`", sub("_of_knn", "", arg), "` is an in-memory big.matrix"),
                 fixed = TRUE, class = "torvinex_error", label = arg)
    expect_error(cases[[arg]](), fix, fixed = TRUE, label = arg)
  }
  expect_identical(out$index[, ], matrix(-1L, 260, 3))
  # Without parallel = TRUE the same in-memory query is searched in this process.
  expect_identical(annoy_search(fixture$index, in_memory(fixture$query), k = 3),
                   annoy_search(fixture$index, fixture$query, k = 3))
  # The indexed rows themselves need no reaching: workers search them by item.
  # (Found among big.matrix rows, the result carries a mark for as_uwot_nn().)
  expect_identical(structure(annoy_knn(in_memory(fixture$x), k = 3, n_trees = 2, seed = 1,
                                       n_threads = 1, parallel = TRUE), rows = NULL),
                   annoy_knn(fixture$x, k = 3, n_trees = 2, seed = 1, n_threads = 1))
  expect_error(annoy_search(fixture$index, fixture$query, k = 3, parallel = NA),
               "`parallel` must be TRUE or FALSE", fixed = TRUE)
})

test_that("with option torvinex.scratch_dir, workers of a cluster plan may be on other machines", {
  # A directory outside this session's temporary one, as a shared one would be.
  scratch <- withr::local_tempdir("torvinex-scratch-", tmpdir = dirname(tempdir()))
  x <- clustered_points(150, 4, seed = 12)
  index <- annoy_build(x, file.path(scratch, "shared.ann"), n_trees = 3, seed = 2)
  temp_index <- annoy_build(x, file.path(withr::local_tempdir(), "temp.ann"), n_trees = 3,
                            seed = 2)
  query <- x[1:120, ]
  expected <- annoy_search(index, query, k = 3)
  shared_memory <- make_big(query)
  temp_backed <- make_big(query, layout = "filebacked")
  scratch_backed <- bigmemory::as.big.matrix(query, backingpath = scratch,
                                             backingfile = "query.bin",
                                             descriptorfile = "query.desc")
  search <- function(q, on = index) annoy_search(on, q, k = 3, parallel = TRUE)

  old <- future::plan(future::cluster, workers = 2)
  withr::defer(future::plan(old))
  # Without the option the workers are taken to be on this machine.
  expect_identical(search(shared_memory), expected)
  withr::local_options(torvinex.scratch_dir = scratch)
  refusals <- list(
    shared_memory = list(function() search(shared_memory), "shared-memory big.matrix"),
    temp_backed = list(function() search(temp_backed), "this session's temporary directory"),
    temp_index = list(function() search(query, on = temp_index), "temporary directory"),
    knn_tmpdir = list(function() annoy_knn(x, k = 3, parallel = TRUE, tmpdir = tempdir()),
                      "temporary index file")
  )
  for (name in names(refusals)) {
    expect_error(refusals[[name]][[1]](), refusals[[name]][[2]], class = "torvinex_error",
                 label = name)
  }
  # What they can reach is searched, results passing through the scratch
  # directory, which is left as it was.
  before <- list.files(scratch)
  expect_identical(search(scratch_backed), expected)
  expect_identical(search(query), expected)
  expect_identical(list.files(scratch), before)
  # Multisession workers run on this machine whatever the option.
  future::plan(future::multisession, workers = 2)
  expect_identical(search(shared_memory), expected)
})

test_that("searches use workers only when asked for with parallel = TRUE", {
  fixture <- local_parallel_fixture(n = 120)
  expected <- annoy_search(fixture$index, k = 3)
  # Where a search ran, as its last progress line says.
  where <- function(...) {
    lines <- testthat::capture_messages(found <- annoy_search(fixture$index, k = 3,
                                                              verbose = TRUE, ...))
    expect_identical(found, expected)
    if (any(grepl("Searching on workers", lines, fixed = TRUE))) "workers" else "here"
  }
  old <- future::plan(future::sequential)
  withr::defer(future::plan(old))
  # Asked for with a plan of one worker, the search runs here and says nothing.
  expect_identical(where(parallel = TRUE), "here")
  expect_silent(annoy_search(fixture$index, k = 3, parallel = TRUE))
  local_workers()
  expect_identical(where(), "here")
  expect_identical(where(parallel = TRUE), "workers")
})

test_that("workers refuse an index file rebuilt since the object or handle was made", {
  fixture <- local_parallel_fixture()
  handle <- annoy_open(fixture$index)
  withr::defer(annoy_close(handle))
  expected <- annoy_search(handle, fixture$query, k = 3)
  # Same rows and columns, other values: only the file's fingerprint differs.
  annoy_build(fixture$x[rev(seq_len(nrow(fixture$x))), ], fixture$index$path, n_trees = 4,
              seed = 3)
  local_workers()
  for (stale in list(fixture$index, handle)) {
    expect_error(annoy_search(stale, fixture$query, k = 3, parallel = TRUE), "replaced",
                 class = "torvinex_error")
    expect_error(annoy_search(stale, k = 3, parallel = TRUE), "replaced",
                 class = "torvinex_error")
  }
  # In this process the handle still searches the file it mapped.
  expect_identical(annoy_search(handle, fixture$query, k = 3), expected)
})

test_that("a worker that died is named with its rows, and searches run once the plan is set again", {
  fixture <- local_parallel_fixture()
  expected <- annoy_search(fixture$index, fixture$query, k = 3)
  search <- function() annoy_search(fixture$index, fixture$query, k = 3, parallel = TRUE)
  before <- open_connections()
  local_workers()
  pids <- unique(unlist(lapply(1:4, function(i) future::value(future::future(Sys.getpid())))))
  tools::pskill(pids[1], tools::SIGKILL)
  Sys.sleep(0.5)
  restart <- "setting the plan again, for example with `current <- future::plan(); future::plan(current)`"
  failed <- expect_error(search(), "^rows [0-9]+-[0-9]+: the worker searching them stopped",
                         class = "torvinex_error")
  expect_match(conditionMessage(failed), restart, fixed = TRUE)
  # Until then a search on workers does not wait for the dead one: it runs on
  # the live one or fails again at once, saying the same.
  again <- tryCatch(search(), torvinex_error = conditionMessage)
  if (is.character(again)) expect_match(again, restart, fixed = TRUE)
  # As the error says: new workers for the plan that is set.
  current <- future::plan()
  close_connections_since(before)
  future::plan(current)
  expect_identical(search(), expected)
})
