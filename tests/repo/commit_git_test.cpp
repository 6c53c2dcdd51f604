// Commits made as `git commit` makes them, judged by git on a twin repository.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "repo/ops/commit_ops.h"
#include "support/fixture.h"
#include "support/gnupg_home.h"
#include "support/hook_scripts.h"

using namespace gc;
using fixture::chomp;
using fixture::GitRepo;
namespace fs = std::filesystem;
using fixture::ScopedEnv;

namespace {

// A clone of `from` in `dir`, with the same identity, for git to do there what we do in `from`.
GitRepo twin_of(const GitRepo& from, const fixture::TempDir& dir) {
    // Cloning copies history and branches but not .git/hooks or local config, so callers write
    // hooks and config into both repositories after this. Branches other than the checked-out one
    // appear in the clone only as origin/<name>.
    fixture::run({"git", "clone", "-q", from.path().string(), (dir.path() / "twin").string()}, dir.path());
    return GitRepo(dir.path() / "twin", GitRepo::Init::WithIdentity);
}

// The message part of HEAD's commit object.
std::string head_message(const GitRepo& repo) {
    std::string raw = repo.git({"cat-file", "commit", "HEAD"});
    // A commit object's headers end at its first blank line, so skipping past the first "\n\n"
    // leaves the stored message whole, including later blank lines and the trailing newline.
    return raw.substr(raw.find("\n\n") + 2);
}

} // namespace

TEST(CommitAsGit, HooksDecideWhetherTheCommitIsMade) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    // base holds the commit id, so each refusal below can prove HEAD did not move.
    std::string base = repo.commit_all("base");
    repo.write("a.txt", "b\n");
    repo.git({"add", "a.txt"});

    // A failing pre-commit stops the commit; its output comes with the refusal.
    hooks::write(repo.path() / ".git/hooks/pre-commit", "echo 'lint: a.txt is wrong' >&2; exit 1\n");
    // Only the message is given, so verification is on by default and pre-commit runs. The result
    // converts to false on refusal and then carries an error with a code, a message, the list of
    // messages and a chain.
    auto refused = commit_staged(repo.path(), CommitRequest{.message = "change"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), base::ErrorCode::FailedPrecondition);
    EXPECT_EQ(refused.error().message(), "pre-commit hook failed (exit 1)");
    // The hook's stderr, trailing newline kept, is the last entry of messages() rather than part
    // of message(), so callers can show it apart from the summary.
    EXPECT_EQ(refused.error().messages().back(), "lint: a.txt is wrong\n");
    EXPECT_EQ(repo.head(), base);
    // create_commit, which the window calls, enforces it too.
    auto also_refused = create_commit(repo.path(), "change");
    ASSERT_FALSE(also_refused);
    EXPECT_EQ(also_refused.error().message(), "pre-commit hook failed (exit 1)");
    EXPECT_EQ(repo.head(), base);

    // A failing commit-msg stops it as well, after pre-commit passed.
    hooks::write(repo.path() / ".git/hooks/pre-commit", "exit 0\n");
    // The hook gets the message file's path as $1. "change" has no line matching the pattern, so
    // grep fails and the hook prints to stdout and exits 2.
    hooks::write(repo.path() / ".git/hooks/commit-msg", "grep -q '^JIRA-' \"$1\" || { echo no ticket; exit 2; }\n");
    auto no_ticket = commit_staged(repo.path(), CommitRequest{.message = "change"});
    ASSERT_FALSE(no_ticket);
    // chain() joins the message and the hook's output with ": ", so stdout reaches the user as
    // well as stderr; 2 in parentheses is the hook's own exit status.
    EXPECT_EQ(no_ticket.error().chain(), "commit-msg hook failed (exit 2): no ticket\n");
    EXPECT_EQ(repo.head(), base);

    // --no-verify skips both; prepare-commit-msg still runs, as under git.
    hooks::write(repo.path() / ".git/hooks/pre-commit", "exit 1\n");
    // The relative path resolves against the work tree root where hooks run. It appends, so a
    // second run would leave two lines instead of the single "prepared\n" read back below.
    hooks::write(repo.path() / ".git/hooks/prepare-commit-msg", "echo prepared >> .git/prepared\n");
    auto skipped = commit_staged(repo.path(), CommitRequest{.message = "change", .verify = Verify::NoVerify});
    ASSERT_TRUE(skipped) << skipped.error().chain();
    // HEAD^ equal to base means exactly one new commit sits on top of base.
    EXPECT_EQ(chomp(repo.git({"rev-parse", "HEAD^"})), base);
    EXPECT_EQ(repo.read(".git/prepared"), "prepared\n");
    // The message still lacks the prefix commit-msg demands, so it arriving unchanged also shows
    // that commit-msg was skipped.
    EXPECT_EQ(head_message(repo), "change\n");
}

