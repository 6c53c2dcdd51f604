#include "git/git_util.h"

#include <mutex>

#include "git/filter_driver.h"

namespace gc {

void ensure_libgit2() {
    static std::once_flag once;
    std::call_once(once, [] {
        git_libgit2_init();
        // Every call opens its own repository handle and reads each object about once, so libgit2's
        // object cache only costs: on a long history it held every commit the walk read (a third of the
        // load's time and memory) and was thrown away with the handle.
        git_libgit2_opts(GIT_OPT_ENABLE_CACHING, 0);
        // As git does, objects read from the repository are not hashed again on every read.
        git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
        // Pack files are read through windows of 1 MiB, at most 4 MiB of them mapped at a time, rather than
        // whole (libgit2's default maps up to 8 GiB): a load reads a few objects from all over the pack, and
        // every page it touched stayed in the process's memory. At 100,000 files that was 8 MB of a 55 MB
        // peak; reading through the windows costs no measurable time.
        git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, size_t{1} << 20);
        git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, size_t{4} << 20);
        // A `filter=NAME` attribute runs its configured clean and smudge commands, as in git.
        register_filter_driver();
    });
}

std::string last_git_message() {
    const ::git_error* e = git_error_last();
    if (e && e->message && *e->message)
        return e->message;
    return "unknown libgit2 error";
}

Error git_error(std::string outer) { return Error::msg(last_git_message()).context(std::move(outer)); }

Error git_error() { return Error::msg(last_git_message()); }

std::string oid_hex(const git_oid& oid) {
    char buf[GIT_OID_HEXSZ + 1];
    git_oid_tostr(buf, sizeof buf, &oid);
    return buf;
}

} // namespace gc
