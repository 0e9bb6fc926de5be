#pragma once

// Tells the service manager that started this process (NOTIFY_SOCKET) that
// it is ready. Nothing happens when no manager asked.
class ServiceReadiness {
public:
    static bool isExpected();
    // Answers 0 or an errno.
    static int notifyReady();
};
