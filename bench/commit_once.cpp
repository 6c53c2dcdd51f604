// One commit of the staged changes in a process of its own, for whole-process comparisons with
// `git commit -m`. Usage: commit_once PATH MESSAGE   (exit status 1 when nothing is committed)

#include <cstdio>

#include "repo/ops/commit_ops.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: commit_once PATH MESSAGE\n");
        return 2;
    }
    auto made = gc::commit_staged(argv[1], gc::CommitRequest{.message = argv[2]});
    if (!made) {
        std::fprintf(stderr, "%s\n", made.error().chain().c_str());
        return 1;
    }
    std::printf("%s\n", made->short_id.c_str());
    return 0;
}
