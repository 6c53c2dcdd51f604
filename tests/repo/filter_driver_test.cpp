// Files that pass through a filter driver (`filter=NAME` with filter.NAME.clean and .smudge) or through
// ident: every operation stores and writes what git stores and writes. Each case runs once through the
// client on one repository and once through the git CLI on a twin built the same way; index, work tree and
// status must agree.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "repo/ops/commit_ops.h"
#include "repo/ops/worktree_ops.h"
#include "shown_hunk.h"
#include "support/fixture.h"

using namespace gc;
using fixture::GitRepo;
using test_support::Shown;
using test_support::shown_hunk;
namespace fs = std::filesystem;

namespace {

// Lines 1-30 of `tag`, with the lines in `changed` reading "changed N".
std::string numbered(std::string_view tag, std::initializer_list<int> changed = {}) {
    std::string out;
    for (int i = 1; i <= 30; ++i) {
        bool is_changed = std::find(changed.begin(), changed.end(), i) != changed.end();
        out += (is_changed ? std::string("changed ") : std::string(tag) + " ") + std::to_string(i) + "\n";
    }
    return out;
}

// *.txt goes through the "upper" driver: stored upper-case, written lower-case.
void use_upper(const GitRepo& r) {
    r.git({"config", "filter.upper.clean", "tr a-z A-Z"});
    r.git({"config", "filter.upper.smudge", "tr A-Z a-z"});
    r.write(".gitattributes", "*.txt filter=upper\n");
}

// A long-running filter process in git's protocol (version 2): upper-cases on clean, lower-cases on smudge;
// with the argument "fail" it answers every file with status=error.
constexpr std::string_view k_upper_process = R"(import sys
inp, out = sys.stdin.buffer, sys.stdout.buffer
FLUSH = object()
def packet():
    head = inp.read(4)
    if len(head) < 4:
        sys.exit(0)
    size = int(head, 16)
    return FLUSH if size == 0 else inp.read(size - 4)
def read_list():
    items = []
    while True:
        p = packet()
        if p is FLUSH:
            return items
        items.append(p.rstrip(b'\n').decode())
def write(data):
    out.write(b'%04x' % (len(data) + 4) + data)
def write_list(items):
    for item in items:
        write(item.encode() + b'\n')
    out.write(b'0000')
    out.flush()
assert 'git-filter-client' in read_list()
write_list(['git-filter-server', 'version=2'])
write_list([c for c in read_list() if c in ('capability=clean', 'capability=smudge')])
while True:
    command = [h for h in read_list() if h.startswith('command=')][0][len('command='):]
    data = b''
    while True:
        p = packet()
        if p is FLUSH:
            break
        data += p
    if sys.argv[1:] == ['fail']:
        write_list(['status=error'])
        continue
    result = data.upper() if command == 'clean' else data.lower()
    write_list(['status=success'])
    for at in range(0, len(result), 65516):
        write(result[at:at + 65516])
    out.write(b'0000')
    write_list([])
)";

// The script above, in a folder of its own.
struct ProcessScript {
    fixture::TempDir dir;
    fs::path path = dir.path() / "upper-process.py";
    ProcessScript() { std::ofstream(path) << k_upper_process; }
    std::string command(std::string_view argument = "") const {
        return "python3 '" + path.string() + "'" + (argument.empty() ? "" : " " + std::string(argument));
    }
};

// *.txt goes through the "upper" driver as a long-running process.
void use_upper_process(const GitRepo& r, const ProcessScript& script) {
    r.git({"config", "filter.upper.process", script.command()});
    r.write(".gitattributes", "*.txt filter=upper\n");
}

// *.txt carries `$Id$`, which git fills with the blob's id in the work tree.
void use_ident(const GitRepo& r) { r.write(".gitattributes", "*.txt ident\n"); }

// Debian's git-lfs as users set it up: a required long-running filter process that keeps the content under
// .git/lfs and stores a pointer in the repository.
void use_lfs(const GitRepo& r) {
    r.git({"lfs", "install", "--local"});
    r.write(".gitattributes", "*.txt filter=lfs diff=lfs merge=lfs -text\n");
}

// What the judge compares: the index, the file's bytes, and git's status.
struct State {
    std::string index, file, status;
    bool operator==(const State&) const = default;
};

