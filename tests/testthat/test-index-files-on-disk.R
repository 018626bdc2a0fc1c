# The files of an index on disk: the index and its record put in place as a
# pair or not at all, a build interrupted between them finished, leftovers of
# dead builders removed (never a live one's), locks and records that are only
# ever regular files, handles that refuse a file written in place, adoption
# that checks what it can and writes nothing, and annoy_delete().

local_pair_dir <- function(envir = parent.frame()) withr::local_tempdir("files-", .local_envir = envir)

# These tests look at the index and its record; a search graph beside them
# would only add a file to every listing.
annoy_build <- function(...) torvinex::annoy_build(..., graph = FALSE)

test_that("a disk that fills between the index and its record keeps the old pair", {
  dir <- local_small_disk("8m", options = "nr_inodes=5")
  path <- file.path(dir, "index.ann")
  old <- annoy_build(clustered_points(100, 8, seed = 1), path, n_trees = 2, seed = 1,
                     n_threads = 1)
  before <- lapply(paste0(path, c("", ".meta")), function(file) readBin(file, "raw", 1e6))
  # The tmpfs holds its root and the three files of the index, and room for
  # one more: the new index, but not its record.
  expect_error(annoy_build(clustered_points(100, 8, seed = 2), path, n_trees = 2, seed = 1,
                           n_threads = 1),
               "cannot create .*index.ann-[0-9]+@.*[.]tmp[.]meta: No space left on device",
               class = "torvinex_error")
  after <- lapply(paste0(path, c("", ".meta")), function(file) readBin(file, "raw", 1e6))
  expect_identical(after, before)
  expect_setequal(list.files(dir), c("index.ann", "index.ann.meta", "index.ann.lock"))
  expect_identical(annoy_index(path), old)
})

test_that("a build interrupted between its two renames is finished or named", {
  dir <- local_pair_dir()
  path <- file.path(dir, "index.ann")
  old <- annoy_build(clustered_points(60, 4, seed = 1), path, n_trees = 3, seed = 1)
  new <- annoy_build(clustered_points(60, 4, seed = 2), file.path(dir, "new.ann"), n_trees = 3,
                     seed = 1)
  # The state a build leaves when it dies after putting its record in place:
  # its index still under its temporary name, a copy of the old record beside it.
  stem <- file.path(dir, paste0("index.ann-", dead_pid, "@", Sys.info()[["nodename"]], "-1f2e"))
  file.copy(path, paste0(stem, ".tmp.old"))
  file.rename(new$path, paste0(stem, ".tmp"))
  file.copy(paste0(new$path, ".meta"), paste0(path, ".meta"), overwrite = TRUE)
  annoy_delete(new$path)

  expect_error(annoy_open(old), paste0("a build was interrupted after putting its record in ",
                                       "place, and its index is at .*index.ann-.*[.]tmp; ",
                                       "annoy_index\\(\".*index.ann\"\\) puts it in place"),
               class = "torvinex_error")
  finished <- annoy_index(path)
  expect_identical(finished[c("fingerprint", "checksum")], new[c("fingerprint", "checksum")])
  expect_setequal(list.files(dir), c("index.ann", "index.ann.meta", "index.ann.lock"))
  expect_identical(dim(annoy_search(path, k = 2)$index), c(60L, 2L))
})

test_that("a build removes what builders that died left, never a running builder's", {
  dir <- local_pair_dir()
  path <- file.path(dir, "index.ann")
  host <- Sys.info()[["nodename"]]
  leftovers <- c(
    dead = paste0("index.ann-", dead_pid, "@", host, "-ab12.tmp"),
    dead_record = paste0("index.ann-", dead_pid, "@", host, "-ab12.tmp.meta"),
    other_host = paste0("index.ann-", Sys.getpid(), "@elsewhere.example-cd34.tmp.old"),
    running = paste0("index.ann-", Sys.getpid(), "@", host, "-ef56.tmp"),
    other_index = paste0("index.ann-b-", dead_pid, "@", host, "-ab12.tmp"))
  for (file in leftovers) writeLines("left", file.path(dir, file))
  annoy_build(clustered_points(40, 4), path, n_trees = 2, seed = 1)
  expect_setequal(list.files(dir), c("index.ann", "index.ann.meta", "index.ann.lock",
                                     leftovers[c("running", "other_index")]))

  # A builder killed while it writes: its temporary file goes with the next build.
  x <- bigmemory::big.matrix(300000, 8, type = "double", shared = FALSE)
  x[, ] <- clustered_points(300000, 8, seed = 2)
  builder <- fork_child(annoy_build(x, path, n_trees = 50, seed = 1, n_threads = 1))
  pattern <- paste0("^index.ann-", builder$pid, "@.*[.]tmp$")
  for (i in 1:3000) if (length(list.files(dir, pattern))) break else Sys.sleep(0.01)
  tools::pskill(builder$pid, tools::SIGKILL)
  suppressWarnings(parallel::mccollect(builder))
  expect_length(list.files(dir, pattern), 1)
  annoy_build(clustered_points(40, 4), path, n_trees = 2, seed = 2)
  expect_length(list.files(dir, pattern), 0)
})

