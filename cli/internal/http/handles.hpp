// Idle libcurl easy handles kept for the next request, so that connections
// (and TLS sessions) are reused; a handle is never used by two requests at
// once. Shared by the REST client and the export engine's HTTP client.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace vorn::http {

// libcurl's global set-up, once per process, before the first handle.
inline void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class HandlePool {
 public:
  explicit HandlePool(std::size_t maxIdle) : maxIdle_(maxIdle) {}
  ~HandlePool() {
    for (auto* h : idle_) curl_easy_cleanup(h);
  }
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // An idle handle, or a new one (null when libcurl cannot be loaded).
  CURL* acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  // Keeps h for reuse when it may be reused and there is room; else frees it.
  void release(CURL* h, bool reusable) {
    if (reusable) {
      std::lock_guard lock(mu_);
      if (idle_.size() < maxIdle_) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  std::size_t maxIdle_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

}  // namespace vorn::http
