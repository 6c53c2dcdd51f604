// The commit's window parts beyond the commit itself: the signature of a commit in the history's detail,
// the message editor's template and column guides, and a hook's whole output.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "repo/ops/signing.h"
#include "ui/history_view.h"
#include "support/gnupg_home.h"
#include "ui_support.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextLayout>

using namespace uitest;
using fixture::chomp;
using fixture::GitRepo;
namespace fs = std::filesystem;
using fixture::ScopedEnv;
using fixture::GnupgHome;

namespace {

// Waits for the running signature check to end on its worker, takes its verdict and paints the next frame.
void finish_signature(Frame& f) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (f.app.checking_signature() && std::chrono::steady_clock::now() < until) {
        f.app.poll_signature();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    f.render();
}

// The node of the accessibility tree with this identifier; none when there is none.
const tk::AccessNode* access_node(const tk::AccessNode& node, std::string_view id) {
    if (node.identifier == id)
        return &node;
    for (const tk::AccessNode& child : node.children)
        if (const tk::AccessNode* found = access_node(child, id))
            return found;
    return nullptr;
}

std::optional<size_t> commit_index(const GitClientApp& app, const std::string& id) {
    for (size_t i = 0; i < app.snapshot.commits.size(); ++i)
        if (app.snapshot.commits[i].id == id)
            return i;
    return std::nullopt;
}

} // namespace

TEST(CommitWindow, HistoryDetailShowsWhetherTheSignatureIsGood) {
    GnupgHome signer(GnupgHome::Keys::Signer);
    GitRepo repo;
    repo.write("a.txt", "a\n");
    std::string plain = repo.commit_all("plain");
    repo.write("a.txt", "b\n");
    repo.git({"add", "a.txt"});
    repo.git({"-c", "user.signingKey=signer@example.com", "commit", "-q", "-S", "-m", "signed"});
    std::string good = repo.head();
    // The signed commit with its message changed after signing, on a branch of its own: its signature
    // no longer matches it.
    std::string raw = repo.git({"cat-file", "commit", good});
    raw.replace(raw.rfind("\n\n") + 2, std::string::npos, "tampered\n");
    std::string bad = chomp(repo.git_result({"hash-object", "-t", "commit", "-w", "--stdin"}, raw).out);
    repo.git({"branch", "tampered", bad});

    enum class Keyring : uint8_t { Signer, Empty };
    struct Case {
        const char* name;
        std::string id;
        Keyring keyring;
        std::string words;
    };
    const std::string who = "Signer <signer@example.com>";
    const Case cases[] = {
        {"unsigned", plain, Keyring::Signer, "not signed"},
        {"good", good, Keyring::Signer, "good signature from " + who},
        {"bad", bad, Keyring::Signer, "bad signature from " + who},
        {"unknown key", good, Keyring::Empty, "signed with an unknown key (key "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<GnupgHome> empty;
        if (c.keyring == Keyring::Empty)
            empty.emplace(GnupgHome::Keys::None);
        // git itself judges the same commit with the same keyring.
        EXPECT_EQ(repo.git_result({"verify-commit", c.id}).status == 0, c.words.starts_with("good"));

        Frame f(repo_app(repo.path()), 1200, 800);
        f.app.switch_screen(gc::Screen::History);
        auto index = commit_index(f.app, c.id);
        ASSERT_TRUE(index);
        f.app.select_commit(*index);
        f.render();
        // The check runs on its worker: the frame that asked for it does not wait for its verdict.
        ASSERT_TRUE(f.app.checking_signature());
        EXPECT_EQ(f.app.signature_of(c.id), nullptr);
        EXPECT_EQ(gc::ui::signature_words(nullptr), "checking the signature\u2026");
        finish_signature(f);
        const GitClientApp::SignatureVerdict* verdict = f.app.signature_of(c.id);
        ASSERT_NE(verdict, nullptr);
        ASSERT_TRUE(verdict->signature) << verdict->failure;
        std::string words = gc::ui::signature_words(verdict);
        EXPECT_TRUE(words.starts_with(c.words)) << words;
        // A screen reader hears the same on the commit's row.
        const gc::ui::Item* row = f.item("git.commit:" + c.id);
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(row->label.ends_with(", " + words)) << row->label;
        tk::AccessNode tree = f.app.accessibility_tree();
        const tk::AccessNode* node = access_node(tree, "git.commit:" + c.id);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->label, row->label);
        // The verdict is kept: coming back to the commit does not check it again.
        f.app.select_commit(*index == 0 ? 1 : 0);
        f.render();
        finish_signature(f);
        f.app.select_commit(*index);
        f.render();
        EXPECT_FALSE(f.app.checking_signature());
        EXPECT_EQ(f.app.signature_of(c.id), verdict);
    }
}

