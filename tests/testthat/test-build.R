# Index build routine: result, progress lines, refusals, partial files after
# a failure, repeatable files, storage types and layouts, interrupts.

# A float big.matrix of `x`; bigmemory warns that the assignment narrows.
float_big <- function(x, layout = "contiguous", envir = parent.frame()) {
  suppressWarnings(make_big(x, "float", layout, envir = envir))
}

# A file-backed float big.matrix of `x` whose element (row, col) is `value`.
# The element's four bytes are written into the backing file because
# bigmemory's own assignment stores infinities in float storage as the
# smallest normal float.
float_big_with <- function(x, row, col, value, envir = parent.frame()) {
  bm <- float_big(x, "filebacked", envir = envir)
  con <- file(file.path(bigmemory::dir.name(bm), bigmemory::file.name(bm)), "r+b")
  on.exit(close(con))
  seek(con, 4 * ((col - 1) * nrow(x) + (row - 1)), rw = "write")
  writeBin(value, con, size = 4)
  bm
}

# Builds `bm` into a new temporary file, removed when the calling test ends,
# and returns the file's path.
build_file <- function(bm, ..., envir = parent.frame()) {
  path <- local_index_path(envir)
  build_index(bm, path, ...)
  path
}

test_that("a build returns n_ref and n_dim and prints one progress line per block", {
  bm <- make_big(clustered_points(10, 3))
  cases <- list(
    list(block_size = 4L, lines = c("block 1/3 (4 rows)", "block 2/3 (4 rows)",
                                    "block 3/3 (2 rows)")),
    list(block_size = 1L, lines = sprintf("block %d/10 (1 rows)", 1:10)),
    list(block_size = 10L, lines = "block 1/1 (10 rows)"),
    list(block_size = 11L, lines = "block 1/1 (10 rows)"),
    list(block_size = .Machine$integer.max, lines = "block 1/1 (10 rows)")
  )
  for (case in cases) {
    for (verbose in c(TRUE, FALSE)) {
      path <- local_index_path()
      out <- capture.output(
        result <- build_index(bm, path, block_size = case$block_size, verbose = verbose)
      )
      info <- paste("block_size", case$block_size, "verbose", verbose)
      expect_identical(result, list(n_ref = 10L, n_dim = 3L), info = info)
      expected <- if (verbose) paste("Building Annoy index:", case$lines) else character()
      expect_identical(out, expected, info = info)
    }
  }
})

test_that("the file holds every row, in order, as an item in single precision", {
  for (x in list(matrix(pi, 1, 1), clustered_points(37, 5))) {
    path <- local_index_path()
    expect_identical(build_index(make_big(x), path), list(n_ref = nrow(x), n_dim = ncol(x)))
    annoy <- RcppAnnoy::AnnoyEuclidean$new(ncol(x))
    annoy$load(path)
    expect_identical(annoy$getNItems(), nrow(x))
    # Items are read only from a file that holds them all.
    if (identical(annoy$getNItems(), nrow(x))) {
      stored <- lapply(seq_len(nrow(x)) - 1L, annoy$getItemsVector)
      expect_identical(do.call(rbind, stored), to_single_precision(x))
    }
    annoy$unload()
  }
})

test_that("refused builds create no file and leave an existing file unchanged", {
  bm <- make_big(clustered_points(10, 2))
  # A big.matrix restored from its serialized form carries a null address.
  detached <- unserialize(serialize(bm, NULL))
  sources <- list(null = NULL, detached = detached@address, double = bm@address)
  cases <- list(
    list(x = "null", message = "Expecting an external pointer: [type=NULL]."),
    list(x = "detached", message = "Null big.matrix pointer for `x`"),
    list(x = "double", metric = 7L, message = "Unsupported metric code"),
    list(x = "double", metric = 0L, message = "Unsupported metric code"),
    list(x = "double", block_size = 0L, message = "`block_size` must be at least 1"),
    list(x = "double", block_size = -3L, message = "`block_size` must be at least 1"),
    list(x = "double", block_size = NA_integer_, message = "`block_size` must be at least 1"),
    list(x = "double", n_trees = 0L, message = "`n_trees` must be -1 or at least 1"),
    list(x = "double", n_trees = -2L, message = "`n_trees` must be -1 or at least 1")
  )
  existing <- build_file(make_big(clustered_points(30, 2, seed = 2)))
  old_bytes <- readBin(existing, "raw", file.size(existing))
  for (case in cases) {
    writeBin(old_bytes, existing)
    case <- modifyList(list(metric = 1L, n_trees = 10L, block_size = 64L), case)
    build <- function(path) {
      routine("cpp_annoy_build_bigmatrix", sources[[case$x]], case$metric, path, case$n_trees,
              42L, TRUE, 1L, case$block_size, FALSE)
    }
    info <- paste(case$x, case$message)
    fresh <- local_index_path()
    expect_identical(error_message(build(fresh)), case$message, info = info)
    expect_false(file.exists(fresh), info = info)
    expect_identical(error_message(build(existing)), case$message, info = info)
    expect_identical(readBin(existing, "raw", file.size(existing) + 1), old_bytes, info = info)
  }
})

