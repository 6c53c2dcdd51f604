#pragma once

// An environment variable set for a scope, and a GNUPGHOME of a test's own, shared by the signing tests.

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/fixture.h"

namespace fixture {

// Sets (or with nothing, removes) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// A GNUPGHOME of its own, with a key "Signer <signer@example.com>" without a passphrase unless Keys::None; its
// agent is stopped at the end.
class GnupgHome {
public:
    enum class Keys : uint8_t { Signer, None };
    explicit GnupgHome(Keys keys = Keys::Signer)
        : m_home(m_dir.path() / "g"), m_env("GNUPGHOME", m_home.string()) {
        std::filesystem::create_directories(m_home);
        ::chmod(m_home.c_str(), 0700);
        if (keys == Keys::Signer) {
            auto made = run({"gpg", "--batch", "--passphrase", "", "--quick-gen-key", "Signer <signer@example.com>",
                             "ed25519", "sign", "never"},
                            m_dir.path());
            if (made.status != 0)
                throw std::runtime_error("gpg --quick-gen-key failed: " + made.err);
        }
    }
    ~GnupgHome() { run({"gpgconf", "--kill", "gpg-agent"}, m_dir.path()); }

private:
    TempDir m_dir;
    std::filesystem::path m_home;
    ScopedEnv m_env;
};

} // namespace fixture
