#pragma once

// The automation endpoint's requests: JSON-RPC 2.0 against one application, answered on the UI thread.
//
// Methods (params are a JSON object; a missing object counts as empty):
//   resources                                   -> the resource tree: [{type, id, label, actions, children}]
//   invoke {resource, action, args?, tracked?}  -> {status, operation_id?, message?}
//   dispatch {kind, type, payload}              -> {status: "done" | "failed" | "not_handled", message?}
//   dispatch_tracked {kind, type, payload, operation_id?}
//                                               -> {status: "completed" | "accepted" | "failed" | "not_handled",
//                                                   operation_id, message?}
//   poll {operation_id}                         -> {status: "nothing" | "running" | "completed" | "failed",
//                                                   code?, message?}
//   records {since?}                            -> {records: [{seq, type, value, heads_before, heads_after}], last}
// `payload` is the operation's JSON text; `args` maps argument names to texts; an operation id is 32
// hexadecimal digits. A failure of the surface itself (no such resource or action, arguments that do not
// encode) is a JSON-RPC error with code -32000 and data {code}, such as "kivo.invalid_arguments".

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/ui/action_host.h"
#include "toolkit/ui/actions.h"

namespace tk {

class Application;
class Document;

namespace automation {

// The longest request (one line, or one batch) the endpoint reads.
inline constexpr size_t k_max_request_bytes = 1 << 20;

// The error answer to a request longer than k_max_request_bytes.
std::string oversized_response();

std::string operation_id_text(const actions::OperationId& id);
std::optional<actions::OperationId> parse_operation_id(std::string_view text);
// A random id.
actions::OperationId new_operation_id();

// The resource trees as JSON text; `indent` < 0 writes it on one line.
std::string resources_json(const std::vector<actions::Resource>& resources, int indent = -1);

// How an invocation went, when the surface could run it.
struct InvokeOutcome {
    enum class Status { Done, Completed, Accepted, Failed, NotHandled } status = Status::Done;
    std::string message;
    std::optional<actions::OperationId> operation_id;
};

class Endpoint {
public:
    // `context` names the application in the typed actions that automation dispatches.
    Endpoint(Application& app, Document& document, const actions::ActionRegistry& registry,
             actions::ActionContext context);

    // Answers one request text (a request or a batch); nothing for notifications. Never throws.
    std::optional<std::string> handle(std::string_view request);

    // Invokes an action of a resource: an operation goes to the application's dispatch (tracked: with a
    // new operation id), a typed action to the application's action host.
    std::expected<InvokeOutcome, actions::ActionError> invoke(std::string_view resource, std::string_view action,
                                                              const actions::ActionArgs& args, bool tracked = true);

    // Moves the application's pending typed-action record into the log.
    void collect_records();

    struct LoggedRecord {
        uint64_t seq = 0;
        actions::ActionRecord record;
    };
    const std::deque<LoggedRecord>& records() const { return m_records; }

private:
    static constexpr size_t k_kept_records = 256;

    Application& m_app;
    Document& m_document;
    const actions::ActionRegistry& m_registry;
    actions::ActionContext m_context;
    actions::ActionHost m_fallback_host;
    std::deque<LoggedRecord> m_records;
    uint64_t m_last_seq = 0;
};

} // namespace automation
} // namespace tk
