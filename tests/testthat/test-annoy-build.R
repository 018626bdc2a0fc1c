# Building: every form of reference input, the items each metric's file
# holds, files that depend on the values and the seed alone, seeds drawn the
# R way, refusals and failing rows that leave no file behind, progress per
# block, interrupts, and a rebuild that never destroys the index in place.

# `x` as a big.matrix (see make_big); bigmemory's warning that doubles are
# rounded to floats is expected here.
big_of <- function(x, type = "double", layout = "contiguous", envir = parent.frame()) {
  suppressWarnings(make_big(x, type = type, layout = layout, envir = envir))
}

# A sub-matrix with row and column offsets into a larger matrix stored in
# separated columns.
separated_view <- function(x, type) {
  outer <- bigmemory::big.matrix(nrow(x) + 4, ncol(x) + 2, type = type, separated = TRUE,
                                 init = 999)
  suppressWarnings(outer[2 + seq_len(nrow(x)), 1 + seq_len(ncol(x))] <- x)
  bigmemory::sub.big.matrix(outer, firstRow = 3, lastRow = nrow(x) + 2, firstCol = 2,
                            lastCol = ncol(x) + 1)
}

# A file-backed float big.matrix of `x` whose element (row, col) is `value`.
# The element's four bytes are written into the backing file because
# bigmemory's own assignment stores infinities in float storage as the
# smallest normal float.
float_big_with <- function(x, row, col, value, envir = parent.frame()) {
  bm <- big_of(x, "float", "filebacked", envir = envir)
  con <- file(file.path(bigmemory::dir.name(bm), bigmemory::file.name(bm)), "r+b")
  on.exit(close(con))
  seek(con, 4 * ((col - 1) * nrow(x) + (row - 1)), rw = "write")
  writeBin(value, con, size = 4)
  bm
}

# The item vectors of the index file at `path`, one row per item, as
# RcppAnnoy's own index class for `metric` reads them.
indexed_items <- function(path, n_dim, metric = "euclidean") {
  classes <- c(euclidean = "AnnoyEuclidean", angular = "AnnoyAngular",
               manhattan = "AnnoyManhattan", dot = "AnnoyDotProduct")
  index <- methods::new(getExportedValue("RcppAnnoy", classes[[metric]]), as.integer(n_dim))
  index$load(path)
  on.exit(index$unload())
  items <- lapply(seq_len(index$getNItems()) - 1L, function(i) index$getItemsVector(i))
  matrix(unlist(items), nrow = length(items), byrow = TRUE)
}

test_that("every form, type and layout of the reference gives the file of an ordinary matrix", {
  local_float_casts()
  dir <- withr::local_tempdir("api-build-")
  # Whole numbers, held exactly by every storage type, as by an integer matrix.
  x <- round(clustered_points(50, 4, seed = 2) * 64)
  backed <- make_big(x, layout = "filebacked")
  shared <- make_big(x)
  references <- list(
    descriptor = bigmemory::describe(shared),
    descriptor_file = sub("\\.bin$", ".desc",
                          file.path(bigmemory::dir.name(backed), bigmemory::file.name(backed))),
    integer_matrix = x + 0L,
    double_separated_view = separated_view(x, "double"),
    float_separated_view = separated_view(x, "float")
  )
  for (type in c("double", "float")) {
    for (layout in big_layouts) {
      references[[paste(type, layout)]] <- make_big(x, type = type, layout = layout)
    }
  }
  build <- function(reference, name, metric, ...) {
    annoy_build(reference, file.path(dir, name), metric = metric, n_trees = 5, seed = 11,
                n_threads = 1, graph = FALSE, ...)
  }
  expected <- list()
  for (metric in names(metric_codes)) {
    expected[[metric]] <- md5(build(x, "dense.ann", metric)$path)
    for (name in names(references)) {
      index <- build(references[[name]], "other.ann", metric)
      info <- paste(metric, name)
      expect_identical(index[c("n_ref", "n_dim")], list(n_ref = 50L, n_dim = 4L), info = info)
      expect_identical(md5(index$path), expected[[metric]], info = info)
    }
  }
  # Nor does the number of rows added at a time change what is written.
  for (block_size in c(1, 4, 11, .Machine$integer.max)) {
    index <- build(references[["float separated"]], "block.ann", "dot", block_size = block_size)
    expect_identical(md5(index$path), expected[["dot"]], info = block_size)
  }
})

