#pragma once

// Helpers shared by the operations: the file and hunk operations, commits, branches and stashes, remotes.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "git/git_util.h"

namespace gc::detail {

using Repo = GitPtr<git_repository>;

// The index's lock, held for the whole of an operation that writes, as git holds it. Taking it creates
// index.lock exclusively, so that an operation refuses before it changes anything while another git holds
// the index. The lock file starts as a copy of the index and becomes the repository's index for the
// operation: every index write, libgit2's own included, replaces that copy (through index.lock.lock), and
// commit() renames it over the index. An operation that fails, or writes no index, leaves the index
// exactly as it was. Other operations' locks (references, the work tree's files) are not held.
class IndexTransaction {
public:
    // Fails with "another git process holds the index (index.lock)" while the lock file exists.
    static Result<IndexTransaction> begin(git_repository* repo);
    // Only holds the lock, for an operation that reads the index and never writes it (a commit): the
    // repository keeps reading the real index, which no other git can change meanwhile, and no copy is made.
    static Result<IndexTransaction> hold(git_repository* repo);
    IndexTransaction(IndexTransaction&& other) noexcept;
    IndexTransaction& operator=(IndexTransaction&&) = delete;
    ~IndexTransaction();

    // Puts the operation's index in place when it wrote one, and releases the lock.
    Result<void> commit();
    // Writes `index` (the repository's index) and puts it in place.
    Result<void> commit(git_index* index);

private:
    IndexTransaction() = default;
    void release();

    std::unique_lock<std::recursive_mutex> m_writers; // this process's other index writers wait meanwhile
    git_repository* m_repo = nullptr;
    std::string m_index, m_lock;
    int m_fd = -1; // the lock file as created; libgit2's writes replace the file under its name
    bool m_bare = false; // nothing to hold
};

Result<GitPtr<git_index>> open_index(git_repository* repo);
// Writes the repository's index. Under an IndexTransaction this writes only the lock's copy: the operation
// still ends with the transaction's commit(), or the write is dropped with the lock.
Result<void> write_index(git_index* index);
// HEAD peeled to a commit, or nothing when there is no commit yet (or HEAD cannot be read).
GitPtr<git_commit> head_commit(git_repository* repo);
// Refuses a path that would lead the operation outside the work tree.
Result<void> check_path(git_repository* repo, std::string_view path);
// The file exists under the work tree, following symbolic links (a dangling link counts as missing).
bool exists_in_workdir(git_repository* repo, std::string_view path);
// Whether libgit2 sees the single file as untracked; a failed query counts as tracked.
bool is_untracked(git_repository* repo, const std::string& path);
// Diff options for exactly one path (never a pattern) with three lines of context.
git_diff_options one_path_options(char** pathspec);
// Adds the work-tree file at `path` to the index and writes it (see write_index).
Result<void> add_path(git_repository* repo, const std::string& path);
// The repository's default signature (user.name, user.email); fails with `failure` over libgit2's cause.
Result<GitPtr<git_signature>> default_signature(git_repository* repo, const char* failure);

} // namespace gc::detail
