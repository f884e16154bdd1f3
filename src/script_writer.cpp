#include "script_writer.h"

#include <optional>
#include <string>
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

// Another program may hold the script: a second copy, a backup or sync client, an editor. Each
// lets go in time, so the tick waits, with interrupts free between tries, and each try of
// `step` goes on from where the last one stopped, until one gives something.
template <typename Step>
auto WhenFree(const platform::InterruptHold& hold, Step step) {
  for (;;) {
    if (auto done = step()) return done;
    hold.PauseWithInterruptsFree();
  }
}

}  // namespace

void WriteScript(std::string_view tag, std::string_view stamp,
                 const platform::InterruptHold& hold) {
  const std::string name = ScriptFileName(tag);
  platform::File file =
      std::move(*WhenFree(hold, [&name] { return platform::File::OpenForRewrite(name); }));
  OutputStream out(
      [&file, &hold](const char* data, std::size_t size) {
        std::size_t done = 0;
        WhenFree(hold, [&file, &done, data, size] {
          done += file.WriteUntilHeld(data + done, size - done);
          return done == size;
        });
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
