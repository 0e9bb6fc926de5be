#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <QDBusConnection>
#include <QString>

#include <functional>
#include <string>

// A private session bus: a real dbus-daemon listening on a socket in a
// temporary folder, with no service activation, killed when the object goes.
class DBusDaemon {
public:
    // Whom the bus lets connect: its own user, as a session bus does, or
    // every user (on an abstract socket, which has no file to guard it), as
    // a shared bus would.
    enum class Admits { OwnUser, EveryUser };
    explicit DBusDaemon(Admits admits = Admits::OwnUser);
    ~DBusDaemon();
    DBusDaemon(const DBusDaemon&) = delete;
    DBusDaemon& operator=(const DBusDaemon&) = delete;

    bool isRunning() const { return pid_ > 0 && !address_.empty(); }
    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }

private:
    std::string folder_;
    std::string address_;
    std::string error_;
    pid_t pid_ = -1;
};

// Tests that talk over D-Bus. One daemon serves the whole test program, because
// a process's session-bus connection cannot move to another bus once made; it
// is killed when the program ends (or dies). Each test runs with
// DBUS_SESSION_BUS_ADDRESS pointing at it, and a QCoreApplication exists so
// that messages can be delivered.
class DBusSessionFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    static const std::string& busAddress();
    // A new connection of its own to the private bus, as another program would have.
    static QDBusConnection newConnection();
    // Runs the event loop until the condition holds or the time is up.
    static bool waitFor(const std::function<bool()>& condition, int milliseconds = 5000);
    // Runs the event loop for a while, to show that something does not happen.
    static void processEventsFor(int milliseconds);

private:
    std::string savedAddress_;
    bool hadAddress_ = false;
};