TEST(CommitWindow, TemplateFillsTheEmptyEditor) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    const std::string tmpl = "\n# Say why, not only what.\n";
    repo.write(".git/commit-template", tmpl);
    repo.git({"config", "commit.template", ".git/commit-template"});
    repo.write("a.txt", "b\n");
    repo.git({"add", "a.txt"});

    // When the repository opens.
    Frame f(repo_app(repo.path()), 1280, 800);
    EXPECT_EQ(f.app.commit_template, tmpl);
    EXPECT_EQ(f.app.commit_input.text(), tmpl);

    // Amending takes HEAD's message in place of the untouched template, and gives the template back.
    f.app.set_amend(true);
    EXPECT_EQ(f.app.commit_input.text(), "first\n");
    f.app.set_amend(false);
    EXPECT_EQ(f.app.commit_input.text(), tmpl);

    // A message that is still the template is not a message, as under git.
    struct Case {
        const char* name;
        std::string message;
    };
    const Case untouched[] = {{"as filled", tmpl}, {"blank lines added", "\n\n" + tmpl + "  \n\n"}};
    for (const Case& c : untouched) {
        SCOPED_TRACE(c.name);
        f.app.commit_input.set_text(c.message);
        f.render();
        f.click(f.item("git.changes.commit"));
        f.finish_commit();
        EXPECT_EQ(f.status(), "Aborting commit; you did not edit the message");
        EXPECT_EQ(fixture::chomp(repo.git({"rev-list", "--count", "HEAD"})), "1");
    }

    // After a commit the template is back in the editor.
    f.app.commit_input.set_text("Second\n" + tmpl);
    f.render();
    f.click(f.item("git.changes.commit"));
    f.finish_commit();
    EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}), "Second\n\n");
    EXPECT_EQ(f.app.commit_input.text(), tmpl);

    // A template that cannot be read is said, as git says it.
    repo.git({"config", "commit.template", "missing-template"});
    f.app.commit_input.set_text("");
    f.app.fill_template();
    f.render();
    EXPECT_EQ(f.app.commit_input.text(), "");
    auto judged = repo.git_result({"commit", "--allow-empty", "-q"});
    EXPECT_NE(judged.status, 0);
    EXPECT_NE(judged.err.find("could not read 'missing-template'"), std::string::npos) << judged.err;
    EXPECT_EQ(f.status(), "could not read commit message template " + (repo.path() / "missing-template").string());
}

