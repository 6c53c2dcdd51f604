/*
 * Creates commits from the staged index the way `git commit` does, and answers a few questions
 * about HEAD and past commits. commit_with carries one commit through its stages. It reads a
 * configuration snapshot and both identities, then runs pre-commit and checks that something is
 * staged. It writes the message to COMMIT_EDITMSG for the message hooks and reads it back to clean
 * and check it. Under the index lock it writes the tree, creates the commit (signed or not), moves
 * HEAD and clears merge or pick state, and only then runs post-commit. commit_staged and
 * create_commit differ only in how the message is cleaned; the other public functions each open
 * their own repository.
 */
#include "repo/ops/commit_ops.h"

#include <cctype>
#include <fstream>
#include <iterator>

#include "base/text.h"
#include "repo/discover.h"
#include "repo/rename_similarity.h"
#include "repo/ops/commit_p.h"
#include "repo/ops/hooks_p.h"
#include "repo/ops/worktree_ops_p.h"

namespace gc {
namespace fs = std::filesystem;
using detail::IndexTransaction;
using detail::head_commit;
namespace {

using Repo = GitPtr<git_repository>;

// The path of the first conflicted index entry, if the index has any.
std::optional<std::string> first_conflict(git_index* index) {
    // Without conflicts no iterator is created at all.
    if (!git_index_has_conflicts(index))
        return std::nullopt;
    git_index_conflict_iterator* raw = nullptr;
    if (git_index_conflict_iterator_new(&raw, index) < 0) {
        git_error_clear();
        // When the conflicts cannot be walked, the whole index is named, so the caller still
        // refuses the commit, only with a vaguer place.
        return std::string("the index");
    }
    GitPtr<git_index_conflict_iterator> it(raw);
    const git_index_entry *ancestor = nullptr, *ours = nullptr, *theirs = nullptr;
    if (git_index_conflict_next(&ancestor, &ours, &theirs, it.get()) < 0) {
        git_error_clear();
        return std::string("the index");
    }
    // One side is missing in some conflicts (a file deleted on our side has no "ours"), so the
    // first side present gives the path.
    const git_index_entry* any = ours ? ours : theirs ? theirs : ancestor;
    return std::string(any && any->path ? any->path : "the index");
}

// The commits of MERGE_HEAD, in the order git wrote them; empty when no merge is in progress.
Result<std::vector<GitPtr<git_commit>>> merge_heads(git_repository* repo) {
    std::vector<git_oid> ids;
    // Captureless, so it converts to the plain function pointer libgit2 takes; the vector arrives
    // through the payload pointer.
    auto collect = [](const git_oid* id, void* payload) -> int {
        return guarded_callback([&] {
            static_cast<std::vector<git_oid>*>(payload)->push_back(*id);
            return 0;
        });
    };
    if (int rc = git_repository_mergehead_foreach(repo, collect, &ids); rc < 0) {
        // GIT_ENOTFOUND is the normal case of no merge: an empty list, not an error.
        if (rc == GIT_ENOTFOUND) {
            git_error_clear();
            return std::vector<GitPtr<git_commit>>{};
        }
        return std::unexpected(git_error("read MERGE_HEAD"));
    }
    std::vector<GitPtr<git_commit>> commits;
    // Ids are looked up only after the walk ends; any id that is not a readable commit fails the
    // whole read.
    for (const git_oid& id : ids) {
        git_commit* raw = nullptr;
        if (git_commit_lookup(&raw, repo, &id) < 0)
            return std::unexpected(git_error("read MERGE_HEAD"));
        commits.emplace_back(raw);
    }
    return commits;
}

// The picked commit while a cherry-pick is in progress (CHERRY_PICK_HEAD); nothing otherwise.
GitPtr<git_commit> cherry_pick_head(git_repository* repo) {
    git_oid id;
    git_commit* raw = nullptr;
    // A missing ref and a target that is not a commit both give null, with the error cleared so it
    // is not reported later.
    if (git_reference_name_to_id(&id, repo, "CHERRY_PICK_HEAD") < 0 ||
        git_commit_lookup(&raw, repo, &id) < 0) {
        git_error_clear();
        return nullptr;
    }
    return GitPtr<git_commit>(raw);
}

// Whether a cherry-pick or revert series has no commit left after the one just committed: its todo list
// holds one line at most (git's rule for removing the sequencer's state after a commit).
bool finished_last_pick(const fs::path& gitdir) {
    std::ifstream in(gitdir / "sequencer" / "todo", std::ios::binary);
    if (!in)
        return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t eol = text.find('\n');
    // "pick a\n" gives eol + 1 == size, so true; an empty file gives npos, so true; "pick a\npick
    // b\n" gives false.
    return eol == std::string::npos || eol + 1 == text.size();
}

// Ends what a commit ends, as `git commit` does: a merge's files, a single cherry-pick or revert (and the
// sequencer's state once its last pick is committed), a squash message. A rebase's state stays.
void end_commit_state(git_repository* repo) {
    fs::path gitdir = git_repository_path(repo);
    std::error_code ec;
    // Checked before the loop below, which deletes these very files.
    bool picking = fs::exists(gitdir / "CHERRY_PICK_HEAD", ec) || fs::exists(gitdir / "REVERT_HEAD", ec);
    // Each removal's error goes into ec and is ignored, so files that were never there do no harm.
    for (const char* name : {"CHERRY_PICK_HEAD", "REVERT_HEAD", "AUTO_MERGE", "MERGE_HEAD", "MERGE_MODE",
                             "MERGE_MSG", "SQUASH_MSG"})
        fs::remove(gitdir / name, ec);
    if (picking && finished_last_pick(gitdir))
        fs::remove_all(gitdir / "sequencer", ec);
}
} // namespace

namespace {

// Shared by the author and committer lookups as their failure message.
constexpr const char* k_no_identity = "no committer identity \u2014 set user.name and user.email";

// How the message is cleaned: as commit.cleanup says, or not at all (create_commit's contract).
enum class Cleaning : uint8_t { AsConfigured, Exact };

// A snapshot is a frozen read-only copy, so a hook that edits the configuration does not change
// values read later in this commit.
Result<GitPtr<git_config>> config_snapshot(git_repository* repo) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) < 0)
        return std::unexpected(git_error("read the configuration"));
    return GitPtr<git_config>(raw);
}

