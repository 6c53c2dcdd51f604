// The automation endpoint of a running window, through its real socket: listing, invoking, dispatching and
// polling, malformed requests, and the permissions and lifetime of the socket. The git CLI judges what the
// window did to the repository.

#include "app/automation_support.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "toolkit/ui/automation.h"
#include "toolkit/ui/automation_server.h"

using namespace automation_test;
using fixture::chomp;
using fixture::GitRepo;

namespace {

// Builds the id the tree gives the repository: the type prefix plus the hex of its path.
std::string repo_id(const GitRepo& repo) { return "git_client.repo:" + hex(repo.path().string()); }

// Leaves a socket file behind at `path`, as a process that ended without cleaning up would.
void leave_socket(const fs::path& path) {
    // Binding a Unix socket creates its file; closing it without unlinking leaves that file
    // behind.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // strncpy copies at most sizeof sun_path - 1 bytes, so the value-initialised last byte keeps
    // the path terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // A failing ASSERT here returns from this void helper early, leaving the descriptor open.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::close(fd);
}

// The id of a process that has ended.
int dead_pid() {
    // The process runs true, which exits at once. Waiting until it no longer runs makes the
    // returned id belong to a process that has ended.
    fixture::Process gone({"true"}, {}, "/dev/null");
    int pid = gone.pid();
    while (gone.running())
        std::this_thread::sleep_for(5ms);
    return pid;
}

// A client that connects to `socket` and sends `bytes`, with nothing more; -1 when it could not connect.
int raw_client(const fs::path& socket, std::string_view bytes) {
    // SOCK_CLOEXEC keeps this descriptor out of any child the test starts.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE. A short send
    // counts as failure, like a refused connect.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the peer closes the connection of `fd` (within the generous limit) without sending anything.
bool closed_without_answer(int fd) {
    // A timeout or an error from poll counts as not closed.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(k_wait).count())) != 1)
        return false;
    char byte;
    // recv returns 0 only on an orderly close. A received byte means the peer answered, which also
    // gives false.
    return ::recv(fd, &byte, 1, 0) == 0;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link reports its own mode. On failure the
    // expectation is recorded and the zeroed mode is returned.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

} // namespace

TEST(Automation, ListsInvokesStagesAndCommitsThroughTheSocket) {
    GitRepo repo;
    repo.write("a b.txt", "one\n");
    repo.commit_all("first");
    repo.write("a b.txt", "two\n");
    RunningWindow window(repo.path());

    // The tree has one root, the repository, which is checked for type, id and label.
    json tree = window.resources();
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0]["type"], "git_client.repo");
    EXPECT_EQ(tree[0]["id"], repo_id(repo));
    EXPECT_EQ(tree[0]["label"], repo.path().filename().string());
    // The root has 14 actions, and the commit action sits at index 9. It describes its single
    // argument by name, label and example.
    ASSERT_EQ(tree[0]["actions"].size(), 14u);
    const json& commit = tree[0]["actions"][9];
    EXPECT_EQ(commit["id"], "commit");
    EXPECT_EQ(commit["description"], "Create a commit from the currently staged changes");
    EXPECT_EQ(commit["argument"], (json{{"name", "value"}, {"label", "Commit message"}, {"example", "summary"}}));
    // The id of the modified file's unstaged change; its label joins the path and the state with
    // an em dash.
    const json* item = find(tree, "git_client.diff:unstaged:6120622e747874");
    ASSERT_TRUE(item) << tree.dump(1);
    EXPECT_EQ((*item)["label"], "a b.txt \u2014 unstaged");
    // The actions come in the order open, stage, discard, and of these discard is the destructive
    // one.
    EXPECT_EQ(action_ids(*item), (std::vector<std::string>{"open", "stage", "discard"}));
    EXPECT_EQ((*item)["actions"][2]["destructive"], true);
    EXPECT_EQ((*item)["actions"][1]["destructive"], false);

