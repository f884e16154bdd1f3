#include "script_writer.h"

#include <optional>
#include <utility>

#include "output_stream.h"
#include "platform.h"

namespace {

// "demo_<tag>.cfg" in the current directory.
std::string ScriptFileName(std::string_view tag) {
  std::string name = "demo_";
  name += tag;
  name += ".cfg";
  return name;
}

// Opens the script for its rewrite, once no other program holds it.
platform::File OpenWhenFree(const std::string& name, const platform::InterruptHold& hold) {
  for (;;) {
    std::optional<platform::File> opened = platform::File::OpenForRewrite(name);
    if (opened) return std::move(*opened);
    hold.PauseWithInterruptsFree();
  }
}

}  // namespace

void WriteScript(std::string_view tag, std::string_view stamp,
                 const platform::InterruptHold& hold) {
  platform::File file = OpenWhenFree(ScriptFileName(tag), hold);
  OutputStream out(
      [&file, &hold](const char* data, std::size_t size) {
        file.WriteWaitingWhileHeld(data, size, hold);
      },
      OutputStream::Flushing::kWhenFull);
  std::string alias = "alias autorec \"stop; record ";
  alias += stamp;
  alias += '_';
  alias += tag;
  alias += '"';
  out.WriteLine(alias);
  out.WriteLine("try_rec");
  out.Flush();
  file.CutAt(out.BytesWritten());
  file.Close();
}
