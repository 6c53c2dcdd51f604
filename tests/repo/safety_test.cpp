// Repositories shaped like the ones users have (separate git folders, submodules, linked work trees, sparse
// checkouts, merges in progress, executable bits, odd names), each with the operation a user runs there and
// the git CLI's view of the result. A row fails on any byte of the work tree the user did not ask to lose.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include <sys/stat.h>

#include "repo/discover.h"
#include "repo/ops/commit_ops.h"
#include "repo/ops/sparse_checkout.h"
#include "repo/ops/worktree_ops.h"
#include "repo/snapshot.h"
#include "shown_hunk.h"
#include "support/fixture.h"

using namespace gc;
using fixture::chomp;
using fixture::GitRepo;
namespace fs = std::filesystem;

namespace {

std::string numbered(std::string_view tag, int changed_at = 0, int changed_too = 0) {
    std::string out;
    for (int i = 1; i <= 30; ++i)
        out += (i == changed_at || i == changed_too ? "changed " : std::string(tag) + " ") + std::to_string(i) + "\n";
    return out;
}

// Reads the path's own permissions through symlink_status, so a link is judged by itself and not
// by its target. Only the owner's execute bit is checked, which is the bit git turns into mode
// 100755.
bool executable(const fs::path& p) {
    return (fs::symlink_status(p).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// Adds or removes the execute bit for owner, group and others together and leaves the read and
// write bits as they are, so git sees only a switch between 100644 and 100755.
void chmod_x(const fs::path& p, bool on) {
    fs::permissions(p, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    on ? fs::perm_options::add : fs::perm_options::remove);
}

// -uall lists every untracked file by its own path instead of folding an untracked folder into one
// entry, so rows can compare exact paths.
std::string status(const GitRepo& repo) { return repo.git({"status", "--porcelain", "-uall"}); }

// The mode and blob of one index entry, as `git ls-files -s` prints them without the path.
std::string index_entry(const GitRepo& repo, const std::string& path) {
    // `ls-files -s` prints "mode blob stage<TAB>path". Cutting at the tab leaves, for example,
    // "100644 <blob> 0". For a path not in the index the output is empty, find returns npos, and
    // the result is the empty string.
    std::string line = repo.git({"ls-files", "-s", "--", path});
    return line.substr(0, line.find('\t'));
}

std::string blob_of(const GitRepo& repo, std::string_view content) {
    // hash-object without -w only computes the blob id and writes nothing into the repository.
    // chomp drops the trailing newline so the id can be spliced into an index_entry string.
    return chomp(repo.git_result({"hash-object", "--stdin"}, content).out);
}

// Hunk `n` of a file's work-tree or staged changes, as the window shows it.
HunkIdentity work_hunk(const GitRepo& repo, const std::string& path, size_t n) {
    return test_support::shown_hunk(repo.path(), path, test_support::Shown::WorkTree, n);
}
HunkIdentity index_hunk(const GitRepo& repo, const std::string& path, size_t n) {
    // Same as work_hunk but reads the staged side, which is the index compared with HEAD.
    return test_support::shown_hunk(repo.path(), path, test_support::Shown::Index, n);
}

// What a row's operation answered: nothing on success, else the error's outer text.
using Outcome = std::optional<std::string>;
template <typename T>
Outcome outcome(const Result<T>& r) {
    // Turns any Result into an Outcome: an empty optional on success, or the error's message. Rows
    // can then compare against Outcome() or against a plain string literal, which converts to an
    // engaged Outcome.
    return r ? Outcome() : Outcome(r.error().message());
}

// A work tree at `root/wt` whose git folder lives in `root/store/repo.git`, beside a file that belongs to
// no repository.
struct SeparateGitDir {
    // Owns the temporary folder that holds both `store` and `wt`; it is declared first so it is
    // created before and destroyed after the repository inside it.
    fixture::TempDir root;
    // Optional because the GitRepo can only be opened after the constructor body has run `git
    // init` on the folder.
    std::optional<GitRepo> repo;
    SeparateGitDir() {
        fs::create_directories(root.path() / "store");
        // Runs from `root` with relative paths, so the git folder lands at root/store/repo.git and
        // `wt` gets a .git file that points to it.
        fixture::run({"git", "init", "-q", "-b", "main", "--separate-git-dir", "store/repo.git", "wt"}, root.path());
        repo.emplace(root.path() / "wt", GitRepo::Init::WithIdentity);
        repo->write("tracked.txt", "tracked\n");
        repo->commit_all("base");
        // precious.txt sits beside the git folder, outside the work tree. If anything took `store`
        // or its parent for the work tree, a discard could reach this file.
        std::ofstream(root.path() / "store" / "precious.txt") << "not in any repository\n";
    }
    std::string precious() const {
        // Reads the whole file. A missing file reads as empty, so comparing against the full text
        // also catches a deletion.
        std::ifstream in(root.path() / "store" / "precious.txt");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

} // namespace

TEST(Safety, SeparateGitFolderIsNeverTakenForTheWorkTree) {
    SeparateGitDir s;
    const GitRepo& repo = *s.repo;
    repo.write("untracked.txt", "u\n");
    repo.write("tracked.txt", "tracked, edited\n");

    auto loaded = load_snapshot(repo.path());
    ASSERT_TRUE(loaded);
    // Appending "" to the path adds a trailing separator, so the reported workdir must be the `wt`
    // folder spelled with a final slash.
    EXPECT_EQ(fs::path(loaded->snapshot.workdir), repo.path() / "");
    // Only untracked.txt counts: the .git file in `wt` is not listed, and precious.txt lies
    // outside the work tree.
    ASSERT_EQ(loaded->snapshot.untracked.size(), 1u);
    EXPECT_EQ(loaded->snapshot.untracked[0].path, "untracked.txt");
    EXPECT_EQ(discover_workdir(repo.path()), repo.path() / "");

    ASSERT_TRUE(discard_file(repo.path(), "untracked.txt"));
    EXPECT_FALSE(repo.exists("untracked.txt"));
    EXPECT_EQ(s.precious(), "not in any repository\n");
    // Discarding a path that the work tree does not contain answers success. The next check shows
    // that the same-named file beside the git folder is still untouched.
    EXPECT_EQ(outcome(discard_file(repo.path(), "precious.txt")), Outcome());
    EXPECT_EQ(s.precious(), "not in any repository\n");

    ASSERT_TRUE(stage_file(repo.path(), "tracked.txt"));
    // stage_all after stage_file adds nothing more here, because untracked.txt is already gone;
    // ls-files then lists only the tracked file.
    ASSERT_TRUE(stage_all(repo.path()));
    EXPECT_EQ(repo.git({"ls-files"}), "tracked.txt\n");
    EXPECT_EQ(status(repo), "M  tracked.txt\n");
    ASSERT_TRUE(create_commit(repo.path(), "edit"));
    EXPECT_EQ(repo.git({"show", "HEAD:tracked.txt"}), "tracked, edited\n");
    EXPECT_EQ(status(repo), "");
}

TEST(Safety, SubmodulesLinkedWorkTreesAndCoreWorktreeOpenTheirOwnWorkTree) {
    GitRepo sub_origin;
    sub_origin.write("inner.txt", "inner\n");
    sub_origin.commit_all("inner");
    GitRepo super;
    super.write("outer.txt", "outer\n");
    super.commit_all("outer");
    // Git refuses local-path submodule clones unless protocol.file.allow is "always", so the
    // setting is passed for this one command.
    super.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub_origin.path().string(), "sub"});
    super.commit_all("add sub");
    // Opens the submodule's own folder, whose .git is a file pointing into the superproject's git
    // folder.
    GitRepo sub(super.path() / "sub", GitRepo::Init::WithIdentity);

    // The submodule's .git is a file; its work tree is the submodule's folder, not the superproject's
    // .git/modules.
    sub.write("inner.txt", "inner, edited\n");
    sub.write("fresh.txt", "fresh\n");
    ASSERT_TRUE(stage_all(sub.path()));
    EXPECT_EQ(status(sub), "A  fresh.txt\nM  inner.txt\n");
    ASSERT_TRUE(create_commit(sub.path(), "in the submodule"));
    EXPECT_EQ(sub.git({"show", "HEAD:inner.txt"}), "inner, edited\n");
    // The superproject sees only that the submodule's checked-out commit moved, which proves the
    // commit landed in the submodule and not in the superproject.
    EXPECT_EQ(super.git({"status", "--porcelain"}), " M sub\n");

    // A linked work tree keeps its own index and HEAD.
    fixture::TempDir linked_root;
    fs::path linked_path = linked_root.path() / "linked";
    // The linked work tree gets a new branch `other`, starting at the superproject's HEAD, and
    // lives in a separate temporary folder.
    super.git({"worktree", "add", "-q", "-b", "other", linked_path.string()});
    GitRepo linked(linked_path, GitRepo::Init::WithIdentity);
    linked.write("outer.txt", "outer, linked\n");
    auto loaded = load_snapshot(linked.path());
    ASSERT_TRUE(loaded);
    // head_label comes from the linked tree's own HEAD. Reading the main tree's HEAD would give
    // "main".
    EXPECT_EQ(loaded->snapshot.head_label, "other");
    ASSERT_EQ(loaded->snapshot.unstaged.size(), 1u);
    ASSERT_TRUE(stage_file(linked.path(), "outer.txt"));
    ASSERT_TRUE(create_commit(linked.path(), "linked"));
    // Branches are shared between linked work trees, so the commit made in the linked tree is
    // readable from the superproject as `other`.
    EXPECT_EQ(super.git({"show", "other:outer.txt"}), "outer, linked\n");
    // The superproject's status is the same as before the linked commit, so staging and committing
    // in the linked tree left the main tree's files and index alone.
    EXPECT_EQ(super.git({"status", "--porcelain"}), " M sub\n");
    // The main work tree's branch cannot be checked out here: refused before any file moves.
    auto taken = checkout_revision(linked.path(), "main");
    ASSERT_FALSE(taken);
    // The refusal names the main work tree by its path, taken from git's list of linked work
    // trees.
    EXPECT_EQ(taken.error().message(), "branch main is checked out in the work tree at " + super.path().string());
    EXPECT_EQ(linked.git({"status", "--porcelain"}), "");
    EXPECT_EQ(linked.read("outer.txt"), "outer, linked\n");
    EXPECT_EQ(linked.git({"symbolic-ref", "--short", "HEAD"}), "other\n");

    // A git folder whose core.worktree names the work tree elsewhere.
    fixture::TempDir elsewhere;
    fs::path gitdir = elsewhere.path() / "meta.git";
    fs::path tree = elsewhere.path() / "tree";
    fs::create_directories(tree);
    // `--git-dir` with init creates the git folder at meta.git and no work tree. The two config
    // calls then mark it non-bare and point core.worktree at `tree`.
    fixture::run({"git", "--git-dir", gitdir.string(), "init", "-q", "-b", "main"}, elsewhere.path());
    fixture::run({"git", "--git-dir", gitdir.string(), "config", "core.bare", "false"}, elsewhere.path());
    fixture::run({"git", "--git-dir", gitdir.string(), "config", "core.worktree", tree.string()}, elsewhere.path());
    std::ofstream(tree / "w.txt") << "w\n";
    // outside.txt sits beside `tree` and must not appear as untracked. If it did, the work tree
    // would have been taken as `elsewhere`.
    std::ofstream(elsewhere.path() / "outside.txt") << "outside\n";
    // Opened through the git folder itself, not the work tree, so the work tree can only be found
    // through core.worktree.
    auto remote_tree = load_snapshot(gitdir);
    ASSERT_TRUE(remote_tree);
    EXPECT_EQ(fs::path(remote_tree->snapshot.workdir), tree / "");
    ASSERT_EQ(remote_tree->snapshot.untracked.size(), 1u);
    EXPECT_EQ(remote_tree->snapshot.untracked[0].path, "w.txt");
    // For this layout the repository root reported is the git folder itself, not the work tree it
    // names.
    EXPECT_EQ(repository_root(gitdir), gitdir);
    ASSERT_TRUE(stage_all(gitdir));
    // The git CLI's own view of the index after stage_all: only the file inside `tree` was added.
    auto listed = fixture::run({"git", "--git-dir", gitdir.string(), "ls-files"}, elsewhere.path());
    EXPECT_EQ(listed.out, "w.txt\n");
}

// Hunk operations: a failure changes nothing, a success keeps the file's mode, and the answer says what
// happened.
TEST(Safety, HunkOperationsKeepModesAndAnswerTruthfully) {
    // One scenario. `setup` builds it in a fresh repository, `act` runs the operation and returns
    // its Outcome, `expected` is the answer it must give, and `judge` checks the repository
    // afterwards, whether the operation succeeded or was refused.
    struct Row {
        std::string_view name;
        std::function<void(const GitRepo&)> setup;
        std::function<Outcome(const GitRepo&)> act;
        Outcome expected;
        std::function<void(const GitRepo&)> judge;
    };
    const Row rows[] = {
        {"discard a hunk of an executable file",
         [](const GitRepo& r) {
             r.write("run.sh", numbered("line"));
             chmod_x(r.path() / "run.sh", true);
             r.commit_all("base");
             r.write("run.sh", numbered("line", 2, 28));
         },
         [](const GitRepo& r) { return outcome(discard_hunk(r.path(), "run.sh", work_hunk(r, "run.sh", 0))); },
         Outcome(),
         [](const GitRepo& r) {
             EXPECT_TRUE(executable(r.path() / "run.sh"));
             EXPECT_EQ(r.read("run.sh"), numbered("line", 28));
             EXPECT_EQ(status(r), " M run.sh\n");
         }},
        {"discard a missing hunk of a mode-only change",
         [](const GitRepo& r) {
             r.write("tool", numbered("line"));
             r.commit_all("base");
             // Only the mode changes, so the diff for `tool` has no content hunk at all.
             chmod_x(r.path() / "tool", true);
         },
         // The diff shows no hunk for a mode change; an action on one it never showed changes nothing.
         [](const GitRepo& r) { return outcome(discard_hunk(r.path(), "tool", HunkIdentity{})); },
         "tool changed since it was shown; look again",
         [](const GitRepo& r) {
             EXPECT_TRUE(executable(r.path() / "tool"));
             EXPECT_EQ(r.git({"diff", "--summary"}), " mode change 100644 => 100755 tool\n");
         }},
        {"stage a hunk of a mode-only change",
         [](const GitRepo& r) {
             r.write("tool", numbered("line"));
             r.commit_all("base");
             chmod_x(r.path() / "tool", true);
         },
         [](const GitRepo& r) { return outcome(stage_hunk(r.path(), "tool", HunkIdentity{})); },
         "tool changed since it was shown; look again",
         [](const GitRepo& r) {
             // The index keeps the committed mode 100644 and the base blob, stage 0. The refused
             // stage wrote no mode and no content.
             EXPECT_EQ(index_entry(r, "tool"), "100644 " + blob_of(r, numbered("line")) + " 0");
             EXPECT_EQ(r.git({"diff", "--cached", "--name-only"}), "");
         }},
        {"stage a content hunk beside a mode change",
         [](const GitRepo& r) {
             r.write("tool", numbered("line"));
             r.commit_all("base");
             r.write("tool", numbered("line", 3, 27));
             chmod_x(r.path() / "tool", true);
         },
         [](const GitRepo& r) { return outcome(stage_hunk(r.path(), "tool", work_hunk(r, "tool", 1))); },
         Outcome(),
         [](const GitRepo& r) {
             // Only the line-27 content reaches the index, and the index mode stays 100644 while
             // the work tree keeps its execute bit and both changes.
             EXPECT_EQ(index_entry(r, "tool"), "100644 " + blob_of(r, numbered("line", 27)) + " 0");
             EXPECT_TRUE(executable(r.path() / "tool"));
             EXPECT_EQ(r.read("tool"), numbered("line", 3, 27));
         }},
        {"unstage a hunk of an executable file",
         [](const GitRepo& r) {
             r.write("run.sh", numbered("line"));
             chmod_x(r.path() / "run.sh", true);
             r.commit_all("base");
             r.write("run.sh", numbered("line", 2, 28));
             r.git({"add", "run.sh"});
         },
         [](const GitRepo& r) { return outcome(unstage_hunk(r.path(), "run.sh", index_hunk(r, "run.sh", 1))); },
         Outcome(),
         [](const GitRepo& r) {
             // The index keeps mode 100755 with only the line-2 change.
             EXPECT_EQ(index_entry(r, "run.sh"), "100755 " + blob_of(r, numbered("line", 2)) + " 0");
         }},
        {"discard a hunk of a CRLF file whose last line lacks its line break",
         [](const GitRepo& r) {
             // eol=crlf makes git store LF in the repository and write CRLF in the work tree, so
             // the shown diff and the stored blob differ in their line endings.
             r.write(".gitattributes", "*.txt text eol=crlf\n");
             // The last line has no line break. The edit below changes the first and last lines
             // and also adds a CRLF after LAST.
             r.write("dos.txt", "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven\r\neight\r\nnine\r\nlast");
             r.commit_all("base");
             r.write("dos.txt", "ONE\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven\r\neight\r\nnine\r\nLAST\r\n");
         },
         [](const GitRepo& r) {
             // Hunk 1 is the change to the last line, discarded first. The file is then reread
             // before taking hunk 0, because the discard changed the file.
             if (auto failed = outcome(discard_hunk(r.path(), "dos.txt", work_hunk(r, "dos.txt", 1))))
                 return failed;
             return outcome(stage_hunk(r.path(), "dos.txt", work_hunk(r, "dos.txt", 0)));
         },
         Outcome(),
         [](const GitRepo& r) {
             // The work tree has its original last line back without a line break, keeps ONE, and
             // still uses CRLF.
             EXPECT_EQ(r.read("dos.txt"), "ONE\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven\r\neight\r\nnine\r\nlast");
             // The index blob holds LF endings with no final newline, which is the normalized form
             // git itself would store for the work-tree file.
             EXPECT_EQ(r.git({"show", ":dos.txt"}), "ONE\ntwo\nthree\nfour\nfive\nsix\nseven\neight\nnine\nlast");
             // "M " means the work tree now matches the index once git normalizes its line
             // endings.
             EXPECT_EQ(status(r), "M  dos.txt\n");
         }},
        {"discard the only hunk of a file deleted with its folder",
         [](const GitRepo& r) {
             r.write("gone/deep/file.txt", numbered("line"));
             r.commit_all("base");
             // Removes the whole `gone` folder. Restoring the file requires recreating gone/deep
             // first.
             r.remove("gone");
         },
         [](const GitRepo& r) {
             return outcome(discard_hunk(r.path(), "gone/deep/file.txt", work_hunk(r, "gone/deep/file.txt", 0)));
         },
         Outcome(),
         [](const GitRepo& r) {
             EXPECT_EQ(r.read("gone/deep/file.txt"), numbered("line"));
             EXPECT_EQ(status(r), "");
         }},
        {"stage the only hunk of a deleted file",
         [](const GitRepo& r) {
             r.write("gone.txt", "bye\n");
             r.commit_all("base");
             r.remove("gone.txt");
         },
         [](const GitRepo& r) { return outcome(stage_hunk(r.path(), "gone.txt", work_hunk(r, "gone.txt", 0))); },
         Outcome(),
         [](const GitRepo& r) { EXPECT_EQ(status(r), "D  gone.txt\n"); }},
        {"stage a hunk beyond a deleted file's only one",
         [](const GitRepo& r) {
             r.write("gone.txt", "bye\n");
             r.commit_all("base");
             r.remove("gone.txt");
         },
         [](const GitRepo& r) { return outcome(stage_hunk(r.path(), "gone.txt", HunkIdentity{})); },
         "gone.txt changed since it was shown; look again",
         [](const GitRepo& r) { EXPECT_EQ(status(r), " D gone.txt\n"); }},
        {"unstage the only hunk of a newly added file",
         [](const GitRepo& r) {
             r.write("base.txt", "base\n");
             r.commit_all("base");
             r.write("new.txt", "new\n");
             // new.txt exists only in the index. Unstaging its only hunk must remove the index
             // entry and leave the file on disk.
             r.git({"add", "new.txt"});
         },
         [](const GitRepo& r) { return outcome(unstage_hunk(r.path(), "new.txt", index_hunk(r, "new.txt", 0))); },
         Outcome(),
         [](const GitRepo& r) {
             EXPECT_EQ(status(r), "?? new.txt\n");
             EXPECT_EQ(r.read("new.txt"), "new\n");
         }},
        {"unstage the only hunk of an added file on an unborn branch",
         [](const GitRepo& r) {
             r.write("first.txt", "first\n");
             // No commit exists yet, so there is no HEAD tree to compare the index with. The
             // unstage must still drop the entry.
             r.git({"add", "first.txt"});
         },
         [](const GitRepo& r) {
             return outcome(unstage_hunk(r.path(), "first.txt", index_hunk(r, "first.txt", 0)));
         },
         Outcome(),
         [](const GitRepo& r) { EXPECT_EQ(status(r), "?? first.txt\n"); }},
        {"stage hunks of files with a trailing space, a backslash and a line break in their names",
         [](const GitRepo& r) {
             for (const char* name : {"trail ", "back\\slash", "new\nline"})
                 r.write(name, numbered("line"));
             r.commit_all("base");
             for (const char* name : {"trail ", "back\\slash", "new\nline"})
                 r.write(name, numbered("line", 4));
         },
         [](const GitRepo& r) {
             // Stages `trail ` and `new\nline`. Their hunks are read right before each call, from
             // the current state.
             for (const char* name : {"trail ", "new\nline"})
                 if (auto failed = outcome(stage_hunk(r.path(), name, work_hunk(r, name, 0))))
                     return failed;
             if (auto failed = outcome(discard_hunk(r.path(), "back\\slash", work_hunk(r, "back\\slash", 0))))
                 return failed;
             // Unstages the just-staged `new\nline` again, so it ends with its change only in the
             // work tree.
             return outcome(unstage_hunk(r.path(), "new\nline", index_hunk(r, "new\nline", 0)));
         },
         Outcome(),
         [](const GitRepo& r) {
             // -z ends each name with NUL and quotes nothing, so names come back byte for byte.
             // The explicit lengths keep the embedded NUL in the expected string.
             EXPECT_EQ(r.git({"diff", "--cached", "-z", "--name-only"}), std::string("trail \0", 7));
             EXPECT_EQ(r.git({"diff", "-z", "--name-only"}), std::string("new\nline\0", 9));
             EXPECT_EQ(r.read("trail "), numbered("line", 4));
             EXPECT_EQ(r.read("new\nline"), numbered("line", 4));
             EXPECT_EQ(r.read("back\\slash"), numbered("line"));
         }},
        {"stage the hunk of a file shown as renamed in the work tree",
         [](const GitRepo& r) {
             r.write("old.txt", numbered("line"));
             r.commit_all("base");
             r.remove("old.txt");
             // old.txt is gone and new.txt differs from it by one line of thirty, which is similar
             // enough for git to pair them as a rename.
             r.write("new.txt", numbered("line", 20));
         },
         [](const GitRepo& r) {
             // Shown as the rename's changes, not as a file of added lines.
             auto loaded = load_snapshot(r.path());
             EXPECT_TRUE(loaded && loaded->snapshot.untracked.empty() && loaded->snapshot.unstaged.size() == 1 &&
                         loaded->snapshot.unstaged[0].path == "new.txt");
             return outcome(stage_hunk(r.path(), "new.txt", work_hunk(r, "new.txt", 0)));
         },
         Outcome(),
         [](const GitRepo& r) {
             // Only new.txt is staged, as an added file. old.txt's deletion stays unstaged, as git
             // reports it after `git add new.txt`.
             EXPECT_EQ(status(r), "A  new.txt\n D old.txt\n");
             EXPECT_EQ(r.git({"show", ":new.txt"}), numbered("line", 20));
         }},
        // Between the load and the click an editor saves the file again: a change inside the shown hunk
        // alters it (the action is refused, nothing is touched), a change far from it leaves it as shown.
        {"stage a hunk the file no longer has as shown",
         [](const GitRepo& r) {
             r.write("f.txt", numbered("line"));
             r.commit_all("base");
             r.write("f.txt", numbered("line", 20));
         },
         [](const GitRepo& r) {
             HunkIdentity shown = work_hunk(r, "f.txt", 0);
             r.write("f.txt", numbered("line", 20, 21));
             return outcome(stage_hunk(r.path(), "f.txt", shown));
         },
         "f.txt changed since it was shown; look again",
         [](const GitRepo& r) {
             EXPECT_EQ(r.read("f.txt"), numbered("line", 20, 21));
             // Nothing was staged by the refused action.
             EXPECT_EQ(r.git({"diff", "--cached", "--name-only"}), "");
         }},
        {"discard a hunk the file no longer has as shown",
         [](const GitRepo& r) {
             r.write("f.txt", numbered("line"));
             r.commit_all("base");
             r.write("f.txt", numbered("line", 20));
         },
         [](const GitRepo& r) {
             HunkIdentity shown = work_hunk(r, "f.txt", 0);
             // A new first hunk, which a count of hunks would take for the shown one.
             r.write("f.txt", numbered("line", 2, 21));
             return outcome(discard_hunk(r.path(), "f.txt", shown));
         },
         "f.txt changed since it was shown; look again",
         [](const GitRepo& r) {
             EXPECT_EQ(r.read("f.txt"), numbered("line", 2, 21));
             // The file keeps the newer save with both changes, and nothing is staged.
             EXPECT_EQ(status(r), " M f.txt\n");
         }},
        {"unstage a hunk the index no longer has as shown",
         [](const GitRepo& r) {
             r.write("f.txt", numbered("line"));
             r.commit_all("base");
             r.write("f.txt", numbered("line", 20));
             r.git({"add", "f.txt"});
         },
         [](const GitRepo& r) {
             HunkIdentity shown = index_hunk(r, "f.txt", 0);
             r.write("f.txt", numbered("line", 2, 21));
             r.git({"add", "f.txt"});
             return outcome(unstage_hunk(r.path(), "f.txt", shown));
         },
         "f.txt changed since it was shown; look again",
         [](const GitRepo& r) {
             // The refusal left the index with exactly the re-added blob.
             EXPECT_EQ(index_entry(r, "f.txt"), "100644 " + blob_of(r, numbered("line", 2, 21)) + " 0");
         }},
        {"discard a shown hunk after an edit elsewhere in the file",
         [](const GitRepo& r) {
             r.write("f.txt", numbered("line"));
             r.commit_all("base");
             r.write("f.txt", numbered("line", 20));
         },
         [](const GitRepo& r) {
             HunkIdentity shown = work_hunk(r, "f.txt", 0);
             r.write("f.txt", numbered("line", 2, 20));
             return outcome(discard_hunk(r.path(), "f.txt", shown));
         },
         Outcome(),
         [](const GitRepo& r) {
             EXPECT_EQ(r.read("f.txt"), numbered("line", 2));
             EXPECT_EQ(r.git({"diff", "--cached", "--name-only"}), "");
         }},
        {"stage a shown hunk after an edit elsewhere in the file",
         [](const GitRepo& r) {
             r.write("f.txt", numbered("line"));
             r.commit_all("base");
             r.write("f.txt", numbered("line", 20));
         },
         [](const GitRepo& r) {
             HunkIdentity shown = work_hunk(r, "f.txt", 0);
             r.write("f.txt", numbered("line", 2, 20));
             return outcome(stage_hunk(r.path(), "f.txt", shown));
         },
         Outcome(),
         [](const GitRepo& r) {
             // The index gets only the shown hunk, the line-20 change. The later line-2 edit stays
             // in the work tree alone.
             EXPECT_EQ(r.git({"show", ":f.txt"}), numbered("line", 20));
             EXPECT_EQ(r.read("f.txt"), numbered("line", 2, 20));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts from a fresh repository, so no row can see what another row left
        // behind.
        GitRepo repo;
        row.setup(repo);
        EXPECT_EQ(row.act(repo), row.expected);
        row.judge(repo);
    }
}

TEST(Safety, SparseCheckoutKeepsFilesOutsideTheCone) {
    GitRepo repo;
    repo.write("inside/a.txt", "a\n");
    repo.write("outside/b.txt", "b\n");
    repo.write("outside/deep/c.txt", "c\n");
    repo.commit_all("base");
    // Cone mode with `inside` removes both `outside` files from disk while keeping them in the
    // index as skip-worktree entries.
    repo.git({"sparse-checkout", "set", "inside"});
    ASSERT_FALSE(repo.exists("outside/b.txt"));
    repo.write("inside/a.txt", "a, edited\n");

    auto loaded = load_snapshot(repo.path());
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->snapshot.unstaged.size(), 1u);
    EXPECT_EQ(loaded->snapshot.unstaged[0].path, "inside/a.txt");
    EXPECT_TRUE(loaded->snapshot.staged.empty());
    // A file absent from disk because of the cone gets no diff, so it is never offered as a
    // deletion.
    EXPECT_FALSE(loaded->diffs.contains(DiffKey{"outside/b.txt", false}));

    ASSERT_TRUE(stage_all(repo.path()));
    ASSERT_TRUE(create_commit(repo.path(), "edit inside"));
    // HEAD still has both outside files: stage_all did not take their absence from disk for
    // deletions.
    EXPECT_EQ(repo.git({"ls-tree", "-r", "--name-only", "HEAD"}), "inside/a.txt\noutside/b.txt\noutside/deep/c.txt\n");
    // The only change between the commits is the edit inside the cone.
    EXPECT_EQ(repo.git({"diff", "--name-status", "HEAD~", "HEAD"}), "M\tinside/a.txt\n");
    EXPECT_EQ(status(repo), "");
    // The cone is still in force: git still skips those entries.
    EXPECT_EQ(repo.git({"ls-files", "-t", "outside"}), "S outside/b.txt\nS outside/deep/c.txt\n");

    ASSERT_TRUE(unstage_all(repo.path()));
    EXPECT_EQ(repo.git({"ls-files", "-t", "outside"}), "S outside/b.txt\nS outside/deep/c.txt\n");
    EXPECT_EQ(status(repo), "");
}

TEST(Safety, CommittingAMergeKeepsEveryParentAndEndsTheMerge) {
    GitRepo repo;
    repo.write("c.txt", "base\n");
    repo.commit_all("base");
    // Leaves c.txt in conflict with a merge in progress. HEAD is "our" side, MERGE_HEAD is theirs.
    repo.conflict("c.txt");
    std::string ours = repo.head();
    std::string theirs = chomp(repo.git({"rev-parse", "MERGE_HEAD"}));

    auto refused = create_commit(repo.path(), "merge side");
    ASSERT_FALSE(refused);
    // The commit is refused while c.txt is unmerged, and HEAD stays where it was.
    EXPECT_EQ(refused.error().message(), "resolve the conflict in c.txt before committing");
    EXPECT_EQ(repo.head(), ours);

    // Marking it resolved is refused while the markers are there; HEAD's side is never taken silently.
    auto early = resolve_conflict(repo.path(), "c.txt");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "c.txt still has conflict markers; resolve them before staging it");
    // After the refused resolve, git still lists c.txt as unmerged.
    EXPECT_EQ(repo.git({"diff", "--name-only", "--diff-filter=U"}), "c.txt\n");
    repo.write("c.txt", "resolved\n");
    ASSERT_TRUE(resolve_conflict(repo.path(), "c.txt"));
    ASSERT_TRUE(create_commit(repo.path(), "Merge branch 'side'"));
    // The merge commit records both parents, HEAD first and then MERGE_HEAD, as `git commit` does
    // when it ends a merge.
    EXPECT_EQ(repo.git({"log", "-1", "--format=%P"}), ours + " " + theirs + "\n");
    // MERGE_HEAD and MERGE_MSG are gone, so git no longer sees a merge in progress.
    EXPECT_NE(repo.git_result({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).status, 0);
    EXPECT_FALSE(fs::exists(repo.path() / ".git" / "MERGE_MSG"));
    EXPECT_EQ(status(repo), "");
    EXPECT_EQ(repo.git_result({"fsck", "--no-progress"}).status, 0);
}

TEST(Safety, StashApplyThatConflictsSaysSoAndShowsTheMarkers) {
    GitRepo repo;
    repo.write("c.txt", "base\n");
    repo.commit_all("base");
    repo.write("c.txt", "stashed\n");
    repo.git({"stash", "-q"});
    repo.write("c.txt", "committed\n");
    // The committed change to c.txt now conflicts with the stashed one.
    repo.commit_all("moved on");

    auto applied = apply_stash(repo.path(), 0);
    ASSERT_TRUE(applied) << applied.error().chain();
    // The apply itself succeeds and reports one conflicted path, instead of failing.
    EXPECT_EQ(applied->conflicts, 1u);
    EXPECT_EQ(repo.git({"diff", "--name-only", "--diff-filter=U"}), "c.txt\n");
    // The stash entry is still recorded after the conflicting apply.
    EXPECT_EQ(repo.git({"stash", "list"}).empty(), false);

    auto loaded = load_snapshot(repo.path());
    ASSERT_TRUE(loaded);
    // The conflicted path is listed on the staged side, and its diff below is looked up with the
    // staged flag.
    ASSERT_EQ(loaded->snapshot.staged.size(), 1u);
    const ChangeEntry& entry = loaded->snapshot.staged[0];
    EXPECT_EQ(entry.kind, ChangeKind::Conflicted);
    auto diff = loaded->diffs.find(DiffKey{"c.txt", true});
    ASSERT_NE(diff, loaded->diffs.end());
    std::string shown;
    // Joins the text of every diff line except the file and hunk headers, so the markers and both
    // sides' lines can be searched for.
    for (const DiffLine& line : diff->second.lines)
        if (line.kind != DiffLineKind::FileHeader && line.kind != DiffLineKind::HunkHeader)
            shown += line.text + "\n";
    EXPECT_NE(shown.find("<<<<<<<"), std::string::npos) << shown;
    EXPECT_NE(shown.find("committed"), std::string::npos) << shown;
    EXPECT_NE(shown.find("stashed"), std::string::npos) << shown;
    // The marker lines and both sides count as added lines in the conflicted entry.
    EXPECT_GT(entry.additions, 0u);
}

TEST(Safety, DiscardingAWorkTreeRenameRestoresTheOldPath) {
    GitRepo repo;
    repo.write("a.txt", numbered("line"));
    repo.write("keep.txt", "keep\n");
    repo.commit_all("base");
    // Renamed on disk only. With identical content, git's status pairs the two paths as a rename.
    fs::rename(repo.path() / "a.txt", repo.path() / "b.txt");

    auto loaded = load_snapshot(repo.path());
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->snapshot.unstaged.size(), 1u);
    EXPECT_EQ(loaded->snapshot.unstaged[0].kind, ChangeKind::Renamed);
    // Discards whatever path the rename entry is listed under, as a click on that entry would.
    const std::string& listed = loaded->snapshot.unstaged[0].path;

    ASSERT_TRUE(discard_file(repo.path(), listed));
    // The discard puts back a.txt from the index and removes b.txt, so the rename is undone both
    // ways.
    EXPECT_EQ(repo.read("a.txt"), numbered("line"));
    EXPECT_FALSE(repo.exists("b.txt"));
    EXPECT_EQ(status(repo), "");
}

TEST(Safety, StashOfATypeChangeLeavesHeadAndAppliesBack) {
    GitRepo repo;
    repo.write("link-me.txt", "was a file\n");
    repo.write("run.sh", "echo hi\n");
    repo.commit_all("base");
    repo.remove("link-me.txt");
    // The file becomes a link to run.sh, which git reports as a type change (T).
    fs::create_symlink("run.sh", repo.path() / "link-me.txt");
    repo.write("staged-new.txt", "new\n");
    repo.git({"add", "staged-new.txt"});
    chmod_x(repo.path() / "run.sh", true);
    std::string before = status(repo);
    // Three kinds of change at once: a type change, a mode-only change and a staged new file.
    ASSERT_EQ(before, " T link-me.txt\n M run.sh\nA  staged-new.txt\n");

    // An empty message is passed, and the stash is still recorded.
    auto saved = save_stash(repo.path(), "");
    ASSERT_TRUE(saved) << saved.error().chain();
    EXPECT_EQ(status(repo), "");
    // Saving reverts the work tree to HEAD: the link becomes the regular file again and run.sh
    // loses its execute bit.
    EXPECT_FALSE(fs::is_symlink(repo.path() / "link-me.txt"));
    EXPECT_EQ(repo.read("link-me.txt"), "was a file\n");
    EXPECT_FALSE(executable(repo.path() / "run.sh"));

    auto applied = apply_stash(repo.path(), 0);
    ASSERT_TRUE(applied) << applied.error().chain();
    EXPECT_EQ(applied->conflicts, 0u);
    // Applying brings back the link and the execute bit, with no conflicts.
    EXPECT_TRUE(fs::is_symlink(repo.path() / "link-me.txt"));
    EXPECT_TRUE(executable(repo.path() / "run.sh"));
    EXPECT_EQ(repo.read("staged-new.txt"), "new\n");
    // As after `git stash apply`: the staged file is back, the index is not restored beyond that.
    auto cli = repo.git({"status", "--porcelain", "-uall"});
    EXPECT_NE(cli.find("link-me.txt"), std::string::npos) << cli;
    EXPECT_NE(cli.find("staged-new.txt"), std::string::npos) << cli;
}

namespace {

std::string read_bytes(const fs::path& p) {
    // Opened in binary mode so bytes are read without any translation. A missing file reads as the
    // empty string.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything a writing operation could change, as git and the file system see it.
struct RepoState {
    std::string stashes, status, index, refs, head, files, lock;
    // A defaulted comparison over all seven strings, used to check that a successful run changed
    // at least one of them.
    bool operator==(const RepoState&) const = default;
};

RepoState state_of(const GitRepo& repo) {
    RepoState s;
    // The index's bytes first: with no lock held, `git status` may refresh and rewrite it.
    s.index = read_bytes(repo.path() / ".git" / "index");
    // Read before any git command runs, so that it shows the lock exactly as the test left it.
    s.lock = read_bytes(repo.path() / ".git" / "index.lock");
    s.stashes = repo.git({"stash", "list", "--format=%H %gs"});
    s.status = repo.git({"status", "--porcelain=v2", "--branch", "-uall"});
    s.refs = repo.git({"for-each-ref", "--format=%(refname) %(objectname)"});
    // The symbolic ref name plus the commit id, so a branch switch and a moved commit both show.
    s.head = repo.git({"rev-parse", "--symbolic-full-name", "HEAD"}) + repo.head();
    // The fixed set of paths the lock rows touch; new.txt is the untracked file.
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "new.txt"})
        s.files += std::string(name) + "=" + (repo.exists(name) ? repo.read(name) : "<none>") + "\n";
    return s;
}

// Shorthand for numbered("line", …), the thirty-line a.txt used by the lock rows.
std::string thirty(int changed_at = 0, int changed_too = 0) {
    return numbered("line", changed_at, changed_too);
}

} // namespace

// Another git holds index.lock: every operation that writes refuses with one text before it changes
// anything (no stash recorded, no file reverted, no commit made, no branch created), and leaves the lock.
// Each row also runs once the lock is gone, so that a row cannot pass by failing for another reason.
TEST(Safety, AHeldIndexLockRefusesEveryWriteBeforeAnythingChanges) {
    // Busy rows get staged, unstaged, untracked and stashed changes plus two extra branches.
    // Conflict rows get a merge stopped on c.txt with the markers already replaced.
    enum class Shape { Busy, Conflict };
    struct Row {
        const char* name;
        Shape shape;
        std::function<Outcome(const fs::path&)> act;
    };
    // Generic, so rows returning Result<void> and rows returning values can both be reduced to an
    // Outcome.
    auto ok = [](auto r) { return outcome(r); };
    // The first hunk of a.txt as the window shows it (read while the lock is held, as a load reads).
    using Side = test_support::Shown;
    // Evaluated inside each act, so the second run, after the lock is removed, reads the hunk
    // again.
    auto shown_at = [](const fs::path& p, Side side) { return test_support::shown_hunk(p, "a.txt", side, 0); };
    const Row rows[] = {
        {"stage file", Shape::Busy, [&](const fs::path& p) { return ok(stage_file(p, "a.txt")); }},
        {"unstage file", Shape::Busy, [&](const fs::path& p) { return ok(unstage_file(p, "a.txt")); }},
        {"stage all", Shape::Busy, [&](const fs::path& p) { return ok(stage_all(p)); }},
        {"unstage all", Shape::Busy, [&](const fs::path& p) { return ok(unstage_all(p)); }},
        {"discard file", Shape::Busy, [&](const fs::path& p) { return ok(discard_file(p, "a.txt")); }},
        {"discard untracked file", Shape::Busy,
         [&](const fs::path& p) { return ok(discard_file(p, "new.txt")); }},
        {"stage hunk", Shape::Busy,
         [&](const fs::path& p) { return ok(stage_hunk(p, "a.txt", shown_at(p, Side::WorkTree))); }},
        {"unstage hunk", Shape::Busy,
         [&](const fs::path& p) { return ok(unstage_hunk(p, "a.txt", shown_at(p, Side::Index))); }},
        {"discard hunk", Shape::Busy,
         [&](const fs::path& p) { return ok(discard_hunk(p, "a.txt", shown_at(p, Side::WorkTree))); }},
        {"commit", Shape::Busy, [&](const fs::path& p) { return ok(create_commit(p, "staged")); }},
        {"create branch", Shape::Busy, [&](const fs::path& p) { return ok(create_branch(p, "fresh")); }},
        {"checkout branch", Shape::Busy,
         [&](const fs::path& p) { return ok(checkout_revision(p, "other")); }},
        {"delete branch", Shape::Busy, [&](const fs::path& p) { return ok(delete_branch(p, "gone")); }},
        {"save stash", Shape::Busy, [&](const fs::path& p) { return ok(save_stash(p, "")); }},
        {"apply stash", Shape::Busy, [&](const fs::path& p) { return ok(apply_stash(p, 0)); }},
        {"resolve conflict", Shape::Conflict,
         [&](const fs::path& p) { return ok(resolve_conflict(p, "c.txt")); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GitRepo repo;
        repo.write("a.txt", thirty());
        repo.write("b.txt", "b\n");
        repo.write("c.txt", "c\n");
        repo.commit_all("base");
        // `gone` exists only so that "delete branch" has a branch to delete.
        repo.git({"branch", "gone"});
        if (row.shape == Shape::Conflict) {
            repo.conflict("c.txt");
            repo.write("c.txt", "resolved\n");
        } else {
            // `other` gets d.txt, which main lacks, so a checkout of `other` must change files on
            // disk.
            repo.git({"switch", "-q", "-c", "other"});
            repo.write("d.txt", "d\n");
            repo.commit_all("other");
            repo.git({"switch", "-q", "main"});
            repo.write("c.txt", "c, stashed\n");
            // Stashes the edit to c.txt, giving "apply stash" an entry to apply.
            repo.git({"stash", "-q"});
            repo.write("a.txt", thirty(5));
            repo.git({"add", "a.txt"});
            repo.write("a.txt", thirty(5, 20));
            repo.write("new.txt", "untracked\n");
        }
        // A plain file at git's lock path is enough to make git, and the code under test, treat
        // the index as taken.
        repo.write(".git/index.lock", "held by another git\n");
        RepoState before = state_of(repo);

        EXPECT_EQ(row.act(repo.path()), Outcome("another git process holds the index (index.lock)"));
        RepoState after = state_of(repo);
        EXPECT_EQ(after.stashes, before.stashes);
        EXPECT_EQ(after.status, before.status);
        // Compared as a bool so a failure does not print the index's raw bytes.
        EXPECT_TRUE(after.index == before.index) << "the index changed";
        EXPECT_EQ(after.refs, before.refs);
        EXPECT_EQ(after.head, before.head);
        EXPECT_EQ(after.files, before.files);
        // The lock file is still there with its text, so the refused operation neither removed nor
        // replaced it.
        EXPECT_EQ(after.lock, "held by another git\n");

        repo.remove(".git/index.lock");
        // The same action on the same setup must now succeed. Without this, a row that failed for
        // some other reason could look like a correct refusal.
        EXPECT_EQ(row.act(repo.path()), Outcome()) << "the operation itself must work without the lock";
        EXPECT_FALSE(repo.exists(".git/index.lock"));
        RepoState done = state_of(repo);
        // Copies the old lock field over, so the expected change in the lock file alone cannot
        // make the states differ.
        done.lock = before.lock;
        EXPECT_FALSE(done == before) << "the operation changed nothing";
    }
}

namespace {

// Every file and link under the work tree, outside .git, with its bytes.
std::string files_on_disk(const GitRepo& repo) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(repo.path()); it != fs::recursive_directory_iterator();
         ++it) {
        // Skips .git, whether a folder or a file, and stops the iterator from descending into it.
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() || it->is_symlink()) {
            std::string rel = fs::relative(it->path(), repo.path()).string();
            // Reads through the path, so a link to a file is listed with its target's bytes.
            lines.push_back(rel + " = " + read_bytes(it->path()));
        }
    }
    // Sorted because directory iteration order is unspecified, which makes two trees with the same
    // files give the same text.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out;
}

} // namespace

