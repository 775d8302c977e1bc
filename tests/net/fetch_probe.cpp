// fetch_probe URL CA_BUNDLE BODY_LIMIT: one net::https_get, its outcome as one line on stdout, exit 0.
// The tests start it where they can't put themselves: in a private mount namespace, or under a memory limit.
#include "net/https_get.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: fetch_probe URL CA_BUNDLE BODY_LIMIT\n");
        return 2;
    }
    net::service_endpoint endpoint;
    endpoint.ca_bundle = argv[2];
    endpoint.body_limit = std::stoull(argv[3]);
    try {
        const auto answer = net::https_get(argv[1], {}, endpoint);
        std::printf("answer %ld, %zu bytes\n", answer.status, answer.body.size());
    } catch (const net::size_limit_error& failure) {
        std::printf("size limit: %s\n", failure.what());
    } catch (const net::transport_error& failure) {
        std::printf("transport error: %s\n", failure.what());
    } catch (const std::exception& failure) {
        std::printf("other failure: %s\n", failure.what());
    }
    return 0;
}
