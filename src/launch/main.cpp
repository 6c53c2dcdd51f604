// Until the window exists, the program reports what it loaded from the repository on standard output.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "repo/snapshot.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    fs::path start = argc > 1 ? fs::path(argv[1]) : fs::current_path();
    if (const char* env = std::getenv("GIT_CLIENT_REPO"); env && *env && argc <= 1)
        start = env;

    auto workdir = gc::discover_workdir(start);
    auto loaded = gc::load_snapshot(workdir.value_or(start));
    if (!loaded) {
        std::cerr << "git-client: no git repository at or above " << start.string() << "\n";
        return 1;
    }
    const gc::RepoSnapshot& s = loaded->snapshot;
    std::cout << "Git Client: the window is not built yet; this is what the repository holds.\n"
              << "repository " << s.name << " (" << s.workdir << ") on " << s.head_label << "\n"
              << "staged " << s.staged.size() << ", unstaged " << s.unstaged.size() << ", untracked "
              << s.untracked.size() << "\n";
    for (const auto* list : {&s.staged, &s.unstaged, &s.untracked})
        for (const auto& e : *list)
            std::cout << "  " << gc::status_letter(e.kind) << " " << e.path << " +" << e.additions << " -"
                      << e.deletions << "\n";
    std::cout << "commits " << s.commits.size() << " in " << s.graph_width << " lanes, branches " << s.branches.size()
              << ", tags " << s.tags.size() << ", stashes " << s.stashes.size() << ", remotes " << s.remotes.size()
              << "\n";
    return 0;
}
