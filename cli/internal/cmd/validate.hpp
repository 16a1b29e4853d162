// Argument validators and normalisers: every user-supplied name, id, time,
// policy, address and URL is tested here before anything is sent, so that a
// mistyped value ends with a one-line usage error (exit code 2).
//
// Every function is pure. A refusal is an Error carrying an exitError with
// code 2 whose text is the message shown to the user; the value in a message
// is always the value as typed, before any trimming or case folding.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "cli/internal/sys/error.hpp"

namespace vorn::cmd {

// The presentation types and store providers, in the order messages list them.
inline constexpr std::array<std::string_view, 5> presentationTypes{"nfs", "smb", "iscsi", "none", "nfs+smb"};
inline constexpr std::array<std::string_view, 5> storeProviders{"aws", "wasabi", "minio", "weka", "other"};

// 1 to 64 letters, digits, - and _. `what` names the value in the message.
sys::Status checkName(std::string_view what, std::string_view name);
// A letter or digit, then up to 30 letters, digits, - and _.
sys::Status checkPromoteName(std::string_view name);
// A positive decimal id of 1 to 18 digits without a leading zero.
sys::Status checkID(std::string_view what, std::string_view value);
// Up to 128 letters, digits, space, '.', '_' and '-' (empty passes).
sys::Status checkLabel(std::string_view label);
// Six comma-separated non-negative numbers with optional fractions.
sys::Status checkPolicy(std::string_view policy);
sys::Status checkEmail(std::string_view address);
// A host name, IPv4 or bracket-less IPv6 address of 1 to 253 characters without "..".
sys::Status checkHostAddress(std::string_view address);
// An ISO-8601 UTC timestamp with seconds and a final Z, or an offset like 90s/45m/6h/2d.
sys::Status checkTimestamp(std::string_view value);
// An offset like 24h, or anything that begins with a date and 'T'.
sys::Status checkSince(std::string_view value);
// A comma-separated list of volume names (pieces trimmed, empty pieces skipped).
sys::Status checkCleanupNames(std::string_view names);
// Whether `name` is one piece checkCleanupNames takes: a letter or digit,
// then up to 63 letters, digits, - and _ (so never a comma or a blank).
bool isCleanupName(std::string_view name);

// Normalisers: the folded value, or a usage error.
sys::Result<std::string> checkPresentation(std::string_view value);
// "customer", or "" for no encryption.
sys::Result<std::string> parseEncryption(std::string_view value);
// The type a deleted volume comes back as: "smb", "nfs" or "iscsi".
sys::Result<std::string> checkRestoreType(std::string_view value);
// "macos", "linux" or "windows"; empty means the computer we run on (macos).
sys::Result<std::string> hostOS(std::string_view value);
// The 25-character recovery key without dashes or spaces, upper-cased.
sys::Result<std::string> normaliseRecoveryKey(std::string_view key);

// One of storeProviders, exactly.
sys::Status checkProvider(std::string_view provider);
// The settings of a storage target, in order; the first failure is returned.
sys::Status checkStore(std::string_view name, std::string_view provider, std::string_view endpoint,
                       std::string_view bucket, std::string_view region, bool needName);

// `value` percent-encoded as exactly one URL path segment (text::escapeSegment).
// Never fails.
std::string seg(std::string_view value);

}  // namespace vorn::cmd
