/*
 * Builds the demonstration repository and checks what the snapshot loader reads from it against
 * the answers of the git command line in the same work tree. Each test calls build(), which makes
 * a fresh repository and loads its snapshot, or throws with the error chain. The git() helper then
 * asks git for the same facts, so both the fixed sample content and the loader are held to git's
 * output. Later tests use the repository as a live remote for fetch and push. They also check the
 * private folder's lifetime: its mode, its removal with its owner across a move, its placement
 * under TMPDIR and its removal at process exit.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "repo/demo.h"
#include "repo/ops/commit_ops.h"
#include "repo/ops/remote_ops.h"
#include "repo/snapshot.h"
#include "support/fixture.h"

using namespace gc;

namespace {

// git's answer in the demonstration's work tree, without the final line feed.
std::string git(const DemoRepository& demo, const std::vector<std::string>& args) {
    // Prefixing "git" and running in the work tree makes every call see the demonstration's own
    // repository and config. A nonzero status fails the test with git's stderr, but the output is
    // still returned.
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = fixture::run(argv, demo.workdir());
    EXPECT_EQ(r.status, 0) << r.err;
    return fixture::chomp(r.out);
}

// Splits on line feeds. "a\nb\n" gives "a" and "b" with no empty last element, "a\n\nb" keeps the
// empty middle line, and an empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        // When no line feed remains, end is text.size(), so start moves past the end and the loop
        // stops.
        start = end + 1;
    }
    return out;
}

// Members are destroyed in reverse order, so the loaded snapshot goes before the demonstration
// that owns the folder.
struct Built {
    DemoRepository demo;
    LoadedSnapshot loaded;
};

// Throwing instead of asserting lets this return a value; gtest reports the exception as a failure
// of the calling test.
Built build() {
    auto demo = make_demo_repository();
    if (!demo)
        throw std::runtime_error(demo.error().chain());
    auto loaded = load_snapshot(demo->workdir());
    if (!loaded)
        throw std::runtime_error(loaded.error().chain());
    return {std::move(*demo), std::move(*loaded)};
}

} // namespace

TEST(Demo, ChangeListsAndDiffs) {
    Built b = build();
    const RepoSnapshot& s = b.loaded.snapshot;
    EXPECT_EQ(s.name, "renderer");
    EXPECT_EQ(s.head_label, "main");
    // Appending an empty component adds a trailing separator, so the snapshot's work tree is
    // expected to end with one.
    EXPECT_EQ(std::filesystem::path(s.workdir), b.demo.workdir() / "");
    // Eight diffs, one for each entry of the three lists below: three staged, three unstaged and
    // two untracked.
    EXPECT_EQ(b.loaded.diffs.size(), 8u);

    // The change lists in git's order, with the counts git gives them.
    struct Expect {
        ChangeArea area;
        const char* path;
        ChangeKind kind;
        uint32_t added, removed, context;
        std::vector<std::string> headers;
    };
    using enum ChangeArea;
    const Expect expects[] = {
        {Staged, "src/gpu/device.cpp", ChangeKind::Renamed, 3, 3, 12, {"@@ -1,8 +1,8 @@", "@@ -32,7 +32,7 @@ Limits query_limits(Handle handle) {"}},
        {Staged, "src/render/pipeline.cpp", ChangeKind::Added, 58, 0, 0, {"@@ -0,0 +1,58 @@"}},
        {Staged, "src/render/scene.cpp", ChangeKind::Modified, 8, 2, 12, {"@@ -12,7 +12,9 @@ class Scene {", "@@ -49,7 +51,11 @@ class Scene {"}},
        {Unstaged, "src/app.cpp", ChangeKind::Modified, 11, 4, 12, {"@@ -28,9 +28,11 @@ class App {", "@@ -41,7 +43,12 @@ class App {"}},
        {Unstaged, "src/legacy/blit.cpp", ChangeKind::Deleted, 0, 41, 0, {"@@ -1,41 +0,0 @@"}},
        {Unstaged, "vcpkg.json", ChangeKind::Modified, 2, 1, 6, {"@@ -5,7 +5,8 @@"}},
        {Untracked, "docs/rendering.md", ChangeKind::Untracked, 92, 0, 0, {"@@ -0,0 +1,92 @@"}},
        {Untracked, "src/render/shaders/blur.glsl", ChangeKind::Untracked, 37, 0, 0, {"@@ -0,0 +1,37 @@"}},
    };
    // Flattened in the order staged, unstaged, untracked, so that index i lines up with
    // expects[i].
    std::vector<const ChangeEntry*> entries;
    for (const auto* list : {&s.staged, &s.unstaged, &s.untracked})
        for (const ChangeEntry& e : *list)
            entries.push_back(&e);
    ASSERT_EQ(entries.size(), std::size(expects));
    for (size_t i = 0; i < entries.size(); ++i) {
        const Expect& x = expects[i];
        const ChangeEntry& e = *entries[i];
        SCOPED_TRACE(x.path);
        EXPECT_EQ(e.area, x.area);
        EXPECT_EQ(e.path, x.path);
        EXPECT_EQ(e.kind, x.kind);
        EXPECT_EQ(e.additions, x.added);
        EXPECT_EQ(e.deletions, x.removed);
        // Diffs are keyed by path and by whether the staged side is meant. Only the Staged area
        // uses true, so unstaged and untracked entries both look up the false side.
        const FileDiff& d = b.loaded.diffs.at({e.path, x.area == Staged});
        EXPECT_EQ(d.syntax, syntax_for(e.path));
        EXPECT_EQ(d.count(DiffLineKind::Added), x.added);
        EXPECT_EQ(d.count(DiffLineKind::Removed), x.removed);
        EXPECT_EQ(d.count(DiffLineKind::Context), x.context);
        std::vector<std::string> headers;
        // Each hunk's start indexes its own header line, so this collects the hunk headers in
        // order.
        for (const auto& h : d.hunks)
            headers.push_back(d.lines[h.start].text);
        EXPECT_EQ(headers, x.headers);
        // A last line that is still a file header would mean the diff ended before any hunk
        // content.
        EXPECT_NE(d.lines.back().kind, DiffLineKind::FileHeader);
    }

    // git agrees on every count.
    EXPECT_EQ(git(b.demo, {"diff", "--cached", "--numstat", "-M"}),
              "3\t3\tsrc/gpu/{adapter.cpp => device.cpp}\n58\t0\tsrc/render/pipeline.cpp\n8\t2\tsrc/render/scene.cpp");
    // Without --cached, git compares the work tree with the index, which is what the unstaged list
    // shows. ls-files --others then lists the untracked files, as the untracked list does.
    EXPECT_EQ(git(b.demo, {"diff", "--numstat"}), "11\t4\tsrc/app.cpp\n0\t41\tsrc/legacy/blit.cpp\n2\t1\tvcpkg.json");
    EXPECT_EQ(git(b.demo, {"ls-files", "--others", "--exclude-standard"}),
              "docs/rendering.md\nsrc/render/shaders/blur.glsl");

    // The staged scene shows the lines the sample has always shown.
    const FileDiff& scene = b.loaded.diffs.at({"src/render/scene.cpp", true});
    // Removed and added lines keep diff order. So the removed "dirty_ = false" comes before its
    // replacement, and the new loop's lines follow the removed draw_all call.
    std::vector<std::string> changed;
    for (const DiffLine& line : scene.lines)
        if (line.kind == DiffLineKind::Added || line.kind == DiffLineKind::Removed)
            changed.push_back(line.text);
    EXPECT_EQ(changed, (std::vector<std::string>{
                           "    bool dirty_ = false;",
                           "    bool dirty_ = true;",
                           "    uint32_t frame_index_ = 0;",
                           "    BindGroupCache bind_groups_;",
                           "        encoder.draw_all(meshes_);",
                           "        for (const Mesh& mesh : meshes_) {",
                           "            auto& group = bind_groups_.get(mesh.material());",
                           "            encoder.draw(mesh, group);",
                           "        }",
                           "        ++frame_index_;",
                       }));

    const FileDiff& device = b.loaded.diffs.at({"src/gpu/device.cpp", true});
    // The first staged entry is the rename, so its old_path is the name before the rename.
    EXPECT_EQ(s.staged[0].old_path, "src/gpu/adapter.cpp");
    EXPECT_EQ(device.old_path, "src/gpu/adapter.cpp");
    // Index 0 is the "diff --git" line, so git's similarity and rename headers follow at 1 and 2.
    EXPECT_EQ(device.lines[1].text, "similarity index 84%");
    EXPECT_EQ(device.lines[2].text, "rename from src/gpu/adapter.cpp");
}

TEST(Demo, HistoryGraphAndReferences) {
    Built b = build();
    const RepoSnapshot& s = b.loaded.snapshot;
    // Newest first. Stash commits are not among them, as the log check below with
    // --exclude=refs/stash confirms.
    ASSERT_EQ(s.commits.size(), 8u);

    struct Expect {
        const char* summary;
        const char* author;
        const char* relative;
        // The graph column of the commit: the feature branch's two commits sit in column 1, all
        // others in 0.
        size_t lane;
        std::vector<RefLabel> labels;
    };
    using enum RefLabelKind;
    const std::string feature = demo::feature_branch;
    const Expect expects[] = {
        {"Merge branch 'feature/pipeline'", demo::user_name, "2 hr ago", 0, {{"HEAD", Head}, {"main", LocalBranch}}},
        {"Add compute blur pass", "Jonas Lindqvist", "5 hr ago", 1, {{feature, LocalBranch}}},
        {"Cache bind groups per material", demo::user_name, "yesterday", 0, {}},
        {"Sketch the pipeline builder", "Jonas Lindqvist", "yesterday", 1, {{"origin/" + feature, RemoteBranch}}},
        {"Release 0.4.0 \u2014 Lumen migration", demo::user_name, "2 days ago", 0,
         {{"origin/main", RemoteBranch}, {"v0.4.0", Tag}}},
        {"Fix scene memory leak on resize", "Priya Raman", "3 days ago", 0, {{"fix/scene-leak", LocalBranch}}},
        {"Hotfix: text shaping advance", "Priya Raman", "4 days ago", 0, {{"v0.3.2", Tag}}},
        {"Initial renderer skeleton", demo::user_name, "1 week ago", 0, {{"v0.3.0", Tag}}},
    };
    for (size_t i = 0; i < s.commits.size(); ++i) {
        const CommitRow& c = s.commits[i];
        SCOPED_TRACE(expects[i].summary);
        EXPECT_EQ(c.summary, expects[i].summary);
        EXPECT_EQ(c.author_name, expects[i].author);
        EXPECT_EQ(c.relative_time, expects[i].relative);
        EXPECT_EQ(c.lane, expects[i].lane);
        EXPECT_EQ(c.labels, expects[i].labels);
    }
    // Two columns, one more than the highest lane, which is 1.
    EXPECT_EQ(s.graph_width, 2u);
    // The merge's first parent is main's earlier commit and its second is the feature tip, in the
    // order git records them.
    EXPECT_EQ(s.commits[0].parents, (std::vector<std::string>{s.commits[2].id, s.commits[1].id}));
    EXPECT_EQ(s.commits[0].body.size(), 136u);
    EXPECT_EQ(s.commits[1].body.size(), 76u);
    // The v0.4.0 tag's message is the release commit's summary.
    EXPECT_EQ(s.commits[4].summary, s.tags[0].message);
    // The merge brings the feature's one file onto main.
    auto merged = commit_files(b.demo.workdir(), s.commits[0].id, 16);
    ASSERT_TRUE(merged) << merged.error().chain();
    // Only the one file appears, so the merge's files are taken against its first parent, as the
    // numstat of main^1 against main below confirms.
    ASSERT_EQ(merged->size(), 1u);
    EXPECT_EQ((*merged)[0].path, "src/render/pipeline.h");
    EXPECT_EQ((*merged)[0].kind, ChangeKind::Added);
    EXPECT_EQ((*merged)[0].additions, 58u);
    EXPECT_EQ(git(b.demo, {"diff", "--numstat", "main^1", "main"}), "58\t0\tsrc/render/pipeline.h");
    // git reads the same history, newest first.
    EXPECT_EQ(git(b.demo, {"log", "--exclude=refs/stash", "--all", "--date-order", "--format=%H %an <%ae> %s"}),
              [&] {
                  // Builds the expected log from the snapshot in the same format, one line per
                  // commit, and chomps the final line feed as git() does.
                  std::string out;
                  for (const CommitRow& c : s.commits)
                      out += c.id + " " + c.author_name + " <" + c.author_email + "> " + c.summary + "\n";
                  return fixture::chomp(out);
              }());

    // Local branches come sorted by name, then the remote-tracking ones. Each row holds the
    // seven-character short id of its tip. For a local branch with an upstream it also holds the
    // counts ahead and behind, which for main are 4 and 0, as rev-list confirms below.
    std::vector<BranchRow> branches = {
        BranchRow{feature, s.commits[1].id.substr(0, 7), "origin/" + feature, 1, 0, false, false},
        BranchRow{"fix/scene-leak", s.commits[5].id.substr(0, 7), std::nullopt, 0, 0, false, false},
        BranchRow{"main", s.commits[0].id.substr(0, 7), "origin/main", 4, 0, true, false},
        BranchRow{"origin/" + feature, s.commits[3].id.substr(0, 7), std::nullopt, 0, 0, false, true},
        BranchRow{"origin/main", s.commits[4].id.substr(0, 7), std::nullopt, 0, 0, false, true},
    };
    EXPECT_EQ(s.branches, branches);
    EXPECT_EQ(git(b.demo, {"rev-list", "--left-right", "--count", "main...origin/main"}), "4\t0");
    ASSERT_EQ(s.tags.size(), 3u);
    EXPECT_EQ(s.tags[0].name, "v0.4.0");
    EXPECT_EQ(s.tags[1].message, "Hotfix: text shaping");
    // The third tag has no message, which shows as nullopt rather than as an empty string.
    EXPECT_EQ(s.tags[2].message, std::nullopt);
    // Stashes are listed newest first, each with the branch it was made on and its position in the
    // stash list.
    EXPECT_EQ(s.stashes, (std::vector<StashRow>{{"WIP on main: experiment with msaa", "main", 0},
                                                {"WIP on feature/pipeline: bind group cache", feature, 1}}));
    EXPECT_EQ(git(b.demo, {"stash", "list", "--format=%gs"}),
              "WIP on main: experiment with msaa\nWIP on feature/pipeline: bind group cache");
    // origin names the demonstration's own bare remote by its path; upstream is a URL that is only
    // listed.
    EXPECT_EQ(s.remotes, (std::vector<RemoteRow>{{"origin", b.demo.remote().string()},
                                                 {"upstream", "https://git.example.org/lumen/lumen.git"}}));
    EXPECT_EQ(s.user_name, demo::user_name);
    EXPECT_EQ(s.user_email, demo::user_email);
    EXPECT_EQ(git(b.demo, {"config", "user.email"}), demo::user_email);
    // fsck prints nothing when it finds no problem with the built objects and refs.
    EXPECT_EQ(git(b.demo, {"fsck", "--no-progress"}), "");
}

TEST(Demo, TheRemoteIsARealRepositoryToFetchFromAndPushTo) {
    Built b = build();
    // The remote already holds every ref the work tree tracks, so a fetch finds nothing new.
    auto fetched = fetch(b.demo.workdir(), std::nullopt);
    ASSERT_TRUE(fetched) << fetched.error().chain();
    EXPECT_TRUE(fetched->up_to_date);
    // Pushing the current branch sends the four commits that main has ahead of origin/main.
    auto pushed = push(b.demo.workdir(), std::nullopt);
    ASSERT_TRUE(pushed) << pushed.error().chain();
    EXPECT_EQ(pushed->branch, "main");
    // Asks the bare remote directly, from the demonstration folder, which commit its main now
    // names.
    auto remote = fixture::run({"git", "--git-dir", b.demo.remote().string(), "rev-parse", "main"}, b.demo.folder());
    EXPECT_EQ(fixture::chomp(remote.out), b.loaded.snapshot.commits[0].id);
    // After the push, main is neither ahead of nor behind origin/main; before it, the counts were
    // 4 and 0.
    EXPECT_EQ(git(b.demo, {"rev-list", "--left-right", "--count", "main...origin/main"}), "0\t0");
}

TEST(Demo, TheFolderIsPrivateAndGoesWithItsOwner) {
    // Declared outside the inner scope so the path can still be checked after the owner is gone.
    std::filesystem::path folder;
    {
        auto demo = make_demo_repository();
        ASSERT_TRUE(demo) << demo.error().chain();
        folder = demo->folder();
        struct stat st {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        // Only the owner may read, write or enter the folder.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(std::filesystem::exists(demo->workdir() / ".git"));
        // The remote is a bare repository, so HEAD lies directly in its folder.
        EXPECT_TRUE(std::filesystem::exists(demo->remote() / "HEAD"));
        // Moving the owner moves the folder with it; the moved-from one removes nothing.
        DemoRepository moved = std::move(*demo);
        // Overwriting the moved-from object destroys its contents now; the folder has to survive
        // this, because moved owns it.
        demo = std::unexpected(base::Error::msg("moved"));
        EXPECT_TRUE(std::filesystem::exists(moved.workdir() / "src/render/scene.cpp"));
    }
    // Leaving the scope destroys moved, which removes the whole folder.
    EXPECT_FALSE(std::filesystem::exists(folder));

    // Two at once are two folders.
    auto one = make_demo_repository();
    auto two = make_demo_repository();
    ASSERT_TRUE(one && two);
    EXPECT_NE(one->folder(), two->folder());
}

TEST(Demo, TheFolderIsMadeUnderTmpdir) {
    fixture::TempDir tmp;
    const char* before = std::getenv("TMPDIR");
    // Copied, since the pointer from getenv may not survive a later setenv.
    std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    auto demo = make_demo_repository();
    // Restored straight after the call, before any ASSERT can leave the test early, so a failure
    // still leaves the environment as it was.
    if (saved)
        setenv("TMPDIR", saved->c_str(), 1);
    else
        unsetenv("TMPDIR");
    ASSERT_TRUE(demo) << demo.error().chain();
    EXPECT_EQ(demo->folder().parent_path(), tmp.path());
    EXPECT_TRUE(demo->folder().filename().string().starts_with("git-client-demo-"));

    // A TMPDIR naming a directory that does not exist makes creating the folder fail.
    setenv("TMPDIR", (tmp.path() / "missing").c_str(), 1);
    auto failed = make_demo_repository();
    if (saved)
        setenv("TMPDIR", saved->c_str(), 1);
    else
        unsetenv("TMPDIR");
    ASSERT_FALSE(failed);
    // The chain joins the outer context with the failing step, which names the template path with
    // its XXXXXX placeholder and the system's error text.
    EXPECT_EQ(failed.error().chain(), "build the demonstration repository: create " +
                                          (tmp.path() / "missing" / "git-client-demo-XXXXXX").string() +
                                          ": No such file or directory");
}

TEST(Demo, AFolderStillHeldWhenTheProcessExitsIsRemoved) {
    // The launcher ends the process with exit(), which destroys nothing on the stack.
    fixture::TempDir dir;
    // The child writes the folder path to this file, since its memory is gone once it exits.
    const std::filesystem::path note = dir.path() / "folder";
    // EXPECT_EXIT runs the block in a child process; the empty pattern accepts any stderr.
    EXPECT_EXIT(
        {
            auto demo = make_demo_repository();
            std::ofstream(note) << (demo ? demo->folder().string() : std::string());
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::ifstream in(note);
    std::string folder;
    std::getline(in, folder);
    // An empty note means the child could not make the repository at all.
    ASSERT_FALSE(folder.empty());
    // The folder the child still held at exit is gone, so its removal does not rest on destructors
    // running.
    EXPECT_FALSE(std::filesystem::exists(folder));
}
