#include <gtest/gtest.h>

#include <algorithm>

#include "repo/commit_ops.h"
#include "repo/git_util.h"
#include "repo/snapshot.h"
#include "support/fixture.h"

using namespace gc;
using fixture::chomp;
using fixture::GitRepo;
namespace fs = std::filesystem;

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

    // A remote-tracking branch detaches HEAD at its commit (as `git checkout origin/main` does).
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

    // Local changes that the checkout would overwrite stop it, naming the files as git does; HEAD and the
    // file stay.
    repo.write("a.txt", "local\n");
    auto blocked = checkout_revision(repo.path(), "other");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "checkout of other would overwrite local changes to a.txt");
    auto git_says = repo.git_result({"checkout", "other"});
    EXPECT_NE(git_says.status, 0);
    EXPECT_NE(git_says.err.find("would be overwritten by checkout:\n\ta.txt\n"), std::string::npos) << git_says.err;
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    EXPECT_EQ(repo.read("a.txt"), "local\n");

    // A commit id detaches as well.
    repo.git({"checkout", "-q", "--", "a.txt"});
    ASSERT_TRUE(checkout_revision(repo.path(), first));
    EXPECT_FALSE(attached(repo));
    EXPECT_EQ(repo.head(), first);
}

TEST(CommitOps, CheckoutRefusalNamesEveryOverwrittenFile) {
    GitRepo repo;
    repo.write("a.txt", "1\n");
    repo.write("b.txt", "1\n");
    repo.commit_all("first");
    repo.git({"checkout", "-q", "-b", "other"});
    repo.write("a.txt", "2\n");
    repo.write("b.txt", "2\n");
    repo.write("new.txt", "theirs\n");
    repo.commit_all("second");
    repo.git({"checkout", "-q", "main"});
    repo.write("a.txt", "mine\n");
    repo.write("b.txt", "mine\n");
    repo.write("new.txt", "untracked\n");
    auto blocked = checkout_revision(repo.path(), "other");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(),
              "checkout of other would overwrite local changes to a.txt, b.txt and untracked new.txt");
    EXPECT_NE(repo.git_result({"checkout", "other"}).status, 0);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " M a.txt\n M b.txt\n?? new.txt\n");
}

// `git checkout NAME` takes the local branch NAME over a tag (or anything else) of that name.
TEST(CommitOps, ANameThatIsBothBranchAndTagChecksOutTheBranch) {
    GitRepo repo;
    repo.write("a.txt", "1\n");
    std::string first = repo.commit_all("first");
    repo.git({"tag", "both", first});
    repo.write("a.txt", "2\n");
    std::string second = repo.commit_all("second");
    repo.git({"branch", "both", second});
    repo.git({"checkout", "-q", first});

    fixture::TempDir twin;
    fixture::run({"git", "clone", "-q", repo.path().string(), "twin"}, twin.path());
    GitRepo judge(twin.path() / "twin", GitRepo::Init::WithIdentity);
    judge.git({"branch", "both", "origin/both"});
    judge.git({"tag", "-f", "both", first});
    judge.git({"checkout", "-q", "both"});

    ASSERT_TRUE(checkout_revision(repo.path(), "both"));
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/both\n");
    EXPECT_EQ(judge.git({"symbolic-ref", "HEAD"}), "refs/heads/both\n");
    EXPECT_EQ(repo.head(), second);
    EXPECT_EQ(repo.read("a.txt"), "2\n");
    // The tag itself, by its full name, still detaches.
    ASSERT_TRUE(checkout_revision(repo.path(), "refs/tags/both"));
    EXPECT_FALSE(attached(repo));
    EXPECT_EQ(repo.head(), first);
}

