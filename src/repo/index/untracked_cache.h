#pragma once

// Keeping git's untracked cache across the index writes of libgit2. git can keep, in the index's "UNTR"
// extension, the untracked files of each directory with the directory's stat data, and then skip reading
// directories that did not change. libgit2 does not know the extension and writes the index without it: the
// cache is lost for good (core.untrackedCache unset) or rebuilt over the whole work tree (true). So the
// cache is saved before an operation and put back after it, with the directories of the paths that entered
// or left the index invalidated as git invalidates them when it adds or removes an entry.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct git_repository;

namespace gc {

using base::Result;

// One directory of the cache.
struct UntrackedDir {
    std::string name;                   // one path component; empty for the work tree's root
    std::vector<std::string> untracked; // its untracked files, and untracked directories as "name/"
    std::vector<uint32_t> dirs;         // its subdirectories, as positions in UntrackedCache::dirs
    bool valid = false;                 // the list and the stat data may be trusted
    bool check_only = false;
    std::array<unsigned char, 36> stat{};                    // as stored, when valid
    std::optional<std::array<unsigned char, 20>> exclude_id; // of its .gitignore, when recorded
};

struct UntrackedCache {
    // From the environment strings to the per-directory exclude file name, byte for byte as stored.
    std::vector<unsigned char> header;
    uint32_t dir_flags = 0;
    // In git's order (depth first, each directory's subdirectories sorted by name); empty when the cache
    // has no root yet.
    std::vector<UntrackedDir> dirs;
};

// The payload of an UNTR extension (without its signature and size); nothing when git would not read it
// either: truncated, damaged, or with bits for directories it does not have.
std::optional<UntrackedCache> parse_untracked_cache(std::span<const unsigned char> payload);

// The payload git writes for `cache`: parsing git's bytes and writing them again gives the same bytes.
std::vector<unsigned char> write_untracked_cache(const UntrackedCache& cache);

// Invalidates what git invalidates when `path` enters or leaves the index: the directory that holds it, and
// every directory above when the cache lists untracked directories as a whole (git's
// DIR_SHOW_OTHER_DIRECTORIES). An invalid directory loses its list and is read again by git's next scan.
void invalidate_untracked_path(UntrackedCache& cache, std::string_view path);

// An index file's untracked cache, the paths the index held (sorted, each once, whatever its stage) and
// the file's identity, so that a later write of the index can be recognised.
struct SavedUntrackedCache {
    UntrackedCache cache;
    std::vector<std::string> paths;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
};

// Nothing when the index has no untracked cache, or one that git would not read. Fails only when the index
// cannot be read at all.
Result<std::optional<SavedUntrackedCache>> save_untracked_cache(const std::string& index_path);

enum class Reattach {
    Written,        // the index has the cache again, invalidated for the paths that came or went
    IndexUnchanged, // the index file is still the one the cache was saved from
    LockHeld,       // another program holds index.lock; the cache is lost, as without this
    LeftAlone,      // the index has a cache of its own, or something libgit2 does not write, or is not whole
};

// Puts `saved` back into the index at `index_path`, under the index's lock. The new file keeps the
// modification time of the index it replaces, so that git's racy-entry checks judge every entry as they
// would have judged libgit2's file. Fails only when the index cannot be read or written; nothing is changed
// then.
Result<Reattach> reattach_untracked_cache(const std::string& index_path, const SavedUntrackedCache& saved);

// Saves the repository's untracked cache when made and puts it back when it goes: made before an operation
// that lets libgit2 write the index, after the repository is open. Never fails and never changes the
// operation's outcome; when anything goes wrong the cache is lost, as it would be without the guard.
class UntrackedCacheGuard {
public:
    explicit UntrackedCacheGuard(git_repository* repo);
    ~UntrackedCacheGuard();
    UntrackedCacheGuard(const UntrackedCacheGuard&) = delete;
    UntrackedCacheGuard& operator=(const UntrackedCacheGuard&) = delete;

private:
    std::string m_index;
    std::optional<SavedUntrackedCache> m_saved;
};

} // namespace gc
