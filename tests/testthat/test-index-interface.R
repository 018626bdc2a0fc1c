# Every verb of an index on every layout: one file, and 1, 2 and 3 shards of
# the same rows. With exhaustive settings each search answers the exact
# neighbours, numbered as rows of the whole index, whatever the layout; the
# record, print, verification, deletion and added rows behave alike. Where a
# verb does not take a layout yet, its refusal is what is asserted.

# Every leaf of every tree, or a walk started from every row.
exhaustive <- 100000

# The rows of every layout, and query rows near them on both sides of every
# shard boundary (45/46, 30/31, 60/61).
interface_rows <- clustered_points(90, 4, seed = 3)
interface_queries <- interface_rows[c(2, 30, 31, 45, 46, 60, 61, 89), ] + 0.05

# The index of interface_rows in `layout` (a name of index_layouts), built from
# a file-backed big.matrix, removed when the calling test ends.
local_interface_index <- function(layout, metric = "euclidean", ..., envir = parent.frame()) {
  rows <- make_big(interface_rows, layout = "filebacked", envir = envir)
  local_layout_index(rows, index_layouts[[layout]], metric = metric, n_trees = 3, seed = 1, ...,
                     envir = envir)
}

is_shards <- function(layout) !is.null(index_layouts[[layout]])

interface_metrics <- c("euclidean", "manhattan", "dot")
exact <- lapply(setNames(nm = interface_metrics), function(metric) {
  list(query = brute_force_knn(interface_rows, interface_queries, 6, metric),
       own = brute_force_knn(interface_rows, interface_rows, 6, metric, exclude_self = TRUE))
})

test_that("searches of query rows and of the index's own rows are exact on every layout", {
  for (metric in interface_metrics) {
    expected <- exact[[metric]]
    for (layout in names(index_layouts)) {
      label <- paste(layout, metric)
      index <- local_interface_index(layout, metric)
      forest <- annoy_search(index, interface_queries, k = 6, search_k = exhaustive,
                             method = "forest")
      expect_identical(forest$index, expected$query$index, label = label)
      expect_equal(forest$distance, expected$query$distance, tolerance = 1e-5, label = label)
      # The same by the index's path; a walk of the graph from every row.
      expect_identical(annoy_search(index$path, interface_queries, k = 6, search_k = exhaustive,
                                    method = "forest"), forest, label = label)
      if (metric != "dot") {
        walked <- annoy_search(index$path, interface_queries, k = 6, search_k = exhaustive,
                               method = "graph")
        expect_identical(walked$index, expected$query$index, label = label)
        expect_equal(walked$distance, expected$query$distance, tolerance = 1e-5, label = label)
      }

      own <- annoy_search(index, k = 6, search_k = exhaustive)
      expect_identical(own$index, expected$own$index, label = label)
      expect_equal(own$distance, expected$own$distance, tolerance = 1e-5, label = label)
      rows <- c(90L, 46L, 1L, 46L)
      expect_identical(annoy_search(index$path, k = 6, search_k = exhaustive, subset = rows),
                       lapply(own, function(m) m[rows, , drop = FALSE]), label = label)
    }
  }
})

test_that("searches write into file-backed outputs on every layout", {
  expected <- exact$euclidean
  for (layout in names(index_layouts)) {
    index <- local_interface_index(layout)
    query <- make_big(interface_queries, layout = "filebacked")
    nn <- make_big(matrix(0L, 8, 6), "integer", "filebacked")
    distance <- make_big(matrix(0, 8, 6), "double", "filebacked")
    returned <- withVisible(annoy_search(index, query, k = 6, search_k = exhaustive,
                                         index_out = nn, distance_out = distance))
    expect_false(returned$visible, label = layout)
    expect_identical(nn[, ], expected$query$index, label = layout)
    expect_equal(distance[, ], expected$query$distance, tolerance = 1e-5, label = layout)
    # An index output alone, from a handle; the rows' own neighbours likewise.
    alone <- make_big(matrix(0L, 8, 6), "integer", "filebacked")
    handle <- annoy_open(index)
    annoy_search(handle, query, k = 6, search_k = exhaustive, index_out = alone)
    annoy_close(handle)
    expect_identical(alone[, ], expected$query$index, label = layout)
    own <- make_big(matrix(0L, 90, 6), "integer", "filebacked")
    annoy_search(index, k = 6, search_k = exhaustive, index_out = own)
    expect_identical(own[, ], expected$own$index, label = layout)
  }
})

