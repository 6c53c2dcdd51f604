// The resource tree of the action surface and its invocation, in process: trees built from snapshots
// made for the purpose, and actions invoked on real repositories, judged by the git CLI.

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/catalog.h"
#include "app/resources.h"
#include "launch/launch.h"
#include "repo/demo.h"
#include "app_support.h"
#include "support/fixture.h"
#include "toolkit/ui/automation.h"
#include "toolkit/ui/document.h"

using namespace gc;
using apptest::app_on;
using fixture::chomp;
using fixture::GitRepo;
using tk::actions::ActionArgs;
using tk::actions::ActionSpec;
using tk::actions::Resource;
using tk::actions::Risk;
using tk::automation::InvokeOutcome;

namespace {

// Builds a change entry whose other fields are fixed, so the tests vary only the path, the area
// and the kind.
ChangeEntry change(std::string path, ChangeArea area, ChangeKind kind = ChangeKind::Modified) {
    return ChangeEntry{std::move(path), 1, 0, area, kind, {}};
}

// Returns the first child whose id matches. The result refers into r, so r must outlive it. A miss
// throws with both ids, so a failing test names the lookup that missed.
const Resource& child(const Resource& r, std::string_view id) {
    for (const auto& c : r.children)
        if (c.id == id)
            return c;
    throw std::runtime_error("no child " + std::string(id) + " in " + r.id);
}

// Returns the first action on r with a matching id, by the same linear search as child. A miss
// throws and names both the action and the resource.
const ActionSpec& action_of(const Resource& r, std::string_view id) {
    for (const auto& a : r.actions)
        if (a.id == id)
            return a;
    throw std::runtime_error("no action " + std::string(id) + " on " + r.id);
}

// An application with its document and registry, as a window binds them, and the endpoint over it.
struct Surface {
    // Declared first, so the document, registry and endpoint are all built after the application
    // exists.
    std::unique_ptr<GitClientApp> app;
    tk::Document document = tk::Document::in_memory();
    tk::actions::ActionRegistry registry;
    std::unique_ptr<tk::automation::Endpoint> endpoint;

    // The order matters: the registry is filled first, then the action host is bound to the
    // document and registry, and only then is the endpoint built over all three.
    explicit Surface(std::unique_ptr<GitClientApp> a) : app(std::move(a)) {
        register_action_surface(registry);
        app->action_host.bind(&document, &registry);
        endpoint = std::make_unique<tk::automation::Endpoint>(*app, document, registry,
                                                              tk::actions::ActionContext{"so.kivo.git-client", "Git"});
    }
    // at(0) throws if the application lists no resources, as an application without a repository
    // does.
    std::string root_id() { return app->resources(document).at(0).id; }
};

} // namespace

