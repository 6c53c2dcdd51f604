/*
 * Checks the commit, branch, checkout and stash operations against the git command line, on
 * throwaway repositories that the fixture builds. Each test sets up a repository with git commands
 * and calls an operation such as create_commit, checkout_revision, apply_stash or commit_files. It
 * then asks git itself for the result, often through a twin clone or copy where the CLI performs
 * the same step as the reference. Refusals are checked for their exact message and for leaving
 * HEAD, the index and the files as they were. One test drives libgit2 directly to see how an
 * exception thrown in a callback becomes an error code and message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "git/git_util.h"
#include "repo/ops/commit_ops.h"
#include "repo/snapshot.h"
#include "support/fixture.h"

using namespace gc;
using fixture::chomp;
using fixture::GitRepo;
namespace fs = std::filesystem;

namespace {

// Gives rev's id abbreviated to at least seven characters, with the trailing newline dropped, so
// it compares directly with the short ids the operations return.
std::string short_head(const GitRepo& repo, const char* rev = "HEAD") {
    return chomp(repo.git({"rev-parse", "--short=7", rev}));
}

// symbolic-ref -q exits 0 only when HEAD names a branch and fails quietly when HEAD is detached,
// so the exit status alone tells the two apart.
bool attached(const GitRepo& repo) { return repo.git_result({"symbolic-ref", "-q", "HEAD"}).status == 0; }

} // namespace

TEST(CommitOps, FirstCommitCreatesTheRootAndTheBranch) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.git({"add", "a.txt"});
    // On an unborn HEAD the commit becomes the root; the message keeps its trailing newline, as
    // the cat-file check on the raw object shows.
    auto id = create_commit(repo.path(), "Initial commit\n");
    ASSERT_TRUE(id) << id.error().chain();
    EXPECT_EQ(*id, short_head(repo));
    // The first commit must create the branch HEAD already points at instead of leaving HEAD
    // detached.
    EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
    EXPECT_EQ(repo.git({"cat-file", "-p", "HEAD"}).ends_with("\n\nInitial commit\n"), true);
    // A count of one shows the root commit got no parent.
    EXPECT_EQ(repo.git({"rev-list", "--count", "HEAD"}), "1\n");
    // Author and committer both come from the repository's configured identity.
    EXPECT_EQ(repo.git({"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
              "Test User <test@example.com>|Test User <test@example.com>\n");

    repo.write("a.txt", "b\n");
    repo.git({"add", "a.txt"});
    std::string parent = repo.head();
    // A message without a trailing newline is stored without one; nothing is appended.
    auto second = create_commit(repo.path(), "second");
    ASSERT_TRUE(second);
    // HEAD^ being the old head shows the new commit takes the previous HEAD as its first parent.
    EXPECT_EQ(chomp(repo.git({"rev-parse", "HEAD^"})), parent);
    EXPECT_TRUE(repo.git({"cat-file", "commit", "HEAD"}).ends_with("\n\nsecond"));
}

TEST(CommitOps, RefusalsLeaveTheRepositoryAlone) {
    // The message is checked before any repository is looked for.
    fixture::TempDir nowhere;
    // Spaces, a newline and a tab alone count as empty, so the message is trimmed before the
    // check, and no repository is needed to fail.
    auto blank = create_commit(nowhere.path(), " \n\t ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "empty commit message");
    // With a real message the search for a repository runs, and its error names the starting
    // directory.
    auto missing = create_commit(nowhere.path(), "message");
    EXPECT_EQ(missing.error().message(), "no git repository at or above " + nowhere.path().string());

    // NoIdentity leaves user.name and user.email unset, so no signature can be made.
    GitRepo repo(GitRepo::Init::NoIdentity);
    repo.write("a.txt", "a\n");
    repo.git({"add", "a.txt"});
    auto no_identity = create_commit(repo.path(), "message");
    ASSERT_FALSE(no_identity);
    EXPECT_EQ(no_identity.error().message(), "no committer identity \u2014 set user.name and user.email");
    // HEAD still does not resolve: the refused commit wrote no ref.
    EXPECT_NE(repo.git_result({"rev-parse", "-q", "--verify", "HEAD"}).status, 0);
    // Stashing needs an identity as well and reports it in its own wording.
    auto stash = save_stash(repo.path(), "x");
    ASSERT_FALSE(stash);
    EXPECT_EQ(stash.error().message(), "no identity \u2014 set user.name and user.email");
}

TEST(CommitOps, CreateBranch) {
    GitRepo unborn;
    // An unborn repository has no commit for the branch to start at.
    auto no_head = create_branch(unborn.path(), "topic");
    ASSERT_FALSE(no_head);
    EXPECT_EQ(no_head.error().message(), "no HEAD to branch from");
    // The blank name wins over the missing HEAD here, so the name is checked first.
    EXPECT_EQ(create_branch(unborn.path(), "  ").error().message(), "empty branch name");

    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    repo.git({"branch", "existing"});
    // An existing branch is neither overwritten nor checked out; HEAD stays on main.
    auto exists = create_branch(repo.path(), "existing");
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().message(), "create branch existing");
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    // A name git rejects as a ref name gets the same wrapper message as an existing branch.
    EXPECT_EQ(create_branch(repo.path(), "bad..name").error().message(), "create branch bad..name");

    // A tag of the same name does not take the checkout away from the new branch.
    repo.git({"tag", "topic", "HEAD"});
    // On success the new branch is also checked out.
    ASSERT_TRUE(create_branch(repo.path(), "topic"));
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/topic\n");
}

TEST(CommitOps, CheckoutRevision) {
    // After the push and fetch, origin/main stays at the first commit while local main moves on to
    // the second.
    GitRepo remote(GitRepo::Init::Bare);
    GitRepo repo;
    repo.write("a.txt", "1\n");
    std::string first = repo.commit_all("first");
    repo.push_to_origin(remote);
    repo.git({"fetch", "-q", "origin"});
    repo.write("a.txt", "2\n");
    repo.commit_all("second");
    // other sits at the first commit, whose a.txt differs from main's, so checking it out must
    // rewrite a.txt.
    repo.git({"branch", "other", first});

    // A remote-tracking branch detaches HEAD at its commit (as `git checkout origin/main` does).
    ASSERT_TRUE(checkout_revision(repo.path(), "origin/main"));
    EXPECT_FALSE(attached(repo));
    EXPECT_EQ(repo.head(), first);
    EXPECT_EQ(repo.read("a.txt"), "1\n");
    // The snapshot labels a detached HEAD with the short id of its commit.
    auto loaded = load_snapshot(repo.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->snapshot.head_label, "detached @ " + short_id(first));

    ASSERT_TRUE(checkout_revision(repo.path(), "main"));
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    EXPECT_EQ(repo.read("a.txt"), "2\n");

    // A name that resolves to nothing is reported as a missing branch.
    EXPECT_EQ(checkout_revision(repo.path(), "nope").error().message(), "no such branch nope");

    // Local changes that the checkout would overwrite stop it, naming the files as git does; HEAD and the
    // file stay.
    repo.write("a.txt", "local\n");
    auto blocked = checkout_revision(repo.path(), "other");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "checkout of other would overwrite local changes to a.txt");
    // The CLI refuses the same checkout and lists a.txt under its overwrite notice, the case the
    // operation's message mirrors.
    auto git_says = repo.git_result({"checkout", "other"});
    EXPECT_NE(git_says.status, 0);
    EXPECT_NE(git_says.err.find("would be overwritten by checkout:\n\ta.txt\n"), std::string::npos) << git_says.err;
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    EXPECT_EQ(repo.read("a.txt"), "local\n");

    // A commit id detaches as well.
    repo.git({"checkout", "-q", "--", "a.txt"});
    // A full id detaches even though branch other points at the same commit.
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
    // new.txt exists only on other, so on main it is an untracked file the checkout would replace.
    repo.write("new.txt", "theirs\n");
    repo.commit_all("second");
    repo.git({"checkout", "-q", "main"});
    repo.write("a.txt", "mine\n");
    repo.write("b.txt", "mine\n");
    repo.write("new.txt", "untracked\n");
    auto blocked = checkout_revision(repo.path(), "other");
    ASSERT_FALSE(blocked);
    // Tracked files are joined with commas and a final "and", and untracked ones are marked as
    // such, all in one list.
    EXPECT_EQ(blocked.error().message(),
              "checkout of other would overwrite local changes to a.txt, b.txt and untracked new.txt");
    EXPECT_NE(repo.git_result({"checkout", "other"}).status, 0);
    // Nothing moved: both edits and the untracked file are still as written.
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " M a.txt\n M b.txt\n?? new.txt\n");
}

// `git checkout NAME` takes the local branch NAME over a tag (or anything else) of that name.
TEST(CommitOps, ANameThatIsBothBranchAndTagChecksOutTheBranch) {
    GitRepo repo;
    repo.write("a.txt", "1\n");
    std::string first = repo.commit_all("first");
    // The tag marks the first commit and the branch the second, so a.txt shows which one was
    // checked out.
    repo.git({"tag", "both", first});
    repo.write("a.txt", "2\n");
    std::string second = repo.commit_all("second");
    repo.git({"branch", "both", second});
    // Detaching at the first commit keeps branch both from already being current.
    repo.git({"checkout", "-q", first});

    fixture::TempDir twin;
    // The clone reproduces the same tag and branch layout so the CLI's own checkout of both can
    // serve as the reference.
    fixture::run({"git", "clone", "-q", repo.path().string(), "twin"}, twin.path());
    GitRepo judge(twin.path() / "twin", GitRepo::Init::WithIdentity);
    judge.git({"branch", "both", "origin/both"});
    judge.git({"tag", "-f", "both", first});
    judge.git({"checkout", "-q", "both"});

    // Ours and the CLI must agree: both end on refs/heads/both at the second commit.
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
    // maint_tip is the commit the published maint ends on; its a.txt reads maint, as the loop
    // checks.
    std::string maint_tip = seed.publish_main_maint_and_other(remote);

    using State = TrackingBranch::State;
    // Each case pairs a local setup, run the same way in both clones, with the state
    // tracking_branch should report and the upstream it should record for the local maint.
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> setup; // git commands that make the local state
        State state;
        std::string local_upstream;
    };
    // A maint tracking another remote branch and a maint with no upstream both count as
    // TracksOther; only the first records an upstream name.
    const std::vector<Case> cases = {
        {"no local maint", {}, State::Absent, ""},
        {"maint tracks origin/maint", {{"branch", "-q", "--track", "maint", "origin/maint"}}, State::Tracks, ""},
        {"maint tracks origin/other", {{"branch", "-q", "--track", "maint", "origin/other"}}, State::TracksOther,
         "origin/other"},
        {"maint tracks nothing", {{"branch", "-q", "--no-track", "maint", "origin/other"}}, State::TracksOther, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh clones for every case keep one setup from leaking into the next.
        fixture::TempDir dir;
        for (const char* which : {"ours", "twin"})
            fixture::run({"git", "clone", "-q", remote.path().string(), which}, dir.path());
        GitRepo ours(dir.path() / "ours", GitRepo::Init::WithIdentity);
        GitRepo twin(dir.path() / "twin", GitRepo::Init::WithIdentity);
        for (const auto& command : c.setup) {
            ours.git(command);
            twin.git(command);
        }

        // The result has two layers: the outer one fails on error, and the inner optional is empty
        // when the name is no remote-tracking branch.
        auto found = tracking_branch(ours.path(), "origin/maint");
        ASSERT_TRUE(found) << found.error().chain();
        ASSERT_TRUE(*found);
        EXPECT_EQ((*found)->state, c.state);
        EXPECT_EQ((*found)->local, "maint");
        EXPECT_EQ((*found)->remote_branch, "origin/maint");
        EXPECT_EQ((*found)->local_upstream, c.local_upstream);

        auto done = checkout_tracking(ours.path(), **found);
        // A local maint that tracks something else is refused rather than repointed, and HEAD
        // stays on main.
        if (c.state == State::TracksOther) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message(), "branch maint does not track origin/maint");
            EXPECT_EQ(ours.git({"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
            continue;
        }
        ASSERT_TRUE(done) << done.error().chain();
        // The CLI's switch to maint in the twin is the reference; branch, upstream config, tip and
        // file must match in both.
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
    // origin/HEAD resolves to origin/main, which the clone's main already tracks.
    auto head = tracking_branch(ours.path(), "origin/HEAD");
    ASSERT_TRUE(head && *head);
    EXPECT_EQ((*head)->remote_branch, "origin/main");
    EXPECT_EQ((*head)->state, State::Tracks);

    // A checkout that fails creates no branch.
    ours.write("a.txt", "local\n");
    auto maint = tracking_branch(ours.path(), "origin/maint");
    ASSERT_TRUE(maint && *maint);
    // The overwrite refusal must come before the branch or its config is written, as the two
    // checks below show.
    auto blocked = checkout_tracking(ours.path(), **maint);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "checkout of maint would overwrite local changes to a.txt");
    EXPECT_EQ(ours.git({"branch", "--list", "maint"}), "");
    EXPECT_NE(ours.git_result({"config", "branch.maint.merge"}).status, 0);

    // The detached alternative, in git's words `git checkout --detach origin/maint`.
    ours.git({"checkout", "-q", "--", "a.txt"});
    // Even with a local maint present, checkout_detached detaches at the remote-tracking commit
    // instead of switching to the branch.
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
    // --detach with no target detaches at the current commit, so HEAD holds nothing that main and
    // v1 lack.
    repo.git({"checkout", "-q", "--detach"});

    // With every HEAD commit already reachable from a reference, the list is empty.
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
    // Results come newest first: two, then one.
    EXPECT_EQ((*lost)[0].short_id, short_id(two));
    EXPECT_EQ((*lost)[0].summary, "two on the detached HEAD");
    EXPECT_EQ((*lost)[1].short_id, short_id(one));
    // git's own count of the commits no reference holds.
    EXPECT_EQ(repo.git({"rev-list", "--count", "HEAD", "--not", "--branches", "--tags", "--remotes"}), "2\n");

    // A target that contains them, or a reference that holds some of them, leaves fewer behind.
    repo.git({"tag", "keep-one", one});
    // keep-one now holds one, so only two is left, and the target v1 at base adds nothing.
    auto fewer = commits_left_behind(repo.path(), "v1");
    ASSERT_TRUE(fewer);
    ASSERT_EQ(fewer->size(), 1u);
    EXPECT_EQ((*fewer)[0].short_id, short_id(two));
    // A target that contains HEAD, here HEAD's own commit, leaves nothing behind.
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
    // --is-ancestor answers through its exit status and prints nothing.
    EXPECT_EQ(repo.git({"merge-base", "--is-ancestor", two, "rescued"}), "");
    EXPECT_EQ(chomp(repo.git({"rev-parse", "rescued"})), two);
    // Making the same branch again fails with the wrapper message.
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
    // update-ref makes a remote-tracking ref without any remote, to show that deletion by that
    // name touches only local branches.
    repo.git({"update-ref", "refs/remotes/origin/main", "HEAD"});

    EXPECT_EQ(delete_branch(repo.path(), "main").error().message(), "cannot delete the checked-out branch main");
    EXPECT_EQ(delete_branch(repo.path(), "origin/main").error().message(), "no such local branch origin/main");
    ASSERT_TRUE(delete_branch(repo.path(), "topic"));
    EXPECT_EQ(repo.git({"branch", "--list"}), "* main\n");
    // The remote-tracking ref survives the refused delete.
    EXPECT_EQ(chomp(repo.git({"rev-parse", "origin/main"})), repo.head());

    // A branch checked out in a linked work tree: refused with the folder, as git refuses it.
    fixture::TempDir linked_root;
    fs::path linked = linked_root.path() / "linked";
    // worktree add -b creates elsewhere and checks it out in the linked tree; branch --list marks
    // such a branch with a plus sign.
    repo.git({"worktree", "add", "-q", "-b", "elsewhere", linked.string()});
    auto held = delete_branch(repo.path(), "elsewhere");
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(), "branch elsewhere is checked out in the work tree at " + linked.string());
    auto git_says = repo.git_result({"branch", "-d", "elsewhere"});
    EXPECT_NE(git_says.err.find("checked out at '" + linked.string() + "'"), std::string::npos) << git_says.err;
    EXPECT_EQ(repo.git({"branch", "--list", "elsewhere"}), "+ elsewhere\n");
    // checked_out_elsewhere gives the other tree's path, an empty optional for the branch checked
    // out here, and an error for an unknown name.
    auto where = checked_out_elsewhere(repo.path(), "elsewhere");
    ASSERT_TRUE(where);
    EXPECT_EQ(*where, linked.string());
    auto here = checked_out_elsewhere(repo.path(), "main");
    ASSERT_TRUE(here);
    EXPECT_FALSE(*here);
    EXPECT_EQ(checked_out_elsewhere(repo.path(), "nope").error().message(), "no such local branch nope");
    // And from the linked work tree, the main work tree's branch.
    GitRepo from_linked(linked, GitRepo::Init::WithIdentity);
    // Seen from inside the linked tree, main is held elsewhere and is reported at the main work
    // tree's path.
    auto main_held = delete_branch(linked, "main");
    ASSERT_FALSE(main_held);
    EXPECT_EQ(main_held.error().message(), "branch main is checked out in the work tree at " + repo.path().string());
}

TEST(CommitOps, SaveAndApplyStashes) {
    GitRepo repo;
    repo.write("a.txt", "base\n");
    repo.commit_all("base");

    // With no change to save the call fails, and the error names the git command.
    EXPECT_EQ(save_stash(repo.path(), "").error().message(), "git stash push");

    repo.write("a.txt", "first change\n");
    // A blank message falls back to the default shown as WIP in the list below, and the returned
    // id is stash@{0}'s short id.
    auto first = save_stash(repo.path(), "  ");
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(*first, short_head(repo, "stash@{0}"));
    EXPECT_EQ(repo.read("a.txt"), "base\n");
    repo.write("a.txt", "second change\n");
    ASSERT_TRUE(save_stash(repo.path(), "my words"));
    // The newest stash is stash@{0}, so the first one saved is now stash@{1}.
    EXPECT_EQ(repo.git({"stash", "list", "--format=%gs"}), "On main: my words\nOn main: WIP\n");

    // Only two stashes exist, so index 3 fails.
    auto missing = apply_stash(repo.path(), 3);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "git stash apply stash@{3}");

    // Applying restores stash@{1}'s change unstaged and, unlike a pop, keeps the stash in the
    // list.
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
    // The one stash gives git_stash_foreach a single entry, so the callback runs once per case.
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
    // bad_alloc maps to the out of memory message; any other exception maps to a generic one.
    const Case cases[] = {
        {"out of memory", [] { throw std::bad_alloc(); }, "Out of memory"},
        {"anything else", [] { throw std::runtime_error("x"); }, "unexpected failure in a callback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda captures nothing, so it converts to the C function pointer libgit2 takes; the
        // case's std::function reaches it through the void payload.
        auto callback = [](size_t, const char*, const git_oid*, void* payload) -> int {
            return guarded_callback([&] {
                (*static_cast<const std::function<void()>*>(payload))();
                return 0;
            });
        };
        // The exception never crosses libgit2's C frames: the foreach call instead returns
        // GIT_EUSER.
        EXPECT_EQ(git_stash_foreach(repo.get(), callback, const_cast<std::function<void()>*>(&c.throws)), GIT_EUSER);
        EXPECT_EQ(last_git_message(), c.message);
    }
}

TEST(CommitFiles, AgreeWithGitShow) {
    GitRepo r;
    r.write("a.txt", "one\ntwo\nthree\n");
    r.write("b.txt", "keep\n");
    std::string root = r.commit_all("root");
    // a.txt goes from one,two,three to one,2,three,four: two replaced by 2 plus four appended
    // gives +2 -1.
    r.write("a.txt", "one\n2\nthree\nfour\n");
    // b.txt moves unchanged to c.txt, a rename with no line counts.
    r.git({"mv", "b.txt", "c.txt"});
    // Three raw bytes including a NUL make new.bin binary, counted +0 -0 here while git prints
    // dashes.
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
        // 100 caps the files returned, well above the two or three each commit has.
        auto files = commit_files(r.path(), c.id, 100);
        ASSERT_TRUE(files) << files.error().chain();
        std::vector<std::string> got;
        for (const auto& f : *files)
            got.push_back(std::string(status_letter(f.kind)) + " " + f.path + " +" + std::to_string(f.additions) + " -" +
                          std::to_string(f.deletions));
        // Sorting by path skips the letter and space, so "R c.txt" falls between a.txt and
        // new.bin.
        std::sort(got.begin(), got.end(), [](const std::string& a, const std::string& b) { return a.substr(2) < b.substr(2); });
        EXPECT_EQ(got, c.expected);
        // git agrees on the counts (binary files show "-").
        std::string numstat = r.git({"show", "--numstat", "-M", "--format=", c.id});
        for (const auto& f : *files) {
            // Only the counts are searched for, since git's rename lines show both paths.
            std::string counts = f.path == "new.bin" ? "-\t-\t" : std::to_string(f.additions) + "\t" + std::to_string(f.deletions) + "\t";
            EXPECT_NE(numstat.find(counts), std::string::npos) << f.path << "\n" << numstat;
        }
    }
    // A cap of 1 cuts the three-file list to one entry.
    auto capped = commit_files(r.path(), second, 1);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->size(), 1u);
    // Forty f's form a full-length id that names no object, so the lookup fails.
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
        // Not descending into .git keeps repository internals, which differ between twins, out of
        // the view.
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        std::string rel = fs::relative(it->path(), repo.path()).string();
        // A link is listed by its target rather than followed, so a link and a regular file with
        // the same bytes compare apart.
        if (it->is_symlink())
            lines.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
        else if (it->is_regular_file())
            lines.push_back(rel + " = " + repo.read(rel));
    }
    // Sorting removes the iterator's unspecified order, so equal trees give equal strings.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out;
}

// Holds what an apply can change: the porcelain status with every untracked file listed, each
// file's bytes, and the stash list.
struct StashView {
    std::string status, files, stashes;
};

StashView stash_view(const GitRepo& repo) {
    return {repo.git({"status", "--porcelain=v2", "-uall"}), work_tree_files(repo),
            repo.git({"stash", "list", "--format=%gd %T"})}; // the tree, since ids hold commit times
}

// Builds thirty numbered lines with at most two marked changed; lines_of(7) differs from
// lines_of() only in the seventh line, and 0 marks none because numbering starts at 1.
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
             // Repeating the stashed rename means both sides staged the same change, which merges
             // without conflict.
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
             // The stash changes the 25th line and the index the 5th, far enough apart for
             // wrapper.c to merge cleanly.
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
             // Both sides edit notes.txt differently: git reports a CONFLICT, yet the case counts
             // as applied.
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
             // wrap.c keeps most of wrapper.c and is taken as its rename, so the committed edit
             // meets the stashed one through that rename.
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
        {"a file committed under a new name with edits git does not take for a rename",
         [](const GitRepo& r) {
             // git 2.39 counts no unterminated last line, so the two share nothing in its estimate.
             const std::string tail = "0123456789012345678901234567890123456789";
             r.write("tail.txt", "abc\n" + tail);
             r.commit_all("tail");
             r.write("tail.txt", "abc\nstashed\n" + tail);
             r.git({"stash", "-q"});
             // tail.txt is renamed and rewritten in one commit, and the stashed change must land
             // wherever git's own apply puts it.
             r.git({"mv", "tail.txt", "tail2.txt"});
             r.write("tail2.txt", "xyz\n" + tail);
             r.git({"commit", "-q", "-am", "renamed with edits"});
         },
         true},
        {"a local change in the way",
         [](const GitRepo& r) {
             r.write("wrapper.c", lines_of(7));
             r.git({"stash", "-q"});
             // The stash and the uncommitted work tree both touch wrapper.c, so applying would
             // overwrite the local edit and is refused.
             r.write("wrapper.c", lines_of(8));
         },
         false, "your local changes to wrapper.c would be overwritten; commit or stash them first"},
        {"a local change in the way of a conflict",
         [](const GitRepo& r) {
             r.write("notes.txt", "stashed\n");
             r.git({"stash", "-q"});
             r.write("notes.txt", "committed\n");
             r.git({"commit", "-q", "-am", "moved on"});
             // The conflict with the commit is never reached, because the uncommitted edit to
             // notes.txt blocks the apply first.
             r.write("notes.txt", "edited here\n");
         },
         false, "your local changes to notes.txt would be overwritten; commit or stash them first"},
        {"an untracked file in the way of a stashed untracked file",
         [](const GitRepo& r) {
             r.write("loose.txt", "stashed\n");
             r.git({"stash", "-q", "-u"});
             // The untracked file saved with -u is back on disk with other bytes, which blocks its
             // restore.
             r.write("loose.txt", "in the way\n");
         },
         false, "untracked files in the way: loose.txt; move or remove them first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo ours, twin;
        // Both repositories get the same base commit and setup, so only the way the stash is
        // applied can differ.
        for (const GitRepo* r : {&ours, &twin}) {
            r->write("COPYING", lines_of());
            r->write("wrapper.c", lines_of());
            r->write("notes.txt", "notes\n");
            r->commit_all("base");
            c.setup(*r);
        }
        // Taken before the apply so that a refusal can be shown to change nothing.
        StashView before = stash_view(ours);
        auto applied = apply_stash(ours.path(), 0);
        // git also exits nonzero on a conflict, so CONFLICT in its output counts as applied too.
        auto git = twin.git_result({"stash", "apply", "-q"});
        EXPECT_EQ(git.status == 0 || git.out.find("CONFLICT") != std::string::npos, c.applies) << git.err;
        ASSERT_EQ(bool(applied), c.applies) << (applied ? "" : applied.error().chain());
        StashView got = stash_view(ours), want = stash_view(twin);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.files, want.files);
        EXPECT_EQ(got.stashes, want.stashes);
        if (!c.applies) {
            // A refusal's chain puts the cause after the command, joined by a colon and a space.
            EXPECT_EQ(applied.error().chain(), std::string("git stash apply stash@{0}: ") + c.refusal);
            EXPECT_EQ(got.status, before.status);
            EXPECT_EQ(got.files, before.files);
        } else {
            // An apply must change something visible; the same status and files as before mean it
            // did nothing.
            EXPECT_FALSE(got.status == before.status && got.files == before.files) << "nothing was applied";
            std::string unmerged = twin.git({"diff", "--name-only", "--diff-filter=U"});
            // The reported conflicts must equal the unmerged paths git lists in the twin, one per
            // line.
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
    // The orders put the conflicting side~1 first or last in a series; the revert of main f
    // clashes with main f again.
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
        // A different author and a fixed author date let a kept authorship be told apart from the
        // committer's own.
        repo.git({"commit", "-q", "-am", "side f", "--author=Picked Author <picked@example.com>",
                  "--date=2001-02-03T04:05:06+0700"});
        repo.write("h.txt", "h\n");
        repo.git({"add", "h.txt"});
        // side h touches only h.txt and never conflicts, so it is the other pick in a two-commit
        // series.
        repo.git({"commit", "-q", "-m", "side h", "--author=Other Author <other@example.com>"});
        repo.git({"switch", "-q", "main"});
        repo.write("f.txt", "main\n");
        repo.commit_all("main f");
        repo.write("f.txt", "main again\n");
        repo.commit_all("main f again");
        std::vector<std::string> start = c.start;
        // Each start must stop on f.txt, which main and side both change from base.
        ASSERT_NE(repo.git_result(start).status, 0) << "the operation should stop on a conflict";
        repo.write("f.txt", "resolved\n");
        repo.git({"add", "f.txt"});

        fixture::TempDir copy;
        // A plain file copy keeps the stopped operation's state under .git, so the twin can finish
        // it with git commit.
        fs::copy(repo.path(), copy.path() / "twin",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        GitRepo twin(copy.path() / "twin", GitRepo::Init::WithIdentity);

        auto made = create_commit(repo.path(), "resolved f\n");
        ASSERT_TRUE(made) << made.error().chain();
        twin.git({"commit", "-q", "-m", "resolved f"});

        for (const GitRepo* r : {&repo, &twin}) {
            EXPECT_EQ(r->git({"log", "-1", "--format=%an <%ae>"}), std::string(c.author) + "\n");
            // Committer, parents and message are compared field by field rather than by commit id.
            EXPECT_EQ(r->git({"log", "-1", "--format=%cn <%ce>|%P|%B"}),
                      repo.git({"log", "-1", "--format=%cn <%ce>|%P|%B"}));
        }
        if (c.picked_date) {
            // The raw author date is the picked commit's, carried through the resolve rather than
            // replaced with the current time.
            EXPECT_EQ(repo.git({"log", "-1", "--format=%ad", "--date=raw"}), "981147906 +0700\n");
            EXPECT_EQ(twin.git({"log", "-1", "--format=%ad", "--date=raw"}), "981147906 +0700\n");
        }
        // Each state file or folder must exist after our commit exactly when it exists after
        // git's.
        for (const char* name : {"CHERRY_PICK_HEAD", "REVERT_HEAD", "MERGE_MSG", "sequencer"})
            EXPECT_EQ(fs::exists(repo.path() / ".git" / name), fs::exists(twin.path() / ".git" / name))
                << name;
        // The long status also reports any operation still in progress, so a series left half
        // ended would differ.
        EXPECT_EQ(repo.git({"status"}), twin.git({"status"}));
        EXPECT_EQ(repo.git({"status", "--porcelain=v2", "-uall"}),
                  twin.git({"status", "--porcelain=v2", "-uall"}));
    }
}
