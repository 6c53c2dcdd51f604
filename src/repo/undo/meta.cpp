// The meta blob of an undo entry: its text and back. It is read from refs that anyone could have written, so
// the reader accepts only what the writer writes.

#include <charconv>
#include <initializer_list>
#include <iterator>

#include "repo/undo/undo_p.h"

namespace gc::undo {
namespace detail {

// One record per line, fields separated by tabs, each field with '%', tab, line feed and
// carriage return written as %XX.
namespace {

// The first line of every encoded record. decode rejects any text that does not begin with it
// followed by a line feed, so a changed format needs a new value here.
constexpr std::string_view k_magic = "git-client-undo 1";

// Escapes only the four characters that would break the line-and-tab framing, as '%' and two
// uppercase hex digits: a tab becomes "%09", a line feed "%0A" and '%' itself "%25". Every other
// byte, non-ASCII ones included, passes through unchanged.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
            static constexpr char hex[] = "0123456789ABCDEF";
            out += '%';
            out += hex[(static_cast<unsigned char>(c) >> 4) & 15];
            out += hex[static_cast<unsigned char>(c) & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// Reverses escape. Each '%' must be followed by exactly two hex digits, so "%2" and "%zz" fail the
// whole field while "%25" gives '%'. Lowercase digits are accepted as well, though escape never
// writes them.
Result<std::string> unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        unsigned value = 0;
        // i + 2 must still lie inside the text, so "ab%4" (i = 2, size 4) is rejected here before
        // from_chars could read past the end.
        if (i + 2 >= text.size())
            return base::fail("damaged field: " + std::string(text));
        auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (ec != std::errc() || end != text.data() + i + 3)
            return base::fail("damaged field: " + std::string(text));
        out += static_cast<char>(value);
        // Skips the two digits just consumed; the loop's own increment passes the '%'.
        i += 2;
    }
    return out;
}

// Parses the whole text as an Int in the given base. Empty text, a trailing character and a value
// outside the type's range all fail, and so does a minus sign for unsigned types. decode uses base
// 8 for file modes.
template <typename Int>
Result<Int> number(std::string_view text, int base = 10) {
    Int value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size())
        return base::fail("not a number: " + std::string(text));
    return value;
}

// Appends one record: the fields escaped and joined by tabs, then a line feed. An empty field
// still takes its place between tabs, so decode sees the same field count that was written.
void line(std::string& out, std::initializer_list<std::string_view> fields) {
    bool first = true;
    for (auto field : fields) {
        if (!first)
            out += '\t';
        out += escape(field);
        first = false;
    }
    out += '\n';
}

// Writes a git file mode in octal without a prefix, e.g. 0100644 becomes "100644", which
// number<uint32_t>(…, 8) reads back. A 32-bit value needs at most 11 octal digits, so the 16-byte
// buffer cannot run out.
std::string octal(uint32_t mode) {
    char buffer[16];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, mode, 8);
    return std::string(buffer, end);
}

// Writes one side of a record and tags every line with `side`. Each ref line precedes its reflog
// lines and each index line precedes its stage lines, which is the order decode requires. An index
// line with no stage lines records that the path has no entry.
void encode_state(std::string& out, std::string_view side, const State& state) {
    for (const auto& [name, value] : state.refs) {
        std::string_view kind = value.kind == RefValue::Kind::Absent   ? "absent"
                                : value.kind == RefValue::Kind::Direct ? "direct"
                                                                       : "symbolic";
        line(out, {"ref", side, name, kind, value.value});
        for (const auto& r : value.reflog)
            line(out, {"reflog", side, name, r.old_id, r.new_id, r.name, r.email, std::to_string(r.time),
                       std::to_string(r.offset), r.message});
    }
    for (const auto& [path, entries] : state.index) {
        line(out, {"index", side, path});
        for (const auto& e : entries)
            line(out, {"stage", side, path, std::to_string(e.stage), octal(e.mode), e.id, std::to_string(e.flags)});
    }
    for (const auto& [path, value] : state.files)
        line(out, {"file", side, path, octal(value.mode), value.id});
    for (const auto& [name, value] : state.git_files)
        line(out, {"gitfile", side, name, octal(value.mode), value.id});
}

} // namespace

