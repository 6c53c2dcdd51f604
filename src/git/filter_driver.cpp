#include "git/filter_driver.h"

#include <git2/sys/filter.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "git/git_util.h"
#include "toolkit/sys/bounded_command.h"

namespace gc {
namespace {

// A filter may take as long as a large file needs (git-lfs downloads on smudge), but not for ever.
constexpr std::chrono::minutes k_filter_timeout{10};
constexpr size_t k_filter_output_limit = size_t{4} << 30;

// What the repository's configuration says of one driver.
struct Driver {
    std::string name;
    std::optional<std::string> clean, smudge, process;
    bool required = false;
};

// A string setting; nothing when it is not set. False, with libgit2's error, when it cannot be read.
bool read_string(git_config* config, const std::string& key, std::optional<std::string>& out) {
    git_config_entry* raw = nullptr;
    int rc = git_config_get_entry(&raw, config, key.c_str());
    if (rc == GIT_ENOTFOUND) {
        git_error_clear();
        return true;
    }
    if (rc < 0)
        return false;
    out = raw->value ? raw->value : "";
    git_config_entry_free(raw);
    return true;
}

bool read_driver(git_repository* repo, const std::string& name, Driver& driver) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) < 0)
        return false;
    GitPtr<git_config> config(raw);
    driver.name = name;
    const std::string prefix = "filter." + name + ".";
    if (!read_string(config.get(), prefix + "clean", driver.clean) ||
        !read_string(config.get(), prefix + "smudge", driver.smudge) ||
        !read_string(config.get(), prefix + "process", driver.process))
        return false;
    int required = 0;
    int rc = git_config_get_bool(&required, config.get(), (prefix + "required").c_str());
    if (rc == GIT_ENOTFOUND)
        git_error_clear();
    else if (rc < 0)
        return false;
    driver.required = required != 0;
    return true;
}

