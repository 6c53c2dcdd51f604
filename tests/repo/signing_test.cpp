// Signed commits, judged by `git verify-commit`, with a throwaway gpg key and a throwaway ssh key.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <optional>

#include "repo/ops/commit_ops.h"
#include "repo/ops/signing.h"
#include "support/fixture.h"
#include "support/gnupg_home.h"

using namespace gc;
using fixture::chomp;
using fixture::GitRepo;
namespace fs = std::filesystem;
using fixture::ScopedEnv;
using fixture::GnupgHome;

namespace {

// A GNUPGHOME holding an X.509 certificate "CN=Signer" for signer@example.com made by gpgsm over a key
// without a passphrase (made by gpg, as gpgsm cannot make one), trusted as a root, with no CRLs checked.
class X509Home {
public:
    // Members are built in declaration order, so m_dir exists before m_home is taken from its
    // path, and m_env points GNUPGHOME at the new home before any gpg or gpgsm command below runs.
    X509Home() : m_home(m_dir.path() / "g"), m_env("GNUPGHOME", m_home.string()) {
        fs::create_directories(m_home);
        ::chmod(m_home.c_str(), 0700);
        // Written before any gpgsm run, so certificate checks that follow skip CRL lookups.
        std::ofstream(m_home / "gpgsm.conf") << "disable-crl-checks\n";
        check(fixture::run({"gpg", "--batch", "--passphrase", "", "--quick-gen-key", "Signer <signer@example.com>",
                            "rsa2048", "sign", "never"},
                           m_dir.path()),
              "gpg --quick-gen-key");
        // The secret-key listing with keygrips is read to find the grip of the key gpg just made,
        // because gpgsm's parameter file names the key by grip.
        std::string keys = check(fixture::run({"gpg", "--with-keygrip", "--with-colons", "-K"}, m_dir.path()), "gpg -K");
        // The search skips the listing's first line and finds the first later "grp:" record; the
        // substr then starts at its "g".
        size_t grp = keys.find("\ngrp:");
        std::string grip = keys.substr(grp + 1);
        grip = grip.substr(0, grip.find('\n'));
        // A colon record ends in ':', so the trailing colon is dropped first; the text after the
        // last remaining colon is the grip. For example, "grp:::::::::G:" becomes "grp:::::::::G"
        // and then "G".
        grip = grip.substr(0, grip.size() - 1);
        grip = grip.substr(grip.rfind(':') + 1);
        // The parameter file makes gpgsm build a signing certificate over the existing key named
        // by its grip, with subject CN=Signer and the signer's email.
        std::ofstream(m_dir.path() / "params") << "Key-Type: RSA\nKey-Grip: " << grip
                                               << "\nKey-Usage: sign\nSerial: random\nName-DN: CN=Signer\n"
                                                  "Name-Email: signer@example.com\n";
        // With --armor, gpgsm prints the certificate as PEM on stdout. It is saved and then
        // imported into the same home.
        std::string cert = check(fixture::run({"gpgsm", "--batch", "--armor", "--gen-key", "params"}, m_dir.path()),
                                 "gpgsm --gen-key");
        std::ofstream(m_dir.path() / "cert.pem") << cert;
        check(fixture::run({"gpgsm", "--batch", "--import", "cert.pem"}, m_dir.path()), "gpgsm --import");
        std::string listed = check(fixture::run({"gpgsm", "--with-colons", "--list-keys"}, m_dir.path()), "gpgsm -k");
        // The certificate's fingerprint is cut from the first later "fpr:" record with the same
        // trailing-colon steps as the grip above.
        std::string fpr = listed.substr(listed.find("\nfpr:") + 1);
        fpr = fpr.substr(0, fpr.find('\n'));
        fpr = fpr.substr(0, fpr.size() - 1);
        fpr = fpr.substr(fpr.rfind(':') + 1);
        // Adding the fingerprint to trustlist.txt makes the self-made certificate a trusted root,
        // so its signatures verify as good.
        std::ofstream(m_home / "trustlist.txt") << fpr << " S relax\n";
    }
    // The body runs before the members are destroyed, so GNUPGHOME still names this home and
    // gpgconf stops that home's agent before the directory is removed.
    ~X509Home() { fixture::run({"gpgconf", "--kill", "gpg-agent"}, m_dir.path()); }

private:
    // Turns a failed command into an exception carrying its stderr, and otherwise returns its
    // stdout.
    static std::string check(const fixture::CommandResult& r, const char* what) {
        if (r.status != 0)
            throw std::runtime_error(std::string(what) + " failed: " + r.err);
        return r.out;
    }
    fixture::TempDir m_dir;
    fs::path m_home;
    ScopedEnv m_env;
};

// An ed25519 key pair without a passphrase and an allowed signers file that trusts it for
// signer@example.com.
struct SshKey {
    // Declared first because the default initializers of key and allowed read dir's path.
    fixture::TempDir dir;
    fs::path key = dir.path() / "key";
    fs::path allowed = dir.path() / "allowed_signers";
    SshKey() {
        // The empty -N gives the key no passphrase, so signing never prompts. The key is written
        // to key and key.pub.
        auto made = fixture::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "signer", "-f", key.string()},
                                 dir.path());
        if (made.status != 0)
            throw std::runtime_error("ssh-keygen failed: " + made.err);
        // The allowed signers line is the principal followed by the public key line, which ends in
        // its own newline.
        std::ofstream(allowed) << "signer@example.com " << read_public();
    }
    std::string read_public() const {
        return fixture::run({"cat", key.string() + ".pub"}, dir.path()).out;
    }
};

