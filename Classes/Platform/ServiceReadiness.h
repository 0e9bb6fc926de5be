#pragma once

#include <cstddef>
#include <string>

// Tells the service manager that started this process (NOTIFY_SOCKET) that
// it is ready. Nothing happens when no manager asked.
class ServiceReadiness {
public:
    static bool isExpected();
    // Answers 0 or an errno.
    static int notifyReady();
    // Sends message ("NAME=value" lines) to the manager, with count
    // descriptors (SCM_RIGHTS) when given. 0 when no manager asked, or an
    // errno.
    static int notify(const std::string& message, const int* descriptors = nullptr, size_t count = 0);
};
