// The routines of the package's R functions. Rcpp's attributes generate
// their .Call wrappers and routine table (src/RcppExports.cpp): each wrapper
// converts the arguments, calls the entry below and turns any exception into
// an R error (or an interrupt back into R's interrupt). Metric codes are
// those of Metric::Kind, cosine included.
#include "annoy/index_build.h"
#include "engine/interrupt.h"
#include "engine/metric.h"
#include "engine/neighbour_merge.h"
#include "engine/rows_checksum.h"
#include "files/disk_space.h"
#include "files/durable_writes.h"
#include "files/file_descriptor.h"
#include "files/page_release.h"
#include "r_big_matrix_pages.h"
#include "r_build.h"
#include "r_files.h"
#include "r_graph.h"
#include "r_handles.h"
#include "r_matrix_access.h"
#include "r_outputs.h"
#include "r_progress.h"
#include "r_refine.h"
#include "r_search_request.h"

// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_annoy_build_index(SEXP x, int metric, std::string path, int n_trees, int seed,
                                 int n_threads, int block_size, SEXP progress) {
  // A count below 1 is refused here, while cpp_annoy_build_bigmatrix() raises it to 1.
  if (n_threads < 1) Rcpp::stop("`n_threads` must be at least 1");
  // The job below holds only the raw pointer, so this owner has to live until build_index()
  // returns. A NULL `progress` leaves it empty and the job then carries a null pointer.
  const std::unique_ptr<torvinex::ProgressSink> sink = torvinex::make_progress_callback(progress);
  // Trees are built from the seed and their numbers: one file for every thread count.
  const torvinex::BuildJob job{path,       n_trees, torvinex::sign_extended_seed(seed),
                               n_threads,  true,    block_size,
                               sink.get()};
  // Every code that from_code() accepts may pass, cosine too, unlike in the original routines,
  // which refuse it through original_metric().
  return torvinex::build_index(x, torvinex::Metric::from_code(metric), job);
}

