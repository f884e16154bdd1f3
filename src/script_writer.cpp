#include "script_writer.h"

#include <optional>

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

}  // namespace

bool WriteScript(std::string_view tag, std::string_view stamp) {
  std::optional<platform::File> opened = platform::File::OpenForRewrite(ScriptFileName(tag));
  if (!opened) return false;
  platform::File& file = *opened;
  bool held = false;
  OutputStream out(
      [&file, &held](const char* data, std::size_t size) {
        held = held || !file.WriteUnlessHeld(data, size);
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
  if (held) return false;
  file.CutAt(out.BytesWritten());
  file.Close();
  return true;
}
