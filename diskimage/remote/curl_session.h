// The process's libcurl state: one global initialisation, one share handle
// (DNS answers and TLS sessions shared by every transfer), and one easy
// handle per thread, reset before each request but keeping its connections
// alive.  Connections stay with the thread's handle: libcurl does not
// support sharing a connection cache between concurrent threads, so each
// thread keeps its own connections (and resumes TLS sessions from the
// share when it opens one).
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
