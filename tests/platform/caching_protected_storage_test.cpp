/*
 * Checks a cache placed in front of a protected store, using a fake store that logs its calls. A
 * value, or the fact that there is none, is remembered after the first read; a write, a removal or
 * a failure makes the next read go to the store again. The tests judge this by both the value
 * returned and the number of logged reads, since a stale cache can hold the right value by chance.
 * The last test interleaves a read with a write.
 */
#include "platform/caching_protected_storage.h"

#include "engine/async/run_sync.h"
#include "tests/support/fake_platform.h"

#include <QTimer>

#include <gtest/gtest.h>

namespace tovra {
namespace {

const QString kKey = QStringLiteral("tovra.backend.access_token.v1");

class CachingProtectedStorageTest : public ::testing::Test {
protected:
    CachingProtectedStorageTest()
    {
        auto owned = std::make_unique<FakeProtectedStorage>();
        // The raw pointer is taken before ownership moves into the cache, and is good for as long
        // as the cache lives.
        store = owned.get();
        cache = std::make_unique<CachingProtectedStorage>(std::move(owned));
    }

    int readsOfKey() const { return int(store->calls.count(QStringLiteral("read ") + kKey)); }

    FakeProtectedStorage *store = nullptr;
    std::unique_ptr<CachingProtectedStorage> cache;
};

TEST_F(CachingProtectedStorageTest, RepeatedReadsAskTheStoreOnce)
{
    store->entries.insert(kKey, QStringLiteral("token-1"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(runSync(cache->read(kKey)), QStringLiteral("token-1"));
    }
    EXPECT_EQ(runSync(cache->read(QStringLiteral("absent"))), std::nullopt);
    EXPECT_EQ(runSync(cache->read(QStringLiteral("absent"))), std::nullopt);
    // The log shows one read for each key, so the answer that a key is absent is remembered too.
    EXPECT_EQ(store->calls, (QStringList{QStringLiteral("read ") + kKey, QStringLiteral("read absent")}));
}

// A write or removal, failed or not, sends the next read to the store: a read-back
// after a write checks what the store really holds.
TEST_F(CachingProtectedStorageTest, WritesAndRemovalsSendTheNextReadToTheStore)
{
    struct Case {
        const char *name;
        std::function<void(CachingProtectedStorage &, FakeProtectedStorage &)> change;
        std::optional<QString> expected;
    };
    const std::vector<Case> cases = {
        {"write", [](CachingProtectedStorage &c, FakeProtectedStorage &) { runSync(c.write(kKey, QStringLiteral("token-2"))); },
         QStringLiteral("token-2")},
        {"remove", [](CachingProtectedStorage &c, FakeProtectedStorage &) { runSync(c.remove(kKey)); }, std::nullopt},
        {"failed write",
         [](CachingProtectedStorage &c, FakeProtectedStorage &s) {
             s.failWrites.insert(kKey);
             EXPECT_THROW(runSync(c.write(kKey, QStringLiteral("token-2"))), ProtectedStorageError);
             // The entry is changed behind the cache's back, so this text can be returned only if
             // the store was asked again.
             s.entries.insert(kKey, QStringLiteral("changed by the store"));
         },
         QStringLiteral("changed by the store")},
        {"failed remove",
         [](CachingProtectedStorage &c, FakeProtectedStorage &s) {
             // The token is the same before and after a failed removal, so in this case it is the
             // read count below that proves the store was asked.
             s.failRemoves.insert(kKey);
             EXPECT_THROW(runSync(c.remove(kKey)), ProtectedStorageError);
         },
         QStringLiteral("token-1")},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto owned = std::make_unique<FakeProtectedStorage>();
        FakeProtectedStorage &fake = *owned;
        CachingProtectedStorage caching(std::move(owned));
        fake.entries.insert(kKey, QStringLiteral("token-1"));
        ASSERT_EQ(runSync(caching.read(kKey)), QStringLiteral("token-1"));
        testCase.change(caching, fake);
        EXPECT_EQ(runSync(caching.read(kKey)), testCase.expected);
        // One read fills the cache and one follows the change.
        EXPECT_EQ(fake.calls.count(QStringLiteral("read ") + kKey), 2);
    }
}

TEST_F(CachingProtectedStorageTest, FailedReadsAreNotKept)
{
    store->failReads.insert(kKey);
    EXPECT_THROW(runSync(cache->read(kKey)), ProtectedStorageError);
    store->failReads.clear();
    store->entries.insert(kKey, QStringLiteral("token-1"));
    EXPECT_EQ(runSync(cache->read(kKey)), QStringLiteral("token-1"));
    EXPECT_EQ(readsOfKey(), 2);
}

// A read that saw the old value while a write was under way must not bring the
// old token back for later reads.
TEST_F(CachingProtectedStorageTest, AReadOverlappingAWriteIsNotKept)
{
    store->entries.insert(kKey, QStringLiteral("old"));
    store->gate.close();
    std::optional<QString> overlapped;
    bool readDone = false;
    bool writeDone = false;
    // The coroutines reach their captures through the lambda objects, so `read` and `write` must
    // outlive both tasks.
    auto read = [&]() -> QCoro::Task<void> {
        overlapped = co_await cache->read(kKey);
        readDone = true;
    };
    auto write = [&]() -> QCoro::Task<void> {
        co_await cache->write(kKey, QStringLiteral("new"));
        writeDone = true;
    };
    // A QCoro task starts running when it is called, so the read is under way before the write
    // begins.
    QCoro::Task<void> reading = read();
    QCoro::Task<void> writing = write();
    // The timer fires from the event loop, and so after both calls have been started against the
    // closed gate.
    QTimer::singleShot(0, &store->gate, [&] { store->gate.open(); });
    runSync(std::move(writing));
    runSync(std::move(reading));
    ASSERT_TRUE(readDone && writeDone);
    EXPECT_EQ(overlapped, QStringLiteral("old")) << "the fake answers the read before the write lands";
    EXPECT_EQ(runSync(cache->read(kKey)), QStringLiteral("new"));
    // The overlapped read and the one after it. A count of 1 would mean the old value had been
    // kept.
    EXPECT_EQ(readsOfKey(), 2);
}

} // namespace
} // namespace tovra