    // The commit without a message and without staged changes, then the stage, then the commit again.
    json refused = window.invoke(repo_id(repo), "commit");
    EXPECT_EQ(refused["status"], "failed");
    EXPECT_EQ(refused["message"], "there are no staged changes to commit");
    json staged = window.invoke("git_client.diff:unstaged:6120622e747874", "stage");
    EXPECT_EQ(staged["status"], "completed") << staged.dump();
    EXPECT_EQ(chomp(repo.git({"diff", "--cached", "--name-only"})), "a b.txt");
    // The window reloads its snapshot in the background. Waiting until the staged item appears
    // lets the next refusal be about the message rather than about missing staged changes.
    window.resources_when([](const json& t) { return find(t, "git_client.diff:staged:6120622e747874") != nullptr; });
    json empty = window.invoke(repo_id(repo), "commit");
    EXPECT_EQ(empty["status"], "failed");
    EXPECT_EQ(empty["message"], "commit message cannot be empty");
    // A message of only spaces is refused the same way as no message.
    json blank = window.invoke(repo_id(repo), "commit", "   ");
    EXPECT_EQ(blank["message"], "commit message cannot be empty");
    json committed = window.invoke(repo_id(repo), "commit", "summary");
    EXPECT_EQ(committed["status"], "completed") << committed.dump();
    EXPECT_EQ(chomp(repo.git({"log", "-1", "--format=%s"})), "summary");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    // Two commits in all: "first" and "summary".
    EXPECT_EQ(chomp(repo.git({"rev-list", "--count", "HEAD"})), "2");

    // A view setting: recorded with the document heads around it, and the tree's label follows.
    json before = window.result("records");
    // No records exist before a view setting is changed.
    EXPECT_EQ(before["records"], json::array());
    // Toggling the layout reports "done", not "completed", and writes one record.
    json toggled = window.invoke(repo_id(repo), "diff-layout");
    EXPECT_EQ(toggled["status"], "done");
    json records = window.result("records");
    ASSERT_EQ(records["records"].size(), 1u);
    const json& record = records["records"][0];
    EXPECT_EQ(record["type"], "git_client.action");
    EXPECT_EQ(record["value"], R"({"SetDiffLayout":{"layout":"split"}})");
    // The record brackets the change with the document heads, and the later head is greater.
    EXPECT_GT(record["heads_after"].get<uint64_t>(), record["heads_before"].get<uint64_t>());
    // Asking from last onward returns nothing, so a poller sees each record once.
    EXPECT_EQ(window.result("records", {{"since", records["last"]}})["records"], json::array());
    json root = window.resources()[0];
    // The root's first action now offers the way back, and its label and payload both name
    // unified.
    EXPECT_EQ(root["actions"][0]["label"], "Diff layout: unified");
    EXPECT_EQ(root["actions"][0]["payload"], R"({"SetDiffLayout":{"layout":"unified"}})");
    // The new layout is stored in the configuration folder that RunningWindow passed as
    // XDG_CONFIG_HOME.
    std::ifstream stored(window.config() / "git-client" / "so.kivo.git-client.json");
    EXPECT_EQ(json::parse(stored)["settings"]["diff_layout"], "split");
}

