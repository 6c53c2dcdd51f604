#pragma once

// Typed UI actions: an application dispatches a change (a type and a JSON value) through its action
// host; the host applies it to the document through the apply step registered for the type and records
// it with the document heads before and after, for the toolkit to collect.

#include <expected>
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
    // Decodes a value without applying it; a failure is the decoder's message.
    using Check = std::function<base::Result<void>(std::string_view value)>;

    void register_typed(std::string type, Apply apply) { m_types[std::move(type)] = Entry{nullptr, std::move(apply)}; }

    // A typed action with its decoder (JSON text to T, or a message naming the type and what was wrong)
    // and its apply step.
    template <typename T>
    void register_typed(std::string type, std::function<base::Result<T>(std::string_view)> decode,
                        std::function<base::Result<void>(const T&, Document&)> apply) {
        auto check = [decode](std::string_view value) -> base::Result<void> {
            TRY(decode(value));
            return {};
        };
        auto run = [decode, apply](std::string_view value, Document& document) -> base::Result<void> {
            return apply(TRY(decode(value)), document);
        };
        m_types[std::move(type)] = Entry{std::move(check), std::move(run)};
    }

    const Apply* find(std::string_view type) const {
        auto it = m_types.find(type);
        return it == m_types.end() ? nullptr : &it->second.apply;
    }
    bool has(std::string_view type) const { return m_types.find(type) != m_types.end(); }
    // Whether the value decodes as the type; a type registered without a decoder accepts every value.
    base::Result<void> check(std::string_view type, std::string_view value) const {
        auto it = m_types.find(type);
        if (it == m_types.end())
            return base::fail("no action type " + std::string(type));
        return it->second.check ? it->second.check(value) : base::Result<void>{};
    }

private:
    struct Entry {
        Check check;
        Apply apply;
    };
    std::map<std::string, Entry, std::less<>> m_types;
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
    bool bound() const { return m_document && m_registry; }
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
