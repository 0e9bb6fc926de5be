#pragma once

#include <QString>
#include <QVariantMap>

#include <string>

// What the settings commands share: a Qt application object for the bus,
// sending one message and making sure it left before the program exits, and
// the error text when it could not.

// Makes the QCoreApplication the bus connection needs, once.
void ensureSettingsApplication();

// Posts the message on the session bus and waits until the bus has it. On
// failure prints "crambler: cannot send NAME: REASON" (with what was done
// already, when given) and answers false.
bool sendSettingsMessage(const char* name, const QVariantMap& userInfo = {}, const std::string& doneAlready = {});

// Prints why NAME could not be sent, and what was done already.
void reportUnsent(const char* name, const std::string& doneAlready);

// The absolute form of a path the user typed: canonical when it exists,
// otherwise made absolute against the working folder without resolving it.
std::string absolutePathFromArgument(const std::string& argument);
