/*
 * Converts operations and view actions to and from their JSON text. Each variant type is described
 * by an EnumSpec that lists its alternatives by name with typed fields. The operation spec is
 * built from each op struct's info and fields() tuple, in the variant's order; the action spec is
 * written out by hand. Decoding parses the text, picks the alternative by name and type-checks
 * each field into one FieldValue per field in spec order, from which operation_at builds the
 * struct. Encoding reads members back into FieldValues and writes compact JSON, leaving out
 * optional fields that hold their default.
 */
#include "app/commands.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "app/json_reader.h"
#include "base/error.h"

namespace gc {
namespace {

// How a field is read and written on the wire; field_type maps a member's C++ type onto one of
// these.
enum class FieldType { Text, Bool, U64, U64List };

using op::Presence;

struct FieldSpec {
    const char* name;
    FieldType type;
    Presence presence = Presence::Required;
};

struct VariantSpec {
    const char* name;
    std::vector<FieldSpec> fields;
};

// A field left out is monostate: false for a flag, nothing for an optional text.
using FieldValue = std::variant<std::monostate, std::string, bool, uint64_t, std::vector<uint64_t>>;

struct EnumSpec {
    const char* name;
    std::vector<VariantSpec> variants;
};

// Both std::string and std::optional<std::string> map to Text, and any type not named here falls
// to U64.
template <class T>
constexpr FieldType field_type() {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>)
        return FieldType::Text;
    else if constexpr (std::is_same_v<T, bool>)
        return FieldType::Bool;
    else if constexpr (std::is_same_v<T, std::vector<uint64_t>>)
        return FieldType::U64List;
    else
        return FieldType::U64;
}

// Applying the member pointer to std::declval<Op>() yields the member's type as a reference, which
// decay strips before field_type sees it. The comma fold pushes fields in the fields() tuple's
// order, and decode, assign and encode all pair values with fields by that index.
template <class Op>
VariantSpec variant_spec() {
    VariantSpec v{Op::info.name.data(), {}};
    std::apply(
        [&](const auto&... f) {
            (v.fields.push_back(FieldSpec{f.name.data(),
                                          field_type<std::decay_t<decltype(std::declval<Op>().*(f.member))>>(),
                                          f.presence}),
             ...);
        },
        Op::fields());
    return v;
}

// The null pointer only carries the variant's type so that Ops... can be deduced. Spec variant i
// is therefore alternative i, so a variant's index() and a decoded index can be used
// interchangeably.
template <class... Ops>
EnumSpec operation_spec_of(std::variant<Ops...>*) {
    return EnumSpec{"GitClientOperation", {variant_spec<Ops>()...}};
}

// Made from the operation table: the variants in the order the operation type lists them.
const EnumSpec& operation_spec() {
    static const EnumSpec spec = operation_spec_of(static_cast<GitClientOperation*>(nullptr));
    return spec;
}

const EnumSpec& action_spec() {
    // This order must follow GitClientAction's alternatives: encode uses the action's index(), and
    // decode_action switches on the decoded one. Every field here is required.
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

// Finds the variant by exact, case-sensitive linear search. On a miss, the message lists every
// name, e.g. "expected one of `SetDiffLayout`, `SetShowWhitespace`, `SetSyntaxHighlight`,
// `SetWrapLines`".
base::Result<size_t> find_variant(const EnumSpec& spec, const std::string& name, json::Position where) {
    for (size_t i = 0; i < spec.variants.size(); ++i)
        if (name == spec.variants[i].name)
            return i;
    return fail("unknown variant `" + name + "`, expected one of " + expected_names(spec), where);
}

std::string struct_variant(const EnumSpec& e, const VariantSpec& v) {
    return "struct variant " + std::string(e.name) + "::" + v.name;
}

// Works on the number's source text, with checks in order. A non-number, or any '.', 'e' or 'E'
// (so 1.0 and 1e3 too), is a wrong type. A leading '-', even on -0, is a wrong value. from_chars
// then refuses anything above 18446744073709551615, such as 18446744073709551616, as out of range.
base::Result<uint64_t> u64_value(const json::Value& value) {
    using Kind = json::Value::Kind;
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

// A U64List array is converted item by item, and the first bad item's error is returned; an empty
// array gives an empty list.
base::Result<FieldValue> field_value(const FieldSpec& field, const json::Value& value) {
    using Kind = json::Value::Kind;
    switch (field.type) {
    case FieldType::U64List: {
        if (value.kind != Kind::Array)
            return fail("invalid type: " + json::describe(value) + ", expected a sequence", value.end);
        std::vector<uint64_t> out;
        for (const json::Value& item : value.items)
            out.push_back(TRY(u64_value(item)));
        return out;
    }
    case FieldType::Text:
        if (value.kind != Kind::String)
            return fail("invalid type: " + json::describe(value) + ", expected a string", value.end);
        return value.text;
    case FieldType::Bool:
        if (value.kind != Kind::Bool)
            return fail("invalid type: " + json::describe(value) + ", expected a boolean", value.end);
        return value.boolean;
    case FieldType::U64: return TRY(u64_value(value));
    }
    return fail("invalid field", value.end);
}

base::Result<Decoded> decode(const EnumSpec& spec, std::string_view text) {
    using Kind = json::Value::Kind;
    auto root = TRY(json::parse(text));
    // The bare-name form, allowed for a variant with no fields or with only optional fields.
    // "Undo" decodes as Undo with id 0 and force false, while "Commit" fails because message is
    // required. Every field then holds monostate.
    if (root.kind == Kind::String) {
        size_t index = TRY(find_variant(spec, root.text, root.end));
        const VariantSpec& v = spec.variants[index];
        // A variant whose fields may all be left out may be named alone.
        bool all_optional = std::all_of(v.fields.begin(), v.fields.end(),
                                        [](const FieldSpec& f) { return f.presence == Presence::Optional; });
        if (!v.fields.empty() && !all_optional)
            return fail("invalid type: unit variant, expected " + struct_variant(spec, v), root.end);
        return Decoded{index, std::vector<FieldValue>(v.fields.size())};
    }
    if (root.kind != Kind::Object)
        return fail("invalid type: " + json::describe(root) + ", expected enum " + spec.name, root.end);
    // The object must hold exactly one member. The error points at the object's end when it is
    // empty, otherwise at the end of the first member's value, as in {"A":1,"B":2}.
    if (root.members.size() != 1)
        return fail("expected value", root.members.empty() ? root.end : root.members.front().value.end);

    const auto& [name, value] = root.members.front();
    size_t index = TRY(find_variant(spec, name, value.end));
    const VariantSpec& v = spec.variants[index];
    Decoded out{index, {}};
    // A variant with no fields, written as an object, needs null as its value:
    // {"ShowChanges":null}.
    if (v.fields.empty()) {
        if (value.kind != Kind::Null)
            return fail("invalid type: " + json::describe(value) + ", expected unit", value.end);
        return out;
    }
    size_t required = 0;
    for (const auto& field : v.fields)
        required += field.presence == Presence::Required ? 1 : 0;
    // The array form gives fields by position, and trailing fields left out become monostate:
    // ["a.txt"] for StageFile sets path and leaves force false. Its length must lie between the
    // required count and the field count, so a 3-element array for StageFile fails, expecting 2
    // elements.
    if (value.kind == Kind::Array) {
        if (value.items.size() < required || value.items.size() > v.fields.size()) {
            std::string count = std::to_string(v.fields.size()) + (v.fields.size() == 1 ? " element" : " elements");
            return fail("invalid length " + std::to_string(value.items.size()) + ", expected " +
                            struct_variant(spec, v) + " with " + count,
                        value.end);
        }
        for (size_t i = 0; i < v.fields.size(); ++i)
            out.fields.push_back(i < value.items.size() ? TRY(field_value(v.fields[i], value.items[i]))
                                                        : FieldValue());
        return out;
    }
    if (value.kind != Kind::Object)
        return fail("invalid type: " + json::describe(value) + ", expected " + struct_variant(spec, v), value.end);
    // The object form matches members to fields by name in any order. A key that no field has is
    // skipped without error, and a field given twice fails at the second occurrence.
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
    // Values go out in spec order whatever order the keys came in. A missing optional field
    // becomes monostate; a missing required one fails at the object's end.
    for (size_t i = 0; i < v.fields.size(); ++i) {
        if (!found[i] && v.fields[i].presence == Presence::Optional)
            found[i] = FieldValue();
        if (!found[i])
            return fail("missing field `" + std::string(v.fields[i].name) + "`", value.end);
        out.fields.push_back(std::move(*found[i]));
    }
    return out;
}

// A variant without fields is written as its quoted name, but one whose optional fields are all at
// default still gets an object, e.g. {"Undo":{}}. An optional field is dropped when it holds
// monostate, false or 0, so a remote set to "" is still written. Required fields are written even
// at false or 0, as in {"ApplyStash":{"index":0}}.
std::string encode(const EnumSpec& spec, size_t variant, const std::vector<FieldValue>& fields) {
    const VariantSpec& v = spec.variants[variant];
    if (v.fields.empty())
        return json::quote(v.name);
    std::string out = "{" + json::quote(v.name) + ":{";
    bool first = true;
    for (size_t i = 0; i < v.fields.size(); ++i) {
        if (v.fields[i].presence == Presence::Optional &&
            (fields[i] == FieldValue() || fields[i] == FieldValue(false) || fields[i] == FieldValue(uint64_t{0})))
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
                else if constexpr (std::is_same_v<T, uint64_t>)
                    out += std::to_string(x);
                else if constexpr (std::is_same_v<T, std::vector<uint64_t>>) {
                    out += "[";
                    for (size_t k = 0; k < x.size(); ++k)
                        out += (k ? "," : "") + std::to_string(x[k]);
                    out += "]";
                }
            },
            fields[i]);
    }
    return out + "}}";
}

// Fills one member of a freshly built struct. An optional text stays unset on monostate; a flag
// reads monostate as false and a number as 0. Text and list fields go through std::get, which
// throws on monostate, and every such field in the table is required, so decode always supplies
// one.
template <class T>
void assign(T& member, const FieldValue& value) {
    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        if (const auto* text = std::get_if<std::string>(&value))
            member = *text;
    } else if constexpr (std::is_same_v<T, bool>) {
        member = std::holds_alternative<bool>(value) && std::get<bool>(value);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        member = std::holds_alternative<uint64_t>(value) ? std::get<uint64_t>(value) : 0;
    } else {
        member = std::get<T>(value);
    }
}