// A remote-tracking branch means its local branch, as `git switch maint` picks it; the git CLI, switching
// in a twin clone, judges each case.
TEST(CommitOps, RemoteTrackingBranchChecksOutItsLocalBranch) {
    GitRepo remote(GitRepo::Init::Bare);
    GitRepo seed;
    seed.write("a.txt", "1\n");
    seed.commit_all("first");
    seed.push_to_origin(remote);
    seed.git({"checkout", "-q", "-b", "maint"});
    seed.write("a.txt", "maint\n");
    std::string maint_tip = seed.commit_all("maint");
    seed.git({"push", "-q", "origin", "maint", "main:other"});

    using State = TrackingBranch::State;
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> setup; // git commands that make the local state
        State state;
        std::string local_upstream;
    };
    const std::vector<Case> cases = {
        {"no local maint", {}, State::Absent, ""},
        {"maint tracks origin/maint", {{"branch", "-q", "--track", "maint", "origin/maint"}}, State::Tracks, ""},
        {"maint tracks origin/other", {{"branch", "-q", "--track", "maint", "origin/other"}}, State::TracksOther,
         "origin/other"},
        {"maint tracks nothing", {{"branch", "-q", "--no-track", "maint", "origin/other"}}, State::TracksOther, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::TempDir dir;
        for (const char* which : {"ours", "twin"})
            fixture::run({"git", "clone", "-q", remote.path().string(), which}, dir.path());
        GitRepo ours(dir.path() / "ours", GitRepo::Init::WithIdentity);
        GitRepo twin(dir.path() / "twin", GitRepo::Init::WithIdentity);
        for (const auto& command : c.setup) {
            ours.git(command);
            twin.git(command);
        }

        auto found = tracking_branch(ours.path(), "origin/maint");
        ASSERT_TRUE(found) << found.error().chain();
        ASSERT_TRUE(*found);
        EXPECT_EQ((*found)->state, c.state);
        EXPECT_EQ((*found)->local, "maint");
        EXPECT_EQ((*found)->remote_branch, "origin/maint");
        EXPECT_EQ((*found)->local_upstream, c.local_upstream);

        auto done = checkout_tracking(ours.path(), **found);
        if (c.state == State::TracksOther) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message(), "branch maint does not track origin/maint");
            EXPECT_EQ(ours.git({"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
            continue;
        }
        ASSERT_TRUE(done) << done.error().chain();
        twin.git({"switch", "-q", "maint"});
        for (const GitRepo* r : {&ours, &twin}) {
            EXPECT_EQ(r->git({"rev-parse", "--abbrev-ref", "HEAD"}), "maint\n");
            EXPECT_EQ(r->git({"config", "branch.maint.merge"}), "refs/heads/maint\n");
            EXPECT_EQ(r->git({"config", "branch.maint.remote"}), "origin\n");
            EXPECT_EQ(r->head(), maint_tip);
            EXPECT_EQ(r->read("a.txt"), "maint\n");
        }
    }

    fixture::TempDir dir;
    fixture::run({"git", "clone", "-q", remote.path().string(), "ours"}, dir.path());
    GitRepo ours(dir.path() / "ours", GitRepo::Init::WithIdentity);
    // Local branches and other names are not remote-tracking branches; origin/HEAD stands for origin/main.
    for (const char* name : {"main", "nope", "HEAD"}) {
        SCOPED_TRACE(name);
        auto none = tracking_branch(ours.path(), name);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
    }
    auto head = tracking_branch(ours.path(), "origin/HEAD");
    ASSERT_TRUE(head && *head);
    EXPECT_EQ((*head)->remote_branch, "origin/main");
    EXPECT_EQ((*head)->state, State::Tracks);

    // A checkout that fails creates no branch.
    ours.write("a.txt", "local\n");
    auto maint = tracking_branch(ours.path(), "origin/maint");
    ASSERT_TRUE(maint && *maint);
    auto blocked = checkout_tracking(ours.path(), **maint);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "checkout of maint would overwrite local changes to a.txt");
    EXPECT_EQ(ours.git({"branch", "--list", "maint"}), "");
    EXPECT_NE(ours.git_result({"config", "branch.maint.merge"}).status, 0);

    // The detached alternative, in git's words `git checkout --detach origin/maint`.
    ours.git({"checkout", "-q", "--", "a.txt"});
    ours.git({"branch", "-q", "maint", "origin/maint"});
    ASSERT_TRUE(checkout_detached(ours.path(), "origin/maint"));
    EXPECT_FALSE(attached(ours));
    EXPECT_EQ(ours.head(), maint_tip);
    // --detach of a local branch too.
    ASSERT_TRUE(checkout_detached(ours.path(), "main"));
    EXPECT_FALSE(attached(ours));
}