test_that("a rebuild keeps the modes of the index and its record", {
  dir <- local_pair_dir()
  path <- file.path(dir, "index.ann")
  annoy_build(clustered_points(40, 4), path, n_trees = 2, seed = 1)
  Sys.chmod(path, "600")
  Sys.chmod(paste0(path, ".meta"), "640")
  annoy_build(clustered_points(40, 4, seed = 2), path, n_trees = 2, seed = 1)
  expect_identical(format(file.mode(paste0(path, c("", ".meta")))), c("600", "640"))
})

test_that("a build that leaves no index leaves no lock file", {
  dir <- local_pair_dir()
  # A value the build finds only once it holds the lock.
  x <- bigmemory::as.big.matrix(clustered_points(40, 4))
  x[7, 2] <- NA
  expect_error(annoy_build(x, file.path(dir, "index.ann"), n_trees = 2, seed = 1),
               "non-finite values \\(row 7\\)", class = "torvinex_error")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character())
})

test_that("a lock this session dropped without releasing it never keeps it waiting", {
  dir <- local_pair_dir()
  path <- file.path(dir, "index.ann")
  annoy_build(clustered_points(40, 4), path, n_trees = 2, seed = 1)
  opened <- in_child_within({
    # An exclusive lock whose object is dropped unreleased: its descriptor
    # stays open, and its lock held, until the garbage is collected.
    local({
      torvinex:::lock_index(path, exclusive = TRUE)
      NULL
    })
    annoy_index(path)$n_ref
  }, seconds = 20)
  expect_identical(opened, 40L)
})

test_that("the record or lock of another index is refused as a path to build", {
  dir <- local_pair_dir()
  index <- annoy_build(clustered_points(40, 4), file.path(dir, "o.ann"), n_trees = 2, seed = 1)
  record <- readLines(paste0(index$path, ".meta"))
  for (suffix in c(".meta", ".lock")) {
    expect_error(annoy_build(clustered_points(40, 4), paste0(index$path, suffix), n_trees = 2),
                 paste0("`path` is the ", sub(".", "", suffix, fixed = TRUE),
                        " file of the index .*o.ann; give the path of an index file"),
                 class = "torvinex_error", info = suffix)
  }
  expect_identical(readLines(paste0(index$path, ".meta")), record)
  expect_identical(annoy_index(index$path), index)
})

test_that("locks and records that are not regular files are refused, never waited on", {
  skip_on_os("windows")
  dir <- local_pair_dir()
  path <- file.path(dir, "index.ann")
  x <- clustered_points(40, 4)
  cases <- list(
    list(name = "a FIFO at the lock", file = ".lock", make = make_fifo,
         error = "the lock file .*index.ann.lock is not a regular file; remove it"),
    list(name = "a dangling symbolic link at the lock", file = ".lock",
         make = function(link) file.symlink(file.path(dir, "elsewhere", "target"), link),
         error = "the lock file .*index.ann.lock is a symbolic link, which is never followed"),
    list(name = "a FIFO at the record", file = ".meta", make = make_fifo,
         error = "the index record .*index.ann.meta is not a regular file"),
    list(name = "a record linked to a device", file = ".meta",
         make = function(link) file.symlink("/dev/zero", link),
         error = "the index record .*index.ann.meta is not a regular file"),
    list(name = "a record too large", file = ".meta",
         make = function(file) writeLines(strrep("x", 70000), file),
         error = "has 70001 bytes, more than a record ever has \\(65536\\)"))
  for (case in cases) {
    annoy_build(x, path, n_trees = 2, seed = 1)
    unlink(paste0(path, case$file))
    case$make(paste0(path, case$file))
    calls <- list(function() annoy_index(path), function() annoy_search(path, k = 2))
    if (case$file == ".lock") calls <- c(calls, function() annoy_build(x, path, n_trees = 2))
    for (call in calls) {
      expect_match(in_child_within(call()), case$error, info = case$name)
    }
    expect_false(dir.exists(file.path(dir, "elsewhere")), info = case$name)
    unlink(c(path, paste0(path, c(".meta", ".lock"))))
  }
})

test_that("a handle refuses a file written in place but searches on after a rebuild", {
  dir <- local_pair_dir()
  x <- clustered_points(300, 4, seed = 1)
  index <- annoy_build(x, file.path(dir, "index.ann"), n_trees = 4, seed = 1)
  other <- annoy_build(clustered_points(300, 4, seed = 2), file.path(dir, "other.ann"),
                       n_trees = 4, seed = 2)
  handle <- annoy_open(index)
  withr::defer(annoy_close(handle))
  expected <- annoy_search(handle, x[1:5, ], k = 3)

  annoy_build(clustered_points(300, 4, seed = 3), index$path, n_trees = 4, seed = 3)
  expect_identical(annoy_search(handle, x[1:5, ], k = 3), expected)

  second <- annoy_open(index$path)
  withr::defer(annoy_close(second))
  expect_identical(system2("cp", c(other$path, index$path)), 0L)
  for (search in list(function() annoy_search(second, x[1:5, ], k = 3),
                      function() annoy_refine(second, annoy_search(second, k = 3)))) {
    expect_error(search(), paste0("the index file .*index.ann changed after this handle opened ",
                                  "it \\(it was written in place\\); open it again with ",
                                  "annoy_open\\(\\)"), class = "torvinex_error")
  }
})

