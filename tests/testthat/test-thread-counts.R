# Searches and builds on several threads: the same answers and the same
# index file for every thread count, source and destination, the lowest
# failing row named, interrupts that leave nothing running or mapped, threads
# the system refuses, the default thread count and its options, and errors
# of the package's class.

local_thread_fixture <- function(envir = parent.frame()) {
  dir <- withr::local_tempdir("threads-", .local_envir = envir)
  x <- clustered_points(400, 6, seed = 21)
  index <- annoy_build(x, file.path(dir, "index.ann"), n_trees = 5, seed = 2, n_threads = 1)
  list(x = x, index = index, query = clustered_points(333, 6, seed = 22), dir = dir)
}

test_that("every thread count gives identical results for every source and destination", {
  fixture <- local_thread_fixture()
  query <- fixture$query
  sources <- list(dense = query, big = make_big(query), separated = make_big(query, "double", "separated"),
                  self = NULL)
  handle <- annoy_open(fixture$index)
  withr::defer(annoy_close(handle))
  for (name in names(sources)) {
    search <- function(n_threads, ...) {
      annoy_search(handle, sources[[name]], k = 7, search_k = 300, n_threads = n_threads,
                   block_size = 16, ...)
    }
    expected <- search(1)
    n_rows <- nrow(expected$index)
    # 2 threads, and more threads than blocks.
    for (n_threads in c(2, 64)) {
      expect_identical(search(n_threads), expected, label = paste(name, n_threads))
    }
    outputs <- list(index = make_big(matrix(-1L, n_rows, 7), "integer", "filebacked"),
                    distance = make_big(matrix(-1, n_rows, 7), "double", "submatrix"))
    search(2, index_out = outputs$index, distance_out = outputs$distance)
    expect_identical(outputs$index[, ], expected$index, label = name)
    expect_identical(outputs$distance[, ], expected$distance, label = name)
    floats <- withr::with_options(list(bigmemory.typecast.warning = FALSE),
                                  make_big(matrix(-1, n_rows, 7), "float"))
    search(2, index_out = outputs$index, distance_out = floats)
    expect_equal(floats[, ], expected$distance, tolerance = 1e-6, label = name)
  }
})

test_that("a failing row stops every thread and the lowest one is named", {
  fixture <- local_thread_fixture()
  query <- fixture$query
  query[c(300, 41, 200), 3] <- c(NaN, 1e39, Inf)
  big <- make_big(query)
  for (n_threads in c(1, 2, 8)) {
    expect_error(annoy_search(fixture$index, big, k = 3, n_threads = n_threads, block_size = 8),
                 "Query matrix contains non-finite values (query row 41)", fixed = TRUE,
                 class = "torvinex_error")
  }
  # Every row falls short here: the first is named, whatever order the rows
  # were searched in.
  expect_error(annoy_search(fixture$index, k = 3, search_k = 1, n_threads = 2, block_size = 8),
               paste0("fewer than `k` neighbours \\(indexed row 1\\).*search_k` at least `k` ",
                      "times the number of trees"),
               class = "torvinex_error")
})

test_that("each row gets the same neighbours in whatever order the rows come", {
  fixture <- local_thread_fixture()
  index <- annoy_build(fixture$x, file.path(fixture$dir, "graph.ann"), n_trees = 5, seed = 2,
                       graph = TRUE)
  handle <- annoy_open(index)
  withr::defer(annoy_close(handle))
  shuffled <- c(333:300, sample(299), 1)
  picked <- c(400:201, 1:200)
  for (method in c("forest", "graph")) {
    for (n_threads in c(1, 2)) {
      search <- function(...) {
        annoy_search(handle, ..., k = 6, method = method, n_threads = n_threads, block_size = 16)
      }
      expect_identical(search(fixture$query[shuffled, ]),
                       lapply(search(fixture$query), function(m) m[shuffled, ]),
                       label = paste(method, n_threads))
      expect_identical(search(subset = picked),
                       lapply(search(), function(m) m[picked, ]),
                       label = paste(method, n_threads))
    }
  }
  # Rows beyond the first few hundred thousand are ordered a window at a time.
  many <- fixture$query[rep(seq_len(333), 900), ] + seq_len(299700) * 1e-7
  reversed <- rev(seq_len(nrow(many)))
  forward <- annoy_search(handle, many, k = 2, method = "forest", n_threads = 2)
  expect_identical(annoy_search(handle, many[reversed, ], k = 2, method = "forest",
                                n_threads = 2),
                   lapply(forward, function(m) m[reversed, ]))
})