// The names are indexed by the enum's numeric value. The static_assert stops a Kind without a name
// from compiling, but the list's order must still follow the enum's. Records store these names, so
// renaming one makes older records unreadable.
std::string_view kind_name(Kind kind) {
    static constexpr std::string_view names[] = {
        "stage",   "unstage",      "discard",       "commit",     "amend",      "checkout",    "create-branch",
        "delete-branch", "stash-save", "stash-apply", "stash-pop", "stash-drop", "pull",       "merge",
        "rebase",  "cherry-pick",  "revert",        "reset",      "edit",       "undo",        "redo",
    };
    static_assert(std::size(names) == static_cast<size_t>(Kind::Redo) + 1);
    return names[static_cast<size_t>(kind)];
}

// Builds the whole meta text: the magic line, the entry's header fields, one line per touched
// path, then the before and after states.
std::string encode(const Record& record) {
    std::string out(k_magic);
    out += '\n';
    const Entry& e = record.entry;
    line(out, {"kind", kind_name(e.kind)});
    line(out, {"description", e.description});
    line(out, {"time", std::to_string(e.time)});
    line(out, {"worktree", record.worktree});
    line(out, {"state", e.state == Entry::State::Done ? "done" : "undone"});
    line(out, {"undone-order", std::to_string(record.undone_order)});
    for (const auto& t : e.touched)
        line(out, {"touched", t});
    encode_state(out, "before", record.before);
    encode_state(out, "after", record.after);
    return out;
}

