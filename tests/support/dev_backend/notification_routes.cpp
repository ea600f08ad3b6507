// The change feed and the important notifications.
//
// State under backend.state["notifications"]:
//   "revisions": user id -> revision counter (the feed answers "r<counter>")
//   "items":     user id -> list of {"id", "kind", "targetId", "senderEmail", "createdAt", "readAt", "expiresAt"}
//   "nextId":    counter of notification ids
//
// GET /api/notifications/changes?revision=R holds the request while R is the user's
// current revision, up to kHoldMs, and answers {"revision": current} at once when it
// differs or as soon as the account changes. A new user gets one "expires soon"
// notification, so that the inbox and the toasts have something to show.

#include "tests/support/dev_backend/notification_routes.h"

#include "tests/support/dev_backend/auth_routes.h"

#include <QDateTime>
#include <QMultiHash>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// After 20 seconds without a change a held poll is answered with the revision the client already
// has.
constexpr int kHoldMs = 20000;

// One request waiting for a change. The entry shares ownership of both parts, because the
// responder must last until the answer and the timer until it fires. Whoever answers takes the
// entry out of the table first.
struct HeldPoll {
    std::shared_ptr<LoopbackResponder> responder;
    std::shared_ptr<QTimer> timer;
};

// Waiting polls by user id, in a multi hash because one user can have several open at once. They
// are live objects, not JSON, so they stay outside backend.state.
QMultiHash<QString, HeldPoll> &heldPolls()
{
    static QMultiHash<QString, HeldPoll> polls;
    return polls;
}

// Builds the skeleton on first use, so that the other helpers can index its three keys without
// checking.
Json &feed(DevBackend &backend)
{
    Json &n = backend.state["notifications"];
    if (!n.is_object()) {
        n = {{"revisions", Json::object()}, {"items", Json::object()}, {"nextId", 1}};
    }
    return n;
}

// A user without a counter gets 1, so the first answer is "r1". Reading the revision can therefore
// write to the state.
QString currentRevision(DevBackend &backend, const QString &userId)
{
    Json &revisions = feed(backend)["revisions"];
    const std::string key = userId.toStdString();
    if (!revisions.contains(key)) {
        revisions[key] = 1;
    }
    return QStringLiteral("r") + QString::number(revisions[key].get<qint64>());
}

QString nowText()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// The default notification is made on the first look at a user's list, whoever looks. The returned
// reference can go stale once another user's list is added, since ordered_json keeps the members
// of an object in a vector.
Json &itemsOf(DevBackend &backend, const QString &userId)
{
    Json &items = feed(backend)["items"];
    const std::string key = userId.toStdString();
    if (!items.contains(key)) {
        Json &n = feed(backend);
        // The counter is shared by all users: with nextId at 5 this item becomes "n5" and the next
        // one, for whichever user, "n6".
        const qint64 id = n["nextId"].get<qint64>();
        n["nextId"] = id + 1;
        items[key] = Json::array({Json{{"id", "n" + std::to_string(id)},
                                       {"kind", "SUBSCRIPTION_EXPIRING"},
                                       {"targetId", "subscription"},
                                       {"senderEmail", nullptr},
                                       {"createdAt", nowText().toStdString()},
                                       {"readAt", nullptr},
                                       {"expiresAt", nullptr}}});
    }
    return items[key];
}

// The revision is read at the moment of answering, not when the poll began.
void answerPoll(DevBackend &backend, const QString &userId, const std::shared_ptr<LoopbackResponder> &responder)
{
    if (!responder->isAnswered()) {
        responder->send(DevBackend::json(200, {{"revision", currentRevision(backend, userId).toStdString()}}));
    }
}

} // namespace

void devAccountChanged(DevBackend &backend, const QString &userId)
{
    Json &revisions = feed(backend)["revisions"];
    // Called for its side effect: a user without a counter gets 1 first, so the step below finds a
    // number and makes it 2.
    currentRevision(backend, userId);
    const std::string key = userId.toStdString();
    revisions[key] = revisions[key].get<qint64>() + 1;
    // The polls are copied out and dropped from the table before any is answered, so the loop does
    // not depend on a table that may change, and the copies keep responders and timers alive.
    const QList<HeldPoll> polls = heldPolls().values(userId);
    heldPolls().remove(userId);
    for (const HeldPoll &poll : polls) {
        poll.timer->stop();
        answerPoll(backend, userId, poll.responder);
    }
}

