#include "repo/index/cache_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "git/git_util.h"
#include "repo/index/index_file_p.h"

namespace gc {

const CacheTree* CacheTree::child(std::string_view component) const {
    for (const CacheTree& c : children)
        if (c.name == component)
            return &c;
    return nullptr;
}

namespace {

constexpr size_t k_max_depth = 4096; // deeper than any path git accepts
constexpr size_t k_min_node = 5;     // "\0" "0 0\n": the smallest node, bounding the subtree counts

// A decimal number as git writes it ("%d"), ending at `stop`; nothing otherwise.
std::optional<int64_t> decimal(std::span<const unsigned char> p, size_t& at, unsigned char stop) {
    bool negative = at < p.size() && p[at] == '-';
    if (negative)
        ++at;
    int64_t value = 0;
    size_t digits = 0;
    while (at < p.size() && p[at] >= '0' && p[at] <= '9') {
        value = value * 10 + (p[at++] - '0');
        if (++digits > 10)
            return std::nullopt;
    }
    if (digits == 0 || at >= p.size() || p[at] != stop)
        return std::nullopt;
    ++at;
    return negative ? -value : value;
}

bool parse_node(std::span<const unsigned char> p, size_t& at, size_t depth, CacheTree& node) {
    if (depth > k_max_depth)
        return false;
    const void* nul = at < p.size() ? std::memchr(p.data() + at, 0, p.size() - at) : nullptr;
    if (!nul)
        return false;
    size_t len = static_cast<size_t>(static_cast<const unsigned char*>(nul) - (p.data() + at));
    node.name.assign(reinterpret_cast<const char*>(p.data() + at), len);
    at += len + 1;
    auto entries = decimal(p, at, ' ');
    auto subtrees = decimal(p, at, '\n');
    if (!entries || !subtrees || *entries < -1 || *entries > INT32_MAX || *subtrees < 0 ||
        static_cast<uint64_t>(*subtrees) > (p.size() - at) / k_min_node)
        return false;
    node.entries = static_cast<int32_t>(*entries);
    if (node.valid()) {
        if (p.size() - at < GIT_OID_RAWSZ)
            return false;
        git_oid_fromraw(&node.id, p.data() + at);
        at += GIT_OID_RAWSZ;
    }
    node.children.resize(static_cast<size_t>(*subtrees));
    for (CacheTree& child : node.children)
        if (!parse_node(p, at, depth + 1, child))
            return false;
    return true;
}

// The walk over HEAD's trees beside the index's entries, which libgit2 keeps sorted by path.
class CandidateWalk {
public:
    CandidateWalk(git_repository* repo, git_index* index, std::vector<std::string>& out)
        : m_repo(repo), m_index(index), m_out(out) {}

    size_t size() const { return git_index_entrycount(m_index); }

    // Directory `prefix` ("" or ending in "/"), HEAD's `tree` for it and the index entries [lo, hi) under it.
    bool dir(const std::string& prefix, git_tree* tree, const CacheTree* cache, size_t lo, size_t hi) {
        if (cache && cache->valid() && git_oid_equal(&cache->id, git_tree_id(tree)))
            return true;

        struct Side {
            const git_tree_entry* tree_file = nullptr; // a blob or a submodule in HEAD
            const git_tree_entry* tree_dir = nullptr;
            const git_index_entry* file = nullptr; // its only entry when `plain`
            bool plain = false;                    // one entry, at stage 0, not only intended to be added
            bool index_file = false;
            bool index_dir = false;
            size_t lo = 0, hi = 0;                 // the index entries under the directory
        };
        std::map<std::string_view, Side> names;
        for (size_t i = 0, n = git_tree_entrycount(tree); i < n; ++i) {
            const git_tree_entry* e = git_tree_entry_byindex(tree, i);
            Side& side = names[git_tree_entry_name(e)];
            (git_tree_entry_type(e) == GIT_OBJECT_TREE ? side.tree_dir : side.tree_file) = e;
        }
        for (size_t i = lo; i < hi;) {
            const git_index_entry* e = entry(i);
            const char* rest = e->path + prefix.size();
            if (const char* slash = std::strchr(rest, '/')) {
                std::string_view name(rest, static_cast<size_t>(slash - rest));
                // Everything under "name/" sorts before "name0" ('0' follows '/').
                size_t end = lower_bound(i, hi, prefix + std::string(name) + '0');
                Side& side = names[name];
                side.index_dir = true;
                side.lo = i;
                side.hi = end;
                i = end;
                continue;
            }
            Side& side = names[rest];
            side.plain = !side.index_file && git_index_entry_stage(e) == 0 &&
                         !(e->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD);
            side.index_file = true;
            side.file = e;
            ++i;
        }

        for (const auto& [name, side] : names) {
            if (side.tree_dir && side.index_dir && !side.tree_file && !side.index_file) {
                git_tree* raw = nullptr;
                if (git_tree_lookup(&raw, m_repo, git_tree_entry_id(side.tree_dir)) < 0)
                    return false;
                GitPtr<git_tree> sub(raw);
                const CacheTree* below = cache ? cache->child(name) : nullptr;
                if (!dir(prefix + std::string(name) + '/', sub.get(), below, side.lo, side.hi))
                    return false;
                continue;
            }
            bool same = side.tree_file && side.plain && !side.tree_dir && !side.index_dir &&
                        side.file->mode == static_cast<uint32_t>(git_tree_entry_filemode_raw(side.tree_file)) &&
                        git_oid_equal(&side.file->id, git_tree_entry_id(side.tree_file));
            if (!same) // on one side only, of another kind, or changed
                m_out.push_back(prefix + std::string(name));
        }
        return true;
    }

private:
    const git_index_entry* entry(size_t i) const { return git_index_get_byindex(m_index, i); }

