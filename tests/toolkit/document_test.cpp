/*
 * Tests tk::Document, a store of typed values in nested maps backed by a JSON file or kept in
 * memory. The cases cover values surviving a reopen with their kinds intact, transactions that
 * apply all of their writes or none, damaged or too deeply nested files being set aside for an
 * empty document, an unreadable path being left untouched, and the default path following
 * XDG_CONFIG_HOME.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/file.h"
#include "support/fixture.h"
#include "toolkit/ui/document.h"

using tk::Document;

TEST(Document, ValuesSurviveReopeningAndKeepTheirKinds) {
    fixture::TempDir dir;
    // The "nested" folder does not exist yet, so opening or writing must create it; the permission
    // check at the end inspects that folder.
    auto file = dir.path() / "nested" / "doc.json";
    {
        Document doc = Document::open(file);
        auto settings = doc.put_map(Document::root(), "settings");
        ASSERT_TRUE(settings);
        ASSERT_TRUE(doc.put(*settings, "diff_layout", std::string("split")));
        ASSERT_TRUE(doc.put(*settings, "wrap", true));
        ASSERT_TRUE(doc.put(*settings, "count", int64_t{42}));
        ASSERT_TRUE(doc.put(*settings, "ratio", 0.5));
        // The key holds the characters that paths like "/settings/wrap" use as separator and
        // escape, and must still round-trip.
        ASSERT_TRUE(doc.put(*settings, "odd/key~", std::string("escaped")));
        // One put_map plus five puts outside any transaction gives 6 heads, one per change.
        EXPECT_EQ(doc.heads(), 6u);
        EXPECT_FALSE(doc.last_write_error());
    }
    Document doc = Document::open(file);
    auto settings = doc.get(Document::root(), "settings");
    ASSERT_TRUE(settings && std::holds_alternative<Document::MapRef>(*settings));
    auto map = std::get<Document::MapRef>(*settings);
    EXPECT_EQ(doc.get(map, "diff_layout"), Document::Value(std::string("split")));
    EXPECT_EQ(doc.get(map, "wrap"), Document::Value(true));
    EXPECT_EQ(doc.get(map, "count"), Document::Value(int64_t{42}));
    EXPECT_EQ(doc.get(map, "ratio"), Document::Value(0.5));
    EXPECT_EQ(doc.get(map, "odd/key~"), Document::Value(std::string("escaped")));
    EXPECT_FALSE(doc.get(map, "missing"));
    // A scalar is no map to put into.
    auto not_a_map = doc.put(Document::MapRef{"/settings/wrap"}, "x", true);
    ASSERT_FALSE(not_a_map);
    EXPECT_EQ(not_a_map.error().message(), "document has no map at \"/settings/wrap\"");
    // The folder holding the document is private to the user.
    EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST(Document, TransactionsApplyAllOrNothing) {
    Document doc = Document::in_memory();
    // The put succeeds and the lambda then fails, so the transaction must roll that put back.
    auto failed = doc.transact([](Document& d) -> base::Result<void> {
        TRY(d.put(Document::root(), "a", int64_t{1}));
        return base::fail("changed my mind");
    });
    ASSERT_FALSE(failed);
    EXPECT_FALSE(doc.get(Document::root(), "a"));
    // A failed transaction adds no head.
    EXPECT_EQ(doc.heads(), 0u);
    ASSERT_TRUE(doc.transact([](Document& d) -> base::Result<void> {
        TRY(d.put(Document::root(), "a", int64_t{1}));
        TRY(d.put(Document::root(), "b", int64_t{2}));
        return {};
    }));
    // Two puts inside one transaction count as a single head.
    EXPECT_EQ(doc.heads(), 1u);
    // Writing the same value again changes nothing and leaves the heads alone.
    ASSERT_TRUE(doc.put(Document::root(), "a", int64_t{1}));
    EXPECT_EQ(doc.heads(), 1u);
}

TEST(Document, ADamagedFileIsSetAsideForAFreshDocument) {
    fixture::TempDir dir;
    auto file = dir.path() / "doc.json";
    std::ofstream(file) << "{ this is not json";
    Document doc = Document::open(file);
    ASSERT_TRUE(doc.set_aside());
    // set_aside names where the damaged file was moved, and the original path is then empty.
    EXPECT_TRUE(std::filesystem::exists(*doc.set_aside()));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(doc.dump(), "{}");
    ASSERT_TRUE(doc.put(Document::root(), "k", std::string("v")));
    // The file is written again only on the first change.
    EXPECT_TRUE(std::filesystem::exists(file));

    std::ofstream(dir.path() / "array.json") << "[1, 2]";
    // A top-level array is valid JSON but not a map, so it is set aside too.
    EXPECT_TRUE(Document::open(dir.path() / "array.json").set_aside());

    // Nested far deeper than any stack: set aside with its content, like any other damage.
    std::string deep = "{\"a\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
    std::ofstream(dir.path() / "deep.json") << deep;
    Document deep_doc = Document::open(dir.path() / "deep.json");
    ASSERT_TRUE(deep_doc.set_aside());
    EXPECT_EQ(*base::read_file(deep_doc.set_aside()->string()), deep);
    EXPECT_EQ(deep_doc.dump(), "{}");
    // Nesting within the limit is an ordinary document.
    std::ofstream(dir.path() / "nested.json") << "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}";
    EXPECT_FALSE(Document::open(dir.path() / "nested.json").set_aside());
}

TEST(Document, AFileThatCannotBeReadIsLeftAlone) {
    fixture::TempDir dir;
    // A folder where the file should be cannot be read, and is no damage to set aside or write over.
    auto file = dir.path() / "doc.json";
    std::filesystem::create_directory(file);
    std::ofstream(file / "keep") << "x";
    Document doc = Document::open(file);
    EXPECT_TRUE(doc.read_error());
    EXPECT_FALSE(doc.set_aside());
    // The put succeeds in memory while the folder at the path and its contents stay as they were.
    ASSERT_TRUE(doc.put(Document::root(), "k", std::string("v")));
    EXPECT_EQ(doc.dump(), R"({"k":"v"})");
    EXPECT_TRUE(std::filesystem::is_directory(file));
    EXPECT_EQ(*base::read_file((file / "keep").string()), "x");
}

TEST(Document, DefaultPathFollowsXdgConfigHome) {
    // setenv lasts for the rest of the process, overriding the value the test main set for later
    // tests in this binary.
    setenv("XDG_CONFIG_HOME", "/tmp/xdg-test", 1);
    EXPECT_EQ(Document::default_path("app.id"), std::filesystem::path("/tmp/xdg-test/git-client/app.id.json"));
}
