// The hooks around checkouts, pulls and pushes, as git runs them.

#include <gtest/gtest.h>

#include <filesystem>

#include "repo/ops/commit_ops.h"
#include "repo/ops/remote_ops.h"
#include "support/fixture.h"
#include "support/hook_scripts.h"

using namespace gc;
using fixture::chomp;
using fixture::GitRepo;
namespace fs = std::filesystem;

namespace {

const std::string k_zeros(40, '0');

// A bare remote and a clone of it with one commit on main.
struct Peers {
    GitRepo remote{GitRepo::Init::Bare};
    GitRepo local;
    Peers() {
        local.write("f.txt", "one\n");
        local.commit_all("first");
        local.push_to_origin(remote);
        local.git({"branch", "-q", "--set-upstream-to=origin/main"});
    }
};

// Writes hook `name` that appends its arguments and standard input to .git/NAME.log, then exits with
// `status` when its input or arguments contain `refuse`.
void logging_hook(const GitRepo& repo, const std::string& name, const std::string& refuse = "never-matches") {
    hooks::write(repo.path() / ".git/hooks" / name,
                 "input=$(cat)\nprintf '%s|%s\\n' \"$*\" \"$input\" >> .git/" + name + ".log\n"
                 "case \"$* $input\" in *" + refuse + "*) echo \"refusing " + refuse + "\"; exit 1;; esac\n");
}

} // namespace

TEST(HookOps, PrePushSeesWhatGitShowsItAndMayRefuse) {
    Peers p;
    logging_hook(p.local, "pre-push", "refs/heads/blocked");
    std::string old_main = p.local.head();
    p.local.write("f.txt", "two\n");
    std::string new_main = p.local.commit_all("second");
    auto pushed = push(p.local.path(), std::nullopt);
    ASSERT_TRUE(pushed) << pushed.error().chain();
    ASSERT_EQ(pushed->hooks.size(), 1u);
    EXPECT_EQ(pushed->hooks[0].name, "pre-push");
    std::string ours = p.local.read(".git/pre-push.log");
    std::string url = p.remote.path().string();
    EXPECT_EQ(ours, "origin " + url + "|refs/heads/main " + new_main + " refs/heads/main " + old_main + "\n");
    // git, asked for the same push from the same state, tells its hook the same.
    p.remote.git({"update-ref", "refs/heads/main", old_main});
    fs::remove(p.local.path() / ".git/pre-push.log");
    p.local.git({"push", "-q", "origin", "main"});
    EXPECT_EQ(p.local.read(".git/pre-push.log"), ours);

    // A new branch: the remote side is all zeros. The hook refuses it and nothing is sent.
    p.local.git({"checkout", "-q", "-b", "blocked"});
    p.local.write("f.txt", "three\n");
    std::string blocked = p.local.commit_all("blocked work");
    fs::remove(p.local.path() / ".git/pre-push.log");
    auto refused = push(p.local.path(), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), base::ErrorCode::FailedPrecondition);
    EXPECT_EQ(refused.error().chain(),
              "git push origin blocked: pre-push hook failed (exit 1): refusing refs/heads/blocked\n");
    EXPECT_EQ(p.local.read(".git/pre-push.log"),
              "origin " + url + "|refs/heads/blocked " + blocked + " refs/heads/blocked " + k_zeros + "\n");
    EXPECT_NE(p.remote.git_result({"rev-parse", "--verify", "-q", "refs/heads/blocked"}).status, 0);
    EXPECT_NE(p.local.git_result({"push", "-q", "origin", "blocked"}).status, 0);
}

TEST(HookOps, PostCheckoutRunsAfterEveryCheckout) {
    GitRepo repo;
    repo.write("f.txt", "one\n");
    std::string first = repo.commit_all("first");
    repo.git({"branch", "other"});
    repo.write("f.txt", "two\n");
    std::string second = repo.commit_all("second");
    logging_hook(repo, "post-checkout");

    ASSERT_TRUE(checkout_revision(repo.path(), "other"));
    ASSERT_TRUE(create_branch(repo.path(), "topic"));
    ASSERT_TRUE(checkout_detached(repo.path(), "main"));
    std::string ours = repo.read(".git/post-checkout.log");
    EXPECT_EQ(ours, second + " " + first + " 1|\n" + first + " " + first + " 1|\n" + first + " " + second + " 1|\n");
    // git's checkouts from the same places tell the hook the same.
    repo.git({"checkout", "-q", "main"});
    fs::remove(repo.path() / ".git/post-checkout.log");
    repo.git({"checkout", "-q", "other"});
    repo.git({"checkout", "-q", "-b", "topic2"});
    repo.git({"checkout", "-q", "--detach", "main"});
    EXPECT_EQ(repo.read(".git/post-checkout.log"), ours);

    // A failing hook cannot undo the checkout, but its failure is reported.
    hooks::write(repo.path() / ".git/hooks/post-checkout", "echo 'hook says no'; exit 3\n");
    auto reported = checkout_revision(repo.path(), "other");
    ASSERT_FALSE(reported);
    EXPECT_EQ(reported.error().chain(), "checked out other: post-checkout hook failed (exit 3): hook says no\n");
    EXPECT_EQ(chomp(repo.git({"symbolic-ref", "--short", "HEAD"})), "other");
}

TEST(HookOps, PostMergeRunsAfterAFastForwardPull) {
    Peers p;
    GitRepo publisher;
    publisher.git({"remote", "add", "origin", p.remote.path().string()});
    publisher.git({"fetch", "-q", "origin"});
    publisher.git({"checkout", "-q", "-B", "main", "origin/main"});
    publisher.write("f.txt", "published\n");
    publisher.commit_all("published");
    publisher.git({"push", "-q", "origin", "main"});

    hooks::write(p.local.path() / ".git/hooks/post-merge", "echo \"squash=$1\" >> .git/post-merge.log; exit 5\n");
    auto pulled = pull(p.local.path(), std::nullopt);
    ASSERT_TRUE(pulled) << pulled.error().chain();
    EXPECT_EQ(p.local.head(), publisher.head());
    EXPECT_EQ(p.local.read(".git/post-merge.log"), "squash=0\n");
    ASSERT_EQ(pulled->hooks.size(), 1u);
    EXPECT_EQ(pulled->hooks[0].exit_status, 5);
    // Nothing to pull: no merge, no hook.
    auto again = pull(p.local.path(), std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->hooks.empty());
    EXPECT_EQ(p.local.read(".git/post-merge.log"), "squash=0\n");
}