TEST(Automation, TheTreeKeepsItsLimitsAndTellsBranchesApart) {
    GitRepo remote(GitRepo::Init::Bare);
    GitRepo repo;
    repo.write("base.txt", "base\n");
    repo.commit_all("base");
    repo.git({"branch", "topic"});
    repo.push_to_origin(remote);
    // The fetch creates origin/main as a remote-tracking ref, so the tree can list it as a branch.
    repo.git({"fetch", "-q", "origin"});
    // 60 changes: 5 staged, 55 untracked.
    for (int i = 0; i < 5; ++i)
        repo.write("staged" + std::to_string(i) + ".txt", "s\n");
    repo.git({"add", "."});
    for (int i = 0; i < 55; ++i)
        repo.write("new" + std::to_string(100 + i) + ".txt", "n\n");
    RunningWindow window(repo.path());

    json tree = window.resources();
    const json* changes = find(tree, "git_client.changes");
    ASSERT_TRUE(changes);
    // The changes collection shows 48 of the 60 changes. The 5 staged ones come first, then the
    // untracked ones in name order, 43 of them: 5 + 43 = 48.
    ASSERT_EQ((*changes)["children"].size(), 48u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ((*changes)["children"][i]["id"],
                  "git_client.diff:staged:" + hex("staged" + std::to_string(i) + ".txt"));
    EXPECT_EQ((*changes)["children"][5]["id"], "git_client.diff:untracked:" + hex("new100.txt"));
    // Index 47 is the 43rd untracked entry, new100 + 42 = new142; new143 through new154 are left
    // out.
    EXPECT_EQ((*changes)["children"][47]["id"], "git_client.diff:untracked:" + hex("new142.txt"));

    struct Case {
        std::string name;
        std::vector<std::string> actions;
    };
    // main is checked out and gets no actions. topic can be checked out or deleted. origin/main is
    // remote-tracking and can only be checked out.
    const Case branches[] = {
        {"main", {}},
        {"topic", {"checkout", "delete"}},
        {"origin/main", {"checkout"}},
    };
    for (const auto& c : branches) {
        SCOPED_TRACE(c.name);
        const json* branch = find(tree, "git_client.branch:" + hex(c.name));
        ASSERT_TRUE(branch) << tree.dump(1);
        EXPECT_EQ((*branch)["label"], c.name);
        EXPECT_EQ(action_ids(*branch), c.actions);
    }
    const json* topic = find(tree, "git_client.branch:" + hex("topic"));
    // topic's second action, delete, is marked with the destructive risk.
    EXPECT_EQ((*topic)["actions"][1]["risk"], "destructive");
    const json* origin = find(tree, "git_client.remote:" + hex("origin"));
    ASSERT_TRUE(origin);
    EXPECT_EQ(action_ids(*origin), (std::vector<std::string>{"fetch", "pull", "push"}));
}

// What the window asks before it acts, automation asks for with a flag: an unmerged branch's delete takes
// `force`, a conflicted file is resolved by StageFile (and never by UnstageFile), marker-like content takes
// `force`, and a remote-tracking branch checks out its local branch.
TEST(Automation, WhatTheWindowAsksTakesAFlagThroughTheSocket) {
    GitRepo remote(GitRepo::Init::Bare);
    GitRepo repo;
    repo.write("c.txt", "base\n");
    repo.commit_all("base");
    repo.push_to_origin(remote);
    // The remote gets main a second time, as maint, and the fetch creates origin/maint for the
    // checkout at the end.
    repo.git({"push", "-q", "origin", "main:maint"});
    repo.git({"fetch", "-q", "origin"});
    // unique gets a commit that is on no other branch and not pushed, so its delete counts as
    // unmerged.
    repo.git({"checkout", "-q", "-b", "unique"});
    repo.write("u.txt", "only here\n");
    std::string unique_tip = repo.commit_all("only here");
    repo.git({"checkout", "-q", "main"});
    // c.txt is left unmerged, shown as UU in the checks below.
    repo.conflict("c.txt");
    RunningWindow window(repo.path());
    // Sends an operation payload through the plain dispatch method with kind 1 and returns its
    // result object.
    auto dispatch = [&](const std::string& payload) {
        return window.result("dispatch", {{"kind", 1}, {"type", "git_client.operation"}, {"payload", payload}});
    };
    auto failed = [](const std::string& message) { return json{{"status", "failed"}, {"message", message}}; };

    EXPECT_EQ(dispatch(R"({"DeleteBranch":{"name":"unique"}})"),
              failed("branch unique is not fully merged: its commits are on no other branch and not on its upstream; "
                     "delete it with force to lose them"));
    // The refused delete left unique at its tip.
    EXPECT_EQ(chomp(repo.git({"rev-parse", "unique"})), unique_tip);
    // The tree's delete action is the plain one: refused the same way.
    json tree = window.resources();
    const json* unique = find(tree, "git_client.branch:" + hex("unique"));
    ASSERT_TRUE(unique);
    // The tree's delete action carries no force flag, so it fails like the plain DeleteBranch.
    EXPECT_EQ(window.invoke("git_client.branch:" + hex("unique"), "delete")["status"], "failed");
    // With force the branch goes, and the plain dispatch reports "done".
    EXPECT_EQ(dispatch(R"({"DeleteBranch":{"name":"unique","force":true}})")["status"], "done");
    EXPECT_EQ(repo.git({"branch", "--list", "unique"}), "");

    // The conflicted file is listed with a resolve action, not an unstage one.
    const json* conflicted = find(tree, "git_client.diff:staged:" + hex("c.txt"));
    ASSERT_TRUE(conflicted) << tree.dump(1);
    EXPECT_EQ(action_ids(*conflicted), (std::vector<std::string>{"open", "resolve"}));
    EXPECT_EQ(dispatch(R"({"UnstageFile":{"path":"c.txt"}})"),
              failed("c.txt is in conflict; stage it to mark it resolved"));
    // Staging without force is refused while conflict markers remain, and the file stays UU.
    EXPECT_EQ(dispatch(R"({"StageFile":{"path":"c.txt"}})"),
              failed("c.txt still has conflict markers; resolve them, or stage it with force to mark it resolved as "
                     "it is"));
    EXPECT_EQ(repo.git({"status", "--porcelain", "--", "c.txt"}), "UU c.txt\n");
    // With force the file is staged as it is. No unmerged index entries remain and the status
    // becomes a staged modification.
    EXPECT_EQ(dispatch(R"({"StageFile":{"path":"c.txt","force":true}})")["status"], "done");
    EXPECT_EQ(repo.git({"ls-files", "-u"}), "");
    EXPECT_EQ(repo.git({"status", "--porcelain", "--", "c.txt"}), "M  c.txt\n");

    // A remote-tracking branch: its local branch, tracking it, as `git switch maint` makes it.
    repo.git({"commit", "-q", "--no-edit"});
    // The tree is asked again until the background reload lists origin/maint.
    window.resources_when([](const json& t) { return find(t, "git_client.branch:" + hex("origin/maint")) != nullptr; });
    json switched = window.invoke("git_client.branch:" + hex("origin/maint"), "checkout");
    EXPECT_EQ(switched["status"], "completed") << switched.dump();
    EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "HEAD"}), "maint\n");
    // The new local maint tracks the remote's maint, as git switch would set it up.
    EXPECT_EQ(repo.git({"config", "branch.maint.merge"}), "refs/heads/maint\n");
}