test_that("a path in a missing directory reports the library's reason and creates nothing", {
  path <- file.path(tempfile("missing-"), "index.ann")
  console <- capture.output(
    msg <- error_message(build_index(make_big(matrix(1, 2, 2)), path)),
    type = "message"
  )
  expect_match(msg, "^Unable to open: .+ \\([0-9]+\\)$")
  expect_false(grepl("Failed to initialize Annoy on-disk build", msg, fixed = TRUE))
  # The reason is raised, not printed as well.
  expect_identical(console, character())
  expect_false(file.exists(path))
})

test_that("a non-finite row stops the build there and leaves a partial, unloadable file", {
  x <- clustered_points(10, 3)
  cases <- expand.grid(value = c(NA, NaN, Inf, -Inf), type = c("double", "float"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    value <- cases$value[i]
    type <- cases$type[i]
    # Row 6 is bad, in a different column for each case.
    col <- (i - 1) %% ncol(x) + 1
    bm <- if (type == "float") {
      float_big_with(x, 6, col, value)
    } else {
      bad <- x
      bad[6, col] <- value
      make_big(bad)
    }
    path <- local_index_path()
    info <- paste(type, value)
    out <- capture.output(
      msg <- error_message(build_index(bm, path, block_size = 1L, verbose = TRUE))
    )
    expect_identical(msg, "Reference matrix contains non-finite values", info = info)
    # Rows 1 to 5 were added, one block each, before row 6 failed.
    expect_identical(out, sprintf("Building Annoy index: block %d/10 (1 rows)", 1:5),
                     info = info)
    expect_true(file.exists(path), info = info)
    expect_false(is_open(path), info = info)
    expect_false(is_mapped(path), info = info)
    expect_error(search_index(path, 10L, 3L, query = matrix(0, 1, 3)), info = info)
  }
})

test_that("building over an existing index replaces it, and a failed build loses it", {
  x <- clustered_points(20, 3)
  path <- build_file(make_big(clustered_points(200, 3, seed = 3)))
  build_index(make_big(x), path)
  expect_identical(md5(path), md5(build_file(make_big(x))))

  bad <- x
  bad[20, 1] <- NA
  expect_error(build_index(make_big(bad), path), "Reference matrix contains non-finite values",
               fixed = TRUE)
  expect_error(search_index(path, 20L, 3L, query = matrix(0, 1, 3)))
})

test_that("builds are repeatable: seeded by their seed, unseeded whatever the seed", {
  bm <- make_big(clustered_points(300, 4))
  seeded <- md5(build_file(bm, seed = 7L))
  expect_identical(md5(build_file(bm, seed = 7L)), seeded)
  expect_false(identical(md5(build_file(bm, seed = 8L)), seeded))
  expect_false(identical(md5(build_file(bm, seed = -8L)), md5(build_file(bm, seed = 8L))))
  # Neither a thread count below 2 nor the block size changes what is written.
  expect_identical(md5(build_file(bm, seed = 7L, n_threads = -1L)), seeded)
  expect_identical(md5(build_file(bm, seed = 7L, block_size = 1L)), seeded)

  unseeded <- md5(build_file(bm, seed = 1L, use_seed = FALSE))
  expect_identical(md5(build_file(bm, seed = 1L, use_seed = FALSE)), unseeded)
  expect_identical(md5(build_file(bm, seed = 99L, use_seed = FALSE)), unseeded)
  expect_identical(md5(build_file(bm, seed = -5L, use_seed = FALSE)), unseeded)
})

test_that("the file depends on the values only, not on storage type or layout", {
  x <- to_single_precision(clustered_points(50, 4))
  sources <- list()
  for (type in c("double", "float")) {
    for (layout in big_layouts) {
      sources[[paste(type, layout)]] <-
        if (type == "float") float_big(x, layout) else make_big(x, layout = layout)
    }
  }
  for (metric in metric_codes) {
    expected <- md5(build_file(sources[["double contiguous"]], metric = metric))
    for (name in names(sources)[-1]) {
      path <- local_index_path()
      info <- paste("metric", metric, name)
      expect_identical(build_index(sources[[name]], path, metric = metric),
                       list(n_ref = 50L, n_dim = 4L), info = info)
      expect_identical(md5(path), expected, info = info)
    }
  }
})

test_that("an interrupt ends a long build between blocks as an R interrupt and closes the file", {
  # Adding this many rows takes far longer than the signal needs to arrive
  # once the file exists. The last row is NA so that, should the interrupt be
  # missed, the build fails at once instead of building trees.
  n <- 4e6
  bm <- bigmemory::big.matrix(n, 1, type = "double")
  bm[, 1] <- c(as.double(seq_len(n - 1)), NA)
  path <- local_index_path()
  progress <- tempfile("progress-")
  done <- tempfile("signalled-")
  withr::defer(unlink(c(progress, done)))
  # A background shell sends SIGINT as soon as the build has created the
  # file, then leaves a mark; it gives up after about ten seconds.
  system(sprintf(
    "(i=0; while [ ! -s '%s' ] && [ $i -lt 2000 ]; do sleep 0.005; i=$((i+1)); done; [ -s '%s' ] && kill -INT %d; touch '%s')",
    path, path, Sys.getpid(), done
  ), wait = FALSE)
  # Progress lines go to a file that keeps what was printed before the
  # interrupt; the blank line R prints for an interrupt is discarded.
  outcome <- tryCatch(
    withr::with_output_sink(progress, withr::with_message_sink(nullfile(), {
      build_index(bm, path, n_trees = 1L, block_size = 1000L, verbose = TRUE)
      "returned"
    })),
    interrupt = function(i) class(i), error = function(e) conditionMessage(e)
  )
  late <- tryCatch({
    for (i in 1:1000) if (file.exists(done)) break else Sys.sleep(0.01)
    "none"
  }, interrupt = function(i) "late interrupt")

  expect_identical(outcome, c("interrupt", "condition"))
  expect_identical(late, "none")
  # The build stopped after a whole block, well before the last one.
  lines <- readLines(progress)
  expect_identical(lines, sprintf("Building Annoy index: block %d/4000 (1000 rows)",
                                  seq_along(lines)))
  expect_lt(length(lines), 4000)
  expect_true(file.exists(path))
  expect_false(is_open(path))
  expect_false(is_mapped(path))
  # The module is usable after the interrupt.
  expect_identical(build_index(make_big(matrix(1, 2, 2)), path), list(n_ref = 2L, n_dim = 2L))
})

test_that("an interrupt pending when a progress line is printed still closes the file", {
  # R also takes a pending interrupt inside every 101st line printed to the
  # console, so over enough interrupted verbose builds one meets a progress
  # line before the poll that follows it. Each build starts with an
  # interrupt already pending.
  bm <- make_big(matrix(1, 1, 1))
  paths <- character()
  withr::defer(unlink(paths))
  outcomes <- character()
  reached <- left_open <- logical()
  withr::with_output_sink(nullfile(), withr::with_message_sink(nullfile(), {
    for (trial in 1:150) {
      path <- tempfile("index-", fileext = ".ann")
      paths <- c(paths, path)
      outcomes[trial] <- tryCatch({
        suspendInterrupts(tools::pskill(Sys.getpid(), tools::SIGINT))
        build_index(bm, path, block_size = 1L, verbose = TRUE)
        "returned"
      }, interrupt = function(i) "interrupt", error = function(e) conditionMessage(e))
      reached[trial] <- file.exists(path)
      left_open[trial] <- is_open(path) || is_mapped(path)
      if (left_open[trial]) break
    }
  }))

  expect_identical(unique(outcomes), "interrupt")
  expect_identical(which(left_open), integer())
  # Without a leak, enough builds got as far as the file to meet every
  # position of the console's count.
  if (!any(left_open)) expect_gte(sum(reached), 101)
})
