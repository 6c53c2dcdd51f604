#pragma once

// The action surface of the application: the tree of typed resources an automation host lists, each
// with the actions it can invoke, and the registration of the typed view-setting action.

#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "repo/snapshot.h"
#include "repo/undo/undo.h"
#include "toolkit/ui/action_host.h"
#include "toolkit/ui/actions.h"

namespace gc {

// The lower-case hexadecimal of the text's bytes, two digits a byte.
std::string hex_id(std::string_view text);

// The resource tree of a snapshot: the repository root with its actions (the view-setting ones labelled
// for `settings`) and the seven collections of changes, history, branches, tags, stashes, remotes and the
// undo log (`undo_log`, newest first: each entry undoes or, once undone, redoes).
tk::actions::Resource repository_resource(const RepoSnapshot& snapshot, const ViewSettings& settings,
                                          const std::vector<undo::Entry>& undo_log = {});

// Registers the typed action "git_client.action": its decoder and apply_action as the apply step.
void register_action_surface(tk::actions::ActionRegistry& registry);

} // namespace gc
