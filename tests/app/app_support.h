#pragma once

// What the application's tests share: an application over a real repository, and waiting for a commit
// the window started on its worker.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "app/app.h"
#include "app/catalog.h"
#include "support/fixture.h"

namespace apptest {

inline std::unique_ptr<gc::GitClientApp> app_on(const fixture::GitRepo& repo) {
    EXPECT_TRUE(gc::install_catalog());
    auto loaded = gc::load_snapshot(repo.path());
    if (!loaded)
        throw std::runtime_error("no repository");
    return std::make_unique<gc::GitClientApp>(std::move(*loaded), repo.path());
}

// Waits until a commit started from the window has ended and its result is taken.
inline void finish_commit(gc::GitClientApp& app) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (app.committing() && std::chrono::steady_clock::now() < until) {
        app.poll_commit();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace apptest
