/*
 * Helpers over libgit2: a once-per-process start-up, its last error as an Error (optionally
 * wrapped in outer context), and an object id as hex text.
 */
#include "repo/git_util.h"

#include <mutex>

namespace gc {

void ensure_libgit2() {
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

std::string last_git_message() {
    const ::git_error* e = git_error_last();
    // A missing or empty message falls back to a fixed text.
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