TEST(Resources, RootIdLabelAndActionsFollowTheSnapshotAndTheSettings) {
    struct IdCase {
        std::string workdir, name, id, label;
    };
    // The expected ids are literal strings, so any change in how a root id is derived shows up
    // here. "/r" and "/r/" must give the same id. A name of only spaces falls back to the label
    // "Repository".
    const IdCase ids[] = {
        {"/r", "r", "git_client.repo:2f72", "r"},
        // libgit2 reports the work tree with a final separator; the path is the same.
        {"/r/", "r", "git_client.repo:2f72", "r"},
        {"", "demo", "git_client.repo:64656d6f", "demo"},
        {"/w", "  ", "git_client.repo:2f77", "Repository"},
    };
    for (const auto& c : ids) {
        SCOPED_TRACE(c.workdir + "|" + c.name);
        RepoSnapshot s;
        s.workdir = c.workdir;
        s.name = c.name;
        Resource root = repository_resource(s, ViewSettings{});
        EXPECT_EQ(root.type, "git_client.repo");
        EXPECT_EQ(root.id, c.id);
        EXPECT_EQ(root.label, c.label);
    }

    struct LabelCase {
        ViewSettings settings;
        std::vector<std::pair<std::string, std::string>> labels; // the first four actions
        std::vector<std::string> payloads;
    };
    // Each view action's label and payload describe what invoking it would do from the current
    // setting. With the defaults the layout is unified, so the action offers "side-by-side" and
    // its payload sets "split". With split, whitespace and wrap on and highlighting off, every
    // label and payload flips.
    const LabelCase labels[] = {
        {ViewSettings{},
         {{"diff-layout", "Diff layout: side-by-side"},
          {"syntax-highlight", "Turn off syntax highlighting"},
          {"show-whitespace", "Show whitespace"},
          {"wrap-lines", "Wrap long lines"}},
         {R"({"SetDiffLayout":{"layout":"split"}})", R"({"SetSyntaxHighlight":{"on":false}})",
          R"({"SetShowWhitespace":{"on":true}})", R"({"SetWrapLines":{"on":true}})"}},
        {ViewSettings{true, true, false, true},
         {{"diff-layout", "Diff layout: unified"},
          {"syntax-highlight", "Turn on syntax highlighting"},
          {"show-whitespace", "Hide whitespace"},
          {"wrap-lines", "Stop wrapping long lines"}},
         {R"({"SetDiffLayout":{"layout":"unified"}})", R"({"SetSyntaxHighlight":{"on":true}})",
          R"({"SetShowWhitespace":{"on":false}})", R"({"SetWrapLines":{"on":false}})"}},
    };
    for (size_t n = 0; n < std::size(labels); ++n) {
        SCOPED_TRACE(n);
        Resource root = repository_resource(RepoSnapshot{}, labels[n].settings);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(root.actions[i].id, labels[n].labels[i].first);
            EXPECT_EQ(root.actions[i].label, labels[n].labels[i].second);
            EXPECT_EQ(root.actions[i].payload_type, "git_client.action");
            EXPECT_EQ(root.actions[i].payload, labels[n].payloads[i]);
        }
    }

    // The other eight, in order, with their kinds; the three that take an argument read "value".
    struct Fixed {
        const char* id;
        const char* label;
        int kind;
        const char* payload; // nothing for the argument actions
        const char* argument_label;
        const char* example;
    };
    const Fixed fixed[] = {
        {"show-changes", "Show changes", 2, R"("ShowChanges")", nullptr, nullptr},
        {"show-history", "Show history", 2, R"("ShowHistory")", nullptr, nullptr},
        {"show-branches", "Show branches and remotes", 2, R"("ShowBranches")", nullptr, nullptr},
        {"stage-all", "Stage all changes", 1, R"("StageAll")", nullptr, nullptr},
        {"unstage-all", "Unstage all changes", 1, R"("UnstageAll")", nullptr, nullptr},
        {"commit", "Commit staged changes", 1, nullptr, "Commit message", "summary"},
        {"create-branch", "Create branch", 1, nullptr, "Branch name", "feature/name"},
        {"save-stash", "Stash working changes", 1, nullptr, "Stash message", "work in progress"},
        {"undo", "Undo the last operation", 1, R"({"Undo":{}})", nullptr, nullptr},
        {"redo", "Redo the last undone operation", 1, R"({"Redo":{}})", nullptr, nullptr},
    };
    Resource root = repository_resource(RepoSnapshot{}, ViewSettings{});
    // 14 actions: the four view actions checked above, followed by the ten operations listed in
    // fixed.
    ASSERT_EQ(root.actions.size(), 14u);
    for (size_t i = 0; i < std::size(fixed); ++i) {
        const ActionSpec& a = root.actions[4 + i];
        SCOPED_TRACE(a.id);
        EXPECT_EQ(a.id, fixed[i].id);
        EXPECT_EQ(a.label, fixed[i].label);
        EXPECT_EQ(a.operation_kind, fixed[i].kind);
        EXPECT_EQ(a.payload_type, "git_client.operation");
        // An action has either a fixed payload or an argument named "value", never both. Payloads
        // for argument actions are produced by encode, which the next test checks.
        if (fixed[i].payload) {
            EXPECT_EQ(a.payload, fixed[i].payload);
            EXPECT_FALSE(a.argument);
        } else {
            ASSERT_TRUE(a.argument);
            EXPECT_EQ(a.argument->name, "value");
            EXPECT_EQ(a.argument->label, fixed[i].argument_label);
            EXPECT_EQ(a.argument->example, fixed[i].example);
        }
        // Only commit carries a description; every other operation must have an empty one.
        EXPECT_EQ(a.description, a.id == std::string("commit") ? "Create a commit from the currently staged changes" : "");
    }
}