// Leaves a staged change, so commit_staged has something to commit.
void stage_change(const GitRepo& repo, const std::string& content) {
    repo.write("a.txt", content);
    repo.git({"add", "a.txt"});
}

// A copy of commit `id` with another message but the same signature: the signature no longer matches.
std::string tampered_copy(const GitRepo& repo, const std::string& id) {
    // The raw commit object is its headers, including the signature header, then a blank line,
    // then the message.
    std::string raw = repo.git({"cat-file", "commit", id});
    // For the one-line messages used here, the last "\n\n" is the split between headers and
    // message, so only the message is replaced.
    raw.replace(raw.rfind("\n\n") + 2, std::string::npos, "tampered\n");
    // hash-object -w stores the altered object, and its id is returned with the trailing newline
    // removed.
    return chomp(repo.git_result({"hash-object", "-t", "commit", "-w", "--stdin"}, raw).out);
}

} // namespace

TEST(Signing, GpgSignedCommitsVerifyWithGit) {
    GnupgHome gnupg;
    struct Case {
        const char* name;
        const char* signing_key; // user.signingKey, or none: the committer's identity picks the key
    };
    // One case sets user.signingKey. The other leaves it unset, so signing falls back to the
    // committer email configured below.
    const Case cases[] = {{"configured key", "signer@example.com"}, {"the committer's key", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh repository, so config from the first case cannot carry into the
        // second.
        GitRepo repo;
        repo.git({"config", "user.name", "Signer"});
        repo.git({"config", "user.email", "signer@example.com"});
        repo.git({"config", "commit.gpgSign", "true"});
        if (c.signing_key)
            repo.git({"config", "user.signingKey", c.signing_key});
        stage_change(repo, "a\n");
        auto made = commit_staged(repo.path(), CommitRequest{.message = "signed"});
        ASSERT_TRUE(made) << made.error().chain();
        EXPECT_EQ(made->signed_with, Signed::Yes);
        auto judged = repo.git_result({"verify-commit", "HEAD"});
        EXPECT_EQ(judged.status, 0) << judged.err;
        // git verify-commit reports on stderr, so the signer is looked for in err.
        EXPECT_NE(judged.err.find("Good signature from \"Signer <signer@example.com>\""), std::string::npos);
        auto verified = verify_commit(repo.path(), "HEAD");
        ASSERT_TRUE(verified) << verified.error().chain();
        EXPECT_EQ(verified->state, SignatureState::Good);
        EXPECT_EQ(verified->signer, "Signer <signer@example.com>");
        // The signed commit is the commit git would make: the reflog and the message as usual.
        EXPECT_EQ(repo.git({"reflog", "-1", "--format=%gs"}), "commit (initial): signed\n");
        // %B prints the message with its newline, and log adds one more after it.
        EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}), "signed\n\n");
    }
}

