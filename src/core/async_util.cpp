#include "async_util.h"

namespace lumvex {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(2);
  return *pool;
}

}  // namespace lumvex
