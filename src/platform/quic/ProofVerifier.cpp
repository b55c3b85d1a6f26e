#include "platform/quic/ProofVerifier.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace platform::quic {

namespace {

// Trust lists. The system's roots (some 140 certificates) take tens of milliseconds to load
// on an idle machine and seconds on a loaded one, and the check runs on the QUIC loop inside
// the handshake, so the client's Finished waits for it: a server that bounds its handshakes
// gives up meanwhile. The roots are therefore loaded only for a chain that the extra CA file
// does not settle, and once per process; the extra CA file gets a small list of its own (one
// per distinct content), which is tried first. Checks are serialised by the mutex.
struct TrustList {
    gnutls_x509_trust_list_t list = nullptr;
    ~TrustList() {
        if (list) gnutls_x509_trust_list_deinit(list, 1);
    }
};

std::mutex& trustMutex() {
    static std::mutex m;
    return m;
}

SystemTrustSource& systemTrustSource() {
    static SystemTrustSource source;
    return source;
}

std::unique_ptr<TrustList>& systemTrust() {
    static std::unique_ptr<TrustList> list;
    return list;
}

bool readFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// The system's roots. Call with trustMutex held.
gnutls_x509_trust_list_t systemTrustList(std::string* error) {
    std::unique_ptr<TrustList>& cached = systemTrust();
    if (cached) return cached->list;
    auto trust = std::make_unique<TrustList>();
    if (gnutls_x509_trust_list_init(&trust->list, 0) < 0) {
        *error = "cannot create a trust list";
        return nullptr;
    }
    const SystemTrustSource& source = systemTrustSource();
    const int rv = source ? source(trust->list) : gnutls_x509_trust_list_add_system_trust(trust->list, 0, 0);
    if (rv < 0) {
        *error = std::string("cannot load the system trust store: ") + gnutls_strerror(rv);
        return nullptr;
    }
    cached = std::move(trust);
    return cached->list;
}

// The roots in `caPem` alone. Call with trustMutex held.
gnutls_x509_trust_list_t extraTrustList(const std::string& caPem, std::string* error) {
    static std::map<std::string, std::unique_ptr<TrustList>> cache;
    if (auto it = cache.find(caPem); it != cache.end()) return it->second->list;
    auto trust = std::make_unique<TrustList>();
    if (gnutls_x509_trust_list_init(&trust->list, 0) < 0) {
        *error = "cannot create a trust list";
        return nullptr;
    }
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(caPem.data())),
                     static_cast<unsigned>(caPem.size())};
    const int rv = gnutls_x509_trust_list_add_trust_mem(trust->list, &d, nullptr, GNUTLS_X509_FMT_PEM, 0, 0);
    if (rv <= 0) {
        *error = rv < 0 ? std::string(gnutls_strerror(rv)) : std::string("no certificate in it");
        return nullptr;
    }
    gnutls_x509_trust_list_t list = trust->list;
    cache.emplace(caPem, std::move(trust));
    return list;
}

struct CertList {
    std::vector<gnutls_x509_crt_t> certs;
    ~CertList() {
        for (auto c : certs) gnutls_x509_crt_deinit(c);
    }
};

bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

}  // namespace

void SetSystemTrustSourceForTesting(SystemTrustSource source) {
    std::lock_guard<std::mutex> lock(trustMutex());
    systemTrustSource() = std::move(source);
    systemTrust().reset();
}

bool CheckExtraCaFile(const std::string& path, std::string* error) {
    std::string pem;
    if (path.empty() || !readFile(path, &pem)) return fail(error, "cannot read " + path);
    gnutls_x509_crt_t* list = nullptr;
    unsigned count = 0;
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(pem.data()), static_cast<unsigned>(pem.size())};
    const int rv = gnutls_x509_crt_list_import2(&list, &count, &d, GNUTLS_X509_FMT_PEM, 0);
    for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(list[i]);
    gnutls_free(list);
    if (rv < 0 || count == 0) return fail(error, path + " holds no PEM certificate");
    return true;
}

bool VerifyServerCertificateChain(const std::vector<std::string>& certs, const std::string& hostname,
                                  const std::string& extraCaFile, std::string* error) {
    if (hostname.empty()) return fail(error, "no server name to verify the certificate against");
    if (certs.empty()) return fail(error, "the server sent no certificate");

    CertList chain;
    for (const auto& der : certs) {
        gnutls_x509_crt_t crt = nullptr;
        if (gnutls_x509_crt_init(&crt) < 0) return fail(error, "out of memory");
        chain.certs.push_back(crt);
        gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                         static_cast<unsigned>(der.size())};
        int rv = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER);
        if (rv < 0) return fail(error, std::string("malformed certificate from the server: ") + gnutls_strerror(rv));
    }

    unsigned char ip[16];
    gnutls_typed_vdata_st data[2] = {};
    if (inet_pton(AF_INET, hostname.c_str(), ip) == 1) {
        data[0] = {GNUTLS_DT_IP_ADDRESS, ip, 4};
    } else if (inet_pton(AF_INET6, hostname.c_str(), ip) == 1) {
        data[0] = {GNUTLS_DT_IP_ADDRESS, ip, 16};
    } else {
        data[0] = {GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char*>(const_cast<char*>(hostname.c_str())), 0};
    }
    data[1] = {GNUTLS_DT_KEY_PURPOSE_OID,
               reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0};

    std::string caPem;
    if (!extraCaFile.empty() && !readFile(extraCaFile, &caPem))
        return fail(error, "cannot read the extra CA file " + extraCaFile);

    auto verify = [&](gnutls_x509_trust_list_t trust, unsigned* status) {
        *status = 0;
        const int rv = gnutls_x509_trust_list_verify_crt2(
            trust, chain.certs.data(), static_cast<unsigned>(chain.certs.size()), data, 2, 0, status, nullptr);
        if (rv < 0 && error) *error = std::string("certificate verification failed: ") + gnutls_strerror(rv);
        return rv >= 0;
    };
    auto untrusted = [&](unsigned status) {
        std::string text = "certificate not trusted for " + hostname;
        gnutls_datum_t out{};
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
            text += ": ";
            text.append(reinterpret_cast<const char*>(out.data), out.size);
            gnutls_free(out.data);
        }
        return fail(error, text);
    };

    std::lock_guard<std::mutex> lock(trustMutex());
    std::string trustError;
    unsigned status = 0;
    if (!caPem.empty()) {
        gnutls_x509_trust_list_t extra = extraTrustList(caPem, &trustError);
        if (!extra) return fail(error, "cannot use the extra CA file " + extraCaFile + ": " + trustError);
        if (!verify(extra, &status)) return false;
        if (status == 0) return true;
        // The chain leads to the extra CA but fails for another reason (the name, the dates,
        // the purpose): no other root changes that.
        if (!(status & GNUTLS_CERT_SIGNER_NOT_FOUND)) return untrusted(status);
    }
    gnutls_x509_trust_list_t system = systemTrustList(&trustError);
    if (!system) return fail(error, trustError);
    if (!verify(system, &status)) return false;
    if (status != 0) return untrusted(status);
    return true;
}

}  // namespace platform::quic
