// The headless automation options of the program, run as child processes: --resources prints the tree,
// --invoke runs one operation, --automation-socket talks to a running window. The git CLI judges.

#include "app/automation_support.h"

using namespace automation_test;
using fixture::chomp;
using fixture::GitRepo;

namespace {

// Runs the program without a display and without the launch variables of the test process.
fixture::CommandResult run_client(const std::vector<std::string>& args, const fs::path& cwd) {
    // The env prefix unsets DISPLAY and WAYLAND_DISPLAY so the child has no display to reach. It
    // also unsets the launch variables the test process may carry, so only the arguments name the
    // repository. k_binary comes after every -u pair because env treats the first word that is not
    // an option as the program to run.
    std::vector<std::string> argv{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "GIT_CLIENT_REPO",
                                  "-u", "GIT_CLIENT_SAMPLE", "-u", "QT_QPA_PLATFORM", k_binary};
    // The caller's arguments go after the binary, so they reach the program and not env.
    argv.insert(argv.end(), args.begin(), args.end());
    return fixture::run(argv, cwd);
}

} // namespace

TEST(AutomationCli, ResourcesPrintsTheTreeOfTheRepository) {
    GitRepo repo;
    repo.write("a b.txt", "one\n");
    repo.commit_all("first");
    repo.git({"tag", "v1"});
    repo.write("a b.txt", "two\n");
    repo.write("new.txt", "new\n");
    fixture::TempDir elsewhere;

    // Given as the path argument, or found from the current folder below the work tree.
    repo.write("sub/keep.txt", "k\n");
    // There are two ways to name the repository. The first gives the path explicitly from an
    // unrelated folder. The second gives no path and starts in sub, below the work tree, so the
    // program must find the repository by walking up. Because sub/keep.txt was written just
    // before, it is also an untracked change the tree must list.
    for (const auto& [args, cwd] : std::vector<std::pair<std::vector<std::string>, fs::path>>{
             {{"--resources", repo.path().string()}, elsewhere.path()},
             {{"--resources"}, repo.path() / "sub"},
         }) {
        auto r = run_client(args, cwd);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        json tree = json::parse(r.out);
        ASSERT_EQ(tree.size(), 1u);
        // The repository id is the type prefix plus the lowercase hex of the absolute path, two
        // digits per byte, so a path with spaces still yields one unbroken id.
        EXPECT_EQ(tree[0]["id"], "git_client.repo:" + hex(repo.path().string()));
        // Every change git reports is an item of the changes collection, and nothing else is.
        std::vector<std::string> from_git;
        // -z ends each entry with a NUL and leaves paths unquoted, so "a b.txt" arrives as it is.
        // --untracked-files=all lists sub/keep.txt itself rather than the folder sub/.
        std::string status = repo.git({"status", "--porcelain", "-z", "--untracked-files=all"});
        // Each step moves at past the next NUL. Since every porcelain -z entry ends with one, the
        // last step lands exactly on size() and the loop ends. Empty output skips the loop.
        for (size_t at = 0; at < status.size(); at = status.find('\0', at) + 1) {
            std::string entry = status.substr(at, status.find('\0', at) - at);
            std::string path = entry.substr(3);
            if (entry.starts_with("??"))
                from_git.push_back("git_client.diff:untracked:" + hex(path));
            // The first column is the index side, and anything but blank means a staged change.
            // The second column is the work tree side and means an unstaged change. For example, "
            // M a b.txt" yields only an unstaged item.
            if (entry[0] != ' ' && entry[0] != '?')
                from_git.push_back("git_client.diff:staged:" + hex(path));
            if (entry[1] != ' ' && entry[1] != '?')
                from_git.push_back("git_client.diff:unstaged:" + hex(path));
        }
        std::vector<std::string> listed;
        for (const auto& item : (*find(tree, "git_client.changes"))["children"])
            listed.push_back(item["id"]);
        // Both lists are sorted so the comparison ignores order but still catches a missing or
        // duplicated item.
        std::sort(from_git.begin(), from_git.end());
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, from_git);
        // find searches the whole tree recursively, so the tag and the head commit may sit at any
        // depth.
        EXPECT_TRUE(find(tree, "git_client.tag:" + hex("v1")));
        EXPECT_TRUE(find(tree, "git_client.commit:" + repo.head()));
    }

    // No repository: no resources.
    auto none = run_client({"--resources", elsewhere.path().string()}, elsewhere.path());
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(json::parse(none.out), json::array());
}

