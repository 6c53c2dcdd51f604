#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "repo/commit_ops.h"
#include "repo/git_util.h"
#include "repo/snapshot.h"
#include "support/fixture.h"

using namespace gc;
using fixture::chomp;
using fixture::GitRepo;

namespace {

std::string short_head(const GitRepo& repo, const char* rev = "HEAD") {
    return chomp(repo.git({"rev-parse", "--short=7", rev}));
}

bool attached(const GitRepo& repo) { return repo.git_result({"symbolic-ref", "-q", "HEAD"}).status == 0; }

} // namespace

TEST(CommitOps, FirstCommitCreatesTheRootAndTheBranch) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.git({"add", "a.txt"});
    auto id = create_commit(repo.path(), "Initial commit\n");
    ASSERT_TRUE(id) << id.error().chain();
    EXPECT_EQ(*id, short_head(repo));
    EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
    EXPECT_EQ(repo.git({"cat-file", "-p", "HEAD"}).ends_with("\n\nInitial commit\n"), true);
    EXPECT_EQ(repo.git({"rev-list", "--count", "HEAD"}), "1\n");
    EXPECT_EQ(repo.git({"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
              "Test User <test@example.com>|Test User <test@example.com>\n");

    repo.write("a.txt", "b\n");
    repo.git({"add", "a.txt"});
    std::string parent = repo.head();
    auto second = create_commit(repo.path(), "second");
    ASSERT_TRUE(second);
    EXPECT_EQ(chomp(repo.git({"rev-parse", "HEAD^"})), parent);
    EXPECT_TRUE(repo.git({"cat-file", "commit", "HEAD"}).ends_with("\n\nsecond"));
}

TEST(CommitOps, RefusalsLeaveTheRepositoryAlone) {
    // The message is checked before any repository is looked for.
    fixture::TempDir nowhere;
    auto blank = create_commit(nowhere.path(), " \n\t ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "empty commit message");
    auto missing = create_commit(nowhere.path(), "message");
    EXPECT_EQ(missing.error().message(), "no git repository at or above " + nowhere.path().string());

    GitRepo repo(GitRepo::Init::NoIdentity);
    repo.write("a.txt", "a\n");
    repo.git({"add", "a.txt"});
    auto no_identity = create_commit(repo.path(), "message");
    ASSERT_FALSE(no_identity);
    EXPECT_EQ(no_identity.error().message(), "no committer identity \u2014 set user.name and user.email");
    EXPECT_NE(repo.git_result({"rev-parse", "-q", "--verify", "HEAD"}).status, 0);
    auto stash = save_stash(repo.path(), "x");
    ASSERT_FALSE(stash);
    EXPECT_EQ(stash.error().message(), "no identity \u2014 set user.name and user.email");
}

TEST(CommitOps, CreateBranch) {
    GitRepo unborn;
    auto no_head = create_branch(unborn.path(), "topic");
    ASSERT_FALSE(no_head);
    EXPECT_EQ(no_head.error().message(), "no HEAD to branch from");
    EXPECT_EQ(create_branch(unborn.path(), "  ").error().message(), "empty branch name");

    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    repo.git({"branch", "existing"});
    auto exists = create_branch(repo.path(), "existing");
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().message(), "create branch existing");
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    EXPECT_EQ(create_branch(repo.path(), "bad..name").error().message(), "create branch bad..name");

    // A tag of the same name does not take the checkout away from the new branch.
    repo.git({"tag", "topic", "HEAD"});
    ASSERT_TRUE(create_branch(repo.path(), "topic"));
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/topic\n");
}

TEST(CommitOps, CheckoutRevision) {
    GitRepo remote(GitRepo::Init::Bare);
    GitRepo repo;
    repo.write("a.txt", "1\n");
    std::string first = repo.commit_all("first");
    repo.push_to_origin(remote);
    repo.git({"fetch", "-q", "origin"});
    repo.write("a.txt", "2\n");
    repo.commit_all("second");
    repo.git({"branch", "other", first});

    // A remote-tracking branch detaches HEAD at its commit.
    ASSERT_TRUE(checkout_revision(repo.path(), "origin/main"));
    EXPECT_FALSE(attached(repo));
    EXPECT_EQ(repo.head(), first);
    EXPECT_EQ(repo.read("a.txt"), "1\n");
    auto loaded = load_snapshot(repo.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->snapshot.head_label, "detached @ " + short_id(first));

    ASSERT_TRUE(checkout_revision(repo.path(), "main"));
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    EXPECT_EQ(repo.read("a.txt"), "2\n");

    EXPECT_EQ(checkout_revision(repo.path(), "nope").error().message(), "no such branch nope");

    // Local changes that the checkout would overwrite stop it; HEAD and the file stay.
    repo.write("a.txt", "local\n");
    auto blocked = checkout_revision(repo.path(), "other");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "checkout tree for other");
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    EXPECT_EQ(repo.read("a.txt"), "local\n");

    // A commit id detaches as well.
    repo.git({"checkout", "-q", "--", "a.txt"});
    ASSERT_TRUE(checkout_revision(repo.path(), first));
    EXPECT_FALSE(attached(repo));
    EXPECT_EQ(repo.head(), first);
}