test_that("each metric's file holds every row, in order, as an item in single precision", {
  skip_if_not_installed("RcppAnnoy")
  fixtures <- list(one_by_one = matrix(pi, 1, 1), points = clustered_points(37, 5, seed = 2))
  for (name in names(fixtures)) {
    x <- fixtures[[name]]
    for (metric in names(metric_codes)) {
      for (type in c("double", "float")) {
        info <- paste(name, metric, type)
        index <- annoy_build(big_of(x, type = type), local_index_path(), metric = metric,
                             n_trees = -1, seed = 1, graph = FALSE)
        expect_identical(index[c("n_ref", "n_dim")], list(n_ref = nrow(x), n_dim = ncol(x)),
                         info = info)
        expect_identical(indexed_items(index$path, ncol(x), metric), to_single_precision(x),
                         info = info)
      }
    }
  }
})

test_that("values beyond single precision are refused like infinite ones, and -0 stays -0", {
  skip_if_not_installed("RcppAnnoy")
  x <- clustered_points(8, 2, seed = 3)
  x[4, 1] <- -0
  index <- annoy_build(x, local_index_path(), n_trees = 2, seed = 1, graph = FALSE)
  expect_identical(1 / indexed_items(index$path, 2L)[4, 1], -Inf)
  for (value in c(1e39, -1e300)) {
    beyond <- x
    beyond[2, 1] <- value
    expect_error(annoy_build(beyond, local_index_path(), n_trees = 2),
                 "Reference matrix contains non-finite values (row 2)", fixed = TRUE,
                 class = "torvinex_error")
    expect_error(annoy_search(index, beyond[1:3, ], k = 2),
                 "Query matrix contains non-finite values (query row 2)", fixed = TRUE,
                 class = "torvinex_error")
  }
})

test_that("a NULL seed is drawn from R's random stream and recorded, a given seed is used as is", {
  dir <- withr::local_tempdir("api-seed-")
  x <- clustered_points(80, 4, seed = 5)
  build <- function(name, seed) {
    annoy_build(x, file.path(dir, name), n_trees = 3, seed = seed, n_threads = 1, graph = FALSE)
  }
  first <- withr::with_seed(21, build("a.ann", NULL))
  second <- withr::with_seed(21, build("b.ann", NULL))
  other <- withr::with_seed(22, build("c.ann", NULL))
  given <- build("d.ann", first$seed)
  expect_identical(second$seed, first$seed)
  expect_false(identical(other$seed, first$seed))
  expect_identical(build("e.ann", -5)$seed, -5L)
  md5 <- function(index) unname(tools::md5sum(index$path))
  expect_identical(md5(second), md5(first))
  expect_identical(md5(given), md5(first))
  expect_false(identical(md5(other), md5(first)))
  # Seeds that differ, in value or only in sign, give different files.
  expect_false(identical(md5(build("f.ann", 8)), md5(build("g.ann", 7))))
  expect_false(identical(md5(build("h.ann", -8)), md5(build("f.ann", 8))))
})

test_that("refused builds print nothing, create no file and leave an existing index as it was", {
  dir <- withr::local_tempdir("api-refused-")
  x <- clustered_points(10, 2)
  bm <- make_big(x)
  with_na <- replace(x, 7, NA)
  existing <- annoy_build(clustered_points(30, 2, seed = 2), file.path(dir, "old.ann"),
                          n_trees = 2, seed = 1, graph = FALSE)
  files <- list.files(dir, all.files = TRUE, no.. = TRUE)
  before <- md5(file.path(dir, files))
  cases <- list(
    # A big.matrix restored from its serialized form carries a null address;
    # bigmemory refuses it as it is read.
    list(x = unserialize(serialize(bm, NULL)),
         message = "`x` is a big.matrix whose pointer is no longer valid"),
    list(metric = "hamming", message = "`metric` must be one of"),
    list(metric = 0, message = "`metric` must be one of"),
    list(block_size = 0, message = "`block_size` must be a positive whole number"),
    list(block_size = -3, message = "`block_size` must be a positive whole number"),
    list(block_size = NA, message = "`block_size` must be a positive whole number"),
    list(n_trees = 0, message = "`n_trees` must be -1 or a positive whole number"),
    list(n_trees = -2, message = "`n_trees` must be -1 or a positive whole number"),
    list(n_threads = 0, message = "`n_threads` must be a positive whole number"),
    list(x = with_na, message = "`x` must not contain missing or infinite values"),
    list(x = make_big(with_na), message = "Reference matrix contains non-finite values \\(row 7\\)"),
    list(path = file.path(dir, "missing", "index.ann"),
         message = "`path` is in a directory that does not exist")
  )
  for (case in cases) {
    args <- modifyList(list(x = bm, n_trees = 2, seed = 1, graph = FALSE), case,
                       keep.null = TRUE)
    args$message <- args$class <- NULL
    targets <- if (is.null(case$path)) file.path(dir, c("new.ann", "old.ann")) else case$path
    for (path in targets) {
      info <- paste(deparse(case[setdiff(names(case), "x")]), basename(path))
      # Caught without a trace of the calls: taking one would read the
      # detached big.matrix, which bigmemory cannot do without crashing.
      output <- capture.output(messages <- capture.output(
        failure <- tryCatch(do.call(annoy_build, c(args[names(args) != "path"], path = path)),
                            error = identity), type = "message"))
      expect_s3_class(failure, case$class %||% "torvinex_error")
      if (!is.null(case$message)) expect_match(conditionMessage(failure), case$message, info = info)
      expect_identical(c(output, messages), character(), info = info)
    }
  }
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), files)
  expect_identical(md5(file.path(dir, files)), before)
  expect_identical(annoy_index(existing$path), existing)
})

