// The k-nearest-neighbour search of a loaded index, over query rows or over
// the indexed items themselves, on one thread or several, and the
// destinations that receive its neighbour numbers and distances.
#ifndef TORVINEX_ENGINE_SEARCH_H
#define TORVINEX_ENGINE_SEARCH_H

#include "engine/failure.h"
#include "engine/graph_walk.h"
#include "engine/metric.h"
#include "engine/thread_runner.h"
#include "engine/rows.h"
#include "engine/search_order.h"

#include <functional>
#include <memory>
#include <vector>

namespace torvinex {

// Receives the neighbours of the rows of one search. Each row is written by
// one thread; distinct rows may be written concurrently.
class NeighbourWriter {
 public:
  virtual ~NeighbourWriter() = default;
  // Stores k 1-based neighbour numbers and their distances as row `row`.
  virtual void write_row(uint64_t row, const int32_t* neighbours, const double* distances) = 0;
  // Stores the first n_columns of them, the neighbours that a self-search
  // row found before it failed short of k (see SearchJob); by default nothing.
  virtual void write_first_columns(uint64_t row, const int32_t* neighbours,
                                   const double* distances, int n_columns) {
    (void)row, (void)neighbours, (void)distances, (void)n_columns;
  }
};

// The rows of one search: query rows of `queries`, or the indexed items
// themselves when `queries` is null. Row r of the search is source row
// `first` + r, or, when `rows` is given, the 1-based source row rows[first + r].
// run_search() holds the query values to its metric's bound (see
// RowSource::limit_values()), hence the pointer to a mutable provider.
struct SearchRows {
  RowSource* queries = nullptr;
  const int* rows = nullptr;
  uint64_t first = 0;
  uint64_t n_rows = 0;

  uint64_t source_row(uint64_t r) const {
    return rows != nullptr ? static_cast<uint64_t>(rows[first + r] - 1) : first + r;
  }
};

struct SearchJob {
  SearchRows rows;
  int k = 1;                  // neighbours written per row
  int search_k = -1;          // the forest search's effort: nodes it inspects (-1: the library's)
  int n_seeds = -1;           // the graph walk's: items of the forest that seed it
  bool use_graph = false;     // walk the index's search graph from seeds of the forest
  int ef = 0;                 // the graph walk's result queue, at least k
  double epsilon = 0;         // the graph walk's slack on the distance, 0 or more
  WalkSeeds walk_seeds = WalkSeeds::kForestFloor;  // what else seeds the walk
  bool include_self = false;  // a self-search's row first, at its distance to itself
  NeighbourWriter* writer = nullptr;
  int n_threads = 1;
  int block_size = 1;
  ProgressSink* progress = nullptr;
  // Appended to the failure of a row that found fewer than k neighbours.
  const char* shortfall_advice = "";
  bool name_failed_row = true;  // a failure's message names the row
  // Refuses query rows too small for the metric's distances (see
  // RowSource::limit_values()).
  bool floor_rows = true;
  // A self-search row that found fewer than k neighbours writes those it
  // found (write_first_columns()) before it fails.
  bool write_short_self_rows = false;
  // With `eligible` (a flag per item, n_eligible of them set), only
  // eligible items may be answered: the graph walk passes through the
  // others and keeps walking, from further seeds when it must, until it
  // holds k eligible ones; the forest is not searched.
  const uint8_t* eligible = nullptr;
  uint64_t n_eligible = 0;
  // Searches the rows in the order of their paths down the first tree, a
  // window of rows at a time (see search_order.h); each row's neighbours are
  // the same, only the order the rows are searched and written in differs.
  bool order_rows = false;
  // The query rows are read at a cost that ordering makes worse, as the
  // rows of a column-major R matrix are (a row's values lie a column apart,
  // and rows in path order share no cache line): a search in path order
  // keeps the rows its first pass reads, when they fit kHeldRowsBytes, for
  // its second pass.
  bool hold_query_rows = false;
  // Called by an exact search on the calling thread, between passes of its
  // threads: after each block of reference rows is read into its nodes, and
  // after each window of query rows, to give back the pages of the storage
  // those rows were read from (empty: nothing to give back).
  std::function<void()> release_reference_pages;
  std::function<void()> release_query_pages;
};

// Rows ordered at a time by a search in path order: the order costs 16 bytes
// a row while it is made.
constexpr uint64_t kPathOrderWindow = 262144;

// The most bytes of query rows that a search in path order holds between
// its passes (see SearchJob::hold_query_rows): the floats of a window of
// 10,000 rows of 784 columns.
constexpr uint64_t kHeldRowsBytes = 32ULL << 20;

// Keeps the neighbours of indexed item `self` other than the item itself,
// at most `wanted`; the one place where a self-search leaves the row out.
// Returns how many were kept.
int drop_self(int32_t self, const std::vector<int32_t>& ids, const std::vector<float>& distances,
              int wanted, int32_t* kept_ids, double* kept_distances);

// Stops the search with the message of its failing row r, naming the row
// when the job asks for it, and then `advice` (the job's, when the row
// found fewer than k neighbours).
[[noreturn]] void stop_search_row(const SearchJob& job, uint64_t r, const std::string& message,
                                  const char* advice = "");

// Thrown out of a run in path order by a failing row, which the run in row
// order then names.
struct RowFailedOutOfOrder {};

// The progress of the rows of a window, `first` rows into a run of `total`.
class WindowProgress : public ProgressSink {
 public:
  WindowProgress(ProgressSink* sink, uint64_t first, uint64_t total)
      : sink_(sink), first_(first), total_(total) {}
  void report(Stage stage, double done, double total) override {
    if (stage != Stage::rows) return sink_->report(stage, done, total);
    sink_->report(stage, static_cast<double>(first_) + done, static_cast<double>(total_));
  }

