#pragma once

// Syntax highlighting of single lines with the KDE syntax definitions.
//
// Span kinds and the styles of the definitions they come from:
//    0 keywords and control flow (Keyword, ControlFlow)
//    1 functions (Function)
//    2 types and built-ins (DataType, BuiltIn)
//    3 numbers (DecVal, BaseN, Float)
//    4 strings (String)
//    5 other strings and characters (VerbatimString, SpecialString, Char, SpecialChar)
//    6 comments (Comment, Documentation, CommentVar, RegionMarker)
//    7 preprocessor and imports (Preprocessor, Import)
//    8 attributes, annotations, extensions (Attribute, Annotation, Extension)
//    9 errors and alerts (Error, Alert)
//   10 warnings (Warning)
//   11 constants (Constant)
//   12 everything else: plain text, variables, operators, information, others (Normal, Variable, Operator,
//      Information, Others)
// A span list never contains `k_span_end`; painters that stop at it stop at the end of the list.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tk {

inline constexpr uint8_t k_span_end = 0xff;
inline constexpr uint8_t k_span_plain = 12;

struct Span {
    size_t start; // byte offsets into the line
    size_t end;
    uint8_t kind;
    bool operator==(const Span&) const = default;
};

class SyntaxState;

class SyntaxHighlighter {
public:
    // The highlighter for a file extension ("cpp") or a whole file name ("Makefile"); one that leaves
    // every line plain when no definition knows the token. Definitions load once per process.
    static SyntaxHighlighter for_token_or_plain(std::string_view token);

    bool is_plain() const { return !m_definition; }
    // A fresh state: lines highlighted through it carry context (open comments, strings) from one to the next.
    SyntaxState start() const;

private:
    struct Definition;
    std::shared_ptr<const Definition> m_definition;
    friend class SyntaxState;
};

class SyntaxState {
public:
    ~SyntaxState();
    SyntaxState(SyntaxState&&) noexcept;
    SyntaxState& operator=(SyntaxState&&) noexcept;

    // Spans covering the whole line in order, byte offsets on character boundaries.
    std::vector<Span> highlight_line(std::string_view line);

private:
    friend class SyntaxHighlighter;
    struct Impl;
    explicit SyntaxState(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace tk
