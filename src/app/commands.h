#pragma once

// What can be asked of the application from outside its window: typed view-setting actions and
// navigation and repository operations, with their JSON form (external tagging: a unit variant is its
// name as a string, a variant with fields an object with one member named after it).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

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

// The operation table: every operation is one struct that says, beside its fields, its name on the wire,
// what kind of operation it is, the words that name it and whether it throws work away. Decoding,
// encoding, the automation resources and dispatch all read these, so an operation is added in one place.
enum class Kind : uint8_t {
    Navigation, // changes what the window shows, never the repository
    Git,        // changes the repository, on the UI thread
    Remote,     // talks to a remote, on the worker
};
enum class Destructive : uint8_t { No, Yes };
struct Info {
    std::string_view name;
    Kind kind;
    std::string_view label;
    Destructive destructive = Destructive::No;
};

// A field of an operation on the wire. An optional field may be left out (false, for a boolean) and is
// written only when it is set, so that texts from before it existed keep their meaning.
enum class Presence : uint8_t { Required, Optional };
template <class Op, class T>
struct Field {
    std::string_view name;
    T Op::*member;
    Presence presence = Presence::Required;
};
template <class Op, class T>
constexpr Field<Op, T> field(std::string_view name, T Op::*member, Presence presence = Presence::Required) {
    return {name, member, presence};
}

