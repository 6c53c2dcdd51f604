#pragma once

// The identity of a hunk as the window shows it: taken from a fresh load's diff of the file, as the diff
// view takes it for its hunk buttons.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "repo/snapshot.h"

namespace test_support {

enum class Shown { WorkTree, Index };

inline gc::HunkIdentity shown_hunk(const std::filesystem::path& repo, const std::string& path, Shown side,
                                   size_t n) {
    auto loaded = gc::load_snapshot(repo);
    if (!loaded) {
        ADD_FAILURE() << "cannot load " << repo;
        return {};
    }
    auto found = loaded->diffs.find(gc::DiffKey{path, side == Shown::Index});
    if (found == loaded->diffs.end() || n >= found->second.hunks.size()) {
        ADD_FAILURE() << "no hunk " << n << " shown for " << path;
        return {};
    }
    return found->second.hunks[n].identity;
}

} // namespace test_support
