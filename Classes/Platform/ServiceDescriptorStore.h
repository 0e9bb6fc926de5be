#pragma once

#include <map>
#include <string>

// Descriptors kept by the service manager that runs this process (its file
// descriptor store): handed to it, a descriptor outlives every process of
// the service, and the manager gives it back to the next start of the
// service (LISTEN_FDS, LISTEN_FDNAMES), until the service is stopped. The
// unit must allow it (FileDescriptorStoreMax=).
class ServiceDescriptorStore {
public:
    // Hands a duplicate of fd to the manager under name (FDSTORE=1). 0 when
    // no manager runs this process, or an errno.
    static int store(const std::string& name, int fd);
    // Has the manager drop every descriptor it keeps under name.
    static int remove(const std::string& name);
    // The descriptors the manager handed to this process at its start, by
    // name (close-on-exec, the caller's to close); a second one of a name
    // is closed. Reads the variables once, and clears them, so that no
    // child takes them for its own. Before any thread starts.
    static std::map<std::string, int> takeHandedBack();
};
