/*
 * Makes one shared thread pool on first call and never destroys it, so no destructor waits for its
 * threads at exit.
 */
#include "async_util.h"

namespace lumvex {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(BLOCKING_POOL_THREADS);
  return *pool;
}

}  // namespace lumvex
