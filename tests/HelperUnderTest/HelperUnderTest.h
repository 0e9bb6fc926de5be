#pragma once

// What the build of crambler-helper for the end-to-end tests adds to the
// program: its waits run 100 times faster and it sees the machine as idle,
// so that a test on a busy machine takes seconds and does not wait on other
// people's work. Compiled into that build alone (under-test/crambler-helper
// in the build folder); the program users get has no such switch.
namespace HelperUnderTest {

constexpr double kTimeScale = 0.01;

// After the application object is made, before the helper starts.
void installSeams();

}  // namespace HelperUnderTest
