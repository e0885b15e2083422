#include "tls_files.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace {

// OpenSSL's reason for the last failure (its error queue), then the queue
// emptied.
std::string openSslReason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? reason : "OpenSSL 无法使用该文件";
}

// Appends the file's path and bytes to `content`; false with `problem` set
// when it cannot be read.
bool appendFile(const std::string& path, std::string& content, std::string& problem) {
    content += path;
    content += '\0';
    if (path.empty()) return true;
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = path + ": " + std::strerror(errno != 0 ? errno : ENOENT);
        return false;
    }
    content.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    content += '\0';
    return true;
}

}  // namespace

TlsFilesRead readTlsFiles(const MqttTlsSettings& tls) {
    TlsFilesRead read;
    for (const std::string* path : {&tls.ca_file, &tls.cert_file, &tls.key_file})
        if (!appendFile(*path, read.content, read.problem)) return read;
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                                SSL_CTX_free);
    if (!ctx) {
        read.problem = "OpenSSL: " + openSslReason();
        return read;
    }
    ERR_clear_error();
    if (!tls.ca_file.empty() &&
        SSL_CTX_load_verify_locations(ctx.get(), tls.ca_file.c_str(), nullptr) != 1) {
        read.problem = tls.ca_file + ": " + openSslReason();
        return read;
    }
    if (tls.cert_file.empty()) return read;
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), tls.cert_file.c_str()) != 1) {
        read.problem = tls.cert_file + ": " + openSslReason();
        return read;
    }
    const std::string& key = tls.key_file.empty() ? tls.cert_file : tls.key_file;
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        read.problem = key + ": " + openSslReason();
    }
    return read;
}
