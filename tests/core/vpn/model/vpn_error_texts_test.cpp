/*
 * Checks the texts a user sees when a VPN action fails: the message for an error code, whether
 * support is offered, and the prefilled support request. The boolean passed to the text functions
 * selects Russian when true; when false, the language held in the shared settings decides, with
 * English as the base text. That is why a test sets the language before it asks for a text. Codes
 * with a message of their own come without the support offer, while other codes get a generic
 * message and the offer.
 */
#include "core/vpn/model/vpn_error_texts.h"

#include "engine/async/run_sync.h"
#include "features/settings/data/local_settings_state.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

// The language lives in a single settings instance shared by the whole process, so each test sets
// the one it needs and does not rely on what an earlier test left.
class VpnErrorTextsTest : public ::testing::Test {
protected:
    // The change is asynchronous. Waiting for it here means that the next text lookup already sees
    // the new language.
    void useLanguage(LocalLanguage language) { (void)runSync(LocalSettingsState::instance().setLanguage(language)); }

    FakePlatform platform;
    ProcessWideStateGuard processWide;
};

// Expected for codes without an entry of their own. These are plain UTF-8 bytes, so they are
// converted with fromUtf8; a Latin-1 conversion would garble the Cyrillic.
const char *const kGenericRu =
    "Не удалось выполнить действие с VPN. Повторите попытку. Если ошибка сохраняется, напишите в поддержку Tovra.";
const char *const kGenericEn =
    "Could not complete the VPN action. Try again. If the problem persists, contact Tovra support.";

