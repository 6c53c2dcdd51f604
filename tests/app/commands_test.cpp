/*
 * Checks the text form of git client operations and actions: which JSON shapes decode_operation
 * and decode_action accept, the exact message and code of each refusal, that encode and decode
 * round-trip, and that every alternative of the GitClientOperation variant has its own wire name.
 * Decoding is also driven with truncated and pseudo-random input and with deep nesting, where the
 * parser must stop at a fixed depth instead of recursing.
 */
#include <gtest/gtest.h>

#include "app/commands.h"

#include <set>
#include <utility>

using namespace gc;

// Each case pairs a text with the value it must decode to. A unit variant may be a bare string or
// a key with null, and surrounding whitespace is skipped. A struct variant takes either an object
// in any field order or a positional array. Unknown fields such as "extra" and "author" are
// skipped whatever they hold. JSON escapes, surrogate pairs included, become UTF-8 bytes.
TEST(Commands, AcceptedForms) {
    struct Case {
        const char* json;
        GitClientOperation expected;
    };
    // The ApplyStash case holds the largest u64, so the index is read without narrowing; the
    // refusals below show that one more is rejected.
    const Case cases[] = {
        {R"("ShowChanges")", op::ShowChanges{}},
        {R"({"ShowChanges":null})", op::ShowChanges{}},
        {" \n {\"ShowBranches\" : null} \t", op::ShowBranches{}},
        {R"({"OpenChange":{"area":"staged","path":"src/a.cpp"}})", op::OpenChange{"staged", "src/a.cpp"}},
        {R"({"OpenChange":{"path":"p","area":"unstaged","extra":[1,{"x":null}]}})", op::OpenChange{"unstaged", "p"}},
        {R"({"OpenChange":["untracked","docs/x.md"]})", op::OpenChange{"untracked", "docs/x.md"}},
        {R"({"Commit":{"message":"Fix it\n\nBody \u00e9 \ud83d\ude00","author":"ignored"}})",
         op::Commit{"Fix it\n\nBody \xC3\xA9 \xF0\x9F\x98\x80"}},
        {R"({"ApplyStash":{"index":18446744073709551615}})", op::ApplyStash{18446744073709551615ull}},
        {R"({"ApplyStash":[0]})", op::ApplyStash{0}},
        {R"({"Fetch":{"remote":"origin"}})", op::Fetch{"origin"}},
        // The flags that ask for more than the plain operation: left out, they are false.
        {R"({"DeleteBranch":{"name":"topic"}})", op::DeleteBranch{"topic", false}},
        {R"({"DeleteBranch":{"name":"topic","force":true}})", op::DeleteBranch{"topic", true}},
        {R"({"DeleteBranch":["topic"]})", op::DeleteBranch{"topic", false}},
        {R"({"DeleteBranch":["topic",true]})", op::DeleteBranch{"topic", true}},
        {R"({"StageFile":{"path":"a.txt"}})", op::StageFile{"a.txt", false}},
        {R"({"StageFile":{"force":true,"path":"a.txt"}})", op::StageFile{"a.txt", true}},
        {R"({"CheckoutBranch":{"name":"origin/maint"}})", op::CheckoutBranch{"origin/maint", false, false}},
        {R"({"CheckoutBranch":{"name":"main","force":true}})", op::CheckoutBranch{"main", true, false}},
        {R"({"CheckoutBranch":{"name":"origin/maint","detach":true}})", op::CheckoutBranch{"origin/maint", false, true}},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE prints the input text with any failure inside this loop, so a broken case
        // is named.
        SCOPED_TRACE(c.json);
        auto decoded = decode_operation(c.json);
        // ASSERT rather than EXPECT stops the case before the dereference on the next line could
        // read a missing value; chain() gives the full error text.
        ASSERT_TRUE(decoded) << decoded.error().chain();
        EXPECT_EQ(*decoded, c.expected);
    }
}

