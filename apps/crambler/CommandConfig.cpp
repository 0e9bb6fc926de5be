// `crambler config [KEY [on|off]]`: shows or sets the shared settings in
// "defaults.plist" and tells the helper about a change it acts on.

#include <cstdio>
#include <string>

#include "CRDefaultsController.h"
#include "CRMessageNames.h"
#include "CommandRegistry.h"
#include "DistributedNotificationCenter.h"
#include "SettingsMessages.h"

namespace {

const char* kUsage = "config [KEY [on|off]]";
// Both the keys accepted and the order in which they are listed. A new key also needs a branch in
// valueOf and in runConfig, and a place in the usage text, because the last branch of each chain
// takes whatever is left as checkUpdates.
const char* kKeys[] = {"active", "visible", "runAtLogin", "checkUpdates", "ignoreSystemLoad"};

bool isKey(const std::string& key)
{
    for (const char* known : kKeys) {
        if (key == known) {
            return true;
        }
    }
    return false;
}

// Expects a key that isKey accepted; checkUpdates has no test of its own and is the final return.
bool valueOf(const CRDefaultsController& controller, const std::string& key)
{
    if (key == "active") {
        return controller.helperActive();
    }
    if (key == "visible") {
        return controller.visible();
    }
    if (key == "runAtLogin") {
        return controller.autorunAtLogin();
    }
    if (key == "ignoreSystemLoad") {
        return controller.ignoreSystemLoad();
    }
    return controller.checkForUpdates();
}

int usage()
{
    std::fprintf(stderr, "usage: crambler %s\nkeys: active, visible, runAtLogin, checkUpdates, ignoreSystemLoad\n", kUsage);
    return kExitUsage;
}

int runConfig(const std::vector<std::string>& arguments)
{
    // Accepts no argument, a known key, or a known key with exactly \"on\" or \"off\"; \"config
    // active yes\" and \"config active ON\" both give the usage. Checked before the settings are
    // touched.
    if (arguments.size() > 2 || (!arguments.empty() && !isKey(arguments[0])) ||
        (arguments.size() == 2 && arguments[1] != "on" && arguments[1] != "off")) {
        return usage();
    }
    CRDefaultsController& controller = CRDefaultsController::sharedDefaultsController();
    if (controller.defaultsFileName().empty()) {
        std::fprintf(stderr, "crambler: no folder for the settings (is HOME set?)\n");
        return kExitFailure;
    }
    CRError error;
    if (!controller.reload(&error)) {
        // Writing now would replace the user's file with defaults.
        std::fprintf(stderr, "crambler: the settings file is damaged: %s\ncrambler: fix or remove it; nothing was changed\n",
                     error.description.c_str());
        return kExitFailure;
    }
    // Reading ends here: one key prints the bare value, which suits scripts, and no key prints
    // each setting with its name. Neither sends a message.
    if (arguments.size() < 2) {
        if (arguments.size() == 1) {
            std::printf("%s\n", valueOf(controller, arguments[0]) ? "on" : "off");
            return kExitSuccess;
        }
        for (const char* key : kKeys) {
            std::printf("%s: %s\n", key, valueOf(controller, key) ? "on" : "off");
        }
        return kExitSuccess;
    }

    const std::string& key = arguments[0];
    const bool on = arguments[1] == "on";
    const std::string done = "the settings were written";
    bool written = false;
    // Stays null for runAtLogin, which is written without telling the helper; the command then
    // ends in plain success below.
    const char* message = nullptr;
    if (key == "active") {
        written = controller.setHelperActive(on);
        message = CRMessageNames::kActive;
    } else if (key == "visible") {
        written = controller.setVisible(on);
        message = CRMessageNames::kVisible;
    } else if (key == "runAtLogin") {
        written = controller.setAutorunAtLogin(on);
    } else if (key == "ignoreSystemLoad") {
        written = controller.setIgnoreSystemLoad(on);
        message = CRMessageNames::kIgnoreSystemLoad;
    } else {
        // Writes the file and tells the helper to switch its automatic updates.
        ensureSettingsApplication();
        // This setter sends its own message, so the branch returns by itself when the write worked
        // and does not go through sendSettingsMessage, which would send a second one. A failed
        // write leaves the branch and shares the error below.
        written = controller.setCheckForUpdates(on);
        auto& center = DistributedNotificationCenter::defaultCenter();
        if (written) {
            // Tested in order: without a connection or a completed flush the result is NoBus, and
            // whether the helper runs is asked only after that. Heard therefore needs both.
            const Delivery delivery = !(center.isConnected() && center.flush()) ? Delivery::NoBus
                                      : helperIsRunning()                      ? Delivery::Heard
                                                                               : Delivery::HelperNotRunning;
            reportUnheard(on ? CRMessageNames::kHelperEnableUpdates : CRMessageNames::kHelperDisableUpdates,
                          delivery, done);
            return exitStatusOf(delivery, true);
        }
    }
    if (!written) {
        std::fprintf(stderr, "crambler: cannot write %s\n", controller.defaultsFileName().c_str());
        return kExitFailure;
    }
    if (message) {
        // Sent after the write, so that a helper reading the file on this message finds the new
        // value.
        return exitStatusOf(sendSettingsMessage(message, {}, done), true);
    }
    return kExitSuccess;
}

const bool registered = CommandRegistry::add({"config", kUsage, "show or set the shared settings", runConfig});

}  // namespace
