// The helper's orderly quit while a file is being compressed: the user is
// told why it takes a while, the file is finished, and the notice comes once.
// The quit runs once per process (ctest runs each test in its own).
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "BVHFSCompressedFileRepresentation.h"
#include "CRAppDelegate.h"
#include "CRCompressor.h"
#include "CompressedFiles.h"
#include "DBusSessionFixture.h"
#include "PipelineSupport.h"
#include "StringAdditions.h"
#include "TemporaryFolder.h"

namespace {

// Stands in for the desktop's notification service and keeps the titles.
class NoticeTitles : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    std::atomic<int> finishingOperations{0};
    QStringList titles;  // main thread

public slots:
    uint Notify(const QString&, uint, const QString&, const QString& title, const QString&, const QStringList&,
                const QVariantMap&, int)
    {
        titles << title;
        if (title == QStringLiteral("Finishing Operations")) {
            ++finishingOperations;
        }
        return uint(titles.size());
    }
};

class OrderlyQuit : public DBusSessionFixture {
protected:
    void SetUp() override
    {
        DBusSessionFixture::SetUp();
        connection_ = std::make_unique<QDBusConnection>(newConnection());
        ASSERT_TRUE(connection_->registerObject("/org/freedesktop/Notifications", &service,
                                                QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(connection_->registerService("org.freedesktop.Notifications"));
    }
    void TearDown() override
    {
        connection_->unregisterService("org.freedesktop.Notifications");
        connection_->unregisterObject("/org/freedesktop/Notifications");
        DBusSessionFixture::TearDown();
    }
    NoticeTitles service;
    std::unique_ptr<QDBusConnection> connection_;
};

}  // namespace

TEST_F(OrderlyQuit, AQuitDuringAFileShowsFinishingOperationsWhileItWaits)
{
    pipeline::FreshPipeline fresh;
    TemporaryFolder folder;
    const std::string root = stringByCanonicalizingPath(folder.path());
    pipeline::CompressionRig rig(root);
    const std::string path = root + "/in progress";
    const auto contents = testfiles::compressibleBytes(300000);
    testfiles::writeFile(path, contents);

    // The file's image is built, its swap not begun: it goes on once the
    // notice was shown, or after long enough to say that none came.
    using Step = BVHFSCompressedFileRepresentation::SaveStep;
    std::atomic<bool> imageBuilt{false};
    BVHFSCompressedFileRepresentation::setSaveStepHookForTesting([&](Step step) {
        if (step != Step::ImageBuilt) {
            return;
        }
        imageBuilt = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (service.finishingOperations.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    rig.compressor->addFilesToCompress({path});
    pipeline::pumpPending();
    fresh.clock.advance(CRCompressor::kTickDelay);
    ASSERT_TRUE(pipeline::pumpUntil([&] { return imageBuilt.load(); }));

    CRAppDelegate::sharedAppDelegate().terminate();
    BVHFSCompressedFileRepresentation::setSaveStepHookForTesting({});
    pipeline::pumpUntil([&] { return !service.titles.isEmpty(); }, 2000);

    // Shown while the quit waited, and not again when it took the lock.
    EXPECT_EQ(service.titles, QStringList{QStringLiteral("Finishing Operations")});
    EXPECT_EQ(compressedfiles::stateOf(path), compressedfiles::State::Compressed);
    EXPECT_EQ(compressedfiles::contentsOf(path), contents);
    // The quit keeps the lock for good; the test's compressor goes now.
    rig.compressor->compressorCriticalSectionLock().unlock();
}

#include "OrderlyQuitTest.moc"
