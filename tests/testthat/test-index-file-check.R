# Damaged, foreign and crafted index files: every way into an index (the
# functions and the raw routines) refuses them with a message that says what
# is wrong, and none crashes or hangs the search.

`%||%` <- function(a, b) if (is.null(a)) b else a

# 32-bit fields of the nodes of an index file, one column per node.
node_fields <- function(path, node_size) {
  matrix(readBin(path, "integer", n = file.size(path) / 4, size = 4, endian = "little"),
         nrow = node_size / 4)
}

# Overwrites 32-bit field `field` (0 is the count of descendants) of node
# `node` (numbered from 0) in place.
write_field <- function(path, node, field, value, node_size) {
  con <- file(path, "r+b")
  on.exit(close(con))
  seek(con, node * node_size + 4 * field, rw = "write")
  writeBin(as.integer(value), con, size = 4, endian = "little")
}

edit_record <- function(path, field, value) {
  record <- read.dcf(paste0(path, ".meta"))
  record[1, field] <- value
  write.dcf(record, paste0(path, ".meta"))
}

# A euclidean index of 3,000 rows of dimension 8, large enough that its
# middle nodes lie outside both ends the fingerprint reads. Locates an item,
# a split node and a leaf there (numbered from 0) whose fields the cases edit.
local_damage_fixture <- function(envir = parent.frame()) {
  dir <- withr::local_tempdir("check-", .local_envir = envir)
  x <- withr::with_seed(5, matrix(rnorm(3000 * 8), 3000, 8))
  index <- annoy_build(x, file.path(dir, "index.ann"), n_trees = 10, seed = 3)
  node_size <- 16 + 4 * 8
  leaf_capacity <- 10
  fields <- node_fields(index$path, node_size)
  descendants <- fields[1, ]
  ids <- seq_along(descendants) - 1
  unread <- ids * node_size >= 65536 & (ids + 1) * node_size <= file.size(index$path) - 65536
  split <- ids[unread & descendants > leaf_capacity & descendants < 3000 & fields[3, ] >= 3000][1]
  leaf <- ids[unread & ids >= 3000 & descendants >= 2 & descendants <= leaf_capacity][1]
  list(dir = dir, x = x, index = index, path = index$path, node_size = node_size,
       n_nodes = length(ids), split = split, split_child = fields[3, split + 1], leaf = leaf)
}

test_that("the fixture's nodes lie where the fingerprint does not read", {
  f <- local_damage_fixture()
  expect_gt(file.size(f$path), 3 * 65536)
  expect_false(anyNA(c(f$split, f$leaf)))
})

