#!/usr/bin/env Rscript
# The include graph of src/, read from its `#include "..."` lines: the units
# and headers of each layer, the floors (the longest chain of includes), the
# includes that run from a lower layer up to a higher one, the cycles among
# files and among units, and the units that read R's headers.
#
# Usage: Rscript tools/include-graph.R [--check] [package directory, default "."]
# With --check it exits with status 1 when an include runs up a layer, when
# files or units form a cycle, or when a unit below the R layer reads R's
# headers.
#
# A quoted include is looked up as the compiler does with `-I.`: beside the
# including file first, then from src/. A unit is a .cpp file and the header
# of the same name in the same folder, or a header alone. The layers, from
# the bottom: src/engine, src/forest, src/files, src/annoy, and everything
# else in src/ (the R layer). Base R only, so that it runs on any tree of
# the package.

args <- commandArgs(trailingOnly = TRUE)
check <- "--check" %in% args
args <- setdiff(args, "--check")
root <- if (length(args) > 0) args[[1]] else "."
src <- file.path(root, "src")
if (!dir.exists(src)) stop("no src/ folder in ", root)

layers <- c("engine", "forest", "files", "annoy", "R")
r_header <- "^(Rcpp|R\\.h$|Rinternals\\.h$|Rdefines\\.h$|Rmath\\.h$|R_ext/)"
library_header <- "^(annoylib\\.h|kissrandom\\.h)$"

files <- sort(list.files(src, pattern = "\\.(cpp|h|hpp)$", recursive = TRUE))
generated <- grepl("^RcppExports\\.", files)

# A path with its "." and ".." steps taken.
tidy_path <- function(path) {
  kept <- character()
  for (step in strsplit(path, "/", fixed = TRUE)[[1]]) {
    if (step == "" || step == ".") next
    if (step == "..") kept <- head(kept, -1) else kept <- c(kept, step)
  }
  paste(kept, collapse = "/")
}

folder_of <- function(file) ifelse(grepl("/", file), sub("/[^/]*$", "", file), "")
layer_of <- function(file) {
  top <- sub("/.*$", "", file)
  ifelse(grepl("/", file) & top %in% head(layers, -1), top, "R")
}
unit_of <- function(file) sub("\\.(cpp|h|hpp)$", "", file)

# The includes of every file: `quoted` resolved to files of src/, `system`
# as written.
quoted <- setNames(vector("list", length(files)), files)
system_includes <- quoted
unresolved <- character()
for (file in files) {
  lines <- readLines(file.path(src, file), warn = FALSE)
  lines <- lines[grepl("^\\s*#\\s*include", lines)]
  local <- sub('^\\s*#\\s*include\\s*"([^"]+)".*$', "\\1", lines[grepl('include\\s*"', lines)])
  found <- character()
  for (name in local) {
    beside <- tidy_path(file.path(folder_of(file), name))
    from_top <- tidy_path(name)
    target <- if (beside %in% files) beside else if (from_top %in% files) from_top else NA
    if (is.na(target)) unresolved <- c(unresolved, paste0(file, ": \"", name, "\""))
    else found <- c(found, target)
  }
  quoted[[file]] <- unique(found)
  system_includes[[file]] <- sub("^\\s*#\\s*include\\s*<([^>]+)>.*$", "\\1",
                                 lines[grepl("include\\s*<", lines)])
}

# The strongly connected components of a graph given as a named list of
# successors (Tarjan's algorithm, iterative over the names in order).
components <- function(graph) {
  nodes <- names(graph)
  index <- setNames(rep(NA_integer_, length(nodes)), nodes)
  low <- index
  on_stack <- setNames(rep(FALSE, length(nodes)), nodes)
  stack <- character()
  counter <- 0L
  found <- list()
  visit <- function(v) {
    counter <<- counter + 1L
    index[[v]] <<- counter
    low[[v]] <<- counter
    stack <<- c(stack, v)
    on_stack[[v]] <<- TRUE
    for (w in graph[[v]]) {
      if (is.na(index[[w]])) {
        visit(w)
        low[[v]] <<- min(low[[v]], low[[w]])
      } else if (on_stack[[w]]) {
        low[[v]] <<- min(low[[v]], index[[w]])
      }
    }
    if (low[[v]] == index[[v]]) {
      at <- match(v, stack)
      found[[length(found) + 1L]] <<- sort(stack[at:length(stack)])
      on_stack[stack[at:length(stack)]] <<- FALSE
      stack <<- stack[seq_len(at - 1L)]
    }
  }
  for (v in nodes) if (is.na(index[[v]])) visit(v)
  found
}

# The shortest path of `graph` from `from` back to itself, as its nodes.
cycle_through <- function(graph, from) {
  previous <- list()
  queue <- from
  seen <- character()
  while (length(queue) > 0) {
    v <- queue[[1]]
    queue <- queue[-1]
    for (w in graph[[v]]) {
      if (w == from) {
        path <- v
        while (path[[1]] != from) path <- c(previous[[path[[1]]]], path)
        return(c(path, from))
      }
      if (!w %in% seen) {
        seen <- c(seen, w)
        previous[[w]] <- v
        queue <- c(queue, w)
      }
    }
  }
  character()
}

