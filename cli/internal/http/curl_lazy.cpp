// libcurl, loaded on first use.
//
// libcurl pulls in some twenty-five shared libraries (TLS, Kerberos, LDAP,
// SSH, IDN...). Linking it directly made every start of `vorn` pay for
// loading them, even `vorn --help`, which never makes a request. This file
// defines the few curl entry points the client calls; each resolves the real
// one from libcurl with dlopen/dlsym the first time any of them is used.
// When libcurl cannot be loaded, the constructors return null and the rest
// report CURLE_FAILED_INIT, which the client turns into its usual errors.

#include <curl/curl.h>
#include <cstdarg>
#include <mutex>

#include "cli/internal/sys/library.hpp"

namespace {

// curl_url_get's handle became const in later libcurl versions: take the
// parameter type from the header at hand.
template <class>
struct FirstArg;
template <class R, class A, class... Rest>
struct FirstArg<R(A, Rest...)> {
  using type = A;
};
using UrlGetHandle = FirstArg<decltype(::curl_url_get)>::type;

#if defined(__APPLE__)
constexpr const char* kLibcurl[] = {"libcurl.4.dylib", "libcurl.dylib"};
#else
constexpr const char* kLibcurl[] = {"libcurl.so.4", "libcurl.so"};
#endif

struct Api {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  void (*free)(void*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_get)(UrlGetHandle, CURLUPart, char**, unsigned int);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
};

// The resolved entry points, or null when libcurl is missing or incomplete.
const Api* api() {
  static const Api* resolved = [] () -> const Api* {
    void* lib = vorn::sys::openLibrary(kLibcurl);
    if (!lib) return nullptr;
    static Api a;
    auto bind = [lib](const char* name, auto& fn) { return vorn::sys::bindSymbol(lib, name, fn); };
    bool ok = bind("curl_global_init", a.global_init) && bind("curl_easy_init", a.easy_init) &&
              bind("curl_easy_cleanup", a.easy_cleanup) && bind("curl_easy_reset", a.easy_reset) &&
              bind("curl_easy_perform", a.easy_perform) && bind("curl_easy_setopt", a.easy_setopt) &&
              bind("curl_easy_getinfo", a.easy_getinfo) &&
              bind("curl_easy_strerror", a.easy_strerror) && bind("curl_free", a.free) &&
              bind("curl_slist_append", a.slist_append) &&
              bind("curl_slist_free_all", a.slist_free_all) && bind("curl_url", a.url) &&
              bind("curl_url_cleanup", a.url_cleanup) && bind("curl_url_get", a.url_get) &&
              bind("curl_url_set", a.url_set);
    return ok ? &a : nullptr;
  }();
  return resolved;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  auto* a = api();
  return a ? a->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  auto* a = api();
  return a ? a->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* h) {
  if (auto* a = api(); a && h) a->easy_cleanup(h);
}

void curl_easy_reset(CURL* h) {
  if (auto* a = api(); a && h) a->easy_reset(h);
}

CURLcode curl_easy_perform(CURL* h) {
  auto* a = api();
  return a ? a->easy_perform(h) : CURLE_FAILED_INIT;
}

// The option number says the type of its one argument (curl's own rule):
// long below 10000, object pointer below 20000, function pointer below
// 30000, curl_off_t below 40000, and a blob pointer from there on.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  auto* a = api();
  if (!a) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = a->easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = a->easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Fn = void (*)();
    rc = a->easy_setopt(h, option, va_arg(ap, Fn));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = a->easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = a->easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every CURLINFO takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  auto* a = api();
  if (!a) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return a->easy_getinfo(h, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  auto* a = api();
  return a ? a->easy_strerror(code) : "libcurl is not available";
}

void curl_free(void* p) {
  if (auto* a = api(); a && p) a->free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  auto* a = api();
  return a ? a->slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (auto* a = api(); a && list) a->slist_free_all(list);
}

CURLU* curl_url(void) {
  auto* a = api();
  return a ? a->url() : nullptr;
}

void curl_url_cleanup(CURLU* u) {
  if (auto* a = api(); a && u) a->url_cleanup(u);
}

CURLUcode curl_url_get(UrlGetHandle u, CURLUPart part, char** out, unsigned int flags) {
  auto* a = api();
  return a ? a->url_get(u, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  auto* a = api();
  return a ? a->url_set(u, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