State state_of(const GitRepo& r) {
    return {r.git({"ls-files", "-s"}), r.exists("f.txt") ? r.read("f.txt") : "<missing>",
            r.git({"status", "--porcelain", "-uall"})};
}

void PrintTo(const State& s, std::ostream* os) {
    *os << "index:\n" << s.index << "file:\n" << s.file << "status:\n" << s.status;
}

std::string chain(const Result<void>& r) { return r ? std::string() : r.error().chain(); }

} // namespace

TEST(FilterDriver, OperationsStoreAndWriteWhatGitDoes) {
    struct Case {
        std::string_view name;
        std::function<void(const GitRepo&)> attributes;
        std::string base;   // committed, then written to the work tree by git checkout
        std::string edited; // the work tree before the operation
        bool stage_first;   // `git add` the edit before the operation
        std::function<Result<void>(const GitRepo&)> ours;
        std::vector<std::string> git; // the same operation by the git CLI
        std::string input;            // answers to git's questions
    };
    auto work_hunk = [](const GitRepo& r, size_t n) { return shown_hunk(r.path(), "f.txt", Shown::WorkTree, n); };
    auto index_hunk = [](const GitRepo& r, size_t n) { return shown_hunk(r.path(), "f.txt", Shown::Index, n); };
    const std::string dollar_id = "$Id$\n";
    ProcessScript script;
    auto use_process = [&](const GitRepo& r) { use_upper_process(r, script); };
    const Case cases[] = {
        {"stage a file", use_upper, numbered("line"), numbered("line", {3, 27}), false,
         [](const GitRepo& r) { return stage_file(r.path(), "f.txt"); }, {"add", "f.txt"}, ""},
        {"stage a hunk", use_upper, numbered("line"), numbered("line", {3, 27}), false,
         [&](const GitRepo& r) { return stage_hunk(r.path(), "f.txt", work_hunk(r, 0)); }, {"add", "-p", "f.txt"},
         "y\nn\n"},
        {"unstage a hunk", use_upper, numbered("line"), numbered("line", {3, 27}), true,
         [&](const GitRepo& r) { return unstage_hunk(r.path(), "f.txt", index_hunk(r, 1)); },
         {"reset", "-q", "-p", "--", "f.txt"}, "n\ny\n"},
        {"discard a hunk", use_upper, numbered("line"), numbered("line", {3, 27}), false,
         [&](const GitRepo& r) { return discard_hunk(r.path(), "f.txt", work_hunk(r, 1)); },
         {"checkout", "-p", "--", "f.txt"}, "n\ny\n"},
        {"discard a file", use_upper, numbered("line"), numbered("line", {3, 27}), false,
         [](const GitRepo& r) { return discard_file(r.path(), "f.txt"); }, {"checkout", "--", "f.txt"}, ""},
        {"stage a file through a filter process", use_process, numbered("line"), numbered("line", {3, 27}), false,
         [](const GitRepo& r) { return stage_file(r.path(), "f.txt"); }, {"add", "f.txt"}, ""},
        {"stage a hunk through a filter process", use_process, numbered("line"), numbered("line", {3, 27}), false,
         [&](const GitRepo& r) { return stage_hunk(r.path(), "f.txt", work_hunk(r, 1)); }, {"add", "-p", "f.txt"},
         "n\ny\n"},
        {"discard a hunk through a filter process", use_process, numbered("line"), numbered("line", {3, 27}), false,
         [&](const GitRepo& r) { return discard_hunk(r.path(), "f.txt", work_hunk(r, 0)); },
         {"checkout", "-p", "--", "f.txt"}, "y\nn\n"},
        {"discard a file through a filter process", use_process, numbered("line"), numbered("line", {3, 27}), false,
         [](const GitRepo& r) { return discard_file(r.path(), "f.txt"); }, {"checkout", "--", "f.txt"}, ""},
        {"stage a file through git-lfs", use_lfs, numbered("line"), numbered("line", {3, 27}), false,
         [](const GitRepo& r) { return stage_file(r.path(), "f.txt"); }, {"add", "f.txt"}, ""},
        {"discard a file through git-lfs", use_lfs, numbered("line"), numbered("line", {3, 27}), false,
         [](const GitRepo& r) { return discard_file(r.path(), "f.txt"); }, {"checkout", "--", "f.txt"}, ""},
        {"discard a hunk beside an expanded ident", use_ident, dollar_id + numbered("line"),
         dollar_id + numbered("line", {2, 27}), false,
         [&](const GitRepo& r) { return discard_hunk(r.path(), "f.txt", work_hunk(r, 1)); },
         {"checkout", "-p", "--", "f.txt"}, "n\ny\n"},
        {"discard the hunk that holds an expanded ident", use_ident, dollar_id + numbered("line"),
         dollar_id + numbered("line", {2, 27}), false,
         [&](const GitRepo& r) { return discard_hunk(r.path(), "f.txt", work_hunk(r, 0)); },
         {"checkout", "-p", "--", "f.txt"}, "y\nn\n"},
        {"discard a file with an ident", use_ident, dollar_id + numbered("line"),
         dollar_id + numbered("line", {2, 27}), false,
         [](const GitRepo& r) { return discard_file(r.path(), "f.txt"); }, {"checkout", "--", "f.txt"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo ours, twin;
        for (const GitRepo* r : {&ours, &twin}) {
            c.attributes(*r);
            r->write("f.txt", c.base);
            r->commit_all("base");
            // The work tree as a checkout writes it: smudged, ident expanded.
            r->remove("f.txt");
            r->git({"checkout", "--", "f.txt"});
            std::string file = r->read("f.txt");
            std::string edited = c.edited;
            // An edit keeps the expanded ident line as the checkout wrote it.
            if (file.starts_with("$Id:"))
                edited = file.substr(0, file.find('\n') + 1) + c.edited.substr(c.edited.find('\n') + 1);
            r->write("f.txt", edited);
            if (c.stage_first)
                r->git({"add", "f.txt"});
        }
        const State before = state_of(twin);
        ASSERT_EQ(state_of(ours), before);
        Result<void> done = c.ours(ours);
        ASSERT_TRUE(done) << done.error().chain();
        auto by_git = twin.git_result(c.git, c.input);
        ASSERT_EQ(by_git.status, 0) << by_git.err;
        EXPECT_EQ(state_of(ours), state_of(twin));
        // git did change something, so that the agreement says something.
        EXPECT_NE(state_of(twin), before);
    }
}

// A driver's command that fails: git stores the file as it is unless the driver is required, when the step
// fails and nothing changes.
TEST(FilterDriver, AFailingDriverFailsOnlyWhenRequired) {
    struct Case {
        std::string_view name;
        std::vector<std::vector<std::string>> config;
        std::function<Result<void>(const GitRepo&)> ours;
        std::vector<std::string> git;
        std::string error; // the end of the error chain, and of git's message; empty when both succeed
        // How the work tree is judged: as git leaves it, or untouched. When a required smudge filter fails,
        // git has removed the file, and the user's edit with it; we keep the file as it was.
        enum class WorkTree { AsGit, Kept } work_tree = WorkTree::AsGit;
    };
    ProcessScript script;
    const Case cases[] = {
        {"a failing clean filter stores the file as it is",
         {{"filter.upper.clean", "false"}, {"filter.upper.smudge", "tr A-Z a-z"}},
         [](const GitRepo& r) { return stage_file(r.path(), "f.txt"); }, {"add", "f.txt"}, ""},
        {"a required clean filter that fails",
         {{"filter.upper.clean", "false"}, {"filter.upper.smudge", "tr A-Z a-z"}, {"filter.upper.required", "true"}},
         [](const GitRepo& r) { return stage_file(r.path(), "f.txt"); }, {"add", "f.txt"},
         "f.txt: clean filter 'upper' failed"},
        {"a required driver with no clean command",
         {{"filter.upper.smudge", "tr A-Z a-z"}, {"filter.upper.required", "true"}},
         [](const GitRepo& r) { return stage_file(r.path(), "f.txt"); }, {"add", "f.txt"},
         "f.txt: clean filter 'upper' failed"},
        {"a required smudge filter that fails",
         {{"filter.upper.clean", "tr a-z A-Z"}, {"filter.upper.smudge", "exit 3"}, {"filter.upper.required", "true"}},
         [](const GitRepo& r) { return discard_file(r.path(), "f.txt"); }, {"checkout", "--", "f.txt"},
         "f.txt: smudge filter upper failed", Case::WorkTree::Kept},
        {"a filter process that fails the file",
         {{"filter.upper.process", script.command("fail")}},
         [](const GitRepo& r) { return stage_file(r.path(), "f.txt"); }, {"add", "f.txt"}, ""},
        {"a required filter process that fails the file",
         {{"filter.upper.process", script.command("fail")}, {"filter.upper.required", "true"}},
         [](const GitRepo& r) { return stage_file(r.path(), "f.txt"); }, {"add", "f.txt"},
         "f.txt: clean filter 'upper' failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo ours, twin;
        for (const GitRepo* r : {&ours, &twin}) {
            r->git({"config", "filter.upper.clean", "tr a-z A-Z"});
            r->write(".gitattributes", "*.txt filter=upper\n");
            r->write("f.txt", numbered("line"));
            r->commit_all("base");
            r->git({"config", "--unset", "filter.upper.clean"});
            for (const auto& setting : c.config)
                r->git({"config", setting[0], setting[1]});
            r->write("f.txt", numbered("line", {3}));
        }
        Result<void> done = c.ours(ours);
        auto by_git = twin.git_result(c.git);
        if (c.error.empty()) {
            EXPECT_TRUE(done) << chain(done);
            EXPECT_EQ(by_git.status, 0) << by_git.err;
        } else {
            ASSERT_FALSE(done);
            EXPECT_TRUE(done.error().chain().ends_with(c.error)) << done.error().chain();
            EXPECT_NE(by_git.status, 0);
            EXPECT_NE(by_git.err.find(c.error), std::string::npos) << by_git.err;
        }
        if (c.work_tree == Case::WorkTree::AsGit) {
            EXPECT_EQ(state_of(ours), state_of(twin));
        } else {
            EXPECT_EQ(ours.git({"ls-files", "-s"}), twin.git({"ls-files", "-s"}));
            EXPECT_EQ(ours.read("f.txt"), numbered("line", {3}));
        }
    }
}

// The twin comparisons above would also agree if both sides fell back to the raw bytes: here the process's
// conversion itself is checked.
TEST(FilterDriver, AFilterProcessConvertsBothWays) {
    ProcessScript script;
    GitRepo repo;
    use_upper_process(repo, script);
    repo.write("f.txt", "mixed Case\n");
    ASSERT_TRUE(stage_file(repo.path(), ".gitattributes"));
    ASSERT_TRUE(stage_file(repo.path(), "f.txt"));
    EXPECT_EQ(repo.git({"show", ":f.txt"}), "MIXED CASE\n");
    repo.write("f.txt", "edited\n");
    ASSERT_TRUE(discard_file(repo.path(), "f.txt"));
    EXPECT_EQ(repo.read("f.txt"), "mixed case\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "A  .gitattributes\nA  f.txt\n");
}

// Checking out a branch writes its files through the same filters as git checkout.
TEST(FilterDriver, CheckoutWritesWhatGitCheckoutWrites) {
    ProcessScript script;
    struct Case {
        std::string_view name;
        std::function<void(const GitRepo&)> attributes;
    };
    const Case cases[] = {
        {"a filter driver", use_upper},
        {"a filter process", [&](const GitRepo& r) { use_upper_process(r, script); }},
        {"ident", use_ident},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo ours, twin;
        for (const GitRepo* r : {&ours, &twin}) {
            c.attributes(*r);
            r->write("f.txt", "$Id$\n" + numbered("line"));
            r->commit_all("base");
            r->git({"checkout", "-q", "-b", "side"});
            r->write("f.txt", "$Id$\n" + numbered("line", {5}));
            r->commit_all("side");
            r->git({"checkout", "-q", "main"});
        }
        ASSERT_TRUE(checkout_revision(ours.path(), "side"));
        twin.git({"checkout", "-q", "side"});
        EXPECT_EQ(state_of(ours), state_of(twin));
        EXPECT_NE(ours.read("f.txt").find("changed 5"), std::string::npos);
    }
}
