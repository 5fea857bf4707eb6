#include "platform/cpu_pool.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

namespace quillmer {

namespace {

boost::asio::thread_pool& pool() {
  // Lives as long as the process: scans may still compute while it ends.
  static auto* p = new boost::asio::thread_pool(std::max(1u, std::thread::hardware_concurrency()));
  return *p;
}

}  // namespace

void post_to_cpu_pool(std::function<void()> work) { boost::asio::post(pool(), std::move(work)); }

}  // namespace quillmer
