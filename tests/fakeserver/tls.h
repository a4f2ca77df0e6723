// Certificates made at test time: a self-signed CA, a server certificate for
// 127.0.0.1/localhost and a client certificate, all signed by that CA, written
// as PEM files into a temporary folder that lives as long as the object.
#pragma once

#include <memory>

#include <QString>
#include <QTemporaryDir>

namespace qmfake {

struct TlsMaterial
{
    QTemporaryDir dir;
    QString ca_cert; // the CA bundle clients trust
    QString server_cert;
    QString server_key;
    QString client_cert;
    QString client_key;

    // Throws std::runtime_error when OpenSSL or the folder fails.
    static std::unique_ptr<TlsMaterial> make();
};

} // namespace qmfake
