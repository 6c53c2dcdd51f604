// Where undo entries live: each one a commit under refs/git-client/undo/<id>, its tree holding the meta blob
// and the objects of both states (before/, after/), its parents the commits the states' refs name, so that
// `git gc` keeps all of them while the entry is there.

#include <git2/sys/commit.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <set>

#include "repo/undo/undo_p.h"

namespace gc::undo::detail {

namespace {

// Stores and reads undo entries as commits named by numbered refs, the id zero-padded to ten
// digits (42 becomes 0000000042). store_entry puts both states' objects into a TreeNode tree under
// before/ and after/, adds the encoded meta blob, and writes a commit whose parents are the
// commits those states name. It then points a new ref at that commit. read_record decodes an
// entry's meta blob. rewrite_entry replaces only that blob in a new commit with the same parents
// and moves the ref. prune deletes the oldest refs. entry_ids gives the sorted ids that picking
// the next id and pruning depend on.
std::string ref_name(uint64_t id) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%010" PRIu64, id);
    return std::string(k_namespace) + buffer;
}

// Resolves the entry's ref to its commit. A missing ref becomes NotFound, and the libgit2 error is
// cleared so it does not linger for later calls. Any other failure keeps libgit2's message.
Result<GitPtr<git_commit>> entry_commit(git_repository* repo, uint64_t id) {
    git_oid oid;
    git_commit* raw = nullptr;
    std::string name = ref_name(id);
    if (int rc = git_reference_name_to_id(&oid, repo, name.c_str()); rc < 0) {
        if (rc == GIT_ENOTFOUND) {
            git_error_clear();
            return base::fail(base::ErrorCode::NotFound, "no undo entry " + std::to_string(id));
        }
        return std::unexpected(git_error("read " + name));
    }
    if (git_commit_lookup(&raw, repo, &oid) < 0)
        return std::unexpected(git_error("read " + name));
    return GitPtr<git_commit>(raw);
}

// The folders of an entry's tree: before/ and after/, each with index/<stage>/<path> and files/<path>.
struct TreeNode {
    // Both maps are keyed by one path component, so names stay sorted and a repeated insert of a
    // path replaces the earlier blob.
    std::map<std::string, TreeNode> folders;
    std::map<std::string, std::pair<git_oid, git_filemode_t>> blobs;

    // Splits at the first slash and recurses. For example, "index/0/src/a.c" lands in
    // folders["index"], then ["0"], then ["src"], and finally blobs["a.c"].
    void insert(std::string_view path, const git_oid& id, git_filemode_t mode) {
        size_t slash = path.find('/');
        if (slash == std::string_view::npos)
            blobs[std::string(path)] = {id, mode};
        else
            folders[std::string(path.substr(0, slash))].insert(path.substr(slash + 1), id, mode);
    }

