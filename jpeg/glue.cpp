/*
 * Turns libjpeg's error callbacks into a false return and, with a report attached, into stored
 * texts. InitErrorTrap must run first to install the handlers; RunTrapped then arms the jump
 * buffer afresh for each step. A fatal error ends in JumpOut, which lands back in RunTrapped,
 * while a warning passes through TakeMessage and the step carries on.
 */
#include "jpeg/glue.h"

#include <cstring>

static_assert(QUARN_JPEG_MESSAGE_SIZE == JMSG_LENGTH_MAX, "report texts hold libjpeg's messages");

namespace quarn::jpeg {
namespace {

// Messages of the trap's own, beside libjpeg's table.
const char* const kTrapMessages[] = {"Too many scans (more than %d)"};

void SilentOutput(j_common_ptr) {}

void CopyText(char (&to)[QUARN_JPEG_MESSAGE_SIZE], const char* text) {
  // Longer text is cut to leave room for the terminator.
  const size_t n = ::strnlen(text, sizeof to - 1);
  std::memmove(to, text, n);
  to[n] = '\0';
}

// libjpeg's text of the message the error manager holds.
void MessageText(j_common_ptr cinfo, char (&text)[JMSG_LENGTH_MAX]) {
  text[0] = '\0';
  (*cinfo->err->format_message)(cinfo, text);
}

// Trace messages (level 0 and up) are dropped; a warning (level -1) is
// counted and reported.
void TakeMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  ++cinfo->err->num_warnings;
  // The cast holds because mgr is the trap's first member.
  JpegDecodeReport* report = reinterpret_cast<JpegErrorTrap*>(cinfo->err)->report;
  if (report == nullptr) return;
  char text[JMSG_LENGTH_MAX];
  MessageText(cinfo, text);
  AddWarning(*report, text);
}

[[noreturn]] void JumpOut(j_common_ptr cinfo) {
  JpegErrorTrap* trap = reinterpret_cast<JpegErrorTrap*>(cinfo->err);
  if (trap->report != nullptr) {
    char text[JMSG_LENGTH_MAX];
    MessageText(cinfo, text);
    CopyText(trap->report->error, text);
  }
  std::longjmp(trap->jump, 1);
}

}  // namespace

void AddWarning(JpegDecodeReport& report, const char* text) noexcept {
  if (report.warningCount == 0) CopyText(report.firstWarning, text);
  CopyText(report.lastWarning, text);
  // Stopping at the maximum keeps the count from wrapping to 0, which would let a later warning
  // overwrite firstWarning.
  if (report.warningCount < UINT32_MAX) ++report.warningCount;
}

void InitErrorTrap(JpegErrorTrap& trap, JpegDecodeReport* report) noexcept {
  // Fills in every default, so the overrides must follow it.
  jpeg_std_error(&trap.mgr);
  trap.mgr.output_message = SilentOutput;
  trap.mgr.emit_message = TakeMessage;
  trap.mgr.error_exit = JumpOut;
  trap.mgr.trace_level = 0;
  trap.mgr.addon_message_table = kTrapMessages;
  // Code 1000 is both first and last, so it selects entry 0 of kTrapMessages.
  trap.mgr.first_addon_message = kTooManyScans;
  trap.mgr.last_addon_message = kTooManyScans;
  trap.report = report;
  if (report != nullptr) std::memset(report, 0, sizeof *report);
}

bool RunTrapped(JpegErrorTrap& trap, void (*step)(void* state), void* state) noexcept {
  if (setjmp(trap.jump) != 0) return false;
  step(state);
  return true;
}

}  // namespace quarn::jpeg