// In a sparse checkout, switching branches does what `git switch` does on a copy of the same repository:
// the same index flags (`git ls-files -t`) and entries, the same files on disk, the same status.
TEST(Safety, SparseCheckoutSwitchesBranchesAsGitDoes) {
    struct Case {
        const char* name;
        std::function<void(const GitRepo&)> branch; // commits on the branch "topic", made from "base"
        std::function<void(const GitRepo&)> local;  // local changes made before the switch
        // Defaults to true. When false, both the code under test and `git switch` on the twin must
        // refuse the switch.
        bool switches = true;                       // else git refuses, and so must the checkout
    };
    // Used where a case makes no local change before the switch.
    auto none = [](const GitRepo&) {};
    const Case cases[] = {
        {"a file outside the cone changes",
         [](const GitRepo& r) { r.write("outside/b.txt", "b, on topic\n"); }, none},
        {"a file outside the cone is added",
         [](const GitRepo& r) {
             r.write("outside/new.txt", "new outside\n");
             r.write("elsewhere/deep/n.txt", "new folder outside\n");
         },
         none},
        {"a file inside the cone is added and one outside removed",
         [](const GitRepo& r) {
             r.write("inside/new.txt", "new inside\n");
             r.remove("outside/deep/c.txt");
         },
         none},
        {"an edited file outside the cone stays, as git keeps it",
         [](const GitRepo& r) { r.write("inside/a.txt", "a, on topic\n"); },
         [](const GitRepo& r) { r.write("outside/b.txt", "b, edited here\n"); }},
        {"local changes inside the cone travel",
         [](const GitRepo& r) { r.write("outside/b.txt", "b, on topic\n"); },
         [](const GitRepo& r) { r.write("inside/a.txt", "a, edited here\n"); }},
        {"an edited file outside the cone that the branch changes stops the switch",
         [](const GitRepo& r) { r.write("outside/b.txt", "b, on topic\n"); },
         [](const GitRepo& r) { r.write("outside/b.txt", "b, edited here\n"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo repo;
        repo.write("inside/a.txt", "a\n");
        repo.write("outside/b.txt", "b\n");
        repo.write("outside/deep/c.txt", "c\n");
        repo.write("root.txt", "root\n");
        repo.commit_all("base");
        repo.git({"switch", "-q", "-c", "topic"});
        c.branch(repo);
        repo.commit_all("topic");
        repo.git({"switch", "-q", "main"});
        // The cone is set after `topic` is made, so `topic`'s outside files are not on disk when
        // the switch starts.
        repo.git({"sparse-checkout", "set", "inside"});
        c.local(repo);

        fixture::TempDir copy;
        // Copied after the local changes and before the switch, so git acts on an identical
        // repository. copy_symlinks keeps links as links.
        fs::copy(repo.path(), copy.path() / "twin",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        GitRepo twin(copy.path() / "twin", GitRepo::Init::WithIdentity);

        auto switched = checkout_revision(repo.path(), "topic");
        // Whether the switch succeeded must match the case; on a mismatch the error chain is
        // printed.
        ASSERT_EQ(bool(switched), c.switches) << (switched ? "" : switched.error().chain());
        EXPECT_EQ(twin.git_result({"switch", "-q", "topic"}).status == 0, c.switches);

        // A refused switch leaves HEAD on main.
        EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}),
                  c.switches ? "refs/heads/topic\n" : "refs/heads/main\n");
        // Compares the index three ways: the skip-worktree tags, the letters of -v (lowercase
        // marks assume-unchanged), and mode, blob and stage of every entry.
        EXPECT_EQ(repo.git({"ls-files", "-t"}), twin.git({"ls-files", "-t"}));
        EXPECT_EQ(repo.git({"ls-files", "-v"}), twin.git({"ls-files", "-v"}));
        EXPECT_EQ(repo.git({"ls-files", "-s"}), twin.git({"ls-files", "-s"}));
        EXPECT_EQ(files_on_disk(repo), files_on_disk(twin));
        EXPECT_EQ(status(repo), status(twin));
        // And the index as git reads it afterwards, once git has looked at it.
        EXPECT_EQ(repo.git({"ls-files", "-t"}), twin.git({"ls-files", "-t"}));
    }
}

// A file outside the cone that is on disk and edited is listed as git lists it; stage all leaves it as
// `git add -A` leaves it, and a discard restores it as `git restore` does.
TEST(Safety, AnEditedFileOutsideTheConeIsHandledAsGitHandlesIt) {
    GitRepo repo;
    repo.write("inside/a.txt", "a\n");
    repo.write("outside/b.txt", "b\n");
    repo.write("outside/deep/c.txt", "c\n");
    repo.commit_all("base");
    repo.git({"sparse-checkout", "set", "inside"});
    // Recreates b.txt on disk with new content, although the cone keeps it out.
    repo.write("outside/b.txt", "b, edited\n");

    auto loaded = load_snapshot(repo.path());
    ASSERT_TRUE(loaded);
    std::string listed;
    for (const ChangeEntry& e : loaded->snapshot.unstaged)
        listed += e.path + "\n";
    // Only the edited outside file is listed; the file inside the cone is unchanged.
    EXPECT_EQ(listed, "outside/b.txt\n");
    EXPECT_EQ(status(repo), " M outside/b.txt\n");

    fixture::TempDir copy;
    // The twin is copied before stage_all, so `git add -A` runs on the same state.
    fs::copy(repo.path(), copy.path() / "twin",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    GitRepo twin(copy.path() / "twin", GitRepo::Init::WithIdentity);
    ASSERT_TRUE(stage_all(repo.path()));
    twin.git({"add", "-A"});
    EXPECT_EQ(repo.git({"ls-files", "-s"}), twin.git({"ls-files", "-s"}));
    EXPECT_EQ(status(repo), status(twin));
    EXPECT_EQ(repo.git({"ls-files", "-t"}), twin.git({"ls-files", "-t"}));

    // Discarding it restores it as `git restore` does.
    ASSERT_TRUE(discard_file(repo.path(), "outside/b.txt"));
    twin.git({"restore", "outside/b.txt"});
    EXPECT_EQ(files_on_disk(repo), files_on_disk(twin));
    EXPECT_EQ(status(repo), status(twin));
    EXPECT_EQ(repo.git({"ls-files", "-t"}), twin.git({"ls-files", "-t"}));
}

// Which files a sparse checkout's patterns keep, as git decides it: after `git sparse-checkout set`, git
// marks every other file skip-worktree (`git ls-files -t` prints S).
TEST(Safety, SparsePatternsKeepTheFilesGitKeeps) {
    struct Case {
        const char* name;
        // These strings go straight after `git sparse-checkout set`. A leading "--no-cone" selects
        // pattern mode.
        std::vector<std::string> set; // arguments after `git sparse-checkout set`
    };
    const Case cases[] = {
        {"cone: one folder", {"inside"}},
        {"cone: a nested folder and its parents' own files", {"a/b"}},
        {"cone: two folders", {"inside", "a/b/c"}},
        {"patterns: a folder anywhere and the root's files", {"--no-cone", "/*", "!/*/", "deep/"}},
        {"patterns: a glob with an exception", {"--no-cone", "*.txt", "!a/**"}},
        {"patterns: anchored paths", {"--no-cone", "/a/b/", "/root.md"}},
    };
    const char* files[] = {"root.txt",    "root.md",          "inside/x.txt",  "inside/deep/y.txt",
                           "a/top.txt",   "a/b/mid.txt",      "a/b/c/low.txt", "a/b/d/other.txt",
                           "a/deep/z.md", "other/deep/w.txt", "other/file.md"};
    GitRepo repo;
    for (const char* f : files)
        repo.write(f, std::string(f) + "\n");
    repo.commit_all("files");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"sparse-checkout", "set"};
        args.insert(args.end(), c.set.begin(), c.set.end());
        // Each case replaces the previous case's patterns in the same repository.
        repo.git(args);
        // The patterns exactly as git wrote them; this file is what SparsePatterns parses.
        std::string text = repo.read(".git/info/sparse-checkout");
        // Cone mode unless the first argument is "--no-cone", matching how the case was set.
        bool cone = c.set.front() != "--no-cone";
        SparsePatterns patterns = SparsePatterns::parse(text, cone);
        std::string git_view, ours;
        std::string listed = repo.git({"ls-files", "-t"});
        // Each `ls-files -t` line is a tag, a space and the path. The loop ends because the
        // output's last character is a newline, so nl + 1 reaches the string's size.
        for (size_t at = 0; at < listed.size();) {
            size_t nl = listed.find('\n', at);
            std::string line = listed.substr(at, nl - at);
            at = nl + 1;
            git_view += line + "\n";
            // Writes H where the parsed patterns keep the path and S where they do not, so the
            // result must match git's tags line for line.
            ours += std::string(patterns.includes(line.substr(2)) ? "H " : "S ") + line.substr(2) + "\n";
        }
        EXPECT_EQ(ours, git_view) << text;
    }
    // Leaves the repository with every file on disk again.
    repo.git({"sparse-checkout", "disable"});
}