test_that("a handle searches as the index does on every layout until it is closed", {
  expected <- exact$euclidean
  for (layout in names(index_layouts)) {
    index <- local_interface_index(layout)
    for (given in c("object", "path")) {
      label <- paste(layout, given)
      handle <- annoy_open(if (given == "object") index else index$path)
      expect_s3_class(handle, if (is_shards(layout)) "annoy_sharded_handle" else "annoy_handle")
      expect_true(annoy_is_loaded(handle), label = label)
      lines <- format(handle)
      expect_identical(lines[1], paste0("<", class(handle), "> ", index$path), label = label)
      expect_match(lines[3], if (is_shards(layout)) "every shard loaded" else
        "loaded with its search graph", label = label)
      for (repeat_search in 1:2) {
        walked <- annoy_search(handle, interface_queries, k = 6, search_k = exhaustive)
        expect_identical(walked$index, expected$query$index, label = label)
        expect_equal(walked$distance, expected$query$distance, tolerance = 1e-5, label = label)
      }
      own <- annoy_search(handle, k = 6, search_k = exhaustive)
      expect_identical(own$index, expected$own$index, label = label)

      expect_true(annoy_close(handle), label = label)
      expect_false(annoy_close(handle), label = label)
      expect_false(annoy_is_loaded(handle), label = label)
      expect_match(format(handle)[3], "not loaded \\(open it again", label = label)
      expect_error(annoy_search(handle, interface_queries, k = 6), "open the index again",
                   class = "torvinex_error", label = label)
    }
  }
})

test_that("annoy_knn() of an index gives its rows' exact neighbours in shards, and refuses one file", {
  for (metric in c("euclidean", "dot")) {
    expected <- exact[[metric]]$own
    for (layout in names(index_layouts)) {
      label <- paste(layout, metric)
      index <- local_interface_index(layout, metric)
      if (!is_shards(layout)) {
        # Current behaviour: annoy_knn() takes rows or an index in shards, and
        # an index in one file is refused as rows it cannot read.
        handle <- annoy_open(index)
        expect_error(annoy_knn(index, k = 6), "`x` must be a big.matrix", label = label)
        expect_error(annoy_knn(handle, k = 6), "`x` must be a big.matrix", label = label)
        expect_error(annoy_knn(index$path, k = 6), "`x` is not a readable big.matrix descriptor",
                     label = label)
        annoy_close(handle)
        next
      }
      found <- annoy_knn(index, k = 6, search_k = exhaustive)
      expect_identical(found$index, expected$index, label = label)
      expect_equal(found$distance, expected$distance, tolerance = 1e-5, label = label)
      # Each row first, at its distance to itself, from a handle.
      handle <- annoy_open(index)
      with_self <- annoy_knn(handle, k = 4, search_k = exhaustive, include_self = TRUE)
      annoy_close(handle)
      expect_identical(with_self$idx, cbind(1:90, expected$index[, 1:3]), label = label)
      itself <- apply(to_single_precision(interface_rows), 1,
                      function(row) metric_distance(row, row, metric))
      expect_equal(with_self$dist[, 1], itself, tolerance = 1e-5, label = label)
      out <- make_big(matrix(0L, 90, 6), "integer", "filebacked")
      annoy_knn(index$path, k = 6, search_k = exhaustive, index_out = out)
      expect_identical(out[, ], expected$index, label = label)
    }
  }
})

