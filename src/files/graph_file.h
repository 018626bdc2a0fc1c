// The search graph file kept beside an index (`<index>.graph`): a header,
// then the neighbour lists of every item as flat arrays, n_items + 1 64-bit
// offsets and n_edges 32-bit item numbers. Item i's neighbours are
// ids[offsets[i]] .. ids[offsets[i + 1] - 1], nearest first. The header
// binds the file to the fingerprint of the index it was built from. Search
// maps the file read-only; it is checked structurally first, so a damaged
// or foreign file is an error and never a read outside the mapping.
#ifndef TORVINEX_GRAPH_FILE_H
#define TORVINEX_GRAPH_FILE_H

#include "engine/search_graph.h"
#include "files/mapping.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace torvinex {

constexpr char kGraphMagic[8] = {'T', 'V', 'X', 'G', 'R', 'A', 'P', 'H'};
constexpr uint32_t kGraphVersion = 1;

struct GraphHeader {
  char magic[8];
  uint32_t version;
  uint32_t max_degree;
  uint64_t n_items;
  uint64_t n_edges;
  uint64_t fingerprint;  // of the index file, as its record holds it
  uint64_t offsets_at;   // byte position of the offsets
  uint64_t ids_at;       // byte position of the item numbers
  uint64_t reserved;
};
static_assert(sizeof(GraphHeader) == 64, "the graph file header is 64 bytes");

// The 16 hexadecimal digits of an index fingerprint as a number; refuses
// anything else.
uint64_t parse_fingerprint(const std::string& hex);

// Writes `lists` to the new file `path` (the caller renames it into place),
// refusing a disk that fills up.
void write_graph_file(const std::string& path, const GraphLists& lists, uint64_t fingerprint);

// A graph file mapped read-only after its structure was checked against the
// index it must belong to; unmapped when destroyed.
class MappedGraph {
 public:
  MappedGraph(const std::string& path, uint64_t n_items, uint64_t fingerprint);
  MappedGraph(const MappedGraph&) = delete;
  MappedGraph& operator=(const MappedGraph&) = delete;

  uint64_t n_items() const { return n_items_; }
  uint32_t max_degree() const { return max_degree_; }
  uint64_t n_edges() const { return offsets_[n_items_]; }
  // The lists, for the walk; valid while the graph is mapped.
  SearchGraphView view() const { return SearchGraphView(n_items_, offsets_, ids_); }

 private:
  ReadOnlyMapping mapping_;
  uint64_t n_items_ = 0;
  uint32_t max_degree_ = 0;
  const uint64_t* offsets_ = nullptr;
  const uint32_t* ids_ = nullptr;
};

}  // namespace torvinex

#endif  // TORVINEX_GRAPH_FILE_H
