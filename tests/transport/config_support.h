#pragma once

// A snapshot of a test repository's configuration, as the transports read it.

#include <gtest/gtest.h>

#include <git2.h>

#include "git/git_util.h"
#include "support/fixture.h"

namespace gc::testing_support {

inline GitPtr<git_config> config_of(const fixture::GitRepo& repo) {
    ensure_libgit2();
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, repo.path().c_str()), 0);
    GitPtr<git_repository> r(raw);
    git_config* snapshot = nullptr;
    EXPECT_EQ(git_repository_config_snapshot(&snapshot, r.get()), 0);
    return GitPtr<git_config>(snapshot);
}

} // namespace gc::testing_support