TEST(CommitAsGit, HooksMayRewriteTheMessageAndStageFiles) {
    GitRepo ours;
    ours.write("a.txt", "a\n");
    ours.commit_all("base");
    fixture::TempDir dir;
    GitRepo twin = twin_of(ours, dir);
    // Both repositories get the same hooks and staged change, because the clone brought no hooks;
    // only the commit step differs.
    for (const GitRepo* repo : {&ours, &twin}) {
        // commit-msg appends a trailer; pre-commit stages a generated file.
        hooks::write(repo->path() / ".git/hooks/commit-msg", "printf '\\nReviewed-by: hook\\n' >> \"$1\"\n");
        // The hook's `git add` changes the index during the commit, so the trees match git's only
        // if the tree is written after pre-commit runs, not before.
        hooks::write(repo->path() / ".git/hooks/pre-commit", "date > /dev/null; echo gen > gen.txt; git add gen.txt\n");
        repo->write("a.txt", "b\n");
        repo->git({"add", "a.txt"});
    }
    auto made = commit_staged(ours.path(), CommitRequest{.message = "change"});
    ASSERT_TRUE(made) << made.error().chain();
    twin.git({"commit", "-q", "-m", "change"});
    EXPECT_EQ(head_message(ours), head_message(twin));
    // Worked example: the message file holds "change\n"; the printf appends "\nReviewed-by:
    // hook\n", giving "change\n\nReviewed-by: hook\n", with no cleanup applied after commit-msg.
    EXPECT_EQ(head_message(ours), "change\n\nReviewed-by: hook\n");
    // Comparing HEAD's tree rather than the file list catches a missing gen.txt, the file
    // pre-commit staged.
    EXPECT_EQ(ours.git({"rev-parse", "HEAD^{tree}"}), twin.git({"rev-parse", "HEAD^{tree}"}));
    EXPECT_EQ(made->summary, "change");
    EXPECT_EQ(made->id, ours.head());
    // summary is the first line only, without the trailer, and short_id is the first seven
    // characters of the full id.
    EXPECT_EQ(made->short_id, made->id.substr(0, 7));
}

