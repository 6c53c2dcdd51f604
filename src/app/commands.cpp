#include "app/commands.h"

#include <charconv>
#include <optional>
#include <vector>

#include "app/json_reader.h"
#include "base/error.h"

namespace gc {
namespace {

enum class FieldType { Text, Bool, U64 };

// An optional field may be left out (false, for a boolean) and is written only when it is set, so that
// texts from before it existed keep their meaning.
enum class Presence { Required, Optional };

struct FieldSpec {
    const char* name;
    FieldType type;
    Presence presence = Presence::Required;
};

struct VariantSpec {
    const char* name;
    std::vector<FieldSpec> fields;
};

using FieldValue = std::variant<std::string, bool, uint64_t>;

struct EnumSpec {
    const char* name;
    std::vector<VariantSpec> variants;
};

const EnumSpec& operation_spec() {
    static const EnumSpec spec{"GitClientOperation",
                               {
                                   {"ShowChanges", {}},
                                   {"ShowHistory", {}},
                                   {"ShowBranches", {}},
                                   {"OpenChange", {{"area", FieldType::Text}, {"path", FieldType::Text}}},
                                   {"OpenCommit", {{"id", FieldType::Text}}},
                                   {"StageAll", {}},
                                   {"UnstageAll", {}},
                                   {"StageFile",
                                    {{"path", FieldType::Text}, {"force", FieldType::Bool, Presence::Optional}}},
                                   {"UnstageFile", {{"path", FieldType::Text}}},
                                   {"DiscardFile", {{"path", FieldType::Text}}},
                                   {"Commit", {{"message", FieldType::Text}}},
                                   {"CreateBranch", {{"name", FieldType::Text}}},
                                   {"CheckoutBranch",
                                    {{"name", FieldType::Text},
                                     {"force", FieldType::Bool, Presence::Optional},
                                     {"detach", FieldType::Bool, Presence::Optional}}},
                                   {"DeleteBranch",
                                    {{"name", FieldType::Text}, {"force", FieldType::Bool, Presence::Optional}}},
                                   {"SaveStash", {{"message", FieldType::Text}}},
                                   {"ApplyStash", {{"index", FieldType::U64}}},
                                   {"Fetch", {{"remote", FieldType::Text}}},
                                   {"Pull", {{"remote", FieldType::Text}}},
                                   {"Push", {{"remote", FieldType::Text}}},
                               }};
    return spec;
}

const EnumSpec& action_spec() {
    static const EnumSpec spec{"GitClientAction",
                               {
                                   {"SetDiffLayout", {{"layout", FieldType::Text}}},
                                   {"SetShowWhitespace", {{"on", FieldType::Bool}}},
                                   {"SetSyntaxHighlight", {{"on", FieldType::Bool}}},
                                   {"SetWrapLines", {{"on", FieldType::Bool}}},
                               }};
    return spec;
}

struct Decoded {
    size_t variant;
    std::vector<FieldValue> fields;
};

std::unexpected<base::Error> fail(const std::string& what, json::Position where) {
    return base::fail(base::ErrorCode::InvalidArgument, what + json::at(where));
}

std::string expected_names(const EnumSpec& spec) {
    std::string out;
    for (const auto& v : spec.variants) {
        if (!out.empty())
            out += ", ";
        out += "`" + std::string(v.name) + "`";
    }
    return out;
}

base::Result<size_t> find_variant(const EnumSpec& spec, const std::string& name, json::Position where) {
    for (size_t i = 0; i < spec.variants.size(); ++i)
        if (name == spec.variants[i].name)
            return i;
    return fail("unknown variant `" + name + "`, expected one of " + expected_names(spec), where);
}

std::string struct_variant(const EnumSpec& e, const VariantSpec& v) {
    return "struct variant " + std::string(e.name) + "::" + v.name;
}

base::Result<FieldValue> field_value(const FieldSpec& field, const json::Value& value) {
    using Kind = json::Value::Kind;
    switch (field.type) {
    case FieldType::Text:
        if (value.kind != Kind::String)
            return fail("invalid type: " + json::describe(value) + ", expected a string", value.end);
        return value.text;
    case FieldType::Bool:
        if (value.kind != Kind::Bool)
            return fail("invalid type: " + json::describe(value) + ", expected a boolean", value.end);
        return value.boolean;
    case FieldType::U64: {
        if (value.kind != Kind::Number)
            return fail("invalid type: " + json::describe(value) + ", expected u64", value.end);
        if (value.text.find_first_of(".eE") != std::string::npos)
            return fail("invalid type: " + json::describe(value) + ", expected u64", value.end);
        if (value.text.starts_with('-'))
            return fail("invalid value: " + json::describe(value) + ", expected u64", value.end);
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(value.text.data(), value.text.data() + value.text.size(), n);
        if (ec != std::errc() || end != value.text.data() + value.text.size())
            return fail("invalid value: " + json::describe(value) + ", expected u64", value.end);
        return n;
    }
    }
    return fail("invalid field", value.end);
}

base::Result<Decoded> decode(const EnumSpec& spec, std::string_view text) {
    using Kind = json::Value::Kind;
    auto root = TRY(json::parse(text));
    if (root.kind == Kind::String) {
        size_t index = TRY(find_variant(spec, root.text, root.end));
        const VariantSpec& v = spec.variants[index];
        if (!v.fields.empty())
            return fail("invalid type: unit variant, expected " + struct_variant(spec, v), root.end);
        return Decoded{index, {}};
    }
    if (root.kind != Kind::Object)
        return fail("invalid type: " + json::describe(root) + ", expected enum " + spec.name, root.end);
    if (root.members.size() != 1)
        return fail("expected value", root.members.empty() ? root.end : root.members.front().value.end);

    const auto& [name, value] = root.members.front();
    size_t index = TRY(find_variant(spec, name, value.end));
    const VariantSpec& v = spec.variants[index];
    Decoded out{index, {}};
    if (v.fields.empty()) {
        if (value.kind != Kind::Null)
            return fail("invalid type: " + json::describe(value) + ", expected unit", value.end);
        return out;
    }
    size_t required = 0;
    for (const auto& field : v.fields)
        required += field.presence == Presence::Required ? 1 : 0;
    if (value.kind == Kind::Array) {
        if (value.items.size() < required || value.items.size() > v.fields.size()) {
            std::string count = std::to_string(v.fields.size()) + (v.fields.size() == 1 ? " element" : " elements");
            return fail("invalid length " + std::to_string(value.items.size()) + ", expected " +
                            struct_variant(spec, v) + " with " + count,
                        value.end);
        }
        for (size_t i = 0; i < v.fields.size(); ++i)
            out.fields.push_back(i < value.items.size() ? TRY(field_value(v.fields[i], value.items[i]))
                                                        : FieldValue(false));
        return out;
    }
    if (value.kind != Kind::Object)
        return fail("invalid type: " + json::describe(value) + ", expected " + struct_variant(spec, v), value.end);
    std::vector<std::optional<FieldValue>> found(v.fields.size());
    for (const auto& [key, member] : value.members) {
        for (size_t i = 0; i < v.fields.size(); ++i) {
            if (key != v.fields[i].name)
                continue;
            if (found[i])
                return fail("duplicate field `" + key + "`", member.end);
            found[i] = TRY(field_value(v.fields[i], member));
        }
    }
    for (size_t i = 0; i < v.fields.size(); ++i) {
        if (!found[i] && v.fields[i].presence == Presence::Optional)
            found[i] = FieldValue(false);
        if (!found[i])
            return fail("missing field `" + std::string(v.fields[i].name) + "`", value.end);
        out.fields.push_back(std::move(*found[i]));
    }
    return out;
}

std::string encode(const EnumSpec& spec, size_t variant, const std::vector<FieldValue>& fields) {
    const VariantSpec& v = spec.variants[variant];
    if (v.fields.empty())
        return json::quote(v.name);
    std::string out = "{" + json::quote(v.name) + ":{";
    bool first = true;
    for (size_t i = 0; i < v.fields.size(); ++i) {
        if (v.fields[i].presence == Presence::Optional && fields[i] == FieldValue(false))
            continue;
        if (!first)
            out += ",";
        first = false;
        out += json::quote(v.fields[i].name) + ":";
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, std::string>)
                    out += json::quote(x);
                else if constexpr (std::is_same_v<T, bool>)
                    out += x ? "true" : "false";
                else
                    out += std::to_string(x);
            },
            fields[i]);
    }
    return out + "}}";
}