TEST(Signing, ASigningFailureStopsTheCommitWithTheProgramsMessage) {
    GnupgHome gnupg;
    GitRepo repo;
    repo.write("a.txt", "a\n");
    std::string base = repo.commit_all("base");
    repo.git({"config", "commit.gpgSign", "true"});
    // The key names an identity the keyring has no secret key for, so gpg refuses to sign.
    repo.git({"config", "user.signingKey", "nobody@example.com"});
    stage_change(repo, "b\n");
    auto refused = commit_staged(repo.path(), CommitRequest{.message = "unsigned?"});
    ASSERT_FALSE(refused);
    // message() holds the top-level error in git's wording, while chain() also carries gpg's own
    // output.
    EXPECT_EQ(refused.error().message(), "gpg failed to sign the data");
    EXPECT_NE(refused.error().chain().find("No secret key"), std::string::npos) << refused.error().chain();
    EXPECT_EQ(repo.head(), base);
    // git refuses the same commit.
    EXPECT_NE(repo.git_result({"commit", "-m", "unsigned?"}).status, 0);

    // A signing program that cannot be run must also fail the commit, and the chain names the
    // program path.
    repo.git({"config", "gpg.program", "/nonexistent/gpg"});
    auto missing = commit_staged(repo.path(), CommitRequest{.message = "unsigned?"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), "/nonexistent/gpg failed to sign the data: /nonexistent/gpg: not found");
    EXPECT_EQ(repo.head(), base);

    repo.git({"config", "gpg.format", "ssh"});
    // With the ssh format, no signing key and no default key command, signing fails before any
    // program is run.
    repo.git({"config", "--unset", "user.signingKey"});
    auto no_key = commit_staged(repo.path(), CommitRequest{.message = "unsigned?"});
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().message(), "either user.signingkey or gpg.ssh.defaultKeyCommand needs to be configured");
    EXPECT_EQ(repo.head(), base);
}

TEST(Signing, SshSignedCommitsVerifyWithGit) {
    SshKey key;
    GitRepo repo;
    repo.git({"config", "commit.gpgSign", "true"});
    repo.git({"config", "gpg.format", "ssh"});
    // For the ssh format, user.signingKey is the path of the private key file.
    repo.git({"config", "user.signingKey", key.key.string()});
    // git and verify_commit both need the allowed signers file to map the key to a principal.
    // Without it the signer is unknown.
    repo.git({"config", "gpg.ssh.allowedSignersFile", key.allowed.string()});
    stage_change(repo, "a\n");
    auto made = commit_staged(repo.path(), CommitRequest{.message = "ssh signed"});
    ASSERT_TRUE(made) << made.error().chain();
    EXPECT_EQ(made->signed_with, Signed::Yes);
    auto judged = repo.git_result({"verify-commit", "HEAD"});
    EXPECT_EQ(judged.status, 0) << judged.err;
    EXPECT_NE(judged.err.find("Good \"git\" signature for signer@example.com"), std::string::npos) << judged.err;
    auto verified = verify_commit(repo.path(), "HEAD");
    ASSERT_TRUE(verified) << verified.error().chain();
    EXPECT_EQ(verified->state, SignatureState::Good);
    // For ssh, the signer is the principal from the allowed signers file rather than a name from
    // the key.
    EXPECT_EQ(verified->signer, "signer@example.com");
}

