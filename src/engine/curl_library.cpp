/*
 * Opens libcurl at run time, fills a table of function pointers by name and runs the library's
 * global set-up through that table. The order matters: the table must be complete before its first
 * pointer is called. LoadCurl keeps the outcome of Load in a local static, so a failure is
 * remembered and not tried again.
 */
#include "engine/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace zorvane {
namespace {

constexpr const char* kSoname = "libcurl.so.4";

Result<const CurlLibrary*> Load() {
  // Never unloaded: the handle lives as long as the process.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    // dlerror's text names the library already.
    return Errorf("cannot load libcurl (package libcurl4): {}", why ? why : kSoname);
  }
  static CurlLibrary library;
  std::string missing;
  const auto bind = [&]<typename F>(F& slot, const char* name) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) {
      // Missing names are gathered, so one error lists them all, separated by commas.
      missing += missing.empty() ? name : std::string(", ") + name;
      return;
    }
    slot = reinterpret_cast<F>(symbol);
  };
  bind(library.global_init, "curl_global_init");
  bind(library.easy_init, "curl_easy_init");
  bind(library.easy_setopt, "curl_easy_setopt");
  bind(library.easy_perform, "curl_easy_perform");
  bind(library.easy_getinfo, "curl_easy_getinfo");
  bind(library.easy_strerror, "curl_easy_strerror");
  bind(library.easy_cleanup, "curl_easy_cleanup");
  bind(library.slist_append, "curl_slist_append");
  bind(library.slist_free_all, "curl_slist_free_all");
  // Must come before the call below, since a slot that was not bound is still null.
  if (!missing.empty()) return Errorf("{} lacks {}", kSoname, missing);
  if (const CURLcode code = library.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return Errorf("cannot set up {}: {}", kSoname, library.easy_strerror(code));
  }
  return static_cast<const CurlLibrary*>(&library);
}

}  // namespace

Result<const CurlLibrary*> LoadCurl() {
  // Initialising a local static is thread-safe in C++: callers that arrive together wait for one
  // Load.
  static const Result<const CurlLibrary*> loaded = Load();
  return loaded;
}

}  // namespace zorvane
