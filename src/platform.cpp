// What the platforms share: raising errors with their meaning, and the plumbing of a file.
#include "platform.h"

#include <algorithm>

#include "call_site.h"
#include "errors.h"
#include "platform_internal.h"

namespace platform {
namespace {

// Searches the platform's table pair by pair and raises with the first match's kind, or kOther
// when none matches.
[[noreturn]] void Raise(std::int32_t code, const void* place) {
  const internal::ErrorTable table = internal::ErrorMeanings();
  const auto* const found =
      std::find_if(table.begin, table.end,
                   [code](const internal::ErrorMeaning& meaning) { return meaning.code == code; });
  throw EInOutError(found == table.end ? IoErrorKind::kOther : found->kind, code, place);
}

}  // namespace

// Never inlined, so the return address is that of RaiseError's caller, which the report names as
// the failing place.
DEMOSTAMP_NOINLINE void RaiseError(std::int32_t code) {
  Raise(code, DEMOSTAMP_CALLER());
}

// The same, with the code of the last failed call, read here.
DEMOSTAMP_NOINLINE void internal::RaiseLastError() {
  Raise(internal::LastErrorCode(), DEMOSTAMP_CALLER());
}

File File::StandardOutput() {
  // Fails with code 105 when the process has no standard output.
  if (!internal::StdoutIsOpen()) RaiseError(kStdoutNotOpen);
  // Not owned, so destroying it never closes standard output.
  return File(internal::StdoutHandle(), false);
}

File::File(File&& other) noexcept : handle_(other.handle_), owned_(other.owned_) {
  // The source gives up ownership, so only the new object closes the handle.
  other.owned_ = false;
}

File::~File() {
  if (owned_) (void)internal::CloseHandle(handle_);
}

void File::Write(const char* data, std::size_t size) {
  while (size > 0) {
    const std::ptrdiff_t written = internal::WriteOnce(handle_, data, size);
    if (written < 0) internal::RaiseLastError();
    // A broken file system may accept nothing for ever; waiting on it would hold interrupts.
    if (written == 0) RaiseError(internal::kNoProgressCode);
    // Short writes continue from where they stopped: 100 bytes written of 128 leave 28.
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void File::Close() {
  // Ownership is dropped before closing, so the destructor never closes the handle a second time
  // after a failed close.
  owned_ = false;
  if (!internal::CloseHandle(handle_)) internal::RaiseLastError();
}

void WriteStdoutIgnoringFailure(const char* data, std::size_t size) noexcept {
  const std::intptr_t handle = internal::StdoutHandle();
  while (size > 0) {
    const std::ptrdiff_t written = internal::WriteOnce(handle, data, size);
    // A failure and a zero count both end it silently, since the report has nowhere else to go.
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

std::uint32_t OffsetInExecutable(const void* place) {
  // No place, as for a plain std::exception, reports 00000000.
  if (place == nullptr) return 0;
  const auto offset = reinterpret_cast<std::uintptr_t>(place) -
                      reinterpret_cast<std::uintptr_t>(internal::ExecutableStart());
  // Only the low 32 bits are kept: a distance of 0x100001234 reports 00001234.
  return static_cast<std::uint32_t>(offset);
}

}  // namespace platform
