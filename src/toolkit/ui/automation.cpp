/*
 * Answers JSON-RPC 2.0 requests from an automation host. Endpoint::handle limits size and nesting,
 * parses the text, and passes each request object to answer; answer checks the envelope and hands
 * the method to call. The methods list the resource tree, invoke an action on a resource, dispatch
 * or poll operations, or read typed UI action records. invoke rebuilds the tree, encodes the
 * action's payload, and sends it either through an action host into the document or to the
 * application's operations. Operation ids are 16 random bytes, written as 32 hex digits.
 */
#include "toolkit/ui/automation.h"

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/text.h"
#include "toolkit/ui/application.h"
#include "toolkit/ui/document.h"

namespace tk::automation {
namespace {

using json = nlohmann::ordered_json;

// JSON-RPC 2.0 error codes, and ours for failures of the action surface.
constexpr int k_parse_error = -32700;
constexpr int k_invalid_request = -32600;
constexpr int k_method_not_found = -32601;
constexpr int k_invalid_params = -32602;
constexpr int k_internal_error = -32603;
// Used for ActionError failures from Endpoint::invoke; the action's own code travels in the
// error's data.
constexpr int k_action_error = -32000;

// Requests are flat; deeper nesting is refused before the parser recurses into it.
constexpr int k_max_depth = 32;

// A JSON-RPC error as it goes on the wire: its numeric code, message and, for an action's failure, the
// action's own code.
struct RpcError {
    int code;
    std::string message;
    // Set only for failures from invoke; error_response writes it as data.code.
    std::optional<std::string> action_code;
};

template <typename T>
using RpcResult = std::expected<T, RpcError>;

std::unexpected<RpcError> invalid_params(std::string message) {
    return std::unexpected(RpcError{k_invalid_params, std::move(message), {}});
}

// The return after the switch covers a value outside the three enumerators, which is reported as
// safe.
const char* risk_name(actions::Risk risk) {
    switch (risk) {
    case actions::Risk::Safe: return "safe";
    case actions::Risk::Mutating: return "mutating";
    case actions::Risk::Destructive: return "destructive";
    }
    return "safe";
}

// The risk appears twice, by name and as the destructive flag; the flag is true only for
// Risk::Destructive.
json action_json(const actions::ActionSpec& spec) {
    json a = json::object();
    a["id"] = spec.id;
    a["label"] = spec.label;
    if (!spec.description.empty())
        a["description"] = spec.description;
    if (spec.argument)
        a["argument"] = {{"name", spec.argument->name},
                         {"label", spec.argument->label},
                         {"example", spec.argument->example}};
    a["payload_type"] = spec.payload_type;
    // An action with an argument has its payload only once the argument is known.
    if (!spec.encoder)
        a["payload"] = spec.payload;
    a["kind"] = spec.operation_kind;
    a["risk"] = risk_name(spec.risk);
    a["destructive"] = spec.risk == actions::Risk::Destructive;
    return a;
}

// Recurses through children, so the listing mirrors the whole tree with each resource's actions in
// declared order.
json resource_json(const actions::Resource& r) {
    json out = json::object();
    out["type"] = r.type;
    out["id"] = r.id;
    out["label"] = r.label;
    json list = json::array();
    for (const auto& a : r.actions)
        list.push_back(action_json(a));
    out["actions"] = std::move(list);
    json children = json::array();
    for (const auto& c : r.children)
        children.push_back(resource_json(c));
    out["children"] = std::move(children);
    return out;
}

// The deepest nesting of arrays and objects in the text, counted outside strings.
int nesting_depth(std::string_view text) {
    // Example: {"a":[1,"[["]} gives 2, because the brackets inside the string are skipped.
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // A backslash escapes only the next character, so an escaped quote does not end the
            // string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if (c == ']' || c == '}')
            --depth;
    }
    return deepest;
}

// Texts from the repository (paths, messages) may hold bytes that are not UTF-8; they are written with
// replacement characters rather than failing the response.
std::string to_text(const json& value, int indent = -1) {
    // An indent of -1 gives compact one-line text; ensure_ascii is false, so non-ASCII text is
    // written as it is.
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

json resources_value(const std::vector<actions::Resource>& resources) {
    json list = json::array();
    for (const auto& r : resources)
        list.push_back(resource_json(r));
    return list;
}

// The id is null when the request's own id could not be read.
json error_response(const json& id, const RpcError& e) {
    json error = {{"code", e.code}, {"message", e.message}};
    if (e.action_code)
        error["data"] = {{"code", *e.action_code}};
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

// The pointer points into params and is null when the name is absent.
const json* member(const json& params, const char* name) {
    auto it = params.find(name);
    return it == params.end() ? nullptr : &*it;
}

// Missing and wrong-typed parameters give different messages; an empty string is accepted.
RpcResult<std::string> text_param(const json& params, const char* name) {
    const json* v = member(params, name);
    if (!v)
        return invalid_params(std::string("missing parameter ") + name);
    if (!v->is_string())
        return invalid_params(std::string("parameter ") + name + " must be a string");
    return v->get<std::string>();
}

RpcResult<int> kind_param(const json& params) {
    const json* v = member(params, "kind");
    if (!v)
        return invalid_params("missing parameter kind");
    // Only JSON integers in the int32 range pass: 7 does, while 7.0 (a float) and 4294967296 are
    // refused.
    if (!v->is_number_integer() || v->get<int64_t>() < INT32_MIN || v->get<int64_t>() > INT32_MAX)
        return invalid_params("parameter kind must be an integer");
    return static_cast<int>(v->get<int64_t>());
}

RpcResult<actions::OperationId> id_param(const json& params, bool required) {
    const json* v = member(params, "operation_id");
    if (!v) {
        if (required)
            return invalid_params("missing parameter operation_id");
        // When the id is optional and absent a fresh one is made, so dispatch_tracked always has
        // an id to report.
        return new_operation_id();
    }
    std::optional<actions::OperationId> id;
    // A number or any other non-string leaves id empty and gets the same error as malformed text.
    if (v->is_string())
        id = parse_operation_id(v->get<std::string>());
    if (!id)
        return invalid_params("parameter operation_id must be 32 hexadecimal digits");
    return *id;
}

json dispatch_json(const actions::DispatchOutcome& o) {
    switch (o.kind) {
    case actions::DispatchOutcome::Kind::Done: return {{"status", "done"}};
    case actions::DispatchOutcome::Kind::Failure: return {{"status", "failed"}, {"message", o.text}};
    case actions::DispatchOutcome::Kind::NotHandled: return {{"status", "not_handled"}};
    }
    return {{"status", "not_handled"}};
}

// Unlike invoke_json, always reports the operation id, even when the operation was not handled.
json tracked_json(const actions::TrackedOutcome& o, const actions::OperationId& id) {
    json out;
    switch (o.kind) {
    case actions::TrackedOutcome::Kind::Completed: out = {{"status", "completed"}}; break;
    case actions::TrackedOutcome::Kind::Accepted: out = {{"status", "accepted"}}; break;
    case actions::TrackedOutcome::Kind::Failure: out = {{"status", "failed"}, {"message", o.text}}; break;
    case actions::TrackedOutcome::Kind::NotHandled: out = {{"status", "not_handled"}}; break;
    }
    out["operation_id"] = operation_id_text(id);
    return out;
}

json poll_json(const actions::PollOutcome& o) {
    switch (o.kind) {
    case actions::PollOutcome::Kind::Nothing: return {{"status", "nothing"}};
    case actions::PollOutcome::Kind::Running:
        return {{"status", "running"}, {"code", o.code}, {"message", o.message}};
    case actions::PollOutcome::Kind::Completed: return {{"status", "completed"}};
    case actions::PollOutcome::Kind::Failed: return {{"status", "failed"}, {"code", o.code}, {"message", o.message}};
    }
    return {{"status", "nothing"}};
}

// operation_id is present only for outcomes from invoke's tracked path.
json invoke_json(const InvokeOutcome& o) {
    json out;
    switch (o.status) {
    case InvokeOutcome::Status::Done: out = {{"status", "done"}}; break;
    case InvokeOutcome::Status::Completed: out = {{"status", "completed"}}; break;
    case InvokeOutcome::Status::Accepted: out = {{"status", "accepted"}}; break;
    case InvokeOutcome::Status::Failed: out = {{"status", "failed"}, {"message", o.message}}; break;
    case InvokeOutcome::Status::NotHandled: out = {{"status", "not_handled"}}; break;
    }
    if (o.operation_id)
        out["operation_id"] = operation_id_text(*o.operation_id);
    return out;
}

} // namespace

// Writes each byte as two lowercase hex digits, high nibble first: bytes 0x0f 0xa0 give "0fa0".
// Sixteen bytes give 32 characters.
std::string operation_id_text(const actions::OperationId& id) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : id) {
        out += k_digits[b >> 4];
        out += k_digits[b & 0xf];
    }
    return out;
}

