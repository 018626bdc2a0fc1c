// What the module reads off the index library's types: the node layout of
// each metric and the generator's default seed. The library is compiled here
// at R's flags only for these.
#include "annoy/library_prelude.h"

#include "annoy/library_metric.h"
#include "annoy/index_build.h"
#include "annoy/node_layout.h"
#include "engine/metric.h"

namespace torvinex {
namespace layouts {
#include "annoy/annoy_library.h"
}  // namespace layouts

uint64_t library_default_seed() { return layouts::Kiss64Random::default_seed; }

NodeLayout node_layout(int metric, int n_dim) {
  using Library = layouts::AnnoyLibrary;
  return with_library_metric<Library>(Metric::from_code(metric), [n_dim](auto tag) {
    using Distance = typename decltype(tag)::type;
    using Index = typename Library::template Index<Distance>;
    using Node = typename Index::Node;
    const size_t node_size = offsetof(Node, v) + static_cast<size_t>(n_dim) * sizeof(float);
    const size_t children_offset = offsetof(Node, children);
    NodeExtra extra;
    size_t extra_offset;
    if constexpr (std::is_same<Distance, typename Library::DotProduct>::value) {
      extra = NodeExtra::kDotFactor;
      extra_offset = offsetof(Node, dot_factor);
    } else if constexpr (std::is_same<Distance, typename Library::Angular>::value) {
      extra = NodeExtra::kSquaredLength;
      extra_offset = offsetof(Node, norm);
    } else {
      extra = NodeExtra::kPlaneOffset;
      extra_offset = offsetof(Node, a);
    }
    return NodeLayout{Index::D::name(),
                      node_size,
                      children_offset,
                      static_cast<NodeId>((node_size - children_offset) / sizeof(NodeId)),
                      offsetof(Node, v),
                      extra,
                      extra_offset};
  });
}

}  // namespace torvinex
