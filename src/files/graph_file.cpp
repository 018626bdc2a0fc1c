// The search graph file: its write, and its checked read into memory.
#include "files/graph_file.h"

#include "files/file_descriptor.h"

#include "engine/failure.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace torvinex {
namespace {

// Writes a search graph as a header, the offsets and the item numbers, and loads one back only
// once the file agrees with its header and with the item count and fingerprint the caller gives.
// Both directions share lists_checksum(), so the writer and the reader hash the same bytes in the
// same order. Loading goes from cheap tests to dear ones: file type, size, header fields, then the
// arrays. The file version taken before the first read is compared once loading ends, and again by
// each later check_unchanged().
constexpr const char* kRebuildGraph =
    "; add the graph again with annoy_add_graph(), or rebuild the index with "
    "annoy_build(..., graph = TRUE)";

[[noreturn]] void refuse_graph_file(const std::string& path, const std::string& problem) {
  fail("the search graph file %s %s%s", path, problem, kRebuildGraph);
}

void write_graph_bytes(int descriptor, const std::string& path, const void* data, size_t count) {
  if (!write_all(descriptor, data, count)) {
    fail("cannot write the search graph file %s: %s", path, std::strerror(errno));
  }
}

// The checksum a graph file keeps: of its offsets, then its item numbers.
uint64_t lists_checksum(const GraphLists& lists) {
  const std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                       &XXH3_freeState);
  if (!state) fail("cannot start the checksum of a search graph");
  XXH3_64bits_reset(state.get());
  // Offsets before item numbers is the order they have in the file, so the digest covers the bytes
  // after the header as they lie there.
  XXH3_64bits_update(state.get(), lists.offsets.data(), lists.offsets.size() * sizeof(uint64_t));
  XXH3_64bits_update(state.get(), lists.ids.data(), lists.ids.size() * sizeof(uint32_t));
  return XXH3_64bits_digest(state.get());
}

}  // namespace

uint64_t parse_fingerprint(const std::string& hex) {
  // Testing length and digits first leaves std::stoull() nothing to reject: signs, spaces, a 0x
  // prefix and capitals are refused here, and 16 hexadecimal digits just fill 64 bits.
  if (hex.size() != 16 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
    fail("the index has no valid fingerprint; rebuild it with annoy_build()");
  }
  return std::stoull(hex, nullptr, 16);
}

void write_graph_file(const std::string& path, const GraphLists& lists, uint64_t fingerprint) {
  // The offsets hold one entry more than there are items, so they must not be empty: a size of 0
  // would wrap around to the largest 64-bit number.
  const uint64_t n_items = lists.offsets.size() - 1;
  GraphHeader header;
  std::memset(&header, 0, sizeof(header));
  std::memcpy(header.magic, kGraphMagic, sizeof(kGraphMagic));
  header.version = kGraphVersion;
  header.max_degree = lists.max_degree;
  header.n_items = n_items;
  header.n_edges = lists.ids.size();
  header.fingerprint = fingerprint;
  header.offsets_at = sizeof(GraphHeader);
  // With 3 items and 5 edges, the item numbers start at 64 + 4 * 8 = 96 and the file ends at 96 +
  // 5 * 4 = 116 bytes.
  header.ids_at = header.offsets_at + (n_items + 1) * sizeof(uint64_t);
  header.checksum = lists_checksum(lists);

  // O_EXCL makes this fail when the path already exists, so no earlier file is overwritten.
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!file.is_open()) {
    fail("cannot create the search graph file %s: %s", path, std::strerror(errno));
  }
  write_graph_bytes(file.get(), path, &header, sizeof(header));
  write_graph_bytes(file.get(), path, lists.offsets.data(), lists.offsets.size() * sizeof(uint64_t));
  write_graph_bytes(file.get(), path, lists.ids.data(), lists.ids.size() * sizeof(uint32_t));
  // Some write errors surface only when the data is flushed; waiting for that here reports them
  // before the caller renames the file.
  if (::fsync(file.get()) != 0) {
    fail("cannot write the search graph file %s: %s", path, std::strerror(errno));
  }
}