    // Depth first: each child folder's tree is written before it is inserted, because insertion
    // needs that tree's id. A node with no children and no blobs writes the empty tree.
    Result<git_oid> write(git_repository* repo) const {
        git_treebuilder* raw = nullptr;
        if (git_treebuilder_new(&raw, repo, nullptr) < 0)
            return std::unexpected(git_error("record the undo entry"));
        std::unique_ptr<git_treebuilder, decltype(&git_treebuilder_free)> builder(raw, git_treebuilder_free);
        for (const auto& [name, node] : folders) {
            git_oid id = TRY(node.write(repo));
            if (git_treebuilder_insert(nullptr, builder.get(), name.c_str(), &id, GIT_FILEMODE_TREE) < 0)
                return std::unexpected(git_error("record the undo entry: " + name));
        }
        for (const auto& [name, blob] : blobs) {
            if (folders.contains(name))
                continue; // a folder and a file of one name (conflict stages): the meta keeps both
            if (git_treebuilder_insert(nullptr, builder.get(), name.c_str(), &blob.first, blob.second) < 0)
                return std::unexpected(git_error("record the undo entry: " + name));
        }
        git_oid id;
        if (git_treebuilder_write(&id, builder.get()) < 0)
            return std::unexpected(git_error("record the undo entry"));
        return id;
    }
};

// Adds a state's objects to the tree and its commits (ref values, stashes) to `parents`.
void add_objects(git_odb* odb, const State& state, TreeNode& side, std::set<std::string>& parents) {
    // Only a hex string that parses and names a commit present in the odb becomes a parent.
    // Missing objects, trees and blobs are skipped, and their errors are cleared. The set of hex
    // strings collapses duplicates.
    auto add_commit = [&](const std::string& hex) {
        git_oid id;
        size_t size = 0;
        git_object_t type = GIT_OBJECT_INVALID;
        if (git_oid_fromstr(&id, hex.c_str()) == 0 && git_odb_read_header(&size, &type, odb, &id) == 0 &&
            type == GIT_OBJECT_COMMIT)
            parents.insert(hex);
        git_error_clear();
    };
    // Every reflog line's new id is kept as well as the direct value, so older values of a ref
    // (such as stash entries) stay reachable.
    for (const auto& [name, value] : state.refs) {
        if (value.kind == RefValue::Kind::Direct)
            add_commit(value.value);
        for (const auto& line : value.reflog)
            add_commit(line.new_id);
    }
    for (const auto& [path, entries] : state.index) {
        for (const auto& e : entries) {
            git_oid id;
            // A submodule's commit is not this repository's; an intent-to-add entry's blob need not exist.
            if (e.mode == GIT_FILEMODE_COMMIT || git_oid_fromstr(&id, e.id.c_str()) < 0 || !git_odb_exists(odb, &id))
                continue;
            // For example, stage 2 of foo.c is stored at index/2/foo.c under this side.
            side.insert("index/" + std::to_string(e.stage) + "/" + path, id, static_cast<git_filemode_t>(e.mode));
        }
    }
    for (const auto& [path, value] : state.files) {
        git_oid id;
        // Mode 0 means the file was absent, so nothing is stored for it.
        if (value.mode != 0 && git_oid_fromstr(&id, value.id.c_str()) == 0)
            side.insert("files/" + path, id, static_cast<git_filemode_t>(value.mode));
    }
    for (const auto& [name, value] : state.git_files) {
        git_oid id;
        if (value.mode == 0 || git_oid_fromstr(&id, value.id.c_str()) < 0)
            continue;
        // Every git-folder file is stored as a plain blob under git/, whatever it holds.
        side.insert("git/" + name, id, GIT_FILEMODE_BLOB);
        // MERGE_HEAD and its kind name commits, one a line, that the entry must keep.
        git_odb_object* raw = nullptr;
        if (!name.ends_with("_HEAD") || git_odb_read(&raw, odb, &id) < 0)
            continue;
        std::string_view text(static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw));
        // Takes the first GIT_OID_HEXSZ characters of each line and stops when fewer remain or no
        // newline follows. Two ids, each on its own line, yield two parents.
        for (size_t at = 0; at + GIT_OID_HEXSZ <= text.size();) {
            add_commit(std::string(text.substr(at, GIT_OID_HEXSZ)));
            size_t end = text.find('\n', at);
            if (end == std::string_view::npos)
                break;
            at = end + 1;
        }
        git_odb_object_free(raw);
    }
    // Failed parses and reads above may leave an error set. It is cleared so that callers do not
    // see it after a successful store.
    git_error_clear();
}

