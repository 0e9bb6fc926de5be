#pragma once

#include <string>

// The UF_COMPRESSED flag of a path, never following a final symbolic link.
class HFSCompression {
public:
    static bool isFileUFCompressed(const std::string& path);
    // Sets or clears the flag, keeping every other flag; writes nothing when
    // the flag is already as asked.
    static bool setFile(const std::string& path, bool asUFCompressed);
};