TEST_F(VpnErrorTextsTest, EveryCodeWithATextOfItsOwnInBothLanguages)
{
    // Codes that share one pair of texts. A code added to an existing message belongs in that
    // message's group, and one with new wording needs a group of its own.
    struct Group {
        std::vector<const char *> codes;
        const char *ru;
        const char *en;
    };
    // The wording is compared in full, so an edit to one of these messages has to be made here as
    // well.
    const Group groups[] = {
        {{"VPN_NETWORK_UNAVAILABLE"},
         "Нет подключения к сети. Включите Wi-Fi или мобильный интернет и повторите попытку.",
         "No network connection. Turn on Wi-Fi or mobile data and try again."},
        {{"NETWORK_TIMEOUT", "NETWORK_ERROR"},
         "Не удалось связаться с сервером. Проверьте интернет и повторите подключение.",
         "Could not reach the server. Check your internet connection and try again."},
        {{"VPN_CONNECTION_LIMIT_EXCEEDED"},
         "Достигнут лимит одновременных подключений. Отключите VPN на другом устройстве и попробуйте снова.",
         "The connection limit has been reached. Disconnect VPN on another device and try again."},
        {{"SUBSCRIPTION_REQUIRED"}, "Для подключения нужна активная подписка или пробный период.",
         "An active subscription or trial is required."},
        {{"VPN_PERMISSION_DENIED", "VPN_PERMISSION_REQUEST_FAILED"},
         "Разрешите приложению создать VPN-соединение и повторите попытку.",
         "Allow the app to create a VPN connection and try again."},
        {{"VPN_SERVER_UNAVAILABLE", "VPN_NODE_CONTROL_UNAVAILABLE", "VPN_PROTOCOL_RUNTIME_UNAVAILABLE",
          "VPN_SERVER_SELECTION_STALE", "SERVER_UNAVAILABLE"},
         "Выбранный сервер сейчас недоступен. Выберите другой сервер или попробуйте позже.",
         "The selected server is unavailable. Choose another server or try again later."},
        {{"VPN_WINDOWS_DPI_BYPASS_DETECTED"},
         "Не удалось передать трафик через VPN. На компьютере работает Zapret (winws), который может мешать "
         "соединению. Приостановите Zapret и повторите подключение.",
         "Could not send traffic through the VPN. Zapret (winws) is running on this computer and may interfere with "
         "the connection. Pause Zapret and try again."},
        {{"VPN_WINDOWS_DATA_PLANE_NOT_READY"},
         "Не удалось передать трафик через VPN. Проверьте, не подключён ли другой VPN на этом компьютере. Если "
         "подключён, отключите его и повторите попытку. Если ошибка сохраняется, обратитесь в поддержку.",
         "Could not send traffic through the VPN. Check whether another VPN is connected on this computer. If it "
         "is, disconnect it and try again. If the problem persists, contact support."},
        {{"VPN_LOCAL_START_TIMEOUT", "VPN_REALITY_DATA_PLANE_UNAVAILABLE", "VPN_HYSTERIA_DATA_PLANE_UNAVAILABLE",
          "VPN_CONNECTED_STATE_NOT_CONFIRMED"},
         "Не удалось установить VPN-соединение. Проверьте интернет или выберите другой сервер.",
         "Could not establish the VPN connection. Check your internet connection or choose another server."},
        {{"VPN_CLIENT_PROTOCOL_NOT_READY", "VPN_AMNEZIAWG3_RUNTIME_NOT_READY",
          "VPN_AMNEZIAWG3_ANDROID_PARAMETER_UNSUPPORTED", "VPN_AMNEZIAWG_WINDOWS_SPLIT_NOT_READY",
          "VPN_SPLIT_TUNNEL_WINDOWS_RUNTIME_NOT_READY"},
         "Этот режим подключения пока недоступен на устройстве. Выберите другой протокол или измените настройки.",
         "This connection mode is not available on this device. Choose another protocol or change your settings."},
        {{"VPN_LOCAL_STOP_FAILED", "VPN_AMNEZIAWG_WINDOWS_STOP_FAILED", "VPN_AMNEZIAWG_WINDOWS_CLEANUP_PENDING"},
         "Не удалось завершить отключение. Повторите попытку перед новым подключением.",
         "Could not complete disconnection. Try again before connecting."},
        {{"VPN_WINDOWS_RUNTIME_DIRECTORY_UNTRUSTED"},
         "VPN не запущен: папку ProgramData\\Tovra могут изменить другие программы. Удалите эту папку и повторите "
         "попытку.",
         "The VPN was not started: the folder ProgramData\\Tovra can be changed by other programs. Delete this folder "
         "and try again."},
        {{"VPN_RUNTIME_INITIALIZATION_FAILED", "VPN_LOCAL_START_FAILED"},
         "Не удалось запустить VPN. Попробуйте подключиться снова или выберите другой протокол.",
         "Could not start VPN. Try again or choose another protocol."},
        {{"UNAUTHORIZED", "AUTH_REQUIRED", "AUTH_SESSION_EXPIRED", "AUTH_SESSION_REQUIRED"},
         "Сеанс входа завершён. Войдите в аккаунт снова.", "Your login session has expired. Sign in again."},
    };
    // Russian and English settings both give the base English text when the flag is false, while
    // Spanish stands for a language with translations.
    for (const LocalLanguage language : {LocalLanguage::russian, LocalLanguage::english, LocalLanguage::spanish}) {
        useLanguage(language);
        for (const Group &group : groups) {
            for (const char *code : group.codes) {
                const QString c = QString::fromLatin1(code);
                // Expected under all three settings: the true flag wins over the stored language.
                EXPECT_EQ(vpnErrorMessage(c, true), QString::fromUtf8(group.ru)) << code;
                const QString english = vpnErrorMessage(c, false);
                if (language == LocalLanguage::spanish) {
                    // The Spanish wording is not pinned. A code without a translation would fall
                    // back to the English text and fail here. An empty string would pass this
                    // check, which is why the next one is needed.
                    EXPECT_NE(english, QString::fromUtf8(group.en)) << code << " has no Spanish text";
                    EXPECT_FALSE(english.isEmpty()) << code;
                } else {
                    EXPECT_EQ(english, QString::fromUtf8(group.en)) << code;
                }
                // Holds even for VPN_WINDOWS_DATA_PLANE_NOT_READY, whose message itself mentions
                // support: the offer depends on the code and not on the wording.
                EXPECT_FALSE(vpnErrorNeedsSupport(c)) << code;
            }
        }
    }
}

TEST_F(VpnErrorTextsTest, OtherCodesGetTheGenericTextAndTheSupportOffer)
{
    // With another language set, the false flag could return a translation and the comparison with
    // the English constant would fail.
    useLanguage(LocalLanguage::english);
    // No code, an empty code and codes without an entry are treated alike. The last two rows show
    // that matching is exact: a lower-case spelling or a leading space is enough to miss the entry
    // for VPN_NETWORK_UNAVAILABLE.
    const std::optional<QString> codes[] = {
        std::nullopt,
        QString(),
        QStringLiteral("VPN_WINDOWS_TUN_NOT_READY"),
        QStringLiteral("VPN_SPLIT_TUNNEL_RULE_UNRESOLVED"),
        QStringLiteral("VPN_BACKEND_RESPONSE_INVALID"),
        QStringLiteral("HTTP_502"),
        QStringLiteral("vpn_network_unavailable"),
        QStringLiteral(" VPN_NETWORK_UNAVAILABLE"),
    };
    for (const std::optional<QString> &code : codes) {
        EXPECT_EQ(vpnErrorMessage(code, true), QString::fromUtf8(kGenericRu)) << code.value_or("none").toStdString();
        EXPECT_EQ(vpnErrorMessage(code, false), QString::fromUtf8(kGenericEn)) << code.value_or("none").toStdString();
        EXPECT_TRUE(vpnErrorNeedsSupport(code)) << code.value_or("none").toStdString();
    }
}