test_that("subsets and the row itself first follow the one rule of leaving the row out", {
  fixture <- local_thread_fixture()
  all_rows <- annoy_search(fixture$index, k = 5, search_k = 2000)
  rows <- c(400, 3, 3, 150)
  for (n_threads in c(1, 2)) {
    picked <- annoy_search(fixture$index, k = 5, search_k = 2000, subset = rows,
                           n_threads = n_threads)
    expect_identical(picked, lapply(all_rows, function(m) m[rows, ]))
  }
  with_self <- annoy_search(fixture$index, k = 6, search_k = 2000, include_self = TRUE)
  expect_identical(with_self$index, cbind(seq_len(400), all_rows$index))
  expect_identical(with_self$distance, cbind(0, all_rows$distance))
  expect_error(annoy_search(fixture$index, k = 3, subset = c(1, 401)),
               "`subset` must hold row numbers of the index, from 1 to 400",
               class = "torvinex_error")
  expect_error(annoy_search(fixture$index, fixture$query, k = 3, subset = 1),
               "`subset` and `include_self` are only used when `query` is NULL")
})

test_that("an interrupt stops a threaded search, joins its threads and unmaps the file", {
  dir <- withr::local_tempdir("threads-interrupt-")
  x <- clustered_points(20000, 16, seed = 4)
  index <- annoy_build(x, file.path(dir, "long.ann"), n_trees = 10, seed = 1, n_threads = 1)
  outcome <- interrupt_after_a_second(
    annoy_search(index, k = 10, search_k = 200000, n_threads = 2))
  expect_identical(outcome, "interrupt")
  expect_false(is_mapped(index$path))
  expect_false(is_open(index$path))
  expect_identical(dim(annoy_search(index, x[1:2, ], k = 3, n_threads = 2)$index), c(2L, 3L))
})

test_that("a build on several threads writes a searchable index with its thread count", {
  dir <- withr::local_tempdir("threads-build-")
  x <- clustered_points(500, 5, seed = 8)
  one <- annoy_build(x, file.path(dir, "one.ann"), n_trees = 6, seed = 3, n_threads = 1)
  again <- annoy_build(x, file.path(dir, "again.ann"), n_trees = 6, seed = 3, n_threads = 1)
  # Small blocks, so that both threads add rows.
  two <- annoy_build(x, file.path(dir, "two.ann"), n_trees = 6, seed = 3, n_threads = 2,
                     block_size = 16)
  expect_identical(md5(one$path), md5(again$path))
  # The item nodes (16 + 4 x 5 bytes each) open both files, byte for byte.
  item_bytes <- function(path) readBin(path, "raw", 500 * 36)
  expect_identical(item_bytes(two$path), item_bytes(one$path))
  expect_identical(md5(two$path), md5(one$path))
  expect_identical(c(one$build_threads, two$build_threads), c(1L, 2L))
  expect_identical(annoy_index(two$path)$build_threads, 2L)
  exact <- brute_force_knn(x, x, 4, metric_codes[["euclidean"]], exclude_self = TRUE)
  expect_identical(annoy_search(two, k = 4, search_k = 5000)$index, exact$index)
  x[c(400, 41, 300), 2] <- c(NaN, Inf, NA)
  for (n_threads in c(1, 2)) {
    expect_error(annoy_build(make_big(x), file.path(dir, "bad.ann"), n_threads = n_threads,
                             block_size = 8),
                 "Reference matrix contains non-finite values (row 41)", fixed = TRUE,
                 class = "torvinex_error")
  }
  expect_error(annoy_build(x, file.path(dir, "bad.ann"), n_threads = 0),
               "`n_threads` must be a positive whole number", class = "torvinex_error")
})