void devAddNotification(DevBackend &backend, const QString &userId, const QString &kind, const QString &targetId)
{
    // Comes before the new id is taken: with a fresh counter the default item gets "n1" and the
    // added one "n2", which goes to the front of the list.
    Json &items = itemsOf(backend, userId);
    Json &n = feed(backend);
    const qint64 id = n["nextId"].get<qint64>();
    n["nextId"] = id + 1;
    items.insert(items.begin(), Json{{"id", "n" + std::to_string(id)},
                                     {"kind", kind.toStdString()},
                                     {"targetId", targetId.toStdString()},
                                     {"senderEmail", kind == QLatin1String("SUPPORT_REPLY") ? Json("support@tovra.example")
                                                                                             : Json(nullptr)},
                                     {"createdAt", nowText().toStdString()},
                                     {"readAt", nullptr},
                                     {"expiresAt", nullptr}});
    devAccountChanged(backend, userId);
}

namespace {

void installNotificationRoutes(DevBackend &backend)
{
    DevBackend *b = &backend;
    backend.routeHeld("GET", QStringLiteral("/api/notifications/changes"),
                      [b](const LoopbackRequest &request, std::shared_ptr<LoopbackResponder> responder) {
                          const auto userId = devAuthenticatedUserId(*b, request);
                          if (!userId) {
                              responder->send(DevBackend::error(401, QStringLiteral("UNAUTHORIZED"),
                                                                QStringLiteral("Sign in first")));
                              return;
                          }
                          const QString revision = request.queryValue(QStringLiteral("revision"));
                          // Only a request that names the current revision waits. Any other value,
                          // such as "r1" when the counter is 3, gets "r3" at once.
                          if (revision != currentRevision(*b, *userId)) {
                              answerPoll(*b, *userId, responder);
                              return;
                          }
                          // Deleted on a later turn: the last owner may let go inside the timer's own signal.
                          std::shared_ptr<QTimer> timer(new QTimer, [](QTimer *t) { t->deleteLater(); });
                          timer->setSingleShot(true);
                          const QString user = *userId;
                          // The timer's slot holds a weak pointer, so the connection does not
                          // prolong the life of the responder.
                          std::weak_ptr<LoopbackResponder> weak = responder;
                          QObject::connect(timer.get(), &QTimer::timeout, [b, user, weak] {
                              auto &polls = heldPolls();
                              // The user may have several polls waiting, so this timer's own entry
                              // is recognised by its responder.
                              for (auto it = polls.find(user); it != polls.end() && it.key() == user; ++it) {
                                  if (it->responder == weak.lock()) {
                                      // The copy keeps the responder and the timer alive past the
                                      // erase. The erase invalidates the iterator, hence the
                                      // break.
                                      const HeldPoll poll = *it;
                                      polls.erase(it);
                                      answerPoll(*b, user, poll.responder);
                                      break;
                                  }
                              }
                          });
                          heldPolls().insert(user, HeldPoll{responder, timer});
                          timer->start(kHoldMs);
                      });

    backend.route("GET", QStringLiteral("/api/notifications"), [b](const LoopbackRequest &request) {
        const auto userId = devAuthenticatedUserId(*b, request);
        if (!userId) {
            return DevBackend::error(401, QStringLiteral("UNAUTHORIZED"), QStringLiteral("Sign in first"));
        }
        return DevBackend::json(200, {{"items", itemsOf(*b, *userId)}});
    });

    backend.route("POST", QStringLiteral("/api/notifications/read/*"), [b](const LoopbackRequest &request) {
        const auto userId = devAuthenticatedUserId(*b, request);
        if (!userId) {
            return DevBackend::error(401, QStringLiteral("UNAUTHORIZED"), QStringLiteral("Sign in first"));
        }
        const QString id = QUrl::fromPercentEncoding(
            request.path.mid(QStringLiteral("/api/notifications/read/").size()).toUtf8());
        // Only the user's own list is searched, so an id from someone else's list ends in the 404
        // below.
        for (Json &item : itemsOf(*b, *userId)) {
            if (item["id"] == id.toStdString()) {
                // Marking an item twice keeps the first reading time and still answers 200.
                if (item["readAt"].is_null()) {
                    item["readAt"] = nowText().toStdString();
                }
                return DevBackend::json(200, {{"ok", true}});
            }
        }
        return DevBackend::error(404, QStringLiteral("NOTIFICATION_NOT_FOUND"), QStringLiteral("No such notification"));
    });
}

} // namespace
} // namespace tovra

TOVRA_DEV_ROUTE_FAMILY(notifications, tovra::installNotificationRoutes);
