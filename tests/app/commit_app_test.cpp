// Committing from the window and over automation runs git's hooks and honours amend and --no-verify; from
// the window the commit runs on a worker of its own, so a slow hook leaves the window live and can be
// cancelled.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/catalog.h"
#include "app/commands.h"
#include "app_support.h"
#include "support/fixture.h"

using namespace gc;
using apptest::app_on;
using apptest::finish_commit;
using fixture::GitRepo;
using tk::actions::DispatchOutcome;

namespace {

void hook(GitRepo& repo, const std::string& name, const std::string& body) {
    std::filesystem::path file = repo.path() / ".git" / "hooks" / name;
    std::filesystem::create_directories(file.parent_path());
    repo.write(std::filesystem::relative(file, repo.path()), "#!/bin/sh\n" + body);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
}

} // namespace

// A pre-commit hook that fails stops the window's commit and its words reach the status line; the
// "Skip hooks" toggle commits once without it, as --no-verify does.
TEST(CommitFromTheWindow, AFailingHookStopsItAndSkipHooksCommitsOnce) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    hook(repo, "pre-commit", "echo 'tabs are not allowed in a.txt' >&2\nexit 1\n");
    repo.write("a.txt", "a\tb\n");
    repo.git({"add", "a.txt"});
    std::string base = repo.head();
    auto app = app_on(repo);
    app->commit_input.set_text("Tabs");

    app->perform(commit_operation(*app));
    EXPECT_TRUE(app->committing());
    finish_commit(*app);
    EXPECT_EQ(repo.head(), base);
    EXPECT_EQ(app->status_tone, GitClientApp::StatusTone::Failure);
    EXPECT_EQ(app->status_message, "pre-commit hook failed (exit 1): tabs are not allowed in a.txt");
    EXPECT_EQ(app->commit_input.text(), "Tabs");

    app->skip_hooks = true;
    app->perform(commit_operation(*app));
    finish_commit(*app);
    EXPECT_NE(repo.head(), base);
    EXPECT_EQ(fixture::chomp(repo.git({"log", "-1", "--format=%s"})), "Tabs");
    EXPECT_FALSE(app->skip_hooks) << "the toggle is for one commit";
}

// A hook that takes long leaves the window live: other operations wait, and Escape's cancel stops the hook
// with nothing committed.
TEST(CommitFromTheWindow, ASlowHookCanBeCancelled) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    hook(repo, "pre-commit", "sleep 60\n");
    repo.write("a.txt", "b\n");
    repo.git({"add", "a.txt"});
    std::string base = repo.head();
    auto app = app_on(repo);
    app->commit_input.set_text("Slow");
    app->perform(commit_operation(*app));
    ASSERT_TRUE(app->committing());
    EXPECT_EQ(app->status_message, "Committing\u2026");
    EXPECT_EQ(app->run(op::StageAll{}).error().message(), "Wait for the commit to finish.");
    app->cancel_commit();
    finish_commit(*app);
    EXPECT_FALSE(app->committing());
    EXPECT_EQ(app->status_message, "Commit cancelled; nothing was committed");
    EXPECT_EQ(repo.head(), base);
}

// Amend over automation makes the commit `git commit --amend` makes on a twin: the same parents, author and
// author date, tree and message; undo brings the old commit back.
TEST(CommitFromTheWindow, AmendAgreesWithGitAndIsUndone) {
    auto make = [](GitRepo& r) {
        r.write("a.txt", "a\n");
        r.commit_all("base");
        r.write("a.txt", "b\n");
        r.commit_all("second");
        r.write("b.txt", "new\n");
        r.git({"add", "b.txt"});
    };
    GitRepo ours, twin;
    make(ours);
    make(twin);
    std::string before = ours.head();
    auto app = app_on(ours);
    EXPECT_EQ(app->dispatch_operation(1, "git_client.operation", encode(op::Commit{"second, with b", true})),
              DispatchOutcome::done());
    twin.git({"commit", "-q", "--amend", "-m", "second, with b"});
    const char* format = "--format=%an %ae %ad|%T|%B";
    EXPECT_EQ(ours.git({"log", "-1", format}), twin.git({"log", "-1", format}));
    EXPECT_EQ(ours.git({"rev-parse", "HEAD^"}), twin.git({"rev-parse", "HEAD^"}));
    ASSERT_TRUE(app->next_undo());
    EXPECT_EQ(app->next_undo()->description, "amend of the last commit");
    app->perform(op::Undo{});
    EXPECT_EQ(ours.head(), before);
    // With amend on, the window's editor takes the last commit's message.
    app->set_amend(true);
    EXPECT_EQ(app->commit_input.text(), "second\n");
}

// Over automation a refused commit is a failure with the hook's words, never a success.
TEST(CommitFromTheWindow, AutomationReportsAHookRefusal) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    hook(repo, "commit-msg", "echo 'say why' >&2\necho 'in two lines' >&2\nexit 3\n");
    repo.write("a.txt", "b\n");
    repo.git({"add", "a.txt"});
    auto app = app_on(repo);
    EXPECT_EQ(app->dispatch_operation(1, "git_client.operation", encode(op::Commit{"x"})),
              DispatchOutcome::failure("commit-msg hook failed (exit 3): say why \u23ce in two lines"));
    EXPECT_EQ(app->status_message, "commit-msg hook failed (exit 3): say why \u23ce in two lines");
}

// A message that is still the template is refused as git refuses it: git itself, committing each message
// written in its editor over the same template, is the judge.
TEST(CommitFromTheWindow, TemplateLeftAsItIsAbortsAsUnderGit) {
    const std::string tmpl = "Summary\n\n# Say why.\nBody line\n";
    const char* messages[] = {
        "Summary\n\n# Say why.\nBody line\n",        // as filled
        "\n\nSummary  \n\n\n# Say why.\nBody line\n\n", // blank lines and trailing blanks added
        "Summary\n\nBody line\n",                     // the comment removed
        "Summary\n\n# Say why.\nBody line\nMore\n",   // a line written
        "Other summary\n\n# Say why.\nBody line\n",   // the summary changed
        "# only a comment\n",                         // emptied
    };
    for (const char* message : messages) {
        SCOPED_TRACE(message);
        GitRepo repo;
        repo.write("a.txt", "a\n");
        repo.commit_all("base");
        repo.write("tmpl", tmpl);
        repo.write("msg", message);
        repo.write("a.txt", "b\n");
        repo.git({"add", "a.txt"});
        // The "editor" writes the message over what git put in the file (the template).
        auto judged = repo.git_result({"-c", "commit.template=tmpl", "-c",
                                       "core.editor=cp '" + (repo.path() / "msg").string() + "'", "commit", "-q"});
        bool git_aborts = judged.err.find("you did not edit the message") != std::string::npos;
        EXPECT_EQ(template_untouched(message, tmpl), git_aborts) << judged.err;
    }
}
