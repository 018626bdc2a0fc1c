// Construction of the search graph of an index from a k-nearest-neighbour
// graph of its items (the forest's, refined).
//
// Each item's candidates are its k neighbours and the items that list it
// among theirs, nearest first (ties by item number). The occlusion rule
// prunes them: a candidate j is dropped when an already kept neighbour l is
// nearer to j than the item is, since a walk reaches j through l; at most
// `degree` are kept. The pruned lists are then completed with their reverse
// edges (the items whose pruned list names the item), nearest first, up to
// `degree`, so that every kept edge can be walked both ways where there is
// room. Every step computes each row from data no other row writes, and the
// reverse lists are gathered in item order, so the graph is the same for
// every thread count.
//
// Memory: the reverse k-NN lists (4 x n x k bytes and 8 x n offsets), the
// pruned lists with their distances (8 x n x degree bytes) and their reverse
// lists (4 x n x degree and 8 x n), and the final lists (at most 4 x n x
// degree and 8 x n), besides the k-NN graph itself.
#ifndef TORVINEX_SEARCH_GRAPH_H
#define TORVINEX_SEARCH_GRAPH_H

#include "graph_file.h"
#include "metric.h"
#include "parallel_rows.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <memory>
#include <utility>
#include <vector>

namespace torvinex {

// Rows a thread takes at a time while the graph is built.
constexpr int kRowsPerGraphTake = 1024;

// Lists of up to `width` items per row, with the distance of each, in one
// row-major block.
struct BoundedLists {
  BoundedLists(uint64_t n_rows, int width)
      : width(width), counts(n_rows), items(n_rows * width), keys(n_rows * width) {}
  int width;
  std::vector<uint32_t> counts;
  std::vector<uint32_t> items;
  std::vector<float> keys;
};

// The lists that name each row: for every item i listed by row r, r is
// listed under i, in increasing r. `listed(r, j)` gives row r's j-th item.
template <typename Listed>
void reverse_lists(uint64_t n_rows, const std::vector<uint32_t>& counts, const Listed& listed,
                   std::vector<uint64_t>& offsets, std::vector<uint32_t>& ids) {
  offsets.assign(n_rows + 1, 0);
  for (uint64_t r = 0; r < n_rows; ++r) {
    for (uint32_t j = 0; j < counts[r]; ++j) ++offsets[listed(r, j) + 1];
  }
  for (uint64_t i = 0; i < n_rows; ++i) offsets[i + 1] += offsets[i];
  ids.resize(offsets[n_rows]);
  std::vector<uint64_t> next(offsets.begin(), offsets.end() - 1);
  for (uint64_t r = 0; r < n_rows; ++r) {
    for (uint32_t j = 0; j < counts[r]; ++j) ids[next[listed(r, j)]++] = static_cast<uint32_t>(r);
  }
}

// Keeps, of `candidates` sorted nearest first, those that no kept one
// occludes, at most `degree`; appends them to `kept`.
template <typename Key>
void occlusion_prune(const std::vector<std::pair<float, uint32_t>>& candidates, int degree,
                     const Key& key, std::vector<std::pair<float, uint32_t>>& kept) {
  kept.clear();
  for (const auto& candidate : candidates) {
    if (static_cast<int>(kept.size()) >= degree) break;
    bool occluded = false;
    for (const auto& near : kept) {
      if (key(near.second, candidate.second) < candidate.first) {
        occluded = true;
        break;
      }
    }
    if (!occluded) kept.push_back(candidate);
  }
}

// Sorts by distance then item and removes repeated items (which sort
// together only when their distances are equal, as they are here: each
// item's distance is computed once per row).
inline void sort_unique(std::vector<std::pair<float, uint32_t>>& entries) {
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
}

// Builds the search graph of n_rows items from their k-NN graph `knn`
// (column-major n_rows x k, 1-based, as R stores it), with `key(a, b)` the
// distance of two items (symmetric, smaller is nearer).
template <typename Key>
GraphLists build_search_graph(const int* knn, uint64_t n_rows, int k, int degree, int n_threads,
                              const Key& key) {
  const auto neighbour = [knn, n_rows](uint64_t r, int j) {
    return static_cast<uint32_t>(knn[static_cast<uint64_t>(j) * n_rows + r] - 1);
  };
  const auto fail = [](uint64_t, const std::string& message) { Rcpp::stop(message); };
  const RowRun run{n_rows, kRowsPerGraphTake, n_threads, nullptr};

  std::vector<uint64_t> reverse_offsets;
  std::vector<uint32_t> reverse_ids;
  {
    const std::vector<uint32_t> widths(n_rows, static_cast<uint32_t>(k));
    reverse_lists(n_rows, widths, neighbour, reverse_offsets, reverse_ids);
  }

  // Pruned lists of the k-NN graph and its reverse.
  BoundedLists pruned(n_rows, degree);
  run_rows(run, [&] {
    auto scratch = std::make_shared<std::pair<std::vector<std::pair<float, uint32_t>>,
                                              std::vector<std::pair<float, uint32_t>>>>();
    return [&, scratch](uint64_t r) {
      auto& candidates = scratch->first;
      auto& kept = scratch->second;
      candidates.clear();
      const uint32_t self = static_cast<uint32_t>(r);
      for (int j = 0; j < k; ++j) {
        const uint32_t item = neighbour(r, j);
        if (item != self) candidates.emplace_back(key(self, item), item);
      }
      for (uint64_t e = reverse_offsets[r]; e < reverse_offsets[r + 1]; ++e) {
        const uint32_t item = reverse_ids[e];
        if (item != self) candidates.emplace_back(key(self, item), item);
      }
      sort_unique(candidates);
      occlusion_prune(candidates, degree, key, kept);
      pruned.counts[r] = static_cast<uint32_t>(kept.size());
      for (size_t j = 0; j < kept.size(); ++j) {
        pruned.keys[r * degree + j] = kept[j].first;
        pruned.items[r * degree + j] = kept[j].second;
      }
    };
  }, fail);
  std::vector<uint64_t>().swap(reverse_offsets);
  std::vector<uint32_t>().swap(reverse_ids);

  // Each pruned list completed with its reverse edges, nearest first.
  std::vector<uint64_t> back_offsets;
  std::vector<uint32_t> back_ids;
  reverse_lists(n_rows, pruned.counts,
                [&pruned](uint64_t r, uint32_t j) { return pruned.items[r * pruned.width + j]; },
                back_offsets, back_ids);
  std::vector<uint32_t> completed_counts(n_rows);
  std::vector<uint32_t> completed_items(n_rows * degree);
  run_rows(run, [&] {
    auto scratch = std::make_shared<std::vector<std::pair<float, uint32_t>>>();
    return [&, scratch](uint64_t r) {
      auto& back = *scratch;
      back.clear();
      const uint32_t* own = &pruned.items[r * degree];
      const uint32_t n_own = pruned.counts[r];
      for (uint64_t e = back_offsets[r]; e < back_offsets[r + 1]; ++e) {
        const uint32_t from = back_ids[e];
        if (std::find(own, own + n_own, from) != own + n_own) continue;
        // The edge's distance, as its source row computed it.
        const uint32_t* listed = &pruned.items[from * static_cast<uint64_t>(degree)];
        const uint32_t at = static_cast<uint32_t>(
            std::find(listed, listed + pruned.counts[from], static_cast<uint32_t>(r)) - listed);
        back.emplace_back(pruned.keys[from * static_cast<uint64_t>(degree) + at], from);
      }
      std::sort(back.begin(), back.end());
      uint32_t count = 0;
      uint32_t* out_items = &completed_items[r * degree];
      // Both runs are sorted: merge them, the pruned edges all kept.
      size_t a = 0, b = 0;
      const size_t n_back = std::min<size_t>(back.size(), degree - n_own);
      while (a < n_own || b < n_back) {
        const bool take_own =
            b == n_back ||
            (a < n_own && std::make_pair(pruned.keys[r * degree + a], own[a]) < back[b]);
        out_items[count++] = take_own ? own[a++] : back[b++].second;
      }
      completed_counts[r] = count;
    };
  }, fail);

  GraphLists lists;
  lists.max_degree = static_cast<uint32_t>(degree);
  lists.offsets.assign(n_rows + 1, 0);
  for (uint64_t r = 0; r < n_rows; ++r) lists.offsets[r + 1] = lists.offsets[r] + completed_counts[r];
  lists.ids.resize(lists.offsets[n_rows]);
  for (uint64_t r = 0; r < n_rows; ++r) {
    const uint32_t* items = &completed_items[r * degree];
    std::copy(items, items + completed_counts[r],
              lists.ids.begin() + static_cast<std::ptrdiff_t>(lists.offsets[r]));
  }
  return lists;
}

constexpr const char* kDotHasNoGraph =
    "An index of the \"dot\" metric has no search graph: the inner product is not a distance, "
    "so the occlusion rule that prunes the graph does not hold; search its forest";

// What the graph build routine was asked for.
struct GraphBuildRequest {
  SEXP knn;  // integer R matrix: one row per item, k 1-based neighbours
  int degree;
  int n_threads;
  std::string path;         // the new file to write
  std::string fingerprint;  // of the index file the graph belongs to
};

// Builds the search graph of a loaded index of `metric` from the k-NN graph
// of its items and writes it to the request's file.
template <typename Index>
Rcpp::List build_graph_file(const Index& index, const Metric& metric, int n_items, int n_dim,
                            const GraphBuildRequest& request) {
  if (metric.larger_is_nearer()) Rcpp::stop(kDotHasNoGraph);
  if (request.degree < 1 || request.n_threads < 1) {
    Rcpp::stop("`degree` and `n_threads` must be at least 1");
  }
  if (TYPEOF(request.knn) != INTSXP || !Rf_isMatrix(request.knn)) {
    Rcpp::stop("The k-NN graph must be an integer matrix");
  }
  const Rcpp::IntegerMatrix knn(request.knn);
  if (knn.nrow() != n_items || knn.ncol() < 1) {
    Rcpp::stop("The k-NN graph must have one row per indexed item");
  }
  for (const int item : knn) {
    if (item < 1 || item > n_items) Rcpp::stop("The k-NN graph names an item outside the index");
  }
  const uint64_t fingerprint = parse_fingerprint(request.fingerprint);
  // Both orders of a pair compute alike, so a pair's distance is one number.
  const auto key = [&index, n_dim](uint32_t a, uint32_t b) {
    if (a > b) std::swap(a, b);
    return Index::D::distance(index.item_node(static_cast<int32_t>(a)),
                              index.item_node(static_cast<int32_t>(b)), n_dim);
  };
  const GraphLists lists = build_search_graph(knn.begin(), static_cast<uint64_t>(n_items),
                                              knn.ncol(), request.degree, request.n_threads, key);
  write_graph_file(request.path, lists, fingerprint);
  return Rcpp::List::create(Rcpp::Named("n_edges") = static_cast<double>(lists.ids.size()),
                            Rcpp::Named("max_degree") = request.degree);
}

}  // namespace torvinex

#endif  // TORVINEX_SEARCH_GRAPH_H
