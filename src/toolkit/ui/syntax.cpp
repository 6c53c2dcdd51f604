/*
 * Turns UTF-8 source lines into spans of SpanKind with byte offsets, using KSyntaxHighlighting. A
 * single Definitions object, guarded by a mutex, loads the repository on first use and caches the
 * definition found for each token, including tokens that find none. for_token_or_plain keeps a
 * valid definition behind a shared pointer, and start() builds a SyntaxState whose Collector holds
 * that definition and the default theme. highlight_line converts the line to UTF-16 and runs the
 * highlighter from the state the previous line left behind. It then maps the collected UTF-16 runs
 * back to byte offsets and fills any gaps with Plain, so lines must be fed in document order.
 */
#include "toolkit/ui/syntax.h"

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>

#include <map>
#include <mutex>

namespace tk {
namespace ksh = KSyntaxHighlighting;

namespace {

// The span kind of each style of the syntax definitions.
SpanKind kind_of(ksh::Theme::TextStyle style) {
    using S = ksh::Theme;
    // Any style not listed, including ones added to the library later, falls to Plain through the
    // default.
    switch (style) {
    case S::Keyword:
    case S::ControlFlow: return SpanKind::Keyword;
    case S::Function: return SpanKind::Function;
    case S::DataType:
    case S::BuiltIn: return SpanKind::Type;
    case S::DecVal:
    case S::BaseN:
    case S::Float: return SpanKind::Number;
    case S::String: return SpanKind::String;
    case S::VerbatimString:
    case S::SpecialString:
    case S::Char:
    case S::SpecialChar: return SpanKind::OtherString;
    case S::Comment:
    case S::Documentation:
    case S::CommentVar:
    case S::RegionMarker: return SpanKind::Comment;
    case S::Preprocessor:
    case S::Import: return SpanKind::Preprocessor;
    case S::Attribute:
    case S::Annotation:
    case S::Extension: return SpanKind::Attribute;
    case S::Error:
    case S::Alert: return SpanKind::Error;
    case S::Warning: return SpanKind::Warning;
    case S::Constant: return SpanKind::Constant;
    // Normal, Variable, Operator, Information, Others.
    default: return SpanKind::Plain;
    }
}

// One repository for the process; loading the definitions takes a while, so it happens once.
struct Definitions {
    std::mutex mutex;
    std::unique_ptr<ksh::Repository> repository;
    // std::less<> lets find take the string_view directly, with no temporary std::string per
    // lookup.
    std::map<std::string, ksh::Definition, std::less<>> by_token;

    ksh::Definition lookup(std::string_view token) {
        std::lock_guard lock(mutex);
        // Failed lookups are cached too, so a token that no definition knows is searched only
        // once.
        if (auto it = by_token.find(token); it != by_token.end())
            return it->second;
        if (!repository)
            repository = std::make_unique<ksh::Repository>();
        QString q = QString::fromUtf8(token.data(), static_cast<int>(token.size()));
        ksh::Definition def;
        // An empty token skips both searches and caches an invalid definition, which leaves its
        // highlighter plain.
        if (!token.empty()) {
            // The token is first tried as an extension behind a dummy base name ("cpp" becomes
            // "file.cpp"), then as a whole file name ("Makefile").
            def = repository->definitionForFileName(QStringLiteral("file.") + q);
            if (!def.isValid())
                def = repository->definitionForFileName(q);
        }
        by_token.emplace(std::string(token), def);
        return def;
    }

    ksh::Theme theme() {
        std::lock_guard lock(mutex);
        if (!repository)
            repository = std::make_unique<ksh::Repository>();
        // This shares the lazily created repository, so asking for the theme may be what loads the
        // definitions.
        return repository->defaultTheme();
    }
};

// A function-local static is built once, on first call, and C++ makes that initialisation
// thread-safe.
Definitions& definitions() {
    static Definitions instance;
    return instance;
}

class Collector : public ksh::AbstractHighlighter {
public:
    // Runs arrive in the order applyFormat reports them, with offset and length in UTF-16 units of
    // the line passed to highlight.
    std::vector<std::pair<int, std::pair<int, SpanKind>>> runs; // utf-16 offset, (length, kind)

