// The build and search code compiled once per instruction set. Each variant
// unit includes the index library inside a namespace of its own, so the
// library's code for one instruction set never shares a symbol with another's,
// and fills an AnnoyVariant with its entry points; the routines call the
// variant chosen for the CPU at run time.
#ifndef TORVINEX_ANNOY_VARIANT_H
#define TORVINEX_ANNOY_VARIANT_H

#include "annoy/handle.h"
#include "annoy/index_build.h"
#include "annoy/library_metric.h"
#include "engine/metric.h"

#include <memory>
#include <string>
#include <utility>

// The vector variants need GCC's target pragmas on x86-64; elsewhere only the
// baseline variant exists.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 7
#define TORVINEX_X86_VARIANTS 1
#endif

namespace torvinex {

// Entry points of one compiled variant.
struct AnnoyVariant {
  BuiltIndex (*build)(const Metric& metric, const RowSource& rows, const BuildJob& job);
  std::unique_ptr<AnnoyHandleBase> (*open)(const Metric& metric, IndexFile file, int n_ref,
                                           int n_dim, bool prefault);
};

template <typename Library>
BuiltIndex build_variant(const Metric& metric, const RowSource& rows, const BuildJob& job) {
  return with_library_metric<Library>(metric, [&](auto tag) {
    using Distance = typename decltype(tag)::type;
    if (job.ordered_forest) {
      return build_annoy_index<typename Library::template OrderedIndex<Distance>>(rows, job);
    }
    return build_annoy_index<typename Library::template Index<Distance>>(rows, job);
  });
}

template <typename Library>
std::unique_ptr<AnnoyHandleBase> open_variant(const Metric& metric, IndexFile file, int n_ref,
                                              int n_dim, bool prefault) {
  return with_library_metric<Library>(metric, [&](auto tag) -> std::unique_ptr<AnnoyHandleBase> {
    using Index = typename Library::template Index<typename decltype(tag)::type>;
    return std::unique_ptr<AnnoyHandleBase>(
        new LoadedAnnoyHandle<Index>(std::move(file), metric, n_ref, n_dim, prefault));
  });
}

template <typename Library>
constexpr AnnoyVariant make_variant() {
  return AnnoyVariant{&build_variant<Library>, &open_variant<Library>};
}

extern const AnnoyVariant baseline_variant;
#ifdef TORVINEX_X86_VARIANTS
extern const AnnoyVariant avx2_variant;
extern const AnnoyVariant avx512_variant;
#endif

// The fastest variant this CPU can run (or the one the package was built to
// use alone).
const AnnoyVariant& selected_variant();

}  // namespace torvinex

#endif  // TORVINEX_ANNOY_VARIANT_H
