#include "certificates.h"

#include <fstream>
#include <stdexcept>

namespace gwtest {

namespace {

const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                          "-nodes"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TestCertificates::TestCertificates() {
    makeAuthority("ca");
    makeAuthority("other-ca");
    makeSigned("server", "ca", "/CN=localhost",
               "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
    makeSigned("client", "ca", "/CN=gateway-test-client", "extendedKeyUsage=clientAuth\n");
    makeSigned("wrong-host", "ca", "/CN=elsewhere.invalid",
               "subjectAltName=DNS:elsewhere.invalid\nextendedKeyUsage=serverAuth\n");
}

void TestCertificates::openssl(const std::vector<std::string>& args) const {
    ChildProcess::Options options;
    options.working_dir = dir_.path();
    ChildProcess child("openssl", args, options);
    const auto st = child.waitExit(std::chrono::seconds(30));
    if (!st || !st->exited || st->code != 0) {
        std::string command = "openssl";
        for (const auto& a : args) command += " " + a;
        throw std::runtime_error(command + " failed: " + child.stderrText());
    }
}

void TestCertificates::makeAuthority(const std::string& name) const {
    openssl(concat({"req", "-x509"},
                   concat(kNewKey, {"-keyout", name + ".key", "-out", name + ".pem", "-days", "2",
                                    "-subj", "/CN=" + name + "-test"})));
}

void TestCertificates::makeSigned(const std::string& name, const std::string& ca,
                                  const std::string& subject, const std::string& extensions) {
    std::ofstream(dir_.file(name + ".ext")) << extensions;
    openssl(concat({"req", "-new"}, concat(kNewKey, {"-keyout", name + ".key", "-out",
                                                     name + ".csr", "-subj", subject})));
    openssl({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
             "-set_serial", std::to_string(++last_serial_), "-days", "2", "-extfile", name + ".ext",
             "-out", name + ".pem"});
}

}  // namespace gwtest
