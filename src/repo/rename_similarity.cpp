#include "repo/rename_similarity.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "git/git_util.h"

namespace gc {
namespace {

// diffcore-delta's constants: a prime just above 2^16 that span hashes are reduced to, and the longest span.
constexpr uint32_t k_hash_base = 107927;
constexpr int k_max_span = 64;
// buffer_is_binary looks this far for a NUL.
constexpr size_t k_first_few_bytes = 8000;

// git's content check can be overridden by the `diff` attribute: unset (`-diff`, `binary`) means binary,
// a driver name defers to diff.<driver>.binary when that is set.
bool is_text(git_repository* repo, const char* path, std::string_view content) {
    const char* value = nullptr;
    if (repo && path && git_attr_get(&value, repo, GIT_ATTR_CHECK_FILE_THEN_INDEX, path, "diff") == 0) {
        if (GIT_ATTR_IS_FALSE(value))
            return false;
        if (value && git_attr_value(value) == GIT_ATTR_VALUE_STRING) {
            git_config* raw = nullptr;
            if (git_repository_config_snapshot(&raw, repo) == 0) {
                GitPtr<git_config> config(raw);
                int binary = 0;
                std::string key = "diff." + std::string(value) + ".binary";
                if (git_config_get_bool(&binary, config.get(), key.c_str()) == 0)
                    return !binary;
            }
        }
    }
    git_error_clear();
    return looks_like_text(content);
}

// `known_id`: the blob id of `content` when libgit2 already has it; it is computed otherwise.
SpanCounts* signature_of(git_repository* repo, const git_diff_file* file, std::string_view content,
                         const git_oid* known_id) {
    auto counts = std::make_unique<SpanCounts>(count_spans(content, is_text(repo, file ? file->path : nullptr, content)));
    if (known_id) {
        git_oid_cpy(&counts->id, known_id);
    } else if (git_odb_hash(&counts->id, content.data(), content.size(), GIT_OBJECT_BLOB) < 0) {
        git_error_clear();
        return nullptr;
    }
    return counts.release();
}

// The whole of a file; nothing when it cannot be read.
std::optional<std::string> read_whole(const char* path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return std::nullopt;
    std::string content(size_t(in.tellg()), '\0');
    in.seekg(0);
    if (!in.read(content.data(), std::streamsize(content.size())))
        return std::nullopt;
    return content;
}

// A work-tree file as git would store it: through the clean filters and line-ending conversion that
// `git add` applies. Unreadable files get no signature, so that libgit2 leaves them unpaired.
int file_signature(void** out, const git_diff_file* file, const char* fullpath, void* payload) {
    *out = nullptr;
    auto* p = static_cast<GitRenameMetric*>(payload);
    git_filter_list* raw_filters = nullptr;
    if (file && file->path &&
        git_filter_list_load(&raw_filters, p->repo(), nullptr, file->path, GIT_FILTER_TO_ODB, GIT_FILTER_DEFAULT) == 0 &&
        raw_filters) {
        git_buf out_buf = GIT_BUF_INIT;
        int rc = git_filter_list_apply_to_file(&out_buf, raw_filters, p->repo(), file->path);
        git_filter_list_free(raw_filters);
        if (rc == 0)
            *out = signature_of(p->repo(), file, std::string_view(out_buf.ptr, out_buf.size), nullptr);
        git_buf_dispose(&out_buf);
        git_error_clear();
        return 0;
    }
    git_error_clear();
    if (std::optional<std::string> content = read_whole(fullpath))
        *out = signature_of(p->repo(), file, *content, nullptr);
    return 0;
}

int buffer_signature(void** out, const git_diff_file* file, const char* buf, size_t buflen, void* payload) {
    auto* p = static_cast<GitRenameMetric*>(payload);
    // A buffer is a blob's content, so libgit2's id for it is the id git compares.
    bool id_known = file && (file->flags & GIT_DIFF_FLAG_VALID_ID) && !git_oid_is_zero(&file->id);
    *out = signature_of(p->repo(), file, std::string_view(buf, buflen), id_known ? &file->id : nullptr);
    return 0;
}

void free_signature(void* sig, void*) { delete static_cast<SpanCounts*>(sig); }

int similarity(int* score, void* siga, void* sigb, void* payload) {
    auto* p = static_cast<GitRenameMetric*>(payload);
    const auto& src = *static_cast<const SpanCounts*>(siga);
    const auto& dst = *static_cast<const SpanCounts*>(sigb);
    uint64_t minimum = uint64_t(p->threshold()) * k_max_score / 100;
    *score = int(similarity_score(src, dst, minimum) * 100 / k_max_score);
    return 0;
}

} // namespace

bool looks_like_text(std::string_view content) {
    return std::memchr(content.data(), 0, std::min(content.size(), k_first_few_bytes)) == nullptr;
}

SpanCounts count_spans(std::string_view content, bool text) {
    SpanCounts out;
    out.size = content.size();
    std::vector<SpanCounts::Span> all;
    all.reserve(content.size() / 16 + 1);
    uint32_t accum1 = 0, accum2 = 0;
    int n = 0;
    const auto* buf = reinterpret_cast<const unsigned char*>(content.data());
    for (size_t i = 0, size = content.size(); i < size; ++i) {
        uint32_t c = buf[i];
        // A CR that ends a line of text counts for nothing, so that CRLF and LF versions of a file match.
        if (text && c == '\r' && i + 1 < size && buf[i + 1] == '\n')
            continue;
        uint32_t old1 = accum1;
        accum1 = (accum1 << 7) ^ (accum2 >> 25);
        accum2 = (accum2 << 7) ^ (old1 >> 25);
        accum1 += c;
        if (++n < k_max_span && c != '\n')
            continue;
        all.push_back({(accum1 + accum2 * 0x61) % k_hash_base, uint32_t(n)});
        out.counted += uint64_t(n);
        n = 0;
        accum1 = accum2 = 0;
    }
    // A last span that ends neither in LF nor at 64 bytes is not counted: git 2.39, the git this client
    // runs beside, drops it (later releases count it).
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.hash < b.hash; });
    for (const auto& s : all) {
        if (!out.spans.empty() && out.spans.back().hash == s.hash)
            out.spans.back().count += s.count;
        else
            out.spans.push_back(s);
    }
    return out;
}

