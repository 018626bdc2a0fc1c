// The build and search code compiled once per instruction set. Each variant
// unit includes the index library inside a namespace of its own, so the
// library's code for one instruction set never shares a symbol with another's,
// and fills an AnnoyVariant with its entry points (variant_prelude.h); the
// routines call the variant chosen for the CPU at run time.
#ifndef TORVINEX_ANNOY_VARIANT_H
#define TORVINEX_ANNOY_VARIANT_H

#include "forest/node_layout.h"

#include <cstdint>
#include <memory>

// The vector variants need GCC's target pragmas on x86-64; elsewhere only the
// baseline variant exists.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 7
#define TORVINEX_X86_VARIANTS 1
#endif

namespace torvinex {

// Declared by the units that call a variant (index_build.h, handle.h), which
// sit above this choice of one.
struct BuildJob;
struct BuiltIndex;
class AnnoyHandleBase;

// The entry points' arguments and results, declared by the engine and the
// files; the units that call an entry point or fill one in read them there.
class Metric;
class RowSource;
class IndexFile;
struct SearchJob;
struct RadiusJob;
struct GraphLists;
class NeighbourGraph;
struct RefineSettings;
struct RefineOutcome;
class ProgressSink;

// Entry points of one compiled variant. A handle is only ever passed to the
// variant that opened it.
struct AnnoyVariant {
  BuiltIndex (*build)(const Metric& metric, const RowSource& rows, const BuildJob& job);
  std::unique_ptr<AnnoyHandleBase> (*open)(const Metric& metric, IndexFile file, int n_ref,
                                           int n_dim, bool prefault);
  void (*search)(const AnnoyHandleBase& handle, const SearchJob& job);
  void (*exact_items)(const AnnoyHandleBase& handle, const SearchJob& job);
  void (*exact_rows)(const Metric& metric, const RowSource& reference, const SearchJob& job);
  void (*radius)(const AnnoyHandleBase& handle, const RadiusJob& job);
  GraphLists (*prune)(const AnnoyHandleBase& handle, std::unique_ptr<int32_t[]> knn, int k,
                      int degree, int n_threads);
  RefineOutcome (*refine)(const AnnoyHandleBase& handle, NeighbourGraph& graph,
                          const RefineSettings& settings, ProgressSink* progress);
  void (*read_items)(const AnnoyHandleBase& handle, const int* rows, int n_rows, double* out);
  // What the module reads off the library's types (see node_layout() and
  // library_default_seed() below), the same in every variant.
  NodeLayout (*node_layout)(int metric, int n_dim);
  uint64_t default_seed;
};

extern const AnnoyVariant baseline_variant;
#ifdef TORVINEX_X86_VARIANTS
extern const AnnoyVariant avx2_variant;
extern const AnnoyVariant avx512_variant;
#endif

// The fastest variant this CPU can run (or the one the package was built to
// use alone).
const AnnoyVariant& selected_variant();

// What the module reads off the index library's types, from the selected
// variant's copy of the library (they are the same in all), so that the
// library is compiled in the variants alone: the node layout of an index of
// the metric with code `metric` and dimension `n_dim`, taken from the
// library's own node types and computed as its index's constructor computes
// its node size and leaf capacity; and the seed the library's own builds use
// when none is asked for.
NodeLayout node_layout(int metric, int n_dim);
uint64_t library_default_seed();

}  // namespace torvinex

#endif  // TORVINEX_ANNOY_VARIANT_H