TEST(CommitWindow, EditorMutesWhatPassesTheSummaryAndBodyLengths) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    Frame f(repo_app(repo.path()), 1280, 800);
    auto line = [](const char* piece, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i)
            out += piece;
        return out;
    };
    struct Muted {
        int start, length; // in UTF-16 units of the line, as the editor counts; length 0: nothing muted
    };
    struct Case {
        const char* name;
        std::string text;
        std::vector<Muted> lines;
    };
    const Case cases[] = {
        {"a summary of 50 and body lines of 72", line("s", 50) + "\n\n" + line("b", 72), {{0, 0}, {0, 0}, {0, 0}}},
        {"a summary of 60", line("s", 60) + "\n\nbody", {{50, 10}, {0, 0}, {0, 0}}},
        {"a body line of 80", "summary\n\n" + line("b", 80) + "\n" + line("c", 60), {{0, 0}, {0, 0}, {72, 8}, {0, 0}}},
        {"characters, not bytes", line("\u00e9", 55) + "\n" + line("\u00e9", 72), {{50, 5}, {0, 0}}},
        {"outside the basic plane", line("\U0001F600", 51), {{100, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.app.commit_input.set_text(c.text);
        f.render();
        auto* edit = qobject_cast<QPlainTextEdit*>(f.harness.window().access_editor(f.app.commit_input.layout()));
        ASSERT_NE(edit, nullptr);
        ASSERT_EQ(edit->document()->blockCount(), static_cast<int>(c.lines.size()));
        QColor muted(f.harness.window().theme().text_muted.r, f.harness.window().theme().text_muted.g,
                     f.harness.window().theme().text_muted.b);
        for (int b = 0; b < edit->document()->blockCount(); ++b) {
            SCOPED_TRACE("line " + std::to_string(b));
            QTextBlock block = edit->document()->findBlockByNumber(b);
            const auto formats = block.layout()->formats();
            if (c.lines[static_cast<size_t>(b)].length == 0) {
                EXPECT_TRUE(formats.isEmpty());
                continue;
            }
            ASSERT_EQ(formats.size(), 1);
            EXPECT_EQ(formats[0].start, c.lines[static_cast<size_t>(b)].start);
            EXPECT_EQ(formats[0].length, c.lines[static_cast<size_t>(b)].length);
            EXPECT_EQ(formats[0].format.foreground().color().rgb(), muted.rgb());
        }
    }
}

TEST(CommitWindow, AHookOutputIsReadableInFull) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    auto hook = [&](const std::string& body) {
        fs::path file = repo.path() / ".git" / "hooks" / "pre-commit";
        fs::create_directories(file.parent_path());
        repo.write(fs::relative(file, repo.path()), "#!/bin/sh\n" + body);
        fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
    };
    hook("i=1\nwhile [ $i -le 200 ]; do echo \"line $i\" >&2; i=$((i+1)); done\nexit 1\n");
    repo.write("a.txt", "b\n");
    repo.git({"add", "a.txt"});
    // git's own commit shows the hook's words and nothing else.
    auto judged = repo.git_result({"commit", "-q", "-m", "by git"});
    ASSERT_NE(judged.status, 0);

    Frame f(repo_app(repo.path()), 1280, 800);
    f.app.commit_input.set_text("Second");
    f.render();
    f.click(f.item("git.changes.commit"));
    f.finish_commit();
    EXPECT_EQ(f.status(), "pre-commit hook failed (exit 1): line 1");
    EXPECT_EQ(fixture::chomp(repo.git({"rev-list", "--count", "HEAD"})), "1");

    // Details opens the whole output over the window; what lies under it takes no press.
    f.click(f.item("git.status.details"));
    const gc::ui::Item* text = f.item("git.output.text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->label, "pre-commit hook failed (exit 1)\n\n" + judged.err);
    EXPECT_NE(f.item("git.output.close"), nullptr);
    EXPECT_EQ(f.item("git.changes.commit"), nullptr);
    // The message editor steps aside for the sheet and keeps its text.
    EXPECT_FALSE(f.app.commit_input.layout().has_area());
    EXPECT_EQ(f.app.commit_input.text(), "Second");

    // Two hundred lines are longer than the sheet: the wheel scrolls to their end and back, no further.
    double end = f.g().output_content_h - f.g().output_text.height();
    ASSERT_GT(end, 0);
    f.move(centre(f.g().output_text).x, centre(f.g().output_text).y);
    f.harness.deliver(tk::WheelEvent{.line_dy = -1000});
    f.render();
    EXPECT_DOUBLE_EQ(f.g().output_scroll, end);
    f.harness.deliver(tk::WheelEvent{.line_dy = 3});
    f.render();
    EXPECT_DOUBLE_EQ(f.g().output_scroll, end - 3 * 36);
    f.harness.deliver(tk::WheelEvent{.line_dy = 1000});
    f.render();
    EXPECT_DOUBLE_EQ(f.g().output_scroll, 0);

    // Escape closes it; the status line keeps its first line and the way back to the rest.
    f.harness.deliver(tk::KeyEvent{tk::NamedKey::Escape, "", {}});
    f.render();
    EXPECT_EQ(f.item("git.output.text"), nullptr);
    EXPECT_EQ(f.status(), "pre-commit hook failed (exit 1): line 1");
    EXPECT_NE(f.item("git.status.details"), nullptr);
    EXPECT_TRUE(f.app.commit_input.layout().has_area());
    // Close closes it too.
    f.click(f.item("git.status.details"));
    f.click(f.item("git.output.close"));
    EXPECT_EQ(f.item("git.output.text"), nullptr);

    // A hook that says one line has it all on the status line: nothing more to show.
    hook("echo 'not today' >&2\nexit 1\n");
    f.click(f.item("git.changes.commit"));
    f.finish_commit();
    EXPECT_EQ(f.status(), "pre-commit hook failed (exit 1): not today");
    EXPECT_EQ(f.item("git.status.details"), nullptr);
}
