// What the forest's code reads of the index library's index type, written
// down in one place: the members that forest_view.h uses, and through it
// the engine's searches, each checked when a ForestTraits<Index> is
// instantiated, so that an index type without one fails to compile here,
// naming the member, rather than deep inside a search. Outside annoy/,
// which includes the library, only forest/ names these members.
//
// From the index type `Index` (the library's index as annoy/library_access.h
// opens it):
//   Index::Node            a node; `n_descendants` (int32_t), `children`
//                          (int32_t[2], over which a leaf lists its items)
//                          and `v` (the float vector, the node's last field)
//   Index::D               the metric's distances, all static:
//     zero_value<Node>(Node*)             clears a node's fields
//     init_node(Node*, int n_dim)         finishes a node from its vector
//     distance(const Node*, const Node*, int n_dim) -> float, raw
//     normalized_distance(float) -> float the distance the library reports
//     margin(const Node*, const float*, int n_dim) -> float, of a split
//     pq_distance(float, float, int side) -> float, the best-first priority
//     pq_initial_value<float>() -> float  a root's priority
//   index.item_node(int32_t) -> const Node*      an item's or a tree node
//   index.roots() -> const std::vector<int32_t>& the trees' roots
//   index.leaf_capacity() -> int32_t             most items a leaf lists
//   index.get_item(int32_t, float*)              an item's vector
//   index.get_distance(int32_t, int32_t) -> float, as the library reports it
//   index.get_nns_by_item(int32_t, size_t n, int search_k,
//                         std::vector<int32_t>*, std::vector<float>*)
//   index.get_nns_by_vector(const float*, size_t n, int search_k,
//                           std::vector<int32_t>*, std::vector<float>*)
//                                                the forest's own search
#ifndef TORVINEX_FOREST_FOREST_TRAITS_H
#define TORVINEX_FOREST_FOREST_TRAITS_H

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace torvinex {
namespace forest_detail {

template <typename T, typename = void>
struct has_node_fields : std::false_type {};
template <typename T>
struct has_node_fields<
    T, std::void_t<decltype(std::declval<const typename T::Node&>().n_descendants),
                   decltype(std::declval<const typename T::Node&>().children[1]),
                   decltype(std::declval<const typename T::Node&>().v[0])>>
    : std::is_same<std::decay_t<decltype(std::declval<const typename T::Node&>().n_descendants)>,
                   int32_t> {};

template <typename T, typename = void>
struct has_node_preparation : std::false_type {};
template <typename T>
struct has_node_preparation<
    T, std::void_t<decltype(T::D::template zero_value<typename T::Node>(
                       std::declval<typename T::Node*>())),
                   decltype(T::D::init_node(std::declval<typename T::Node*>(), 1))>>
    : std::true_type {};

template <typename T, typename = void>
struct has_distances : std::false_type {};
template <typename T>
struct has_distances<
    T, std::void_t<decltype(T::D::distance(std::declval<const typename T::Node*>(),
                                           std::declval<const typename T::Node*>(), 1)),
                   decltype(T::D::normalized_distance(0.0f))>>
    : std::is_convertible<decltype(T::D::distance(std::declval<const typename T::Node*>(),
                                                  std::declval<const typename T::Node*>(), 1)),
                          float> {};

template <typename T, typename = void>
struct has_split_order : std::false_type {};
template <typename T>
struct has_split_order<
    T, std::void_t<decltype(T::D::margin(std::declval<const typename T::Node*>(),
                                         std::declval<const float*>(), 1)),
                   decltype(T::D::pq_distance(0.0f, 0.0f, 0)),
                   decltype(T::D::template pq_initial_value<float>())>> : std::true_type {};

template <typename T, typename = void>
struct has_forest_access : std::false_type {};
template <typename T>
struct has_forest_access<
    T, std::void_t<decltype(std::declval<const T&>().item_node(int32_t{0})),
                   decltype(std::declval<const T&>().leaf_capacity())>>
    : std::conjunction<
          std::is_same<decltype(std::declval<const T&>().item_node(int32_t{0})),
                       const typename T::Node*>,
          std::is_convertible<decltype(std::declval<const T&>().roots()),
                              const std::vector<int32_t>&>> {};

template <typename T, typename = void>
struct has_item_access : std::false_type {};
template <typename T>
struct has_item_access<
    T, std::void_t<decltype(std::declval<const T&>().get_item(int32_t{0}, std::declval<float*>())),
                   decltype(std::declval<const T&>().get_distance(int32_t{0}, int32_t{0}))>>
    : std::true_type {};

template <typename T, typename = void>
struct has_forest_search : std::false_type {};
template <typename T>
struct has_forest_search<
    T, std::void_t<decltype(std::declval<const T&>().get_nns_by_item(
                       int32_t{0}, size_t{1}, -1, std::declval<std::vector<int32_t>*>(),
                       std::declval<std::vector<float>*>())),
                   decltype(std::declval<const T&>().get_nns_by_vector(
                       std::declval<const float*>(), size_t{1}, -1,
                       std::declval<std::vector<int32_t>*>(),
                       std::declval<std::vector<float>*>()))>> : std::true_type {};

}  // namespace forest_detail

// The nodes and distances of the index type `Index`, checked to have every
// member listed above.
template <typename Index>
struct ForestTraits {
  static_assert(forest_detail::has_node_fields<Index>::value,
                "Index::Node needs int32_t n_descendants, children[2] and the vector v");
  static_assert(forest_detail::has_node_preparation<Index>::value,
                "Index::D needs zero_value<Node>(Node*) and init_node(Node*, int)");
  static_assert(forest_detail::has_distances<Index>::value,
                "Index::D needs distance(const Node*, const Node*, int) and "
                "normalized_distance(float)");
  static_assert(forest_detail::has_split_order<Index>::value,
                "Index::D needs margin(), pq_distance() and pq_initial_value<float>()");
  static_assert(forest_detail::has_forest_access<Index>::value,
                "Index needs item_node(int32_t) -> const Node*, roots() and leaf_capacity()");
  static_assert(forest_detail::has_item_access<Index>::value,
                "Index needs get_item(int32_t, float*) and get_distance(int32_t, int32_t)");
  static_assert(forest_detail::has_forest_search<Index>::value,
                "Index needs get_nns_by_item() and get_nns_by_vector()");

  using Node = typename Index::Node;
  using D = typename Index::D;

  // The bytes of a node up to its vector's end, for n_dim coordinates.
  static size_t node_bytes(int n_dim) {
    return offsetof(Node, v) + sizeof(float) * static_cast<size_t>(n_dim);
  }

  // The items a leaf lists: the library stores them from its `children`
  // field on, over the space of the vector, so they are read through the
  // node's bytes rather than past the two-element array's bound.
  static const int32_t* leaf_items(const Node* leaf) {
    return reinterpret_cast<const int32_t*>(reinterpret_cast<const char*>(leaf) +
                                            offsetof(Node, children));
  }
};

}  // namespace torvinex

#endif  // TORVINEX_FOREST_FOREST_TRAITS_H
