// One operation in a process of its own, with or without its undo recording, for the undo benchmark.
// Usage: undo_op PATH discard|commit plain|recorded   (exit status 1 when the operation fails)

#include <cstdio>
#include <string>

#include "repo/ops/commit_ops.h"
#include "repo/ops/worktree_ops.h"
#include "repo/undo/undo.h"

namespace {

constexpr const char* k_file = "d0/s0/f0.txt";

gc::Result<void> operate(const std::string& repo, const std::string& op) {
    if (op == "discard")
        return gc::discard_file(repo, k_file);
    TRY(gc::create_commit(repo, "bench commit\n"));
    return {};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: undo_op PATH discard|commit plain|recorded\n");
        return 2;
    }
    std::string repo = argv[1], op = argv[2], mode = argv[3];
    if (mode == "plain")
        return operate(repo, op) ? 0 : 1;
    using gc::undo::Scope;
    Scope scope = op == "discard" ? Scope{.paths = {k_file}}
                                  : Scope{.refs = {"HEAD"}, .worktree = Scope::Worktree::Untouched};
    auto recording = gc::undo::begin(repo, op == "discard" ? gc::undo::Kind::Discard : gc::undo::Kind::Commit,
                                     op + " " + k_file, std::move(scope));
    if (!recording)
        return 1;
    auto done = operate(repo, op);
    auto entry = gc::undo::finish(std::move(*recording));
    if (!done || !entry || !*entry) {
        std::fprintf(stderr, "%s\n", !done ? done.error().chain().c_str() : !entry ? entry.error().chain().c_str() : "nothing recorded");
        return 1;
    }
    return 0;
}
