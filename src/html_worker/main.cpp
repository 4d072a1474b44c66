// vrem-html-worker: the HTML parser's worker (see mail/mime/html_worker.hpp).
// The client carries this program embedded and starts it as the fork server
// of its workers; each document gets a child of it of its own.
#include <unistd.h>

#include "mail/mime/html_worker.hpp"

int main() {
  vrem::mail::html::worker::serve_forks();
  if (!vrem::mail::html::worker::start()) _exit(1);
  vrem::mail::html::worker::serve();
}
