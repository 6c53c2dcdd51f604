// The payload of an index's TREE extension: nothing, or a tree of directories that, written again in git's
// layout, parses back to the same tree.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "repo/index/cache_tree.h"

namespace {

// Writes a node in the layout parse_cache_tree reads: the name, a NUL, then the entry count and
// the child count as decimal text ending in a newline, then the raw id only for valid nodes, then
// the children depth first.
void write(const gc::CacheTree& node, std::string& out) {
    out += node.name;
    out += '\0';
    out += std::to_string(node.entries) + " " + std::to_string(node.children.size()) + "\n";
    if (node.valid())
        out.append(reinterpret_cast<const char*>(node.id.id), GIT_OID_RAWSZ);
    for (const gc::CacheTree& child : node.children)
        write(child, out);
}

// Ids are compared only when a is valid, because write emits no id for an invalid node.
bool same(const gc::CacheTree& a, const gc::CacheTree& b) {
    if (a.name != b.name || a.entries != b.entries || a.children.size() != b.children.size() ||
        (a.valid() && !git_oid_equal(&a.id, &b.id)))
        return false;
    for (size_t i = 0; i < a.children.size(); ++i)
        if (!same(a.children[i], b.children[i]))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto tree = gc::parse_cache_tree({data, size});
    if (!tree)
        return 0;
    // A parsed root must have an empty name and an entry count of at least -1; anything else
    // aborts.
    if (!tree->name.empty() || tree->entries < -1)
        std::abort();
    std::string bytes;
    write(*tree, bytes);
    auto again = gc::parse_cache_tree({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    // The rewritten bytes must parse again into an equal tree.
    if (!again || !same(*tree, *again))
        std::abort();
    return 0;
}
