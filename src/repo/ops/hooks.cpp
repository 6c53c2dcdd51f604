/*
 * Locates a repository's hook and runs it as a bounded child process, then reports how it exited.
 * find_hook picks the folder (core.hooksPath, or hooks/ in the common git folder) and accepts only
 * an executable regular file. run_hook_unchecked builds the request: shell fallback, working
 * folder, environment, output limit and cancel check. It maps cancellation and timeout to their
 * own errors. run_hook adds the non-zero-exit failure on top. The public gc:: functions discover
 * the repository from a path first, and readable_output cleans the captured bytes.
 */
#include "repo/ops/hooks.h"

#include <unistd.h>

#include <sys/stat.h>

#include <fstream>

#include "base/text.h"
#include "repo/discover.h"
#include "repo/ops/hooks_p.h"
#include "toolkit/sys/bounded_command.h"

namespace gc {
namespace fs = std::filesystem;
namespace bc = tk::bounded_command;

namespace {

// Whether the file is one the system runs itself: a "#!" script or an ELF binary.
bool starts_like_a_program(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char head[4] = {};
    // At most four bytes are read; gcount bounds the view, so a shorter or unreadable file
    // compares only what it has and goes to the shell.
    in.read(head, sizeof head);
    std::string_view start(head, static_cast<size_t>(in.gcount()));
    return start.starts_with("#!") || start.starts_with("\x7f" "ELF");
}

} // namespace

namespace detail {

fs::path hook_folder(git_repository* repo) {
    const char* workdir = git_repository_workdir(repo);
    // The work directory is null for a bare repository, so the git folder stands in.
    return fs::path(workdir ? workdir : git_repository_path(repo));
}

Result<std::optional<fs::path>> find_hook(git_repository* repo, std::string_view name) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) < 0)
        return std::unexpected(git_error("read the configuration"));
    GitPtr<git_config> config(raw);
    fs::path folder;
    GitValue<git_buf> configured;
    // An empty core.hooksPath counts as unset; the else branch clears the lookup's error before
    // using hooks/.
    if (git_config_get_path(&configured, config.get(), "core.hooksPath") == 0 && configured->size > 0) {
        folder = fs::path(std::string(configured->ptr, configured->size));
        if (folder.is_relative())
            folder = hook_folder(repo) / folder;
    } else {
        git_error_clear();
        folder = fs::path(git_repository_commondir(repo)) / "hooks";
    }
    fs::path file = folder / std::string(name);
    struct stat st {};
    // A missing file, a directory or one without execute permission is no error; the empty result
    // makes the caller report ran == false.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(file.c_str(), X_OK) != 0)
        return std::optional<fs::path>{};
    return std::optional<fs::path>(file);
}