// Writes the commit without moving any ref; the caller points the ref at the returned id. Author
// and committer carry the entry's time at offset 0, so the commit time equals entry.time, which
// prune compares. parent_ptrs point into `parents`, which outlives the call.
Result<git_oid> write_commit(git_repository* repo, const git_oid& tree, const std::vector<git_oid>& parents,
                             const Record& record) {
    git_signature* raw = nullptr;
    if (git_signature_new(&raw, "git-client", "git-client@localhost", record.entry.time, 0) < 0)
        return std::unexpected(git_error("record the undo entry"));
    GitPtr<git_signature> who(raw);
    std::vector<const git_oid*> parent_ptrs;
    for (const auto& p : parents)
        parent_ptrs.push_back(&p);
    // The message is "<kind name>: <description>" followed by a newline.
    std::string message = std::string(kind_name(record.entry.kind)) + ": " + record.entry.description + "\n";
    git_oid id;
    if (git_commit_create_from_ids(&id, repo, nullptr, who.get(), who.get(), nullptr, message.c_str(), &tree,
                                   parent_ptrs.size(), parent_ptrs.data()) < 0)
        return std::unexpected(git_error("record the undo entry"));
    return id;
}

Result<git_oid> write_meta(git_repository* repo, const Record& record) {
    std::string meta = encode(record);
    git_oid id;
    if (git_blob_create_from_buffer(&id, repo, meta.data(), meta.size()) < 0)
        return std::unexpected(git_error("record the undo entry"));
    return id;
}

} // namespace

// Only refs whose suffix after the namespace is entirely decimal digits count. A suffix that is
// empty, non-numeric or followed by other characters is skipped. The iteration must end with
// GIT_ITEROVER; any other code is reported as an error. The result is sorted ascending, so the
// last id is the newest.
Result<std::vector<uint64_t>> entry_ids(git_repository* repo) {
    std::vector<uint64_t> ids;
    git_reference_iterator* raw = nullptr;
    std::string glob = std::string(k_namespace) + "*";
    if (git_reference_iterator_glob_new(&raw, repo, glob.c_str()) < 0)
        return std::unexpected(git_error("read the undo log"));
    GitPtr<git_reference_iterator> it(raw);
    const char* name = nullptr;
    int rc = 0;
    while ((rc = git_reference_next_name(&name, it.get())) == 0) {
        std::string_view digits = std::string_view(name).substr(k_namespace.size());
        uint64_t id = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        if (ec == std::errc() && end == digits.data() + digits.size())
            ids.push_back(id);
    }
    if (rc != GIT_ITEROVER)
        return std::unexpected(git_error("read the undo log"));
    git_error_clear();
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Reads the meta blob of the entry's commit tree. The id is taken from the ref name and overwrites
// whatever the meta decoded, because the meta is encoded before store_entry has chosen an id.
Result<Record> read_record(git_repository* repo, uint64_t id) {
    auto commit = TRY(entry_commit(repo, id));
    std::string what = "read undo entry " + std::to_string(id);
    git_tree* raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, commit.get()) < 0)
        return std::unexpected(git_error(what));
    GitPtr<git_tree> tree(raw_tree);
    const git_tree_entry* meta = git_tree_entry_byname(tree.get(), "meta");
    git_blob* raw_blob = nullptr;
    if (!meta)
        return base::fail(what + ": it has no meta");
    if (git_blob_lookup(&raw_blob, repo, git_tree_entry_id(meta)) < 0)
        return std::unexpected(git_error(what));
    GitPtr<git_blob> blob(raw_blob);
    std::string_view text(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                          static_cast<size_t>(git_blob_rawsize(blob.get())));
    auto record = decode(text);
    if (!record)
        return std::unexpected(std::move(record).error().context(what));
    record->entry.id = id;
    return record;
}

