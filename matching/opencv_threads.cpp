/*
 * Switches off OpenCV's internal threading once per process, guarded by a call_once flag.
 */
#include "matching/opencv_threads.h"

#include <mutex>
#include <opencv2/core.hpp>

namespace quillmer::detail {

void opencv_on_caller_thread() {
  static std::once_flag once;
  std::call_once(once, [] { cv::setNumThreads(0); });
}

}  // namespace quillmer::detail