TEST(CommitOps, DeleteBranch) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    repo.git({"branch", "topic"});
    repo.git({"update-ref", "refs/remotes/origin/main", "HEAD"});

    EXPECT_EQ(delete_branch(repo.path(), "main").error().message(), "cannot delete the checked-out branch main");
    EXPECT_EQ(delete_branch(repo.path(), "origin/main").error().message(), "no such local branch origin/main");
    ASSERT_TRUE(delete_branch(repo.path(), "topic"));
    EXPECT_EQ(repo.git({"branch", "--list"}), "* main\n");
    EXPECT_EQ(chomp(repo.git({"rev-parse", "origin/main"})), repo.head());
}

TEST(CommitOps, SaveAndApplyStashes) {
    GitRepo repo;
    repo.write("a.txt", "base\n");
    repo.commit_all("base");

    EXPECT_EQ(save_stash(repo.path(), "").error().message(), "git stash push");

    repo.write("a.txt", "first change\n");
    auto first = save_stash(repo.path(), "  ");
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(*first, short_head(repo, "stash@{0}"));
    EXPECT_EQ(repo.read("a.txt"), "base\n");
    repo.write("a.txt", "second change\n");
    ASSERT_TRUE(save_stash(repo.path(), "my words"));
    EXPECT_EQ(repo.git({"stash", "list", "--format=%gs"}), "On main: my words\nOn main: WIP\n");

    auto missing = apply_stash(repo.path(), 3);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "git stash apply stash@{3}");

    ASSERT_TRUE(apply_stash(repo.path(), 1));
    EXPECT_EQ(repo.read("a.txt"), "first change\n");
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
    EXPECT_EQ(repo.git({"stash", "list", "--format=%gs"}), "On main: my words\nOn main: WIP\n");
    // Applying over a conflicting local change fails.
    EXPECT_EQ(apply_stash(repo.path(), 0).error().message(), "git stash apply stash@{0}");
    EXPECT_EQ(repo.read("a.txt"), "first change\n");
}

TEST(GitCallbacks, AThrowingCallbackFailsTheCallInsteadOfUnwindingThroughLibgit2) {
    GitRepo r;
    r.write("a.txt", "a\n");
    r.commit_all("one");
    r.write("a.txt", "b\n");
    r.git({"stash", "-q"});
    ensure_libgit2();
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open(&raw, r.path().c_str()), 0);
    GitPtr<git_repository> repo(raw);
    struct Case {
        const char* name;
        std::function<void()> throws;
        const char* message;
    };
    const Case cases[] = {
        {"out of memory", [] { throw std::bad_alloc(); }, "Out of memory"},
        {"anything else", [] { throw std::runtime_error("x"); }, "unexpected failure in a callback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto callback = [](size_t, const char*, const git_oid*, void* payload) -> int {
            return guarded_callback([&] {
                (*static_cast<const std::function<void()>*>(payload))();
                return 0;
            });
        };
        EXPECT_EQ(git_stash_foreach(repo.get(), callback, const_cast<std::function<void()>*>(&c.throws)), GIT_EUSER);
        EXPECT_EQ(last_git_message(), c.message);
    }
}

