#pragma once

// The parsed diff of one file: lines grouped into hunks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gc {

enum class DiffLineKind : uint8_t { Context = 0, Added = 1, Removed = 2, HunkHeader = 3, FileHeader = 4 };

struct DiffLine {
    std::string text; // valid UTF-8: a byte that is not shows as U+FFFD
    std::optional<uint32_t> old_lineno;
    std::optional<uint32_t> new_lineno;
    size_t hunk = 0;
    DiffLineKind kind = DiffLineKind::Context;
    std::optional<std::string> bytes; // the line's exact bytes, when `text` differs from them

    bool operator==(const DiffLine&) const = default;
};

// Whether a diff shows changes of whitespace, or hides them as `git diff -w` does.
enum class Whitespace : uint8_t { Show, Ignore };

// How a diff is made: the lines of context around each change (git's default is 3) and whitespace.
struct DiffOptions {
    uint32_t context_lines = 3;
    Whitespace whitespace = Whitespace::Show;

    bool operator==(const DiffOptions&) const = default;
};

// What names one hunk as it was shown: its header's ranges and a digest of the exact bytes of its lines (each
// line's origin and content as the diff made them, before anything is changed for display). An operation on
// a hunk acts only on the hunk of a fresh diff that has the same identity.
struct HunkIdentity {
    uint32_t old_start = 0, old_lines = 0, new_start = 0, new_lines = 0;
    std::string digest; // hex; empty for a hunk that no diff of a repository made
    // How the diff that showed the hunk was made. The operations on hunks and lines make their fresh diff
    // the same way, and refuse a hunk of a diff that hides whitespace: its lines are not the file's.
    DiffOptions options;

    bool operator==(const HunkIdentity&) const = default;
};

struct DiffHunk {
    std::string heading;
    size_t start = 0; // index in `lines` of the hunk's header line
    size_t end = 0;   // one past the hunk's last line
    uint32_t old_start = 1;
    uint32_t new_start = 1;
    HunkIdentity identity;

    bool operator==(const DiffHunk&) const = default;
};

struct FileDiff {
    std::string path;
    std::string syntax;
    std::vector<DiffLine> lines;
    std::vector<DiffHunk> hunks;
    std::optional<std::string> old_path; // the path before a rename
    bool binary = false;
    std::optional<uint64_t> too_large;   // the file's size, when it was too large to show

    bool operator==(const FileDiff&) const = default;

    uint32_t count(DiffLineKind kind) const;
};

// The highlighting key of a path: the lower-cased extension of its final component, or the whole
// component when it has no extension (no dot, or only a leading one).
std::string syntax_for(std::string_view path);

// Parses unified diff text; never fails, keeping what the line rules accept.
FileDiff parse_file_diff(std::string path, std::string syntax, std::string_view text);

} // namespace gc