InMemoryGraph::InMemoryGraph(const std::string& path, uint64_t n_items, uint64_t fingerprint)
    : path_(path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which is then
  // refused as not a regular file.
  const OpenedFile opened = open_regular_file(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (opened.result == OpenResult::kCannotOpen) {
    refuse_graph_file(path,
                      std::string("cannot be opened (") + std::strerror(opened.error) + ")");
  }
  if (opened.result != OpenResult::kOpened) {
    fail("the search graph file %s is not a regular file; remove it, then add the graph again "
         "with annoy_add_graph()",
         path);
  }
  const FileDescriptor& file = opened.file;
  struct stat status = opened.status;
  version_ = FileVersion::of(status);
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  if (size < sizeof(GraphHeader)) refuse_graph_file(path, "is too short to hold a graph");
  GraphHeader header;
  read_index_file(file, path, 0, sizeof(header), reinterpret_cast<unsigned char*>(&header));
  if (std::memcmp(header.magic, kGraphMagic, sizeof(kGraphMagic)) != 0) {
    refuse_graph_file(path, "is not a search graph file");
  }
  // Version 1 files, written before the checksum, cannot show damage that
  // leaves every item number in range, so they are refused as well.
  if (header.version == 1) {
    refuse_graph_file(path, "has no checksum (an earlier version of torvinex wrote it)");
  }
  if (header.version != kGraphVersion) {
    refuse_graph_file(path, "was written by another version of torvinex");
  }
  if (header.fingerprint != fingerprint) {
    refuse_graph_file(path, "belongs to another index file (its fingerprint differs)");
  }
  if (header.n_items != n_items) refuse_graph_file(path, "holds another number of items");
  // Sizes are compared by division first so that no product can overflow.
  const uint64_t bound = size / sizeof(uint32_t);
  if (header.n_items >= bound || header.n_edges >= bound || header.max_degree == 0 ||
      header.offsets_at != sizeof(GraphHeader) ||
      header.ids_at != header.offsets_at + (header.n_items + 1) * sizeof(uint64_t) ||
      header.ids_at + header.n_edges * sizeof(uint32_t) != size) {
    refuse_graph_file(path, "is damaged (its sizes do not match)");
  }
  // A graph of one item may have no edges, as there is no other item to point at.
  if (header.n_edges == 0 && header.n_items > 1) {
    refuse_graph_file(path, "is damaged (it has no edges)");
  }
  n_items_ = header.n_items;
  lists_.max_degree = header.max_degree;
  // Memory is reserved only after the counts matched the real file size, so a damaged header
  // cannot ask for more than the file holds.
  lists_.offsets.resize(n_items_ + 1);
  lists_.ids.resize(header.n_edges);
  read_index_file(file, path, static_cast<off_t>(header.offsets_at),
                  lists_.offsets.size() * sizeof(uint64_t),
                  reinterpret_cast<unsigned char*>(lists_.offsets.data()));
  read_index_file(file, path, static_cast<off_t>(header.ids_at),
                  lists_.ids.size() * sizeof(uint32_t),
                  reinterpret_cast<unsigned char*>(lists_.ids.data()));
  // The walk trusts every offset and item number, so all are checked here.
  // Ranges first, so that damage they show is named as such.
  const std::vector<uint64_t>& offsets = lists_.offsets;
  // Starting at 0, ending at n_edges and never decreasing together keep each item's range inside
  // the item numbers.
  bool valid = offsets[0] == 0 && offsets[n_items_] == header.n_edges;
  for (uint64_t i = 0; valid && i < n_items_; ++i) {
    // The order is tested before the subtraction, which is unsigned: for offsets 2 then 1 the
    // difference would wrap to a huge number.
    valid = offsets[i] <= offsets[i + 1] && offsets[i + 1] - offsets[i] <= lists_.max_degree;
  }
  for (uint64_t e = 0; valid && e < header.n_edges; ++e) valid = lists_.ids[e] < n_items_;
  if (!valid) refuse_graph_file(path, "is damaged (an offset or item number is out of range)");
  // This catches damage that the ranges allow, such as a neighbour 2 turned into 1 in a graph of 3
  // items.
  if (lists_checksum(lists_) != header.checksum) {
    refuse_graph_file(path, "is damaged (its checksum differs)");
  }
  // Asks the open descriptor rather than the path, so a write into this very file during the reads
  // is noticed.
  if (::fstat(file.get(), &status) != 0 || FileVersion::of(status) != version_) {
    refuse_graph_file(path, "changed while it was read");
  }
}

void InMemoryGraph::check_unchanged() const {
  struct stat status;
  // A path that cannot be examined, such as a removed file, is no reason to refuse, since the
  // lists are already in memory.
  if (::stat(path_.c_str(), &status) != 0) return;
  const FileVersion now = FileVersion::of(status);
  // Another device or inode means the path now names a replacement, which passes; the same file
  // with a different size or time stamp is refused.
  if (now.same_file(version_) && now != version_) {
    fail("the search graph file %s changed after this handle read it; open the index again "
         "with annoy_open()",
         path_);
  }
}

}  // namespace torvinex