// Both states add to one parent set, so a commit named on both sides becomes a single parent, and
// parents end up ordered by hex. The tree and commit are written before an id is chosen.
Result<uint64_t> store_entry(git_repository* repo, const Record& record) {
    GitPtr<git_odb> odb;
    {
        git_odb* raw = nullptr;
        if (git_repository_odb(&raw, repo) < 0)
            return std::unexpected(git_error("record the undo entry"));
        odb.reset(raw);
    }
    TreeNode root;
    std::set<std::string> parent_hex;
    add_objects(odb.get(), record.before, root.folders["before"], parent_hex);
    add_objects(odb.get(), record.after, root.folders["after"], parent_hex);
    root.blobs["meta"] = {TRY(write_meta(repo, record)), GIT_FILEMODE_BLOB};
    git_oid tree = TRY(root.write(repo));
    std::vector<git_oid> parents;
    for (const auto& hex : parent_hex) {
        git_oid id;
        // The result is not checked because each hex string came from an oid that parsed in
        // add_objects.
        git_oid_fromstr(&id, hex.c_str());
        parents.push_back(id);
    }
    git_oid commit = TRY(write_commit(repo, tree, parents, record));
    auto ids = TRY(entry_ids(repo));
    // The next id is one past the highest existing id. With ids {3, 7}, the new entry is 8; with
    // none, it is 1.
    uint64_t id = ids.empty() ? 1 : ids.back() + 1;
    // Another process may take the same id meanwhile: the ref is created only where none is.
    for (int attempt = 0;; ++attempt, ++id) {
        git_reference* raw = nullptr;
        // force = 0 makes creation fail with GIT_EEXISTS on a taken name, and the loop then moves
        // to the next id. It tries 101 ids at most (attempts 0 through 100) before giving up.
        int rc = git_reference_create(&raw, repo, ref_name(id).c_str(), &commit, 0, nullptr);
        git_reference_free(raw);
        if (rc == 0)
            return id;
        if (rc != GIT_EEXISTS || attempt == 100)
            return std::unexpected(git_error("record the undo entry"));
        git_error_clear();
    }
}

// Keeps the old tree except for meta, and keeps the same parents, so the objects the entry
// protects stay reachable. The new commit carries the record's unchanged time, so pruning age is
// kept. force = 1 moves the existing ref.
Result<void> rewrite_entry(git_repository* repo, const Record& record) {
    auto old = TRY(entry_commit(repo, record.entry.id));
    git_tree* raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, old.get()) < 0)
        return std::unexpected(git_error("update the undo entry"));
    GitPtr<git_tree> tree(raw_tree);
    git_tree_update update{};
    update.action = GIT_TREE_UPDATE_UPSERT;
    update.id = TRY(write_meta(repo, record));
    update.filemode = GIT_FILEMODE_BLOB;
    update.path = "meta";
    git_oid new_tree;
    if (git_tree_create_updated(&new_tree, repo, tree.get(), 1, &update) < 0)
        return std::unexpected(git_error("update the undo entry"));
    std::vector<git_oid> parents;
    for (unsigned i = 0, n = git_commit_parentcount(old.get()); i < n; ++i)
        parents.push_back(*git_commit_parent_id(old.get(), i));
    git_oid commit = TRY(write_commit(repo, new_tree, parents, record));
    git_reference* raw = nullptr;
    int rc = git_reference_create(&raw, repo, ref_name(record.entry.id).c_str(), &commit, 1, nullptr);
    git_reference_free(raw);
    if (rc < 0)
        return std::unexpected(git_error("update the undo entry"));
    return {};
}

// First removes the oldest entries until at most `keep` remain; with 105 ids and keep 100, the
// first five go. Then, from the oldest onward, it removes each entry older than max_age and stops
// at the first one that is not.
Result<void> prune(git_repository* repo, int64_t now, size_t keep, int64_t max_age) {
    auto ids = TRY(entry_ids(repo));
    auto remove = [&](uint64_t id) -> Result<void> {
        std::string name = ref_name(id);
        if (git_reference_remove(repo, name.c_str()) < 0)
            return std::unexpected(git_error("prune the undo log: remove " + name));
        return {};
    };
    size_t first = 0;
    for (; ids.size() - first > keep; ++first)
        TRY(remove(ids[first]));
    // Entries are numbered in the order they were made, so the old ones come first.
    for (; first < ids.size(); ++first) {
        auto commit = TRY(entry_commit(repo, ids[first]));
        // An entry exactly max_age seconds old is kept, and so are all newer ones.
        if (now - static_cast<int64_t>(git_commit_time(commit.get())) <= max_age)
            break;
        TRY(remove(ids[first]));
    }
    return {};
}

} // namespace gc::undo::detail
