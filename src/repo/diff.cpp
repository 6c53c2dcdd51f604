/*
 * Turns the unified diff text of one file into a FileDiff. The result is a flat list of lines,
 * each tagged with its kind, its old and new line numbers and its hunk index, plus hunk records
 * holding start and end indices into that list. parse_file_diff walks the text line by line. A
 * line starting with "@@" closes the previous hunk and opens a new one through parse_hunk_header,
 * which also yields the line counts the header announces. While those counts last they decide how
 * each line is read; otherwise its prefix does.
 */
#include "repo/diff.h"

#include <charconv>

#include "base/text.h"

namespace gc {
namespace {

// The line count after the ',' of a range ("12,9" gives 9; "12" alone counts one line); nothing when it
// does not parse.
std::optional<uint32_t> count_number(std::string_view token) {
    // An omitted count means one line. "5,0" gives 0, an empty side; "5," or "5,x" gives nothing,
    // since the text after the comma must parse to its end.
    size_t comma = token.find(',');
    if (comma == std::string_view::npos)
        return 1;
    token = token.substr(comma + 1);
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (token.empty() || ec != std::errc() || end != token.data() + token.size())
        return std::nullopt;
    return value;
}

// An unsigned 32-bit number from the leading part of `token` up to its first ','; 0 when invalid.
uint32_t start_number(std::string_view token) {
    // std::from_chars takes no '+' sign, so one is dropped first. "+7,3" gives 7. An empty,
    // non-numeric or overflowing number gives 0, which parse_hunk_header turns into 1.
    token = token.substr(0, token.find(','));
    if (token.starts_with('+'))
        token.remove_prefix(1);
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (token.empty() || ec != std::errc() || end != token.data() + token.size())
        return 0;
    return value;
}

// The lines a hunk's header announces for each side; nothing when the header does not say.
struct HunkCounts {
    // Counted down in parse_file_diff as the hunk's lines are read.
    uint32_t old_lines = 0, new_lines = 0;
};

// counts is reset first and set only when both the '-' and the '+' token carry one. "@@ -12,9
// +12,11 @@ void f()" gives starts 12 and 12, counts {9, 11} and heading "void f()". A line not
// starting with "@@ " keeps starts of 1 and no counts.
DiffHunk parse_hunk_header(std::string_view line, std::optional<HunkCounts>& counts) {
    DiffHunk hunk;
    uint32_t old_start = 1, new_start = 1;
    counts.reset();
    if (line.starts_with("@@ ")) {
        old_start = new_start = 0;
        std::optional<uint32_t> old_count, new_count;
        for (auto token : base::split_whitespace(line.substr(3))) {
            if (token == "@@")
                break;
            if (token.starts_with('-')) {
                old_start = start_number(token.substr(1));
                old_count = count_number(token.substr(1));
            } else if (token.starts_with('+')) {
                new_start = start_number(token.substr(1));
                new_count = count_number(token.substr(1));
            }
        }
        if (old_count && new_count)
            counts = HunkCounts{*old_count, *new_count};
    }
    // A start of 0, as in an empty side's "-0,0" or after a failed parse, becomes 1, so numbering
    // begins at 1 or above.
    hunk.old_start = old_start == 0 ? 1 : old_start;
    hunk.new_start = new_start == 0 ? 1 : new_start;

    // The heading is the third piece of the line split at "@@" (at most three pieces).
    size_t first = line.find("@@");
    size_t second = first == std::string_view::npos ? first : line.find("@@", first + 2);
    if (second != std::string_view::npos)
        hunk.heading = std::string(base::trim(line.substr(second + 2)));
    return hunk;
}

bool is_file_header(std::string_view line) {
    static constexpr std::string_view prefixes[] = {"diff ",        "index ",  "--- ",        "+++ ",   "new file",
                                                    "deleted file", "rename ", "similarity ", "Binary "};
    for (auto p : prefixes)
        if (line.starts_with(p))
            return true;
    return false;
}

} // namespace

uint32_t FileDiff::count(DiffLineKind kind) const {
    uint32_t n = 0;
    for (const auto& l : lines)
        n += l.kind == kind;
    return n;
}

// "src/View.CPP" gives "cpp". A name with no dot or only a leading one, such as "Makefile" or
// ".gitignore", is returned whole with its case kept.
std::string syntax_for(std::string_view path) {
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::string(name);
    return base::ascii_lower(name.substr(dot + 1));
}

FileDiff parse_file_diff(std::string path, std::string syntax, std::string_view text) {
    FileDiff diff;
    diff.path = std::move(path);
    diff.syntax = std::move(syntax);

    size_t h = 0;
    bool in_hunk = false;
    uint32_t old_no = 0, new_no = 0;
    // Inside a hunk whose header gave its counts, those counts alone decide where it ends: a removed line
    // reading "-- x" or an added one reading "++ x" is content there, not a file header.
    std::optional<HunkCounts> left;

    // Every line is stamped with the current hunk index h. Text that is not valid UTF-8 is stored
    // in lossy form, with its original bytes kept in the last field.
    auto push = [&](std::string_view t, DiffLineKind kind, std::optional<uint32_t> o, std::optional<uint32_t> n) {
        if (base::is_valid_utf8(t)) {
            diff.lines.push_back(DiffLine{std::string(t), o, n, h, kind, std::nullopt});
            return;
        }
        diff.lines.push_back(DiffLine{base::lossy_utf8(t), o, n, h, kind, std::string(t)});
    };

    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line;
        if (nl == std::string_view::npos) {
            line = text.substr(pos);
            pos = text.size();
        } else {
            line = text.substr(pos, nl - pos);
            pos = nl + 1;
            // Drops the '\r' of a CRLF ending so that line text and prefix checks come out the
            // same as with '\n' alone.
            if (line.ends_with('\r'))
                line.remove_suffix(1);
        }

        if (line.starts_with("@@")) {
            // Closes the previous hunk at the current size. end is exclusive, and the new header
            // line, pushed next, is the first line of its own hunk.
            if (in_hunk && !diff.hunks.empty())
                diff.hunks.back().end = diff.lines.size();
            DiffHunk hunk = parse_hunk_header(line, left);
            hunk.start = hunk.end = diff.lines.size();
            old_no = hunk.old_start;
            new_no = hunk.new_start;
            diff.hunks.push_back(std::move(hunk));
            h = diff.hunks.size() - 1;
            push(line, DiffLineKind::HunkHeader, std::nullopt, std::nullopt);
            in_hunk = true;
        } else if (in_hunk && left && (left->old_lines > 0 || left->new_lines > 0)) {
            if (line.starts_with('+') && left->new_lines > 0) {
                --left->new_lines;
                push(line.substr(1), DiffLineKind::Added, std::nullopt, new_no++);
            } else if (line.starts_with('-') && left->old_lines > 0) {
                --left->old_lines;
                push(line.substr(1), DiffLineKind::Removed, old_no++, std::nullopt);
            } else {
                // A line that fits neither count, such as '+' when no added lines remain, is taken
                // as context and uses up one line of each side that still has any. The guard keeps
                // the counts from wrapping below 0.
                left->old_lines -= left->old_lines > 0;
                left->new_lines -= left->new_lines > 0;
                push(line.starts_with(' ') ? line.substr(1) : line, DiffLineKind::Context, old_no++, new_no++);
            }
        } else if (is_file_header(line)) {
            if (line.starts_with("Binary "))
                diff.binary = true;
            push(line, DiffLineKind::FileHeader, std::nullopt, std::nullopt);
        } else if (!in_hunk) {
            // Lines before the first hunk that are not file headers are dropped.
            continue;
        } else if (line.starts_with('+')) {
            push(line.substr(1), DiffLineKind::Added, std::nullopt, new_no++);
        } else if (line.starts_with('-')) {
            push(line.substr(1), DiffLineKind::Removed, old_no++, std::nullopt);
        } else {
            push(line.starts_with(' ') ? line.substr(1) : line, DiffLineKind::Context, old_no++, new_no++);
        }
    }
    if (in_hunk && !diff.hunks.empty())
        diff.hunks.back().end = diff.lines.size();
    return diff;
}

} // namespace gc
