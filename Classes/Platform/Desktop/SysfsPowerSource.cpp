/*
 * Answers both questions by reading the whole supply folder anew on each call, so nothing is
 * cached and the answer is as fresh as the files. readSupplies() turns the folder into records,
 * and the two public methods only judge these.
 */
#include "SysfsPowerSource.h"

#include <dirent.h>

#include <fstream>
#include <vector>

namespace {

struct Supply {
    std::string type;
    std::string scope;    // "Device" for a mouse's or a keyboard's battery
    bool present = true;  // chargers have no "present"
    std::string status;
    bool online = false;

    // Batteries of peripherals do not power the machine.
    bool powersMachine() const { return scope != "Device"; }
    bool isBattery() const { return (type == "Battery" || type == "UPS") && powersMachine(); }
};

// The first line of the file, without its line feed; empty when unreadable.
std::string firstLine(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    // The values are compared as exact strings, so trailing blanks would make a match fail.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

std::vector<Supply> readSupplies(const std::string& root)
{
    std::vector<Supply> supplies;
    DIR* folder = opendir(root.c_str());
    if (!folder) {
        return supplies;
    }
    while (dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string base = root + "/" + name + "/";
        Supply supply;
        supply.type = firstLine(base + "type");
        // Without a readable type the entry can't be classed as battery or charger, so it is left
        // out.
        if (supply.type.empty()) {
            continue;
        }
        supply.scope = firstLine(base + "scope");
        const std::string present = firstLine(base + "present");
        // Only an explicit "0" means absent; a missing file reads as empty and counts as present.
        supply.present = present.empty() || present != "0";
        supply.status = firstLine(base + "status");
        supply.online = firstLine(base + "online") == "1";
        supplies.push_back(supply);
    }
    closedir(folder);
    return supplies;
}

}  // namespace

SysfsPowerSource::SysfsPowerSource(std::string root) : root_(std::move(root)) {}

bool SysfsPowerSource::hasBattery()
{
    for (const Supply& supply : readSupplies(root_)) {
        if (supply.isBattery() && supply.present) {
            return true;
        }
    }
    return false;
}

bool SysfsPowerSource::onExternalPower()
{
    // One online charger settles the answer whatever the batteries say; otherwise a single
    // discharging one decides. A "Discharging" battery with a charger at online "1" gives true,
    // and with online "0" false. An empty or unreadable folder gives true.
    bool discharging = false;
    for (const Supply& supply : readSupplies(root_)) {
        if (supply.isBattery()) {
            // A peripheral's battery is not isBattery(), so it reaches the other branch, where
            // powersMachine() keeps it out.
            discharging = discharging || (supply.present && supply.status == "Discharging");
        } else if (supply.online && supply.powersMachine()) {
            return true;
        }
    }
    return !discharging;
}
