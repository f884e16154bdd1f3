// The platform layer's shared policy: raising errors by the platform's table, writing every
// byte, the offset in the executable and its name, read once.
#include <algorithm>

#include "call_site.h"
#include "errors.h"
#include "platform.h"
#include "platform_internal.h"

namespace platform {
namespace {

[[noreturn]] void Raise(std::int32_t code, const void* place) {
  const internal::ErrorTable table = internal::ErrorMeanings();
  const auto* const found =
      std::find_if(table.begin, table.end,
                   [code](const internal::ErrorMeaning& meaning) { return meaning.code == code; });
  throw EInOutError(found == table.end ? IoErrorKind::kOther : found->kind, code, place);
}

}  // namespace

DEMOSTAMP_NOINLINE void internal::RaiseError(std::int32_t code) {
  Raise(code, DEMOSTAMP_CALLER());
}

DEMOSTAMP_NOINLINE void internal::RaiseLastError() {
  Raise(internal::LastErrorCode(), DEMOSTAMP_CALLER());
}

bool internal::WriteEveryByte(FileHandle handle, const char* data, std::size_t size) {
  while (size > 0) {
    const std::ptrdiff_t written = internal::WriteOnce(handle, data, size);
    if (written < 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

void File::Write(const char* data, std::size_t size) {
  if (!internal::WriteEveryByte(handle_, data, size)) internal::RaiseLastError();
}

void WriteStdoutIgnoringFailure(const char* data, std::size_t size) noexcept {
  (void)internal::WriteEveryByte(internal::StandardOutputHandle(), data, size);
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
