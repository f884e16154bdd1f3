// The platform layer's shared policy: raising errors by their meaning, writing every byte, the
// offset in the executable and its name, read once.
#include "call_site.h"
#include "errors.h"
#include "platform.h"
#include "platform_internal.h"

namespace platform {
namespace {

[[noreturn]] void Raise(std::int32_t code, const void* place) {
  throw EInOutError(internal::ErrorKind(code), code, place);
}

// Writes every byte, continuing short writes; returns how many were written before a write
// failed, with the last error set, or `size`.
std::size_t WriteEveryByte(FileHandle handle, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::ptrdiff_t written = internal::WriteOnce(handle, data + done, size - done);
    if (written < 0) break;
    done += static_cast<std::size_t>(written);
  }
  return done;
}

}  // namespace

DEMOSTAMP_NOINLINE void internal::RaiseError(std::int32_t code) {
  Raise(code, DEMOSTAMP_CALLER());
}

DEMOSTAMP_NOINLINE void internal::RaiseLastError() {
  Raise(internal::LastErrorCode(), DEMOSTAMP_CALLER());
}

bool internal::LastErrorIsHeld() {
  return internal::ErrorKind(internal::LastErrorCode()) == IoErrorKind::kHeld;
}

void File::Write(const char* data, std::size_t size) {
  if (WriteEveryByte(handle_, data, size) != size) internal::RaiseLastError();
}

std::size_t File::WriteUntilHeld(const char* data, std::size_t size) {
  const std::size_t done = WriteEveryByte(handle_, data, size);
  if (done < size && !internal::LastErrorIsHeld()) internal::RaiseLastError();
  return done;
}

void WriteStdoutIgnoringFailure(const char* data, std::size_t size) noexcept {
  (void)WriteEveryByte(internal::StandardOutputHandle(), data, size);
}

std::uint32_t OffsetInExecutable(const void* place) {
  if (place == nullptr) return 0;
  const auto offset = reinterpret_cast<std::uintptr_t>(place) -
                      reinterpret_cast<std::uintptr_t>(internal::ExecutableStart());
  return static_cast<std::uint32_t>(offset);
}

std::string ExecutableName() {
  // Read once, at start (InitProcess asks first): a package upgrade that replaces, renames or
  // removes the running file later must not change the name in a report.
  static const std::string name = internal::ReadExecutableName();
  return name;
}

}  // namespace platform