template <class T>
FieldValue value_of(const T& member) {
    if constexpr (std::is_same_v<T, std::optional<std::string>>)
        return member ? FieldValue(*member) : FieldValue();
    else
        return FieldValue(member);
}

// The comma fold evaluates left to right, so values[i++] hands out the values in fields() order.
template <class Op>
GitClientOperation operation_from(const std::vector<FieldValue>& values) {
    Op out;
    size_t i = 0;
    std::apply(
        [&](const auto&... f) {
            (assign(out.*(f.member), values[i++]), ...);
        },
        Op::fields());
    return out;
}

template <size_t I = 0>
GitClientOperation operation_at(size_t index, const std::vector<FieldValue>& values) {
    if constexpr (I + 1 < std::variant_size_v<GitClientOperation>) {
        if (index != I)
            return operation_at<I + 1>(index, values);
    }
    return operation_from<std::variant_alternative_t<I, GitClientOperation>>(values);
}

std::vector<FieldValue> fields_of(const GitClientOperation& operation) {
    return std::visit(
        [](const auto& o) {
            std::vector<FieldValue> values;
            std::apply([&](const auto&... f) { (values.push_back(value_of(o.*(f.member))), ...); },
                       std::decay_t<decltype(o)>::fields());
            return values;
        },
        operation);
}

} // namespace

std::string encode(const GitClientOperation& operation) {
    return encode(operation_spec(), operation.index(), fields_of(operation));
}

std::string encode(const GitClientAction& a) {
    // Each action has exactly one field: layout for SetDiffLayout, on for the others.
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
    return operation_at(decoded.variant, decoded.fields);
}

base::Result<GitClientAction> decode_action(std::string_view text) {
    auto decoded = decode(action_spec(), text);
    // One message, as the action's type is part of what the decoder says.
    if (!decoded)
        return base::fail(base::ErrorCode::InvalidArgument, "git_client.action: " + decoded.error().message());
    const auto& f = decoded->fields;
    // The cases follow action_spec's order, and index 3 takes the default branch. std::get holds
    // because the single field is required and was type-checked while decoding.
    switch (decoded->variant) {
    case 0: return action::SetDiffLayout{std::get<std::string>(f[0])};
    case 1: return action::SetShowWhitespace{std::get<bool>(f[0])};
    case 2: return action::SetSyntaxHighlight{std::get<bool>(f[0])};
    default: return action::SetWrapLines{std::get<bool>(f[0])};
    }
}

} // namespace gc
