#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "CRUtil.h"

// Sets (or, with nullptr, removes) an environment variable for one scope and
// puts the old value back. The cached application-support folder is
// forgotten both times, so it follows XDG_DATA_HOME and HOME.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
        CRUtil::resetApplicationSupportFolderForTesting();
    }
    ScopedEnvironment(const char* name, const std::string& value) : ScopedEnvironment(name, value.c_str()) {}
    ~ScopedEnvironment()
    {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
        CRUtil::resetApplicationSupportFolderForTesting();
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};
