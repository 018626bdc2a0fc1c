// The index library and the types the module uses from it. Each variant unit
// includes this file inside a namespace of its own (so there is no include
// guard), after every standard header that the library includes.
#include <kissrandom.h>
#include <annoylib.h>
#include "tree_build_policy.h"

// The library's index with read access to its nodes, which the search
// graph's build and walk compute distances on and descend for seeds.
template <typename Base>
class ItemNodeIndex : public Base {
 public:
  using Base::Base;
  // Item `item`'s node, or any node of the trees by its number.
  const typename Base::Node* item_node(int32_t item) const { return this->_get(item); }
  const std::vector<int32_t>& roots() const { return this->_roots; }
  // The most items a leaf lists in place of a vector.
  int32_t leaf_capacity() const { return this->_K; }
};

// Index over rows of a reference matrix: item i is row i, coordinates are floats.
struct AnnoyLibrary {
  // Built by the library's single-threaded policy: the same file as the
  // library itself writes for the seed. Also used to load files.
  template <typename Distance>
  using Index = ItemNodeIndex<Annoy::AnnoyIndex<int32_t, float, Distance, Kiss64Random,
                                                Annoy::AnnoyIndexSingleThreadedBuildPolicy>>;
  // Built by worker threads, each tree from the seed and its own number: the
  // same file for every thread count; its files have the same format.
  template <typename Distance>
  using OrderedIndex = OrderedForestIndex<int32_t, float, Distance, Kiss64Random>;
  using Euclidean = Annoy::Euclidean;
  using Angular = Annoy::Angular;
  using Manhattan = Annoy::Manhattan;
  using DotProduct = Annoy::DotProduct;
};
