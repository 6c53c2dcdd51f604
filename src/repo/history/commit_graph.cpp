/*
 * Checks commit-graph files and answers lookups over them. add_layer validates each file (mapped,
 * or bytes handed over) before stacking it above the earlier ones, base first; each layer takes
 * the global positions after those beneath it, so one position names one commit across a chain.
 * find searches every layer's sorted ids, layer_of maps a global position to a layer and local
 * index, and commit decodes one data entry, rejecting parents outside its range.
 */
#include "repo/history/commit_graph.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

namespace gc {
namespace {

constexpr uint32_t k_chunk_fanout = 0x4f494446; // "OIDF"
constexpr uint32_t k_chunk_lookup = 0x4f49444c; // "OIDL"
constexpr uint32_t k_chunk_data = 0x43444154;   // "CDAT"
constexpr uint32_t k_chunk_edges = 0x45444745;  // "EDGE"
constexpr uint32_t k_chunk_bases = 0x42415345;  // "BASE"
constexpr size_t k_header = 8;
// A data entry is a 20-byte id and four 32-bit words: two parent fields, then generation and time.
constexpr size_t k_data_entry = CommitGraph::k_oid_size + 16;
constexpr uint32_t k_no_parent = 0x70000000;
// In the second parent field this bit means an index into the edges chunk; on an edge it marks the
// last parent.
constexpr uint32_t k_more_parents = 0x80000000;
// An octopus merge of more parents than this is taken for damage.
constexpr size_t k_max_parents = 1 << 16;

uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t be64(const unsigned char* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

} // namespace

// The whole file, mapped when it can be, read otherwise.
struct CommitGraph::Bytes {
    const unsigned char* data = nullptr;
    size_t size = 0;
    void* map = nullptr;
    std::vector<unsigned char> owned;

    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() {
        if (map)
            ::munmap(map, size);
    }

