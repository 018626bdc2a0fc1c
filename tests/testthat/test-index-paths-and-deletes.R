# Paths and deletes that never lose a user's files: paths a manifest names
# kept in its shard folder, every manifest field checked, shards bound to
# their rows, annoy_delete() of indexes only (never a link's target, a FIFO
# or another file) that says what it removed or could not, leftovers of
# rebuilds and killed writers removed, one mode for all of an index's
# files, and errors that say when an index in shards was deleted or
# rebuilt meanwhile.

# An index in shards of `n` rows in a fresh directory beside a file of the
# user's, removed with everything in it when the calling test ends. With
# 40 rows in 3 shards, shards 1 and 3 have 13 rows each, shard 2 has 14.
local_sharded_index <- function(n = 40, shards = 3, envir = parent.frame()) {
  dir <- withr::local_tempdir("paths-", .local_envir = envir)
  writeLines("the user's", file.path(dir, "notes.txt"))
  x <- clustered_points(n, 4)
  path <- file.path(dir, "index.ann")
  index <- annoy_build(x, path, n_trees = 2, seed = 1, shards = shards, graph = FALSE)
  list(dir = dir, path = path, x = x, index = index)
}

# Every file under `dir`, relative to it.
files_under <- function(dir) list.files(dir, recursive = TRUE, all.files = TRUE)

# The manifest at `path` with `field` set to `value`, in the header or in
# the record of shard `shard`.
edit_manifest <- function(path, field, value, shard = 0L) {
  lines <- readLines(path)
  block <- cumsum(lines == "")
  at <- which(block == shard & startsWith(lines, paste0(field, ":")))
  lines[at] <- paste0(field, ": ", value)
  writeLines(lines, path)
}

# The manifest at `path` rewritten, self-consistently, to list its shards
# in `order` (shards dropped, swapped or listed twice): their numbers,
# first rows and the totals follow.
relist_shards <- function(path, order) {
  fields <- read.dcf(path)
  header <- fields[1L, , drop = FALSE]
  shards <- fields[-1L, , drop = FALSE][order, , drop = FALSE]
  shards[, "shard"] <- seq_along(order)
  shards[, "first_row"] <- cumsum(c(1, as.numeric(shards[, "n_ref"])))[seq_along(order)]
  header[, "n_shards"] <- length(order)
  header[, "n_ref"] <- sum(as.numeric(shards[, "n_ref"]))
  blocks <- c(list(header[, !is.na(header), drop = FALSE]),
              lapply(seq_along(order), function(s) shards[s, !is.na(shards[s, ]), drop = FALSE]))
  text <- vapply(blocks, function(b) paste(utils::capture.output(write.dcf(b)), collapse = "\n"),
                 character(1))
  writeLines(paste(text, collapse = "\n\n"), path)
}

test_that("no path a manifest names leads out of its shard folder, nor is anything outside removed", {
  cases <- list(
    list(field = "build", value = ".."), list(field = "build", value = "."),
    list(field = "build", value = ""), list(field = "build", value = "/"),
    list(field = "build", value = "a/b"), list(field = "file", value = "../../notes.txt"),
    list(field = "file", value = "/etc/hostname"), list(field = "file", value = "./shard.ann"),
    list(field = "file", value = "BUILD//shard-00001.ann"),
    list(field = "file", value = "BUILD/../BUILD/shard-00001.ann"),
    list(field = "file", value = "BUILD/."))
  for (case in cases) {
    f <- local_sharded_index()
    value <- gsub("BUILD", f$index$build, case$value, fixed = TRUE)
    shard <- if (case$field == "file") 1L else 0L
    edit_manifest(f$path, case$field, value, shard)
    info <- paste(case$field, value)
    expect_error(annoy_index(f$path), paste0("manifest .*index.ann of an index in shards holds ",
                                             "an invalid ", case$field),
                 class = "torvinex_error", info = info)
    expect_error(annoy_add_rows(f$path, f$x[1:5, ]), paste("invalid", case$field),
                 class = "torvinex_error", info = info)
    annoy_build(f$x, f$path, n_trees = 2, seed = 2, shards = 2, graph = FALSE)
    expect_identical(readLines(file.path(f$dir, "notes.txt")), "the user's", info = info)
    expect_identical(annoy_index(f$path)$n_ref, 40L, info = info)
    annoy_delete(f$path)
    expect_identical(files_under(f$dir), "notes.txt", info = info)
  }
})