TEST(Automation, ATrackedFetchIsPolledToCompletion) {
    GitRepo remote(GitRepo::Init::Bare);
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    repo.push_to_origin(remote);
    // Another clone moves the remote on.
    fixture::TempDir other;
    // A separate clone pushes a commit the window's repository has not fetched yet.
    fixture::run({"git", "clone", "-q", remote.path().string(), "peer"}, other.path());
    GitRepo peer(other.path() / "peer", GitRepo::Init::WithIdentity);
    peer.write("b.txt", "b\n");
    std::string pushed = peer.commit_all("second");
    peer.git({"push", "-q", "origin", "main"});
    RunningWindow window(repo.path());

    // The plain dispatch refuses a remote operation; the tracked one takes it.
    json plain = window.result("dispatch", {{"kind", 1}, {"type", "git_client.operation"},
                                            {"payload", R"({"Fetch":{"remote":"origin"}})"}});
    // The plain dispatch refuses any remote operation with this message.
    EXPECT_EQ(plain, (json{{"status", "failed"}, {"message", "remote operations require lifecycle-aware action dispatch"}}));
    json started = window.invoke("git_client.remote:" + hex("origin"), "fetch");
    // The remote's fetch action is accepted at once and returns an operation id 32 characters
    // long.
    ASSERT_EQ(started["status"], "accepted") << started.dump();
    std::string id = started["operation_id"];
    ASSERT_EQ(id.size(), 32u);

    std::vector<json> reports;
    auto until = std::chrono::steady_clock::now() + k_wait;
    // Poll until the operation reports an end or k_wait runs out. "nothing" answers are not kept,
    // so reports holds only real state changes.
    while (std::chrono::steady_clock::now() < until) {
        json polled = window.result("poll", {{"operation_id", id}});
        if (polled["status"] != "nothing")
            reports.push_back(polled);
        if (polled["status"] == "completed" || polled["status"] == "failed")
            break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(reports.empty());
    // Running is reported at most once, before the end; the end exactly once.
    EXPECT_EQ(reports.back(), (json{{"status", "completed"}})) << json(reports).dump();
    // At most two reports arrive: an optional running report with its code and message, then
    // completed.
    ASSERT_LE(reports.size(), 2u);
    if (reports.size() == 2) {
        EXPECT_EQ(reports[0], (json{{"status", "running"}, {"code", "git.remote"}, {"message", "Working with remote\u2026"}}));
    }
    // Once the end has been reported, polling the same id gives "nothing", so each report is
    // delivered once.
    EXPECT_EQ(window.result("poll", {{"operation_id", id}}), (json{{"status", "nothing"}}));
    EXPECT_EQ(chomp(repo.git({"rev-parse", "refs/remotes/origin/main"})), pushed);

    // A tracked local operation completes at once, under the id it was given.
    std::string given(32, 'a');
    json shown = window.result("dispatch_tracked", {{"kind", 2}, {"type", "git_client.operation"},
                                                    {"payload", R"("ShowHistory")"}, {"operation_id", given}});
    // The local ShowHistory under dispatch_tracked completes in the call itself and echoes the
    // given id.
    EXPECT_EQ(shown, (json{{"status", "completed"}, {"operation_id", given}}));
}

TEST(Automation, MalformedRequestsGetAnErrorAndNothingElseHappens) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    repo.write("a.txt", "b\n");
    RunningWindow window(repo.path());
    std::string status = repo.git({"status", "--porcelain"});

    struct Case {
        std::string line;
        int code;
        std::string message;
    };
    // The codes follow JSON-RPC 2.0. -32700 is a parse error, -32600 an invalid request, -32601 an
    // unknown method and -32602 bad parameters. -32000 is a failure reported by the surface, such
    // as an unknown resource. The last case nests 40 arrays, more than a request may.
    const Case cases[] = {
        {"{not json", -32700, "parse error: the request is not JSON"},
        {"\"StageAll\"", -32600, "a request is a JSON object"},
        {"[]", -32600, "an empty batch"},
        {R"({"id":1,"method":"resources"})", -32600, "jsonrpc must be \"2.0\""},
        {R"({"jsonrpc":"2.0","id":1})", -32600, "method must be a string"},
        {R"({"jsonrpc":"2.0","id":1,"method":"stage_everything"})", -32601, "unknown method stage_everything"},
        {R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"resource":5,"action":"stage"}})", -32602,
         "parameter resource must be a string"},
        {R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"resource":"x","action":"stage"}})", -32000,
         "no resource x"},
        {R"({"jsonrpc":"2.0","id":1,"method":"poll","params":{"operation_id":"12"}})", -32602,
         "parameter operation_id must be 32 hexadecimal digits"},
        {R"({"jsonrpc":"2.0","id":1,"method":"dispatch","params":{}})", -32602, "missing parameter kind"},
        {R"({"jsonrpc":"2.0","id":1,"method":"dispatch_tracked","params":{"kind":1,"type":"t"}})", -32602,
         "missing parameter payload"},
        {R"({"jsonrpc":"2.0","id":1,"method":"records","params":{"since":-1}})", -32602,
         "parameter since must be a non-negative integer"},
        {R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"args":[]}})", -32602,
         "parameter args must be an object of texts"},
        {std::string(40, '[') + std::string(40, ']'), -32600, "request nests too deeply"},
    };
    // One connection carries every case, so an error answer does not end the connection.
    auto client = tk::automation::Client::connect(window.socket());
    ASSERT_TRUE(client) << client.error().chain();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto answer = client->exchange(c.line, std::chrono::duration_cast<std::chrono::milliseconds>(k_wait));
        ASSERT_TRUE(answer) << answer.error().chain();
        json response = json::parse(*answer);
        EXPECT_EQ(response["jsonrpc"], "2.0");
        EXPECT_EQ(response["error"]["code"], c.code);
        EXPECT_EQ(response["error"]["message"], c.message);
        // An error response never also carries a result.
        EXPECT_FALSE(response.contains("result"));
    }
    // The surface's own failures name their code.
    auto unknown = client->exchange(R"({"jsonrpc":"2.0","id":"x","method":"invoke","params":{"resource":"x","action":"y"}})",
                                    std::chrono::duration_cast<std::chrono::milliseconds>(k_wait));
    ASSERT_TRUE(unknown);
    // The error's data names the surface's own failure code, and a string id is echoed back as
    // given.
    EXPECT_EQ(json::parse(*unknown)["error"]["data"], (json{{"code", "kivo.unknown_resource"}}));
    EXPECT_EQ(json::parse(*unknown)["id"], "x");

    // A request over the limit is answered, and the connection closed: its end cannot be found.
    std::string huge(tk::automation::k_max_request_bytes + 1, ' ');
    auto oversized = client->exchange(huge, std::chrono::duration_cast<std::chrono::milliseconds>(k_wait));
    ASSERT_TRUE(oversized) << oversized.error().chain();
    EXPECT_EQ(json::parse(*oversized)["error"],
              (json{{"code", -32600}, {"message", "request exceeds 1048576 bytes"}}));
    // The connection was closed after that answer, so this exchange fails.
    auto after = client->exchange(R"({"jsonrpc":"2.0","id":1,"method":"resources"})", 10s);
    ASSERT_FALSE(after);

    // Nothing happened to the repository, and the window still answers.
    EXPECT_EQ(repo.git({"status", "--porcelain"}), status);
    EXPECT_EQ(window.resources()[0]["id"], repo_id(repo));
    EXPECT_TRUE(window.process().running());
}

