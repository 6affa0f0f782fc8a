#pragma once
#include <string_view>

namespace hm {
// One line on standard output, flushed at once so that a supervising process
// (or a test reading the pipe) sees it immediately. Never pass a secret.
void logLine(std::string_view line);
}  // namespace hm