#define GC_UNIT(Name, kind, label)                                                                                     \
    struct Name {                                                                                                      \
        static constexpr Info info{#Name, kind, label};                                                                \
        static constexpr auto fields() { return std::tuple{}; }                                                        \
        bool operator==(const Name&) const = default;                                                                  \
    };
#define GC_TEXT(Name, kind, label, member, ...)                                                                        \
    struct Name {                                                                                                      \
        std::string member;                                                                                            \
        static constexpr Info info{#Name, kind, label __VA_OPT__(, ) __VA_ARGS__};                                     \
        static constexpr auto fields() { return std::tuple{field(#member, &Name::member)}; }                           \
        bool operator==(const Name&) const = default;                                                                  \
    };

GC_UNIT(ShowChanges, Kind::Navigation, "Show changes")
GC_UNIT(ShowHistory, Kind::Navigation, "Show history")
GC_UNIT(ShowBranches, Kind::Navigation, "Show branches and remotes")
struct OpenChange {
    std::string area; // "staged", "unstaged" or "untracked"
    std::string path;
    static constexpr Info info{"OpenChange", Kind::Navigation, "Open diff"};
    static constexpr auto fields() {
        return std::tuple{field("area", &OpenChange::area), field("path", &OpenChange::path)};
    }
    bool operator==(const OpenChange&) const = default;
};
GC_TEXT(OpenCommit, Kind::Navigation, "Open commit", id)
// Makes the history window 400 commits longer.
GC_UNIT(LoadMoreHistory, Kind::Navigation, "Load 400 more")
GC_UNIT(StageAll, Kind::Git, "Stage all changes")
GC_UNIT(UnstageAll, Kind::Git, "Unstage all changes")
// Stages a file; a conflicted one is marked resolved, and `force` marks it even while its content has lines
// that look like conflict markers.
struct StageFile {
    std::string path;
    bool force = false;
    static constexpr Info info{"StageFile", Kind::Git, "Stage file"};
    static constexpr auto fields() {
        return std::tuple{field("path", &StageFile::path), field("force", &StageFile::force, Presence::Optional)};
    }
    bool operator==(const StageFile&) const = default;
};
GC_TEXT(UnstageFile, Kind::Git, "Unstage file", path)
GC_TEXT(DiscardFile, Kind::Git, "Discard file changes", path, Destructive::Yes)
// A hunk as the diff showed it: the file, and the hunk's identity (its ranges and a digest of its lines),
// so that a file changed since it was shown is refused rather than acted on elsewhere.
#define GC_HUNK(Name, label, ...)                                                                                      \
    struct Name {                                                                                                      \
        std::string path;                                                                                              \
        uint64_t old_start = 0, old_lines = 0, new_start = 0, new_lines = 0;                                           \
        std::string digest;                                                                                            \
        static constexpr Info info{#Name, Kind::Git, label __VA_OPT__(, ) __VA_ARGS__};                                \
        static constexpr auto fields() {                                                                               \
            return std::tuple{field("path", &Name::path),           field("old_start", &Name::old_start),             \
                              field("old_lines", &Name::old_lines), field("new_start", &Name::new_start),             \
                              field("new_lines", &Name::new_lines), field("digest", &Name::digest)};                  \
        }                                                                                                              \
        bool operator==(const Name&) const = default;                                                                  \
    };
// Lines of a hunk as the diff showed it: their positions in the hunk (0 the line after its header), with
// the hunk's identity, so that a file changed since is refused.
#define GC_LINES(Name, label, ...)                                                                                     \
    struct Name {                                                                                                      \
        std::string path;                                                                                              \
        uint64_t old_start = 0, old_lines = 0, new_start = 0, new_lines = 0;                                           \
        std::string digest;                                                                                            \
        std::vector<uint64_t> lines;                                                                                   \
        static constexpr Info info{#Name, Kind::Git, label __VA_OPT__(, ) __VA_ARGS__};                                \
        static constexpr auto fields() {                                                                               \
            return std::tuple{field("path", &Name::path),           field("old_start", &Name::old_start),             \
                              field("old_lines", &Name::old_lines), field("new_start", &Name::new_start),             \
                              field("new_lines", &Name::new_lines), field("digest", &Name::digest),                   \
                              field("lines", &Name::lines)};                                                           \
        }                                                                                                              \
        bool operator==(const Name&) const = default;                                                                  \
    };
GC_LINES(StageLines, "Stage lines")
GC_LINES(UnstageLines, "Unstage lines")
GC_LINES(DiscardLines, "Discard lines", Destructive::Yes)
#undef GC_LINES
GC_HUNK(StageHunk, "Stage hunk")
GC_HUNK(UnstageHunk, "Unstage hunk")
GC_HUNK(DiscardHunk, "Discard hunk", Destructive::Yes)
#undef GC_HUNK
// Commits the staged changes as `git commit -m` does: hooks, commit.cleanup, signing as configured. `amend`
// replaces HEAD's commit (an empty message keeps HEAD's); `no_verify` skips the pre-commit and commit-msg
// hooks; `signoff` adds the committer's Signed-off-by trailer; `edited` cleans the message up as git cleans
// a message written in an editor (comment lines go).
struct Commit {
    std::string message;
    bool amend = false;
    bool no_verify = false;
    bool signoff = false;
    bool edited = false;
    static constexpr Info info{"Commit", Kind::Git, "Commit staged changes"};
    static constexpr auto fields() {
        return std::tuple{field("message", &Commit::message), field("amend", &Commit::amend, Presence::Optional),
                          field("no_verify", &Commit::no_verify, Presence::Optional),
                          field("signoff", &Commit::signoff, Presence::Optional),
                          field("edited", &Commit::edited, Presence::Optional)};
    }
    bool operator==(const Commit&) const = default;
};
// Creates a local branch at HEAD and checks it out; with `no_checkout` HEAD stays where it is (`git branch`).
struct CreateBranch {
    std::string name;
    bool no_checkout = false;
    static constexpr Info info{"CreateBranch", Kind::Git, "Create branch"};
    static constexpr auto fields() {
        return std::tuple{field("name", &CreateBranch::name),
                          field("no_checkout", &CreateBranch::no_checkout, Presence::Optional)};
    }
    bool operator==(const CreateBranch&) const = default;
};
// Checks out a branch or revision as a click on it does: a remote-tracking branch means its local branch.
// `force` leaves commits that only a detached HEAD holds behind; `detach` detaches HEAD at the revision.
struct CheckoutBranch {
    std::string name;
    bool force = false;
    bool detach = false;
    static constexpr Info info{"CheckoutBranch", Kind::Git, "Check out branch"};
    static constexpr auto fields() {
        return std::tuple{field("name", &CheckoutBranch::name),
                          field("force", &CheckoutBranch::force, Presence::Optional),
                          field("detach", &CheckoutBranch::detach, Presence::Optional)};
    }
    bool operator==(const CheckoutBranch&) const = default;
};
// Deletes a local branch; `force` is needed when its commits are on no other branch nor its upstream.
struct DeleteBranch {
    std::string name;
    bool force = false;
    static constexpr Info info{"DeleteBranch", Kind::Git, "Delete branch", Destructive::Yes};
    static constexpr auto fields() {
        return std::tuple{field("name", &DeleteBranch::name), field("force", &DeleteBranch::force, Presence::Optional)};
    }
    bool operator==(const DeleteBranch&) const = default;
};
// Saves the local changes as a stash entry (`git stash push -m`): `untracked` takes untracked files along
// (-u), `keep_index` leaves the staged changes in place (--keep-index).
struct SaveStash {
    std::string message;
    bool untracked = false;
    bool keep_index = false;
    static constexpr Info info{"SaveStash", Kind::Git, "Stash working changes"};
    static constexpr auto fields() {
        return std::tuple{field("message", &SaveStash::message),
                          field("untracked", &SaveStash::untracked, Presence::Optional),
                          field("keep_index", &SaveStash::keep_index, Presence::Optional)};
    }
    bool operator==(const SaveStash&) const = default;
};
struct ApplyStash {
    uint64_t index = 0;
    static constexpr Info info{"ApplyStash", Kind::Git, "Apply stash"};
    static constexpr auto fields() { return std::tuple{field("index", &ApplyStash::index)}; }
    bool operator==(const ApplyStash&) const = default;
};
// Applies a stash entry and drops it when it applied without conflicts (`git stash pop`).
struct PopStash {
    uint64_t index = 0;
    static constexpr Info info{"PopStash", Kind::Git, "Pop stash"};
    static constexpr auto fields() { return std::tuple{field("index", &PopStash::index)}; }
    bool operator==(const PopStash&) const = default;
};
// Drops a stash entry (`git stash drop`); its id is said, so that it can be brought back.
struct DropStash {
    uint64_t index = 0;
    static constexpr Info info{"DropStash", Kind::Git, "Drop stash", Destructive::Yes};
    static constexpr auto fields() { return std::tuple{field("index", &DropStash::index)}; }
    bool operator==(const DropStash&) const = default;
};
// Puts back what a recorded operation changed: entry `id` of the undo log, or with 0 the newest one not
// undone. What was changed in those places since is overwritten only with `force`.
#define GC_UNDO(Name, label)                                                                                           \
    struct Name {                                                                                                      \
        uint64_t id = 0;                                                                                               \
        bool force = false;                                                                                            \
        static constexpr Info info{#Name, Kind::Git, label};                                                           \
        static constexpr auto fields() {                                                                               \
            return std::tuple{field("id", &Name::id, Presence::Optional),                                             \
                              field("force", &Name::force, Presence::Optional)};                                      \
        }                                                                                                              \
        bool operator==(const Name&) const = default;                                                                  \
    };
GC_UNDO(Undo, "Undo")
// Does again what an undo took back: entry `id`, or with 0 the one undone last.
GC_UNDO(Redo, "Redo")
#undef GC_UNDO
// A remote operation on the remote named, or, when none is named, "origin" or else the first one.
#define GC_REMOTE(Name, label)                                                                                         \
    struct Name {                                                                                                      \
        std::optional<std::string> remote;                                                                             \
        static constexpr Info info{#Name, Kind::Remote, label};                                                        \
        static constexpr auto fields() { return std::tuple{field("remote", &Name::remote, Presence::Optional)}; }      \
        bool operator==(const Name&) const = default;                                                                  \
    };
GC_REMOTE(Fetch, "Fetch remote")
GC_REMOTE(Pull, "Pull from remote")
GC_REMOTE(Push, "Push to remote")
#undef GC_REMOTE
#undef GC_UNIT
#undef GC_TEXT
} // namespace op

// The order of the alternatives is the order their names are listed in, nothing else.
using GitClientOperation =
    std::variant<op::ShowChanges, op::ShowHistory, op::ShowBranches, op::OpenChange, op::OpenCommit,
                 op::LoadMoreHistory, op::StageAll, op::UnstageAll, op::StageFile, op::UnstageFile, op::DiscardFile,
                 op::StageLines, op::UnstageLines, op::DiscardLines, op::StageHunk, op::UnstageHunk, op::DiscardHunk, op::Commit, op::CreateBranch, op::CheckoutBranch,
                 op::DeleteBranch, op::SaveStash, op::ApplyStash, op::PopStash, op::DropStash, op::Undo, op::Redo, op::Fetch, op::Pull, op::Push>;

// The table's row of an operation.
inline const op::Info& info(const GitClientOperation& operation) {
    return std::visit([](const auto& o) -> const op::Info& { return std::decay_t<decltype(o)>::info; }, operation);
}
inline bool is_navigation(const GitClientOperation& operation) {
    return info(operation).kind == op::Kind::Navigation;
}

// Compact JSON, without white space.
std::string encode(const GitClientOperation& op);
std::string encode(const GitClientAction& action);

// Strict decoding; an error (InvalidArgument) is the reader's message with its line and column.
base::Result<GitClientOperation> decode_operation(std::string_view text);
base::Result<GitClientAction> decode_action(std::string_view text);

} // namespace gc
