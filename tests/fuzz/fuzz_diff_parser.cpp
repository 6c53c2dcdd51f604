// The unified-diff text of one file, as libgit2 prints it, into lines and hunks.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "repo/diff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    gc::FileDiff diff = gc::parse_file_diff("f.txt", "", text);
    // Hunks cover consecutive runs of lines that start with their header, and every line names a hunk.
    size_t previous_end = 0;
    for (const auto& hunk : diff.hunks) {
        if (hunk.start < previous_end || hunk.start >= hunk.end || hunk.end > diff.lines.size() ||
            diff.lines[hunk.start].kind != gc::DiffLineKind::HunkHeader)
            std::abort();
        previous_end = hunk.end;
    }
    for (const auto& line : diff.lines)
        if (!diff.hunks.empty() && line.hunk >= diff.hunks.size())
            std::abort();
    // Every line's text is UTF-8; a line whose bytes are not keeps them beside it.
    for (const auto& line : diff.lines)
        if (!base::is_valid_utf8(line.text) || (line.bytes && (base::is_valid_utf8(*line.bytes) ||
                                                               base::lossy_utf8(*line.bytes) != line.text)))
            std::abort();
    // The counts agree with the lines.
    size_t added = 0;
    for (const auto& line : diff.lines)
        added += line.kind == gc::DiffLineKind::Added;
    if (diff.count(gc::DiffLineKind::Added) != added)
        std::abort();
    return 0;
}