// The copy owns its own signature, so the author outlives the commit it came from and has the same
// type as a freshly made identity.
Result<GitPtr<git_signature>> copy_signature(const git_signature* from) {
    git_signature* raw = nullptr;
    if (git_signature_dup(&raw, from) < 0)
        return std::unexpected(git_error());
    return GitPtr<git_signature>(raw);
}

// A path for a hook's argument or environment: relative to the folder the hook runs in when it is inside
// it, as git hands them (".git/COMMIT_EDITMSG"), absolute otherwise.
std::string hook_path(git_repository* repo, const fs::path& path) {
    fs::path folder = detail::hook_folder(repo);
    // lexically_relative gives an empty path when none exists. With folder /w,
    // /w/.git/COMMIT_EDITMSG becomes ".git/COMMIT_EDITMSG", while /x/f becomes "../x/f" and is
    // handed over absolute.
    fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    if (!relative.empty() && *relative.begin() != "..")
        return relative.string();
    return path.string();
}

Result<std::string> read_text(const fs::path& file) {
    // Binary mode keeps line endings exactly as a hook wrote them.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return base::fail("cannot read " + file.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Result<void> write_text(const fs::path& file, std::string_view text) {
    // A file that cannot be opened leaves the stream failed, so the flush check also catches it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.flush())
        return base::fail("cannot write " + file.string());
    return {};
}

// The index as it is on disk now (a hook may have changed it: the file is read again only when it changed),
// written as a tree.
struct StagedTree {
    git_oid id;
};
Result<StagedTree> staged_tree(git_repository* repo) {
    git_index* raw_index = nullptr;
    if (git_repository_index(&raw_index, repo) < 0)
        return std::unexpected(git_error("read the index"));
    GitPtr<git_index> index(raw_index);
    // A pre-commit hook may have staged more files, so the in-memory index must not be trusted.
    if (git_index_read(index.get(), 0) < 0)
        return std::unexpected(git_error("read the index"));
    // A conflicted index cannot be written as a tree; checking first gives a message naming the
    // path.
    if (auto conflict = first_conflict(index.get()))
        return base::fail("resolve the conflict in " + *conflict + " before committing");
    StagedTree tree;
    if (git_index_write_tree(&tree.id, index.get()) < 0)
        return std::unexpected(git_error("write index tree"));
    return tree;
}