// Reverses operation_id_text: the text must be exactly 32 characters, each pair one byte. Any
// other length, or a character hex_digit_value rejects, gives nothing.
std::optional<actions::OperationId> parse_operation_id(std::string_view text) {
    actions::OperationId id{};
    if (text.size() != id.size() * 2)
        return std::nullopt;
    for (size_t i = 0; i < id.size(); ++i) {
        int hi = base::hex_digit_value(text[2 * i]), lo = base::hex_digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        id[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return id;
}

actions::OperationId new_operation_id() {
    // One engine per thread, seeded once from random_device on that thread's first call.
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    actions::OperationId id{};
    // Each 64-bit draw fills eight bytes, lowest byte first, so two draws fill the 16 bytes.
    for (size_t i = 0; i < id.size(); i += 8) {
        uint64_t bits = engine();
        for (size_t j = 0; j < 8; ++j)
            id[i + j] = static_cast<uint8_t>(bits >> (8 * j));
    }
    return id;
}

std::string resources_json(const std::vector<actions::Resource>& resources, int indent) {
    return to_text(resources_value(resources), indent);
}

Endpoint::Endpoint(Application& app, Document& document, const actions::ActionRegistry& registry,
                   actions::ActionContext context)
    : m_app(app), m_document(document), m_registry(registry), m_context(std::move(context)) {
    // The fallback host writes into the endpoint's own document and registry, for applications
    // without a bound host.
    m_fallback_host.bind(&m_document, &m_registry);
}

// Takes at most one record per call. Sequence numbers start at 1 and only grow; once more than
// k_kept_records are held, the oldest are dropped.
void Endpoint::collect_records() {
    auto record = m_app.take_host_record();
    if (!record)
        return;
    m_records.push_back({++m_last_seq, std::move(*record)});
    while (m_records.size() > k_kept_records)
        m_records.pop_front();
}

// Checks run in order: the resource, the action, the encoding, the declared type. A type in the
// registry then goes through an action host into the document. Any other type must be one of the
// application's operation types and goes to dispatch_operation, tracked or not. Errors returned
// here are failures of the action surface; an action that ran and failed is an InvokeOutcome with
// status Failed.
std::expected<InvokeOutcome, actions::ActionError> Endpoint::invoke(std::string_view resource_id,
                                                                    std::string_view action_id,
                                                                    const actions::ActionArgs& args, bool tracked) {
    using actions::ActionError;
    // The tree is built anew for each call, so that it describes the state the action will meet.
    std::vector<actions::Resource> tree = m_app.resources(m_document);
    const actions::Resource* resource = actions::find_resource(tree, resource_id);
    if (!resource)
        return std::unexpected(ActionError{"kivo.unknown_resource", "no resource " + std::string(resource_id)});
    auto spec = std::find_if(resource->actions.begin(), resource->actions.end(),
                             [&](const actions::ActionSpec& a) { return a.id == action_id; });
    if (spec == resource->actions.end())
        return std::unexpected(ActionError{"kivo.unknown_action", "resource " + std::string(resource_id) +
                                                                      " has no action " + std::string(action_id)});
    // An encoder's failure is returned unchanged as this call's error.
    auto payload = TRY(spec->encode(args));
    // For a fixed payload this always holds, since encode copies payload_type.
    if (payload.type != spec->payload_type)
        return std::unexpected(ActionError{"kivo.invalid_arguments", "action " + spec->id + " encoded a " +
                                                                         payload.type + " instead of a " +
                                                                         spec->payload_type});

    // The registry's decoder checks the value before any host runs, so a value that does not
    // decode never reaches the document.
    if (m_registry.has(payload.type)) {
        if (auto valid = m_registry.check(payload.type, payload.json); !valid)
            return std::unexpected(ActionError{"kivo.invalid_arguments", valid.error().chain()});
        actions::ActionHost* host = m_app.action_host_for_binding();
        // An application without a host, or whose host is not yet bound, uses the endpoint's own
        // host.
        if (!host || !host->bound())
            host = &m_fallback_host;
        auto dispatched = host->dispatch(payload.type, payload.json, m_context);
        // The application is asked for its record before the result is examined, so a record is
        // collected even when dispatch failed.
        if (host != &m_fallback_host)
            collect_records();
        if (!dispatched)
            return InvokeOutcome{InvokeOutcome::Status::Failed, dispatched.error().chain(), std::nullopt};
        return InvokeOutcome{InvokeOutcome::Status::Done, {}, std::nullopt};
    }

    auto types = m_app.operation_types();
    // A type outside the registry must be among the application's operation types; otherwise
    // nothing is dispatched.
    if (std::find(types.begin(), types.end(), payload.type) == types.end())
        return std::unexpected(ActionError{"kivo.unsupported_payload", "the application handles no " + payload.type});
    if (!tracked) {
        auto outcome = m_app.dispatch_operation(spec->operation_kind, payload.type, payload.json);
        switch (outcome.kind) {
        case actions::DispatchOutcome::Kind::Done: return InvokeOutcome{InvokeOutcome::Status::Done, {}, std::nullopt};
        case actions::DispatchOutcome::Kind::Failure:
            return InvokeOutcome{InvokeOutcome::Status::Failed, outcome.text, std::nullopt};
        case actions::DispatchOutcome::Kind::NotHandled:
            return InvokeOutcome{InvokeOutcome::Status::NotHandled, {}, std::nullopt};
        }
    }
    // A fresh id for each tracked invoke; even NotHandled returns it.
    actions::OperationId id = new_operation_id();
    auto outcome = m_app.dispatch_operation_tracked(id, spec->operation_kind, payload.type, payload.json);
    switch (outcome.kind) {
    case actions::TrackedOutcome::Kind::Completed: return InvokeOutcome{InvokeOutcome::Status::Completed, {}, id};
    case actions::TrackedOutcome::Kind::Accepted: return InvokeOutcome{InvokeOutcome::Status::Accepted, {}, id};
    case actions::TrackedOutcome::Kind::Failure: return InvokeOutcome{InvokeOutcome::Status::Failed, outcome.text, id};
    case actions::TrackedOutcome::Kind::NotHandled: break;
    }
    return InvokeOutcome{InvokeOutcome::Status::NotHandled, {}, id};
}

namespace {

// One request object: its result, or the error to answer with.
RpcResult<json> call(Endpoint& endpoint, Application& app, Document& document, const std::string& method,
                     const json& params) {
    // resources, dispatch, dispatch_tracked and poll go straight to the application and skip the
    // registry; only invoke goes through the endpoint's checks.
    if (method == "resources")
        return resources_value(app.resources(document));
    if (method == "invoke") {
        actions::ActionArgs args;
        // args are checked before resource and action, so a bad args object is reported even when
        // those are missing.
        if (const json* given = member(params, "args")) {
            if (!given->is_object())
                return invalid_params("parameter args must be an object of texts");
            for (const auto& [name, value] : given->items()) {
                if (!value.is_string())
                    return invalid_params("argument " + name + " must be a string");
                args.set(name, value.get<std::string>());
            }
        }
        // Tracked by default; an untracked call reports no operation id.
        bool tracked = true;
        if (const json* t = member(params, "tracked")) {
            if (!t->is_boolean())
                return invalid_params("parameter tracked must be a boolean");
            tracked = t->get<bool>();
        }
        std::string resource = TRY(text_param(params, "resource"));
        std::string action = TRY(text_param(params, "action"));
        auto outcome = endpoint.invoke(resource, action, args, tracked);
        if (!outcome)
            return std::unexpected(RpcError{k_action_error, outcome.error().message, outcome.error().code});
        return invoke_json(*outcome);
    }
    if (method == "dispatch") {
        int kind = TRY(kind_param(params));
        std::string type = TRY(text_param(params, "type"));
        std::string payload = TRY(text_param(params, "payload"));
        return dispatch_json(app.dispatch_operation(kind, type, payload));
    }
    if (method == "dispatch_tracked") {
        int kind = TRY(kind_param(params));
        std::string type = TRY(text_param(params, "type"));
        std::string payload = TRY(text_param(params, "payload"));
        actions::OperationId id = TRY(id_param(params, false));
        return tracked_json(app.dispatch_operation_tracked(id, kind, type, payload), id);
    }
    // poll requires an id; unlike dispatch_tracked, it never makes one.
    if (method == "poll")
        return poll_json(app.poll_operation(TRY(id_param(params, true))));
    if (method == "records") {
        uint64_t since = 0;
        if (const json* s = member(params, "since")) {
            // Floats and negative numbers are refused.
            if (!s->is_number_unsigned() && !(s->is_number_integer() && s->get<int64_t>() >= 0))
                return invalid_params("parameter since must be a non-negative integer");
            since = s->get<uint64_t>();
        }
        // Pulls any pending record first, so the listing includes the latest action.
        endpoint.collect_records();
        json list = json::array();
        uint64_t last = 0;
        for (const auto& r : endpoint.records()) {
            last = r.seq;
            if (r.seq <= since)
                continue;
            list.push_back({{"seq", r.seq},
                            {"type", r.record.type},
                            {"value", r.record.value},
                            {"heads_before", r.record.heads_before},
                            {"heads_after", r.record.heads_after}});
        }
        // last is the highest kept sequence number, or since when that is higher. Kept 5, 6 and 7
        // with since 6 give records [7] and last 7. Since 10 gives no records and last 10.
        return json{{"records", std::move(list)}, {"last", std::max(last, since)}};
    }
    return std::unexpected(RpcError{k_method_not_found, "unknown method " + method, {}});
}

// Answers one element of a request: a response, or nothing for a notification.
std::optional<json> answer(Endpoint& endpoint, Application& app, Document& document, const json& request) {
    // A non-object element has no id to echo, so its error carries a null id.
    if (!request.is_object())
        return error_response(nullptr, {k_invalid_request, "a request is a JSON object", {}});
    json id = nullptr;
    // Without an id the request is a notification; an id of null still counts as present and gets
    // a response.
    bool notification = true;
    if (auto it = request.find("id"); it != request.end()) {
        notification = false;
        if (!it->is_string() && !it->is_number_integer() && !it->is_null())
            return error_response(nullptr, {k_invalid_request, "id must be a string, an integer or null", {}});
        id = *it;
    }
    auto version = request.find("jsonrpc");
    // The value must be the string "2.0"; the number 2.0 does not compare equal.
    if (version == request.end() || *version != "2.0")
        return error_response(id, {k_invalid_request, "jsonrpc must be \"2.0\"", {}});
    auto method = request.find("method");
    if (method == request.end() || !method->is_string())
        return error_response(id, {k_invalid_request, "method must be a string", {}});
    // Absent params become an empty object; params given as an array are refused.
    json params = json::object();
    if (auto p = request.find("params"); p != request.end()) {
        if (!p->is_object())
            return error_response(id, {k_invalid_params, "params must be an object", {}});
        params = *p;
    }
    // The method runs even for a notification, so its effects happen; only the response, errors
    // included, is dropped.
    auto result = call(endpoint, app, document, method->get<std::string>(), params);
    if (notification)
        return std::nullopt;
    if (!result)
        return error_response(id, result.error());
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(*result)}};
}

} // namespace