test_that("a seed gives the same forest, byte for byte, for every thread count", {
  dir <- withr::local_tempdir("threads-forest-")
  x <- clustered_points(3000, 6, seed = 5)
  for (metric in names(metric_codes)) {
    for (n_trees in c(7L, -1L)) {
      info <- paste(metric, n_trees)
      one <- annoy_build(x, file.path(dir, "one.ann"), metric = metric, n_trees = n_trees,
                         seed = 9, n_threads = 1, graph = FALSE)
      expected <- md5(one$path)
      again <- annoy_build(x, file.path(dir, "two.ann"), metric = metric, n_trees = n_trees,
                           seed = 9, n_threads = 2, block_size = 100, graph = FALSE)
      expect_identical(md5(again$path), expected, info = info)
      # Counts beyond the cores are lowered to them, to the same file.
      more <- annoy_build(x, file.path(dir, "more.ann"), metric = metric, n_trees = n_trees,
                          seed = 9, n_threads = 8, block_size = 100, graph = FALSE)
      expect_identical(md5(more$path), expected, info = paste(info, 8))
    }
  }
  # Another seed gives another forest.
  other <- annoy_build(x, file.path(dir, "other.ann"), n_trees = 7, seed = 10, n_threads = 2,
                       graph = FALSE)
  seven <- annoy_build(x, file.path(dir, "seven.ann"), n_trees = 7, seed = 9, n_threads = 2,
                       graph = FALSE)
  expect_false(identical(md5(other$path), md5(seven$path)))

  # -1 trees: trees are added, in their order, until the nodes reach twice
  # the rows; no tree has as many nodes as there are rows.
  auto <- annoy_build(x, file.path(dir, "auto.ann"), n_trees = -1, seed = 9, n_threads = 2,
                      graph = FALSE)
  annoy <- RcppAnnoy::AnnoyEuclidean$new(6L)
  annoy$load(auto$path)
  withr::defer(annoy$unload())
  tree_nodes <- file.size(auto$path) / (16 + 4 * 6) - 3000 - annoy$getNTrees()
  expect_gte(tree_nodes, 3000)
  expect_lt(tree_nodes, 2 * 3000)
})

test_that("annoy_knn() gives the same neighbours for every thread count, refined or not", {
  x <- clustered_points(2000, 8, seed = 6)
  for (refine in c(FALSE, TRUE)) {
    knn <- function(n_threads, seed = 4) {
      annoy_knn(x, k = 10, n_trees = 3, search_k = 30, seed = seed, n_threads = n_threads,
                refine = refine, max_rounds = 3)
    }
    expected <- knn(1)
    for (n_threads in 2:3) {
      expect_identical(knn(n_threads), expected, info = paste(refine, n_threads))
    }
    # The search is approximate enough that the forest shows in the result.
    expect_false(identical(knn(2, seed = 5), expected), info = paste(refine))
  }
})

test_that("an interrupt stops the tree step within seconds and leaves nothing behind", {
  dir <- withr::local_tempdir("threads-trees-")
  x <- clustered_points(50000, 32, seed = 3)
  for (n_threads in 1:2) {
    started <- proc.time()[["elapsed"]]
    # All 500 trees would take minutes; the rows are added well within the second.
    outcome <- interrupt_after_a_second(
      annoy_build(x, file.path(dir, "long.ann"), n_trees = 500, seed = 1, n_threads = n_threads))
    expect_identical(outcome, "interrupt", info = n_threads)
    expect_lt(proc.time()[["elapsed"]] - started, 20)
    expect_identical(list.files(dir, pattern = "[.](ann|tmp|meta)$"), character(),
                     info = n_threads)
    expect_false(any(startsWith(mapped_files(), normalizePath(dir))), info = n_threads)
  }
  index <- annoy_build(x[1:100, ], file.path(dir, "after.ann"), n_trees = 2, seed = 1,
                       n_threads = 2)
  expect_identical(index$n_ref, 100L)
})