test_that("recall and tuning with exhaustive settings measure 1 on every layout", {
  for (layout in names(index_layouts)) {
    index <- local_interface_index(layout)
    handle <- annoy_open(index)
    withr::defer(annoy_close(handle))
    measured <- list(
      own = annoy_recall(index, interface_rows, k = 6, n_sample = 30, search_k = exhaustive),
      forest = annoy_recall(handle, interface_rows, query = interface_queries, k = 6,
                            n_sample = 8, search_k = exhaustive, method = "forest"),
      graph = annoy_recall(index$path, interface_rows, query = interface_queries, k = 6,
                           n_sample = 8, search_k = exhaustive, method = "graph"))
    for (name in names(measured)) {
      expect_s3_class(measured[[name]], "annoy_recall")
      expect_identical(measured[[name]]$recall, 1, label = paste(layout, name))
    }
    expect_identical(measured$graph$method, "graph", label = layout)

    by_ef <- annoy_tune(index, interface_rows, query = interface_queries, k = 6, n_sample = 8,
                        ef = c(6, 90), target = 0.99)
    expect_identical(by_ef$knob, "ef", label = layout)
    expect_identical(by_ef$table$recall[2], 1, label = layout)
    expect_false(is.na(by_ef$ef), label = layout)
    by_search_k <- annoy_tune(handle, interface_rows, query = interface_queries, k = 6,
                              n_sample = 8, search_k = exhaustive, method = "forest",
                              target = 0.99)
    expect_identical(by_search_k$knob, "search_k", label = layout)
    expect_identical(by_search_k$table$recall, 1, label = layout)
    expect_equal(by_search_k$search_k, exhaustive, label = layout)
    # Without query rows, indexed rows moved off their place are measured.
    moved <- annoy_tune(index, interface_rows, k = 6, n_sample = 20, target = 0.9)
    expect_identical(c(moved$knob, moved$tuned_on), c("ef", "moved indexed rows"), label = layout)
    expect_true(all(moved$table$recall >= 0.9 | moved$table$ef < moved$ef), label = layout)
    expect_false(is.na(moved$ef), label = layout)
  }
})

test_that("the record reads back and prints its rows on every layout", {
  for (layout in names(index_layouts)) {
    index <- local_interface_index(layout)
    shards <- index_layouts[[layout]]
    expect_s3_class(index, if (is_shards(layout)) "annoy_sharded_index" else "annoy_index")
    expect_identical(index$n_ref, 90L, label = layout)
    expect_identical(index$n_dim, 4L, label = layout)
    expect_identical(annoy_index(index$path), index, label = layout)

    lines <- format(index)
    expect_identical(lines[1], paste0("<", class(index), "> ", index$path), label = layout)
    expect_match(lines[2], "metric: euclidean, rows: 90, dimension: 4", fixed = TRUE,
                 label = layout)
    if (is_shards(layout)) {
      size <- 90L / shards
      first <- seq(1L, 90L, by = size)
      expect_identical(index$n_shards, shards, label = layout)
      expect_identical(grep("^  shard ", lines, value = TRUE),
                       sprintf("  shard %d: rows %s-%s, shard-%05d.ann", seq_len(shards),
                               format(first), format(first + size - 1L), seq_len(shards)),
                       label = layout)
    }
    expect_output(printed <- withVisible(print(index)), lines[1], fixed = TRUE)
    expect_identical(printed, list(value = index, visible = FALSE), label = layout)
    expect_identical(capture.output(print(index)), lines, label = layout)
  }
})

test_that("verification passes an intact index and names the file a changed byte damages", {
  for (layout in names(index_layouts)) {
    index <- local_interface_index(layout)
    handle <- annoy_open(index)
    expect_invisible(annoy_verify(index))
    expect_identical(annoy_verify(index), index, label = layout)
    expect_identical(annoy_verify(index$path), index$path, label = layout)
    expect_identical(annoy_verify(handle), handle, label = layout)
    annoy_close(handle)

    files <- item_files(index)
    last <- files[length(files)]
    named <- paste0(if (is_shards(layout)) {
      paste0("^shard ", length(files), " \\(.*", basename(last), "\\): ")
    } else "^", "the index file .*", basename(last))
    bytes <- readBin(last, "raw", file.size(last))
    damaged <- bytes
    damaged[100] <- xor(damaged[100], as.raw(1))
    writeBin(damaged, last)
    expect_error(annoy_verify(index), named, class = "torvinex_error", label = layout)
    expect_error(annoy_search(index, interface_queries, k = 3), named, label = layout)
    writeBin(bytes, last)
    expect_identical(annoy_verify(index), index, label = layout)
  }
})

