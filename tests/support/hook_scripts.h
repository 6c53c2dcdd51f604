#pragma once

// Hook scripts for tests: written as /bin/sh scripts, executable unless asked otherwise.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string_view>

namespace hooks {

inline void write(const std::filesystem::path& file, std::string_view body, bool executable = true) {
    std::filesystem::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\n" << body;
    }
    ::chmod(file.c_str(), executable ? 0755 : 0644);
}

// Appends to .git/hooks.log one line per run: the hook's name, its arguments, where it runs and what of
// git's environment it sees (the author date only as set or not: it is the time of the commit).
inline constexpr std::string_view k_recorder =
    "top=$(git rev-parse --show-toplevel)\n"
    "where=elsewhere; [ \"$(pwd -P)\" = \"$(cd \"$top\" && pwd -P)\" ] && where=root\n"
    "printf '%s %s|%s|index=%s editor=%s prefix=%s dir=%s worktree=%s author=%s <%s> date=%s\\n' "
    "\"$(basename \"$0\")\" \"$*\" \"$where\" \"${GIT_INDEX_FILE-unset}\" \"${GIT_EDITOR-unset}\" "
    "\"${GIT_PREFIX-unset}\" \"${GIT_DIR-unset}\" \"${GIT_WORK_TREE-unset}\" \"${GIT_AUTHOR_NAME-unset}\" "
    "\"${GIT_AUTHOR_EMAIL-unset}\" \"${GIT_AUTHOR_DATE:+set}\" >> \"$(git rev-parse --git-dir)/hooks.log\"\n";

} // namespace hooks
