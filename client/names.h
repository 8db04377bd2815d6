// Statuses by name, for results people read, and control codes by name, for requests people write.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumora {

// NTSTATUS values the client refers to by name.
inline constexpr int32_t kStatusSuccess = 0;
inline constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001u);
inline constexpr int32_t kStatusInvalidHandle = static_cast<int32_t>(0xC0000008u);
inline constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000Du);
inline constexpr int32_t kStatusInsufficientResources = static_cast<int32_t>(0xC000009Au);

// "STATUS_SUCCESS", ...; "?" for a value outside the table.
std::string_view StatusName(int32_t status);

// A role, with or without the IOCTL_LUMORA_ prefix, in any letter case.
std::optional<uint32_t> CodeFromName(std::string_view name);

}  // namespace lumora
