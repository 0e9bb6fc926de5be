/*
 * Formats byte counts in steps of 1024, and ratios as percentages, with one decimal.
 */
#include "SizeText.h"

#include <cstdio>

std::string SizeText::human(uint64_t bytes)
{
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    double value = double(bytes);
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof *units) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string SizeText::human(int64_t bytes)
{
    // Adding 1 before negating keeps INT64_MIN in range: -(INT64_MIN + 1) is 2^63 - 1, and the
    // missing 1 is added back once the value is unsigned.
    return bytes < 0 ? "-" + human(uint64_t(-(bytes + 1)) + 1) : human(uint64_t(bytes));
}

std::string SizeText::percent(uint64_t part, uint64_t whole)
{
    if (whole == 0) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * double(part) / double(whole));
    return text;
}
