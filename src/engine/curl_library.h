// libcurl, loaded the first time the Engine API client needs it. Only container access talks
// to the Engine; loading libcurl with its TLS, Kerberos, LDAP and SSH libraries at start-up
// would cost every exporter about 5 MiB of resident memory whether it ever sends a request or
// not.
#pragma once

#include <curl/curl.h>

#include "base/result.h"

namespace zorvane {

// The libcurl calls the Engine API client makes.
struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// Loads libcurl (soname libcurl.so.4) and runs its global set-up, once; every call returns the
// same table, or the same error when the library or one of its calls cannot be found.
Result<const CurlLibrary*> LoadCurl();

}  // namespace zorvane
