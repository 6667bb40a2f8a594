// Environment switches of the process: the development flag (mirrored in
// the environment variable "IsDev"), the process name ("ProcessName") and
// the area id. Written during start-up only.
#pragma once

#include <cstdint>
#include <string>

namespace env {

// Stores the flag (which then wins over the environment) and sets "IsDev"
// to "true" or "false"; the error text of setting the variable, if any.
std::string SetIsDev(bool flag);
bool IsDev();
void SetProcessName(const std::string& name);
std::string GetProcessName();
void SetServerLoginId(int32_t id);
int32_t GetServerLoginId();
// "ProcessName: %v, IsDev: %v, ServerLoginId: %v"
std::string Detail();

// Test support: forget the stored flag.
void ResetForTest();

}  // namespace env