    // This exposes the protected highlightLine. The state it returns has to be passed in for the
    // next line.
    ksh::State highlight(QStringView text, const ksh::State& state) { return highlightLine(text, state); }

protected:
    void applyFormat(int offset, int length, const ksh::Format& format) override {
        // Zero-length formats are dropped, so they can never turn into empty spans.
        if (length > 0)
            runs.push_back({offset, {length, kind_of(format.textStyle())}});
    }
};

} // namespace

struct SyntaxHighlighter::Definition {
    ksh::Definition definition;
};

struct SyntaxState::Impl {
    std::shared_ptr<const SyntaxHighlighter::Definition> definition;
    Collector collector;
    ksh::State state;
};

SyntaxHighlighter SyntaxHighlighter::for_token_or_plain(std::string_view token) {
    SyntaxHighlighter h;
    ksh::Definition def = definitions().lookup(token);
    if (def.isValid())
        h.m_definition = std::make_shared<const Definition>(Definition{def});
    return h;
}

SyntaxState SyntaxHighlighter::start() const {
    auto impl = std::make_unique<SyntaxState::Impl>();
    impl->definition = m_definition;
    if (m_definition) {
        // Without a definition the collector is left unset, which is harmless because
        // highlight_line returns before using it.
        impl->collector.setDefinition(m_definition->definition);
        impl->collector.setTheme(definitions().theme());
    }
    return SyntaxState(std::move(impl));
}

SyntaxState::SyntaxState(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SyntaxState::~SyntaxState() = default;
SyntaxState::SyntaxState(SyntaxState&&) noexcept = default;
SyntaxState& SyntaxState::operator=(SyntaxState&&) noexcept = default;

std::vector<Span> SyntaxState::highlight_line(std::string_view line) {
    std::vector<Span> spans;
    if (line.empty())
        return spans;
    // A plain highlighter yields a single Plain span over the whole line.
    if (!m_impl->definition) {
        spans.push_back({0, line.size(), SpanKind::Plain});
        return spans;
    }
    QString text = QString::fromUtf8(line.data(), static_cast<int>(line.size()));
    // Byte offset of every UTF-16 position (and of the end).
    std::vector<size_t> byte_at(static_cast<size_t>(text.size()) + 1, line.size());
    {
        size_t bytes = 0;
        // For example, "aé😀" maps 'a' to 0 and 'é' (two bytes) to 1. Both halves of the emoji's
        // surrogate pair map to 3, and the end entry maps to 7.
        for (int i = 0; i < text.size(); ++i) {
            byte_at[static_cast<size_t>(i)] = bytes;
            char32_t c = text.at(i).unicode();
            // A surrogate pair is four UTF-8 bytes. Mapping both halves to the pair's start keeps
            // any run edge that falls inside the pair on a character boundary.
            if (text.at(i).isHighSurrogate() && i + 1 < text.size()) {
                byte_at[static_cast<size_t>(i) + 1] = bytes;
                bytes += 4;
                ++i;
                continue;
            }
            bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        }
    }
    // The collector lives as long as the state, so the previous line's runs are cleared first.
    m_impl->collector.runs.clear();
    // The returned state is kept so that open comments and strings carry into the next line.
    m_impl->state = m_impl->collector.highlight(QStringView(text), m_impl->state);

    size_t covered = 0;
    // add drops empty ranges and extends the last span when it has the same kind and ends where
    // the new one starts, so a Plain gap followed by a Plain run becomes one span.
    auto add = [&](size_t start, size_t end, SpanKind kind) {
        if (end <= start)
            return;
        if (!spans.empty() && spans.back().kind == kind && spans.back().end == start)
            spans.back().end = end;
        else
            spans.push_back({start, end, kind});
    };
    for (const auto& [offset, run] : m_impl->collector.runs) {
        // Offsets are clamped to the end entry, so a run reaching past the text ends at
        // line.size().
        size_t start = byte_at[std::min(static_cast<size_t>(offset), byte_at.size() - 1)];
        size_t end = byte_at[std::min(static_cast<size_t>(offset + run.first), byte_at.size() - 1)];
        // Overlapping runs are cut at what is already covered. After a run 0–10, a run 5–8 becomes
        // 10–8, which add drops.
        if (start < covered)
            start = covered;
        add(covered, start, SpanKind::Plain);
        add(start, end, run.second);
        covered = std::max(covered, end);
    }
    // The trailing gap becomes Plain, so the spans always cover the line from 0 to its end.
    add(covered, line.size(), SpanKind::Plain);
    return spans;
}

} // namespace tk
