#include "repo/diff_collect.h"

#include <unordered_map>

#include "base/text.h"
#include "repo/hunk_identity.h"

namespace gc {
namespace {

struct CollectedText {
    std::string text;
    std::optional<std::string> old_path;
    std::vector<HunkIdentity> hunks; // in the order of the text's hunks
};

struct Collector {
    DiffOptions options; // those the diff was made with, recorded in each hunk's identity
    std::unordered_map<std::string, CollectedText> texts;
    std::vector<std::string> order;
    const git_diff_delta* last_delta = nullptr;
    CollectedText* current = nullptr;
    // The hunk whose lines are coming, and the text it belongs to.
    std::optional<HunkIdentityBuilder> hunk;
    CollectedText* hunk_owner = nullptr;

    void end_hunk() {
        if (hunk && hunk_owner)
            hunk_owner->hunks.push_back(std::move(*hunk).finish());
        hunk.reset();
        hunk_owner = nullptr;
    }

    // The text collected for the delta's file, or null when the delta names no file.
    CollectedText* text_for(const git_diff_delta* delta) {
        if (delta == last_delta)
            return current;
        end_hunk();
        last_delta = delta;
        const char* raw = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
        std::string key = base::lossy_utf8(view(raw));
        if (key.empty())
            return current = nullptr;
        auto [it, inserted] = texts.try_emplace(key);
        if (inserted)
            order.push_back(key);
        current = &it->second;
        if (delta->status == GIT_DELTA_RENAMED && delta->old_file.path &&
            view(delta->old_file.path) != view(delta->new_file.path))
            current->old_path = base::lossy_utf8(view(delta->old_file.path));
        return current;
    }
};

int collect_line(const git_diff_delta* delta, const git_diff_hunk* hunk, const git_diff_line* line, void* payload) {
    auto* collector = static_cast<Collector*>(payload);
    CollectedText* target = collector->text_for(delta);
    if (!target)
        return 0;
    if (line->origin == GIT_DIFF_LINE_HUNK_HDR) {
        collector->end_hunk();
        if (hunk) {
            collector->hunk.emplace(*hunk, collector->options);
            collector->hunk_owner = target;
        }
    } else if (collector->hunk) {
        collector->hunk->add(*line);
    }
    std::string& out = target->text;
    switch (line->origin) {
    case GIT_DIFF_LINE_ADDITION:
        out += '+';
        break;
    case GIT_DIFF_LINE_DELETION:
        out += '-';
        break;
    case GIT_DIFF_LINE_FILE_HDR:
    case GIT_DIFF_LINE_HUNK_HDR:
    case GIT_DIFF_LINE_BINARY:
    case GIT_DIFF_LINE_CONTEXT_EOFNL:
    case GIT_DIFF_LINE_ADD_EOFNL:
    case GIT_DIFF_LINE_DEL_EOFNL:
        break;
    default:
        out += ' ';
        break;
    }
    // The bytes as they are: the parsed line keeps them, and shows what is not UTF-8 as U+FFFD.
    out.append(line->content, line->content_len);
    return 0;
}

int on_line(const git_diff_delta* delta, const git_diff_hunk* hunk, const git_diff_line* line, void* payload) {
    return guarded_callback([&] { return collect_line(delta, hunk, line, payload); });
}

std::vector<FileDiff> parse_collected(Collector& collector) {
    collector.end_hunk();
    std::vector<FileDiff> out;
    out.reserve(collector.order.size());
    for (auto& key : collector.order) {
        CollectedText& collected = collector.texts[key];
        std::string syntax = syntax_for(key);
        FileDiff parsed = parse_file_diff(key, std::move(syntax), collected.text);
        parsed.old_path = std::move(collected.old_path);
        // The parse finds a hunk at each header line; should the counts ever differ, no hunk gets an
        // identity, and an action on one is refused rather than aimed at a neighbour.
        if (parsed.hunks.size() == collected.hunks.size())
            for (size_t h = 0; h < parsed.hunks.size(); ++h)
                parsed.hunks[h].identity = std::move(collected.hunks[h]);
        out.push_back(std::move(parsed));
    }
    return out;
}

} // namespace

std::vector<FileDiff> print_file_diffs(git_diff* diff, const DiffOptions& options) {
    Collector collector;
    collector.options = options;
    // A printing failure keeps what was collected so far.
    git_diff_print(diff, GIT_DIFF_FORMAT_PATCH, on_line, &collector);
    return parse_collected(collector);
}

std::vector<FileDiff> print_file_diffs(git_diff* diff, const std::vector<size_t>& deltas, const DiffOptions& options) {
    Collector collector;
    collector.options = options;
    for (size_t index : deltas) {
        git_patch* raw = nullptr;
        if (git_patch_from_diff(&raw, diff, index) < 0 || !raw)
            continue;
        GitPtr<git_patch> patch(raw);
        git_patch_print(patch.get(), on_line, &collector);
    }
    return parse_collected(collector);
}

std::optional<FileDiff> print_patch(git_patch* patch, const DiffOptions& options) {
    Collector collector;
    collector.options = options;
    git_patch_print(patch, on_line, &collector);
    auto files = parse_collected(collector);
    if (files.empty())
        return std::nullopt;
    return std::move(files.front());
}

void store_file_diffs(std::vector<FileDiff> diffs, bool staged, RepoSnapshot& snapshot, DiffMap& map) {
    // The first entry of each path wins; unstaged entries are indexed before untracked ones.
    std::unordered_map<std::string_view, ChangeEntry*> targets;
    auto index = [&](std::vector<ChangeEntry>& list) {
        for (auto& e : list)
            targets.try_emplace(e.path, &e);
    };
    if (staged) {
        index(snapshot.staged);
    } else {
        index(snapshot.unstaged);
        index(snapshot.untracked);
    }
    for (auto& d : diffs) {
        auto found = targets.find(d.path);
        if (found != targets.end()) {
            found->second->additions = d.count(DiffLineKind::Added);
            found->second->deletions = d.count(DiffLineKind::Removed);
        }
        DiffKey key{d.path, staged};
        map.insert_or_assign(std::move(key), std::move(d));
    }
}

void collect_file_diffs(git_diff* diff, bool staged, RepoSnapshot& snapshot, DiffMap& map) {
    store_file_diffs(print_file_diffs(diff), staged, snapshot, map);
}

} // namespace gc
