/*
 * Builds the tree of resources and actions that presents the open repository to the action
 * surface. A root node holds view toggles and repository-wide operations, with child collections
 * for changes, history, branches, tags, stashes, remotes and the undo log, each capped at a fixed
 * count. Each action's payload is an encoded GitClientOperation or GitClientAction tagged with its
 * payload type. Operations built from a user argument are encoded only when invoked, once the
 * argument is known. Item ids embed names through hex_id, so any bytes in a path or name yield an
 * id made of hex digits.
 */
#include "app/resources.h"

#include <algorithm>

#include "app/app.h"
#include "app/commands.h"
#include "base/text.h"

namespace gc {
namespace {

using tk::actions::ActionArgs;
using tk::actions::ActionArgument;
using tk::actions::ActionError;
using tk::actions::ActionSpec;
using tk::actions::Resource;
using tk::actions::Risk;

// Payload type tags that tell an encoded GitClientOperation from an encoded GitClientAction; the
// two kinds sort operations into git work and navigation.
constexpr std::string_view k_operation_type = "git_client.operation";
constexpr std::string_view k_action_type = "git_client.action";
constexpr int k_git_kind = 1;
constexpr int k_navigation_kind = 2;

// How many items each collection shows at most.
constexpr size_t k_max_changes = 48;
// Items past a cap are left out, with nothing in the tree saying how many were dropped.
constexpr size_t k_max_commits = 48;
constexpr size_t k_max_commit_files = 16;
constexpr size_t k_max_branches = 32;
constexpr size_t k_max_tags = 32;
constexpr size_t k_max_stashes = 24;
constexpr size_t k_max_remotes = 16;
constexpr size_t k_max_undo_entries = 48;

// Navigation operations get kind 2 and Risk::Safe, all others kind 1 and Risk::Mutating. Whatever
// info reports as destructive is also marked destructive, with no list of such operations kept in
// this file.
ActionSpec operation(std::string id, std::string label, const GitClientOperation& op) {
    ActionSpec spec;
    spec.id = std::move(id);
    spec.label = std::move(label);
    spec.payload_type = std::string(k_operation_type);
    spec.payload = encode(op);
    spec.operation_kind = is_navigation(op) ? k_navigation_kind : k_git_kind;
    spec.risk = is_navigation(op) ? Risk::Safe : Risk::Mutating;
    if (info(op).destructive == op::Destructive::Yes)
        return std::move(spec).destructive();
    return spec;
}

// View actions set only id, label and payload; risk, operation kind and argument keep ActionSpec's
// defaults.
ActionSpec view_action(std::string id, std::string label, const GitClientAction& action) {
    ActionSpec spec;
    spec.id = std::move(id);
    spec.label = std::move(label);
    spec.payload_type = std::string(k_action_type);
    spec.payload = encode(action);
    return spec;
}

// Encodes an operation built from an argument. JSON holds only valid UTF-8, so an argument that is not
// cannot be written.
std::expected<std::string, ActionError> serialize(const GitClientOperation& op, std::string_view what) {
    std::string text = encode(op);
    // The check runs on the whole encoded text. `what` names the operation in the error, e.g. "git
    // commit operation could not be serialized: text is not valid UTF-8".
    if (!base::is_valid_utf8(text))
        return std::unexpected(ActionError{"kivo.invalid_arguments", "git " + std::string(what) +
                                                                         " operation could not be serialized: "
                                                                         "text is not valid UTF-8"});
    return text;
}

// An action that takes one text argument, "value", and builds its operation from it.
template <typename Op>
ActionSpec argument_action(std::string id, std::string label, std::string argument_label, std::string example,
                           std::string what) {
    ActionSpec spec;
    spec.id = std::move(id);
    spec.label = std::move(label);
    spec.argument = ActionArgument{"value", std::move(argument_label), std::move(example)};
    spec.payload_type = std::string(k_operation_type);
    spec.operation_kind = k_git_kind;
    spec.risk = Risk::Mutating;
    // No payload is fixed here. The encoder runs when the action is invoked: it builds Op from the
    // "value" text, serializes it, and hands the result with the operation payload type to
    // enforce_operation_type.
    spec.encoder = [what = std::move(what)](const ActionArgs& args) {
        return tk::actions::enforce_operation_type(k_operation_type, serialize(Op{args.text("value")}, what));
    };
    return spec;
}

Resource collection(std::string id, std::string label) {
    // Collections carry no actions and start with no children; callers fill them in.
    return Resource{"git_client.collection", std::move(id), std::move(label), {}, {}};
}

Resource change_item(const ChangeEntry& entry, ChangeArea area) {
    std::string name = area_name(area);
    // The area is part of the id, so the same path staged and unstaged gives two distinct items.
    // The path is hex-encoded, e.g. "a.c" becomes git_client.diff:<area>:612e63.
    Resource r{"git_client.diff", "git_client.diff:" + name + ":" + hex_id(entry.path),
               entry.path + " \u2014 " + name, {}, {}};
    r.actions.push_back(operation("open", "Open diff", op::OpenChange{name, entry.path}));
    // A conflicted file is staged to mark it resolved; unstaging cannot undo a conflict.
    if (entry.kind == ChangeKind::Conflicted) {
        r.actions.push_back(operation("resolve", "Mark file resolved", op::StageFile{entry.path}));
    } else if (area == ChangeArea::Staged) {
        r.actions.push_back(operation("unstage", "Unstage file", op::UnstageFile{entry.path}));
    } else {
        r.actions.push_back(operation("stage", "Stage file", op::StageFile{entry.path}));
        r.actions.push_back(operation("discard", "Discard file changes", op::DiscardFile{entry.path}));
    }
    return r;
}

Resource commit_item(const CommitRow& commit) {
    Resource r{"git_client.commit", "git_client.commit:" + commit.id, commit.summary, {}, {}};
    r.actions.push_back(operation("open", "Open commit", op::OpenCommit{commit.id}));
    // Only the first 16 files of a commit become children, and they carry no actions of their own.
    for (size_t i = 0; i < commit.files.size() && i < k_max_commit_files; ++i) {
        const std::string& path = commit.files[i].path;
        r.children.push_back(
            Resource{"git_client.commit-file", "git_client.commit-file:" + commit.id + ":" + hex_id(path), path, {}, {}});
    }
    return r;
}

Resource branch_item(const BranchRow& branch) {
    Resource r{"git_client.branch", "git_client.branch:" + hex_id(branch.name), branch.name, {}, {}};
    // The branch at HEAD is listed without actions, so neither checkout nor delete is offered for
    // it; remote branches can be checked out but not deleted.
    if (branch.is_head)
        return r;
    r.actions.push_back(operation("checkout", "Check out branch", op::CheckoutBranch{branch.name}));
    if (!branch.is_remote)
        r.actions.push_back(operation("delete", "Delete branch", op::DeleteBranch{branch.name}));
    return r;
}

Resource stash_item(const StashRow& stash) {
    // The id uses the stash's index rather than its message, so two stashes with the same message
    // still get distinct ids.
    Resource r{"git_client.stash", "git_client.stash:" + std::to_string(stash.index), stash.message, {}, {}};
    r.actions.push_back(operation("apply", "Apply stash", op::ApplyStash{stash.index}));
    return r;
}

Resource remote_item(const RemoteRow& remote) {
    Resource r{"git_client.remote", "git_client.remote:" + hex_id(remote.name), remote.name, {}, {}};
    r.actions.push_back(operation("fetch", "Fetch remote", op::Fetch{remote.name}));
    r.actions.push_back(operation("pull", "Pull from remote", op::Pull{remote.name}));
    r.actions.push_back(operation("push", "Push to remote", op::Push{remote.name}));
    return r;
}

Resource undo_item(const undo::Entry& entry) {
    // Any entry not in the Done state counts as undone: it offers Redo instead of Undo, and its
    // label gets " (undone)".
    bool done = entry.state == undo::Entry::State::Done;
    std::string label = entry.description + (done ? "" : " (undone)");
    Resource r{"git_client.undo_entry", "git_client.undo_entry:" + std::to_string(entry.id), std::move(label), {}, {}};
    if (done)
        r.actions.push_back(operation("undo", "Undo " + entry.description, op::Undo{entry.id}));
    else
        r.actions.push_back(operation("redo", "Redo " + entry.description, op::Redo{entry.id}));
    return r;
}

// The work-tree path as the user names it: libgit2 reports it with a final separator.
std::string_view without_final_separator(std::string_view path) {
    // The loop stops at one character, so "/" stays "/", while "/src/repo//" becomes "/src/repo".
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

} // namespace

std::string hex_id(std::string_view text) {
    // Each byte becomes two lowercase hex digits, high nibble first. "é" in UTF-8 (bytes c3 a9)
    // becomes "c3a9", and an empty name gives an empty id part.
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        out += k_digits[c >> 4];
        out += k_digits[c & 0xf];
    }
    return out;
}

Resource repository_resource(const RepoSnapshot& s, const ViewSettings& settings,
                             const std::vector<undo::Entry>& undo_log) {
    // The root id comes from the work-tree path when there is one, and from the name only when
    // workdir is empty, so two repositories with the same name in different places get different
    // ids.
    std::string_view named = s.workdir.empty() ? std::string_view(s.name) : without_final_separator(s.workdir);
    // A name that is blank after trimming shows as "Repository"; otherwise the untrimmed name is
    // the label.
    std::string label = base::trim(s.name).empty() ? std::string("Repository") : s.name;
    Resource root{"git_client.repo", "git_client.repo:" + hex_id(named), std::move(label), {}, {}};

    // Each toggle's label and payload name the opposite of the current setting, so invoking it
    // flips that setting: with split on, the label reads "Diff layout: unified" and
    // layout_name(false) is sent.
    root.actions.push_back(view_action(
        "diff-layout", settings.split ? "Diff layout: unified" : "Diff layout: side-by-side",
        action::SetDiffLayout{std::string(layout_name(!settings.split))}));
    root.actions.push_back(view_action("syntax-highlight",
                                       settings.syntax_highlight ? "Turn off syntax highlighting"
                                                                 : "Turn on syntax highlighting",
                                       action::SetSyntaxHighlight{!settings.syntax_highlight}));
    root.actions.push_back(view_action("show-whitespace", settings.show_whitespace ? "Hide whitespace" : "Show whitespace",
                                       action::SetShowWhitespace{!settings.show_whitespace}));
    root.actions.push_back(view_action("wrap-lines", settings.wrap_lines ? "Stop wrapping long lines" : "Wrap long lines",
                                       action::SetWrapLines{!settings.wrap_lines}));
    root.actions.push_back(operation("show-changes", "Show changes", op::ShowChanges{}));
    root.actions.push_back(operation("show-history", "Show history", op::ShowHistory{}));
    root.actions.push_back(operation("show-branches", "Show branches and remotes", op::ShowBranches{}));
    root.actions.push_back(operation("stage-all", "Stage all changes", op::StageAll{}));
    root.actions.push_back(operation("unstage-all", "Unstage all changes", op::UnstageAll{}));
    // The last argument is the word that names this operation in the UTF-8 error message.
    ActionSpec commit = argument_action<op::Commit>("commit", "Commit staged changes", "Commit message", "summary", "commit");
    commit.description = "Create a commit from the currently staged changes";
    root.actions.push_back(std::move(commit));
    root.actions.push_back(
        argument_action<op::CreateBranch>("create-branch", "Create branch", "Branch name", "feature/name", "branch"));
    root.actions.push_back(argument_action<op::SaveStash>("save-stash", "Stash working changes", "Stash message",
                                                          "work in progress", "stash"));
    root.actions.push_back(operation("undo", "Undo the last operation", op::Undo{}));
    root.actions.push_back(operation("redo", "Redo the last undone operation", op::Redo{}));

    Resource changes = collection("git_client.changes", "Changes");
    // Staged, unstaged and untracked share one cap of 48, filled in that order, so a long staged
    // list can leave no room for the others. The break leaves only the inner loop; each later area
    // then stops at its first entry.
    for (ChangeArea area : {ChangeArea::Staged, ChangeArea::Unstaged, ChangeArea::Untracked}) {
        const auto& list = area == ChangeArea::Staged ? s.staged : area == ChangeArea::Unstaged ? s.unstaged : s.untracked;
        for (const auto& entry : list) {
            if (changes.children.size() == k_max_changes)
                break;
            changes.children.push_back(change_item(entry, area));
        }
    }
    Resource history = collection("git_client.history", "History");
    for (size_t i = 0; i < s.commits.size() && i < k_max_commits; ++i)
        history.children.push_back(commit_item(s.commits[i]));
    Resource branches = collection("git_client.branches", "Branches");
    for (size_t i = 0; i < s.branches.size() && i < k_max_branches; ++i)
        branches.children.push_back(branch_item(s.branches[i]));
    Resource tags = collection("git_client.tags", "Tags");
    for (size_t i = 0; i < s.tags.size() && i < k_max_tags; ++i)
        tags.children.push_back(Resource{"git_client.tag", "git_client.tag:" + hex_id(s.tags[i].name), s.tags[i].name, {}, {}});
    Resource stashes = collection("git_client.stashes", "Stashes");
    for (size_t i = 0; i < s.stashes.size() && i < k_max_stashes; ++i)
        stashes.children.push_back(stash_item(s.stashes[i]));
    Resource remotes = collection("git_client.remotes", "Remotes");
    for (size_t i = 0; i < s.remotes.size() && i < k_max_remotes; ++i)
        remotes.children.push_back(remote_item(s.remotes[i]));

    // Fetch and push are not in the log: what a remote has received cannot be taken back from here.
    Resource log = collection("git_client.undo_log", "Undo log");
    for (size_t i = 0; i < undo_log.size() && i < k_max_undo_entries; ++i)
        log.children.push_back(undo_item(undo_log[i]));
    // Children are attached in this fixed order, which is the order they appear under the root.
    return std::move(root)
        .with_child(std::move(changes))
        .with_child(std::move(history))
        .with_child(std::move(branches))
        .with_child(std::move(tags))
        .with_child(std::move(stashes))
        .with_child(std::move(remotes))
        .with_child(std::move(log));
}

std::vector<Resource> GitClientApp::resources(const tk::Document& document) {
    // With no repository there are no resources at all, not even an empty root.
    if (no_repository)
        return {};
    // The tree is rebuilt from the current snapshot and undo log on every call; nothing is cached
    // here.
    return {repository_resource(snapshot, load_settings_readonly(document), undo_log)};
}

void register_action_surface(tk::actions::ActionRegistry& registry) {
    // Only the view-action payload type is registered here, decoded by decode_action and carried
    // out by apply_action.
    registry.register_typed<GitClientAction>(std::string(k_action_type), decode_action, apply_action);
}

} // namespace gc