const std::string& text_of(const std::vector<FieldValue>& f, size_t i) { return std::get<std::string>(f[i]); }

template <size_t I = 0>
GitClientOperation operation_from(size_t index, const std::vector<FieldValue>& f) {
    if constexpr (I < std::variant_size_v<GitClientOperation>) {
        if (index != I)
            return operation_from<I + 1>(index, f);
        using T = std::variant_alternative_t<I, GitClientOperation>;
        if constexpr (std::is_same_v<T, op::OpenChange>)
            return op::OpenChange{text_of(f, 0), text_of(f, 1)};
        else if constexpr (std::is_same_v<T, op::ApplyStash>)
            return op::ApplyStash{std::get<uint64_t>(f[0])};
        else if constexpr (std::is_same_v<T, op::StageFile>)
            return op::StageFile{text_of(f, 0), std::get<bool>(f[1])};
        else if constexpr (std::is_same_v<T, op::CheckoutBranch>)
            return op::CheckoutBranch{text_of(f, 0), std::get<bool>(f[1]), std::get<bool>(f[2])};
        else if constexpr (std::is_same_v<T, op::DeleteBranch>)
            return op::DeleteBranch{text_of(f, 0), std::get<bool>(f[1])};
        else if constexpr (std::is_empty_v<T>)
            return T{};
        else
            return T{text_of(f, 0)};
    }
    return op::ShowChanges{};
}