TEST(CommitFiles, AgreeWithGitShow) {
    GitRepo r;
    r.write("a.txt", "one\ntwo\nthree\n");
    r.write("b.txt", "keep\n");
    std::string root = r.commit_all("root");
    r.write("a.txt", "one\n2\nthree\nfour\n");
    r.git({"mv", "b.txt", "c.txt"});
    r.write("new.bin", std::string("\0\1\2", 3));
    std::string second = r.commit_all("second");
    struct Case {
        std::string id;
        std::vector<std::string> expected; // "KIND path +A -D"
    };
    const Case cases[] = {
        {root, {"A a.txt +3 -0", "A b.txt +1 -0"}},
        {second, {"M a.txt +2 -1", "R c.txt +0 -0", "A new.bin +0 -0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto files = commit_files(r.path(), c.id, 100);
        ASSERT_TRUE(files) << files.error().chain();
        std::vector<std::string> got;
        for (const auto& f : *files)
            got.push_back(std::string(status_letter(f.kind)) + " " + f.path + " +" + std::to_string(f.additions) + " -" +
                          std::to_string(f.deletions));
        std::sort(got.begin(), got.end(), [](const std::string& a, const std::string& b) { return a.substr(2) < b.substr(2); });
        EXPECT_EQ(got, c.expected);
        // git agrees on the counts (binary files show "-").
        std::string numstat = r.git({"show", "--numstat", "-M", "--format=", c.id});
        for (const auto& f : *files) {
            std::string counts = f.path == "new.bin" ? "-\t-\t" : std::to_string(f.additions) + "\t" + std::to_string(f.deletions) + "\t";
            EXPECT_NE(numstat.find(counts), std::string::npos) << f.path << "\n" << numstat;
        }
    }
    auto capped = commit_files(r.path(), second, 1);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->size(), 1u);
    auto missing = commit_files(r.path(), std::string(40, 'f'), 10);
    ASSERT_FALSE(missing);
}

namespace {

// Every file of the work tree (symbolic links as their target), path by path, outside .git.
std::string work_tree_files(const GitRepo& repo) {
    namespace fs = std::filesystem;
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(repo.path()); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        std::string rel = fs::relative(it->path(), repo.path()).string();
        if (it->is_symlink())
            lines.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
        else if (it->is_regular_file())
            lines.push_back(rel + " = " + repo.read(rel));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out;
}

struct StashView {
    std::string status, files, stashes;
};

StashView stash_view(const GitRepo& repo) {
    return {repo.git({"status", "--porcelain=v2", "-uall"}), work_tree_files(repo),
            repo.git({"stash", "list", "--format=%gd %T"})}; // the tree, since ids hold commit times
}

std::string lines_of(int changed_at = 0, int changed_too = 0) {
    std::string out;
    for (int i = 1; i <= 30; ++i)
        out += (i == changed_at || i == changed_too ? "changed " : "line ") + std::to_string(i) + "\n";
    return out;
}

} // namespace

// Applying a stash leaves what `git stash apply` leaves on a twin repository built the same way: the status
// (index and work tree), every file's bytes, the stash list. An apply git refuses is refused, with nothing
// changed.
TEST(CommitOps, StashApplyAgreesWithGitOnATwin) {
    struct Case {
        const char* name;
        std::function<void(const GitRepo&)> setup; // from a commit of COPYING, wrapper.c and notes.txt
        bool applies;
        const char* refusal = ""; // the cause under "git stash apply stash@{0}" when refused
    };
    const Case cases[] = {
        {"a rename staged and stashed, then made again and committed",
         [](const GitRepo& r) {
             r.git({"mv", "COPYING", "COPYING.txt"});
             r.write("wrapper.c", lines_of(7));
             r.git({"stash", "-q"});
             r.git({"mv", "COPYING", "COPYING.txt"});
             r.git({"commit", "-q", "-m", "rename"});
         },
         true},
        {"a rename committed after the stash was saved",
         [](const GitRepo& r) {
             r.write("wrapper.c", lines_of(7));
             r.git({"stash", "-q"});
             r.git({"mv", "COPYING", "COPYING.txt"});
             r.git({"commit", "-q", "-m", "rename"});
         },
         true},
        {"another file staged, paths apart",
         [](const GitRepo& r) {
             r.git({"mv", "COPYING", "COPYING.txt"});
             r.write("wrapper.c", lines_of(7));
             r.git({"stash", "-q"});
             r.write("other.txt", "other\n");
             r.git({"add", "other.txt"});
         },
         true},
        {"the same file staged with a change apart from the stash's",
         [](const GitRepo& r) {
             r.write("wrapper.c", lines_of(25));
             r.git({"stash", "-q"});
             r.write("wrapper.c", lines_of(5));
             r.git({"add", "wrapper.c"});
         },
         true},
        {"a new file and a deletion stashed",
         [](const GitRepo& r) {
             r.write("fresh.txt", "fresh\n");
             r.git({"add", "fresh.txt"});
             r.remove("notes.txt");
             r.git({"stash", "-q"});
         },
         true},
        {"untracked files stashed with -u",
         [](const GitRepo& r) {
             r.write("wrapper.c", lines_of(3));
             r.write("loose/untracked.txt", "loose\n");
             r.git({"stash", "-q", "-u"});
         },
         true},
        {"a change that conflicts with a commit",
         [](const GitRepo& r) {
             r.write("notes.txt", "stashed\n");
             r.git({"stash", "-q"});
             r.write("notes.txt", "committed\n");
             r.git({"commit", "-q", "-am", "moved on"});
         },
         true},
        {"a conflict beside a change that merges cleanly",
         [](const GitRepo& r) {
             r.write("notes.txt", "stashed\n");
             r.write("wrapper.c", lines_of(9));
             r.write("added.txt", "added\n");
             r.git({"add", "added.txt"});
             r.git({"stash", "-q"});
             r.write("notes.txt", "committed\n");
             r.git({"commit", "-q", "-am", "moved on"});
         },
         true},
        {"a deletion stashed against a change committed",
         [](const GitRepo& r) {
             r.remove("notes.txt");
             r.git({"stash", "-q"});
             r.write("notes.txt", "committed\n");
             r.git({"commit", "-q", "-am", "moved on"});
         },
         true},
        {"a rename with edits stashed against an edit committed",
         [](const GitRepo& r) {
             r.git({"mv", "wrapper.c", "wrap.c"});
             r.write("wrap.c", lines_of(2));
             r.git({"stash", "-q"});
             r.write("wrapper.c", lines_of(28));
             r.git({"commit", "-q", "-am", "moved on"});
         },
         true},
        {"a stash on a branch whose file another commit renamed",
         [](const GitRepo& r) {
             r.write("COPYING", lines_of(12));
             r.git({"stash", "-q"});
             r.git({"mv", "COPYING", "LICENSE"});
             r.git({"commit", "-q", "-m", "rename"});
         },
         true},
        {"a local change in the way",
         [](const GitRepo& r) {
             r.write("wrapper.c", lines_of(7));
             r.git({"stash", "-q"});
             r.write("wrapper.c", lines_of(8));
         },
         false, "your local changes to wrapper.c would be overwritten; commit or stash them first"},
        {"a local change in the way of a conflict",
         [](const GitRepo& r) {
             r.write("notes.txt", "stashed\n");
             r.git({"stash", "-q"});
             r.write("notes.txt", "committed\n");
             r.git({"commit", "-q", "-am", "moved on"});
             r.write("notes.txt", "edited here\n");
         },
         false, "your local changes to notes.txt would be overwritten; commit or stash them first"},
        {"an untracked file in the way of a stashed untracked file",
         [](const GitRepo& r) {
             r.write("loose.txt", "stashed\n");
             r.git({"stash", "-q", "-u"});
             r.write("loose.txt", "in the way\n");
         },
         false, "untracked files in the way: loose.txt; move or remove them first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo ours, twin;
        for (const GitRepo* r : {&ours, &twin}) {
            r->write("COPYING", lines_of());
            r->write("wrapper.c", lines_of());
            r->write("notes.txt", "notes\n");
            r->commit_all("base");
            c.setup(*r);
        }
        StashView before = stash_view(ours);
        auto applied = apply_stash(ours.path(), 0);
        auto git = twin.git_result({"stash", "apply", "-q"});
        EXPECT_EQ(git.status == 0 || git.out.find("CONFLICT") != std::string::npos, c.applies) << git.err;
        ASSERT_EQ(bool(applied), c.applies) << (applied ? "" : applied.error().chain());
        StashView got = stash_view(ours), want = stash_view(twin);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.files, want.files);
        EXPECT_EQ(got.stashes, want.stashes);
        if (!c.applies) {
            EXPECT_EQ(applied.error().chain(), std::string("git stash apply stash@{0}: ") + c.refusal);
            EXPECT_EQ(got.status, before.status);
            EXPECT_EQ(got.files, before.files);
        } else {
            EXPECT_FALSE(got.status == before.status && got.files == before.files) << "nothing was applied";
            std::string unmerged = twin.git({"diff", "--name-only", "--diff-filter=U"});
            EXPECT_EQ(applied->conflicts, size_t(std::count(unmerged.begin(), unmerged.end(), '\n')));
        }
    }
}

// Committing while a cherry-pick or a revert has stopped ends it as `git commit` does on a copy of the same
// repository: the state files go (the sequencer's only after the last pick of a series), a cherry-pick keeps
// the picked commit's author with its date, a revert is the committer's own.
TEST(CommitOps, CommittingDuringACherryPickOrRevertEndsItAsGitDoes) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::vector<std::string> start; // the git command that stops on a conflict in f.txt
        const char* author;             // as `git log --format='%an <%ae>'` prints it
        bool picked_date;               // the author date is the picked commit's
    };
    const Case cases[] = {
        {"a single cherry-pick", {"cherry-pick", "side~1"}, "Picked Author <picked@example.com>", true},
        {"the first pick of a series",
         {"cherry-pick", "side~1", "side"},
         "Picked Author <picked@example.com>",
         true},
        {"the last pick of a series",
         {"cherry-pick", "side", "side~1"},
         "Picked Author <picked@example.com>",
         true},
        {"a revert", {"revert", "--no-edit", "main~1"}, "Test User <test@example.com>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo repo;
        repo.write("f.txt", "base\n");
        repo.commit_all("base");
        repo.git({"switch", "-q", "-c", "side"});
        repo.write("f.txt", "side\n");
        repo.git({"commit", "-q", "-am", "side f", "--author=Picked Author <picked@example.com>",
                  "--date=2001-02-03T04:05:06+0700"});
        repo.write("h.txt", "h\n");
        repo.git({"add", "h.txt"});
        repo.git({"commit", "-q", "-m", "side h", "--author=Other Author <other@example.com>"});
        repo.git({"switch", "-q", "main"});
        repo.write("f.txt", "main\n");
        repo.commit_all("main f");
        repo.write("f.txt", "main again\n");
        repo.commit_all("main f again");
        std::vector<std::string> start = c.start;
        ASSERT_NE(repo.git_result(start).status, 0) << "the operation should stop on a conflict";
        repo.write("f.txt", "resolved\n");
        repo.git({"add", "f.txt"});

        fixture::TempDir copy;
        fs::copy(repo.path(), copy.path() / "twin",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        GitRepo twin(copy.path() / "twin", GitRepo::Init::WithIdentity);

        auto made = create_commit(repo.path(), "resolved f\n");
        ASSERT_TRUE(made) << made.error().chain();
        twin.git({"commit", "-q", "-m", "resolved f"});

        for (const GitRepo* r : {&repo, &twin}) {
            EXPECT_EQ(r->git({"log", "-1", "--format=%an <%ae>"}), std::string(c.author) + "\n");
            EXPECT_EQ(r->git({"log", "-1", "--format=%cn <%ce>|%P|%B"}),
                      repo.git({"log", "-1", "--format=%cn <%ce>|%P|%B"}));
        }
        if (c.picked_date) {
            EXPECT_EQ(repo.git({"log", "-1", "--format=%ad", "--date=raw"}), "981147906 +0700\n");
            EXPECT_EQ(twin.git({"log", "-1", "--format=%ad", "--date=raw"}), "981147906 +0700\n");
        }
        for (const char* name : {"CHERRY_PICK_HEAD", "REVERT_HEAD", "MERGE_MSG", "sequencer"})
            EXPECT_EQ(fs::exists(repo.path() / ".git" / name), fs::exists(twin.path() / ".git" / name))
                << name;
        EXPECT_EQ(repo.git({"status"}), twin.git({"status"}));
        EXPECT_EQ(repo.git({"status", "--porcelain=v2", "-uall"}),
                  twin.git({"status", "--porcelain=v2", "-uall"}));
    }
}
