// The dot metric as this package grows its trees: the library's DotProduct
// with every split plane through the origin of the rows' own space. Each
// variant unit includes this file inside its namespace, after the library
// (so there is no include guard).
//
// The library turns inner products into angles by giving each item an extra
// coordinate (its "dot factor", sqrt(M^2 - |x|^2) for the longest item's
// length M) and splits on planes of unit length over all f + 1 coordinates.
// Its margin of a point y is then dot(plane, y) + factor^2, the plane's
// extra coordinate squared, a term of order 1 whatever the rows' scale:
// rows of magnitude 1e-3 all fall on one side of every plane, the library
// gives up on the split and chooses sides at random, and a search of its
// default effort finds a tenth of the nearest rows. Here each plane keeps
// the library's two means but drops its extra coordinate (and is made of
// unit length again), so that the margin is dot(plane, y): its sign does
// not depend on the scale of the rows nor of the queries, and the library's
// own search of such a file, by this package or by any other reader of the
// format, follows the planes its items were split by. Files of this type
// have the library's format; those the library built are searched as it
// searches them.
//
// The extra coordinate dropped is stored as -0: a zero for every margin,
// whose bits, read as a node number where a euclidean or manhattan index
// keeps a split's second child, are negative, so that the file check still
// tells a dot file from those (as the library's dot factors, read so, are
// beyond the nodes of any file of fewer than 8 million).

struct OriginDotProduct : Annoy::DotProduct {
  template <typename S, typename T, typename Random>
  static inline void create_split(const std::vector<Node<S, T>*>& nodes, int f, size_t s,
                                  Random& random, Node<S, T>* n) {
    Annoy::DotProduct::create_split(nodes, f, s, random, n);
    n->dot_factor = -0.0f;
    Annoy::Base::normalize<T, Node<S, T>>(n, f);
  }
};

// The metric type this package grows the trees of the library's `Distance`
// with: OriginDotProduct for dot, the library's own for the others.
template <typename Distance>
struct GrownAsType {
  using type = Distance;
};
template <>
struct GrownAsType<Annoy::DotProduct> {
  using type = OriginDotProduct;
};
template <typename Distance>
using GrownAs = typename GrownAsType<Distance>::type;
