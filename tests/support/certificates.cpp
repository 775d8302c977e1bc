/*
 * Makes keys and X.509 certificates in memory with OpenSSL, for tests of TLS. An authority signs
 * itself once, in its constructor, and its key then signs each server certificate it issues; a
 * self-signed one takes the same path through leaf, with no issuer. Signing comes last on both
 * paths, because the signature covers the names and extensions set before it. A step that fails
 * its check ends in a std::runtime_error.
 */
#include "tests/support/certificates.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace test_support {
namespace {

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("openssl: ") + what);
}

pkey_ptr new_key() {
    pkey_ptr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "EVP_EC_gen");
    return key;
}

// The value is in the syntax of OpenSSL's configuration files. The context names issuer and
// subject for values worked out from a certificate: "hash" reads the subject's public key, so the
// key must be set before this call. X509_add_ext stores a copy, so the extension made here is
// freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    require(extension != nullptr, "X509V3_EXT_conf_nid");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// The times are seconds from now, negative for the past. Issuer name and signature are left to the
// caller. The serial comes from one atomic counter, so certificates made in one process differ in
// it.
x509_ptr new_cert(EVP_PKEY* key, const std::string& common_name, long from, long until) {
    static std::atomic<long> serial{1};
    x509_ptr cert(X509_new());
    require(cert != nullptr, "X509_new");
    // Versions count from zero: 2 means X.509 v3, the one that has extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), until);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    return cert;
}

std::string subject_alt_names(const cert_options& options) {
    std::string names;
    for (const auto& dns : options.dns_names) names += (names.empty() ? "" : ",") + std::string("DNS:") + dns;
    for (const auto& ip : options.ip_addresses) names += (names.empty() ? "" : ",") + std::string("IP:") + ip;
    return names;
}

key_and_cert leaf(const cert_options& options, const key_and_cert* issuer) {
    key_and_cert result{new_key(), nullptr};
    result.cert = new_cert(result.key.get(), "Jabtrack test server", options.valid_from_seconds,
                           options.valid_until_seconds);
    X509* signer_cert = issuer ? issuer->cert.get() : result.cert.get();
    EVP_PKEY* signer_key = issuer ? issuer->key.get() : result.key.get();
    X509_set_issuer_name(result.cert.get(), X509_get_subject_name(signer_cert));
    add_extension(result.cert.get(), signer_cert, NID_basic_constraints, "critical,CA:FALSE");
    const std::string names = subject_alt_names(options);
    if (!names.empty()) add_extension(result.cert.get(), signer_cert, NID_subject_alt_name, names);
    require(X509_sign(result.cert.get(), signer_key, EVP_sha256()) > 0, "X509_sign");
    return result;
}

template <typename Write>
std::string pem_text(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    require(write(bio.get()) == 1, "PEM_write");
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, which has no terminating zero and goes with the
    // BIO, so the text is copied out by its size.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

}  // namespace

test_authority::test_authority(const std::string& common_name) {
    self_.key = new_key();
    self_.cert = new_cert(self_.key.get(), common_name, -3600, 7 * 24 * 3600);
    X509_set_issuer_name(self_.cert.get(), X509_get_subject_name(self_.cert.get()));
    add_extension(self_.cert.get(), self_.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(self_.cert.get(), self_.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(self_.cert.get(), self_.cert.get(), NID_subject_key_identifier, "hash");
    require(X509_sign(self_.cert.get(), self_.key.get(), EVP_sha256()) > 0, "X509_sign");
}

key_and_cert test_authority::issue(const cert_options& options) const {
    return leaf(options, &self_);
}

std::string test_authority::certificate_pem() const {
    return to_pem(self_.cert.get());
}

void test_authority::write_certificate(const std::string& path) const {
    std::ofstream(path, std::ios::binary) << certificate_pem();
}

key_and_cert self_signed(const cert_options& options) {
    return leaf(options, nullptr);
}

std::string to_pem(X509* cert) {
    return pem_text([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string to_pem(EVP_PKEY* key) {
    return pem_text([key](BIO* bio) {
        // No cipher and no passphrase, so the key is written unencrypted.
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

}  // namespace test_support
