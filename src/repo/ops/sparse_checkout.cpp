#include "repo/ops/sparse_checkout.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/file.h"
#include "git/git_util.h"

namespace gc {
namespace {

// A boolean setting as git reads it for this work tree: its config.worktree first (git keeps the sparse
// checkout's settings there, under extensions.worktreeConfig, and libgit2 does not read that file), then
// the repository's configuration. Nothing when neither sets it.
std::optional<bool> config_flag(git_repository* repo, const char* name) {
    auto read = [&](git_config* config) -> std::optional<bool> {
        int value = 0;
        if (git_config_get_bool(&value, config, name) < 0) {
            git_error_clear();
            return std::nullopt;
        }
        return value != 0;
    };
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    GitPtr<git_config> config(raw);
    int per_worktree = 0;
    if (git_config_get_bool(&per_worktree, config.get(), "extensions.worktreeConfig") == 0 && per_worktree) {
        std::string file = std::string(git_repository_path(repo)) + "config.worktree";
        git_config* raw_own = nullptr;
        if (git_config_open_ondisk(&raw_own, file.c_str()) == 0) {
            GitPtr<git_config> own(raw_own);
            if (auto value = read(own.get()))
                return value;
        }
    }
    git_error_clear();
    return read(config.get());
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        if (!line.empty() && line.front() != '#')
            lines.push_back(line);
    }
    return lines;
}

// Reads cone-mode lines: "/*", "!/*/", "/DIR/" and "!/DIR/*/". False when a line is of another kind.
bool parse_cone(const std::vector<std::string_view>& lines, bool& root_files,
                std::vector<std::string>& recursive, std::vector<std::string>& parents) {
    std::vector<std::string> listed;
    for (std::string_view line : lines) {
        if (line == "/*") {
            root_files = true;
        } else if (line == "!/*/") {
        } else if (line.starts_with("!/") && line.ends_with("/*/") && line.size() > 5) {
            parents.emplace_back(line.substr(2, line.size() - 5));
        } else if (line.starts_with("/") && line.ends_with("/") && line.size() > 2 && line.front() != '!') {
            listed.emplace_back(line.substr(1, line.size() - 2));
        } else {
            return false;
        }
    }
    // A folder listed and also excluded below itself is a parent: only its own files belong.
    for (auto& dir : listed)
        if (std::find(parents.begin(), parents.end(), dir) == parents.end())
            recursive.push_back(std::move(dir));
    return true;
}

bool glob_matches(const std::string& glob, const std::string& text, bool pathname) {
    // fnmatch has no "**"; such a pattern is matched across slashes.
    int flags = pathname && glob.find("**") == std::string::npos ? FNM_PATHNAME : 0;
    return ::fnmatch(glob.c_str(), text.c_str(), flags) == 0;
}

} // namespace

Result<std::optional<SparsePatterns>> SparsePatterns::load(git_repository* repo) {
    if (!config_flag(repo, "core.sparseCheckout").value_or(false))
        return std::nullopt;
    // Without the cone setting git 2.39 reads cone mode by default.
    bool cone = config_flag(repo, "core.sparseCheckoutCone").value_or(true);
    std::string file = std::string(git_repository_path(repo)) + "info/sparse-checkout";
    auto text = base::read_file(file);
    if (!text)
        return std::optional<SparsePatterns>(parse("", cone));
    return std::optional<SparsePatterns>(parse(*text, cone));
}

SparsePatterns SparsePatterns::parse(std::string_view text, bool cone) {
    SparsePatterns out;
    auto lines = lines_of(text);
    if (cone && parse_cone(lines, out.m_root_files, out.m_recursive, out.m_parents)) {
        out.m_cone = true;
        return out;
    }
    out.m_root_files = false;
    out.m_recursive.clear();
    out.m_parents.clear();
    for (std::string_view line : lines) {
        Pattern p;
        if (line.front() == '!') {
            p.negative = true;
            line.remove_prefix(1);
        }
        if (line.size() > 1 && line.back() == '/') {
            p.dir_only = true;
            line.remove_suffix(1);
        }
        p.anchored = line.find('/') != std::string_view::npos;
        if (line.front() == '/')
            line.remove_prefix(1);
        p.glob = std::string(line);
        if (!p.glob.empty())
            out.m_patterns.push_back(std::move(p));
    }
    return out;
}

bool SparsePatterns::includes(std::string_view path_view) const {
    std::string path(path_view);
    if (m_cone) {
        size_t last = path.rfind('/');
        if (last == std::string::npos)
            return m_root_files;
        std::string parent = path.substr(0, last);
        if (std::find(m_parents.begin(), m_parents.end(), parent) != m_parents.end() ||
            std::find(m_recursive.begin(), m_recursive.end(), parent) != m_recursive.end())
            return true;
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            if (std::find(m_recursive.begin(), m_recursive.end(), path.substr(0, slash)) != m_recursive.end())
                return true;
        return false;
    }
    // As a gitignore file is read: the last pattern that matches the file or a folder above it decides.
    bool included = false;
    for (const Pattern& p : m_patterns) {
        bool matched = false;
        for (size_t end = path.find('/');; end = path.find('/', end + 1)) {
            bool dir = end != std::string::npos;
            std::string prefix = dir ? path.substr(0, end) : path;
            if (!(p.dir_only && !dir)) {
                std::string name =
                    prefix.substr(prefix.rfind('/') == std::string::npos ? 0 : prefix.rfind('/') + 1);
                matched = p.anchored ? glob_matches(p.glob, prefix, true) : glob_matches(p.glob, name, false);
            }
            if (matched || !dir)
                break;
        }
        if (matched)
            included = !p.negative;
    }
    return included;
}

