// The remote version record loader on arbitrary file contents; whatever
// loads must survive a save-and-load round trip unchanged.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "remote/remote_state.h"

using namespace orlenta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto path = fuzz::ScratchDir() / "remote-state.json";
  fuzz::WriteBytes(path, data, size);
  auto state = tiles::loadRemoteState(path);
  // Rejecting the input is a valid outcome, provided the error carries text.
  if (!state) {
    fuzz::Check(!state.error().text().empty(), "a load failure without a message");
    return 0;
  }
  // Formatted from the parsed record, not copied from the input, so this text is the baseline for
  // the second load.
  auto text = tiles::FormatRemoteState(*state);
  fuzz::WriteBytes(path, text);
  auto again = tiles::loadRemoteState(path);
  fuzz::Check(again.has_value(), "a formatted record did not load");
  fuzz::Check(again->BaseURL == state->BaseURL && again->CheckedAt == state->CheckedAt &&
                  again->Tiles == state->Tiles,
              "the record changed in a round trip");
  // Compared with the first formatting rather than the input, whose layout may differ while
  // holding the same record.
  fuzz::Check(tiles::FormatRemoteState(*again) == text, "formatting is not stable");
  return 0;
}