# The floors of a graph: a node that includes nothing of the package is on
# floor 1, any other one floor above the highest it includes. The nodes of
# one cycle share a floor.
floors <- function(graph) {
  groups <- components(graph)
  group_of <- setNames(rep(seq_along(groups), lengths(groups)), unlist(groups))
  level <- rep(NA_integer_, length(groups))
  # Tarjan's algorithm lists a component after every component it reaches.
  for (g in seq_along(groups)) {
    below <- setdiff(unique(group_of[unlist(graph[groups[[g]]])]), g)
    level[[g]] <- if (length(below) == 0) 1L else 1L + max(level[below])
  }
  setNames(level[group_of[names(graph)]], names(graph))
}

# The longest chain down from the node on the top floor, as its nodes.
top_chain <- function(graph, level) {
  chain <- names(level)[which.max(level)]
  repeat {
    at <- tail(chain, 1)
    below <- setdiff(graph[[at]], chain)
    # A node of the same cycle shares the floor: step down where one can.
    lower <- below[level[below] < level[[at]]]
    if (length(lower) > 0) below <- lower
    if (length(below) == 0) break
    chain <- c(chain, below[which.max(level[below])])
  }
  chain
}

report_cycles <- function(graph, what) {
  groups <- Filter(function(g) length(g) > 1 || g %in% graph[[g]], components(graph))
  cat(sprintf("%s cycles: %d\n", what, length(groups)))
  for (g in groups) {
    cat("  ", paste(cycle_through(graph, g[[1]]), collapse = " -> "), "\n", sep = "")
    if (length(g) > 2) cat("    (", length(g), " in the cycle: ", paste(g, collapse = ", "), ")\n",
                           sep = "")
  }
  invisible(length(groups))
}

# The units, and their includes of other units.
units <- sort(unique(unit_of(files)))
unit_graph <- setNames(lapply(units, function(u) {
  own <- files[unit_of(files) == u]
  setdiff(unique(unit_of(unlist(quoted[own]))), u)
}), units)

# What each file reads, directly or through the package's headers.
reached <- setNames(lapply(files, function(file) {
  seen <- file
  queue <- file
  while (length(queue) > 0) {
    fresh <- setdiff(quoted[[queue[[1]]]], seen)
    seen <- c(seen, fresh)
    queue <- c(queue[-1], fresh)
  }
  seen
}), files)
unit_reads <- function(pattern) {
  sort(units[vapply(units, function(u) {
    own <- files[unit_of(files) == u]
    any(grepl(pattern, unlist(system_includes[unique(unlist(reached[own]))])))
  }, logical(1))])
}

cat("Include graph of ", normalizePath(src), "\n\n", sep = "")
cat(sprintf("%d files (%d generated), %d units\n", length(files), sum(generated), length(units)))
unit_layer <- layer_of(units)
for (layer in layers) {
  in_layer <- files[layer_of(files) == layer]
  folders <- unique(folder_of(in_layer))
  cat(sprintf("  %-6s %2d units, %2d .cpp, %2d headers  (src/%s)\n", layer,
              sum(unit_layer == layer), sum(grepl("\\.cpp$", in_layer)),
              sum(!grepl("\\.cpp$", in_layer)),
              paste(ifelse(folders == "", ".", folders), collapse = ", src/")))
}
if (length(unresolved) > 0) cat("Unresolved includes:", unresolved, sep = "\n  ")

file_floor <- floors(quoted)
unit_floor <- floors(unit_graph)
cat(sprintf("\nFloors: %d of files, %d of units\n", max(file_floor), max(unit_floor)))
cat("  longest chain of files: ", paste(top_chain(quoted, file_floor), collapse = " -> "), "\n",
    sep = "")
cat("  longest chain of units: ", paste(top_chain(unit_graph, unit_floor), collapse = " -> "),
    "\n", sep = "")

rank <- function(file) match(layer_of(file), layers)
upward <- do.call(rbind, lapply(files, function(file) {
  to <- quoted[[file]]
  to <- to[rank(to) > rank(file)]
  if (length(to) == 0) NULL else data.frame(from = file, to = to)
}))
cat(sprintf("\nIncludes from a lower layer up to a higher one: %d\n", NROW(upward)))
if (NROW(upward) > 0) {
  cat(sprintf("  %s (%s) -> %s (%s)\n", upward$from, layer_of(upward$from), upward$to,
              layer_of(upward$to)), sep = "")
}

cat("\n")
cycles <- report_cycles(quoted, "File-level") + report_cycles(unit_graph, "Unit-level")

show_units <- function(label, found) {
  cat(sprintf("\n%s: %d of %d\n", label, length(found), length(units)))
  for (layer in layers) {
    in_layer <- found[layer_of(found) == layer]
    if (length(in_layer) > 0) {
      cat(sprintf("  %-6s %2d: %s\n", layer, length(in_layer), paste(in_layer, collapse = ", ")))
    }
  }
}
show_units("Units that read Rcpp or R headers", unit_reads(r_header))
show_units("Units that read bigmemory headers", unit_reads("^bigmemory/"))
show_units("Units that read the index library", unit_reads(library_header))

if (check) {
  r_below <- unit_reads(r_header)
  r_below <- r_below[layer_of(r_below) != "R"]
  if (length(r_below) > 0) {
    cat("\nUnits below the R layer that read R's headers:", r_below, sep = "\n  ")
  }
  if (NROW(upward) > 0 || cycles > 0 || length(r_below) > 0) {
    cat("\nThe include graph does not point one way.\n")
    quit(save = "no", status = 1)
  }
}