test_that("a non-finite row stops the build after the rows before it and leaves no file", {
  local_console()
  dir <- withr::local_tempdir("api-non-finite-")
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
      make_big(replace(x, cbind(6, col), value))
    }
    info <- paste(type, value)
    shown <- progress_output(expect_error(
      annoy_build(bm, file.path(dir, "index.ann"), n_trees = 2, block_size = 1, n_threads = 1,
                  verbose = TRUE, graph = FALSE),
      "Reference matrix contains non-finite values (row 6)", fixed = TRUE,
      class = "torvinex_error", info = info))
    # Rows 1 to 5 were added, one block each, before row 6 failed.
    expect_identical(progress_percents(shown_lines(shown)), seq(10L, 50L, by = 10L),
                     info = info)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character(), info = info)
    expect_false(holds_files_under(dir), info = info)
  }
})

test_that("a reference with 2^31 rows or columns is refused before its rows are read", {
  dir <- withr::local_tempdir("api-huge-")
  # Sparse backing files: nothing is written unless the build reads the rows.
  tall <- bigmemory::filebacked.big.matrix(2^31, 1, type = "float", backingfile = "tall.bin",
                                           descriptorfile = "tall.desc", backingpath = dir)
  wide <- bigmemory::filebacked.big.matrix(1, 2^31, type = "float", backingfile = "wide.bin",
                                           descriptorfile = "wide.desc", backingpath = dir)
  path <- file.path(dir, "index.ann")
  expect_error(annoy_build(tall, path, graph = FALSE),
               "^Reference matrix has too many rows for the Annoy backend$",
               class = "torvinex_error")
  expect_error(annoy_build(wide, path, graph = FALSE),
               "^Reference matrix has too many columns for the Annoy backend$",
               class = "torvinex_error")
  expect_setequal(list.files(dir), c("tall.bin", "tall.desc", "wide.bin", "wide.desc"))
})

test_that("a failed rebuild leaves the index and its record as they were, with no temporary file", {
  dir <- withr::local_tempdir("api-rebuild-")
  path <- file.path(dir, "index.ann")
  x <- clustered_points(60, 4, seed = 7)
  index <- annoy_build(x, path, n_trees = 4, seed = 3)
  before <- tools::md5sum(c(path, paste0(path, ".meta")))
  expected <- annoy_search(index, x[1:5, ], k = 3)

  late_na <- make_big(clustered_points(90, 4, seed = 8))
  late_na[88, 2] <- NA
  expect_error(annoy_build(late_na, path, n_trees = 4), "non-finite")
  expect_identical(tools::md5sum(c(path, paste0(path, ".meta"))), before)
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("index.ann", "index.ann.meta", "index.ann.lock", "index.ann.graph"))
  expect_identical(annoy_search(index, x[1:5, ], k = 3), expected)
  expect_identical(annoy_index(path), index)
})

