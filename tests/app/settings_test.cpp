/*
 * Tests how view settings are read from, written to and restored from the "settings" map of a
 * document. Reads fall back to defaults on a missing map, a wrong type or an unknown layout.
 * Saving writes all four keys at once, and single actions write one key. The last test follows the
 * environment override through sync_state, a recorded click and a reopen of the same file.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/settings.h"
#include "launch/launch.h"
#include "support/fixture.h"

using namespace gc;
using tk::Document;

namespace {

// std::get throws if "settings" is missing or not a map, so these helpers are used only after a
// save or an action has written the map.
Document::MapRef map_of(Document& doc) { return std::get<Document::MapRef>(*doc.get(Document::root(), "settings")); }

std::string text(Document& doc, const char* key) { return std::get<std::string>(*doc.get(map_of(doc), key)); }
bool flag(Document& doc, const char* key) { return std::get<bool>(*doc.get(map_of(doc), key)); }

} // namespace

TEST(Settings, ReadsWithDefaultsAndWritesAllFour) {
    struct Case {
        const char* name;
        std::function<void(Document&)> prepare;
        ViewSettings expected;
    };
    // Defaults are unified, no whitespace, highlighting on and no wrapping. A layout read is
    // case-sensitive, so only "split" counts. A wrongly typed value, or a number in place of the
    // map, yields the default for that key.
    const Case cases[] = {
        {"empty document", [](Document&) {}, ViewSettings{false, false, true, false}},
        {"split with a capital S reads as unified",
         [](Document& d) { (void)d.put(*d.put_map(Document::root(), "settings"), "diff_layout", std::string("Split")); },
         ViewSettings{false, false, true, false}},
        {"a boolean stored as text reads as the default",
         [](Document& d) {
             auto m = *d.put_map(Document::root(), "settings");
             (void)d.put(m, "syntax_highlight", std::string("false"));
             (void)d.put(m, "wrap_lines", true);
             (void)d.put(m, "diff_layout", std::string("split"));
         },
         ViewSettings{true, false, true, true}},
        {"a number in place of the map",
         [](Document& d) { (void)d.put(Document::root(), "settings", int64_t{5}); }, ViewSettings{false, false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Document doc = Document::in_memory();
        c.prepare(doc);
        EXPECT_EQ(load_settings_readonly(doc), c.expected);
        EXPECT_EQ(load_settings(doc), c.expected);
        // Saving after the load must write a real map even where a number stood before, or text
        // and flag would throw.
        save_settings(load_settings(doc), doc);
        EXPECT_EQ(text(doc, "diff_layout"), layout_name(c.expected.split));
        EXPECT_EQ(flag(doc, "syntax_highlight"), c.expected.syntax_highlight);
    }
    // Saving all four values of a fresh document is one transaction: one head, one write.
    Document fresh = Document::in_memory();
    save_settings(ViewSettings{true, true, false, true}, fresh);
    EXPECT_EQ(fresh.heads(), 1u);
    EXPECT_EQ(load_settings_readonly(fresh), (ViewSettings{true, true, false, true}));
    // The read-only load leaves a document without settings untouched.
    Document untouched = Document::in_memory();
    (void)load_settings_readonly(untouched);
    // The read-only load must not create the map, so the dump stays empty.
    EXPECT_EQ(untouched.dump(), "{}");
}

TEST(Settings, ActionsPutOneKey) {
    Document doc = Document::in_memory();
    // An unknown layout name is stored as "unified".
    ASSERT_TRUE(apply_action(action::SetDiffLayout{"sideways"}, doc));
    EXPECT_EQ(text(doc, "diff_layout"), "unified");
    ASSERT_TRUE(apply_action(action::SetDiffLayout{"split"}, doc));
    EXPECT_EQ(text(doc, "diff_layout"), "split");
    ASSERT_TRUE(apply_action(action::SetShowWhitespace{true}, doc));
    ASSERT_TRUE(apply_action(action::SetWrapLines{true}, doc));
    ASSERT_TRUE(apply_action(action::SetSyntaxHighlight{false}, doc));
    EXPECT_EQ(load_settings(doc), (ViewSettings{true, true, false, true}));
}

TEST(Settings, FirstFrameReconcilesWithTheEnvironmentAndSurvivesARestart) {
    fixture::TempDir dir;
    auto file = dir.path() / "doc.json";
    {
        // A stored wrap setting, then a start with the split layout asked for by the environment.
        Document doc = Document::open(file);
        ASSERT_TRUE(apply_action(action::SetWrapLines{true}, doc));
        // With the variable set, even to "0", the application starts split and notes that its
        // settings came from the environment. The variable is unset right after the build so later
        // builds do not see it.
        setenv("GIT_CLIENT_SPLIT", "0", 1);
        auto demo = build_demo_app();
        GitClientApp& app = *demo;
        unsetenv("GIT_CLIENT_SPLIT");
        EXPECT_TRUE(app.view_settings.split);
        EXPECT_TRUE(app.settings_from_env);
        app.sync_state(doc);
        EXPECT_TRUE(app.settings_synced);
        // sync_state writes the environment's settings over the stored ones, so the stored wrap
        // setting is lost.
        EXPECT_EQ(load_settings(doc), (ViewSettings{true, false, true, false}));
        // A click records the typed action and the document follows.
        tk::actions::ActionRegistry registry;
        register_view_actions(registry);
        app.action_host.bind(&doc, &registry);
        uint64_t heads = doc.heads();
        app.set_syntax_highlight(false);
        auto record = app.take_host_record();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->type, "git_client.action");
        EXPECT_EQ(record->value, R"({"SetSyntaxHighlight":{"on":false}})");
        EXPECT_EQ(record->heads_before, heads);
        EXPECT_EQ(record->heads_after, heads + 1);
        // take_host_record hands the record over only once.
        EXPECT_FALSE(app.take_host_record());
        EXPECT_EQ(app.action_host.last_context().app_id, "org.kivo.Git");
    }
    // After a restart without the environment the stored values come back.
    Document doc = Document::open(file);
    auto demo = build_demo_app();
    GitClientApp& app = *demo;
    // Resetting to defaults first shows that the values come from the reopened file, not from the
    // build.
    app.view_settings = ViewSettings{};
    app.sync_state(doc);
    EXPECT_EQ(app.view_settings, (ViewSettings{true, false, false, false}));
}
