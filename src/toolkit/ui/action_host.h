#pragma once

// Typed UI actions: an application dispatches a change (a type and a JSON value) through its action
// host; the host applies it to the document through the apply step registered for the type and records
// it with the document heads before and after, for the toolkit to collect.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "toolkit/ui/actions.h"

namespace tk {

class Document;

namespace actions {

class ActionRegistry {
public:
    // Decodes a value of the type from JSON text and applies it to the document.
    using Apply = std::function<base::Result<void>(std::string_view value, Document& document)>;
    void register_typed(std::string type, Apply apply) { m_types[std::move(type)] = std::move(apply); }
    const Apply* find(std::string_view type) const {
        auto it = m_types.find(type);
        return it == m_types.end() ? nullptr : &it->second;
    }

private:
    std::map<std::string, Apply, std::less<>> m_types;
};

struct ActionContext {
    std::string app_id;
    std::string app_name;
};

class ActionHost {
public:
    // The window binds its document and registry before the application gets events.
    void bind(Document* document, const ActionRegistry* registry) {
        m_document = document;
        m_registry = registry;
    }
    // Applies and records the action; a failure is logged as "action dispatch failed" and returned.
    base::Result<void> dispatch(std::string type, std::string value, const ActionContext& context);
    std::optional<ActionRecord> take_record() { return std::exchange(m_record, std::nullopt); }
    const ActionContext& last_context() const { return m_context; }

private:
    Document* m_document = nullptr;
    const ActionRegistry* m_registry = nullptr;
    std::optional<ActionRecord> m_record;
    ActionContext m_context;
};

} // namespace actions
} // namespace tk
