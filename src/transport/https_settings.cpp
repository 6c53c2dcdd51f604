/*
 * Builds the HTTP client of one transport from git configuration: it refuses http.sslVerify=false,
 * takes http.proxy when set and loads the http.sslCAInfo file as extra trust roots. The CA file is
 * checked and read through one descriptor, under a 4 MiB cap that holds even if the file grows
 * while it is read.
 */
#include "transport/https_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <git2.h>

#include <algorithm>

#include "net/http_client.h"

namespace gc {
namespace {

constexpr size_t k_bundle_limit = 4194304;

// Closes the descriptor on every return path of read_bundle; the negative value of a failed open
// is left alone.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

base::Result<std::vector<tk::net::Certificate>> read_bundle(const std::string& path) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    FileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0)
        return base::fail("could not open Git HTTPS CA bundle");
    struct stat st;
    if (::fstat(file.fd, &st) != 0)
        return base::fail("could not inspect Git HTTPS CA bundle");
    // Only a regular file is read; a directory, device or FIFO is refused before any read.
    if (!S_ISREG(st.st_mode))
        return base::fail("Git HTTPS CA bundle must be a regular file");
    // As large as the file says, and one byte more, which tells a file that grew past the limit.
    std::string bytes(std::min<size_t>(static_cast<size_t>(st.st_size), k_bundle_limit) + 1, '\0');
    size_t got = 0;
    for (;;) {
        // A full buffer means the file held at least what fstat reported: at the capped size,
        // reading stops; otherwise the buffer grows to the cap plus one and reading goes on.
        if (got == bytes.size()) {
            if (bytes.size() > k_bundle_limit)
                break;
            bytes.resize(k_bundle_limit + 1); // the file grew while being read
        }
        ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
        if (n < 0)
            return base::fail("could not read Git HTTPS CA bundle");
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    // got passes the cap only by reaching cap + 1 bytes, so a file of exactly 4 MiB is accepted.
    if (got > k_bundle_limit)
        return base::fail("Git HTTPS CA bundle exceeds 4 MiB");
    bytes.resize(got);
    auto certificates = tk::net::parse_pem_bundle(bytes);
    if (!certificates)
        return base::fail("invalid Git HTTPS CA bundle");
    if (certificates->empty())
        return base::fail("Git HTTPS CA bundle contains no certificates");
    return std::move(*certificates);
}

} // namespace

base::Result<std::shared_ptr<tk::net::HttpClient>> build_http_client(git_config* config) {
    int verify = 1;
    // Only an explicit false is refused; a missing setting leaves verification on, and the error
    // its lookup leaves behind is cleared next.
    if (git_config_get_bool(&verify, config, "http.sslVerify") == 0 && !verify)
        return base::fail("disabling Git HTTPS certificate verification is not supported");
    git_error_clear();

    tk::net::HttpClientConfig settings;
    settings.user_agent = "git/kivo";
    settings.timeout = std::chrono::seconds(60);
    settings.connect_timeout = std::chrono::seconds(10);

    // git's proxy setting, which takes the place of the environment's when present.
    git_buf proxy = GIT_BUF_INIT;
    // When the lookup fails, settings.proxy is left unset, and the libgit2 error left by the
    // lookup is cleared below.
    if (git_config_get_string_buf(&proxy, config, "http.proxy") == 0)
        settings.proxy = std::string(proxy.ptr, proxy.size);
    git_buf_dispose(&proxy);
    git_error_clear();

    git_buf path = GIT_BUF_INIT;
    int rc = git_config_get_path(&path, config, "http.sslCAInfo");
    if (rc == 0) {
        std::string bundle(path.ptr, path.size);
        git_buf_dispose(&path);
        // A bundle that cannot be read or parsed stops the client build with read_bundle's
        // message.
        settings.extra_roots = TRY(read_bundle(bundle));
    } else {
        git_buf_dispose(&path);
        git_error_clear();
        // Only a missing key is accepted; any other lookup failure stops the build.
        if (rc != GIT_ENOTFOUND)
            return base::fail("invalid Git HTTPS CA bundle configuration");
    }

    auto client = tk::net::HttpClient::build(std::move(settings));
    if (!client)
        return base::fail("could not initialize the Git TLS client");
    return std::move(*client);
}

} // namespace gc