namespace {

// `tree` read into an index of its own; an empty index without a tree (an unborn HEAD).
Result<GitPtr<git_index>> index_of(git_tree* tree) {
    git_index* raw = nullptr;
    if (git_index_new(&raw) < 0)
        return std::unexpected(git_error());
    GitPtr<git_index> index(raw);
    if (tree && git_index_read_tree(index.get(), tree) < 0)
        return std::unexpected(git_error());
    return index;
}

bool present(const std::string& workdir, const char* path) {
    struct stat st;
    return ::lstat((workdir + path).c_str(), &st) == 0;
}

} // namespace

Result<void> checkout_sparse(git_repository* repo, git_object* target, const SparsePatterns& patterns) {
    const char* workdir_c = git_repository_workdir(repo);
    if (!workdir_c)
        return base::fail("no work tree");
    std::string workdir(workdir_c);
    git_index* raw_index = nullptr;
    if (git_repository_index(&raw_index, repo) < 0)
        return std::unexpected(git_error());
    GitPtr<git_index> index(raw_index);

    // Entries git leaves out of the work tree: skip-worktree and no file. One whose file is there is an
    // ordinary entry again, as git makes it when it reads the index.
    std::set<std::string> outside;
    bool cleared = false;
    for (size_t i = 0; i < git_index_entrycount(index.get()); ++i) {
        const git_index_entry* entry = git_index_get_byindex(index.get(), i);
        if (git_index_entry_stage(entry) != 0 || !(entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE))
            continue;
        if (!present(workdir, entry->path)) {
            outside.insert(entry->path);
            continue;
        }
        git_index_entry ordinary = *entry;
        ordinary.flags_extended &= static_cast<uint16_t>(~GIT_INDEX_ENTRY_SKIP_WORKTREE);
        if (git_index_add(index.get(), &ordinary) < 0)
            return std::unexpected(git_error());
        cleared = true;
    }
    if (cleared && git_index_write(index.get()) < 0)
        return std::unexpected(git_error());

    git_object* raw_tree = nullptr;
    if (git_object_peel(&raw_tree, target, GIT_OBJECT_TREE) < 0)
        return std::unexpected(git_error());
    GitPtr<git_tree> target_tree(reinterpret_cast<git_tree*>(raw_tree));
    GitPtr<git_tree> head_tree;
    git_object* raw_head = nullptr;
    if (git_revparse_single(&raw_head, repo, "HEAD^{tree}") == 0)
        head_tree.reset(reinterpret_cast<git_tree*>(raw_head));
    git_error_clear();
    auto wanted = TRY(index_of(target_tree.get()));
    auto baseline = TRY(index_of(head_tree.get()));

    // New files that the patterns leave out are not written either.
    for (size_t i = 0, n = git_index_entrycount(wanted.get()); i < n; ++i) {
        const git_index_entry* entry = git_index_get_byindex(wanted.get(), i);
        if (!git_index_get_bypath(index.get(), entry->path, 0) && !patterns.includes(entry->path))
            outside.insert(entry->path);
    }
    // The checkout sees only what belongs in the work tree: with the left-out paths in neither the
    // baseline nor the target, their absence is no change and the target's version no conflict.
    for (const auto& path : outside) {
        git_index_remove(baseline.get(), path.c_str(), 0);
        git_index_remove(wanted.get(), path.c_str(), 0);
    }
    git_error_clear();
    git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
    opts.checkout_strategy = GIT_CHECKOUT_SAFE;
    opts.baseline_index = baseline.get();
    if (git_checkout_index(repo, wanted.get(), &opts) < 0)
        return std::unexpected(git_error());

    // The left-out entries follow the target, still left out.
    for (const auto& path : outside) {
        git_tree_entry* raw_entry = nullptr;
        if (git_tree_entry_bypath(&raw_entry, target_tree.get(), path.c_str()) < 0) {
            git_error_clear();
            if (git_index_get_bypath(index.get(), path.c_str(), 0) &&
                git_index_remove(index.get(), path.c_str(), 0) < 0)
                return std::unexpected(git_error());
            continue;
        }
        std::unique_ptr<git_tree_entry, decltype(&git_tree_entry_free)> tree_entry(raw_entry,
                                                                                   git_tree_entry_free);
        git_index_entry entry{};
        entry.mode = static_cast<uint32_t>(git_tree_entry_filemode(tree_entry.get()));
        entry.id = *git_tree_entry_id(tree_entry.get());
        entry.path = path.c_str();
        entry.flags_extended = GIT_INDEX_ENTRY_SKIP_WORKTREE;
        if (git_index_add(index.get(), &entry) < 0)
            return std::unexpected(git_error());
    }
    if (git_index_write(index.get()) < 0)
        return std::unexpected(git_error());
    return {};
}

} // namespace gc