// The tree a commit is compared with to tell whether anything is staged: HEAD's, or for an amend the first
// parent's of HEAD; nothing for a root commit (then only an empty tree has nothing staged).
std::optional<git_oid> base_tree(git_commit* head, Amend amend) {
    if (!head)
        return std::nullopt;
    // A plain commit compares with HEAD's own tree.
    if (amend == Amend::No)
        return *git_commit_tree_id(head);
    // Amending a root commit compares with nothing, so only an empty tree counts as unchanged.
    if (git_commit_parentcount(head) == 0)
        return std::nullopt;
    git_commit* raw = nullptr;
    // A parent that cannot be read is handled like a root.
    if (git_commit_parent(&raw, head, 0) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    GitPtr<git_commit> parent(raw);
    return *git_commit_tree_id(parent.get());
}

bool tree_is_empty(git_repository* repo, const git_oid& id) {
    git_tree* raw = nullptr;
    // A tree that cannot be read counts as non-empty, so it never blocks the commit.
    if (git_tree_lookup(&raw, repo, &id) < 0) {
        git_error_clear();
        return false;
    }
    GitPtr<git_tree> tree(raw);
    return git_tree_entrycount(tree.get()) == 0;
}

// The first line of the message with runs of blanks made one space, as git puts it in the reflog.
std::string reflog_subject(std::string_view message) {
    std::string_view line = message.substr(0, message.find('\n'));
    std::string out;
    bool space = false;
    // "  Fix   the\tbug  \nbody" gives "Fix the bug": trimmed, and each run of blanks becomes one
    // space.
    for (char c : base::trim(line)) {
        bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
        if (blank && space)
            continue;
        out.push_back(blank ? ' ' : c);
        space = blank;
    }
    return out;
}

// git's test for an empty message: nothing but blank lines, comment lines and Signed-off-by lines (a
// verbatim message only when it has no bytes at all).
bool message_is_empty(std::string_view message, git_config* config) {
    // A bad commit.cleanup value is not an error here; it just counts as not verbatim.
    auto mode = detail::cleanup_mode(config, false);
    if (mode && *mode == detail::Cleanup::Verbatim)
        return message.empty();
    char comment = detail::comment_char(config);
    while (!message.empty()) {
        size_t eol = message.find('\n');
        std::string_view line = message.substr(0, eol);
        message = eol == std::string_view::npos ? std::string_view() : message.substr(eol + 1);
        // The trimmed test guarantees the line is non-empty before front() is read; a comment must
        // start in the first column.
        if (base::trim(line).empty() || line.front() == comment || line.starts_with("Signed-off-by:"))
            continue;
        return false;
    }
    return true;
}

// Moves HEAD's branch (or a detached HEAD) from `old_head` to `id`, with `log` in the reflogs of both.
Result<void> move_head(git_repository* repo, const git_oid& id, const git_commit* old_head, const std::string& log) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, "HEAD") < 0)
        return std::unexpected(git_error("read HEAD"));
    GitPtr<git_reference> head(raw);
    // A symbolic HEAD (even on an unborn branch) names the branch to move; a detached HEAD is
    // moved itself.
    std::string target = git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC
                             ? std::string(git_reference_symbolic_target(head.get()))
                             : std::string("HEAD");
    git_reference* out = nullptr;
    // With an old head the ref moves only if it still points at that commit, so a concurrent move
    // fails the commit instead of being overwritten. An initial commit uses force 0 and fails if
    // the ref already exists.
    int rc = old_head ? git_reference_create_matching(&out, repo, target.c_str(), &id, 1, git_commit_id(old_head),
                                                      log.c_str())
                      : git_reference_create(&out, repo, target.c_str(), &id, 0, log.c_str());
    if (rc < 0)
        return std::unexpected(git_error("update " + target));
    // Only the update matters; the returned reference is freed at once.
    git_reference_free(out);
    return {};
}

