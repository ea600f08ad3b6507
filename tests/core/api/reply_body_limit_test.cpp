/*
 * Checks that ReplyBodyLimit stops a network reply whose body grows past a cap and hands over
 * whole one that does not. Each case sends a request to a local server, attaches the limit to the
 * reply before the event loop runs again, then pumps events until the reply finishes. The first
 * test uses endless bodies and measures the most bytes held at once, and the second probes the
 * exact boundary. That measure is static and outlives a single limit, so it is reset before each
 * measured case.
 */
#include "core/api/reply_body_limit.h"

#include "tests/support/event_pump.h"
#include "tests/support/full_speed_http_sender.h"
#include "tests/support/loopback_http_server.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tovra {
namespace {

// 262144 bytes, used both as the limit and as the size of the largest body that must still pass.
constexpr qint64 kCap = 256 * 1024;

// Defers the deletion to the event loop, since a reply may still have events of its own to
// deliver. One still pending when the fixture ends goes with the manager, its parent.
struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};
using Reply = std::unique_ptr<QNetworkReply, DeleteLater>;

class ReplyBodyLimitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen());
        ReplyBodyLimit::resetLargestHeldBytesForTests();
    }

    Reply get(const QString &origin)
    {
        return Reply(manager.get(QNetworkRequest(QUrl(origin + QStringLiteral("/body")))));
    }
    // The ways a request is sent: with no upload it starts at once, with one
    // (even an empty one) on the event loop's next turn.
    enum class Send { get, upload, emptyUpload };
    Reply send(Send how, const QString &origin)
    {
        if (how == Send::get) {
            return get(origin);
        }
        const QNetworkRequest request(QUrl(origin + QStringLiteral("/body")));
        return Reply(manager.sendCustomRequest(request, "POST", how == Send::upload ? QByteArray("{}") : QByteArray()));
    }
    // Sends `reply` for every request to the loopback server.
    void answer(const LoopbackReply &reply)
    {
        // The handler keeps its own copy of the reply, because it runs later, when the event loop
        // turns, and callers pass temporaries.
        server.setHandler([reply](const LoopbackRequest &, std::shared_ptr<LoopbackResponder> responder) {
            responder->send(reply);
        });
    }
    // Gives false if the pump ends before the reply has finished. Deferred deletions are not
    // flushed while waiting.
    bool finishes(QNetworkReply *reply)
    {
        return pumpEventsUntil([reply] { return reply->isFinished(); }, /*flushDeletes=*/false);
    }

    QNetworkAccessManager manager;
    LoopbackHttpServer server;
};

