/*
 * Drives MethodChannel objects, mostly in pairs that share one BinaryMessenger and one channel
 * name, and checks what the calling side gets back for what the handling side does. A call goes
 * out either with a recording MethodResult, whose reply shows up once the event loop is pumped, or
 * as a coroutine that runSync drives to its end. The test at the end goes below the channels and
 * sends raw bytes through the messenger. Each test makes its own messenger, so a handler
 * registered in one cannot answer calls made in another.
 */
#include "engine/async/run_sync.h"
#include "engine/async/scheduler.h"
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "tests/support/event_pump.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

using namespace tovra;

namespace {

// What the invoking side received.
struct Received {
    enum Kind { None, Success, Error, NotImplemented } kind = None;
    // Counts replies instead of flagging one, so a second delivery shows as 2 even if it carried
    // the same content as the first.
    int answers = 0;
    EncodableValue value;
    QString code;
    QString message;
    EncodableValue details;
};

// The returned result keeps a reference to `r`, so `r` has to outlive any reply that can still
// arrive. Each callback raises `answers` after it has stored its fields, so a test that waits for
// `answers > 0` reads a complete record.
std::unique_ptr<MethodResult> recordInto(Received &r)
{
    return std::make_unique<MethodResultFunctions>(
        [&r](const EncodableValue &value) {
            r.kind = Received::Success;
            r.value = value;
            ++r.answers;
        },
        [&r](const QString &code, const QString &message, const EncodableValue &details) {
            r.kind = Received::Error;
            r.code = code;
            r.message = message;
            r.details = details;
            ++r.answers;
        },
        [&r] {
            r.kind = Received::NotImplemented;
            ++r.answers;
        });
}

// What a handler is told to answer. Received::Kind is separate because it also needs None, the
// state before any reply has come.
enum class Reply { Success, Error, NotImplemented };

// Answers every call with `reply`, echoing the arguments back.
MethodCallHandler answering(Reply reply, std::optional<MethodCall> *seen = nullptr)
{
    // `seen` is captured as a plain pointer, so the optional behind it must live as long as the
    // handler can be called. Null, the default, skips the recording.
    return [reply, seen](const MethodCall &call, std::unique_ptr<MethodResult> result) {
        if (seen) {
            *seen = call;
        }
        switch (reply) {
        case Reply::Success:
            // The reply is a map that carries the method name too, so a test can check which call
            // was answered, or use isMap() alone to tell this answer from a null or an error.
            result->success(makeEncodableMap({{"echo", call.arguments}, {"method", call.method}}));
            break;
        case Reply::Error:
            result->error(QStringLiteral("UPDATE_INSTALL"), QStringLiteral("Windows could not start the installer"),
                          std::int32_t(5));
            break;
        case Reply::NotImplemented:
            result->notImplemented();
            break;
        }
    };
}

// Takes the call by value because the body reads it after a suspension. A reference could point at
// a dead object by the time the loop resumes the coroutine.
QCoro::Task<EncodableValue> echoLater(MethodCall call)
{
    // Suspending first makes the answer come after the handler has already returned to its caller,
    // which is the path a plain handler with an immediate reply does not cover.
    co_await Scheduler::instance().yieldToLoop();
    co_return EncodableValue(makeEncodableMap({{"echo", call.arguments}, {"method", call.method}}));
}

} // namespace

