#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace test_support {

struct pkey_deleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct x509_deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;
using x509_ptr = std::unique_ptr<X509, x509_deleter>;

// What a server certificate says about itself.
struct cert_options {
    std::vector<std::string> dns_names{"localhost"};
    std::vector<std::string> ip_addresses{"127.0.0.1"};
    long valid_from_seconds = -3600;       // relative to now
    long valid_until_seconds = 24 * 3600;  // relative to now
};

struct key_and_cert {
    pkey_ptr key;
    x509_ptr cert;
};

// A throwaway certificate authority, made in memory.
class test_authority {
  public:
    explicit test_authority(const std::string& common_name = "Jabtrack test CA");

    // A server certificate signed by this authority.
    key_and_cert issue(const cert_options& options = {}) const;
    // This authority's certificate as PEM text.
    std::string certificate_pem() const;
    // Writes the certificate into `path`, for a client's CA bundle.
    void write_certificate(const std::string& path) const;

  private:
    key_and_cert self_;
};

// A certificate signed by its own key, trusted by nobody.
key_and_cert self_signed(const cert_options& options = {});

std::string to_pem(X509* cert);
std::string to_pem(EVP_PKEY* key);

}  // namespace test_support
