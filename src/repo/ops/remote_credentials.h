#pragma once

// The credentials callback of fetch and push: each method at most once per operation, in the order
// helper (user name and password), SSH agent, user name, default.

#include "git/git_util.h"

namespace gc {

struct CredentialState {
    git_config* config = nullptr; // a snapshot
    bool helper_tried = false;
    bool agent_tried = false;
    bool username_tried = false;
    bool default_tried = false;
};

// libgit2's git_credential_acquire_cb with a CredentialState as payload.
int acquire_credentials(git_credential** out, const char* url, const char* url_user, unsigned int allowed,
                        void* payload);

} // namespace gc
