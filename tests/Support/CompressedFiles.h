#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Reads files the way a user sees them, for tests of the engine.
namespace compressedfiles {

// Plain, or a complete compressed file (fork, header, flag, empty data).
enum class State { Plain, Compressed, Broken, Missing };
State stateOf(const std::string& path);

// The contents: a plain file's bytes, or a compressed file's blocks inflated.
// Nothing when the file is missing or broken.
std::optional<std::vector<uint8_t>> contentsOf(const std::string& path);

// The raw resource-fork image of a path, or empty.
std::vector<uint8_t> imageOf(const std::string& path);

// File times come from the kernel's coarse clock: waits for its next tick,
// so that a change made now gets a time stamp of its own (later than a
// compression signature made before).
void waitForNextTimestampTick();

}  // namespace compressedfiles
