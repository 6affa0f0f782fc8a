#pragma once
#include <vector>

namespace hm {
// Each entry moves the schema one version up (PRAGMA user_version). Never edit
// a released step: add a new one.
const std::vector<const char*>& schemaMigrations();
}  // namespace hm
