/*
 * Turns JSON text into Value trees and back into quoted text for messages. A Reader walks a
 * string_view by byte offset while keeping a line and column Position for errors. document parses
 * one value and refuses anything but whitespace after it. parse_value picks a branch by the first
 * character, and objects and arrays call back into it under a depth limit. Numbers keep their
 * source text unconverted, and strings are unescaped and then checked as UTF-8. Each failure
 * reports the position reached, which is usually just past the character that failed.
 */
#include "app/json_reader.h"

#include <cstdint>

#include "base/text.h"

namespace gc::json {

std::string at(Position p) { return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column); }

namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    base::Result<Value> document() {
        skip_space();
        if (at_end())
            return fail("EOF while parsing a value");
        Value value = TRY(parse_value());
        skip_space();
        if (!at_end()) {
            // Steps over the first stray character so the reported column matches the other
            // failures, which also report past the offending character.
            advance();
            return fail("trailing characters");
        }
        return value;
    }

private:
    // Deeper documents are refused: nothing we decode nests more than a few levels, and each level costs
    // stack.
    static constexpr int k_max_depth = 64;

    std::string_view m_text;
    size_t m_pos = 0;
    Position m_here;
    int m_depth = 0;

    // Raises the depth on construction and lowers it on every exit from the parse, including the
    // early returns that TRY makes on error.
    struct Nesting {
        int& depth;
        explicit Nesting(int& d) : depth(++d) {}
        ~Nesting() { --depth; }
    };

    bool at_end() const { return m_pos >= m_text.size(); }
    // Precondition: not at_end; every caller checks that first.
    char peek() const { return m_text[m_pos]; }
    // The column counts characters rather than bytes: UTF-8 continuation bytes (top bits 10) leave
    // it alone. A newline sets it to 0, so the first character of the next line is column 1.
    void advance() {
        char c = m_text[m_pos++];
        if (c == '\n') {
            ++m_here.line;
            m_here.column = 0;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++m_here.column;
        }
    }
    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            advance();
    }
    std::unexpected<base::Error> fail(const std::string& what) const {
        return base::fail(base::ErrorCode::InvalidArgument, what + at(m_here));
    }

    base::Result<Value> parse_value() {
        if (at_end())
            return fail("EOF while parsing a value");
        char c = peek();
        // The null branch sets no field, and the false branch sets no boolean, so both take
        // Value's defaults.
        Value v;
        if (c == '{')
            return parse_object();
        if (c == '[')
            return parse_array();
        if (c == '"') {
            v.kind = Value::Kind::String;
            v.text = TRY(parse_string());
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            v.kind = Value::Kind::Number;
            v.text = TRY(parse_number());
        } else if (m_text.substr(m_pos).starts_with("true")) {
            for (int i = 0; i < 4; ++i)
                advance();
            v.kind = Value::Kind::Bool;
            v.boolean = true;
        } else if (m_text.substr(m_pos).starts_with("false")) {
            for (int i = 0; i < 5; ++i)
                advance();
            v.kind = Value::Kind::Bool;
        } else if (m_text.substr(m_pos).starts_with("null")) {
            for (int i = 0; i < 4; ++i)
                advance();
        } else {
            advance();
            return fail("expected value");
        }
        // end marks the position just past the value; objects and arrays set their own.
        v.end = m_here;
        return v;
    }

    // Checks the JSON number grammar and returns the matched text. For example "-0.5e+3" passes.
    // "01" fails after the leading 0, and "1." and "1e" fail because no digits follow.
    base::Result<std::string> parse_number() {
        size_t start = m_pos;
        if (peek() == '-')
            advance();
        auto digits = [&] {
            size_t n = 0;
            while (!at_end() && peek() >= '0' && peek() <= '9') {
                advance();
                ++n;
            }
            return n;
        };
        if (at_end() || !(peek() >= '0' && peek() <= '9'))
            return fail("invalid number");
        if (peek() == '0') {
            advance();
            if (!at_end() && peek() >= '0' && peek() <= '9')
                return fail("invalid number");
        } else {
            digits();
        }
        if (!at_end() && peek() == '.') {
            advance();
            if (digits() == 0)
                return fail("invalid number");
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-'))
                advance();
            if (digits() == 0)
                return fail("invalid number");
        }
        return std::string(m_text.substr(start, m_pos - start));
    }

    // Bytes other than a quote, a backslash or a control character are copied as they are, so a
    // multi-byte character passes through one byte at a time.
    base::Result<std::string> parse_string() {
        advance(); // opening quote
        std::string out;
        for (;;) {
            if (at_end())
                return fail("EOF while parsing a string");
            char c = peek();
            if (c == '"') {
                advance();
                break;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                advance();
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                out += c;
                advance();
                continue;
            }
            advance();
            if (at_end())
                return fail("EOF while parsing a string");
            char e = peek();
            advance();
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp = TRY(hex4());
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (!m_text.substr(m_pos).starts_with("\\u"))
                        return fail("lone leading surrogate in hex escape");
                    advance();
                    advance();
                    uint32_t low = TRY(hex4());
                    if (low < 0xDC00 || low > 0xDFFF)
                        return fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return fail("lone leading surrogate in hex escape");
                }
                append_utf8(out, cp);
                break;
            }
            default:
                return fail("invalid escape");
            }
        }
        // Escapes always produce valid UTF-8, so this catches invalid raw bytes copied from the
        // input.
        if (!base::is_valid_utf8(out))
            return fail("invalid unicode code point");
        return out;
    }

    // Reads four hex digits, most significant first, in either case, e.g. "00e9" gives 0xE9.
    base::Result<uint32_t> hex4() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end())
                return fail("EOF while parsing a string");
            char c = peek();
            advance();
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v |= c - 'A' + 10;
            else
                return fail("invalid escape");
        }
        return v;
    }

    // Chooses 1 to 4 bytes by range, e.g. 0xE9 gives C3 A9. Surrogate pairs combine to at most
    // 0x10FFFF, so the four-byte form covers the rest.
    static void append_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    base::Result<Value> parse_array() {
        // The guard is built before the check, so a refused level still lowers the depth on
        // return. With a limit of 64, the 65th nested array or object fails.
        Nesting nesting(m_depth);
        advance();
        if (m_depth > k_max_depth)
            return fail("recursion limit exceeded");
        Value v;
        v.kind = Value::Kind::Array;
        skip_space();
        if (!at_end() && peek() == ']') {
            advance();
            v.end = m_here;
            return v;
        }
        // A trailing comma, as in "[1,]", reaches parse_value at ']' and fails with "expected
        // value".
        for (;;) {
            skip_space();
            v.items.push_back(TRY(parse_value()));
            skip_space();
            if (at_end())
                return fail("EOF while parsing a list");
            char c = peek();
            advance();
            if (c == ']')
                break;
            if (c != ',')
                return fail("expected `,` or `]`");
        }
        v.end = m_here;
        return v;
    }

    base::Result<Value> parse_object() {
        Nesting nesting(m_depth);
        advance();
        if (m_depth > k_max_depth)
            return fail("recursion limit exceeded");
        Value v;
        v.kind = Value::Kind::Object;
        skip_space();
        if (!at_end() && peek() == '}') {
            advance();
            v.end = m_here;
            return v;
        }
        // Members keep the document's order, and a repeated key is stored again rather than
        // replacing the first.
        for (;;) {
            skip_space();
            if (at_end())
                return fail("EOF while parsing an object");
            if (peek() != '"') {
                advance();
                return fail("key must be a string");
            }
            std::string key = TRY(parse_string());
            skip_space();
            if (at_end())
                return fail("EOF while parsing an object");
            if (peek() != ':') {
                advance();
                return fail("expected `:`");
            }
            advance();
            skip_space();
            Value item = TRY(parse_value());
            v.members.push_back(Member{std::move(key), std::move(item)});
            skip_space();
            if (at_end())
                return fail("EOF while parsing an object");
            char c = peek();
            advance();
            if (c == '}')
                break;
            if (c != ',')
                return fail("expected `,` or `}`");
        }
        v.end = m_here;
        return v;
    }
};

} // namespace

// Each call builds a fresh Reader, so no position or depth carries over between documents.
base::Result<Value> parse(std::string_view text) { return Reader(text).document(); }

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// Names a value's kind for error messages. A number whose text contains '.', 'e' or 'E' counts as
// floating point, e.g. "1e3" gives floating point `1e3`, while "-12" gives integer `-12`.
std::string describe(const Value& v) {
    switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Value::Kind::String: return "string " + quote(v.text);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
    case Value::Kind::Number:
        if (v.text.find_first_of(".eE") != std::string::npos)
            return "floating point `" + v.text + "`";
        return "integer `" + v.text + "`";
    }
    return "value";
}

} // namespace gc::json