TEST(AutomationCli, InvokeRunsOneOperationAndSaysHowItWent) {
    // The bare repository gives Push a real target; git is asked afterwards what arrived there.
    GitRepo remote(GitRepo::Init::Bare);
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    repo.push_to_origin(remote);
    repo.write("a.txt", "changed\n");
    repo.write("b.txt", "new\n");
    std::string path = repo.path().string();

    struct Case {
        std::string operation;
        int status;
        json outcome; // what is printed, without the status message of a completed operation
    };
    // The cases run in order on one repository, and each depends on the ones before. Commit fails
    // with nothing staged. StageAll stages a.txt and b.txt. A blank message is refused. StageFile
    // a.txt fails because it is already staged. Commit then succeeds. CreateBranch topic leaves
    // HEAD on topic, Push sends it, and Fetch from an unknown remote fails.
    const Case cases[] = {
        {R"({"Commit":{"message":"from the command line"}})", 1,
         {{"status", "failed"}, {"message", "there are no staged changes to commit"}}},
        {R"("StageAll")", 0, {{"status", "completed"}}},
        {R"({"Commit":{"message":"   "}})", 1, {{"status", "failed"}, {"message", "commit message cannot be empty"}}},
        {R"({"StageFile":{"path":"a.txt"}})", 1, {{"status", "failed"}, {"message", "file is no longer unstaged"}}},
        {R"({"Commit":{"message":"from the command line"}})", 0, {{"status", "completed"}}},
        {R"({"CreateBranch":{"name":"topic"}})", 0, {{"status", "completed"}}},
        {R"({"Push":{"remote":"origin"}})", 0, {{"status", "completed"}}},
        {R"({"Fetch":{"remote":"nowhere"}})", 1, {{"status", "failed"}}},
        {R"("ShowHistory")", 0, {{"status", "completed"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        auto r = run_client({"--invoke", c.operation, path}, repo.path());
        // The exit status mirrors the outcome: 0 for completed, 1 for failed.
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        json printed = json::parse(r.out);
        EXPECT_EQ(printed["status"], c.outcome["status"]);
        if (c.outcome.contains("message")) {
            EXPECT_EQ(printed["message"], c.outcome["message"]);
        }
        // A failure carries a message even when its case does not pin the text, as for the Fetch
        // from nowhere.
        if (c.status == 1) {
            EXPECT_TRUE(printed.contains("message"));
        }
    }
    // Git judges the sequence: the commit landed with its message, the work tree is clean, HEAD is
    // on topic, and the remote's topic is at the local head.
    EXPECT_EQ(chomp(repo.git({"log", "-1", "--format=%s"})), "from the command line");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_EQ(chomp(repo.git({"symbolic-ref", "--short", "HEAD"})), "topic");
    EXPECT_EQ(chomp(remote.git({"rev-parse", "refs/heads/topic"})), repo.head());

    // Bad usage: exit status 2, and nothing happens.
    struct Usage {
        std::vector<std::string> args;
        std::string error;
    };
    // Each usage error exits with 2 and prints only to stderr. The cases are an unknown operation
    // variant, a missing option value, and two options that cannot be combined.
    const Usage usages[] = {
        {{"--invoke", "{\"Stage\":1}", path}, "git-client: --invoke: unknown variant `Stage`"},
        {{"--invoke"}, "option --invoke needs a value"},
        {{"--resources", "--invoke", R"("StageAll")", path}, "--resources and --invoke do not go together"},
    };
    // c.txt is written first so that the final status shows no usage case acted, above all the
    // StageAll inside the rejected option pair.
    repo.write("c.txt", "c\n");
    for (const auto& u : usages) {
        SCOPED_TRACE(u.error);
        auto r = run_client(u.args, repo.path());
        EXPECT_EQ(r.status, 2);
        // The text is matched as a substring, so any prefix or trailing text in stderr is allowed.
        EXPECT_NE(r.err.find(u.error), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "?? c.txt\n");

    fixture::TempDir elsewhere;
    // --invoke outside any repository is a failed operation, exit 1, and the message names the
    // folder searched from.
    auto outside = run_client({"--invoke", R"("StageAll")", elsewhere.path().string()}, elsewhere.path());
    EXPECT_EQ(outside.status, 1);
    EXPECT_EQ(json::parse(outside.out),
              (json{{"status", "failed"}, {"message", "no git repository at or above " + elsewhere.path().string()}}));
}

TEST(AutomationCli, TheSocketClientCallsARunningWindow) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    repo.write("a.txt", "b\n");
    // RunningWindow returns only once the window's socket file exists.
    RunningWindow window(repo.path());
    std::string socket = window.socket().string();

    auto listed = run_client({"--automation-socket", socket, "resources"}, repo.path());
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(json::parse(listed.out)[0]["id"], "git_client.repo:" + hex(repo.path().string()));

    // The invoke parameters are passed through as one JSON argument. Staging the unstaged change
    // of a.txt leaves it staged-only, "M  a.txt" in porcelain.
    auto staged = run_client({"--automation-socket", socket, "invoke",
                              R"({"resource":"git_client.diff:unstaged:612e747874","action":"stage"})"},
                             repo.path());
    ASSERT_EQ(staged.status, 0) << staged.err;
    EXPECT_EQ(json::parse(staged.out)["status"], "completed");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "M  a.txt\n");

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error;
    };
    // Unknown methods and an unreachable socket exit with 1, while bad arguments to the client
    // itself exit with 2. In every case stdout stays empty.
    const Case cases[] = {
        {{"--automation-socket", socket, "rebase"}, 1, "unknown method rebase"},
        {{"--automation-socket", socket, "poll", "[1]"}, 2, "the parameters must be a JSON object"},
        {{"--automation-socket", socket}, 2, "usage: --automation-socket PATH METHOD [JSON]"},
        {{"--automation-socket", (window.folder() / "none.sock").string(), "resources"}, 1, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = run_client(c.args, repo.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(AutomationCli, ARelativeRemoteIsFoundFromAnyCurrentFolder) {
    // The remote is named by a path relative to the work tree; the program starts in another folder, as
    // from a launcher.
    fixture::TempDir root;
    // The bare remote sits at root/up.git and the work tree at root/work, so "../up.git" from the
    // work tree names it.
    GitRepo up(root.path() / "up.git", GitRepo::Init::Bare);
    GitRepo publisher;
    publisher.write("f.txt", "one\n");
    std::string published = publisher.commit_all("one");
    // The publisher pushes by path straight into up's main, giving the fetch something new to
    // bring.
    publisher.git({"push", "-q", up.path().string(), "HEAD:refs/heads/main"});
    GitRepo repo(root.path() / "work", GitRepo::Init::WithIdentity);
    repo.git({"remote", "add", "origin", "../up.git"});

    fixture::TempDir elsewhere;
    // The current folder is unrelated to both repositories, so the fetch succeeds only if the
    // relative remote URL is resolved against the work tree.
    auto r = run_client({"--invoke", R"({"Fetch":{"remote":"origin"}})", repo.path().string()}, elsewhere.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(json::parse(r.out)["status"], "completed");
    // The fetched remote-tracking main must be exactly the published commit.
    EXPECT_EQ(chomp(repo.git({"rev-parse", "refs/remotes/origin/main"})), published);
}