TEST(Automation, ClientsSilentMidRequestAreDroppedAndOthersStillServed) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    RunningWindow window(repo.path());

    // As many clients as the window serves at once, each with a request begun and never ended.
    std::vector<int> silent;
    // 32 clients each send "{" and nothing more, which fills every slot the window serves at once.
    for (int k = 0; k < 32; ++k) {
        int fd = raw_client(window.socket(), "{");
        ASSERT_GE(fd, 0) << std::strerror(errno);
        silent.push_back(fd);
    }
    // Another client waits its turn and is answered once the silent ones have been dropped.
    EXPECT_EQ(window.resources()[0]["id"], repo_id(repo));
    for (int fd : silent) {
        // Each silent client sees its connection closed with no bytes sent back.
        EXPECT_TRUE(closed_without_answer(fd));
        ::close(fd);
    }
    // A complete request on one connection, then a begun one: the first is answered, then the connection
    // is dropped.
    int mixed = raw_client(window.socket(), R"({"jsonrpc":"2.0","id":1,"method":"records"})" "\n{");
    ASSERT_GE(mixed, 0);
    std::string answer;
    char byte;
    // The response is read byte by byte up to its newline, so none of the bytes after it are
    // taken.
    while (::recv(mixed, &byte, 1, 0) == 1 && byte != '\n')
        answer += byte;
    EXPECT_EQ(json::parse(answer)["result"]["records"], json::array());
    // After answering the complete request, the window drops the connection because of the
    // unfinished one.
    EXPECT_TRUE(closed_without_answer(mixed));
    ::close(mixed);
    EXPECT_TRUE(window.process().running());
}