test_that("deleting an index removes every file of its layout and says which", {
  for (layout in names(index_layouts)) {
    for (given in c("object", "path", "handle")) {
      label <- paste(layout, given)
      index <- local_interface_index(layout)
      files <- layout_files(index)
      expect_true(all(c(index$path, item_files(index)) %in% files), label = label)
      handle <- if (given == "handle") annoy_open(index)
      removed <- annoy_delete(switch(given, object = index, path = index$path, handle = handle))
      expect_setequal(removed, files)
      expect_identical(layout_files(index), character(), label = label)
      expect_false(dir.exists(paste0(index$path, ".shards")), label = label)
      expect_error(annoy_index(index$path), "does not exist", label = label)
      expect_identical(annoy_delete(index$path), character(), label = label)
      if (given == "handle") annoy_close(handle)
    }
  }
})

test_that("rows are added to an index in shards as a new shard, and refused by one file", {
  more <- clustered_points(15, 4, seed = 9)
  all_rows <- rbind(interface_rows, more)
  query <- more[c(1, 15), ] + 0.05
  for (layout in names(index_layouts)) {
    index <- local_interface_index(layout)
    if (!is_shards(layout)) {
      # Current behaviour: an index in one file takes new rows by a rebuild.
      before <- md5(index$path)
      for (given in list(index, index$path)) {
        expect_error(annoy_add_rows(given, more), "must be an index in shards",
                     class = "torvinex_error", label = layout)
      }
      expect_identical(md5(index$path), before, label = layout)
      next
    }
    kept <- file.info(index$shards$file)[c("mtime", "size")]
    expect_error(annoy_add_rows(index, more[, 1:3]), "must have 4 columns", label = layout)
    grown <- withVisible(annoy_add_rows(index, more))
    expect_false(grown$visible, label = layout)
    grown <- grown$value
    expect_identical(c(grown$n_ref, grown$n_shards), c(105L, index$n_shards + 1L), label = layout)
    expect_identical(grown$shards$first_row[grown$n_shards], 91L, label = layout)
    expect_identical(annoy_index(index$path), grown, label = layout)
    expect_identical(file.info(index$shards$file)[c("mtime", "size")], kept, label = layout)
    expect_identical(annoy_search(index$path, query, k = 4, search_k = exhaustive)$index,
                     brute_force_knn(all_rows, query, 4, "euclidean")$index, label = layout)
    expect_identical(annoy_search(grown, k = 4, search_k = exhaustive, subset = c(91L, 2L))$index,
                     brute_force_knn(all_rows, all_rows, 4, "euclidean",
                                     exclude_self = TRUE)$index[c(91, 2), ], label = layout)
  }
})

test_that("a search graph is added and a graph refined on one file, and refused by shards", {
  expected <- exact$euclidean
  for (layout in names(index_layouts)) {
    if (is_shards(layout)) {
      # Current behaviour: annoy_add_graph() and annoy_refine() take an index
      # in one file (or one shard's) only.
      index <- local_interface_index(layout, graph = FALSE)
      handle <- annoy_open(index)
      nn <- annoy_search(handle, k = 6, search_k = exhaustive)
      for (given in list(index, index$path, handle)) {
        expect_error(annoy_add_graph(given), "is an index in shards, which this function",
                     class = "torvinex_error", label = layout)
        expect_error(annoy_refine(given, nn), "is an index in shards, which this function",
                     class = "torvinex_error", label = layout)
      }
      annoy_close(handle)
      expect_false(any(file.exists(paste0(index$shards$file, ".graph"))), label = layout)
      next
    }
    index <- local_interface_index(layout, graph = FALSE)
    expect_error(annoy_search(index, interface_queries, k = 6, method = "graph"),
                 "has no search graph; add one with annoy_add_graph\\(\\)")
    with_graph <- annoy_add_graph(index)
    expect_true(with_graph$graph)
    walked <- annoy_search(with_graph, interface_queries, k = 6, search_k = exhaustive,
                           method = "graph")
    expect_identical(walked$index, expected$query$index)
    # A forest's first guesses, refined to the exact neighbours.
    guessed <- annoy_search(index, k = 6, method = "forest")
    expect_false(identical(guessed$index, expected$own$index))
    refined <- annoy_refine(index, guessed, seed = 1)
    expect_identical(refined$index, expected$own$index)
    expect_equal(refined$distance, expected$own$distance, tolerance = 1e-5)
  }
})
