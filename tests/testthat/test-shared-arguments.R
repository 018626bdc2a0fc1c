# The arguments the exported functions share: one default each (from the one
# table), one relative order, names renamed in 0.4.0 still taken with a
# warning, and arguments after `...` taken by name only.

exported_functions <- function() {
  ns <- asNamespace("torvinex")
  names <- sort(getNamespaceExports("torvinex"))
  names[vapply(names, function(name) is.function(ns[[name]]), logical(1)) &
          !grepl("^(format|print|plot)[.]", names)]
}

test_that("every default in the usage is the one the table gives", {
  ns <- asNamespace("torvinex")
  for (fun in exported_functions()) {
    arguments <- formals(ns[[fun]])
    # An argument without a default deparses to "".
    with_default <- names(arguments)[nzchar(as.character(arguments))]
    for (arg in with_default) {
      expect_equal(eval(arguments[[arg]]), ns$default_of(arg, fun),
                   info = paste0(fun, "(", arg, ")"))
    }
  }
})

test_that("the shared arguments come in one order in every function", {
  shared <- c("k", "search_k", "method", "ef", "subset", "include_self", "index_out",
              "distance_out", "refine", "max_rounds", "delta", "rho", "tmpdir", "prefault",
              "parallel", "seed", "block_size", "n_threads", "verbose")
  ns <- asNamespace("torvinex")
  for (fun in exported_functions()) {
    taken <- intersect(names(formals(ns[[fun]])), shared)
    expect_identical(taken, intersect(shared, taken), info = fun)
  }
  # Every function that works in blocks of rows can report them.
  for (fun in exported_functions()) {
    if ("block_size" %in% names(formals(ns[[fun]]))) {
      expect_true("verbose" %in% names(formals(ns[[fun]])), info = fun)
    }
  }
})

test_that("old argument names and forms warn and do what the new ones do", {
  x <- clustered_points(120, 4, seed = 12)
  path <- local_index_path()
  index <- annoy_build(x, path, n_trees = 4, seed = 2, graph = FALSE)
  cases <- list(
    list(old = function() annoy_recall(index, x, k = 3, n_sample = 20, chunk_size = 7),
         new = function() annoy_recall(index, x, k = 3, n_sample = 20, block_size = 7),
         same = function(r) r[c("recall", "per_query", "rows")],
         warning = "`chunk_size` is deprecated: use `block_size`"),
    list(old = function() annoy_search(index, k = 3, reference = x),
         new = function() annoy_search(index, k = 3),
         warning = "`reference` is deprecated and ignored"),
    list(old = function() annoy_knn(x, k = 4, n_trees = 1, seed = 3, n_threads = 1, refine = 2),
         new = function() annoy_knn(x, k = 4, n_trees = 1, seed = 3, n_threads = 1,
                                    refine = TRUE, max_rounds = 2),
         warning = "`refine = 2` is deprecated: use `refine = TRUE, max_rounds = 2`")
  )
  for (case in cases) {
    same <- case$same %||% identity
    expected <- withr::with_seed(5, case$new())
    expect_warning(found <- withr::with_seed(5, case$old()), case$warning, fixed = TRUE,
                   class = "torvinex_deprecated")
    expect_identical(same(found), same(expected), info = case$warning)
  }
})

test_that("arguments after `...` are taken by name, and old names not twice", {
  x <- clustered_points(60, 3, seed = 4)
  path <- local_index_path()
  index <- annoy_build(x, path, n_trees = 2, seed = 1, graph = FALSE)
  cases <- list(
    # Before 0.4.0 the fifth argument was `index_out`.
    list(function() annoy_search(index, x[1:2, ], 3, -1, NULL),
         "annoy_search() takes its arguments after `search_k` by name only (1 given by position)"),
    list(function() annoy_build(x, local_index_path(), "euclidean", 2, 7),
         "annoy_build() takes its arguments after `n_trees` by name only"),
    list(function() annoy_search(index, k = 3, serach_k = 10),
         "unused argument `serach_k` in annoy_search()"),
    list(function() annoy_recall(index, x, chunk_size = 10, block_size = 10),
         "`chunk_size` and `block_size` were both given"),
    list(function() annoy_knn(x, k = 3, refine = 2, max_rounds = 3),
         "`refine` and `max_rounds` were both given")
  )
  for (case in cases) {
    expect_error(case[[1]](), case[[2]], fixed = TRUE, class = "torvinex_error")
  }
})

test_that("the functions that read neighbours in blocks report them when verbose", {
  x <- clustered_points(100, 4, seed = 8)
  path <- local_index_path()
  index <- annoy_build(x, path, n_trees = 3, seed = 1, graph = FALSE)
  nn <- annoy_search(index, k = 4)
  cases <- list(
    list(call = function(verbose) as_uwot_nn(nn, block_size = 30, verbose = verbose),
         line = "Reading neighbours: done in .* 100 rows"),
    list(call = function(verbose) annoy_graph(nn, symmetric = "union", block_size = 30,
                                              verbose = verbose),
         line = c("Reading neighbours: done in .* 100 rows", "Joining edges \\(union\\): done in ",
                  "Making the sparse matrix: done in ")),
    list(call = function(verbose) annoy_recall(index, x, k = 3, n_sample = 10, block_size = 30,
                                               verbose = verbose),
         line = "Exact search: done in .* 100 rows")
  )
  for (case in cases) {
    quiet <- withr::with_seed(1, case$call(FALSE))
    lines <- testthat::capture_messages(shown <- withr::with_seed(1, case$call(TRUE)))
    expect_length(lines, length(case$line))
    for (i in seq_along(case$line)) expect_match(lines[i], case$line[i])
    if (!inherits(quiet, "annoy_recall")) expect_identical(shown, quiet)
  }
})
