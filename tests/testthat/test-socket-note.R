# The note, once a session, that the sockets of a future plan's workers hold
# back each future (R's default sockets, without "no-delay").

skip_if_not_installed("future")

test_that("searches on workers over delaying sockets say so once a session, and only then", {
  x <- clustered_points(200, 4)
  index <- annoy_build(x, local_index_path(), n_trees = 2, seed = 1, graph = FALSE)
  shown <- torvinex:::notes_shown
  forget <- function() rm(list = ls(shown), envir = shown)
  forget()
  withr::defer(forget())
  note <- "torvinex_socket_note"
  search <- function() annoy_search(index, k = 3, parallel = TRUE)

  withr::local_options(socketOptions = NULL)
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  expect_message(first <- search(), "socketOptions = \"no-delay\"", class = note)
  expect_no_message(again <- search(), class = note)
  expect_identical(again, first)

  # Sockets made with "no-delay" send at once: nothing to say.
  forget()
  withr::local_options(socketOptions = "no-delay")
  expect_no_message(search(), class = note)
  # Nor is there when the search stays in this process.
  withr::local_options(socketOptions = NULL)
  expect_no_message(annoy_search(index, k = 3, parallel = FALSE), class = note)
  future::plan(future::sequential)
  expect_no_message(search(), class = note)
})