 private:
  ProgressSink* sink_;
  uint64_t first_;
  uint64_t total_;
};

// Runs the rows of `job` window after window, each window's rows in the
// order of their paths down the first tree (see search_order.h), on the
// workers of `make_worker`, whose calls take a row and its values when the
// first pass held them (null otherwise). Returns false, with nothing to undo but rows
// written that a search in row order writes alike, when a row cannot be read
// or fails: the search in row order then names the lowest failing row, as it
// would have without the reordering.
template <typename Forest, typename MakeWorker>
bool run_in_path_order(const Forest& forest, int n_dim, const SearchJob& job,
                       MakeWorker& make_worker) {
  const uint64_t n_rows = job.rows.n_rows;
  if (n_rows <= static_cast<uint64_t>(job.block_size)) return false;
  const bool self_search = job.rows.queries == nullptr;
  const auto out_of_order = [](uint64_t, const std::string&) { throw RowFailedOutOfOrder(); };
  std::vector<uint64_t> paths;
  std::vector<float> held;
  const size_t row_floats = static_cast<size_t>(n_dim);
  try {
    for (uint64_t first = 0; first < n_rows; first += kPathOrderWindow) {
      const uint64_t size = std::min<uint64_t>(kPathOrderWindow, n_rows - first);
      paths.assign(size, 0);
      const bool hold = !self_search && job.hold_query_rows &&
                        size * row_floats * sizeof(float) <= kHeldRowsBytes;
      held.resize(hold ? static_cast<size_t>(size) * row_floats : 0);
      const auto make_path_worker = [&] {
        auto row = std::make_shared<std::vector<float>>(row_floats);
        return [&, row](uint64_t r) {
          const uint64_t source = job.rows.source_row(first + r);
          float* values = hold ? held.data() + static_cast<size_t>(r) * row_floats : row->data();
          if (self_search) {
            forest.get_item(static_cast<int32_t>(source), values);
          } else if (!job.rows.queries->fill_row(source, values)) {
            throw RowError("");
          }
          paths[r] = forest.first_tree_path(values);
        };
      };
      run_rows(RowRun{size, job.block_size, job.n_threads, nullptr}, make_path_worker,
               out_of_order);
      const std::vector<uint64_t> order = order_by_path(paths);
      const auto make_ordered_worker = [&] {
        auto process = make_worker();
        return [&, first, process](uint64_t p) {
          const uint64_t r = order[p];
          process(first + r, hold ? held.data() + static_cast<size_t>(r) * row_floats : nullptr);
        };
      };
      std::unique_ptr<WindowProgress> progress;
      if (job.progress != nullptr) progress.reset(new WindowProgress(job.progress, first, n_rows));
      run_rows(RowRun{size, job.block_size, job.n_threads, progress.get()}, make_ordered_worker,
               out_of_order);
    }
  } catch (const RowFailedOutOfOrder&) {
    return false;
  }
  return true;
}

// Answers a search job against the forest of a loaded index of `metric` with
// n_ref items of n_dim coordinates (see forest/forest_view.h), writing every
// row through the job's writer. A job that uses the graph walks `graph`,
// which the caller has checked to be the index's.
template <typename Forest>
void run_search(const Forest& forest, const Metric& metric, int n_ref, int n_dim,
                const SearchJob& job, const SearchGraphView* graph) {
  if (n_ref < 1 || n_dim < 1) fail("Indexed reference metadata is invalid");
  if (job.use_graph && (graph == nullptr || job.ef < job.k)) {
    fail("A graph search needs the index's search graph and `ef` of at least `k`");
  }
  if (job.eligible != nullptr && (!job.use_graph || job.include_self)) {
    fail("A search of eligible rows walks the graph and leaves the row itself out");
  }
  const bool self_search = job.rows.queries == nullptr;
  // Query values are held to the bounds that keep the index's distances.
  if (!self_search) job.rows.queries->limit_values(metric, job.floor_rows);
  const int k = job.k;
  const int others = job.include_self ? k - 1 : k;
  auto make_worker = [&] {
    struct Worker {
      std::vector<float> row;
      std::vector<int32_t> ids;
      std::vector<float> found;
      std::vector<int32_t> neighbours;
      std::vector<double> distances;
      std::unique_ptr<GraphWalker<Forest>> walker;
    };
    auto state = std::make_shared<Worker>();
    state->row.resize(static_cast<size_t>(n_dim));
    state->neighbours.resize(static_cast<size_t>(k));
    state->distances.resize(static_cast<size_t>(k));
    if (job.use_graph) {
      state->walker.reset(new GraphWalker<Forest>(forest, *graph, n_dim, job.ef, job.n_seeds,
                                                  job.walk_seeds, job.epsilon));
      state->walker->set_eligible(job.eligible);
    }
    return [&forest, &metric, &job, state, self_search, k, others](uint64_t r, const float* held) {
      Worker& w = *state;
      const uint64_t source = job.rows.source_row(r);
      w.ids.clear();
      w.found.clear();
      int stored = 0;
      if (self_search) {
        const int32_t item = static_cast<int32_t>(source);
        int offset = 0;
        if (job.include_self) {
          w.neighbours[0] = item;
          w.distances[0] = static_cast<double>(forest.get_distance(item, item));
          offset = 1;
        }
        if (w.walker) {
          forest.get_item(item, w.row.data());
          w.walker->search(w.row.data(), others + 1, w.ids, w.found);
        } else {
          forest.get_nns_by_item(item, static_cast<size_t>(others) + 1, job.search_k, &w.ids,
                                 &w.found);
        }
        stored = offset + drop_self(item, w.ids, w.found, others, w.neighbours.data() + offset,
                                    w.distances.data() + offset);
      } else {
        const float* row = held;
        if (row == nullptr) {
          if (!job.rows.queries->fill_row(source, w.row.data())) {
            throw non_finite_row(*job.rows.queries);
          }
          row = w.row.data();
        }
        if (w.walker) {
          w.walker->search(row, k, w.ids, w.found);
        } else {
          forest.get_nns_by_vector(row, static_cast<size_t>(k), job.search_k, &w.ids, &w.found);
        }
        stored = std::min(k, static_cast<int>(w.ids.size()));
        for (int j = 0; j < stored; ++j) {
          w.neighbours[j] = w.ids[j];
          w.distances[j] = static_cast<double>(w.found[j]);
        }
      }
      for (int j = 0; j < stored; ++j) {
        w.neighbours[j] += 1;
        w.distances[j] = metric.reported_distance(w.distances[j]);
      }
      if (stored < k) {
        if (self_search && job.write_short_self_rows) {
          job.writer->write_first_columns(r, w.neighbours.data(), w.distances.data(), stored);
        }
        throw RowError(Forest::kFewerNeighbours);
      }
      job.writer->write_row(r, w.neighbours.data(), w.distances.data());
    };
  };
  if (job.order_rows && run_in_path_order(forest, n_dim, job, make_worker)) return;
  const RowRun run{job.rows.n_rows, job.block_size, job.n_threads, job.progress};
  const auto make_reading_worker = [&] {
    auto process = make_worker();
    return [process](uint64_t r) { process(r, nullptr); };
  };
  run_rows(run, make_reading_worker, [&](uint64_t r, const std::string& message) {
    stop_search_row(job, r, message,
                    message == Forest::kFewerNeighbours ? job.shortfall_advice : "");
  });
}

}  // namespace torvinex

#endif  // TORVINEX_ENGINE_SEARCH_H
