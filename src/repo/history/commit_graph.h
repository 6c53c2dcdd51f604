#pragma once

// A reader of git's commit-graph files (objects/info/commit-graph, or the layers named by
// objects/info/commit-graphs/commit-graph-chain): for each commit its parents, commit time and topological
// level, without reading the commit objects. libgit2 1.5 refuses the files current git writes, so this is
// our own. Every read is bounds-checked; a file that is damaged reads as no graph, never as wrong data
// beyond the damaged entry.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace gc {

class CommitGraph {
public:
    static constexpr size_t k_oid_size = 20;

    struct Commit {
        uint64_t time = 0;       // committer time, seconds since the epoch
        uint32_t generation = 0; // topological level: 1 for a root, else one more than its highest parent
        std::vector<uint32_t> parents; // positions, in parent order
    };

    // The graph of the objects folder `objects_dir`; nothing when there is none or it cannot be used.
    static std::optional<CommitGraph> open(const std::string& objects_dir);
    // A graph from the bytes of one file (the fuzzers and the tests use this).
    static std::optional<CommitGraph> from_bytes(std::vector<unsigned char> bytes);

    uint32_t size() const { return m_total; }
    // The position of the commit with this 20-byte id, or nothing when the graph does not hold it.
    std::optional<uint32_t> find(std::span<const unsigned char, k_oid_size> id) const;
    // The 20-byte id at `position` (below size()).
    std::span<const unsigned char, k_oid_size> id(uint32_t position) const;
    // The commit at `position`; nothing when its entry is damaged (a parent out of range, say).
    std::optional<Commit> commit(uint32_t position) const;

    CommitGraph(CommitGraph&&) noexcept;
    CommitGraph& operator=(CommitGraph&&) noexcept;
    ~CommitGraph();

private:
    struct Layer;
    struct Bytes;
    CommitGraph();
    bool add_layer(std::unique_ptr<Bytes> bytes);
    const Layer& layer_of(uint32_t& position) const;

    std::vector<std::unique_ptr<Layer>> m_layers;
    uint32_t m_total = 0;
};

} // namespace gc
