#pragma once

#include <cstdint>
#include <string>

// Sizes and ratios as people read them.
class SizeText {
public:
    // "512 B", "4.0 KiB", "1.2 MiB", ...; a negative count keeps its sign.
    static std::string human(uint64_t bytes);
    static std::string human(int64_t bytes);
    // "34.2%", or "-" without a denominator.
    static std::string percent(uint64_t part, uint64_t whole);
};