// The host answers "tovra/app_update" for the application; the application answers
// "tovra/window_lifecycle" for the host. Either way the messenger routes a call on a channel
// name to the handler registered for that name, and all three reply kinds come back.
TEST(MethodChannel, RepliesOfAllThreeKindsReachTheCallerInBothDirections)
{
    struct Case {
        const char *channel;
        Reply reply;
    };
    // Two channel names times three replies gives six runs, each with its own messenger and
    // channels.
    const std::vector<Case> cases = {
        {"tovra/app_update", Reply::Success},          {"tovra/app_update", Reply::Error},
        {"tovra/app_update", Reply::NotImplemented},   {"tovra/window_lifecycle", Reply::Success},
        {"tovra/window_lifecycle", Reply::Error},      {"tovra/window_lifecycle", Reply::NotImplemented},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.channel) + " reply " + std::to_string(int(c.reply)));
        // Declared before the channels, so it is destroyed after them and they can still
        // unregister from it.
        BinaryMessenger messenger;
        MethodChannel handlerSide(QString::fromLatin1(c.channel), &messenger);
        MethodChannel callerSide(QString::fromLatin1(c.channel), &messenger);
        std::optional<MethodCall> seen;
        handlerSide.setMethodCallHandler(answering(c.reply, &seen));
        const EncodableValue args = makeEncodableMap({{"path", "C:\\x\\setup.exe"}, {"n", std::int64_t(3)}});

        // Callback form.
        Received received;
        callerSide.invokeMethod(QStringLiteral("installWindows"), args, recordInto(received));
        // The reply can only follow the handler's run, so once it has arrived `seen` is filled too
        // and needs no wait of its own.
        ASSERT_TRUE(pumpEventsUntil([&] { return received.answers > 0; }, /*flushDeletes=*/false));
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->method, QStringLiteral("installWindows"));
        EXPECT_EQ(seen->arguments, args);
        switch (c.reply) {
        case Reply::Success:
            EXPECT_EQ(received.kind, Received::Success);
            EXPECT_EQ(received.value.value("echo"), args);
            break;
        case Reply::Error:
            EXPECT_EQ(received.kind, Received::Error);
            EXPECT_EQ(received.code, QStringLiteral("UPDATE_INSTALL"));
            EXPECT_EQ(received.message, QStringLiteral("Windows could not start the installer"));
            EXPECT_EQ(received.details, EncodableValue(std::int32_t(5)));
            break;
        case Reply::NotImplemented:
            EXPECT_EQ(received.kind, Received::NotImplemented);
            break;
        }
        // The wait above stops at the first reply. These extra turns give a duplicate the chance
        // to arrive before the count is checked.
        pumpEventTurns(20, /*flushDeletes=*/false);
        EXPECT_EQ(received.answers, 1);

        // Coroutine form.
        switch (c.reply) {
        case Reply::Success:
            // In the coroutine form a success reply is the return value of the awaited call. The
            // handler echoes the method name, so "version" comes back under "method".
            EXPECT_EQ(runSync(callerSide.invoke(QStringLiteral("version"), args)).value("method"),
                      EncodableValue("version"));
            break;
        case Reply::Error:
            // An error reply surfaces as an exception here. EXPECT_THROW could check its type but
            // not its fields, so the block catches it by hand, and ADD_FAILURE reports the case
            // where nothing was thrown.
            try {
                runSync(callerSide.invoke(QStringLiteral("installWindows"), args));
                ADD_FAILURE() << "no error";
            } catch (const MethodChannelError &error) {
                EXPECT_EQ(error.code, QStringLiteral("UPDATE_INSTALL"));
                EXPECT_EQ(error.message, QStringLiteral("Windows could not start the installer"));
                EXPECT_EQ(error.details, EncodableValue(std::int32_t(5)));
            }
            break;
        case Reply::NotImplemented:
            // NotImplemented has an exception type of its own, so a caller can tell a missing
            // feature from a failed one without comparing codes.
            EXPECT_THROW(runSync(callerSide.invoke(QStringLiteral("installPermission"))), MethodNotImplementedError);
            break;
        }
    }
}

// Sends three calls before the loop gets a turn, then compares the handler's log with the sending
// order. For m0 to m2 the log must hold six entries, each "handled" followed directly by its own
// "answered".
TEST(MethodChannel, CallsAndRepliesArriveOnLaterTurnsInOrder)
{
    BinaryMessenger messenger;
    MethodChannel host(QStringLiteral("tovra/app_update"), &messenger);
    MethodChannel app(QStringLiteral("tovra/app_update"), &messenger);
    std::vector<QString> order;
    host.setMethodCallHandler([&](const MethodCall &call, std::unique_ptr<MethodResult> result) {
        order.push_back(QStringLiteral("handled ") + call.method);
        result->success(call.method);
        order.push_back(QStringLiteral("answered ") + call.method);
    });
    // Sized up front and never grown, because recordInto keeps references to the elements and a
    // reallocation would leave them dangling.
    std::vector<Received> received(3);
    for (int i = 0; i < 3; ++i) {
        app.invokeMethod(QStringLiteral("m%1").arg(i), EncodableValue(), recordInto(received[std::size_t(i)]));
    }
    EXPECT_TRUE(order.empty()) << "a call is never handled inside invokeMethod";
    // Waits for the last reply only. The checks below read the first two as well, so they also
    // rely on replies arriving in the order of the calls; one still on its way would show as a
    // null value.
    ASSERT_TRUE(pumpEventsUntil([&] { return received[2].answers > 0; }, /*flushDeletes=*/false));
    const std::vector<QString> expected = {
        QStringLiteral("handled m0"), QStringLiteral("answered m0"), QStringLiteral("handled m1"),
        QStringLiteral("answered m1"), QStringLiteral("handled m2"), QStringLiteral("answered m2")};
    EXPECT_EQ(order, expected) << "a reply is never delivered inside the handler's answer";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(received[std::size_t(i)].value, EncodableValue(QStringLiteral("m%1").arg(i)));
    }
}

