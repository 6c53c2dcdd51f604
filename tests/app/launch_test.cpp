/*
 * Exercises the program's start-up. The built binary runs as a child process for --stage-commit
 * and for screenshots with no display, while build_app, scene_app and the launch argument parser
 * are called in-process. ScopedEnv sets or clears the GIT_CLIENT_* variables around each
 * in-process call, because build_app reads them when it runs. The current directory is switched
 * only around the calls that must see it.
 */
#include <gtest/gtest.h>

#include <QImage>

#include "launch/launch.h"
#include "repo/demo.h"
#include "support/fixture.h"

using namespace gc;
using fixture::GitRepo;

namespace {

// GIT_CLIENT_BINARY is a macro that must be defined at compile time with the path of the program
// under test.
const std::string k_binary = GIT_CLIENT_BINARY;

// Runs the program without a display and without the launch variables of the test process.
fixture::CommandResult run_client(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                  const std::vector<std::string>& env = {}) {
    // Running through env with -u strips the display variables, so the child has no display to
    // find. It also strips GIT_CLIENT_REPO and GIT_CLIENT_SAMPLE, so only the directory and the
    // arguments choose the repository.
    std::vector<std::string> argv{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "GIT_CLIENT_REPO",
                                  "-u", "GIT_CLIENT_SAMPLE", "-u", "QT_QPA_PLATFORM"};
    // Extra NAME=VALUE entries go after the unsets and before the program, so env sets them for
    // the child only.
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(k_binary);
    argv.insert(argv.end(), args.begin(), args.end());
    return fixture::run(argv, cwd);
}

QSize image_size(const std::filesystem::path& path) {
    // A missing or unreadable file gives an image whose size will not match any of the expected
    // dimensions.
    QImage image(QString::fromStdString(path.string()));
    return image.size();
}

// Sets an environment variable for one scope.
struct ScopedEnv {
    std::string name;
    // Holds the value from before the change and stays empty when the variable was unset, so the
    // destructor can tell restoring from removing.
    std::optional<std::string> old;
    // The old value is read before it is overwritten; a null value unsets the variable instead of
    // setting it.
    ScopedEnv(const char* n, const char* value) : name(n) {
        if (const char* o = std::getenv(n))
            old = o;
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    // Restores the earlier value, or removes the variable if it had none, so later tests see the
    // environment as it was.
    ~ScopedEnv() {
        if (old)
            setenv(name.c_str(), old->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

} // namespace

TEST(Launch, StageCommitCommitsInTheWorkTreeAbove) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.write("sub/b.txt", "b\n");
    auto below = repo.path() / "sub";
    // Run from sub, the commit still goes to the work tree above and stages sub/b.txt along with
    // a.txt. The screenshot argument is ignored while committing. The success line names the
    // directory the program started in, together with the 7-character short id.
    auto r = run_client({"--stage-commit", "First commit", "--shots-narrow", "ignored.png"}, below);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string id = fixture::chomp(repo.git({"rev-parse", "--short=7", "HEAD"}));
    EXPECT_EQ(r.out, "git_client: committed " + id + " to " + below.string() + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "First commit\n");
    EXPECT_EQ(repo.git({"ls-files"}), "a.txt\nsub/b.txt\n");
    EXPECT_FALSE(std::filesystem::exists(below / "ignored.png"));

    repo.write("a.txt", "changed\n");
    // Started from "/", only the environment variable can point the program at the repository.
    r = run_client({"--stage-commit", "Second"}, "/", {"GIT_CLIENT_REPO=" + repo.path().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Second\n");

    // Nothing to stage: refused, never an empty commit.
    std::string before = repo.head();
    r = run_client({"--stage-commit", "Nothing"}, repo.path());
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, "git-client: could not create commit: there are no staged changes to commit\n");
    EXPECT_EQ(repo.head(), before);

    // A failing pre-commit hook stops it, and its output is shown.
    repo.write("a.txt", "hooked\n");
    repo.write(".git/hooks/pre-commit", "#!/bin/sh\necho 'not today'\nexit 1\n");
    // owner_all with the default replace option makes the hook executable, which git requires
    // before it will run a hook.
    std::filesystem::permissions(repo.path() / ".git/hooks/pre-commit", std::filesystem::perms::owner_all);
    r = run_client({"--stage-commit", "Hooked"}, repo.path());
    EXPECT_NE(r.status, 0);
    // The expected text ends in two newlines: the hook's output keeps its own newline and the
    // message adds one more.
    EXPECT_EQ(r.err, "git-client: could not create commit: pre-commit hook failed (exit 1): not today\n\n");
    EXPECT_EQ(repo.head(), before);

    fixture::TempDir nowhere;
    // In a directory with no repository above it, nothing goes to stdout and the error names the
    // start directory.
    r = run_client({"--stage-commit", "x"}, nowhere.path());
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "git-client: could not stage changes: no git repository at or above " + nowhere.path().string() +
                         "\n");
}

TEST(Launch, ShotsWithoutADisplay) {
    fixture::TempDir dir;
    auto narrow = dir.path() / "narrow.png";
    // --shots-narrow writes a 680 by 860 image and reports it on stdout, while --shot below writes
    // 1280 by 800 without printing anything.
    auto r = run_client({"--shots-narrow", narrow.string(), "--scene", "branches"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "git_client: wrote shot to " + narrow.string() + "\n");
    EXPECT_EQ(image_size(narrow), QSize(680, 860));

    auto wide = dir.path() / "wide.png";
    r = run_client({"--scene", "history", "--shot", wide.string()}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(image_size(wide), QSize(1280, 800));

    // Both shots: the narrow one first, then the launcher's own.
    auto both_narrow = dir.path() / "n2.png", both_wide = dir.path() / "w2.png";
    r = run_client({"--shots-narrow", both_narrow.string(), "--shot", both_wide.string()}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(image_size(both_narrow), QSize(680, 860));
    EXPECT_EQ(image_size(both_wide), QSize(1280, 800));

    // An unknown scene name ends the program with exit status 2.
    r = run_client({"--scene", "nowhere"}, dir.path());
    EXPECT_EQ(r.status, 2);
}

TEST(Launch, BuildAppChoosesTheRepository) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    std::filesystem::create_directories(repo.path() / "deep/er");
    {
        // The variable names a subdirectory, yet the repository opened is its root. equivalent
        // compares the files themselves, so a differently spelled path to the same folder still
        // matches.
        ScopedEnv env("GIT_CLIENT_REPO", (repo.path() / "deep/er").c_str());
        // "0" keeps the demonstration off, so the repository variable decides.
        ScopedEnv sample("GIT_CLIENT_SAMPLE", "0");
        auto app = build_app();
        EXPECT_FALSE(app->no_repository);
        ASSERT_TRUE(app->repo_path);
        EXPECT_TRUE(std::filesystem::equivalent(*app->repo_path, repo.path()));
        EXPECT_EQ(app->snapshot.commits.size(), 1u);
    }
    {
        // The demonstration is a repository of its own, in a folder that goes with the application.
        ScopedEnv sample("GIT_CLIENT_SAMPLE", "yes");
        auto app = build_app();
        ASSERT_TRUE(app->repo_path);
        auto demo = std::static_pointer_cast<DemoRepository>(app->keep_alive);
        ASSERT_TRUE(demo);
        EXPECT_TRUE(std::filesystem::equivalent(*app->repo_path, demo->workdir()));
        EXPECT_EQ(app->snapshot.name, "renderer");
        // The folder path is copied out before the pointers are reset, since demo cannot be asked
        // for it afterwards.
        const std::filesystem::path folder = demo->folder();
        EXPECT_TRUE(std::filesystem::exists(folder / "renderer/.git"));
        EXPECT_TRUE(std::filesystem::exists(folder / "renderer.git/HEAD"));
        // Dropping the test's own pointer leaves the folder in place while the app still holds
        // one; only releasing the app removes it.
        demo.reset();
        EXPECT_TRUE(std::filesystem::exists(folder));
        app.reset();
        EXPECT_FALSE(std::filesystem::exists(folder));
    }
    fixture::TempDir nowhere;
    {
        ScopedEnv env("GIT_CLIENT_REPO", nullptr);
        ScopedEnv sample("GIT_CLIENT_SAMPLE", "");
        auto cwd = std::filesystem::current_path();
        // The directory is restored right after build_app, before any assertion can return from
        // the test, so later tests do not run in the temporary folder.
        std::filesystem::current_path(nowhere.path());
        auto app = build_app();
        std::filesystem::current_path(cwd);
        EXPECT_TRUE(app->no_repository);
        EXPECT_EQ(app->path_input.text(), nowhere.path().string());
        // With no repository found, the path field holds the current directory and no status
        // message is set.
        EXPECT_FALSE(app->status_message);
    }
    // A variable that is not text opens nothing, not the repository of the current directory.
    {
        // A lone 0xE9 byte is not valid UTF-8. Although the current directory is a repository,
        // nothing is opened.
        ScopedEnv env("GIT_CLIENT_REPO", "/tmp/caf\xe9");
        ScopedEnv sample("GIT_CLIENT_SAMPLE", "0");
        auto cwd = std::filesystem::current_path();
        std::filesystem::current_path(repo.path());
        auto app = build_app();
        std::filesystem::current_path(cwd);
        EXPECT_TRUE(app->no_repository);
        EXPECT_FALSE(app->repo_path);
        ASSERT_TRUE(app->status_message);
        EXPECT_EQ(*app->status_message, "GIT_CLIENT_REPO is not valid UTF-8; no repository was opened");
    }
    // A path on the command line (a folder, or a file from the desktop's "Open with") wins over the
    // environment, the demonstration included.
    {
        ScopedEnv env("GIT_CLIENT_REPO", nowhere.path().c_str());
        ScopedEnv sample("GIT_CLIENT_SAMPLE", "1");
        // A folder inside the repository and a file in it both resolve to the repository root,
        // even though the environment points elsewhere and asks for the demonstration.
        for (const auto& given : {repo.path() / "deep", repo.path() / "a.txt"}) {
            SCOPED_TRACE(given.string());
            auto app = build_app(given);
            ASSERT_TRUE(app->repo_path);
            EXPECT_TRUE(std::filesystem::equivalent(*app->repo_path, repo.path()));
        }
    }
}

TEST(Launch, ScenesShowTheDemonstrationRepository) {
    // All three variables are cleared for the whole test, so only the arguments to scene_app
    // differ between the calls.
    ScopedEnv repo("GIT_CLIENT_REPO", nullptr);
    ScopedEnv sample("GIT_CLIENT_SAMPLE", nullptr);
    ScopedEnv flap("GIT_CLIENT_FLAP_OPEN", nullptr);
    // With no scene name, the demo opens on the Changes screen with src/render/scene.cpp selected
    // and the flap closed; passing true as the first argument opens the flap.
    auto plain = scene_app(false, std::nullopt);
    EXPECT_EQ(plain->snapshot.name, "renderer");
    ASSERT_TRUE(plain->repo_path);
    ASSERT_NE(plain->selected_entry(), nullptr);
    EXPECT_EQ(plain->selected_entry()->path, "src/render/scene.cpp");
    EXPECT_EQ(plain->screen, Screen::Changes);
    EXPECT_FALSE(plain->flap.user_open);
    EXPECT_TRUE(scene_app(false, "split")->view_settings.split);
    EXPECT_EQ(scene_app(false, "history")->screen, Screen::History);
    EXPECT_EQ(scene_app(false, "branches")->screen, Screen::Branches);
    EXPECT_EQ(scene_app(false, "commit")->commit_input.text(), "Flush the blur pass before presenting");
    EXPECT_TRUE(scene_app(false, "discard")->discard_confirm.file_armed());
    // The "empty" scene shows the no-repository screen with a blank path field.
    auto empty = scene_app(false, "empty");
    EXPECT_TRUE(empty->no_repository);
    EXPECT_EQ(empty->path_input.text(), "");
    EXPECT_EQ(scene_app(true, "other")->flap.user_open, true);
}

TEST(Launch, OnePathArgumentNamesTheRepository) {
    auto config = launch_config();
    // One positional argument becomes the path, and a second is refused with InvalidArgument; the
    // help text shows PATH as the optional trailing argument.
    auto one = tk::parse_launch_args(config, {"/some/repo"});
    ASSERT_TRUE(one) << one.error().chain();
    EXPECT_EQ(one->path, "/some/repo");
    auto two = tk::parse_launch_args(config, {"/some/repo", "/another"});
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message(), "unexpected argument /another");
    EXPECT_EQ(two.error().code(), base::ErrorCode::InvalidArgument);
    EXPECT_NE(tk::launch_help(config, "git-client").find("Usage: git-client [options] [PATH]"), std::string::npos);
}
