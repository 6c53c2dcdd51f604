// git's similarity estimate on two arbitrary contents: the score is symmetric, within git's scale, and a
// minimum only ever turns a score below it into 0.
#include <git2.h>

#include <cstdint>
#include <string_view>

#include "repo/rename_similarity.h"

namespace {

gc::SpanCounts counts(std::string_view content, bool text) {
    gc::SpanCounts out = gc::count_spans(content, text);
    git_odb_hash(&out.id, content.data(), content.size(), GIT_OBJECT_BLOB);
    if (out.counted > out.size)
        __builtin_trap();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int initialised = git_libgit2_init();
    (void)initialised;
    if (size < 2)
        return 0;
    // The first byte says where the source ends and whether both sides count as text.
    bool text = data[0] & 1;
    size_t split = 1 + (size_t(data[0] >> 1) * (size - 1)) / 127;
    std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string_view a = all.substr(0, split - 1), b = all.substr(split - 1);
    gc::SpanCounts src = counts(a, text), dst = counts(b, text);

    uint64_t plain = gc::similarity_score(src, dst, 0);
    if (plain > gc::k_max_score || plain != gc::similarity_score(dst, src, 0))
        __builtin_trap();
    if (a == b && plain != gc::k_max_score)
        __builtin_trap();
    for (uint64_t minimum : {gc::k_max_score / 2, gc::k_max_score * 4 / 5}) {
        uint64_t scored = gc::similarity_score(src, dst, minimum);
        if (scored != (plain >= minimum ? plain : 0))
            __builtin_trap();
    }
    return 0;
}
