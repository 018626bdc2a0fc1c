// The structural walk over an index file's nodes.
#include "files/index_file_walk.h"

#include "engine/failure.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace torvinex {
namespace {

[[noreturn]] void refuse_index_file(const std::string& path, const NodeLayout& layout, int n_dim,
                                    const std::string& problem) {
  fail("the index file %s is not a valid %s index of dimension %d: %s; it is damaged, or "
             "was built with another metric or dimension",
             path, layout.metric_name, n_dim, problem);
}

// Reads the nodes of an index file through a window of whole nodes, refilled
// with pread() as the walk moves forwards or backwards. Reading took half the
// time of mapping the file where every first touch of a mapped page is dear
// (as in a virtual machine), and a file truncated meanwhile gives an error
// rather than a SIGBUS.
class NodeReader {
 public:
  NodeReader(const FileDescriptor& file, const std::string& path, size_t node_size,
             size_t n_nodes)
      : file_(file),
        path_(path),
        node_size_(node_size),
        n_nodes_(n_nodes),
        capacity_(std::max<size_t>(1, kWindowBytes / node_size)),
        window_(capacity_ * node_size) {}

  const unsigned char* node(size_t i) {
    if (i < first_) {
      fill(i + 1 > capacity_ ? i + 1 - capacity_ : 0);
    } else if (i >= first_ + count_) {
      fill(i);
    }
    return window_.data() + (i - first_) * node_size_;
  }

 private:
  static constexpr size_t kWindowBytes = 1 << 20;

  void fill(size_t first) {
    first_ = first;
    count_ = std::min(capacity_, n_nodes_ - first);
    read_index_file(file_, path_, static_cast<off_t>(first * node_size_), count_ * node_size_,
                    window_.data());
  }

  const FileDescriptor& file_;
  const std::string& path_;
  size_t node_size_;
  size_t n_nodes_;
  size_t capacity_;
  std::vector<unsigned char> window_;
  size_t first_ = 0;
  size_t count_ = 0;
};

// The values of the nodes, against what the library writes for the metric:
// every coordinate finite, split planes of unit length (or all zero, where
// the library gave up on a split and chose sides at random), and beside each
// item what the metric stores there. Files of two metrics whose nodes have
// one size (angular of dimension d + 1 and dot of d, for example) have the
// same tree structure; these values tell them apart.
class NodeValueCheck {
 public:
  NodeValueCheck(const std::string& path, const NodeLayout& layout, int n_dim)
      : path_(path), layout_(layout), n_dim_(n_dim) {}

  void check_item(size_t node, const unsigned char* bytes) {
    const double length = squared_length(node, bytes, "item");
    const float extra = read_float(bytes + layout_.extra_offset);
    if (layout_.extra == NodeExtra::kSquaredLength) {
      // Files of older versions of the library store no length (0).
      if (extra != 0 && !close_to(extra, length)) {
        refuse("item %zu stores a squared length of %g, but its vector's is %g", node, extra,
               length);
      }
      stored_lengths_ = stored_lengths_ || extra != 0;
      const float first = read_float(bytes + layout_.vector_offset);
      note_length(length, first);
    } else if (layout_.extra == NodeExtra::kDotFactor) {
      if (read_id(bytes + layout_.children_offset) != 0 ||
          read_id(bytes + layout_.children_offset + sizeof(NodeId)) != 0) {
        refuse("item %zu has children, which no item of a dot index has", node);
      }
      if (!std::isfinite(extra) || extra < 0) {
        refuse("item %zu has a dot factor of %g, not a finite number of at least 0", node, extra);
      }
      note_length(length + static_cast<double>(extra) * extra, extra);
    }
  }

  void check_plane(size_t node, const unsigned char* bytes) {
    double length = squared_length(node, bytes, "split node");
    const float extra = read_float(bytes + layout_.extra_offset);
    if (!std::isfinite(extra)) refuse("split node %zu holds a value that is not finite", node);
    // A split the library gave up on keeps its extra coordinate but a zero vector.
    if (length == 0) return;
    if (layout_.extra == NodeExtra::kDotFactor) length += static_cast<double>(extra) * extra;
    // The library normalises a plane by its length computed in single
    // precision. Where the squares of its coordinates are subnormal (data of
    // magnitude 1e-19 and below) each rounds by up to half the smallest
    // subnormal, so a computed squared length that is not 0 falls short of
    // the true one by at most n_dim such halves, and the plane's squared
    // length reaches up to 1 + n_dim / 2; one computed as 0 leaves the plane
    // as it was, shorter than 1. A point's side does not depend on a plane's
    // positive scale, so only a plane longer than that is damage.
    if (length > 1 + kRelativeTolerance + 0.5 * n_dim_) {
      refuse("split node %zu has a plane of squared length %g, not 1", node, length);
    }
  }

