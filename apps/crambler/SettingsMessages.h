#pragma once

#include <QString>
#include <QVariantMap>

#include <string>

// What the settings commands share: a Qt application object for the bus,
// sending one message and making sure it left before the program exits, and
// saying plainly when the helper did not hear it.

// Makes the QCoreApplication the bus connection needs, once.
void ensureSettingsApplication();

// How far a message got.
enum class Delivery {
    Heard,             // on the bus, and the helper is there to hear it
    HelperNotRunning,  // on the bus, but no helper listens
    NoBus,             // no session bus: not sent
};

// The helper's name on the session bus, owned while it runs.
constexpr const char* kHelperBusName = "com.brisvalenton.CramblerHelper";

// Posts the message on the session bus and waits until the bus has it. When
// the helper did not hear it, prints why on stderr, and what was done
// already (doneAlready, e.g. "the settings were written") and what becomes
// of it.
Delivery sendSettingsMessage(const char* name, const QVariantMap& userInfo = {}, const std::string& doneAlready = {});

// Whether a helper owns its name on the session bus.
bool helperIsRunning();

// Prints why NAME did not reach the helper, and what was done already.
void reportUnheard(const char* name, Delivery delivery, const std::string& doneAlready);

// The exit status after a message: 0 heard; 3 (kExitNotHeard) when
// something was saved that the helper will read when it starts; 1 when
// nothing was saved.
int exitStatusOf(Delivery delivery, bool savedSomething);

// The absolute form of a path the user typed: canonical when it exists,
// otherwise made absolute against the working folder without resolving it.
std::string absolutePathFromArgument(const std::string& argument);
// The same for a folder that may hold a view: its parent is resolved and
// the folder itself only when it is a link, so that a view that died (whose
// folder cannot be looked at) is still named as it was mounted.
std::string viewFolderFromArgument(const std::string& argument);
