# The package's one version: that of its DESCRIPTION, which the top of its
# NEWS and its deprecation warnings speak of.

test_that("the NEWS and the deprecations speak of the installed version", {
  version <- utils::packageVersion("torvinex")
  news_file <- system.file("NEWS.md", package = "torvinex")
  skip_if(news_file == "", "the NEWS is not installed")
  heading <- grep("^# torvinex ", readLines(news_file), value = TRUE)[1]
  expect_identical(sub("^# torvinex ([0-9.]+).*$", "\\1", heading), as.character(version))

  x <- clustered_points(50, 3)
  index <- annoy_build(x, local_index_path(), n_trees = 2, seed = 1, graph = FALSE)
  warned <- expect_warning(annoy_recall(index, x, k = 2, n_sample = 5, chunk_size = 20),
                           class = "torvinex_deprecated")
  removed_in <- sub("^.*goes in torvinex ([0-9.]+).*$", "\\1", conditionMessage(warned))
  expect_true(package_version(removed_in) > version, info = removed_in)
})
