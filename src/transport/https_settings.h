#pragma once

// The HTTP client of one HTTP transport, built from the repository configuration: user agent "git/kivo",
// no redirects, 60-second requests, a 10-second connection bound, certificate verification always on,
// and the roots of "http.sslCAInfo" trusted besides the default ones.

#include <memory>

#include "base/error.h"

struct git_config;
namespace tk::net {
class HttpClient;
}

namespace gc {

base::Result<std::shared_ptr<tk::net::HttpClient>> build_http_client(git_config* config);

} // namespace gc