namespace {

// What `git diff --numstat` counts for a conflicted path: its combined diff's line, the last one it prints.
std::pair<uint32_t, uint32_t> conflict_numstat(const GitRepo& repo, const std::string& path) {
    // For a conflicted path git may print more than one numstat line; the loop keeps the last one.
    std::istringstream in(repo.git({"diff", "--numstat", "--", path}));
    std::pair<uint32_t, uint32_t> counts;
    for (std::string line; std::getline(in, line);)
        counts = {static_cast<uint32_t>(std::stoul(line)), static_cast<uint32_t>(std::stoul(line.substr(line.find('\t'))))};
    return counts;
}

// Both sides of a merge change `path`, each with its own `make` step, and the merge stops at the conflict.
void conflict_with(const GitRepo& repo, const std::function<void(std::string_view side)>& make) {
    // `side` branches from main's current commit, so both sides change `p` from the same base.
    repo.git({"checkout", "-q", "-b", "side"});
    make("side");
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "side"});
    repo.git({"checkout", "-q", "main"});
    make("main");
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "main"});
    // Both sides changed `p`, so a zero exit status means git merged it cleanly and the case would
    // not test a conflict.
    if (repo.git_result({"-c", "protocol.file.allow=always", "merge", "-q", "side"}).status == 0)
        throw std::runtime_error("the merge did not stop at a conflict");
}

} // namespace

