// Signing commits with the external programs git uses, and verifying commits' signatures.

#include "repo/ops/signing.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "base/text.h"
#include "repo/discover.h"
#include "repo/ops/commit_p.h"
#include "repo/ops/hooks_p.h"
#include "toolkit/sys/bounded_command.h"

namespace gc {
namespace fs = std::filesystem;
namespace bc = tk::bounded_command;
using detail::SigningSetup;

namespace {

// Caps the output collected from each external program at 1 << 20 bytes (1 MiB); every request
// made by run_program carries it.
constexpr size_t k_program_output_limit = 1 << 20;

// Any failure to read the key, an absent key included, clears libgit2's error and gives nothing,
// so callers choose their default with value_or.
std::optional<std::string> config_string(git_config* config, const char* key) {
    GitValue<git_buf> value;
    if (git_config_get_string_buf(&value, config, key) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return std::string(value->ptr, value->size);
}

// Same as config_string, but the value is read with git_config_get_path, so it comes back as a
// path (libgit2 expands a leading ~), not as raw text.
std::optional<std::string> config_path(git_config* config, const char* key) {
    GitValue<git_buf> value;
    if (git_config_get_path(&value, config, key) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return std::string(value->ptr, value->size);
}

// A private folder for the files the programs read and write, removed with everything in it.
class Scratch {
public:
    // mkdtemp rewrites the XXXXXX in place inside pattern's buffer, so on success pattern already
    // holds the name of the folder it created.
    static Result<Scratch> make() {
        std::string pattern = (fs::temp_directory_path() / "git-client-sign-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            return base::fail("cannot create a temporary folder for signing");
        Scratch scratch;
        scratch.m_path = pattern;
        return scratch;
    }
    // The moved-from object's path is cleared so that its destructor removes nothing; without
    // this, returning a Scratch through Result would delete the folder still in use.
    Scratch(Scratch&& other) noexcept : m_path(std::move(other.m_path)) { other.m_path.clear(); }
    Scratch& operator=(Scratch&&) = delete;
    // The error_code overload of remove_all keeps the destructor from throwing; a folder that
    // cannot be removed is silently left behind.
    ~Scratch() {
        std::error_code ec;
        if (!m_path.empty())
            fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }
    // Creates or truncates name inside the folder. A file that failed to open also leaves the
    // stream failed, so the one check on flush catches both open and write errors.
    Result<fs::path> write(const std::string& name, std::string_view bytes) const {
        fs::path file = m_path / name;
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush())
            return base::fail("cannot write " + file.string());
        return file;
    }

private:
    Scratch() = default;
    fs::path m_path;
};

// Reads the whole file as bytes; only a file that cannot be opened is an error, and an empty file
// gives an empty string.
Result<std::string> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return base::fail("cannot read " + file.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Fails only when the program cannot be run; a nonzero exit status is returned in the Output for
// the caller to judge. Stderr is collected rather than passed through, because callers look for
// status lines and messages in it. The cancel flag is polled only when control supplies one.
Result<bc::Output> run_program(const std::string& program, std::vector<std::string> args, std::string_view input,
                               const HookControl& control, const std::string& working_dir = {}) {
    bc::Request request;
    request.program = program;
    request.args = std::move(args);
    request.input = input;
    request.output_limit = k_program_output_limit;
    request.timeout = control.timeout;
    request.working_dir = working_dir;
    request.stderr_mode = bc::Stderr::Collect;
    const std::atomic<bool>* cancel = control.cancel;
    if (cancel)
        request.cancelled = [cancel] { return cancel->load(); };
    return bc::run(request);
}

// The program's messages for a person: its status lines ("[GNUPG:] …") left out.
std::string program_message(std::string_view stderr_bytes) {
    // Splits on '\n', drops gpg status lines and blank lines, and trims the rest; for example
    // "[GNUPG:] SIG_CREATED x\n  gpg: signing failed \n" becomes "gpg: signing failed".
    std::string out;
    while (!stderr_bytes.empty()) {
        size_t eol = stderr_bytes.find('\n');
        std::string_view line = stderr_bytes.substr(0, eol);
        stderr_bytes = eol == std::string_view::npos ? std::string_view() : stderr_bytes.substr(eol + 1);
        if (line.starts_with("[GNUPG:] ") || base::trim(line).empty())
            continue;
        if (!out.empty())
            out.push_back('\n');
        out.append(base::trim(line));
    }
    return readable_output(out, false);
}

// The program's own message, when there is one, becomes the error with headline as its context;
// otherwise the headline stands alone.
Error signing_failure(std::string headline, const bc::Output& output) {
    std::string message = program_message(output.stderr_bytes);
    if (message.empty())
        return Error::msg(std::move(headline));
    return Error::msg(message).context(std::move(headline));
}

// A key given as its text ("key::ssh-ed25519 AAAA…", or the older bare "ssh-ed25519 AAAA…") rather than as
// a file; returns the key's text.
std::optional<std::string> literal_ssh_key(std::string_view key) {
    // The 5 is the length of "key::"; "key::ssh-ed25519 AAAA" gives "ssh-ed25519 AAAA", while a
    // bare "ssh-…" key is returned whole.
    if (key.starts_with("key::"))
        return std::string(key.substr(5));
    if (key.starts_with("ssh-"))
        return std::string(key);
    return std::nullopt;
}

// A configured key always wins. Otherwise the key command runs through /bin/sh -c, and only the
// first line of its stdout is kept; that line must itself be a literal key. It is returned
// unchanged, so a "key::" prefix is still on it for sign_with_ssh to strip.
Result<std::string> ssh_signing_key(const SigningSetup& setup, const HookControl& control) {
    if (!setup.key.empty())
        return setup.key;
    if (setup.key_command.empty())
        return base::fail("either user.signingkey or gpg.ssh.defaultKeyCommand needs to be configured");
    auto ran = TRY(run_program("/bin/sh", {"-c", setup.key_command}, {}, control));
    std::string first = ran.stdout_bytes.substr(0, ran.stdout_bytes.find('\n'));
    if (ran.exit_status != 0 || !literal_ssh_key(first))
        return std::unexpected(signing_failure("gpg.ssh.defaultKeyCommand failed: " + setup.key_command, ran));
    return first;
}

// ssh-keygen -Y sign writes its signature next to the signed file as FILE.sig, so the payload goes
// into a scratch file rather than through stdin. The signed file's path must be the last argument.
Result<std::string> sign_with_ssh(const SigningSetup& setup, std::string_view payload, const HookControl& control) {
    std::string key = TRY(ssh_signing_key(setup, control));
    auto scratch = TRY(Scratch::make());
    std::vector<std::string> args = {"-Y", "sign", "-n", "git", "-f"};
    if (auto literal = literal_ssh_key(key)) {
        // A key's text names a key the agent holds: ssh-keygen reads the public key from a file.
        fs::path key_file = TRY(scratch.write("key.pub", *literal + "\n"));
        args.push_back(key_file.string());
        args.push_back("-U");
    } else {
        args.push_back(key);
    }
    fs::path buffer = TRY(scratch.write("commit", payload));
    args.push_back(buffer.string());
    auto ran = TRY(run_program(setup.program, std::move(args), {}, control));
    if (ran.exit_status != 0) {
        // A "usage:" message means this ssh-keygen does not know -Y sign.
        if (ran.stderr_bytes.find("usage:") != std::string::npos)
            return base::fail("ssh-keygen -Y sign is needed for ssh signing (available in openssh version 8.2p1+)");
        return std::unexpected(signing_failure("failed to sign the commit with ssh", ran));
    }
    // A zero exit status without a readable .sig file is still reported as a signing failure.
    auto signature = read_file(buffer.string() + ".sig");
    if (!signature)
        return std::unexpected(signing_failure("failed to sign the commit with ssh", ran));
    return *signature;
}

} // namespace

namespace detail {

namespace {

Result<std::optional<SigningSetup>> signing_setup(git_config* config, const git_signature* who, const char* switch_key) {
    int sign = 0;
    if (git_config_get_bool(&sign, config, switch_key) < 0) {
        git_error_clear();
        return std::optional<SigningSetup>{};
    }
    if (!sign)
        return std::optional<SigningSetup>{};
    SigningSetup setup;
    std::string format = config_string(config, "gpg.format").value_or("openpgp");
    if (format == "openpgp") {
        setup.format = SigningSetup::Format::OpenPgp;
        // value_or's argument is evaluated eagerly, so gpg.program is read even when
        // gpg.openpgp.program is set; the more specific key still takes precedence.
        setup.program = config_path(config, "gpg.openpgp.program")
                            .value_or(config_path(config, "gpg.program").value_or("gpg"));
    } else if (format == "x509") {
        setup.format = SigningSetup::Format::X509;
        setup.program = config_path(config, "gpg.x509.program").value_or("gpgsm");
    } else if (format == "ssh") {
        setup.format = SigningSetup::Format::Ssh;
        setup.program = config_path(config, "gpg.ssh.program").value_or("ssh-keygen");
    } else {
        return base::fail("invalid value for gpg.format: " + format);
    }
    auto key = config_string(config, "user.signingKey");
    if (setup.format == SigningSetup::Format::Ssh) {
        // A user.signingKey that is not literal key text names a file, so it is read again as a
        // path to expand it. An empty key leaves ssh_signing_key to use the key command.
        if (key && !literal_ssh_key(*key))
            key = config_path(config, "user.signingKey");
        setup.key = key.value_or("");
        setup.key_command = config_string(config, "gpg.ssh.defaultKeyCommand").value_or("");
    } else {
        // Without a configured key gpg picks the key of the committer's identity, as git asks it to.
        setup.key = key.value_or(std::string(who->name) + " <" + who->email + ">");
    }
    return std::optional<SigningSetup>(std::move(setup));
}

} // namespace

// Reads commit.gpgSign to decide whether commits are signed; the committer's identity is the
// openpgp and x509 fallback key.
Result<std::optional<SigningSetup>> commit_signing(git_config* config, const git_signature* committer) {
    return signing_setup(config, committer, "commit.gpgSign");
}

// For gpg and gpgsm, the payload goes in on stdin and the detached armored signature comes out on
// stdout. --status-fd=2 puts the status lines on stderr next to the human messages, where
// SIG_CREATED is looked for below. A program that cannot start gets the same headline as a failed
// one, as context.
Result<std::string> sign_payload(const SigningSetup& setup, std::string_view payload, const HookControl& control) {
    if (setup.format == SigningSetup::Format::Ssh)
        return sign_with_ssh(setup, payload, control);
    auto ran = run_program(setup.program, {"--status-fd=2", "-bsau", setup.key}, payload, control);
    if (!ran)
        return std::unexpected(std::move(ran).error().context(setup.program + " failed to sign the data"));
    // As git: success is the program's word that it made the signature, not its exit status alone.
    if (ran->exit_status != 0 || ran->stderr_bytes.find("[GNUPG:] SIG_CREATED ") == std::string::npos ||
        ran->stdout_bytes.empty())
        return std::unexpected(signing_failure(setup.program + " failed to sign the data", *ran));
    return ran->stdout_bytes;
}

} // namespace detail

namespace {

// The text after "[GNUPG:] KEYWORD " on the status line that has it.
std::optional<std::string> status_line(std::string_view status, std::string_view keyword) {
    // Only the first occurrence counts. For example, "[GNUPG:] GOODSIG ABCD Name <e>\n…" with
    // GOODSIG gives "ABCD Name <e>".
    std::string marker = "[GNUPG:] " + std::string(keyword) + " ";
    size_t at = status.find(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = status.substr(at + marker.size());
    return std::string(rest.substr(0, rest.find('\n')));
}

// "KEYID UID" -> "UID"
std::string after_key(const std::string& fields) {
    // Fields without a space are returned whole.
    size_t space = fields.find(' ');
    return space == std::string::npos ? fields : fields.substr(space + 1);
}

// --status-fd=1 separates the status lines (stdout) from the human messages (stderr), and "-"
// makes the program read the signed data from stdin. The keywords are checked in a fixed order and
// the first one found decides, so a GOODSIG line outranks any later BADSIG. When no keyword
// appears, the result is Bad with the program's report as the signer.
Result<CommitSignature> verify_with_gpg(const std::string& program, const std::string& signature,
                                        const std::string& payload, const HookControl& control) {
    auto scratch = TRY(Scratch::make());
    fs::path sig_file = TRY(scratch.write("signature", signature));
    auto ran = TRY(run_program(program, {"--status-fd=1", "--verify", sig_file.string(), "-"}, payload, control));
    CommitSignature out;
    out.details = readable_output(program_message(ran.stderr_bytes), false);
    const std::string& status = ran.stdout_bytes;
    if (auto good = status_line(status, "GOODSIG")) {
        out.state = SignatureState::Good;
        out.signer = after_key(*good);
    } else if (auto bad = status_line(status, "BADSIG")) {
        out.state = SignatureState::Bad;
        out.signer = after_key(*bad);
    } else if (auto expired = status_line(status, "EXPKEYSIG")) {
        out.state = SignatureState::Bad;
        out.signer = after_key(*expired) + " (expired key)";
    } else if (auto revoked = status_line(status, "REVKEYSIG")) {
        out.state = SignatureState::Bad;
        out.signer = after_key(*revoked) + " (revoked key)";
    } else if (auto old = status_line(status, "EXPSIG")) {
        out.state = SignatureState::Bad;
        out.signer = after_key(*old) + " (expired signature)";
    } else if (auto missing = status_line(status, "NO_PUBKEY")) {
        out.state = SignatureState::UnknownKey;
        // For NO_PUBKEY and ERRSIG only the first field, the key id, is kept.
        out.signer = "key " + missing->substr(0, missing->find(' '));
    } else if (auto error = status_line(status, "ERRSIG")) {
        out.state = SignatureState::UnknownKey;
        out.signer = "key " + error->substr(0, error->find(' '));
    } else {
        out.state = SignatureState::Bad;
        out.signer = out.details;
    }
    return out;
}

// A relative allowedSignersFile is resolved against detail::hook_folder(repo). An unset or absent
// file gives UnknownKey without running any program, rather than failing.
Result<CommitSignature> verify_with_ssh(git_repository* repo, git_config* config, const std::string& signature,
                                        const std::string& payload, const HookControl& control) {
    std::string program = config_path(config, "gpg.ssh.program").value_or("ssh-keygen");
    CommitSignature out;
    auto allowed = config_path(config, "gpg.ssh.allowedSignersFile");
    fs::path folder = detail::hook_folder(repo);
    std::error_code ec;
    fs::path allowed_file = allowed ? (fs::path(*allowed).is_relative() ? folder / *allowed : fs::path(*allowed))
                                    : fs::path();
    if (!allowed || !fs::exists(allowed_file, ec)) {
        out.state = SignatureState::UnknownKey;
        out.signer = "gpg.ssh.allowedSignersFile needs to be configured and exist for ssh signature verification";
        return out;
    }
    auto scratch = TRY(Scratch::make());
    fs::path sig_file = TRY(scratch.write("signature", signature));
    auto found = TRY(run_program(program, {"-Y", "find-principals", "-f", allowed_file.string(), "-s",
                                           sig_file.string()},
                                 {}, control));
    std::vector<std::string> principals;
    // find-principals prints the matching principals one per line; a nonzero exit leaves the list
    // empty and leads to the unvalidated check below.
    if (found.exit_status == 0) {
        std::string_view rest(found.stdout_bytes);
        while (!rest.empty()) {
            size_t eol = rest.find('\n');
            if (auto line = base::trim(rest.substr(0, eol)); !line.empty())
                principals.emplace_back(line);
            rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        }
    }
    if (principals.empty()) {
        // No allowed signer owns the key: the signature may still be sound, but nobody vouches for it.
        auto checked = TRY(run_program(program, {"-Y", "check-novalidate", "-n", "git", "-s", sig_file.string()},
                                       payload, control));
        out.details = readable_output(base::trim(checked.stdout_bytes + checked.stderr_bytes), false);
        // A signature that checks out but matches no principal is UnknownKey; one that does not
        // check out is Bad, with the program's report as the signer.
        out.state = checked.exit_status == 0 ? SignatureState::UnknownKey : SignatureState::Bad;
        out.signer = checked.exit_status == 0 ? "no principal matched" : out.details;
        return out;
    }
    // Principals are tried in the order printed and the first good verification returns. details
    // is overwritten on each run, so on failure it holds the last principal's report. Good
    // requires both a zero exit and the "Good \"git\" signature for" text.
    for (const auto& principal : principals) {
        auto ran = TRY(run_program(program, {"-Y", "verify", "-n", "git", "-f", allowed_file.string(), "-I",
                                             principal, "-s", sig_file.string()},
                                   payload, control));
        out.details = readable_output(base::trim(ran.stdout_bytes + ran.stderr_bytes), false);
        if (ran.exit_status == 0 && ran.stdout_bytes.find("Good \"git\" signature for") != std::string::npos) {
            out.state = SignatureState::Good;
            out.signer = principal;
            return out;
        }
    }
    // When no principal verifies, the result is Bad and is attributed to the first principal
    // found.
    out.state = SignatureState::Bad;
    out.signer = principals.front();
    return out;
}

} // namespace

// ^{commit} peels the revision, for example an annotated tag, down to a commit. GIT_ENOTFOUND from
// the signature extraction means the commit is unsigned and yields the default CommitSignature
// (Unsigned), not an error.
Result<CommitSignature> verify_commit(const fs::path& repo_path, std::string_view id, const HookControl& control) {
    auto repo = TRY(discover_repository(repo_path));
    std::string spec = std::string(id) + "^{commit}";
    git_object* raw_object = nullptr;
    if (git_revparse_single(&raw_object, repo.get(), spec.c_str()) < 0)
        return std::unexpected(git_error("read commit " + std::string(id)));
    GitPtr<git_object> object(raw_object);
    GitValue<git_buf> signature, payload;
    git_oid oid = *git_object_id(object.get());
    if (int rc = git_commit_extract_signature(&signature, &payload, repo.get(), &oid, nullptr); rc < 0) {
        if (rc == GIT_ENOTFOUND) {
            git_error_clear();
            return CommitSignature{};
        }
        return std::unexpected(git_error("read the signature of " + std::string(id)));
    }
    git_config* raw_config = nullptr;
    if (git_repository_config_snapshot(&raw_config, repo.get()) < 0)
        return std::unexpected(git_error("read the configuration"));
    GitPtr<git_config> config(raw_config);
    std::string sig(signature->ptr, signature->size), data(payload->ptr, payload->size);
    // The armor header picks the verifier: SSH goes to ssh-keygen, "SIGNED MESSAGE" goes to gpgsm,
    // and anything else is treated as OpenPGP, with the same program fallback as for signing.
    if (sig.starts_with("-----BEGIN SSH SIGNATURE-----"))
        return verify_with_ssh(repo.get(), config.get(), sig, data, control);
    if (sig.starts_with("-----BEGIN SIGNED MESSAGE-----"))
        return verify_with_gpg(config_path(config.get(), "gpg.x509.program").value_or("gpgsm"), sig, data, control);
    std::string gpg = config_path(config.get(), "gpg.openpgp.program")
                          .value_or(config_path(config.get(), "gpg.program").value_or("gpg"));
    return verify_with_gpg(gpg, sig, data, control);
}

} // namespace gc
