#pragma once

#include <QList>
#include <QPair>
#include <QString>

#include <optional>
#include <stdexcept>

namespace tovra {

// The text is not a URI (bad character, bad percent-escape, bad host or port).
class ProfileUriParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One server profile URI, "scheme://userinfo@host:port/path?query#fragment".
// Written and read by hand: QUrlQuery leaves "+" unencoded and QUrl::userName()
// splits the user information at ":".
//
// The user information, path and fragment are kept as written (percent-encoded),
// so that a URI whose host or query is rewritten keeps them byte for byte; the
// query is kept as decoded pairs in order and written form-encoded.
struct ProfileUri {
    QString scheme;                  // as written; empty for a reference without one
    bool hasAuthority = false;
    std::optional<QString> userInfo; // encoded
    QString host;                    // decoded, lower-case for a registered name, IPv6 without brackets
    std::optional<int> port;         // 0 to 65535 when written
    QString path;                    // encoded
    bool hasQuery = false;
    QList<QPair<QString, QString>> query; // decoded
    std::optional<QString> fragment; // encoded

    // Throws ProfileUriParseError.
    static ProfileUri parse(const QString &text);
    QString toString() const;

    // Percent-decoded as UTF-8; the raw text when it does not decode.
    QString decodedUserInfo() const;
    std::optional<QString> decodedFragment() const;
    // The last value of the parameter, or none.
    std::optional<QString> queryValue(const QString &name) const;
};

// RFC 3986 encodings with UTF-8 for characters outside ASCII.
namespace profile_uri_encoding {
// Keeps the unreserved set, the sub-delimiters and ":".
QString encodeUserInfo(const QString &text);
// A host with ":" is an IPv6 address and goes in brackets; a registered name is
// lower-cased and percent-encoded outside its set.
QString encodeHost(const QString &host);
// Letters, digits and - _ . ! ~ * ' ( ) stay, a blank becomes "+", the rest is escaped.
QString formEncode(const QString &text);
// Keeps what may stand in a fragment (pchar, "/", "?").
QString encodeFragment(const QString &text);
// Percent-escapes (and "+" as a blank when asked) decoded as UTF-8; none for a bad
// escape or bytes that are not UTF-8.
std::optional<QString> decode(const QString &text, bool plusIsBlank);
} // namespace profile_uri_encoding

} // namespace tovra
