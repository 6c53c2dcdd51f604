#pragma once

// The action surface's vocabulary: resources with actions that an automation host can list and invoke,
// the outcomes of operations it dispatches, and records of typed UI actions.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tk::actions {

// Identifies one lifecycle-aware operation across dispatch and polling.
using OperationId = std::array<uint8_t, 16>;

enum class Risk { Safe, Mutating, Destructive };

// A failure of the action surface itself (as opposed to a failed operation): a code such as
// "kivo.invalid_arguments" and a message.
struct ActionError {
    std::string code;
    std::string message;
    bool operator==(const ActionError&) const = default;
};

// The named text arguments an invocation carries.
class ActionArgs {
public:
    ActionArgs() = default;
    explicit ActionArgs(std::map<std::string, std::string, std::less<>> values) : m_values(std::move(values)) {}
    // The text of the argument, or the empty text when it is missing.
    std::string text(std::string_view name) const {
        auto it = m_values.find(name);
        return it == m_values.end() ? std::string() : it->second;
    }
    bool has(std::string_view name) const { return m_values.find(name) != m_values.end(); }
    void set(std::string name, std::string value) { m_values[std::move(name)] = std::move(value); }

private:
    std::map<std::string, std::string, std::less<>> m_values;
};

// What an invoked action hands to the application: the payload's resource type and its JSON text.
struct EncodedPayload {
    std::string type;
    std::string json;
    bool operator==(const EncodedPayload&) const = default;
};
using EncodeResult = std::expected<EncodedPayload, ActionError>;

// Binds an encoded operation to the operation type its action declares. An encoding failure comes back
// as it is; an empty type is an invalid argument.
inline EncodeResult enforce_operation_type(std::string_view operation_type,
                                           std::expected<std::string, ActionError> encoded) {
    if (!encoded)
        return std::unexpected(std::move(encoded).error());
    if (operation_type.empty())
        return std::unexpected(ActionError{"kivo.invalid_arguments", "the action declares no operation type"});
    return EncodedPayload{std::string(operation_type), std::move(*encoded)};
}

struct ActionArgument {
    std::string name;
    std::string label;
    std::string example;
};

struct ActionSpec {
    using Encoder = std::function<EncodeResult(const ActionArgs&)>;

    std::string id;
    std::string label;
    std::string description;
    std::optional<ActionArgument> argument;
    std::string payload_type; // the resource type of the payload
    std::string payload;      // its encoded form (JSON text), for an action without an encoder
    Encoder encoder;          // builds the payload from the arguments, for an action that takes one
    int operation_kind = 0;
    Risk risk = Risk::Safe;

    ActionSpec destructive() && {
        risk = Risk::Destructive;
        return std::move(*this);
    }
    // The payload for these arguments: the encoder's answer, or the fixed payload.
    EncodeResult encode(const ActionArgs& args) const {
        if (encoder)
            return encoder(args);
        return EncodedPayload{payload_type, payload};
    }
};

struct Resource {
    std::string type;
    std::string id;
    std::string label;
    std::vector<ActionSpec> actions;
    std::vector<Resource> children;

    Resource with_action(ActionSpec spec) && {
        actions.push_back(std::move(spec));
        return std::move(*this);
    }
    Resource with_child(Resource child) && {
        children.push_back(std::move(child));
        return std::move(*this);
    }
};

// The resource with `id` anywhere in the trees, depth first; nothing when there is none.
inline const Resource* find_resource(const std::vector<Resource>& trees, std::string_view id) {
    for (const auto& r : trees) {
        if (r.id == id)
            return &r;
        if (const Resource* found = find_resource(r.children, id))
            return found;
    }
    return nullptr;
}

struct DispatchOutcome {
    enum class Kind { NotHandled, Done, Failure } kind = Kind::NotHandled;
    std::string text;

    static DispatchOutcome not_handled() { return {Kind::NotHandled, {}}; }
    static DispatchOutcome done() { return {Kind::Done, {}}; }
    static DispatchOutcome failure(std::string text) { return {Kind::Failure, std::move(text)}; }
    bool operator==(const DispatchOutcome&) const = default;
};

struct TrackedOutcome {
    enum class Kind { NotHandled, Completed, Accepted, Failure } kind = Kind::NotHandled;
    std::string text;

    static TrackedOutcome not_handled() { return {Kind::NotHandled, {}}; }
    static TrackedOutcome completed() { return {Kind::Completed, {}}; }
    static TrackedOutcome accepted() { return {Kind::Accepted, {}}; }
    static TrackedOutcome failure(std::string text) { return {Kind::Failure, std::move(text)}; }
    bool operator==(const TrackedOutcome&) const = default;
};

struct PollOutcome {
    enum class Kind { Nothing, Running, Completed, Failed } kind = Kind::Nothing;
    std::string code;
    std::string message;

    static PollOutcome nothing() { return {Kind::Nothing, {}, {}}; }
    static PollOutcome running(std::string code, std::string message) {
        return {Kind::Running, std::move(code), std::move(message)};
    }
    static PollOutcome completed() { return {Kind::Completed, {}, {}}; }
    static PollOutcome failed(std::string code, std::string message) {
        return {Kind::Failed, std::move(code), std::move(message)};
    }
    bool operator==(const PollOutcome&) const = default;
};

// A typed UI action as recorded: its type, its JSON value, and the document heads around it.
struct ActionRecord {
    std::string type;
    std::string value;
    uint64_t heads_before = 0;
    uint64_t heads_after = 0;
};

} // namespace tk::actions
