/*
 * Builds a sample repository in a new temporary folder. It contains a history with a merge,
 * branches, tags, two remotes, two stashes, and staged, unstaged and untracked changes, next to a
 * bare repository that plays the remote. `Builder` writes blobs, trees, commits and tags straight
 * into the object database, dated by fixed ages before one captured "now", without touching the
 * work tree or the index. References are pointed at those objects afterwards, and the work tree is
 * checked out and edited last. `DemoRepository` owns the folder and deletes it; a process-wide
 * registry with an `atexit` hook deletes folders still held when `exit()` skips stack destructors.
 */
#include "repo/demo.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "git/git_util.h"
#include "repo/demo_content_p.h"

namespace gc {
namespace fs = std::filesystem;
namespace {

using namespace demo_content;

struct Person {
    const char* name;
    const char* email;
};
// This uses the same identity that `build` writes into the repository configuration, so commits by
// it match the configured user.
constexpr Person k_ada{demo::user_name, demo::user_email};
constexpr Person k_jonas{"Jonas Lindqvist", "jonas.lindqvist@example.com"};
constexpr Person k_priya{"Priya Raman", "priya.raman@example.com"};

constexpr const char* k_release = "Release 0.4.0 \u2014 Lumen migration";
constexpr const char* k_upstream_url = "https://git.example.org/lumen/lumen.git";

// How long ago each commit was made, in seconds. The gaps are those the sample has always shown; each age
// sits inside its bucket of the relative time ("2 hr ago" up to three hours), so a load a little later
// reads the same.
constexpr int64_t k_hour = 3600;
constexpr int64_t k_age_initial = 757200;  // 1 week ago
constexpr int64_t k_age_hotfix = 357200;   // 4 days ago
constexpr int64_t k_age_leak = 277200;     // 3 days ago
constexpr int64_t k_age_release = 187200;  // 2 days ago
constexpr int64_t k_age_sketch = 102200;   // yesterday
constexpr int64_t k_age_bind = 97200;      // yesterday
constexpr int64_t k_age_blur = 18200;      // 5 hr ago
constexpr int64_t k_age_merge = 2 * k_hour; // 2 hr ago

// Each commit is made from a complete path-to-content map rather than from a change, so callers
// keep a running `Files` map and pass the whole snapshot every time.
class Builder {
public:
    Builder(git_repository* repo, int64_t now) : m_repo(repo), m_now(now) {}

    Result<git_oid> tree(const Files& files) {
        git_index* raw = nullptr;
        // A fresh in-memory index, so building a tree never touches the repository's own index or
        // work tree.
        if (git_index_new(&raw) < 0)
            return std::unexpected(git_error("make an index"));
        GitPtr<git_index> index(raw);
        for (const auto& [path, content] : files) {
            git_index_entry entry{};
            if (git_blob_create_from_buffer(&entry.id, m_repo, content.data(), content.size()) < 0)
                return std::unexpected(git_error("write " + path));
            entry.mode = GIT_FILEMODE_BLOB;
            // The path points at the map's key, which outlives the `git_index_add` call.
            entry.path = path.c_str();
            if (git_index_add(index.get(), &entry) < 0)
                return std::unexpected(git_error("add " + path));
        }
        git_oid id;
        // An index made by `git_index_new` belongs to no repository, so the target repository is
        // named here.
        if (git_index_write_tree_to(&id, index.get(), m_repo) < 0)
            return std::unexpected(git_error("write a tree"));
        return id;
    }

    Result<GitPtr<git_signature>> signature(const Person& who, int64_t age) {
        git_signature* raw = nullptr;
        // The timestamp is the captured "now" minus the age, with a zero time-zone offset; for
        // example, now = 1,000,000 and age 7200 give 992,800.
        if (git_signature_new(&raw, who.name, who.email, m_now - age, 0) < 0)
            return std::unexpected(git_error("make a signature"));
        return GitPtr<git_signature>(raw);
    }

