#pragma once

// Ownership and error helpers around libgit2, shared by the repository layer and the transports; only
// those two include this.

#include <git2.h>

#include <new>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gc {

using base::Error;
using base::Result;

template <typename T>
struct GitDeleter;

#define GC_GIT_DELETER(type, fn)                                                                             \
    template <>                                                                                              \
    struct GitDeleter<type> {                                                                                \
        void operator()(type* p) const { fn(p); }                                                            \
    };

GC_GIT_DELETER(git_repository, git_repository_free)
GC_GIT_DELETER(git_index, git_index_free)
GC_GIT_DELETER(git_config, git_config_free)
GC_GIT_DELETER(git_reference, git_reference_free)
GC_GIT_DELETER(git_reference_iterator, git_reference_iterator_free)
GC_GIT_DELETER(git_branch_iterator, git_branch_iterator_free)
GC_GIT_DELETER(git_object, git_object_free)
GC_GIT_DELETER(git_commit, git_commit_free)
GC_GIT_DELETER(git_tree, git_tree_free)
GC_GIT_DELETER(git_tag, git_tag_free)
GC_GIT_DELETER(git_diff, git_diff_free)
GC_GIT_DELETER(git_revwalk, git_revwalk_free)
GC_GIT_DELETER(git_remote, git_remote_free)
GC_GIT_DELETER(git_signature, git_signature_free)
GC_GIT_DELETER(git_status_list, git_status_list_free)
GC_GIT_DELETER(git_annotated_commit, git_annotated_commit_free)
GC_GIT_DELETER(git_strarray, git_strarray_dispose)
GC_GIT_DELETER(git_buf, git_buf_dispose)
GC_GIT_DELETER(git_patch, git_patch_free)
GC_GIT_DELETER(git_index_conflict_iterator, git_index_conflict_iterator_free)
GC_GIT_DELETER(git_blob, git_blob_free)
GC_GIT_DELETER(git_odb, git_odb_free)
#undef GC_GIT_DELETER

template <typename T>
using GitPtr = std::unique_ptr<T, GitDeleter<T>>;

// Owns a value-type libgit2 structure that has a dispose function (git_buf, git_strarray).
template <typename T>
struct GitValue {
    T value{};
    GitValue() = default;
    GitValue(const GitValue&) = delete;
    GitValue& operator=(const GitValue&) = delete;
    ~GitValue() { GitDeleter<T>{}(&value); }
    T* operator&() { return &value; }
    T* operator->() { return &value; }
};

// Initialises libgit2 once per process; safe to call from any thread.
void ensure_libgit2();

// libgit2's last error message for this thread, or a generic text when it set none.
std::string last_git_message();

// An error whose outer text is `outer` and whose cause is libgit2's last message.
Error git_error(std::string outer);

// An error that is libgit2's last message alone.
Error git_error();

std::string oid_hex(const git_oid& oid);

// Runs the body of a callback that libgit2 calls. No exception may unwind through libgit2's C frames: one
// becomes libgit2's error and a code that stops the call, so the caller sees an ordinary failure.
template <typename Body>
int guarded_callback(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        git_error_set_oom();
    } catch (...) {
        git_error_set_str(GIT_ERROR_CALLBACK, "unexpected failure in a callback");
    }
    return GIT_EUSER;
}

// The text of a C string that may be null.
inline std::string_view view(const char* s) { return s ? std::string_view(s) : std::string_view(); }

} // namespace gc
