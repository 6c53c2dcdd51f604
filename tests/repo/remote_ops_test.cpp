/*
 * Tests fetch, pull, push, remote-name resolution and credential offering against a real git
 * working on temporary repositories. Peers sets up a bare remote, a clone that publishes to it,
 * and the clone under test, whose main tracks origin/main. Each test calls pull or push on the
 * local path and then checks the head, the files, the upstream refs and the exact error text. The
 * credential test reuses one CredentialState across calls to see the order in which methods are
 * offered. The sparse-checkout and relative-remote tests run git itself on a twin repository and
 * expect the same result.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "repo/discover.h"
#include "repo/ops/remote_credentials.h"
#include "repo/ops/remote_ops.h"
#include "support/fixture.h"

using namespace gc;
using fixture::chomp;
using fixture::GitRepo;

namespace {

// A bare remote, a second clone that publishes to it, and the clone under test.
struct Peers {
    // remote is bare, so pushes to its main are accepted; other and local both name it origin by
    // its filesystem path.
    GitRepo remote{GitRepo::Init::Bare};
    GitRepo other;
    GitRepo local;

    // The order matters: other must push main before local fetches, or origin/main would not exist
    // for the checkout, which makes local's main track origin/main so pull has an upstream.
    Peers() {
        other.write("f.txt", "one\n");
        other.commit_all("first");
        other.git({"remote", "add", "origin", remote.path().string()});
        other.git({"push", "-q", "-u", "origin", "main"});
        local.git({"remote", "add", "origin", remote.path().string()});
        local.git({"fetch", "-q", "origin"});
        local.git({"checkout", "-q", "-B", "main", "--track", "origin/main"});
    }
    // Commits a new f.txt in other and pushes it; local sees it only after a fetch. Returns the
    // commit id so tests can compare local's head with it.
    std::string publish(const std::string& content) {
        other.write("f.txt", content);
        std::string id = other.commit_all("publish " + content);
        other.git({"push", "-q", "origin", "main"});
        return id;
    }
    // chomp strips the trailing newline from git's output so the id compares equal to head().
    std::string remote_main() const { return chomp(remote.git({"rev-parse", "main"})); }
};

} // namespace

TEST(RemoteOps, ResolvesTheRemoteName) {
    GitRepo repo;
    // Reopens the repository on each call so that remotes added with the git CLI after an earlier
    // open are seen; the result is dereferenced unchecked, so discovery must succeed here.
    auto open = [&] { return std::move(*discover_repository(repo.path())); };
    EXPECT_EQ(resolve_remote_name(open().get(), std::nullopt).error().message(), "no remotes configured");
    repo.git({"remote", "add", "backup", "/tmp/b"});
    repo.git({"remote", "add", "mirror", "/tmp/m"});
    // With no name given and no origin, the test expects backup, which is first of the two both by
    // name and by order added.
    EXPECT_EQ(*resolve_remote_name(open().get(), std::nullopt), "backup");
    repo.git({"remote", "add", "origin", "/tmp/o"});
    // Once origin exists it is chosen over backup, while a name that is given is taken as it is.
    EXPECT_EQ(*resolve_remote_name(open().get(), std::nullopt), "origin");
    EXPECT_EQ(*resolve_remote_name(open().get(), std::string("mirror")), "mirror");
    EXPECT_EQ(resolve_remote_name(open().get(), std::string("nope")).error().message(), "no remote named nope");
    // fetch passes the same unknown-remote error through unchanged.
    auto missing = fetch(repo.path(), std::string("nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no remote named nope");
}

TEST(RemoteOps, PullFastForwardsOrSaysWhyNot) {
    Peers p;
    std::string before = p.local.head();
    // With nothing new on the remote, pull succeeds and HEAD stays where it was.
    ASSERT_TRUE(pull(p.local.path(), std::nullopt));
    EXPECT_EQ(p.local.head(), before);

    std::string published = p.publish("two\n");
    // While another git holds the index the fast-forward waits: the fetch happens, nothing else moves.
    p.local.write(".git/index.lock", "");
    auto locked = pull(p.local.path(), std::nullopt);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "another git process holds the index (index.lock)");
    EXPECT_EQ(locked.error().code(), base::ErrorCode::Aborted);
    EXPECT_EQ(p.local.head(), before);
    EXPECT_EQ(p.local.read("f.txt"), "one\n");
    // pull leaves a lock it did not create in place.
    EXPECT_TRUE(p.local.exists(".git/index.lock"));
    p.local.remove(".git/index.lock");
    ASSERT_TRUE(pull(p.local.path(), std::nullopt));
    EXPECT_EQ(p.local.head(), published);
    EXPECT_EQ(p.local.read("f.txt"), "two\n");
    // Empty porcelain status means the index and work tree were updated along with HEAD.
    EXPECT_EQ(p.local.git({"status", "--porcelain"}), "");

    // A local edit of a file the fast-forward would change stops it; nothing moves.
    p.publish("three\n");
    // f.txt differs from both HEAD and the newly published three, so the fast-forward would
    // overwrite it.
    p.local.write("f.txt", "mine\n");
    auto blocked = pull(p.local.path(), std::nullopt);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "cannot pull over local changes");
    EXPECT_EQ(p.local.head(), published);
    EXPECT_EQ(p.local.read("f.txt"), "mine\n");
    // The fetch before it did happen.
    EXPECT_EQ(chomp(p.local.git({"rev-parse", "origin/main"})), p.remote_main());

    // Restoring f.txt and committing g.txt leaves local one commit ahead while origin/main is one
    // commit ahead with three, so neither contains the other.
    p.local.write("f.txt", "two\n");
    p.local.write("g.txt", "local work\n");
    p.local.commit_all("local work");
    auto diverged = pull(p.local.path(), std::nullopt);
    ASSERT_FALSE(diverged);
    EXPECT_EQ(diverged.error().message(), "non-fast-forward: main has diverged from its upstream");

    // topic is created from main without tracking, so it has no upstream.
    p.local.git({"checkout", "-q", "-b", "topic"});
    EXPECT_EQ(pull(p.local.path(), std::nullopt).error().message(), "branch topic has no upstream");
    // On a detached HEAD the message contains an em dash.
    p.local.git({"checkout", "-q", "--detach"});
    EXPECT_EQ(pull(p.local.path(), std::nullopt).error().message(), "not on a branch \u2014 cannot pull");
}

TEST(RemoteOps, PushSendsTheCheckedOutBranch) {
    Peers p;
    // feature has no counterpart on the remote; push creates it there.
    p.local.git({"checkout", "-q", "-b", "feature"});
    p.local.write("new.txt", "feature\n");
    std::string tip = p.local.commit_all("feature work");
    ASSERT_TRUE(push(p.local.path(), std::nullopt));
    EXPECT_EQ(chomp(p.remote.git({"rev-parse", "feature"})), tip);
    // fsck exiting with status 0 shows that the objects the push sent are complete on the remote.
    EXPECT_EQ(p.remote.git_result({"fsck", "--no-progress"}).status, 0);
    // No upstream is recorded by the push.
    EXPECT_NE(p.local.git_result({"rev-parse", "--abbrev-ref", "feature@{upstream}"}).status, 0);

    // A branch behind the remote is refused.
    p.publish("ahead on the remote\n");
    // The remote's main has the published commit and local main has its own, so the remote rejects
    // a non-fast-forward.
    p.local.git({"checkout", "-q", "main"});
    p.local.write("f.txt", "local only\n");
    p.local.commit_all("local only");
    auto refused = push(p.local.path(), std::nullopt);
    ASSERT_FALSE(refused);
    // The top message is the command; at least one more message is chained beneath it with the
    // details.
    EXPECT_EQ(refused.error().message(), "git push origin main");
    EXPECT_GE(refused.error().messages().size(), 2u);
    p.local.git({"checkout", "-q", "--detach"});
    EXPECT_EQ(push(p.local.path(), std::nullopt).error().message(), "not on a branch \u2014 cannot push");
}

TEST(RemoteOps, CredentialMethodsAreOfferedOnceEachInOrder) {
    GitRepo repo;
    // The helper would answer helper-user, and credential.username is used later when the URL
    // carries no user.
    repo.git({"config", "credential.helper", "!f() { echo username=helper-user; echo password=pw; }; f"});
    repo.git({"config", "credential.username", "config-user"});
    auto opened = discover_repository(repo.path());
    ASSERT_TRUE(opened);
    git_config* raw = nullptr;
    // A snapshot gives CredentialState a fixed view of the config; GitPtr owns it and frees it.
    ASSERT_EQ(git_repository_config_snapshot(&raw, opened->get()), 0);
    GitPtr<git_config> config(raw);
    // The state carries over between calls and records which methods have already been offered.
    CredentialState state{config.get()};

    const unsigned all = GIT_CREDENTIAL_USERPASS_PLAINTEXT | GIT_CREDENTIAL_SSH_KEY | GIT_CREDENTIAL_USERNAME |
                         GIT_CREDENTIAL_DEFAULT;
    std::vector<git_credential_t> offered;
    // Four calls with one state yield each allowed type exactly once, in the order checked below.
    for (int i = 0; i < 4; ++i) {
        git_credential* cred = nullptr;
        ASSERT_EQ(acquire_credentials(&cred, "https://example.com/r.git", "urluser", all, &state), 0);
        offered.push_back(cred->credtype);
        // The user of the URL goes with every method that names one.
        if (cred->credtype != GIT_CREDENTIAL_DEFAULT) {
            EXPECT_STREQ(git_credential_get_username(cred), "urluser");
        }
        git_credential_free(cred);
    }
    EXPECT_EQ(offered, (std::vector<git_credential_t>{GIT_CREDENTIAL_USERPASS_PLAINTEXT, GIT_CREDENTIAL_SSH_KEY,
                                                      GIT_CREDENTIAL_USERNAME, GIT_CREDENTIAL_DEFAULT}));
    // A fifth call finds every method used: GIT_EAUTH, with the message stored as libgit2's last
    // error.
    git_credential* none = nullptr;
    EXPECT_EQ(acquire_credentials(&none, "https://example.com/r.git", "urluser", all, &state), GIT_EAUTH);
    EXPECT_STREQ(git_error_last()->message, "authentication failed: configure a Git credential helper or SSH agent");

    // Without a user in the URL the agent is skipped and the configured user name is used.
    CredentialState fresh{config.get()};
    git_credential* cred = nullptr;
    // Only SSH_KEY and USERNAME are allowed and there is no URL user, so the result is USERNAME
    // with config-user.
    ASSERT_EQ(acquire_credentials(&cred, "ssh://example.com/r.git", nullptr,
                                  GIT_CREDENTIAL_SSH_KEY | GIT_CREDENTIAL_USERNAME, &fresh),
              0);
    EXPECT_EQ(cred->credtype, GIT_CREDENTIAL_USERNAME);
    EXPECT_STREQ(git_credential_get_username(cred), "config-user");
    git_credential_free(cred);
}

// In a sparse checkout a fast-forward leaves out what the patterns leave out, as `git merge --ff-only` does
// on a copy of the same clone.
TEST(RemoteOps, PullFastForwardsASparseCheckoutAsGitDoes) {
    namespace fs = std::filesystem;
    Peers p;
    // Both folders are published and fast-forwarded with git itself before the sparse set, so both
    // exist at first.
    p.other.write("inside/a.txt", "a\n");
    p.other.write("outside/b.txt", "b\n");
    p.other.commit_all("folders");
    p.other.git({"push", "-q", "origin", "main"});
    p.local.git({"pull", "-q", "--ff-only"});
    // From here only inside is checked out; outside leaves the work tree.
    p.local.git({"sparse-checkout", "set", "inside"});
    // One commit changes both folders and adds a file outside; the fetch puts it in origin/main
    // before the copy is taken.
    p.other.write("outside/b.txt", "b, published\n");
    p.other.write("outside/new.txt", "new\n");
    p.other.write("inside/a.txt", "a, published\n");
    p.other.commit_all("publish");
    p.other.git({"push", "-q", "origin", "main"});
    p.local.git({"fetch", "-q", "origin"});

    fixture::TempDir copy;
    // The whole clone is copied, .git included, so the twin has the same sparse patterns, index
    // and origin/main; symlinks are copied as links.
    fs::copy(p.local.path(), copy.path() / "twin",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    GitRepo twin(copy.path() / "twin", GitRepo::Init::WithIdentity);
    // Our pull on local and git merge --ff-only on the twin, then compare.
    auto pulled = pull(p.local.path(), std::nullopt);
    ASSERT_TRUE(pulled) << pulled.error().chain();
    twin.git({"merge", "-q", "--ff-only", "origin/main"});

    EXPECT_EQ(p.local.head(), twin.head());
    // ls-files -t shows skip-worktree tags and -s shows stages and blob ids, so the index must
    // match entry for entry.
    EXPECT_EQ(p.local.git({"ls-files", "-t"}), twin.git({"ls-files", "-t"}));
    EXPECT_EQ(p.local.git({"ls-files", "-s"}), twin.git({"ls-files", "-s"}));
    EXPECT_EQ(p.local.git({"status", "--porcelain", "-uall"}), twin.git({"status", "--porcelain", "-uall"}));
    // Paths outside the patterns are not written, the new one included, while inside is updated.
    EXPECT_FALSE(p.local.exists("outside/b.txt"));
    EXPECT_FALSE(p.local.exists("outside/new.txt"));
    EXPECT_EQ(p.local.read("inside/a.txt"), "a, published\n");
}

TEST(RemoteOps, ARelativeRemoteIsRelativeToTheRepositoryWhereverTheProcessRuns) {
    // up.git, with work trees and bare repositories beside it and below it that name it by a relative path;
    // each of ours has a twin where git itself fetches.
    fixture::TempDir root;
    // up.git sits in root; the work trees and the bare repositories name it by ../up.git and
    // ../../up.git, which lead to it only when read from each repository's own folder.
    GitRepo up(root.path() / "up.git", GitRepo::Init::Bare);
    GitRepo publisher;
    publisher.write("f.txt", "one\n");
    std::string published = publisher.commit_all("one");
    // The publisher pushes straight to up's main by path, with no remote configured.
    publisher.git({"push", "-q", up.path().string(), "HEAD:refs/heads/main"});

    GitRepo work(root.path() / "work", GitRepo::Init::WithIdentity);
    GitRepo work_twin(root.path() / "work-twin", GitRepo::Init::WithIdentity);
    GitRepo bare(root.path() / "nest" / "b.git", GitRepo::Init::Bare);
    GitRepo bare_twin(root.path() / "nest" / "twin.git", GitRepo::Init::Bare);
    for (GitRepo* repo : {&work, &work_twin})
        repo->git({"remote", "add", "origin", "../up.git"});
    for (GitRepo* repo : {&bare, &bare_twin})
        repo->git({"remote", "add", "origin", "../../up.git"});
    // sub/deeper lets an operation start below the top of the work tree.
    std::filesystem::create_directories(work.path() / "sub" / "deeper");
    std::filesystem::create_directories(work_twin.path() / "sub" / "deeper");

    // The process runs elsewhere, where none of these relative paths leads anywhere.
    fixture::TempDir elsewhere;
    // Changes the process's current folder and restores it in the destructor, which also runs when
    // an ASSERT returns early.
    struct InFolder {
        std::filesystem::path previous = std::filesystem::current_path();
        explicit InFolder(const std::filesystem::path& folder) { std::filesystem::current_path(folder); }
        ~InFolder() { std::filesystem::current_path(previous); }
    } in_elsewhere(elsewhere.path());

    struct Case {
        const char* name;
        // References, so each case works on the repositories set up above.
        GitRepo& repo;
        GitRepo& twin;
        std::string from; // the folder the operation starts from, within the repository
    };
    const Case cases[] = {
        {"work tree, from its top", work, work_twin, ""},
        {"work tree, from a folder inside", work, work_twin, "sub/deeper"},
        {"bare repository", bare, bare_twin, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Started from a subfolder with the process elsewhere; a relative address read against the
        // process folder would not reach up.git.
        auto fetched = fetch(c.repo.path() / c.from, std::nullopt);
        ASSERT_TRUE(fetched) << fetched.error().chain();
        // git runs under the same conditions: from the same subfolder, with elsewhere as its
        // working folder.
        fixture::run({"git", "-C", (c.twin.path() / c.from).string(), "fetch", "-q", "origin"}, elsewhere.path());
        EXPECT_EQ(chomp(c.twin.git({"rev-parse", "refs/remotes/origin/main"})), published);
        EXPECT_EQ(chomp(c.repo.git({"rev-parse", "refs/remotes/origin/main"})), published);
    }

    // A relative push address, other than the fetch address, from a folder inside the work tree: the push
    // goes where git sends it.
    GitRepo inbox(root.path() / "inbox.git", GitRepo::Init::Bare);
    // A push URL different from the fetch URL, also relative, so it has to be resolved against the
    // repository, not the process.
    work.git({"checkout", "-q", "-b", "topic", "origin/main"});
    work.git({"remote", "set-url", "--push", "origin", "../inbox.git"});
    work.write("g.txt", "two\n");
    std::string pushed = work.commit_all("two");
    // Started from sub; the branch must reach inbox.git and not up.git.
    auto sent = push(work.path() / "sub", std::nullopt);
    EXPECT_TRUE(sent) << sent.error().chain();
    EXPECT_EQ(chomp(inbox.git({"rev-parse", "topic"})), pushed);
    // rev-parse --verify -q exits nonzero when up has no topic.
    EXPECT_NE(up.git_result({"rev-parse", "--verify", "-q", "topic"}).status, 0);
    // git, from the twin, the same way.
    work_twin.git({"remote", "set-url", "--push", "origin", "../inbox.git"});
    work_twin.git({"fetch", "-q", "origin"});
    work_twin.git({"checkout", "-q", "-b", "twin-topic", "origin/main"});
    fixture::run({"git", "-C", (work_twin.path() / "sub").string(), "push", "-q", "origin", "twin-topic"},
                 elsewhere.path());
    EXPECT_EQ(chomp(inbox.git({"rev-parse", "twin-topic"})), chomp(work_twin.git({"rev-parse", "twin-topic"})));
    // The stored addresses are left as they were.
    EXPECT_EQ(chomp(work.git({"config", "remote.origin.url"})), "../up.git");
    EXPECT_EQ(chomp(work.git({"config", "remote.origin.pushurl"})), "../inbox.git");
}
