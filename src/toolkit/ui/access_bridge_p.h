#pragma once

// How the accessibility bridge shows our roles on the platform: private to the bridge and its tests.

#include <QAccessible>

#include "toolkit/ui/access.h"

namespace tk {

// The platform's role for a node of `role`; a node of no known role is a plain client area.
QAccessible::Role platform_role(AccessRole role);
// Whether a node of `role` can be selected (tabs and rows are).
bool is_selectable(AccessRole role);

} // namespace tk