    // Null when the file cannot be opened, is no regular file, is empty or cannot be mapped; the
    // private mapping outlives the closed descriptor.
    static std::unique_ptr<Bytes> map_file(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        struct stat st;
        auto bytes = std::make_unique<Bytes>();
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (m != MAP_FAILED) {
                bytes->map = m;
                bytes->data = static_cast<const unsigned char*>(m);
                bytes->size = static_cast<size_t>(st.st_size);
            }
        }
        ::close(fd);
        return bytes->data ? std::move(bytes) : nullptr;
    }
};

struct CommitGraph::Layer {
    std::unique_ptr<Bytes> bytes;
    uint32_t base = 0;  // positions below this one belong to the layers beneath
    uint32_t count = 0; // commits in this layer
    const unsigned char* fanout = nullptr;
    const unsigned char* lookup = nullptr;
    const unsigned char* data = nullptr;
    const unsigned char* edges = nullptr;
    size_t edge_count = 0;
};

CommitGraph::CommitGraph() = default;
CommitGraph::CommitGraph(CommitGraph&&) noexcept = default;
CommitGraph& CommitGraph::operator=(CommitGraph&&) noexcept = default;
CommitGraph::~CommitGraph() = default;

// Every check runs before m_layers or m_total change, so a failed file leaves the graph as it was.
bool CommitGraph::add_layer(std::unique_ptr<Bytes> bytes) {
    auto layer = std::make_unique<Layer>();
    layer->bytes = std::move(bytes);
    const unsigned char* p = layer->bytes->data;
    size_t size = layer->bytes->size;

    if (size < k_header || std::memcmp(p, "CGPH", 4) != 0 || p[4] != 1 || p[5] != 1)
        return false;
    size_t chunks = p[6];
    // Byte 7 must equal the count of layers already added: 0 for a single file, and a chain's
    // layers in base-first order.
    if (p[7] != m_layers.size())
        return false;
    // One 12-byte entry (4-byte id, 8-byte offset) per chunk plus a closing entry whose offset
    // ends the last chunk: 5 chunks give 8 + 6 × 12 = 80 bytes.
    size_t table_end = k_header + (chunks + 1) * 12;
    if (table_end > size)
        return false;
    uint64_t fanout_size = 0, lookup_size = 0, data_size = 0, edges_size = 0, bases_size = 0;
    for (size_t c = 0; c < chunks; ++c) {
        const unsigned char* entry = p + k_header + c * 12;
        uint32_t id = be32(entry);
        uint64_t offset = be64(entry + 4);
        // The chunk ends where the next entry's offset says; it may not start inside the header or
        // table, run backwards, or end past the file.
        uint64_t next = be64(entry + 16);
        if (offset < table_end || next < offset || next > size)
            return false;
        const unsigned char* start = p + offset;
        uint64_t length = next - offset;
        switch (id) {
        case k_chunk_fanout: layer->fanout = start, fanout_size = length; break;
        case k_chunk_lookup: layer->lookup = start, lookup_size = length; break;
        case k_chunk_data: layer->data = start, data_size = length; break;
        case k_chunk_edges: layer->edges = start, edges_size = length; break;
        case k_chunk_bases: bases_size = length; break;
        default: break;
        }
    }
    if (!layer->fanout || !layer->lookup || !layer->data || fanout_size != 256 * 4)
        return false;
    // fanout[b] counts the ids whose first byte is at most b, so it may never fall and its last
    // value is the commit count.
    uint32_t previous = 0;
    for (size_t i = 0; i < 256; ++i) {
        uint32_t v = be32(layer->fanout + 4 * i);
        if (v < previous)
            return false;
        previous = v;
    }
    layer->count = previous;
    // 1000 commits need exactly 20000 bytes of ids and 36000 of data entries; the base list holds
    // one id per lower layer.
    if (lookup_size != uint64_t(layer->count) * k_oid_size || data_size != uint64_t(layer->count) * k_data_entry)
        return false;
    if (bases_size != uint64_t(m_layers.size()) * k_oid_size)
        return false;
    layer->edge_count = static_cast<size_t>(edges_size / 4);
    // The total stays at or below k_no_parent, so no real position equals that marker.
    if (uint64_t(m_total) + layer->count > k_no_parent)
        return false;
    layer->base = m_total;
    m_total += layer->count;
    m_layers.push_back(std::move(layer));
    return true;
}

std::optional<CommitGraph> CommitGraph::from_bytes(std::vector<unsigned char> owned) {
    auto bytes = std::make_unique<Bytes>();
    bytes->owned = std::move(owned);
    bytes->data = bytes->owned.data();
    bytes->size = bytes->owned.size();
    CommitGraph graph;
    if (!graph.add_layer(std::move(bytes)))
        return std::nullopt;
    return graph;
}

std::optional<CommitGraph> CommitGraph::open(const std::string& objects_dir) {
    // As git reads them: the single file when there is one, else the chain of layers, base first.
    std::string info = objects_dir + "/info/";
    // A single file, once present, decides: when it is unusable the chain is not tried.
    if (auto single = Bytes::map_file(info + "commit-graph")) {
        CommitGraph graph;
        if (graph.add_layer(std::move(single)))
            return graph;
        return std::nullopt;
    }
    std::ifstream chain(info + "commit-graphs/commit-graph-chain");
    if (!chain)
        return std::nullopt;
    CommitGraph graph;
    std::string hash;
    // Each line must be exactly 40 hex digits naming a graph-<hash>.graph file; any other line, or
    // a layer that fails to load, gives no graph.
    while (std::getline(chain, hash)) {
        bool hex = hash.size() == 2 * k_oid_size &&
                   std::all_of(hash.begin(), hash.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
        if (!hex)
            return std::nullopt;
        auto layer = Bytes::map_file(info + "commit-graphs/graph-" + hash + ".graph");
        if (!layer || !graph.add_layer(std::move(layer)))
            return std::nullopt;
    }
    if (graph.m_layers.empty())
        return std::nullopt;
    return graph;
}

std::optional<uint32_t> CommitGraph::find(std::span<const unsigned char, k_oid_size> id) const {
    for (const auto& layer : m_layers) {
        // The fanout narrows the search to ids with the same first byte: for first byte 0x3a,
        // local indices [fanout[0x39], fanout[0x3a]).
        uint32_t lo = id[0] == 0 ? 0 : be32(layer->fanout + 4 * (id[0] - 1));
        uint32_t hi = be32(layer->fanout + 4 * id[0]);
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            int c = std::memcmp(layer->lookup + size_t(mid) * k_oid_size, id.data(), k_oid_size);
            if (c == 0)
                return layer->base + mid;
            if (c < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
    }
    return std::nullopt;
}

// Sets position to its index inside the returned layer: with layers of 10 and 5 commits, position
// 12 becomes index 2 of the second.
const CommitGraph::Layer& CommitGraph::layer_of(uint32_t& position) const {
    for (const auto& layer : m_layers)
        if (position < layer->base + layer->count) {
            position -= layer->base;
            return *layer;
        }
    // Callers check the position against size() first.
    return *m_layers.back();
}

std::span<const unsigned char, CommitGraph::k_oid_size> CommitGraph::id(uint32_t position) const {
    const Layer& layer = layer_of(position);
    return std::span<const unsigned char, k_oid_size>(layer.lookup + size_t(position) * k_oid_size, k_oid_size);
}

std::optional<CommitGraph::Commit> CommitGraph::commit(uint32_t position) const {
    if (position >= m_total)
        return std::nullopt;
    const Layer& layer = layer_of(position);
    const unsigned char* entry = layer.data + size_t(position) * k_data_entry + k_oid_size;
    // A parent lies in this layer or beneath it, never above.
    uint32_t limit = layer.base + layer.count;
    Commit out;
    uint32_t first = be32(entry), second = be32(entry + 4);
    uint32_t packed = be32(entry + 8);
    // The third word holds the generation in its upper 30 bits and the time's top 2 bits in its
    // lower 2: 0x0000000D gives generation 3 and high bits 1.
    out.generation = packed >> 2;
    out.time = (uint64_t(packed & 3) << 32) | be32(entry + 12);
    if (first != k_no_parent) {
        if (first >= limit)
            return std::nullopt;
        out.parents.push_back(first);
    }
    if (second == k_no_parent)
        return out;
    if (first == k_no_parent)
        return std::nullopt;
    if (!(second & k_more_parents)) {
        if (second >= limit)
            return std::nullopt;
        out.parents.push_back(second);
        return out;
    }
    // The low 31 bits index the edges chunk, which lists the parents from the second on until one
    // has the high bit set.
    for (size_t at = second & ~k_more_parents;; ++at) {
        // Running off the chunk, or past k_max_parents parents, rejects the entry.
        if (!layer.edges || at >= layer.edge_count || out.parents.size() > k_max_parents)
            return std::nullopt;
        uint32_t value = be32(layer.edges + 4 * at);
        uint32_t parent = value & ~k_more_parents;
        if (parent >= limit)
            return std::nullopt;
        out.parents.push_back(parent);
        if (value & k_more_parents)
            return out;
    }
}

} // namespace gc
