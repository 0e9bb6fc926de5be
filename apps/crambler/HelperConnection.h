#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>
#include <string>

// Talking to the running helper over its status interface, and starting it.

// The helper's answer to Status(), or nothing (with why in error) when no
// helper answers.
std::optional<QJsonObject> helperStatus(std::string* error = nullptr);

// Calls Pause, Resume or Quit; false (with why in error) when no helper answered.
bool callHelper(const char* method, std::string* error = nullptr);

// Where the helper program is: beside this program (a build), else
// <prefix>/lib/crambler/helper/ of the installation this program belongs
// to. Empty when neither exists.
std::string helperProgramPath();

// Makes sure a helper runs and answers: asks the bus to start it (D-Bus
// activation), else starts the helper program detached from this process,
// then waits up to a few seconds for its status interface. False, with why
// in error, when none answers.
bool ensureHelperRunning(std::string* error = nullptr, bool* started = nullptr);
