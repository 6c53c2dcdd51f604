// One line staging as a whole process, for stage_lines_bench:
//   stage_lines_once REPO PATH OLD_START OLD_LINES NEW_START NEW_LINES DIGEST POSITION...
// stages the lines at those positions of the work-tree hunk with that identity, as the window does when
// "Stage lines" is pressed. Exits 1 with the failure on standard error.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "repo/ops/worktree_ops.h"

int main(int argc, char** argv) {
    if (argc < 9) {
        std::fprintf(stderr, "usage: stage_lines_once REPO PATH OLD_START OLD_LINES NEW_START NEW_LINES DIGEST POSITION...\n");
        return 2;
    }
    auto number = [](const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 10)); };
    gc::HunkIdentity hunk;
    hunk.old_start = number(argv[3]);
    hunk.old_lines = number(argv[4]);
    hunk.new_start = number(argv[5]);
    hunk.new_lines = number(argv[6]);
    hunk.digest = argv[7];
    std::vector<size_t> lines;
    for (int i = 8; i < argc; ++i)
        lines.push_back(number(argv[i]));
    auto staged = gc::stage_lines(argv[1], argv[2], hunk, lines);
    if (!staged) {
        std::fprintf(stderr, "%s\n", staged.error().chain().c_str());
        return 1;
    }
    return 0;
}
