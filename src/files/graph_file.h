// The search graph file kept beside an index (`<index>.graph`): a header,
// then the neighbour lists of every item as flat arrays, n_items + 1 64-bit
// offsets and n_edges 32-bit item numbers. Item i's neighbours are
// ids[offsets[i]] .. ids[offsets[i + 1] - 1], nearest first. The header
// binds the file to the fingerprint of the index it was built from and
// holds the XXH3 checksum of every byte after it (version 1 files, written
// before the checksum, are refused). Search
// reads the file into memory and checks it there (its checksum, every offset
// and item number), so a damaged or foreign file is an error, and a file
// written afterwards cannot change what a search reads.
#ifndef TORVINEX_FILES_GRAPH_FILE_H
#define TORVINEX_FILES_GRAPH_FILE_H

#include "engine/search_graph.h"
#include "files/index_file.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace torvinex {

constexpr char kGraphMagic[8] = {'T', 'V', 'X', 'G', 'R', 'A', 'P', 'H'};
constexpr uint32_t kGraphVersion = 2;

struct GraphHeader {
  char magic[8];
  uint32_t version;
  uint32_t max_degree;
  uint64_t n_items;
  uint64_t n_edges;
  uint64_t fingerprint;  // of the index file, as its record holds it
  uint64_t offsets_at;   // byte position of the offsets
  uint64_t ids_at;       // byte position of the item numbers
  uint64_t checksum;     // XXH3 64-bit of the offsets and item numbers
};
static_assert(sizeof(GraphHeader) == 64, "the graph file header is 64 bytes");

// The 16 hexadecimal digits of an index fingerprint as a number; refuses
// anything else.
uint64_t parse_fingerprint(const std::string& hex);

// Writes `lists` to the new file `path` (the caller renames it into place),
// refusing a disk that fills up.
void write_graph_file(const std::string& path, const GraphLists& lists, uint64_t fingerprint);

// A graph file read into memory after its checksum and structure were
// checked against the index it must belong to, with the version of the file
// it was read from.
class InMemoryGraph {
 public:
  InMemoryGraph(const std::string& path, uint64_t n_items, uint64_t fingerprint);
  InMemoryGraph(const InMemoryGraph&) = delete;
  InMemoryGraph& operator=(const InMemoryGraph&) = delete;

  uint64_t n_items() const { return n_items_; }
  // The lists, for the walk; valid while this graph lives.
  SearchGraphView view() const {
    return SearchGraphView(n_items_, lists_.offsets.data(), lists_.ids.data());
  }

  // Refuses a graph file written in place since it was read, as a handle
  // refuses its index file: the graph read is no longer the file's. A graph
  // renamed into place (by annoy_add_graph() or a rebuild) leaves the one
  // read, which belongs to the index the handle loaded, in use.
  void check_unchanged() const;

 private:
  std::string path_;
  FileVersion version_;
  uint64_t n_items_ = 0;
  GraphLists lists_;
};

}  // namespace torvinex

#endif  // TORVINEX_FILES_GRAPH_FILE_H