test_that("a rebuild replaces the index while a handle on the old file keeps working", {
  dir <- withr::local_tempdir("api-replace-")
  path <- file.path(dir, "index.ann")
  old_x <- clustered_points(60, 4, seed = 1)
  old <- annoy_build(old_x, path, n_trees = 4, seed = 3)
  handle <- annoy_open(old)
  withr::defer(annoy_close(handle))
  expected <- annoy_search(handle, old_x[1:8, ], k = 3)

  new_x <- clustered_points(75, 4, seed = 2)
  new <- annoy_build(new_x, path, n_trees = 4, seed = 3)
  expect_identical(annoy_search(handle, old_x[1:8, ], k = 3), expected)
  expect_identical(annoy_index(path), new)
  expect_identical(new$n_ref, 75L)
  expect_identical(annoy_search(new, new_x[1:8, ], k = 1)$index[, 1], 1:8)
  # The new file is the one a build of the same rows at a fresh path writes.
  fresh <- annoy_build(new_x, file.path(dir, "fresh.ann"), n_trees = 4, seed = 3, graph = FALSE)
  expect_identical(md5(new$path), md5(fresh$path))
  annoy_delete(fresh)
  # The old object no longer describes the file at its path.
  expect_error(annoy_search(old, old_x, k = 3), "was replaced after this index object was made",
               class = "torvinex_error")
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("index.ann", "index.ann.meta", "index.ann.lock", "index.ann.graph"))
})

test_that("verbose building reports its progress as a few messages, and only then", {
  dir <- withr::local_tempdir("api-verbose-")
  x <- clustered_points(1000, 3)
  withr::local_options(cli.progress_show_after = 0)
  output <- capture.output(
    messages <- capture.output(annoy_build(x, file.path(dir, "v.ann"), n_trees = 2, seed = 1,
                                           verbose = TRUE), type = "message"))
  expect_identical(output, character())
  expect_gte(length(messages), 2)
  expect_lte(length(messages), 20)
  expect_silent(suppressMessages(annoy_build(x, file.path(dir, "s.ann"), n_trees = 2, seed = 1,
                                             verbose = TRUE)))
  expect_silent(annoy_build(x, file.path(dir, "q.ann"), n_trees = 2, seed = 1))
})

test_that("a verbose build reports the rows added after every block, then the trees", {
  local_console(width = 200)
  x <- clustered_points(10, 3)
  cases <- list(
    list(block_size = 4, percents = c(40L, 80L, 100L)),
    list(block_size = 1, percents = seq(10L, 100L, by = 10L)),
    # One block: its report is already the last, and a bar that would start
    # complete is not shown.
    list(block_size = 10, percents = integer()),
    list(block_size = .Machine$integer.max, percents = integer())
  )
  for (case in cases) {
    path <- local_index_path()
    lines <- shown_lines(progress_output(
      index <- annoy_build(x, path, n_trees = 2, seed = 1, block_size = case$block_size,
                           n_threads = 1, verbose = TRUE, graph = FALSE)))
    info <- paste("block_size", case$block_size)
    expect_identical(index[c("n_ref", "n_dim")], list(n_ref = 10L, n_dim = 3L), info = info)
    expect_identical(progress_percents(lines), case$percents, info = info)
    expect_match(lines[length(lines) - 1L], paste0("^Building ", basename(path),
                                                   ": building trees"), info = info)
    expect_match(lines[length(lines)], "done in .*, 10 rows, 2 trees", info = info)
  }
})

