// OpenCV on the caller's thread. Internal to the matching room.
#pragma once

namespace quillmer::detail {

// Makes every later OpenCV call run on its caller's thread, as the rest of
// the matching does: a scan's slots already run side by side, and OpenCV's
// own pool would only compete with them. Cheap after the first call.
void opencv_on_caller_thread();

}  // namespace quillmer::detail
