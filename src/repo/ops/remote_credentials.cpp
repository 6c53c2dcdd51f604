/*
 * A libgit2 credentials callback that offers each kind of credential at most once per operation,
 * in this order: helper user name and password, SSH agent, user name, then default. The helper
 * path parses the URL, builds a credential scope from the config, and fills it with a five-second
 * limit. The flags in CredentialState stop repeated callbacks from offering the same kind again.
 */
#include "repo/ops/remote_credentials.h"

#include "net/url.h"
#include "transport/credentials.h"

namespace gc {
namespace {

std::optional<Credentials> helper_credentials(git_config* config, const char* url, const char* url_user) {
    if (!url)
        return std::nullopt;
    auto parsed = tk::net::Url::parse(url);
    if (!parsed)
        return std::nullopt;
    auto scope = build_credential_scope(config, url, *parsed);
    if (!scope)
        return std::nullopt;
    // A user name in the URL overrides the scope's own, so the helper is asked for that account.
    if (url_user && *url_user)
        scope->username = url_user;
    auto credentials = fill_credentials(*scope, std::chrono::seconds(5));
    if (!credentials)
        return std::nullopt;
    return std::move(*credentials);
}

} // namespace

int acquire_credentials(git_credential** out, const char* url, const char* url_user, unsigned int allowed,
                        void* payload) try {
    auto* state = static_cast<CredentialState*>(payload);
    // The flag is set before the lookup, so a helper that failed is not asked again on the next
    // callback.
    if ((allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT) && !state->helper_tried) {
        state->helper_tried = true;
        if (auto creds = helper_credentials(state->config, url, url_user))
            return git_credential_userpass_plaintext_new(out, creds->username.c_str(), creds->password.c_str());
    }
    if ((allowed & GIT_CREDENTIAL_SSH_KEY) && !state->agent_tried) {
        state->agent_tried = true;
        // Without a user name in the URL the agent is skipped, but it is still marked as tried.
        if (url_user && *url_user)
            return git_credential_ssh_key_from_agent(out, url_user);
    }
    if ((allowed & GIT_CREDENTIAL_USERNAME) && !state->username_tried) {
        state->username_tried = true;
        std::optional<std::string> user;
        if (url_user && *url_user) {
            user = url_user;
        } else {
            git_buf value = GIT_BUF_INIT;
            if (git_config_get_string_buf(&value, state->config, "credential.username") == 0)
                user = std::string(value.ptr, value.size);
            git_buf_dispose(&value);
            // Clears the error left by a missing key, so that error does not surface as the
            // failure.
            git_error_clear();
        }
        if (user)
            return git_credential_username_new(out, user->c_str());
    }
    if ((allowed & GIT_CREDENTIAL_DEFAULT) && !state->default_tried) {
        state->default_tried = true;
        return git_credential_default_new(out);
    }
    // This is reached once every allowed kind has been used, and GIT_EAUTH ends authentication.
    git_error_set_str(GIT_ERROR_NET, "authentication failed: configure a Git credential helper or SSH agent");
    return GIT_EAUTH;
} catch (...) {
    git_error_set_str(GIT_ERROR_NET, "credential lookup failed");
    return GIT_ERROR;
}


} // namespace gc