TEST(Resources, ArgumentActionsEncodeTheValueOrRefuseWhatJsonCannotHold) {
    Resource root = repository_resource(RepoSnapshot{}, ViewSettings{});
    struct Case {
        const char* action;
        const char* word;
        const char* with_value;
        const char* without_value;
    };
    const Case cases[] = {
        {"commit", "commit", R"({"Commit":{"message":"Fix \"it\""}})", R"({"Commit":{"message":""}})"},
        {"create-branch", "branch", R"({"CreateBranch":{"name":"Fix \"it\""}})", R"({"CreateBranch":{"name":""}})"},
        {"save-stash", "stash", R"({"SaveStash":{"message":"Fix \"it\""}})", R"({"SaveStash":{"message":""}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        const ActionSpec& a = action_of(root, c.action);
        ActionArgs args;
        // The quotes must come out escaped in the JSON payload.
        args.set("value", "Fix \"it\"");
        auto encoded = a.encode(args);
        ASSERT_TRUE(encoded) << encoded.error().message;
        EXPECT_EQ(encoded->type, "git_client.operation");
        EXPECT_EQ(encoded->json, c.with_value);
        // A missing value encodes as an empty string rather than failing. The operation itself
        // rejects it later, as the invocation test shows for commit.
        auto missing = a.encode(ActionArgs{});
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->json, c.without_value);
        ActionArgs broken;
        // A lone 0xE9 byte is not valid UTF-8. Encoding refuses it with kivo.invalid_arguments,
        // and the message names the operation by its word.
        broken.set("value", "caf\xe9");
        auto refused = a.encode(broken);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "kivo.invalid_arguments");
        EXPECT_EQ(refused.error().message,
                  "git " + std::string(c.word) + " operation could not be serialized: text is not valid UTF-8");
    }
}