TEST_F(VpnErrorTextsTest, SupportDescriptionInBothLanguages)
{
    useLanguage(LocalLanguage::english);
    // The offset is in seconds, so 3 * 3600 is UTC+3. The request shows the attempt's own clock
    // time, 09:07, and not the 06:07 it would be in UTC.
    const QDateTime attempt(QDate(2026, 3, 5), QTime(9, 7), Qt::OffsetFromUTC, 3 * 3600);

    // Protocol ids become display names, and unlike error codes they may come in lower case:
    // hysteria2 here and wireguard below are both recognised.
    EXPECT_EQ(vpnSupportDescription(true, attempt, QStringLiteral("windows"), QStringLiteral("hysteria2"),
                                    QStringLiteral("Германия"), QStringLiteral("1.0.5")),
              QStringLiteral("Здравствуйте! Не удалось подключиться к Tovra. Подключение завершилось, но определить "
                             "причину ошибки не удалось. Помогите, пожалуйста, разобраться.\n\n"
                             "Сервер: Германия\nПротокол: Hysteria 2\nУстройство: windows\nВерсия Tovra: 1.0.5\n"
                             "Время попытки: 05.03.2026 09:07 (местное время)\n\nДополнительные подробности: "));
    // An empty version removes its whole line, so the device line is followed directly by the
    // attempt time.
    EXPECT_EQ(vpnSupportDescription(false, attempt, QStringLiteral("windows"), QStringLiteral("AUTO"),
                                    QStringLiteral("Germany"), QString()),
              QStringLiteral("Hello! I could not connect to Tovra. The connection attempt ended, but the cause could "
                             "not be identified. Please help me resolve it.\n\n"
                             "Server: Germany\nProtocol: Automatic\nDevice: windows\n"
                             "Attempt time: 05.03.2026 09:07 (local time)\n\nAdditional details: "));

    struct Case {
        QString server;
        QString version;
        QString protocol;
        const char *expectedLines;
    };
    // The server field is screened before it goes into the message. A connection link becomes a
    // dash, and so does a name of 81 characters, while one of 80 is kept whole. Outer blanks are
    // trimmed, and the carriage return and line feed each turn into a space, hence the two spaces
    // in "Line  break". A version made only of blanks keeps its line with a dash, unlike an empty
    // one. An unlisted protocol reads Unknown.
    const Case cases[] = {
        {QStringLiteral("vless://uuid@host:443"), QStringLiteral("1.0.5"), QStringLiteral("VLESS_REALITY"),
         "Server: —\nProtocol: VLESS\nDevice: windows\nTovra version: 1.0.5\n"},
        {QString(81, QLatin1Char('s')), QStringLiteral("   "), QStringLiteral("wireguard"),
         "Server: —\nProtocol: WireGuard\nDevice: windows\nTovra version: —\n"},
        {QString(80, QLatin1Char('s')), QString(), QStringLiteral("AMNEZIAWG"),
         "Server: ssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssss\nProtocol: "
         "AmneziaWG\nDevice: windows\n"},
        {QStringLiteral(" Line\r\nbreak "), QString(), QStringLiteral("OPENVPN"),
         "Server: Line  break\nProtocol: Unknown\nDevice: windows\n"},
    };
    for (const Case &c : cases) {
        const QString text = vpnSupportDescription(false, attempt, QStringLiteral("windows"), c.protocol, c.server,
                                                   c.version);
        // The blank line before and "Attempt" after pin both ends of the block. An unexpected
        // version line, or a missing one, would break the match, which a search for single lines
        // would not notice.
        EXPECT_TRUE(text.contains(QStringLiteral("\n\n") + QString::fromUtf8(c.expectedLines) + QStringLiteral("Attempt")))
            << text.toStdString();
    }

    useLanguage(LocalLanguage::portuguese);
    // With Portuguese set, the false flag yields translated labels, so the English closing label
    // must be gone. The value for an unrecognised protocol stays the English word Unknown, and the
    // check below looks for it after a colon because the label before it is translated.
    const QString portuguese = vpnSupportDescription(false, attempt, QStringLiteral("windows"), QStringLiteral("X"),
                                                     QStringLiteral("Germany"), QString());
    EXPECT_FALSE(portuguese.contains(QStringLiteral("Additional details")));
    EXPECT_TRUE(portuguese.contains(QStringLiteral(": Unknown\n")));
}

} // namespace
} // namespace tovra
