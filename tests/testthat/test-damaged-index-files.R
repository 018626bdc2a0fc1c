# Damaged, foreign and crafted index files: every way into an index refuses
# them with a message that says what is wrong, leaving nothing open or
# mapped, and none crashes or hangs the search. Files without a record are
# checked node by node as they are adopted.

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
  index <- annoy_build(x, file.path(dir, "index.ann"), n_trees = 10, seed = 3, graph = FALSE)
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

overwrite <- function(path, offset, bytes) {
  con <- file(path, "r+b")
  on.exit(close(con))
  seek(con, offset, rw = "write")
  writeBin(bytes, con)
}
not_valid <- "is not a valid euclidean index of dimension 8: "
damaged <- "; it is damaged, or was built with another metric or dimension"
# `api` is what opening or searching the file says (by default what the
# checksum of the record says of damage that leaves size and fingerprint),
# `adopted` what the check of every node says of the file adopted without
# its record, as an index of dimension `adopted_dim` (by default 8).
checksum <- "does not match the checksum of its record \\([0-9a-f]{16}, not [0-9a-f]{16}\\)"
float_bytes <- function(values) writeBin(values, raw(), size = 4, endian = "little")
damage_cases <- list(
  list(name = "one byte flipped in an item's vector",
       damage = function(f) {
         offset <- 1500 * f$node_size + 19
         byte <- readBin(f$path, "raw", offset + 1)[offset + 1]
         overwrite(f$path, offset, xor(byte, as.raw(1)))
       },
       api = checksum),
  list(name = "a NaN in an item's vector",
       damage = function(f) overwrite(f$path, 1500 * f$node_size + 20, float_bytes(NaN)),
       api = checksum, adopted = "item 1500 holds a value that is not finite"),
  list(name = "a split plane of another length",
       damage = function(f) overwrite(f$path, f$split * f$node_size + 16, float_bytes(rep(3, 8))),
       api = checksum, adopted = "split node [0-9]+ has a plane of squared length 72, not 1"),
  list(name = "truncated to fewer nodes",
       damage = function(f) writeBin(readBin(f$path, "raw", 2000 * f$node_size), f$path),
       api = "has 96000 bytes but its record says"),
  list(name = "truncated within a node",
       damage = function(f) writeBin(readBin(f$path, "raw", 1000), f$path),
       api = "has 1000 bytes but its record says",
       adopted = paste0(not_valid, "its 1000 bytes are not a whole number of 48-byte nodes")),
  list(name = "200 bytes overwritten in the middle",
       damage = function(f) overwrite(f$path, f$leaf * f$node_size, as.raw(rep(255, 200))),
       adopted = paste0(not_valid, "node [0-9]+ claims -1 descendants, but the index has 3000 ",
                        "items", damaged)),
  list(name = "a split node pointing past the end",
       damage = function(f) write_field(f$path, f$split, 2, 99999999, f$node_size),
       adopted = "node [0-9]+ points at node 99999999 \\(the file has [0-9]+ nodes\\)"),
  list(name = "a split node pointing at itself",
       damage = function(f) write_field(f$path, f$split, 3, f$split, f$node_size),
       adopted = "node [0-9]+ points at node [0-9]+, which is not below it"),
  list(name = "a split node pointing twice at one node",
       damage = function(f) write_field(f$path, f$split, 3, f$split_child, f$node_size),
       adopted = "node [0-9]+ is reached twice from the roots"),
  list(name = "a leaf listing a node that is no item",
       damage = function(f) write_field(f$path, f$leaf, 2, 3005, f$node_size),
       adopted = "node [0-9]+ lists item 3005, but the index has 3000 items"),
  list(name = "an item claiming descendants",
       damage = function(f) write_field(f$path, 5, 0, 7, f$node_size),
       api = "do not belong together",
       adopted = "node 5 should hold an item but claims 7 descendants"),
  list(name = "an empty file",
       damage = function(f) writeBin(raw(0), f$path),
       api = "has 0 bytes", adopted = paste0(not_valid, "it is empty")),
  list(name = "a file shorter than one node",
       damage = function(f) writeBin(raw(10), f$path),
       api = "has 10 bytes",
       adopted = paste0(not_valid, "it has 10 bytes, less than one node of 48 bytes")),
  list(name = "a directory at the path",
       damage = function(f) {
         unlink(f$path)
         dir.create(f$path)
       },
       api = "has [0-9]+ bytes but its record says", adopted = "the index file .* is a directory"),
  list(name = "a crafted node claiming 1000 items",
       damage = function(f) writeBin(c(1000L, rep(0L, 11)), f$path, size = 4),
       api = "has 48 bytes",
       adopted = paste0(not_valid, "its roots claim 1000 items, but its nodes number only 1")),
  list(name = "an all-zero node of dimension 2, whose roots claim no items",
       damage = function(f) writeBin(raw(24), f$path),
       api = "has 24 bytes", adopted_dim = 2L,
       adopted = paste0("is not a valid euclidean index of dimension 2: its roots claim 0 ",
                        "items", damaged)),
  list(name = "another dimension", adopted_only = TRUE,
       adopted = "is not a valid euclidean index of dimension 9: ", adopted_dim = 9L),
  list(name = "a record of another metric",
       damage = function(f) edit_record(f$path, "metric", "dot"),
       api = "do not belong together"),
  list(name = "a record of another dimension",
       damage = function(f) edit_record(f$path, "n_dim", "9"),
       api = "do not belong together"),
  list(name = "a record of another row count",
       damage = function(f) edit_record(f$path, "n_ref", "2999"),
       api = "do not belong together"),
  list(name = "a missing record",
       damage = function(f) unlink(paste0(f$path, ".meta")),
       api = paste0("index.ann.meta is missing; copy the .meta file along with the index, or ",
                    "adopt the file with annoy_index\\(path, metric = , n_dim = \\)"))
)

