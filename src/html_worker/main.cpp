// vrem-html-worker: the HTML parser's worker (see mail/mime/html_worker.hpp).
// The client carries this program embedded and starts it for each document.
#include <unistd.h>

#include "mail/mime/html_worker.hpp"

int main() {
  if (!vrem::mail::html::worker::start()) _exit(1);
  vrem::mail::html::worker::serve();
}
