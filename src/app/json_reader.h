#pragma once

// A strict JSON reader that keeps what a strict decoder needs: members in order with duplicates, numbers
// as written, and the line and column where each value ends. Errors name the line and column.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace gc::json {

struct Position {
    size_t line = 1;
    size_t column = 0; // characters of the line read so far
};

std::string at(Position p); // " at line L column C"

struct Member;

// std::vector may hold a type that is still incomplete where it is declared (std::pair may not), so an
// object's members are a struct of their own, defined once Value is complete.
struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    std::string text; // the string's value, or the number as written
    std::vector<Value> items;
    std::vector<Member> members;
    Position end;
};

struct Member {
    std::string name;
    Value value;
};

// Parses exactly one value with white space around it; anything after it is an error (InvalidArgument,
// naming what was wrong and where).
base::Result<Value> parse(std::string_view text);

// Writes a string as a JSON string literal.
std::string quote(std::string_view text);

// How serde describes a value it did not expect: `string "x"`, `integer `5``, `map`, and so on.
std::string describe(const Value& value);

} // namespace gc::json
