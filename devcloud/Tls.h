#pragma once

// The test PKI of the https port: a CA and a server certificate for 127.0.0.1 and localhost.

#include <string>

namespace devcloud {

struct TlsFiles {
    std::string caPem;      // the CA certificate clients trust
    std::string serverPem;  // the server certificate
    std::string serverKey;  // its private key (mode 0600)
};

// Uses the three files in |dir| when they all exist; otherwise generates them there.
bool prepareTls(const std::string& dir, TlsFiles& files, std::string& err);

}  // namespace devcloud
