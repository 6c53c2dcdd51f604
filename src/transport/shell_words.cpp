/*
 * Two separate scanners over a command string. split_shell_words walks the text once, building a
 * current word and tracking with in_word whether a word has begun, so empty quotes give an empty
 * word and plain blanks give none. needs_shell looks for characters that would only mean something
 * to a shell, skipping what is quoted or escaped.
 */
#include "transport/shell_words.h"

namespace gc {

std::optional<std::vector<std::string>> split_shell_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    size_t i = 0;
    // Pushes only a started word, so '' yields an empty word and runs of blanks yield none.
    auto end_word = [&] {
        if (in_word)
            words.push_back(std::move(word));
        word.clear();
        in_word = false;
    };
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            end_word();
            ++i;
        } else if (c == '\'') {
            // Everything up to the next single quote is taken literally, backslashes included:
            // 'a\b' gives a\b.
            size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos)
                return std::nullopt;
            word.append(text.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
        } else if (c == '"') {
            in_word = true;
            ++i;
            for (;;) {
                if (i >= text.size())
                    return std::nullopt;
                char d = text[i];
                if (d == '"') {
                    ++i;
                    break;
                }
                // Before any other character the backslash is kept: "a\b" gives a\b. A backslash
                // that is the last character is kept too, and the loop then fails for want of a
                // closing quote.
                if (d == '\\' && i + 1 < text.size()) {
                    char next = text[i + 1];
                    if (next == '\n') {
                        i += 2;
                        continue;
                    }
                    if (next == '$' || next == '`' || next == '"' || next == '\\') {
                        word += next;
                        i += 2;
                        continue;
                    }
                }
                word += d;
                ++i;
            }
        } else if (c == '\\') {
            if (i + 1 >= text.size())
                return std::nullopt;
            if (text[i + 1] != '\n') {
                word += text[i + 1];
                in_word = true;
            }
            i += 2;
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
    end_word();
    return words;
}

bool needs_shell(std::string_view command) {
    bool single = false, dbl = false;
    for (size_t i = 0; i < command.size(); ++i) {
        char c = command[i];
        if (single) {
            if (c == '\'')
                single = false;
            continue;
        }
        // Outside single quotes a backslash hides the next character from every check, so \$ and
        // \; need no shell.
        if (c == '\\') {
            ++i;
            continue;
        }
        // Checked before the double-quote branch, so $ and ` count inside double quotes too.
        if (c == '$' || c == '`')
            return true;
        if (dbl) {
            if (c == '"')
                dbl = false;
            continue;
        }
        if (c == '\'') {
            single = true;
            continue;
        }
        if (c == '"') {
            dbl = true;
            continue;
        }
        switch (c) {
        // Outside quotes these characters mean redirection, pipes, command lists, subshells,
        // globbing or tilde expansion.
        case '&': case '(': case ')': case '*': case ';': case '<': case '>': case '?': case '[': case '~': case '|':
            return true;
        default:
            break;
        }
    }
    return false;
}

} // namespace gc