// Conflicted paths whose work-tree side is no regular file are read as git reads them: a link as its target's
// name, a submodule as its commit, a folder or a FIFO never opened. Each repository opens and lists the
// conflict, with the counts git gives.
TEST(Safety, ConflictedPathsThatAreNoFileOpenAndShowTheConflict) {
    GitRepo sub_origin;
    sub_origin.write("inner.txt", "one\n");
    // first and second follow each other on the default branch, while third starts from first on
    // `other`.
    std::string first = sub_origin.commit_all("one");
    // Two commits that part ways, so that git cannot take either for the merge of the other.
    sub_origin.write("inner.txt", "two\n");
    std::string second = sub_origin.commit_all("two");
    sub_origin.git({"checkout", "-q", "-b", "other", first});
    sub_origin.write("inner.txt", "three\n");
    std::string third = sub_origin.commit_all("three");

    struct Case {
        std::string_view name;
        // Runs with ASSERT macros inside a lambda. A fatal failure there only leaves the lambda,
        // which is why the loop checks HasFatalFailure.
        std::function<void(const GitRepo&)> build; // leaves "p" in conflict
        // False for the FIFO case: git diff will not read it, so its counts are not compared.
        bool git_counts;                            // git diff can count it (a FIFO it refuses to read)
    };
    const Case cases[] = {
        {"link that points at a folder",
         [](const GitRepo& repo) {
             repo.write("d/f", "target content\n");
             repo.write("p", "base\n");
             repo.commit_all("base");
             conflict_with(repo, [&](std::string_view side) {
                 repo.remove("p");
                 // Main's link points at the folder d and side's at the file d/f, so both sides
                 // retarget `p` differently.
                 fs::create_symlink(side == "main" ? "d" : "d/f", repo.path() / "p");
             });
             // After the merge stops, `p` on disk is main's link; following it leads to a folder.
             ASSERT_TRUE(fs::is_directory(repo.path() / "p"));
         },
         true},
        {"link that points at a file",
         [](const GitRepo& repo) {
             repo.write("d/f", "target content\n");
             repo.write("p", "base\n");
             repo.commit_all("base");
             conflict_with(repo, [&](std::string_view side) {
                 repo.remove("p");
                 fs::create_symlink(side == "main" ? "d/f" : "d", repo.path() / "p");
             });
         },
         true},
        {"submodule that both sides moved",
         [&](const GitRepo& repo) {
             repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub_origin.path().string(), "p"});
             // Commits the submodule at `first` as the base both sides move away from.
             fixture::run({"git", "checkout", "-q", first}, repo.path() / "p");
             repo.commit_all("base");
             conflict_with(repo, [&](std::string_view side) {
                 // Main moves the submodule to second and side to third. These commits have
                 // diverged, so git cannot pick either as the merge.
                 fixture::run({"git", "checkout", "-q", side == "main" ? second : third}, repo.path() / "p");
             });
         },
         true},
        {"folder where the file was",
         [](const GitRepo& repo) {
             repo.write("p", "base\n");
             repo.commit_all("base");
             repo.conflict("p");
             // Replaces the conflicted file by a folder holding a file, so the path is a folder in
             // the work tree.
             repo.remove("p");
             repo.write("p/inside.txt", "in a folder\n");
         },
         true},
        {"FIFO where the file was",
         [](const GitRepo& repo) {
             repo.write("p", "base\n");
             repo.commit_all("base");
             repo.conflict("p");
             repo.remove("p");
             // A FIFO at the conflicted path. Opening it for reading would block until a writer
             // appeared, which is why it must never be opened.
             ASSERT_EQ(::mkfifo((repo.path() / "p").c_str(), 0600), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo repo;
        c.build(repo);
        // Ends the test when a fatal failure happened inside the case's build lambda, since ASSERT
        // there only returned from the lambda.
        if (testing::Test::HasFatalFailure())
            return;
        ASSERT_EQ(repo.git({"diff", "--name-only", "--diff-filter=U"}), "p\n");

        auto loaded = load_snapshot(repo.path());
        ASSERT_TRUE(loaded) << loaded.error().message();
        const auto& staged = loaded->snapshot.staged;
        // The conflicted path is looked for among the staged entries.
        auto entry = std::find_if(staged.begin(), staged.end(), [](const ChangeEntry& e) { return e.path == "p"; });
        ASSERT_NE(entry, staged.end());
        EXPECT_EQ(entry->kind, ChangeKind::Conflicted);
        if (c.git_counts) {
            // The counts must equal the last numstat line git prints for `p`.
            EXPECT_EQ(std::make_pair(entry->additions, entry->deletions), conflict_numstat(repo, "p"));
        }
        // No line of what a link points at is shown as the link's content.
        if (auto diff = loaded->diffs.find(DiffKey{"p", true}); diff != loaded->diffs.end())
            for (const DiffLine& line : diff->second.lines)
                EXPECT_EQ(line.text.find("target content"), std::string::npos) << line.text;
        // Marking it resolved answers, whatever is at the path; git refuses to add a FIFO, and so does this.
        Result<void> resolved = base::fail("not run");
        EXPECT_NO_THROW(resolved = resolve_conflict(repo.path(), "p"));
        if (!c.git_counts) {
            ASSERT_FALSE(resolved);
            EXPECT_EQ(resolved.error().message(), "p: can only add regular files, symbolic links or git-directories");
            // git's own add fails on the FIFO with the same wording, so the refusal matches git.
            EXPECT_NE(repo.git_result({"add", "p"}).err.find("can only add regular files"), std::string::npos);
        }
    }
}

namespace {

// Zeroes the index's trailing checksum, as git writes it under index.skipHash.
void skip_index_hash(const GitRepo& repo) {
    fs::path index = repo.path() / ".git" / "index";
    // Opened for both reading and writing, so the file is not truncated and only the bytes written
    // change.
    std::fstream file(index, std::ios::in | std::ios::out | std::ios::binary);
    // The index ends with a 20-byte SHA-1 checksum; this overwrites exactly those bytes with
    // zeros.
    file.seekp(-20, std::ios::end);
    file.write(std::string(20, '\0').data(), 20);
}

std::string trailer(const GitRepo& repo) {
    // Returns the index's last 20 bytes, where its checksum is stored.
    std::string bytes = repo.read(".git/index");
    return bytes.substr(bytes.size() - 20);
}

} // namespace

// Repositories that git opens but libgit2 1.5 cannot, and a git folder that git gives no work tree: each is
// refused with the real reason, and the command the reason names makes the repository open.
TEST(Safety, RepositoriesThatCannotBeOpenedSayWhy) {
    struct Case {
        std::string_view name;
        // Builds the unreadable repository from a fresh one with one committed and then edited
        // file, and returns the path the client is asked to open.
        std::function<fs::path(const GitRepo&)> build; // returns the path to open
        std::function<std::string(const fs::path&)> reason;
        // Run in the repository to make it readable again. An empty list means the loop stops
        // after the refusal checks.
        std::vector<std::string> mend; // the git command the reason names; none when nothing mends it
    };
    const Case cases[] = {
        {"split index",
         [](const GitRepo& repo) {
             // Splits the index into .git/index and a shared index file.
             repo.git({"update-index", "--split-index"});
             return repo.path();
         },
         [](const fs::path&) {
             return std::string("the index is split in two files (core.splitIndex), which libgit2 cannot read; "
                                "`git update-index --no-split-index` joins them (and `git config core.splitIndex "
                                "false` keeps them joined)");
         },
         {"update-index", "--no-split-index"}},
        {"split index written without its checksum",
         [](const GitRepo& repo) {
             repo.git({"update-index", "--split-index"});
             // A split index with a zeroed checksum as well. The expected reason is still the
             // split.
             skip_index_hash(repo);
             return repo.path();
         },
         [](const fs::path&) {
             return std::string("the index is split in two files (core.splitIndex), which libgit2 cannot read; "
                                "`git update-index --no-split-index` joins them (and `git config core.splitIndex "
                                "false` keeps them joined)");
         },
         {"update-index", "--no-split-index"}},
        {"SHA-256 object names",
         [](const GitRepo& repo) {
             fs::path other = repo.path() / "sha256";
             // A separate SHA-256 repository created in a folder inside the work tree. Its path is
             // the one opened.
             fixture::run({"git", "init", "-q", "--object-format=sha256", other.string()}, repo.path());
             return other;
         },
         [](const fs::path&) {
             return std::string("the repository names its objects with SHA-256 (extensions.objectFormat), which "
                                "libgit2 1.5.1 cannot read; only SHA-1 repositories open");
         },
         {}},
        {"git folder not named .git",
         [](const GitRepo& repo) {
             // Renaming .git leaves a git folder that nothing links to a work tree.
             fs::rename(repo.path() / ".git", repo.path() / "store");
             return repo.path() / "store";
         },
         [](const fs::path& opened) {
             return "the git folder " + opened.string() +
                    " has no work tree: git finds one only through a folder named .git, a .git file or core.worktree";
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo repo;
        repo.write("a.txt", "a\n");
        repo.commit_all("base");
        // The single unstaged change lets the mended load show exactly one entry.
        repo.write("a.txt", "a, edited\n");
        fs::path opened = c.build(repo);
        std::string reason = c.reason(opened);

        auto loaded = load_snapshot(opened);
        ASSERT_FALSE(loaded);
        // load_snapshot fails with FailedPrecondition and the reason text as its whole message.
        EXPECT_EQ(loaded.error(), base::Error::with_code(base::ErrorCode::FailedPrecondition, reason));
        auto discovered = discover_repository(opened);
        ASSERT_FALSE(discovered);
        // discover_repository wraps the same reason under its own outer text, joined with ": ".
        EXPECT_EQ(discovered.error().chain(), "no git repository at or above " + opened.string() + ": " + reason);
        EXPECT_EQ(discovered.error().code(), base::ErrorCode::FailedPrecondition);
        // The reason can also be read on its own, without loading the repository.
        EXPECT_EQ(unreadable_repository(opened), reason);
        // No operation acts on the repository either.
        auto staged = stage_all(opened);
        ASSERT_FALSE(staged);
        // stage_all's error chain contains the reason, so the refusal happens before any write.
        EXPECT_NE(staged.error().chain().find(reason), std::string::npos) << staged.error().chain();

        if (c.mend.empty())
            continue;
        repo.git(c.mend);
        auto mended = load_snapshot(opened);
        ASSERT_TRUE(mended) << mended.error().message();
        // Once mended, the repository loads, and its single edit shows as one unstaged entry.
        EXPECT_EQ(mended->snapshot.unstaged.size(), 1u);
    }

    // git itself gives the renamed git folder no work tree.
    GitRepo repo;
    repo.commit_all("base");
    fs::rename(repo.path() / ".git", repo.path() / "store");
    // git run inside the renamed folder finds a repository but no work tree, and fails.
    auto status = fixture::run({"git", "status"}, repo.path() / "store");
    EXPECT_NE(status.status, 0);
    EXPECT_NE(status.err.find("must be run in a work tree"), std::string::npos) << status.err;
}

// An index that git wrote under index.skipHash (a zero checksum) opens, and the whole client works on it:
// the checksum is written in, nothing else of the index changes, and git reads the result as before.
TEST(Safety, IndexWithoutChecksumOpensAndWorks) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.write("b.txt", "b\n");
    repo.commit_all("base");
    repo.write("a.txt", "a, staged\n");
    repo.git({"add", "a.txt"});
    repo.write("b.txt", "b, edited\n");
    std::string before = status(repo);
    // --debug adds each entry's stat data and flags, so a later comparison also catches an entry
    // rewritten with new stat data.
    std::string entries = repo.git({"ls-files", "-s", "--debug"});
    skip_index_hash(repo);
    ASSERT_EQ(trailer(repo), std::string(20, '\0'));
    // git reads such an index as it is (without writing it back).
    ASSERT_EQ(repo.git({"--no-optional-locks", "status", "--porcelain", "-uall"}), before);
    ASSERT_EQ(trailer(repo), std::string(20, '\0'));

    // While another git holds the index, the repository is refused with the reason and the command.
    std::ofstream(repo.path() / ".git" / "index.lock") << "";
    auto held = load_snapshot(repo.path());
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().code(), base::ErrorCode::FailedPrecondition);
    // The load would have to write the checksum in and cannot while the lock is held. The message
    // therefore joins the unreadable-index reason and the lock error with ": ".
    EXPECT_EQ(held.error().message(),
              "the index was written without its checksum (index.skipHash, which feature.manyFiles turns on), which "
              "libgit2 cannot read; `git -c index.skipHash=false update-index --force-write-index` writes it with "
              "one: another git process holds the index (index.lock)");
    // The refused load wrote nothing, and the checksum is still zero.
    EXPECT_EQ(trailer(repo), std::string(20, '\0'));
    fs::remove(repo.path() / ".git" / "index.lock");

    // With the lock gone, loading writes a real checksum into the index.
    auto loaded = load_snapshot(repo.path());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->snapshot.staged.size(), 1u);
    EXPECT_EQ(loaded->snapshot.unstaged.size(), 1u);
    EXPECT_NE(trailer(repo), std::string(20, '\0'));
    // Every entry, including its stat data, is the same as before the checksum was zeroed.
    EXPECT_EQ(repo.git({"ls-files", "-s", "--debug"}), entries);
    EXPECT_EQ(status(repo), before);
    EXPECT_EQ(repo.git_result({"fsck", "--no-progress"}).status, 0);

    // The command the refusal names writes the checksum in as well.
    skip_index_hash(repo);
    // The command named in the refusal writes the checksum in and leaves the status unchanged.
    repo.git({"-c", "index.skipHash=false", "update-index", "--force-write-index"});
    EXPECT_NE(trailer(repo), std::string(20, '\0'));
    EXPECT_EQ(status(repo), before);

    // Stage and commit on an index git has written without its checksum again.
    skip_index_hash(repo);
    // Each operation is run on an index whose checksum was zeroed again just before it.
    ASSERT_TRUE(stage_file(repo.path(), "b.txt"));
    skip_index_hash(repo);
    ASSERT_TRUE(create_commit(repo.path(), "both"));
    EXPECT_EQ(repo.git({"show", "HEAD:b.txt"}), "b, edited\n");
    EXPECT_EQ(repo.git({"show", "HEAD:a.txt"}), "a, staged\n");
    // After the commit both files match HEAD, so the operations wrote a valid index each time.
    EXPECT_EQ(status(repo), "");
}