TEST(Signing, SshKeyFromTheDefaultKeyCommandSignsThroughTheAgent) {
    SshKey key;
    fs::path socket = key.dir.path() / "agent.sock";
    // -D keeps the agent in the foreground as a child process, and -a fixes its socket path so
    // SSH_AUTH_SOCK can point to it.
    fixture::Process agent({"ssh-agent", "-D", "-a", socket.string()}, {}, key.dir.path() / "agent.log");
    ScopedEnv agent_env("SSH_AUTH_SOCK", socket.string());
    // ssh-add succeeds once the agent listens.
    bool added = false;
    // The loop makes up to 5000 tries with 2 ms pauses, about ten seconds plus run time, while
    // waiting for the agent socket.
    for (int i = 0; i < 5000 && !added; ++i) {
        added = fixture::run({"ssh-add", "-q", key.key.string()}, key.dir.path()).status == 0;
        if (!added)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(added);
    GitRepo repo;
    repo.git({"config", "commit.gpgSign", "true"});
    repo.git({"config", "gpg.format", "ssh"});
    // The command prints the public key with a "key::" prefix, which git takes as a literal key.
    // With no private key file named, the signature has to come from the agent.
    repo.git({"config", "gpg.ssh.defaultKeyCommand", "sed 's/^/key::/' " + key.key.string() + ".pub"});
    repo.git({"config", "gpg.ssh.allowedSignersFile", key.allowed.string()});
    stage_change(repo, "a\n");
    auto made = commit_staged(repo.path(), CommitRequest{.message = "agent signed"});
    ASSERT_TRUE(made) << made.error().chain();
    auto judged = repo.git_result({"verify-commit", "HEAD"});
    EXPECT_EQ(judged.status, 0) << judged.err;
}

TEST(Signing, VerificationAgreesWithGitVerifyCommit) {
    SshKey ssh;
    SshKey stranger;
    GitRepo repo;
    repo.write("a.txt", "a\n");
    std::string unsigned_id = repo.commit_all("plain");
    std::string gpg_id, ssh_id;
    {
        // The gpg keyring exists only inside this block. The ssh commit below needs no keyring.
        GnupgHome gnupg;
        stage_change(repo, "b\n");
        // -c sets the signing key for this one git command only, so the repo config stays as it
        // was.
        repo.git({"-c", "user.signingKey=signer@example.com", "commit", "-q", "-S", "-m", "gpg"});
        gpg_id = repo.head();
        auto good = verify_commit(repo.path(), gpg_id);
        ASSERT_TRUE(good) << good.error().chain();
        EXPECT_EQ(good->state, SignatureState::Good);
        std::string bad_id = tampered_copy(repo, gpg_id);
        auto bad = verify_commit(repo.path(), bad_id);
        ASSERT_TRUE(bad) << bad.error().chain();
        EXPECT_EQ(bad->state, SignatureState::Bad);
        // A bad signature still names its signer, because the key is known even though the message
        // no longer matches.
        EXPECT_EQ(bad->signer, "Signer <signer@example.com>");
        EXPECT_NE(repo.git_result({"verify-commit", bad_id}).status, 0);
    }
    {
        // Another keyring does not know the key.
        GnupgHome empty(GnupgHome::Keys::None);
        auto unknown = verify_commit(repo.path(), gpg_id);
        ASSERT_TRUE(unknown) << unknown.error().chain();
        EXPECT_EQ(unknown->state, SignatureState::UnknownKey);
        EXPECT_TRUE(unknown->signer.starts_with("key ")) << unknown->signer;
        auto judged = repo.git_result({"verify-commit", gpg_id});
        EXPECT_NE(judged.status, 0);
        EXPECT_NE(judged.err.find("No public key"), std::string::npos) << judged.err;
    }
    stage_change(repo, "c\n");
    repo.git({"-c", "gpg.format=ssh", "-c", "user.signingKey=" + ssh.key.string(), "commit", "-q", "-S", "-m", "ssh"});
    ssh_id = repo.head();
    std::string ssh_bad = tampered_copy(repo, ssh_id);

    struct Case {
        const char* name;
        std::string id;
        std::optional<fs::path> allowed;
        SignatureState state;
    };
    const Case cases[] = {
        {"unsigned", unsigned_id, ssh.allowed, SignatureState::Unsigned},
        {"ssh, allowed signer", ssh_id, ssh.allowed, SignatureState::Good},
        {"ssh, not an allowed signer", ssh_id, stranger.allowed, SignatureState::UnknownKey},
        {"ssh, no allowed signers file", ssh_id, std::nullopt, SignatureState::UnknownKey},
        {"ssh, tampered", ssh_bad, ssh.allowed, SignatureState::Bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.allowed)
            repo.git({"config", "gpg.ssh.allowedSignersFile", c.allowed->string()});
        else
            repo.git_result({"config", "--unset", "gpg.ssh.allowedSignersFile"});
        auto verified = verify_commit(repo.path(), c.id);
        ASSERT_TRUE(verified) << verified.error().chain();
        EXPECT_EQ(verified->state, c.state) << verified->details;
        auto judged = repo.git_result({"verify-commit", c.id});
        // git accepts only a good signature. Unsigned, unknown-key and bad commits all make
        // verify-commit exit nonzero.
        EXPECT_EQ(judged.status == 0, c.state == SignatureState::Good) << judged.err;
    }
}

TEST(Signing, X509SignedCommitsVerifyWithGit) {
    X509Home gnupg;
    GitRepo repo;
    repo.git({"config", "commit.gpgSign", "true"});
    // The x509 format makes git sign with gpgsm, using the certificate from X509Home.
    repo.git({"config", "gpg.format", "x509"});
    repo.git({"config", "user.signingKey", "signer@example.com"});
    stage_change(repo, "a\n");
    auto made = commit_staged(repo.path(), CommitRequest{.message = "x509 signed"});
    ASSERT_TRUE(made) << made.error().chain();
    EXPECT_EQ(made->signed_with, Signed::Yes);
    auto judged = repo.git_result({"verify-commit", "HEAD"});
    EXPECT_EQ(judged.status, 0) << judged.err;
    auto verified = verify_commit(repo.path(), "HEAD");
    ASSERT_TRUE(verified) << verified.error().chain();
    EXPECT_EQ(verified->state, SignatureState::Good) << verified->details;
    // For x509, the signer is the certificate's subject in slash form, not the email.
    EXPECT_EQ(verified->signer, "/CN=Signer");
}