test_that("every field of a manifest is checked, naming it", {
  f <- local_sharded_index()
  original <- readLines(f$path)
  cases <- list(
    c("n_trees", "many"), c("n_trees", "0"), c("seed", "x"), c("seed", "1.5"),
    c("graph", "yes"), c("created", "tomorrow"), c("torvinex_version", "new"),
    c("n_dim", "1e308"), c("n_dim", "0"), c("n_shards", ""), c("n_shards", "NA"),
    c("n_shards", "abc"), c("n_shards", "2"), c("n_ref", "41"), c("metric", "hamming"))
  for (case in cases) {
    edit_manifest(f$path, case[1], case[2])
    expect_error(annoy_index(f$path), paste0("manifest .*index.ann of an index in shards ",
                                             ".*", case[1]),
                 class = "torvinex_error", info = paste(case, collapse = " "))
    writeLines(original, f$path)
  }
  shard_cases <- list(c("first_row", "abc"), c("n_ref", "-3"), c("file_size", "1.5"),
                      c("fingerprint", "zz"), c("checksum", ""), c("shard", "7"))
  for (case in shard_cases) {
    edit_manifest(f$path, case[1], case[2], shard = 2L)
    expect_error(annoy_index(f$path), paste0("holds an invalid ", case[1], " in shard 2"),
                 class = "torvinex_error", info = case[1])
    writeLines(original, f$path)
  }
  expect_identical(annoy_index(f$path), f$index)
})

test_that("a manifest edited to list other rows of its shards is refused", {
  f <- local_sharded_index()
  original <- readLines(f$path)
  cases <- list(list(name = "two shards of one size swapped", order = c(3, 2, 1)),
                list(name = "a shard dropped", order = c(1, 3)),
                list(name = "the last shard dropped", order = c(2, 3)),
                list(name = "a shard listed twice", order = c(1, 2, 2, 3)))
  for (case in cases) {
    relist_shards(f$path, case$order)
    for (call in list(function() annoy_index(f$path),
                      function() annoy_search(f$path, f$x[1:2, ], k = 2))) {
      expect_error(call(), "built for the rows from|lists one shard file twice",
                   class = "torvinex_error", info = case$name)
    }
    writeLines(original, f$path)
  }
  # A shard record written before records held the row range opens by the
  # manifest alone.
  record <- paste0(f$index$shards$file[2], ".meta")
  lines <- readLines(record)
  expect_true(any(startsWith(lines, "first_row: 14")))
  writeLines(lines[!startsWith(lines, "first_row:")], record)
  expect_identical(annoy_index(f$path)$n_ref, 40L)
  relist_shards(f$path, c(1, 3))
  expect_error(annoy_index(f$path), "shard 2 .*shard-00003.ann.* built for the rows from 28",
               class = "torvinex_error")
})

test_that("annoy_delete() removes indexes only: never another file, a link's target or a FIFO", {
  skip_on_os("windows")
  dir <- withr::local_tempdir("deletes-")
  index <- annoy_build(clustered_points(40, 4), file.path(dir, "index.ann"), n_trees = 2,
                       seed = 1, graph = FALSE)
  writeLines("a,b", csv <- file.path(dir, "results.csv"))
  file.symlink(index$path, index_link <- file.path(dir, "link.ann"))
  file.symlink(csv, csv_link <- file.path(dir, "csv-link.ann"))
  make_fifo(fifo <- file.path(dir, "fifo.ann"))
  dir.create(folder <- file.path(dir, "folder.ann"))
  before <- files_under(dir)
  cases <- list(
    list(path = csv, error = "`index` is not an index file of this package .*results.csv"),
    list(path = index_link, error = "`index` is a symbolic link, .*never follows.*link.ann"),
    list(path = csv_link, error = "`index` is a symbolic link, .*csv-link.ann"),
    list(path = fifo, error = "`index` is not a regular file, so not an index: .*fifo.ann"),
    list(path = folder, error = "`index` names a directory"))
  for (case in cases) {
    expect_match(in_child_within(annoy_delete(case$path)), case$error, info = case$path)
  }
  expect_identical(files_under(dir), before)
  expect_identical(readLines(csv), "a,b")
  expect_identical(annoy_index(index$path), index)
  # The other calls by path refuse the FIFO rather than wait for a writer.
  calls <- list(function() annoy_index(fifo), function() annoy_search(fifo, k = 2),
                function() annoy_open(fifo), function() annoy_verify(fifo),
                function() annoy_index(fifo, metric = "euclidean", n_dim = 4))
  for (call in calls) {
    expect_match(in_child_within(call()), "the index file .*fifo.ann is not a regular file")
  }
})

test_that("annoy_delete() of an index in shards returns every file it removed, and its leftovers", {
  for (given in c("path", "object", "handle")) {
    f <- local_sharded_index()
    # What writers of the path that were killed leave: a temporary manifest,
    # the record and graph of the index in one file it replaced, and an
    # unfinished build of another plan.
    writeLines("left", file.path(f$dir, paste0("index.ann-", dead_pid, "@host-ab.tmp")))
    for (file in paste0(f$path, c(".meta", ".graph"))) writeLines("old", file)
    broken <- make_big(f$x)
    broken[30, 2] <- NaN
    expect_error(annoy_build(broken, f$path, n_trees = 2, seed = 9, shards = 2, graph = FALSE),
                 "shard 2 .* failed to build")
    handle <- if (given == "handle") annoy_open(f$index)
    expected <- setdiff(files_under(f$dir), "notes.txt")
    target <- switch(given, path = f$path, object = f$index, handle = handle)
    removed <- annoy_delete(target)
    expect_setequal(substring(removed, nchar(normalizePath(f$dir)) + 2L), expected)
    expect_identical(files_under(f$dir), "notes.txt", info = given)
    if (given == "handle") {
      expect_identical(dim(annoy_search(handle, f$x[1:3, ], k = 2)$index), c(3L, 2L))
      annoy_close(handle)
    }
    expect_identical(annoy_delete(f$path), character())
  }
})

