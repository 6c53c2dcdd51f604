#pragma once

// Reading the signature of a commit, as `git verify-commit` judges it: OpenPGP signatures through gpg
// (gpg.openpgp.program or gpg.program), X.509 ones through gpgsm (gpg.x509.program), SSH ones through
// ssh-keygen (gpg.ssh.program) against gpg.ssh.allowedSignersFile. The external program runs with a time limit.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "repo/ops/hooks.h"

namespace gc {

enum class SignatureState : uint8_t {
    Unsigned,   // the commit carries no signature
    Good,       // the signature verifies (for ssh: by a principal of the allowed signers file)
    Bad,        // the signature does not match the commit, or its key is expired or revoked
    UnknownKey, // the key is not known (not in the keyring, or no allowed signer for ssh)
};

struct CommitSignature {
    SignatureState state = SignatureState::Unsigned;
    std::string signer; // who signed, as the program names them ("Name <email>", the principal), or its reason
    std::string details; // the program's own report, readable (see readable_output)
};

// Verifies the signature of commit `id` (a full or abbreviated id, or any revision). Fails when the commit
// cannot be read or the program cannot run.
Result<CommitSignature> verify_commit(const std::filesystem::path& repo, std::string_view id,
                                      const HookControl& control = {});

} // namespace gc