    size_t lower_bound(size_t lo, size_t hi, const std::string& key) const {
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            if (std::strcmp(entry(mid)->path, key.c_str()) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

    git_repository* m_repo;
    git_index* m_index;
    std::vector<std::string>& m_out;
};

constexpr size_t k_few_directories = 16;

// The directories of the cache, and how many of them are invalidated.
std::pair<size_t, size_t> count_nodes(const CacheTree& node) {
    std::pair<size_t, size_t> n{1, node.valid() ? 0 : 1};
    for (const CacheTree& child : node.children) {
        auto [all, invalid] = count_nodes(child);
        n.first += all;
        n.second += invalid;
    }
    return n;
}

// The cache of the file `index` read, when it has one and nothing about the file stands in the way.
std::optional<CacheTree> read_cache_tree(git_index* index) {
    const char* path = git_index_path(index);
    const git_oid* read = git_index_checksum(index);
    if (!path || !read || git_oid_is_zero(read))
        return std::nullopt;
    index_file::MappedFile file(path);
    std::span<const unsigned char> bytes = file.bytes();
    if (file.error() != 0 || bytes.size() < index_file::k_header + index_file::k_hash ||
        std::memcmp(bytes.data() + bytes.size() - index_file::k_hash, read->id, index_file::k_hash) != 0)
        return std::nullopt;
    auto end = index_file::entries_end(bytes, nullptr);
    auto found = end ? index_file::extensions(bytes, *end) : std::nullopt;
    if (!found)
        return std::nullopt;
    std::optional<CacheTree> tree;
    for (const index_file::Extension& e : *found) {
        // A sparse index holds whole directories as entries, and a split one only part of its entries.
        if (e.signature == "sdir" || e.signature == "link")
            return std::nullopt;
        if (e.signature == "TREE")
            tree = parse_cache_tree(bytes.subspan(e.offset, e.size));
    }
    return tree;
}

} // namespace

std::optional<CacheTree> parse_cache_tree(std::span<const unsigned char> payload) {
    CacheTree root;
    size_t at = 0;
    if (payload.empty() || !parse_node(payload, at, 0, root) || at != payload.size() || !root.name.empty())
        return std::nullopt;
    return root;
}

std::optional<std::vector<std::string>> staged_candidates(git_repository* repo, git_tree* head, git_index* index) {
    if (!repo || !head || !index || (git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE))
        return std::nullopt;
    std::optional<CacheTree> cache = read_cache_tree(index);
    if (!cache)
        return std::nullopt;
    // The walk reads HEAD's tree of every invalidated directory, and libgit2 reads it again for the paths
    // found there: once more than a quarter of the directories are invalidated (and enough of them for it to
    // matter), the whole diff costs less.
    auto [nodes, invalid] = count_nodes(*cache);
    if (invalid > k_few_directories && invalid * 4 > nodes)
        return std::nullopt;
    std::vector<std::string> out;
    CandidateWalk walk(repo, index, out);
    // Conflicts and intended additions are listed whatever the cache says of their directories.
    for (size_t i = 0, n = walk.size(); i < n; ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        if (git_index_entry_stage(e) != 0 || (e->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD))
            out.emplace_back(e->path);
    }
    bool walked = walk.dir("", head, &*cache, 0, walk.size());
    git_error_clear();
    if (!walked)
        return std::nullopt;
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

} // namespace gc
