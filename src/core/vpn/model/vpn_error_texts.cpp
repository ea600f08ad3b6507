/*
 * Turns VPN and backend error codes into user-facing messages and prepares the text of a support
 * request. One static table groups codes that share a message; both the message lookup and the
 * question whether support is needed search it, so adding a code there changes both answers at
 * once. Russian text is used as written, while English text goes through the app's translation
 * function. The support text is assembled line by line, with free-form values cleaned first so
 * that they cannot break its layout.
 */
#include "core/vpn/model/vpn_error_texts.h"

#include "app/app_strings.h"

#include <QStringList>

namespace tovra {

namespace {

// One message and the codes that lead to it. A code belongs in a single row, because the search
// stops at the first row that contains it.
struct KnownText {
    QStringList codes;
    QString ru;
    QString en;
};

// Built on the first call and kept until the program ends, which is what lets knownText() hand out
// pointers into it. The list must therefore stay unmodified after construction.
const QList<KnownText> &knownTexts()
{
    static const QList<KnownText> texts = {
        {{QStringLiteral("VPN_NETWORK_UNAVAILABLE")},
         QStringLiteral("Нет подключения к сети. Включите Wi-Fi или мобильный интернет и повторите попытку."),
         QStringLiteral("No network connection. Turn on Wi-Fi or mobile data and try again.")},
        {{QStringLiteral("NETWORK_TIMEOUT"), QStringLiteral("NETWORK_ERROR")},
         QStringLiteral("Не удалось связаться с сервером. Проверьте интернет и повторите подключение."),
         QStringLiteral("Could not reach the server. Check your internet connection and try again.")},
        {{QStringLiteral("VPN_CONNECTION_LIMIT_EXCEEDED")},
         QStringLiteral("Достигнут лимит одновременных подключений. Отключите VPN на другом устройстве и попробуйте снова."),
         QStringLiteral("The connection limit has been reached. Disconnect VPN on another device and try again.")},
        {{QStringLiteral("SUBSCRIPTION_REQUIRED")},
         QStringLiteral("Для подключения нужна активная подписка или пробный период."),
         QStringLiteral("An active subscription or trial is required.")},
        {{QStringLiteral("VPN_PERMISSION_DENIED"), QStringLiteral("VPN_PERMISSION_REQUEST_FAILED")},
         QStringLiteral("Разрешите приложению создать VPN-соединение и повторите попытку."),
         QStringLiteral("Allow the app to create a VPN connection and try again.")},
        {{QStringLiteral("VPN_SERVER_UNAVAILABLE"), QStringLiteral("VPN_NODE_CONTROL_UNAVAILABLE"),
          QStringLiteral("VPN_PROTOCOL_RUNTIME_UNAVAILABLE"), QStringLiteral("VPN_SERVER_SELECTION_STALE"),
          QStringLiteral("SERVER_UNAVAILABLE")},
         QStringLiteral("Выбранный сервер сейчас недоступен. Выберите другой сервер или попробуйте позже."),
         QStringLiteral("The selected server is unavailable. Choose another server or try again later.")},
        {{QStringLiteral("VPN_WINDOWS_DPI_BYPASS_DETECTED")},
         QStringLiteral("Не удалось передать трафик через VPN. На компьютере работает Zapret (winws), который может "
                        "мешать соединению. Приостановите Zapret и повторите подключение."),
         QStringLiteral("Could not send traffic through the VPN. Zapret (winws) is running on this computer and may "
                        "interfere with the connection. Pause Zapret and try again.")},
        {{QStringLiteral("VPN_WINDOWS_DATA_PLANE_NOT_READY")},
         QStringLiteral("Не удалось передать трафик через VPN. Проверьте, не подключён ли другой VPN на этом "
                        "компьютере. Если подключён, отключите его и повторите попытку. Если ошибка сохраняется, "
                        "обратитесь в поддержку."),
         QStringLiteral("Could not send traffic through the VPN. Check whether another VPN is connected on this "
                        "computer. If it is, disconnect it and try again. If the problem persists, contact support.")},
        {{QStringLiteral("VPN_LOCAL_START_TIMEOUT"), QStringLiteral("VPN_REALITY_DATA_PLANE_UNAVAILABLE"),
          QStringLiteral("VPN_HYSTERIA_DATA_PLANE_UNAVAILABLE"), QStringLiteral("VPN_CONNECTED_STATE_NOT_CONFIRMED")},
         QStringLiteral("Не удалось установить VPN-соединение. Проверьте интернет или выберите другой сервер."),
         QStringLiteral("Could not establish the VPN connection. Check your internet connection or choose another server.")},
        {{QStringLiteral("VPN_CLIENT_PROTOCOL_NOT_READY"), QStringLiteral("VPN_AMNEZIAWG3_RUNTIME_NOT_READY"),
          QStringLiteral("VPN_AMNEZIAWG3_ANDROID_PARAMETER_UNSUPPORTED"),
          QStringLiteral("VPN_AMNEZIAWG_WINDOWS_SPLIT_NOT_READY"),
          QStringLiteral("VPN_SPLIT_TUNNEL_WINDOWS_RUNTIME_NOT_READY")},
         QStringLiteral("Этот режим подключения пока недоступен на устройстве. Выберите другой протокол или измените "
                        "настройки."),
         QStringLiteral("This connection mode is not available on this device. Choose another protocol or change your "
                        "settings.")},
        {{QStringLiteral("VPN_LOCAL_STOP_FAILED"), QStringLiteral("VPN_AMNEZIAWG_WINDOWS_STOP_FAILED"),
          QStringLiteral("VPN_AMNEZIAWG_WINDOWS_CLEANUP_PENDING")},
         QStringLiteral("Не удалось завершить отключение. Повторите попытку перед новым подключением."),
         QStringLiteral("Could not complete disconnection. Try again before connecting.")},
        // The folder the elevated engine and the service host read from could be
        // changed by a process of the user: nothing was handed over.
        {{QStringLiteral("VPN_WINDOWS_RUNTIME_DIRECTORY_UNTRUSTED")},
         QStringLiteral("VPN не запущен: папку ProgramData\\Tovra могут изменить другие программы. Удалите эту папку и "
                        "повторите попытку."),
         QStringLiteral("The VPN was not started: the folder ProgramData\\Tovra can be changed by other programs. Delete "
                        "this folder and try again.")},
        {{QStringLiteral("VPN_RUNTIME_INITIALIZATION_FAILED"), QStringLiteral("VPN_LOCAL_START_FAILED")},
         QStringLiteral("Не удалось запустить VPN. Попробуйте подключиться снова или выберите другой протокол."),
         QStringLiteral("Could not start VPN. Try again or choose another protocol.")},
        // The backend client raises AUTH_SESSION_REQUIRED when the stored session is
        // gone: the same situation for the user as an expired one.
        {{QStringLiteral("UNAUTHORIZED"), QStringLiteral("AUTH_REQUIRED"), QStringLiteral("AUTH_SESSION_EXPIRED"),
          QStringLiteral("AUTH_SESSION_REQUIRED")},
         QStringLiteral("Сеанс входа завершён. Войдите в аккаунт снова."),
         QStringLiteral("Your login session has expired. Sign in again.")},
    };
    return texts;
}

// Finds the row for a code by scanning the table in order. Null means either that no code was
// given or that no row lists it; callers treat the two alike. The caller does not own the returned
// row.
const KnownText *knownText(const std::optional<QString> &code)
{
    if (!code) {
        return nullptr;
    }
    for (const KnownText &text : knownTexts()) {
        // The match is exact: "NETWORK_ERROR" is found, but "network_error" or a code with a
        // trailing blank is not.
        if (text.codes.contains(*code, Qt::CaseSensitive)) {
            return &text;
        }
    }
    return nullptr;
}

// Maps a protocol identifier to the name shown in the support text. An identifier outside this
// list is not echoed but replaced by a fixed word, so unexpected input never reaches the ticket
// and this value needs no pass through cleaned().
QString protocolDisplayName(const QString &protocol, bool isRu)
{
    // Unlike error codes, protocol names are matched loosely: " wireguard " becomes "WIREGUARD"
    // and yields "WireGuard".
    const QString name = protocol.trimmed().toUpper();
    if (name == u"VLESS_REALITY") {
        return QStringLiteral("VLESS");
    }
    if (name == u"HYSTERIA2") {
        return QStringLiteral("Hysteria 2");
    }
    if (name == u"AMNEZIAWG") {
        return QStringLiteral("AmneziaWG");
    }
    if (name == u"WIREGUARD") {
        return QStringLiteral("WireGuard");
    }
    if (name == u"AUTO") {
        return isRu ? QStringLiteral("Автоматический выбор") : QStringLiteral("Automatic");
    }
    return isRu ? QStringLiteral("Не определён") : QStringLiteral("Unknown");
}

// Makes a free-form value fit on one line of the ticket, or replaces it with a dash. Nothing is
// shortened: a value that breaks a rule is dropped as a whole.
QString cleaned(const QString &value)
{
    QString text = value;
    // Line breaks become blanks before the trim, so a value made only of line breaks ends up empty
    // and gives the dash. A "\r\n" inside the text leaves two blanks.
    text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    text = text.trimmed();
    // The length is taken after trimming and counts UTF-16 units: 80 are kept, 81 are replaced. An
    // address anywhere in the value discards the whole value, not just the address.
    if (text.isEmpty() || text.contains(QLatin1String("://")) || text.size() > 80) {
        return QStringLiteral("—");
    }
    return text;
}

QString attemptTimeText(const QDateTime &time)
{
    // Converts UTC input so that the ticket shows the user's own clock: on a machine at UTC+3,
    // 31.12.2024 21:30 UTC is printed as 01.01.2025 00:30. A time already held as local is
    // formatted unchanged.
    const QDateTime local = time.timeSpec() == Qt::UTC ? time.toLocalTime() : time;
    return local.toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

} // namespace

QString vpnErrorMessage(const std::optional<QString> &code, bool isRu)
{
    if (const KnownText *text = knownText(code)) {
        // The English text is also the argument of the translation call, so rewording it in the
        // table changes what is looked up for the other languages.
        return isRu ? text->ru : translateCurrentAppString(text->en);
    }
    return isRu ? QStringLiteral("Не удалось выполнить действие с VPN. Повторите попытку. Если ошибка сохраняется, "
                                 "напишите в поддержку Tovra.")
                : translateCurrentAppString(QStringLiteral("Could not complete the VPN action. Try again. If the "
                                                           "problem persists, contact Tovra support."));
}

// Shares knownText() with vpnErrorMessage(), so true goes together with the general message.
// VPN_WIREGUARD_KEY_INVALID, for example, is in no row and gives true; NETWORK_TIMEOUT has one and
// gives false.
bool vpnErrorNeedsSupport(const std::optional<QString> &code)
{
    return knownText(code) == nullptr;
}

// Builds the whole text in one of two branches with the same order of lines: greeting, server,
// protocol, device, optional version, time, open label. A line added to one branch has to be added
// to the other as well.
QString vpnSupportDescription(bool isRu, const QDateTime &attemptTime, const QString &device,
                              const QString &protocol, const QString &server, const QString &appVersion)
{
    const QString protocolName = protocolDisplayName(protocol, isRu);
    const QString time = attemptTimeText(attemptTime);
    const QString lf = QStringLiteral("\n");
    if (isRu) {
        QString text = QStringLiteral("Здравствуйте! Не удалось подключиться к Tovra. Подключение завершилось, но "
                                      "определить причину ошибки не удалось. Помогите, пожалуйста, разобраться.")
                       + lf + lf + QStringLiteral("Сервер: ") + cleaned(server) + lf + QStringLiteral("Протокол: ")
                       + protocolName + lf + QStringLiteral("Устройство: ") + cleaned(device) + lf;
        // Tests the raw value, so a version of blanks only still gets its line, with the dash from
        // cleaned().
        if (!appVersion.isEmpty()) {
            text += QStringLiteral("Версия Tovra: ") + cleaned(appVersion) + lf;
        }
        // The last label ends in a colon and a blank without a line break, so typing continues
        // right behind it.
        text += QStringLiteral("Время попытки: ") + time + QStringLiteral(" (местное время)") + lf + lf
                + QStringLiteral("Дополнительные подробности: ");
        return text;
    }
    // Translates the bare word and adds the colon afterwards, so the translation key is "Server",
    // not "Server: ". The text is read as Latin-1, so labels passed here should stay plain ASCII.
    const auto label = [](const char *english) {
        return translateCurrentAppString(QString::fromLatin1(english)) + QStringLiteral(": ");
    };
    QString text = translateCurrentAppString(QStringLiteral(
                       "Hello! I could not connect to Tovra. The connection attempt ended, but the cause could not be "
                       "identified. Please help me resolve it."))
                   + lf + lf + label("Server") + cleaned(server) + lf + label("Protocol") + protocolName + lf
                   + label("Device") + cleaned(device) + lf;
    if (!appVersion.isEmpty()) {
        text += label("Tovra version") + cleaned(appVersion) + lf;
    }
    // "local time" is translated on its own and the brackets are added around the result, which
    // keeps punctuation out of the translation key.
    text += label("Attempt time") + time + QStringLiteral(" (") + translateCurrentAppString(QStringLiteral("local time"))
            + QStringLiteral(")") + lf + lf + label("Additional details");
    return text;
}

} // namespace tovra
