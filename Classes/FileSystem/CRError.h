#pragma once

#include <string>
#include <utility>

// An error object: a domain, a code and a text a user can read. Operations
// that can fail take an optional error slot (CRError*), filled only when the
// caller passed one.
struct CRError {
    std::string domain;
    int code = 0;
    std::string description;

    static constexpr const char* kEngineDomain = "com.brisvalenton.cramble.hfs";
    static constexpr const char* kHelperDomain = "com.brisvalenton.cramble.error";
    static constexpr const char* kXattrDomain = "com.brisvalenton.quodwell.xattr";

    // Fills the slot when there is one.
    static void set(CRError* slot, const char* domain, int code, std::string description)
    {
        if (slot) {
            *slot = CRError{domain, code, std::move(description)};
        }
    }
};
