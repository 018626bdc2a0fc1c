// The index library and the types the module uses from it. Each variant unit
// includes this file inside a namespace of its own (so there is no include
// guard), after every standard header that the library includes.
// The library grows the index file it builds with unqualified calls of
// ftruncate() and mremap(): these declarations make them the module's
// (files/disk_space.h, read by library_prelude.h), which allocate the
// file's blocks before the library maps them.
using torvinex::ftruncate;
using torvinex::mremap;

#include <kissrandom.h>
#include <annoylib.h>
#include "annoy/library_access.h"
#include "annoy/origin_dot_product.h"
#include "annoy/tree_build_policy.h"

// Index over rows of a reference matrix: item i is row i, coordinates are floats.
struct AnnoyLibrary {
  // Built by the library's single-threaded policy: the same file as the
  // library itself writes for the seed. Also used to load files.
  template <typename Distance>
  using Index = LibraryAccess<Annoy::AnnoyIndex<int32_t, float, Distance, Kiss64Random,
                                                Annoy::AnnoyIndexSingleThreadedBuildPolicy>>;
  // Built by worker threads, each tree from the seed and its own number: the
  // same file for every thread count; its files have the same format. Its
  // dot trees split through the origin (see origin_dot_product.h); files
  // are loaded as the library's own.
  template <typename Distance>
  using OrderedIndex = OrderedForestIndex<int32_t, float, GrownAs<Distance>, Kiss64Random>;
  using Random = Kiss64Random;
  using Euclidean = Annoy::Euclidean;
  using Angular = Annoy::Angular;
  using Manhattan = Annoy::Manhattan;
  using DotProduct = Annoy::DotProduct;
};
