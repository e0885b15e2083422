// Throw-away certificates for TLS tests, made with the openssl command line in
// a private temporary directory: an authority, a server certificate it signed
// for 127.0.0.1 and localhost, a client certificate it signed, a server
// certificate it signed for another host name only, and a second, unrelated
// authority. Elliptic-curve keys, unencrypted PEM files, valid for two days.
#pragma once

#include <string>
#include <vector>

#include "process.h"

namespace gwtest {

// Owning, non-copyable; the destructor removes the files. Used from the
// test's own thread only.
class TestCertificates {
  public:
    // Throws std::runtime_error when an openssl command fails.
    TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    std::string caFile() const { return dir_.file("ca.pem"); }
    std::string otherCaFile() const { return dir_.file("other-ca.pem"); }
    std::string serverCertFile() const { return dir_.file("server.pem"); }
    std::string serverKeyFile() const { return dir_.file("server.key"); }
    std::string clientCertFile() const { return dir_.file("client.pem"); }
    std::string clientKeyFile() const { return dir_.file("client.key"); }
    // Signed by caFile(), but only for the host name "elsewhere.invalid".
    std::string wrongHostCertFile() const { return dir_.file("wrong-host.pem"); }
    std::string wrongHostKeyFile() const { return dir_.file("wrong-host.key"); }

  private:
    void openssl(const std::vector<std::string>& args) const;
    void makeAuthority(const std::string& name) const;
    // name.pem and name.key, signed by the authority `ca`, with the given
    // subject and extension lines.
    void makeSigned(const std::string& name, const std::string& ca, const std::string& subject,
                    const std::string& extensions);

    TempDir dir_;
    int last_serial_ = 1;
};

}  // namespace gwtest