test_that("damaged, foreign and crafted files are refused by every way into the index", {
  overwrite <- function(path, offset, bytes) {
    con <- file(path, "r+b")
    on.exit(close(con))
    seek(con, offset, rw = "write")
    writeBin(bytes, con)
  }
  not_valid <- "is not a valid euclidean index of dimension 8: "
  damaged <- "; it is damaged, or was built with another metric or dimension"
  # What the checksum of the record says of damage that leaves size and fingerprint.
  checksum <- "does not match the checksum of its record \\([0-9a-f]{16}, not [0-9a-f]{16}\\)"
  float_bytes <- function(values) writeBin(values, raw(), size = 4, endian = "little")
  cases <- list(
    list(name = "one byte flipped in an item's vector",
         damage = function(f) {
           offset <- 1500 * f$node_size + 19
           byte <- readBin(f$path, "raw", offset + 1)[offset + 1]
           overwrite(f$path, offset, xor(byte, as.raw(1)))
         },
         api = checksum),
    list(name = "a NaN in an item's vector",
         damage = function(f) overwrite(f$path, 1500 * f$node_size + 20, float_bytes(NaN)),
         api = checksum, raw = "item 1500 holds a value that is not finite"),
    list(name = "a split plane of another length",
         damage = function(f) overwrite(f$path, f$split * f$node_size + 16, float_bytes(rep(3, 8))),
         api = checksum, raw = "split node [0-9]+ has a plane of squared length 72, not 1"),
    list(name = "truncated to fewer nodes",
         damage = function(f) writeBin(readBin(f$path, "raw", 2000 * f$node_size), f$path),
         api = "has 96000 bytes but its record says",
         raw = "has an item count of 1, not the 3000 expected"),
    list(name = "truncated within a node",
         damage = function(f) writeBin(readBin(f$path, "raw", 1000), f$path),
         api = "has 1000 bytes but its record says",
         raw = paste0(not_valid, "its 1000 bytes are not a whole number of 48-byte nodes")),
    list(name = "200 bytes overwritten in the middle",
         damage = function(f) overwrite(f$path, f$leaf * f$node_size, as.raw(rep(255, 200))),
         raw = paste0(not_valid, "node [0-9]+ claims -1 descendants, but the index has 3000 ",
                      "items", damaged)),
    list(name = "a split node pointing past the end",
         damage = function(f) write_field(f$path, f$split, 2, 99999999, f$node_size),
         raw = "node [0-9]+ points at node 99999999 \\(the file has [0-9]+ nodes\\)"),
    list(name = "a split node pointing at itself",
         damage = function(f) write_field(f$path, f$split, 3, f$split, f$node_size),
         raw = "node [0-9]+ points at node [0-9]+, which is not below it"),
    list(name = "a split node pointing twice at one node",
         damage = function(f) write_field(f$path, f$split, 3, f$split_child, f$node_size),
         raw = "node [0-9]+ is reached twice from the roots"),
    list(name = "a leaf listing a node that is no item",
         damage = function(f) write_field(f$path, f$leaf, 2, 3005, f$node_size),
         raw = "node [0-9]+ lists item 3005, but the index has 3000 items"),
    list(name = "an item claiming descendants",
         damage = function(f) write_field(f$path, 5, 0, 7, f$node_size),
         api = "do not belong together",
         raw = "node 5 should hold an item but claims 7 descendants"),
    list(name = "an empty file",
         damage = function(f) writeBin(raw(0), f$path),
         api = "has 0 bytes", raw = paste0(not_valid, "it is empty")),
    list(name = "a file shorter than one node",
         damage = function(f) writeBin(raw(10), f$path),
         api = "has 10 bytes",
         raw = paste0(not_valid, "it has 10 bytes, less than one node of 48 bytes")),
    list(name = "a directory at the path",
         damage = function(f) {
           unlink(f$path)
           dir.create(f$path)
         },
         api = "has [0-9]+ bytes but its record says", raw = "the index file .* is a directory"),
    list(name = "a crafted node claiming 1000 items",
         damage = function(f) writeBin(c(1000L, rep(0L, 11)), f$path, size = 4),
         api = "has 48 bytes",
         raw = paste0(not_valid, "its roots claim 1000 items, but its nodes number only 1"),
         raw_items = 1000L),
    list(name = "another dimension", raw_only = TRUE,
         raw = "is not a valid euclidean index of dimension 9: ", raw_dim = 9L),
    list(name = "a record of another metric",
         damage = function(f) edit_record(f$path, "metric", "dot"),
         api = "do not belong together"),
    list(name = "a record of another dimension",
         damage = function(f) edit_record(f$path, "n_dim", "9"),
         api = "do not belong together"),
    list(name = "a record of another row count",
         damage = function(f) edit_record(f$path, "n_ref", "2999"),
         api = "do not belong together", raw = "has an item count of 3000, not the 2999 expected",
         raw_items = 2999L),
    list(name = "a missing record",
         damage = function(f) unlink(paste0(f$path, ".meta")),
         api = paste0("index.ann.meta is missing; copy the .meta file along with the index, or ",
                      "adopt the file with annoy_index\\(path, metric = , n_dim = \\)"))
  )
  for (case in cases) {
    f <- local_damage_fixture()
    if (!is.null(case$damage)) case$damage(f)
    query <- f$x[1:3, ]
    info <- case$name
    # The record and its fingerprint catch what lies in the ends of the file,
    # its checksum the rest; without a record, the structural check of every
    # load catches what would mislead a search.
    by_object <- list(open = function() annoy_open(f$index),
                      search = function() annoy_search(f$index, query, k = 2),
                      search_path = function() annoy_search(f$path, query, k = 2))
    if (!is.null(case$api)) by_object$index <- function() annoy_index(f$path)
    if (isTRUE(case$raw_only)) by_object <- list()
    for (way in names(by_object)) {
      expect_error(by_object[[way]](), case$api %||% checksum, class = "torvinex_error",
                   info = paste(info, way))
    }
    n_items <- case$raw_items %||% 3000L
    n_dim <- case$raw_dim %||% 8L
    if (!is.null(case$raw)) {
      expect_error(routine("cpp_annoy_open_index", 1L, f$path, n_items, n_dim, FALSE), case$raw,
                   info = paste(info, "open routine"))
      expect_error(search_index(f$path, n_items, n_dim, query = query), case$raw,
                   info = paste(info, "search routine"))
    }
  }
})

