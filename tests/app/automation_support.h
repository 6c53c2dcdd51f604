#pragma once

// A running git-client window (Qt's offscreen platform) started by a test, with its own runtime and
// configuration folders, and a client of its automation socket.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fixture.h"
#include "toolkit/ui/automation_client.h"

namespace automation_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline const std::string k_binary = GIT_CLIENT_BINARY;
// Generous limits for a loaded machine; the tests never depend on how fast anything is.
inline constexpr auto k_wait = 60s;

inline std::string hex(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

class RunningWindow {
public:
    // Starts the program on `repo`; `prepare` may fill the runtime folder first.
    explicit RunningWindow(const fs::path& repo,
                           const std::function<void(const fs::path& runtime)>& prepare = nullptr) {
        if (prepare)
            prepare(m_runtime.path());
        m_process.emplace(std::vector<std::string>{k_binary, repo.string()},
                          std::vector<std::pair<std::string, std::string>>{
                              {"QT_QPA_PLATFORM", "offscreen"},
                              {"XDG_RUNTIME_DIR", m_runtime.path().string()},
                              {"XDG_CONFIG_HOME", m_config.path().string()},
                          },
                          m_runtime.path() / "window.log");
        m_socket = folder() / (std::to_string(m_process->pid()) + "-1.sock");
        auto until = std::chrono::steady_clock::now() + k_wait;
        while (!fs::exists(m_socket) && m_process->running() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        if (!fs::exists(m_socket))
            throw std::runtime_error("the window opened no socket: " + log());
    }

    fs::path folder() const { return m_runtime.path() / "git-client"; }
    const fs::path& socket() const { return m_socket; }
    const fs::path& config() const { return m_config.path(); }
    fixture::Process& process() { return *m_process; }
    std::string log() const {
        std::ifstream in(m_runtime.path() / "window.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // One request on a connection of its own; the whole response.
    json call(const std::string& method, const json& params = json::object()) {
        auto client = tk::automation::Client::connect(m_socket);
        if (!client)
            throw std::runtime_error(client.error().chain());
        auto answer = client->call(method, params.dump(), std::chrono::duration_cast<std::chrono::milliseconds>(k_wait));
        if (!answer)
            throw std::runtime_error(answer.error().chain());
        return json::parse(*answer);
    }
    json result(const std::string& method, const json& params = json::object()) {
        json response = call(method, params);
        if (!response.contains("result"))
            throw std::runtime_error("error answer: " + response.dump());
        return response["result"];
    }
    json invoke(const std::string& resource, const std::string& action, std::optional<std::string> value = {}) {
        json params = {{"resource", resource}, {"action", action}};
        if (value)
            params["args"] = {{"value", *value}};
        return result("invoke", params);
    }
    json resources() { return result("resources"); }

    // Asks for the tree until `ready` accepts it: a window reloads its snapshot in the background.
    json resources_when(const std::function<bool(const json&)>& ready) {
        auto until = std::chrono::steady_clock::now() + k_wait;
        json tree = resources();
        while (!ready(tree) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
            tree = resources();
        }
        return tree;
    }

private:
    fixture::TempDir m_runtime;
    fixture::TempDir m_config;
    std::optional<fixture::Process> m_process;
    fs::path m_socket;
};

// The resource with `id` in the tree, or null.
inline const json* find(const json& tree, const std::string& id) {
    for (const auto& r : tree) {
        if (r["id"] == id)
            return &r;
        if (const json* found = find(r["children"], id))
            return found;
    }
    return nullptr;
}

inline std::vector<std::string> action_ids(const json& resource) {
    std::vector<std::string> out;
    for (const auto& a : resource["actions"])
        out.push_back(a["id"].get<std::string>());
    return out;
}

} // namespace automation_test