test_that("what a rebuild or a killed writer leaves beside an index is removed by the next call", {
  f <- local_sharded_index()
  # A rebuild in one file removes the shards of the index it replaces.
  annoy_build(f$x, f$path, n_trees = 2, seed = 1, graph = FALSE)
  expect_setequal(files_under(f$dir), c("notes.txt", "index.ann", "index.ann.meta",
                                        "index.ann.lock"))
  # An unfinished build in shards over it is removed with the index.
  broken <- make_big(f$x)
  broken[30, 2] <- NaN
  expect_error(annoy_build(broken, f$path, n_trees = 2, seed = 1, shards = 2, graph = FALSE))
  expect_true(dir.exists(paste0(f$path, ".shards")))
  annoy_delete(f$path)
  expect_identical(files_under(f$dir), "notes.txt")

  # annoy_add_rows() removes a killed writer's temporary manifest, and the
  # record and graph of a one-file index whose replacement by a build in
  # shards was killed before it removed them.
  index <- annoy_build(f$x, f$path, n_trees = 2, seed = 1, shards = 2, graph = FALSE)
  leftovers <- c(file.path(f$dir, paste0("index.ann-", dead_pid, "@host-ab.tmp")),
                 paste0(f$path, c(".meta", ".graph")))
  for (file in leftovers) writeLines("left", file)
  grown <- annoy_add_rows(f$path, f$x[1:6, ])
  expect_identical(grown$n_ref, 46L)
  expect_false(any(file.exists(leftovers)))
})

test_that("annoy_delete() says which files it could not remove, never that it removed them", {
  dir <- withr::local_tempdir("undeletable-")
  path <- file.path(dir, "index.ann")
  annoy_build(clustered_points(40, 4), path, n_trees = 2, seed = 1, graph = FALSE)
  # A directory where the graph would be cannot be removed as a file.
  dir.create(paste0(path, ".graph"))
  writeLines("kept", file.path(paste0(path, ".graph"), "inside"))
  expect_error(annoy_delete(path), "could not remove .*index.ann.graph \\(removed: .*index.ann,",
               class = "torvinex_error")
  expect_true(file.exists(file.path(paste0(path, ".graph"), "inside")))
  unlink(paste0(path, ".graph"), recursive = TRUE)

  # A directory whose entries cannot be removed, even by root.
  index <- annoy_build(clustered_points(40, 4), path, n_trees = 2, seed = 1, shards = 2,
                       graph = FALSE)
  if (Sys.which("chattr") == "" || system2("chattr", c("+i", dir), stderr = FALSE) != 0) {
    skip("chattr +i is not available here")
  }
  withr::defer(system2("chattr", c("-i", dir)))
  expect_error(annoy_delete(path), "could not remove .*index.ann;", class = "torvinex_error")
  system2("chattr", c("-i", dir))
  expect_identical(annoy_index(path), index)
})

test_that("all of an index's files in shards keep the manifest's mode across rebuilds", {
  f <- local_sharded_index()
  Sys.chmod(f$path, "600", use_umask = FALSE)
  annoy_build(f$x + 1, f$path, n_trees = 2, seed = 1, shards = 2)
  annoy_add_rows(f$path, f$x[1:5, ])
  files <- file.path(f$dir, setdiff(files_under(f$dir), "notes.txt"))
  files <- files[!endsWith(files, "index.ann.lock")]
  expect_true(any(endsWith(files, "shard-00003.ann.graph")))
  expect_identical(unique(format(file.mode(files))), "600")
})

test_that("an index in shards deleted or rebuilt since it was read says so", {
  f <- local_sharded_index()
  saved <- f$index
  annoy_build(f$x, f$path, n_trees = 2, seed = 5, shards = 2, graph = FALSE)
  calls <- list(function(index) annoy_search(index, f$x[1:2, ], k = 2),
                function(index) annoy_open(index), function(index) annoy_verify(index))
  for (call in calls) {
    expect_error(call(saved), "index.ann was rebuilt or replaced after this index object was made",
                 class = "torvinex_index_changed")
  }
  # Read by path in one call: another process rebuilt it during the call,
  # from the same rows in shards of the same sizes.
  read_by_path <- structure(annoy_index(f$path), by_path = TRUE)
  annoy_build(f$x, f$path, n_trees = 2, seed = 6, shards = 3, graph = FALSE)
  expect_error(torvinex:::shard_handle(read_by_path, 1),
               paste0("the index in shards .*index.ann changed during the call \\(another process ",
                      "rebuilt or replaced it\\); call again"), class = "torvinex_index_changed")
  annoy_delete(f$path)
  for (call in calls) {
    expect_error(call(saved), "index.ann was deleted or moved: its manifest is gone",
                 class = "torvinex_index_changed")
  }
})
