#pragma once

// The action surface's vocabulary: resources with actions that an automation host can list and invoke,
// the outcomes of operations it dispatches, and records of typed UI actions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tk::actions {

// Identifies one lifecycle-aware operation across dispatch and polling.
using OperationId = std::array<uint8_t, 16>;

enum class Risk { Safe, Mutating, Destructive };

struct ActionArgument {
    std::string name;
    std::string label;
    std::string example;
};

struct ActionSpec {
    std::string id;
    std::string label;
    std::string description;
    std::optional<ActionArgument> argument;
    std::string payload_type; // the resource type of the payload
    std::string payload;      // its encoded form (JSON text)
    int operation_kind = 0;
    Risk risk = Risk::Safe;

    ActionSpec destructive() && {
        risk = Risk::Destructive;
        return std::move(*this);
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
