#pragma once

// The parts of a commit made as git makes it: the identities, the message, the signature.

#include <optional>
#include <string>
#include <string_view>

#include "git/git_util.h"
#include "repo/ops/hooks.h"

namespace gc::detail {

// Who an identity is for: its environment variables and configuration keys are named after it.
enum class Role : uint8_t { Author, Committer };
// The identity git would use: GIT_{AUTHOR,COMMITTER}_{NAME,EMAIL} first, then the {author,committer}.name and
// .email keys, then user.name and user.email, then (unless user.useConfigOnly) the account's full name and
// the EMAIL variable; the time from GIT_{AUTHOR,COMMITTER}_DATE or now. Fails with `failure` when no name or
// no address is found, and with "invalid date format: TEXT" for a date git would not read.
Result<GitPtr<git_signature>> git_identity(git_config* config, Role role, const char* failure);
// "@SECONDS +HHMM", the form git hands hooks in GIT_AUTHOR_DATE.
std::string hook_date(const git_signature* who);

// How a message is cleaned (commit.cleanup).
enum class Cleanup : uint8_t { Strip, Whitespace, Verbatim, Scissors };
// The mode commit.cleanup names; "default" (or none) is Strip for an edited message, Whitespace for a
// given one. Fails with "invalid cleanup mode TEXT".
Result<Cleanup> cleanup_mode(git_config* config, bool edited);
// core.commentChar ('#' unless set; "auto" counts as '#').
char comment_char(git_config* config);
// git's stripspace: trailing blanks off each line, runs of blank lines made one, leading and trailing blank
// lines dropped, every line ended; lines starting with `comment` dropped when `strip_comments`.
std::string stripspace(std::string_view text, std::optional<char> comment);
// The message as `git commit` stores it after the commit-msg hook.
std::string clean_message(std::string_view text, Cleanup mode, char comment);
// Appends "Signed-off-by: NAME <EMAIL>" as git's --signoff does: on the trailer block when the message ends
// with one, after a blank line otherwise, and not again when it is already the last trailer.
std::string append_signoff(std::string message, const git_signature* who);

// How commits are signed, from commit.gpgSign, gpg.format, user.signingKey and the programs' keys.
struct SigningSetup {
    enum class Format : uint8_t { OpenPgp, X509, Ssh } format = Format::OpenPgp;
    std::string program;
    std::string key;          // -u KEY for gpg/gpgsm; a key file, or a literal "ssh-…" key for ssh
    std::string key_command;  // gpg.ssh.defaultKeyCommand, when no key is configured for ssh
};
// Nothing when commit.gpgSign is false or not set.
Result<std::optional<SigningSetup>> commit_signing(git_config* config, const git_signature* committer);
// Signs `payload` with the external program as git does; a failure carries the program's own message.
Result<std::string> sign_payload(const SigningSetup& setup, std::string_view payload, const HookControl& control);

} // namespace gc::detail
