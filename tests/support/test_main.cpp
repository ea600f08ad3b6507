#include "tests/support/process_wide_state_guard.h"
#include "tests/support/test_folders.h"

#include <QApplication>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

namespace {

// Every test starts from the process-wide state of a fresh process, whatever the
// test before it left behind.
class ProcessWideStateReset : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override { tovra::ProcessWideStateGuard::resetAll(); }
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    if (qEnvironmentVariableIsEmpty("TOVRA_TEST_BINARY_DIR")) {
        qputenv("TOVRA_TEST_BINARY_DIR", tovra::testing::testProgramDir().toUtf8());
    }
    QApplication application(argc, argv);
    testing::InitGoogleMock(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new ProcessWideStateReset);
    const int result = RUN_ALL_TESTS();
    // What the last test left (the process-wide objects, clients deleted later) ends
    // before the process does: a network thread still running while the libraries'
    // statics go can crash the exit, and under LeakSanitizer hang it.
    tovra::ProcessWideStateGuard::resetAll();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}
