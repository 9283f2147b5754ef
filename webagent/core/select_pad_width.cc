/*
 * Keeps one process-wide width; a value set stays until the next set.
 */
#include "webagent/core/select_pad_width.h"

namespace tallro::webagent {
namespace {
int padWidth = kStartSelectPadWidth;
}  // namespace

int selectPadWidth() { return padWidth; }
void setSelectPadWidth(int width) { padWidth = width; }

}  // namespace tallro::webagent