    Result<git_oid> commit(const git_oid& tree_id, std::vector<git_oid> parents, const Person& who, int64_t age,
                           const std::string& message) {
        auto sig = TRY(signature(who, age));
        git_tree* raw_tree = nullptr;
        if (git_tree_lookup(&raw_tree, m_repo, &tree_id) < 0)
            return std::unexpected(git_error("read a tree"));
        GitPtr<git_tree> tree(raw_tree);
        // `owned` keeps the parent commits alive until `git_commit_create` has read them;
        // `raw_parents` is the plain array libgit2 takes, in the given order, so the first id
        // becomes the first parent.
        std::vector<GitPtr<git_commit>> owned;
        std::vector<const git_commit*> raw_parents;
        for (const git_oid& id : parents) {
            git_commit* raw = nullptr;
            if (git_commit_lookup(&raw, m_repo, &id) < 0)
                return std::unexpected(git_error("read a parent"));
            owned.emplace_back(raw);
            raw_parents.push_back(raw);
        }
        git_oid id;
        // No reference is updated, so the commit is reachable only through the references
        // `set_ref` creates later.
        if (git_commit_create(&id, m_repo, nullptr, sig.get(), sig.get(), nullptr, message.c_str(), tree.get(),
                              raw_parents.size(), raw_parents.data()) < 0)
            return std::unexpected(git_error("commit \"" + message.substr(0, message.find('\n')) + "\""));
        return id;
    }

    Result<git_oid> commit(const Files& files, std::vector<git_oid> parents, const Person& who, int64_t age,
                           const std::string& message) {
        git_oid tree_id = TRY(tree(files));
        return commit(tree_id, std::move(parents), who, age, message);
    }