test_that("annoy_verify() reads every byte again, whatever was checked before", {
  dir <- local_pair_dir()
  index <- annoy_build(clustered_points(3000, 8), file.path(dir, "index.ann"), n_trees = 5,
                       seed = 1)
  handle <- annoy_open(index)
  withr::defer(annoy_close(handle))
  for (given in list(index, handle, index$path)) expect_identical(annoy_verify(given), given)
  con <- file(index$path, "r+b")
  seek(con, 1500 * 48 + 20, rw = "write")
  writeBin(1e6, con, size = 4)
  close(con)
  for (given in list(index, handle, index$path)) {
    expect_error(annoy_verify(given), "does not match the checksum of its record",
                 class = "torvinex_error")
  }
})

test_that("adoption refuses a file of the other metric that has nodes of the same size", {
  dir <- local_pair_dir()
  x <- withr::with_seed(1, matrix(rnorm(300 * 6), 300, 6))
  # Rows of one length: a dot index makes all items equally long anyway.
  unit <- x / sqrt(rowSums(x^2))
  cases <- list(
    list(built = "angular", rows = x, asked = "dot", n_dim = 5,
         error = "item 0 has children, which no item of a dot index has"),
    list(built = "angular", rows = unit, asked = "dot", n_dim = 5,
         error = "item 0 has children"),
    list(built = "dot", rows = x[, 1:5], asked = "angular", n_dim = 6,
         error = "look like those of a dot index of dimension 5"),
    list(built = "euclidean", rows = x[, 1:5], asked = "dot", n_dim = 5,
         error = "its items' lengths with their dot factors range from"))
  for (case in cases) {
    path <- file.path(dir, paste0(case$built, ".ann"))
    built <- annoy_build(case$rows, path, metric = case$built, n_trees = 5, seed = 1)
    unlink(paste0(path, c(".meta", ".lock")))
    info <- paste(case$built, "as", case$asked)
    expect_error(annoy_index(path, metric = case$asked, n_dim = case$n_dim),
                 paste0("is not a valid ", case$asked, " index of dimension ", case$n_dim, ": .*",
                        case$error), class = "torvinex_error", info = info)
    adopted <- annoy_index(path, metric = case$built, n_dim = ncol(case$rows))
    expect_identical(adopted$checksum, built$checksum, info = info)
    expect_identical(list.files(dir), basename(path), info = info)
    unlink(path)
  }
})

test_that("a search by path whose file is rebuilt during the call says so", {
  dir <- local_pair_dir()
  path <- file.path(dir, "index.ann")
  annoy_build(clustered_points(40, 4), path, n_trees = 2, seed = 1)
  read_by_path <- structure(annoy_index(path), by_path = TRUE)
  annoy_build(clustered_points(40, 4, seed = 2), path, n_trees = 2, seed = 1)
  expect_error(torvinex:::verify_index(read_by_path),
               "index.ann changed during the call \\(another process rebuilt or replaced it\\)",
               class = "torvinex_error")
})

test_that("annoy_delete() removes an index with every companion and nothing else", {
  dir <- local_pair_dir()
  path <- file.path(dir, "index.ann")
  stranger <- file.path(dir, "index.ann.bak")
  writeLines("keep", stranger)
  for (given in c("object", "handle", "path")) {
    index <- annoy_build(clustered_points(40, 4), path, n_trees = 2, seed = 1)
    writeLines("graph", paste0(path, ".graph"))
    writeLines("left", file.path(dir, paste0("index.ann-", dead_pid, "@host-ab.tmp")))
    handle <- annoy_open(index)
    target <- switch(given, object = index, handle = handle, path = path)
    removed <- annoy_delete(target)
    expect_setequal(basename(removed), c("index.ann", "index.ann.meta", "index.ann.lock",
                                         "index.ann.graph", paste0("index.ann-", dead_pid,
                                                                   "@host-ab.tmp")))
    expect_identical(list.files(dir), "index.ann.bak", info = given)
    # A handle open on the deleted file searches on.
    expect_identical(dim(annoy_search(handle, k = 2)$index), c(40L, 2L), info = given)
    annoy_close(handle)
  }
  expect_identical(annoy_delete(path), character())
  annoy_build(clustered_points(40, 4), path, n_trees = 2, seed = 1)
  expect_error(annoy_delete(paste0(path, ".meta")), "`index` is the meta file of the index",
               class = "torvinex_error")
  expect_true(file.exists(paste0(path, ".meta")))
})