Result<CommitMade> commit_with(const fs::path& repo_path, const CommitRequest& request, const HookControl& control,
                               Cleaning cleaning) {
    Repo repo = TRY(discover_repository(repo_path));
    auto config = TRY(config_snapshot(repo.get()));
    // The committer is resolved first, so a missing identity fails before any hook runs.
    auto committer = TRY(detail::git_identity(config.get(), detail::Role::Committer, k_no_identity));
    const bool amend = request.amend == Amend::Yes;
    const bool verify = request.verify == Verify::RunHooks;
    GitPtr<git_commit> head = head_commit(repo.get());
    // head is null when there is no commit yet; the error left by that lookup is cleared so it is
    // not reported later.
    git_error_clear();
    fs::path gitdir = git_repository_path(repo.get());
    std::error_code ec;
    // Whether a merge is in progress comes from the file; merge_heads reads its contents later for
    // the parents.
    const bool merging = fs::exists(gitdir / "MERGE_HEAD", ec);
    GitPtr<git_commit> picked = cherry_pick_head(repo.get());
    // Amends are refused with no HEAD and during a merge or cherry-pick.
    if (amend && !head)
        return base::fail("you have nothing to amend");
    if (amend && merging)
        return base::fail("you are in the middle of a merge -- cannot amend");
    if (amend && picked)
        return base::fail("you are in the middle of a cherry-pick -- cannot amend");

    // The author: an amend keeps HEAD's and a cherry-pick the picked commit's, name, address and date.
    GitPtr<git_signature> author;
    if (amend)
        author = TRY(copy_signature(git_commit_author(head.get())));
    else if (picked)
        author = TRY(copy_signature(git_commit_author(picked.get())));
    else
        author = TRY(detail::git_identity(config.get(), detail::Role::Author, k_no_identity));

    CommitMade made;
    // Every hook, post-commit included, gets this environment; GIT_EDITOR ":" turns any editor
    // call in a hook into the shell's no-op.
    std::vector<std::pair<std::string, std::string>> hook_environment = {
        {"GIT_INDEX_FILE", hook_path(repo.get(), gitdir / "index")},
        {"GIT_EDITOR", ":"},
        {"GIT_AUTHOR_NAME", author->name},
        {"GIT_AUTHOR_EMAIL", author->email},
        {"GIT_AUTHOR_DATE", detail::hook_date(author.get())},
    };
    // Only hooks that actually ran are recorded in the result; a failing or refusing hook aborts
    // the commit.
    auto hook = [&](const char* name, std::vector<std::string> args) -> Result<void> {
        HookCall call{name, std::move(args), {}, hook_environment};
        auto ran = detail::run_hook(repo.get(), call, control);
        if (!ran)
            return std::unexpected(std::move(ran).error());
        if (ran->ran)
            made.hooks.push_back(std::move(*ran));
        return {};
    };

    if (verify)
        TRY(hook("pre-commit", {}));
    // Whether anything is staged, asked where git asks it: after pre-commit, which may have staged more, and
    // before the message hooks. Without any hook the question waits for the commit itself, which writes
    // the tree anyway: a tree costs a pass over the whole index.
    auto refuse_unchanged = [&](const StagedTree& staged) -> Result<void> {
        auto compared = base_tree(head.get(), request.amend);
        // With no commit yet, nothing staged writes the empty tree, so the commit is refused.
        bool committable = compared ? !git_oid_equal(&staged.id, &*compared) : !tree_is_empty(repo.get(), staged.id);
        bool head_is_merge = head && git_commit_parentcount(head.get()) > 1;
        // Merges go through without a tree change, and so does amending a merge commit.
        if (committable || merging || (amend && head_is_merge))
            return {};
        if (amend)
            return base::fail("you asked to amend the most recent commit, but doing so would make it empty");
        return base::fail("there are no staged changes to commit");
    };
    // commit-msg is looked up only when hooks are verified; prepare-commit-msg runs even without
    // verification, as in git.
    bool message_hooks = TRY(detail::find_hook(repo.get(), "prepare-commit-msg")).has_value() ||
                         (verify && TRY(detail::find_hook(repo.get(), "commit-msg")).has_value());
    // A non-empty hook list here means pre-commit ran.
    if (!made.hooks.empty() || message_hooks)
        TRY(refuse_unchanged(TRY(staged_tree(repo.get()))));

    // The message and the source prepare-commit-msg is told, as git tells it.
    const bool edited = request.source == MessageSource::Edited;
    std::string message = request.message;
    std::vector<std::string> source;
    std::string template_text;
    // An amend with a blank message reuses HEAD's raw message and tells the hook "commit HEAD".
    if (amend && base::trim(message).empty()) {
        message = git_commit_message_raw(head.get());
        source = {"commit", "HEAD"};
    } else if (!edited) {
        source = {"message"};
    } else if (fs::exists(gitdir / "MERGE_MSG", ec)) {
        source = {"merge"};
    } else if (fs::exists(gitdir / "SQUASH_MSG", ec)) {
        source = {"squash"};
    } else if (template_text = TRY(message_template(repo_path)); !template_text.empty()) {
        source = {"template"};
    }
    // What the hooks get is already tidied as git tidies a given message (a template's text is not), unless
    // it is to be kept verbatim.
    auto mode = TRY(detail::cleanup_mode(config.get(), edited));
    // Given messages are tidied now, e.g. "  hi  \n\n\n" becomes "  hi\n"; verbatim and template
    // text only gain a final newline. Exact cleaning leaves the message untouched.
    if (cleaning == Cleaning::AsConfigured && mode != detail::Cleanup::Verbatim && source != std::vector<std::string>{"template"})
        message = detail::stripspace(message, std::nullopt);
    else if (cleaning == Cleaning::AsConfigured && !message.empty() && message.back() != '\n')
        message.push_back('\n');
    if (request.signoff == Signoff::Yes)
        message = detail::append_signoff(std::move(message), committer.get());
    fs::path editmsg = gitdir / "COMMIT_EDITMSG";
    // The hooks read this file and may rewrite it.
    TRY(write_text(editmsg, message));
    std::vector<std::string> args = {hook_path(repo.get(), editmsg)};
    args.insert(args.end(), source.begin(), source.end());
    TRY(hook("prepare-commit-msg", args));
    if (verify)
        TRY(hook("commit-msg", {hook_path(repo.get(), editmsg)}));
    // Reading the file back picks up whatever the hooks changed.
    message = TRY(read_text(editmsg));
    if (cleaning == Cleaning::AsConfigured) {
        char comment = detail::comment_char(config.get());
        message = detail::clean_message(message, mode, comment);
        // Both texts are cleaned the same way, so a template left as it was is caught even after
        // whitespace changes.
        if (!template_text.empty() && message == detail::clean_message(template_text, mode, comment))
            return base::fail("aborting commit; you did not edit the message");
    }
    // Exact refuses only blank text; configured cleaning also counts e.g. a lone "Signed-off-by:"
    // line as empty.
    if (cleaning == Cleaning::Exact ? base::trim(message).empty()
                                    : message_is_empty(message, config.get()))
        return base::fail("empty commit message");

    {
        // The commit itself, under the index's lock; the index is only read.
        auto held = TRY(IndexTransaction::hold(repo.get()));
        // The tree is written again under the lock, since a hook may have changed the index, and
        // the staged check is repeated on it.
        StagedTree staged = TRY(staged_tree(repo.get()));
        TRY(refuse_unchanged(staged));
        git_tree* raw_tree = nullptr;
        if (git_tree_lookup(&raw_tree, repo.get(), &staged.id) < 0)
            return std::unexpected(git_error());
        GitPtr<git_tree> tree(raw_tree);

        std::vector<GitPtr<git_commit>> owned;
        std::vector<const git_commit*> parents;
        // An amend replaces HEAD, so it takes HEAD's parents, merge parents included.
        if (amend) {
            for (unsigned i = 0; i < git_commit_parentcount(head.get()); ++i) {
                git_commit* raw = nullptr;
                if (git_commit_parent(&raw, head.get(), i) < 0)
                    return std::unexpected(git_error("read the parents of HEAD"));
                owned.emplace_back(raw);
                parents.push_back(raw);
            }
        } else {
            // HEAD comes first, then MERGE_HEAD's commits in file order; owned keeps them alive
            // while parents holds raw pointers.
            if (head)
                parents.push_back(head.get());
            owned = TRY(merge_heads(repo.get()));
            for (const auto& commit : owned)
                parents.push_back(commit.get());
        }

        git_oid id;
        // No signing configuration yields an unsigned commit.
        auto signing = TRY(detail::commit_signing(config.get(), committer.get()));
        if (signing) {
            GitValue<git_buf> buffer;
            // The signature covers these exact bytes, which are then stored with it; neither
            // branch updates a ref, which move_head does below.
            if (git_commit_create_buffer(&buffer, repo.get(), author.get(), committer.get(), nullptr, message.c_str(),
                                         tree.get(), parents.size(), parents.data()) < 0)
                return std::unexpected(git_error("create commit"));
            std::string payload(buffer->ptr, buffer->size);
            std::string signature = TRY(detail::sign_payload(*signing, payload, control));
            if (git_commit_create_with_signature(&id, repo.get(), payload.c_str(), signature.c_str(), nullptr) < 0)
                return std::unexpected(git_error("create commit"));
            made.signed_with = Signed::Yes;
        } else if (git_commit_create(&id, repo.get(), nullptr, author.get(), committer.get(), nullptr,
                                     message.c_str(), tree.get(), parents.size(), parents.data()) < 0) {
            return std::unexpected(git_error("create commit"));
        }

        // The first true case wins: a cherry-pick commit during a merge is logged as "commit
        // (merge)".
        std::string kind = amend     ? "commit (amend)"
                           : !head   ? "commit (initial)"
                           : merging ? "commit (merge)"
                           : picked  ? "commit (cherry-pick)"
                                     : "commit";
        made.summary = reflog_subject(message);
        // The old head is passed so HEAD moves only if it still points where the commit began.
        TRY(move_head(repo.get(), id, head.get(), kind + ": " + made.summary));
        // An amend leaves merge and pick state files as they are.
        if (!amend)
            end_commit_state(repo.get());
        made.id = oid_hex(id);
        made.short_id = short_id(made.id);
    }

    // git ignores how post-commit ends; its output is still the user's to read.
    HookCall post{"post-commit", {}, {}, hook_environment};
    // Runs after the index lock's scope has closed; its failure is ignored.
    if (auto ran = detail::run_hook_unchecked(repo.get(), post, control); ran && ran->ran)
        made.hooks.push_back(std::move(*ran));
    return made;
}

} // namespace