    Result<git_oid> annotated_tag(const char* name, const git_oid& target, const Person& who, int64_t age,
                                  const std::string& message) {
        auto sig = TRY(signature(who, age));
        git_object* raw = nullptr;
        // The target must be a commit; a lookup of any other type fails here.
        if (git_object_lookup(&raw, m_repo, &target, GIT_OBJECT_COMMIT) < 0)
            return std::unexpected(git_error("read a tagged commit"));
        GitPtr<git_object> object(raw);
        git_oid id;
        // Force 0 makes an existing tag of the same name an error; the call also creates the
        // `refs/tags` reference to the tag object.
        if (git_tag_create(&id, m_repo, name, object.get(), sig.get(), message.c_str(), 0) < 0)
            return std::unexpected(git_error(std::string("tag ") + name));
        return id;
    }

private:
    git_repository* m_repo;
    int64_t m_now;
};

Result<void> set_ref(git_repository* repo, const std::string& name, const git_oid& id, const std::string& log) {
    git_reference* raw = nullptr;
    // Force 1 overwrites an existing reference; the stash loop below relies on this to move
    // `refs/stash` twice, with `log` as each reflog message.
    if (git_reference_create(&raw, repo, name.c_str(), &id, 1, log.c_str()) < 0)
        return std::unexpected(git_error("set " + name));
    // Only the reference on disk is needed, so the handle is freed at once.
    git_reference_free(raw);
    return {};
}

Result<void> set_config(git_repository* repo, std::initializer_list<std::pair<std::string, std::string>> values) {
    git_config* raw = nullptr;
    if (git_repository_config(&raw, repo) < 0)
        return std::unexpected(git_error("open the configuration"));
    GitPtr<git_config> config(raw);
    // The loop stops at the first failing key; keys set before it stay set.
    for (const auto& [key, value] : values)
        if (git_config_set_string(config.get(), key.c_str(), value.c_str()) < 0)
            return std::unexpected(git_error("set " + key));
    return {};
}

Result<GitPtr<git_repository>> init(const fs::path& path, bool bare) {
    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    // MKPATH creates missing parent folders of `path`.
    opts.flags = GIT_REPOSITORY_INIT_MKPATH | (bare ? GIT_REPOSITORY_INIT_BARE : 0);
    opts.initial_head = "main";
    git_repository* raw = nullptr;
    if (git_repository_init_ext(&raw, path.c_str(), &opts) < 0)
        return std::unexpected(git_error("create " + path.string()));
    return GitPtr<git_repository>(raw);
}

Result<void> write_file(const fs::path& path, std::string_view content) {
    std::error_code ec;
    // A failure here is not reported directly; it shows up as a failed open and write, which the
    // check after `close` catches.
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    // Checking after `close` catches failures to open, to write and to flush.
    if (!out)
        return base::fail("write " + path.string());
    return {};
}

// Copies every object of `from` into `to`.
Result<void> copy_objects(git_repository* from, git_repository* to) {
    git_odb* raw_from = nullptr;
    git_odb* raw_to = nullptr;
    // When only the second lookup fails, the first database is freed here, because the `GitPtr`s
    // do not exist yet.
    if (git_repository_odb(&raw_from, from) < 0 || git_repository_odb(&raw_to, to) < 0) {
        git_odb_free(raw_from);
        return std::unexpected(git_error("open the object databases"));
    }
    GitPtr<git_odb> source(raw_from), target(raw_to);
    // The C callback gets a single `void*` payload, so both databases travel through it together.
    struct Copy {
        git_odb* source;
        git_odb* target;
    } copy{source.get(), target.get()};
    // A lambda without captures converts to the plain function pointer `git_odb_foreach` expects;
    // a nonzero return, such as -1 on a failed read, stops the walk and makes the walk fail.
    auto each = [](const git_oid* id, void* payload) -> int {
        auto* c = static_cast<Copy*>(payload);
        git_odb_object* object = nullptr;
        if (git_odb_read(&object, c->source, id) < 0)
            return -1;
        git_oid written;
        int rc = git_odb_write(&written, c->target, git_odb_object_data(object), git_odb_object_size(object),
                               git_odb_object_type(object));
        git_odb_object_free(object);
        return rc;
    };
    // Only objects that exist at this point are copied; the stash commits and blobs made later in
    // `build` stay in the work repository alone.
    if (git_odb_foreach(source.get(), each, &copy) < 0)
        return std::unexpected(git_error("copy the objects to the remote"));
    return {};
}

Result<void> build(const fs::path& workdir, const fs::path& remote_path) {
    ensure_libgit2();
    // "Now" is read once, so all commit and tag times are measured from the same instant.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    auto repo_owner = TRY(init(workdir, false));
    git_repository* repo = repo_owner.get();
    TRY(set_config(repo, {{"user.name", demo::user_name}, {"user.email", demo::user_email}}));
    // C++ hunks are headed by their class or function, not by an access label such as "public:".
    TRY(write_file(workdir / ".git" / "info" / "attributes", "*.cpp diff=cpp\n"));

    // The history: a release line on main, a hotfix and a leak fix, and a feature branch merged back.
    Builder b(repo, now);
    const std::string feature = demo::feature_branch;
    // `files` carries main's state forward: each edit below changes one path, and each commit
    // records the whole map.
    Files files = initial_files();
    git_oid initial = TRY(b.commit(files, {}, k_ada, k_age_initial,
                                   "Initial renderer skeleton\n\nFirst commit. Window, surface, clear color.\n"));
    files["src/text/shaper.cpp"] = shaper_source(Edit::After);
    git_oid hotfix = TRY(b.commit(files, {initial}, k_priya, k_age_hotfix, "Hotfix: text shaping advance\n"));
    files["src/render/scene.cpp"] = scene_text(SceneAt::LeakFixed);
    git_oid leak = TRY(b.commit(files, {hotfix}, k_priya, k_age_leak,
                                "Fix scene memory leak on resize\n\nThe encoded scene wasn't reset between frames "
                                "when the\nsurface was reconfigured.\n"));
    files["vcpkg.json"] = manifest(ManifestAt::Lumen);
    git_oid release = TRY(b.commit(files, {leak}, k_ada, k_age_release,
                                   std::string(k_release) + "\n\nMoves the renderer onto Lumen 2.0.\n"));
    // The feature branch forks from the release snapshot. Later edits to `files` (the material
    // change) do not reach `feature_files`, and the feature's edits reach main only at the merge.
    Files feature_files = files;
    feature_files["src/render/pipeline.h"] = pipeline_h(Edit::Before);
    git_oid sketch = TRY(b.commit(feature_files, {release}, k_jonas, k_age_sketch, "Sketch the pipeline builder\n"));
    files["src/render/material.cpp"] = material_source(Edit::After);
    git_oid bind = TRY(b.commit(files, {release}, k_ada, k_age_bind, "Cache bind groups per material\n"));
    feature_files["src/render/pipeline.h"] = pipeline_h(Edit::After);
    git_oid blur = TRY(b.commit(feature_files, {sketch}, k_jonas, k_age_blur,
                                "Add compute blur pass\n\nSeparable blur in two passes, run from a compute "
                                "pipeline\nwith shared tiles.\n"));
    // The merge tree is the bind-group snapshot plus the feature's final `pipeline.h`.
    files["src/render/pipeline.h"] = pipeline_h(Edit::After);
    // Listing `bind` first makes it the first parent, so main's first-parent line runs release,
    // bind, merge.
    git_oid merge = TRY(b.commit(files, {bind, blur}, k_ada, k_age_merge,
                                 "Merge branch '" + feature + "'\n\nBrings the new render pipeline onto main.\n\n"
                                 "The builder-based pipeline replaces the legacy blit path for each pass; the old "
                                 "code is gone.\n"));
    // A frozen copy of the merge snapshot, used as the base of the stash on main.
    const Files head_files = files;

    // References are set only after every commit exists. Local main is at the merge and the local
    // feature branch at `blur`, while its remote-tracking branch stays one commit behind, at
    // `sketch`.
    TRY(set_ref(repo, "refs/heads/main", merge, "demo: main"));
    TRY(set_ref(repo, "refs/heads/" + feature, blur, "demo: " + feature));
    TRY(set_ref(repo, "refs/heads/fix/scene-leak", leak, "demo: fix/scene-leak"));
    TRY(set_ref(repo, "refs/remotes/origin/main", release, "demo: origin/main"));
    TRY(set_ref(repo, "refs/remotes/origin/" + feature, sketch, "demo: origin/" + feature));
    // The two annotated tags get tag objects; `v0.3.0` below is a lightweight tag that points at
    // the commit itself.
    git_oid v040 = TRY(b.annotated_tag("v0.4.0", release, k_ada, k_age_release, std::string(k_release) + "\n"));
    git_oid v032 = TRY(b.annotated_tag("v0.3.2", hotfix, k_priya, k_age_hotfix, "Hotfix: text shaping\n"));
    TRY(set_ref(repo, "refs/tags/v0.3.0", initial, ""));

    // The remote holds what the remote-tracking branches say it holds: main is four commits ahead of it.
    {
        // The bare remote lives in its own scope, so its handle is closed before the configuration
        // of the work repository is written.
        auto bare = TRY(init(remote_path, true));
        TRY(copy_objects(repo, bare.get()));
        TRY(set_ref(bare.get(), "refs/heads/main", release, "demo: main"));
        TRY(set_ref(bare.get(), "refs/heads/" + feature, sketch, "demo: " + feature));
        // The remote's tags point at the same tag objects, which `copy_objects` has already
        // copied.
        TRY(set_ref(bare.get(), "refs/tags/v0.4.0", v040, ""));
        TRY(set_ref(bare.get(), "refs/tags/v0.3.2", v032, ""));
        TRY(set_ref(bare.get(), "refs/tags/v0.3.0", initial, ""));
    }
    // `origin` points at the bare folder on disk, so it can really be fetched from; the `branch.*`
    // keys make main and the feature branch track their `origin` counterparts.
    TRY(set_config(repo, {{"remote.origin.url", remote_path.string()},
                          {"remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"},
                          {"remote.upstream.url", k_upstream_url},
                          {"remote.upstream.fetch", "+refs/heads/*:refs/remotes/upstream/*"},
                          {"branch.main.remote", "origin"},
                          {"branch.main.merge", "refs/heads/main"},
                          {"branch." + feature + ".remote", "origin"},
                          {"branch." + feature + ".merge", "refs/heads/" + feature}}));

    // Two stashes, made as git makes them: a work-tree commit over an index commit over the base. The
    // newer one, on main, is stash@{0}.
    struct Stash {
        // `base` is the commit the stash was made on, and `base_files` the full snapshot at that
        // commit; `path` and `content` are the one work-tree change that gets stashed.
        git_oid base;
        const Files* base_files;
        const char* branch;
        const char* summary;
        std::string path, content;
        const char* message;
        int64_t age;
    };
    // The order matters: the older entry (4 hours) is written first and the newer one (1.5 hours,
    // 5400 s) last, so the newer one ends up as the newest reflog entry, `stash@{0}`.
    const Stash stashes[] = {
        {blur, &feature_files, demo::feature_branch, "Add compute blur pass", "src/render/material.cpp",
         material_source(Edit::After), "WIP on feature/pipeline: bind group cache", 4 * k_hour},
        {merge, &head_files, "main", "Merge branch 'feature/pipeline'", "src/render/targets.cpp", targets_source(4),
         "WIP on main: experiment with msaa", k_hour + k_hour / 2},
    };
    // Creating the log up front makes each `set_ref` below append an entry; the stash list is read
    // from this log, not just from where the reference points.
    if (git_reference_ensure_log(repo, "refs/stash") < 0)
        return std::unexpected(git_error("make the stash log"));
    for (const Stash& s : stashes) {
        Files base = *s.base_files;
        git_oid base_tree = TRY(b.tree(base));
        // A buffer of 8 makes `git_oid_tostr` write 7 hex digits and a terminating NUL, the
        // abbreviated id used in the "index on" message.
        char short_id[8] = {};
        git_oid_tostr(short_id, sizeof short_id, &s.base);
        // The index commit has the base's tree unchanged, because nothing was staged; its only
        // parent is the base.
        git_oid index = TRY(b.commit(base_tree, {s.base}, k_ada, s.age,
                                     std::string("index on ") + s.branch + ": " + short_id + " " + s.summary + "\n"));
        base[s.path] = s.content;
        // The work-tree commit adds the one changed file and takes the base and the index commit
        // as parents, in that order.
        git_oid work = TRY(b.commit(base, {s.base, index}, k_ada, s.age, std::string(s.message) + "\n"));
        TRY(set_ref(repo, "refs/stash", work, s.message));
    }

    // The work tree at HEAD, then the changes: three staged, three unstaged, two untracked.
    git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
    // A forced checkout writes HEAD's whole tree into the still empty work tree and creates the
    // index from it.
    checkout.checkout_strategy = GIT_CHECKOUT_FORCE;
    if (git_repository_set_head(repo, "refs/heads/main") < 0 || git_checkout_head(repo, &checkout) < 0)
        return std::unexpected(git_error("check out main"));
    // These edits are written, then added to the index at 517 and written out, so they show as
    // staged.
    TRY(write_file(workdir / "src/render/scene.cpp", scene_text(SceneAt::Staged)));
    TRY(write_file(workdir / "src/render/pipeline.cpp", pipeline_cpp()));
    TRY(write_file(workdir / "src/gpu/device.cpp", gpu_source(Edit::After)));
    std::error_code ec;
    // The error from this removal is ignored; `ec` is reused at 524, where a successful
    // `fs::remove` clears it again.
    fs::remove(workdir / "src/gpu/adapter.cpp", ec);
    git_index* raw_index = nullptr;
    if (git_repository_index(&raw_index, repo) < 0)
        return std::unexpected(git_error("open the index"));
    GitPtr<git_index> index(raw_index);
    for (const char* path : {"src/render/scene.cpp", "src/render/pipeline.cpp", "src/gpu/device.cpp"})
        if (git_index_add_bypath(index.get(), path) < 0)
            return std::unexpected(git_error(std::string("stage ") + path));
    // Writing the index saves the staged edits and the staged deletion to disk; without it they
    // would stay only in memory.
    if (git_index_remove_bypath(index.get(), "src/gpu/adapter.cpp") < 0 || git_index_write(index.get()) < 0)
        return std::unexpected(git_error("write the index"));
    // These edits come after the index was written, so they show as unstaged, and so does the
    // deletion that follows.
    TRY(write_file(workdir / "src/app.cpp", app_source(Edit::After)));
    TRY(write_file(workdir / "vcpkg.json", manifest(ManifestAt::Unstaged)));
    fs::remove(workdir / "src/legacy/blit.cpp", ec);
    if (ec)
        return base::fail("remove src/legacy/blit.cpp: " + ec.message());
    // These paths were never added to the index, so they show as untracked.
    TRY(write_file(workdir / "docs/rendering.md", rendering_md()));
    TRY(write_file(workdir / "src/render/shaders/blur.glsl", blur_glsl()));
    return {};
}

// The folders of the demonstration repositories alive in this process. A program that ends with exit()
// runs no destructors of the objects on its stack (the launcher ends so after a window closes); the hook
// registered with the first folder removes those still held then.
struct LiveFolders {
    std::mutex mutex;
    std::set<fs::path> folders;
    pid_t owner = 0; // a child forked from this process that calls exit() removes nothing
};

LiveFolders& live_folders() {
    static LiveFolders live;
    return live;
}

void remove_live_folders() {
    LiveFolders& live = live_folders();
    std::lock_guard lock(live.mutex);
    // `owner` is the process that last held a folder, so a forked child, whose pid differs,
    // returns here without deleting anything.
    if (live.owner != getpid())
        return;
    for (const fs::path& folder : live.folders) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    // The set is emptied so that a later `release_folder` finds nothing.
    live.folders.clear();
}

void hold_folder(const fs::path& folder) {
    LiveFolders& live = live_folders();
    static std::once_flag hooked;
    // The hook is registered once per process, when the first folder is held.
    std::call_once(hooked, [] { std::atexit(remove_live_folders); });
    std::lock_guard lock(live.mutex);
    live.owner = getpid();
    live.folders.insert(folder);
}

void release_folder(const fs::path& folder) {
    LiveFolders& live = live_folders();
    std::lock_guard lock(live.mutex);
    // Only the registration is dropped; deleting the folder is up to the caller,
    // `DemoRepository::remove`.
    live.folders.erase(folder);
}

} // namespace

DemoRepository::DemoRepository(std::filesystem::path folder) : m_folder(std::move(folder)) { hold_folder(m_folder); }

// The moved-from object is left with an empty path, so its destructor deletes nothing.
DemoRepository::DemoRepository(DemoRepository&& other) noexcept : m_folder(std::exchange(other.m_folder, {})) {}

DemoRepository& DemoRepository::operator=(DemoRepository&& other) noexcept {
    if (this != &other) {
        // The folder this object owned is deleted before it takes over the other one's.
        remove();
        m_folder = std::exchange(other.m_folder, {});
    }
    return *this;
}

DemoRepository::~DemoRepository() { remove(); }

void DemoRepository::remove() {
    // An empty path marks a moved-from or already removed object, so calling `remove` twice is
    // harmless.
    if (m_folder.empty())
        return;
    std::error_code ec;
    // Deletion errors are ignored; the folder is still released from the registry and the path
    // cleared.
    fs::remove_all(m_folder, ec);
    release_folder(m_folder);
    m_folder.clear();
}

Result<DemoRepository> make_demo_repository() {
    // Every failure gets the same outer context on top of its own.
    auto outer = [](base::Error e) { return std::unexpected(std::move(e).context("build the demonstration repository")); };
    // TMPDIR is used only when it is set and not empty; otherwise the folder goes under /tmp.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/git-client-demo-XXXXXX";
    // mkdtemp makes the folder readable by its owner alone.
    std::string folder = pattern;
    // `mkdtemp` replaces the trailing XXXXXX of `folder` in place; `pattern` keeps the template
    // for the error message.
    if (!mkdtemp(folder.data()))
        return outer(base::Error::msg("create " + pattern + ": " + std::strerror(errno)));
    // Ownership is taken before `build`, so if the build fails, the partly built folder is deleted
    // as `owned` goes out of scope.
    DemoRepository owned{fs::path(folder)};
    if (auto built = build(owned.workdir(), owned.remote()); !built)
        return outer(std::move(built).error());
    return owned;
}

} // namespace gc
