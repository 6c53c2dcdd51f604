/*
 * Implements the action host's dispatch: it looks up the apply step registered for the type and
 * runs it through the document's transact. On success it keeps a record of the type, the value and
 * the document heads read before and after.
 */
#include "toolkit/ui/action_host.h"

#include <cstdio>

#include "toolkit/ui/document.h"

namespace tk::actions {

base::Result<void> ActionHost::dispatch(std::string type, std::string value, const ActionContext& context) {
    // The context is stored before any check, so last_context reflects even a failed dispatch; a
    // failure leaves the previous record in place.
    m_context = context;
    auto failed = [&](const std::string& why) -> base::Result<void> {
        std::fprintf(stderr, "action dispatch failed: %s\n", why.c_str());
        return base::fail(why);
    };
    if (!m_document || !m_registry)
        return failed("no document bound for " + type);
    const ActionRegistry::Apply* apply = m_registry->find(type);
    if (!apply)
        return failed("no action type " + type);
    uint64_t before = m_document->heads();
    auto applied = m_document->transact([&](Document& doc) { return (*apply)(value, doc); });
    if (!applied)
        return failed(applied.error().chain());
    m_record = ActionRecord{std::move(type), std::move(value), before, m_document->heads()};
    return {};
}

} // namespace tk::actions