TEST(CommitAsGit, NothingStagedIsRefusedAndNeverAnEmptyCommit) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    std::string base = repo.commit_all("base");
    // The work tree differs from HEAD but the index does not, so the refusal must be judged from
    // the index alone.
    repo.write("a.txt", "changed but not staged\n");
    // Unary plus turns each captureless lambda into a plain function pointer, so both fit one
    // initializer list of one type and are run against the same repository.
    for (auto* call : {+[](const fs::path& p) { return commit_staged(p, CommitRequest{.message = "x"}).error(); },
                       +[](const fs::path& p) { return create_commit(p, "x").error(); }}) {
        Error refused = call(repo.path());
        EXPECT_EQ(refused.message(), "there are no staged changes to commit");
    }
    EXPECT_EQ(repo.head(), base);

    // An amend that would leave the commit changing nothing is refused as git refuses it; one with nothing to
    // amend too.
    GitRepo fresh;
    // fresh has no commits and so no HEAD; the amend is refused before staged content is
    // considered.
    auto nothing = commit_staged(fresh.path(), CommitRequest{.message = "x", .amend = Amend::Yes});
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message(), "you have nothing to amend");
    repo.write("a.txt", "a2\n");
    std::string second = repo.commit_all("second");
    // Staging a.txt back to its base content means amending "second" would give it the same tree
    // as its parent, a commit that changes nothing.
    repo.write("a.txt", "a\n");
    repo.git({"add", "a.txt"});
    // An empty message with amend keeps HEAD's message, so the refusal here comes only from the
    // empty change.
    auto empty_amend = commit_staged(repo.path(), CommitRequest{.message = "", .amend = Amend::Yes});
    ASSERT_FALSE(empty_amend);
    EXPECT_EQ(empty_amend.error().message(),
              "you asked to amend the most recent commit, but doing so would make it empty");
    EXPECT_EQ(repo.head(), second);
    // git itself refuses the same amend in the same repository, after ours refused and left HEAD
    // at second.
    EXPECT_NE(repo.git_result({"commit", "--amend", "--no-edit"}).status, 0);
}

