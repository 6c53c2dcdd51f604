#pragma once

// Syntax highlighting of single lines with the KDE syntax definitions. Each span says what kind of code
// it covers (SpanKind); the theme gives the kind its colour.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/ui/theme.h"

namespace tk {

struct Span {
    size_t start; // byte offsets into the line
    size_t end;
    SpanKind kind;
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
