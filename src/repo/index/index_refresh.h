#pragma once

// Writing fresh stat data back into the index, as `git status` does: after a tool touched files without
// changing them (a branch switch and back, a build, a copy), every load would otherwise hash those files
// again, for ever. Only the stat fields of entries whose file still holds exactly the entry's content are
// rewritten; everything else in the file (other entries, git's extensions) stays byte for byte. The index
// lock is taken before the index is read, and a held lock means nothing is done.

#include <optional>
#include <string>

#include "git/git_util.h"

namespace gc {

// The number of entries refreshed; 0 when none needed it or the lock was held. Fails only on an index
// file it cannot read or write; nothing is changed then.
Result<size_t> refresh_index_stat(git_repository* repo);

// Whether a sample of the index's entries shows stat data that no longer matches the work tree, as after a
// tool touched every file: refreshing first then spares the scan from hashing each of them.
bool index_stat_looks_stale(git_repository* repo);

// What keeps libgit2 from reading the index file at `index_path`, in words a user understands, and how git
// undoes it; nothing when the file shows no such reason.
std::optional<std::string> unreadable_index_reason(const std::string& index_path);

// Whether libgit2 can read the index file at `index_path` as far as its bytes show, judged without parsing
// it: a whole index of version 2 to 4 with a checksum (present, not verified) and no mandatory extension
// (libgit2 knows none). A missing index reads (as empty). Anything else (cut short, split, written without
// its checksum, a sparse index) needs libgit2's own reading to say why; damage this does not see (a wrong
// checksum) is refused by libgit2 where the index is read.
bool index_looks_readable(const std::string& index_path);

// An index that git wrote without its trailing checksum (index.skipHash, which feature.manyFiles turns on,
// leaves it all zeros for "not computed") gets the checksum written in, under the index lock, with no other
// byte and not its modification time changed: libgit2 reads only an index whose checksum matches, and git
// reads either. Answers whether the file was such an index and now has its checksum; fails when the lock is
// held or the file cannot be written, leaving it as it was.
Result<bool> write_skipped_index_checksum(const std::string& index_path);

} // namespace gc