test_that("a file read with another metric is refused unless the layouts are the same", {
  dir <- withr::local_tempdir("metric-")
  x <- withr::with_seed(6, matrix(rnorm(2000 * 8), 2000, 8))
  query <- x[1:3, ]
  for (built in names(metric_codes)) {
    index <- annoy_build(x, file.path(dir, paste0(built, ".ann")), metric = built, n_trees = 5,
                         seed = 1)
    for (read in setdiff(names(metric_codes), built)) {
      info <- paste(built, "read as", read)
      open <- function() routine("cpp_annoy_open_index", metric_codes[[read]], index$path,
                                 2000L, 8L, FALSE)
      if (all(c(built, read) %in% c("euclidean", "manhattan"))) {
        # Both keep their nodes alike: nothing in the file tells them apart,
        # but its record does, and a search of it is merely wrong.
        expect_true(routine("cpp_annoy_is_loaded", open()), info = info)
        expect_identical(dim(search_index(index$path, 2000L, 8L, metric = metric_codes[[read]],
                                          query = query)$index), c(3L, 3L), info = info)
      } else {
        message <- paste0("is not a valid ", read, " index of dimension 8")
        expect_error(open(), message, info = info)
        expect_error(search_index(index$path, 2000L, 8L, metric = metric_codes[[read]],
                                  query = query), message, info = info)
      }
      edited <- file.path(dir, "edited.ann")
      file.copy(index$path, edited, overwrite = TRUE)
      file.copy(paste0(index$path, ".meta"), paste0(edited, ".meta"), overwrite = TRUE)
      edit_record(edited, "metric", read)
      expect_error(annoy_index(edited), "do not belong together", class = "torvinex_error",
                   info = info)
    }
  }
})

test_that("a file changed in place right after a check is checked again", {
  f <- local_damage_fixture()
  # Only a file left unmodified for a while is remembered as checked; a time
  # stamp in the future keeps this one recent.
  modified <- Sys.time() + 60
  Sys.setFileTime(f$path, modified)
  annoy_close(annoy_open(f$index))
  write_field(f$path, f$split, 2, 99999999, f$node_size)
  # The same size and time stamp as when it was checked.
  Sys.setFileTime(f$path, modified)
  expect_identical(file.mtime(f$path), modified)
  expect_error(annoy_open(f$index), "does not match the checksum of its record",
               class = "torvinex_error")
  expect_error(routine("cpp_annoy_open_index", 1L, f$path, 3000L, 8L, FALSE),
               "points at node 99999999")
})

test_that("a dimension the library cannot search on the stack is refused", {
  path <- local_index_path()
  writeBin(raw(64), path)
  for (open in list(function() routine("cpp_annoy_open_index", 1L, path, 1L, 250001L, FALSE),
                    function() search_index(path, 1L, 250001L, query = matrix(0, 1, 250001)))) {
    expect_error(open(), "`n_dim` must be between 1 and 250000, the largest dimension the index ",
                 fixed = TRUE)
  }
})
