// The one door to the index library's protected members: everything the
// module reads or sets inside the library's index goes through the class
// below, so that a change of the library's internals shows here alone. Each
// variant unit includes this file inside its namespace, after the library
// (so there is no include guard).

template <typename Base>
class LibraryAccess : public Base {
 public:
  using Base::Base;
  using Node = typename Base::Node;
  using Item = int32_t;

  // Item `item`'s node, or any node of the trees by its number.
  const Node* item_node(Item item) const { return this->_get(item); }
  const std::vector<Item>& roots() const { return this->_roots; }
  // The most items a leaf lists in place of a vector.
  Item leaf_capacity() const { return this->_K; }

 protected:
  Item n_items() const { return this->_n_items; }
  Item n_nodes() const { return this->_n_nodes; }
  // The seed set by set_seed(), from which the library's trees grow.
  typename Base::R seed() const { return this->_seed; }

  // One tree over `items`, grown by the library's own split rule.
  template <typename Random, typename Policy>
  Item make_tree(const std::vector<Item>& items, Random& random, Policy& policy) {
    return this->_make_tree(items, true, random, policy);
  }

  // The nodes as they stand in memory, for the forest's renumbering.
  torvinex::NodeArray node_array() const {
    const torvinex::NodeLayout layout{Base::D::name(), this->_s, offsetof(Node, children),
                                      this->_K};
    return torvinex::NodeArray{static_cast<char*>(this->_nodes), layout, this->_n_items};
  }

  // Sets the forest the build made: its node count and its roots.
  void set_forest(Item n_nodes, std::vector<Item> roots) {
    this->_n_nodes = n_nodes;
    this->_roots = std::move(roots);
  }
};
