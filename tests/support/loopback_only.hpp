#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace test_support {

// Requests from tests and benchmarks go straight to the servers they start on loopback, whatever proxy the
// machine's environment names (libcurl follows the proxy variables). Programs they start inherit it.
inline void keep_requests_on_loopback() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        qunsetenv(name);
    for (const char* name : {"NO_PROXY", "no_proxy"})
        qputenv(name, QByteArrayLiteral("127.0.0.1,localhost,::1"));
}

}  // namespace test_support