// The same answer handle gives for an oversized request, with a null id because the request is not
// read.
std::string oversized_response() {
    return to_text(error_response(
        nullptr, {k_invalid_request, "request exceeds " + std::to_string(k_max_request_bytes) + " bytes", {}}));
}

std::optional<std::string> Endpoint::handle(std::string_view request) {
    try {
        // Size is checked before depth, and depth before parsing, so an oversized or deeply nested
        // request never reaches the parser.
        if (request.size() > k_max_request_bytes)
            return oversized_response();
        if (nesting_depth(request) > k_max_depth)
            return to_text(error_response(nullptr, {k_invalid_request, "request nests too deeply", {}}));
        // With exceptions off, bad text gives a discarded value instead of throwing.
        json parsed = json::parse(request, nullptr, false);
        if (parsed.is_discarded())
            return to_text(error_response(nullptr, {k_parse_error, "parse error: the request is not JSON", {}}));
        if (!parsed.is_array()) {
            auto response = answer(*this, m_app, m_document, parsed);
            return response ? std::optional<std::string>(to_text(*response)) : std::nullopt;
        }
        // An empty array is an invalid request, answered with a single error object.
        if (parsed.empty())
            return to_text(error_response(nullptr, {k_invalid_request, "an empty batch", {}}));
        json responses = json::array();
        // Elements are answered in order and notifications add nothing. A batch of only
        // notifications gets no reply.
        for (const auto& element : parsed)
            if (auto response = answer(*this, m_app, m_document, element))
                responses.push_back(std::move(*response));
        if (responses.empty())
            return std::nullopt;
        return to_text(responses);
    } catch (const std::exception& e) {
        // Any exception from parsing or from the application becomes one internal error with a
        // null id. In a batch, the responses already built are not sent.
        return to_text(error_response(nullptr, {k_internal_error, std::string("internal error: ") + e.what(), {}}));
    }
}

} // namespace tk::automation