Result<CommitMade> commit_staged(const fs::path& repo_path, const CommitRequest& request, const HookControl& control) {
    // An amend may leave the message blank, since HEAD's message is reused.
    if (request.amend == Amend::No && base::trim(request.message).empty())
        return base::fail("empty commit message");
    return commit_with(repo_path, request, control, Cleaning::AsConfigured);
}

Result<std::string> create_commit(const fs::path& repo_path, std::string_view message) {
    if (base::trim(message).empty())
        return base::fail("empty commit message");
    // Only the message is set; every other field keeps CommitRequest's defaults, and no hook
    // control is given.
    CommitRequest request;
    request.message = std::string(message);
    auto made = TRY(commit_with(repo_path, request, HookControl{}, Cleaning::Exact));
    return made.short_id;
}

Result<std::string> head_message(const fs::path& repo_path) {
    Repo repo = TRY(discover_repository(repo_path));
    GitPtr<git_commit> head = head_commit(repo.get());
    if (!head)
        return base::fail("there is no commit yet");
    return std::string(git_commit_message_raw(head.get()));
}

Result<std::string> message_template(const fs::path& repo_path) {
    Repo repo = TRY(discover_repository(repo_path));
    auto config = TRY(config_snapshot(repo.get()));
    GitValue<git_buf> value;
    // An unset or unreadable commit.template means no template, not an error.
    if (git_config_get_path(&value, config.get(), "commit.template") < 0) {
        git_error_clear();
        return std::string();
    }
    fs::path file(std::string(value->ptr, value->size));
    if (file.empty())
        return std::string();
    // A relative path is taken from the folder hooks run in.
    if (file.is_relative())
        file = detail::hook_folder(repo.get()) / file;
    auto text = read_text(file);
    if (!text)
        return base::fail("could not read commit message template " + file.string());
    return *text;
}

