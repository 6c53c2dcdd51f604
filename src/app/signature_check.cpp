// Verifying the signature of the commit the history shows. gpg or ssh-keygen may take a while (a keyring
// lookup, an agent starting), so the check runs on a worker of its own and the detail shows its verdict
// when it is in; verdicts are kept per commit id, so that going back to a commit does not check it again.

#include <pthread.h>

#include <atomic>
#include <thread>

#include "app/app.h"
#include "toolkit/sys/wake.h"

namespace gc {

// Signing programs answer a verification at once when they can; one that hangs is stopped after this.
constexpr std::chrono::milliseconds k_verify_timeout = std::chrono::seconds(30);

struct GitClientApp::PendingSignature {
    std::thread worker;
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    std::string id;
    std::optional<Result<CommitSignature>> verdict; // written by the worker before `done`
};

const GitClientApp::SignatureVerdict* GitClientApp::signature_of(const std::string& id) const {
    auto found = m_signatures.find(id);
    return found == m_signatures.end() ? nullptr : &found->second;
}

void GitClientApp::ensure_signature() {
    if (!repo_path || m_signature || selected_commit >= snapshot.commits.size())
        return;
    const std::string& id = snapshot.commits[selected_commit].id;
    if (m_signatures.contains(id))
        return;
    auto pending = std::make_shared<PendingSignature>();
    pending->id = id;
    PendingSignature* p = pending.get();
    pending->worker = std::thread([p, repo = *repo_path] {
        pthread_setname_np(pthread_self(), "git-verify");
        p->verdict = verify_commit(repo, p->id, HookControl{k_verify_timeout, &p->cancel});
        p->done = true;
        tk::wake_ui();
    });
    m_signature = std::move(pending);
}

void GitClientApp::poll_signature() {
    if (!m_signature || !m_signature->done)
        return;
    std::shared_ptr<PendingSignature> finished = std::move(m_signature);
    finished->worker.join();
    Result<CommitSignature>& verdict = *finished->verdict;
    if (verdict)
        m_signatures[finished->id] = SignatureVerdict{std::move(*verdict), {}};
    else
        m_signatures[finished->id] = SignatureVerdict{std::nullopt, verdict.error().chain()};
}

void GitClientApp::stop_signature_and_wait() {
    if (!m_signature)
        return;
    m_signature->cancel = true;
    m_signature->worker.join();
    m_signature.reset();
}

} // namespace gc
