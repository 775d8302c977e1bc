// jabtrack-standin [--port N] [--samples DIR] [--cert FILE --key FILE --ca FILE]
//
// Serves the sessions search and "/postal" over HTTPS on 127.0.0.1. Without --cert it makes a throwaway
// authority and server certificate and writes the authority to a temporary file. Prints "port N" and
// "ca FILE" on stdout once it listens, and one line per request on stderr.
#include "standin/standin_routes.hpp"
#include "standin/https_server.hpp"

#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

namespace {

std::atomic<bool> stop_requested{false};

void request_stop(int) {
    stop_requested = true;
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("can't read " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

standin::key_and_cert identity_from_files(const std::string& cert_path, const std::string& key_path) {
    const std::string cert_pem = read_file(cert_path), key_pem = read_file(key_path);
    std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new_mem_buf(cert_pem.data(), int(cert_pem.size())),
                                                       &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())),
                                                      &BIO_free);
    standin::key_and_cert identity{
        standin::pkey_ptr(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr)),
        standin::x509_ptr(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr))};
    if (!identity.key || !identity.cert)
        throw std::runtime_error("can't decode " + cert_path + " or " + key_path);
    return identity;
}

int usage() {
    std::cerr << "usage: jabtrack-standin [--port N] [--samples DIR] [--cert FILE --key FILE --ca FILE]\n";
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    int port = 0;
    std::filesystem::path samples_dir = JABTRACK_STANDIN_SAMPLES_DIR;
    std::string cert_path, key_path, ca_path;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (option == "--port")
            port = std::stoi(value);
        else if (option == "--samples")
            samples_dir = value;
        else if (option == "--cert")
            cert_path = value;
        else if (option == "--key")
            key_path = value;
        else if (option == "--ca")
            ca_path = value;
        else
            return usage();
    }
    if (cert_path.empty() != key_path.empty() || cert_path.empty() != ca_path.empty()) return usage();

    try {
        std::filesystem::path made_ca;
        standin::key_and_cert identity;
        if (cert_path.empty()) {
            const standin::test_authority authority("Jabtrack stand-in CA");
            identity = authority.issue();
            made_ca = std::filesystem::temp_directory_path() /
                      ("jabtrack-standin-ca-" + std::to_string(std::random_device{}()) + ".pem");
            authority.write_certificate(made_ca.string());
            ca_path = made_ca.string();
        } else {
            identity = identity_from_files(cert_path, key_path);
        }

        standin::https_server server(identity);
        standin::add_routes(server.routes(), standin::load_samples(samples_dir));
        server.routes().set_logger([](const httplib::Request& request, const httplib::Response& response) {
            std::fprintf(stderr, "jabtrack-standin: %s %s -> %d, %zu bytes\n", request.method.c_str(),
                         request.target.c_str(), response.status, response.body.size());
        });
        server.start(port);
        std::printf("port %d\nca %s\n", server.port(), ca_path.c_str());
        std::fflush(stdout);

        std::signal(SIGINT, request_stop);
        std::signal(SIGTERM, request_stop);
        while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.stop();
        if (!made_ca.empty()) std::filesystem::remove(made_ca);
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "jabtrack-standin: %s\n", failure.what());
        return 1;
    }
}
