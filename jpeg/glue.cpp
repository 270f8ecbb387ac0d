#include "jpeg/glue.h"

namespace quarn::jpeg {
namespace {

// The message table the trap hands libjpeg: no texts, since none is ever
// shown.
const char* const kNoMessages[] = {""};

void SilentOutput(j_common_ptr) {}

[[noreturn]] void JumpOut(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  std::longjmp(reinterpret_cast<JpegErrorTrap*>(cinfo->err)->jump, 1);
}

}  // namespace

void InitErrorTrap(JpegErrorTrap& trap) noexcept {
  jpeg_std_error(&trap.mgr);
  trap.mgr.output_message = SilentOutput;
  trap.mgr.error_exit = JumpOut;
  trap.mgr.trace_level = 0;
  trap.mgr.jpeg_message_table = kNoMessages;
  trap.mgr.last_jpeg_message = 0;
}

bool RunTrapped(JpegErrorTrap& trap, void (*step)(void* state), void* state) noexcept {
  if (setjmp(trap.jump) != 0) return false;
  step(state);
  return true;
}

}  // namespace quarn::jpeg