// `path` quoted for the shell as git quotes it: in single quotes, with ' and ! set outside them.
std::string shell_quoted(std::string_view path) {
    std::string out = "'";
    for (char c : path) {
        if (c == '\'' || c == '!') {
            out += "'\\";
            out += c;
            out += '\'';
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The command with every %f replaced by the quoted path.
std::string expand_command(std::string_view command, std::string_view path) {
    std::string out;
    for (size_t i = 0; i < command.size(); ++i) {
        if (command[i] == '%' && i + 1 < command.size() && command[i + 1] == 'f') {
            out += shell_quoted(path);
            ++i;
        } else {
            out += command[i];
        }
    }
    return out;
}

// One file's conversion, decided by `check` and run when its content is complete.
struct Job {
    std::string command; // a single-file command with %f expanded, or the long-running process's command
    bool process = false;
    bool clean = true;
    std::string path;
    std::string workdir;
    std::string failure; // the error of a required driver whose command fails
    bool required = false;
};

// The long-running process protocol (version 2) for one file, as git speaks it: the handshake, the
// capabilities, one command with the content, all in pkt-lines. The process gets all of it at once and then
// the end of its input, which ends it; each file starts it anew.
constexpr size_t k_max_packet_data = 65516;

void put_packet(std::string& out, std::string_view data) {
    static constexpr char hex[] = "0123456789abcdef";
    size_t size = data.size() + 4;
    for (int shift = 12; shift >= 0; shift -= 4)
        out += hex[(size >> shift) & 0xf];
    out += data;
}

std::string process_request(const Job& job, std::string_view content) {
    std::string out;
    put_packet(out, "git-filter-client\n");
    put_packet(out, "version=2\n");
    out += "0000";
    put_packet(out, "capability=clean\n");
    put_packet(out, "capability=smudge\n");
    out += "0000";
    put_packet(out, job.clean ? "command=clean\n" : "command=smudge\n");
    put_packet(out, "pathname=" + job.path + "\n");
    out += "0000";
    for (size_t at = 0; at < content.size(); at += k_max_packet_data)
        put_packet(out, content.substr(at, k_max_packet_data));
    out += "0000";
    return out;
}

// Reads the process's answer packet by packet.
class PacketReader {
public:
    explicit PacketReader(std::string_view data) : m_data(data) {}

    // The next packet's data; nothing for a flush packet. False at the end or on a malformed packet.
    bool next(std::optional<std::string_view>& packet) {
        if (m_data.size() < 4)
            return false;
        size_t size = 0;
        for (char c : m_data.substr(0, 4)) {
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0)
                return false;
            size = size * 16 + static_cast<size_t>(digit);
        }
        if (size == 0) {
            packet.reset();
            m_data.remove_prefix(4);
            return true;
        }
        if (size < 4 || size > m_data.size())
            return false;
        packet = m_data.substr(4, size - 4);
        m_data.remove_prefix(size);
        return true;
    }

    // Text packets up to the next flush, without their line feeds. False when the answer ends first.
    bool list(std::vector<std::string>& out) {
        out.clear();
        std::optional<std::string_view> packet;
        while (next(packet)) {
            if (!packet)
                return true;
            std::string_view text = *packet;
            if (text.ends_with('\n'))
                text.remove_suffix(1);
            out.emplace_back(text);
        }
        return false;
    }

    // Data packets up to the next flush. False when the answer ends first.
    bool content(std::string& out) {
        std::optional<std::string_view> packet;
        while (next(packet)) {
            if (!packet)
                return true;
            out += *packet;
        }
        return false;
    }

private:
    std::string_view m_data;
};

bool has(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The converted content from the process's answer; nothing when the process did not convert the file
// (a failure, or a driver without the capability).
std::optional<std::string> process_answer(const Job& job, std::string_view answer) {
    PacketReader reader(answer);
    std::vector<std::string> list;
    if (!reader.list(list) || !has(list, "git-filter-server") || !has(list, "version=2"))
        return std::nullopt;
    if (!reader.list(list) || !has(list, job.clean ? "capability=clean" : "capability=smudge"))
        return std::nullopt;
    // The status, then the content, then a status that may take the first one back.
    if (!reader.list(list) || !has(list, "status=success"))
        return std::nullopt;
    std::string content;
    if (!reader.content(content) || !reader.list(list))
        return std::nullopt;
    if (has(list, "status=error") || has(list, "status=abort"))
        return std::nullopt;
    return content;
}

// git's words for a required driver that did not convert a file.
std::string failure_text(const Driver& driver, const std::string& path, bool clean) {
    return clean ? path + ": clean filter '" + driver.name + "' failed"
                 : path + ": smudge filter " + driver.name + " failed";
}

int fail_with(const std::string& message) {
    git_error_set_str(GIT_ERROR_FILTER, message.c_str());
    return -1;
}

int check(git_filter*, void** payload, const git_filter_source* src, const char** attr_values) {
    return guarded_callback([&]() -> int {
        const char* value = attr_values ? attr_values[0] : nullptr;
        // Only a name selects a driver: `filter`, `-filter` and `!filter` select none, as in git.
        if (git_attr_value(value) != GIT_ATTR_VALUE_STRING)
            return GIT_PASSTHROUGH;
        git_repository* repo = git_filter_source_repo(src);
        Driver driver;
        if (!repo || !read_driver(repo, value, driver))
            return -1;
        bool clean = git_filter_source_mode(src) == GIT_FILTER_TO_ODB;
        std::string path = git_filter_source_path(src) ? git_filter_source_path(src) : "";
        const char* workdir = git_repository_workdir(repo);
        // As in git, a process takes the place of the single-file commands.
        bool process = driver.process && !driver.process->empty();
        const std::optional<std::string>& command = process ? driver.process : clean ? driver.clean : driver.smudge;
        if (!command || command->empty()) {
            if (driver.required)
                return fail_with(failure_text(driver, path, clean));
            return GIT_PASSTHROUGH;
        }
        auto* job = new Job{process ? *command : expand_command(*command, path),
                            process,
                            clean,
                            path,
                            workdir ? workdir : "",
                            failure_text(driver, path, clean),
                            driver.required};
        *payload = job;
        return 0;
    });
}

void cleanup(git_filter*, void* payload) { delete static_cast<Job*>(payload); }

// Collects the content, runs the command on it when it is complete and hands the result on.
struct Stream {
    git_writestream parent; // first: libgit2 holds a pointer to it
    git_writestream* next = nullptr;
    const Job* job = nullptr;
    std::string input;
};

int stream_write(git_writestream* self, const char* buffer, size_t len) {
    return guarded_callback([&] {
        reinterpret_cast<Stream*>(self)->input.append(buffer, len);
        return 0;
    });
}

// The converted content; nothing when the driver did not convert it.
std::optional<std::string> run_job(const Job& job, const std::string& input) {
    if (job.process) {
        auto ran = tk::bounded_command::run("/bin/sh", {"-c", job.command}, process_request(job, input),
                                            k_filter_output_limit, k_filter_timeout, job.workdir);
        if (!ran || ran->truncated)
            return std::nullopt;
        return process_answer(job, ran->stdout_bytes);
    }
    auto ran = tk::bounded_command::run("/bin/sh", {"-c", job.command}, input, k_filter_output_limit,
                                        k_filter_timeout, job.workdir);
    if (!ran || ran->exit_status != 0 || ran->truncated)
        return std::nullopt;
    return std::move(ran->stdout_bytes);
}

int stream_close(git_writestream* self) {
    auto* stream = reinterpret_cast<Stream*>(self);
    return guarded_callback([&] {
        const Job& job = *stream->job;
        std::optional<std::string> converted = run_job(job, stream->input);
        int rc = 0;
        if (!converted && job.required) {
            rc = fail_with(job.failure);
        } else {
            // A driver that is not required and fails leaves the content as it was, as git does.
            const std::string& out = converted ? *converted : stream->input;
            rc = stream->next->write(stream->next, out.data(), out.size());
        }
        if (rc >= 0)
            return stream->next->close(stream->next);
        // The next stream is closed all the same; the error stays the one that stopped the filter.
        std::string message = last_git_message();
        stream->next->close(stream->next);
        git_error_set_str(GIT_ERROR_FILTER, message.c_str());
        return rc;
    });
}

void stream_free(git_writestream* self) { delete reinterpret_cast<Stream*>(self); }

int open_stream(git_writestream** out, git_filter*, void** payload, const git_filter_source*,
                git_writestream* next) {
    return guarded_callback([&] {
        auto* stream = new Stream{};
        stream->parent.write = stream_write;
        stream->parent.close = stream_close;
        stream->parent.free = stream_free;
        stream->next = next;
        stream->job = static_cast<const Job*>(*payload);
        *out = &stream->parent;
        return 0;
    });
}

} // namespace

void register_filter_driver() {
    static git_filter filter = [] {
        git_filter f;
        git_filter_init(&f, GIT_FILTER_VERSION);
        f.attributes = "filter=*";
        f.check = check;
        f.stream = open_stream;
        f.cleanup = cleanup;
        return f;
    }();
    // On the way in libgit2 runs filters from the highest priority down, on the way out from the lowest up:
    // this one cleans before line endings and ident are normalised and smudges after they are expanded.
    if (git_filter_register("git-client-driver", &filter, GIT_FILTER_DRIVER_PRIORITY) < 0)
        git_error_clear();
}

} // namespace gc