uint64_t similarity_score(const SpanCounts& src, const SpanCounts& dst, uint64_t minimum_score) {
    if (git_oid_equal(&src.id, &dst.id))
        return k_max_score;
    uint64_t max_size = std::max(src.size, dst.size);
    uint64_t base_size = std::min(src.size, dst.size);
    uint64_t delta_size = max_size - base_size;
    // Edits that change the size this much cannot reach the minimum score; this also covers an empty side.
    if (max_size * (k_max_score - std::min(minimum_score, k_max_score)) < delta_size * k_max_score)
        return 0;
    if (dst.size == 0)
        return 0;
    // Bytes of each span found on both sides: the material of `dst` copied from `src`. A pair that can no
    // longer reach the minimum with what is left of either side stops early; git drops it all the same.
    const uint64_t needed = (minimum_score * max_size + k_max_score - 1) / k_max_score;
    uint64_t copied = 0;
    uint64_t src_left = src.counted, dst_left = dst.counted;
    auto d = dst.spans.begin();
    for (const auto& s : src.spans) {
        if (copied + std::min(src_left, dst_left) < needed)
            return 0;
        while (d != dst.spans.end() && d->hash < s.hash)
            dst_left -= d++->count;
        if (d == dst.spans.end())
            break;
        if (d->hash == s.hash) {
            copied += std::min(s.count, d->count);
            dst_left -= d++->count;
        }
        src_left -= s.count;
    }
    if (copied < needed)
        return 0;
    return copied * k_max_score / max_size;
}

GitRenameMetric::GitRenameMetric(git_repository* repo, uint16_t threshold) : m_repo(repo), m_threshold(threshold) {
    m_metric.file_signature = file_signature;
    m_metric.buffer_signature = buffer_signature;
    m_metric.free_signature = free_signature;
    m_metric.similarity = similarity;
    m_metric.payload = this;
}

bool renames_enabled(git_repository* repo, RenameSetting setting) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) < 0) {
        git_error_clear();
        return true;
    }
    GitPtr<git_config> config(raw);
    const char* keys[] = {setting == RenameSetting::Status ? "status.renames" : nullptr, "diff.renames"};
    for (const char* key : keys) {
        const char* value = nullptr;
        if (!key || git_config_get_string(&value, config.get(), key) < 0)
            continue;
        int enabled = 1;
        if (git_config_parse_bool(&enabled, value) == 0)
            return enabled != 0;
        return true; // "copies", or a value git itself would reject
    }
    git_error_clear();
    return true;
}

int find_similar_as_git(git_diff* diff, git_repository* repo, uint32_t flags) {
    GitRenameMetric metric(repo);
    git_diff_find_options find = GIT_DIFF_FIND_OPTIONS_INIT;
    find.flags = flags;
    find.rename_threshold = metric.threshold();
    find.metric = metric.metric();
    return git_diff_find_similar(diff, &find);
}

} // namespace gc