TEST(MethodChannel, WithoutAHandlerEveryCallIsNotImplemented)
{
    BinaryMessenger messenger;
    MethodChannel lifecycle(QStringLiteral("tovra/window_lifecycle"), &messenger);
    MethodChannel host(QStringLiteral("tovra/window_lifecycle"), &messenger);

    // Nothing is registered under the name yet, but the caller still gets an answer and is not
    // left waiting.
    EXPECT_THROW(runSync(host.invoke(QStringLiteral("exitRequested"))), MethodNotImplementedError);

    lifecycle.setMethodCallHandler(answering(Reply::Success));
    // Proves the handler was in place, so the NotImplemented after its removal comes from the
    // removal.
    EXPECT_TRUE(runSync(host.invoke(QStringLiteral("exitRequested"))).isMap());

    lifecycle.setMethodCallHandler({}); // removing
    Received received;
    host.invokeMethod(QStringLiteral("exitRequested"), EncodableValue(), recordInto(received));
    ASSERT_TRUE(pumpEventsUntil([&] { return received.answers > 0; }, /*flushDeletes=*/false));
    EXPECT_EQ(received.kind, Received::NotImplemented);

    // The same through the async form's removal.
    lifecycle.setAsyncMethodCallHandler(echoLater);
    EXPECT_TRUE(runSync(host.invoke(QStringLiteral("exitRequested"))).isMap());
    lifecycle.setAsyncMethodCallHandler({});
    EXPECT_THROW(runSync(host.invoke(QStringLiteral("exitRequested"))), MethodNotImplementedError);
}

TEST(MethodChannel, EachSideWorksOnItsOwnCopyAndTypesSurvive)
{
    BinaryMessenger messenger;
    MethodChannel host(QStringLiteral("c"), &messenger);
    MethodChannel app(QStringLiteral("c"), &messenger);
    EncodableValue stored;
    host.setAsyncMethodCallHandler([&stored](MethodCall call) -> QCoro::Task<EncodableValue> {
        // Copied before the map is changed, so the handler returns what it was sent while `stored`
        // keeps the changed version. With the five entries below, the result has five and `stored`
        // has six.
        EncodableValue received = call.arguments;
        // The handler changes what it got; the caller's value must not move.
        if (auto *map = call.arguments.getIf<EncodableMap>()) {
            map->insert_or_assign(EncodableValue("added by handler"), EncodableValue(true));
        }
        stored = call.arguments;
        co_return received;
    });
    const EncodableValue args = makeEncodableMap({
        {"int32", std::int32_t(1)},
        {"int64", std::int64_t(1)},
        {"negative zero", -0.0},
        {"text", "ü"},
        {"bytes", std::vector<std::uint8_t>{1, 2, 3}},
    });
    // A separate copy goes into the call, so comparing it with `args` afterwards would reveal any
    // change made to the sent value.
    EncodableValue sent = args;
    EncodableValue result = runSync(app.invoke(QStringLiteral("m"), sent));
    EXPECT_EQ(sent, args);
    EXPECT_EQ(result, args) << "int32 vs int64 and -0.0 must survive the bytes";
    EXPECT_EQ(stored.mapIf()->size(), args.mapIf()->size() + 1);
    // Emptying the returned map and then finding the handler's map still at six entries shows that
    // the two share no storage.
    result.getIf<EncodableMap>()->clear();
    EXPECT_EQ(stored.mapIf()->size(), args.mapIf()->size() + 1) << "the result is the caller's own copy";
}

