/*
 * Builds the error objects and the failure report's text. EConvertError, never inlined, records
 * the return address of the code that constructed it, while EInOutError takes its place from the
 * platform layer and turns its kind into a message.
 */
#include "errors.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "call_site.h"

namespace {

// The message of an EInOutError of the given kind and code.
std::string InOutMessage(IoErrorKind kind, std::int32_t code) {
  // kHeld and kOther share the numeric fallback: code 32 gives "I/O error 32".
  switch (kind) {
    case IoErrorKind::kFileNotFound:
      return "File not found";
    case IoErrorKind::kInvalidFilename:
      return "Invalid filename";
    case IoErrorKind::kTooManyOpenFiles:
      return "Too many open files";
    case IoErrorKind::kAccessDenied:
      return "File access denied";
    case IoErrorKind::kHeld:
    case IoErrorKind::kOther:
      break;
  }
  return "I/O error " + std::to_string(code);
}

}  // namespace

Exception::Exception(std::string message, const void* place)
    : message_(std::move(message)), place_(place) {}

DEMOSTAMP_NOINLINE EConvertError::EConvertError(std::string message)
    : Exception(std::move(message), DEMOSTAMP_CALLER()) {}

EInOutError::EInOutError(IoErrorKind kind, std::int32_t code, const void* place)
    : Exception(InOutMessage(kind, code), place), code_(code) {}

std::string FailureReport(std::string_view class_name, std::string_view module,
                          std::uint32_t offset, std::string_view message) {
  // A period is added only when the message lacks one: "File not found" ends as "File not found.",
  // and an empty message gets none.
  const bool add_period = !message.empty() && message.back() != '.';
  char buffer[1024];
  const int length =
      std::snprintf(buffer, sizeof buffer, "Exception %.*s in module %.*s at %08X.\n%.*s%s",
                    static_cast<int>(class_name.size()), class_name.data(),
                    static_cast<int>(module.size()), module.data(), static_cast<unsigned>(offset),
                    static_cast<int>(message.size()), message.data(), add_period ? "." : "");
  // snprintf returns the untruncated length, so a 1500-character result keeps its first 1023
  // bytes; a negative result gives an empty report.
  if (length < 0) return {};
  return std::string(buffer,
                     std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer - 1));
}
