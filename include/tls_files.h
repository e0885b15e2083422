// The broker's TLS files as a reload reads them: their content (to tell a
// changed file from an unchanged one) and whether the library could use them.
// Pure functions over the file system, for any thread.
#pragma once

#include <string>

#include "broker_address.h"

struct TlsFilesRead {
    // The bytes of the CA, certificate and key files, in that order, each
    // after its path: equal for equal files.
    std::string content;
    // Empty when the files can be used; else the path and why not.
    std::string problem;
};

// Reads the files `tls` names (an empty name: not used) and checks them with
// OpenSSL as the library will load them: the CA file holds certificates, the
// certificate file a certificate chain, the key file (or, without one, the
// certificate file) a private key that matches the certificate.
TlsFilesRead readTlsFiles(const MqttTlsSettings& tls);