test_that("threads the system refuses fail the call with what to do, and started ones end", {
  skip_if_not(.Platform$OS.type == "unix")
  skip_if(parallel::detectCores() < 2, "two threads need two cores")
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(
    "library(torvinex)",
    "address_space <- function() {",
    "  line <- grep('^VmSize', readLines('/proc/self/status'), value = TRUE)",
    "  as.numeric(strsplit(line, '[[:space:]]+')[[1]][2]) / 1024",
    "}",
    "x <- matrix(rnorm(4000), 1000, 4)",
    "dir <- tempfile(); dir.create(dir)",
    "index <- annoy_build(x, file.path(dir, 'one.ann'), n_trees = 2, seed = 1, n_threads = 1)",
    "nn <- annoy_search(index, k = 3, n_threads = 1)",
    "before <- address_space()",
    "outcome <- function(step, expr) {",
    "  text <- tryCatch({ expr; 'ok' }, error = function(e) paste(class(e)[1], conditionMessage(e)))",
    "  cat(step, text, '\\n', sep = '|')",
    "}",
    "outcome('build', annoy_build(x, file.path(dir, 'two.ann'), n_trees = 4, seed = 1,",
    "                             n_threads = 2, block_size = 1e5))",
    "outcome('search', annoy_search(index, k = 3, n_threads = 2, block_size = 10))",
    "outcome('refine', annoy_refine(index, nn, n_threads = 2))",
    "outcome('one thread', annoy_search(index, k = 3, n_threads = 1))",
    "cat('joined', address_space() < before + 512, '\\n', sep = '|')",
    "cat('files', list.files(dir, pattern = '[.](ann|tmp)$'), '\\n', sep = '|')"
  ), script)
  # Each thread's stack takes 1 GB of the process's 1.9 GB of address space:
  # one thread starts and a second cannot.
  command <- sprintf("ulimit -s 1048576 && ulimit -v 1900000 && exec '%s' '%s'",
                     file.path(R.home("bin"), "Rscript"), script)
  lines <- suppressWarnings(system2("sh", c("-c", shQuote(command)), stdout = TRUE, stderr = TRUE,
                                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  skip_if(!any(startsWith(lines, "build|")),
          "a child R process could not start under a 1.9 GB address space here")
  reported <- lines[grepl("|", lines, fixed = TRUE)]
  steps <- sub("[|].*", "", reported)
  texts <- sub("[|]$", "", sub("^[^|]*[|]", "", reported))
  refused <- paste("torvinex_error Could not start thread 2 (Resource temporarily unavailable):",
                   "the system allows this process no more threads; give a smaller `n_threads`,",
                   "or raise the limit on processes (ulimit -u) or on memory (ulimit -v)")
  expect_identical(texts[match(c("build", "search", "refine"), steps)], rep(refused, 3))
  expect_identical(texts[steps == "one thread"], "ok")
  expect_identical(texts[steps == "joined"], "TRUE")
  expect_identical(texts[steps == "files"], "one.ann")
})

test_that("the default thread count is counted once and follows the options", {
  dir <- withr::local_tempdir("threads-default-")
  x <- clustered_points(50, 3, seed = 1)
  threads <- function(n_threads = NULL) {
    annoy_build(x, file.path(dir, "index.ann"), n_trees = 1, seed = 1,
                n_threads = n_threads)$build_threads
  }
  withr::local_options(torvinex.n_threads = NULL, mc.cores = NULL)
  # Counts beyond the cores are lowered to them.
  cores <- threads(1000)
  expect_identical(threads(), cores)
  counted <- 0
  suppressMessages(trace("availableCores", where = asNamespace("parallelly"), print = FALSE,
                         tracer = function() counted <<- counted + 1))
  withr::defer(suppressMessages(untrace("availableCores", where = asNamespace("parallelly"))))
  cases <- list(
    list(options = list(), expected = cores),
    list(options = list(mc.cores = 1), expected = 1L),
    list(options = list(mc.cores = 1000), expected = cores),
    list(options = list(torvinex.n_threads = 1, mc.cores = 2), expected = 1L),
    list(options = list(torvinex.n_threads = 2, mc.cores = 1), expected = min(2L, cores))
  )
  for (case in cases) {
    withr::with_options(case$options, expect_identical(threads(), case$expected,
                                                       info = deparse(case$options)))
  }
  expect_identical(counted, 0)

  refusals <- list(
    list(call = quote(threads(1025)), message = "`n_threads` must be at most 1024"),
    list(call = quote(threads(0)), message = "`n_threads` must be a positive whole number"),
    list(call = quote(withr::with_options(list(torvinex.n_threads = 5000), threads())),
         message = "`getOption(\"torvinex.n_threads\")` must be at most 1024"),
    list(call = quote(withr::with_options(list(torvinex.n_threads = "2"), threads())),
         message = "`getOption(\"torvinex.n_threads\")` must be a positive whole number"),
    list(call = quote(annoy_knn(x, k = 2, n_threads = 2000)),
         message = "`n_threads` must be at most 1024")
  )
  for (refusal in refusals) {
    expect_error(eval(refusal$call), refusal$message, fixed = TRUE, class = "torvinex_error")
  }
})
