#pragma once

// git's cache of tree ids in the index (the "TREE" extension): for each directory it has seen, how many index
// entries the directory covers and the id of the tree they would make, or -1 once an entry under it
// changed. A directory whose cached id is HEAD's tree for it has nothing staged, so the staged side of a
// load passes over it without reading its trees, as `git status` does.

#include <git2.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gc {

struct CacheTree {
    std::string name;     // one path component; empty for the root
    int32_t entries = -1; // index entries under it; negative once invalidated
    git_oid id{};         // when valid
    std::vector<CacheTree> children;

    bool valid() const { return entries >= 0; }
    const CacheTree* child(std::string_view component) const;
};

// The payload of a TREE extension (without its signature and size); nothing when it is damaged.
std::optional<CacheTree> parse_cache_tree(std::span<const unsigned char> payload);

// The paths, sorted, whose entries may differ between `head` and `index`: every staged change lies at or
// under one of them, each a file's path or a directory's (meaning everything under it). Found through the
// cache of the index file that `index` read; directories whose cached id is HEAD's tree are passed over
// whole. Nothing when the cache cannot be used or would not pay: the file has none, it is not the file
// `index` read, the index ignores case, is sparse or split, a tree cannot be read, or more than a quarter
// of a larger tree's directories are invalidated.
std::optional<std::vector<std::string>> staged_candidates(git_repository* repo, git_tree* head, git_index* index);

} // namespace gc