Result<bool> head_on_upstream(const fs::path& repo_path) {
    Repo repo = TRY(discover_repository(repo_path));
    git_reference* raw_head = nullptr;
    // No HEAD or an unborn one answers false.
    if (git_repository_head(&raw_head, repo.get()) < 0) {
        git_error_clear();
        return false;
    }
    GitPtr<git_reference> head(raw_head);
    // A detached HEAD has no upstream, so false.
    if (!git_reference_is_branch(head.get()))
        return false;
    git_reference* raw_upstream = nullptr;
    if (git_branch_upstream(&raw_upstream, head.get()) < 0) {
        git_error_clear();
        return false;
    }
    GitPtr<git_reference> upstream(raw_upstream);
    git_oid head_id, upstream_id;
    if (git_reference_name_to_id(&head_id, repo.get(), git_reference_name(head.get())) < 0 ||
        git_reference_name_to_id(&upstream_id, repo.get(), git_reference_name(upstream.get())) < 0) {
        git_error_clear();
        return false;
    }
    if (git_oid_equal(&head_id, &upstream_id))
        return true;
    // The result is 1 when the upstream descends from HEAD, i.e. HEAD's commit is already
    // contained in the upstream.
    int rc = git_graph_descendant_of(repo.get(), &upstream_id, &head_id);
    if (rc < 0)
        return std::unexpected(git_error("compare HEAD with its upstream"));
    return rc == 1;
}

