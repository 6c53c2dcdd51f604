#pragma once

#include <string>
#include <string_view>

namespace base {

// Overwrites the whole buffer of `s` (so the compiler cannot drop it) and empties it. For passwords and
// text that held them, before the memory is freed or reused.
void wipe(std::string& s);

// A string that wipes itself when destroyed or assigned over.
class WipedString {
public:
    WipedString() = default;
    WipedString(std::string s) : m_value(std::move(s)) {}
    WipedString(const WipedString& o) : m_value(o.m_value) {}
    WipedString(WipedString&& o) noexcept : m_value(std::move(o.m_value)) { wipe(o.m_value); }
    WipedString& operator=(const WipedString& o) {
        if (this != &o) {
            wipe(m_value);
            m_value = o.m_value;
        }
        return *this;
    }
    WipedString& operator=(WipedString&& o) noexcept {
        if (this != &o) {
            wipe(m_value);
            m_value = std::move(o.m_value);
            wipe(o.m_value);
        }
        return *this;
    }
    ~WipedString() { wipe(m_value); }

    const std::string& str() const { return m_value; }
    const char* c_str() const { return m_value.c_str(); }
    bool empty() const { return m_value.empty(); }
    bool operator==(const WipedString& o) const { return m_value == o.m_value; }
    bool operator==(std::string_view o) const { return m_value == o; }

private:
    std::string m_value;
};

} // namespace base
