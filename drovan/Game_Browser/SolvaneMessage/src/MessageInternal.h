// Helpers shared by the message sources.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A value buffer: `size` bytes followed by one zero byte, so a string value
// (even one read from outside without its zero) is always terminated.
std::unique_ptr<uint8_t[]> MakePropertyValue(const void* bytes, uint32_t size);

// "[<thread id>]", the head of the framework's log lines.
std::string ThreadTag();