for (case in damage_cases) {
  test_that(paste("an index file with", case$name, "is refused by every way into it"), {
    f <- local_damage_fixture()
    if (!is.null(case$damage)) case$damage(f)
    query <- f$x[1:3, ]
    info <- case$name
    # The record and its fingerprint catch what lies in the ends of the file,
    # its checksum the rest; without a record, the check of every node as
    # the file is adopted catches what would mislead a search.
    handle <- "untouched"
    by_object <- list(open = function() handle <<- annoy_open(f$index),
                      search = function() annoy_search(f$index, query, k = 2),
                      search_path = function() annoy_search(f$path, query, k = 2))
    if (!is.null(case$api)) by_object$index <- function() annoy_index(f$path)
    if (isTRUE(case$adopted_only)) by_object <- list()
    # Each is refused before the index library, which would print lines of
    # its own, reads the file.
    for (way in names(by_object)) {
      expect_silent(expect_error(by_object[[way]](), case$api %||% checksum,
                                 class = "torvinex_error", info = paste(info, way)))
      expect_false(holds_files_under(f$dir), info = paste(info, way))
    }
    expect_identical(handle, "untouched", info = info)
    if (!is.null(case$adopted)) {
      unlink(paste0(f$path, c(".meta", ".lock")))
      expect_silent(expect_error(
        annoy_index(f$path, metric = "euclidean", n_dim = case$adopted_dim %||% 8L),
        case$adopted, class = "torvinex_error", info = paste(info, "adopted")))
      expect_false(holds_files_under(f$dir), info = paste(info, "adopted"))
      expect_false(file.exists(paste0(f$path, ".meta")), info = paste(info, "adopted"))
    }
  })
}

test_that("a file read with another metric is refused unless the layouts are the same", {
  dir <- withr::local_tempdir("metric-")
  x <- withr::with_seed(6, matrix(rnorm(2000 * 8), 2000, 8))
  query <- x[1:3, ]
  for (built in names(metric_codes)) {
    index <- annoy_build(x, file.path(dir, paste0(built, ".ann")), metric = built, n_trees = 5,
                         seed = 1, graph = FALSE)
    # The file alone, to be adopted as an index of another metric.
    bare <- file.path(dir, "bare.ann")
    file.copy(index$path, bare, overwrite = TRUE)
    for (read in setdiff(names(metric_codes), built)) {
      info <- paste(built, "read as", read)
      if (all(c(built, read) %in% c("euclidean", "manhattan"))) {
        # Both keep their nodes alike: nothing in the file tells them apart,
        # but its record does, and a search of it is merely wrong.
        adopted <- annoy_index(bare, metric = read, n_dim = 8)
        expect_identical(adopted[c("metric", "n_ref")], list(metric = read, n_ref = 2000L),
                         info = info)
        expect_identical(dim(annoy_search(adopted, query, k = 3)$index), c(3L, 3L), info = info)
      } else {
        expect_error(annoy_index(bare, metric = read, n_dim = 8),
                     paste0("is not a valid ", read, " index of dimension 8"),
                     class = "torvinex_error", info = info)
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
  # The same file without its record, checked node by node when adopted.
  bare <- file.path(f$dir, "bare.ann")
  file.copy(f$path, bare)
  # Only a file left unmodified for a while is remembered as checked; a time
  # stamp in the future keeps these recent.
  modified <- Sys.time() + 60
  Sys.setFileTime(c(f$path, bare), modified)
  annoy_close(annoy_open(f$index))
  expect_identical(annoy_index(bare, metric = "euclidean", n_dim = 8)$n_ref, 3000L)
  for (path in c(f$path, bare)) write_field(path, f$split, 2, 99999999, f$node_size)
  # The same sizes and time stamps as when they were checked.
  Sys.setFileTime(c(f$path, bare), modified)
  expect_identical(file.mtime(c(f$path, bare)), rep(modified, 2))
  expect_error(annoy_open(f$index), "does not match the checksum of its record",
               class = "torvinex_error")
  expect_error(annoy_index(bare, metric = "euclidean", n_dim = 8), "points at node 99999999",
               class = "torvinex_error")
})

test_that("a dimension the library cannot search on the stack is refused", {
  dir <- withr::local_tempdir("dimension-")
  path <- file.path(dir, "index.ann")
  expect_error(annoy_build(matrix(0, 2, 250001), path),
               "Reference matrix has 250001 columns; the index library can search at most 250000",
               fixed = TRUE, class = "torvinex_error")
  writeBin(raw(64), path)
  expect_error(annoy_index(path, metric = "euclidean", n_dim = 250001),
               "`n_dim` must be between 1 and 250000, the largest dimension the index ",
               fixed = TRUE, class = "torvinex_error")
  expect_identical(list.files(dir), "index.ann")
})
