// The rows of a bigstatsr FBM, read through its backing file.
#include "r_fbm_rows.h"

#include "files/file_descriptor.h"
#include "files/mapping.h"
#include "r_matrix_shape.h"

#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace torvinex {
namespace {

// One table entry for each value a byte can take, 0 to 255, so that a stored byte is always a
// valid index.
constexpr int kCodeSize = 256;

// The first `needed_bytes` of the FBM's backing file at `path`, mapped.
ReadOnlyMapping map_backing_file(const std::string& path, uint64_t needed_bytes,
                                 const char* argument) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs that the R process starts.
  const OpenedFile opened = open_regular_file(path, O_RDONLY | O_CLOEXEC);
  // Handled apart from the other refusals because its message reports the system's error.
  if (opened.result == OpenResult::kCannotOpen) {
    Rcpp::stop("`%s` FBM's backing file %s cannot be opened: %s", argument, path,
               std::strerror(opened.error));
  }
  // A shorter file would fault when its missing values were read.
  if (opened.result != OpenResult::kOpened ||
      static_cast<uint64_t>(opened.status.st_size) < needed_bytes) {
    Rcpp::stop("`%s` FBM's backing file %s is not a regular file of the %llu bytes its "
               "values take",
               argument, path, static_cast<unsigned long long>(needed_bytes));
  }
  // Only the bytes the values take are mapped, so anything after them in a longer file is ignored.
  ReadOnlyMapping mapping(opened.file.get(), static_cast<size_t>(needed_bytes));
  if (!mapping.mapped()) {
    Rcpp::stop("`%s` FBM's backing file %s cannot be mapped: %s", argument, path,
               std::strerror(mapping.error()));
  }
  return mapping;
}

// Values of T stored column by column; with a code table, each stored value
// stands for its entry in the table.
template <typename T>
class FbmRows : public RowSource {
 public:
  FbmRows(const std::string& path, uint64_t n_rows, uint64_t n_cols, std::vector<double> code,
          const char* label, const char* argument)
      : RowSource(label),
        mapping_(map_backing_file(path, n_rows * n_cols * sizeof(T), argument)),
        values_(static_cast<const T*>(mapping_.address())),
        n_rows_(n_rows),
        n_cols_(n_cols),
        code_(std::move(code)) {}

  uint64_t n_rows() const override { return n_rows_; }
  uint64_t n_cols() const override { return n_cols_; }

 protected:
  // Stops at the first value that cannot be converted and returns false, with `out` filled only up
  // to that column.
  bool read_row(uint64_t row, float* out) const override {
    for (uint64_t col = 0; col < n_cols_; ++col) {
      // Columns lie one after another: with 1000 rows, row 2 of column 3 is element 2 + 3 * 1000 =
      // 3002.
      const T stored = values_[row + col * n_rows_];
      const bool readable = code_.empty() ? to_index_value(stored, out[col])
                                          : to_index_value(code_[stored], out[col]);
      if (!readable) return false;
    }
    return true;
  }
  // Looks at the values as doubles, before the narrowing to float that read_row() asks for.
  double largest_stored_magnitude(uint64_t row) const override {
    return largest_magnitude(n_cols_, [&](uint64_t col) {
      const T stored = values_[row + col * n_rows_];
      return code_.empty() ? static_cast<double>(stored) : code_[stored];
    });
  }

 private:
  // Must stay declared before `values_`: members are initialised in declaration order, and
  // `values_` takes its address from the finished mapping.
  ReadOnlyMapping mapping_;
  const T* values_;
  uint64_t n_rows_;
  uint64_t n_cols_;
  std::vector<double> code_;
};

uint64_t whole_count(const Rcpp::List& description, const char* field, const char* argument) {
  const double value = Rcpp::as<double>(description[field]);
  // Written as a negated condition so that NaN, which fails every comparison, is refused too. The
  // bound is 2^53, up to which a double holds every whole number; 2.5 fails because its floor is
  // 2.
  if (!(value >= 0 && value < 9007199254740992.0 && value == std::floor(value))) {
    Rcpp::stop("`%s` FBM description has an invalid `%s`", argument, field);
  }
  return static_cast<uint64_t>(value);
}

}  // namespace

std::unique_ptr<RowSource> make_fbm_rows(SEXP description, const char* label,
                                             const char* argument) {
  const Rcpp::List fields(description);
  const std::string path = Rcpp::as<std::string>(fields["path"]);
  const std::string type = Rcpp::as<std::string>(fields["type"]);
  const uint64_t n_rows = whole_count(fields, "nrow", argument);
  const uint64_t n_cols = whole_count(fields, "ncol", argument);
  // The shape is checked before the backing file is opened, so a bad shape is reported first.
  check_matrix_shape(n_rows, n_cols, label);
  std::vector<double> code;
  if (!Rf_isNull(fields["code"])) {
    code = Rcpp::as<std::vector<double>>(fields["code"]);
    // Only bytes may carry a table, because a 16-bit value could index past its 256 entries.
    if (code.size() != kCodeSize || type != "unsigned char") {
      Rcpp::stop("`%s` FBM's code table must have 256 values for its bytes", argument);
    }
  }
  // The type name fixes the element width, and with it the bytes required: 1000 x 20 values take
  // 40000 bytes here and 20000 as bytes.
  if (type == "unsigned short") {
    return std::unique_ptr<RowSource>(
        new FbmRows<uint16_t>(path, n_rows, n_cols, std::move(code), label, argument));
  }
  if (type == "unsigned char") {
    return std::unique_ptr<RowSource>(
        new FbmRows<uint8_t>(path, n_rows, n_cols, std::move(code), label, argument));
  }
  Rcpp::stop("`%s` FBM of type %s is attached as a big.matrix, not read here", argument, type);
}

}  // namespace torvinex