test_that("an interrupt while rows are added ends the build as an R interrupt, leaving nothing", {
  # Adding this many rows takes far longer than the signal needs to arrive
  # once the build has begun its file. The last row is NA so that, should the
  # interrupt be missed, the build fails at once instead of building trees.
  n <- 4e6
  bm <- bigmemory::big.matrix(n, 1, type = "double")
  bm[, 1] <- c(as.double(seq_len(n - 1)), NA)
  dir <- withr::local_tempdir("api-interrupt-")
  done <- tempfile("signalled-")
  withr::defer(unlink(done))
  # A background shell sends SIGINT as soon as the build's temporary file
  # holds rows, then leaves a mark; it gives up after about ten seconds.
  system(sprintf(paste(
    "(i=0; while [ -z \"$(find '%s' -name '*.tmp' -size +0c)\" ] && [ $i -lt 2000 ];",
    "do sleep 0.005; i=$((i+1)); done; [ $i -lt 2000 ] && kill -INT %d; touch '%s')"),
    dir, Sys.getpid(), done), wait = FALSE)
  local_console()
  shown <- character()
  outcome <- tryCatch(withCallingHandlers({
    annoy_build(bm, file.path(dir, "index.ann"), n_trees = 1, seed = 1, block_size = 1000,
                n_threads = 1, verbose = TRUE, graph = FALSE)
    "returned"
  }, torvinex_progress = function(condition) {
    shown <<- c(shown, conditionMessage(condition))
    invokeRestart("muffleMessage")
  }), interrupt = function(i) class(i), error = function(e) conditionMessage(e))
  late <- tryCatch({
    for (i in 1:1000) if (file.exists(done)) break else Sys.sleep(0.01)
    "none"
  }, interrupt = function(i) "late interrupt")

  expect_identical(outcome, c("interrupt", "condition"))
  expect_identical(late, "none")
  # The build stopped while it added rows, before the last of them.
  lines <- shown_lines(shown)
  expect_false(any(progress_percents(lines) == 100L))
  expect_false(any(grepl("building trees|done in", lines)))
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character())
  expect_false(holds_files_under(dir))
  # The package builds as before after the interrupt.
  expect_identical(annoy_build(matrix(1, 2, 2), file.path(dir, "after.ann"), n_trees = 1,
                               graph = FALSE)$n_ref, 2L)
})

test_that("an interrupt arriving with any progress report leaves no file open or half-made", {
  # The signal is sent as a report is shown, so the interrupt is pending
  # while the build's progress callback runs, from the first block of rows
  # to the end line, and R takes it at its next check.
  local_console()
  dir <- withr::local_tempdir("api-pending-")
  path <- file.path(dir, "index.ann")
  x <- clustered_points(20, 2)
  build <- function() {
    annoy_build(x, path, n_trees = 2, seed = 1, block_size = 1, n_threads = 1, verbose = TRUE,
                graph = FALSE)
  }
  n_reports <- length(progress_output(build()))
  annoy_delete(path)
  expect_gte(n_reports, 12)
  for (report in seq_len(n_reports)) {
    shown <- 0
    outcome <- tryCatch(withCallingHandlers({
      build()
      # A signal still pending when the build returns is taken here.
      Sys.sleep(0.1)
      "returned"
    }, torvinex_progress = function(condition) {
      shown <<- shown + 1
      if (shown == report) tools::pskill(Sys.getpid(), tools::SIGINT)
      invokeRestart("muffleMessage")
    }), interrupt = function(i) "interrupt")
    info <- paste("report", report)
    expect_identical(outcome, "interrupt", info = info)
    # Either the pair was put in place, with its lock, or nothing is there.
    files <- list.files(dir, all.files = TRUE, no.. = TRUE)
    if (length(files)) {
      expect_setequal(files, c("index.ann", "index.ann.meta", "index.ann.lock"))
      expect_identical(annoy_index(path)$n_ref, 20L, info = info)
    }
    expect_false(holds_files_under(dir), info = info)
    annoy_delete(path)
  }
})

test_that("an interrupt taken while a build releases its lock leaves the lock free", {
  # The interrupt is made pending as the lock is released, and the loop
  # after it gives R many chances to take it there.
  dir <- withr::local_tempdir("api-release-")
  path <- file.path(dir, "index.ann")
  namespace <- asNamespace("torvinex")
  suppressMessages(trace("unlock_index", where = namespace, print = FALSE, tracer = quote({
    tools::pskill(Sys.getpid(), tools::SIGINT)
    for (i in 1:5000) NULL
  })))
  withr::defer(if (methods::is(namespace$unlock_index, "functionWithTrace")) {
    suppressMessages(untrace("unlock_index", where = namespace))
  })
  outcome <- tryCatch({
    annoy_build(clustered_points(20, 2), path, n_trees = 2, seed = 1, graph = FALSE)
    Sys.sleep(0.1)
    "returned"
  }, interrupt = function(i) "interrupt")
  expect_identical(outcome, "interrupt")
  # Checked at once, before a collection of garbage could close a lock dropped
  # unreleased.
  expect_false(holds_files_under(dir))
  suppressMessages(untrace("unlock_index", where = namespace))
  # Reading the index takes its lock: a lock still held would keep it waiting.
  opened <- tryCatch({
    setTimeLimit(elapsed = 10, transient = TRUE)
    annoy_index(path)$n_ref
  }, error = conditionMessage, interrupt = function(i) "waited for the lock")
  setTimeLimit()
  expect_identical(opened, 20L)
  annoy_delete(path)
})