  // The rules over all items, once every item was checked. The longest item
  // of a dot index gets a dot factor of 0, less what rounding the squares
  // of lengths in single precision leaves.
  void check_items_together() const {
    const bool equal_lengths = longest_ >= 0 && close_to(longest_, shortest_);
    const bool smallest_first_near_zero =
        smallest_first_ >= 0 && smallest_first_ <= kZeroFraction * std::sqrt(longest_);
    if (layout_.extra == NodeExtra::kDotFactor) {
      if (!equal_lengths) {
        refuse("its items' lengths with their dot factors range from %g to %g, but a dot "
               "index makes them equal",
               std::sqrt(shortest_), std::sqrt(longest_));
      }
      if (!smallest_first_near_zero) {
        refuse("its smallest dot factor is %g, not the 0 of the longest item", smallest_first_);
      }
    } else if (layout_.extra == NodeExtra::kSquaredLength && n_dim_ > 1 && !stored_lengths_ &&
               equal_lengths && longest_ > 0 && smallest_first_near_zero) {
      refuse("its items store no lengths and look like those of a dot index of dimension %d "
             "(equal lengths, and a first coordinate of at least 0 that is 0 for the longest)",
             n_dim_ - 1);
    }
  }

 private:
  static constexpr double kRelativeTolerance = 1e-3;
  static constexpr double kZeroFraction = 1e-2;

  template <typename... Arguments>
  [[noreturn]] void refuse(const char* problem, Arguments&&... arguments) const {
    refuse_index_file(path_, layout_, n_dim_,
                      format_text(problem, std::forward<Arguments>(arguments)...));
  }

  static float read_float(const unsigned char* bytes) {
    float value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
  }
  static NodeId read_id(const unsigned char* bytes) {
    NodeId value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
  }

  static bool close_to(double expected, double value) {
    // A length beyond float range is stored as infinity.
    if (std::isinf(expected) && value > std::numeric_limits<float>::max()) return true;
    return std::fabs(value - expected) <= kRelativeTolerance * std::fabs(expected) + 1e-30;
  }

  double squared_length(size_t node, const unsigned char* bytes, const char* what) const {
    double sum = 0;
    const unsigned char* vector = bytes + layout_.vector_offset;
    for (int z = 0; z < n_dim_; ++z) {
      const double value = read_float(vector + z * sizeof(float));
      if (!std::isfinite(value)) refuse("%s %zu holds a value that is not finite", what, node);
      sum += value * value;
    }
    return sum;
  }

  // Notes an item's squared length and its first coordinate: the dot factor,
  // or, for an angular file that may be a dot one, what would be it.
  void note_length(double length, double first) {
    longest_ = std::max(longest_, length);
    shortest_ = std::min(shortest_, length);
    smallest_first_ = std::min(smallest_first_, first);
  }

  const std::string& path_;
  const NodeLayout& layout_;
  int n_dim_;
  double longest_ = -1;
  double shortest_ = std::numeric_limits<double>::infinity();
  double smallest_first_ = std::numeric_limits<double>::infinity();
  bool stored_lengths_ = false;
};

// One pass over the nodes of a file, checking every node a search
// could reach against what the library itself writes: items first, each
// with one descendant; then leaves listing items, and split nodes whose two
// children come before them (the library writes a node only after both its
// children, whether it builds on one thread or several, so no walk down from
// a root can come back to a node); the copies of the roots last.
class IndexFileWalk {
 public:
  IndexFileWalk(const std::string& path, const NodeLayout& layout, int n_dim, NodeReader& nodes,
                size_t n_nodes)
      : path_(path),
        layout_(layout),
        n_dim_(n_dim),
        nodes_(nodes),
        n_nodes_(n_nodes),
        values_(path, layout, n_dim) {}

  IndexFileSummary run() {
    NodeId n_items = 0;
    const std::vector<size_t> roots = find_roots(n_items);
    if (n_items < 1) refuse("its roots claim %d items", n_items);
    if (static_cast<size_t>(n_items) >= n_nodes_) {
      refuse("its roots claim %d items, but its nodes number only %zu", n_items, n_nodes_);
    }
    check_items(n_items);
    check_tree_nodes(n_items, roots);
    return IndexFileSummary{n_items, static_cast<int>(roots.size())};
  }

 private:
  // How far a search has reached a node that is not an item.
  enum Reach : char { kUnreached, kReached, kRootCopy };

  template <typename... Arguments>
  [[noreturn]] void refuse(const char* problem, Arguments&&... arguments) const {
    refuse_index_file(path_, layout_, n_dim_,
                      format_text(problem, std::forward<Arguments>(arguments)...));
  }

  static NodeId read_id(const unsigned char* bytes) {
    NodeId value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
  }
  static NodeId descendants(const unsigned char* node) { return read_id(node); }
  NodeId child(const unsigned char* node, size_t slot) const {
    return read_id(node + layout_.children_offset + slot * sizeof(NodeId));
  }
  NodeId descendants(size_t node) { return descendants(nodes_.node(node)); }
  NodeId child(size_t node, size_t slot) { return child(nodes_.node(node), slot); }

