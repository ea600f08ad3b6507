#pragma once

#include <QString>

#include <stdexcept>

namespace tovra {

class SecureRandom;

// A caller passed a value that breaks a rule; names the argument.
class ArgumentError : public std::invalid_argument {
public:
    ArgumentError(QString name, QString message);

    const QString &name() const { return _name; }
    const QString &message() const { return _message; }

private:
    QString _name;
    QString _message;
};

// The naming rule of the engine's TUN adapter: the shared "Tovra-TUN", or an
// isolated "Tovra-TUN-" + 24 lower-case hex digits.
class WindowsTunAdapterIdentity {
public:
    static const QString &defaultName();

    // The name when it matches the rule; else ArgumentError("interfaceName", "Invalid Tovra TUN name").
    static QString validate(const QString &name);

    // A fresh isolated name from twelve random bytes. Throws SecureRandomError.
    static QString isolatedName(SecureRandom &random);

    // True for a profile URI of the schemes that run on an isolated adapter
    // ("vless", "hysteria2", "hy2", any letter case).
    static bool needsIsolatedAdapter(const QString &profileUri);
};

} // namespace tovra