TEST(Resources, CollectionsKeepTheirOrderAndLimits) {
    RepoSnapshot s;
    s.workdir = "/w/";
    s.name = "w";
    // 60 changed files: 5 staged, 30 unstaged, 25 untracked.
    for (int i = 0; i < 5; ++i)
        s.staged.push_back(change("s" + std::to_string(i), ChangeArea::Staged, ChangeKind::Added));
    for (int i = 0; i < 30; ++i)
        s.unstaged.push_back(change("u" + std::to_string(i), ChangeArea::Unstaged));
    for (int i = 0; i < 25; ++i)
        s.untracked.push_back(change("n" + std::to_string(i), ChangeArea::Untracked, ChangeKind::Untracked));
    for (int i = 0; i < 60; ++i) {
        CommitRow c;
        // Builds 40-character ids: the last character cycles through a–f with i % 6, and the first
        // digit cycles with i % 10.
        c.id = std::string(39, '0') + char('a' + i % 6);
        c.id[0] = char('0' + i % 10);
        c.summary = "commit " + std::to_string(i);
        for (int f = 0; f < 20; ++f)
            c.files.push_back(change("f" + std::to_string(f), ChangeArea::Staged));
        s.commits.push_back(c);
        s.branches.push_back(BranchRow{"b" + std::to_string(i), {}, {}, 0, 0, false, false});
        s.tags.push_back(TagRow{"t" + std::to_string(i), {}, {}});
        s.stashes.push_back(StashRow{"stash " + std::to_string(i), "main", static_cast<size_t>(i)});
        s.remotes.push_back(RemoteRow{"r" + std::to_string(i), "/x"});
    }
    std::vector<undo::Entry> log;
    // Ids are pushed from 60 down to 1. Odd ids are Done and even ids are Undone, so the newest
    // entry, 60, is Undone.
    for (uint64_t i = 60; i > 0; --i)
        log.push_back(undo::Entry{i, undo::Kind::Discard, "discard of f" + std::to_string(i), 0, {},
                                  i % 2 ? undo::Entry::State::Done : undo::Entry::State::Undone});
    Resource root = repository_resource(s, ViewSettings{}, log);

    struct Case {
        const char* id;
        const char* label;
        const char* item_type;
        size_t count;
    };
    // Each collection is capped at its own limit, whatever the snapshot holds. For example, 60
    // changes become 48 and 60 remotes become 16. Collections themselves carry no actions.
    const Case cases[] = {
        {"git_client.changes", "Changes", "git_client.diff", 48},
        {"git_client.history", "History", "git_client.commit", 48},
        {"git_client.branches", "Branches", "git_client.branch", 32},
        {"git_client.tags", "Tags", "git_client.tag", 32},
        {"git_client.stashes", "Stashes", "git_client.stash", 24},
        {"git_client.remotes", "Remotes", "git_client.remote", 16},
        {"git_client.undo_log", "Undo log", "git_client.undo_entry", 48},
    };
    ASSERT_EQ(root.children.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Resource& c = root.children[i];
        SCOPED_TRACE(cases[i].id);
        EXPECT_EQ(c.type, "git_client.collection");
        EXPECT_EQ(c.id, cases[i].id);
        EXPECT_EQ(c.label, cases[i].label);
        EXPECT_TRUE(c.actions.empty());
        ASSERT_EQ(c.children.size(), cases[i].count);
        for (const auto& item : c.children)
            EXPECT_EQ(item.type, cases[i].item_type);
    }
    // Staged first, then unstaged, then untracked, cut after 48.
    const auto& changes = root.children[0].children;
    // Worked positions: the 5 staged entries fill slots 0–4 and the 30 unstaged fill 5–34.
    // Untracked entries start at 35, so slot 47 holds untracked entry 47 − 35 = 12, which is n12.
    EXPECT_EQ(changes[0].id, "git_client.diff:staged:" + hex_id("s0"));
    EXPECT_EQ(changes[5].id, "git_client.diff:unstaged:" + hex_id("u0"));
    EXPECT_EQ(changes[35].id, "git_client.diff:untracked:" + hex_id("n0"));
    EXPECT_EQ(changes[47].id, "git_client.diff:untracked:" + hex_id("n12"));
    // A commit shows 16 of its files.
    const Resource& commit = root.children[1].children[3];
    // A commit's id carries the full commit id, and its label is the summary. Each of its 20 files
    // is cut to 16 children, which are addressed by commit id plus the hex form of the path and
    // have no actions.
    EXPECT_EQ(commit.id, "git_client.commit:" + s.commits[3].id);
    EXPECT_EQ(commit.label, "commit 3");
    ASSERT_EQ(commit.children.size(), 16u);
    EXPECT_EQ(commit.children[15].type, "git_client.commit-file");
    EXPECT_EQ(commit.children[15].id, "git_client.commit-file:" + s.commits[3].id + ":" + hex_id("f15"));
    EXPECT_EQ(commit.children[15].label, "f15");
    EXPECT_TRUE(commit.children[15].actions.empty());
    // The undo log, newest first: a done entry undoes, an undone one redoes, each by its id.
    const auto& entries = root.children[6].children;
    // Entry 60, the first one pushed, comes first. Being Undone, it gets "(undone)" in its label
    // and a Redo action. Entry 59 is Done and gets an Undo action. Both actions carry the entry
    // id.
    EXPECT_EQ(entries[0].id, "git_client.undo_entry:60");
    EXPECT_EQ(entries[0].label, "discard of f60 (undone)");
    EXPECT_EQ(entries[0].actions.at(0).payload, R"({"Redo":{"id":60}})");
    EXPECT_EQ(entries[1].label, "discard of f59");
    EXPECT_EQ(entries[1].actions.at(0).payload, R"({"Undo":{"id":59}})");
}