TEST(CommitAsGit, MessagesAreCleanedAsGitCleansThem) {
    // messy has spaces around the summary, runs of blank lines, a "#" line and trailing blank
    // lines, so each cleanup mode leaves a visibly different result.
    const std::string messy = "  Summary  \n\n\n# a comment\nbody  \n\n\n";
    struct Case {
        const char* name;
        std::vector<std::string> config;  // -c settings for both
        MessageSource source;
        Signoff signoff;
        std::vector<std::string> git_args; // how git is asked for the same
    };
    const Case cases[] = {
        {"given: whitespace by default", {}, MessageSource::Given, Signoff::No, {"-m", messy}},
        {"given, strip configured", {"commit.cleanup=strip"}, MessageSource::Given, Signoff::No, {"-m", messy}},
        {"given, verbatim", {"commit.cleanup=verbatim"}, MessageSource::Given, Signoff::No, {"-m", messy}},
        {"given, another comment character", {"commit.cleanup=strip", "core.commentChar=;"}, MessageSource::Given,
         Signoff::No, {"-m", "Summary\n; gone\n# kept\n"}},
        {"edited: strip by default", {}, MessageSource::Edited, Signoff::No, {"-F", "msg", "-e"}},
        // git's editor would add its help text; without it, as in the window, the file alone tells.
        {"edited, whitespace configured", {"commit.cleanup=whitespace"}, MessageSource::Edited, Signoff::No,
         {"-F", "msg"}},
        {"signed off", {}, MessageSource::Given, Signoff::Yes, {"-s", "-m", messy}},
        {"signed off onto trailers", {}, MessageSource::Given, Signoff::Yes,
         {"-s", "-m", "Summary\n\nbody\n\nFixes: #1\nCo-authored-by: A <a@example.com>\n"}},
        {"signed off once", {}, MessageSource::Given, Signoff::Yes,
         {"-s", "-m", "Summary\n\nSigned-off-by: Test User <test@example.com>\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo ours;
        ours.write("a.txt", "a\n");
        ours.commit_all("base");
        fixture::TempDir dir;
        GitRepo twin = twin_of(ours, dir);
        // For "-F" cases ours is given messy and git reads it from a file named msg; otherwise the
        // message is git's last argument, the one after "-m".
        bool from_file = c.git_args.front() == "-F";
        std::string message = from_file ? messy : c.git_args.back();
        for (const auto& setting : c.config) {
            size_t eq = setting.find('=');
            // Each setting is split at its first '=', so "core.commentChar=;" sets that key to
            // ";". Both repositories get the same config, so cleanup follows config on both sides.
            ours.git({"config", setting.substr(0, eq), setting.substr(eq + 1)});
            twin.git({"config", setting.substr(0, eq), setting.substr(eq + 1)});
        }
        for (const GitRepo* repo : {&ours, &twin}) {
            repo->write("a.txt", "b\n");
            repo->git({"add", "a.txt"});
        }
        // "../msg" from the twin's root is dir/msg, the path the "msg" placeholder in git_args is
        // mapped to below.
        twin.write("../msg", message);
        auto made = commit_staged(ours.path(), CommitRequest{.message = message, .signoff = c.signoff,
                                                             .source = c.source});
        ASSERT_TRUE(made) << made.error().chain();
        // core.editor=true lets "-e" run an editor that leaves the file as it is, so git still
        // cleans the message as an edited one without a terminal.
        std::vector<std::string> args = {"-c", "core.editor=true", "commit", "-q"};
        for (const auto& a : c.git_args)
            args.push_back(a == "msg" ? (dir.path() / "msg").string() : a);
        twin.git(args);
        // Only messages are compared, since ids and dates differ between the two commits.
        EXPECT_EQ(head_message(ours), head_message(twin));
    }
}

TEST(CommitAsGit, ReflogEntriesAreGits) {
    // Two separate repositories, not a clone, so each starts with no commits and the first step is
    // a root commit on both sides.
    GitRepo ours, twin;
    // step runs our operation, then the matching git command on the twin, then compares the newest
    // reflog subject for HEAD and for main. After the detach, main's entry must stay the amend's
    // on both sides.
    auto step = [&](auto&& ours_step, const std::vector<std::string>& git_args) {
        ASSERT_TRUE(ours_step()) << "our step failed";
        twin.git(git_args);
        EXPECT_EQ(ours.git({"reflog", "-1", "--format=%gs"}), twin.git({"reflog", "-1", "--format=%gs"}));
        EXPECT_EQ(ours.git({"reflog", "-1", "--format=%gs", "main"}), twin.git({"reflog", "-1", "--format=%gs", "main"}));
    };
    for (const GitRepo* repo : {&ours, &twin}) {
        repo->write("a.txt", "a\n");
        repo->git({"add", "a.txt"});
    }
    // The message has uneven spaces and a body, so the check shows the reflog subject is built
    // from the message's first line the way git builds it, not from the raw text.
    step([&] { return commit_staged(ours.path(), CommitRequest{.message = "  first   one \nbody"}).has_value(); },
         {"commit", "-q", "-m", "  first   one \nbody"});
    for (const GitRepo* repo : {&ours, &twin}) {
        repo->write("a.txt", "b\n");
        repo->git({"add", "a.txt"});
    }
    step([&] { return commit_staged(ours.path(), CommitRequest{.message = "second"}).has_value(); },
         {"commit", "-q", "-m", "second"});
    // An amend writes a reflog entry worded differently from a plain commit's, and ours must use
    // git's wording.
    step([&] { return commit_staged(ours.path(), CommitRequest{.message = "reworded", .amend = Amend::Yes}).has_value(); },
         {"commit", "-q", "--amend", "-m", "reworded"});
    // Detaching at the current commit leaves main where it is, so the next commit moves HEAD only.
    for (const GitRepo* repo : {&ours, &twin})
        repo->git({"checkout", "-q", "--detach"});
    for (const GitRepo* repo : {&ours, &twin}) {
        repo->write("a.txt", "c\n");
        repo->git({"add", "a.txt"});
    }
    step([&] { return commit_staged(ours.path(), CommitRequest{.message = "detached"}).has_value(); },
         {"commit", "-q", "-m", "detached"});
    // Detached, the entry is still "commit: " plus the summary; main's newest entry, checked
    // inside step, must not have gained one.
    EXPECT_EQ(ours.git({"reflog", "-1", "--format=%gs"}), "commit: detached\n");
}

TEST(CommitAsGit, PostCommitFailureIsReportedButTheCommitStands) {
    GitRepo repo;
    // post-commit runs after the commit is written, so its status 4 cannot undo the commit.
    hooks::write(repo.path() / ".git/hooks/post-commit", "echo notified; exit 4\n");
    repo.write("a.txt", "a\n");
    repo.git({"add", "a.txt"});
    auto made = commit_staged(repo.path(), CommitRequest{.message = "first"});
    ASSERT_TRUE(made) << made.error().chain();
    EXPECT_EQ(made->id, repo.head());
    // The failure reaches the caller through made->hooks, one record here holding the hook's name,
    // status 4 and captured stdout.
    ASSERT_EQ(made->hooks.size(), 1u);
    EXPECT_EQ(made->hooks[0].name, "post-commit");
    EXPECT_EQ(made->hooks[0].exit_status, 4);
    EXPECT_EQ(made->hooks[0].output, "notified\n");
}

TEST(CommitAsGit, AmendAgreesWithGitOnATwin) {
    struct Case {
        const char* name;
        bool stage;          // a change staged before amending
        const char* message; // "" keeps HEAD's
        bool root;           // amend the first commit
    };
    const Case cases[] = {
        {"reword with nothing staged", false, "reworded\n\nbody", false},
        {"staged change, message kept", true, "", false},
        {"staged change and a new message", true, "new message", false},
        {"the root commit", true, "new root", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo ours;
        ours.write("a.txt", "a\n");
        // Old dates: an amend keeps the author's and makes the committer's now.
        fixture::run({"env", "GIT_AUTHOR_DATE=2001-02-03T04:05:06 +0100", "GIT_COMMITTER_DATE=2001-02-03T04:05:06 +0100",
                      "GIT_AUTHOR_NAME=Original Author", "GIT_AUTHOR_EMAIL=orig@example.com", "sh", "-c",
                      "git add a.txt && git commit -q -m root"},
                     ours.path());
        if (!c.root) {
            ours.write("b.txt", "b\n");
            // Only author fields are set, so this commit's committer comes from the configured
            // identity and the current time.
            fixture::run({"env", "GIT_AUTHOR_DATE=2002-02-03T04:05:06 +0100", "GIT_AUTHOR_NAME=Original Author",
                          "GIT_AUTHOR_EMAIL=orig@example.com", "sh", "-c", "git add b.txt && git commit -q -m second"},
                         ours.path());
        }
        fixture::TempDir dir;
        // The twin is cloned after both commits, so both hold the same history to amend.
        GitRepo twin = twin_of(ours, dir);
        if (c.stage)
            for (const GitRepo* repo : {&ours, &twin}) {
                repo->write("c.txt", "c\n");
                repo->git({"add", "c.txt"});
            }
        auto made = commit_staged(ours.path(), CommitRequest{.message = c.message, .amend = Amend::Yes});
        ASSERT_TRUE(made) << made.error().chain();
        // An empty message in the request keeps HEAD's message, which --no-edit matches on the git
        // side.
        if (std::string(c.message).empty())
            twin.git({"commit", "-q", "--amend", "--no-edit"});
        else
            twin.git({"commit", "-q", "--amend", "-m", c.message});
        // Every commit's parents, author name, email and date, committer name and email, tree and
        // raw body are compared. Committer dates are left out, since each amend stamps its own. In
        // the root case %P is empty, so an amend that added a parent would differ.
        const char* format = "--format=%P|%an|%ae|%ad|%cn|%ce|%T|%B";
        EXPECT_EQ(ours.git({"log", format}), twin.git({"log", format}));
        EXPECT_EQ(ours.git({"log", "-1", "--format=%ad"}), twin.git({"log", "-1", "--format=%ad"}));
        // The committer date is now, not the original commit's.
        EXPECT_NE(ours.git({"log", "-1", "--format=%cd", "--date=format:%Y"}), "2001\n");
    }
}

TEST(CommitAsGit, HeadOnUpstreamTellsWhenAnAmendNeedsAForcePush) {
    GitRepo bare(GitRepo::Init::Bare);
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    // With no upstream configured the call succeeds with false rather than failing, so callers
    // treat it as no force push needed.
    auto no_upstream = head_on_upstream(repo.path());
    ASSERT_TRUE(no_upstream) << no_upstream.error().chain();
    EXPECT_FALSE(*no_upstream);
    repo.push_to_origin(bare);
    repo.git({"branch", "-q", "--set-upstream-to=origin/main"});
    // After the push HEAD is the commit origin/main points at, so amending it would rewrite what
    // the remote already has.
    EXPECT_EQ(head_on_upstream(repo.path()), true);
    repo.write("a.txt", "b\n");
    repo.commit_all("local only");
    // A commit not yet pushed is not on the upstream, so amending it needs no force push.
    EXPECT_EQ(head_on_upstream(repo.path()), false);
    repo.git({"reset", "-q", "--hard", "origin/main"});
    // A detached HEAD has no branch and so no upstream, even though it points at the pushed
    // commit.
    repo.git({"checkout", "-q", "--detach"});
    EXPECT_EQ(head_on_upstream(repo.path()), false);
}

TEST(CommitAsGit, IdentityIsFoundAsGitFindsIt) {
    struct Case {
        const char* name;
        GitRepo::Init init;
        std::vector<std::pair<const char*, std::string>> env;
        std::vector<std::pair<std::string, std::string>> config;
        bool refused;
    };
    const Case cases[] = {
        {"configured", GitRepo::Init::WithIdentity, {}, {}, false},
        {"author from the environment", GitRepo::Init::WithIdentity,
         {{"GIT_AUTHOR_NAME", "Env Author"}, {"GIT_AUTHOR_EMAIL", "author@env.example"},
          {"GIT_AUTHOR_DATE", "2005-04-07T22:13:13 +0200"}},
         {},
         false},
        {"committer from the environment", GitRepo::Init::WithIdentity,
         {{"GIT_COMMITTER_NAME", "Env Committer"}, {"GIT_COMMITTER_EMAIL", "committer@env.example"}},
         {},
         false},
        {"author.* over user.*", GitRepo::Init::WithIdentity, {}, {{"author.name", "Key Author"}, {"author.email", "key@a"}},
         false},
        {"EMAIL when no address is configured", GitRepo::Init::NoIdentity, {{"EMAIL", "mail@env.example"}},
         {{"user.name", "Named"}}, false},
        {"EMAIL and the account's own name", GitRepo::Init::NoIdentity, {{"EMAIL", "mail@env.example"}}, {}, false},
        {"user.useConfigOnly refuses EMAIL", GitRepo::Init::NoIdentity, {{"EMAIL", "mail@env.example"}},
         {{"user.name", "Named"}, {"user.useConfigOnly", "true"}}, true},
        {"nothing at all", GitRepo::Init::NoIdentity, {}, {{"user.name", "Named"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo ours(c.init);
        fixture::TempDir dir;
        GitRepo twin(dir.path() / "twin", c.init);
        // Each ScopedEnv sits behind a unique_ptr, so growing the vector never moves one, and all
        // of them live until the end of this iteration.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        // EMAIL is unset for our process in every case, and "env -u EMAIL" does the same for git,
        // so the runner's own EMAIL reaches neither side; cases that need it set it again after.
        env.push_back(std::make_unique<ScopedEnv>("EMAIL", std::nullopt));
        std::vector<std::string> git_env = {"env", "-u", "EMAIL"};
        for (const auto& [name, value] : c.env) {
            env.push_back(std::make_unique<ScopedEnv>(name, value));
            // git_env is built alongside, so git's child process gets exactly the variables set
            // for ours.
            git_env.push_back(std::string(name) + "=" + value);
        }
        for (const GitRepo* repo : {&ours, &twin}) {
            for (const auto& [key, value] : c.config)
                repo->git({"config", key, value});
            repo->write("a.txt", "a\n");
            repo->git({"add", "a.txt"});
        }
        auto made = commit_staged(ours.path(), CommitRequest{.message = "first"});
        for (const char* arg : {"git", "commit", "-q", "-m", "first"})
            git_env.push_back(arg);
        auto judged = fixture::run(git_env, twin.path());
        // The two sides must agree: ours refuses exactly when git's commit exits non-zero.
        EXPECT_EQ(!made, c.refused);
        EXPECT_EQ(judged.status != 0, c.refused) << judged.err;
        if (c.refused) {
            EXPECT_EQ(made.error().message(), "no committer identity \u2014 set user.name and user.email");
            continue;
        }
        ASSERT_TRUE(made) << made.error().chain();
        const char* format = "--format=%an|%ae|%cn|%ce";
        EXPECT_EQ(ours.git({"log", "-1", format}), twin.git({"log", "-1", format}));
        // Only the case with three variables sets GIT_AUTHOR_DATE, so only there can the author
        // dates match; elsewhere the two commits are made at different moments.
        if (c.env.size() == 3) {
            EXPECT_EQ(ours.git({"log", "-1", "--format=%ad"}), twin.git({"log", "-1", "--format=%ad"}));
        }
    }
}

TEST(CommitAsGit, TheTemplateFillsTheEditorAndMustBeEdited) {
    GitRepo ours;
    ours.write("a.txt", "a\n");
    ours.commit_all("base");
    // This is the library's head_message, taking a path, not the local helper taking a GitRepo.
    EXPECT_EQ(gc::head_message(ours.path()), "base\n");
    // With no commit.template configured the template is an empty string, not an error.
    EXPECT_EQ(message_template(ours.path()), "");
    fixture::TempDir dir;
    GitRepo twin = twin_of(ours, dir);
    const std::string text = "Summary\n\n# Explain why\n";
    const std::string edited = "Real summary\n\nBecause.\n# Explain why\n";
    // The editor script overwrites the message file ($1) with exactly `edited`, so git on the twin
    // gets the same text ours is handed as an edited message.
    hooks::write(dir.path() / "editor", "printf '" + std::string("Real summary\\n\\nBecause.\\n# Explain why\\n") +
                                            "' > \"$1\"\n");
    for (const GitRepo* repo : {&ours, &twin}) {
        repo->write("tmpl.txt", text);
        repo->git({"config", "commit.template", "tmpl.txt"});
        hooks::write(repo->path() / ".git/hooks/prepare-commit-msg", hooks::k_recorder);
        repo->write("a.txt", "b\n");
        repo->git({"add", "a.txt"});
    }
    EXPECT_EQ(message_template(ours.path()), text);

    // Committed unchanged, the template is refused, by git as by us.
    auto untouched = commit_staged(ours.path(), CommitRequest{.message = text, .source = MessageSource::Edited});
    ASSERT_FALSE(untouched);
    EXPECT_EQ(untouched.error().message(), "aborting commit; you did not edit the message");
    // core.editor=true leaves the template as it is, so git aborts too.
    EXPECT_NE(twin.git_result({"-c", "core.editor=true", "commit"}).status, 0);

    auto made = commit_staged(ours.path(), CommitRequest{.message = edited, .source = MessageSource::Edited});
    ASSERT_TRUE(made) << made.error().chain();
    twin.git({"-c", "core.editor=" + (dir.path() / "editor").string(), "commit", "-q"});
    EXPECT_EQ(head_message(ours), head_message(twin));
    // Cleanup of an edited message drops the "# Explain why" line, leaving summary, blank line and
    // body.
    EXPECT_EQ(head_message(ours), "Real summary\n\nBecause.\n");
    // git leaves GIT_EDITOR alone when its editor ran; ours is always ":" (no hook may start an editor
    // without a terminal). Everything else the hook sees is the same.
    auto without_editor = [](std::string log) {
        // Each " editor=<value>" field is removed, its value running to the next space.
        return std::regex_replace(log, std::regex(" editor=[^ ]*"), "");
    };
    EXPECT_EQ(without_editor(ours.read(".git/hooks.log")), without_editor(twin.read(".git/hooks.log")));
    // The recorded arguments of prepare-commit-msg include the message file name followed by
    // "template", showing the hook was told the message came from commit.template.
    EXPECT_NE(ours.read(".git/hooks.log").find("COMMIT_EDITMSG template|"), std::string::npos);
}

TEST(CommitAsGit, AMergeCommitIsRecordedAsGitRecordsIt) {
    GitRepo ours;
    ours.write("a.txt", "a\n");
    ours.commit_all("base");
    // side and main each get their own commit, so the merge below cannot fast-forward.
    ours.git({"checkout", "-q", "-b", "side"});
    ours.write("b.txt", "side\n");
    ours.commit_all("side work");
    ours.git({"checkout", "-q", "main"});
    ours.write("c.txt", "main\n");
    ours.commit_all("main work");
    fixture::TempDir dir;
    GitRepo twin = twin_of(ours, dir);
    // The clone has only main locally; a local side made from origin/side lets the same merge
    // command name it.
    twin.git({"branch", "-q", "side", "origin/side"});
    for (const GitRepo* repo : {&ours, &twin})
        repo->git({"merge", "-q", "--no-commit", "--no-ff", "side"});
    auto made = commit_staged(ours.path(), CommitRequest{.message = "Merge branch 'side'"});
    ASSERT_TRUE(made) << made.error().chain();
    twin.git({"commit", "-q", "-m", "Merge branch 'side'"});
    EXPECT_EQ(ours.git({"reflog", "-1", "--format=%gs"}), twin.git({"reflog", "-1", "--format=%gs"}));
    // %P lists the parents in order, so a single parent or a swapped order would differ.
    EXPECT_EQ(ours.git({"log", "-1", "--format=%P|%T|%B"}), twin.git({"log", "-1", "--format=%P|%T|%B"}));
    // MERGE_HEAD left behind would make the next commit record a merge again.
    EXPECT_FALSE(fs::exists(ours.path() / ".git/MERGE_HEAD"));
}

TEST(CommitAsGit, HooksOfALinkedWorkTreeSeeWhatGitShowsThem) {
    // The same recording hooks, a linked work tree in each of two repositories; git commits in one.
    GitRepo ours, twin;
    std::vector<fs::path> linked;
    for (const GitRepo* repo : {&ours, &twin}) {
        repo->write("a.txt", "a\n");
        repo->commit_all("base");
        for (const char* name : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit"})
            hooks::write(repo->path() / ".git/hooks" / name, hooks::k_recorder);
        fs::path wt = repo->path() / "linked";
        // The new work tree is inside the repository on a new branch, topic; its administrative
        // directory is .git/worktrees/linked, which holds its own index.
        repo->git({"worktree", "add", "-q", "-b", "topic", wt.string()});
        // a.txt is changed and staged in the linked tree only, so the main tree's index stays
        // clean.
        std::ofstream(wt / "a.txt") << "b\n";
        fixture::run({"git", "add", "a.txt"}, wt);
        linked.push_back(wt);
    }
    auto made = commit_staged(linked[0], CommitRequest{.message = "in the linked tree"});
    ASSERT_TRUE(made) << made.error().chain();
    auto judged = fixture::run({"git", "commit", "-q", "-m", "in the linked tree"}, linked[1]);
    ASSERT_EQ(judged.status, 0) << judged.err;
    auto log = [](const GitRepo& repo) {
        // The log is read from the linked tree's administrative directory, where the hooks
        // recorded while committing there.
        std::string text = repo.read(".git/worktrees/linked/hooks.log");
        // Each repository's absolute path is replaced by ROOT, so logs from repositories in
        // different places can be compared.
        for (size_t at; (at = text.find(repo.path().string())) != std::string::npos;)
            text.replace(at, repo.path().string().size(), "ROOT");
        return text;
    };
    EXPECT_EQ(log(ours), log(twin));
    // The index= field shows the hooks were pointed at the linked tree's own index, not the main
    // tree's.
    EXPECT_NE(log(ours).find("index=ROOT/.git/worktrees/linked/index"), std::string::npos) << log(ours);
}