TEST(Automation, TheSocketIsPrivateRemovedOnExitAndStaleOnesAreCleaned) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    // The ended pid names the stale socket and the stale binding. The test's own running pid names
    // a socket the window must keep.
    int dead = dead_pid();
    std::string stale = std::to_string(dead) + "-1.sock";
    std::string living = std::to_string(::getpid()) + "-7.sock";
    std::string stale_binding = std::to_string(dead) + "-2.binding";
    // The watch is non-blocking, so draining it below stops once the queued events are read.
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    RunningWindow window(repo.path(), [&](const fs::path& runtime) {
        // A folder left too open by someone: it is closed again.
        fs::create_directory(runtime / "git-client");
        ::chmod((runtime / "git-client").c_str(), 0755);
        leave_socket(runtime / "git-client" / stale);
        leave_socket(runtime / "git-client" / stale_binding);
        leave_socket(runtime / "git-client" / living);
        // A regular file that is not a socket must survive the cleanup.
        std::ofstream(runtime / "git-client" / "notes.txt") << "not a socket\n";
        // From here on, every name that appears in the folder is seen.
        ASSERT_GE(::inotify_add_watch(watch, (runtime / "git-client").c_str(), IN_CREATE | IN_MOVED_TO), 0);
    });

    // The socket never appears under its own name before it accepts: it is set up under another name and
    // moved into place.
    std::vector<std::pair<uint32_t, std::string>> events;
    alignas(inotify_event) char buffer[8192];
    // read returns -1 once the queue is empty. Each event is a header followed by len name bytes,
    // so at moves by both.
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (char* at = buffer; at < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            // Only the create and moved-to bits are kept, and an event without a name records an
            // empty string.
            events.emplace_back(event->mask & (IN_CREATE | IN_MOVED_TO), event->len ? event->name : "");
            at += sizeof(inotify_event) + event->len;
        }
    ::close(watch);
    std::string binding = window.socket().stem().string() + ".binding";
    // Exactly two events occur: the .binding name is created, then moved to the socket's name. The
    // binding shares the socket's stem, so "<pid>-1.sock" pairs with "<pid>-1.binding".
    EXPECT_EQ(events, (std::vector<std::pair<uint32_t, std::string>>{{IN_CREATE, binding},
                                                                     {IN_MOVED_TO, window.socket().filename()}}));
    // After the move, no file remains under the binding name.
    EXPECT_FALSE(fs::exists(window.folder() / binding));

    // The folder is narrowed to owner-only 0700 and the socket is 0600; lstat ensures neither is a
    // link.
    EXPECT_EQ(mode_of(window.folder()) & 07777, 0700u);
    EXPECT_TRUE(S_ISDIR(mode_of(window.folder())));
    EXPECT_TRUE(S_ISSOCK(mode_of(window.socket())));
    EXPECT_EQ(mode_of(window.socket()) & 07777, 0600u);
    // Names of the ended process are removed, while the living pid's socket and the plain file
    // stay.
    EXPECT_FALSE(fs::exists(window.folder() / stale));
    EXPECT_FALSE(fs::exists(window.folder() / stale_binding));
    EXPECT_TRUE(fs::exists(window.folder() / living));
    EXPECT_TRUE(fs::exists(window.folder() / "notes.txt"));

    // Stopping the window removes its socket, and an empty log means it printed nothing.
    window.process().stop();
    EXPECT_FALSE(fs::exists(window.socket()));
    EXPECT_EQ(window.log(), "");
}