TEST(Resources, ItemsCarryTheirIdsLabelsAndActions) {
    RepoSnapshot s;
    s.workdir = "/w/";
    s.staged = {change("dir/s.txt", ChangeArea::Staged)};
    s.unstaged = {change("a b.txt", ChangeArea::Unstaged)};
    s.untracked = {change("n\xc3\xa9.txt", ChangeArea::Untracked, ChangeKind::Untracked)};
    CommitRow c;
    c.id = "0123456789abcdef0123456789abcdef01234567";
    c.summary = "First";
    s.commits = {c};
    // The two flags are what set main and origin/main apart from topic in the expected actions
    // below: main gets none, and origin/main can be checked out but not deleted.
    s.branches = {BranchRow{"main", {}, {}, 0, 0, true, false}, BranchRow{"topic", {}, {}, 0, 0, false, false},
                  BranchRow{"origin/main", {}, {}, 0, 0, false, true}};
    s.tags = {TagRow{"v1.0", {}, {}}};
    s.stashes = {StashRow{"On main: wip", "main", 0}, StashRow{"On main: older", "main", 1}};
    s.remotes = {RemoteRow{"origin", "/r.git"}};
    Resource root = repository_resource(s, ViewSettings{});

    struct Action {
        std::string id, label, payload;
        int kind;
        Risk risk;
    };
    struct Case {
        std::string collection, id, label;
        std::vector<Action> actions;
    };
    // Action sets by area: unstaged and untracked files can be opened, staged and discarded;
    // staged files can be opened and unstaged but not discarded. The path, including the UTF-8
    // "é", goes into the JSON payload as is, and the label joins the path and the area with an em
    // dash. Tags have no actions, commits only open, and a stash is addressed and applied by its
    // index.
    const Case cases[] = {
        {"git_client.changes", "git_client.diff:unstaged:6120622e747874", "a b.txt \u2014 unstaged",
         {{"open", "Open diff", R"({"OpenChange":{"area":"unstaged","path":"a b.txt"}})", 2, Risk::Safe},
          {"stage", "Stage file", R"({"StageFile":{"path":"a b.txt"}})", 1, Risk::Mutating},
          {"discard", "Discard file changes", R"({"DiscardFile":{"path":"a b.txt"}})", 1, Risk::Destructive}}},
        {"git_client.changes", "git_client.diff:staged:" + hex_id("dir/s.txt"), "dir/s.txt \u2014 staged",
         {{"open", "Open diff", R"({"OpenChange":{"area":"staged","path":"dir/s.txt"}})", 2, Risk::Safe},
          {"unstage", "Unstage file", R"({"UnstageFile":{"path":"dir/s.txt"}})", 1, Risk::Mutating}}},
        {"git_client.changes", "git_client.diff:untracked:6ec3a92e747874", "n\xc3\xa9.txt \u2014 untracked",
         {{"open", "Open diff", "{\"OpenChange\":{\"area\":\"untracked\",\"path\":\"n\xc3\xa9.txt\"}}", 2, Risk::Safe},
          {"stage", "Stage file", "{\"StageFile\":{\"path\":\"n\xc3\xa9.txt\"}}", 1, Risk::Mutating},
          {"discard", "Discard file changes", "{\"DiscardFile\":{\"path\":\"n\xc3\xa9.txt\"}}", 1, Risk::Destructive}}},
        {"git_client.history", "git_client.commit:" + c.id, "First",
         {{"open", "Open commit", R"({"OpenCommit":{"id":")" + c.id + R"("}})", 2, Risk::Safe}}},
        {"git_client.branches", "git_client.branch:6d61696e", "main", {}},
        {"git_client.branches", "git_client.branch:" + hex_id("topic"), "topic",
         {{"checkout", "Check out branch", R"({"CheckoutBranch":{"name":"topic"}})", 1, Risk::Mutating},
          {"delete", "Delete branch", R"({"DeleteBranch":{"name":"topic"}})", 1, Risk::Destructive}}},
        {"git_client.branches", "git_client.branch:6f726967696e2f6d61696e", "origin/main",
         {{"checkout", "Check out branch", R"({"CheckoutBranch":{"name":"origin/main"}})", 1, Risk::Mutating}}},
        {"git_client.tags", "git_client.tag:76312e30", "v1.0", {}},
        {"git_client.stashes", "git_client.stash:1", "On main: older",
         {{"apply", "Apply stash", R"({"ApplyStash":{"index":1}})", 1, Risk::Mutating}}},
        {"git_client.remotes", "git_client.remote:6f726967696e", "origin",
         {{"fetch", "Fetch remote", R"({"Fetch":{"remote":"origin"}})", 1, Risk::Mutating},
          {"pull", "Pull from remote", R"({"Pull":{"remote":"origin"}})", 1, Risk::Mutating},
          {"push", "Push to remote", R"({"Push":{"remote":"origin"}})", 1, Risk::Mutating}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const Resource& item = child(child(root, c.collection), c.id);
        EXPECT_EQ(item.label, c.label);
        ASSERT_EQ(item.actions.size(), c.actions.size());
        for (size_t i = 0; i < c.actions.size(); ++i) {
            const ActionSpec& a = item.actions[i];
            SCOPED_TRACE(a.id);
            EXPECT_EQ(a.id, c.actions[i].id);
            EXPECT_EQ(a.label, c.actions[i].label);
            EXPECT_EQ(a.payload_type, "git_client.operation");
            EXPECT_EQ(a.payload, c.actions[i].payload);
            EXPECT_EQ(a.operation_kind, c.actions[i].kind);
            EXPECT_EQ(a.risk, c.actions[i].risk);
            EXPECT_FALSE(a.argument);
        }
    }
}

TEST(Resources, TheApplicationListsNothingWithoutARepositoryAndReadsTheDocumentWithoutWritingIt) {
    auto empty = GitClientApp::without_repository();
    tk::Document doc = tk::Document::in_memory();
    // With no repository the tree is empty rather than holding a root without children.
    EXPECT_TRUE(empty->resources(doc).empty());

    auto demo = build_demo_app();
    auto tree = demo->resources(doc);
    ASSERT_EQ(tree.size(), 1u);
    const auto held = std::static_pointer_cast<DemoRepository>(demo->keep_alive);
    // The demo's root id comes from the workdir of the repository the application keeps alive.
    EXPECT_EQ(tree[0].id, "git_client.repo:" + hex_id(held->workdir().string()));
    // Building the tree must not write to the document; zero heads shows that nothing was
    // committed to it.
    EXPECT_EQ(doc.heads(), 0u) << doc.dump();
    ASSERT_TRUE(apply_action(action::SetDiffLayout{"split"}, doc));
    // The tree reads its settings from the document, so after the split layout is stored the first
    // action offers "unified".
    EXPECT_EQ(demo->resources(doc)[0].actions[0].label, "Diff layout: unified");
}

TEST(Resources, InvokingActionsRunsOperationsAndRecordsTypedActions) {
    GitRepo repo;
    repo.write("a b.txt", "one\n");
    repo.commit_all("first");
    repo.write("a b.txt", "two\n");
    Surface surface(app_on(repo));
    auto& endpoint = *surface.endpoint;
    std::string root = surface.root_id();
    ActionArgs none;
    ActionArgs message;
    message.set("value", "summary");

    struct Step {
        std::string resource, action;
        const ActionArgs* args;
        InvokeOutcome::Status status;
        std::string message;
    };
    // The steps run in order against one repository. Commit fails on an empty stage whatever the
    // message, because staging is checked before the message. After the file is staged through its
    // item id, a commit with no value fails on the empty message, and one with "summary"
    // completes. Show-branches switches the application's screen.
    const Step steps[] = {
        {root, "commit", &none, InvokeOutcome::Status::Failed, "there are no staged changes to commit"},
        {root, "commit", &message, InvokeOutcome::Status::Failed, "there are no staged changes to commit"},
        {"git_client.diff:unstaged:6120622e747874", "stage", &none, InvokeOutcome::Status::Completed, ""},
        {root, "commit", &none, InvokeOutcome::Status::Failed, "commit message cannot be empty"},
        {root, "commit", &message, InvokeOutcome::Status::Completed, ""},
        {root, "show-branches", &none, InvokeOutcome::Status::Completed, ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.resource + " " + step.action);
        auto outcome = endpoint.invoke(step.resource, step.action, *step.args);
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(outcome->status, step.status);
        EXPECT_EQ(outcome->message, step.message);
    }
    // The git CLI confirms the commit took the message and left the working tree clean.
    EXPECT_EQ(chomp(repo.git({"log", "-1", "--format=%s"})), "summary");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_EQ(surface.app->screen, Screen::Branches);

    // Without tracking, a remote operation is refused as the dispatcher refuses it.
    repo.git({"remote", "add", "origin", repo.path().string()});
    // Refreshes so the tree includes the remote that was just added through the CLI.
    surface.app->refresh();
    // The push is invoked with the extra false argument and comes back as a Failed outcome with
    // the dispatcher's message, not as an error.
    auto remote = endpoint.invoke("git_client.remote:" + hex_id("origin"), "push", none, false);
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->status, InvokeOutcome::Status::Failed);
    EXPECT_EQ(remote->message, "remote operations require lifecycle-aware action dispatch");

    // A view setting goes to the document through the application's action host, and is recorded.
    uint64_t heads = surface.document.heads();
    auto toggled = endpoint.invoke(root, "wrap-lines", none);
    ASSERT_TRUE(toggled);
    // A view setting reports Done, where operations report Completed. It is the only invocation so
    // far that leaves a record, so records() holds one entry with seq 1.
    EXPECT_EQ(toggled->status, InvokeOutcome::Status::Done);
    EXPECT_TRUE(load_settings_readonly(surface.document).wrap_lines);
    ASSERT_EQ(endpoint.records().size(), 1u);
    const auto& logged = endpoint.records().back();
    EXPECT_EQ(logged.seq, 1u);
    EXPECT_EQ(logged.record.type, "git_client.action");
    EXPECT_EQ(logged.record.value, R"({"SetWrapLines":{"on":true}})");
    // The record brackets the document change: its heads before and after match the document, and
    // the count has grown.
    EXPECT_EQ(logged.record.heads_before, heads);
    EXPECT_EQ(logged.record.heads_after, surface.document.heads());
    EXPECT_GT(logged.record.heads_after, heads);
    EXPECT_EQ(surface.app->action_host.last_context().app_id, "so.kivo.git-client");
    // Rebuilding the tree shows the new setting, so the wrap action now offers to stop wrapping.
    EXPECT_EQ(action_of(surface.app->resources(surface.document).at(0), "wrap-lines").label, "Stop wrapping long lines");

    // Failures of the surface itself carry their codes.
    struct Refusal {
        std::string resource, action, code;
    };
    // These are errors of the surface itself, not Failed outcomes. The hex "00" matches no change.
    // Rebase is not an action on the root. Collections have no actions at all, so even open is
    // unknown on them.
    const Refusal refusals[] = {
        {"git_client.diff:unstaged:00", "stage", "kivo.unknown_resource"},
        {root, "rebase", "kivo.unknown_action"},
        {"git_client.changes", "open", "kivo.unknown_action"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.resource + " " + r.action);
        auto refused = endpoint.invoke(r.resource, r.action, none);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, r.code);
    }
}

