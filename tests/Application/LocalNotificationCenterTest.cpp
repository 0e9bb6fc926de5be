/*
 * Checks the contract observers of the notification centre rely on: who is called, on which
 * thread, and when an observer is truly gone. Each test builds its own centre, so no observers
 * carry over. The first follows posts by name and sender, the second removes an observer from
 * inside its own call, and the third holds a delivery open on one thread while another removes its
 * observer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "CRNotificationCenter.h"

TEST(CRNotificationCenter, DeliversSynchronouslyOnThePostingThreadByNameAndSender)
{
    CRNotificationCenter center;
    int compressor = 0;
    int other = 0;
    std::vector<std::string> seen;
    std::thread::id deliveredOn;
    center.addObserver("CRFileCompressedNotification", nullptr, [&](const CRNotification& n) {
        seen.push_back("any:" + n.userInfo.value("path").toString().toStdString());
        deliveredOn = std::this_thread::get_id();
    });
    center.addObserver("CRFileCompressedNotification", &compressor, [&](const CRNotification& n) {
        // Registered with a sender, this observer must not hear the same name posted for another
        // object.
        EXPECT_EQ(n.object, &compressor);
        seen.push_back("compressor:" + n.userInfo.value("path").toString().toStdString());
    });
    center.addObserver("analysisStarted", nullptr, [&](const CRNotification&) { seen.push_back("analysis"); });

    std::thread poster([&] {
        center.postNotification("CRFileCompressedNotification", &compressor, {{"path", "/a"}});
        // Delivered before the post returns.
        EXPECT_EQ(seen.size(), 2u);
        EXPECT_EQ(deliveredOn, std::this_thread::get_id());
    });
    // The list is filled on the posting thread without a lock, so it may be read here only after
    // the join.
    poster.join();
    center.postNotification("CRFileCompressedNotification", &other, {{"path", "/b"}});
    center.postNotification("somethingElse");
    // The post from compressor reaches both observers in the order they were added, the one from
    // other only the observer without a sender, and the unknown name nobody.
    EXPECT_EQ(seen, (std::vector<std::string>{"any:/a", "compressor:/a", "any:/b"}));
}

TEST(CRNotificationCenter, AnObserverMayRemoveItselfWhileBeingCalled)
{
    CRNotificationCenter center;
    int calls = 0;
    CRNotificationCenter::Token token = 0;
    // The lambda captures token by reference because its value is known only once addObserver has
    // returned. It is set by the time the first post calls the lambda.
    token = center.addObserver("analysisEnded", nullptr, [&](const CRNotification&) {
        ++calls;
        center.removeObserver(token);
    });
    center.postNotification("analysisEnded");
    center.postNotification("analysisEnded");
    EXPECT_EQ(calls, 1);
}

TEST(CRNotificationCenter, RemovalWaitsForADeliveryUnderWayOnAnotherThread)
{
    CRNotificationCenter center;
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> release{false};
    const auto token = center.addObserver("CRFileCompressedNotification", nullptr, [&](const CRNotification&) {
        inside = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        finished = true;
    });
    std::thread poster([&] { center.postNotification("CRFileCompressedNotification"); });
    // Removal may start only when the observer is known to be running, or there would be no
    // delivery for it to wait for.
    while (!inside) {
        std::this_thread::yield();
    }
    std::thread remover([&] {
        center.removeObserver(token);
        // An observer's captures may be destroyed once removal returns.
        EXPECT_TRUE(finished);
    });
    // Gives the remover time to reach removeObserver while release is still false. A removal that
    // did not wait would return now and find finished unset.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
    remover.join();
    poster.join();
    // The centre must still take and serve observers after a removal that had to wait.
    int later = 0;
    center.addObserver("CRFileCompressedNotification", nullptr, [&](const CRNotification&) { ++later; });
    center.postNotification("CRFileCompressedNotification");
    EXPECT_EQ(later, 1);
}