// Each refusal must carry the exact message, ending with the line and column where parsing
// stopped. For example, "StageAll" x fails at column 12: the quoted name fills columns 1 to 10,
// the space is column 11 and x is column 12. Variant names match case-sensitively, and the
// unknown-variant message lists the accepted names.
TEST(Commands, RefusalsNameTheirPlace) {
    struct Case {
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {R"("StageAll" x)", "trailing characters at line 1 column 12"},
        {R"("stageAll")", "unknown variant `stageAll`, expected one of `ShowChanges`, `ShowHistory`, `ShowBranches`, "
                          "`OpenChange`, `OpenCommit`, `LoadMoreHistory`, `StageAll`, `UnstageAll`, `StageFile`, "
                          "`UnstageFile`, `DiscardFile`, `StageLines`, `UnstageLines`, `DiscardLines`, `StageHunk`, "
                          "`UnstageHunk`, `DiscardHunk`, `Commit`, `CreateBranch`, `CheckoutBranch`, `DeleteBranch`, "
                          "`SaveStash`, `ApplyStash`, `PopStash`, `DropStash`, `Undo`, `Redo`, `Fetch`, `Pull`, "
                          "`Push` at line 1 column 10"},
        {R"({"OpenChange":["staged"]})",
         "invalid length 1, expected struct variant GitClientOperation::OpenChange with 2 elements at line 1 column 24"},
        {R"({"ApplyStash":[1,2]})",
         "invalid length 2, expected struct variant GitClientOperation::ApplyStash with 1 element at line 1 column 19"},
        {R"({"Commit":{"note":"x"}})", "missing field `message` at line 1 column 22"},
        {R"({"DeleteBranch":{"force":true}})", "missing field `name` at line 1 column 30"},
        {R"({"DeleteBranch":{"name":"x","force":"yes"}})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 41"},
        {R"({"DeleteBranch":[]})", "invalid length 0, expected struct variant GitClientOperation::DeleteBranch with 2 "
                                   "elements at line 1 column 18"},
        {"{\"Commit\":{\"message\":\"a\",\n\"message\":\"b\"}}", "duplicate field `message` at line 2 column 13"},
        {R"({"ApplyStash":{"index":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 25"},
        {R"({"ApplyStash":{"index":"1"}})", "invalid type: string \"1\", expected u64 at line 1 column 26"},
        {R"({"ApplyStash":{"index":1.5}})", "invalid type: floating point `1.5`, expected u64 at line 1 column 26"},
        {R"({"ApplyStash":{"index":18446744073709551616}})",
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 43"},
        {R"({"StageFile":{"path":7}})", "invalid type: integer `7`, expected a string at line 1 column 22"},
        {R"({"Fetch":"origin"})", "invalid type: string \"origin\", expected struct variant GitClientOperation::Fetch "
                                  "at line 1 column 17"},
        {R"("OpenCommit")",
         "invalid type: unit variant, expected struct variant GitClientOperation::OpenCommit at line 1 column 12"},
        {R"({"StageAll":{}})", "invalid type: map, expected unit at line 1 column 14"},
        {R"([1])", "invalid type: sequence, expected enum GitClientOperation at line 1 column 3"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"Commit":{"message":"x"})", "EOF while parsing an object at line 1 column 25"},
        {R"({"Commit" {)", "expected `:` at line 1 column 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto decoded = decode_operation(c.json);
        // ASSERT_FALSE ends the case before error() could be read on a value that decoded.
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message(), c.message);
        // Every refusal, whatever its cause, is reported as InvalidArgument.
        EXPECT_EQ(decoded.error().code(), base::ErrorCode::InvalidArgument);
    }
}

// Actions decode through their own entry point, and their messages gain the "git_client.action: "
// prefix that the operation refusals above do not carry.
TEST(Commands, ActionsAndEncodingRoundTrip) {
    auto wrap = decode_action(R"({"SetWrapLines":[true]})");
    ASSERT_TRUE(wrap);
    EXPECT_EQ(*wrap, GitClientAction(action::SetWrapLines{true}));
    auto layout = decode_action(R"({"SetDiffLayout":{"layout":"sideways"}})");
    ASSERT_TRUE(layout);
    // std::get names the expected alternative; a different alternative would throw rather than
    // compare unequal.
    EXPECT_EQ(std::get<action::SetDiffLayout>(*layout).layout, "sideways");
    auto short_array = decode_action(R"({"SetWrapLines":[]})");
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().message(), "git_client.action: invalid length 0, expected struct variant "
                                             "GitClientAction::SetWrapLines with 1 element at line 1 column 18");
    EXPECT_EQ(short_array.error().code(), base::ErrorCode::InvalidArgument);

    // encode writes a struct variant as an object keyed by the variant name, with its fields in a
    // fixed order (area before path), and a unit variant as a bare string. Quotes and newlines
    // inside strings are escaped.
    EXPECT_EQ(encode(GitClientOperation(op::Fetch{"origin"})), R"({"Fetch":{"remote":"origin"}})");
    EXPECT_EQ(encode(GitClientOperation(op::StageAll{})), R"("StageAll")");
    EXPECT_EQ(encode(GitClientOperation(op::OpenChange{"staged", "a \"b\"\n"})),
              R"({"OpenChange":{"area":"staged","path":"a \"b\"\n"}})");
    EXPECT_EQ(encode(GitClientAction(action::SetSyntaxHighlight{false})), R"({"SetSyntaxHighlight":{"on":false}})");
    // A flag that is not set is left out, so the text reads as before the flag existed.
    EXPECT_EQ(encode(GitClientOperation(op::DeleteBranch{"topic"})), R"({"DeleteBranch":{"name":"topic"}})");
    // Only the flags that are set are written, after the name, so detach can appear without force.
    EXPECT_EQ(encode(GitClientOperation(op::DeleteBranch{"topic", true})),
              R"({"DeleteBranch":{"name":"topic","force":true}})");
    EXPECT_EQ(encode(GitClientOperation(op::CheckoutBranch{"o/m", false, true})),
              R"({"CheckoutBranch":{"name":"o/m","detach":true}})");
    // The values stress the encoder: a tab and a control byte in a message, an empty remote, a
    // default Fetch, several numeric fields and a list of line indices. Each must come back equal
    // after encode and then decode.
    const GitClientOperation all[] = {op::ShowHistory{}, op::OpenCommit{"abc"}, op::ApplyStash{7},
                                      op::Push{"up"}, op::Commit{"line\ttab \x01"}, op::StageFile{"s", true},
                                      op::CheckoutBranch{"c", true, true}, op::DeleteBranch{"d", false},
                                      op::Fetch{}, op::Pull{""}, op::CreateBranch{"b", true},
                                      op::DiscardHunk{"p", 1, 2, 3, 4, "ab12"}, op::LoadMoreHistory{},
                                      op::StageLines{"p", 1, 2, 3, 4, "ab", {0, 5, 7}},
                                      op::SaveStash{"m", true, true}, op::DropStash{3}};
    for (const auto& o : all) {
        auto back = decode_operation(encode(o));
        ASSERT_TRUE(back) << back.error().chain();
        EXPECT_EQ(*back, o);
    }
}