TEST(MethodChannel, ArgumentsThatCannotBeEncodedFailAtTheCall)
{
    BinaryMessenger messenger;
    MethodChannel app(QStringLiteral("c"), &messenger);
    const EncodableValue bad(std::string("\xff\xfe"));
    // The arguments are encoded inside invokeMethod, so the CodecError leaves the call itself: no
    // event loop turn is needed and no reply is involved. In the coroutine form below the same
    // error comes out of the awaited call.
    EXPECT_THROW(app.invokeMethod(QStringLiteral("m"), bad), CodecError);
    EXPECT_THROW(runSync(app.invoke(QStringLiteral("m"), bad)), CodecError);
}

// Each case throws from inside a coroutine handler and checks the reply the caller sees. A
// MethodChannelError keeps its three parts, MethodNotImplementedError becomes the NotImplemented
// reply, and any other std::exception becomes code "error" with what() as message and null
// details.
TEST(MethodChannel, CoroutineHandlerFailuresBecomeReplies)
{
    struct Case {
        const char *name;
        std::function<void()> fail;
        Reply expected;
        QString code;
        QString message;
        EncodableValue details;
    };
    const std::vector<Case> cases = {
        {"channel error keeps code, message and details",
         [] { throw MethodChannelError(QStringLiteral("INVALID_UPDATE"), QStringLiteral("Installer integrity verification failed"), 7); },
         Reply::Error, QStringLiteral("INVALID_UPDATE"), QStringLiteral("Installer integrity verification failed"), 7},
        {"not implemented", [] { throw MethodNotImplementedError(QStringLiteral("Unsupported tray command: x")); },
         Reply::NotImplemented, {}, {}, {}},
        {"any other exception", [] { throw std::runtime_error("disk on fire"); }, Reply::Error,
         QStringLiteral("error"), QStringLiteral("disk on fire"), EncodableValue()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BinaryMessenger messenger;
        MethodChannel handlerSide(QStringLiteral("tovra/window_lifecycle"), &messenger);
        MethodChannel callerSide(QStringLiteral("tovra/window_lifecycle"), &messenger);
        auto fail = c.fail;
        // The lambda's captures live in the closure, not in the coroutine frame, so the registered
        // handler must stay alive until `fail` has run after the wait. The channel and the
        // messenger stay in scope until the reply is in.
        handlerSide.setAsyncMethodCallHandler([fail](MethodCall) -> QCoro::Task<EncodableValue> {
            co_await Scheduler::instance().yieldToLoop(); // fails after having waited
            fail();
            co_return EncodableValue();
        });
        Received received;
        callerSide.invokeMethod(QStringLiteral("exitRequested"), EncodableValue(), recordInto(received));
        ASSERT_TRUE(pumpEventsUntil([&] { return received.answers > 0; }, /*flushDeletes=*/false));
        // A NotImplemented reply carries no text, so the exception's message has nothing to be
        // compared with and only the kind is checked.
        if (c.expected == Reply::NotImplemented) {
            EXPECT_EQ(received.kind, Received::NotImplemented);
        } else {
            EXPECT_EQ(received.kind, Received::Error);
            EXPECT_EQ(received.code, c.code);
            EXPECT_EQ(received.message, c.message);
            EXPECT_EQ(received.details, c.details);
        }
    }
}

// One handler plays four behaviours, picked by method name: dropping the result, answering it
// three times, throwing, and keeping it for later. Each call must end in a single reply.
TEST(MethodChannel, HandlerSideAnswersExactlyOnce)
{
    BinaryMessenger messenger;
    MethodChannel host(QStringLiteral("c"), &messenger);
    MethodChannel app(QStringLiteral("c"), &messenger);
    // Takes over the result of a call the handler leaves open, so that it survives the handler's
    // return.
    std::unique_ptr<MethodResult> kept;
    host.setMethodCallHandler([&](const MethodCall &call, std::unique_ptr<MethodResult> result) {
        if (call.method == QLatin1String("drop")) {
            return; // destroyed unanswered
        }
        if (call.method == QLatin1String("twice")) {
            // The first answer uses up the reply and the two after it must have no effect. The
            // caller ends with one answer, of kind Success.
            result->success(1);
            result->error(QStringLiteral("LATE"));
            result->notImplemented();
            return;
        }
        if (call.method == QLatin1String("throw")) {
            throw std::runtime_error("handler broke");
        }
        kept = std::move(result); // answered later
    });

    // Destroying a result that was never answered sends NotImplemented, so a forgotten reply
    // cannot leave the caller waiting.
    EXPECT_THROW(runSync(app.invoke(QStringLiteral("drop"))), MethodNotImplementedError);

    Received twice;
    app.invokeMethod(QStringLiteral("twice"), EncodableValue(), recordInto(twice));
    ASSERT_TRUE(pumpEventsUntil([&] { return twice.answers > 0; }, /*flushDeletes=*/false));
    pumpEventTurns(20, /*flushDeletes=*/false);
    EXPECT_EQ(twice.answers, 1);
    EXPECT_EQ(twice.kind, Received::Success);

    // An exception from a plain handler turns into the same "error" reply as one from a coroutine
    // handler, and does not escape into the event loop.
    try {
        runSync(app.invoke(QStringLiteral("throw")));
        ADD_FAILURE() << "no error";
    } catch (const MethodChannelError &error) {
        EXPECT_EQ(error.code, QStringLiteral("error"));
        EXPECT_EQ(error.message, QStringLiteral("handler broke"));
    }

    Received later;
    app.invokeMethod(QStringLiteral("later"), EncodableValue(), recordInto(later));
    // Waits for the handler to have stored the result, since no reply is due yet. While `kept`
    // holds the result unanswered, the call stays open, which the count of 0 confirms.
    ASSERT_TRUE(pumpEventsUntil([&] { return kept != nullptr; }, /*flushDeletes=*/false));
    pumpEventTurns(20, /*flushDeletes=*/false);
    EXPECT_EQ(later.answers, 0);
    kept->error(QStringLiteral("UPDATE_INSTALL_NOT_READY"), QStringLiteral("Installer did not acknowledge readiness"));
    ASSERT_TRUE(pumpEventsUntil([&] { return later.answers > 0; }, /*flushDeletes=*/false));
    EXPECT_EQ(later.code, QStringLiteral("UPDATE_INSTALL_NOT_READY"));
    EXPECT_TRUE(later.details.isNull());
}

TEST(MethodChannel, MalformedBytesOnEitherSideBecomeErrors)
{
    BinaryMessenger messenger;
    MethodChannel host(QStringLiteral("good"), &messenger);
    bool handlerRan = false;
    host.setMethodCallHandler([&](const MethodCall &, std::unique_ptr<MethodResult> result) {
        handlerRan = true;
        result->success();
    });
    std::optional<QByteArray> rawReply;
    // Goes past MethodChannel on the sending side, because a channel would encode a proper name.
    // The bytes form an int32 where the call's method name has to be a string.
    messenger.send(QStringLiteral("good"), QByteArray::fromHex("0301000000"), // name is not a string
                   [&](const QByteArray &reply) { rawReply = reply; });
    ASSERT_TRUE(pumpEventsUntil([&] { return rawReply.has_value(); }, /*flushDeletes=*/false));
    EXPECT_FALSE(handlerRan);
    // The raw reply has to be decoded by hand. Decoding an error envelope throws the error it
    // carries, so the catch block is the expected path.
    try {
        StandardMethodCodec::instance().decodeEnvelope(*rawReply);
        ADD_FAILURE() << "no error envelope";
    } catch (const MethodChannelError &error) {
        EXPECT_EQ(error.code, QStringLiteral("MALFORMED_CALL"));
    }

    // Now the handling side is raw and sends a reply that starts with an envelope byte the codec
    // refuses. The caller sees a MethodChannelError with its own code, not the CodecError from
    // decoding.
    messenger.setMessageHandler(QStringLiteral("bad"),
                                [](const QByteArray &, BinaryReply reply) { reply(QByteArray::fromHex("0200")); });
    MethodChannel app(QStringLiteral("bad"), &messenger);
    try {
        runSync(app.invoke(QStringLiteral("m")));
        ADD_FAILURE() << "no error";
    } catch (const MethodChannelError &error) {
        EXPECT_EQ(error.code, QStringLiteral("MALFORMED_REPLY"));
    }
}

TEST(MethodChannel, DestroyingAChannelRemovesOnlyItsOwnHandler)
{
    BinaryMessenger messenger;
    MethodChannel caller(QStringLiteral("tovra/app_update"), &messenger);
    {
        MethodChannel first(QStringLiteral("tovra/app_update"), &messenger);
        // The handler goes away with `first` at the end of this scope, and later calls are
        // answered as if none had been set.
        first.setMethodCallHandler(answering(Reply::Success));
    }
    EXPECT_FALSE(messenger.hasMessageHandler(QStringLiteral("tovra/app_update")));
    EXPECT_THROW(runSync(caller.invoke(QStringLiteral("version"))), MethodNotImplementedError);

    auto old = std::make_unique<MethodChannel>(QStringLiteral("tovra/app_update"), &messenger);
    old->setMethodCallHandler(answering(Reply::Error));
    // Registers under the same name while `old` still exists, so its handler replaces the older
    // one. When `old` is destroyed it must notice that the registered handler is no longer its
    // own. The two answer differently, so a map can only come from the successor; a wrong removal
    // would throw MethodNotImplementedError.
    MethodChannel successor(QStringLiteral("tovra/app_update"), &messenger);
    successor.setMethodCallHandler(answering(Reply::Success));
    old.reset();
    EXPECT_TRUE(runSync(caller.invoke(QStringLiteral("version"))).isMap());
}

TEST(MethodChannel, ChannelOutlivingItsMessengerFailsCalls)
{
    auto messenger = std::make_unique<BinaryMessenger>();
    MethodChannel app(QStringLiteral("c"), messenger.get());
    // The channel was given a raw pointer and now outlives its target. It has to know the
    // messenger is gone and fail the call with CHANNEL_CLOSED.
    messenger.reset();
    try {
        runSync(app.invoke(QStringLiteral("m")));
        ADD_FAILURE() << "no error";
    } catch (const MethodChannelError &error) {
        EXPECT_EQ(error.code, QStringLiteral("CHANNEL_CLOSED"));
    }
    app.setMethodCallHandler(answering(Reply::Success)); // harmless
}

// An empty reply is how the messenger says that nobody answered, be it for want of a handler or
// because the handler let go of its reply. The channel tests see the missing handler as
// MethodNotImplementedError.
TEST(BinaryMessenger, UnansweredOrUnroutedMessagesGetAnEmptyReply)
{
    BinaryMessenger messenger;
    std::vector<QByteArray> replies;
    messenger.send(QStringLiteral("nobody"), QByteArray("x"), [&](const QByteArray &r) { replies.push_back(r); });
    BinaryReply keptReply;
    messenger.setMessageHandler(QStringLiteral("keeps"), [&](const QByteArray &, BinaryReply reply) { keptReply = reply; });
    messenger.setMessageHandler(QStringLiteral("drops"), [](const QByteArray &, BinaryReply) {});
    messenger.send(QStringLiteral("drops"), QByteArray("y"), [&](const QByteArray &r) { replies.push_back(r); });
    // The prefix marks this reply, so it cannot be mistaken for one of the two empty ones.
    messenger.send(QStringLiteral("keeps"), QByteArray("z"), [&](const QByteArray &r) { replies.push_back("kept:" + r); });
    // Three messages are sent but only two replies are due, because the handler for "keeps" still
    // holds its reply object.
    ASSERT_TRUE(pumpEventsUntil([&] { return replies.size() == 2 && keptReply; }, /*flushDeletes=*/false));
    EXPECT_EQ(replies, (std::vector<QByteArray>{QByteArray(), QByteArray()}));

    // Copies of a reply share one chance to answer. Once `copy` has used it, the call through
    // `keptReply` does nothing, so the list stops at three entries.
    BinaryReply copy = keptReply;
    copy(QByteArray("answer"));
    keptReply(QByteArray("second answer is ignored"));
    ASSERT_TRUE(pumpEventsUntil([&] { return replies.size() == 3; }, /*flushDeletes=*/false));
    pumpEventTurns(20, /*flushDeletes=*/false);
    EXPECT_EQ(replies.back(), QByteArray("kept:answer"));
    EXPECT_EQ(replies.size(), 3u);
}