// The one text field of the variants that have one.
const std::string& text_field(const op::OpenCommit& x) { return x.id; }
const std::string& text_field(const op::UnstageFile& x) { return x.path; }
const std::string& text_field(const op::DiscardFile& x) { return x.path; }
const std::string& text_field(const op::Commit& x) { return x.message; }
const std::string& text_field(const op::CreateBranch& x) { return x.name; }
const std::string& text_field(const op::SaveStash& x) { return x.message; }
const std::string& text_field(const op::Fetch& x) { return x.remote; }
const std::string& text_field(const op::Pull& x) { return x.remote; }
const std::string& text_field(const op::Push& x) { return x.remote; }

std::vector<FieldValue> fields_of(const GitClientOperation& operation) {
    return std::visit(
        [](const auto& x) -> std::vector<FieldValue> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, op::OpenChange>)
                return {x.area, x.path};
            else if constexpr (std::is_same_v<T, op::ApplyStash>)
                return {x.index};
            else if constexpr (std::is_same_v<T, op::StageFile>)
                return {x.path, x.force};
            else if constexpr (std::is_same_v<T, op::CheckoutBranch>)
                return {x.name, x.force, x.detach};
            else if constexpr (std::is_same_v<T, op::DeleteBranch>)
                return {x.name, x.force};
            else if constexpr (std::is_empty_v<T>)
                return {};
            else
                return {text_field(x)};
        },
        operation);
}

} // namespace

std::string encode(const GitClientOperation& operation) {
    return encode(operation_spec(), operation.index(), fields_of(operation));
}

std::string encode(const GitClientAction& a) {
    std::vector<FieldValue> fields = std::visit(
        [](const auto& x) -> std::vector<FieldValue> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, action::SetDiffLayout>)
                return {x.layout};
            else
                return {x.on};
        },
        a);
    return encode(action_spec(), a.index(), fields);
}

base::Result<GitClientOperation> decode_operation(std::string_view text) {
    auto decoded = TRY(decode(operation_spec(), text));
    return operation_from(decoded.variant, decoded.fields);
}

base::Result<GitClientAction> decode_action(std::string_view text) {
    auto decoded = decode(action_spec(), text);
    // One message, as the action's type is part of what the decoder says.
    if (!decoded)
        return base::fail(base::ErrorCode::InvalidArgument, "git_client.action: " + decoded.error().message());
    const auto& f = decoded->fields;
    switch (decoded->variant) {
    case 0: return action::SetDiffLayout{std::get<std::string>(f[0])};
    case 1: return action::SetShowWhitespace{std::get<bool>(f[0])};
    case 2: return action::SetSyntaxHighlight{std::get<bool>(f[0])};
    default: return action::SetWrapLines{std::get<bool>(f[0])};
    }
}

} // namespace gc
