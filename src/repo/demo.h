#pragma once

// The demonstration repository: a small rendering project with staged, unstaged and untracked changes,
// a merged feature branch, tags, stashes and a remote, built as a real git repository so that the
// application runs on it exactly as on a user's.

#include <filesystem>

#include "base/error.h"

namespace gc {

namespace demo {
// Names chosen once for the sample project, used wherever the data repeats them.
inline constexpr const char* feature_branch = "feature/pipeline";
inline constexpr const char* user_name = "Ada Moreau";
inline constexpr const char* user_email = "ada.moreau@example.com";
} // namespace demo

// A demonstration repository in a private temporary folder (mode 0700): the work tree `workdir()`, named
// "renderer", and beside it the bare repository `remote()` that its remote "origin" names. The folder and
// everything in it is removed when the owner goes, or when the process ends with exit() while it is held;
// a process killed by a signal leaves it behind.
class DemoRepository {
public:
    DemoRepository(DemoRepository&& other) noexcept;
    DemoRepository& operator=(DemoRepository&& other) noexcept;
    DemoRepository(const DemoRepository&) = delete;
    DemoRepository& operator=(const DemoRepository&) = delete;
    ~DemoRepository();

    const std::filesystem::path& folder() const { return m_folder; }
    std::filesystem::path workdir() const { return m_folder / "renderer"; }
    std::filesystem::path remote() const { return m_folder / "renderer.git"; }

private:
    explicit DemoRepository(std::filesystem::path folder);
    void remove();

    std::filesystem::path m_folder; // empty once moved from
    friend base::Result<DemoRepository> make_demo_repository();
};

// Builds the demonstration repository with libgit2 in a new folder under $TMPDIR (or /tmp). Commit dates
// are set back from now, so the history reads "2 hr ago", "yesterday", "1 week ago" whenever it is built;
// the commit ids therefore differ from one start to the next. Fails when the folder cannot be made or a
// step of the build fails; nothing is left behind then.
base::Result<DemoRepository> make_demo_repository();

} // namespace gc
