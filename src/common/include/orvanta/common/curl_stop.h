#pragma once

// Ending a libcurl transfer by a stop request: libcurl calls the progress
// function about once a second and on every step of a transfer, and ends
// the transfer with CURLE_ABORTED_BY_CALLBACK when it says so. Only for
// the libraries that link libcurl.

#include <curl/curl.h>

#include <stop_token>

namespace orvanta {

inline int EndIfStopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

// A stop request through `stop`, which must outlive the transfer, ends the
// transfer of `h`.
inline void EndOnStop(CURL* h, const std::stop_token& stop) {
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, EndIfStopped);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
}

}  // namespace orvanta