Result<HookRun> run_hook_unchecked(git_repository* repo, const HookCall& call, const HookControl& control,
                                   const std::function<bool()>& stop) {
    HookRun run;
    run.name = call.name;
    auto file = TRY(find_hook(repo, call.name));
    if (!file)
        return run;
    bc::Request request;
    request.program = file->string();
    request.args = call.args;
    // A script without a "#!" line cannot be executed directly; git then runs it with the shell, and so
    // do we.
    if (!starts_like_a_program(*file)) {
        // The hook's path becomes the shell's first argument: args {"x"} run as /bin/sh HOOK x.
        request.args.insert(request.args.begin(), request.program);
        request.program = "/bin/sh";
    }
    request.input = call.input;
    request.output_limit = k_hook_output_limit;
    request.timeout = control.timeout;
    request.working_dir = hook_folder(repo).string();
    request.stderr_mode = bc::Stderr::Merge;
    request.keep = bc::Keep::Tail;
    // The hook finds the repository from the folder it starts in, as under git; what this process may have
    // inherited must not point it elsewhere.
    request.unset_environment = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR",
                                 "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_PREFIX"};
    // GIT_PREFIX is removed from the inherited environment above and given back here as empty.
    request.environment = {{"GIT_PREFIX", ""}};
    // git names the git folder only where it did not find it as the work tree's .git folder: "." in a bare
    // repository, the folder a .git file points to in a linked work tree or a submodule.
    std::error_code ec;
    if (git_repository_is_bare(repo)) {
        request.environment.emplace_back("GIT_DIR", ".");
    } else if (fs::is_regular_file(hook_folder(repo) / ".git", ec)) {
        std::string gitdir = git_repository_path(repo);
        // Trailing slashes go, but a lone "/" stays: ".git/worktrees/w/" becomes
        // ".git/worktrees/w".
        while (gitdir.size() > 1 && gitdir.back() == '/')
            gitdir.pop_back();
        request.environment.emplace_back("GIT_DIR", gitdir);
    }
    // The call's own variables come after the fixed ones.
    for (const auto& entry : call.environment)
        request.environment.push_back(entry);
    const std::atomic<bool>* cancel = control.cancel;
    if (cancel || stop)
        request.cancelled = [cancel, &stop] { return (cancel && cancel->load()) || (stop && stop()); };
    auto ran = bc::run(request);
    if (!ran) {
        switch (ran.error().code()) {
        // Cancellation and timeout get short messages of their own; any other failure keeps its
        // chain with this step as context.
        case base::ErrorCode::Cancelled: return base::fail(base::ErrorCode::Cancelled, call.name + " hook cancelled");
        case base::ErrorCode::DeadlineExceeded:
            return base::fail(base::ErrorCode::DeadlineExceeded, call.name + " hook timed out");
        default: return std::unexpected(std::move(ran).error().context("run the " + call.name + " hook"));
        }
    }
    run.ran = true;
    run.exit_status = ran->exit_status;
    run.truncated = ran->truncated;
    // With the tail kept, the first kept byte may sit inside a character, hence the cut flag.
    run.output = readable_output(ran->stdout_bytes, ran->truncated);
    return run;
}

Result<HookRun> run_hook(git_repository* repo, const HookCall& call, const HookControl& control,
                         const std::function<bool()>& stop) {
    HookRun run = TRY(run_hook_unchecked(repo, call, control, stop));
    // A missing hook or a zero exit is returned unchanged.
    if (!run.ran || run.exit_status == 0)
        return run;
    std::string headline = call.name + " hook failed (exit " + std::to_string(run.exit_status) + ")";
    if (run.output.empty())
        return base::fail(base::ErrorCode::FailedPrecondition, headline);
    // The hook's output becomes the innermost message under the headline, so messages().back() is
    // what the hook wrote.
    return std::unexpected(Error::msg(run.output).context(headline, base::ErrorCode::FailedPrecondition));
}

} // namespace detail

std::string readable_output(std::string_view bytes, bool cut_at_start) {
    if (cut_at_start)
        while (!bytes.empty() && (static_cast<unsigned char>(bytes.front()) & 0xC0) == 0x80)
            bytes.remove_prefix(1);
    std::string text = base::lossy_utf8(bytes);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass through as parts of UTF-8 sequences.
        if (c == '\n' || c == '\t' || (u >= 0x20 && u != 0x7F)) {
            out.push_back(c);
        } else {
            out.push_back('^');
            // Caret notation adds 0x40: 0x01 shows as ^A, ESC (0x1B) as ^[, DEL as ^?.
            out.push_back(u == 0x7F ? '?' : static_cast<char>(u + 0x40));
        }
    }
    return out;
}

Result<std::optional<fs::path>> find_hook(const fs::path& repo_path, std::string_view name) {
    auto repo = TRY(discover_repository(repo_path));
    return detail::find_hook(repo.get(), name);
}

Result<HookRun> run_hook(const fs::path& repo_path, const HookCall& call, const HookControl& control) {
    auto repo = TRY(discover_repository(repo_path));
    return detail::run_hook(repo.get(), call, control);
}

} // namespace gc
