/*
 * Stores nearest-neighbour results one row at a time, in new R matrices or in big.matrix outputs
 * supplied by the caller. A big.matrix output is first resolved to a pointer, then checked for
 * type, shape and write access, and only then wrapped in a writer, which repeats none of those
 * checks. Both writers take a row's results as two parallel arrays of k entries. Separate helpers
 * take an item out of its own neighbour list and turn a failed row into an R error.
 */
#include "search.h"

#include "disk_space.h"

#include <algorithm>
#include <cstring>

namespace torvinex {
namespace {

// An n_rows x k R matrix of zeros. R's allocation runs under unwind
// protection, so a request R refuses (too large for memory) unwinds as a C++
// exception. The length is computed in 64 bits, so results of 2^31 cells or
// more are long vectors.
template <int RType>
Rcpp::Vector<RType> zero_matrix(uint64_t n_rows, int n_cols) {
  const R_xlen_t length = static_cast<R_xlen_t>(n_rows * static_cast<uint64_t>(n_cols));
  Rcpp::Vector<RType> values(Rcpp::unwindProtect([&] { return Rf_allocVector(RType, length); }));
  using Element = typename Rcpp::traits::storage_type<RType>::type;
  // Rf_allocVector leaves numeric cells uninitialised, so they are cleared here. All-zero bytes
  // read as 0 for INTSXP and 0.0 for REALSXP, the two types used; a vector of R objects could not
  // be filled this way.
  std::memset(static_cast<void*>(values.begin()), 0, sizeof(Element) * static_cast<size_t>(length));
  values.attr("dim") = Rcpp::Dimension(static_cast<int>(n_rows), n_cols);
  return values;
}

constexpr const char* kReadOnlyOutput = "`%s` big.matrix is read-only and cannot receive results";

bool has_columns(const BigMatrix& matrix, int n_cols) {
  return static_cast<int64_t>(matrix.ncol()) == static_cast<int64_t>(n_cols);
}

}  // namespace

// The raw pointers are taken from the two vectors, so the class must declare the vectors first:
// members are initialised in declaration order. The vectors keep the R memory alive while
// write_row stores through the pointers.
RMatrixWriter::RMatrixWriter(uint64_t n_rows, int k)
    : n_rows_(n_rows),
      k_(k),
      index_(zero_matrix<INTSXP>(n_rows, k)),
      distance_(zero_matrix<REALSXP>(n_rows, k)),
      index_values_(index_.begin()),
      distance_values_(distance_.begin()) {}

void RMatrixWriter::write_row(uint64_t row, const int32_t* neighbours, const double* distances) {
  for (int j = 0; j < k_; ++j) {
    // R stores matrices by column, so neighbour j of a row lies j whole columns further on: with 5
    // rows, row 2 and j = 1 give position 7.
    const uint64_t position = row + static_cast<uint64_t>(j) * n_rows_;
    index_values_[position] = neighbours[j];
    distance_values_[position] = distances[j];
  }
}

Rcpp::List RMatrixWriter::result() const {
  return Rcpp::List::create(Rcpp::Named("index") = index_, Rcpp::Named("distance") = distance_,
                            Rcpp::Named("n_query") = static_cast<int>(n_rows_));
}

// Chooses the distance view by element type. Anything but float is opened as double, so
// check_output_bigmatrices must have accepted the matrix beforehand.
BigMatrixOutputWriter::BigMatrixOutputWriter(BigMatrix& index_bm, BigMatrix* distance_bm,
                                             uint64_t first_row, int k)
    : k_(k), first_row_(first_row), index_(index_bm) {
  if (distance_bm == nullptr) return;
  if (distance_bm->matrix_type() == kBigMatrixFloat) {
    float_distance_.reset(new BigMatrixView<float>(*distance_bm));
  } else {
    double_distance_.reset(new BigMatrixView<double>(*distance_bm));
  }
}

void BigMatrixOutputWriter::write_row(uint64_t row, const int32_t* neighbours,
                                      const double* distances) {
  // Rows are counted from the start of this search: with first_row_ = 100, row 3 lands in output
  // row 103.
  const uint64_t out = first_row_ + row;
  for (int j = 0; j < k_; ++j) index_.at(out, j) = neighbours[j];
  if (double_distance_) {
    for (int j = 0; j < k_; ++j) double_distance_->at(out, j) = distances[j];
  } else if (float_distance_) {
    for (int j = 0; j < k_; ++j) float_distance_->at(out, j) = static_cast<float>(distances[j]);
  }
}

BigMatrix* resolve_output_bigmatrix(SEXP argument, const char* label) {
  if (Rf_isNull(argument)) return nullptr;
  return &big_matrix_at(argument, label);
}

void check_output_bigmatrices(BigMatrix& index_bm, BigMatrix* distance_bm, uint64_t first_row,
                              uint64_t n_rows, int k, bool exact_rows, bool allow_float) {
  // With exact_rows, 10 results need exactly 10 rows and first_row plays no part; otherwise 10
  // results from first_row = 20 need at least 30.
  const auto fits = [&](const BigMatrix& matrix) {
    const uint64_t rows = static_cast<uint64_t>(matrix.nrow());
    return has_columns(matrix, k) && (exact_rows ? rows == n_rows : rows >= first_row + n_rows);
  };
  const char* shape = exact_rows ? "`n_query x k`" : "k columns and a row for every result";
  if (index_bm.matrix_type() != kBigMatrixInteger) {
    Rcpp::stop("`xpIndex` big.matrix must store integers");
  }
  if (!fits(index_bm)) Rcpp::stop("`xpIndex` must have shape %s", shape);
  // A read-only mapping would fault at the first write.
  if (index_bm.read_only()) Rcpp::stop(kReadOnlyOutput, "xpIndex");
  if (distance_bm != nullptr) {
    const int type = distance_bm->matrix_type();
    if (type != kBigMatrixDouble && !(allow_float && type == kBigMatrixFloat)) {
      Rcpp::stop(allow_float ? "`xpDistance` big.matrix must store doubles or floats"
                             : "`xpDistance` big.matrix must store doubles");
    }
    if (!fits(*distance_bm)) Rcpp::stop("`xpDistance` must have shape %s", shape);
    if (distance_bm->read_only()) Rcpp::stop(kReadOnlyOutput, "xpDistance");
  }
  // Rows are reserved only after both outputs have passed every check, so a refused distance
  // output leaves the index output unreserved.
  reserve_output_rows(index_bm, first_row, n_rows, "neighbour output");
  if (distance_bm != nullptr) {
    reserve_output_rows(*distance_bm, first_row, n_rows, "distance output");
  }
}

// Copies entries in order until `wanted` are kept or the list ends, and returns the number kept;
// later slots stay untouched. With self = 4, wanted = 2 and ids 4, 7, 9, it keeps 7 and 9.
int drop_self(int32_t self, const std::vector<int32_t>& ids, const std::vector<float>& distances,
              int wanted, int32_t* kept_ids, double* kept_distances) {
  int kept = 0;
  for (size_t entry = 0; entry < ids.size() && kept < wanted; ++entry) {
    if (ids[entry] == self) continue;
    kept_ids[kept] = ids[entry];
    kept_distances[kept] = static_cast<double>(distances[entry]);
    ++kept;
  }
  return kept;
}

void stop_search_row(const SearchJob& job, uint64_t r, const std::string& message) {
  const unsigned long long row = static_cast<unsigned long long>(job.rows.source_row(r)) + 1;
  if (!job.name_failed_row) Rcpp::stop(message);
  const char* what = job.rows.queries == nullptr ? "indexed row" : "query row";
  // The message goes in as an argument, not as the format, so a percent sign in it is printed as
  // it stands.
  Rcpp::stop("%s (%s %llu)", message.c_str(), what, row);
}

}  // namespace torvinex
