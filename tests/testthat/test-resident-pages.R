# Passes over data bigger than memory give back the pages of the big.matrix
# storage they read and wrote; the values stay in the file or segment, in
# every layout.

test_that("pages given back keep the values written before and after", {
  values <- matrix(1:(3000 * 6), 3000, 6)
  layouts <- list(
    shared = function() make_big(values),
    private = function() bigmemory::as.big.matrix(values, shared = FALSE),
    filebacked = function() make_big(values, layout = "filebacked"),
    filebacked_view = function() {
      outer <- make_big(rbind(values, values), layout = "filebacked", envir = parent.frame(2))
      bigmemory::sub.big.matrix(outer, firstRow = 3001, lastRow = 6000, firstCol = 1, lastCol = 6)
    },
    separated = function() make_big(values, layout = "separated"),
    integer = function() make_big(values, type = "integer")
  )
  for (name in names(layouts)) {
    bm <- layouts[[name]]()
    bm[1:10, 2] <- -1L
    torvinex:::release_pages(bm)
    expected <- values
    expected[1:10, 2] <- -1L
    expect_equal(bm[, ], expected, label = name)
    bm[1500, ] <- 0L
    torvinex:::release_pages(bm)
    expected[1500, ] <- 0L
    expect_equal(bm[, ], expected, label = name)
  }
})

test_that("a file-backed big.matrix keeps no page resident once given back", {
  skip_if_not(file.exists("/proc/self/smaps"), "no /proc/self/smaps to read resident pages from")
  bm <- make_big(matrix(runif(200000 * 8), 200000), layout = "filebacked")
  backing <- normalizePath(file.path(bigmemory::dir.name(bm), bigmemory::file.name(bm)))
  # Kilobytes of the backing file's mappings resident in this process.
  resident <- function() {
    smaps <- readLines("/proc/self/smaps")
    starts <- grep("^[0-9a-f]+-[0-9a-f]+ ", smaps)
    mine <- starts[endsWith(smaps[starts], backing)]
    sum(vapply(mine, function(at) {
      rss <- grep("^Rss:", smaps[at + seq_len(20)], value = TRUE)[1]
      as.numeric(gsub("[^0-9]", "", rss))
    }, numeric(1)))
  }
  invisible(bm[, ])
  expect_gt(resident(), 10000)
  torvinex:::release_pages(bm)
  expect_lt(resident(), 100)
})
