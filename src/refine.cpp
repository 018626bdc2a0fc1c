/*
 * Improves an approximate nearest-neighbour graph in rounds, on the idea that neighbours of a
 * common row are likely neighbours of each other. The GraphRefinement constructor loads the graph,
 * repairs and measures its rows; then start_round() samples candidates and join_round() turns them
 * into better entries, in turn, until start_round() returns false and write_results() hands over
 * the graph. Threads share the graph and the candidate lists without locks, because rows are
 * divided among owners and only a row's owner writes to it in the sampling and applying steps.
 * Random choices are computed from the seed, the round and the rows, not drawn from a running
 * generator.
 */
#include "index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace torvinex {
namespace {

// SplitMix64's finaliser: a counter-based source of random bits, so that the
// bits for a given (seed, round, row, item) never depend on what ran before.
uint64_t mix64(uint64_t x) {
  // Without this step an input of 0 would come out as 0, since the lines below map 0 to itself.
  // Unsigned arithmetic wraps by definition.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The seed is mixed before the round is added in: a plain xor would give seed 1 in round 2 the
// same stream as seed 2 in round 1. The cast keeps a negative seed from being sign-extended. Round
// 0 is left to complete_row(), as refinement rounds count from 1.
uint64_t round_stream(int seed, int round) {
  return mix64(mix64(static_cast<uint32_t>(seed)) ^ static_cast<uint64_t>(round));
}

// The sampling priority of the pair {a, b} in a round: the same whichever of
// the two lists it is offered to.
uint32_t pair_priority(uint64_t stream, int32_t a, int32_t b) {
  // Ordering the two makes (7, 3) and (3, 7) the same 64-bit word, with 3 in the upper half and 7
  // in the lower.
  const uint64_t low = static_cast<uint32_t>(std::min(a, b));
  const uint64_t high = static_cast<uint32_t>(std::max(a, b));
  return static_cast<uint32_t>(mix64(stream ^ (low << 32 | high)) >> 32);
}

}  // namespace

// Three parallel arrays, row after row: entry j of a row is at row * k + j in each. From set_row()
// on, a row is sorted by key, then item, which offer() relies on.
NeighbourGraph::NeighbourGraph(uint64_t n_rows, int k)
    : n_rows_(n_rows), k_(k), items_(n_rows * k), keys_(n_rows * k), flags_(n_rows * k) {}

// `entries` must hold at least k pairs without NaN keys, and is sorted in place. Everything starts
// as kNew, so the first round may sample any entry.
void NeighbourGraph::set_row(uint64_t row, std::vector<std::pair<float, int32_t>>& entries) {
  std::sort(entries.begin(), entries.end());
  const uint64_t base = row * k_;
  for (int j = 0; j < k_; ++j) {
    keys_[base + j] = entries[j].first;
    items_[base + j] = entries[j].second;
    flags_[base + j] = kNew;
  }
}

// Inserts the item if it ranks before the row's last entry, pushing that one out. The return value
// feeds the count of updates by which join_round() decides on convergence.
int NeighbourGraph::offer(uint64_t row, int32_t item, float key) {
  const auto before = [&](uint64_t entry) {
    return key < keys_[entry] || (key == keys_[entry] && item < items_[entry]);
  };
  const uint64_t base = row * k_;
  uint64_t position = base + k_ - 1;
  // The cheap comparison with the worst entry comes first and spares most scans for duplicates. A
  // NaN key compares false both ways and is refused.
  if (!before(position) || contains(row, item)) return 0;
  // Pushing out an entry inserted in this same round adds nothing, so a row counts at most k
  // updates a round. With k = 3 and keys 1 4 9, offering 5 removes 9 and returns 1; offering 2
  // then removes that 5 and returns 0.
  const int change = flags_[position] == kInserted ? 0 : 1;
  for (; position > base && before(position - 1); --position) {
    items_[position] = items_[position - 1];
    keys_[position] = keys_[position - 1];
    flags_[position] = flags_[position - 1];
  }
  items_[position] = item;
  keys_[position] = key;
  flags_[position] = kInserted;
  return change;
}

// Each row has `capacity` slots, of which the first counts_[row] are in use, in no particular
// order.
CandidateLists::CandidateLists(uint64_t n_rows, int capacity)
    : capacity_(capacity),
      counts_(n_rows),
      items_(n_rows * capacity),
      priorities_(n_rows * capacity) {}

bool CandidateLists::contains(uint64_t row, int32_t item) const {
  const int32_t* listed = items(row);
  return std::find(listed, listed + counts_[row], item) != listed + counts_[row];
}

// Resetting the counts is enough, because slots beyond a row's count are not read.
void CandidateLists::clear() { std::fill(counts_.begin(), counts_.end(), 0); }

// Keeps the `capacity` distinct items with the smallest (priority, item). As an item comes with
// the same priority each time in a round, the set kept does not depend on the order of the offers.
void CandidateLists::offer(uint64_t row, int32_t item, uint32_t priority) {
  if (contains(row, item)) return;
  int32_t* listed = &items_[row * capacity_];
  uint32_t* priorities = &priorities_[row * capacity_];
  int& count = counts_[row];
  if (count < capacity_) {
    listed[count] = item;
    priorities[count] = priority;
    ++count;
    return;
  }
  const auto rank = [&](int slot) { return std::make_pair(priorities[slot], listed[slot]); };
  int largest = 0;
  for (int slot = 1; slot < capacity_; ++slot) {
    if (rank(largest) < rank(slot)) largest = slot;
  }
  if (std::make_pair(priority, item) < rank(largest)) {
    listed[largest] = item;
    priorities[largest] = priority;
  }
}

void check_refine_request(const RefineRequest& request) {
  if (request.max_rounds < 1) Rcpp::stop("`max_rounds` must be at least 1");
  // Written as a negated range so that NaN is refused too. A delta of 0 is allowed and stops the
  // rounds only when one changes nothing.
  if (!(request.delta >= 0 && std::isfinite(request.delta))) {
    Rcpp::stop("`delta` must be a finite number of at least 0");
  }
  // The upper bound limits a candidate list to 4k slots for each row.
  if (!(request.rho > 0 && request.rho <= 4)) Rcpp::stop("`rho` must be greater than 0 and at most 4");
  if (request.n_threads < 1) Rcpp::stop("`n_threads` must be at least 1");
}

// All sizes and outputs are checked before any distance is computed. A big.matrix graph is input
// and output at once: its items are copied into `graph_` here, and nothing is written back before
// write_results().
GraphRefinement::GraphRefinement(const RefineRequest& request, int n_items, const PairKey& key)
    : request_(request), index_bm_(resolve_output_bigmatrix(request.xpIndex, "xpIndex")) {
  uint64_t n_rows;
  int k;
  if (index_bm_ != nullptr) {
    n_rows = static_cast<uint64_t>(index_bm_->nrow());
    k = static_cast<int>(index_bm_->ncol());
  } else {
    if (TYPEOF(request.index_matrix) != INTSXP || !Rf_isMatrix(request.index_matrix)) {
      Rcpp::stop("`index_matrix` must be an integer matrix");
    }
    n_rows = static_cast<uint64_t>(Rf_nrows(request.index_matrix));
    k = Rf_ncols(request.index_matrix);
  }
  if (n_rows != static_cast<uint64_t>(n_items)) {
    Rcpp::stop("The graph must have one row per indexed item");
  }
  // A row needs k distinct items other than itself, so 10 items allow at most 9 columns.
  // complete_row() would search without end if this did not hold.
  if (k < 1 || k >= n_items) {
    Rcpp::stop("The graph must have at least one column and fewer columns than indexed items");
  }
  distance_bm_ = resolve_output_bigmatrix(request.xpDistance, "xpDistance");
  if (index_bm_ == nullptr) {
    r_writer_.reset(new RMatrixWriter(n_rows, k));
  } else {
    check_output_bigmatrices(*index_bm_, distance_bm_, 0, n_rows, k, true, true);
    big_writer_.reset(new BigMatrixOutputWriter(*index_bm_, distance_bm_, 0, k));
  }
  graph_.reset(new NeighbourGraph(n_rows, k));
  // Rounded up: rho 0.5 with k = 15 gives 8 slots.
  const int capacity = std::max(1, static_cast<int>(std::ceil(request.rho * k)));
  fresh_.reset(new CandidateLists(n_rows, capacity));
  old_.reset(new CandidateLists(n_rows, capacity));
  owners_ = RowOwners(n_rows, request.n_threads);
  // About sixty-four blocks, so that an interrupt is answered within a
  // sixty-fourth of a pass over the rows, and no more rows than could make
  // kMaxOffersPerBlock offers: two for each pair of candidates.
  const uint64_t pairs = static_cast<uint64_t>(capacity) * (3 * capacity - 1) / 2;
  // A million rows give blocks of 15625 unless the offer limit is lower. The floor of 1024 keeps
  // small graphs from being cut into tiny blocks, and a block has at least one row.
  block_rows_ = std::min(std::max<uint64_t>(1024, (n_rows + 63) / 64),
                         std::max<uint64_t>(1, kMaxOffersPerBlock / (2 * pairs)));
  // Reading runs on the calling thread, as it touches R's memory and may raise an R error.
  // Completing a row changes only that row, so it can be spread over the threads.
  read_items();
  for_each_row([&](uint64_t row) { complete_row(row, key); });
}

void GraphRefinement::read_items() {
  NeighbourGraph& graph = *graph_;
  const uint64_t n_rows = graph.n_rows();
  const int k = graph.k();
  const auto store = [&](uint64_t row, int j, int32_t value) {
    // Items are later used as row indexes, in sample_rows() for instance, so a number out of range
    // must not get into the graph. Stored items are 0-based: 1 becomes 0.
    if (value == NA_INTEGER || value < 1 || static_cast<uint64_t>(value) > n_rows) {
      Rcpp::stop("The graph's row numbers must lie between 1 and the number of indexed items");
    }
    graph.set_item(row, j, value - 1);
  };
  if (index_bm_ != nullptr) {
    BigMatrixView<int32_t> view(*index_bm_);
    for (int j = 0; j < k; ++j) {
      for (uint64_t row = 0; row < n_rows; ++row) store(row, j, view.at(row, j));
    }
    return;
  }
  const int* values = INTEGER(request_.index_matrix);
  for (int j = 0; j < k; ++j) {
    // R stores matrices by column. The product is computed in 64 bits because n_rows is a
    // uint64_t.
    for (uint64_t row = 0; row < n_rows; ++row) store(row, j, values[row + j * n_rows]);
  }
}

// Replaces the row itself and repeated items, then measures and sorts. For row 2 of 10 with items
// 2, 5, 5 and a start of 4, slot 0 becomes 4, slot 1 keeps 5, and slot 2 tries 5 and settles on 6.
void GraphRefinement::complete_row(uint64_t row, const PairKey& key) {
  NeighbourGraph& graph = *graph_;
  const int k = graph.k();
  const uint64_t n_rows = graph.n_rows();
  std::vector<int32_t> items(k);
  for (int j = 0; j < k; ++j) items[j] = graph.item(row, j);
  // An item the row may hold in slot j: not the row, not in an earlier slot.
  const auto usable = [&](int32_t item, int j) {
    return static_cast<uint64_t>(item) != row &&
           std::find(items.begin(), items.begin() + j, item) == items.begin() + j;
  };
  // Replacements are the next usable items from a start drawn from the seed
  // and the row; there are n_rows - 1 >= k of them.
  uint64_t next = mix64(round_stream(request_.seed, 0) ^ row) % n_rows;
  std::vector<std::pair<float, int32_t>> entries;
  entries.reserve(k);
  for (int j = 0; j < k; ++j) {
    while (!usable(items[j], j)) {
      items[j] = static_cast<int32_t>(next);
      next = (next + 1) % n_rows;
    }
    // A NaN (from values near the ends of float's range) would break the
    // sort's ordering: such an entry ranks last.
    const float distance = key(static_cast<int32_t>(row), items[j]);
    entries.emplace_back(std::isnan(distance) ? std::numeric_limits<float>::infinity() : distance,
                         items[j]);
  }
  graph.set_row(row, entries);
}

// Once converged or out of rounds it returns false and changes nothing. Otherwise it prepares the
// candidate lists that the following join_round() needs.
bool GraphRefinement::start_round() {
  if (converged_ || round_ >= request_.max_rounds) return false;
  ++round_;
  stream_ = round_stream(request_.seed, round_);
  fresh_->clear();
  old_->clear();
  in_blocks(block_rows_, [&](uint64_t begin, uint64_t end) {
    run_tasks(owners_.n_owners(), [&](int owner) { sample_rows(owner, begin, end); });
  });
  // A new entry that won a place among the row's new candidates is joined
  // this round and old from now on; the others stay new.
  NeighbourGraph& graph = *graph_;
  // Must wait until all blocks are sampled, because sampling reads the flags changed here. It also
  // clears kInserted, so that offer() counts the coming round afresh.
  for_each_row([&](uint64_t row) {
    for (int j = 0; j < graph.k(); ++j) {
      uint8_t& flag = graph.flag(row, j);
      if (flag == NeighbourGraph::kOld) continue;
      flag = fresh_->contains(row, graph.item(row, j)) ? NeighbourGraph::kOld
                                                        : NeighbourGraph::kNew;
    }
  });
  return true;
}

// Offers each entry (row, item) of rows begin .. end - 1 to the candidates of
// both, as far as `owner` owns them.
void GraphRefinement::sample_rows(int owner, uint64_t begin, uint64_t end) {
  NeighbourGraph& graph = *graph_;
  for (uint64_t row = begin; row < end; ++row) {
    const bool owns_row = owners_.of(row) == owner;
    const int32_t self = static_cast<int32_t>(row);
    for (int j = 0; j < graph.k(); ++j) {
      const int32_t item = graph.item(row, j);
      const bool owns_item = owners_.of(static_cast<uint64_t>(item)) == owner;
      if (!owns_row && !owns_item) continue;
      const uint32_t priority = pair_priority(stream_, self, item);
      // Entries marked kInserted in the last round count as new here, like those marked kNew.
      CandidateLists& lists = graph.flag(row, j) == NeighbourGraph::kOld ? *old_ : *fresh_;
      if (owns_row) lists.offer(row, item, priority);
      if (owns_item) lists.offer(static_cast<uint64_t>(item), self, priority);
    }
  }
}

// Each block runs in two phases: tasks measure pairs and buffer their offers, then owners apply
// them. The first phase must end before the second begins, since only then are the buffers
// complete.
void GraphRefinement::join_round(const RowJoin& join_row) {
  // Four join tasks a thread balance the threads' work; each owner then
  // applies every task's offers to its own rows.
  const int n_tasks = 4 * request_.n_threads;
  std::vector<OfferBuffer> buffers(n_tasks, OfferBuffer(owners_));
  std::vector<int64_t> inserted(owners_.n_owners(), 0);
  in_blocks(block_rows_, [&](uint64_t begin, uint64_t end) {
    run_tasks(n_tasks, [&](int task) {
      OfferBuffer& offers = buffers[task];
      // Buffers are reused from block to block; without this the last block's offers would be
      // applied again.
      offers.clear();
      // Shares differ by at most one row and leave no gap: 10 rows over 4 tasks are cut at 0, 2,
      // 5, 7 and 10.
      const uint64_t first = begin + (end - begin) * task / n_tasks;
      const uint64_t last = begin + (end - begin) * (task + 1) / n_tasks;
      for (uint64_t row = first; row < last; ++row) join_row(row, offers);
    });
    run_tasks(owners_.n_owners(), [&](int owner) {
      for (const OfferBuffer& offers : buffers) {
        for (const Offer& offer : offers.part(owner)) {
          inserted[owner] += graph_->offer(offer.row, offer.item, offer.key);
        }
      }
    });
  });

  int64_t updates = 0;
  for (int64_t count : inserted) updates += count;
  updates_.push_back(static_cast<double>(updates));
  // Runs between parallel passes, because R functions may be called only from R's own thread.
  if (!Rf_isNull(request_.progress)) {
    Rcpp::Function report(request_.progress);
    report(round_, static_cast<double>(updates));
  }
  const double entries = static_cast<double>(graph_->n_rows()) * graph_->k();
  // With 1000 rows, k = 10 and delta 0.01, a round of 100 updates or fewer is the last. The next
  // start_round() acts on the flag.
  converged_ = static_cast<double>(updates) <= request_.delta * entries;
}

void GraphRefinement::in_blocks(uint64_t block_rows,
                                const std::function<void(uint64_t, uint64_t)>& process_block) {
  const uint64_t n_rows = graph_->n_rows();
  for (uint64_t begin = 0; begin < n_rows; begin += block_rows) {
    process_block(begin, std::min(n_rows, begin + block_rows));
    // Polled between blocks, on the calling thread, so a block's length sets how long an interrupt
    // waits.
    poll_user_interrupt();
  }
}

// The factory hands out references to the one `process`, not copies, so it must bear concurrent
// calls. A failure message is raised as an R error.
void GraphRefinement::run_on_threads(uint64_t n, int block_size,
                                     const std::function<void(uint64_t)>& process) {
  const RowRun run{n, block_size, request_.n_threads, nullptr};
  run_rows(run, [&] { return std::cref(process); },
           [](uint64_t, const std::string& message) { Rcpp::stop(message); });
}

void GraphRefinement::for_each_row(const std::function<void(uint64_t)>& process_row) {
  run_on_threads(graph_->n_rows(), kRowsPerTake, process_row);
}

void GraphRefinement::run_tasks(int n_tasks, const std::function<void(int)>& task) {
  run_on_threads(static_cast<uint64_t>(n_tasks), 1,
                 [&](uint64_t index) { task(static_cast<int>(index)); });
}

// Undoes the internal form: items become 1-based, and keys, negated where larger is nearer so that
// smaller ranks first, get their sign back.
Rcpp::List GraphRefinement::write_results(bool larger_is_nearer) {
  const bool cosine = request_.cosine;
  const NeighbourGraph& graph = *graph_;
  const int k = graph.k();
  std::vector<int32_t> items(k);
  std::vector<double> distances(k);
  NeighbourWriter& writer =
      r_writer_ ? static_cast<NeighbourWriter&>(*r_writer_) : *big_writer_;
  for (uint64_t row = 0; row < graph.n_rows(); ++row) {
    for (int j = 0; j < k; ++j) {
      items[j] = graph.item(row, j) + 1;
      const float key = graph.key(row, j);
      const double distance = static_cast<double>(larger_is_nearer ? -key : key);
      // For unit vectors the squared Euclidean distance is 2 - 2cos, so half of it is the cosine
      // distance: at a right angle the square is 2 and the result 1.
      distances[j] = cosine ? distance * distance / 2 : distance;
    }
    writer.write_row(row, items.data(), distances.data());
    if ((row + 1) % 65536 == 0) poll_user_interrupt();
  }
  Rcpp::List result = Rcpp::List::create(
      Rcpp::Named("rounds") = round_,
      Rcpp::Named("updates") = Rcpp::NumericVector(updates_.begin(), updates_.end()));
  // Only new R matrices are added to the list; big.matrix outputs were filled in place.
  if (r_writer_) {
    const Rcpp::List matrices = r_writer_->result();
    result["index"] = matrices["index"];
    result["distance"] = matrices["distance"];
  }
  return result;
}

Rcpp::List cpp_annoy_refine_graph(SEXP index, SEXP xpIndex, SEXP xpDistance, SEXP index_matrix,
                                  int max_rounds, double delta, double rho, int seed,
                                  int n_threads, bool cosine, SEXP progress) {
  // Holding the pointer keeps it protected, so its finalizer cannot run meanwhile.
  Rcpp::XPtr<AnnoyHandleBase> pointer(index);
  AnnoyHandleBase& handle = handle_at(pointer);
  if (!handle.is_loaded()) Rcpp::stop("The Annoy index handle is not loaded");
  // Checked up front, since join_round() would first use it after a whole round of work.
  if (!Rf_isNull(progress) && !Rf_isFunction(progress)) {
    Rcpp::stop("`progress` must be NULL or a function");
  }
  // The braces fill the fields by position, so this order must follow the declaration of
  // RefineRequest.
  const RefineRequest request{xpIndex, xpDistance, index_matrix, max_rounds, delta, rho,
                              seed,    n_threads,  cosine,       progress};
  return handle.refine_graph(request);
}

}  // namespace torvinex