TEST(Resources, TheTypedActionIsRegisteredWithItsDecoder) {
    tk::actions::ActionRegistry registry;
    register_action_surface(registry);
    ASSERT_TRUE(registry.has("git_client.action"));
    EXPECT_TRUE(registry.check("git_client.action", R"({"SetWrapLines":{"on":true}})"));
    // A string where a boolean is expected fails the check. The message gives the type name, the
    // decoder's text, and the line and column.
    auto refused = registry.check("git_client.action", R"({"SetWrapLines":{"on":"yes"}})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "git_client.action: invalid type: string \"yes\", expected a boolean at line 1 column 27");

    // A value that does not decode changes nothing and records nothing.
    tk::Document doc = tk::Document::in_memory();
    tk::actions::ActionHost host;
    host.bind(&doc, &registry);
    // A SetWrapLines without "on" does not decode, so dispatch fails, no record is left, and the
    // document keeps zero heads.
    EXPECT_FALSE(host.dispatch("git_client.action", R"({"SetWrapLines":{}})", {"org.kivo.Git", "Git"}));
    EXPECT_FALSE(host.take_record());
    EXPECT_EQ(doc.heads(), 0u);
    ASSERT_TRUE(host.dispatch("git_client.action", R"({"SetDiffLayout":{"layout":"split"}})", {"org.kivo.Git", "Git"}));
    auto record = host.take_record();
    ASSERT_TRUE(record);
    // A record taken after a successful dispatch brackets the write: from zero heads to the
    // document's current count.
    EXPECT_EQ(record->heads_before, 0u);
    EXPECT_EQ(record->heads_after, doc.heads());
    EXPECT_TRUE(load_settings_readonly(doc).split);
}