// Commits only a detached HEAD holds are found before HEAD leaves them; a branch made for them keeps
// them reachable.
TEST(CommitOps, CommitsLeftBehindByADetachedHead) {
    GitRepo repo;
    repo.write("a.txt", "1\n");
    std::string base = repo.commit_all("base");
    repo.git({"tag", "v1"});
    repo.git({"checkout", "-q", "--detach"});

    auto none = commits_left_behind(repo.path(), "main");
    ASSERT_TRUE(none) << none.error().chain();
    EXPECT_TRUE(none->empty());

    repo.write("a.txt", "2\n");
    std::string one = repo.commit_all("one on the detached HEAD");
    repo.write("a.txt", "3\n");
    std::string two = repo.commit_all("two on the detached HEAD");
    auto lost = commits_left_behind(repo.path(), "main");
    ASSERT_TRUE(lost) << lost.error().chain();
    ASSERT_EQ(lost->size(), 2u);
    EXPECT_EQ((*lost)[0].short_id, short_id(two));
    EXPECT_EQ((*lost)[0].summary, "two on the detached HEAD");
    EXPECT_EQ((*lost)[1].short_id, short_id(one));
    // git's own count of the commits no reference holds.
    EXPECT_EQ(repo.git({"rev-list", "--count", "HEAD", "--not", "--branches", "--tags", "--remotes"}), "2\n");

    // A target that contains them, or a reference that holds some of them, leaves fewer behind.
    repo.git({"tag", "keep-one", one});
    auto fewer = commits_left_behind(repo.path(), "v1");
    ASSERT_TRUE(fewer);
    ASSERT_EQ(fewer->size(), 1u);
    EXPECT_EQ((*fewer)[0].short_id, short_id(two));
    auto into = commits_left_behind(repo.path(), two);
    ASSERT_TRUE(into);
    EXPECT_TRUE(into->empty());
    EXPECT_EQ(commits_left_behind(repo.path(), "nope").error().message(), "no such branch nope");

    // The offered branch, made at HEAD without leaving it: nothing is left behind, and git reaches both.
    ASSERT_TRUE(create_branch_at_head(repo.path(), "rescued"));
    EXPECT_FALSE(attached(repo));
    auto after = commits_left_behind(repo.path(), "main");
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
    ASSERT_TRUE(checkout_revision(repo.path(), "main"));
    EXPECT_EQ(repo.git({"merge-base", "--is-ancestor", two, "rescued"}), "");
    EXPECT_EQ(chomp(repo.git({"rev-parse", "rescued"})), two);
    EXPECT_EQ(create_branch_at_head(repo.path(), "rescued").error().message(), "create branch rescued");

    // On a branch nothing is left behind.
    auto attached_head = commits_left_behind(repo.path(), base);
    ASSERT_TRUE(attached_head);
    EXPECT_TRUE(attached_head->empty());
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

    // A branch checked out in a linked work tree: refused with the folder, as git refuses it.
    fixture::TempDir linked_root;
    fs::path linked = linked_root.path() / "linked";
    repo.git({"worktree", "add", "-q", "-b", "elsewhere", linked.string()});
    auto held = delete_branch(repo.path(), "elsewhere");
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(), "branch elsewhere is checked out in the work tree at " + linked.string());
    auto git_says = repo.git_result({"branch", "-d", "elsewhere"});
    EXPECT_NE(git_says.err.find("checked out at '" + linked.string() + "'"), std::string::npos) << git_says.err;
    EXPECT_EQ(repo.git({"branch", "--list", "elsewhere"}), "+ elsewhere\n");
    auto where = checked_out_elsewhere(repo.path(), "elsewhere");
    ASSERT_TRUE(where);
    EXPECT_EQ(*where, linked.string());
    auto here = checked_out_elsewhere(repo.path(), "main");
    ASSERT_TRUE(here);
    EXPECT_FALSE(*here);
    EXPECT_EQ(checked_out_elsewhere(repo.path(), "nope").error().message(), "no such local branch nope");
    // And from the linked work tree, the main work tree's branch.
    GitRepo from_linked(linked, GitRepo::Init::WithIdentity);
    auto main_held = delete_branch(linked, "main");
    ASSERT_FALSE(main_held);
    EXPECT_EQ(main_held.error().message(), "branch main is checked out in the work tree at " + repo.path().string());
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