// The table: each operation has a name of its own, which is the name its text carries; the remote
// operations name their remote only when one is chosen.
TEST(Commands, EveryOperationOfTheTableHasItsOwnNameOnTheWire) {
    // Collects wire names, so a second operation with the same name fails its insert.
    std::set<std::string_view> names;
    // The templated lambda receives the indices 0..N-1 of the variant, and the comma fold runs the
    // inner lambda once per index, so every alternative is checked without naming it.
    auto check = [&]<size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                using Op = std::variant_alternative_t<I, GitClientOperation>;
                // Each alternative must be default-constructible; that default value is what gets
                // encoded and classified.
                GitClientOperation o = Op{};
                SCOPED_TRACE(std::string(Op::info.name));
                // insert sets second to false when the name is already present, which is the
                // duplicate this guards against.
                EXPECT_TRUE(names.insert(Op::info.name).second);
                EXPECT_EQ(info(o).name, Op::info.name);
                EXPECT_FALSE(Op::info.label.empty());
                // The encoded text must contain the name in quotes, whether encode writes it as a
                // bare string or as an object key.
                EXPECT_NE(encode(o).find("\"" + std::string(Op::info.name) + "\""), std::string::npos);
                // is_navigation must agree with the kind recorded in the alternative's info.
                EXPECT_EQ(is_navigation(o), Op::info.kind == op::Kind::Navigation);
            }(),
            ...);
    };
    check(std::make_index_sequence<std::variant_size_v<GitClientOperation>>());
    // With no remote chosen, Fetch and Pull carry an empty object, while an explicit empty remote
    // decodes to Pull{""}.
    EXPECT_EQ(encode(GitClientOperation(op::Fetch{})), R"({"Fetch":{}})");
    EXPECT_EQ(*decode_operation(R"({"Pull":{}})"), GitClientOperation(op::Pull{}));
    EXPECT_EQ(*decode_operation(R"({"Pull":{"remote":""}})"), GitClientOperation(op::Pull{""}));
}

