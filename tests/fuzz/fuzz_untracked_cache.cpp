// The payload of an index's UNTR extension: nothing, or a cache whose written bytes parse back to a cache
// that writes the same bytes, before and after paths are invalidated in it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "repo/index/untracked_cache.h"

namespace {

std::vector<unsigned char> rewritten(const gc::UntrackedCache& cache) {
    std::vector<unsigned char> bytes = gc::write_untracked_cache(cache);
    auto again = gc::parse_untracked_cache(bytes);
    if (!again || gc::write_untracked_cache(*again) != bytes)
        std::abort();
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto cache = gc::parse_untracked_cache({data, size});
    if (!cache)
        return 0;
    rewritten(*cache);
    // Paths along the first subdirectories, and beside the root's untracked entries.
    std::string path;
    for (uint32_t dir = 0; !cache->dirs.empty() && !cache->dirs[dir].dirs.empty() && path.size() < 4096;) {
        dir = cache->dirs[dir].dirs.front();
        path += cache->dirs[dir].name + "/";
        gc::invalidate_untracked_path(*cache, path + "file");
    }
    // Invalidating the root empties its list, so the names are taken first.
    std::vector<std::string> beside =
        cache->dirs.empty() ? std::vector<std::string>{} : cache->dirs.front().untracked;
    for (const auto& name : beside)
        gc::invalidate_untracked_path(*cache, name + "x");
    gc::invalidate_untracked_path(*cache, "a/b/c");
    rewritten(*cache);
    return 0;
}