  // The roots exactly as the library's load() finds them: the nodes at the
  // end of the file with as many descendants as the last one, less the last
  // original root that precedes the copies of all roots. Sets `n_items` to
  // their count of descendants, which the library takes as the item count.
  std::vector<size_t> find_roots(NodeId& n_items) {
    std::vector<size_t> roots;
    NodeId m = -1;
    for (size_t i = n_nodes_; i-- > 0;) {
      const NodeId k = descendants(i);
      if (m != -1 && k != m) break;
      roots.push_back(i);
      m = k;
    }
    if (roots.size() > 1 && child(roots.front(), 0) == child(roots.back(), 0)) roots.pop_back();
    n_items = m;
    return roots;
  }

  void check_items(NodeId n_items) {
    for (size_t i = 0; i < static_cast<size_t>(n_items); ++i) {
      const unsigned char* node = nodes_.node(i);
      const NodeId count = descendants(node);
      if (count != 1) refuse("node %zu should hold an item but claims %d descendants", i, count);
      values_.check_item(i, node);
    }
    values_.check_items_together();
  }

  void check_leaf(size_t node, const unsigned char* bytes, NodeId count, NodeId n_items) const {
    // A leaf of one item is the root of an index of one item.
    if (count == 1 && n_items != 1) refuse("node %zu claims 1 descendant but is no item", node);
    for (size_t slot = 0; slot < static_cast<size_t>(count); ++slot) {
      const NodeId item = child(bytes, slot);
      if (item < 0 || item >= n_items) {
        refuse("node %zu lists item %d, but the index has %d items", node, item, n_items);
      }
    }
  }

  // Checks every node that is not an item, from the last down, marking the
  // nodes each reached split node points at: a node reached twice would let
  // a search visit a subtree as many times as there are paths to it. Two
  // roots may share their children: the library keeps a root's copy beside
  // the original when the copy of the last root is not the last root built.
  void check_tree_nodes(NodeId n_items, const std::vector<size_t>& roots) {
    const size_t first = static_cast<size_t>(n_items);
    std::vector<Reach> reach(n_nodes_ - first, kUnreached);
    std::map<std::pair<NodeId, NodeId>, size_t> root_children;
    for (size_t root : roots) {
      if (root < first) continue;
      Reach& root_reach = reach[root - first];
      root_reach = kReached;
      if (descendants(root) <= layout_.leaf_capacity) continue;
      const std::pair<NodeId, NodeId> children(child(root, 0), child(root, 1));
      const size_t sharing = ++root_children[children];
      if (sharing > 2) refuse("more than two of its roots point at node %d", children.first);
      if (sharing == 2) root_reach = kRootCopy;
    }
    for (size_t i = n_nodes_; i-- > first;) {
      const unsigned char* node = nodes_.node(i);
      const NodeId count = descendants(node);
      if (count < 1 || count > n_items) {
        refuse("node %zu claims %d descendants, but the index has %d items", i, count, n_items);
      }
      if (count <= layout_.leaf_capacity) {
        check_leaf(i, node, count, n_items);
        continue;
      }
      values_.check_plane(i, node);
      for (size_t slot = 0; slot < 2; ++slot) {
        const NodeId below = child(node, slot);
        if (below < 0 || static_cast<size_t>(below) >= n_nodes_) {
          refuse("node %zu points at node %d (the file has %zu nodes)", i, below, n_nodes_);
        }
        if (static_cast<size_t>(below) >= i) {
          refuse("node %zu points at node %d, which is not below it", i, below);
        }
        if (reach[i - first] != kReached || static_cast<size_t>(below) < first) continue;
        if (reach[below - first] != kUnreached) {
          refuse("node %d is reached twice from the roots", below);
        }
        reach[below - first] = kReached;
      }
    }
  }

  const std::string& path_;
  const NodeLayout& layout_;
  int n_dim_;
  NodeReader& nodes_;
  size_t n_nodes_;
  NodeValueCheck values_;
};

}  // namespace

IndexFileSummary walk_index_file(const std::string& path, const NodeLayout& layout, int n_dim,
                                 const FileDescriptor& file, size_t size) {
  const size_t node_size = layout.node_size;
  if (size == 0) refuse_index_file(path, layout, n_dim, "it is empty");
  if (size < node_size) {
    refuse_index_file(path, layout, n_dim,
                      format_text("it has %zu bytes, less than one node of %zu bytes", size,
                                  node_size));
  }
  if (size % node_size != 0) {
    refuse_index_file(path, layout, n_dim,
                      format_text("its %zu bytes are not a whole number of %zu-byte nodes", size,
                                  node_size));
  }
  const size_t n_nodes = size / node_size;
  if (n_nodes > static_cast<size_t>(std::numeric_limits<NodeId>::max())) {
    refuse_index_file(path, layout, n_dim,
                      format_text("it has %zu nodes, more than the library can number", n_nodes));
  }
  NodeReader nodes(file, path, node_size, n_nodes);
  return IndexFileWalk(path, layout, n_dim, nodes, n_nodes).run();
}

}  // namespace torvinex