TEST(Automation, AFolderThatCannotBeTrustedIsRefused) {
    fixture::TempDir runtime;
    fixture::TempDir elsewhere;
    // git-client inside this runtime folder is a symbolic link to another folder.
    fs::create_symlink(elsewhere.path(), runtime.path() / "git-client");
    // The cases rewrite XDG_RUNTIME_DIR in this process, so its value is saved for restoring
    // afterwards.
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

    struct Case {
        std::optional<std::string> runtime;
        std::string error;
    };
    std::vector<Case> cases = {
        {std::nullopt, "XDG_RUNTIME_DIR is not set"},
        {"relative/run", "XDG_RUNTIME_DIR is not an absolute path"},
        {runtime.path().string(), (runtime.path() / "git-client").string() + " is a symbolic link"},
    };
    // Only root can give a folder to someone else.
    fixture::TempDir foreign;
    // Handing a folder to another owner needs root, so this case is added only when running as
    // root.
    if (::geteuid() == 0) {
        fs::create_directory(foreign.path() / "git-client");
        ASSERT_EQ(::chown((foreign.path() / "git-client").c_str(), 4242, 4242), 0);
        cases.push_back({foreign.path().string(), (foreign.path() / "git-client").string() + " belongs to another user"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        if (c.runtime)
            setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        // open_socket_folder runs in this process and reads the current XDG_RUNTIME_DIR.
        auto folder = tk::automation::open_socket_folder();
        ASSERT_FALSE(folder);
        // Each case must be refused with exactly its message.
        EXPECT_EQ(folder.error().message(), c.error);
    }
    // Restores the saved value, or unsets the variable if it had none.
    if (saved)
        setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    // The folder the link pointed to was left alone.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}
