#pragma once

// Golden texts: files kept beside the tests that pin a generated text. With
// TOVRA_UPDATE_GOLDEN=1 the file is written from the actual text instead (then
// read the diff before committing).

#include "tests/support/test_folders.h"

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

namespace tovra::test {

// `folder` is relative to the source tree, e.g. "tests/core/vpn/config/golden".
inline void expectGoldenText(const QString &folder, const QString &name, const QString &actual)
{
    const QString path = tovra::testing::testSourceDir() + QLatin1Char('/') + folder + QLatin1Char('/') + name;
    QFile file(path);
    if (qEnvironmentVariable("TOVRA_UPDATE_GOLDEN") == QLatin1String("1")) {
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        file.write(actual.toUtf8());
        return;
    }
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    EXPECT_EQ(QString::fromUtf8(file.readAll()), actual) << "golden " << name.toStdString();
}

} // namespace tovra::test