TEST_F(ReplyBodyLimitTest, AnEndlessBodyEndsAtTheCapWithNoMoreHeldThanTheCapAndOneRead)
{
    struct Sender {
        const char *name;
        bool fullSpeed;
        // The event loop stays busy until the sender can write no more: everything
        // a client takes off the connection by then waits for the loop at once.
        bool loopBusy;
    };
    // A busy loop is paired only with a full-speed sender, because that step uses the sender
    // object, which the paced case does not create.
    const Sender senders[] = {
        {"a sender at full speed while the event loop is busy", true, true},
        {"a sender at full speed", true, false},
        {"a sender paced by the event loop", false, false},
    };
    const std::pair<Send, const char *> sends[] = {
        {Send::get, "no upload"},
        {Send::upload, "an upload"},
        {Send::emptyUpload, "an empty upload"},
    };
    for (const Sender &c : senders) {
        for (const auto &[how, sendName] : sends) {
            SCOPED_TRACE(std::string(c.name) + ", a request with " + sendName);
            ReplyBodyLimit::resetLargestHeldBytesForTests();
            std::optional<FullSpeedHttpSender> sender;
            if (c.fullSpeed) {
                sender.emplace();
                ASSERT_FALSE(sender->origin().isEmpty());
            } else {
                answer(LoopbackReply::endlessChunked(200, "application/json"));
            }
            Reply reply = send(how, sender ? sender->origin() : server.origin());
            // Has to come before any events are pumped, or body bytes could arrive with no bound
            // on them. Declared after the reply, it is also destroyed before the reply is handed
            // over for deletion.
            ReplyBodyLimit limit(reply.get(), kCap);
            if (sender) {
                // The body starts once the request has gone out, its bound set.
                ASSERT_TRUE(pumpEventsUntil([&] { return sender->requestsHeld() == 1; }, /*flushDeletes=*/false));
                sender->answer();
            }
            if (c.loopBusy) {
                // Blocks without pumping events, so nothing on this thread's loop can take bytes
                // meanwhile. The sender halts only once the client side stops draining the
                // connection.
                ASSERT_TRUE(sender->waitUntilStreamHalts());
                // The client stopped taking the stream long before it ended.
                EXPECT_FALSE(sender->reachedStop());
            }
            // Ended while it was read: no time-out waits for it.
            ASSERT_TRUE(finishes(reply.get()));
            EXPECT_TRUE(limit.exceeded());
            // The error Qt reports for a reply that was aborted, which shows that the client ended
            // the transfer.
            EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
            // A refused body is dropped whole, so the caller cannot mistake its first part for a
            // complete one.
            EXPECT_TRUE(limit.takeBody().isEmpty());
            // Guards the next check, which would also pass if nothing had been measured.
            EXPECT_GT(ReplyBodyLimit::largestHeldBytesForTests(), 0);
            EXPECT_LE(ReplyBodyLimit::largestHeldBytesForTests(), kCap + ReplyBodyLimit::kReadBytes);
        }
    }
}

TEST_F(ReplyBodyLimitTest, ABodyWithinTheCapIsReadWholeAndOnePastItIsRefused)
{
    const QByteArray atCap(kCap, 'a');
    // Frames a body by hand as HTTP chunks: size in hexadecimal, line break, data, line break. The
    // 262144 bytes at the cap become 262 pieces marked 3e8 and a last one of 144 bytes marked 90.
    // With no total announced, only counting can find the extra byte.
    const auto chunked = [](const QByteArray &body) {
        LoopbackReply reply = LoopbackReply::text(200, {}, "application/json");
        reply.headers.add("Transfer-Encoding", "chunked");
        for (qsizetype at = 0; at < body.size(); at += 1000) {
            const QByteArray piece = body.mid(at, 1000);
            reply.body += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        }
        // The zero-size chunk marks the end of the body; without it the client would keep waiting
        // for more.
        reply.body += "0\r\n\r\n";
        return reply;
    };
    struct Case {
        const char *name;
        LoopbackReply reply;
        std::optional<QByteArray> body; // nothing: refused
    };
    const Case cases[] = {
        {"exactly at the cap, its length announced", LoopbackReply::text(200, atCap, "application/json"), atCap},
        {"exactly at the cap, in small chunks", chunked(atCap), atCap},
        {"an error reply within the cap", LoopbackReply::text(502, "<html>bad gateway</html>", "text/html"),
         QByteArray("<html>bad gateway</html>")},
        {"empty", LoopbackReply::empty(204), QByteArray()},
        {"one byte past, its length announced", LoopbackReply::text(200, atCap + 'b', "application/json"),
         std::nullopt},
        {"one byte past, in small chunks", chunked(atCap + 'b'), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.reply);
        Reply reply = get(server.origin());
        ReplyBodyLimit limit(reply.get(), kCap);
        ASSERT_TRUE(finishes(reply.get()));
        // Needed beside the body check, since a refused body and the empty 204 reply both give an
        // empty result.
        EXPECT_EQ(limit.exceeded(), !c.body.has_value());
        EXPECT_EQ(limit.takeBody(), c.body.value_or(QByteArray()));
    }
}

} // namespace
} // namespace tovra