TEST(Commands, AnyInputIsAnswered) {
    // Every prefix of valid texts, and bytes of every value, decode or fail with a message.
    const char* valid[] = {R"({"OpenChange":{"area":"staged","path":"a\u00e9\"b"}})", R"({"ApplyStash":[12]})",
                           R"( {"Commit" : {"message" : "x\ny", "more": [true, false, null, -1.5e3]}} )"};
    // Counts inputs that either decode or fail with a non-empty message; a crash or a hang would
    // end the test before the count is checked.
    size_t answered = 0;
    for (const char* text : valid) {
        std::string s(text);
        // n runs from 0 up to the full size, so the empty text and the complete text are tried
        // along with every cut in between.
        for (size_t n = 0; n <= s.size(); ++n) {
            auto decoded = decode_operation(std::string_view(s).substr(0, n));
            answered += decoded ? 1 : !decoded.error().message().empty();
        }
    }
    std::string bytes;
    // A fixed seed makes the pseudo-random bytes the same on every run, so any failure repeats.
    uint32_t state = 12345;
    for (int round = 0; round < 2000; ++round) {
        bytes.clear();
        for (int i = 0; i < 24; ++i) {
            state = state * 1103515245 + 12345;
            // The bits of the state from bit 16 up pick one of the 22 characters that come before
            // the string's terminating null. The set mixes JSON punctuation, letters of the
            // literals, digits and a few non-printing bytes.
            bytes += "{}[]\":,\\ntrue0-9eE.\x01\xC3\xFF"[(state >> 16) % 22];
        }
        auto decoded = decode_operation(bytes);
        answered += decoded ? 1 : !decoded.error().message().empty();
    }
    // The random rounds can add at most 2000, so passing also needs the prefixes to be answered.
    EXPECT_GT(answered, 2000u);
}

// The prefix {"Commit":{"message":"x","more": fills 32 columns, so the 63rd '[' lands at column
// 95. Counting the two enclosing objects, that bracket opens the 65th container, and nested(62)
// shows that 64 are accepted.
TEST(Commands, DeepNestingIsRefusedNotRecursedInto) {
    // Unknown fields may hold any JSON, so nesting reaches the parser before any field check.
    auto nested = [](size_t depth) {
        return R"({"Commit":{"message":"x","more":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
    };
    EXPECT_TRUE(decode_operation(nested(62)));
    auto refused = decode_operation(nested(63));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "recursion limit exceeded at line 1 column 95");
    // Far deeper than any stack allows when parsed by recursion.
    auto deep = decode_operation(nested(1'000'000));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 95");
    // Bare braces fail at column 2 on the missing key, before depth comes into play.
    auto objects = decode_operation(std::string(100'000, '{'));
    ASSERT_FALSE(objects);
    EXPECT_EQ(objects.error().message(), "key must be a string at line 1 column 2");
    std::string keyed;
    // Each {"a": takes 5 characters, so the 65th opening brace starts at column 321 (64 × 5 + 1):
    // the same depth limit that applies to arrays.
    for (int i = 0; i < 100'000; ++i)
        keyed += R"({"a":)";
    auto deep_objects = decode_operation(keyed);
    ASSERT_FALSE(deep_objects);
    EXPECT_EQ(deep_objects.error().message(), "recursion limit exceeded at line 1 column 321");
}
