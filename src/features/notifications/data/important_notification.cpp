/*
 * Turns the notification JSON of the backend into ImportantNotification values and gives each one
 * its text for display. The service fetches the list and passes each item to fromJson, which
 * throws FormatException on a malformed required field, so the caller gets a complete list or an
 * exception. Titles and messages are not read from the JSON: they are picked from the kind in the
 * app's language on each call. Marking as read is a separate request that changes no value already
 * loaded.
 */
#include "features/notifications/data/important_notification.h"

#include "app/app_strings.h"
#include "core/api/format_exception.h"
#include "core/api/json_fields.h"
#include "core/api/uri_component.h"

namespace tovra {

namespace {

QString pick(const char *ru, const char *en)
{
    return currentAppText(ru, en);
}

// Absent, null and non-string values all throw with the key in the message; an empty string
// passes.
QString requiredText(const Json &json, const char *key)
{
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string()) {
        throw FormatException(std::string("Invalid notification field: ") + key);
    }
    return QString::fromStdString(found->get<std::string>());
}

} // namespace

// Kinds are matched exactly, including case. One that is not listed here gets the general title
// instead of failing, so an unfamiliar kind can still be shown.
QString ImportantNotification::title() const
{
    if (kind == QLatin1String("SUBSCRIPTION_EXPIRING")) {
        return pick("Подписка скоро закончится", "Subscription expires soon");
    }
    if (kind == QLatin1String("SUPPORT_REPLY")) {
        return pick("Поддержка ответила", "Support replied");
    }
    if (kind == QLatin1String("FAMILY_INVITATION")) {
        return pick("Приглашение в семью", "Family invitation");
    }
    if (kind == QLatin1String("FAMILY_ACCEPTED")) {
        return pick("Приглашение принято", "Invitation accepted");
    }
    if (kind == QLatin1String("FAMILY_DECLINED")) {
        return pick("Приглашение отклонено", "Invitation declined");
    }
    if (kind == QLatin1String("FAMILY_REMOVED")) {
        return pick("Вас удалили из семьи", "You were removed from the family");
    }
    if (kind == QLatin1String("FAMILY_LEFT")) {
        return pick("Участник покинул семью", "A member left the family");
    }
    if (kind == QLatin1String("FAMILY_CLOSED")) {
        return pick("Семья закрыта", "Family closed");
    }
    return pick("Уведомление", "Notification");
}

// Only subscription notifications have a body; the others return nullopt. The 24 hours are fixed
// wording, not worked out from expiresAt.
std::optional<QString> ImportantNotification::message() const
{
    if (!isSubscription()) {
        return std::nullopt;
    }
    return pick("Срок доступа заканчивается менее чем через 24 часа. Продлите подписку, чтобы VPN продолжил работать.",
                "Your access expires in less than 24 hours. Renew your subscription to keep using the VPN.");
}

ImportantNotification ImportantNotification::fromJson(const Json &json)
{
    if (!json.is_object()) {
        throw FormatException("Invalid notification");
    }
    ImportantNotification out;
    out.id = requiredText(json, "id");
    out.kind = requiredText(json, "kind");
    out.targetId = requiredText(json, "targetId");

    // Absent or null means no sender and leaves the field at its default, while a value of another
    // type, such as 42, rejects the notification.
    const auto sender = json.find("senderEmail");
    if (sender != json.end() && !sender->is_null()) {
        if (!sender->is_string()) {
            throw FormatException("Invalid notification field: senderEmail");
        }
        out.senderEmail = QString::fromStdString(sender->get<std::string>());
    }

    // Two checks apply: requiredText rejects a missing or non-string value, and the test below
    // rejects text that isoInstant cannot parse.
    const auto created = json_fields::isoInstant(requiredText(json, "createdAt"));
    if (!created) {
        throw FormatException("Invalid notification field: createdAt");
    }
    out.createdAt = *created;

    // A string here has to parse as an instant, or the notification is rejected; with null or no
    // value readAt stays unset.
    const auto read = json.find("readAt");
    if (read != json.end() && read->is_string()) {
        out.readAt = json_fields::isoInstant(QString::fromStdString(read->get<std::string>()));
        if (!out.readAt) {
            throw FormatException("Invalid notification field: readAt");
        }
    }

    const auto expires = json.find("expiresAt");
    if (expires != json.end() && !expires->is_null()) {
        if (!expires->is_string()) {
            throw FormatException("Invalid notification field: expiresAt");
        }
        out.expiresAt = json_fields::isoInstant(QString::fromStdString(expires->get<std::string>()));
    }
    return out;
}

QCoro::Task<QList<ImportantNotification>> NotificationApiService::list()
{
    const Json answer = co_await _http.get(QStringLiteral("/api/notifications"));
    const auto items = answer.find("items");
    if (items == answer.end() || !items->is_array()) {
        throw FormatException("Invalid notifications response");
    }
    QList<ImportantNotification> out;
    out.reserve(qsizetype(items->size()));
    // One bad item throws out of the loop and discards those already parsed, so three items with a
    // faulty second one yield no list at all.
    for (const Json &item : *items) {
        if (!item.is_object()) {
            throw FormatException("Invalid notification");
        }
        out.append(ImportantNotification::fromJson(item));
    }
    co_return out;
}

// The id is encoded so that characters such as a slash stay within the last path segment. The
// answer's content is ignored, and an exception from the request reaches whoever awaits this task.
QCoro::Task<void> NotificationApiService::read(QString id)
{
    const QString path = QStringLiteral("/api/notifications/read/") + encodeUriComponent(id);
    co_await _http.post(path);
}

} // namespace tovra