Result<std::vector<ChangeEntry>> commit_files(const std::filesystem::path& path, std::string_view id, size_t limit) {
    auto repo = TRY(open_repository(path));
    git_oid oid;
    // A shortened id parses as a prefix, and the lookup below matches by its length.
    if (git_oid_fromstrn(&oid, id.data(), id.size()) < 0)
        return std::unexpected(git_error("read commit " + std::string(id)));
    git_commit* raw_commit = nullptr;
    if (git_commit_lookup_prefix(&raw_commit, repo.get(), &oid, id.size()) < 0)
        return std::unexpected(git_error("read commit " + std::string(id)));
    GitPtr<git_commit> commit(raw_commit);
    git_tree* raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, commit.get()) < 0)
        return std::unexpected(git_error("read commit " + std::string(id)));
    GitPtr<git_tree> tree(raw_tree);
    GitPtr<git_tree> parent_tree;
    // A root commit keeps a null parent tree, so every file shows as added.
    if (git_commit_parentcount(commit.get()) > 0) {
        git_commit* raw_parent = nullptr;
        git_tree* raw_parent_tree = nullptr;
        if (git_commit_parent(&raw_parent, commit.get(), 0) < 0)
            return std::unexpected(git_error("read the parent of " + std::string(id)));
        GitPtr<git_commit> parent(raw_parent);
        if (git_commit_tree(&raw_parent_tree, parent.get()) < 0)
            return std::unexpected(git_error("read the parent of " + std::string(id)));
        parent_tree.reset(raw_parent_tree);
    }
    git_diff* raw_diff = nullptr;
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    if (git_diff_tree_to_tree(&raw_diff, repo.get(), parent_tree.get(), tree.get(), &opts) < 0)
        return std::unexpected(git_error("diff commit " + std::string(id)));
    GitPtr<git_diff> diff(raw_diff);
    // As `git show` lists them: renames paired unless diff.renames is false.
    if (renames_enabled(repo.get(), RenameSetting::Diff) &&
        find_similar_as_git(diff.get(), repo.get(), GIT_DIFF_FIND_RENAMES) < 0)
        git_error_clear();

    std::vector<ChangeEntry> out;
    // Deltas past the limit are not listed at all.
    size_t count = std::min(git_diff_num_deltas(diff.get()), limit);
    for (size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        ChangeEntry entry;
        // The new path is used when present, the old one otherwise.
        entry.path = base::lossy_utf8(view(delta->new_file.path ? delta->new_file.path : delta->old_file.path));
        switch (delta->status) {
        case GIT_DELTA_ADDED: entry.kind = ChangeKind::Added; break;
        case GIT_DELTA_DELETED: entry.kind = ChangeKind::Deleted; break;
        case GIT_DELTA_RENAMED: entry.kind = ChangeKind::Renamed; break;
        // Any other status, such as a type change, is listed as modified.
        default: entry.kind = ChangeKind::Modified; break;
        }
        if (delta->status == GIT_DELTA_RENAMED && delta->old_file.path)
            entry.old_path = base::lossy_utf8(view(delta->old_file.path));
        entry.area = ChangeArea::Staged;
        git_patch* raw_patch = nullptr;
        // Line counts are best effort: when the patch or stats fail, additions and deletions are
        // not set here.
        if (git_patch_from_diff(&raw_patch, diff.get(), i) == 0 && raw_patch) {
            GitPtr<git_patch> patch(raw_patch);
            size_t context = 0, added = 0, removed = 0;
            if (git_patch_line_stats(&context, &added, &removed, patch.get()) == 0) {
                entry.additions = static_cast<uint32_t>(added);
                entry.deletions = static_cast<uint32_t>(removed);
            }
        }
        git_error_clear();
        out.push_back(std::move(entry));
    }
    return out;
}

} // namespace gc
