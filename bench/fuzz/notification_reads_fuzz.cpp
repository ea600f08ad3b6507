// libFuzzer target: the ids of the notifications a user has read, as the settings
// file may hold them, read by the inbox while a notifications screen is open. The
// inbox keeps the listed ids first, then the stored ones in their order, each once
// and never more than its limit, writes them back so that they read as themselves,
// and counts a listed item as unread only when it is in neither.
#include "features/notifications/data/notification_inbox.h"
#include "platform/json_file_settings_store.h"

#include "bench/fuzz/backend_reply_support.h"

#include <QFile>
#include <QTemporaryDir>

using namespace tovra;

namespace {

// The backend's current list: one item read on the backend, two not.
const char kListed[] = R"({"items": [)"
    R"({"id": "n1", "kind": "SUBSCRIPTION_EXPIRING", "targetId": "s1", "senderEmail": null, "createdAt": "2026-01-01T10:00:00Z", "readAt": "2026-01-02T10:00:00Z", "expiresAt": null},)"
    R"({"id": "n2", "kind": "FAMILY_INVITATION", "targetId": "f1", "senderEmail": "team@example.org", "createdAt": "2026-01-01T11:00:00Z", "readAt": null, "expiresAt": null},)"
    R"({"id": "n3", "kind": "FAMILY_INVITATION", "targetId": "f2", "senderEmail": null, "createdAt": "2026-01-01T12:00:00Z", "readAt": null, "expiresAt": null}]})";

const QString &settingsPath()
{
    static QTemporaryDir folder;
    static const QString path = folder.filePath(QString::fromLatin1(JsonFileSettingsStore::settingsFileName));
    return path;
}

// The ids `first` and then `rest` without repeats, as far as `limit` reaches.
QStringList mergeOf(const QStringList &first, const QStringList &rest, int limit)
{
    QStringList expected;
    for (const QStringList *list : {&first, &rest}) {
        for (const QString &id : *list) {
            if (!expected.contains(id))
                expected.append(id);
        }
    }
    return expected.mid(0, limit);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytesOf(data, size);
    {
        QFile file(settingsPath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(input) != input.size())
            std::abort();
    }
    const QString user = QStringLiteral("u1");
    const QString key = NotificationInbox::readSetKey(user);
    JsonFileSettingsStore store(settingsPath());
    QStringList stored;
    try {
        stored = store.getStringList(key).value_or(QStringList());
    } catch (const SettingsStoreError &) {
        return 0; // not a settings file: see stored_values
    }
    fuzz::currentReply() = BackendRawReply{200, QByteArray(kListed), "application/json", "req-1"};

    NotificationInbox inbox({.currentUserId = [user]() -> QCoro::Task<std::optional<QString>> { co_return user; },
                             .isAuthorized = []() -> QCoro::Task<bool> { co_return true; },
                             .settings = &store});
    inbox.enter();
    QList<ImportantNotification> items;
    try {
        items = *fuzz::runCall(inbox.refresh(), input);
    } catch (const SettingsStoreError &error) {
        fuzz::broken(error.what(), input); // the file read: writing the ids back may not fail
    }
    const QStringList listed{QStringLiteral("n1"), QStringLiteral("n2"), QStringLiteral("n3")};
    const QStringList kept = mergeOf(listed, stored, NotificationInbox::kReadSetLimit);
    if (inbox.locallyReadIds() != kept)
        fuzz::broken("the read ids are not the listed then the stored ones, once each, within the limit", input);
    if (inbox.unreadCount() != 0)
        fuzz::broken("an item listed while the screen is open counts as unread", input);
    if (JsonFileSettingsStore(settingsPath()).getStringList(key) != kept)
        fuzz::broken("the read ids written back read differently", input);

    // A later start reads the same ids back, before anything is listed.
    inbox.leave();
    JsonFileSettingsStore again(settingsPath());
    NotificationInbox later({.currentUserId = [user]() -> QCoro::Task<std::optional<QString>> { co_return user; },
                             .isAuthorized = []() -> QCoro::Task<bool> { co_return true; },
                             .settings = &again});
    fuzz::runCall(later.refresh(), input);
    if (later.locallyReadIds() != kept)
        fuzz::broken("the read ids read back differently at a later start", input);
    return 0;
}