// Accepts only what encode writes. Every line must end with a line feed, carry a known tag and
// have exactly that tag's field count, and its values must parse; the first departure fails the
// whole record. Header lines may come in any order, and a repeated one overwrites the earlier
// value, while touched lines accumulate.
Result<Record> decode(std::string_view text) {
    auto damaged = [](std::string what) { return base::fail("damaged undo record: " + what); };
    // Text that is just the magic line without its line feed is rejected here too. The size check
    // comes first so that text[k_magic.size()] stays in range.
    if (!text.starts_with(k_magic) || text.size() == k_magic.size() || text[k_magic.size()] != '\n')
        return damaged("unknown format");
    Record record;
    text.remove_prefix(k_magic.size() + 1);
    while (!text.empty()) {
        size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return damaged("unfinished line");
        std::string_view raw = text.substr(0, end);
        text.remove_prefix(end + 1);
        // Splitting happens before unescaping, so an escaped tab ("%09") stays inside its field. A
        // line with no tab yields one field; an empty line yields one empty field, which then
        // fails as an unknown line.
        std::vector<std::string> f;
        for (size_t start = 0;;) {
            size_t tab = raw.find('\t', start);
            f.push_back(TRY(unescape(raw.substr(start, tab == std::string_view::npos ? raw.npos : tab - start))));
            if (tab == std::string_view::npos)
                break;
            start = tab + 1;
        }
        // The counts are exact: a "time" line with an extra field matches no branch and falls
        // through to the unknown-line error.
        auto want = [&](size_t n) { return f.size() == n; };
        const std::string& tag = f[0];
        // This is set only for the state tags that have at least two fields. Every branch that
        // dereferences it also requires at least three fields, so it is never null there.
        State* side = nullptr;
        if (f.size() > 1 && (tag == "ref" || tag == "reflog" || tag == "index" || tag == "stage" || tag == "file" ||
                           tag == "gitfile")) {
            if (f[1] == "before")
                side = &record.before;
            else if (f[1] == "after")
                side = &record.after;
            else
                return damaged("unknown side " + f[1]);
        }
        if (tag == "kind" && want(2)) {
            bool found = false;
            for (size_t k = 0; k <= static_cast<size_t>(Kind::Redo) && !found; ++k) {
                if (kind_name(static_cast<Kind>(k)) == f[1]) {
                    record.entry.kind = static_cast<Kind>(k);
                    found = true;
                }
            }
            if (!found)
                return damaged("unknown kind " + f[1]);
        } else if (tag == "description" && want(2)) {
            record.entry.description = f[1];
        } else if (tag == "time" && want(2)) {
            record.entry.time = TRY(number<int64_t>(f[1]));
        } else if (tag == "worktree" && want(2)) {
            record.worktree = f[1];
        } else if (tag == "state" && want(2) && (f[1] == "done" || f[1] == "undone")) {
            record.entry.state = f[1] == "done" ? Entry::State::Done : Entry::State::Undone;
        } else if (tag == "undone-order" && want(2)) {
            record.undone_order = TRY(number<uint64_t>(f[1]));
        } else if (tag == "touched" && want(2)) {
            record.entry.touched.push_back(f[1]);
        } else if (tag == "ref" && want(5)) {
            RefValue& value = side->refs[f[2]];
            if (f[3] == "absent")
                value.kind = RefValue::Kind::Absent;
            else if (f[3] == "direct")
                value.kind = RefValue::Kind::Direct;
            else if (f[3] == "symbolic")
                value.kind = RefValue::Kind::Symbolic;
            else
                return damaged("unknown ref kind " + f[3]);
            value.value = f[4];
        } else if (tag == "reflog" && want(10)) {
            auto found = side->refs.find(f[2]);
            if (found == side->refs.end())
                return damaged("reflog line before its ref");
            // The fields follow encode's order: old id, new id, name, email, time, offset, with
            // the message last on the line. Here the message is passed before the two numbers.
            found->second.reflog.push_back({f[3], f[4], f[5], f[6], f[9], TRY(number<int64_t>(f[7])),
                                            TRY(number<int>(f[8]))});
        } else if (tag == "index" && want(3)) {
            // Creates an empty entry list for the path, so a path with no stage lines after it is
            // recorded as absent from the index.
            side->index[f[2]];
        } else if (tag == "stage" && want(7)) {
            auto found = side->index.find(f[2]);
            if (found == side->index.end())
                return damaged("index entry before its path");
            int stage = TRY(number<int>(f[3]));
            // Git index stages run from 0 to 3.
            if (stage < 0 || stage > 3)
                return damaged("stage " + f[3]);
            found->second.push_back({stage, TRY(number<uint32_t>(f[4], 8)), f[5], TRY(number<uint16_t>(f[6]))});
        } else if (tag == "file" && want(5)) {
            side->files[f[2]] = FileValue{TRY(number<uint32_t>(f[3], 8)), f[4]};
        } else if (tag == "gitfile" && want(5)) {
            side->git_files[f[2]] = FileValue{TRY(number<uint32_t>(f[3], 8)), f[4]};
        } else {
            return damaged("unknown line " + std::string(raw));
        }
    }
    return record;
}

} // namespace detail

// Readable nouns for messages. The final return covers a value outside the enum, which the switch
// cannot match.
std::string_view kind_noun(Kind kind) {
    switch (kind) {
    case Kind::Stage: return "stage";
    case Kind::Unstage: return "unstage";
    case Kind::Discard: return "discard";
    case Kind::Commit: return "commit";
    case Kind::Amend: return "amend";
    case Kind::Checkout: return "checkout";
    case Kind::CreateBranch: return "branch creation";
    case Kind::DeleteBranch: return "branch deletion";
    case Kind::StashSave: return "stash";
    case Kind::StashApply: return "stash apply";
    case Kind::StashPop: return "stash pop";
    case Kind::StashDrop: return "stash drop";
    case Kind::Pull: return "pull";
    case Kind::Merge: return "merge";
    case Kind::Rebase: return "rebase";
    case Kind::CherryPick: return "cherry-pick";
    case Kind::Revert: return "revert";
    case Kind::Reset: return "reset";
    case Kind::Edit: return "history edit";
    case Kind::Undo: return "undo";
    case Kind::Redo: return "redo";
    }
    return "operation";
}

} // namespace gc::undo
