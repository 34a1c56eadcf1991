// The process's libcurl state: one global initialisation, one share handle
// (connections, DNS answers and TLS sessions shared by every transfer), and
// one easy handle per thread, reset before each request but keeping its
// connections alive.
#ifndef DISKIMAGE_REMOTE_CURL_SESSION_H
#define DISKIMAGE_REMOTE_CURL_SESSION_H

#include <curl/curl.h>

namespace diskimage_remote {

// The calling thread's easy handle, reset to the defaults and attached to
// the share handle; NULL when libcurl cannot make one.  Valid until the
// thread ends.
CURL *thread_easy_handle();

}  // namespace diskimage_remote

#endif  // DISKIMAGE_REMOTE_CURL_SESSION_H
