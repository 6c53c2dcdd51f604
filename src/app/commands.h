#pragma once

// What can be asked of the application from outside its window: typed view-setting actions and
// navigation and repository operations, with their JSON form (external tagging: a unit variant is its
// name as a string, a variant with fields an object with one member named after it).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace gc {

namespace action {
struct SetDiffLayout {
    std::string layout; // "unified" or "split"; anything else counts as unified
    bool operator==(const SetDiffLayout&) const = default;
};
struct SetShowWhitespace {
    bool on = false;
    bool operator==(const SetShowWhitespace&) const = default;
};
struct SetSyntaxHighlight {
    bool on = false;
    bool operator==(const SetSyntaxHighlight&) const = default;
};
struct SetWrapLines {
    bool on = false;
    bool operator==(const SetWrapLines&) const = default;
};
} // namespace action

using GitClientAction =
    std::variant<action::SetDiffLayout, action::SetShowWhitespace, action::SetSyntaxHighlight, action::SetWrapLines>;

namespace op {
#define GC_UNIT(Name)                                                                                                  \
    struct Name {                                                                                                      \
        bool operator==(const Name&) const = default;                                                                  \
    };
#define GC_TEXT(Name, field)                                                                                           \
    struct Name {                                                                                                      \
        std::string field;                                                                                             \
        bool operator==(const Name&) const = default;                                                                  \
    };
GC_UNIT(ShowChanges)
GC_UNIT(ShowHistory)
GC_UNIT(ShowBranches)
struct OpenChange {
    std::string area; // "staged", "unstaged" or "untracked"
    std::string path;
    bool operator==(const OpenChange&) const = default;
};
GC_TEXT(OpenCommit, id)
GC_UNIT(StageAll)
GC_UNIT(UnstageAll)
// Stages a file; a conflicted one is marked resolved, and `force` marks it even while its content has lines
// that look like conflict markers.
struct StageFile {
    std::string path;
    bool force = false;
    bool operator==(const StageFile&) const = default;
};
GC_TEXT(UnstageFile, path)
GC_TEXT(DiscardFile, path)
GC_TEXT(Commit, message)
GC_TEXT(CreateBranch, name)
// Checks out a branch or revision as a click on it does: a remote-tracking branch means its local branch.
// `force` leaves commits that only a detached HEAD holds behind; `detach` detaches HEAD at the revision.
struct CheckoutBranch {
    std::string name;
    bool force = false;
    bool detach = false;
    bool operator==(const CheckoutBranch&) const = default;
};
// Deletes a local branch; `force` is needed when its commits are on no other branch nor its upstream.
struct DeleteBranch {
    std::string name;
    bool force = false;
    bool operator==(const DeleteBranch&) const = default;
};
GC_TEXT(SaveStash, message)
struct ApplyStash {
    uint64_t index = 0;
    bool operator==(const ApplyStash&) const = default;
};
GC_TEXT(Fetch, remote)
GC_TEXT(Pull, remote)
GC_TEXT(Push, remote)
#undef GC_UNIT
#undef GC_TEXT
} // namespace op

using GitClientOperation =
    std::variant<op::ShowChanges, op::ShowHistory, op::ShowBranches, op::OpenChange, op::OpenCommit, op::StageAll,
                 op::UnstageAll, op::StageFile, op::UnstageFile, op::DiscardFile, op::Commit, op::CreateBranch,
                 op::CheckoutBranch, op::DeleteBranch, op::SaveStash, op::ApplyStash, op::Fetch, op::Pull, op::Push>;

// Variants 0 to 4 navigate; the others are Git operations.
inline bool is_navigation(const GitClientOperation& op) { return op.index() < 5; }

// Compact JSON, without white space.
std::string encode(const GitClientOperation& op);
std::string encode(const GitClientAction& action);

// Strict decoding; an error (InvalidArgument) is the reader's message with its line and column.
base::Result<GitClientOperation> decode_operation(std::string_view text);
base::Result<GitClientAction> decode_action(std::string_view text);

} // namespace gc