// [[Rcpp::export(rng = false)]]
SEXP cpp_annoy_open_handle(int metric, std::string path, int n_ref, int n_dim, bool prefault) {
  return torvinex::open_handle(torvinex::Metric::from_code(metric), path, n_ref, n_dim, prefault);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_annoy_search_rows(SEXP index, SEXP request) {
  // Resolved in a statement of its own, so that a bad handle is reported before the request is
  // read. The reference points into the object behind `index`, which R keeps alive during the
  // call.
  const torvinex::AnnoyHandleBase& handle = torvinex::handle_at(index);
  return torvinex::search_handle(handle, torvinex::read_search_request(request));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_exact_search_rows(SEXP reference, int metric, SEXP request) {
  // C++ leaves the order of evaluating these arguments open, so when both the metric code and the
  // request are bad, either error may be the one that R sees.
  return torvinex::search_matrix_exactly(reference, torvinex::Metric::from_code(metric),
                                         torvinex::read_search_request(request));
}

// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix cpp_annoy_items(SEXP index, Rcpp::IntegerVector rows) {
  return torvinex::handle_items(index, rows);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_merge_neighbours(Rcpp::IntegerMatrix a_index, Rcpp::NumericMatrix a_distance,
                                Rcpp::IntegerMatrix b_index, Rcpp::NumericMatrix b_distance,
                                int k, bool larger_nearer) {
  // The first matrix sets the row count that the other three are held to.
  const int n_rows = a_index.nrow();
  // merge_nearest() gets bare pointers, so shapes must be settled here or it would read past a
  // matrix. Column counts have to agree only between the index and distance of one side: `a` may
  // have 5 columns and `b` 3.
  if (a_distance.nrow() != n_rows || b_index.nrow() != n_rows || b_distance.nrow() != n_rows ||
      a_distance.ncol() != a_index.ncol() || b_distance.ncol() != b_index.ncol()) {
    Rcpp::stop("Neighbours to merge must be matrices of the same rows");
  }
  // Each output row needs k neighbours, and the two sides together offer only the sum of their
  // columns: with 5 and 3 columns k may be 1 to 8. An NA `k` is R's smallest integer and fails the
  // first test, and two sides without columns leave no valid `k`.
  if (k < 1 || k > a_index.ncol() + b_index.ncol()) {
    Rcpp::stop("`k` must lie between 1 and the neighbours merged");
  }
  // The results are allocated as R matrices on the R thread and filled in place through the
  // pointers passed below, so no copy follows the merge.
  Rcpp::IntegerMatrix index(n_rows, k);
  Rcpp::NumericMatrix distance(n_rows, k);
  // These structs borrow the matrices' column-major storage without owning it. The four arguments
  // must stay in scope until the merge is done.
  const torvinex::NeighbourColumns a{a_index.begin(), a_distance.begin(), a_index.ncol()};
  const torvinex::NeighbourColumns b{b_index.begin(), b_distance.begin(), b_index.ncol()};
  torvinex::merge_nearest(static_cast<uint64_t>(n_rows), a, b, k, larger_nearer, index.begin(),
                          distance.begin());
  return Rcpp::List::create(Rcpp::Named("index") = index, Rcpp::Named("distance") = distance);
}

// [[Rcpp::export(rng = false)]]
bool cpp_annoy_attach_graph(SEXP index, std::string path, std::string fingerprint) {
  // A failure leaves as an exception, so the caller gets TRUE or an error and never FALSE.
  torvinex::handle_at(index).attach_graph(path, fingerprint);
  return true;
}

// [[Rcpp::export(rng = false)]]
bool cpp_check_graph_file(std::string path, double n_items, std::string fingerprint) {
  // Constructing the graph is the whole check: a file it refuses ends in an exception, and the
  // object is dropped on return. The item count arrives as a double because R has no 64-bit
  // integer type.
  const torvinex::InMemoryGraph graph(path, static_cast<uint64_t>(n_items),
                                      torvinex::parse_fingerprint(fingerprint));
  return true;
}

// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_annoy_build_graph(SEXP index, int k, int search_k, int block_size, int max_rounds,
                                 double delta, double rho, int seed, int degree, int n_threads,
                                 std::string path, std::string fingerprint, SEXP lists_index,
                                 SEXP lists_distance, double lists_first_row, SEXP progress) {
  // Values are matched to fields by position. Several neighbours share the type int, so a swapped
  // pair would compile without complaint and change the build.
  const torvinex::GraphSettings settings{k,     search_k, block_size, max_rounds, delta,
                                         rho,   seed,     degree,     n_threads};
  // The row offset is a double in R so that it can exceed 2^31 - 1, and it becomes an unsigned
  // 64-bit number here.
  const torvinex::KnnListsOut lists{lists_index, lists_distance,
                                    static_cast<uint64_t>(lists_first_row)};
  return torvinex::build_search_graph_file(index, settings, path, fingerprint, lists, progress);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_annoy_refine_graph(SEXP index, SEXP xpIndex, SEXP xpDistance, SEXP index_matrix,
                                  int k, int leaf_size, int max_rounds, double delta, double rho,
                                  int seed, int n_threads, SEXP progress) {
  // The namespace is needed: this entry has the same name and parameters, so an unqualified call
  // would find the entry itself and recurse without end. The same holds for the other entries
  // below that forward to a namesake.
  return torvinex::cpp_annoy_refine_graph(index, xpIndex, xpDistance, index_matrix, k, leaf_size,
                                          max_rounds, delta, rho, seed, n_threads, progress);
}

// Fingerprints hash the code of the library's metric, so that an index
// reported as cosine has the fingerprint of the angular file it is.
// [[Rcpp::export(rng = false)]]
std::string cpp_index_fingerprint(std::string path, int metric, int n_dim, int n_ref) {
  // The plain code goes down without Metric::from_code(), so this entry does not itself check that
  // the code names a metric.
  return torvinex::index_fingerprint(path, metric, n_dim, n_ref);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_index_identity(std::string path, int metric, int n_ref, int n_dim,
                              std::string fingerprint, bool again) {
  return torvinex::cpp_index_identity(path, metric, n_ref, n_dim, fingerprint, again);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_annoy_open_recorded(int metric, std::string path, int n_ref, int n_dim,
                                   bool prefault, std::string fingerprint,
                                   std::string checksum) {
  // The result is a list, where cpp_annoy_open_handle() returns the bare handle; R callers cannot
  // swap one for the other.
  return torvinex::open_recorded_handle(torvinex::Metric::from_code(metric), path, n_ref, n_dim,
                                        prefault, fingerprint, checksum);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_inspect_index_file(std::string path, int metric, int n_dim) {
  return torvinex::cpp_inspect_index_file(path, metric, n_dim);
}

// [[Rcpp::export(rng = false)]]
SEXP cpp_lock_file(std::string path, bool exclusive) {
  return torvinex::cpp_lock_file(path, exclusive);
}

// [[Rcpp::export(rng = false)]]
bool cpp_unlock_file(SEXP lock, std::string path, bool remove) {
  return torvinex::cpp_unlock_file(lock, path, remove);
}

// [[Rcpp::export(rng = false)]]
std::string cpp_file_checksum(std::string path, bool again) {
  return torvinex::cpp_file_checksum(path, again);
}

// [[Rcpp::export(rng = false)]]
void cpp_write_new_file(std::string path, std::string text) {
  torvinex::write_new_file(path, text);
}

// [[Rcpp::export(rng = false)]]
void cpp_replace_file(std::string from, std::string to) { torvinex::replace_file(from, to); }

// [[Rcpp::export(rng = false)]]
void cpp_commit_index(std::string index_temp, std::string record_temp, std::string index_path,
                      std::string record_path, std::string backup) {
  // All five arguments are strings, so the compiler cannot catch a wrong order: the two temporary
  // files come first, then the two final paths in the same index and record order, then the
  // backup.
  torvinex::commit_index(index_temp, record_temp, index_path, record_path, backup);
}

// [[Rcpp::export(rng = false)]]
Rcpp::RawVector cpp_read_record_file(std::string path, double max_bytes) {
  return torvinex::cpp_read_record_file(path, max_bytes);
}

// [[Rcpp::export(rng = false)]]
std::string cpp_file_kind(std::string path, bool follow_links) {
  return torvinex::file_kind(path, follow_links);
}

// [[Rcpp::export(rng = false)]]
bool cpp_process_alive(int pid) { return torvinex::process_alive(pid); }

// [[Rcpp::export(rng = false)]]
bool cpp_handle_close(SEXP index) { return torvinex::close_handle(index); }

// [[Rcpp::export(rng = false)]]
bool cpp_handle_is_loaded(SEXP index) { return torvinex::handle_is_loaded(index); }

// [[Rcpp::export(rng = false)]]
bool cpp_release_big_matrix_pages(SEXP x) { return torvinex::release_big_matrix_pages(x); }

// [[Rcpp::export(rng = false)]]
void cpp_release_free_heap() { torvinex::release_free_heap(); }

// [[Rcpp::export(rng = false)]]
void cpp_trim_heap_on_free() { torvinex::trim_heap_on_free(); }

// [[Rcpp::export(rng = false)]]
void cpp_take_interrupt() {
  // An exception raised by this poll has to travel up to the generated wrapper, which hands an
  // interrupt back to R as one; catching it here would lose it.
  torvinex::poll_user_interrupt();
}

// [[Rcpp::export(rng = false)]]
void cpp_reserve_output(SEXP x, std::string what) {
  BigMatrix& matrix = torvinex::big_matrix_at(x, "output");
  // Starting at row 0 and running for nrow() rows covers the whole output, so a full disk shows up
  // before any search writes to it. For a sub-matrix nrow() counts the rows of the view, not those
  // of the matrix behind it.
  torvinex::reserve_output_rows(matrix, 0, static_cast<uint64_t>(matrix.nrow()), what.c_str());
}

// [[Rcpp::export(rng = false)]]
std::string cpp_rows_checksum(SEXP source, SEXP dense, double first_row, double n_rows,
                              std::string previous) {
  // The row source is owned here and has to outlive the checksum, which reads its rows through the
  // reference.
  const std::unique_ptr<torvinex::RowSource> rows = torvinex::make_query_rows(source, dense);
  // The start and the count come as doubles, which hold whole numbers exactly up to 2^53, and the
  // casts drop any fraction.
  return torvinex::rows_checksum(*rows, static_cast<uint64_t>(first_row),
                                 static_cast<uint64_t>(n_rows), previous);
}

// [[Rcpp::export(rng = false)]]
double cpp_estimated_index_bytes(int metric, int n_dim, double n_rows, int n_trees) {
  // The estimate is returned as a double, since byte counts soon pass the 2^31 - 1 of R's
  // integers.
  return torvinex::estimated_index_bytes(torvinex::Metric::from_code(metric), n_dim,
                                         static_cast<uint64_t>(n_rows), n_trees);
}

// [[Rcpp::export(rng = false)]]
double cpp_free_disk_bytes(std::string directory) {
  return torvinex::free_disk_bytes(directory);
}

// The codes of the metrics, named, in the order R lists them: R reads their
// names and codes from here.
// [[Rcpp::export(rng = false)]]
Rcpp::IntegerVector cpp_metric_table() {
  Rcpp::IntegerVector codes;
  // The order of kMetricNames is the order R sees, so rearranging that table changes what R lists.
  for (const torvinex::MetricName& metric : torvinex::kMetricNames) {
    // Each push_back() copies the vector into a longer one, which is affordable for a handful of
    // metrics. The second argument becomes the element's name.
    codes.push_back(metric.kind, metric.name);
  }
  return codes;
}
